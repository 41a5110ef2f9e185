#pragma once
// A headless app with settings, the scripted audio host (two microphones and a speaker) and
// scripted system facts, for the recording manager's tests. The host is wrapped in a journal that
// records the order of sounds and mute changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/audio/audio_recording_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/scripted_audio_host.hpp"
#include "platform/scripted_system_facts.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/forwarding_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::managers::testing {

using namespace std::chrono_literals;

// Runs `f` and aborts the test program if it has not returned after `limit`: a deadlock must
// show as a failure, not as a stuck test run.
template <typename F>
auto returns_within(F&& f, std::chrono::seconds limit = 20s) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "call did not return within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    return done.get();
}

// Forwards to a scripted host and notes "play" and "mute"/"unmute" in the order they happen.
class JournalHost final : public sorvi::testing::ForwardingAudioHost {
public:
    explicit JournalHost(std::shared_ptr<platform::ScriptedAudioHost> inner) : ForwardingAudioHost(std::move(inner)) {}

    std::vector<std::string> journal() const {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    void clear_journal() {
        std::lock_guard lock(mutex_);
        journal_.clear();
    }
    // Runs at the start of every play, on the playing thread (a sound that takes its time).
    void on_play(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_play_ = std::move(hook);
    }
    int plays_started() const { return plays_started_.load(); }
    // The next `count` un-mutes fail, as a sound server that is briefly away would.
    void refuse_unmutes(int count) {
        std::lock_guard lock(mutex_);
        refused_unmutes_ = count;
    }

    Status play(const std::optional<platform::AudioDeviceId>& output, const platform::PcmBuffer& buffer,
                float volume) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_play_;
        }
        ++plays_started_;
        if (hook) hook();
        auto played = inner().play(output, buffer, volume);
        note("play");
        return played;
    }
    Status set_output_muted(bool muted) override {
        {
            std::lock_guard lock(mutex_);
            if (!muted && refused_unmutes_ > 0) {
                --refused_unmutes_;
                return err("the sound server is away");
            }
        }
        auto set = inner().set_output_muted(muted);
        note(muted ? "mute" : "unmute");
        return set;
    }

private:
    void note(std::string entry) {
        std::lock_guard lock(mutex_);
        journal_.push_back(std::move(entry));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> journal_;
    int refused_unmutes_ = 0;
    std::function<void()> on_play_;
    std::atomic<int> plays_started_{0};
};

// Keeps every frame: the tests look at what the manager does with samples, not at speech.
class KeepEverything final : public audio_toolkit::VoiceActivityDetector {
public:
    Result<audio_toolkit::VadFrame, audio_toolkit::VadError> push_frame(std::span<const float> frame) override {
        return audio_toolkit::VadFrame::speech(frame);
    }
    Result<bool, audio_toolkit::VadError> is_voice(std::span<const float>) override { return true; }
    void reset() override {}
};

inline platform::ScriptedAudioHost::Device microphone(std::string id, std::string name) {
    platform::ScriptedAudioHost::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.input_ranges = {{1, 8000, 48000, platform::SampleFormat::F32}};
    return d;
}

inline platform::ScriptedAudioHost::Device speaker(std::string id, std::string name) {
    platform::ScriptedAudioHost::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.output = true;
    return d;
}

class AudioManagerTest : public ::testing::Test {
protected:
    AudioManagerTest() {
        app = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        scripted->add_device(microphone("builtin", "Built-in Microphone"));
        scripted->add_device(microphone("usb", "USB Microphone"));
        scripted->add_device(speaker("speakers", "Speakers"));
        scripted->set_default_input("builtin");
        scripted->set_default_output("speakers");
        app->manage<platform::AudioHost>(host);
        app->manage<platform::SystemFacts>(facts);
        change_settings([](settings::AppSettings& s) { s.audio_feedback = false; });
    }
    ~AudioManagerTest() override {
        if (manager) manager->shutdown();
        manager.reset();
        app.reset();
    }

    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app, change));
    }
    void set_mode(MicrophoneMode mode) {
        change_settings([mode](settings::AppSettings& s) { s.always_on_microphone = mode == MicrophoneMode::AlwaysOn; });
    }

    AudioManagerDeps deps() {
        return AudioManagerDeps{host, facts, [this](const std::filesystem::path& model) {
                                    ++vad_builds;
                                    vad_models.push_back(model);
                                    if (vad_error) return Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>>(
                                        err(*vad_error));
                                    return Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>>(
                                        std::make_unique<KeepEverything>());
                                }};
    }
    AudioRecordingManager& make_manager(MicrophoneMode mode = MicrophoneMode::OnDemand) {
        set_mode(mode);
        manager = AudioRecordingManager::create(*app, deps());
        return *manager;
    }

    // The n-th capture stream the host has built (1 = the first).
    std::shared_ptr<platform::ScriptedInputStream> stream(std::size_t nth) {
        auto s = scripted->wait_for_stream(nth, 5s);
        EXPECT_TRUE(s) << "no stream number " << nth;
        return s;
    }
    std::size_t stream_count() const { return scripted->streams().size(); }
    std::shared_ptr<platform::ScriptedInputStream> latest_stream() {
        auto all = scripted->streams();
        return all.empty() ? nullptr : all.back();
    }

    // Delivers `count` samples of `value` (a multiple of the 480-sample frame keeps counts exact).
    static void feed(const std::shared_ptr<platform::ScriptedInputStream>& s, std::size_t count, float value) {
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->feed(std::vector<float>(count, value)));
    }

    std::vector<float> stop_ok(const std::string& binding = "transcribe") {
        auto samples = returns_within([&] { return manager->stop_recording(binding); });
        EXPECT_TRUE(samples) << "no recording of " << binding;
        return samples ? *samples : std::vector<float>{};
    }

    sorvi::testing::TempDir dir;
    std::shared_ptr<platform::ScriptedAudioHost> scripted = std::make_shared<platform::ScriptedAudioHost>();
    std::shared_ptr<JournalHost> host = std::make_shared<JournalHost>(scripted);
    std::shared_ptr<platform::ScriptedSystemFacts> facts = std::make_shared<platform::ScriptedSystemFacts>();
    std::unique_ptr<shell::HeadlessShell> app;
    std::shared_ptr<AudioRecordingManager> manager;

    std::atomic<int> vad_builds{0};
    std::vector<std::filesystem::path> vad_models;
    std::optional<std::string> vad_error;
};

}  // namespace sorvi::managers::testing
