// The recording manager on the libpulse host, against a sound server of the test's own (its
// default sink is the null speaker "feed", its default source "mic" hears that speaker): the
// speaker's mute as the server reports it during and after recordings with mute enabled.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_toolkit/private_sound_server.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "platform/linux/linux_system_facts.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace sorvi;
using namespace sorvi::managers;

namespace {

// Checks the manager's muting by asking the sound server itself through pactl, so the result does
// not rest on what the host class believes. SetUp starts from the private server, connects a host
// to it, and puts that host into a headless shell with the settings the tests need. The manager is
// then created from the shell alone and finds the host in its managed state. A machine where the
// server cannot run skips the tests instead of failing them. TearDown lets go in the opposite
// order, manager first and shell second.
class RecordingManagerOnPulseAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once and the test body does not run, but TearDown still
        // does. That is why TearDown has to cope with a null manager.
        if (!server.running()) GTEST_SKIP() << "pulseaudio cannot be started";
        platform::PulseAudioHostOptions options;
        options.server = server.address();
        host = std::make_shared<platform::PulseAudioHost>(options);
        if (!host->default_output_device()) GTEST_SKIP() << "the private sound server does not answer";
        app = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        app->manage<platform::AudioHost>(host);
        app->manage<platform::SystemFacts>(std::make_shared<platform::LinuxSystemFacts>());
        ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& s) {
            s.mute_while_recording = true;
            s.audio_feedback = true;
            s.sound_theme = settings::SoundTheme::Pop;
        }));
    }
    void TearDown() override {
        // The manager was created from the shell, so it is shut down and released while the shell
        // still exists.
        if (manager) manager->shutdown();
        manager.reset();
        app.reset();
    }
    AudioRecordingManager& make_manager(MicrophoneMode mode) {
        // The mode goes into the settings before the manager is created, because create gets
        // nothing but the shell to learn it from.
        EXPECT_TRUE(settings::update_settings(
            *app, [&](settings::AppSettings& s) { s.always_on_microphone = mode == MicrophoneMode::AlwaysOn; }));
        manager = AudioRecordingManager::create(*app);
        return *manager;
    }
    // The speaker's mute as the server reports it.
    std::string speaker_mute() {
        // The command's output ends in a line break, which is cut off so that tests can compare
        // with the exact text "Mute: no".
        auto text = server.pactl("get-sink-mute feed");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    void start_with_feedback(AudioRecordingManager& m, MicrophoneMode mode) {
        if (mode == MicrophoneMode::AlwaysOn) {
            std::thread feedback([&] { run_start_feedback(*app, m, StartFeedbackTiming::Immediate); });
            auto started = m.try_start_recording("transcribe");
            // Joined before the assertion: a failed ASSERT returns from this function, and
            // destroying a thread that is still joinable would end the program.
            feedback.join();
            ASSERT_TRUE(started) << started.error();
        } else {
            // On demand the recording comes first, and only then the delayed sound and the mute,
            // all on this thread.
            auto started = m.try_start_recording("transcribe");
            ASSERT_TRUE(started) << started.error();
            run_start_feedback(*app, m, StartFeedbackTiming::Delayed);
        }
    }

    sorvi::testing::TempDir dir;
    sorvi::testing::PrivateSoundServer server;
    std::shared_ptr<platform::PulseAudioHost> host;
    std::unique_ptr<shell::HeadlessShell> app;
    std::shared_ptr<AudioRecordingManager> manager;
};

}  // namespace

TEST_F(RecordingManagerOnPulseAudio, TheSpeakerIsMutedWhileRecordingAndUnmutedAfterwards) {
    for (auto mode : {MicrophoneMode::OnDemand, MicrophoneMode::AlwaysOn}) {
        SCOPED_TRACE(mode == MicrophoneMode::AlwaysOn ? "always-on" : "on-demand");
        if (manager) manager->shutdown();
        auto& m = make_manager(mode);
        // In the second round this also shows that the first manager left nothing muted.
        ASSERT_EQ(speaker_mute(), "Mute: no");
        start_with_feedback(m, mode);
        EXPECT_EQ(speaker_mute(), "Mute: yes");
        auto muted = host->output_muted();
        ASSERT_TRUE(muted) << muted.error();
        EXPECT_TRUE(muted.value());

        auto samples = m.stop_recording("transcribe");
        ASSERT_TRUE(samples);
        // Read straight after the stop with no waiting, so the un-mute has to be done by the time
        // stop_recording returns.
        EXPECT_EQ(speaker_mute(), "Mute: no");
        EXPECT_EQ(m.is_stream_open(), mode == MicrophoneMode::AlwaysOn);
    }
}

TEST_F(RecordingManagerOnPulseAudio, ACancelInAlwaysOnModeUnmutesTheSpeaker) {
    auto& m = make_manager(MicrophoneMode::AlwaysOn);
    ASSERT_TRUE(m.is_stream_open());
    start_with_feedback(m, MicrophoneMode::AlwaysOn);
    ASSERT_EQ(speaker_mute(), "Mute: yes");
    m.cancel_recording();
    EXPECT_EQ(speaker_mute(), "Mute: no");
    EXPECT_TRUE(m.is_stream_open());
}

TEST_F(RecordingManagerOnPulseAudio, ASpeakerTheUserMutedStaysMuted) {
    // Muted through the server and before the manager exists, so the mute is not one the manager
    // made.
    server.pactl("set-sink-mute feed 1");
    ASSERT_EQ(speaker_mute(), "Mute: yes");
    auto& m = make_manager(MicrophoneMode::OnDemand);
    start_with_feedback(m, MicrophoneMode::OnDemand);
    ASSERT_TRUE(m.stop_recording("transcribe"));
    EXPECT_EQ(speaker_mute(), "Mute: yes");
}
