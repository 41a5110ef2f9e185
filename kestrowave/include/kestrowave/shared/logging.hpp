#pragma once
// The engine's logger: one per class, named by a category. Entries go to the program's logging
// facade under the target "kestrowave::<category>"; warnings, errors and faults are also written
// to standard error as one timestamped line, in one write call.
#include <optional>
#include <string>
#include <string_view>

namespace kestrowave {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> level_from_raw(int raw);

    // The subsystem a logger made with a category alone takes; "com.zarn.kestrowave" at start.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

private:
    std::string subsystem_;
    std::string category_;
    std::string target_;
};

namespace LogConsole {
// The standard-error line of a warning, error or fault: "[HH:mm:ss.SSS] [WARN] [Kestrowave.<category>] <message>\n".
std::string format_line(AppLogger::Level level, std::string_view category, std::string_view message);
void write(AppLogger::Level level, std::string_view category, std::string_view message);
}  // namespace LogConsole

}  // namespace kestrowave
