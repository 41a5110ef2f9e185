#pragma once
// The "cancel" shortcut is live only while a dictation can be cancelled: the start of a recording
// registers it and its stop (or the end of its post-processing, or a cancel) removes it, on the
// async runtime, so nothing on a shortcut implementation's own thread ever waits for that
// thread. The changes run one at a time in the order they were asked for, and a change still
// waiting when a newer one comes is dropped: the last word wins, so a stop right after a start
// never leaves the key grabbed. The implementation named by `keyboard_implementation` does the
// work through the hooks it registers in the app's managed state; without them the change is
// only logged.
#include <functional>

#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

enum class CancelBindingChange { Register, Unregister };

// One shortcut implementation's way of registering and removing the "cancel" binding. Runs on a
// worker of the async runtime; handles and logs its own failures.
using CancelBindingTask = std::function<void(shell::AppHandle& app, CancelBindingChange change)>;

// Managed state: the shortcut implementations fill their entry when they are set up.
struct CancelBindingHooks {
    CancelBindingTask shell;       // the app shell's global shortcuts
    CancelBindingTask gruvo_keys;  // the hotkey library
};

// Reads the settings and queues the change for the implementation they name. Returns at once.
void spawn_cancel_binding_change(shell::AppHandle& app, CancelBindingChange change);

}  // namespace sorvi::actions
