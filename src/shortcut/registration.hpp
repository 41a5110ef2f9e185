#pragma once
// One binding at a time, with whichever implementation the settings name: registration, removal,
// and the change of a binding's combination.
#include <string>

#include "base/result.hpp"
#include "commands/shortcuts.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut {

inline constexpr const char* kLogTarget = "sorvi_app_lib::shortcut";

Status register_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);
Status unregister_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);

// Validates the text for the active implementation, moves the registration to it and stores
// only this binding; the settings lock is never held while the registration waits.
Result<commands::BindingResponse> change_binding(shell::AppHandle& app, const std::string& id,
                                                 const std::string& binding);

}  // namespace sorvi::shortcut
