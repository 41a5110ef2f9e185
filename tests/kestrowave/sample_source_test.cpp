/*
 * Checks that in-memory and disk-backed sample sources copy ranges alike, and that the streaming
 * factory turns audio files into a disk-backed source of 16 kHz mono floats. One shared table of
 * copy cases runs against both sources through their common base type. The factory tests point
 * TMPDIR at a watched folder before calling the factory, then inspect the returned source, the log
 * text and the files in that folder. A successful result owns a temporary file until cleanup() is
 * called, so these tests end by counting what is left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>

#include "kestrowave/audio/sample_source.hpp"
#include "support/audio_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace {

using kestrowave::ArrayAudioSampleSource;
using kestrowave::DiskBackedAudioSampleSource;
using kestrowave::StreamingAudioSampleSource;
using kestrowave::StreamingAudioSourceFactory;
using sorvi::testing::TempDir;

// Sample i holds i + 1, so a value tells which position it came from and a copied sample is never
// zero.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

// TMPDIR for one test, so the factory's files land in a folder the test can watch.
struct ScopedTmpdir {
    // The variable is set through the env member, so the setting is tied to this object's lifetime
    // and the object must outlive the factory call.
    explicit ScopedTmpdir(const std::filesystem::path& dir) { env.set("TMPDIR", dir.string()); }
    sorvi::testing::ScopedEnv env;
};

// Counts direct children only. The empty braces become a default-constructed iterator, which marks
// the end of the listing; a folder that does not exist throws.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

struct CopyCase {
    const char* name;
    std::int64_t offset;
    std::int64_t count;
    std::int64_t expect_from;  // source position copied to buffer position 0; -1: nothing written
    std::int64_t expect_n;
};

// The copy contract, run against both sources over the same 50 samples.
void check_copy_contract(const StreamingAudioSampleSource& source) {
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_EQ(source.sampleCount(), 50);
    // Out-of-range requests are clipped, not refused. "near end" asks for 100 samples from 40 and
    // gets 50 - 40 = 10. "negative offset" moves the start to 0 but keeps the full count of 3,
    // without taking off the 5 positions before the start.
    const CopyCase cases[] = {
        {"middle", 10, 5, 10, 5},        {"whole", 0, 50, 0, 50},        {"near end", 40, 100, 40, 10},
        {"at end", 50, 10, -1, 0},       {"past end", 70, 10, -1, 0},    {"negative offset", -5, 3, 0, 3},
        {"zero count", 0, 0, -1, 0},     {"negative count", 0, -4, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ramp has no negative values, so -7 cannot be mistaken for a copied sample. The
        // buffer is as long as the largest count in the table, so even an unclipped copy would
        // stay inside it.
        std::vector<float> buffer(100, -7.0f);
        ASSERT_TRUE(source.copySamples(buffer.data(), c.offset, c.count).ok());
        for (std::int64_t i = 0; i < 100; ++i) {
            // Source position p holds p + 1: for "near end", buffer[0] must be 40 + 0 + 1 = 41.
            // Rows with expect_n 0 never reach this branch, so their -1 is not used.
            if (i < c.expect_n)
                EXPECT_EQ(buffer[i], static_cast<float>(c.expect_from + i + 1)) << i;
            else
                EXPECT_EQ(buffer[i], -7.0f) << i;  // untouched
        }
    }
}

TEST(SampleSources, CopyContractHoldsForBothSources) {
    ArrayAudioSampleSource array(ramp(50));
    check_copy_contract(array);

    TempDir dir;
    const auto samples = ramp(50);
    // The stream is a temporary that closes at the end of this statement, so all 200 bytes are in
    // the file before it is mapped.
    std::ofstream(dir / "raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    auto disk = DiskBackedAudioSampleSource::map(dir / "raw");
    ASSERT_TRUE(disk.ok()) << disk.error();
    check_copy_contract(*disk);

    // Copies share the mapping; cleanup deletes the file once and ignores a second call.
    const DiskBackedAudioSampleSource copy = *disk;
    copy.cleanup();
    EXPECT_FALSE(std::filesystem::exists(dir / "raw"));
    disk->cleanup();
    std::vector<float> buffer(3, 0.0f);
    // The file's name is gone by now, but a mapping keeps its contents readable until it is
    // unmapped. Positions 47 to 49 hold 48, 49 and 50.
    ASSERT_TRUE(disk->copySamples(buffer.data(), 47, 3).ok());
    EXPECT_EQ(buffer, (std::vector<float>{48, 49, 50}));
}

TEST(SampleSources, EmptyAndOddSizedFilesMapSafely) {
    TempDir dir;
    sorvi::testing::write_file(dir / "empty", "");
    auto empty = DiskBackedAudioSampleSource::map(dir / "empty");
    ASSERT_TRUE(empty.ok());
    // A zero-length mmap is an error on POSIX, yet an empty file must still give a working source
    // with no samples.
    EXPECT_EQ(empty->sampleCount(), 0);
    std::vector<float> buffer(4, 0.0f);
    ASSERT_TRUE(empty->copySamples(buffer.data(), 0, 4).ok());
    EXPECT_EQ(buffer, std::vector<float>(4, 0.0f));

    sorvi::testing::write_file(dir / "odd", std::string(10, '\0'));  // 2.5 samples
    auto odd = DiskBackedAudioSampleSource::map(dir / "odd");
    ASSERT_TRUE(odd.ok());
    // 10 bytes / 4 per float = 2 whole samples; the last 2 bytes are ignored.
    EXPECT_EQ(odd->sampleCount(), 2);

    std::filesystem::create_symlink(dir / "odd", dir / "link");
    EXPECT_FALSE(DiskBackedAudioSampleSource::map(dir / "link").ok());  // never through a link
}

TEST(StreamingFactory, OutputCapacityFollowsTheInputRate) {
    // These values match 16384 input frames scaled by the rate ratio and rounded up: 16384 * 16000
    // / 44100 = 5944.3, so 5945. The 384000 case would give 683 that way, but the result does not
    // go below 1024.
    EXPECT_EQ(StreamingAudioSourceFactory::outputCapacity(44100, 16000), 5945);
    EXPECT_EQ(StreamingAudioSourceFactory::outputCapacity(48000, 16000), 5462);
    EXPECT_EQ(StreamingAudioSourceFactory::outputCapacity(16000, 16000), 16384);
    EXPECT_EQ(StreamingAudioSourceFactory::outputCapacity(384000, 16000), 1024);
}

TEST(StreamingFactory, UuidsAreVersionFourAndDistinct) {
    // The fixed 4 is the version digit. 8, 9, A and B are the digits whose top two bits are 10,
    // the variant mark. Lowercase letters do not match.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const auto a = kestrowave::random_uuid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, kestrowave::random_uuid());
}

TEST(StreamingFactory, SixteenKilohertzMonoComesBackExactly) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "ffmpeg missing";
    // The input lives in dir and the factory writes to tmp, so counting entries in tmp sees none
    // of the test's own files.
    TempDir dir, tmp;
    ScopedTmpdir scoped(tmp.path());
    auto wav = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 16000, 1, 3.0);
    ASSERT_TRUE(wav);
    sorvi::testing::LogCapture logs;
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(*wav, 16000);
    ASSERT_TRUE(made.ok()) << made.error().errorDescription();
    auto& source = made->source;
    EXPECT_EQ(source.sampleCount(), 48000);
    EXPECT_GE(made->loadDuration, 0.0);

    const auto& file = source.fileURL();
    EXPECT_EQ(file.parent_path(), tmp.path());
    // 36 characters are 32 hex digits and 4 hyphens.
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("kestrowave-streaming-[0-9A-F-]{36}\\.raw")));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits; only the owner may read or write the audio.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 3 s * 16000 = 48000 floats of 4 bytes, with no room for a header.
    EXPECT_EQ(st.st_size, 48000 * 4);
    EXPECT_TRUE(logs.contains("Streaming conversion 16000.0Hz×1ch → 16000.0Hz×1ch"));
    EXPECT_TRUE(logs.contains("Streaming audio total samples=48000"));

    // The samples are the 16-bit ones scaled, untouched by any converter.
    std::vector<float> window(16000, 0.0f);
    ASSERT_TRUE(source.copySamples(window.data(), 100, 16000).ok());
    // Multiplying by a power of two is exact in floating point, so only whole multiples of 1/32768
    // pass. An interpolated or filtered sample would almost surely fall between them.
    for (float s : window) EXPECT_EQ(s * 32768.0f, std::round(s * 32768.0f));
    source.cleanup();
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(StreamingFactory, StereoAtCdRateBecomesMonoAtSixteenKilohertz) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir, tmp;
    ScopedTmpdir scoped(tmp.path());
    auto wav = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 44100, 2, 4.0);
    ASSERT_TRUE(wav);
    sorvi::testing::LogCapture logs;
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(*wav, 16000);
    ASSERT_TRUE(made.ok()) << made.error().errorDescription();
    // 4 s * 16000 = 64000; resampling may gain or lose a sample or two at the ends.
    EXPECT_NEAR(static_cast<double>(made->source.sampleCount()), 64000.0, 2.0);
    EXPECT_TRUE(logs.contains("Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch"));

    // Still a 440 Hz tone: count sign changes over one second in the middle.
    std::vector<float> second(16000, 0.0f);
    ASSERT_TRUE(made->source.copySamples(second.data(), 16000, 16000).ok());
    int crossings = 0;
    // Zero counts as positive, so a run such as -1, 0, 1 adds one crossing, not two. A sine
    // crosses twice per cycle, hence 2 * 440 = 880.
    for (std::size_t i = 1; i < second.size(); ++i) crossings += (second[i - 1] < 0) != (second[i] < 0);
    EXPECT_NEAR(crossings, 880, 4);
    made->source.cleanup();
}

TEST(StreamingFactory, EmptyFileGivesNoSamples) {
    TempDir dir, tmp;
    ScopedTmpdir scoped(tmp.path());
    const auto wav = sorvi::testing::make_empty_wav(dir.path(), "empty.wav");
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
    ASSERT_TRUE(made.ok()) << made.error().errorDescription();
    EXPECT_EQ(made->source.sampleCount(), 0);
    made->source.cleanup();
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(StreamingFactory, BadInputFailsWithAClearTextAndLeavesNoFile) {
    TempDir dir, tmp;
    ScopedTmpdir scoped(tmp.path());
    // The name ends in .wav, so the contents must decide that this is not audio.
    sorvi::testing::write_file(dir / "notes.wav", "this is not audio at all");
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* text;
    } cases[] = {
        {"missing", dir / "missing.wav", "Processing failed: Streaming audio source creation failed: The file couldn't be opened: "},
        {"not audio", dir / "notes.wav", "Processing failed: Streaming audio source creation failed: The file is not a supported audio file"},
        {"folder", dir.path(), "Processing failed: Streaming audio source creation failed: The file couldn't be opened: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the count of one failure line from including earlier
        // cases.
        sorvi::testing::LogCapture logs;
        auto made = StreamingAudioSourceFactory().makeDiskBackedSource(c.file, 16000);
        ASSERT_FALSE(made.ok());
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the text may vary.
        EXPECT_EQ(made.error().errorDescription().rfind(c.text, 0), 0u) << made.error().errorDescription();
        EXPECT_EQ(logs.find("Streaming audio source creation failed: ").size(), 1u);
    }
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(StreamingFactory, TruncatedAudioRemovesItsTemporaryFile) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir, tmp;
    ScopedTmpdir scoped(tmp.path());
    ASSERT_TRUE(sorvi::testing::run_ffmpeg("-f lavfi", "sine=frequency=300:duration=3", "-ar 44100 -c:a flac",
                                           dir / "tone.flac"));
    // Garbage in place of the second half of the stream.
    auto bytes = sorvi::testing::read_file(dir / "tone.flac");
    // The cast keeps the low byte. As 131 is odd, the pattern runs through all 256 byte values
    // before repeating, and is the same on each run.
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
    sorvi::testing::write_file(dir / "broken.flac", bytes);
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(dir / "broken.flac", 16000);
    // The decoder may skip what it cannot read; either way nothing is left behind on failure and
    // a success hands over exactly one file.
    if (made.ok()) {
        EXPECT_EQ(entries(tmp.path()), 1u);
        made->source.cleanup();
    } else {
        EXPECT_NE(made.error().errorDescription().find("Processing failed: "), std::string::npos);
    }
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(StreamingFactory, UnwritableTemporaryFolderIsReported) {
    if (!sorvi::testing::have_audio_tools()) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    auto wav = sorvi::testing::make_tone_wav(dir.path(), "tone.wav", 16000, 1, 1.0);
    ASSERT_TRUE(wav);
    // Set only after the folder and the tone exist, so the missing folder affects nothing but the
    // factory call.
    ScopedTmpdir scoped(dir / "no-such-folder");
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(*wav, 16000);
    ASSERT_FALSE(made.ok());
    // Only the start is compared, because the file name goes on with a random part.
    EXPECT_EQ(made.error().errorDescription().rfind("Processing failed: Failed to create temporary audio buffer at " +
                                                        (dir / "no-such-folder").string() + "/kestrowave-streaming-",
                                                    0),
              0u)
        << made.error().errorDescription();
}

}  // namespace
