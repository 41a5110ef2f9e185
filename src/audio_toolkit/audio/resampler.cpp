#include "audio_toolkit/audio/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "audio_toolkit/audio/fftw.hpp"

namespace sorvi::audio_toolkit {

namespace {

// Transforms beyond this many points mean a pathological rate pair (coprime rates near 4 MHz);
// refusing them keeps memory bounded.
constexpr std::size_t kMaxUnit = std::size_t{1} << 22;

// Four-term Blackman-Harris: about 92 dB side-lobe rejection; the main lobe is ±4 bins wide,
// which sets the width of the transition band below.
double blackman_harris(std::size_t n, std::size_t length) {
    if (length == 1) return 1.0;
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length - 1);
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

}  // namespace

struct FftFixedInResampler::Impl {
    std::size_t block = 0;
    std::size_t unit_in = 0;   // L: input samples per unit, also the filter length
    std::size_t unit_out = 0;  // output samples per unit
    std::vector<std::complex<float>> filter;  // spectrum of the filter, L + 1 bins, scaled by 1 / 2L
    fftw::RealBuffer time_in;                 // 2L
    fftw::ComplexBuffer spectrum_in;          // L + 1
    fftw::ComplexBuffer spectrum_out;         // unit_out + 1
    fftw::RealBuffer time_out;                // 2 unit_out
    fftw::Plan forward, inverse;
    std::vector<float> saved;    // input not yet making a whole unit
    std::vector<float> overlap;  // second half of the previous unit's output

    void run_unit(const float* in, std::vector<float>& out) {
        const std::size_t L = unit_in;
        std::copy(in, in + L, time_in.get());
        std::fill(time_in.get() + L, time_in.get() + 2 * L, 0.0f);
        fftwf_execute(forward.get());
        const std::size_t shared = std::min(L, unit_out);
        for (std::size_t k = 0; k <= unit_out; ++k) {
            std::complex<float> v{};
            if (k <= shared) v = std::complex<float>(spectrum_in[k][0], spectrum_in[k][1]) * filter[k];
            spectrum_out[k][0] = v.real();
            spectrum_out[k][1] = v.imag();
        }
        // The output's Nyquist bin lies in the filter's stop band; clearing it keeps the
        // spectrum Hermitian for the real inverse transform.
        if (unit_out < L) spectrum_out[unit_out][0] = spectrum_out[unit_out][1] = 0.0f;
        fftwf_execute(inverse.get());
        const std::size_t start = out.size();
        out.resize(start + unit_out);
        for (std::size_t i = 0; i < unit_out; ++i) {
            out[start + i] = time_out[i] + overlap[i];
            overlap[i] = time_out[unit_out + i];
        }
    }
};

FftFixedInResampler::FftFixedInResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FftFixedInResampler::FftFixedInResampler(FftFixedInResampler&&) noexcept = default;
FftFixedInResampler& FftFixedInResampler::operator=(FftFixedInResampler&&) noexcept = default;
FftFixedInResampler::~FftFixedInResampler() = default;

std::size_t FftFixedInResampler::block_size() const { return impl_->block; }
std::size_t FftFixedInResampler::unit_in() const { return impl_->unit_in; }
std::size_t FftFixedInResampler::unit_out() const { return impl_->unit_out; }

Result<FftFixedInResampler> FftFixedInResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                        std::size_t block_size) {
    if (in_rate == 0 || out_rate == 0) return err(fmt::format("invalid sample rates {} -> {}", in_rate, out_rate));
    if (block_size == 0) return err("block size must be positive");
    const std::uint64_t g = std::gcd(in_rate, out_rate);
    const std::uint64_t min_in = in_rate / g, min_out = out_rate / g;
    const std::uint64_t units = (block_size + min_in - 1) / min_in;
    const std::uint64_t L = units * min_in, M = units * min_out;
    if (L > kMaxUnit || M > kMaxUnit)
        return err(fmt::format("rate ratio {}:{} needs a transform of {} points", in_rate, out_rate, std::max(L, M)));

    auto impl = std::make_unique<Impl>();
    impl->block = block_size;
    impl->unit_in = L;
    impl->unit_out = M;

    // Windowed sinc, cut off so that the whole transition band lies below the lower Nyquist
    // frequency: nothing above it folds back into the output.
    const double ratio = std::min(1.0, static_cast<double>(out_rate) / static_cast<double>(in_rate));
    const double cutoff = 0.5 * ratio - 4.0 / static_cast<double>(L);  // cycles per input sample
    if (cutoff <= 0.0) return err(fmt::format("rate ratio {}:{} leaves no pass band", in_rate, out_rate));
    std::vector<double> taps(L);
    const double centre = (static_cast<double>(L) - 1.0) / 2.0;
    double sum = 0.0;
    for (std::size_t n = 0; n < L; ++n) {
        const double t = static_cast<double>(n) - centre;
        const double x = 2.0 * cutoff * t;
        const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        taps[n] = 2.0 * cutoff * sinc * blackman_harris(n, L);
        sum += taps[n];
    }

    fftw::make_planner_thread_safe();
    impl->time_in = fftw::real_buffer(2 * L);
    impl->spectrum_in = fftw::complex_buffer(L + 1);
    impl->spectrum_out = fftw::complex_buffer(M + 1);
    impl->time_out = fftw::real_buffer(2 * M);
    if (!impl->time_in || !impl->spectrum_in || !impl->spectrum_out || !impl->time_out)
        return err("out of memory for the transform buffers");

    // The filter's spectrum, with the 1 / 2L of the forward transform folded in, so that the
    // unnormalised inverse of the shortened spectrum gives samples at the input's scale.
    {
        fftw::Plan plan(fftwf_plan_dft_r2c_1d(static_cast<int>(2 * L), impl->time_in.get(), impl->spectrum_in.get(),
                                              FFTW_ESTIMATE));
        if (!plan) return err("cannot plan the filter transform");
        for (std::size_t n = 0; n < 2 * L; ++n)
            impl->time_in[n] = n < L ? static_cast<float>(taps[n] / sum) : 0.0f;
        fftwf_execute(plan.get());
        impl->filter.resize(L + 1);
        const float scale = 1.0f / static_cast<float>(2 * L);
        for (std::size_t k = 0; k <= L; ++k)
            impl->filter[k] = std::complex<float>(impl->spectrum_in[k][0], impl->spectrum_in[k][1]) * scale;
    }
    impl->forward.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(2 * L), impl->time_in.get(), impl->spectrum_in.get(),
                                              FFTW_ESTIMATE));
    impl->inverse.reset(fftwf_plan_dft_c2r_1d(static_cast<int>(2 * M), impl->spectrum_out.get(), impl->time_out.get(),
                                              FFTW_ESTIMATE));
    if (!impl->forward || !impl->inverse) return err("cannot plan the resampling transforms");
    impl->saved.reserve(L + block_size);
    impl->overlap.assign(M, 0.0f);
    return FftFixedInResampler(std::move(impl));
}

Status FftFixedInResampler::process(std::span<const float> block, std::vector<float>& out) {
    if (block.size() != impl_->block)
        return err(fmt::format("expected {} samples, got {}", impl_->block, block.size()));
    auto& saved = impl_->saved;
    saved.insert(saved.end(), block.begin(), block.end());
    std::size_t offset = 0;
    while (saved.size() - offset >= impl_->unit_in) {
        impl_->run_unit(saved.data() + offset, out);
        offset += impl_->unit_in;
    }
    saved.erase(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

FrameResampler::FrameResampler() { frame_.reserve(kFrameSamples); }

FrameResampler::FrameResampler(FftFixedInResampler resampler) : resampler_(std::move(resampler)) {
    block_.reserve(kResamplerBlock);
    frame_.reserve(kFrameSamples);
    resampled_.reserve(resampler_->unit_out() * 2);
}

void FrameResampler::emit_frames(std::span<const float> samples, const FrameHandler& on_frame) {
    while (!samples.empty()) {
        const std::size_t take = std::min(kFrameSamples - frame_.size(), samples.size());
        frame_.insert(frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (frame_.size() == kFrameSamples) {
            on_frame(frame_);
            frame_.clear();
        }
    }
}

void FrameResampler::resample_block(const FrameHandler& on_frame) {
    resampled_.clear();
    // A failed block loses its output; the stream goes on with the next one.
    if (resampler_->process(block_, resampled_)) emit_frames(resampled_, on_frame);
    block_.clear();
}

void FrameResampler::push(std::span<const float> samples, const FrameHandler& on_frame) {
    if (!resampler_) {
        emit_frames(samples, on_frame);
        return;
    }
    while (!samples.empty()) {
        const std::size_t take = std::min(kResamplerBlock - block_.size(), samples.size());
        block_.insert(block_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (block_.size() == kResamplerBlock) resample_block(on_frame);
    }
}

void FrameResampler::finish(const FrameHandler& on_frame) {
    if (resampler_ && !block_.empty()) {
        block_.resize(kResamplerBlock, 0.0f);
        resample_block(on_frame);
    }
    if (!frame_.empty()) {
        frame_.resize(kFrameSamples, 0.0f);
        on_frame(frame_);
        frame_.clear();
    }
}

}  // namespace sorvi::audio_toolkit
