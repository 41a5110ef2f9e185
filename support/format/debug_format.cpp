/*
 * Turns values into the text shown in logs and error messages. Texts, paths and single characters
 * go through one escaping loop that differs only in the quote. Durations are split into a whole
 * part and a remainder of the chosen unit and printed with integer arithmetic. Finite
 * floating-point numbers come from std::to_chars and are then adjusted to carry a fraction or an
 * exponent.
 */
#include "format/debug_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "format/utf8.hpp"

namespace sorvi::format {
namespace {

// Integer part, then the fraction digit by digit until nothing is left, so the text is exact
// and carries no trailing zeros.
std::string decimal(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor, std::string_view unit) {
    std::string out = std::to_string(integer);
    if (fraction > 0) {
        out += '.';
        // The divisor is the weight of the next digit. For 1.05 s the fraction is 50000000 and the
        // divisor 100000000: the first round writes 0, the second writes 5 with divisor 10000000
        // and leaves nothing.
        while (fraction > 0 && divisor > 0) {
            out += static_cast<char>('0' + fraction / divisor);
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out += unit;
    return out;
}

void append_hex_escape(std::string& out, char32_t cp) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

// Takes a code point, not a byte, because UTF-8 spells the range 0x80 to 0x9F with two bytes.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string escaped(std::string_view text, char quote) {
    std::string out(1, quote);
    for (std::size_t pos = 0; pos < text.size();) {
        auto cp = decode_utf8(text, pos);
        // A byte that does not decode is shown by itself and decoding resumes at the next one, so
        // a broken sequence swallows no valid text after it.
        if (!cp) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        switch (cp->value) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            default:
                // Only the surrounding quote is escaped: an apostrophe stays plain inside a
                // double-quoted text.
                if (cp->value == static_cast<char32_t>(quote)) {
                    out += '\\';
                    out += quote;
                } else if (is_control(cp->value)) {
                    append_hex_escape(out, cp->value);
                } else {
                    out.append(text.substr(pos, cp->length));
                }
        }
        pos += cp->length;
    }
    out += quote;
    return out;
}

template <typename F>
std::string floating_text(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const F magnitude = std::fabs(value);
    // Plain notation covers zero and magnitudes from 0.0001 up to, but not including, 1e16, which
    // also keeps the digits within buf.
    if (magnitude == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        std::string out(buf, end);
        // to_chars writes 3.0 as 3 and negative zero as -0; these become 3.0 and -0.0.
        if (out.find('.') == std::string::npos) out += ".0";
        return out;
    }
    // Shortest scientific form, with the exponent written without sign padding: "1.5e-7".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, end);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    // to_chars gives the exponent a sign and at least two digits, as in 1e+16 or 1.5e-07; going
    // through an int drops the plus and the leading zero.
    const int exponent = std::stoi(text.substr(e + 1));
    return text.substr(0, e) + "e" + std::to_string(exponent);
}

}  // namespace

// The sign is taken off first and put back at the end, so the unit depends on the magnitude alone:
// -1500 ns becomes 1 with a remainder of 500, printed as -1.5µs.
std::string duration(std::chrono::nanoseconds value) {
    constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
    constexpr std::uint32_t kNanosPerMilli = 1'000'000;
    constexpr std::uint32_t kNanosPerMicro = 1'000;

    const auto count = value.count();
    const bool negative = count < 0;
    // Magnitude in unsigned arithmetic so the most negative count does not overflow.
    const std::uint64_t total = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(count)
                                         : static_cast<std::uint64_t>(count);
    const std::uint64_t seconds = total / kNanosPerSecond;
    const auto nanos = static_cast<std::uint32_t>(total % kNanosPerSecond);

    std::string text;
    if (seconds > 0)
        text = decimal(seconds, nanos, kNanosPerSecond / 10, "s");
    else if (nanos >= kNanosPerMilli)
        text = decimal(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10, "ms");
    else if (nanos >= kNanosPerMicro)
        text = decimal(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10, "µs");
    else
        text = decimal(nanos, 0, 1, "ns");
    return negative ? "-" + text : text;
}

std::string quoted(std::string_view text) { return escaped(text, '"'); }

std::string path(const std::filesystem::path& value) { return escaped(value.native(), '"'); }

std::string floating(double value) { return floating_text(value); }
std::string floating(float value) { return floating_text(value); }

// A lone byte of 0x80 or above is no complete UTF-8 sequence, so it comes out as a hex escape such
// as '\xE9'.
std::string character(char value) { return escaped(std::string_view(&value, 1), '\''); }

}  // namespace sorvi::format
