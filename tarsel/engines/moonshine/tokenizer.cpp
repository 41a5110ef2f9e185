/*
 * Reads a vocabulary from tokenizer JSON and turns token ids back into text. load passes the
 * file's contents to parse, which fills a map from id to token text and a list of special ids;
 * decode uses both and changes neither. decode collects raw bytes for all the ids and converts
 * them to UTF-8 only at the end, because one character may be spread over several byte tokens.
 */
#include "tarsel/engines/moonshine/tokenizer.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tarsel/file.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kTokenizerLogTarget = "tarsel::engines::moonshine::tokenizer";

// Accepts both letter cases; -1 marks a character that is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0x41>" stands for the byte 0x41.
std::optional<unsigned char> byte_token(const std::string& token) {
    // The exact length makes the fixed positions below valid and allows just two digits. "<0x4A>"
    // gives 4 * 16 + 10 = 74, while "<0x4>" is treated as ordinary text.
    if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
    int high = hex_value(token[3]);
    int low = hex_value(token[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

}  // namespace

sorvi::Result<MoonshineTokenizer, MoonshineError> MoonshineTokenizer::load(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return sorvi::err(MoonshineError::tokenizer_not_found(file.string()));
    sorvi::log::info(kTokenizerLogTarget, "Loading tokenizer from {}...", file.string());
    auto text = read_file_bytes(file);
    if (!text) return sorvi::err(MoonshineError::tokenization("Failed to open tokenizer: " + text.error()));
    return parse(text.value());
}

sorvi::Result<MoonshineTokenizer, MoonshineError> MoonshineTokenizer::parse(std::string_view json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return sorvi::err(MoonshineError::tokenization(std::string("Failed to parse tokenizer JSON: ") + e.what()));
    }

    MoonshineTokenizer tokenizer;
    // nlohmann's object keeps its members sorted by name, so a later name wins a shared id.
    if (root.is_object() && root.contains("model") && root["model"].is_object() && root["model"].contains("vocab") &&
        root["model"]["vocab"].is_object()) {
        for (auto& [name, value] : root["model"]["vocab"].items())
            if (value.is_number_unsigned())
                tokenizer.vocab_[static_cast<std::uint32_t>(value.get<std::uint64_t>())] = name;
    }
    // Without a vocabulary every id would decode to nothing, so a file with no usable entry is an
    // error here.
    if (tokenizer.vocab_.empty())
        return sorvi::err(MoonshineError::tokenization("No vocabulary found in tokenizer.json"));
    sorvi::log::info(kTokenizerLogTarget, "Loaded {} tokens from vocabulary", tokenizer.vocab_.size());

    // This list is optional; without it no id is skipped as special.
    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
        for (auto& entry : root["added_tokens"]) {
            if (!entry.is_object()) continue;
            auto special = entry.find("special");
            auto id = entry.find("id");
            // Only entries marked with a boolean true count. Just their ids are kept: the entry's
            // text is not added to the vocabulary.
            if (special == entry.end() || !special->is_boolean() || !special->get<bool>()) continue;
            if (id == entry.end() || !id->is_number_unsigned()) continue;
            tokenizer.special_ids_.push_back(static_cast<std::uint32_t>(id->get<std::uint64_t>()));
        }
    }
    sorvi::log::debug(kTokenizerLogTarget, "Found {} special tokens", tokenizer.special_ids_.size());
    return tokenizer;
}

// The pointer refers to the string inside the map, so it must not outlive the tokenizer. An
// unknown id gives null.
const std::string* MoonshineTokenizer::token(std::uint32_t id) const {
    auto it = vocab_.find(id);
    return it == vocab_.end() ? nullptr : &it->second;
}

std::string MoonshineTokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string bytes;
    for (std::int64_t raw : ids) {
        auto id = static_cast<std::uint32_t>(raw);
        if (std::find(special_ids_.begin(), special_ids_.end(), id) != special_ids_.end()) continue;
        const std::string* text = token(id);
        // An id without a vocabulary entry adds nothing to the text and is not an error.
        if (!text) continue;
        if (auto byte = byte_token(*text))
            bytes.push_back(static_cast<char>(*byte));
        else
            bytes += replace_all(*text, kWordMarker, " ");
    }
    // Converting token by token would break split characters: "<0xC3>" and "<0xA9>" are invalid
    // alone but together form one letter.
    std::string text = utf8_lossy(bytes);
    // A word marker on the first token becomes a leading space that belongs to no gap between
    // words. One space is removed, and further ones stay.
    if (text.starts_with(' ')) text.erase(0, 1);
    return text;
}

}  // namespace tarsel
