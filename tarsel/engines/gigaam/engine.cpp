/*
 * Holds at most one loaded model together with the path it came from, and turns samples into a
 * result by handing them to that model. Loading, move assignment and destruction go through
 * unload_model() first, so an old model is dropped before another takes its place. Transcribing
 * before a successful load returns an error.
 */
#include "tarsel/engines/gigaam/engine.hpp"

#include "log/log.hpp"
#include "tarsel/engines/gigaam/model.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {
constexpr const char* kGigaamEngineLogTarget = "tarsel::engines::gigaam::engine";
constexpr float kSampleRate = 16000.0f;
}  // namespace

GigaAMEngine::GigaAMEngine() = default;
GigaAMEngine::~GigaAMEngine() { unload_model(); }
GigaAMEngine::GigaAMEngine(GigaAMEngine&&) noexcept = default;
GigaAMEngine& GigaAMEngine::operator=(GigaAMEngine&& other) noexcept {
    if (this != &other) {
        unload_model();
        model_ = std::move(other.model_);
        path_ = std::move(other.path_);
        // A moved-from optional still holds a value, so it is cleared to keep `other` from naming
        // a model it gave away.
        other.path_.reset();
    }
    return *this;
}

sorvi::Result<void, GigaAMEngine::Error> GigaAMEngine::load_model(const std::filesystem::path& file) {
    // Dropping the old model first avoids holding two at once; a failed load therefore leaves the
    // engine empty.
    unload_model();
    auto model = GigaAMModel::load(file);
    if (!model) return sorvi::err(Error(std::move(model.error())));
    model_ = std::move(model.value());
    path_ = file;
    sorvi::log::info(kGigaamEngineLogTarget, "Loaded GigaAM model from {}", file.string());
    return {};
}

sorvi::Result<TranscriptionResult, GigaAMEngine::Error> GigaAMEngine::transcribe_samples(
    std::span<const float> samples) {
    if (!model_) return sorvi::err(Error(GigaAMError::model_not_loaded()));
    sorvi::log::debug(kGigaamEngineLogTarget, "Transcribing {} samples ({}s)", samples.size(),
                      plain_decimal(static_cast<float>(samples.size()) / kSampleRate));
    auto text = model_->transcribe(samples);
    if (!text) return sorvi::err(Error(std::move(text.error())));
    return TranscriptionResult{std::move(text.value()), std::nullopt};
}

void GigaAMEngine::unload_model() {
    if (!model_) return;
    sorvi::log::debug(kGigaamEngineLogTarget, "Unloading GigaAM model");
    model_.reset();
    path_.reset();
}

SessionTiming GigaAMEngine::session_timing() const { return model_ ? model_->session_timing() : SessionTiming{}; }

}  // namespace tarsel
