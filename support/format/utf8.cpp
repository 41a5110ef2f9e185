/*
 * Reads UTF-8 strictly in two ways. decode_utf8 takes one code point at a given position and
 * reports its length, by which a caller steps forward; is_valid_utf8 walks a text that way and
 * stops at the first failure. utf8_lossy does its own scan, because on bad input it must know how
 * many bytes belong to the broken sequence, which decode_utf8 does not report.
 */
#include "format/utf8.hpp"

#include <cstdint>

namespace sorvi::format {

std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return CodePoint{lead, 1};

    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead's high bits give the length and its low bits start the value; minimum is the
    // smallest value that needs this length.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // pos is below size() here, so the subtraction cannot wrap.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    // An overlong form such as C0 80 decodes to 0, below its minimum of 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return CodePoint{value, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto cp = decode_utf8(text, pos);
        if (!cp) return false;
        pos += cp->length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte, which rules out
        // overlong forms, surrogates and values beyond U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // Stray continuation bytes and the leads C0, C1 and F5 to FF end up here and are replaced
        // one by one.
        if (length == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (; j < i + length; ++j) {
            const bool in_range = j < bytes.size() &&
                                  (j == i + 1 ? at(j) >= low && at(j) <= high : at(j) >= 0x80 && at(j) <= 0xBF);
            if (!in_range) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, length));
        } else {
            // The valid prefix read so far is one maximal subpart: one replacement for it.
            out.append(kReplacement);
        }
        // j is the first byte not consumed and is read again as a possible lead: E2 82 41 gives
        // one replacement and then the letter A. It is at least i + 1, so the loop moves on.
        i = j;
    }
    return out;
}

}  // namespace sorvi::format
