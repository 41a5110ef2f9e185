#include "log/log.hpp"

#include <atomic>

namespace sorvi::log {
namespace {
// The one process-wide logging hook; swapped atomically so records from any thread see
// either the old or the new sink, never a torn pointer.
std::atomic<std::shared_ptr<Sink>>& current() {
    static std::atomic<std::shared_ptr<Sink>> sink;
    return sink;
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) { return current().exchange(std::move(sink)); }

bool enabled(Level level, std::string_view target) {
    auto sink = current().load();
    return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (auto sink = current().load()) sink->write(level, target, message);
}

}  // namespace sorvi::log
