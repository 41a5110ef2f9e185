#pragma once
// The streaming Moonshine token table "tokenizer.bin": one record per id from 0 on, each a length
// (one byte below 128, else two: (L - 128) + 128 x next byte) and that many raw bytes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/moonshine/error.hpp"

namespace tarsel {

class BinTokenizer {
public:
    // "tokenizer.bin" in `dir`; a table without tokens is an error.
    static sorvi::Result<BinTokenizer, MoonshineError> load(const std::filesystem::path& dir);
    // The records of `bytes`; reading stops quietly at the end of the data or at a record cut
    // short (which is dropped).
    static BinTokenizer parse(std::string_view bytes);

    std::size_t size() const { return tokens_.size(); }
    // The token's bytes, not necessarily UTF-8.
    const std::string& token(std::size_t id) const;

    // Ids past the table and control tokens ("<...>", three bytes or more) give nothing; the
    // bytes are read as UTF-8 (bad sequences replaced), "▁" becomes a space and the text is
    // trimmed.
    std::string decode(std::span<const std::int64_t> ids) const;

private:
    std::vector<std::string> tokens_;
};

}  // namespace tarsel
