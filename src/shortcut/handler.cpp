/*
 * Routes one shortcut event, a press or a release, to the component that acts on it. Transcription
 * bindings go to the coordinator, presses and releases alike, and the remaining ids are looked up
 * in the action map. Calls are made directly on the delivering thread, and an event that finds no
 * receiver is logged and dropped.
 */
#include "shortcut/handler.hpp"

#include <array>
#include <string_view>

#include "actions/action_map.hpp"
#include "actions/dictation.hpp"
#include "log/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "shell/app_shell.hpp"
#include "transcription_coordinator.hpp"

namespace sorvi::shortcut {
namespace {

// Their start, stop, debounce and hold rules belong to the coordinator.
constexpr std::array<std::string_view, 4> kTranscriptionBindings = {
    "transcribe", "transcribe_2", "transcribe_with_post_process", "transcribe_with_post_process_2"};

bool is_transcription_binding(std::string_view id) {
    for (auto b : kTranscriptionBindings)
        if (b == id) return true;
    return false;
}

}  // namespace

void handle_shortcut_event(shell::AppHandle& app, const std::string& binding_id, const std::string& hotkey,
                           bool pressed) {
    if (is_transcription_binding(binding_id)) {
        auto coordinator = app.try_state<TranscriptionCoordinator>();
        // Without a coordinator the event ends here; falling through would let the action map
        // handle a transcription binding outside the coordinator's rules.
        if (!coordinator) {
            log::warn(kHandlerLogTarget, "TranscriptionCoordinator is not initialized");
            return;
        }
        coordinator->send_input(binding_id, hotkey, pressed);
        return;
    }
    auto action = actions::ACTION_MAP.find(binding_id);
    if (!action) {
        log::warn(kHandlerLogTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
                  binding_id, hotkey, pressed);
        return;
    }
    if (binding_id == "cancel") {
        // Only a press while a dictation records, or waits for a language model's answer,
        // cancels; the cancel key is never "stopped".
        auto audio = app.try_state<managers::AudioRecordingManager>();
        const bool cancellable = (audio && audio->is_recording()) || actions::awaiting_post_processing(app);
        // A press with no recording and no pending answer does nothing, and a release is ignored
        // even while one is under way.
        if (pressed && cancellable) action->start(app, "cancel", hotkey);
        return;
    }
    if (pressed) action->start(app, binding_id, hotkey);
    else action->stop(app, binding_id, hotkey);
}

}  // namespace sorvi::shortcut
