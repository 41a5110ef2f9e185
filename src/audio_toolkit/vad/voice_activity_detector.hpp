#pragma once
// The voice-activity detector interface: judge 480-sample frames (mono, 16 000 Hz) and say
// which samples to keep. A detector may hand back more than the frame (a pre-roll at the onset
// of speech), as a view into its own buffer.
#include <span>
#include <string>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

using VadError = std::string;

class VadFrame {
public:
    // Keep these samples; the view stays valid until the next call on the same detector.
    static VadFrame speech(std::span<const float> samples) { return VadFrame(true, samples); }
    // Nothing to keep.
    static VadFrame noise() { return VadFrame(false, {}); }

    bool is_speech() const { return speech_; }
    std::span<const float> samples() const { return samples_; }

private:
    VadFrame(bool speech, std::span<const float> samples) : speech_(speech), samples_(samples) {}
    bool speech_;
    std::span<const float> samples_;
};

class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;
    virtual Result<VadFrame, VadError> push_frame(std::span<const float> frame) = 0;
    // Whether `push_frame` would keep this frame; it advances the detector's state just the same.
    virtual Result<bool, VadError> is_voice(std::span<const float> frame) = 0;
    // Forgets the detector's history.
    virtual void reset() = 0;
};

}  // namespace sorvi::audio_toolkit
