#pragma once
// Streaming Moonshine models used on complete recordings: the samples stream through the
// frontend in chunks of 1280, are encoded and adapted once into decoder memory, and decoded
// greedily until the end token or a budget of 6.5 tokens per second (capped by the model's
// max_seq_len). No timing in the result. Not synchronised: one caller at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "base/result.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/moonshine/error.hpp"
#include "tarsel/engines/moonshine/streaming_model.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel {

class MoonshineStreamingEngine {
public:
    using Error = EngineError<MoonshineError>;
    static constexpr float kDefaultTokensPerSecond = 6.5f;

    MoonshineStreamingEngine();
    ~MoonshineStreamingEngine();
    MoonshineStreamingEngine(MoonshineStreamingEngine&&) noexcept;
    MoonshineStreamingEngine& operator=(MoonshineStreamingEngine&&) noexcept;

    // `directory` holds "streaming_config.json", the five graphs and "tokenizer.bin". Unloads
    // what the engine held first, so a failed load leaves it empty. A stop requested meanwhile
    // ends the load before its next graph opens, failing with kLoadStopped.
    sorvi::Result<void, Error> load_model(const std::filesystem::path& directory, const std::stop_token& stop = {});
    // Mono samples at 16 kHz; the result has no segments.
    sorvi::Result<TranscriptionResult, Error> transcribe_samples(std::span<const float> samples);
    void unload_model();

    bool is_loaded() const { return model_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }
    float tokens_per_second() const { return tokens_per_second_; }
    // Time spent inside ONNX Runtime by the loaded model's graphs (zero when none is loaded).
    StreamingTiming session_timing() const;

private:
    std::unique_ptr<MoonshineStreamingModel> model_;
    std::optional<std::filesystem::path> path_;
    float tokens_per_second_ = kDefaultTokensPerSecond;
};

}  // namespace tarsel
