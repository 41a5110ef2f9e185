#pragma once
// The recognition manager: holds the four models, the vocabulary and two decoder states, and
// turns an audio file or a buffer of 16 kHz mono samples into an ASRResult. Audio longer than
// one model window is windowed (ChunkProcessor); files over the streaming threshold are converted
// into a mapped temporary file first. Transcriptions on one manager must not overlap: decoder
// states are changed in place.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kestrowave/asr/asr_models.hpp"
#include "kestrowave/asr/tdt_decoder.hpp"
#include "kestrowave/asr/types.hpp"
#include "kestrowave/audio/audio_converter.hpp"
#include "kestrowave/shared/logging.hpp"
#include "kestrowave/shared/progress.hpp"

namespace kestrowave {

enum class AudioSource { microphone, system };

class AsrManager {
public:
    static constexpr std::int64_t kMinimumSamples = 16000;
    static constexpr std::int64_t kWindowSamples = 240000;
    static constexpr std::int64_t kFrameSamples = 1280;

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());

    Status initialize(const AsrModels& models);
    Result<ASRResult> transcribe(const std::filesystem::path& file, AudioSource source);
    Result<ASRResult> transcribe(std::span<const float> samples, AudioSource source);

    bool isAvailable() const;
    ProgressStreamRef transcriptionProgressStream() { return progressEmitter_->ensureStream(); }
    PredictionOptions& predictionOptions();

    Result<std::shared_ptr<FeatureProvider>> makePreprocessorInput(std::span<const float> samples,
                                                                   std::optional<std::int64_t> audioLength);
    static Result<std::shared_ptr<FeatureProvider>> makeFeatureProvider(
        const std::vector<std::pair<std::string, ArrayRef>>& features);
    Status primeDecoderState(TdtDecoderState& state);
    Result<std::shared_ptr<FeatureProvider>> makeDecoderPrimingInput(const ArrayRef& hidden, const ArrayRef& cell);
    std::pair<std::string, std::vector<TokenTiming>> assembleTranscriptText(
        const std::vector<std::int64_t>& ids, const std::vector<TokenTiming>& timings) const;

    // The single-window pipeline.
    Result<ASRResult> transcribeSamples(std::span<const float> samples, TdtDecoderState& state);
    Result<std::pair<TdtHypothesis, std::int64_t>> inferWindow(std::span<const float> samples,
                                                               std::optional<std::int64_t> audioLength,
                                                               std::optional<std::int64_t> validFrames,
                                                               TdtDecoderState& state,
                                                               std::int64_t contextFrameAdjustment, bool lastWindow,
                                                               std::int64_t globalFrameOffset);
    Result<std::shared_ptr<FeatureProvider>> makeEncoderInput(const Model& encoder,
                                                              const std::shared_ptr<FeatureProvider>& pre,
                                                              const std::shared_ptr<FeatureProvider>& input) const;
    std::vector<TokenTiming> buildTokenTimings(const std::vector<std::int64_t>& ids,
                                               const std::vector<std::int64_t>& frames,
                                               const std::vector<float>& confidences,
                                               const std::vector<std::int64_t>& durations) const;

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    const std::map<std::int64_t, std::string>& vocabulary() const { return vocabulary_; }
    TdtDecoderState& decoderState(AudioSource source) {
        return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
    }
    const std::shared_ptr<ProgressEmitter>& progressEmitter() const { return progressEmitter_; }
    // What the cancellation checks test; nothing in the program requests a stop.
    void setStopToken(std::stop_token stop) { stop_ = std::move(stop); }

private:
    friend class ManagerWindowRecogniser;

    Result<ASRResult> transcribeStreaming(const std::filesystem::path& file);
    // The end of a transcription of `samples` samples: both states primed on success, the
    // progress stream of long audio finished or failed.
    Result<ASRResult> finishTranscription(Result<ASRResult> result, std::int64_t samples);

    AppLogger logger_{"ASR"};
    ASRConfig config_;
    ModelRef preprocessorModel_;
    ModelRef encoderModel_;
    ModelRef decoderModel_;
    ModelRef jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    std::map<std::int64_t, std::string> vocabulary_;
    AudioConverter audioConverter_;
    TdtDecoderState microphoneDecoderState_;
    TdtDecoderState systemDecoderState_;
    std::optional<PredictionOptions> predictionOptions_;
    std::stop_token stop_;
};

}  // namespace kestrowave
