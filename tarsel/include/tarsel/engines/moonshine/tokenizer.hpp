#pragma once
// The Moonshine token table, read from a model directory's "tokenizer.json": the vocabulary at
// model.vocab and the special ids of added_tokens. Decoding is byte-level: "<0xNN>" entries
// stand for one byte each.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/moonshine/error.hpp"

namespace tarsel {

class MoonshineTokenizer {
public:
    // `file` is the tokenizer.json itself.
    static sorvi::Result<MoonshineTokenizer, MoonshineError> load(const std::filesystem::path& file);
    // The parsing half of `load`, on the file's text.
    static sorvi::Result<MoonshineTokenizer, MoonshineError> parse(std::string_view json_text);

    // Special and unknown ids contribute nothing; the text loses one leading space.
    std::string decode(std::span<const std::int64_t> ids) const;

    std::size_t size() const { return vocab_.size(); }
    const std::vector<std::uint32_t>& special_ids() const { return special_ids_; }
    // nullptr for an id the vocabulary does not hold.
    const std::string* token(std::uint32_t id) const;

private:
    std::unordered_map<std::uint32_t, std::string> vocab_;
    std::vector<std::uint32_t> special_ids_;
};

}  // namespace tarsel
