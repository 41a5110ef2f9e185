#pragma once
// Process-wide logging facade. Every record carries a target (a module path such as
// "sorvi_app_lib::settings") so that filters can select by module. The program installs
// one sink at start-up; libraries only call the functions below.
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace sorvi::log {

// Ordered so that a lower value is more severe; the numbers are part of the file-level setting.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

class Sink {
public:
    virtual ~Sink() = default;
    // Cheap pre-check so callers skip formatting records nobody wants.
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Replaces the sink for the whole process; nullptr drops every record. Returns the old sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Trace, target, f, std::forward<Args>(a)...); }

}  // namespace sorvi::log
