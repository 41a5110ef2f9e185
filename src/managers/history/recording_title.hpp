#pragma once
#include <cstdint>
#include <string>

namespace sorvi::managers {

// The local date and time of `timestamp` (Unix seconds) in the machine's time zone in force at
// that instant, as "January  1, 2024 - 12:05AM": English month names whatever the locale, day and
// 12-hour clock hour padded with a blank to two characters. "Recording <timestamp>" when the
// instant lies outside the calendar the system can represent.
std::string format_recording_title(std::int64_t timestamp);

}  // namespace sorvi::managers
