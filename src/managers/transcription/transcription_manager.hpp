#pragma once
// TranscriptionManager: owns the one loaded recognition engine, remembers which catalogue model
// it belongs to, loads models (Whisper through whisper.cpp, the ONNX families through tarsel,
// Parakeet through the on-device transducer engine first), turns 16 kHz sample buffers into
// cleaned text, and lets the engine go on request, right after use or after an idle period.
//
// Start-up builds it once, after the model manager, and shares it as managed state:
//     auto transcription = std::make_shared<managers::TranscriptionManager>(app, models);
//     app.manage(transcription);
// Releasing that manager stops and joins its idle watcher (and a background load still running).
//
// Locks: the model holds before the loading flag, the loading flag before the engine slot, never
// the other way round; the engine slot is released before the current-model id is taken; no lock
// is held during an engine call, because a transcription takes the engine out of its slot and
// puts it back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "kestrowave/api.hpp"
#include "managers/model/model_info.hpp"
#include "managers/transcription/loaded_engine.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::managers {

class ModelManager;

inline constexpr const char* kTranscriptionLogTarget = "sorvi_app_lib::managers::transcription";
inline constexpr const char* kModelStateChangedEvent = "model-state-changed";

// The payload of "model-state-changed". event_type is "loading_started", "loading_completed",
// "loading_failed" or "unloaded".
struct ModelStateEvent {
    std::string event_type;
    std::optional<std::string> model_id;
    std::optional<std::string> model_name;
    std::optional<std::string> error;

    bool operator==(const ModelStateEvent&) const = default;
};

// The four keys in field order; an absent value is null, never left out.
void to_json(nlohmann::ordered_json& out, const ModelStateEvent& event);
void to_json(nlohmann::json& out, const ModelStateEvent& event);

// Sends "model-state-changed" to every page and every listener of the core.
void emit_model_state_changed(shell::AppHandle& app, const ModelStateEvent& event);

// The idle time after which the watcher unloads a model; none for never and immediately.
std::optional<std::chrono::milliseconds> idle_unload_limit(settings::ModelUnloadTimeout timeout);

// The engine slot, locked. Gives read and write access to the optional engine and releases the
// lock when dropped.
class EngineGuard {
public:
    EngineGuard(std::unique_lock<std::mutex> lock, std::optional<LoadedEngine>& slot)
        : lock_(std::move(lock)), slot_(&slot) {}

    std::optional<LoadedEngine>& operator*() const { return *slot_; }
    std::optional<LoadedEngine>* operator->() const { return slot_; }

private:
    std::unique_lock<std::mutex> lock_;
    std::optional<LoadedEngine>* slot_;
};

// Keeps the model from the idle unload while it lives (see keep_model_loaded).
using ModelHold = std::shared_ptr<void>;

struct TranscriptionManagerOptions {
    // The transducer engine's C interface; tests hand in a scripted double.
    kestrowave::KestrowaveApi kestrowave = kestrowave::linked_api();
    // How often the idle watcher looks at the model.
    std::chrono::milliseconds idle_check_interval = std::chrono::seconds(10);
    // Milliseconds since the Unix epoch; empty: the system clock. Tests move time forward with it.
    std::function<std::uint64_t()> wall_clock_ms;
    // Starts the background load's thread (may throw std::system_error, as std::thread does);
    // empty: a plain std::thread. Tests use it to refuse the thread.
    std::function<std::thread(std::function<void()>)> start_loader;
};

class TranscriptionManager {
public:
    // Builds the state and starts the idle watcher. `app` must outlive the manager (the manager
    // lives in its managed state).
    TranscriptionManager(shell::AppHandle& app, std::shared_ptr<ModelManager> model_manager,
                         TranscriptionManagerOptions options = {});
    // Shuts down (as shutdown()), then joins the idle watcher and waits for a background load,
    // which by then ends at its next step.
    ~TranscriptionManager();

    TranscriptionManager(const TranscriptionManager&) = delete;
    TranscriptionManager& operator=(const TranscriptionManager&) = delete;

    // The program is ending: the idle watcher stops, and every load, running or asked for later,
    // ends at its next step (between the engine's graphs, before its next file read) with
    // "Model loading cancelled: shutting down", announcing nothing more; a transcription waiting
    // for such a load fails with the same text. Returns at once; calling it again does nothing.
    void shutdown();
    bool shutting_down() const;

    // The only way the engine slot is locked. After an engine call ended in an exception every
    // lock logs a warning, and the slot is used as usual.
    EngineGuard lock_engine() const;

    // Unloads whatever is loaded, clears the current model id and sends "unloaded" (also when no
    // engine was loaded). Never fails.
    void unload_model();
    // Unloads at once when the unload timeout is "immediately" and an engine is loaded.
    void maybe_unload_immediately(std::string_view reason);
    // The catalogue id of the loaded model.
    std::optional<std::string> get_current_model() const;

    // Loads a catalogue model on the calling thread and puts its engine in the slot, replacing
    // what was there. Sends "loading_started", then "loading_completed" or "loading_failed".
    // The last request wins: a load overtaken by a later load or an unload while it built its
    // engine drops that engine and fails with "Model load superseded by a newer request: <id>".
    Status load_model(const std::string& model_id);
    // Starts a background load of the selected model unless a load is running (of any caller;
    // the transcription waits for it) or an engine is loaded. Returns at once.
    void initiate_model_load();
    // While the returned hold (or a transcription) lives, the idle watcher leaves the model
    // loaded; once the last one is let go, the idle time counts from then. A dictation holds it
    // from its start to its end, so a long recording is never unloaded under the speaker.
    ModelHold keep_model_loaded();
    // Whether a background load started by initiate_model_load is running.
    bool is_loading() const;
    // "Failed to load <family> model <id>: <error>", also sent as "loading_failed".
    std::string report_load_failure(const std::string& model_id, const std::string& model_name,
                                    std::string_view family, std::string_view error);

    // The cleaned text of mono 16 kHz samples, or an error text. Blocks for the whole engine
    // call (and for loads still running). An empty buffer gives the empty text.
    Result<std::string> transcribe(std::vector<float> samples);

    // Milliseconds since the Unix epoch of the last transcription start, or of the moment the
    // last hold on the model was let go.
    std::uint64_t last_activity() const;

    // The state the manager shares with its idle watcher and background load (defined with the
    // implementation).
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace sorvi::managers
