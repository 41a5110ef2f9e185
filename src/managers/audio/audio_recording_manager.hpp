#pragma once
// AudioRecordingManager owns the microphone for the whole process: it opens and closes the
// microphone stream, runs one recording at a time for a shortcut binding, hands the collected
// 16 kHz samples to whoever ends it, and mutes the system output while a recording runs.
//
// Two microphone modes: always-on keeps the stream open from start-up so a recording starts at
// once; on-demand opens it for each recording and closes it at the end. While the lid is closed
// the stream uses `clamshell_microphone` (when set), else `selected_microphone`, else the default
// input; a named device that is not present falls back to the default input.
//
// The mute is this manager's alone to undo: it mutes only an output that is not muted already,
// only while a recording runs, and gives the output back when that recording ends by any road
// (stop, cancel, a closed stream, shutdown).
//
// Every field sits in a cell with its own mutex. Lock order, for every operation: state, mode,
// is_open, did_mute, recorder, is_recording; no operation takes an earlier cell while holding a
// later one.
//
// Start-up registers the platform::AudioHost and platform::SystemFacts as managed state before
// calling `create`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/vad/voice_activity_detector.hpp"
#include "base/result.hpp"
#include "platform/audio_host.hpp"
#include "platform/system_facts.hpp"
#include "utils/worker_threads.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::managers {

inline constexpr const char* kAudioLogTarget = "sorvi_app_lib::managers::audio";

enum class MicrophoneMode { AlwaysOn, OnDemand };

// How the start sound and the mute follow the start of a recording.
enum class StartFeedbackTiming {
    // Always-on: started alongside the recording.
    Immediate,
    // On-demand: 100 ms after the recording started, once the freshly opened stream has settled.
    Delayed,
};

// What the start feedback does, read from the settings when it is asked for: the sound to play
// (none with feedback off) and whether the output is muted after it.
struct StartFeedback {
    std::optional<audio_feedback::PreparedSound> sound;
    bool mute = false;
};
StartFeedback prepare_start_feedback(const shell::AppHandle& app);

// Idle, or a recording started by the binding `binding_id` ("transcribe", ...).
class RecordingState {
public:
    static RecordingState idle() { return RecordingState(); }
    static RecordingState recording(std::string binding_id) { return RecordingState(std::move(binding_id)); }
    bool is_idle() const { return !binding_id_; }
    // None while idle.
    const std::optional<std::string>& binding_id() const { return binding_id_; }
    bool operator==(const RecordingState&) const = default;

private:
    RecordingState() = default;
    explicit RecordingState(std::string id) : binding_id_(std::move(id)) {}
    std::optional<std::string> binding_id_;
};

using VadFactory =
    std::function<Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>>(const std::filesystem::path& model)>;

// The detector the program records with: Silero (speech above 0.3) smoothed with a pre-roll of 15
// frames, a hang-over of 15 frames and an onset of 2 frames.
Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>> make_silero_vad(const std::filesystem::path& model);

struct AudioManagerDeps {
    std::shared_ptr<platform::AudioHost> host;
    std::shared_ptr<platform::SystemFacts> facts;
    VadFactory make_vad = make_silero_vad;
};

class AudioRecordingManager {
public:
    // The model file of the voice-activity detector, below the resource directory.
    static constexpr const char* kVadModel = "models/silero_vad_v4.onnx";
    // How long an always-on mute request waits for the recording it belongs to (see apply_mute).
    static constexpr std::chrono::milliseconds kMuteGrace{250};
    // How often an un-mute the sound server refused is tried again.
    static constexpr std::chrono::milliseconds kUnmuteRetryInterval{1000};

    // Reads `always_on_microphone`; in always-on mode opens the stream at once. A stream that
    // cannot be opened is logged and opened again at the next recording: the manager is always
    // made. Takes the host and the system facts from the app's managed state.
    static std::shared_ptr<AudioRecordingManager> create(shell::AppHandle& app);
    static std::shared_ptr<AudioRecordingManager> create(shell::AppHandle& app, AudioManagerDeps deps);

    // Closes the stream and gives a mute back (as shutdown()).
    ~AudioRecordingManager();
    AudioRecordingManager(const AudioRecordingManager&) = delete;
    AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

    // Opens the microphone on the device the settings and the lid choose. Success at once when
    // already open. The detector is built on the first open (unless prepared) and kept.
    Status start_microphone_stream();
    // Builds the recorder and its voice-activity detector without opening the microphone, so the
    // first on-demand press only opens the stream: the detector's model takes a few hundred
    // milliseconds to load, longer while the speech model loads beside it, and speech in that
    // time was never captured. Does nothing when built already or once shutdown has begun; a
    // failure is logged and left to the first open, which reports it.
    void prepare_recorder();
    // Closes the stream (a running recording stops collecting) and gives a mute back.
    void stop_microphone_stream();

    // Starts a recording for `binding_id`, opening the stream first when it is closed (always in
    // on-demand mode; in always-on mode when it could not be opened before). Errors: "Already
    // recording", the stream's error text, "Recorder not available".
    Result<void, std::string> try_start_recording(const std::string& binding_id);
    // Ends the recording of exactly `binding_id` and returns its samples (mono, 16 kHz) padded
    // with trailing silence; none when no recording of that binding runs.
    std::optional<std::vector<float>> stop_recording(const std::string& binding_id);
    // Ends a running recording without keeping it; nothing when idle.
    void cancel_recording();
    bool is_recording() const;

    // With `mute_while_recording` on: mutes the system output for the running recording, unless
    // the output is muted already (then it stays the user's and is never un-muted by us). In
    // always-on mode a request that comes just before the recording begins waits up to
    // kMuteGrace for it; a request after the recording has ended mutes nothing.
    void apply_mute();
    // Un-mutes the output if this manager muted it.
    void remove_mute();

    // The start feedback on the calling thread: waits for the timing, plays the sound to its end,
    // then mutes when asked (as apply_mute), unless shutdown began meanwhile.
    void run_start_feedback(const StartFeedback& feedback, StartFeedbackTiming timing);
    // The same on a thread this manager owns; shutdown() cuts the delay short and waits for it.
    // Nothing is started once shutdown has begun.
    void spawn_start_feedback(StartFeedback feedback, StartFeedbackTiming timing);

    // The mode changes after the stream work succeeded. To always-on: opens the stream (an error
    // leaves the mode as it was). To on-demand: closes an idle stream; a running recording keeps
    // it until it ends.
    Status update_mode(MicrophoneMode mode);
    // Reopens an open stream on the device the settings now name. A running recording keeps what
    // it has collected and goes on on the new device.
    Status update_selected_device();

    // Whether the lid is closed, as the system facts tell.
    Result<bool> is_clamshell() const;

    // Ends the start feedback (waiting for a sound that is playing), ends a recording without
    // keeping it, closes the stream, gives a mute back and stops sending levels to the overlay.
    // Call before the app shell goes away.
    void shutdown();

    MicrophoneMode mode() const;
    bool is_stream_open() const;
    RecordingState state() const;

private:
    // The recorder's level callback: forwards levels to the overlay until shutdown.
    struct LevelForwarder;

    AudioRecordingManager(shell::AppHandle& app, AudioManagerDeps deps, MicrophoneMode mode);

    // Requires is_open_mutex_. `keep_mute`: a muted output stays muted (a reopen during a recording).
    Status open_stream_locked(bool keep_mute);
    // Requires recorder_mutex_. Builds the recorder with its detector when there is none yet.
    Status build_recorder_locked();
    // Closes the stream; `restore_mute` false keeps a mute for a recording that goes on.
    void close_stream(bool restore_mute);
    // The open stream was ended by the device layer and delivers nothing any more.
    bool stream_ended() const;
    std::optional<platform::AudioDeviceId> choose_input_device();
    // Sets the output mute; false when the host did not take it.
    bool set_mute(bool muted);
    // Gives a mute back when this manager applied it.
    void restore_mute();
    // After an un-mute the host refused (the sound server gone): tries again every second
    // until it takes, no mute is left to give back, or shutdown begins (which tries once more).
    void schedule_unmute_retry();
    // apply_mute with the setting already read.
    void apply_mute_if(bool wanted);
    // Waits `delay` unless shutdown begins; false when it did.
    bool wait_unless_stopping(std::chrono::milliseconds delay);

    shell::AppHandle& app_;
    const std::shared_ptr<platform::AudioHost> host_;
    const std::shared_ptr<platform::SystemFacts> facts_;
    const VadFactory make_vad_;
    const std::shared_ptr<LevelForwarder> levels_;

    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    RecordingState state_ = RecordingState::idle();

    mutable std::mutex mode_mutex_;
    MicrophoneMode mode_;

    mutable std::mutex is_open_mutex_;
    bool is_open_ = false;

    mutable std::mutex did_mute_mutex_;
    bool did_mute_ = false;

    mutable std::mutex recorder_mutex_;
    std::unique_ptr<audio_toolkit::AudioRecorder> recorder_;
    // Samples of the running recording from a device it was moved away from.
    std::vector<float> carried_samples_;

    mutable std::mutex is_recording_mutex_;
    bool is_recording_ = false;

    // Set when shutdown begins; wakes the feedback's delay and the mute's wait for a recording.
    std::atomic<bool> stopping_{false};
    std::mutex stopping_mutex_;
    std::condition_variable stopping_wake_;
    std::atomic<bool> unmute_retrying_{false};
    // Declared last: destroyed (joined) first.
    utils::WorkerThreads unmute_retry_;
    utils::WorkerThreads feedback_work_;
};

// Plays the start sound to its end, then applies the mute, on the calling thread.
void run_start_feedback(const shell::AppHandle& app, AudioRecordingManager& manager, StartFeedbackTiming timing);
// The same on a thread the manager owns and joins at shutdown; what it needs of `app` is read
// before this returns.
void spawn_start_feedback(const shell::AppHandle& app, std::shared_ptr<AudioRecordingManager> manager,
                          StartFeedbackTiming timing);

}  // namespace sorvi::managers
