#include "actions/cancel.hpp"

#include "actions/cancel_binding.hpp"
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

    auto recording = app.state<managers::AudioRecordingManager>();
    const bool recording_was_active = recording->is_recording();
    recording->cancel_recording();

    reset_to_idle(app);

    app.state<managers::TranscriptionManager>()->maybe_unload_immediately("cancellation");

    if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->notify_cancel(recording_was_active);
    log::info(kCancelLogTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace sorvi::actions
