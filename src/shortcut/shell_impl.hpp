#pragma once
// The default shortcut implementation: each binding is one system-wide shortcut of the
// global-shortcut layer (platform/global_shortcuts.hpp, looked up in the managed state), and
// its presses and releases go to the shortcut router. The "cancel" binding is registered only
// while a dictation records, by the two task bodies at the end.
#include <string_view>

#include "actions/cancel_binding.hpp"
#include "base/result.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut::shell_impl {

inline constexpr const char* kLogTarget = "sorvi_app_lib::shortcut::shell_impl";

// Checks a binding text before it reaches the layer: not empty, no Fn key, a main key besides
// the modifiers. Whether the layer knows the key name shows when it parses the text.
Status validate_shell_shortcut(std::string_view binding);

// Registers the binding's current text under its id; fails with the reason, logged.
Status register_shell_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);
// Removes the shortcut the binding's current text names.
Status unregister_shell_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding);

// Registers every binding that is active outside a dictation; failures are logged and skipped.
void init_shell_shortcuts(shell::AppHandle& app);

// Task bodies for the async runtime: the "cancel" binding for the length of a dictation.
void register_cancel_shortcut(shell::AppHandle& app);
void unregister_cancel_shortcut(shell::AppHandle& app);
// Both as the shell's entry of actions::CancelBindingHooks.
void cancel_binding_change(shell::AppHandle& app, actions::CancelBindingChange change);

}  // namespace sorvi::shortcut::shell_impl
