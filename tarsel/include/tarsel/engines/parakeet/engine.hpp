#pragma once
// Parakeet transducer models exported as three graphs: the feature preprocessor "nemo128", the
// encoder "encoder-model" and the decoder-and-joint network "decoder_joint-model", with the
// vocabulary "vocab.txt". Greedy decoding, one encoder frame at a time; sentence segments are
// timed at 0.08 s per frame. Not synchronised: one caller at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "base/result.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/parakeet/error.hpp"
#include "tarsel/session.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel {

namespace parakeet {
class ParakeetModel;
}

class ParakeetEngine {
public:
    using Error = EngineError<ParakeetError>;

    ParakeetEngine();
    ~ParakeetEngine();
    ParakeetEngine(ParakeetEngine&&) noexcept;
    ParakeetEngine& operator=(ParakeetEngine&&) noexcept;

    // `directory` holds the three graphs (8-bit encoder and decoder-joint preferred) and vocab.txt.
    // On failure the engine keeps what it held before. A stop requested meanwhile ends the load
    // before its next graph opens, failing with kLoadStopped.
    sorvi::Result<void, Error> load_model(const std::filesystem::path& directory, const std::stop_token& stop = {});
    // Mono samples at 16 kHz.
    sorvi::Result<TranscriptionResult, Error> transcribe_samples(std::span<const float> samples);
    void unload_model();

    bool is_loaded() const { return model_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }
    // Time spent inside ONNX Runtime by the loaded model's sessions (zero when none is loaded).
    SessionTiming session_timing() const;

private:
    std::unique_ptr<parakeet::ParakeetModel> model_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace tarsel
