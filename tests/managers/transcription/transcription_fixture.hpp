#pragma once
// A headless app with the settings services, a models folder that links the generated engine
// fixtures, a catalogue with one entry per engine family (and a few broken ones), a scripted
// transducer engine, and a recorder of the "model-state-changed" events. The manager's idle
// watcher checks every few milliseconds against a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/kestrowave_double.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::managers::testing {

namespace fs = std::filesystem;

inline fs::path fixture_path(const std::string& relative) { return fs::path(SORVI_FIXTURE_DIR) / relative; }

// A quiet tone; the scripted graphs only look at its length.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

// Waits (polling) until `done` holds or a generous limit passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The value of a future, ending the test program when it is not ready within a generous limit:
// a call that never returns must show as a failure, not as a stuck test run.
template <typename T>
T within_limit(std::future<T>& pending, const char* what) {
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return\n", what);
        std::abort();
    }
    return pending.get();
}

// Something a test thread waits on until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Two seconds of audio: Moonshine's budget of six tokens a second needs them for its whole script.
inline constexpr std::size_t kTwoSeconds = 2 * 16000;

// The scripted texts of the engine fixtures.
inline constexpr const char* kParakeetText = "Hello, world. How are you? I'm fine!";
inline constexpr const char* kMoonshineText = "Bonjour le monde café!";
// The Whisper fixture's one segment " Hello world", trimmed.
inline constexpr const char* kWhisperText = "Hello world";

class TranscriptionTest : public ::testing::Test {
protected:
    TranscriptionTest() {
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "resources"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        fs::create_directories(models_dir());
        listener_ = app_->listen(kModelStateChangedEvent, [this](const nlohmann::json& payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(payload);
        });
        lay_out_models();
    }

    ~TranscriptionTest() override {
        manager_.reset();  // joins the watcher before the app goes
    }

    fs::path models_dir() const { return dir_ / "data" / "models"; }

    // Links a fixture into the models folder under `name`.
    void link_model(const std::string& name, const std::string& fixture) {
        fs::create_symlink(fixture_path(fixture), models_dir() / name);
    }

    static ModelInfo entry(std::string id, std::string filename, EngineType type, bool directory) {
        ModelInfo info;
        info.name = "Model " + id;
        info.id = std::move(id);
        info.filename = std::move(filename);
        info.url = "http://127.0.0.1:9/" + info.filename;
        info.is_downloaded = true;
        info.is_directory = directory;
        info.engine_type = type;
        return info;
    }

    void add(ModelInfo info) {
        std::string id = info.id;
        catalogue_[id] = std::move(info);
    }

    void lay_out_models() {
        link_model("ggml-tiny-random.bin", "whisper/ggml-tiny-random.bin");
        link_model("parakeet-fixture", "engines/parakeet");
        link_model("parakeet-bad-lengths", "engines/parakeet_bad_lengths");
        link_model("moonshine-fixture", "engines/moonshine");
        link_model("moonshine-streaming-fixture", "engines/moonshine_streaming");
        link_model("sense-voice-fixture", "engines/sense_voice");
        link_model("gigaam-fixture.onnx", "engines/gigaam/model.onnx");

        add(entry("whisper", "ggml-tiny-random.bin", EngineType::Whisper, false));
        add(entry("parakeet", "parakeet-fixture", EngineType::Parakeet, true));
        add(entry("parakeet-bad", "parakeet-bad-lengths", EngineType::Parakeet, true));
        add(entry("moonshine", "moonshine-fixture", EngineType::Moonshine, true));
        add(entry("moonshine-streaming", "moonshine-streaming-fixture", EngineType::MoonshineStreaming, true));
        add(entry("sense-voice", "sense-voice-fixture", EngineType::SenseVoice, true));
        add(entry("gigaam", "gigaam-fixture.onnx", EngineType::GigaAM, false));
    }

    std::shared_ptr<ModelManager> models() {
        if (!models_) models_ = std::make_shared<ModelManager>(*app_, models_dir(), catalogue_);
        return models_;
    }

    TranscriptionManagerOptions options() {
        TranscriptionManagerOptions o;
        o.kestrowave = kestrowave_.api();
        o.idle_check_interval = std::chrono::milliseconds(5);
        o.wall_clock_ms = [this] { return clock_ms_.load(); };
        return o;
    }

    TranscriptionManager& manager() {
        if (!manager_) manager_ = std::make_unique<TranscriptionManager>(*app_, models(), options());
        return *manager_;
    }

    void load(const std::string& id) {
        auto loaded = manager().load_model(id);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
    }

    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app_, change).ok());
    }

    std::vector<nlohmann::json> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.at("event_type").get<std::string>());
        return out;
    }
    void clear_events() {
        std::lock_guard lock(events_mutex_);
        events_.clear();
    }

    std::string loaded_variant() {
        auto slot = manager().lock_engine();
        return slot->has_value() ? std::string((*slot)->variant_name()) : std::string("none");
    }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    shell::ListenerId listener_ = 0;
    std::mutex events_mutex_;
    std::vector<nlohmann::json> events_;
    ModelManager::Catalogue catalogue_;
    std::shared_ptr<ModelManager> models_;
    sorvi::testing::KestrowaveDouble kestrowave_;
    std::atomic<std::uint64_t> clock_ms_{1'700'000'000'000};
    std::unique_ptr<TranscriptionManager> manager_;
};

}  // namespace sorvi::managers::testing
