#pragma once
// Resampling of the microphone's samples to 16 000 Hz and cutting into 480-sample frames.
//
// FftFixedInResampler is a synchronous FFT resampler with a fixed input block: it low-passes
// with a windowed-sinc filter and changes the rate by cutting (or extending) the spectrum, one
// overlap-add unit at a time. The rates are reduced by their gcd; a unit takes `unit_in` input
// samples (the smallest multiple of in/gcd that covers one block) and gives `unit_out` output
// samples, so the output averages block × out / in samples per block while a single block may
// give a whole unit or nothing, because input is kept until a unit is full.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kResamplerBlock = 1024;

class FftFixedInResampler {
public:
    static Result<FftFixedInResampler> create(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t block_size);
    FftFixedInResampler(FftFixedInResampler&&) noexcept;
    FftFixedInResampler& operator=(FftFixedInResampler&&) noexcept;
    ~FftFixedInResampler();

    std::size_t block_size() const;
    std::size_t unit_in() const;
    std::size_t unit_out() const;
    // Takes exactly one block and appends the output that became ready to `out`. An error only
    // for a block of the wrong length.
    Status process(std::span<const float> block, std::vector<float>& out);

private:
    struct Impl;
    explicit FftFixedInResampler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Frame cutting with an optional resampler in front (none when the stream already runs at
// 16 000 Hz). Input is gathered into blocks of 1024 samples for the resampler; its output, or
// the raw input without one, is cut into frames of exactly 480 samples.
class FrameResampler {
public:
    using FrameHandler = std::function<void(std::span<const float> frame)>;

    // No resampler: frames are cut from the samples as they come.
    FrameResampler();
    // `resampler` must take blocks of kResamplerBlock samples.
    explicit FrameResampler(FftFixedInResampler resampler);

    // Emits each frame that becomes complete.
    void push(std::span<const float> samples, const FrameHandler& on_frame);
    // Flushes: a partial block is zero-padded to 1024 and resampled, then a partial frame is
    // zero-padded to 480 and emitted.
    void finish(const FrameHandler& on_frame);

    bool has_resampler() const { return resampler_.has_value(); }
    std::size_t pending_input() const { return block_.size(); }
    std::size_t pending_frame() const { return frame_.size(); }

private:
    void emit_frames(std::span<const float> samples, const FrameHandler& on_frame);
    void resample_block(const FrameHandler& on_frame);

    std::optional<FftFixedInResampler> resampler_;
    std::vector<float> block_;     // input at the stream's rate, at most 1024
    std::vector<float> frame_;     // output at 16 000 Hz, at most 480
    std::vector<float> resampled_; // scratch: one block's output
};

}  // namespace sorvi::audio_toolkit
