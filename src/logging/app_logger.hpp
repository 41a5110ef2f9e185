#pragma once
// The program's log sink: every record is formatted once and goes to the console (standard
// output, under the console filter) and to the log file (under the file log level). The file
// is capped at 500000 bytes and keeps no older copy: past the cap it starts afresh.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "log/log.hpp"
#include "logging/console_filter.hpp"

namespace spdlog::sinks {
class sink;
}

namespace sorvi::logging {

inline constexpr std::size_t kMaxLogFileSize = 500000;
inline constexpr const char* kLogFileName = "sorvi.log";

class AppLogger : public log::Sink {
public:
    // Opens (appends to) `log_file`, creating its folder. When it cannot be opened the logger
    // writes to the console only and says so once there.
    AppLogger(ConsoleFilter console_filter, std::ostream& console, std::optional<std::filesystem::path> log_file);
    ~AppLogger() override;
    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void write(log::Level level, std::string_view target, std::string_view message) override;

    bool has_log_file() const { return file_ != nullptr; }

private:
    void report_on_console(std::string_view message);  // caller holds mutex_

    const ConsoleFilter console_filter_;
    std::ostream& console_;
    std::unique_ptr<spdlog::sinks::sink> file_;  // fixed after construction
    std::mutex mutex_;                           // one line at a time on both targets
    bool file_write_failure_reported_ = false;
};

// Installs the process's logger: the console filter chosen from the environment, `console`,
// and "sorvi.log" in `log_dir` when given. The choice's warning is logged once the logger is in
// place, so it reaches both the console and the file.
std::shared_ptr<AppLogger> install_logging(ConsoleFilterChoice choice, std::ostream& console,
                                           std::optional<std::filesystem::path> log_dir);

}  // namespace sorvi::logging
