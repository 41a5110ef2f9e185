/*
 * Turns audio samples into the feature rows the model runs on. create() computes the window, the
 * FFT plan and the mel filters once; compute() then makes one row of log mel energies from each
 * overlapping frame of samples. stack_lfr() joins consecutive rows into wider ones, and
 * apply_cmvn() shifts and scales those in place. CMVN has to come after stacking, since its
 * vectors are sized for the stacked width.
 */
#include "tarsel/engines/sense_voice/features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tarsel/invariant.hpp"

namespace tarsel::sense_voice {
namespace {

// The upper edge is half the sample rate, the highest frequency a 16 kHz signal can hold, so the
// last filter ends at the last FFT bin.
constexpr double kLowHz = 20.0;
constexpr double kHighHz = 8000.0;
constexpr double kSampleRate = 16000.0;
constexpr float kPreemphasis = 0.97f;
constexpr float kEnergyFloor = 1e-10f;

// mel() and hz() are inverses of each other. create() needs both: it spaces points evenly in mel
// and then turns them back into Hz to find their bins.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

}  // namespace

FbankFrontEnd::FbankFrontEnd(ComplexFft fft, std::vector<float> window, std::vector<Filter> filters)
    : fft_(std::move(fft)), window_(std::move(window)), filters_(std::move(filters)) {}

sorvi::Result<FbankFrontEnd, std::string> FbankFrontEnd::create() {
    auto fft = ComplexFft::create(kFftSize);
    if (!fft) return sorvi::err(std::move(fft.error()));

    std::vector<float> window(kFrameLength);
    // Hamming window, symmetric because it divides by kFrameLength - 1: both ends get 0.54 - 0.46
    // = 0.08 and the middle approaches 1.
    for (std::size_t i = 0; i < kFrameLength; ++i)
        window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                              static_cast<double>(kFrameLength - 1)));

    // 82 points equally spaced in mel from 20 Hz to 8 kHz; filter j spans points j-1, j, j+1.
    constexpr std::size_t kPoints = kMelBins + 2;
    std::vector<double> bin_of(kPoints);
    const double low = mel(kLowHz);
    const double high = mel(kHighHz);
    for (std::size_t p = 0; p < kPoints; ++p) {
        const double m = low + (high - low) * static_cast<double>(p) / static_cast<double>(kPoints - 1);
        // Bin positions stay fractional; rounding them would distort the narrow low filters.
        bin_of[p] = hz(m) * static_cast<double>(kFftSize) / kSampleRate;
    }
    const std::size_t bins = kFftSize / 2 + 1;
    std::vector<Filter> filters(kMelBins);
    for (std::size_t j = 1; j <= kMelBins; ++j) {
        const double left = bin_of[j - 1];
        const double centre = bin_of[j];
        const double right = bin_of[j + 1];
        std::vector<float> dense(bins, 0.0f);
        // Weights rise from 0 at left to 1 at centre and fall back to 0 at right. With points at
        // 2.5, 4 and 6, bin 3 gets 0.33, bin 4 gets 1, bin 5 gets 0.5 and bin 6 gets 0. The centre
        // belongs to the falling side, so it is counted once.
        for (std::size_t k = 0; k < bins; ++k) {
            const double x = static_cast<double>(k);
            if (left < x && x < centre)
                dense[k] = static_cast<float>((x - left) / (centre - left));
            else if (centre <= x && x < right)
                dense[k] = static_cast<float>((right - x) / (right - centre));
        }
        // Only the non-zero run is stored, with the bin where it starts. If no bin falls inside
        // the triangle, first is the end and last the beginning, so the weights stay empty and the
        // filter yields zero energy.
        auto first = std::find_if(dense.begin(), dense.end(), [](float w) { return w != 0.0f; });
        auto last = std::find_if(dense.rbegin(), dense.rend(), [](float w) { return w != 0.0f; }).base();
        Filter& filter = filters[j - 1];
        filter.first = static_cast<std::size_t>(first - dense.begin());
        if (first < last) filter.weights.assign(first, last);
    }
    return FbankFrontEnd(std::move(fft.value()), std::move(window), std::move(filters));
}

// Counts whole frames only; leftover samples at the end are dropped. The length test comes first
// because the unsigned subtraction would wrap for short input.
std::size_t FbankFrontEnd::frame_count(std::size_t sample_count) {
    return sample_count < kFrameLength ? 0 : (sample_count - kFrameLength) / kFrameShift + 1;
}

float FbankFrontEnd::filter_weight(std::size_t filter, std::size_t bin) const {
    ensure(filter < filters_.size(), "mel filter {} of {}", filter, filters_.size());
    const Filter& f = filters_[filter];
    // The order matters: bin - f.first is unsigned and would wrap if bin were below first.
    if (bin < f.first || bin - f.first >= f.weights.size()) return 0.0f;
    return f.weights[bin - f.first];
}

Tensor<float> FbankFrontEnd::compute(std::span<const float> samples, bool samples_normalized) const {
    const std::size_t frames = frame_count(samples.size());
    Tensor<float> out({static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kMelBins)});
    const float scale = samples_normalized ? 1.0f : kSampleScale;
    // Working buffers belong to this call, so the const method changes no state of the front end.
    auto scratch = fft_.scratch();
    std::vector<float> frame(kFrameLength);
    std::vector<float> power(fft_.bins());
    float* row = out.data().data();
    for (std::size_t t = 0; t < frames; ++t, row += kMelBins) {
        const float* source = samples.data() + t * kFrameShift;
        for (std::size_t i = 0; i < kFrameLength; ++i) frame[i] = source[i] * scale;
        // Pre-emphasis from the end, so each step still sees the unfiltered previous sample.
        for (std::size_t i = kFrameLength - 1; i > 0; --i) frame[i] -= kPreemphasis * frame[i - 1];
        // The first sample has no predecessor and stands in for its own, which leaves 0.03 of it.
        // This must follow the loop above, which still needs the original value for frame[1].
        frame[0] -= kPreemphasis * frame[0];
        for (std::size_t i = 0; i < kFrameLength; ++i) frame[i] *= window_[i];
        fft_.power_spectrum(frame, power, scratch);
        for (std::size_t j = 0; j < kMelBins; ++j) {
            const Filter& filter = filters_[j];
            float energy = 0.0f;
            for (std::size_t k = 0; k < filter.weights.size(); ++k)
                energy += filter.weights[k] * power[filter.first + k];
            // The floor keeps silence or an empty filter finite: log(1e-10) is about -23.03, where
            // log(0) would be minus infinity.
            row[j] = std::log(std::max(energy, kEnergyFloor));
        }
    }
    return out;
}

Tensor<float> stack_lfr(const Tensor<float>& fbank, std::size_t size, std::size_t shift) {
    ensure(size > 0 && shift > 0, "LFR window {} with shift {}", size, shift);
    ensure(fbank.shape().size() == 2, "fbank of shape {}", format_shape(fbank.shape()));
    const auto frames = static_cast<std::size_t>(fbank.shape()[0]);
    const auto width = static_cast<std::size_t>(fbank.shape()[1]);
    // Only full windows become rows. With 20 frames, size 7 and shift 6 there are 13 / 6 + 1 = 3
    // rows, starting at frames 0, 6 and 12; frame 19 is left out.
    const std::size_t rows = frames < size ? 0 : (frames - size) / shift + 1;
    Tensor<float> out({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(size * width)});
    const float* source = fbank.data().data();
    float* target = out.data().data();
    // Rows overlap in the source, and each row is `size` consecutive frames: one contiguous copy.
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(source + r * shift * width, size * width, target);
        target += size * width;
    }
    return out;
}

// Works in place on each row as (value + neg_mean) * inv_stddev, so the mean must already be
// negated: 5 with -3 and 0.5 becomes 1. Longer vectors are accepted and their extra values
// ignored.
void apply_cmvn(Tensor<float>& rows, std::span<const float> neg_mean, std::span<const float> inv_stddev) {
    ensure(rows.shape().size() == 2, "CMVN over a tensor of shape {}", format_shape(rows.shape()));
    const auto width = static_cast<std::size_t>(rows.shape()[1]);
    ensure(neg_mean.size() >= width && inv_stddev.size() >= width, "CMVN vectors of {} and {} values for rows of {}",
           neg_mean.size(), inv_stddev.size(), width);
    auto& data = rows.data();
    for (std::size_t offset = 0; offset < data.size(); offset += width)
        for (std::size_t j = 0; j < width; ++j) data[offset + j] = (data[offset + j] + neg_mean[j]) * inv_stddev[j];
}

}  // namespace tarsel::sense_voice
