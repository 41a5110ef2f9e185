#pragma once
// GigaAM CTC models: one ONNX file over 64 log-mel features, decoded greedily with the built-in
// 256-token vocabulary. Results carry text only. Not synchronised: one caller at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/gigaam/error.hpp"
#include "tarsel/session.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel {

class GigaAMModel;

class GigaAMEngine {
public:
    using Error = EngineError<GigaAMError>;

    GigaAMEngine();
    ~GigaAMEngine();
    GigaAMEngine(GigaAMEngine&&) noexcept;
    GigaAMEngine& operator=(GigaAMEngine&&) noexcept;

    // `file` is the model file itself, not a directory. Unloads what the engine held first, so a
    // failed load leaves it empty.
    sorvi::Result<void, Error> load_model(const std::filesystem::path& file);
    // Mono samples at 16 kHz; the result has no segments.
    sorvi::Result<TranscriptionResult, Error> transcribe_samples(std::span<const float> samples);
    void unload_model();

    bool is_loaded() const { return model_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }
    // Time spent inside ONNX Runtime by the loaded model's session (zero when none is loaded).
    SessionTiming session_timing() const;

private:
    std::unique_ptr<GigaAMModel> model_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace tarsel
