#pragma once
// The one entry of every shortcut event, whichever implementation delivered it: the four
// transcription bindings go to the transcription coordinator, every other binding to its action.
#include <string>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut {

inline constexpr const char* kHandlerLogTarget = "sorvi_app_lib::shortcut::handler";

// Runs on the delivering thread until the called action returns; reports nothing back.
void handle_shortcut_event(shell::AppHandle& app, const std::string& binding_id, const std::string& hotkey,
                           bool pressed);

}  // namespace sorvi::shortcut
