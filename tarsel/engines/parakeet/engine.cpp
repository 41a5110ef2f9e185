/*
 * Holds one loaded Parakeet model with its directory and turns samples into a transcription
 * result. load_model must succeed before transcribe_samples, which runs the model, takes the first
 * utterance and derives the timed segments from it.
 */
#include "tarsel/engines/parakeet/engine.hpp"

#include "engines/parakeet/model.hpp"
#include "tarsel/engines/parakeet/decoding.hpp"

namespace tarsel {

ParakeetEngine::ParakeetEngine() = default;
ParakeetEngine::~ParakeetEngine() = default;
ParakeetEngine::ParakeetEngine(ParakeetEngine&&) noexcept = default;
ParakeetEngine& ParakeetEngine::operator=(ParakeetEngine&&) noexcept = default;

sorvi::Result<void, ParakeetEngine::Error> ParakeetEngine::load_model(const std::filesystem::path& directory,
                                                                      const std::stop_token& stop) {
    auto model = parakeet::ParakeetModel::load(directory, stop);
    if (!model) return sorvi::err(Error(std::move(model.error())));
    // A null model without an error means the stop token ended the load. The members are assigned
    // only after both checks, so a failed or stopped load keeps the previous model and path.
    if (!model.value()) return sorvi::err(Error::text(kLoadStopped));
    model_ = std::move(model.value());
    path_ = directory;
    return {};
}

sorvi::Result<TranscriptionResult, ParakeetEngine::Error> ParakeetEngine::transcribe_samples(
    std::span<const float> samples) {
    if (!model_) return sorvi::err(Error::text("Model not loaded. Call load_model() first."));
    auto utterances = model_->transcribe(samples);
    if (!utterances) return sorvi::err(Error(std::move(utterances.error())));
    // The model returns an empty list when the encoder output has a batch size of zero.
    if (utterances->empty()) return sorvi::err(Error(ParakeetError::io("No transcription result returned")));
    auto& utterance = utterances->front();
    TranscriptionResult result;
    // Must run before the text is moved out, because sentence_segments falls back to
    // utterance.text when timing is missing.
    result.segments = parakeet::sentence_segments(utterance);
    result.text = std::move(utterance.text);
    return result;
}

void ParakeetEngine::unload_model() {
    model_.reset();
    path_.reset();
}

SessionTiming ParakeetEngine::session_timing() const { return model_ ? model_->session_timing() : SessionTiming{}; }

}  // namespace tarsel
