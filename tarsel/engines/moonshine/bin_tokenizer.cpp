/*
 * Reads a binary token table and turns token ids back into text. The file is a run of
 * length-prefixed byte strings, and an entry's position in it is its id. load() rejects a table
 * that yields no tokens; parse() itself reports no errors and keeps what it read before a cut-off
 * entry.
 */
#include "tarsel/engines/moonshine/bin_tokenizer.hpp"

#include <system_error>

#include "log/log.hpp"
#include "tarsel/file.hpp"
#include "tarsel/invariant.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {
constexpr const char* kBinTokenizerLogTarget = "tarsel::engines::moonshine::bin_tokenizer";
}  // namespace

sorvi::Result<BinTokenizer, MoonshineError> BinTokenizer::load(const std::filesystem::path& dir) {
    const auto file = dir / "tokenizer.bin";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return sorvi::err(MoonshineError::tokenizer_not_found(file.string()));
    auto bytes = read_file_bytes(file);
    if (!bytes) return sorvi::err(MoonshineError::io(bytes.error()));
    BinTokenizer tokenizer = parse(bytes.value());
    if (tokenizer.tokens_.empty()) return sorvi::err(MoonshineError::tokenization("No tokens found in tokenizer.bin"));
    sorvi::log::info(kBinTokenizerLogTarget, "Loaded {} tokens from {}", tokenizer.tokens_.size(), file.string());
    return tokenizer;
}

BinTokenizer BinTokenizer::parse(std::string_view bytes) {
    BinTokenizer tokenizer;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = static_cast<unsigned char>(bytes[pos++]);
        // Lengths from 128 up take two bytes, low seven bits first: bytes 133 and 2 give 5 + 128 *
        // 2 = 261.
        if (length >= 128) {
            if (pos >= bytes.size()) break;
            length = (length - 128) + 128 * static_cast<unsigned char>(bytes[pos++]);
        }
        // Comparing with the bytes left avoids an overflowing sum.
        if (length > bytes.size() - pos) break;
        tokenizer.tokens_.emplace_back(bytes.substr(pos, length));
        pos += length;
    }
    return tokenizer;
}

const std::string& BinTokenizer::token(std::size_t id) const {
    ensure(id < tokens_.size(), "token id {} outside a table of {}", id, tokens_.size());
    return tokens_[id];
}

std::string BinTokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string bytes;
    for (std::int64_t id : ids) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= tokens_.size()) continue;
        const std::string& token = tokens_[static_cast<std::size_t>(id)];
        // Tokens shaped like "<s>" are dropped as markup; a bare "<>" is too short and stays.
        if (token.size() >= 3 && token.front() == '<' && token.back() == '>') continue;
        bytes += token;
    }
    // UTF-8 is repaired after joining, because one character's bytes may be split across tokens.
    return std::string(trim_whitespace(replace_all(utf8_lossy(bytes), kWordMarker, " ")));
}

}  // namespace tarsel
