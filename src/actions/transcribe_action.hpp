#pragma once
// The action of the transcription bindings. Its start begins a dictation (model pre-load, tray,
// overlay, recording, start sound and mute, the "cancel" binding); its stop ends the recording
// side and hands the rest to the transcription task. The coordinator calls both on its thread.
#include "actions/shortcut_action.hpp"

namespace sorvi::actions {

inline constexpr const char* kRecordingErrorEvent = "recording-error";

class TranscribeAction final : public ShortcutAction {
public:
    // `post_process`: whether the transcription task sends the text through post-processing.
    explicit TranscribeAction(bool post_process) : post_process_(post_process) {}

    void start(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;
    void stop(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;

    bool post_process() const { return post_process_; }

private:
    const bool post_process_;
};

}  // namespace sorvi::actions
