// The SenseVoice and GigaAM feature front ends against numpy references computed in float64 by
// the fixture generator from the same definitions, on a signal of tones, noise and silence.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "feature_reference.hpp"
#include "tarsel/engines/gigaam/features.hpp"
#include "tarsel/engines/sense_voice/features.hpp"
#include "tarsel/fft.hpp"

namespace tarsel {
namespace {

using testing::reference_array;

// Log-domain features agree with the float64 reference to within 1e-3 nats, a relative energy
// error of 0.1 %. The float32 transform alone leaves up to about 4e-4 in the weakest bands of
// frames next to silence; a wrong window, filter edge or pre-emphasis is off by far more.
constexpr float kLogTolerance = 1e-3f;
// Filter weights are computed in double and rounded once.
constexpr float kWeightTolerance = 1e-5f;

// Compares element by element and reports only the largest difference, with its index and both
// values, instead of one failure per element. The size check comes first because the loop indexes
// both spans; when it fails, it leaves this helper but not the calling test.
void expect_close(std::span<const float> actual, std::span<const float> expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    float worst = 0.0f;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float diff = std::abs(actual[i] - expected[i]);
        if (!(diff <= worst)) {
            worst = diff;
            worst_at = i;
        }
    }
    EXPECT_LE(worst, tolerance) << "at " << worst_at << ": " << actual[worst_at] << " vs " << expected[worst_at];
}

// Checks the fast transform against a plain sum over all samples, done in double. 320 is not a
// power of two and 512 is, so both kinds of length are covered.
TEST(ComplexFft, PowerSpectrumMatchesADirectTransformAtBothSizes) {
    for (std::size_t size : {std::size_t{320}, std::size_t{512}}) {
        SCOPED_TRACE(size);
        auto fft = ComplexFft::create(size);
        ASSERT_TRUE(fft.ok()) << fft.error();
        // A frame shorter than the transform is zero-padded, as SenseVoice's 400 samples are.
        std::vector<float> frame(size * 3 / 4);
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = std::sin(0.3f * static_cast<float>(i)) + 0.25f * std::cos(1.7f * static_cast<float>(i));
        std::vector<float> power(fft->bins());
        auto scratch = fft->scratch();
        fft->power_spectrum(frame, power, scratch);
        // The sum runs over the frame's own samples only, 240 or 384 of them, because padding
        // zeros would add nothing. The angle still divides by the full transform size, which sets
        // where the bins lie.
        for (std::size_t k = 0; k < power.size(); ++k) {
            std::complex<double> sum = 0.0;
            for (std::size_t i = 0; i < frame.size(); ++i) {
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(size);
                sum += static_cast<double>(frame[i]) * std::polar(1.0, angle);
            }
            // The added 1.0 keeps an absolute margin of 1e-3 for bins near zero, where a purely
            // relative one would shrink to nothing. For strong bins the margin is 0.1 % of the
            // power.
            EXPECT_NEAR(power[k], std::norm(sum), 1e-3 * (1.0 + std::norm(sum))) << "bin " << k;
        }
    }
}

TEST(SenseVoiceFeatures, FilterbankMatchesTheReference) {
    auto front_end = sense_voice::FbankFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    auto expected = reference_array("sense_voice_filters");
    ASSERT_EQ(expected.shape, (std::vector<std::int64_t>{80, 257}));
    std::vector<float> actual;
    // Weights are gathered band by band, 257 bins each (512 / 2 + 1), to match the row order of
    // the 80 x 257 reference.
    for (std::size_t j = 0; j < 80; ++j)
        for (std::size_t k = 0; k < 257; ++k) actual.push_back(front_end->filter_weight(j, k));
    expect_close(actual, expected.values, kWeightTolerance);
}

// Follows one signal through the whole chain and checks it twice. The filterbank output is
// compared before stacking, so a failure there points to the front end, and one that appears only
// in the second check points to stacking or normalization.
TEST(SenseVoiceFeatures, FbankLfrAndCmvnMatchTheReference) {
    auto front_end = sense_voice::FbankFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    const auto audio = reference_array("audio").values;
    const auto fbank = front_end->compute(audio, /*samples_normalized=*/false);
    auto expected_fbank = reference_array("sense_voice_fbank");
    ASSERT_EQ(fbank.shape(), expected_fbank.shape);
    expect_close(fbank.data(), expected_fbank.values, kLogTolerance);

    auto rows = sense_voice::stack_lfr(fbank, 7, 6);
    // apply_cmvn changes rows in place, so the comparison below sees the normalized values.
    sense_voice::apply_cmvn(rows, reference_array("sense_voice_neg_mean").values,
                            reference_array("sense_voice_inv_stddev").values);
    auto expected_rows = reference_array("sense_voice_lfr_cmvn");
    ASSERT_EQ(rows.shape(), expected_rows.shape);
    expect_close(rows.data(), expected_rows.values, kLogTolerance);
}

// Passing false for samples_normalized multiplies the samples by 32768 first. In the log domain
// that is the same shift for every band and frame, so the two outputs must differ by one constant.
TEST(SenseVoiceFeatures, SamplesAreScaledUnlessNormalized) {
    auto front_end = sense_voice::FbankFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    auto audio = reference_array("audio").values;
    // Frames past the leading silence, where no energy sits at the floor.
    std::vector<float> voiced(audio.begin() + 1600, audio.end());
    const auto scaled = front_end->compute(voiced, false);
    const auto unscaled = front_end->compute(voiced, true);
    ASSERT_EQ(scaled.shape(), unscaled.shape());
    // 2 * ln(32768) is about 20.79. A value held at the energy floor would not move by this
    // amount, which is why the silent start is cut off.
    const float offset = 2.0f * std::log(32768.0f);  // energies grow with the square of the scale
    for (std::size_t i = 0; i < scaled.data().size(); ++i)
        ASSERT_NEAR(scaled.data()[i] - unscaled.data()[i], offset, 1e-3f) << i;
}

TEST(SenseVoiceFeatures, FrameAndRowCounts) {
    auto front_end = sense_voice::FbankFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    struct Case {
        std::size_t samples;
        std::int64_t frames;
        std::int64_t rows;  // m = 7, n = 6
    };
    // From 400 samples on there are 1 + (samples - 400) / 160 frames, rounded down: 559 gives 1
    // and 560 gives 2. From 7 frames on there are 1 + (frames - 7) / 6 rows, so 1360 samples give
    // 7 frames and 1 row, and 2320 give 13 frames and 2 rows. Frames left over at the end make no
    // row of their own, as with the 12 frames of 2319 samples.
    const Case cases[] = {{0, 0, 0}, {399, 0, 0}, {400, 1, 0}, {559, 1, 0}, {560, 2, 0},
                          {1359, 6, 0}, {1360, 7, 1}, {2319, 12, 1}, {2320, 13, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto fbank = front_end->compute(std::vector<float>(c.samples, 0.0f), false);
        // Input too short for a frame still yields a two-dimensional result with 80 columns, so
        // stack_lfr can take it without a special case.
        EXPECT_EQ(fbank.shape(), (Shape{c.frames, 80}));
        const auto rows = sense_voice::stack_lfr(fbank, 7, 6);
        // A row is 7 frames of 80 bands, 560 values.
        EXPECT_EQ(rows.shape(), (Shape{c.rows, 560}));
    }
}

TEST(SenseVoiceFeatures, SilenceSitsAtTheEnergyFloor) {
    auto front_end = sense_voice::FbankFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    // 400 samples are exactly one frame, and ln(1e-10) is about -23.03.
    const auto fbank = front_end->compute(std::vector<float>(400, 0.0f), false);
    for (float x : fbank.data()) EXPECT_FLOAT_EQ(x, std::log(1e-10f));
}

TEST(SenseVoiceFeatures, LfrRowsJoinConsecutiveFramesInOrder) {
    Tensor<float> fbank({9, 2});
    // Frame f holds the values 2f and 2f + 1, so each value tells which frame and column it came
    // from.
    for (std::size_t i = 0; i < fbank.data().size(); ++i) fbank.data()[i] = static_cast<float>(i);
    const auto rows = sense_voice::stack_lfr(fbank, 3, 2);  // frames 0-2, 2-4, 4-6, 6-8
    ASSERT_EQ(rows.shape(), (Shape{4, 6}));
    // Row 1 starts at frame 2 and joins frames 2, 3 and 4, hence 4 to 9. The last row ends with
    // frame 8, whose second value is 17.
    EXPECT_EQ(std::vector<float>(rows.data().begin() + 6, rows.data().begin() + 12),
              (std::vector<float>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rows.data().back(), 17.0f);
}

TEST(GigaAMFeatures, FilterbankMatchesTheReference) {
    auto front_end = gigaam::LogMelFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    auto expected = reference_array("gigaam_filters");
    ASSERT_EQ(expected.shape, (std::vector<std::int64_t>{64, 161}));
    // mel_filters() is one flat span, compared in the reference's order of 64 bands by 161 bins
    // (320 / 2 + 1).
    expect_close(front_end->mel_filters(), expected.values, kWeightTolerance);
}

TEST(GigaAMFeatures, LogMelMatchesTheReference) {
    auto front_end = gigaam::LogMelFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    const auto mel = front_end->compute(reference_array("audio").values);
    auto expected = reference_array("gigaam_log_mel");
    // The layout is bands by frames, the reverse of the SenseVoice features, so the shape check
    // also catches a transposed result.
    ASSERT_EQ(mel.shape(), expected.shape);
    expect_close(mel.data(), expected.values, kLogTolerance);
}

TEST(GigaAMFeatures, FrameCountsAndClamps) {
    auto front_end = gigaam::LogMelFrontEnd::create();
    ASSERT_TRUE(front_end.ok());
    // A frame takes 320 samples and the next starts 160 later: 319 samples give no frame, 320 give
    // one and 480 give 1 + (480 - 320) / 160 = 2. The 64 bands stay in the shape even without
    // frames.
    EXPECT_EQ(front_end->compute(std::vector<float>(319, 0.1f)).shape(), (Shape{64, 0}));
    EXPECT_EQ(front_end->compute(std::vector<float>(320, 0.1f)).shape(), (Shape{64, 1}));
    EXPECT_EQ(front_end->compute(std::vector<float>(480, 0.1f)).shape(), (Shape{64, 2}));

    // Zero energy becomes ln(1e-9); energy past 1e9 is clamped there before the log.
    const auto silent = front_end->compute(std::vector<float>(320, 0.0f));
    for (float x : silent.data()) EXPECT_FLOAT_EQ(x, std::log(1e-9f));
    // A 1000 Hz tone at 16000 samples per second makes exactly 20 cycles in 320 samples, so its
    // energy gathers around bin 20. Without a window that bin would hold (1e5 * 160)^2 = 2.56e14,
    // far beyond the upper limit.
    std::vector<float> loud(320);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = 1e5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 16000.0f);
    const auto clamped = front_end->compute(loud);
    // Only bands near the tone reach the limit, so the largest value is checked; without the clamp
    // it would lie above ln(1e9), about 20.72.
    const float top = *std::max_element(clamped.data().begin(), clamped.data().end());
    EXPECT_FLOAT_EQ(top, std::log(1e9f));
}

}  // namespace
}  // namespace tarsel
