// The feedback sounds on the libpulse host. A sound server of the test's own has a null speaker
// as its default output and a microphone that hears that speaker, so the test records exactly
// what was played; the chosen-device test uses a private sink on the shared test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_feedback/sound_file.hpp"
#include "audio_feedback/sound_files.hpp"
#include "audio_toolkit/private_sound_server.hpp"
#include "audio_toolkit/virtual_microphone.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace sorvi;
using namespace sorvi::audio_feedback;
using platform::AudioDeviceId;
using platform::PulseAudioHost;
using platform::PulseAudioHostOptions;

namespace {

// Records a capture device for as long as it lives.
class Recording {
public:
    Recording(platform::AudioHost& host, const AudioDeviceId& device) {
        auto format = host.default_input_config(device);
        EXPECT_TRUE(format) << format.error();
        if (!format) return;
        format_ = *format;
        format_.sample_format = platform::SampleFormat::F32;
        auto built = host.build_input_stream(
            device, format_,
            [this](std::span<const std::byte> bytes) {
                std::lock_guard lock(mutex_);
                const auto* f = reinterpret_cast<const float*>(bytes.data());
                samples_.insert(samples_.end(), f, f + bytes.size() / sizeof(float));
            },
            [](const std::string&) {});
        EXPECT_TRUE(built) << built.error();
        if (!built) return;
        stream_ = std::move(built).value();
        EXPECT_TRUE(stream_->play());
    }
    // Mono samples recorded from `from` (a mark taken with mark()) on.
    std::vector<float> since(std::size_t from) {
        std::lock_guard lock(mutex_);
        std::vector<float> mono;
        const std::size_t ch = format_.channels ? format_.channels : 1;
        for (std::size_t i = from - from % ch; i + ch <= samples_.size(); i += ch) {
            float sum = 0;
            for (std::size_t c = 0; c < ch; ++c) sum += samples_[i + c];
            mono.push_back(sum / float(ch));
        }
        return mono;
    }
    std::size_t mark() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::uint32_t rate() const { return format_.sample_rate; }

private:
    platform::StreamFormat format_;
    std::mutex mutex_;
    std::vector<float> samples_;
    std::unique_ptr<platform::InputStream> stream_;
};

double energy(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    return sum;
}

// Power of one frequency (Goertzel), normalised by length.
double power_at(const std::vector<float>& samples, double frequency, double rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : samples) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(std::max<std::size_t>(samples.size(), 1));
}

class FeedbackOnPulseAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "pulseaudio cannot be started";
        PulseAudioHostOptions options;
        options.server = server.address();
        host = std::make_shared<PulseAudioHost>(options);
        if (!host->default_output_device()) GTEST_SKIP() << "the private sound server does not answer";
        app = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        app->manage<platform::AudioHost>(host);
        recording = std::make_unique<Recording>(*host, AudioDeviceId{"mic", false});
        // A fresh server drops the start of its very first playback while its sink wakes up.
        ASSERT_TRUE(host->play(std::nullopt, platform::PcmBuffer{48000, 1, std::vector<float>(9600, 0.0f)}, 1.0f));
    }
    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app, change));
    }
    // What the speaker played while `play` ran, mono at the recording's rate.
    std::vector<float> heard(const std::function<void()>& play) {
        const auto from = recording->mark();
        play();
        std::this_thread::sleep_for(500ms);  // the monitor delivers with some latency
        return recording->since(from);
    }

    sorvi::testing::TempDir dir;
    sorvi::testing::PrivateSoundServer server;
    std::shared_ptr<PulseAudioHost> host;
    std::unique_ptr<shell::HeadlessShell> app;
    std::unique_ptr<Recording> recording;
};

}  // namespace

TEST_F(FeedbackOnPulseAudio, TheStartSoundPlaysOnTheSpeakerAtTheSetVolume) {
    const auto file = decode_sound_file(std::filesystem::path(SORVI_RESOURCE_DIR) / "sounds/marimba_start.wav");
    ASSERT_TRUE(file) << file.error();
    // The file's energy as the speaker plays it at its own rate.
    const double expected_full = energy(file->samples) * double(recording->rate()) / file->sample_rate;

    double heard_at[2] = {0, 0};
    const float volumes[2] = {1.0f, 0.5f};
    for (int i = 0; i < 2; ++i) {
        change_settings([&](settings::AppSettings& s) { s.audio_feedback_volume = volumes[i]; });
        heard_at[i] = energy(heard([&] { play_feedback_sound(*app, SoundType::Start); }));
    }
    EXPECT_NEAR(heard_at[0] / expected_full, 1.0, 0.25);
    // The gain is linear in amplitude: half the volume is a quarter of the energy.
    EXPECT_NEAR(heard_at[1] / heard_at[0], 0.25, 0.05);

    // Silent at 0, and still waited for.
    change_settings([](settings::AppSettings& s) { s.audio_feedback_volume = 0.0f; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(energy(heard([&] { play_feedback_sound(*app, SoundType::Start); })), expected_full * 1e-4);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(FeedbackOnPulseAudio, ACustomSoundReplacesTheThemeSound) {
    std::filesystem::create_directories(dir / "data");
    ASSERT_TRUE(sorvi::testing::write_wav(dir / "data" / "custom_start.wav",
                                          sorvi::testing::sine(1000, 0.3, 48000, 0.5f), 48000));
    change_settings([](settings::AppSettings& s) { s.audio_feedback_volume = 1.0f; });

    const auto theme = heard([&] { play_feedback_sound(*app, SoundType::Start); });
    change_settings([](settings::AppSettings& s) { s.sound_theme = settings::SoundTheme::Custom; });
    const auto custom = heard([&] { play_feedback_sound(*app, SoundType::Start); });

    const double rate = recording->rate();
    // The marimba's notes are 523 Hz and 784 Hz; the custom sound is a 1 kHz tone.
    EXPECT_GT(power_at(custom, 1000, rate), 20 * power_at(custom, 523.25, rate));
    EXPECT_GT(power_at(theme, 523.25, rate), 20 * power_at(theme, 1000, rate));
}

TEST_F(FeedbackOnPulseAudio, AnOutputDeviceThatIsGoneFallsBackToTheDefaultWithAWarning) {
    change_settings([](settings::AppSettings& s) {
        s.selected_output_device = "Gone Speaker";
        s.audio_feedback_volume = 1.0f;
    });
    sorvi::testing::LogCapture logs;
    const auto played = heard([&] { play_feedback_sound(*app, SoundType::Stop); });
    EXPECT_TRUE(logs.contains("Device 'Gone Speaker' not found, using default device"));
    EXPECT_GT(energy(played), 1.0);
}

TEST_F(FeedbackOnPulseAudio, AMissingOrBrokenSoundFileIsLoggedAndNothingPlays) {
    std::filesystem::create_directories(dir / "data");
    sorvi::testing::write_file(dir / "data" / "custom_stop.wav", "not a sound at all");
    change_settings([](settings::AppSettings& s) { s.sound_theme = settings::SoundTheme::Custom; });
    sorvi::testing::LogCapture logs;
    const auto played = heard([&] {
        play_feedback_sound(*app, SoundType::Start);  // missing
        play_feedback_sound(*app, SoundType::Stop);   // broken
    });
    EXPECT_EQ(logs.find("Failed to play sound '").size(), 2u);
    EXPECT_LT(energy(played), 1e-3);
}

TEST(FeedbackOnTheSharedServer, TheChosenOutputDevicePlaysTheSound) {
    if (!PulseAudioHost().default_output_device()) GTEST_SKIP() << "no PulseAudio server answers";
    sorvi::testing::VirtualMicrophone device("feedback");
    ASSERT_TRUE(device.ok());
    // The virtual microphone hears its feed sink: that sink is the output device under test.
    const std::string tag = device.description().substr(std::string("Sorvi_Test_Mic_").size());
    const std::string speaker = "Feed_" + tag;

    sorvi::testing::TempDir dir;
    shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
    settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
    auto host = std::make_shared<PulseAudioHost>();
    app.manage<platform::AudioHost>(host);
    ASSERT_TRUE(settings::update_settings(app, [&](settings::AppSettings& s) {
        s.selected_output_device = speaker;
        s.audio_feedback_volume = 1.0f;
    }));

    Recording recording(*host, AudioDeviceId{device.source(), false});
    sorvi::testing::LogCapture logs;
    const auto from = recording.mark();
    play_feedback_sound(app, SoundType::Start);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(energy(recording.since(from)), 1.0);
    EXPECT_FALSE(logs.contains("not found, using default device"));
}
