#include "actions/cancel.hpp"

#include "actions/cancel_binding.hpp"
#include "actions/dictation.hpp"
#include "actions/idle.hpp"
#include "log/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "shell/app_shell.hpp"
#include "transcription_coordinator.hpp"

namespace sorvi::actions {

void cancel_current_operation(shell::AppHandle& app) {
    log::info(kCancelLogTarget, "Initiating operation cancellation...");
    spawn_cancel_binding_change(app, CancelBindingChange::Unregister);

    // Callers outside the program (signals, second launches) may come before the managers exist
    // or while they are being released: there is nothing to cancel then.
    auto recording = app.try_state<managers::AudioRecordingManager>();
    const bool recording_was_active = recording && recording->is_recording();
    if (recording) recording->cancel_recording();

    // Whatever runs: the current dictation is cancelled (its language-model request ends, its
    // text is never pasted) and tray and overlay go back to idle.
    dictation_tracker(app)->cancel([&] { reset_to_idle(app); });

    if (auto transcription = app.try_state<managers::TranscriptionManager>())
        transcription->maybe_unload_immediately("cancellation");

    if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->notify_cancel(recording_was_active);
    log::info(kCancelLogTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace sorvi::actions
