#pragma once
// Debug renderings of values in log lines and error texts: durations with a unit picked by
// magnitude ("212.7ms", "1.5s"), optional values as "Some(1)" / "None", and texts and paths
// double-quoted with escapes. Every module renders these the same way through this one helper.
#include <chrono>
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace sorvi::format {

// Seconds when at least one second, else milliseconds, microseconds ("µs") or nanoseconds; the
// fraction is exact with trailing zeros dropped ("1.5s", "2s", "3µs", "120ns", "0ns").
std::string duration(std::chrono::nanoseconds value);

// `"text"` with \" \\ \n \r \t \0 escaped, other control characters as \u{1b}, and bytes that
// are not UTF-8 as \xFF.
std::string quoted(std::string_view text);
// The path's bytes rendered like `quoted`.
std::string path(const std::filesystem::path& value);

// Floating-point numbers: shortest text that reads back to the same value, always with a
// fraction or exponent ("1.0", "0.05", "1e16", "1.5e-7"), "NaN" and "inf".
std::string floating(double value);
std::string floating(float value);

// Single-quoted character with the same escapes as `quoted` ('\'' instead of '"').
std::string character(char value);

namespace detail {
template <typename T>
std::string debug_value(const T& value);
}

// "Some(<value>)" or "None"; texts and paths inside are quoted.
template <typename T>
std::string option(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + detail::debug_value(*value) + ")";
}

namespace detail {
template <typename T>
std::string debug_value(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return character(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return floating(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return path(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quoted(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return duration(value);
    } else if constexpr (requires { value.has_value(); *value; typename T::value_type; }) {
        return option(value);
    } else {
        return fmt::format("{}", value);
    }
}
}  // namespace detail

}  // namespace sorvi::format
