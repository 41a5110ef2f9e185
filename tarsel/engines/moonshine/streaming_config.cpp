/*
 * Turns streaming_config.json into the sizes and token ids that the streaming model is built
 * around. load reads the file, hands its text to parse, and then rejects a result that lacks a
 * needed size or would ask for huge buffers. parse is lenient: a key that is absent or holds an
 * unusable value leaves its field at the default, so only malformed JSON fails there. The range
 * checks live in load alone, and a config taken straight from parse has not passed them.
 */
#include "tarsel/engines/moonshine/streaming_config.hpp"

#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "tarsel/file.hpp"

namespace tarsel {
namespace {

constexpr const char* kStreamingConfigLogTarget = "tarsel::engines::moonshine::streaming_config";
// No buffer the config sizes (convolution states, one cache position) may exceed this many
// values; a larger number is a damaged file, not a model.
constexpr std::size_t kMaxBufferValues = std::size_t{1} << 28;

// The unsigned test must come first: nlohmann counts unsigned values as integers too, and one
// above the int64 maximum would turn negative in the later branch. Strings and floating-point
// numbers, even 4.0, give nothing.
std::optional<std::int64_t> integer(const nlohmann::json& root, const char* key) {
    auto it = root.find(key);
    if (it == root.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// A negative number is dropped, since the cast would wrap -1 to the largest size; the field then
// keeps its earlier value.
void read_size(const nlohmann::json& root, const char* key, std::size_t& into) {
    auto value = integer(root, key);
    if (value && *value >= 0) into = static_cast<std::size_t>(*value);
}

void read_id(const nlohmann::json& root, const char* key, std::int64_t& into) {
    if (auto value = integer(root, key)) into = *value;
}

// a * b, or nothing past kMaxBufferValues.
std::optional<std::size_t> bounded_product(std::size_t a, std::size_t b) {
    // Dividing keeps the check itself from overflowing: for a = 4, b may be at most 2^26. A zero a
    // skips the division and the product is 0.
    if (a != 0 && b > kMaxBufferValues / a) return std::nullopt;
    return a * b;
}

}  // namespace

sorvi::Result<StreamingConfig, std::string> StreamingConfig::parse(std::string_view json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return sorvi::err(std::string(e.what()));
    }
    StreamingConfig config;
    // Valid JSON of another kind, such as an array, yields the defaults and no error.
    if (!root.is_object()) return config;
    read_size(root, "encoder_dim", config.encoder_dim);
    read_size(root, "decoder_dim", config.decoder_dim);
    read_size(root, "depth", config.depth);
    read_size(root, "nheads", config.nheads);
    read_size(root, "head_dim", config.head_dim);
    read_size(root, "vocab_size", config.vocab_size);
    read_id(root, "bos_id", config.bos_id);
    read_id(root, "eos_id", config.eos_id);
    read_size(root, "frame_len", config.frame_len);
    read_size(root, "total_lookahead", config.total_lookahead);
    read_size(root, "d_model_frontend", config.d_model_frontend);
    read_size(root, "c1", config.c1);
    read_size(root, "c2", config.c2);
    read_size(root, "max_seq_len", config.max_seq_len);
    // An explicit 0 would cap every transcription at no tokens, so it is read as unset.
    if (config.max_seq_len == 0) config.max_seq_len = kDefaultMaxSeqLen;
    return config;
}

sorvi::Result<StreamingConfig, MoonshineError> StreamingConfig::load(const std::filesystem::path& dir) {
    const auto file = dir / "streaming_config.json";
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup is reported as a missing file.
    if (!std::filesystem::exists(file, ec)) return sorvi::err(MoonshineError::model_not_found(file.string()));
    auto text = read_file_bytes(file);
    if (!text) return sorvi::err(MoonshineError::io(text.error()));
    auto config = parse(text.value());
    if (!config)
        return sorvi::err(MoonshineError::tokenization("Failed to parse streaming_config.json: " + config.error()));
    const StreamingConfig& c = config.value();
    if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0)
        return sorvi::err(
            MoonshineError::tokenization("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"));
    // The streaming model multiplies these three without an overflow check and relies on this
    // bound. Each step is limited on its own: 2^15 * 2^10 = 2^25 passes, and a further factor of
    // 16 gives 2^29 and fails.
    auto cache_row = bounded_product(c.depth, c.nheads);
    if (cache_row) cache_row = bounded_product(*cache_row, c.head_dim);
    // The factor 4 is the number of values each convolution channel carries between chunks.
    // Multiplying by 1 just applies the limit to a single size.
    if (!bounded_product(c.d_model_frontend, 4) || !bounded_product(c.c1, 4) || !cache_row ||
        !bounded_product(c.encoder_dim, 1) || !bounded_product(c.decoder_dim, 1) || !bounded_product(c.vocab_size, 1))
        return sorvi::err(MoonshineError::tokenization("Invalid streaming config: dimensions too large"));
    sorvi::log::info(kStreamingConfigLogTarget, "Loaded streaming config: {}", c.debug());
    return std::move(config.value());
}

std::string StreamingConfig::debug() const {
    return fmt::format(
        "StreamingConfig {{ encoder_dim: {}, decoder_dim: {}, depth: {}, nheads: {}, head_dim: {}, vocab_size: {}, "
        "bos_id: {}, eos_id: {}, frame_len: {}, total_lookahead: {}, d_model_frontend: {}, c1: {}, c2: {}, "
        "max_seq_len: {} }}",
        encoder_dim, decoder_dim, depth, nheads, head_dim, vocab_size, bos_id, eos_id, frame_len, total_lookahead,
        d_model_frontend, c1, c2, max_seq_len);
}

}  // namespace tarsel
