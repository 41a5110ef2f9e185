#pragma once
// Turns an inner detector's frame-by-frame judgements into speech segments: a segment starts
// once `onset_frames` voiced frames come in a row, and then returns the last `prefill_frames + 1`
// frames at once (the pre-roll); it ends `hangover_frames` frames after the last voiced frame.
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.hpp"

namespace sorvi::audio_toolkit {

class SmoothedVad final : public VoiceActivityDetector {
public:
    SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames, std::size_t hangover_frames,
                std::size_t onset_frames);

    Result<VadFrame, VadError> push_frame(std::span<const float> frame) override;
    Result<bool, VadError> is_voice(std::span<const float> frame) override;
    // Forgets the ring, the counters and the segment; the inner detector keeps its state.
    void reset() override;

    bool in_speech() const { return in_speech_; }
    std::size_t ring_size() const { return frame_ring_.size(); }

private:
    std::deque<std::vector<float>> frame_ring_;
    std::vector<float> output_;
    std::unique_ptr<VoiceActivityDetector> inner_;
    std::size_t prefill_frames_, hangover_frames_, onset_frames_;
    std::size_t hangover_counter_ = 0;
    std::size_t onset_counter_ = 0;
    bool in_speech_ = false;
};

}  // namespace sorvi::audio_toolkit
