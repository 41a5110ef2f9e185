/*
 * Converts snake_case names byte by byte and paths into text for the front end, keeping no state
 * between calls.
 */
#include "commands/text.hpp"

#include "format/utf8.hpp"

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
        // toupper is undefined for negative char values, hence the cast; "paste_delay_ms" becomes
        // "pasteDelayMs".
        out.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper_next = false;
    }
    return out;
}

std::string path_to_text(const std::filesystem::path& path) { return format::utf8_lossy(path.native()); }

}  // namespace sorvi::commands
