#pragma once
// Text helpers shared by the engines' decoders.
#include <span>
#include <string>
#include <string_view>

#include "format/utf8.hpp"

namespace tarsel {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_whitespace_end(std::string_view text);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
using sorvi::format::utf8_lossy;

// Plain decimal notation with the fewest digits that read back to the same value ("0.05",
// "64.00006", "100"): never an exponent.
std::string plain_decimal(float value);

// `["a", "b"]`: each text quoted and escaped, for log lines.
std::string debug_list(std::span<const std::string> items);

// The SentencePiece word marker U+2581 "▁".
inline constexpr std::string_view kWordMarker = "\xE2\x96\x81";

}  // namespace tarsel
