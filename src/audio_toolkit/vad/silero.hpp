#pragma once
// The Silero network as a detector: a frame is voice when its speech probability is strictly
// above the threshold. Its memory is never cleared: `reset` leaves the network as it is.
#include <filesystem>

#include "audio_toolkit/vad/vad_session.hpp"
#include "audio_toolkit/vad/voice_activity_detector.hpp"

namespace sorvi::audio_toolkit {

class SileroVad final : public VoiceActivityDetector {
public:
    static constexpr std::size_t kFrameSamples = 480;
    static constexpr std::int64_t kSampleRate = 16000;

    static Result<SileroVad, VadError> create(const std::filesystem::path& model_path, float threshold);

    Result<VadFrame, VadError> push_frame(std::span<const float> frame) override;
    Result<bool, VadError> is_voice(std::span<const float> frame) override;
    void reset() override {}

    // The raw probability of the next frame; advances the network like the calls above.
    Result<float, VadError> probability(std::span<const float> frame);

private:
    SileroVad(VadSession session, float threshold) : session_(std::move(session)), threshold_(threshold) {}
    VadSession session_;
    float threshold_;
};

}  // namespace sorvi::audio_toolkit
