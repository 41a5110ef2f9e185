#pragma once
// The "cancel" shortcut is live only while a dictation records: the start of a recording
// registers it and its stop (or a cancel) removes it, each as a task on the async runtime that
// nobody waits for, so nothing on a shortcut implementation's own thread ever waits for that
// thread. The implementation named by `keyboard_implementation` does the work through the hooks
// it registers in the app's managed state; without them the change is only logged.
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

// Reads the settings and spawns the change for the implementation they name. Returns at once.
void spawn_cancel_binding_change(shell::AppHandle& app, CancelBindingChange change);

}  // namespace sorvi::actions
