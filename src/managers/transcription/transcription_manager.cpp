#include "managers/transcription/transcription_manager.hpp"

#include "base/overloaded.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio_toolkit/text/text.hpp"
#include "log/log.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/kestrowave_transcription.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "tarsel/invariant.hpp"
#include "events/events.hpp"

namespace sorvi::managers {

namespace {

constexpr std::string_view kTarget = kTranscriptionLogTarget;
constexpr const char* kLoadCancelled = "Model loading cancelled: shutting down";
constexpr const char* kLoadSuperseded = "Model load superseded by a newer request: ";

using Clock = std::chrono::steady_clock;

std::uint64_t system_now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <typename Json>
void write_event(Json& out, const ModelStateEvent& event) {
    auto optional = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
    out = Json::object();
    out["event_type"] = event.event_type;
    out["model_id"] = optional(event.model_id);
    out["model_name"] = optional(event.model_name);
    out["error"] = optional(event.error);
}

ModelStateEvent unloaded_event(std::optional<std::string> error = std::nullopt) {
    return ModelStateEvent{"unloaded", std::nullopt, std::nullopt, std::move(error)};
}

// A failed engine build: the family word of the failure text and the engine's own error text.
struct BuildFailure {
    std::string_view family;
    std::string message;
};

std::string_view family_word(EngineType type) {
    switch (type) {
        case EngineType::Whisper: return "whisper";
        case EngineType::Parakeet: return "parakeet";
        case EngineType::Moonshine: return "moonshine";
        case EngineType::MoonshineStreaming: return "moonshine streaming";
        case EngineType::SenseVoice: return "SenseVoice";
        case EngineType::GigaAM: return "gigaam";
    }
    return "unknown";
}

template <typename Engine, typename... Args>
Result<LoadedEngine, std::string> load_tarsel_engine(const std::filesystem::path& path, Args&&... args) {
    Engine engine;
    auto loaded = engine.load_model(path, std::forward<Args>(args)...);
    if (!loaded) return err(loaded.error().message());
    return LoadedEngine(std::move(engine));
}


}  // namespace

void to_json(nlohmann::ordered_json& out, const ModelStateEvent& event) { write_event(out, event); }
void to_json(nlohmann::json& out, const ModelStateEvent& event) { write_event(out, event); }

void emit_model_state_changed(shell::AppHandle& app, const ModelStateEvent& event) {
    events::emit_model_state_changed(app, event.event_type, event.model_id, event.model_name, event.error);
}

std::optional<std::chrono::milliseconds> idle_unload_limit(settings::ModelUnloadTimeout timeout) {
    using settings::ModelUnloadTimeout;
    using std::chrono::milliseconds;
    switch (timeout) {
        case ModelUnloadTimeout::Never:
        case ModelUnloadTimeout::Immediately: return std::nullopt;
        case ModelUnloadTimeout::Min2: return milliseconds(120000);
        case ModelUnloadTimeout::Min5: return milliseconds(300000);
        case ModelUnloadTimeout::Min10: return milliseconds(600000);
        case ModelUnloadTimeout::Min15: return milliseconds(900000);
        case ModelUnloadTimeout::Hour1: return milliseconds(3600000);
        case ModelUnloadTimeout::Sec5: return milliseconds(5000);
    }
    return std::nullopt;
}

// Everything the manager, its idle watcher and its background load share. The threads hold the
// state, never the manager, so only the release of the manager itself shuts them down.
struct TranscriptionManager::Shared {
    Shared(shell::AppHandle& app_handle, std::shared_ptr<ModelManager> models, TranscriptionManagerOptions opts)
        : app(app_handle), model_manager(std::move(models)), options(std::move(opts)) {
        if (!options.wall_clock_ms) options.wall_clock_ms = &system_now_ms;
        if (!options.start_loader) options.start_loader = [](std::function<void()> body) { return std::thread(std::move(body)); };
        last_activity.store(now_ms());
    }

    shell::AppHandle& app;
    const std::shared_ptr<ModelManager> model_manager;
    TranscriptionManagerOptions options;

    // The engine slot. `engine_poisoned` remembers that an engine call ended in an exception.
    // `unload_generation` (under engine_mutex) counts unloads, so a transcription that had the
    // engine out of the slot meanwhile drops it instead of putting an unloaded model back.
    mutable std::mutex engine_mutex;
    std::optional<LoadedEngine> engine;
    std::atomic<bool> engine_poisoned{false};
    std::uint64_t unload_generation = 0;

    mutable std::mutex current_model_mutex;
    std::optional<std::string> current_model_id;

    std::atomic<std::uint64_t> last_activity{0};

    // Dictations and transcriptions that need the model: while any holds it the idle watcher
    // leaves it loaded, and the idle time counts from the moment the last one lets go. The
    // watcher decides and unloads under this lock, so a hold taken meanwhile waits for the
    // unload to end and its load request then finds the slot empty.
    std::mutex hold_mutex;
    std::size_t holds = 0;

    // Set once at shutdown; the condition variable wakes the watcher from its wait at once, and
    // the stop source ends a load that is running at its next step.
    std::atomic<bool> shutdown_signal{false};
    std::stop_source shutdown_source;
    std::mutex shutdown_mutex;
    std::condition_variable shutdown_wake;

    std::mutex watcher_mutex;
    std::optional<std::thread> watcher_handle;

    // The background load: its flag, the waiters on it, and its thread (all under loading_mutex).
    // Also under it: every load and every unload takes the next request number, and a load
    // installs its engine only when no later request came meanwhile, so the last request wins
    // (a model picked while a dictation loads the old one, an unload during a load);
    // `loads_running` counts loads of any caller, which a transcription waits for.
    mutable std::mutex loading_mutex;
    bool is_loading = false;
    std::condition_variable loading_condvar;
    std::thread loader;
    std::uint64_t last_request = 0;
    std::size_t loads_running = 0;

    std::uint64_t now_ms() const { return options.wall_clock_ms(); }

    EngineGuard lock_engine() {
        std::unique_lock lock(engine_mutex);
        if (engine_poisoned.load())
            log::warn(kTarget, "Engine mutex was poisoned by a previous panic, recovering");
        return EngineGuard(std::move(lock), engine);
    }

    bool engine_loaded() { return lock_engine()->has_value(); }

    void set_current_model(std::optional<std::string> id) {
        std::lock_guard lock(current_model_mutex);
        current_model_id = std::move(id);
    }

    void acquire_hold() {
        std::lock_guard lock(hold_mutex);
        ++holds;
    }

    void release_hold() {
        std::lock_guard lock(hold_mutex);
        if (holds > 0 && --holds == 0) last_activity.store(now_ms());
    }

    void unload_model() {
        const auto start = Clock::now();
        log::debug(kTarget, "Starting to unload model");
        {
            std::lock_guard loading(loading_mutex);
            ++last_request;  // a load still running must not bring the model back
            {
                auto slot = lock_engine();
                ++unload_generation;
                if (slot->has_value()) {
                    (*slot)->unload();
                    slot->reset();
                }
            }
            set_current_model(std::nullopt);
        }
        emit_model_state_changed(app, unloaded_event());
        log::debug(kTarget, "Model unloaded manually (took {}ms)", elapsed_ms(start));
    }

    void maybe_unload_immediately(std::string_view reason) {
        if (settings::get_settings(app).model_unload_timeout != settings::ModelUnloadTimeout::Immediately) return;
        if (!engine_loaded()) return;
        log::info(kTarget, "Immediately unloading model after {}", reason);
        unload_model();
    }

    std::string report_load_failure(const std::string& model_id, const std::string& model_name,
                                     std::string_view family, std::string_view error) {
        std::string text = fmt::format("Failed to load {} model {}: {}", family, model_id, error);
        emit_model_state_changed(app, ModelStateEvent{"loading_failed", model_id, model_name, text});
        return text;
    }

    Result<LoadedEngine, BuildFailure> build_engine(EngineType type, const std::filesystem::path& path,
                                                    std::stop_token stop) {
        const std::string_view family = family_word(type);
        // A model file that breaks an engine's invariants while it loads is a failed load, not
        // the end of the process.
        try {
            auto built = build_family(type, path, stop);
            if (!built) return err(BuildFailure{family, std::move(built.error())});
            return std::move(built.value());
        } catch (const std::exception& e) {
            return err(BuildFailure{family, e.what()});
        }
    }

    Result<LoadedEngine, std::string> build_family(EngineType type, const std::filesystem::path& path,
                                                   std::stop_token stop) {
        switch (type) {
            case EngineType::Whisper: {
                WhisperEngine engine;
                if (auto loaded = engine.load_model(path, stop); !loaded) return err(std::move(loaded.error()));
                return LoadedEngine(std::move(engine));
            }
            case EngineType::Parakeet: {
                if (options.kestrowave.init_kestrowave_asr() == 1) {
                    log::info(kTarget, "Kestrowave CoreML engine initialized successfully");
                    return LoadedEngine(KestrowaveEngine{});
                }
                // The fallback is a second load of its own; a shutdown meanwhile skips it.
                if (stop.stop_requested()) return err(std::string(kLoadCancelled));
                log::warn(kTarget, "Kestrowave init failed, falling back to ONNX: {}",
                          "Failed to initialize Kestrowave ASR");
                return load_tarsel_engine<tarsel::ParakeetEngine>(path, stop);
            }
            case EngineType::Moonshine:
                return load_tarsel_engine<tarsel::MoonshineEngine>(
                    path, tarsel::MoonshineModelParams{tarsel::MoonshineVariant::Base}, stop);
            case EngineType::MoonshineStreaming:
                return load_tarsel_engine<tarsel::MoonshineStreamingEngine>(path, stop);
            case EngineType::SenseVoice: return load_tarsel_engine<tarsel::SenseVoiceEngine>(path);
            case EngineType::GigaAM: return load_tarsel_engine<tarsel::GigaAMEngine>(path);
        }
        return err(std::string("Unknown engine type"));
    }

    // A load once the manager is shutting down ends at its next step, announcing nothing more:
    // the window it would tell is gone, and the program waits for the load before it ends.
    Status load_model(const std::string& model_id) {
        std::uint64_t request = 0;
        {
            std::lock_guard loading(loading_mutex);
            request = ++last_request;
            ++loads_running;
        }
        struct LoadEnds {
            Shared& s;
            ~LoadEnds() {
                {
                    std::lock_guard loading(s.loading_mutex);
                    --s.loads_running;
                }
                s.loading_condvar.notify_all();
            }
        } ends{*this};

        const std::stop_token stop = shutdown_source.get_token();
        const auto start = Clock::now();
        log::debug(kTarget, "Starting to load model: {}", model_id);
        emit_model_state_changed(app, ModelStateEvent{"loading_started", model_id, std::nullopt, std::nullopt});

        auto info = model_manager->get_model_info(model_id);
        if (!info) return err(fmt::format("Model not found: {}", model_id));
        if (!info->is_downloaded) {
            // The flag is what the disk held when the list was last read; the user may have put
            // the files back since (or a failed load marked them gone), so look again.
            model_manager->update_download_status();
            info = model_manager->get_model_info(model_id);
            if (!info) return err(fmt::format("Model not found: {}", model_id));
        }
        if (!info->is_downloaded) {
            emit_model_state_changed(app,
                                     ModelStateEvent{"loading_failed", model_id, info->name, "Model not downloaded"});
            return err("Model not downloaded");
        }
        auto path = model_manager->resolve_model_path(model_id);
        if (!path) return err(std::move(path.error()));

        if (stop.stop_requested()) return err(kLoadCancelled);
        auto built = build_engine(info->engine_type, *path, stop);
        if (stop.stop_requested()) return err(kLoadCancelled);
        if (!built) return err(report_load_failure(model_id, info->name, built.error().family, built.error().message));

        {
            std::lock_guard loading(loading_mutex);
            if (request != last_request) {
                // A later load or an unload was asked for while this one built its engine.
                log::debug(kTarget, "Dropping the load of {}: a newer request came meanwhile", model_id);
                return err(kLoadSuperseded + model_id);
            }
            {
                auto slot = lock_engine();
                slot->reset();  // the old engine goes before the new one moves in
                slot->emplace(std::move(built.value()));
            }
            set_current_model(model_id);
        }
        emit_model_state_changed(app, ModelStateEvent{"loading_completed", model_id, info->name, std::nullopt});
        log::debug(kTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id, elapsed_ms(start));
        return {};
    }

    Result<std::string> run_engine(LoadedEngine& loaded, std::span<const float> samples,
                                   const settings::AppSettings& settings) {
        auto wrap = [](std::string_view family, auto result) -> Result<std::string> {
            if (!result) return err(fmt::format("{} transcription failed: {}", family, result.error().message()));
            return std::move(result.value().text);
        };
        return std::visit(
            Overloaded{
                [&](WhisperEngine& engine) -> Result<std::string> {
                    auto text = engine.transcribe(samples, {whisper_language_for_setting(settings.selected_language),
                                                            settings.translate_to_english});
                    if (!text) return err(fmt::format("Whisper transcription failed: {}", text.error()));
                    return std::move(text.value());
                },
                [&](tarsel::ParakeetEngine& engine) { return wrap("Parakeet", engine.transcribe_samples(samples)); },
                [&](KestrowaveEngine&) { return transcribe_with_kestrowave(options.kestrowave, samples); },
                [&](tarsel::MoonshineEngine& engine) { return wrap("Moonshine", engine.transcribe_samples(samples)); },
                [&](tarsel::MoonshineStreamingEngine& engine) {
                    return wrap("Moonshine streaming", engine.transcribe_samples(samples));
                },
                [&](tarsel::SenseVoiceEngine& engine) {
                    tarsel::SenseVoiceParams params{tarsel::sense_voice_language_for_setting(settings.selected_language),
                                                    true};
                    return wrap("SenseVoice", engine.transcribe_samples(samples, params));
                },
                [&](tarsel::GigaAMEngine& engine) { return wrap("GigaAM", engine.transcribe_samples(samples)); },
            },
            loaded.engine());
    }

    // An engine call ended in an exception: the engine is dropped, the model reported unloaded,
    // and the next dictation loads it again.
    Result<std::string> recover_from_engine_failure(std::string message, std::optional<LoadedEngine>& taken) {
        engine_poisoned.store(true);
        log::error(kTarget, "Transcription engine panicked: {}. Model has been unloaded.", message);
        set_current_model(std::nullopt);
        emit_model_state_changed(app, unloaded_event(fmt::format("Engine panicked: {}", message)));
        taken.reset();
        return err(fmt::format(
            "Transcription engine panicked: {}. The model has been unloaded and will reload on next attempt.",
            message));
    }

    Result<std::string> transcribe(std::vector<float> samples) {
        last_activity.store(now_ms());
        acquire_hold();
        struct HoldEnds {
            Shared& s;
            ~HoldEnds() { s.release_hold(); }
        } hold_ends{*this};
        const auto start = Clock::now();
        log::debug(kTarget, "Audio vector length: {}", samples.size());

        if (samples.empty()) {
            log::debug(kTarget, "Empty audio vector");
            maybe_unload_immediately("empty audio");
            return std::string();
        }

        {
            std::unique_lock loading(loading_mutex);
            loading_condvar.wait(loading, [&] { return !is_loading && loads_running == 0; });
            // The load it waited for was ended by the program's end, not by a fault of the model.
            if (shutdown_source.stop_requested()) return err(kLoadCancelled);
            if (!engine_loaded()) return err("Model is not loaded for transcription.");
        }

        const settings::AppSettings settings = settings::get_settings(app);

        std::optional<LoadedEngine> taken;
        std::uint64_t taken_at_generation = 0;
        {
            auto slot = lock_engine();
            taken = std::move(*slot);
            slot->reset();
            taken_at_generation = unload_generation;
        }
        if (!taken)
            return err("Model failed to load after auto-load attempt. Please check your model settings.");

        std::optional<Result<std::string>> outcome;
        std::optional<std::string> failure;
        try {
            outcome.emplace(run_engine(*taken, samples, settings));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown panic";
        }
        if (failure) return recover_from_engine_failure(std::move(*failure), taken);

        bool unloaded_meanwhile = false;
        {
            auto slot = lock_engine();
            // A load that finished while the engine was out wins: the slot then holds the model
            // that the current model id names and the last "loading_completed" announced. An
            // unload meanwhile has told the page there is no model; putting it back would keep
            // it in memory against that.
            unloaded_meanwhile = unload_generation != taken_at_generation;
            if (!slot->has_value() && !unloaded_meanwhile) *slot = std::move(taken);
        }
        if (taken && unloaded_meanwhile) {
            log::debug(kTarget, "The model was unloaded during the transcription; dropping its engine");
            taken->unload();
        }
        taken.reset();
        if (!outcome->ok()) return err(std::move(outcome->error()));

        std::string text = std::move(outcome->value());
        if (!settings.custom_words.empty())
            text = audio_toolkit::apply_custom_words(text, settings.custom_words, settings.word_correction_threshold);
        text = audio_toolkit::filter_transcription_output(text, settings.selected_language,
                                                          settings.custom_filler_words);

        log::info(kTarget, "Transcription completed in {}ms{}", elapsed_ms(start),
                  settings.translate_to_english ? " (translated)" : "");
        if (text.empty())
            log::info(kTarget, "Transcription result is empty");
        else
            log::info(kTarget, "Transcription result: {}", text);

        maybe_unload_immediately("transcription");
        return text;
    }
};

namespace {

void idle_watcher_loop(const std::shared_ptr<TranscriptionManager::Shared>& state) {
    auto& s = *state;
    while (!s.shutdown_signal.load()) {
        {
            std::unique_lock lock(s.shutdown_mutex);
            s.shutdown_wake.wait_for(lock, s.options.idle_check_interval, [&] { return s.shutdown_signal.load(); });
        }
        if (s.shutdown_signal.load()) break;

        const auto limit = idle_unload_limit(settings::get_settings(s.app).model_unload_timeout);
        if (!limit) continue;
        std::lock_guard holding(s.hold_mutex);
        if (s.holds > 0) continue;
        const std::uint64_t now = s.now_ms();
        const std::uint64_t last = s.last_activity.load();
        const std::uint64_t idle = now > last ? now - last : 0;
        if (idle <= static_cast<std::uint64_t>(limit->count())) continue;
        if (!s.engine_loaded()) continue;

        const auto start = Clock::now();
        log::debug(kTarget, "Starting to unload model due to inactivity");
        s.unload_model();
        emit_model_state_changed(s.app, unloaded_event());
        log::debug(kTarget, "Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
    }
    log::debug(kTarget, "Idle watcher thread shutting down gracefully");
}

void background_load(const std::shared_ptr<TranscriptionManager::Shared>& state) {
    auto& s = *state;
    // Waiters on the flag are woken whatever the load's outcome.
    struct ClearLoading {
        TranscriptionManager::Shared& s;
        ~ClearLoading() {
            {
                std::lock_guard lock(s.loading_mutex);
                s.is_loading = false;
            }
            s.loading_condvar.notify_all();
        }
    } clear{s};
    const std::string selected = settings::get_settings(s.app).selected_model;
    auto loaded = s.load_model(selected);
    if (loaded) return;
    if (loaded.error().starts_with(kLoadSuperseded))
        log::debug(kTarget, "Background model load gave way: {}", loaded.error());
    else if (s.shutdown_source.stop_requested())
        log::debug(kTarget, "Background model load ended by shutdown: {}", loaded.error());
    else
        log::error(kTarget, "Failed to load model: {}", loaded.error());
}

}  // namespace

TranscriptionManager::TranscriptionManager(shell::AppHandle& app, std::shared_ptr<ModelManager> model_manager,
                                           TranscriptionManagerOptions options)
    : shared_(std::make_shared<Shared>(app, std::move(model_manager), std::move(options))) {
    std::thread watcher([state = shared_] { idle_watcher_loop(state); });
    std::lock_guard lock(shared_->watcher_mutex);
    shared_->watcher_handle.emplace(std::move(watcher));
}

TranscriptionManager::~TranscriptionManager() {
    shutdown();

    std::optional<std::thread> watcher;
    {
        std::lock_guard lock(shared_->watcher_mutex);
        watcher = std::move(shared_->watcher_handle);
        shared_->watcher_handle.reset();
    }
    if (watcher) {
        try {
            watcher->join();
            log::debug(kTarget, "Idle watcher thread joined successfully");
        } catch (const std::system_error& e) {
            log::warn(kTarget, "Failed to join idle watcher thread: {}", e.what());
        }
    }

    // A background load still running holds the application handle; it ends before the manager.
    std::thread loader;
    {
        std::lock_guard lock(shared_->loading_mutex);
        loader = std::move(shared_->loader);
    }
    if (loader.joinable()) loader.join();
}

void TranscriptionManager::shutdown() {
    if (shared_->shutdown_source.stop_requested()) return;
    log::debug(kTarget, "Shutting down TranscriptionManager");
    {
        std::lock_guard lock(shared_->shutdown_mutex);
        shared_->shutdown_signal.store(true);
    }
    shared_->shutdown_wake.notify_all();
    shared_->shutdown_source.request_stop();
}

bool TranscriptionManager::shutting_down() const { return shared_->shutdown_source.stop_requested(); }

EngineGuard TranscriptionManager::lock_engine() const { return shared_->lock_engine(); }

void TranscriptionManager::unload_model() { shared_->unload_model(); }

void TranscriptionManager::maybe_unload_immediately(std::string_view reason) {
    shared_->maybe_unload_immediately(reason);
}

std::optional<std::string> TranscriptionManager::get_current_model() const {
    std::lock_guard lock(shared_->current_model_mutex);
    return shared_->current_model_id;
}

Status TranscriptionManager::load_model(const std::string& model_id) { return shared_->load_model(model_id); }

void TranscriptionManager::initiate_model_load() {
    auto& s = *shared_;
    std::lock_guard loading(s.loading_mutex);
    if (s.is_loading) return;
    // A load of another caller (a model picked on the page) runs: the transcription waits for it.
    if (s.loads_running > 0) return;
    if (s.engine_loaded()) return;
    // The previous background load has cleared its flag, so its thread is at its very end.
    if (s.loader.joinable()) s.loader.join();
    // Set before the thread runs, so a transcription that comes next waits for it; taken back
    // when there is no thread, or every later transcription would wait for a load that never ends.
    s.is_loading = true;
    try {
        s.loader = s.options.start_loader([state = shared_] { background_load(state); });
    } catch (const std::system_error& e) {
        s.is_loading = false;
        s.loading_condvar.notify_all();
        log::error(kTarget, "Failed to start the model load thread: {}", e.what());
    }
}

ModelHold TranscriptionManager::keep_model_loaded() {
    shared_->acquire_hold();
    return ModelHold(nullptr, [state = shared_](void*) { state->release_hold(); });
}

bool TranscriptionManager::is_loading() const {
    std::lock_guard lock(shared_->loading_mutex);
    return shared_->is_loading;
}

std::string TranscriptionManager::report_load_failure(const std::string& model_id, const std::string& model_name,
                                                      std::string_view family, std::string_view error) {
    return shared_->report_load_failure(model_id, model_name, family, error);
}

Result<std::string> TranscriptionManager::transcribe(std::vector<float> samples) {
    return shared_->transcribe(std::move(samples));
}

std::uint64_t TranscriptionManager::last_activity() const { return shared_->last_activity.load(); }

}  // namespace sorvi::managers
