/*
 * Decodes generated audio files through AudioFileReader and checks the samples, rates, frame
 * counts and error kinds it reports. Most tests make a file in the fixture's temporary directory,
 * open it, then pull blocks through decode_all until the reader signals its end. Expected values
 * come from libsndfile, from the length and rate asked of the generator, or from limits on
 * loudness. The refusal tests stop at open and compare the error kind, which tells an unopenable
 * path from unusable content and from a container without audio. The probe_hint test stands
 * outside the fixture, so it runs even where the audio tools are missing.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/audio_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using sorvi::media::AudioBlock;
using sorvi::media::AudioFileReader;
using sorvi::media::ErrorKind;
using sorvi::testing::TempDir;

struct Decoded {
    std::vector<float> samples;  // interleaved
    std::uint32_t channels = 0;
};

// A read has three outcomes: an error, an empty optional at the end of the stream, or a block. An
// error is recorded as a test failure and ends the loop too, so the caller still gets what was
// decoded up to then.
Decoded decode_all(AudioFileReader& reader) {
    Decoded out;
    for (;;) {
        auto block = reader.read_block();
        EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error().message);
        if (!block.ok() || !block->has_value()) break;
        const AudioBlock& b = **block;
        // An empty block would be a second way of saying "no more data"; the end is told only by
        // the empty optional.
        EXPECT_FALSE(b.samples.empty());
        out.channels = b.channels;
        out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
    }
    return out;
}

// Widening to double before the multiplication keeps the sum precise over long files. Empty input
// gives 0 instead of a division by zero, so a loudness check on it fails plainly.
double rms(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

class AudioReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all. GoogleTest builds a new
        // fixture for each test, so the directory below is not shared between tests.
        if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    }
    TempDir dir;
};

// Every format a user may pick decodes to speech of about the same length at its own rate.
TEST_F(AudioReaderTest, EveryGeneratedFormatDecodes) {
    double reference_seconds = 0;
    for (const auto& format : sorvi::testing::speech_formats()) {
        SCOPED_TRACE(format.name);
        const auto path = sorvi::testing::make_speech_file(dir.path(), format);
        ASSERT_TRUE(path);
        auto reader = AudioFileReader::open(*path);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(reader->sample_rate(), format.rate);
        EXPECT_EQ(reader->channels(), format.channels);
        const Decoded decoded = decode_all(*reader);
        EXPECT_EQ(decoded.channels, format.channels);
        // Samples are interleaved, so a frame is one sample per channel: 32000 stereo samples are
        // 16000 frames, which at 16000 Hz is one second.
        const double frames = double(decoded.samples.size()) / format.channels;
        EXPECT_EQ(reader->position_frames(), static_cast<std::uint64_t>(frames));
        const double seconds = frames / format.rate;
        // The first format in the list sets the length that the later ones are compared with; 0
        // means not set yet.
        if (reference_seconds == 0) reference_seconds = seconds;
        // Lossy codecs add a frame or two of priming and padding, no more.
        EXPECT_NEAR(seconds, reference_seconds, 0.1);
        // The lower bound rules out a decoder that returns the right number of silent samples; the
        // upper one catches samples left at integer scale.
        EXPECT_GT(rms(decoded.samples), 0.01);
        EXPECT_LE(rms(decoded.samples), 1.0);
    }
    // Also fails when the list of formats is empty, because the reference then stays 0.
    EXPECT_GT(reference_seconds, 0.5);
}

// 16-bit PCM comes out as the same values scaled to [-1, 1) as libsndfile reads them.
TEST_F(AudioReaderTest, PcmSamplesMatchTheFile) {
    const auto path = sorvi::testing::make_speech_file(dir.path(), sorvi::testing::speech_formats()[0]);
    ASSERT_TRUE(path);
    SF_INFO info{};
    SNDFILE* file = sf_open(path->c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    // One float per frame is enough only for a mono file: sf_readf_float counts in frames and
    // writes frames times channels values.
    std::vector<float> expected(static_cast<std::size_t>(info.frames));
    // With normalisation on, libsndfile divides 16-bit values by 32768, so 16384 reads as 0.5.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    ASSERT_EQ(sf_readf_float(file, expected.data(), info.frames), info.frames);
    sf_close(file);

    auto reader = AudioFileReader::open(*path);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->length_frames(), std::optional<std::uint64_t>(expected.size()));
    const Decoded decoded = decode_all(*reader);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the same
    // counter.
    ASSERT_EQ(decoded.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(decoded.samples[i], expected[i]) << i;
}

TEST_F(AudioReaderTest, StereoStaysInterleaved) {
    // Left channel a tone, right channel silence: every odd sample is zero.
    const auto out = dir / "left.wav";
    // PCM is lossless, so the muted channel stays exactly zero; a lossy codec could leave noise
    // there. Half a second at 8000 Hz is 4000 frames, hence 8000 samples for two channels.
    ASSERT_TRUE(sorvi::testing::run_ffmpeg("-f lavfi", "sine=frequency=300:sample_rate=8000:duration=0.5",
                                           "-af 'pan=stereo|c0=c0|c1=0*c0' -c:a pcm_s16le", out));
    auto reader = AudioFileReader::open(out);
    ASSERT_TRUE(reader.ok());
    const Decoded decoded = decode_all(*reader);
    ASSERT_EQ(decoded.channels, 2u);
    ASSERT_EQ(decoded.samples.size(), 8000u);
    double left = 0, right = 0;
    for (std::size_t i = 0; i + 1 < decoded.samples.size(); i += 2) {
        left += std::abs(decoded.samples[i]);
        right += std::abs(decoded.samples[i + 1]);
    }
    // Over 4000 left samples a sum of 100 is a mean level of 0.025. Absolute values are summed so
    // that the two halves of the wave do not cancel out.
    EXPECT_GT(left, 100.0);
    EXPECT_EQ(right, 0.0);
}

// A header without audio is a valid file: open succeeds with the rate from the header, and the
// first read is a normal end, not an error.
TEST_F(AudioReaderTest, WavWithoutFramesEndsAtOnce) {
    const auto path = sorvi::testing::make_empty_wav(dir.path(), "empty.wav");
    auto reader = AudioFileReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->sample_rate(), 16000u);
    auto block = reader->read_block();
    ASSERT_TRUE(block.ok());
    EXPECT_FALSE(block->has_value());
    EXPECT_EQ(reader->position_frames(), 0u);
}

// Files that must not decode, each with the stage that refuses it.
TEST_F(AudioReaderTest, RefusedInputs) {
    // The name promises WAV but the content is text, so the refusal has to come from probing the
    // bytes and not from the extension.
    sorvi::testing::write_file(dir / "notes.wav", "this is a text file, not audio\n");
    // Playlist and concat formats would make the decoder open other paths or URLs.
    sorvi::testing::write_file(dir / "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/hostname\n");
    sorvi::testing::write_file(dir / "list.ffconcat", "ffconcat version 1.0\nfile /etc/hostname\n");
    std::filesystem::create_directories(dir / "folder.wav");
    const std::filesystem::path image = dir / "still.png";
    // The image case is added only if ffmpeg could write the file; otherwise the missing path
    // would be refused as Open and not as Probe.
    const bool have_image = sorvi::testing::run_ffmpeg("-f lavfi", "color=c=red:s=8x8:d=0.1", "-frames:v 1", image);

    struct Case {
        std::filesystem::path path;
        ErrorKind kind;
    };
    std::vector<Case> cases = {
        {dir / "missing.mp3", ErrorKind::Open},
        {dir / "folder.wav", ErrorKind::Open},
        {dir / "notes.wav", ErrorKind::Probe},
        {dir / "list.m3u8", ErrorKind::Probe},
        {dir / "list.ffconcat", ErrorKind::Probe},
    };
    if (have_image) cases.push_back({image, ErrorKind::Probe});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto reader = AudioFileReader::open(c.path);
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(reader.error().kind, c.kind) << reader.error().message;
    }
}

// The container itself is readable, so the refusal comes later than Probe: streams are found, but
// none of them is audio.
TEST_F(AudioReaderTest, VideoWithoutAudioHasNoTrack) {
    const auto path = dir / "silent.mp4";
    if (!sorvi::testing::run_ffmpeg("-f lavfi", "color=c=blue:s=16x16:d=0.2", "-c:v mpeg4", path))
        GTEST_SKIP() << "no video encoder";
    auto reader = AudioFileReader::open(path);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind, ErrorKind::NoTrack);
}

// A name whose bytes are not UTF-8 is still only a file name.
TEST_F(AudioReaderTest, NameWithInvalidUtf8Decodes) {
    const auto tone = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 16000, 1, 0.25);
    ASSERT_TRUE(tone);
    // The extension holds a bad byte as well, the same one probe_hint refuses in the last case
    // below, so opening must work without a usable hint. A quarter of a second at 16000 Hz mono
    // gives the 4000 samples.
    const std::filesystem::path odd = dir / std::string("b\xFF\xFE.w\xE9v");
    std::filesystem::copy_file(*tone, odd);
    auto reader = AudioFileReader::open(odd);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(decode_all(*reader).samples.size(), 4000u);
}

// The hint is the text after the last dot of the last path component, with its case kept. Dots in
// directory names do not count, and a leading dot, a trailing dot or bytes that are not UTF-8 give
// no hint.
TEST(AudioReaderHint, ExtensionRules) {
    using sorvi::media::probe_hint;
    EXPECT_EQ(probe_hint("/a/b/speech.MP3"), std::optional<std::string>("MP3"));
    EXPECT_EQ(probe_hint("/a/b.c/speech.tar.flac"), std::optional<std::string>("flac"));
    EXPECT_EQ(probe_hint("/a/b.c/speech"), std::nullopt);
    EXPECT_EQ(probe_hint("/a/.hidden"), std::nullopt);
    EXPECT_EQ(probe_hint("/a/name."), std::nullopt);
    EXPECT_EQ(probe_hint(std::string("/a/x.w\xE9v")), std::nullopt);
}

}  // namespace
