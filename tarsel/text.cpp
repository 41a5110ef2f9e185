/*
 * Trims Unicode white space, replaces substrings, and renders floats and string lists as text.
 * Both trims decode UTF-8 through one shared helper and return views into the caller's buffer, so
 * that buffer must outlive the result. The replacing and rendering functions return new strings.
 */
#include "tarsel/text.hpp"

#include <charconv>

#include <unicode/unistr.h>

#include "format/debug_format.hpp"
#include "format/utf8.hpp"

namespace tarsel {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {
// Length of the white-space code point at `pos`, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
    auto cp = sorvi::format::decode_utf8(text, pos);
    return cp && is_unicode_whitespace(cp->value) ? cp->length : 0;
}
}  // namespace

std::string_view trim_whitespace_end(std::string_view text) {
    // Walk forward so that multi-byte spaces are recognised; remember where the last non-space ends.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (std::size_t n = whitespace_at(text, pos)) {
            pos += n;
            continue;
        }
        auto cp = sorvi::format::decode_utf8(text, pos);
        // An undecodable byte counts as one non-space byte, so malformed text is kept and the loop
        // still advances.
        pos += cp ? cp->length : 1;
        // For "a b " this sets 1, then 3; the last space moves only pos.
        end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t n = whitespace_at(text, start);
        if (!n) break;
        start += n;
    }
    return trim_whitespace_end(text.substr(start));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        // An empty `from` would match forever without advancing, so it leaves the text unchanged.
        std::size_t hit = from.empty() ? std::string_view::npos : text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Inserted text is not searched again: "aaa" with "aa" to "a" gives "aa".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string plain_decimal(float value) {
    char buffer[64];
    // Shortest round-trip digits without an exponent; any finite float fits in 64 bytes.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string debug_list(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += sorvi::format::quoted(items[i]);
    }
    return out + "]";
}

}  // namespace tarsel
