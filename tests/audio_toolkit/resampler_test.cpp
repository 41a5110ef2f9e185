/*
 * Checks the path from input samples at various rates to fixed-size 16 kHz frames.
 * FftFixedInResampler converts blocks of exactly kResamplerBlock samples; FrameResampler gathers
 * input into such blocks and cuts the result into frames of kFrameSamples. Samples can wait as
 * input short of a block or as output short of a frame, and finish pads and flushes both. The
 * tests push signals in pieces, gather the frames through Collected, and compare counts, sample
 * values and, for pure tones, the amplitude found by a sine fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio_toolkit/audio/resampler.hpp"

using namespace sorvi::audio_toolkit;

namespace {

std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return out;
}

struct Collected {
    std::vector<float> samples;
    std::size_t frames = 0;
    // The returned handler holds a pointer to this object, so the object must stay in place and
    // alive while the handler is in use. Several handlers made from one Collected append to the
    // same samples.
    FrameResampler::FrameHandler handler() {
        return [this](std::span<const float> f) {
            EXPECT_EQ(f.size(), kFrameSamples);
            samples.insert(samples.end(), f.begin(), f.end());
            ++frames;
        };
    }
};

FrameResampler resampling_from(std::uint32_t rate) {
    auto r = FftFixedInResampler::create(rate, kTargetSampleRate, kResamplerBlock);
    EXPECT_TRUE(r) << r.error();
    return FrameResampler(std::move(r).value());
}

// Least-squares fit of a sine of known frequency: its amplitude and the residual's RMS.
std::pair<double, double> fit_sine(const std::vector<float>& y, std::size_t from, std::size_t to, double freq,
                                   double rate) {
    // Sums for the normal equations of y = a*sin + b*cos. The sine and cosine pair covers every
    // phase, so the delay of the resampler does not have to be known.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s = std::sin(2 * std::numbers::pi * freq * double(i) / rate);
        const double c = std::cos(2 * std::numbers::pi * freq * double(i) / rate);
        ss += s * s, sc += s * c, cc += c * c, ys += y[i] * s, yc += y[i] * c;
    }
    // Solves the 2x2 system by Cramer's rule. The determinant is zero when the sine term vanishes
    // at every sample, as at 0 Hz or half the rate, so such frequencies cannot be fitted.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double residual = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double fit = a * std::sin(2 * std::numbers::pi * freq * double(i) / rate) +
                           b * std::cos(2 * std::numbers::pi * freq * double(i) / rate);
        residual += (y[i] - fit) * (y[i] - fit);
    }
    // The amplitude is the length of the vector (a, b) and does not depend on phase. The range
    // must not be empty, because its length is the divisor.
    return {std::hypot(a, b), std::sqrt(residual / double(to - from))};
}

}  // namespace

// A default-constructed FrameResampler passes 16 kHz input through unchanged. After 600 samples
// one frame of 480 is out and 120 wait; 400 more give 520, so a second frame leaves 40, and finish
// adds 440 zeros to reach 3 * 480 = 1440.
TEST(FrameResampler, At16kHzCutsFramesAndPadsTheLastOne) {
    FrameResampler frames;
    Collected out;
    std::vector<float> input(1000);
    // Counting starts at 1, so no input sample can be mistaken for the zero padding.
    std::iota(input.begin(), input.end(), 1.0f);
    frames.push(std::span(input).first(300), out.handler());
    frames.push(std::span(input).subspan(300, 300), out.handler());
    EXPECT_EQ(out.frames, 1u);
    frames.push(std::span(input).subspan(600), out.handler());
    EXPECT_EQ(out.frames, 2u);
    frames.finish(out.handler());
    ASSERT_EQ(out.samples.size(), 1440u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), out.samples.begin()));
    EXPECT_TRUE(std::all_of(out.samples.begin() + 1000, out.samples.end(), [](float s) { return s == 0.0f; }));
    // Nothing left behind: a second flush emits nothing.
    frames.finish(out.handler());
    EXPECT_EQ(out.frames, 3u);
}

TEST(FrameResampler, OutputCountFollowsTheRateRatio) {
    for (std::uint32_t rate : {8000u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
        auto resampler = FftFixedInResampler::create(rate, kTargetSampleRate, kResamplerBlock);
        ASSERT_TRUE(resampler) << rate;
        // The unit sizes are read here because the resampler is moved into FrameResampler on the
        // next line.
        const std::size_t unit_in = resampler->unit_in(), unit_out = resampler->unit_out();
        FrameResampler frames(std::move(resampler).value());
        Collected out;
        std::size_t pushed = 0;
        const auto signal = sine(440, rate, 3 * rate, 0.3f);
        for (std::size_t at = 0; at < signal.size(); at += 333) {  // chunk size unrelated to the block
            const auto chunk = std::span(signal).subspan(at, std::min<std::size_t>(333, signal.size() - at));
            frames.push(chunk, out.handler());
            pushed += chunk.size();
        }
        // Whole units of whole blocks, minus what still waits in the frame buffer.
        const std::size_t blocks = pushed / kResamplerBlock;
        // The integer division drops an incomplete unit, which stays inside the resampler. At 48
        // kHz, 144000 samples make 140 blocks or 143360 samples, which hold 139 units of 1026 and
        // give 139 * 342 = 47538 samples; the other 640 input samples are still pending.
        const std::size_t produced = (blocks * kResamplerBlock / unit_in) * unit_out;
        EXPECT_EQ(out.samples.size() + frames.pending_frame(), produced) << rate;
        EXPECT_EQ(frames.pending_input(), pushed % kResamplerBlock) << rate;
        const double ideal = double(pushed) * kTargetSampleRate / rate;
        EXPECT_NEAR(double(produced), ideal, double(unit_out + kResamplerBlock)) << rate;
    }
    // 48 kHz: 1026 input samples make one unit of 342, about 341.3 per block of 1024.
    auto r = FftFixedInResampler::create(48000, 16000, kResamplerBlock);
    EXPECT_EQ(r->unit_in(), 1026u);
    EXPECT_EQ(r->unit_out(), 342u);
}

TEST(FrameResampler, FinishResamplesThePaddedBlockBeforePaddingTheFrame) {
    FrameResampler frames = resampling_from(48000);
    Collected out;
    const auto signal = sine(500, 48000, 3000, 0.5f);
    frames.push(signal, out.handler());
    // Block 1 waits inside the resampler, block 2 completes a unit of 342, 952 samples wait.
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(frames.pending_input(), 952u);
    EXPECT_EQ(frames.pending_frame(), 342u);
    // The 952 waiting samples get 72 zeros to fill the block. With the 1022 left over from the
    // first two blocks that makes 2046, enough for one more unit of 1026.
    frames.finish(out.handler());
    // The padded block completes a second unit: 684 samples, one full frame and one padded.
    ASSERT_EQ(out.frames, 2u);
    EXPECT_TRUE(std::all_of(out.samples.begin() + 684, out.samples.end(), [](float s) { return s == 0.0f; }));
    // These are the last two resampled positions. Padding the frame before resampling the rest
    // would leave zeros here. Two neighbours are added because a tone may cross zero at one of
    // them, but not at both.
    EXPECT_GT(std::abs(out.samples[683]) + std::abs(out.samples[682]), 0.0f);
}

TEST(FftFixedInResampler, KeepsInBandTonesAndRejectsWhatWouldAlias) {
    struct Case {
        std::uint32_t rate;
        double freq;
        bool passes;
    };
    const Case cases[] = {
        {48000, 1000, true}, {44100, 1000, true}, {22050, 3000, true}, {8000, 1000, true}, {96000, 7000, true},
        {48000, 10000, false}, {44100, 12000, false}, {96000, 20000, false},
    };
    // The output rate is 16 kHz, so tones below 8 kHz must survive at their own frequency and
    // amplitude, and tones above it must vanish. Unfiltered, 10 kHz would fold to 6 kHz.
    for (const auto& c : cases) {
        FrameResampler frames = resampling_from(c.rate);
        Collected out;
        frames.push(sine(c.freq, c.rate, 2 * c.rate, 0.5f), out.handler());
        ASSERT_GT(out.samples.size(), 20000u);
        // Skip the filter's start-up; measure a stretch well inside the signal.
        const auto [amplitude, residual] = fit_sine(out.samples, 4000, 20000, c.freq, kTargetSampleRate);
        if (c.passes) {
            EXPECT_NEAR(amplitude, 0.5, 0.005) << c.rate << " Hz, tone " << c.freq;
            EXPECT_LT(residual, 2e-3) << c.rate << " Hz, tone " << c.freq;
        } else {
            double energy = 0;
            // The total energy is measured instead of the fitted tone, so leakage at any frequency
            // counts against the limit of 0.0005.
            for (std::size_t i = 4000; i < 20000; ++i) energy += double(out.samples[i]) * out.samples[i];
            EXPECT_LT(std::sqrt(energy / 16000), 0.5 * 1e-3) << c.rate << " Hz, tone " << c.freq;  // below -60 dB
        }
    }
}

TEST(FftFixedInResampler, RefusesImpossibleRatesAndWrongBlocks) {
    EXPECT_FALSE(FftFixedInResampler::create(0, 16000, 1024));
    EXPECT_FALSE(FftFixedInResampler::create(48000, 0, 1024));
    EXPECT_FALSE(FftFixedInResampler::create(48000, 16000, 0));
    EXPECT_FALSE(FftFixedInResampler::create(4194319, 16000, 1024));  // coprime: a 4-million-point transform

    auto r = FftFixedInResampler::create(48000, 16000, 1024);
    ASSERT_TRUE(r);
    std::vector<float> out;
    // The block size given to create is binding for process: a shorter block is refused with both
    // lengths in the message, not padded.
    auto status = r->process(std::vector<float>(1000), out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "expected 1024 samples, got 1000");
}
