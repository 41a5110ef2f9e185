#pragma once
// Strict number parsing for the model's metadata and token file: an optional sign and nothing
// but digits (no spaces). Failures carry the reason as the user reads it after the key, e.g.
// "invalid digit found in string".
#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarsel::sense_voice {

template <std::signed_integral T>
sorvi::Result<T, std::string> parse_integer(std::string_view text) {
    if (text.empty()) return sorvi::err("cannot parse integer from empty string");
    bool negative = false;
    std::size_t pos = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        pos = 1;
        if (text.size() == 1) return sorvi::err("invalid digit found in string");
    }
    // Accumulated towards the sign so that the most negative value fits; digits are checked
    // before the range, left to right, so the first problem met is the one reported.
    T value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return sorvi::err("invalid digit found in string");
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            if (value < (std::numeric_limits<T>::min() + digit) / 10)
                return sorvi::err("number too small to fit in target type");
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<T>::max() - digit) / 10)
                return sorvi::err("number too large to fit in target type");
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

// Decimal or exponent notation, "inf", "infinity" and "nan" in any case, with an optional sign.
// Values beyond the float range become infinities or zero.
sorvi::Result<float, std::string> parse_float(std::string_view text);

}  // namespace tarsel::sense_voice
