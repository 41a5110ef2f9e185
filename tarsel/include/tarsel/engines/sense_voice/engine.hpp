#pragma once
// SenseVoice models: a non-autoregressive CTC model over stacked log-mel features with two query
// ids (language, text normalisation), or its small "Nano" form that takes the features alone.
// Results carry one timed segment per token. Not synchronised: one caller at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/sense_voice/error.hpp"
#include "tarsel/session.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel {

class SenseVoiceModel;

enum class SenseVoiceLanguage { Auto, Chinese, English, Japanese, Korean, Cantonese };

// The code passed to the model: "auto", "zh", "en", "ja", "ko", "yue".
std::string_view language_code(SenseVoiceLanguage language);
// The name in log lines: "Auto", "Chinese", ...
std::string_view language_name(SenseVoiceLanguage language);
// The language a selected-language setting asks for: "zh", "zh-Hans" and "zh-Hant" are Chinese,
// "en", "ja", "ko" and "yue" their languages; anything else, "auto" included, is auto-detect.
SenseVoiceLanguage sense_voice_language_for_setting(std::string_view setting);

struct SenseVoiceParams {
    SenseVoiceLanguage language = SenseVoiceLanguage::Auto;
    bool use_itn = true;
};

class SenseVoiceEngine {
public:
    using Error = EngineError<SenseVoiceError>;

    SenseVoiceEngine();
    ~SenseVoiceEngine();
    SenseVoiceEngine(SenseVoiceEngine&&) noexcept;
    SenseVoiceEngine& operator=(SenseVoiceEngine&&) noexcept;

    // `directory` holds "model.int8.onnx" or "model.onnx", and "tokens.txt". Unloads what the
    // engine held first, so a failed load leaves it empty.
    sorvi::Result<void, Error> load_model(const std::filesystem::path& directory);
    // Mono samples at 16 kHz.
    sorvi::Result<TranscriptionResult, Error> transcribe_samples(std::span<const float> samples,
                                                                 const SenseVoiceParams& params);
    void unload_model();

    bool is_loaded() const { return model_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }
    // Time spent inside ONNX Runtime by the loaded model's session (zero when none is loaded).
    SessionTiming session_timing() const;

private:
    std::unique_ptr<SenseVoiceModel> model_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace tarsel
