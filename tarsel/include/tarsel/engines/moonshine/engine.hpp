#pragma once
// Moonshine encoder-decoder models: "encoder_model.onnx", the merged decoder
// "decoder_model_merged.onnx" with its key-value cache, and "tokenizer.json". Greedy decoding up
// to a token budget set by the audio's duration and the variant; no timing in the result.
// Not synchronised: one caller at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "base/result.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/moonshine/error.hpp"
#include "tarsel/engines/moonshine/variant.hpp"
#include "tarsel/session.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel {

namespace moonshine {
class MoonshineModel;
}

struct MoonshineModelParams {
    MoonshineVariant variant = MoonshineVariant::Base;
};

class MoonshineEngine {
public:
    using Error = EngineError<MoonshineError>;

    MoonshineEngine();
    ~MoonshineEngine();
    MoonshineEngine(MoonshineEngine&&) noexcept;
    MoonshineEngine& operator=(MoonshineEngine&&) noexcept;

    // Unloads what the engine held first, so a failed load leaves it empty. A stop requested
    // meanwhile ends the load before its next graph opens, failing with kLoadStopped.
    sorvi::Result<void, Error> load_model(const std::filesystem::path& directory, const MoonshineModelParams& params,
                                          const std::stop_token& stop = {});
    // Mono samples at 16 kHz, between 0.1 s and 64 s long.
    sorvi::Result<TranscriptionResult, Error> transcribe_samples(std::span<const float> samples);
    void unload_model();

    bool is_loaded() const { return model_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }
    MoonshineVariant variant() const { return variant_; }
    // Time spent inside ONNX Runtime by the loaded model's sessions (zero when none is loaded).
    SessionTiming session_timing() const;

private:
    std::unique_ptr<moonshine::MoonshineModel> model_;
    std::optional<std::filesystem::path> path_;
    MoonshineVariant variant_ = MoonshineVariant::Base;
};

}  // namespace tarsel
