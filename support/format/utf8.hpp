#pragma once
// Minimal UTF-8 decoding for code that must treat text as code points (escaping, trimming,
// validating outside input) without pulling in a Unicode library.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvi::format {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the input, 1 to 4
};

// Decodes the code point starting at `pos`. Rejects overlong forms, surrogates, values past
// U+10FFFF and truncated sequences, as a strict UTF-8 reader must.
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8, every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace sorvi::format
