#pragma once
// One binding at a time, with whichever implementation the settings name: registration, removal,
// and the change of a binding's combination.
#include <atomic>
#include <string>

#include "base/result.hpp"
#include "commands/shortcuts.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut {

inline constexpr const char* kLogTarget = "sorvi_app_lib::shortcut";

// Managed state once the event-tap implementation could not start at set-up: the shell one
// stands in for this run while the stored choice stays, so the next start tries again. An
// explicit switch of the implementation ends the stand-in.
struct ShellStandIn {
    std::atomic<bool> active{true};
};

// The implementation that holds the bindings in this run: the stored one, or the shell one
// while it stands in.
settings::KeyboardImplementation active_implementation(shell::AppHandle& app);

Status register_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);
Status unregister_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);

// Validates the text for the active implementation, moves the registration to it and stores
// only this binding; the settings lock is never held while the registration waits.
Result<commands::BindingResponse> change_binding(shell::AppHandle& app, const std::string& id,
                                                 const std::string& binding);

}  // namespace sorvi::shortcut
