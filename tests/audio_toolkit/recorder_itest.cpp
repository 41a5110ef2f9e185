// The recorder on the libpulse host in the test environment: speech played into the virtual
// microphone comes back as 16 kHz samples without the silence around it; a microphone that
// disappears or a sound server that is not there gives an error, never a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/vad/silero.hpp"
#include "audio_toolkit/vad/smoothed.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "audio_toolkit/private_sound_server.hpp"
#include "audio_toolkit/speech_fixture.hpp"
#include "audio_toolkit/virtual_microphone.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace sorvi::audio_toolkit;
using sorvi::platform::AudioDeviceId;
using sorvi::platform::PulseAudioHost;
using sorvi::platform::PulseAudioHostOptions;
using sorvi::testing::VirtualMicrophone;

namespace {

const char* const kModel = SORVI_RESOURCE_DIR "/models/silero_vad_v4.onnx";

// Asks the default server for its output device; any error counts as no answer, and the tests that
// need that server are then skipped.
bool server_answers() { return PulseAudioHost().default_output_device().ok(); }

// Runs the call on a thread of its own and waits for its future, so a call that hangs cannot block
// the test thread. An exception thrown by the call comes out of the final get().
template <typename F>
auto returns_within(F&& f, std::chrono::seconds limit = 15s) {
    using R = decltype(f());
    // Shared with the thread, which may still be leaving the task when the result is ready and
    // this function has returned.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "call did not return within %lld s\n", static_cast<long long>(limit.count()));
        // Ends the whole process: the stuck thread cannot be joined, and it still refers to the
        // caller's local variables, so the test must not unwind.
        std::abort();
    }
    return done.get();
}

// Gives null, with the failure recorded, when the model cannot be loaded. Otherwise the detector
// is wrapped so that speech needs 2 voiced frames to begin and keeps 15 frames before and 15 after
// it; at 30 ms a frame, 15 frames are 450 ms.
std::unique_ptr<VoiceActivityDetector> silero_smoothed() {
    auto silero = SileroVad::create(kModel, 0.3f);
    EXPECT_TRUE(silero) << silero.error();
    if (!silero) return nullptr;
    return std::make_unique<SmoothedVad>(std::make_unique<SileroVad>(std::move(silero).value()), 15, 15, 2);
}

// Best normalised correlation of `window` against every position of `reference`.
double best_match(std::span<const float> window, const std::vector<float>& reference) {
    // The window's energy is the same at every position, so it is summed once. Dividing by both
    // energies takes loudness out of the score: a window at half the volume of its match gives 0.5
    // / sqrt(0.25) = 1.
    double ww = 0;
    for (float w : window) ww += double(w) * w;
    double best = 0;
    // Written as a sum because the sizes are unsigned; a reference shorter than the window gives
    // no position and the result 0.
    for (std::size_t at = 0; at + window.size() <= reference.size(); ++at) {
        double wr = 0, rr = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            wr += double(window[i]) * reference[at + i];
            rr += double(reference[at + i]) * reference[at + i];
        }
        // A stretch of pure zeros has no energy and would divide by zero.
        if (rr > 0) best = std::max(best, wr / std::sqrt(ww * rr));
    }
    return best;
}

}  // namespace

TEST(RecorderOnPulseAudio, ReturnsTheSpeechPlayedIntoTheMicrophoneWithoutTheSilence) {
    using namespace sorvi::testing;
    if (!server_answers()) GTEST_SKIP() << "no PulseAudio server answers";
    if (!have_tool("espeak-ng") || !have_tool("paplay") || !have_tool("sox")) GTEST_SKIP() << "espeak-ng, paplay or sox missing";
    TempDir dir;
    const auto wav = dir / "speech.wav";
    ASSERT_TRUE(speak_to_wav("Hello world, this is a dictation test. The quick brown fox jumps over the lazy dog.", wav));
    const auto reference = wav_samples(wav, 16000);
    ASSERT_TRUE(reference);
    // Where the voice is in the file: first and last 30 ms frame with sound.
    std::size_t first = SIZE_MAX, last = 0;
    // The first loud frame fixes the start, and each later one moves the end. Sound in frames 2
    // and 5 gives first = 960 and last = 2880, that is 0.12 s, pauses included.
    for (std::size_t at = 0; at + 480 <= reference->size(); at += 480)
        if (rms(*reference, at, at + 480) > 0.01) first = std::min(first, at), last = at + 480;
    // Without any loud frame the start values remain, SIZE_MAX and 0, and the test stops here.
    ASSERT_LT(first, last);
    const double spoken = double(last - first) / 16000.0;

    // A 48 kHz microphone of this test's own, so no other test's sound reaches it.
    VirtualMicrophone mic("speech", 48000);
    ASSERT_TRUE(mic.ok());
    // Declared before the recorder so that it outlives the callback that refers to it; atomic
    // because the callback counts while this thread sleeps.
    std::atomic<int> level_vectors{0};
    AudioRecorder recorder(std::make_shared<PulseAudioHost>());
    recorder.with_vad(silero_smoothed()).with_level_callback([&](std::vector<float> l) {
        if (l.size() == 16) ++level_vectors;
    });
    auto opened = recorder.open(AudioDeviceId{mic.source(), false});
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(recorder.start());
    // One second of silence before the speech and 1.5 s after it give the detector something to
    // remove. The second wait is also longer than the 450 ms hang-over, so the speech has ended
    // for the detector before the stop.
    std::this_thread::sleep_for(1s);
    // Returns only when the player has exited, so the wait that follows starts after the playback.
    ASSERT_EQ(std::system(("paplay --device=" + mic.feed_sink() + " " + shell_quote(wav.string())).c_str()), 0);
    std::this_thread::sleep_for(1500ms);
    auto stopped = returns_within([&] { return recorder.stop(); });
    ASSERT_TRUE(stopped) << stopped.error();
    const auto& samples = *stopped;
    returns_within([&] { recorder.close(); });

    const double kept = double(samples.size()) / 16000.0;
    RecordProperty("spoken_seconds", std::to_string(spoken));
    RecordProperty("kept_seconds", std::to_string(kept));
    // The recording is made of whole 480-sample frames.
    EXPECT_EQ(samples.size() % 480, 0u);
    // All of the speech, plus at most the pre-roll (480 ms) and the hang-over (450 ms); the 2.5 s
    // of silence around it are gone.
    EXPECT_GT(kept, 0.7 * spoken) << "spoken " << spoken << " s";
    // Pre-roll and hang-over add at most 0.48 + 0.45 = 0.93 s, so 1.0 s is enough; with the
    // silence kept, the surplus would be about 2.5 s.
    EXPECT_LT(kept, spoken + 1.0) << "spoken " << spoken << " s";
    EXPECT_GT(rms(samples), 0.02);
    EXPECT_GT(level_vectors.load(), 100);

    // The loudest stretch of what came back is found in the spoken file: it is that speech,
    // resampled to 16 kHz, not noise or a wrong rate.
    ASSERT_GT(samples.size(), 4000u);
    // Windows of 2000 samples (125 ms) in steps of 500 overlap, so a loud stretch is not split
    // between two of them. Only the winner is correlated, since each correlation walks the whole
    // reference.
    std::size_t loudest = 0;
    double loudest_rms = 0;
    for (std::size_t at = 0; at + 2000 <= samples.size(); at += 500)
        if (double r = rms(samples, at, at + 2000); r > loudest_rms) loudest_rms = r, loudest = at;
    EXPECT_GT(best_match(std::span(samples).subspan(loudest, 2000), *reference), 0.8);
}

TEST(RecorderOnPulseAudio, AMicrophoneThatDisappearsEndsTheStreamWithoutAHang) {
    if (!server_answers()) GTEST_SKIP() << "no PulseAudio server answers";
    VirtualMicrophone mic("unplugged");
    ASSERT_TRUE(mic.ok());
    auto host = std::make_shared<PulseAudioHost>();
    // The listing is needed to get from the description to the device id that open() takes.
    auto devices = list_input_devices(*host);
    ASSERT_TRUE(devices) << devices.error();
    std::optional<AudioDeviceId> chosen;
    for (const auto& d : *devices)
        if (d.name == mic.description()) chosen = d.device;
    ASSERT_TRUE(chosen);

    // Capturing starts before the recorder exists, so no message of its stream is missed.
    sorvi::testing::LogCapture logs;
    AudioRecorder recorder(host);
    auto opened = recorder.open(chosen);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(recorder.start());
    std::this_thread::sleep_for(300ms);
    mic.unplug();
    // Polls for at most 100 x 50 ms = 5 s and goes on as soon as the error is logged.
    for (int i = 0; i < 100 && !logs.contains("Stream error: "); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(logs.contains("Stream error: capture stream ended by the sound server"));

    // The end of the stream is not an error of the recording: stop() still succeeds with what was
    // captured.
    auto stopped = returns_within([&] { return recorder.stop(); });
    EXPECT_TRUE(stopped) << stopped.error();
    returns_within([&] { recorder.close(); });

    // Opening the vanished device again fails with a message, at once.
    auto again = returns_within([&] { return recorder.open(chosen); });
    ASSERT_FALSE(again);
    // rfind with position 0 tests for a prefix; the text after it is left open.
    EXPECT_EQ(again.error().message.rfind("Failed to fetch preferred config: ", 0), 0u) << again.error().message;
}

TEST(RecorderOnPulseAudio, ASoundServerThatDiesEndsTheStreamWithoutAHang) {
    if (!sorvi::testing::have_tool("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    // A server of its own, because killing the shared one would take the sound away from the other
    // tests.
    sorvi::testing::PrivateSoundServer server;
    ASSERT_TRUE(server.running());
    PulseAudioHostOptions options;
    options.server = server.address();

    std::atomic<int> level_vectors{0};
    sorvi::testing::LogCapture logs;
    AudioRecorder recorder(std::make_shared<PulseAudioHost>(options));
    recorder.with_level_callback([&](std::vector<float>) { ++level_vectors; });
    // No device is named, so the server's default source is opened, which its start script sets to
    // "mic".
    auto opened = recorder.open(std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(recorder.start());
    // Proves that audio flows before the server is killed; otherwise the test could pass on a
    // stream that never ran.
    for (int i = 0; i < 100 && level_vectors.load() < 5; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(level_vectors.load(), 5) << "no audio from the private server";

    server.kill();
    for (int i = 0; i < 100 && !logs.contains("Stream error: "); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(logs.contains("Stream error: capture stream ended by the sound server"));
    auto stopped = returns_within([&] { return recorder.stop(); });
    EXPECT_TRUE(stopped) << stopped.error();
    returns_within([&] { recorder.close(); });

    // The caller sees only that there is no default device; the lost connection behind it is found
    // in the log.
    auto again = returns_within([&] { return recorder.open(std::nullopt); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No input device found");
    EXPECT_TRUE(logs.contains("Cannot ask for the default input device: Cannot connect to the sound server"));
}

TEST(RecorderOnPulseAudio, ASoundServerThatIsNotRunningGivesAClearError) {
    PulseAudioHostOptions options;
    options.server = "unix:/nonexistent/sorvi-test/native";
    AudioRecorder recorder(std::make_shared<PulseAudioHost>(options));
    auto by_default = returns_within([&] { return recorder.open(std::nullopt); });
    ASSERT_FALSE(by_default);
    EXPECT_EQ(by_default.error().message, "No input device found");

    // A named device needs no search for the default, so here the connection error itself reaches
    // the message.
    auto by_name = returns_within([&] { return recorder.open(AudioDeviceId{"ci_mic", false}); });
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message.rfind("Failed to fetch preferred config: Cannot connect to the sound server: ", 0), 0u)
        << by_name.error().message;
    EXPECT_FALSE(recorder.is_open());
    EXPECT_FALSE(returns_within([&] { return recorder.stop(); }));
}
