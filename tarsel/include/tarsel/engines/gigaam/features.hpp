#pragma once
// The GigaAM feature front end: 64 log-mel energies per 20 ms frame (10 ms hop, periodic Hann
// window, 320-point FFT), the filterbank applied to all frames at once as one matrix product.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tarsel/fft.hpp"
#include "tarsel/tensor.hpp"

namespace tarsel::gigaam {

inline constexpr std::size_t kWindowLength = 320;
inline constexpr std::size_t kHopLength = 160;
inline constexpr std::size_t kMelBins = 64;
inline constexpr std::size_t kSpectrumBins = kWindowLength / 2 + 1;

// Window, filterbank and FFT plan, built once and read-only afterwards.
class LogMelFrontEnd {
public:
    static sorvi::Result<LogMelFrontEnd, std::string> create();

    // Frames of `sample_count` samples: none below 320.
    static std::size_t frame_count(std::size_t sample_count);

    // [64, T]: ln of the mel energies clamped to 1e-9 .. 1e9. The samples are used as they are.
    Tensor<float> compute(std::span<const float> samples) const;

    // 64 x 161, row-major.
    const std::vector<float>& mel_filters() const { return mel_filters_; }

private:
    LogMelFrontEnd(ComplexFft fft, std::vector<float> window, std::vector<float> mel_filters);

    ComplexFft fft_;
    std::vector<float> window_;
    std::vector<float> mel_filters_;
};

}  // namespace tarsel::gigaam
