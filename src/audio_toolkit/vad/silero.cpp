/*
 * Judges fixed-size audio frames by running each through a VadSession and comparing the resulting
 * probability with a threshold. Both judging methods go through probability, which advances the
 * session's recurrent state, so call just one of them per frame and feed the frames in order.
 */
#include "audio_toolkit/vad/silero.hpp"

#include <fmt/format.h>

namespace sorvi::audio_toolkit {

Result<SileroVad, VadError> SileroVad::create(const std::filesystem::path& model_path, float threshold) {
    auto session = VadSession::create(model_path, kSampleRate);
    if (!session) return err(fmt::format("Failed to create VAD: {}", session.error()));
    return SileroVad(std::move(session).value(), threshold);
}

Result<float, VadError> SileroVad::probability(std::span<const float> frame) {
    // Checked before the session runs, so a frame of the wrong size leaves the network's state
    // untouched. At 16000 samples a second, 480 samples last 30 ms.
    if (frame.size() != kFrameSamples) return err(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
    auto result = session_.compute(frame);
    if (!result) return err(fmt::format("Silero VAD error: {}", result.error()));
    return result->probability;
}

Result<VadFrame, VadError> SileroVad::push_frame(std::span<const float> frame) {
    auto p = probability(frame);
    if (!p) return err(p.error());
    return *p > threshold_ ? VadFrame::speech(frame) : VadFrame::noise();
}

Result<bool, VadError> SileroVad::is_voice(std::span<const float> frame) {
    auto p = probability(frame);
    if (!p) return err(p.error());
    return *p > threshold_;
}

}  // namespace sorvi::audio_toolkit
