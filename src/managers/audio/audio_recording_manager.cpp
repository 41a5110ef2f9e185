#include "managers/audio/audio_recording_manager.hpp"


#include <fmt/format.h>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/vad/silero.hpp"
#include "audio_toolkit/vad/smoothed.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "overlay.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::managers {

namespace {

constexpr const char* kTarget = kAudioLogTarget;
constexpr const char* kActionsTarget = "sorvi_app_lib::actions";

// Recognition wants some silence after the speech, and at least a second and a quarter of audio.
void pad_with_silence(std::vector<float>& samples) {
    if (samples.empty()) return;
    if (samples.size() < 16000) samples.resize(20000, 0.0f);
    samples.resize(samples.size() + 16000, 0.0f);
}

}  // namespace

Result<std::unique_ptr<audio_toolkit::VoiceActivityDetector>> make_silero_vad(const std::filesystem::path& model) {
    auto silero = audio_toolkit::SileroVad::create(model, 0.3f);
    if (!silero) return err(silero.error());
    return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::make_unique<audio_toolkit::SmoothedVad>(
        std::make_unique<audio_toolkit::SileroVad>(std::move(silero).value()), 15, 15, 2));
}

// The recorder's worker calls `forward` for every set of levels; `disconnect` returns once no
// call into the app is running, and none starts after it.
struct AudioRecordingManager::LevelForwarder {
    explicit LevelForwarder(shell::AppHandle& a) : app(&a) {}

    void forward(const std::vector<float>& levels) {
        std::lock_guard lock(mutex);
        if (app) overlay::emit_mic_levels(*app, levels);
    }
    void disconnect() {
        std::lock_guard lock(mutex);
        app = nullptr;
    }

    std::mutex mutex;
    shell::AppHandle* app;
};

AudioRecordingManager::AudioRecordingManager(shell::AppHandle& app, AudioManagerDeps deps, MicrophoneMode mode)
    : app_(app),
      host_(std::move(deps.host)),
      facts_(std::move(deps.facts)),
      make_vad_(deps.make_vad ? std::move(deps.make_vad) : VadFactory(make_silero_vad)),
      levels_(std::make_shared<LevelForwarder>(app)),
      mode_(mode),
      unmute_retry_(kTarget, "unmute retry"),
      feedback_work_(kActionsTarget, "feedback thread") {}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(shell::AppHandle& app) {
    return create(app, AudioManagerDeps{app.state<platform::AudioHost>(), app.state<platform::SystemFacts>()});
}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(shell::AppHandle& app, AudioManagerDeps deps) {
    const auto settings = settings::get_settings(app);
    const auto mode = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
    std::shared_ptr<AudioRecordingManager> manager(new AudioRecordingManager(app, std::move(deps), mode));
    if (mode == MicrophoneMode::AlwaysOn) {
        // A missing or busy microphone must not keep the program from starting.
        if (auto opened = manager->start_microphone_stream(); !opened)
            log::error(kTarget, "Failed to open the always-on microphone stream, retrying at the next recording: {}",
                       opened.error());
    }
    return manager;
}

AudioRecordingManager::~AudioRecordingManager() { shutdown(); }

MicrophoneMode AudioRecordingManager::mode() const {
    std::lock_guard lock(mode_mutex_);
    return mode_;
}

bool AudioRecordingManager::is_stream_open() const {
    std::lock_guard lock(is_open_mutex_);
    return is_open_;
}

RecordingState AudioRecordingManager::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool AudioRecordingManager::is_recording() const {
    std::lock_guard lock(state_mutex_);
    return !state_.is_idle();
}

Result<bool> AudioRecordingManager::is_clamshell() const {
    if (!facts_) return err("No system facts available");
    return facts_->lid_closed();
}

std::optional<platform::AudioDeviceId> AudioRecordingManager::choose_input_device() {
    const auto settings = settings::get_settings(app_);
    const auto lid = is_clamshell();
    const bool lid_closed = lid && lid.value();

    std::optional<std::string> wanted;
    if (lid_closed && settings.clamshell_microphone) {
        // With the lid closed the built-in microphone is muffled; an absent clamshell device
        // falls back to the default input, not to the usual choice.
        wanted = settings.clamshell_microphone;
    } else if (settings.selected_microphone) {
        wanted = settings.selected_microphone;
    }
    if (!wanted) return std::nullopt;

    auto devices = audio_toolkit::list_input_devices(*host_);
    if (!devices) {
        log::debug(kTarget, "Failed to list devices, using default: {}", devices.error());
        return std::nullopt;
    }
    for (const auto& device : devices.value())
        if (device.name == *wanted) return device.device;
    return std::nullopt;
}

bool AudioRecordingManager::set_mute(bool muted) {
    if (auto set = host_->set_output_muted(muted); !set) {
        log::warn(kTarget, "Failed to {} the output: {}", muted ? "mute" : "unmute", set.error());
        return false;
    }
    return true;
}

void AudioRecordingManager::restore_mute() {
    std::lock_guard lock(did_mute_mutex_);
    if (!did_mute_) return;
    // Kept when the output does not take it, and tried again until it does: a sound server
    // that comes back may keep the mute it had, and nothing else would lift it.
    if (!set_mute(false)) {
        schedule_unmute_retry();
        return;
    }
    did_mute_ = false;
    log::debug(kTarget, "Mute removed");
}

void AudioRecordingManager::schedule_unmute_retry() {
    if (stopping_.load() || unmute_retrying_.exchange(true)) return;
    const bool started = unmute_retry_.start([this] {
        while (wait_unless_stopping(kUnmuteRetryInterval)) {
            std::lock_guard lock(did_mute_mutex_);
            if (!did_mute_) break;
            // Quietly: the failure was logged once already.
            if (host_->set_output_muted(false)) {
                did_mute_ = false;
                log::info(kTarget, "The output is unmuted again");
                break;
            }
        }
        unmute_retrying_ = false;
    });
    if (!started) unmute_retrying_ = false;
}

Status AudioRecordingManager::start_microphone_stream() {
    std::lock_guard open(is_open_mutex_);
    return open_stream_locked(false);
}

Status AudioRecordingManager::open_stream_locked(bool keep_mute) {
    if (is_open_) {
        log::debug(kTarget, "Microphone stream already active");
        return {};
    }
    const auto started = std::chrono::steady_clock::now();

    std::lock_guard mute(did_mute_mutex_);
    // A fresh stream starts unmuted; a mute still on record is given back rather than forgotten.
    if (!keep_mute && did_mute_) {
        if (set_mute(false))
            did_mute_ = false;
        else
            schedule_unmute_retry();
    }

    std::lock_guard recorder(recorder_mutex_);
    if (auto built = build_recorder_locked(); !built) return built;

    auto opened = recorder_->open(choose_input_device());
    if (!opened) return err(fmt::format("Failed to open recorder: {}", opened.error().message));

    is_open_ = true;
    log::info(kTarget, "Microphone stream initialized in {}",
              format::duration(std::chrono::steady_clock::now() - started));
    return {};
}

Status AudioRecordingManager::build_recorder_locked() {
    if (recorder_) return {};
    auto vad = make_vad_(app_.resource_dir() / kVadModel);
    if (!vad) return err(fmt::format("Failed to create SileroVad: {}", vad.error()));
    auto built = std::make_unique<audio_toolkit::AudioRecorder>(host_);
    built->with_vad(std::move(vad).value()).with_level_callback([levels = levels_](std::vector<float> values) {
        levels->forward(values);
    });
    // Kept from here on, so a failed open does not load the model again next time.
    recorder_ = std::move(built);
    return {};
}

void AudioRecordingManager::prepare_recorder() {
    if (stopping_.load()) return;
    const auto started = std::chrono::steady_clock::now();
    std::lock_guard recorder(recorder_mutex_);
    if (recorder_) return;
    if (auto built = build_recorder_locked(); !built) {
        log::warn(kTarget, "Could not prepare the recorder ahead of the first recording: {}", built.error());
        return;
    }
    log::debug(kTarget, "Recorder prepared in {}", format::duration(std::chrono::steady_clock::now() - started));
}

void AudioRecordingManager::stop_microphone_stream() { close_stream(true); }

bool AudioRecordingManager::stream_ended() const {
    std::lock_guard recorder(recorder_mutex_);
    return recorder_ && recorder_->stream_ended();
}

void AudioRecordingManager::close_stream(bool restore_mute) {
    std::lock_guard open(is_open_mutex_);
    if (!is_open_) return;
    {
        std::lock_guard mute(did_mute_mutex_);
        if (restore_mute && did_mute_) {
            if (set_mute(false)) {
                did_mute_ = false;
                log::debug(kTarget, "Mute removed");
            } else {
                schedule_unmute_retry();
            }
        }
        std::lock_guard recorder(recorder_mutex_);
        if (recorder_) {
            bool collecting;
            {
                std::lock_guard recording(is_recording_mutex_);
                collecting = is_recording_;
            }
            if (collecting) {
                (void)recorder_->stop();
                std::lock_guard recording(is_recording_mutex_);
                is_recording_ = false;
            }
            recorder_->close();
        }
    }
    is_open_ = false;
    log::debug(kTarget, "Microphone stream stopped");
}

Result<void, std::string> AudioRecordingManager::try_start_recording(const std::string& binding_id) {
    std::lock_guard state(state_mutex_);
    if (!state_.is_idle()) return err("Already recording");

    // On demand the stream opens for each recording; always-on opens it here only when it could
    // not be opened earlier (a microphone missing at start-up, a failed device switch) or when
    // the device or the sound server ended it, which would otherwise leave every later
    // recording silently empty.
    if (mode() == MicrophoneMode::AlwaysOn && is_stream_open() && stream_ended()) {
        log::warn(kTarget, "The always-on microphone stream has ended; opening it again");
        stop_microphone_stream();
    }
    if (mode() == MicrophoneMode::OnDemand || !is_stream_open()) {
        if (auto opened = start_microphone_stream(); !opened) {
            log::error(kTarget, "Failed to open microphone stream: {}", opened.error());
            return err(opened.error());
        }
    }

    std::lock_guard recorder(recorder_mutex_);
    if (!recorder_ || !recorder_->start()) return err("Recorder not available");
    carried_samples_.clear();
    {
        std::lock_guard recording(is_recording_mutex_);
        is_recording_ = true;
    }
    state_ = RecordingState::recording(binding_id);
    state_changed_.notify_all();
    log::debug(kTarget, "Recording started for binding {}", binding_id);
    return {};
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id) {
    // Held to the end: a recording started in between must not have its start undone by this
    // stop, nor its samples taken.
    std::lock_guard state(state_mutex_);
    if (state_.binding_id() != binding_id) return std::nullopt;
    state_ = RecordingState::idle();
    state_changed_.notify_all();

    std::vector<float> samples;
    {
        std::lock_guard recorder(recorder_mutex_);
        if (!recorder_) {
            log::error(kTarget, "Recorder not available");
        } else if (auto stopped = recorder_->stop(); !stopped) {
            log::error(kTarget, "stop() failed: {}", stopped.error());
        } else {
            samples = std::move(stopped).value();
        }
        if (!carried_samples_.empty()) {
            samples.insert(samples.begin(), carried_samples_.begin(), carried_samples_.end());
            carried_samples_ = {};
        }
    }
    {
        std::lock_guard recording(is_recording_mutex_);
        is_recording_ = false;
    }
    if (mode() == MicrophoneMode::OnDemand) stop_microphone_stream();
    restore_mute();

    pad_with_silence(samples);
    return samples;
}

void AudioRecordingManager::cancel_recording() {
    std::lock_guard state(state_mutex_);
    if (state_.is_idle()) return;
    state_ = RecordingState::idle();
    state_changed_.notify_all();
    {
        std::lock_guard recorder(recorder_mutex_);
        if (recorder_) (void)recorder_->stop();
        carried_samples_ = {};
    }
    {
        std::lock_guard recording(is_recording_mutex_);
        is_recording_ = false;
    }
    if (mode() == MicrophoneMode::OnDemand) stop_microphone_stream();
    restore_mute();
}

void AudioRecordingManager::apply_mute() { apply_mute_if(settings::get_settings(app_).mute_while_recording); }

void AudioRecordingManager::apply_mute_if(bool wanted) {
    if (!wanted) return;

    std::unique_lock state(state_mutex_);
    // Always-on starts the feedback thread before the recording itself, so a request may come
    // a moment early; one that comes after the recording ended has nothing left to mute for.
    if (state_.is_idle() && mode() == MicrophoneMode::AlwaysOn)
        state_changed_.wait_for(state, kMuteGrace, [&] { return !state_.is_idle() || stopping_.load(); });
    if (state_.is_idle()) {
        log::debug(kTarget, "No recording is running; the output is not muted");
        return;
    }

    std::lock_guard open(is_open_mutex_);
    std::lock_guard mute(did_mute_mutex_);
    if (!is_open_ || did_mute_) return;
    // An output the user muted stays theirs: we neither mute it nor un-mute it later.
    if (auto muted = host_->output_muted(); muted && muted.value()) {
        log::debug(kTarget, "The output is already muted; leaving it as it is");
        return;
    }
    if (!set_mute(true)) return;
    did_mute_ = true;
    log::debug(kTarget, "Mute applied");
}

void AudioRecordingManager::remove_mute() { restore_mute(); }

Status AudioRecordingManager::update_mode(MicrophoneMode mode) {
    // Held throughout, so no recording starts between the check below and the closing.
    std::lock_guard state(state_mutex_);
    const auto current = this->mode();
    if (current == MicrophoneMode::OnDemand && mode == MicrophoneMode::AlwaysOn) {
        if (auto opened = start_microphone_stream(); !opened) return opened;
    } else if (current == MicrophoneMode::AlwaysOn && mode == MicrophoneMode::OnDemand) {
        // A running recording keeps the stream; its end closes it, the mode being on-demand by then.
        if (state_.is_idle()) stop_microphone_stream();
    }
    std::lock_guard lock(mode_mutex_);
    mode_ = mode;
    return {};
}

Status AudioRecordingManager::update_selected_device() {
    std::lock_guard state(state_mutex_);
    if (!is_stream_open()) return {};  // the next open reads the new setting

    const bool recording = !state_.is_idle();
    if (recording) {
        // What the old device collected stays part of the recording.
        std::lock_guard recorder(recorder_mutex_);
        bool collecting;
        {
            std::lock_guard lock(is_recording_mutex_);
            collecting = is_recording_;
        }
        if (recorder_ && collecting) {
            if (auto stopped = recorder_->stop(); stopped) {
                carried_samples_.insert(carried_samples_.end(), stopped->begin(), stopped->end());
            } else {
                log::error(kTarget, "stop() failed: {}", stopped.error());
            }
        }
        std::lock_guard lock(is_recording_mutex_);
        is_recording_ = false;
    }

    close_stream(!recording);
    Status reopened;
    {
        std::lock_guard open(is_open_mutex_);
        reopened = open_stream_locked(recording);
    }
    if (!reopened) return reopened;

    if (recording) {
        std::lock_guard recorder(recorder_mutex_);
        if (recorder_ && recorder_->start()) {
            std::lock_guard lock(is_recording_mutex_);
            is_recording_ = true;
        } else {
            log::error(kTarget, "Recorder not available");
        }
    }
    return {};
}

bool AudioRecordingManager::wait_unless_stopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopping_mutex_);
    return !stopping_wake_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

void AudioRecordingManager::run_start_feedback(const StartFeedback& feedback, StartFeedbackTiming timing) {
    if (timing == StartFeedbackTiming::Delayed) {
        if (!wait_unless_stopping(std::chrono::milliseconds(100))) return;
        log::debug(kActionsTarget, "Handling delayed audio feedback/mute sequence");
    }
    if (stopping_.load()) return;
    // The sound ends before the output is muted, or it would not be heard.
    if (feedback.sound) audio_feedback::play_prepared_sync(*feedback.sound);
    if (stopping_.load()) return;
    apply_mute_if(feedback.mute);
}

void AudioRecordingManager::spawn_start_feedback(StartFeedback feedback, StartFeedbackTiming timing) {
    feedback_work_.start([this, feedback = std::move(feedback), timing] { run_start_feedback(feedback, timing); });
}

void AudioRecordingManager::shutdown() {
    // A start or stop sound still playing would hold the exit up for its whole drain.
    host_->cut_playback();
    {
        std::lock_guard lock(stopping_mutex_);
        stopping_.store(true);
    }
    stopping_wake_.notify_all();
    {
        // Taken so a mute request between its check and its wait still sees the flag.
        std::lock_guard state(state_mutex_);
        state_changed_.notify_all();
    }
    feedback_work_.close();
    unmute_retry_.close();
    levels_->disconnect();
    cancel_recording();
    stop_microphone_stream();
    // One more try at exit when the retries never got through.
    restore_mute();
}

StartFeedback prepare_start_feedback(const shell::AppHandle& app) {
    return StartFeedback{audio_feedback::prepare_feedback_sound(app, audio_feedback::SoundType::Start),
                         settings::get_settings(app).mute_while_recording};
}

void run_start_feedback(const shell::AppHandle& app, AudioRecordingManager& manager, StartFeedbackTiming timing) {
    manager.run_start_feedback(prepare_start_feedback(app), timing);
}

void spawn_start_feedback(const shell::AppHandle& app, std::shared_ptr<AudioRecordingManager> manager,
                          StartFeedbackTiming timing) {
    if (manager) manager->spawn_start_feedback(prepare_start_feedback(app), timing);
}

}  // namespace sorvi::managers
