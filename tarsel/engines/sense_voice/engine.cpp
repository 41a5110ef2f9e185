/*
 * Holds one SenseVoice model and its directory, passes samples with a language code to it, and
 * pairs the returned tokens with their timestamps as segments. load_model must succeed before
 * transcribe_samples. Loading, move assignment and destruction all release the old model through
 * unload_model. The free functions translate between language settings, enum values, the codes
 * given to the model and the names used in the log.
 */
#include "tarsel/engines/sense_voice/engine.hpp"

#include "log/log.hpp"
#include "tarsel/engines/sense_voice/model.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kSenseVoiceEngineLogTarget = "tarsel::engines::sense_voice::engine";
constexpr float kSampleRate = 16000.0f;
// The last token's segment lasts one output frame at the default LFR shift.
constexpr float kLastSegmentSeconds = 0.06f;

}  // namespace

std::string_view language_code(SenseVoiceLanguage language) {
    switch (language) {
        case SenseVoiceLanguage::Auto: return "auto";
        case SenseVoiceLanguage::Chinese: return "zh";
        case SenseVoiceLanguage::English: return "en";
        case SenseVoiceLanguage::Japanese: return "ja";
        case SenseVoiceLanguage::Korean: return "ko";
        case SenseVoiceLanguage::Cantonese: return "yue";
    }
    return "auto";
}

std::string_view language_name(SenseVoiceLanguage language) {
    switch (language) {
        case SenseVoiceLanguage::Auto: return "Auto";
        case SenseVoiceLanguage::Chinese: return "Chinese";
        case SenseVoiceLanguage::English: return "English";
        case SenseVoiceLanguage::Japanese: return "Japanese";
        case SenseVoiceLanguage::Korean: return "Korean";
        case SenseVoiceLanguage::Cantonese: return "Cantonese";
    }
    return "Auto";
}

// Matches exactly and case-sensitively. The script-specific Chinese settings share one language,
// and a setting not listed, such as "zh-CN" or "fr", falls back to automatic detection.
SenseVoiceLanguage sense_voice_language_for_setting(std::string_view setting) {
    if (setting == "zh" || setting == "zh-Hans" || setting == "zh-Hant") return SenseVoiceLanguage::Chinese;
    if (setting == "en") return SenseVoiceLanguage::English;
    if (setting == "ja") return SenseVoiceLanguage::Japanese;
    if (setting == "ko") return SenseVoiceLanguage::Korean;
    if (setting == "yue") return SenseVoiceLanguage::Cantonese;
    return SenseVoiceLanguage::Auto;
}

SenseVoiceEngine::SenseVoiceEngine() = default;
// Goes through unload_model so that destroying a loaded engine also leaves the unload line in the
// log.
SenseVoiceEngine::~SenseVoiceEngine() { unload_model(); }
SenseVoiceEngine::SenseVoiceEngine(SenseVoiceEngine&&) noexcept = default;
SenseVoiceEngine& SenseVoiceEngine::operator=(SenseVoiceEngine&& other) noexcept {
    // Without this test, self-assignment would unload the very model it is meant to keep.
    if (this != &other) {
        unload_model();
        model_ = std::move(other.model_);
        path_ = std::move(other.path_);
        // A moved-from std::optional still holds a value, so the source is cleared to keep it from
        // reporting a path without a model.
        other.path_.reset();
    }
    return *this;
}

sorvi::Result<void, SenseVoiceEngine::Error> SenseVoiceEngine::load_model(const std::filesystem::path& directory) {
    // The old model goes before the new one is read, so this engine does not hold both at once.
    // The price is that a failed load leaves the engine with no model.
    unload_model();
    auto model = SenseVoiceModel::load(directory);
    if (!model) return sorvi::err(Error(std::move(model.error())));
    model_ = std::move(model.value());
    path_ = directory;
    sorvi::log::info(kSenseVoiceEngineLogTarget, "Loaded SenseVoice model from {}", directory.string());
    return {};
}

sorvi::Result<TranscriptionResult, SenseVoiceEngine::Error> SenseVoiceEngine::transcribe_samples(
    std::span<const float> samples, const SenseVoiceParams& params) {
    if (!model_) return sorvi::err(Error(SenseVoiceError::model_not_loaded()));
    sorvi::log::debug(kSenseVoiceEngineLogTarget, "Transcribing {} samples ({}s), language={}, use_itn={}", samples.size(),
                      plain_decimal(static_cast<float>(samples.size()) / kSampleRate), language_name(params.language),
                      params.use_itn);
    auto output = model_->transcribe(samples, language_code(params.language), params.use_itn);
    if (!output) return sorvi::err(Error(std::move(output.error())));

    TranscriptionResult result;
    result.text = std::move(output->text);
    // Without timestamps the segments are left unset and only the text is returned.
    if (!output->timestamps.empty()) {
        const auto& times = output->timestamps;
        std::vector<TranscriptionSegment> segments;
        segments.reserve(output->tokens.size());
        for (std::size_t i = 0; i < output->tokens.size(); ++i) {
            // Each token ends where the next timestamp begins: times 0.5 and 0.9 give 0.5 to 0.9
            // and 0.9 to 0.96. The bounds checks allow for fewer timestamps than tokens; a token
            // without one starts at 0.
            const float start = i < times.size() ? times[i] : 0.0f;
            const float end = i + 1 < times.size() ? times[i + 1] : start + kLastSegmentSeconds;
            segments.push_back({start, end, std::move(output->tokens[i])});
        }
        result.segments = std::move(segments);
    }
    return result;
}

// Does nothing when no model is loaded, so callers need no check of their own and no stray log
// line appears.
void SenseVoiceEngine::unload_model() {
    if (!model_) return;
    sorvi::log::debug(kSenseVoiceEngineLogTarget, "Unloading SenseVoice model");
    model_.reset();
    path_.reset();
}

// Returns a default-constructed timing when no model is loaded, so it can be called at any point.
SessionTiming SenseVoiceEngine::session_timing() const { return model_ ? model_->session_timing() : SessionTiming{}; }

}  // namespace tarsel
