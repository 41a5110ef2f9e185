// Calls from the page as the dispatcher receives them: the first line of the input names the
// command, the rest is its argument object (JSON), or a byte payload when it is no JSON. The
// program's command table runs on the headless shell with the real managers over the doubles
// (scripted audio host and system facts, scripted transducer engine, recording opener, paste
// and launch-at-login that only take notes). Every call must get exactly one reply in time.
// Commands that would reach the network, the X display or files named by the input are not
// called: they are covered by their own tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "actions/cancel_binding.hpp"
#include "actions/paste_job.hpp"
#include "audio_toolkit/vad/voice_activity_detector.hpp"
#include "autostart/autostart.hpp"
#include "commands/commands.hpp"
#include "fuzz_support.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/opener.hpp"
#include "platform/scripted_audio_host.hpp"
#include "platform/scripted_system_facts.hpp"
#include "settings/defaults.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/kestrowave_double.hpp"
#include "transcription_coordinator.hpp"
#include "tray/tray.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvi::fuzz::fail;
namespace shell = sorvi::shell;
namespace managers = sorvi::managers;
namespace platform = sorvi::platform;

namespace {

// Names are compared whole and case-sensitively with the input's first line. A new command that
// reaches the network, the display or a file named by the input has to be added here, or the
// fuzzer will call it.
const std::set<std::string, std::less<>> kNotCalled = {
    "fetch_post_process_models",         // the provider's server
    "trigger_update_check",              // the update server
    "transcribe_audio_file",             // a file the input names
    "start_gruvo_keys_recording",        // the X display
    "stop_gruvo_keys_recording",
    "change_keyboard_implementation_setting",
    "initialize_shortcuts",
    "initialize_input_simulation",
};

// Counts every frame as speech and holds no state, so the recording manager needs no detector
// model and reset has nothing to undo.
class KeepEveryFrame final : public sorvi::audio_toolkit::VoiceActivityDetector {
public:
    sorvi::Result<sorvi::audio_toolkit::VadFrame, sorvi::audio_toolkit::VadError> push_frame(
        std::span<const float> frame) override {
        return sorvi::audio_toolkit::VadFrame::speech(frame);
    }
    sorvi::Result<bool, sorvi::audio_toolkit::VadError> is_voice(std::span<const float>) override { return true; }
    void reset() override {}
};

// Only flips a flag, so no login entry is made on the machine. The flag is atomic and can be read
// and set from different threads.
class NotingLaunchAtLogin final : public sorvi::autostart::LaunchAtLogin {
public:
    sorvi::Status enable() override { enabled_ = true; return {}; }
    sorvi::Status disable() override { enabled_ = false; return {}; }
    sorvi::Result<bool> is_enabled() const override { return enabled_.load(); }

private:
    std::atomic<bool> enabled_{false};
};

// The whole program behind the dispatcher, built once and shared by all inputs of the process.
// Settings go back to a fixed state after each call, but history, models and the doubles carry
// over, so a finding may depend on earlier inputs. dir is declared first and therefore destroyed
// last, after everything that may still use the folder.
struct Stack {
    sorvi::fuzz::ScratchDir dir;
    std::unique_ptr<shell::HeadlessShell> app;
    std::shared_ptr<platform::ScriptedAudioHost> host = std::make_shared<platform::ScriptedAudioHost>();
    std::shared_ptr<platform::ScriptedSystemFacts> facts = std::make_shared<platform::ScriptedSystemFacts>();
    sorvi::testing::KestrowaveDouble kestrowave;
    std::shared_ptr<managers::AudioRecordingManager> recording;
    std::shared_ptr<managers::ModelManager> models;
    std::shared_ptr<managers::TranscriptionManager> transcription;
    std::shared_ptr<managers::HistoryManager> history;
    std::shared_ptr<sorvi::TranscriptionCoordinator> coordinator;

    Stack() {
        app = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
        sorvi::settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        host->add_builtin_devices();
        app->manage<platform::AudioHost>(host);
        app->manage<platform::SystemFacts>(facts);
        app->manage<platform::Opener>(std::make_shared<platform::RecordingOpener>());
        app->manage<sorvi::autostart::LaunchAtLogin>(std::make_shared<NotingLaunchAtLogin>());
        kestrowave.script_init({0});
        // Comes after the settings services are registered, which it works through, and before the
        // managers are created, so they start from the same settings that later inputs see.
        reset_settings();

        // The factory ignores the model path it is given and returns the double.
        managers::AudioManagerDeps deps{host, facts, [](const fs::path&) {
                                            return sorvi::Result<std::unique_ptr<sorvi::audio_toolkit::VoiceActivityDetector>>(
                                                std::make_unique<KeepEveryFrame>());
                                        }};
        recording = managers::AudioRecordingManager::create(*app, std::move(deps));
        managers::ModelInfo parakeet;
        parakeet.id = "parakeet";
        parakeet.name = "Parakeet";
        parakeet.filename = "parakeet-fixture";
        // Points at the local machine, so a download of this entry does not go out to the network.
        parakeet.url = "http://127.0.0.1:9/parakeet";
        parakeet.is_directory = true;
        parakeet.engine_type = managers::EngineType::Parakeet;
        fs::create_directories(dir / "data" / "models");
        models = std::make_shared<managers::ModelManager>(*app, dir / "data" / "models",
                                                          managers::ModelManager::Catalogue{{"parakeet", parakeet}});
        managers::TranscriptionManagerOptions options;
        // The manager gets the double's functions in place of the real transducer engine.
        // kestrowave is declared before transcription and so outlives that pointer.
        options.kestrowave = kestrowave.api();
        transcription = std::make_shared<managers::TranscriptionManager>(*app, models, options);
        auto made = managers::HistoryManager::create(*app);
        if (!made) fail("no history: " + made.error());
        history = *made;
        app->manage(recording);
        app->manage(models);
        app->manage(transcription);
        app->manage(history);
        app->manage(std::make_shared<sorvi::tray::TrayIcon>());
        // Calls done at once and pastes nothing, so a job that waits for the paste to finish is
        // not held up.
        app->manage(std::make_shared<sorvi::actions::PasteService>(sorvi::actions::PasteService{
            [](shell::AppHandle&, const std::string&, sorvi::actions::PasteDone done) { done({}); }}));
        app->manage(std::make_shared<sorvi::actions::CancelBindingHooks>(
            sorvi::actions::CancelBindingHooks{[](shell::AppHandle&, sorvi::actions::CancelBindingChange) {}, nullptr}));
        coordinator = std::make_shared<sorvi::TranscriptionCoordinator>(*app);
        app->manage(coordinator);

        // Both windows exist but stay hidden. The calls are sent under the label "main", the first
        // of the two.
        for (const char* label : {"main", sorvi::overlay::kOverlayWindowLabel}) {
            shell::WindowConfig config;
            config.label = label;
            config.visible = false;
            if (!app->build_window(config)) fail("no window");
        }
        // Installed last, when all the services above are in place. The handler captures this, so
        // the Stack must stay where it was built.
        app->set_invoke_handler([this](shell::Invoke& invoke) { return sorvi::commands::invoke_dispatcher(*app, invoke); });
    }

    // Lets go of the managers in reverse order of creation and of the app after them, since they
    // were built on a reference to it. The host, the facts and the engine double are still alive
    // at that point.
    ~Stack() {
        coordinator.reset();
        history.reset();
        transcription.reset();
        models.reset();
        recording.reset();
        app.reset();
    }

    // Starts from the defaults and overrides three values: no feedback sounds, the only model in
    // the catalogue, and the Shell keyboard implementation.
    void reset_settings() {
        auto reset = sorvi::settings::update_settings(*app, [](sorvi::settings::AppSettings& s) {
            s = sorvi::settings::get_default_settings();
            s.audio_feedback = false;
            s.selected_model = "parakeet";
            s.keyboard_implementation = sorvi::settings::KeyboardImplementation::Shell;
        });
        if (!reset) fail("cannot reset the settings: " + reset.error());
    }
};

}  // namespace

// Runs before the first input and so before the static Stack is built, which means its parts
// already log to the discarding sink and find no DISPLAY variable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    ::unsetenv("DISPLAY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Stack stack;
    const std::string_view bytes = sorvi::fuzz::as_text(data, size);
    // For "abc\n{}" newline is 3, the command is "abc" and the rest is "{}". Without a newline the
    // whole input is the command and the rest is empty; the check for npos matters because npos +
    // 1 wraps to 0 and would pass the whole input as the argument too.
    const std::size_t newline = bytes.find('\n');
    const std::string command(bytes.substr(0, newline));
    const std::string_view rest = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
    if (kNotCalled.count(command)) return 0;

    shell::InvokeBody body;
    // With exceptions off, bad JSON yields a discarded value and the raw bytes are sent instead;
    // an empty rest becomes an empty payload. Valid JSON that is no object, such as 5, is still
    // passed on as JSON.
    shell::Json parsed = shell::Json::parse(rest, nullptr, false);
    if (parsed.is_discarded())
        body = std::vector<std::uint8_t>(rest.begin(), rest.end());
    else
        body = std::move(parsed);

    auto reply = stack.app->invoke_from_page("main", command, std::move(body));
    // This thread has to run the app's queued work itself while it waits, so the future is polled
    // with a zero timeout instead of blocking on it.
    const bool answered = stack.app->run_pending_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s);
    if (!answered) fail("no reply to \"" + command + "\" within 10 s");
    // Work queued behind the reply runs now, before the settings are reset, so that it neither
    // spills into the next input nor changes the fresh settings.
    stack.app->run_pending();
    (void)reply.get();
    stack.reset_settings();
    return 0;
}
