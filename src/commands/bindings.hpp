#pragma once
// Binding commands beside the binding editor: switch a binding between a predefined key and a
// custom one, add and remove an action's secondary binding, and tell which keyboard
// implementation is in use.
#include <string>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "commands/shortcuts.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

template <> struct sorvi::commands::TypeName<sorvi::settings::ShortcutType> {
    static std::string text() { return "ShortcutType"; }
};
// Exactly one of the nine value texts.
template <> struct sorvi::commands::ArgReader<sorvi::settings::ShortcutType> {
    static Result<sorvi::settings::ShortcutType> read(const Json& value);
};

namespace sorvi::commands {

// The key text a predefined type binds ("right_command" -> "command_right"); none for `custom`,
// whose text stays, and the empty text for `none`.
std::optional<std::string> predefined_binding(settings::ShortcutType type);

Result<BindingResponse> change_shortcut_type(shell::AppHandle& app, std::string id, settings::ShortcutType shortcut_type);
// Creates "<action>_2", unbound; nothing is registered.
Result<BindingResponse> add_second_hotkey(shell::AppHandle& app, std::string action_id);
// A missing secondary binding is no error; nothing is written then.
Result<void> remove_second_hotkey(shell::AppHandle& app, std::string action_id);
std::string get_keyboard_implementation(shell::AppHandle& app);

}  // namespace sorvi::commands
