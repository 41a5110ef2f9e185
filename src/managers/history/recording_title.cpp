#include "managers/history/recording_title.hpp"

#include <array>
#include <ctime>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace sorvi::managers {

std::string format_recording_title(std::int64_t timestamp) {
    // Month names are written out here rather than taken from strftime, whose %B follows the
    // process locale that the toolkit sets from the environment.
    static constexpr std::array<std::string_view, 12> kMonths = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};

    const auto fallback = [&] { return fmt::format("Recording {}", timestamp); };
    if (timestamp < std::numeric_limits<std::time_t>::min() || timestamp > std::numeric_limits<std::time_t>::max())
        return fallback();
    const auto instant = static_cast<std::time_t>(timestamp);
    std::tm local{};
    if (!localtime_r(&instant, &local)) return fallback();
    if (local.tm_mon < 0 || local.tm_mon > 11) return fallback();

    const long long year = static_cast<long long>(local.tm_year) + 1900;
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    const auto month = kMonths[static_cast<std::size_t>(local.tm_mon)];
    return fmt::format("{} {:>2}, {:04} - {:>2}:{:02}{}", month, local.tm_mday, year, hour12, local.tm_min,
                       local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace sorvi::managers
