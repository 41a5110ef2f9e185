/*
 * Owns at most one loaded streaming model and turns 16 kHz samples into text with it. load_model
 * has to succeed before transcribe_samples, which otherwise returns an error. A transcription asks
 * the model for token ids and then has the model's own tokenizer turn them into text. Loading,
 * move assignment and destruction all release the current model through unload_model, which does
 * nothing when there is none.
 */
#include "tarsel/engines/moonshine/streaming_engine.hpp"

#include "log/log.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {
constexpr const char* kStreamingEngineLogTarget = "tarsel::engines::moonshine::streaming_engine";
constexpr float kStreamingSampleRate = 16000.0f;
}  // namespace

MoonshineStreamingEngine::MoonshineStreamingEngine() = default;
MoonshineStreamingEngine::~MoonshineStreamingEngine() { unload_model(); }
MoonshineStreamingEngine::MoonshineStreamingEngine(MoonshineStreamingEngine&&) noexcept = default;
// The path is reset by hand because a moved-from optional still holds a value, and the source
// would otherwise name a directory with no model behind it.
MoonshineStreamingEngine& MoonshineStreamingEngine::operator=(MoonshineStreamingEngine&& other) noexcept {
    if (this != &other) {
        unload_model();
        model_ = std::move(other.model_);
        path_ = std::move(other.path_);
        tokens_per_second_ = other.tokens_per_second_;
        other.path_.reset();
    }
    return *this;
}

sorvi::Result<void, MoonshineStreamingEngine::Error> MoonshineStreamingEngine::load_model(
    const std::filesystem::path& directory, const std::stop_token& stop) {
    // The old model goes first, so two are not held at once. A load that fails or is stopped
    // therefore leaves the engine empty.
    unload_model();
    auto model = MoonshineStreamingModel::load(directory, stop);
    if (!model) return sorvi::err(Error(std::move(model.error())));
    // A null model without an error is how the loader reports a stop request.
    if (!model.value()) return sorvi::err(Error::text(kLoadStopped));
    model_ = std::move(model.value());
    path_ = directory;
    sorvi::log::info(kStreamingEngineLogTarget, "Loaded Moonshine streaming model from {}", directory.string());
    return {};
}

sorvi::Result<TranscriptionResult, MoonshineStreamingEngine::Error> MoonshineStreamingEngine::transcribe_samples(
    std::span<const float> samples) {
    if (!model_) return sorvi::err(Error::text("Streaming model not loaded"));
    sorvi::log::debug(kStreamingEngineLogTarget, "Transcribing {} samples ({}s) with streaming model", samples.size(),
                      plain_decimal(static_cast<float>(samples.size()) / kStreamingSampleRate));
    // The rate only limits the output length: the model multiplies it by the audio's duration to
    // get a token budget.
    auto tokens = model_->generate(samples, tokens_per_second_);
    if (!tokens) return sorvi::err(Error(std::move(tokens.error())));
    return TranscriptionResult{model_->tokenizer().decode(tokens.value()), std::nullopt};
}

void MoonshineStreamingEngine::unload_model() {
    if (!model_) return;
    sorvi::log::debug(kStreamingEngineLogTarget, "Unloading Moonshine streaming model");
    model_.reset();
    path_.reset();
}

StreamingTiming MoonshineStreamingEngine::session_timing() const {
    return model_ ? model_->session_timing() : StreamingTiming{};
}

}  // namespace tarsel
