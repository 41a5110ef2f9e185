/*
 * Checks the WAV writer and the recording title formatter by their visible results. The WAV tests
 * write into a temporary folder, read the file back as raw bytes and decode it with separate
 * little-endian readers, so a layout error in the writer cannot hide behind a matching reader. The
 * title tests switch the time zone of the whole process through a guard object that must stay
 * alive while the title is formatted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "managers/history/recording_title.hpp"
#include "managers/history/wav_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::managers {
namespace {

// Builds the value from the highest byte down, so the bytes 30 00 00 00 in hex give 48. The
// unsigned cast stops a negative char from filling the upper bits with ones. Nothing checks bounds
// here, so callers assert the file size first.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[offset + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16_at(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}
// Skips the 44-byte header. The at + 1 test ignores an odd last byte, and a bare header gives an
// empty list.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
    std::vector<std::int16_t> out;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        out.push_back(static_cast<std::int16_t>(u16_at(bytes, at)));
    return out;
}

// The factor is 32767 on both sides, so -1.0 gives -32767 and only lower input reaches -32768. For
// 0.5 the product 16383.5 is cut to 16383, and for 2.0 the product 65534 is clamped to 32767.
TEST(WavFile, SamplesAreScaledTruncatedThenClamped) {
    const float below_min = -32768.5f / 32767.0f;
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.0f, 32767},     {-1.0f, -32767},  {0.5f, 16383},   {-0.5f, -16383},
        {2.0f, 32767},     {-2.0f, -32768},  {0.0f, 0},       {-0.0f, 0},
        {below_min, -32768},
        {1.0f / 32767.0f * 1.9f, 1},  // 1.9 truncates to 1, not rounds to 2
        {-1.0f / 32767.0f * 1.9f, -1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_pcm16(in), out) << in;
}

TEST(WavFile, CanonicalHeaderAndSamplesInOrder) {
    sorvi::testing::TempDir dir;
    const auto path = dir / "out.wav";
    const std::vector<float> input = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f};
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(save_wav_file(path, input).ok());

    const std::string bytes = sorvi::testing::read_file(path);
    ASSERT_EQ(bytes.size(), 44u + 12u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 56 - 8 = 48.
    EXPECT_EQ(u32_at(bytes, 4), 36u + 12u);
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    EXPECT_EQ(u16_at(bytes, 20), 1u);
    EXPECT_EQ(u16_at(bytes, 22), 1u);
    EXPECT_EQ(u32_at(bytes, 24), 16000u);
    EXPECT_EQ(u32_at(bytes, 28), 32000u);
    EXPECT_EQ(u16_at(bytes, 32), 2u);
    EXPECT_EQ(u16_at(bytes, 34), 16u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32_at(bytes, 40), 12u);
    EXPECT_EQ(samples_of(bytes), (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32768}));

    const auto saved = logs.find("Saved WAV file: ");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].target, "sorvi_app_lib::audio_toolkit::audio::utils");
    EXPECT_EQ(saved[0].message, "Saved WAV file: \"" + path.string() + "\"");
}

TEST(WavFile, EmptyInputGivesBareHeaderAndLongInputCrossesBufferBoundaries) {
    sorvi::testing::TempDir dir;
    ASSERT_TRUE(save_wav_file(dir / "empty.wav", {}).ok());
    const std::string empty = sorvi::testing::read_file(dir / "empty.wav");
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);

    // More than one 8 KiB buffer, with a partial last one.
    std::vector<float> ramp(10007);
    // Values repeat every 200 samples. 8 KiB hold 4096 samples and 4096 % 200 is 96, so a lost or
    // repeated buffer would shift the pattern and fail the comparison below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    ASSERT_TRUE(write_wav_file(dir / "long.wav", ramp, /*sync=*/true).ok());
    const std::string bytes = sorvi::testing::read_file(dir / "long.wav");
    ASSERT_EQ(bytes.size(), 44u + 2u * ramp.size());
    EXPECT_EQ(u32_at(bytes, 40), 2u * ramp.size());
    const auto stored = samples_of(bytes);
    for (std::size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(stored[i], to_pcm16(ramp[i])) << i;
}

TEST(WavFile, ReplacesAnExistingFileAndReportsAnUnwritablePath) {
    sorvi::testing::TempDir dir;
    sorvi::testing::write_file(dir / "old.wav", std::string(1000, 'x'));
    ASSERT_TRUE(save_wav_file(dir / "old.wav", std::vector<float>{0.25f}).ok());
    // One sample needs 44 + 2 bytes; a larger size would mean that some of the old 1000 bytes
    // survived.
    EXPECT_EQ(sorvi::testing::read_file(dir / "old.wav").size(), 46u);

    auto missing = save_wav_file(dir / "no-such-folder" / "a.wav", std::vector<float>{0.0f});
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), ::testing::HasSubstr("No such file or directory"));
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Copied at once, because the setenv call that follows may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ set to an empty string; the
    // destructor then removes the variable.
    std::optional<std::string> previous_;
};

TEST(RecordingTitle, LocalDateAndTwelveHourClockWithBlankPadding) {
    struct Case {
        const char* tz;
        std::int64_t timestamp;
        const char* title;
    };
    // 1704067500 is 00:05 UTC on January 1. New York is five hours behind, so the title moves to
    // 7:05PM on the last day of the previous year. In July the gap is four hours, which turns
    // 09:46 UTC into 5:46AM.
    const std::vector<Case> cases = {
        {"UTC0", 1704067500, "January  1, 2024 - 12:05AM"},     // five past midnight
        {"UTC0", 1704110400, "January  1, 2024 - 12:00PM"},     // noon
        {"UTC0", 1704114000, "January  1, 2024 -  1:00PM"},     // single-digit hour
        {"UTC0", 1735689599, "December 31, 2024 - 11:59PM"},    // two-digit day and hour
        {"UTC0", 0, "January  1, 1970 - 12:00AM"},
        // New York: standard time in January, daylight saving time in July.
        {"EST5EDT,M3.2.0,M11.1.0", 1704067500, "December 31, 2023 -  7:05PM"},
        {"EST5EDT,M3.2.0,M11.1.0", 1720000000, "July  3, 2024 -  5:46AM"},
    };
    for (const auto& c : cases) {
        TimeZone tz(c.tz);
        EXPECT_EQ(format_recording_title(c.timestamp), c.title) << c.tz << " " << c.timestamp;
    }
}

TEST(RecordingTitle, OutsideTheCalendarFallsBackToTheTimestamp) {
    TimeZone tz("UTC0");
    // This many seconds lead to a year far beyond what the int in struct tm can hold, so no
    // calendar date can be built.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(format_recording_title(huge), "Recording " + std::to_string(huge));
}

}  // namespace
}  // namespace sorvi::managers
