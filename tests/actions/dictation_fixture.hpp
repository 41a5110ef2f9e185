#pragma once
// The whole dictation stack in the headless shell: settings, the scripted audio host (one
// microphone, one speaker) and system facts, the recording manager with a detector that keeps
// every frame, the model and transcription managers over the engine fixtures and the scripted
// transducer engine, the history, the coordinator, a "recording_overlay" window, a tray icon that
// notes its states, a paste that records what it was given, and cancel-binding hooks that note
// their calls. The test thread is the shell's main thread: it runs the paste jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/cancel.hpp"
#include "actions/cancel_binding.hpp"
#include "actions/paste_job.hpp"
#include "actions/post_process_hook.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/scripted_audio_host.hpp"
#include "platform/scripted_system_facts.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/forwarding_audio_host.hpp"
#include "support/kestrowave_double.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcription_coordinator.hpp"
#include "tray/tray.hpp"

namespace sorvi::actions::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The Parakeet fixture's scripted transcript.
inline constexpr const char* kParakeetText = "Hello, world. How are you? I'm fine!";

// Polls until `done` holds or the limit passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Something a worker waits on until the test opens it; opening is final. Waits are bounded so a
// forgotten gate fails the test instead of hanging it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Forwards to the scripted host; notes "play", "mute" and "unmute" with the time they happened,
// and can hold every playback until a gate opens (a long sound).
class JournalHost final : public sorvi::testing::ForwardingAudioHost {
public:
    struct Entry {
        std::string what;
        Clock::time_point at;
    };

    explicit JournalHost(std::shared_ptr<platform::ScriptedAudioHost> inner) : ForwardingAudioHost(std::move(inner)) {}

    std::vector<Entry> journal() const {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : journal()) out.push_back(e.what);
        return out;
    }
    std::optional<Clock::time_point> first(const std::string& what) const {
        for (const auto& e : journal())
            if (e.what == what) return e.at;
        return std::nullopt;
    }
    // Every playback from now on lasts until the gate opens.
    void hold_playbacks(std::shared_ptr<Gate> gate) {
        std::lock_guard lock(mutex_);
        play_gate_ = std::move(gate);
    }

    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::AudioDeviceId& d,
                                                                      const platform::StreamFormat& f,
                                                                      platform::InputDataCallback on_data,
                                                                      platform::StreamErrorCallback on_error) override {
        note("stream");
        return inner().build_input_stream(d, f, std::move(on_data), std::move(on_error));
    }
    Status play(const std::optional<platform::AudioDeviceId>& output, const platform::PcmBuffer& buffer,
                float volume) override {
        note("play");
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            gate = play_gate_;
        }
        if (gate) gate->wait();
        auto played = inner().play(output, buffer, volume);
        note("played");
        return played;
    }
    Status set_output_muted(bool muted) override {
        auto set = inner().set_output_muted(muted);
        note(muted ? "mute" : "unmute");
        return set;
    }

private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        journal_.push_back({std::move(what), Clock::now()});
    }

    mutable std::mutex mutex_;
    std::vector<Entry> journal_;
    std::shared_ptr<Gate> play_gate_;
};

// Keeps every frame: the road is under test here, not speech detection.
class KeepEveryFrame final : public audio_toolkit::VoiceActivityDetector {
public:
    Result<audio_toolkit::VadFrame, audio_toolkit::VadError> push_frame(std::span<const float> frame) override {
        return audio_toolkit::VadFrame::speech(frame);
    }
    Result<bool, audio_toolkit::VadError> is_voice(std::span<const float>) override { return true; }
    void reset() override {}
};

// A quiet tone.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

struct PastedText {
    std::string text;
    Clock::time_point at;
    bool on_main_thread = false;
};

// Members are public: parameterised cases arrange the stack through them.
class DictationTest : public ::testing::Test {
public:
    DictationTest() {
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", SORVI_RESOURCE_DIR});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        scripted_->add_builtin_devices();
        app_->manage<platform::AudioHost>(host_);
        app_->manage<platform::SystemFacts>(facts_);

        fs::create_directories(models_dir());
        fs::create_symlink(fs::path(SORVI_FIXTURE_DIR) / "engines/parakeet", models_dir() / "parakeet-fixture");
        change_settings([](settings::AppSettings& s) {
            s.audio_feedback = false;
            s.selected_model = "parakeet";
            s.selected_language = "auto";
            s.keyboard_implementation = settings::KeyboardImplementation::Shell;
        });
        // Parakeet through the ONNX fixture unless a test makes the transducer engine ready.
        kestrowave_.script_init({0});
        {
            shell::WindowConfig overlay;
            overlay.label = overlay::kOverlayWindowLabel;
            overlay.visible = false;
            EXPECT_TRUE(app_->build_window(overlay).ok());
        }
    }

    ~DictationTest() override {
        // The start feedback of the last dictation (its 100 ms delay, then the sound and the mute)
        // runs on a thread of its own that holds the app; it ends before the app goes.
        std::this_thread::sleep_for(250ms);
        // The shell's managed state holds the last references, so everything goes in its order
        // (the coordinator's thread first) while the shell is still whole.
        coordinator_.reset();
        history_.reset();
        transcription_.reset();
        models_.reset();
        recording_.reset();
        tray_.reset();
        app_.reset();
    }

    // Builds and registers the stack; tests change settings and scripts before calling it.
    void start_stack(bool always_on = false) {
        change_settings([always_on](settings::AppSettings& s) { s.always_on_microphone = always_on; });
        managers::AudioManagerDeps deps{host_, facts_, [](const fs::path&) {
                                            return Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>>(
                                                std::make_unique<KeepEveryFrame>());
                                        }};
        recording_ = managers::AudioRecordingManager::create(*app_, std::move(deps));
        managers::ModelInfo parakeet;
        parakeet.id = "parakeet";
        parakeet.name = "Parakeet fixture";
        parakeet.filename = "parakeet-fixture";
        parakeet.url = "http://127.0.0.1:9/parakeet";
        parakeet.is_downloaded = true;
        parakeet.is_directory = true;
        parakeet.engine_type = managers::EngineType::Parakeet;
        models_ = std::make_shared<managers::ModelManager>(*app_, models_dir(),
                                                          managers::ModelManager::Catalogue{{"parakeet", parakeet}});
        managers::TranscriptionManagerOptions options = transcription_options_;
        options.kestrowave = kestrowave_.api();
        transcription_ = std::make_shared<managers::TranscriptionManager>(*app_, models_, options);
        auto history = managers::HistoryManager::create(*app_);
        ASSERT_TRUE(history.ok()) << history.error();
        history_ = *history;

        app_->manage(recording_);
        app_->manage(models_);
        app_->manage(transcription_);
        app_->manage(history_);

        tray_->add_observer([this](tray::TrayIconState state) {
            std::lock_guard lock(mutex_);
            tray_states_.push_back(state);
        });
        app_->manage(tray_);
        app_->manage(std::make_shared<PasteService>(PasteService{
            [this](shell::AppHandle& app, const std::string& text, PasteDone done) {
                {
                    std::lock_guard lock(mutex_);
                    pastes_.push_back({text, Clock::now(), app.on_main_thread()});
                }
                done(paste_outcome_);
            }}));
        app_->manage(std::make_shared<CancelBindingHooks>(CancelBindingHooks{
            [this](shell::AppHandle&, CancelBindingChange change) {
                std::lock_guard lock(mutex_);
                cancel_binding_.push_back(change == CancelBindingChange::Register ? "register" : "unregister");
            },
            nullptr}));
        // Last, so it is released first: its thread uses everything above.
        coordinator_ = std::make_shared<TranscriptionCoordinator>(*app_);
        app_->manage(coordinator_);
    }

    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app_, change).ok());
    }

    fs::path models_dir() const { return dir_ / "data" / "models"; }

    void press(const std::string& binding = "transcribe", const std::string& hotkey = "SIGUSR2") {
        coordinator_->send_input(binding, hotkey, true);
    }
    void release(const std::string& binding = "transcribe", const std::string& hotkey = "SIGUSR2") {
        coordinator_->send_input(binding, hotkey, false);
    }

    // The n-th capture stream (1 = the first).
    std::shared_ptr<platform::ScriptedInputStream> stream(std::size_t nth = 1) {
        auto s = scripted_->wait_for_stream(nth, 20s);
        EXPECT_TRUE(s) << "no capture stream number " << nth;
        return s;
    }
    bool recording() const { return recording_->is_recording(); }
    bool wait_recording() {
        return eventually([&] { return recording_->is_recording(); });
    }
    void feed(const std::vector<float>& samples, std::size_t nth = 1) {
        auto s = stream(nth);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->feed(samples));
    }

    // Presses, feeds `samples` and presses again: one toggled dictation.
    void dictate(const std::vector<float>& samples, const std::string& binding = "transcribe") {
        const auto streams = scripted_->streams().size();
        press(binding);
        ASSERT_TRUE(wait_recording());
        feed(samples, settings::get_settings(*app_).always_on_microphone ? streams : streams + 1);
        std::this_thread::sleep_for(40ms);  // past the debounce
        press(binding);
    }

    // Runs main-thread work until `done` holds.
    // Runs main-thread work until `done` holds (also once the loop has ended, when no work runs).
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            app_->run_pending();
            if (done()) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::size_t paste_count() {
        std::lock_guard lock(mutex_);
        return pastes_.size();
    }
    std::vector<PastedText> pastes() {
        std::lock_guard lock(mutex_);
        return pastes_;
    }
    std::vector<tray::TrayIconState> tray_states() {
        std::lock_guard lock(mutex_);
        return tray_states_;
    }
    std::vector<std::string> cancel_binding_calls() {
        std::lock_guard lock(mutex_);
        return cancel_binding_;
    }

    std::shared_ptr<shell::HeadlessWindow> overlay_window() {
        return app_->headless_window(overlay::kOverlayWindowLabel);
    }
    // The overlay page's "show-overlay" states and "hide-overlay"s, in order.
    std::vector<std::string> overlay_events() {
        std::vector<std::string> out;
        for (const auto& e : overlay_window()->page_events()) {
            if (e.event == overlay::kShowOverlayEvent) out.push_back(e.payload.get<std::string>());
            if (e.event == overlay::kHideOverlayEvent) out.push_back("hide");
        }
        return out;
    }
    bool overlay_hidden_eventually() {
        return eventually([&] { return !overlay_window()->is_visible(); });
    }

    std::vector<managers::HistoryEntry> history_rows() {
        auto rows = history_->get_history_entries();
        EXPECT_TRUE(rows.ok()) << rows.error();
        return rows.ok() ? *rows : std::vector<managers::HistoryEntry>{};
    }

    // The row written last (rows of one second share their timestamp, so the id decides).
    managers::HistoryEntry newest_row() {
        auto rows = history_rows();
        managers::HistoryEntry newest;
        for (const auto& row : rows)
            if (row.id > newest.id) newest = row;
        return newest;
    }

    // Whether the coordinator takes a new dictation: a press starts a recording, which is then
    // cancelled again.
    // The task reports back just after it resets tray and overlay, so a press may still find
    // the coordinator processing: presses are repeated (past the debounce) for a bounded time.
    bool accepts_new_dictation() {
        const auto deadline = Clock::now() + 20s;
        bool started = false;
        while (!started && Clock::now() < deadline) {
            std::this_thread::sleep_for(40ms);
            press();
            started = eventually([&] { return recording_->is_recording(); }, 200ms);
        }
        cancel_current_operation(*app_);
        return started;
    }

    // Keeps every worker of the async runtime busy until the returned gate opens, so work
    // spawned meanwhile waits in the queue.
    std::shared_ptr<Gate> occupy_workers() {
        auto gate = std::make_shared<Gate>();
        auto busy = std::make_shared<std::atomic<int>>(0);
        // Both pools: the transcription task runs on the blocking one, its history save on the other.
        const auto hold = [gate, busy] {
            ++*busy;
            gate->wait();
        };
        for (int i = 0; i < 4; ++i) app_->spawn(hold);
        for (int i = 0; i < 8; ++i) app_->spawn_blocking(hold);
        EXPECT_TRUE(eventually([&] { return busy->load() == 12; }));
        return gate;
    }

    void replace_microphone_with_one_that_cannot_open() {
        scripted_->remove_device("builtin");
        auto mic = platform::ScriptedAudioHost::builtin_microphone();
        mic.build_error = "device is busy";
        scripted_->add_device(mic);
        scripted_->set_default_input("builtin");
    }

    std::vector<std::string> recording_errors() {
        std::vector<std::string> out;
        for (const auto& payload : overlay_window()->payloads_of("recording-error")) out.push_back(payload.get<std::string>());
        return out;
    }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<platform::ScriptedAudioHost> scripted_ = std::make_shared<platform::ScriptedAudioHost>();
    std::shared_ptr<JournalHost> host_ = std::make_shared<JournalHost>(scripted_);
    std::shared_ptr<platform::ScriptedSystemFacts> facts_ = std::make_shared<platform::ScriptedSystemFacts>();
    sorvi::testing::KestrowaveDouble kestrowave_;

    std::shared_ptr<managers::AudioRecordingManager> recording_;
    std::shared_ptr<managers::ModelManager> models_;
    std::shared_ptr<managers::TranscriptionManager> transcription_;
    std::shared_ptr<managers::HistoryManager> history_;
    std::shared_ptr<tray::TrayIcon> tray_ = std::make_shared<tray::TrayIcon>();
    std::shared_ptr<TranscriptionCoordinator> coordinator_;

    // Tests may shorten the idle watcher's period and move its clock, before start_stack.
    managers::TranscriptionManagerOptions transcription_options_;
    Status paste_outcome_;
    std::mutex mutex_;
    std::vector<PastedText> pastes_;
    std::vector<tray::TrayIconState> tray_states_;
    std::vector<std::string> cancel_binding_;
};

}  // namespace sorvi::actions::testing
