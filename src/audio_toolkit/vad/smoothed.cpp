/*
 * Smooths an inner detector's verdicts with a two-state machine: outside a segment it counts
 * consecutive voiced frames, inside one it counts down the unvoiced frames it still lets through.
 * Every frame enters the ring before it is judged, so the pre-roll returned at the start of a
 * segment includes the frame that triggered it.
 */
#include "audio_toolkit/vad/smoothed.hpp"

namespace sorvi::audio_toolkit {

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, std::size_t prefill_frames,
                         std::size_t hangover_frames, std::size_t onset_frames)
    : inner_(std::move(inner)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

Result<VadFrame, VadError> SmoothedVad::push_frame(std::span<const float> frame) {
    // Recycle the oldest entry's storage once the ring is full: one copy per frame, no allocation.
    std::vector<float> slot;
    if (frame_ring_.size() >= prefill_frames_ + 1) {
        slot = std::move(frame_ring_.front());
        frame_ring_.pop_front();
    }
    slot.assign(frame.begin(), frame.end());
    frame_ring_.push_back(std::move(slot));
    while (frame_ring_.size() > prefill_frames_ + 1) frame_ring_.pop_front();

    // On an error the counters and the segment stay as they were, though the frame is already in
    // the ring.
    auto voice = inner_->is_voice(frame);
    if (!voice) return err(voice.error());

    if (!in_speech_) {
        if (!*voice) {
            // One unvoiced frame restarts the count: with an onset of 2, the sequence voiced,
            // unvoiced, voiced, voiced opens the segment at the fourth frame.
            onset_counter_ = 0;
            return VadFrame::noise();
        }
        ++onset_counter_;
        if (onset_counter_ < onset_frames_) return VadFrame::noise();
        in_speech_ = true;
        hangover_counter_ = hangover_frames_;
        onset_counter_ = 0;
        output_.clear();
        // Joined oldest first: with a prefill of 2 and a full ring of 480-sample frames this gives
        // 1440 samples. Early in a stream the ring may hold fewer.
        for (const auto& f : frame_ring_) output_.insert(output_.end(), f.begin(), f.end());
        return VadFrame::speech(output_);
    }
    if (*voice) {
        hangover_counter_ = hangover_frames_;
        return VadFrame::speech(frame);
    }
    // With a hangover of 2, two unvoiced frames still pass as speech while the counter goes 2, 1,
    // 0, and the third ends the segment. A voiced frame in between refills the counter.
    if (hangover_counter_ == 0) {
        in_speech_ = false;
        return VadFrame::noise();
    }
    --hangover_counter_;
    return VadFrame::speech(frame);
}

// Counts as a push: the frame enters the ring and moves the state machine, so don't also call
// push_frame for it.
Result<bool, VadError> SmoothedVad::is_voice(std::span<const float> frame) {
    auto r = push_frame(frame);
    if (!r) return err(r.error());
    return r->is_speech();
}

void SmoothedVad::reset() {
    frame_ring_.clear();
    output_.clear();
    hangover_counter_ = 0;
    onset_counter_ = 0;
    in_speech_ = false;
}

}  // namespace sorvi::audio_toolkit
