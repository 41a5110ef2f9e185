/*
 * Checks that AudioConverter turns files, sample vectors and multichannel buffers into mono floats
 * at the target rate, 16 kHz unless another is given. File tests build their input in a temporary
 * folder and compare the result with a direct decode or with a 16 kHz mono reference. Memory tests
 * use small buffers whose mixed and resampled values can be worked out by hand. Captured log lines
 * show which path an input took, which works just with the converter's debug argument set to true.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "kestrowave/audio/audio_converter.hpp"
#include "media/audio_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrowave::AudioConverter;
using kestrowave::AudioConverterError;
using kestrowave::AudioFormat;
using kestrowave::CommonFormat;
using kestrowave::PcmBuffer;
using sorvi::testing::TempDir;

AudioFormat format(double rate, std::uint32_t channels) { return AudioFormat{CommonFormat::float32, rate, channels, false}; }

// The first channel sets the capacity, so there must be at least one channel and none may be
// longer than the first. Samples are copied per channel, and setFrameLength then states how many
// frames are in use.
PcmBuffer buffer_of(double rate, const std::vector<std::vector<float>>& channels) {
    const auto frames = channels.front().size();
    auto b = PcmBuffer::make(format(rate, static_cast<std::uint32_t>(channels.size())), frames);
    EXPECT_TRUE(b);
    for (std::uint32_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), b->channel(c));
    b->setFrameLength(static_cast<std::uint32_t>(frames));
    return *b;
}

// Reads the file's samples with no conversion, as the yardstick for the exact comparison below.
// The loop ends at an empty block, which marks the end, and also at a read error, so a broken file
// gives a shorter result.
std::vector<float> decode_all(const std::filesystem::path& file) {
    auto reader = sorvi::media::AudioFileReader::open(file);
    EXPECT_TRUE(reader.ok());
    std::vector<float> out;
    while (true) {
        auto block = reader->read_block();
        if (!block.ok() || !block->has_value()) break;
        out.insert(out.end(), (*block)->samples.begin(), (*block)->samples.end());
    }
    return out;
}

// Normalised correlation at the best lag within ±`max_lag` samples.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
    // The sums cover just the samples where both signals overlap at a given lag, so a shift does
    // not lower the score by itself, and dividing by the energies makes it independent of
    // loudness. Identical shapes give 1; the result stays at -1 if no lag has energy in both
    // signals.
    double best = -1;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + lag;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size())) continue;
            ab += a[i] * b[static_cast<std::size_t>(j)];
            aa += a[i] * a[i];
            bb += b[static_cast<std::size_t>(j)] * b[static_cast<std::size_t>(j)];
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

TEST(AudioConverterErrors, DescriptionsKeepTheirTexts) {
    using C = AudioConverterError::Case;
    // A conversion failure without a message falls back to "Unknown error", and the status number
    // appears in the text of the copy failure.
    const std::pair<AudioConverterError, const char*> cases[] = {
        {{C::conversionFailed, "bad input", 0}, "Audio conversion failed: bad input"},
        {{C::conversionFailed, std::nullopt, 0}, "Audio conversion failed: Unknown error"},
        {{C::sampleBufferCopyFailed, std::nullopt, -12731}, "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {{C::failedToCreateConverter, std::nullopt, 0}, "Failed to create audio converter"},
        {{C::failedToCreateBuffer, std::nullopt, 0}, "Failed to create conversion buffer"},
        {{C::sampleBufferFormatMissing, std::nullopt, 0}, "Sample buffer is missing a valid audio format description."},
        {{C::failedToCreateSourceFormat, std::nullopt, 0},
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
}

TEST(AudioConverterFiles, SixteenKilohertzMonoComesBackExactly) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    auto wav = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 16000, 1, 2.0);
    ASSERT_TRUE(wav);
    sorvi::testing::LogCapture logs;
    // Debug output is on so that the missing log line means something: with it off, the converter
    // would write nothing on any path.
    auto samples = AudioConverter(std::nullopt, true).resampleAudioFile(*wav);
    ASSERT_TRUE(samples.ok()) << kestrowave::describe(samples.error());
    // Exact float equality holds because a file already in the target format skips resampling; the
    // slightest filtering would break it.
    EXPECT_EQ(*samples, decode_all(*wav));
    EXPECT_FALSE(logs.contains("Audio conversion: "));  // no converter on this path
}

TEST(AudioConverterFiles, SpeechInOtherFormatsMatchesTheSixteenKilohertzMonoVersion) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    TempDir dir;
    const auto& formats = sorvi::testing::speech_formats();
    // The reference must itself be 16 kHz mono WAV, so that the other formats are measured against
    // speech that was neither resampled nor mixed.
    const auto reference_format = std::find_if(formats.begin(), formats.end(), [](const auto& f) {
        return f.rate == 16000 && f.channels == 1 && f.name.ends_with(".wav");
    });
    ASSERT_NE(reference_format, formats.end());
    auto reference_file = sorvi::testing::make_speech_file(dir.path(), *reference_format, "hello world");
    ASSERT_TRUE(reference_file);
    const auto reference = AudioConverter().resampleAudioFile(*reference_file);
    ASSERT_TRUE(reference.ok());

    const sorvi::testing::AudioFormatCase extra[] = {
        {"stereo44.wav", "-ar 44100 -ac 2 -c:a pcm_s16le", 44100, 2},
        {"stereo44.flac", "-ar 44100 -ac 2 -c:a flac", 44100, 2},
        {"mono48.mp3", "-ar 48000 -ac 1 -c:a libmp3lame -b:a 128k", 48000, 1},
    };
    int converted = 0;
    for (const auto& f : extra) {
        SCOPED_TRACE(f.name);
        auto file = sorvi::testing::make_speech_file(dir.path(), f, "hello world");
        if (!file) continue;  // an encoder the local ffmpeg lacks
        ++converted;
        auto samples = AudioConverter().resampleAudioFile(*file);
        ASSERT_TRUE(samples.ok()) << kestrowave::describe(samples.error());
        // Same length give or take the codec's padding, and the same waveform.
        EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(reference->size()), 1200.0);
        // The lag range of 1200 samples, 75 ms at 16 kHz, absorbs a codec's leading padding, and
        // 0.9 leaves room for lossy coding while still rejecting different or badly resampled
        // audio.
        EXPECT_GT(best_correlation(*reference, *samples, 1200), 0.9);
    }
    // Missing encoders are skipped above, so without this count the test could pass having
    // compared nothing.
    EXPECT_GE(converted, 2);  // WAV and FLAC at least
}

// No samples is a success at this level. Refusing audio that is too short is left to AsrManager,
// whose own tests use an empty clip.
TEST(AudioConverterFiles, EmptyFileGivesNoSamples) {
    TempDir dir;
    auto samples = AudioConverter().resampleAudioFile(sorvi::testing::make_empty_wav(dir.path(), "empty.wav"));
    ASSERT_TRUE(samples.ok());
    EXPECT_TRUE(samples->empty());
}

TEST(AudioConverterFiles, ReaderErrorsPassUpUnchanged) {
    TempDir dir;
    // Starts like a WAV file but has no valid structure, so it passes an existence check and fails
    // in the reader. Both files must give the reader's own error type in the result, not one
    // wrapped as a converter error.
    sorvi::testing::write_file(dir / "text.wav", "RIFF but not really a wave file");
    for (const auto& file : {dir / "missing.wav", dir / "text.wav"}) {
        auto samples = AudioConverter().resampleAudioFile(file.string());
        ASSERT_FALSE(samples.ok());
        EXPECT_TRUE(std::holds_alternative<sorvi::media::MediaError>(samples.error()));
        EXPECT_FALSE(kestrowave::describe(samples.error()).empty());
    }
}

TEST(AudioConverterMemory, ResampleKeepsEmptyAndSameRateInput) {
    AudioConverter converter;
    const std::vector<float> input{0.5f, -0.25f, 0.125f};
    EXPECT_EQ(*converter.resample(input, 16000), input);
    EXPECT_TRUE(converter.resample({}, 44100)->empty());

    // 1 s at 48 kHz becomes 1 s at 16 kHz with the tone intact.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * M_PI * 440.0 * i / 48000.0);
    auto out = converter.resample(tone, 48000);
    ASSERT_TRUE(out.ok());
    EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 2.0);
    // The first and last 2000 samples are left out because a resampling filter lacks neighbours at
    // the ends. The comparison is by position, so it catches delay as well as distortion: a shift
    // of one sample changes a 440 Hz phase by about 0.17, far above the 1e-3 tolerance.
    for (std::size_t i = 2000; i < 14000; ++i) ASSERT_NEAR((*out)[i], std::sin(2 * M_PI * 440.0 * i / 16000.0), 1e-3) << i;
}

TEST(AudioConverterMemory, SizesBeyondThirtyTwoBitsFailWithBufferError) {
    // 2^32 is the first frame count that no longer fits 32 bits. The resample below asks for 10 *
    // 16000 / 1e-6 frames and must be refused before the size is cut down to a small number that
    // looks valid.
    EXPECT_FALSE(PcmBuffer::make(format(16000, 1), std::uint64_t{1} << 32));
    auto out = AudioConverter().resample(std::vector<float>(10, 0.1f), 1e-6);  // 1.6e11 output frames
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, AudioConverterError::Case::failedToCreateBuffer);
}

TEST(AudioConverterMemory, BufferChannelCases) {
    sorvi::testing::LogCapture logs;
    AudioConverter converter(std::nullopt, true);
    // c is the mean of a and b, so mixing two or three of these channels gives the same expected
    // values: (1 + 3) / 2 = 2 and (1 + 3 + 2) / 3 = 2.
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{3, 4, 5, 6, 7, 8}, c{2, 3, 4, 5, 6, 7};

    // Target format: the first channel as it is.
    EXPECT_EQ(*converter.resampleBuffer(buffer_of(16000, {a})), a);
    // Two channels at the target rate: their mean, no resampling.
    EXPECT_EQ(*converter.resampleBuffer(buffer_of(16000, {a, b})), (std::vector<float>{2, 3, 4, 5, 6, 7}));
    // Three channels at the target rate: the mean, unchanged length.
    EXPECT_EQ(*converter.resampleBuffer(buffer_of(16000, {a, b, c})), (std::vector<float>{2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(logs.contains("Manual resampling: 3 channels → mono, 16000.0Hz → 16000.0Hz"));

    // Six channels at 48 kHz: the mean, then every third sample (floor(n / 3) of them).
    std::vector<std::vector<float>> six(6, std::vector<float>(10));
    // Channel values 6i to 6i + 5 average to 6i + 2.5. Frames 0, 3 and 6 are taken, giving 2.5,
    // 20.5 and 38.5. Ten frames give floor(10 / 3) = 3 samples, so frame 9 is dropped.
    for (int ch = 0; ch < 6; ++ch)
        for (int i = 0; i < 10; ++i) six[ch][i] = static_cast<float>(i * 6 + ch);
    auto out = converter.resampleBuffer(buffer_of(48000, six));
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ((*out)[i], static_cast<float>(3 * i * 6) + 2.5f);
    EXPECT_TRUE(logs.contains("Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"));

    // Three channels at 8 kHz: 2n samples, linear in between, the last two copy the last frame.
    auto up = converter.resampleBuffer(buffer_of(8000, {{0, 2, 4}, {0, 2, 4}, {0, 2, 4}}));
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(*up, (std::vector<float>{0, 1, 2, 3, 4, 4}));

    // A buffer without float channel data cannot be mixed.
    auto ints = PcmBuffer::make(AudioFormat{CommonFormat::int16, 48000, 4, false}, 16);
    ASSERT_TRUE(ints);
    // The buffer holds 16 valid frames, so the refusal is due to the sample type and not to empty
    // input.
    ints->setFrameLength(16);
    auto refused = converter.resampleBuffer(*ints);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, AudioConverterError::Case::failedToCreateBuffer);
}

TEST(AudioConverterMemory, DebugOffWritesNothing) {
    sorvi::testing::LogCapture logs;
    AudioConverter converter;
    std::vector<float> tone(4410, 0.25f);
    ASSERT_TRUE(converter.resample(tone, 44100).ok());
    // The first call covers plain resampling and this one the three-channel mix, since the two
    // write different messages.
    ASSERT_TRUE(converter.resampleBuffer(buffer_of(48000, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}})).ok());
    for (const auto& r : logs.records()) EXPECT_NE(r.target, "kestrowave::AudioConverter") << r.message;

    // A counter-check on the same capture: the message does arrive once debug is on, so the
    // silence above is not a capture that records nothing.
    AudioConverter verbose(std::nullopt, true);
    ASSERT_TRUE(verbose.resample(tone, 44100).ok());
    EXPECT_TRUE(logs.contains("Audio conversion: 4410 samples → "));
}

TEST(AudioConverterMemory, TargetFormatFromRate) {
    EXPECT_EQ(AudioConverter().targetFormat(), format(16000, 1));
    EXPECT_EQ(AudioConverter(8000.0, false).targetFormat(), format(8000, 1));
    // Half the rate gives half the samples, 16000 to 8000. The margin of 2 allows for rounding at
    // the ends of the resampled signal.
    auto out = AudioConverter(8000.0, false).resample(std::vector<float>(16000, 0.0f), 16000);
    ASSERT_TRUE(out.ok());
    EXPECT_NEAR(static_cast<double>(out->size()), 8000.0, 2.0);
}

}  // namespace
