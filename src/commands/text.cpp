#include "commands/text.hpp"

#include <cctype>
#include <cstdint>

namespace sorvi::commands {

std::string to_camel_case(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper_next = false;
    for (char c : snake) {
        if (c == '_') {
            // A leading underscore stays; it starts no word.
            upper_next = !out.empty();
            if (out.empty()) out.push_back(c);
            continue;
        }
        out.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper_next = false;
    }
    return out;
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
        i = j;
    }
    return out;
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace sorvi::commands
