#pragma once
// Unicode character classes and case mappings on UTF-8 text, as the text filters and the model
// catalogue's display names need them. Backed by ICU; case mappings are the full, locale-neutral
// ones (one character may become several: "ß" upper-cases to "SS").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::audio_toolkit::unicode {

// Code points of well-formed UTF-8 text (invalid sequences read as U+FFFD), and back.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
std::string encode(char32_t c);

// Each code point with the byte range it takes in the text (an invalid sequence reads as
// U+FFFD and keeps its own bytes).
struct CharSpan {
    char32_t c;
    std::size_t offset;
    std::size_t length;
};
std::vector<CharSpan> char_spans(std::string_view text);

// A letter (the Alphabetic property) or a number (general categories Nd, Nl and No).
// "_" is neither.
bool is_alphanumeric(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// The Uppercase property.
bool is_uppercase(char32_t c);
// The White_Space property.
bool is_whitespace(char32_t c);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The text split at runs of white space; leading and trailing white space give no words.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The text without leading and trailing white space.
std::string_view trim_whitespace(std::string_view text);

// The text with its first character replaced by that character's whole upper-case mapping.
std::string capitalize_first(std::string_view text);
// The text with its first character replaced by the first character of that character's
// upper-case mapping ("ß" gives "S").
std::string capitalize_first_single(std::string_view text);

}  // namespace sorvi::audio_toolkit::unicode
