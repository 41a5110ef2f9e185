/*
 * Owns one loaded model with its directory and variant, and connects sample input to decoded text.
 * transcribe_samples() derives a token limit from the audio length, lets the model generate ids
 * within it and has the model's tokenizer decode them. Replacing or destroying the engine's model
 * goes through unload_model().
 */
#include "tarsel/engines/moonshine/engine.hpp"

#include "engines/moonshine/model.hpp"
#include "log/log.hpp"

namespace tarsel {

using moonshine::kEngineTarget;

MoonshineEngine::MoonshineEngine() = default;
MoonshineEngine::~MoonshineEngine() { unload_model(); }
MoonshineEngine::MoonshineEngine(MoonshineEngine&&) noexcept = default;
MoonshineEngine& MoonshineEngine::operator=(MoonshineEngine&& other) noexcept {
    if (this != &other) {
        unload_model();
        model_ = std::move(other.model_);
        path_ = std::move(other.path_);
        variant_ = other.variant_;
        // Moving from an optional leaves it engaged, so the source's path is cleared explicitly.
        other.path_.reset();
    }
    return *this;
}

sorvi::Result<void, MoonshineEngine::Error> MoonshineEngine::load_model(const std::filesystem::path& directory,
                                                                        const MoonshineModelParams& params,
                                                                        const std::stop_token& stop) {
    // The previous model goes before the new one is read, so a failed or stopped load leaves none.
    unload_model();
    variant_ = params.variant;
    auto model = moonshine::MoonshineModel::load(directory, params.variant, stop);
    if (!model) return sorvi::err(Error(std::move(model.error())));
    // A successful result holding a null pointer means the stop token was raised during loading;
    // callers see it as an error with the kLoadStopped text.
    if (!model.value()) return sorvi::err(Error::text(kLoadStopped));
    model_ = std::move(model.value());
    path_ = directory;
    sorvi::log::info(kEngineTarget, "Loaded Moonshine {} model from {}", moonshine::variant_name(variant_),
                     directory.string());
    return {};
}

sorvi::Result<TranscriptionResult, MoonshineEngine::Error> MoonshineEngine::transcribe_samples(
    std::span<const float> samples) {
    if (!model_) return sorvi::err(Error(MoonshineError::model_not_loaded()));
    const float seconds = moonshine::audio_seconds(samples.size());
    const std::size_t max_length = moonshine::max_tokens(samples.size(), model_->variant());
    sorvi::log::debug(kEngineTarget, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(), seconds,
                      max_length);
    auto tokens = model_->generate(samples, max_length);
    if (!tokens) return sorvi::err(Error(std::move(tokens.error())));
    // The ids still include the start token and, if it was reached, the end token.
    return TranscriptionResult{model_->tokenizer().decode(tokens.value()), std::nullopt};
}

void MoonshineEngine::unload_model() {
    // Does nothing without a model, so it may be called repeatedly.
    if (!model_) return;
    sorvi::log::debug(kEngineTarget, "Unloading Moonshine model");
    model_.reset();
    path_.reset();
}

SessionTiming MoonshineEngine::session_timing() const {
    return model_ ? model_->session_timing() : SessionTiming{};
}

}  // namespace tarsel
