#pragma once
// The SenseVoice feature front end: 80 log-mel filterbank energies per 25 ms frame (10 ms hop,
// pre-emphasis, Hamming window, 512-point FFT), stacked into low-frame-rate rows and normalised
// with the model's CMVN vectors.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tarsel/fft.hpp"
#include "tarsel/tensor.hpp"

namespace tarsel::sense_voice {

inline constexpr std::size_t kFrameLength = 400;
inline constexpr std::size_t kFrameShift = 160;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kMelBins = 80;
// Samples in -1..1 are brought to the 16-bit range the filterbank was trained on.
inline constexpr float kSampleScale = 32768.0f;

// Window, filterbank and FFT plan, built once and read-only afterwards.
class FbankFrontEnd {
public:
    static sorvi::Result<FbankFrontEnd, std::string> create();

    // Frames of `sample_count` samples: none below 400.
    static std::size_t frame_count(std::size_t sample_count);

    // [T, 80] natural logs of the mel energies (floored at 1e-10). Unless `samples_normalized`,
    // the samples are first scaled by 32768.
    Tensor<float> compute(std::span<const float> samples, bool samples_normalized) const;

    // The weight of FFT bin `bin` (0 .. 256) in mel filter `filter` (0 .. 79).
    float filter_weight(std::size_t filter, std::size_t bin) const;

private:
    // A triangular filter: its weights from its first non-zero bin on.
    struct Filter {
        std::size_t first = 0;
        std::vector<float> weights;
    };
    FbankFrontEnd(ComplexFft fft, std::vector<float> window, std::vector<Filter> filters);

    ComplexFft fft_;
    std::vector<float> window_;
    std::vector<Filter> filters_;
};

// Low-frame-rate rows: row r joins frames r*shift .. r*shift + size - 1 of `fbank` ([T, width]),
// giving [R, size * width] with R = (T - size) / shift + 1, or no rows when T < size. No padding.
Tensor<float> stack_lfr(const Tensor<float>& fbank, std::size_t size, std::size_t shift);

// Every value j of every row becomes (x + neg_mean[j]) * inv_stddev[j]; both lists hold at least
// one row's width.
void apply_cmvn(Tensor<float>& rows, std::span<const float> neg_mean, std::span<const float> inv_stddev);

}  // namespace tarsel::sense_voice
