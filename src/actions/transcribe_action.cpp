#include "actions/transcribe_action.hpp"

#include <chrono>

#include "actions/cancel_binding.hpp"
#include "actions/dictation.hpp"
#include "actions/idle.hpp"
#include "actions/transcription_task.hpp"
#include "audio_feedback/audio_feedback.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "tray/tray.hpp"
#include "events/events.hpp"

namespace sorvi::actions {

namespace {
using Clock = std::chrono::steady_clock;
}

void TranscribeAction::start(shell::AppHandle& app, const std::string& binding_id, const std::string&) const {
    const auto started = Clock::now();
    log::debug(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);

    // The dictation holds the model from now to its end, so an idle unload never takes it while
    // the user speaks. It loads in the background meanwhile; the transcription waits for it.
    auto transcription = app.state<managers::TranscriptionManager>();
    auto model_hold = transcription->keep_model_loaded();
    transcription->initiate_model_load();

    auto dictation = dictation_tracker(app)->begin([&] {
        tray::change_tray_icon(app, tray::TrayIconState::Recording);
        overlay::show_overlay(app, "recording");
    });
    dictation->hold_until_end(std::move(model_hold));

    const auto settings = settings::get_settings(app);
    log::debug(kLogTarget, "Microphone mode - always_on: {}", settings.always_on_microphone);

    auto recording = app.state<managers::AudioRecordingManager>();
    Result<void, std::string> outcome;
    if (settings.always_on_microphone) {
        // The stream is open already: the sound can play while the recording starts.
        log::debug(kLogTarget, "Always-on mode: Playing audio feedback immediately");
        managers::spawn_start_feedback(app, recording, managers::StartFeedbackTiming::Immediate);
        outcome = recording->try_start_recording(binding_id);
        if (!outcome) log::debug(kLogTarget, "Recording failed: {}", outcome.error());
    } else {
        // Opening the microphone comes first; the sound follows once the stream has settled.
        log::debug(kLogTarget, "On-demand mode: Starting recording first, then audio feedback");
        const auto recording_started = Clock::now();
        outcome = recording->try_start_recording(binding_id);
        if (outcome) {
            log::debug(kLogTarget, "Recording started in {}", format::duration(Clock::now() - recording_started));
            managers::spawn_start_feedback(app, recording, managers::StartFeedbackTiming::Delayed);
        } else {
            log::debug(kLogTarget, "Failed to start recording: {}", outcome.error());
        }
    }

    if (outcome) {
        spawn_cancel_binding_change(app, CancelBindingChange::Register);
    } else {
        reset_to_idle(app, dictation);
        dictation->end();
        events::emit_recording_error(app, outcome.error());
    }
    log::debug(kLogTarget, "TranscribeAction::start completed in {}", format::duration(Clock::now() - started));
}

void TranscribeAction::stop(shell::AppHandle& app, const std::string& binding_id, const std::string&) const {
    // A post-processing dictation keeps the cancel key until its task ends: a provider that
    // takes long (or never answers) can be cancelled with it.
    if (!post_process_) spawn_cancel_binding_change(app, CancelBindingChange::Unregister);
    // The coordinator stops only the recording it started, so the dictation begun last is this one.
    auto dictation = dictation_tracker(app)->current();
    if (!dictation) dictation = std::make_shared<Dictation>();

    const auto started = Clock::now();
    log::debug(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);

    auto recording = app.state<managers::AudioRecordingManager>();
    auto transcription = app.state<managers::TranscriptionManager>();
    auto history = app.state<managers::HistoryManager>();

    dictation_tracker(app)->if_current(dictation, [&] {
        tray::change_tray_icon(app, tray::TrayIconState::Transcribing);
        overlay::show_overlay(app, "transcribing");
    });

    // Before the stop sound, so the sound is heard.
    recording->remove_mute();
    audio_feedback::play_feedback_sound_async(app, audio_feedback::SoundType::Stop);

    // The task waits for a model load, the engine and a language-model request: the blocking pool.
    app.spawn_blocking([&app, binding_id, recording = std::move(recording), transcription = std::move(transcription),
                        history = std::move(history), post_process = post_process_, dictation] {
        run_transcription_task(app, binding_id, recording, transcription, history, post_process, dictation);
    });
    log::debug(kLogTarget, "TranscribeAction::stop completed in {}", format::duration(Clock::now() - started));
}

}  // namespace sorvi::actions
