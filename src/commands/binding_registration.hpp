#pragma once
// Registering one saved binding with the keyboard implementation the settings select, for the
// commands that switch bindings on and off without editing them.
#include "base/result.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::commands {

Status register_binding(shell::AppHandle& app, const settings::ShortcutBinding& binding);
Status unregister_binding(shell::AppHandle& app, const settings::ShortcutBinding& binding);

}  // namespace sorvi::commands
