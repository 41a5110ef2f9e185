#pragma once
// Audio longer than one model window (240000 samples) is read window by window from a sample
// source, each window decoded with a freshly reset decoder state, and the token lists of
// neighbouring windows joined where they overlap in time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrowave/asr/types.hpp"
#include "kestrowave/audio/sample_source.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

// What one window's decoding gives back.
struct WindowHypothesis {
    std::vector<std::int64_t> ySequence;
    std::vector<std::int64_t> timestamps;  // global encoder frames
    std::vector<std::int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    std::int64_t encoderSequenceLength = 0;
};

// The recogniser's side of the windowing: single-window inference on its models with one
// decoder state per process call, the transcript text and token timings, its configuration.
class WindowRecogniser {
public:
    virtual ~WindowRecogniser() = default;
    // A decoder state for one process call; reset before every window.
    virtual void beginDecoderState() = 0;
    virtual void resetDecoderState() = 0;
    virtual Result<WindowHypothesis> inferWindow(const std::vector<float>& samples, std::int64_t audioLength,
                                                 std::int64_t validFrames, std::int64_t contextFrameAdjustment,
                                                 bool isLastWindow, std::int64_t globalFrameOffset) = 0;
    virtual std::string assembleTranscriptText(const std::vector<std::int64_t>& tokenIds) = 0;
    virtual std::vector<TokenTiming> buildTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                       const std::vector<std::int64_t>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<std::int64_t>& durations) = 0;
    virtual std::int64_t configuredSampleRate() const = 0;
    virtual const AppLogger& logger() const = 0;
    // True once the calling task has been cancelled.
    virtual bool isCancelled() const { return false; }
};

struct WindowToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;  // encoder frame on the whole audio's time axis
    float confidence = 0;
    std::int64_t duration = 0;
    bool operator==(const WindowToken&) const = default;
};

struct WindowGeometry {
    static constexpr std::int64_t kModelWindow = 240000;
    static constexpr std::int64_t kFrame = 1280;
    static constexpr std::int64_t kMargin = 160;

    std::int64_t span = 0;
    std::int64_t overlap = 0;
    std::int64_t stride = 0;

    static WindowGeometry make(std::int64_t sampleRate, double overlapSeconds, std::int64_t melContextSamples);
};

class ChunkProcessor {
public:
    using ProgressHandler = std::function<void(double)>;

    ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource, std::int64_t totalSamples,
                   std::int64_t sampleRate = 16000, double overlapSeconds = 2.0, std::int64_t melContextSamples = 1280);

    Result<ASRResult> process(WindowRecogniser& recogniser, std::chrono::steady_clock::time_point startTime,
                              const ProgressHandler& progress = {}) const;

    // Joins two windows' token lists (left accumulated, right the next window).
    static std::vector<WindowToken> mergeWindowTokens(const std::vector<WindowToken>& left,
                                                      const std::vector<WindowToken>& right, std::int64_t sampleRate,
                                                      double overlapSeconds);

private:
    std::shared_ptr<const StreamingAudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    std::int64_t sampleRate_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
};

}  // namespace kestrowave
