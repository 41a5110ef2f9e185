#include "logging/file_log_level.hpp"

#include <algorithm>
#include <atomic>

namespace sorvi::logging {
namespace {
// Relaxed is enough: the byte guards no other data, and a record logged while it changes may
// be filtered by either the old or the new value.
std::atomic<std::uint8_t> FILE_LOG_LEVEL{kInitialFileLogLevel};
}  // namespace

std::uint8_t file_log_level() { return FILE_LOG_LEVEL.load(std::memory_order_relaxed); }

void set_file_log_level(std::uint8_t level) { FILE_LOG_LEVEL.store(level, std::memory_order_relaxed); }

bool file_filter_allows(log::Level level) {
    const auto limit = std::min<std::uint8_t>(file_log_level(), 5);
    return static_cast<std::uint8_t>(level) <= limit;
}

}  // namespace sorvi::logging
