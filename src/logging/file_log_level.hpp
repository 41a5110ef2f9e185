#pragma once
// The level that decides which records reach the log file: 1 error, 2 warn, 3 info, 4 debug,
// 5 trace. One byte for the whole process, read on every record from every thread and written
// without a lock (start-up settings, `--debug`, the `set_log_level` command).
#include <cstdint>

#include "log/log.hpp"

namespace sorvi::logging {

// Debug until start-up applies the stored setting.
inline constexpr std::uint8_t kInitialFileLogLevel = 4;

std::uint8_t file_log_level();
void set_file_log_level(std::uint8_t level);

// True when `level` is at most the smaller of the file level and 5 (a value above 5 acts as 5).
bool file_filter_allows(log::Level level);

}  // namespace sorvi::logging
