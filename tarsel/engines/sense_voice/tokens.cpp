// The SenseVoice token file reader.
#include "engines/sense_voice/numbers.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "tarsel/engines/sense_voice/model.hpp"
#include "tarsel/file.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kTokensLogTarget = "tarsel::engines::sense_voice::tokens";

// Start and length of the last white-space character of `text`, if any.
std::optional<std::pair<std::size_t, std::size_t>> last_whitespace(std::string_view text) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t pos = 0;
    // Scans forward because UTF-8 is decoded from the start of a character; the last hit wins. A
    // byte that does not decode is stepped over singly, so the loop always advances. For "a b 12"
    // the result is offset 3, length 1.
    while (pos < text.size()) {
        auto cp = sorvi::format::decode_utf8(text, pos);
        const std::size_t length = cp ? cp->length : 1;
        if (cp && is_unicode_whitespace(cp->value)) found = std::pair(pos, length);
        pos += length;
    }
    return found;
}

}  // namespace

// Builds the table from lines such as "the 42", which maps 42 to "the". Lines without white space
// or with an id that is not an integer are skipped silently, and a repeated id keeps its last
// text.
SenseVoiceModel::TokenTable SenseVoiceModel::parse_tokens(std::string_view text) {
    TokenTable tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_whitespace(text.substr(start, end - start));
        // On the last line end equals text.size(), so start moves past it and ends the loop.
        start = end + 1;
        if (line.empty()) continue;
        // The id follows the last white space; the token text before it may hold spaces itself.
        auto split = last_whitespace(line);
        if (!split) continue;
        auto id = sense_voice::parse_integer<std::int64_t>(line.substr(split->first + split->second));
        if (!id) continue;
        tokens[id.value()] = std::string(line.substr(0, split->first));
    }
    return tokens;
}

sorvi::Result<SenseVoiceModel::TokenTable, SenseVoiceError> SenseVoiceModel::load_tokens(
    const std::filesystem::path& file) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return sorvi::err(SenseVoiceError::io(bytes.error()));
    // Checked before parsing; since lines are cut only at whole characters, the token texts stay
    // valid UTF-8.
    if (!sorvi::format::is_valid_utf8(bytes.value()))
        return sorvi::err(SenseVoiceError::io("stream did not contain valid UTF-8"));
    TokenTable tokens = parse_tokens(bytes.value());
    sorvi::log::info(kTokensLogTarget, "Loaded {} tokens from {}", tokens.size(), file.string());
    return tokens;
}

}  // namespace tarsel
