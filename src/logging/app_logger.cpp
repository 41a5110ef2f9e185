#include "logging/app_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "logging/file_log_level.hpp"
#include "logging/line_format.hpp"
#include "utils/private_dirs.hpp"

namespace sorvi::logging {
namespace {
constexpr std::string_view kTarget = "sorvi_app_lib";
// No rotated copies: when the next line would pass the cap, the file is truncated.
constexpr std::size_t kKeptOldFiles = 0;
}  // namespace

AppLogger::AppLogger(ConsoleFilter console_filter, std::ostream& console, std::optional<std::filesystem::path> log_file)
    : console_filter_(std::move(console_filter)), console_(console) {
    if (!log_file) return;
    try {
        // The log holds every transcript: a missing file is created readable by its owner only
        // before the sink opens it (the sink's own open would leave it to the umask).
        spdlog::file_event_handlers handlers;
        handlers.before_open = [](const spdlog::filename_t& name) {
            // The sink reports what it then cannot open.
            (void)utils::create_private_dirs(std::filesystem::path(name).parent_path());
            if (const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
                ::close(fd);
        };
        // Single-threaded sink: every write already holds mutex_.
        auto sink = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
            log_file->string(), kMaxLogFileSize, kKeptOldFiles, /*rotate_on_open=*/false, handlers);
        sink->set_pattern("%v");
        file_ = std::move(sink);
    } catch (const spdlog::spdlog_ex& e) {
        std::lock_guard lock(mutex_);
        report_on_console(fmt::format("Could not open the log file: {}. Logging to the console only", e.what()));
    }
}

AppLogger::~AppLogger() = default;

bool AppLogger::enabled(log::Level level, std::string_view target) const {
    return console_filter_.enabled(level, target) || (file_ && file_filter_allows(level));
}

void AppLogger::write(log::Level level, std::string_view target, std::string_view message) {
    const bool to_console = console_filter_.enabled(level, target);
    const bool to_file = file_ && file_filter_allows(level);
    if (!to_console && !to_file) return;

    const std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    std::lock_guard lock(mutex_);
    if (to_console) {
        console_ << line << '\n';
        console_.flush();
    }
    if (to_file) {
        try {
            file_->log(spdlog::details::log_msg(spdlog::string_view_t{}, spdlog::level::info,
                                                spdlog::string_view_t(line.data(), line.size())));
            file_->flush();
        } catch (const spdlog::spdlog_ex& e) {
            // A full disk must not take the program down or flood the console; say it once.
            if (!file_write_failure_reported_) {
                file_write_failure_reported_ = true;
                report_on_console(fmt::format("Could not write to the log file: {}", e.what()));
            }
        }
    }
}

void AppLogger::report_on_console(std::string_view message) {
    if (!console_filter_.enabled(log::Level::Warn, kTarget)) return;
    console_ << format_line(std::chrono::system_clock::now(), log::Level::Warn, kTarget, message) << '\n';
    console_.flush();
}

std::shared_ptr<AppLogger> install_logging(ConsoleFilterChoice choice, std::ostream& console,
                                           std::optional<std::filesystem::path> log_dir) {
    std::optional<std::filesystem::path> log_file;
    if (log_dir) log_file = *log_dir / kLogFileName;
    auto logger = std::make_shared<AppLogger>(std::move(choice.filter), console, std::move(log_file));
    log::set_sink(logger);
    if (choice.warning) log::warn(kTarget, "{}", *choice.warning);
    return logger;
}

}  // namespace sorvi::logging
