/*
 * Drives the recorder against a scripted host whose streams deliver exactly the buffers a test
 * feeds them, so results can be compared sample by sample. A test opens the recorder, fetches the
 * stream this created, starts a recording, feeds audio and stops; stop() returns the collected
 * samples at 16 kHz in frames of 480. The order matters, as a stream exists only after open() and
 * a start empties what was collected. Calls that could block run under a time limit. Format choice
 * and stream building are also tested directly, without a running recorder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <numbers>
#include <thread>

#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/vad/smoothed.hpp"
#include "platform/scripted_audio_host.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using namespace sorvi::audio_toolkit;
using sorvi::platform::AudioDeviceId;
using sorvi::platform::SampleFormat;
using sorvi::platform::ScriptedAudioHost;
using sorvi::platform::ScriptedInputStream;
using sorvi::platform::StreamFormat;
using sorvi::platform::SupportedInputConfigRange;

namespace {

// Runs `f` and aborts the test program if it has not returned after `limit`: a hang must show
// as a failure, not as a stuck test run.
template <typename F>
auto returns_within(F&& f, std::chrono::seconds limit = 10s) {
    using R = decltype(f());
    // Shared ownership keeps the task alive for the thread even after this function has returned.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = task->get_future();
    // Detached, because joining a stuck thread would bring back the very hang this guards against.
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "call did not return within %lld s\n", static_cast<long long>(limit.count()));
        // Nothing is unwound: the stuck call still uses variables of the test by reference.
        std::abort();
    }
    return done.get();
}

// The name is derived from the id, so "hifi" appears in the log as "Mic hifi".
ScriptedAudioHost::Device mic(std::string id, std::vector<SupportedInputConfigRange> ranges) {
    ScriptedAudioHost::Device d;
    d.id = id;
    d.name = "Mic " + id;
    d.input_ranges = std::move(ranges);
    return d;
}

// Contains 16 kHz in the preferred format with one channel, so samples pass through without
// resampling or mixing and tests can expect exact values.
const SupportedInputConfigRange kMono16k{1, 8000, 48000, SampleFormat::F32};

template <typename S>
std::vector<std::byte> bytes_of(const std::vector<S>& samples) {
    // Copies the samples in the machine's own byte order, as a sound device would hand them over.
    std::vector<std::byte> out(samples.size() * sizeof(S));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

// Judges a frame as voice when it is loud; counts the resets it gets.
class LoudnessJudge final : public VoiceActivityDetector {
public:
    // The counter is shared because the detector itself moves into the recorder, where the test
    // can no longer reach it. Without a counter, resets are ignored.
    explicit LoudnessJudge(std::shared_ptr<std::atomic<int>> resets = nullptr) : resets_(std::move(resets)) {}
    sorvi::Result<VadFrame, VadError> push_frame(std::span<const float> frame) override {
        // The result is read unchecked because is_voice below cannot fail. Speech carries the
        // frame on unchanged, so what is kept can be compared with what was fed.
        return *is_voice(frame) ? VadFrame::speech(frame) : VadFrame::noise();
    }
    sorvi::Result<bool, VadError> is_voice(std::span<const float> frame) override {
        // One sample above 0.5 in size is enough: frames of 0.8 or 0.9 are voice, frames of 0.01
        // are not.
        return std::any_of(frame.begin(), frame.end(), [](float s) { return std::abs(s) > 0.5f; });
    }
    void reset() override {
        if (resets_) ++*resets_;
    }

private:
    std::shared_ptr<std::atomic<int>> resets_;
};

// Fails on every frame, to show what the recorder does with audio that could not be judged.
class FailingDetector final : public VoiceActivityDetector {
public:
    sorvi::Result<VadFrame, VadError> push_frame(std::span<const float>) override { return sorvi::err("model broke"); }
    sorvi::Result<bool, VadError> is_voice(std::span<const float>) override { return sorvi::err("model broke"); }
    void reset() override {}
};

// Each test gets a fresh host with one 16 kHz capable microphone as the default input. Recorders
// share ownership of the host.
class RecorderTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();

    void SetUp() override {
        host->add_device(mic("mic", {kMono16k}));
        host->set_default_input("mic");
    }
    // Counts from 1 over all streams the host has made, dropped ones included: after a close and a
    // second open the new stream is number 2.
    std::shared_ptr<ScriptedInputStream> stream(std::size_t nth = 1) {
        auto s = host->wait_for_stream(nth, 5s);
        EXPECT_TRUE(s) << "no stream number " << nth;
        return s;
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    static void open_ok(AudioRecorder& r, std::optional<AudioDeviceId> device = std::nullopt) {
        auto opened = r.open(std::move(device));
        ASSERT_TRUE(opened) << opened.error().message;
    }
    // Stops under the time limit; a failure is recorded and gives an empty recording.
    static std::vector<float> stop_ok(AudioRecorder& r) {
        auto samples = returns_within([&] { return r.stop(); });
        EXPECT_TRUE(samples) << samples.error();
        return samples ? std::move(samples).value() : std::vector<float>{};
    }
};

}  // namespace

TEST(ChooseInputFormat, Prefers16kHzInTheBestFormat) {
    struct Case {
        const char* name;
        std::vector<SupportedInputConfigRange> ranges;
        std::optional<StreamFormat> expected;
    };
    // The sample format alone decides between ranges that contain 16 kHz, both ends included:
    // stereo F32 beats mono I16, and 8000 to 16000 still counts. The channel count is taken over
    // from the winning range, and the rate is 16000 whatever else the range offers.
    const Case cases[] = {
        {"F32 beats I16 listed first",
         {{1, 8000, 48000, SampleFormat::I16}, {2, 8000, 48000, SampleFormat::F32}},
         StreamFormat{2, 16000, SampleFormat::F32}},
        {"F32 listed first stays",
         {{2, 16000, 16000, SampleFormat::F32}, {1, 8000, 48000, SampleFormat::I16}},
         StreamFormat{2, 16000, SampleFormat::F32}},
        {"the first of equal scores wins",
         {{2, 16000, 16000, SampleFormat::F32}, {1, 8000, 96000, SampleFormat::F32}},
         StreamFormat{2, 16000, SampleFormat::F32}},
        {"I32 beats U8", {{1, 8000, 48000, SampleFormat::U8}, {4, 8000, 48000, SampleFormat::I32}},
         StreamFormat{4, 16000, SampleFormat::I32}},
        {"ranges without 16 kHz are ignored",
         {{2, 44100, 48000, SampleFormat::F32}, {1, 8000, 16000, SampleFormat::I16}},
         StreamFormat{1, 16000, SampleFormat::I16}},
        {"only 44.1 and 48 kHz", {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}},
         std::nullopt},
        {"nothing offered", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_input_format(c.ranges), c.expected) << c.name;
}

// Integers are scaled by half their range and the channels are averaged. For U8, 255 gives (255 -
// 128) / 128 = 127/128; for three I16 channels, -32768, 0, 0 gives -1/3.
TEST_F(RecorderTest, BuildStreamConvertsEveryHandledFormatToMonoFloat) {
    struct Case {
        SampleFormat format;
        std::uint16_t channels;
        std::vector<std::byte> buffer;
        std::vector<float> expected;
    };
    // Runs from -0.5 to just below 0.5 in steps of 1/512, which floats hold exactly, so mono F32
    // must come through bit for bit.
    std::vector<float> ramp(512);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 512.0f - 0.5f;
    const Case cases[] = {
        {SampleFormat::F32, 2, bytes_of<float>({0.5f, -0.5f, 1.0f, 0.0f}), {0.0f, 0.5f}},
        {SampleFormat::F32, 2, bytes_of<float>({0.5f, -0.5f, 1.0f}), {0.0f}},  // a partial frame is ignored
        {SampleFormat::F32, 1, bytes_of(ramp), ramp},
        {SampleFormat::U8, 1, bytes_of<std::uint8_t>({128, 0, 255}), {0.0f, -1.0f, 127.0f / 128.0f}},
        {SampleFormat::I16, 1, bytes_of<std::int16_t>({-32768, 16384}), {-1.0f, 0.5f}},
        {SampleFormat::I8, 1, bytes_of<std::int8_t>({127, -128}), {0.9921875f, -1.0f}},
        {SampleFormat::I32, 1, bytes_of<std::int32_t>({INT32_MIN, 1 << 30}), {-1.0f, 0.5f}},
        {SampleFormat::I16, 3, bytes_of<std::int16_t>({3, 3, 3, -32768, 0, 0}), {3.0f / 32768.0f, -1.0f / 3.0f}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case, so that the devices of earlier cases can stay in the host.
        const std::string id = "dev" + std::to_string(n++);
        host->add_device(mic(id, {{c.channels, 16000, 16000, c.format}}));
        // The test holds the receiving end itself, so it sees the converted chunk before any
        // framing or resampling.
        auto [tx, rx] = make_sample_channel<Chunk>(std::make_shared<WakeSignal>());
        auto built = AudioRecorder::build_stream(*host, tx, AudioDeviceId{id, false});
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->sample_rate, 16000u);
        // The stream built last, which belongs to this case.
        auto s = host->streams().back();
        EXPECT_EQ(s->format(), (StreamFormat{c.channels, 16000, c.format}));
        ASSERT_TRUE(s->feed_bytes(c.buffer)) << "the stream is not playing";
        // Does not wait: the chunk has to be in the channel by the time the feed returns.
        auto chunk = rx.try_recv();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(*chunk, c.expected) << sorvi::platform::sample_format_name(c.format) << " x" << c.channels;
    }
}

TEST_F(RecorderTest, BuildStreamFallsBackToTheDefaultFormatAndLogsTheChoice) {
    sorvi::testing::LogCapture logs;
    // Neither range contains 16 kHz, so the device's default format is used, although it is I16
    // and the ranges offer F32.
    auto d = mic("hifi", {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}});
    d.default_input = StreamFormat{2, 48000, SampleFormat::I16};
    host->add_device(d);
    auto [tx, rx] = make_sample_channel<Chunk>(std::make_shared<WakeSignal>());
    auto built = AudioRecorder::build_stream(*host, tx, AudioDeviceId{"hifi", false});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->sample_rate, 48000u);
    EXPECT_EQ(host->streams().back()->format(), (StreamFormat{2, 48000, SampleFormat::I16}));
    // The four lines are matched as one text, so their order counts as well.
    EXPECT_TRUE(logs.contains("Using device: Mic hifi\nSample rate: 48000\nChannels: 2\nFormat: I16"));
}

TEST_F(RecorderTest, OpenReportsEachFailureOfTheDeviceLayer) {
    struct Case {
        const char* name;
        std::function<void(ScriptedAudioHost::Device&)> setup;
        std::string expected;
        // Only refused access has a kind of its own, so the other cases leave this out.
        RecorderError::Kind kind = RecorderError::Kind::Other;
    };
    // The cases follow the steps of opening: reading the ranges, falling back to the default
    // format, checking the sample format, building the stream, starting it. In the last case the
    // host's text is replaced by the fixed message for denied access.
    const Case cases[] = {
        {"ranges unreadable", [](auto& d) { d.ranges_error = "ranges gone"; },
         "Failed to fetch preferred config: ranges gone"},
        {"no 16 kHz and no default",
         [](auto& d) {
             // With 16 kHz in the ranges the default format would not be needed, and its error
             // would not show.
             d.input_ranges = {{1, 44100, 44100, SampleFormat::F32}};
             d.default_config_error = "no default";
         },
         "Failed to fetch preferred config: no default"},
        {"24-bit samples", [](auto& d) { d.input_ranges = {{1, 8000, 48000, SampleFormat::I24}}; },
         "Unsupported sample format: I24"},
        {"build refused", [](auto& d) { d.build_error = "device busy"; }, "Failed to build input stream: device busy"},
        {"start refused", [](auto& d) { d.play_error = "cannot start"; },
         "Failed to start microphone stream: cannot start"},
        {"access refused", [](auto& d) { d.build_error = "Permission Denied by the sound server"; },
         kMicrophoneAccessDeniedMessage, RecorderError::Kind::PermissionDenied},
    };
    for (const auto& c : cases) {
        auto d = mic("broken", {kMono16k});
        c.setup(d);
        // The id is reused, so the device of the case before has to go first.
        host->remove_device("broken");
        host->add_device(d);
        sorvi::testing::LogCapture logs;
        AudioRecorder recorder(host);
        auto opened = recorder.open(AudioDeviceId{"broken", false});
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message, c.expected) << c.name;
        EXPECT_EQ(opened.error().kind, c.kind) << c.name;
        EXPECT_TRUE(logs.contains(c.expected)) << c.name;
        EXPECT_FALSE(recorder.is_open()) << c.name;
        // A failed open must leave nothing behind that stop() would wait for.
        auto stopped = returns_within([&] { return recorder.stop(); });
        EXPECT_FALSE(stopped) << c.name;
    }
    // A stream whose start failed is not kept.
    for (const auto& s : host->streams()) EXPECT_TRUE(s->dropped());
}

TEST_F(RecorderTest, OpenWithoutADefaultInputFails) {
    struct Case {
        const char* name;
        std::function<void(ScriptedAudioHost&)> setup;
    };
    const Case cases[] = {
        {"no default device", [](auto& h) { h.set_default_input(std::nullopt); }},
        {"no sound server", [](auto& h) { h.set_server_error("Connection refused"); }},
    };
    for (const auto& c : cases) {
        // A host for each case, so that a scripted error does not carry over into the next.
        auto h = std::make_shared<ScriptedAudioHost>();
        h->add_device(mic("mic", {kMono16k}));
        h->set_default_input("mic");
        c.setup(*h);
        AudioRecorder recorder(h);
        auto opened = returns_within([&] { return recorder.open(std::nullopt); });
        ASSERT_FALSE(opened) << c.name;
        // Both causes give the same message: without a server there is no default device either.
        EXPECT_EQ(opened.error().message, "No input device found") << c.name;
    }
}

TEST_F(RecorderTest, OpensTheDefaultInputMarkedAsDefaultAndIgnoresASecondOpen) {
    host->add_device(mic("other", {kMono16k}));
    AudioRecorder recorder(host);
    open_ok(recorder);
    EXPECT_TRUE(recorder.is_open());
    // The default is resolved to its real id, and the flag records that it was chosen as the
    // default.
    EXPECT_EQ(stream()->device(), (AudioDeviceId{"mic", true}));
    // Succeeds, but the first device stays open and no second stream is made.
    open_ok(recorder, AudioDeviceId{"other", false});
    EXPECT_EQ(host->streams().size(), 1u);
    EXPECT_EQ(recorder.device(), (AudioDeviceId{"mic", true}));
}

TEST_F(RecorderTest, At16kHzFramesAreCutAndTheLastOneIsPadded) {
    AudioRecorder recorder(host);
    open_ok(recorder);
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    std::vector<float> input(1000);
    // Starts above zero, so no input sample can be mistaken for padding.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(i + 1) / 1000.0f;
    // Buffers of 300, 300 and 400 do not line up with the frames. Of the 1000 samples 960 fill two
    // frames; the 40 left over are padded with 440 zeros to a third, which makes 1440.
    ASSERT_TRUE(s->feed(std::span(input).first(300)));
    ASSERT_TRUE(s->feed(std::span(input).subspan(300, 300)));
    ASSERT_TRUE(s->feed(std::span(input).subspan(600)));
    auto samples = stop_ok(recorder);
    ASSERT_EQ(samples.size(), 1440u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), samples.begin()));
    EXPECT_TRUE(std::all_of(samples.begin() + 1000, samples.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(RecorderTest, At48kHzStereoTheRecordingIsResampledTo16kHz) {
    // No range contains 16 kHz, so the stream runs at its default of 48 kHz and has to be
    // resampled.
    auto d = mic("hifi", {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}});
    d.default_input = StreamFormat{2, 48000, SampleFormat::F32};
    host->add_device(d);
    AudioRecorder recorder(host);
    open_ok(recorder, AudioDeviceId{"hifi", false});
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    // One second of a 1 kHz tone, in 10 ms buffers; left and right in phase.
    for (int buffer = 0; buffer < 100; ++buffer) {
        std::vector<float> interleaved;
        for (int i = 0; i < 480; ++i) {
            // Counting on over the buffers keeps the phase continuous; a restart in each buffer
            // would add clicks to the tone. Equal channels average to the same 0.5 amplitude.
            const float v = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * float(buffer * 480 + i) / 48000.0f);
            interleaved.push_back(v);
            interleaved.push_back(v);
        }
        ASSERT_TRUE(s->feed(interleaved));
    }
    // 46 x 342 = 15732 samples fill 32.8 frames, and padding the last one makes 33.
    auto samples = stop_ok(recorder);
    // 47 blocks after padding make 46 units of 342 samples, cut into 33 frames.
    ASSERT_EQ(samples.size(), 33u * 480u);
    // Leaves out both ends, where the resampler settles and the padding lies. The 12000 samples
    // hold 750 whole periods of 16 samples, so the RMS of a sine applies: 0.5 / sqrt(2), about
    // 0.354.
    double sum = 0;
    for (std::size_t i = 2000; i < 14000; ++i) sum += double(samples[i]) * samples[i];
    EXPECT_NEAR(std::sqrt(sum / 12000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(RecorderTest, StartEmptiesWhatWasCollectedAndLeftoversLeadTheNextRecording) {
    AudioRecorder recorder(host);
    open_ok(recorder);
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    // Exactly two frames, so nothing is left in the frame buffer that could lead the next
    // recording.
    ASSERT_TRUE(s->feed(constant(960, 0.1f)));
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(s->feed(constant(480, 0.2f)));
    // Commands and audio take effect in the order they were given: what came before the second
    // start is gone, what came after it is kept.
    EXPECT_EQ(stop_ok(recorder), constant(480, 0.2f));

    // Captured between recordings: 200 samples wait in the frame buffer and lead the next one.
    ASSERT_TRUE(s->feed(constant(200, 0.3f)));
    ASSERT_TRUE(recorder.start());
    // 200 + 280 samples fill one frame exactly, so there is no padding, and its two ends show
    // where each part went.
    ASSERT_TRUE(s->feed(constant(280, 0.4f)));
    auto samples = stop_ok(recorder);
    ASSERT_EQ(samples.size(), 480u);
    EXPECT_EQ(samples[0], 0.3f);
    EXPECT_EQ(samples[479], 0.4f);
}

TEST_F(RecorderTest, StopTakesTheChunksStillQueued) {
    AudioRecorder recorder(host);
    open_ok(recorder);
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    // Fed without a pause, so chunks can still be queued when stop() is called; all 24000 samples
    // have to be in the result.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->feed(constant(480, 0.25f)));
    EXPECT_EQ(stop_ok(recorder).size(), 50u * 480u);
}

TEST_F(RecorderTest, KeepsWhatTheDetectorReturnsAsSpeech) {
    AudioRecorder recorder(host);
    recorder.with_vad(std::make_unique<SmoothedVad>(std::make_unique<LoudnessJudge>(), 15, 15, 2));
    open_ok(recorder);
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    // Each buffer is one frame; frames 20 to 29 are loud. Speech begins at the second loud frame,
    // 21, and brings the 15 frames before it along. The 40 quiet frames at the end outlast the
    // hang-over, so frames 45 to 69 must be dropped.
    for (int f = 0; f < 70; ++f) ASSERT_TRUE(s->feed(constant(480, f >= 20 && f < 30 ? 0.9f : 0.01f)));
    auto samples = stop_ok(recorder);
    // Pre-roll of frames 6-21 at the onset, frames 22-29, then 15 frames of hang-over.
    ASSERT_EQ(samples.size(), 39u * 480u);
    // In the result, frames 6 to 19 are 14 quiet ones, 20 to 29 are 10 loud ones and 30 to 44 are
    // 15 quiet ones: 39 together.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 14 * 480, [](float v) { return v == 0.01f; }));
    EXPECT_TRUE(std::all_of(samples.begin() + 14 * 480, samples.begin() + 24 * 480, [](float v) { return v == 0.9f; }));
    EXPECT_TRUE(std::all_of(samples.begin() + 24 * 480, samples.end(), [](float v) { return v == 0.01f; }));
}

TEST_F(RecorderTest, TheDetectorIsResetAtEveryStartAndAFailingOneLosesNothing) {
    auto resets = std::make_shared<std::atomic<int>>(0);
    {
        AudioRecorder recorder(host);
        recorder.with_vad(std::make_unique<LoudnessJudge>(resets));
        open_ok(recorder);
        ASSERT_TRUE(recorder.start());
        stop_ok(recorder);
        ASSERT_TRUE(recorder.start());
        stop_ok(recorder);
        // One reset for each start and none for opening or stopping. The count is final here,
        // because a start is handled before the stop that follows it returns.
        EXPECT_EQ(resets->load(), 2);
    }
    AudioRecorder recorder(host);
    recorder.with_vad(std::make_unique<FailingDetector>());
    open_ok(recorder);
    // The recorder in the block above made stream number 1.
    auto s = stream(2);
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(s->feed(constant(1440, 0.5f)));
    // Frames the detector fails on are kept as they came, not dropped as noise.
    EXPECT_EQ(stop_ok(recorder), constant(1440, 0.5f));
}

TEST_F(RecorderTest, LevelsFlowWhileOpenWithoutARecording) {
    // The mutex, the condition and the list are declared before the recorder, so they outlive the
    // callback that uses them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<float>> levels;
    AudioRecorder recorder(host);
    recorder.with_level_callback([&](std::vector<float> l) {
        std::lock_guard lock(mutex);
        levels.push_back(std::move(l));
        arrived.notify_all();
    });
    open_ok(recorder);
    auto s = stream();
    std::vector<float> tone(1024);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * float(i) / 16000.0f);
    // Nothing has been started: levels need only an open stream. Each buffer of 512 samples holds
    // 32 whole periods of the tone and gives one vector.
    ASSERT_TRUE(s->feed(std::span(tone).first(512)));
    ASSERT_TRUE(s->feed(std::span(tone).subspan(512)));
    // Declared after the recorder, so it is released before the recorder is destroyed and a
    // callback cannot be left waiting for the mutex. It also guards the reads of the levels below.
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so vectors that arrived earlier are not missed.
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return levels.size() == 2; }));
    EXPECT_EQ(levels[0].size(), 16u);
    EXPECT_GT(*std::max_element(levels[0].begin(), levels[0].end()), 0.5f);
}

TEST_F(RecorderTest, StopAndCloseReturnWhenTheDeviceDeliversNothing) {
    AudioRecorder recorder(host);
    open_ok(recorder);
    ASSERT_TRUE(recorder.start());
    // No buffer ever arrives here, so the command itself has to wake the worker.
    EXPECT_TRUE(stop_ok(recorder).empty());
    ASSERT_TRUE(recorder.start());
    // Closes in the middle of a recording, again with no audio to wake the worker.
    returns_within([&] { recorder.close(); });
    EXPECT_FALSE(recorder.is_open());
    EXPECT_TRUE(stream()->dropped());
}

TEST_F(RecorderTest, StopAndCloseReturnAfterTheStreamDied) {
    sorvi::testing::LogCapture logs;
    AudioRecorder recorder(host);
    open_ok(recorder);
    auto s = stream();
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(s->feed(constant(960, 0.2f)));
    s->fail("device unplugged");
    // A failed stream takes no more audio, so this buffer cannot reach the recording.
    EXPECT_FALSE(s->feed(constant(480, 0.2f)));
    // What arrived before the failure is still returned.
    EXPECT_EQ(stop_ok(recorder), constant(960, 0.2f));
    EXPECT_TRUE(logs.contains("Stream error: device unplugged"));
    returns_within([&] { recorder.close(); });
    EXPECT_TRUE(s->dropped());
}

TEST_F(RecorderTest, AClosedRecorderAnswersAtOnce) {
    AudioRecorder recorder(host);
    auto stopped = returns_within([&] { return recorder.stop(); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Recorder is not open");
    EXPECT_TRUE(recorder.start());  // takes the command without effect
    returns_within([&] { recorder.close(); });

    open_ok(recorder);
    // After a close the recorder has to behave as if it had never been opened: stop() fails, and
    // another close does nothing.
    recorder.close();
    EXPECT_FALSE(returns_within([&] { return recorder.stop(); }));
    returns_within([&] { recorder.close(); });
}

TEST_F(RecorderTest, StopFailsAtOnceWhenTheWorkerHasEnded) {
    // A rate no resampler can take ends the worker right after it reported its start.
    auto d = mic("odd", {{1, 44100, 44100, SampleFormat::F32}});
    // No range contains 16 kHz, so this default with its rate of 0 is what the stream gets.
    d.default_input = StreamFormat{1, 0, SampleFormat::F32};
    host->add_device(d);
    sorvi::testing::LogCapture logs;
    AudioRecorder recorder(host);
    // Opening succeeds all the same, because the resampler is made only after the worker has
    // reported its start.
    open_ok(recorder, AudioDeviceId{"odd", false});
    EXPECT_FALSE(returns_within([&] { return recorder.stop(); }));
    // Looked up after stop() has returned, since the worker logs this on its own thread.
    EXPECT_TRUE(logs.contains("Failed to create resampler"));
    // Unlike on a recorder that was never opened, where start() succeeds without effect, a worker
    // that has ended makes it fail.
    EXPECT_FALSE(returns_within([&] { return recorder.start(); }));
    returns_within([&] { recorder.close(); });
}

TEST_F(RecorderTest, CloseDuringARecordingDropsItAndTheRecorderOpensAgain) {
    AudioRecorder recorder(host);
    recorder.with_vad(std::make_unique<LoudnessJudge>());
    open_ok(recorder);
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(stream()->feed(constant(480, 0.9f)));
    // The loud frame just recorded is discarded and must not turn up in the recording below.
    recorder.close();

    open_ok(recorder);
    auto s = stream(2);
    ASSERT_TRUE(recorder.start());
    // Above the detector's 0.5 limit, so the frame counts as speech; the value differs from the
    // first recording's 0.9 to tell the two apart.
    ASSERT_TRUE(s->feed(constant(480, 0.8f)));
    EXPECT_EQ(stop_ok(recorder), constant(480, 0.8f));  // the detector came along
}
