/*
 * Sends log messages to the sorvi logging facade and copies warnings and worse to stderr.
 * AppLogger::log() maps the level for the facade, and mirror_name() decides whether
 * LogConsole::write() also gets the message. The default subsystem is one process-wide string
 * behind a mutex; a logger copies it when built, so changing it leaves existing loggers as they
 * were.
 */
#include "kestrowave/shared/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kestrowave {
namespace {

struct SubsystemSetting {
    std::mutex mutex;
    std::string value = "com.zarn.kestrowave";
};

SubsystemSetting& subsystem_setting() {
    static auto* setting = new SubsystemSetting();  // never destroyed: loggers may log at exit
    return *setting;
}

// Six levels fold into four: notice becomes Info and fault becomes Error. The last return covers
// values outside the enum.
sorvi::log::Level facade_level(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return sorvi::log::Level::Debug;
        case AppLogger::Level::info:
        case AppLogger::Level::notice: return sorvi::log::Level::Info;
        case AppLogger::Level::warning: return sorvi::log::Level::Warn;
        case AppLogger::Level::error:
        case AppLogger::Level::fault: return sorvi::log::Level::Error;
    }
    return sorvi::log::Level::Info;
}

// Null doubles as the sign that a level is not copied to stderr.
const char* mirror_name(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::warning: return "WARN";
        case AppLogger::Level::error: return "ERROR";
        case AppLogger::Level::fault: return "FAULT";
        default: return nullptr;
    }
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::level_from_raw(int raw) {
    // The check must come before the cast and has to widen if a level is added; 5 passes, 6 gives
    // nullopt.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

std::string AppLogger::defaultSubsystem() {
    auto& s = subsystem_setting();
    std::lock_guard lock(s.mutex);
    return s.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    auto& s = subsystem_setting();
    std::lock_guard lock(s.mutex);
    s.value = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// target_ is built from the member category_, since the parameter has been moved from by then.
// That needs category_ to be declared before target_.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), target_("kestrowave::" + category_) {}

void AppLogger::log(Level level, std::string_view message) const {
    auto facade = facade_level(level);
    if (sorvi::log::enabled(facade, target_)) sorvi::log::write(facade, target_, message);
    // Independent of the facade's filter, so a warning it drops still reaches stderr.
    if (mirror_name(level)) LogConsole::write(level, category_, message);
}

namespace LogConsole {

std::string format_line(AppLogger::Level level, std::string_view category, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would share one between threads.
    localtime_r(&seconds, &local);
    const char* name = mirror_name(level);
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] [Kestrowave.{}] {}\n", local.tm_hour, local.tm_min,
                       local.tm_sec, millis, name ? name : "INFO", category, message);
}

// The finished line is handed over in one call, not piece by piece, to keep it together when
// several threads log.
void write(AppLogger::Level level, std::string_view category, std::string_view message) {
    std::string line = format_line(level, category, message);
    ssize_t written;
    do {
        // A signal can interrupt the call before anything is written; that case is retried, other
        // errors end the loop.
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // Reported on stdout, since stderr is what has just failed.
    if (written < 0) std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
}

}  // namespace LogConsole
}  // namespace kestrowave
