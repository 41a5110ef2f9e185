// The libpulse audio host against the test environment's sound server: a null speaker
// "ci_speaker" (default sink) and a virtual microphone "ci_mic" (default source) fed through
// the sink "ci_micfeed". Tests that play and capture use a private virtual microphone, so tests
// running at the same time do not hear each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>
#include <future>
#include <thread>

#include "audio_toolkit/private_sound_server.hpp"
#include "audio_toolkit/virtual_microphone.hpp"
#include "platform/linux/pulse_audio_host.hpp"

using namespace std::chrono_literals;
using namespace sorvi::platform;
using sorvi::testing::run_command;
using sorvi::testing::VirtualMicrophone;

namespace {

// Creating a host does not show whether a server is there, since connection errors appear only in
// the results of later calls. A real query is needed to find out.
bool server_answers() {
    PulseAudioHost host;
    return host.default_output_device().ok();
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_SOUND_SERVER() \
    if (!server_answers()) GTEST_SKIP() << "no PulseAudio server answers"

// Matches the display name, not the id. The result points into the list, so it is valid only while
// that list lives unchanged; nullptr means no match.
const AudioDeviceInfo* find_named(const std::vector<AudioDeviceInfo>& list, const std::string& name) {
    for (const auto& d : list)
        if (d.name == name) return &d;
    return nullptr;
}

// Collects what a capture stream delivers.
struct Capture {
    // Guards both vectors, because the stream callbacks fill them from another thread while the
    // test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<std::string> errors;

    // The callbacks keep a pointer to this object, so it must outlive the stream. The tests
    // declare the Capture before the stream, and locals are destroyed in reverse order.
    InputDataCallback data() {
        return [this](std::span<const std::byte> bytes) {
            std::lock_guard lock(mutex);
            // Correct only for a stream opened as F32. 640 bytes make 160 samples, counted over
            // all channels.
            const auto* f = reinterpret_cast<const float*>(bytes.data());
            samples.insert(samples.end(), f, f + bytes.size() / sizeof(float));
            changed.notify_all();
        };
    }
    StreamErrorCallback error() {
        return [this](const std::string& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
            changed.notify_all();
        };
    }
    // The predicate runs with the mutex held, so it must read the fields directly; size() or
    // rms_since() would lock the same mutex again and hang. The result is false if the time runs
    // out first.
    template <typename P>
    bool wait(P predicate, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return predicate(*this); });
    }
    // Measures from an index on, so a test can note the size before an action and judge only what
    // came later. Returns 0 if nothing has arrived past that index.
    double rms_since(std::size_t from) {
        std::lock_guard lock(mutex);
        double sum = 0;
        for (std::size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
        return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0.0;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// A 440 Hz sine with the same value in both channels. Half a second gives 24000 frames, or 48000
// samples, and an amplitude of 0.5 has an RMS of about 0.35.
PcmBuffer tone(double seconds, float amplitude) {
    PcmBuffer b{48000, 2, {}};
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = amplitude * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(i) / 48000.0f);
        b.samples.push_back(v);
        b.samples.push_back(v);
    }
    return b;
}

}  // namespace

TEST(PulseAudioHost, ListsSourcesAndSinksWithTheDefaultsFlagged) {
    REQUIRE_SOUND_SERVER();
    PulseAudioHost host;
    auto inputs = host.input_devices();
    ASSERT_TRUE(inputs) << inputs.error();
    const auto* mic = find_named(*inputs, "CI_Microphone");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->device.id, "ci_mic");
    EXPECT_TRUE(mic->is_default);
    // Monitors of the sinks are what the sinks play, not microphones.
    for (const auto& d : *inputs) EXPECT_EQ(d.device.id.find(".monitor"), std::string::npos) << d.device.id;

    auto outputs = host.output_devices();
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_TRUE(find_named(*outputs, "CI_Speaker"));
    ASSERT_TRUE(find_named(*outputs, "CI_MicFeed"));
    EXPECT_TRUE(find_named(*outputs, "CI_Speaker")->is_default);
    EXPECT_FALSE(find_named(*outputs, "CI_MicFeed")->is_default);

    auto def = host.default_input_device();
    // Two checks in one: the query succeeded, and the server has a default source at all.
    ASSERT_TRUE(def && def.value());
    EXPECT_EQ(def.value()->name, "CI_Microphone");
    EXPECT_TRUE(def.value()->device.is_default);
    auto name = host.input_device_name(def.value()->device);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "CI_Microphone");

    auto ranges = host.supported_input_configs(mic->device);
    ASSERT_TRUE(ranges) << ranges.error();
    ASSERT_FALSE(ranges->empty());
    auto format = host.default_input_config(mic->device);
    ASSERT_TRUE(format) << format.error();
    EXPECT_EQ(format->sample_format, SampleFormat::F32);
    // The default format must be one the device offers, so its rate is compared with the first
    // supported range.
    EXPECT_EQ(ranges->front().min_sample_rate, format->sample_rate);
}

TEST(PulseAudioHost, CapturesWhatIsPlayedIntoTheVirtualMicrophone) {
    REQUIRE_SOUND_SERVER();
    VirtualMicrophone mic("capture");
    ASSERT_TRUE(mic.ok());
    PulseAudioHost host;
    auto outputs = host.output_devices();
    ASSERT_TRUE(outputs) << outputs.error();
    const AudioDeviceInfo* feed = nullptr;
    // Searches by id, because the name of this private sink is known only from the virtual
    // microphone.
    for (const auto& d : *outputs)
        if (d.device.id == mic.feed_sink()) feed = &d;
    ASSERT_TRUE(feed);

    Capture capture;
    const StreamFormat format{1, 16000, SampleFormat::F32};
    auto stream = host.build_input_stream(AudioDeviceId{mic.source(), false}, format, capture.data(), capture.error());
    ASSERT_TRUE(stream) << stream.error();
    // Built stopped: nothing arrives before play.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture.size(), 0u);
    ASSERT_TRUE(stream.value()->play());
    // 4800 mono samples at 16000 Hz are 0.3 seconds. A running stream delivers silence too, so
    // samples arrive although nothing plays.
    ASSERT_TRUE(capture.wait([](Capture& c) { return c.samples.size() >= 4800; }));
    EXPECT_LT(capture.rms_since(0), 1e-4);  // nothing plays: silence

    // Taken before playback starts, since the tone is captured while play is still blocking.
    const std::size_t mark = capture.size();
    auto played = host.play(feed->device, tone(0.5, 0.5f), 1.0f);
    ASSERT_TRUE(played) << played.error();
    ASSERT_TRUE(capture.wait([&](Capture& c) { return c.samples.size() >= mark + 8000; }));
    // The tone's RMS is about 0.35, and the lower limit leaves room for silence before and after
    // it in the measured part.
    EXPECT_GT(capture.rms_since(mark), 0.1);

    // Gain 0 plays silence, and play still waits for its end.
    const std::size_t quiet = capture.size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.play(feed->device, tone(0.3, 0.5f), 0.0f));
    // The tone lasts 300 ms; the limit is 50 ms lower to allow for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    capture.wait([&](Capture& c) { return c.samples.size() >= quiet + 8000; });
    // Skips 6400 samples, or 0.4 seconds, so that a late tail of the loud tone does not count. The
    // 8000 awaited above leave at least 1600 to measure.
    EXPECT_LT(capture.rms_since(quiet + 6400), 1e-3);
    EXPECT_TRUE(capture.errors.empty());
}

TEST(PulseAudioHost, PlaybackCutShortEndsTheSoundAndRefusesTheNext) {
    // At exit a start sound once held the program for its whole drain.
    REQUIRE_SOUND_SERVER();
    PulseAudioHost host;
    std::promise<sorvi::Status> result;
    // Runs on its own thread because play blocks until the sound ends, which would take 30 seconds
    // here.
    std::thread player([&] { result.set_value(host.play(std::nullopt, tone(30.0, 0.1f), 1.0f)); });
    // Waits until the server lists the stream, so the cut hits a sound that is really playing. A
    // cut made earlier would only test the refusal of a new sound. The loop gives up after 1000
    // rounds with 10 ms of sleep in each.
    for (int i = 0; i < 1000 && run_command("pactl list sink-inputs").find("media.name = \"Sound\"") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    host.cut_playback();
    // Blocks until play returns, so a cut without effect would show as a wait for the whole tone.
    auto played = result.get_future().get();
    player.join();
    ASSERT_FALSE(played);
    EXPECT_NE(played.error().find("cut short"), std::string::npos) << played.error();
    // The cut lasts: this host refuses later sounds as well, with the same wording.
    auto later = host.play(std::nullopt, tone(0.1, 0.1f), 1.0f);
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().find("cut short"), std::string::npos) << later.error();
}

TEST(PulseAudioHost, MutesTheDefaultOutputAndReadsItBack) {
    REQUIRE_SOUND_SERVER();
    PulseAudioHost host;
    // Goes through both changes twice and ends unmuted, which leaves the shared speaker usable for
    // other tests.
    for (bool muted : {true, false, true, false}) {
        ASSERT_TRUE(host.set_output_muted(muted));
        auto now = host.output_muted();
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(*now, muted);
        // Asks the server through a separate program, so a host that only remembered its last
        // setting would not pass.
        EXPECT_EQ(run_command("pactl get-sink-mute ci_speaker"), muted ? "Mute: yes" : "Mute: no");
    }
}

TEST(PulseAudioHost, ReportsACaptureDeviceThatDisappears) {
    REQUIRE_SOUND_SERVER();
    VirtualMicrophone mic("gone");
    ASSERT_TRUE(mic.ok());
    PulseAudioHost host;
    Capture capture;
    const AudioDeviceId device{mic.source(), false};
    auto stream = host.build_input_stream(device, {1, 16000, SampleFormat::F32}, capture.data(), capture.error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream.value()->play());
    // The stream must be delivering before the device goes; otherwise the test would cover a
    // failed start instead of a loss during capture.
    ASSERT_TRUE(capture.wait([](Capture& c) { return !c.samples.empty(); }));

    mic.unplug();
    ASSERT_TRUE(capture.wait([](Capture& c) { return !c.errors.empty(); })) << "no error after the device went";
    EXPECT_NE(capture.errors.front().find("capture stream ended by the sound server"), std::string::npos)
        << capture.errors.front();
    stream.value().reset();  // dropping a dead stream returns

    // The id still names the removed source, so opening it again or asking for its formats has to
    // fail and not fall back to another device.
    EXPECT_FALSE(host.build_input_stream(device, {1, 16000, SampleFormat::F32}, capture.data(), capture.error()));
    EXPECT_FALSE(host.supported_input_configs(device));
}

// Needs no sound server and therefore has no skip. The host is created without complaint, and the
// failure comes back from each call made on it.
TEST(PulseAudioHost, AServerThatIsNotRunningGivesClearErrorsAtOnce) {
    PulseAudioHostOptions options;
    options.server = "unix:/nonexistent/sorvi-test/native";
    PulseAudioHost host(options);
    auto inputs = host.input_devices();
    ASSERT_FALSE(inputs);
    // rfind with position 0 is a prefix test: it can match only at the start, so the system's
    // reason may follow freely.
    EXPECT_EQ(inputs.error().rfind("Cannot connect to the sound server: ", 0), 0u) << inputs.error();
    EXPECT_FALSE(host.default_input_device());
    EXPECT_FALSE(host.set_output_muted(true));
    EXPECT_FALSE(host.output_muted());
    EXPECT_FALSE(host.play(std::nullopt, tone(0.1, 0.1f), 1.0f));
    Capture capture;
    EXPECT_FALSE(host.build_input_stream(AudioDeviceId{"ci_mic", false}, {1, 16000, SampleFormat::F32},
                                         capture.data(), capture.error()));
}

// Uses a server of its own, because killing the shared one would break tests running at the same
// time.
TEST(PulseAudioHost, FollowsTheServerThroughACrashAndARestart) {
    sorvi::testing::PrivateSoundServer server;
    ASSERT_TRUE(server.running());
    PulseAudioHostOptions options;
    options.server = server.address();
    PulseAudioHost host(options);
    const AudioDeviceId device{"mic", false};
    ASSERT_TRUE(host.default_input_device()) << "the private server does not answer";

    Capture capture;
    auto stream = host.build_input_stream(device, {1, 16000, SampleFormat::F32}, capture.data(), capture.error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream.value()->play());
    // Proves that the first connection works before it is broken.
    ASSERT_TRUE(capture.wait([](Capture& c) { return !c.samples.empty(); }));

    server.kill();
    ASSERT_TRUE(capture.wait([](Capture& c) { return !c.errors.empty(); })) << "no error after the server died";
    // With the server down, new calls on the same host must return errors and not wait for it to
    // come back.
    EXPECT_FALSE(host.default_input_device());
    EXPECT_FALSE(host.build_input_stream(device, {1, 16000, SampleFormat::F32}, capture.data(), capture.error()));
    stream.value().reset();  // dropping a stream of the dead connection returns

    server.start();
    ASSERT_TRUE(server.running());
    // The host is not created anew, and it got its address before the crash, so the restarted
    // server has to answer at that address and the host has to connect again by itself.
    auto found = host.default_input_device();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found.value().has_value());
    // A fresh collector, as the first one already holds samples and an error that would satisfy or
    // spoil the checks below.
    Capture again;
    auto second = host.build_input_stream(device, {1, 16000, SampleFormat::F32}, again.data(), again.error());
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second.value()->play());
    EXPECT_TRUE(again.wait([](Capture& c) { return !c.samples.empty(); })) << "nothing captured after the restart";
    EXPECT_TRUE(again.errors.empty());
}
