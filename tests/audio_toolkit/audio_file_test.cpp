/*
 * Checks that audio files of several formats, rates and channel counts load as mono samples at 16
 * kHz, and that bad, oversized or misdescribed files end in an error text or a short result. Most
 * tests create a file in a temporary directory, pass it to load_audio_file and compare the sample
 * count, the error and the captured log lines. The resampler is also called directly, to pin how
 * it treats a last partial chunk. The tests on the fuzz corpus read stored files and need no
 * external tools.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/audio_file.hpp"
#include "kestrowave/audio/audio_converter.hpp"
#include "support/audio_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using sorvi::audio_toolkit::load_audio_file;
using sorvi::audio_toolkit::resample_audio;
using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;

// Skips its tests when the tools that make the sample files are absent. The plain TEST cases in
// this file do not use the fixture and run regardless.
class AudioFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    }
    TempDir dir;
};

TEST_F(AudioFileTest, EveryFormatBecomesMono16k) {
    // The first format sets the expected length and the others must agree within 0.12 s, 1920
    // samples at 16 kHz, which leaves room for the padding that lossy codecs add.
    std::optional<double> reference;
    for (const auto& format : sorvi::testing::speech_formats()) {
        SCOPED_TRACE(format.name);
        const auto path = sorvi::testing::make_speech_file(dir.path(), format);
        ASSERT_TRUE(path);
        LogCapture logs;
        auto samples = load_audio_file(*path);
        ASSERT_TRUE(samples.ok()) << samples.error();
        const double seconds = double(samples->size()) / 16000.0;
        if (!reference) reference = seconds;
        EXPECT_NEAR(seconds, *reference, 0.12);
        EXPECT_TRUE(logs.contains("Loading audio file: " + path->string()));
        EXPECT_TRUE(logs.contains("Hz (" + std::to_string(format.channels) + " channels)"));
        // Compares two booleans, so the line must appear for other rates and must be absent at
        // 16000 Hz.
        EXPECT_EQ(logs.contains("Resampling from " + std::to_string(format.rate) + " Hz to 16000 Hz"), format.rate != 16000);
        EXPECT_TRUE(logs.contains("Audio file loaded: " + std::to_string(samples->size()) + " samples at 16kHz"));
        // The module's own lines; the decoder's notes go under the media layer's target.
        for (const auto& r : logs.records()) {
            if (r.target != "sorvi_media::ffmpeg") {
                EXPECT_EQ(r.target, "sorvi_app_lib::audio_toolkit::audio::utils");
            }
        }
    }
}

TEST_F(AudioFileTest, SixteenKilohertzMonoIsNotResampled) {
    const auto tone = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 16000, 1, 0.5);
    ASSERT_TRUE(tone);
    LogCapture logs;
    auto samples = load_audio_file(*tone);
    ASSERT_TRUE(samples.ok());
    // 0.5 s at 16000 Hz is 8000 samples, and the exact count shows that nothing was added or cut.
    EXPECT_EQ(samples->size(), 8000u);
    EXPECT_TRUE(logs.contains("Decoded 8000 samples at 16000 Hz (1 channels)"));
    EXPECT_TRUE(logs.contains("Audio file loaded: 8000 samples at 16kHz"));
    EXPECT_FALSE(logs.contains("Resampling"));
}

TEST_F(AudioFileTest, OneSecondOfStereoAt44k) {
    const auto tone = sorvi::testing::make_tone_wav(dir.path(), "stereo.wav", 44100, 2, 1.0);
    ASSERT_TRUE(tone);
    LogCapture logs;
    auto samples = load_audio_file(*tone);
    ASSERT_TRUE(samples.ok());
    // The logged count is per channel: one second of stereo holds 88200 values but is reported as
    // 44100.
    EXPECT_TRUE(logs.contains("Decoded 44100 samples at 44100 Hz (2 channels)"));
    EXPECT_TRUE(logs.contains("Resampling from 44100 Hz to 16000 Hz"));

    // 43 whole chunks, then a tail of 68 samples of which at most 68 * 16000 / 44100 = 24 count.
    std::vector<float> mono(44100, 0.25f);
    // 43 * 1024 = 44032 samples, so this call has no tail, and the difference from the full input
    // is the tail's share alone.
    auto whole = resample_audio(std::span<const float>(mono).first(43 * 1024), 44100);
    auto all = resample_audio(mono, 44100);
    ASSERT_TRUE(whole.ok() && all.ok());
    // The sizes are unsigned, so a full result shorter than the partial one would wrap to a huge
    // number and fail here too.
    EXPECT_LE(all->size() - whole->size(), 24u);
    // A constant level and the decoded tone give equal lengths, as the output size depends on the
    // input's length and not its content.
    EXPECT_EQ(all->size(), samples->size());
    EXPECT_GT(all->size(), 15000u);
}

TEST(ResampleAudio, ChunkRules) {
    // Fewer than 1024 samples: only the tail's own share of the output, never the padding's.
    std::vector<float> short_input(100, 0.5f);
    auto out = resample_audio(short_input, 48000);
    ASSERT_TRUE(out.ok());
    // 100 * 16000 / 48000 is 33 in whole numbers, while a full padded chunk of 1024 would give
    // about 341.
    EXPECT_LE(out->size(), 100u * 16000 / 48000);
    EXPECT_TRUE(resample_audio({}, 44100)->empty());

    auto zero = resample_audio(short_input, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error(), "Failed to create resampler");

    // A steady level survives the rate change.
    std::vector<float> level(48000, 0.5f);
    auto resampled = resample_audio(level, 48000);
    ASSERT_TRUE(resampled.ok());
    // Makes sure that the index used next lies well inside the signal, away from the resampler's
    // edges.
    ASSERT_GT(resampled->size(), 8000u);
    EXPECT_NEAR((*resampled)[resampled->size() / 2], 0.5f, 0.01f);
}

TEST_F(AudioFileTest, BadFilesGiveTheirTexts) {
    sorvi::testing::write_file(dir / "text.wav", "just words\n");
    // A valid header without samples is no error: it loads as an empty result, unlike the two
    // cases below, which fail at opening and at probing.
    const auto empty = sorvi::testing::make_empty_wav(dir.path(), "empty.wav");
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir / "missing.wav", "Failed to open audio file: " + (dir / "missing.wav").string()},
        {dir / "text.wav", "Failed to probe audio format"},
    };
    for (const auto& c : cases) {
        auto samples = load_audio_file(c.path);
        ASSERT_FALSE(samples.ok());
        EXPECT_EQ(samples.error(), c.error);
    }
    auto none = load_audio_file(empty);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Ten minutes of 8 kHz silence in 9 KB of FLAC (fuzz/corpus/audio_file/regression-silence-bomb,
// frames of 65535 constant samples): such files expand about 20 000 times. The length is counted
// as blocks are decoded, so a file past the limit is refused there, before its audio is held.
TEST(AudioFileLimit, LengthIsCountedWhileDecoding) {
    const auto bomb = std::filesystem::path(SORVI_SOURCE_DIR) / "fuzz/corpus/audio_file/regression-silence-bomb";
    struct Case {
        std::uint32_t max_seconds;
        const char* error;  // nullptr: decoded whole
    };
    // The limit of 599 s is one second below the file's ten minutes, so it is passed only near the
    // end; 60 s also checks the wording for whole minutes.
    const Case cases[] = {
        {60, "Audio file is longer than 1 minute"},
        {599, "Audio file is longer than 599 seconds"},
        {7200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_seconds);
        LogCapture logs;
        auto samples = load_audio_file(bomb, c.max_seconds);
        if (c.error) {
            ASSERT_FALSE(samples.ok());
            EXPECT_EQ(samples.error(), c.error);
            // The closing log line belongs to a completed load and must not appear for a refused
            // file.
            EXPECT_FALSE(logs.contains("Audio file loaded"));
        } else {
            ASSERT_TRUE(samples.ok()) << samples.error();
            // 600 s at 16 kHz is 9,600,000 samples, give or take one second.
            EXPECT_NEAR(double(samples->size()), 600.0 * 16000, 16000);
        }
    }
}

// Files the fuzz runs found (fuzz/corpus/audio_file/regression-*): a few bytes whose container
// states an absurd length. Both file readers decode what is there instead of sizing a buffer
// from the claim.
TEST(AudioFileRegressions, ClaimedLengthSizesNothing) {
    const std::filesystem::path corpus = std::filesystem::path(SORVI_SOURCE_DIR) / "fuzz/corpus/audio_file";
    // Counts the files tried, so that a moved or renamed corpus fails the test instead of passing
    // with nothing checked.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.path().filename().string().starts_with("regression-")) continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        // The results are discarded on purpose: an error is as acceptable as samples, and only an
        // exception fails the test.
        EXPECT_NO_THROW((void)load_audio_file(entry.path()));
        EXPECT_NO_THROW((void)kestrowave::AudioConverter().resampleAudioFile(entry.path()));
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
