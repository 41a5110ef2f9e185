/*
 * Checks the level meter against fixed band tables, edge cases and an independent calculation.
 * bands_at reads the frequency bands a meter picks for a sample rate; reference_levels puts a
 * signal through those bands with a plain DFT, and one test compares the result with what feed
 * returns. The other tests pin down the framing, 16 levels once 512 samples are in, and the limits
 * 0 and 1. A meter buffers samples between calls, so a new one is made wherever a clean start
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "audio_toolkit/audio/visualizer.hpp"

using sorvi::audio_toolkit::AudioVisualizer;

namespace {

std::vector<AudioVisualizer::Band> bands_at(std::uint32_t rate) {
    AudioVisualizer v(rate);
    return {v.bands().begin(), v.bands().end()};
}

// The meter's levels computed the slow way: a direct DFT in double precision.
std::vector<float> reference_levels(const std::vector<float>& x, const std::vector<AudioVisualizer::Band>& bands) {
    const std::size_t n = 512;
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    std::vector<double> level(16, 0.0);
    for (std::size_t j = 0; j < 16; ++j) {
        auto [s, e] = bands[j];
        if (e <= s || e > 256) continue;
        double power = 0;
        for (std::size_t k = s; k < e; ++k) {
            std::complex<double> acc;
            for (std::size_t t = 0; t < n; ++t) {
                const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * double(t) / n));
                acc += (x[t] - mean) * w * std::polar(1.0, -2 * std::numbers::pi * double(k) * double(t) / n);
            }
            power += std::norm(acc);
        }
        power /= double(e - s);
        // The test against 1e-12 keeps log10 away from zero; -80 lies below the -55 dB floor, so
        // it ends as level 0.
        const double db = power > 1e-12 ? 20 * std::log10(std::sqrt(power) / n) : -80;
        // -55 dB maps to 0 and -8 dB to 1. For example -31.5 dB gives v = 0.5, then 0.65 to the
        // power 0.7, about 0.74; from v = 0.77 up the result is capped at 1.
        const double v = std::clamp((db + 55) / 47, 0.0, 1.0);
        level[j] = std::clamp(std::pow(v * 1.3, 0.7), 0.0, 1.0);
    }
    // Smoothing runs in place from low to high, so level[k - 1] is already smoothed while level[k
    // + 1] is not. A lone 1 in band 1 becomes 0.7, then leaves 0.105 in band 2 and about 0.016 in
    // band 3. Bands 0 and 15 keep their values, and another order would give other numbers.
    for (std::size_t k = 1; k < 15; ++k) level[k] = 0.15 * level[k - 1] + 0.7 * level[k] + 0.15 * level[k + 1];
    return {level.begin(), level.end()};
}

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> out(n);
    for (auto& s : out) s = d(rng);
    return out;
}

}  // namespace

// Bins are rate / 512 wide: 31.25 Hz at 16 kHz, 93.75 Hz at 48 kHz. The coarser bins make the
// lowest three bands at 48 kHz share bin 4, as a band still has to hold one bin.
TEST(AudioVisualizer, BandTablesAtCommonRates) {
    using B = std::vector<AudioVisualizer::Band>;
    EXPECT_EQ(bands_at(16000), (B{{12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24}, {24, 29}, {29, 34}, {34, 41},
                                  {41, 49}, {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114}, {114, 128}}));
    EXPECT_EQ(bands_at(48000), (B{{4, 5}, {4, 5}, {4, 5}, {5, 6}, {6, 8}, {8, 9}, {9, 11}, {11, 13}, {13, 16},
                                  {16, 19}, {19, 22}, {22, 25}, {25, 29}, {29, 33}, {33, 38}, {38, 42}}));
    // At 8 kHz the upper limit is the Nyquist frequency itself: the last band ends at the last bin.
    EXPECT_EQ(bands_at(8000).back().second, 256u);
}

TEST(AudioVisualizer, SilenceAndConstantSignalsGiveZeroLevels) {
    for (float dc : {0.0f, 0.3f, -0.7f, 1.0f}) {
        AudioVisualizer v(48000);
        auto levels = v.feed(std::vector<float>(512, dc));
        ASSERT_TRUE(levels) << dc;
        EXPECT_EQ(*levels, std::vector<float>(16, 0.0f)) << "offset " << dc;
    }
    // Far below the -55 dB floor.
    AudioVisualizer v(16000);
    EXPECT_EQ(*v.feed(noise(512, 1e-4f, 1)), std::vector<float>(16, 0.0f));
}

TEST(AudioVisualizer, LevelsAppearOncePer512SamplesAndTheRestIsDropped) {
    AudioVisualizer v(48000);
    auto signal = noise(2048, 0.5f, 7);
    EXPECT_FALSE(v.feed(std::span(signal).first(511)));
    EXPECT_EQ(v.buffered(), 511u);
    auto levels = v.feed(std::span(signal).subspan(511, 1));
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->size(), 16u);
    EXPECT_EQ(v.buffered(), 0u);

    // A long chunk gives one vector, from its first 512 samples only; nothing is carried over.
    AudioVisualizer whole(48000), head(48000);
    auto from_whole = whole.feed(signal);
    auto from_head = head.feed(std::span(signal).first(512));
    ASSERT_TRUE(from_whole && from_head);
    EXPECT_EQ(*from_whole, *from_head);
    EXPECT_EQ(whole.buffered(), 0u);
    EXPECT_FALSE(whole.feed(std::span(signal).first(100)));

    v.feed(std::span(signal).first(300));
    v.reset();
    EXPECT_EQ(v.buffered(), 0u);
}

TEST(AudioVisualizer, MatchesADirectTransformOfTheWindowedSignal) {
    struct Case {
        std::uint32_t rate;
        std::vector<float> signal;
    };
    // 1000 Hz is exactly bin 32 at 16 kHz and 3100 Hz falls between bins 99 and 100; the 0.2
    // offset tests the removal of the mean.
    std::vector<float> tones(512);
    for (std::size_t i = 0; i < 512; ++i)
        tones[i] = 0.2f + 0.3f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * i / 16000.0f) +
                   0.01f * std::sin(2 * std::numbers::pi_v<float> * 3100.0f * i / 16000.0f);
    const Case cases[] = {{48000, noise(512, 0.5f, 3)}, {16000, tones}, {44100, noise(512, 0.2f, 5)},
                          {8000, noise(512, 0.9f, 9)}};
    for (const auto& c : cases) {
        AudioVisualizer v(c.rate);
        auto levels = v.feed(c.signal);
        ASSERT_TRUE(levels);
        auto expected = reference_levels(c.signal, bands_at(c.rate));
        for (std::size_t j = 0; j < 16; ++j) EXPECT_NEAR((*levels)[j], expected[j], 2e-4) << c.rate << " Hz band " << j;
    }
}

TEST(AudioVisualizer, LevelsStayWithinZeroAndOneForExtremeInput) {
    std::vector<float> square(512);
    for (std::size_t i = 0; i < 512; ++i) square[i] = (i / 4) % 2 ? 1.0f : -1.0f;
    for (const auto& signal : {noise(512, 1.0f, 11), square}) {
        AudioVisualizer v(16000);
        auto levels = v.feed(signal);
        ASSERT_TRUE(levels);
        for (float l : *levels) {
            EXPECT_GE(l, 0.0f);
            EXPECT_LE(l, 1.0f);
        }
    }
}
