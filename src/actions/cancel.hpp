#pragma once
// Puts the program back to idle from wherever a dictation stands: the recording is discarded
// (its microphone closed when it was opened for it alone), tray and overlay reset, the model let
// go when it is to be unloaded at once, and the coordinator told. Called by the "cancel" binding,
// the tray item, a second launch with --cancel and the page's cancel command, from any thread.
namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

inline constexpr const char* kCancelLogTarget = "sorvi_app_lib::utils";

// Runs every step on every call, also when nothing is in progress. Needs the recording and
// transcription managers in the managed state; uses the coordinator when one is registered.
void cancel_current_operation(shell::AppHandle& app);

}  // namespace sorvi::actions
