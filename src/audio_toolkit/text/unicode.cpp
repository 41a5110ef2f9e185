/*
 * Decodes, classifies and recases UTF-8 text with ICU. The scanning functions all step through the
 * text with one decoder, next, which moves a byte position past one code point at a time, so their
 * cuts never fall inside a valid character. The splitting and trimming functions return views into
 * the caller's text, which must outlive them, while the case functions build new strings.
 */
#include "audio_toolkit/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sorvi::audio_toolkit::unicode {

namespace {

// Reads the code point at `pos` and advances it; an invalid sequence reads as U+FFFD and takes
// the bytes ICU's decoder consumed for it (at least one).
char32_t next(std::string_view text, std::size_t& pos) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and sets c negative for an ill-formed sequence. It needs i
    // below length, so callers check the position first.
    U8_NEXT(bytes, i, length, c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The byte position after the first code point.
std::size_t first_length(std::string_view text) {
    std::size_t pos = 0;
    if (!text.empty()) next(text, pos);
    return pos;
}

}  // namespace

std::u32string decode(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound and the string
    // never has to grow.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(next(text, pos));
    return out;
}

std::vector<CharSpan> char_spans(std::string_view text) {
    std::vector<CharSpan> out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The position is saved before next advances it, and the difference is the byte length:
        // "aé" gives offset 0 with length 1, then offset 1 with length 2.
        const std::size_t start = pos;
        const char32_t c = next(text, pos);
        out.push_back({c, start, pos - start});
    }
    return out;
}

std::string encode(char32_t c) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form; they are written as the three bytes
    // of U+FFFD.
    if (error) return "\xEF\xBF\xBD";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out += encode(c);
    return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) {
    if (is_alphabetic(c)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        // Takes in characters such as "½" and "²", which are numbers but not decimal digits.
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The root locale makes the result independent of the machine's settings; under a Turkish locale
// "I" would become a dotless "ı".
std::string to_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // The value npos means that no word is open. For "a  b" the first space closes "a", the second
    // finds nothing open, and "b" is closed after the loop because no white space follows it.
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next(text, pos);
        if (is_whitespace(c)) {
            if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string_view trim_whitespace(std::string_view text) {
    // Begin starts at the text's size to mean "nothing found yet", and end moves past each visible
    // character. For " a b " they finish at 1 and 4, giving "a b"; for blank text begin stays at
    // or beyond end and the result is empty.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!is_whitespace(next(text, pos))) {
            if (begin == text.size()) begin = start;
            end = pos;
        }
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string capitalize_first(std::string_view text) {
    // Only the first character's bytes go through the case mapping, so the rest of the text keeps
    // its case. Empty text gives length 0 and an empty result.
    const std::size_t first = first_length(text);
    return to_upper(text.substr(0, first)) + std::string(text.substr(first));
}

std::string capitalize_first_single(std::string_view text) {
    const std::size_t first = first_length(text);
    const std::string upper = to_upper(text.substr(0, first));
    // Measures the mapped text again because it may hold several characters: the ligature "ﬁ" maps
    // to "FI", of which only "F" is kept.
    return upper.substr(0, first_length(upper)) + std::string(text.substr(first));
}

}  // namespace sorvi::audio_toolkit::unicode
