/*
 * Renders one log record as text, using only its arguments and local storage.
 */
#include "logging/line_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace sorvi::logging {

std::string format_line(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                        std::string_view message) {
    // Flooring drops the fraction towards the earlier second, so 11.9 s prints as 11.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // tm counts years from 1900 and months from 0.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, log::level_name(level), target, message);
}

}  // namespace sorvi::logging
