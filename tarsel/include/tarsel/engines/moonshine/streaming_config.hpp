#pragma once
// The geometry of a streaming Moonshine model, from its "streaming_config.json".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tarsel/engines/moonshine/error.hpp"

namespace tarsel {

struct StreamingConfig {
    static constexpr std::size_t kDefaultMaxSeqLen = 448;

    std::size_t encoder_dim = 0;       // width of a feature frame and of an encoded frame
    std::size_t decoder_dim = 0;       // width of a memory frame
    std::size_t depth = 0;             // decoder layers; also the encoder's left-context factor
    std::size_t nheads = 0;            // attention heads
    std::size_t head_dim = 0;          // width of one head
    std::size_t vocab_size = 0;        // logits considered per step
    std::int64_t bos_id = 0;           // first token fed to the decoder
    std::int64_t eos_id = 0;           // token that ends decoding
    std::size_t frame_len = 0;         // read and logged only
    std::size_t total_lookahead = 0;   // read and logged only
    std::size_t d_model_frontend = 0;  // channels of the first convolution buffer
    std::size_t c1 = 0;                // channels of the second convolution buffer
    std::size_t c2 = 0;                // read and logged only
    std::size_t max_seq_len = kDefaultMaxSeqLen;  // upper bound on generated tokens

    // The fields of a JSON text. Each field takes its default when absent or not a usable integer
    // (a float, a text, a negative number for a size, anything beyond the signed 64-bit range);
    // max_seq_len also when it is 0. Text that is not JSON fails with its parser's message.
    static sorvi::Result<StreamingConfig, std::string> parse(std::string_view json_text);
    // "streaming_config.json" in `dir`: read, parsed, checked (depth, decoder_dim and vocab_size
    // above 0, buffer sizes that can be allocated) and logged.
    static sorvi::Result<StreamingConfig, MoonshineError> load(const std::filesystem::path& dir);

    // "StreamingConfig { encoder_dim: 320, ... }", every field in order.
    std::string debug() const;
};

}  // namespace tarsel
