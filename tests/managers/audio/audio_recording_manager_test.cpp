// The recording manager against the scripted audio host: both microphone modes, the device
// choice with the lid rule, the mute and its restore on every way a recording ends, a device
// change that keeps the recording, and start/stop/cancel from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <numbers>
#include <thread>

#include "managers/audio/audio_manager_fixture.hpp"
#include "overlay.hpp"

using namespace sorvi;
using namespace sorvi::managers;
using namespace sorvi::managers::testing;
using platform::AudioDeviceId;

namespace {

// Puts the manager through whole recordings on scripted devices and compares what comes out:
// samples, open streams, log lines and the journal of sounds and mutes. A typical test changes
// settings, calls make_manager, starts a recording, feeds a scripted stream and stops. Settings
// come first because the always-on mode opens its stream during creation. Tests that loop over
// both modes shut the old manager down before making the next one, while the host, its streams and
// its mute state carry on. The last tests run the start feedback on its own thread and check how
// shutdown ends it.
shell::WindowConfig window(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    return config;
}

// Exact comparison of floats works here because the tests feed one constant value and the
// fixture's detector passes frames on as they are. Tests use different non-zero values to tell
// sources apart, and the zeros of the padding are not counted.
std::size_t count_of(const std::vector<float>& samples, float value) {
    return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), value));
}

}  // namespace

// ---- microphone modes

TEST_F(AudioManagerTest, OnDemandOpensTheStreamForEachRecordingAndClosesItAtTheEnd) {
    auto& m = make_manager(MicrophoneMode::OnDemand);
    EXPECT_FALSE(m.is_stream_open());
    EXPECT_EQ(stream_count(), 0u);
    // Creating an on-demand manager builds no detector; that waits for the first open.
    EXPECT_EQ(vad_builds, 0);

    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        EXPECT_TRUE(m.is_recording());
        EXPECT_EQ(m.state(), RecordingState::recording("transcribe"));
        EXPECT_TRUE(m.is_stream_open());
        // The round number is also the stream number, since on demand the second recording gets a
        // stream of its own.
        auto s = stream(round);
        // 4800 samples are ten whole frames of 480, so no partial frame is left over to disturb
        // the count.
        feed(s, 4800, 0.25f);
        const auto samples = stop_ok();
        EXPECT_EQ(count_of(samples, 0.25f), 4800u);
        EXPECT_FALSE(m.is_recording());
        EXPECT_FALSE(m.is_stream_open());
        EXPECT_TRUE(s->dropped());
    }
    // The detector is built once and kept for later opens.
    EXPECT_EQ(vad_builds, 1);
    ASSERT_EQ(vad_models.size(), 1u);
    // The fixture's factory noted the path it was given, which has to lead to the model under the
    // resource directory.
    EXPECT_EQ(vad_models[0], std::filesystem::path(SORVI_RESOURCE_DIR) / "models/silero_vad_v4.onnx");
}

TEST_F(AudioManagerTest, AlwaysOnKeepsOneStreamOpenAcrossRecordingsAndLeavesOutEarlierAudio) {
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    EXPECT_TRUE(m.is_stream_open());
    auto s = stream(1);
    feed(s, 4800, 0.75f);  // heard before any recording: not part of one

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        feed(s, 9600, 0.25f);
        const auto samples = stop_ok();
        // Exactly the 9600 samples fed between start and stop: audio heard while idle must not be
        // put in front of them.
        EXPECT_EQ(count_of(samples, 0.25f), 9600u);
        EXPECT_EQ(count_of(samples, 0.75f), 0u);
        EXPECT_TRUE(m.is_stream_open());
        EXPECT_FALSE(s->dropped());
        // Idle audio again, so the second round starts right after samples that do not belong to
        // it.
        feed(s, 4800, 0.75f);
    }
    EXPECT_EQ(stream_count(), 1u);
}

TEST_F(AudioManagerTest, AlwaysOnMicrophoneMissingAtStartUpIsLoggedAndOpenedAtTheNextRecording) {
    // Taken away before the manager exists, because always-on tries to open the stream while it is
    // being created. The log capture has to be in place by then for the same reason.
    scripted->set_default_input(std::nullopt);
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::AlwaysOn);

    // A failed open does not stop creation: the manager is there and usable, only without a
    // stream.
    EXPECT_FALSE(m.is_stream_open());
    auto logged = logs.find("Failed to open the always-on microphone stream");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_NE(logged[0].message.find("No input device found"), std::string::npos) << logged[0].message;

    // Still missing: the start says why and nothing runs.
    auto failed = m.try_start_recording("transcribe");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to open recorder: No input device found");
    EXPECT_FALSE(m.is_recording());
    EXPECT_TRUE(logs.contains("Failed to open microphone stream: Failed to open recorder: No input device found"));

    // Plugged in: the next recording opens the stream, which then stays open as always-on does.
    scripted->set_default_input("builtin");
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    // Still stream number 1, as the two failed attempts built none.
    feed(stream(1), 4800, 0.25f);
    EXPECT_EQ(count_of(stop_ok(), 0.25f), 4800u);
    EXPECT_TRUE(m.is_stream_open());
    EXPECT_EQ(m.mode(), MicrophoneMode::AlwaysOn);
}

TEST_F(AudioManagerTest, AlwaysOnReopensAStreamTheDeviceLayerEndedAtTheNextRecording) {
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    auto first = stream(1);

    // The server goes away mid-recording: the recording ends with what it had.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    feed(first, 4800, 0.25f);
    // Ends the stream from the device's side while the manager still counts a recording as
    // running.
    first->fail("Connection terminated");
    EXPECT_EQ(count_of(stop_ok(), 0.25f), 4800u);
    // The stop does not reopen anything; the dead stream is noticed by the next start.
    EXPECT_FALSE(logs.contains("opening it again"));

    // The next recording does not run on the dead stream.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    EXPECT_TRUE(logs.contains("The always-on microphone stream has ended; opening it again"));
    EXPECT_TRUE(first->dropped());
    auto second = stream(2);
    feed(second, 4800, 0.5f);
    EXPECT_EQ(count_of(stop_ok(), 0.5f), 4800u);
    EXPECT_TRUE(m.is_stream_open());

    // A healthy stream is kept.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    feed(second, 4800, 0.5f);
    EXPECT_EQ(count_of(stop_ok(), 0.5f), 4800u);
    // The third recording ran on the second stream, so only a stream that has ended is replaced.
    EXPECT_EQ(stream_count(), 2u);
}

TEST_F(AudioManagerTest, StoppedSamplesArePaddedWithTrailingSilence) {
    struct Case {
        std::size_t recorded;
        std::size_t returned;
    };
    // Nothing recorded stays empty. 16320 and 48000 samples each gain 16000 zeros and become 32320
    // and 64000, while 4800 and 15840 both come back as 36000. The middle cases are 33 and 34
    // frames of 480, the nearest whole frames on either side of 16000 samples. A recording just
    // under that line therefore returns more than one just over it.
    const Case cases[] = {{0, 0}, {4800, 36000}, {15840, 36000}, {16320, 32320}, {48000, 64000}};
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    // One stream serves all the cases, so a recording that kept samples of the one before would
    // show up as a wrong count.
    auto s = stream(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        if (c.recorded) feed(s, c.recorded, 0.5f);
        const auto samples = stop_ok();
        EXPECT_EQ(samples.size(), c.returned);
        EXPECT_EQ(count_of(samples, 0.5f), c.recorded);
        // The recorded part stays at the front, and what follows it has to be pure zeros.
        EXPECT_TRUE(std::all_of(samples.begin() + static_cast<long>(c.recorded), samples.end(),
                                [](float v) { return v == 0.0f; }));
    }
}

TEST_F(AudioManagerTest, OnlyTheBindingThatStartedTheRecordingEndsIt) {
    auto& m = make_manager(MicrophoneMode::OnDemand);
    // Stopping while idle gives no value at all, which differs from a recording that holds no
    // samples.
    EXPECT_FALSE(m.stop_recording("transcribe")) << "nothing runs yet";

    ASSERT_TRUE(m.try_start_recording("transcribe"));
    // A second start is refused whatever binding asks for it, and the name of the running one is
    // not overwritten.
    auto again = m.try_start_recording("transcribe_with_post_process");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording");
    EXPECT_EQ(m.state(), RecordingState::recording("transcribe"));

    feed(stream(1), 4800, 0.25f);
    // The names are a longer form, another real binding, a different letter case and the empty
    // string, so nothing short of an exact match may end the recording.
    for (const char* other : {"transcribe_2", "transcribe_with_post_process", "Transcribe", ""})
        EXPECT_FALSE(m.stop_recording(other)) << other;
    EXPECT_TRUE(m.is_recording());
    EXPECT_TRUE(m.is_stream_open());
    // The refused stops must not have taken any audio: all 4800 samples are still there for the
    // rightful binding.
    EXPECT_EQ(count_of(stop_ok("transcribe"), 0.25f), 4800u);
}

TEST_F(AudioManagerTest, CancelDropsTheRecordingAndClosesAnOnDemandStreamOnly) {
    auto& m = make_manager(MicrophoneMode::OnDemand);

    // Idle: an open stream is left alone, even on demand.
    ASSERT_TRUE(m.start_microphone_stream());
    m.cancel_recording();
    EXPECT_TRUE(m.is_stream_open());

    // The recording uses the stream opened by hand above, which is why the samples go to stream
    // number 1. The cancel then closes that stream, and the next recording gets number 2.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    feed(stream(1), 4800, 0.75f);
    m.cancel_recording();
    EXPECT_FALSE(m.is_recording());
    EXPECT_FALSE(m.is_stream_open());

    // The cancelled audio does not turn up in the next recording.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    feed(stream(2), 4800, 0.25f);
    const auto samples = stop_ok();
    EXPECT_EQ(count_of(samples, 0.75f), 0u);
    EXPECT_EQ(count_of(samples, 0.25f), 4800u);
}

TEST_F(AudioManagerTest, AStreamIsOpenedOnceAndASecondOpenOnlySaysSo) {
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.start_microphone_stream());
    // A repeated open counts as success, so callers need not ask first whether the stream is open.
    ASSERT_TRUE(m.start_microphone_stream());
    EXPECT_EQ(stream_count(), 1u);
    EXPECT_TRUE(logs.contains("Microphone stream already active"));
    EXPECT_TRUE(logs.contains("Microphone stream initialized in "));
    m.stop_microphone_stream();
    EXPECT_TRUE(logs.contains("Microphone stream stopped"));
}

TEST_F(AudioManagerTest, OpenFailuresAreReportedAndTheRecorderIsKeptForTheNextAttempt) {
    sorvi::testing::LogCapture logs;
    // The detector cannot be built: nothing is kept, the next open tries again.
    vad_error = "the model file is missing";
    // The fixture's factory reads vad_error at each call, so the test can switch between failure
    // and success without making a new manager.
    auto& m = make_manager(MicrophoneMode::OnDemand);
    auto failed = m.try_start_recording("transcribe");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to create SileroVad: the model file is missing");
    EXPECT_FALSE(m.is_stream_open());
    EXPECT_FALSE(m.is_recording());

    // The device refuses the stream: the recorder built for it stays for the next attempt.
    vad_error.reset();
    // The device is replaced by one with the same id whose stream cannot be built. The default
    // input still leads to it, so the failure comes from the open and not from the choice of
    // device.
    scripted->remove_device("builtin");
    auto refused = microphone("builtin", "Built-in Microphone");
    refused.build_error = "Device busy";
    scripted->add_device(refused);
    failed = m.try_start_recording("transcribe");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to open recorder: Failed to build input stream: Device busy");
    EXPECT_TRUE(logs.contains("Failed to open microphone stream: Failed to open recorder:"));
    EXPECT_FALSE(m.is_stream_open());

    scripted->remove_device("builtin");
    scripted->add_device(microphone("builtin", "Built-in Microphone"));
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    // The first attempt failed in the factory and the second built a detector. The third start
    // reuses that one although the open in between failed.
    EXPECT_EQ(vad_builds, 2) << "one failed build, then one recorder kept since";
}

// The detector's model loads before the first press, so that press only opens the stream; the
// microphone itself stays closed until then.
TEST_F(AudioManagerTest, APreparedRecorderLeavesTheFirstOpenOnlyTheStream) {
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::OnDemand);
    // Builds the detector but touches no device, so no stream is counted afterwards.
    m.prepare_recorder();
    EXPECT_EQ(vad_builds, 1);
    EXPECT_EQ(stream_count(), 0u);
    EXPECT_FALSE(m.is_stream_open());
    // Preparing again is harmless: a recorder that exists is kept.
    m.prepare_recorder();
    EXPECT_EQ(vad_builds, 1);

    ASSERT_TRUE(m.try_start_recording("transcribe"));
    EXPECT_EQ(vad_builds, 1) << "the press built no detector";
    EXPECT_EQ(stream_count(), 1u);
    stop_ok();

    // A detector that cannot be built is only logged here; the first open reports it as before.
    manager->shutdown();
    // Set back to zero because the counter belongs to the fixture and would carry over from the
    // manager before.
    vad_builds = 0;
    vad_error = "the model file is missing";
    auto& failing = make_manager(MicrophoneMode::OnDemand);
    failing.prepare_recorder();
    EXPECT_TRUE(logs.contains("Could not prepare the recorder ahead of the first recording: Failed to create "
                              "SileroVad: the model file is missing"));
    // The failed preparation is not remembered as a result. The open tries the build itself and
    // hands its error to the caller, which prepare_recorder has no way to do.
    auto failed = failing.try_start_recording("transcribe");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to create SileroVad: the model file is missing");

    // Nothing is built once the program is ending.
    manager->shutdown();
    vad_builds = 0;
    vad_error.reset();
    auto& ending = make_manager(MicrophoneMode::OnDemand);
    ending.shutdown();
    // After shutdown the call returns without building, even though the factory would succeed now.
    ending.prepare_recorder();
    EXPECT_EQ(vad_builds, 0);
}

TEST_F(AudioManagerTest, CreateTakesTheHostAndTheFactsFromManagedStateAndRecordsWithTheBundledDetector) {
    // make_manager would pass the fixture's own detector factory, so the mode is set by hand and
    // create is called with the shell alone.
    set_mode(MicrophoneMode::AlwaysOn);
    manager = AudioRecordingManager::create(*app);
    EXPECT_TRUE(manager->is_stream_open());
    EXPECT_EQ(stream_count(), 1u);
    // Shows that the scripted facts registered in the shell are the ones asked, and that the
    // question comes with the open at creation.
    EXPECT_GE(facts->lid_queries(), 1);

    // Silence is not speech: the Silero detector keeps none of it.
    ASSERT_TRUE(manager->try_start_recording("transcribe"));
    feed(stream(1), 16000, 0.0f);
    // stop_ok expects a recording to exist, so this is an empty result and not a refused stop. It
    // also shows that a recording without speech gets no padding.
    EXPECT_TRUE(stop_ok().empty());
}

TEST(SileroDetectorFactory, NamesTheProblemWithAMissingModelAndLoadsTheBundledOne) {
    // A path that leads nowhere has to come back as an error with some text in it, as the manager
    // puts that text into its own message.
    auto missing = make_silero_vad("/nonexistent/silero_vad_v4.onnx");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    auto bundled = make_silero_vad(std::filesystem::path(SORVI_RESOURCE_DIR) / "models/silero_vad_v4.onnx");
    ASSERT_TRUE(bundled) << bundled.error();
    EXPECT_TRUE(bundled.value());
}

// ---- device choice

TEST_F(AudioManagerTest, TheLidAndTheSettingsChooseTheMicrophone) {
    struct Case {
        const char* name;
        std::optional<bool> lid_closed;  // none: the lid cannot be read
        std::optional<std::string> clamshell;
        std::optional<std::string> selected;
        bool enumeration_fails;
        AudioDeviceId expected;
    };
    // The second member tells a device taken as the default from one found by name. The same
    // microphone is expected as {"builtin", true} when nothing is chosen and as {"builtin", false}
    // when the settings name it.
    const AudioDeviceId builtin_default{"builtin", true};
    // With the lid closed, a clamshell name decides alone: if it is absent from the devices the
    // default is used, and the selected microphone is not tried. In the other cases the selected
    // microphone decides, and the default steps in when none is set, its name is not found or the
    // list cannot be read.
    const Case cases[] = {
        {"nothing set", false, std::nullopt, std::nullopt, false, builtin_default},
        {"selected", false, std::nullopt, "USB Microphone", false, {"usb", false}},
        {"lid open ignores the clamshell device", false, "USB Microphone", std::nullopt, false, builtin_default},
        {"lid closed takes the clamshell device", true, "USB Microphone", "Built-in Microphone", false, {"usb", false}},
        {"lid closed, absent clamshell device: default, not selected", true, "Missing", "USB Microphone", false,
         builtin_default},
        {"lid closed without a clamshell device takes selected", true, std::nullopt, "USB Microphone", false,
         {"usb", false}},
        {"unreadable lid counts as open", std::nullopt, "USB Microphone", "Built-in Microphone", false,
         {"builtin", false}},
        {"names compare with letter case", false, std::nullopt, "usb microphone", false, builtin_default},
        {"unreadable device list: default", false, std::nullopt, "USB Microphone", true, builtin_default},
    };
    auto& m = make_manager(MicrophoneMode::OnDemand);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorvi::testing::LogCapture logs;
        if (c.lid_closed)
            facts->set_lid_closed(*c.lid_closed);
        else
            facts->set_lid_error("no lid");
        // Both names are written for each case, including the empty ones, so no choice is carried
        // over from the case before.
        change_settings([&](settings::AppSettings& s) {
            s.clamshell_microphone = c.clamshell;
            s.selected_microphone = c.selected;
        });
        // Set or cleared in each case for the same reason; only the last one leaves the list
        // unreadable.
        scripted->set_enumeration_error(c.enumeration_fails ? std::optional<std::string>("server busy") : std::nullopt);

        const auto before = stream_count();
        // The choice is made when the stream is opened, so one manager can serve all the cases as
        // long as its stream is closed in between.
        ASSERT_TRUE(m.start_microphone_stream());
        ASSERT_EQ(stream_count(), before + 1);
        EXPECT_EQ(latest_stream()->device(), c.expected);
        // The warning belongs to an unreadable list only. A name that is simply not found falls
        // back without this message.
        EXPECT_EQ(logs.contains("Failed to list devices, using default: server busy"), c.enumeration_fails);
        m.stop_microphone_stream();
    }
}

// ---- mute

TEST_F(AudioManagerTest, TheStartSoundEndsBeforeTheOutputIsMutedAndTheStopGivesItBack) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    for (auto mode : {MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand}) {
        SCOPED_TRACE(mode == MicrophoneMode::AlwaysOn ? "always-on" : "on-demand");
        sorvi::testing::LogCapture logs;
        if (manager) manager->shutdown();
        auto& m = make_manager(mode);
        // The journal lives in the fixture's host and would otherwise still hold the entries of
        // the first mode.
        host->clear_journal();
        const auto timing = mode == MicrophoneMode::AlwaysOn ? StartFeedbackTiming::Immediate : StartFeedbackTiming::Delayed;
        std::thread feedback;
        if (mode == MicrophoneMode::AlwaysOn) {
            // In always-on mode the feedback may run ahead of the recording: the mute request
            // waits for the start that follows it on the other thread.
            feedback = std::thread([&] { run_start_feedback(*app, m, timing); });
            ASSERT_TRUE(m.try_start_recording("transcribe"));
        } else {
            ASSERT_TRUE(m.try_start_recording("transcribe"));
            feedback = std::thread([&] { run_start_feedback(*app, m, timing); });
        }
        // Once the thread is joined, both the sound and the mute are done, so the checks below
        // need no waiting.
        feedback.join();
        EXPECT_TRUE(scripted->muted());
        EXPECT_EQ(logs.contains("Handling delayed audio feedback/mute sequence"), mode == MicrophoneMode::OnDemand);
        EXPECT_TRUE(logs.contains("Mute applied"));

        // The mute is lifted before the recording ends. The stop below would also lift it, so the
        // two must not both act.
        m.remove_mute();
        EXPECT_FALSE(scripted->muted());
        EXPECT_TRUE(logs.contains("Mute removed"));
        stop_ok();
        // The exact list proves two things: the sound had ended before the mute, and the output
        // was un-muted once although both remove_mute and the stop had reason to do it.
        EXPECT_EQ(host->journal(), (std::vector<std::string>{"play", "mute", "unmute"}));
    }
}

TEST_F(AudioManagerTest, EveryWayARecordingEndsGivesTheMuteBack) {
    struct Case {
        const char* name;
        std::function<void(AudioRecordingManager&)> end;
    };
    // Some of these ends also close the stream or finish the manager for good, so each case gets a
    // new manager.
    const Case cases[] = {
        {"stop", [](AudioRecordingManager& m) { (void)m.stop_recording("transcribe"); }},
        {"cancel", [](AudioRecordingManager& m) { m.cancel_recording(); }},
        {"stream closed", [](AudioRecordingManager& m) { m.stop_microphone_stream(); }},
        {"shutdown", [](AudioRecordingManager& m) { m.shutdown(); }},
    };
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    for (auto mode : {MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == MicrophoneMode::AlwaysOn ? ", always-on" : ", on-demand"));
            if (manager) manager->shutdown();
            auto& m = make_manager(mode);
            ASSERT_TRUE(m.try_start_recording("transcribe"));
            m.apply_mute();
            // Without this check a mute that was never applied would let the last expectation pass
            // for nothing.
            ASSERT_TRUE(scripted->muted());
            c.end(m);
            EXPECT_FALSE(scripted->muted());
        }
    }
}

TEST_F(AudioManagerTest, AnUnmuteTheServerRefusedIsRetriedOnceItIsBack) {
    // A sound server restarted mid-recording refuses the un-mute; one that keeps its old sink
    // state would leave the output muted for good unless the un-mute is tried again.
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    m.apply_mute();
    ASSERT_TRUE(scripted->muted());
    // From here the scripted server answers with an error, so the un-mute that the cancel asks for
    // cannot get through.
    scripted->set_server_error("Connection refused");
    m.cancel_recording();
    EXPECT_TRUE(scripted->muted());
    scripted->set_server_error(std::nullopt);
    // Nothing is called on the manager while waiting, so the retry has to come from the manager by
    // itself. The loop allows up to 500 times 10 ms, about five seconds, and ends early once the
    // output is un-muted.
    for (int i = 0; i < 500 && scripted->muted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(scripted->muted());
}

TEST_F(AudioManagerTest, AnOutputTheUserMutedIsNeitherMutedAgainNorUnmuted) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    // Set on the scripted host directly and not through the journal, so the user's mute leaves no
    // entry there.
    ASSERT_TRUE(scripted->set_output_muted(true));
    for (auto mode : {MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand}) {
        if (manager) manager->shutdown();
        auto& m = make_manager(mode);
        host->clear_journal();
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        m.apply_mute();
        m.remove_mute();
        stop_ok();
        // A second recording, ended by a cancel, makes sure the first one did not take the user's
        // mute for its own.
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        m.apply_mute();
        m.cancel_recording();
        m.shutdown();
        EXPECT_TRUE(scripted->muted());
        // Looking at the final state alone would miss an un-mute followed by a new mute; an empty
        // journal rules that out. The front entry in the message is only read when the check
        // fails, so when there is one.
        EXPECT_TRUE(host->journal().empty()) << host->journal().front();
    }
}

TEST_F(AudioManagerTest, AMuteRequestOutsideARecordingMutesNothing) {
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    // Setting off: nothing, even while recording.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    m.apply_mute();
    EXPECT_FALSE(scripted->muted());
    stop_ok();

    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    // Idle with the stream open (a start that failed, or a stop during the start sound).
    m.apply_mute();
    // An open stream is not enough for a mute: with the setting on, a recording has to be running
    // as well.
    EXPECT_FALSE(scripted->muted());
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    stop_ok();
    // This is the late request of a start sound that outlasted a short recording. Muting now would
    // leave no stop to undo it.
    m.apply_mute();
    EXPECT_FALSE(scripted->muted());

    // On demand and idle: the stream is closed.
    ASSERT_TRUE(m.update_mode(MicrophoneMode::OnDemand));
    m.apply_mute();
    EXPECT_FALSE(scripted->muted());
    // The start sound is off in this fixture, so an empty journal means that no mute was made and
    // quickly taken back at any point above.
    EXPECT_TRUE(host->journal().empty());
}

TEST_F(AudioManagerTest, AnAlwaysOnMuteRequestJustBeforeTheRecordingStillMutesIt) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    std::thread feedback([&] { m.apply_mute(); });
    // Gives the other thread a head start, so the mute request normally arrives while nothing is
    // being recorded. It has to wait a little for the start and not give up at once.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    feedback.join();
    EXPECT_TRUE(scripted->muted());
    stop_ok();
    EXPECT_FALSE(scripted->muted());
}

TEST_F(AudioManagerTest, AnUnmuteTheServerRefusesIsTriedAgainLater) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    m.apply_mute();
    // The wrapper turns down exactly one un-mute without passing it on, so the scripted output
    // stays muted.
    host->refuse_unmutes(1);
    m.remove_mute();
    EXPECT_TRUE(scripted->muted());
    EXPECT_TRUE(logs.contains("Failed to unmute the output: the sound server is away"));
    // The manager still knows that the mute is its own after the failed attempt, so the end of the
    // recording tries again and gets through.
    stop_ok();
    EXPECT_FALSE(scripted->muted());
}

TEST_F(AudioManagerTest, AFailedStartSoundNeitherStopsTheRecordingNorTheMute) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.sound_theme = settings::SoundTheme::Custom;  // no custom sounds were placed
        s.mute_while_recording = true;
    });
    sorvi::testing::LogCapture logs;
    auto& m = make_manager(MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    // Runs on the test's thread, so the failed sound and the mute after it are both over when the
    // call returns.
    run_start_feedback(*app, m, StartFeedbackTiming::Delayed);
    EXPECT_TRUE(logs.contains("Failed to play sound '"));
    EXPECT_TRUE(m.is_recording());
    EXPECT_TRUE(scripted->muted());
    feed(stream(1), 4800, 0.25f);
    EXPECT_EQ(count_of(stop_ok(), 0.25f), 4800u);
    EXPECT_FALSE(scripted->muted());
}

// ---- mode and device changes

TEST_F(AudioManagerTest, ModeChangesOpenAndCloseTheStream) {
    auto& m = make_manager(MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_EQ(m.mode(), MicrophoneMode::AlwaysOn);
    EXPECT_TRUE(m.is_stream_open());
    // Asking for the mode already in force succeeds and keeps the stream, so the count stays at
    // one.
    ASSERT_TRUE(m.update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_EQ(stream_count(), 1u);

    // To on-demand during a recording: the stream lasts until that recording ends.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    // The mode changes at once, but closing the stream now would cut the recording short. The stop
    // finds the new mode and closes it.
    ASSERT_TRUE(m.update_mode(MicrophoneMode::OnDemand));
    EXPECT_TRUE(m.is_stream_open());
    feed(stream(1), 4800, 0.25f);
    EXPECT_EQ(count_of(stop_ok(), 0.25f), 4800u);
    EXPECT_FALSE(m.is_stream_open());

    // To always-on while no microphone can be opened: the error, and the mode stays.
    scripted->set_default_input(std::nullopt);
    auto failed = m.update_mode(MicrophoneMode::AlwaysOn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to open recorder: No input device found");
    // The mode is taken over only if the stream could be opened; otherwise settings and manager
    // would disagree about an open microphone.
    EXPECT_EQ(m.mode(), MicrophoneMode::OnDemand);

    // Idle to on-demand closes at once.
    scripted->set_default_input("builtin");
    ASSERT_TRUE(m.update_mode(MicrophoneMode::AlwaysOn));
    ASSERT_TRUE(m.update_mode(MicrophoneMode::OnDemand));
    EXPECT_FALSE(m.is_stream_open());
}

TEST_F(AudioManagerTest, AMicrophoneChangeDuringARecordingKeepsWhatWasRecordedAndGoesOnOnTheNewOne) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    auto& m = make_manager(MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    m.apply_mute();
    auto old_stream = stream(1);
    feed(old_stream, 4800, 0.25f);

    change_settings([](settings::AppSettings& s) { s.selected_microphone = "USB Microphone"; });
    // The change closes one stream and opens another under a running recording, where a deadlock
    // would show. The limit turns that into a failure.
    ASSERT_TRUE(returns_within([&] { return m.update_selected_device(); }));
    EXPECT_TRUE(old_stream->dropped());
    auto new_stream = stream(2);
    EXPECT_EQ(new_stream->device(), (AudioDeviceId{"usb", false}));
    EXPECT_EQ(m.state(), RecordingState::recording("transcribe"));
    // Closing a stream normally gives the mute back, as the "stream closed" case above shows. A
    // change of device must not do so while the recording lasts.
    EXPECT_TRUE(scripted->muted()) << "the recording goes on, and so does its mute";
    feed(new_stream, 9600, 0.5f);

    const auto samples = stop_ok();
    // 4800 samples from the old microphone and 9600 from the new one make 14400. The result may be
    // longer because of the padding.
    ASSERT_GE(samples.size(), 14400u);
    // Checks the order as well as the amount: the old microphone's samples come first, with no gap
    // before those of the new one.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 4800, [](float v) { return v == 0.25f; }));
    EXPECT_TRUE(std::all_of(samples.begin() + 4800, samples.begin() + 14400, [](float v) { return v == 0.5f; }));
    EXPECT_FALSE(scripted->muted());
    EXPECT_FALSE(m.is_stream_open());
}

TEST_F(AudioManagerTest, AMicrophoneChangeThatCannotOpenTheNewDeviceStillEndsTheRecordingWithItsAudio) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    auto broken = microphone("broken", "Broken Microphone");
    // The device is listed and can be chosen by name, but building its stream fails, so the old
    // stream is already gone when the error appears.
    broken.build_error = "Device busy";
    scripted->add_device(broken);
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    m.apply_mute();
    feed(stream(1), 4800, 0.25f);

    change_settings([](settings::AppSettings& s) { s.selected_microphone = "Broken Microphone"; });
    auto failed = m.update_selected_device();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to open recorder: Failed to build input stream: Device busy");
    // The recording goes on without any stream, so the user can still stop it and get what was
    // said before the change.
    EXPECT_TRUE(m.is_recording());
    EXPECT_EQ(count_of(stop_ok(), 0.25f), 4800u);
    EXPECT_FALSE(scripted->muted());

    // The always-on stream comes back at the next recording once the device can be opened.
    change_settings([](settings::AppSettings& s) { s.selected_microphone = "USB Microphone"; });
    // The start finds no open stream in always-on mode and opens one, reading the settings afresh;
    // that is how it arrives at the other microphone.
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    EXPECT_EQ(latest_stream()->device(), (AudioDeviceId{"usb", false}));
}

TEST_F(AudioManagerTest, AMicrophoneChangeReopensOnlyAnOpenStream) {
    auto& m = make_manager(MicrophoneMode::OnDemand);
    change_settings([](settings::AppSettings& s) { s.selected_microphone = "USB Microphone"; });
    ASSERT_TRUE(m.update_selected_device());
    // With the stream closed there is nothing to reopen. The new choice is picked up by the next
    // open.
    EXPECT_EQ(stream_count(), 0u);

    ASSERT_TRUE(m.update_mode(MicrophoneMode::AlwaysOn));
    change_settings([](settings::AppSettings& s) { s.selected_microphone = "Built-in Microphone"; });
    ASSERT_TRUE(m.update_selected_device());
    // The first stream came from the change to always-on and the second from the change of
    // microphone.
    ASSERT_EQ(stream_count(), 2u);
    EXPECT_TRUE(stream(1)->dropped());
    EXPECT_EQ(stream(2)->device(), (AudioDeviceId{"builtin", false}));
    EXPECT_FALSE(m.is_recording());
}

// ---- levels

TEST_F(AudioManagerTest, LevelsReachTheOverlayPage) {
    ASSERT_TRUE(app->build_window(window("main")));
    ASSERT_TRUE(app->build_window(window(overlay::kOverlayWindowLabel)));
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    // One second of a 1000 Hz tone at 16000 samples per second, with half the full amplitude, so
    // there is something for the levels to show.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * float(i) / 16000.0f);
    ASSERT_TRUE(stream(1)->feed(tone));

    auto overlay = app->headless_window(overlay::kOverlayWindowLabel);
    // Page events arrive as the shell works off its pending tasks, so the test has to run them
    // until the first level shows up or five seconds have passed.
    ASSERT_TRUE(app->run_pending_until([&] { return !overlay->payloads_of("mic-level").empty(); }, 5s));
    const auto levels = overlay->payloads_of("mic-level").front();
    ASSERT_TRUE(levels.is_array());
    EXPECT_EQ(levels.size(), 16u);
    for (const auto& v : levels) {
        EXPECT_GE(v.get<double>(), 0.0);
        EXPECT_LE(v.get<double>(), 1.0);
    }
    // Broadcasts: every page hears them, the overlay's twice.
    EXPECT_FALSE(app->headless_window("main")->payloads_of("mic-level").empty());

    // After shutdown no level reaches the app any more.
    m.shutdown();
    // Levels from before the shutdown are cleared, so anything found afterwards would have been
    // sent too late.
    overlay->clear_page_events();
    // The stream no longer takes samples, which shows that shutdown also closes an always-on
    // stream.
    EXPECT_FALSE(stream(1)->feed(tone));
    EXPECT_TRUE(overlay->payloads_of("mic-level").empty());
}

TEST(EmitMicLevels, BroadcastOnceMoreWhileTheOverlayExists) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", dir / "resources"});
    ASSERT_TRUE(app.build_window(window("main")));
    overlay::emit_mic_levels(app, std::vector<float>(16, 0.5f));
    // With no overlay window the levels go out once.
    EXPECT_EQ(app.headless_window("main")->payloads_of("mic-level").size(), 1u);

    ASSERT_TRUE(app.build_window(window("recording_overlay")));
    overlay::emit_mic_levels(app, {0.0f, 0.25f, 1.0f});
    const auto got = app.headless_window("recording_overlay")->payloads_of("mic-level");
    // One broadcast plus the repeat that the overlay window brings about.
    ASSERT_EQ(got.size(), 2u);
    // 0, 0.25 and 1 have exact binary forms, so turning floats into JSON numbers does not disturb
    // the comparison.
    EXPECT_EQ(got[0], (shell::Json{0.0, 0.25, 1.0}));
    EXPECT_EQ(got[1], got[0]);
}

// ---- several threads at once

TEST_F(AudioManagerTest, StartStopAndCancelFromSeveralThreadsKeepTheManagerConsistent) {
    change_settings([](settings::AppSettings& s) { s.mute_while_recording = true; });
    for (auto mode : {MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand}) {
        SCOPED_TRACE(mode == MicrophoneMode::AlwaysOn ? "always-on" : "on-demand");
        if (manager) manager->shutdown();
        auto& m = make_manager(mode);
        std::atomic<int> started{0}, stopped{0};
        std::atomic<bool> inconsistent{false};
        const auto worker = [&](int seed) {
            for (int i = 0; i < 60; ++i) {
                // The seed shifts the sequence, so the four threads begin with different calls:
                // start, stop, cancel and mute. Sixty steps take a thread through the six cases
                // ten times.
                switch ((i + seed) % 6) {
                    case 0:
                        if (m.try_start_recording("transcribe")) ++started;
                        break;
                    case 1:
                        if (auto s = m.stop_recording("transcribe")) {
                            ++stopped;
                            // A stop may find no samples, but any other result is padded. The
                            // padding test above gives 32320 for 34 frames and 36000 for shorter
                            // recordings, so a non-empty result under 32000 would have lost its
                            // padding or part of its audio.
                            if (!s->empty() && s->size() < 32000) inconsistent = true;
                        }
                        break;
                    case 2: m.cancel_recording(); break;
                    case 3: m.apply_mute(); break;
                    case 4: m.remove_mute(); break;
                    case 5:
                        // One frame for the newest stream. It may have been closed by another
                        // thread in the meantime, so a refused feed is fine.
                        if (auto s = latest_stream()) (void)s->feed(std::vector<float>(480, 0.25f));
                        (void)m.is_recording();
                        break;
                }
            }
        };
        // The threads are joined inside the time limit, so calls that block each other end the
        // test program with a message.
        returns_within([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
            for (auto& t : threads) t.join();
            return 0;
        });
        // Guards against a run in which no start succeeded and the other checks had nothing to
        // look at.
        EXPECT_GT(started.load(), 0);
        EXPECT_FALSE(inconsistent.load());
        // The last thread may have left a recording running; after this cancel the state is known
        // whatever the order of calls was.
        m.cancel_recording();
        EXPECT_FALSE(m.is_recording());
        EXPECT_FALSE(scripted->muted()) << "no recording runs, so nothing may stay muted";
        EXPECT_EQ(m.is_stream_open(), mode == MicrophoneMode::AlwaysOn);
        // Still usable afterwards.
        ASSERT_TRUE(m.try_start_recording("transcribe"));
        EXPECT_TRUE(m.stop_recording("transcribe"));
    }
}

// ---- the start feedback's own thread

namespace {

// Something the playing thread waits on until the test opens it.
class Gate {
public:
    void open() {
        {
            // The flag is set under the lock. Otherwise it could change between the waiter's look
            // at it and its going to sleep, and the notification would be lost.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so a gate opened earlier lets the caller
        // straight through. The limit keeps a test that failed before open() from holding the
        // playing thread for good.
        cv_.wait_for(lock, 20s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls the condition every 2 ms for up to 20 seconds, asking at least once. It is meant for
// effects of a background thread that offers nothing to wait on.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST_F(AudioManagerTest, TheSpawnedStartFeedbackPlaysThenMutesForEitherTiming) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    for (auto mode : {MicrophoneMode::AlwaysOn, MicrophoneMode::OnDemand}) {
        SCOPED_TRACE(mode == MicrophoneMode::AlwaysOn ? "always-on" : "on-demand");
        if (manager) manager->shutdown();
        make_manager(mode);
        host->clear_journal();
        ASSERT_TRUE(manager->try_start_recording("transcribe"));
        spawn_start_feedback(*app, manager,
                             mode == MicrophoneMode::AlwaysOn ? StartFeedbackTiming::Immediate
                                                              : StartFeedbackTiming::Delayed);
        // The spawned thread is not handed back, so there is nothing to join. The mute is its last
        // visible step, and waiting for it means the sound is over too.
        ASSERT_TRUE(eventually([&] { return scripted->muted(); }));
        stop_ok();
        EXPECT_EQ(host->journal(), (std::vector<std::string>{"play", "mute", "unmute"}));
    }
}

TEST_F(AudioManagerTest, ShutdownWaitsForAPlayingStartSoundAndMutesNothingAfterIt) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    Gate sound_ends;
    // Holds the feedback thread inside the play call until the gate opens, as a long sound would.
    host->on_play([&] { sound_ends.wait(); });
    spawn_start_feedback(*app, manager, StartFeedbackTiming::Immediate);
    // The counter goes up before the hook runs, so from here on the sound is known to be under way
    // when shutdown begins.
    ASSERT_TRUE(eventually([&] { return host->plays_started() == 1; }));

    // Shutdown is expected to block, so it runs on another thread and leaves this one free to open
    // the gate.
    auto stopped = std::async(std::launch::async, [&] { m.shutdown(); });
    // Ample time for the rest of the shutdown: only the sound may hold it up.
    EXPECT_EQ(stopped.wait_for(1s), std::future_status::timeout) << "shutdown left the sound playing";
    sound_ends.open();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);

    // The feedback thread has ended: the app may go, and the output stays as it was.
    manager.reset();
    app.reset();
    // No "mute" follows the sound: the thread finds the manager shutting down and leaves the
    // output alone, although the recording had been started and the setting is on.
    EXPECT_EQ(host->journal(), std::vector<std::string>{"play"});
    EXPECT_FALSE(scripted->muted());
}

TEST_F(AudioManagerTest, QuittingDuringTheStartFeedbacksDelayEndsItWithoutASound) {
    change_settings([](settings::AppSettings& s) {
        s.audio_feedback = true;
        s.mute_while_recording = true;
    });
    auto& m = make_manager(MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.try_start_recording("transcribe"));
    host->clear_journal();
    spawn_start_feedback(*app, manager, StartFeedbackTiming::Delayed);

    // As the program's end does it: the manager shuts down, then the shell goes.
    returns_within([&] { m.shutdown(); });
    manager.reset();
    app.reset();
    // Well past the delay: a feedback thread still alive would play now, reading a shell that is gone.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host->plays_started(), 0);
    EXPECT_FALSE(scripted->muted());
}

TEST_F(AudioManagerTest, NoStartFeedbackStartsAfterShutdown) {
    change_settings([](settings::AppSettings& s) { s.audio_feedback = true; });
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    m.shutdown();
    sorvi::testing::LogCapture logs;
    // The pointer is still valid here, so it is the manager's ended state that turns the thread
    // away and not a missing object.
    spawn_start_feedback(*app, manager, StartFeedbackTiming::Immediate);
    // Calling shutdown a second time is allowed and returns, with no feedback thread to wait for.
    m.shutdown();
    EXPECT_EQ(host->plays_started(), 0);
    EXPECT_TRUE(logs.contains("Not starting the feedback thread: shutting down"));
}
