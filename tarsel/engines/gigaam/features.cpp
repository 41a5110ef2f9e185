/*
 * Turns 16 kHz samples into a log-mel matrix of kMelBins rows by frames columns. create() prepares
 * the FFT, window and filter bank once; compute() then windows each frame, takes its power
 * spectrum, projects the spectra onto the filters in one matrix product and takes clamped
 * logarithms. The prepared tables are not changed by compute(), which allocates its working
 * buffers per call.
 */
#include "tarsel/engines/gigaam/features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <cblas.h>

namespace tarsel::gigaam {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr double kHighHz = 8000.0;
constexpr float kFloor = 1e-9f;
constexpr float kCeiling = 1e9f;

// On this scale 1000 Hz is about 1000 mel and 8000 Hz about 2840; hz() is the inverse.
double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<float> build_mel_filters() {
    // 66 points equally spaced in mel from 0 Hz to 8 kHz; filter j spans points j, j+1, j+2.
    constexpr std::size_t kPoints = kMelBins + 2;
    std::vector<double> bin_of(kPoints);
    const double high = mel(kHighHz);
    // Positions are fractional FFT bins and stay unrounded: 8000 Hz lands on kWindowLength / 2.
    for (std::size_t p = 0; p < kPoints; ++p)
        bin_of[p] = hz(high * static_cast<double>(p) / static_cast<double>(kPoints - 1)) *
                    static_cast<double>(kWindowLength) / kSampleRate;
    std::vector<float> filters(kMelBins * kSpectrumBins, 0.0f);
    for (std::size_t j = 0; j < kMelBins; ++j) {
        const double left = bin_of[j];
        const double centre = bin_of[j + 1];
        const double right = bin_of[j + 2];
        for (std::size_t k = 0; k < kSpectrumBins; ++k) {
            const double x = static_cast<double>(k);
            double weight = 0.0;
            // A triangle rising from 0 at left to 1 at centre and back to 0 at right. With points
            // 2, 4 and 6, bins 3, 4 and 5 weigh 0.5, 1 and 0.5. The area is not normalised.
            if (left <= x && x <= centre)
                weight = (x - left) / (centre - left);
            else if (centre < x && x <= right)
                weight = (right - x) / (right - centre);
            filters[j * kSpectrumBins + k] = static_cast<float>(weight);
        }
    }
    return filters;
}

}  // namespace

LogMelFrontEnd::LogMelFrontEnd(ComplexFft fft, std::vector<float> window, std::vector<float> mel_filters)
    : fft_(std::move(fft)), window_(std::move(window)), mel_filters_(std::move(mel_filters)) {}

sorvi::Result<LogMelFrontEnd, std::string> LogMelFrontEnd::create() {
    auto fft = ComplexFft::create(kWindowLength);
    if (!fft) return sorvi::err(std::move(fft.error()));
    std::vector<float> window(kWindowLength);
    // Periodic Hann window: the divisor is the length itself, not length - 1, so the first value
    // is 0 and the last is not.
    for (std::size_t i = 0; i < kWindowLength; ++i)
        window[i] = static_cast<float>(
            (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kWindowLength))) /
            2.0);
    return LogMelFrontEnd(std::move(fft.value()), std::move(window), build_mel_filters());
}

std::size_t LogMelFrontEnd::frame_count(std::size_t sample_count) {
    // Counts whole windows without padding, so leftover samples at the end are dropped. The
    // comparison comes first because the unsigned subtraction would wrap on short input.
    return sample_count < kWindowLength ? 0 : (sample_count - kWindowLength) / kHopLength + 1;
}

Tensor<float> LogMelFrontEnd::compute(std::span<const float> samples) const {
    const std::size_t frames = frame_count(samples.size());
    Tensor<float> out({static_cast<std::int64_t>(kMelBins), static_cast<std::int64_t>(frames)});
    // Leaves before the matrix product, whose output stride would otherwise be 0, which BLAS
    // rejects.
    if (frames == 0) return out;

    // Spectra frame by frame ([T, 161], each frame contiguous), then mel = filters x spectra^T.
    std::vector<float> spectra(frames * kSpectrumBins);
    std::vector<float> frame(kWindowLength);
    auto scratch = fft_.scratch();
    for (std::size_t t = 0; t < frames; ++t) {
        const float* source = samples.data() + t * kHopLength;
        for (std::size_t i = 0; i < kWindowLength; ++i) frame[i] = source[i] * window_[i];
        fft_.power_spectrum(frame, std::span(spectra).subspan(t * kSpectrumBins, kSpectrumBins), scratch);
    }
    auto& mel = out.data();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(kMelBins), static_cast<int>(frames),
                static_cast<int>(kSpectrumBins), 1.0f, mel_filters_.data(), static_cast<int>(kSpectrumBins),
                spectra.data(), static_cast<int>(kSpectrumBins), 0.0f, mel.data(), static_cast<int>(frames));
    // The floor keeps silence finite: a zero becomes log(1e-9), about -20.7.
    for (float& x : mel) x = std::log(std::min(std::max(x, kFloor), kCeiling));
    return out;
}

}  // namespace tarsel::gigaam
