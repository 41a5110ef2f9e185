/*
 * Turns raw samples into smoothed band levels for a meter. The constructor prepares what stays
 * fixed for one sample rate: the window, the bin range of each band and an FFT plan tied to one
 * buffer. From then on feed does the work: it gathers samples until a window is full, transforms
 * them in that buffer and maps each band's mean power through decibels to a level. Sample store
 * and buffer are shared by successive calls without a lock, so one object serves one thread at a
 * time.
 */
#include "audio_toolkit/audio/visualizer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio_toolkit/audio/fftw.hpp"

namespace sorvi::audio_toolkit {

namespace {

constexpr float kDbFloor = -55.0f;  // at or below: level 0
constexpr float kDbRange = 47.0f;
// The gain makes a level reach 1 before the range ends: v * 1.3 passes 1 at v = 0.77, which is
// about -19 dB.
constexpr float kGain = 1.3f;
constexpr float kCurve = 0.7f;
// Keeps log10 away from 0; the value used instead lies below the floor and so clamps to level 0.
constexpr float kMinPower = 1e-12f;
constexpr float kSilenceDb = -80.0f;
constexpr std::size_t kMaxBin = AudioVisualizer::kFftSize / 2;

// All in 32-bit float and truncated toward zero, so the bins come out as the overlay expects
// at every rate.
std::array<AudioVisualizer::Band, AudioVisualizer::kBands> band_table(std::uint32_t sample_rate) {
    const float sr = static_cast<float>(sample_rate);
    const float lo = std::min(sr / 2.0f, 400.0f);
    const float hi = std::min(sr / 2.0f, 4000.0f);
    const float n = static_cast<float>(AudioVisualizer::kFftSize);
    const float bands = static_cast<float>(AudioVisualizer::kBands);
    std::array<AudioVisualizer::Band, AudioVisualizer::kBands> table{};
    for (std::size_t i = 0; i < AudioVisualizer::kBands; ++i) {
        const float a = static_cast<float>(i) / bands;
        const float b = static_cast<float>(i + 1) / bands;
        const float start_freq = lo + (hi - lo) * (a * a);
        const float end_freq = lo + (hi - lo) * (b * b);
        std::size_t start = static_cast<std::size_t>(start_freq * n / sr);
        std::size_t end = static_cast<std::size_t>(end_freq * n / sr);
        // At high rates the low bands are narrower than one bin, so each gets at least one: at 48
        // 000 Hz bands 0, 1 and 2 all become bin 4 alone.
        if (end <= start) end = start + 1;
        // At 800 Hz or less each band starts at the Nyquist frequency and clamps to the empty
        // range 256 to 256, which feed skips.
        table[i] = {std::min(start, kMaxBin), std::min(end, kMaxBin)};
    }
    return table;
}

}  // namespace

struct AudioVisualizer::Impl {
    std::array<float, kFftSize> window{};
    std::array<Band, kBands> bands{};
    fftw::ComplexBuffer buffer;  // transformed in place
    // Bound to the address of the buffer, and declared after it so that it is destroyed first.
    fftw::Plan plan;
    std::vector<float> samples;
};

AudioVisualizer::AudioVisualizer(std::uint32_t sample_rate) : impl_(std::make_unique<Impl>()) {
    for (std::size_t i = 0; i < kFftSize; ++i)
        impl_->window[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                                    static_cast<float>(kFftSize)));
    impl_->bands = band_table(sample_rate);
    // FFTW's planner is not thread-safe by itself, so this has to come before the plan is made.
    fftw::make_planner_thread_safe();
    impl_->buffer = fftw::complex_buffer(kFftSize);
    impl_->plan.reset(fftwf_plan_dft_1d(static_cast<int>(kFftSize), impl_->buffer.get(), impl_->buffer.get(),
                                        FFTW_FORWARD, FFTW_ESTIMATE));
    impl_->samples.reserve(1024);
}

// A moved-from meter has no Impl left: it may only be destroyed or assigned to.
AudioVisualizer::AudioVisualizer(AudioVisualizer&&) noexcept = default;
AudioVisualizer& AudioVisualizer::operator=(AudioVisualizer&&) noexcept = default;
AudioVisualizer::~AudioVisualizer() = default;

const std::array<AudioVisualizer::Band, AudioVisualizer::kBands>& AudioVisualizer::bands() const {
    return impl_->bands;
}

std::size_t AudioVisualizer::buffered() const { return impl_->samples.size(); }

void AudioVisualizer::reset() { impl_->samples.clear(); }

std::optional<std::vector<float>> AudioVisualizer::feed(std::span<const float> samples) {
    auto& buffered = impl_->samples;
    buffered.insert(buffered.end(), samples.begin(), samples.end());
    if (buffered.size() < kFftSize) return std::nullopt;

    // Without removing the mean, a constant offset would spread through the window into bin 1,
    // where the first band starts at 192 000 Hz.
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFftSize; ++i) sum += buffered[i];
    const float mean = sum / static_cast<float>(kFftSize);
    auto* x = impl_->buffer.get();
    for (std::size_t i = 0; i < kFftSize; ++i) {
        x[i][0] = (buffered[i] - mean) * impl_->window[i];
        x[i][1] = 0.0f;
    }
    fftwf_execute(impl_->plan.get());

    std::vector<float> levels(kBands, 0.0f);
    for (std::size_t j = 0; j < kBands; ++j) {
        const auto [s, e] = impl_->bands[j];
        if (e <= s || e > kMaxBin) continue;
        float power = 0.0f;
        for (std::size_t k = s; k < e; ++k) power += x[k][0] * x[k][0] + x[k][1] * x[k][1];
        power /= static_cast<float>(e - s);
        // For example, a root-mean-square magnitude of 5.12 gives 0.01 after the division by 512,
        // thus -40 dB, v = 15 / 47 = 0.32 and a level of about 0.54.
        const float db =
            power > kMinPower ? 20.0f * std::log10(std::sqrt(power) / static_cast<float>(kFftSize)) : kSilenceDb;
        const float v = std::clamp((db - kDbFloor) / kDbRange, 0.0f, 1.0f);
        levels[j] = std::clamp(std::pow(v * kGain, kCurve), 0.0f, 1.0f);
    }
    // In place and in increasing order: each band blends with its already smoothed left neighbour.
    for (std::size_t k = 1; k + 1 < kBands; ++k)
        levels[k] = 0.15f * levels[k - 1] + 0.7f * levels[k] + 0.15f * levels[k + 1];

    buffered.clear();
    return levels;
}

}  // namespace sorvi::audio_toolkit
