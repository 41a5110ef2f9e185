#pragma once
// The loaded Moonshine model: encoder and merged-decoder sessions and the tokenizer, read-only
// after the load.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tarsel/engines/moonshine/error.hpp"
#include "tarsel/engines/moonshine/tokenizer.hpp"
#include "tarsel/engines/moonshine/variant.hpp"
#include "tarsel/session.hpp"

namespace tarsel::moonshine {

inline constexpr const char* kEngineTarget = "tarsel::engines::moonshine::engine";
inline constexpr const char* kModelTarget = "tarsel::engines::moonshine::model";

class MoonshineModel {
public:
    // A stop requested while it runs ends the load before its next session opens: the model
    // is then empty (nullptr).
    static sorvi::Result<std::unique_ptr<MoonshineModel>, MoonshineError> load(const std::filesystem::path& dir,
                                                                               MoonshineVariant variant,
                                                                               const std::stop_token& stop = {});
    ~MoonshineModel();

    // Token ids from the start id on, ending with the end id when the model reached it within
    // `max_length` decoder steps.
    sorvi::Result<std::vector<std::int64_t>, MoonshineError> generate(std::span<const float> samples,
                                                                      std::size_t max_length);

    const MoonshineTokenizer& tokenizer() const { return tokenizer_; }
    MoonshineVariant variant() const { return variant_; }
    SessionTiming session_timing() const;

private:
    // One key-value cache entry: "past_key_values.{layer}.{decoder|encoder}.{key|value}" going in,
    // "present.{...}" coming out.
    struct CacheSlot {
        std::string past_name;
        std::string present_name;
        bool cross_attention = false;
        std::optional<std::size_t> present_at;
        // ONNX Runtime hands outputs back with their declared element type, so the check of
        // each step's output is done once, on the declaration.
        bool present_is_float = false;
    };

    MoonshineModel(Session encoder, Session decoder, MoonshineTokenizer tokenizer, MoonshineVariant variant);

    Session encoder_;
    Session decoder_;
    std::vector<std::string> encoder_inputs_;
    std::vector<std::string> decoder_inputs_;
    MoonshineTokenizer tokenizer_;
    MoonshineVariant variant_;
    std::vector<CacheSlot> cache_slots_;
};

}  // namespace tarsel::moonshine
