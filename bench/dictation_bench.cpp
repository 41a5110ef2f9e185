// The end of a dictation as the user waits for it: from the press that stops the recording to
// the paste, through the coordinator, the stop action, the transcription task and the paste job
// on the main thread. The engine is a transducer stand-in that answers at once, and the time it
// spends is taken out, so the figure is the program's own overhead. Reported per iteration as
// manual time; the repetitions give the median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "actions/paste_job.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/scripted_audio_host.hpp"
#include "platform/scripted_system_facts.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bench_inputs.hpp"
#include "transcription_coordinator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvi;
using Clock = std::chrono::steady_clock;

// Calls each frame speech and passes it on unchanged, so that the tone fed below, which is no
// voice, counts as speech whatever it sounds like. It keeps no state, which is why reset() has
// nothing to do.
class KeepEveryFrame final : public audio_toolkit::VoiceActivityDetector {
public:
    Result<audio_toolkit::VadFrame, audio_toolkit::VadError> push_frame(std::span<const float> frame) override {
        return audio_toolkit::VadFrame::speech(frame);
    }
    Result<bool, audio_toolkit::VadError> is_voice(std::span<const float>) override { return true; }
    void reset() override {}
};

// Answers every transcription at once with a fixed text and adds up the time spent inside.
struct InstantEngine {
    // A running total that is never set back; the benchmark reads it before the press and after
    // the paste and uses the difference. It is atomic because the engine may be called on another
    // thread than the one that reads it.
    std::atomic<std::int64_t> inside_ns{0};

    // The transcribe entry captures this object, so the engine has to outlive whatever holds the
    // table. In the benchmark it is declared outside the inner block for that reason.
    kestrowave::KestrowaveApi api() {
        kestrowave::KestrowaveApi table;
        table.is_kestrowave_available = [] { return 1; };
        table.init_kestrowave_asr = [] { return 1; };
        table.kestrowave_transcribe_file = [this](const char*) {
            const auto start = Clock::now();
            // The result and its text come from the C allocator because free_kestrowave_result
            // gives them back with free(). The zeroed memory also leaves error null, which free()
            // accepts.
            auto* result = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
            result->text = strdup("benchmark text");
            result->success = 1;
            inside_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            return result;
        };
        table.free_kestrowave_result = [](KestrowaveResult* result) {
            if (!result) return;
            std::free(result->text);
            std::free(result->error);
            std::free(result);
        };
        return table;
    }
};

// Builds a whole headless app for each run, then repeats record, stop and wait for the paste. Only
// the span from the stopping press to the paste callback, less the engine's time, goes into the
// result.
void BM_StopToPaste(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("sorvi-dictation-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    InstantEngine engine;
    // Steady-clock ticks since that clock's epoch, turned back into a time point when the span is
    // worked out. Both atomics live outside the inner block because the paste callback refers to
    // them for as long as the app holds it.
    std::atomic<std::int64_t> pasted_at{0};
    std::atomic<int> pastes{0};
    {
        // The inner block ends the app and its managers before the folder they work in is removed
        // further down.
        shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", bench::resources_dir()});
        settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
        auto scripted = std::make_shared<platform::ScriptedAudioHost>();
        platform::ScriptedAudioHost::Device mic;
        mic.id = "mic";
        mic.name = "Microphone";
        mic.input_ranges = {{1, 8000, 48000, platform::SampleFormat::F32}};
        scripted->add_device(mic);
        scripted->set_default_input("mic");
        auto facts = std::make_shared<platform::ScriptedSystemFacts>();
        app.manage<platform::AudioHost>(scripted);
        app.manage<platform::SystemFacts>(facts);
        (void)settings::update_settings(app, [](settings::AppSettings& s) {
            s.audio_feedback = false;
            s.always_on_microphone = true;
            s.selected_model = "parakeet";
        });

        // The factory ignores the model path it is given, so no detector model file is needed.
        auto recording = managers::AudioRecordingManager::create(
            app, managers::AudioManagerDeps{scripted, facts, [](const fs::path&) {
                                                return Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>>(
                                                    std::make_unique<KeepEveryFrame>());
                                            }});
        managers::ModelInfo parakeet;
        parakeet.id = "parakeet";
        parakeet.name = "Parakeet";
        parakeet.filename = "parakeet";
        parakeet.url = "http://127.0.0.1:9/parakeet";
        parakeet.is_downloaded = true;
        parakeet.is_directory = true;
        parakeet.engine_type = managers::EngineType::Parakeet;
        fs::create_directories(dir / "data" / "models" / "parakeet");
        auto models = std::make_shared<managers::ModelManager>(app, dir / "data" / "models",
                                                               managers::ModelManager::Catalogue{{"parakeet", parakeet}});
        managers::TranscriptionManagerOptions options;
        options.kestrowave = engine.api();
        auto transcription = std::make_shared<managers::TranscriptionManager>(app, models, options);
        auto history = managers::HistoryManager::create(app);
        if (!history) {
            state.SkipWithError(history.error().c_str());
            return;
        }
        app.manage(recording);
        app.manage(models);
        app.manage(transcription);
        app.manage(*history);
        app.manage(std::make_shared<actions::PasteService>(
            actions::PasteService{[&](shell::AppHandle&, const std::string&, actions::PasteDone done) {
                // The time is stored before the count goes up, since the waiting loop watches the
                // count and then reads the time. In the other order it could read the time of the
                // previous paste. Calling done afterwards keeps what follows the paste out of the
                // figure.
                pasted_at = Clock::now().time_since_epoch().count();
                ++pastes;
                done({});
            }}));
        auto coordinator = std::make_shared<sorvi::TranscriptionCoordinator>(app);
        app.manage(coordinator);
        // Loading happens here, ahead of the loop, so the first iteration does not pay for it.
        if (!transcription->load_model("parakeet")) {
            state.SkipWithError("the stand-in engine did not load");
            return;
        }
        // Fetched once, before the first press, and fed in each iteration; the benchmark therefore
        // relies on a stream that stays open between recordings.
        auto stream = scripted->wait_for_stream(1, std::chrono::seconds(5));
        const auto audio = bench::tone(16000);

        // Runs the app's pending main-thread work while it waits. The paste job is queued to this
        // thread, so merely sleeping here would hold it up until the deadline. The condition is
        // tested once more at the end, so success right at the deadline still counts.
        auto wait = [&](const std::function<bool()>& done) {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!done() && Clock::now() < deadline) {
                app.run_pending();
                std::this_thread::yield();
            }
            return done();
        };

        for (auto _ : state) {
            // A recording of one second, started by presses repeated until the coordinator is idle.
            while (!recording->is_recording()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(35));
                coordinator->send_input("transcribe", "bench", true);
                // The outcome is dropped because the outer loop tests is_recording() again and
                // repeats the press if needed.
                wait([&] { return recording->is_recording(); });
            }
            (void)stream->feed(audio);
            std::this_thread::sleep_for(std::chrono::milliseconds(35));

            // Both starting values are taken before the press; read later, they could already
            // include this iteration's paste or engine time, and the wait would miss its paste.
            const int before = pastes.load();
            const std::int64_t engine_before = engine.inside_ns.load();
            const auto start = Clock::now();
            coordinator->send_input("transcribe", "bench", true);
            if (!wait([&] { return pastes.load() > before; })) {
                state.SkipWithError("no paste");
                break;
            }
            // For example, a paste stamped 5.2 ms after the press with 0.1 ms spent in the engine
            // gives 5.1 ms. The stamp comes from the callback, so the polling delay of the waiting
            // loop is not included.
            const auto elapsed = Clock::time_point(Clock::duration(pasted_at.load())) - start -
                                 std::chrono::nanoseconds(engine.inside_ns.load() - engine_before);
            state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        }
        coordinator.reset();
    }
    fs::remove_all(dir);
}
// The iteration count is fixed because the manual time leaves out the sleeps, which usually add 70
// ms to an iteration. Five repetitions of 20 give 100 pastes, with a new app for each repetition.
BENCHMARK(BM_StopToPaste)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
