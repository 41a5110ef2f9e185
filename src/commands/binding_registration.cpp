/*
 * Passes a binding on to the shell shortcut code while the saved settings select the Shell
 * implementation; with another selection both functions return an error and leave the binding as
 * it was.
 */
#include "commands/binding_registration.hpp"

#include "settings/settings_store.hpp"
#include "shortcut/shell_impl.hpp"

namespace sorvi::commands {

// The selection is read from the settings on each call, not cached.
Status register_binding(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    if (settings::get_settings(app).keyboard_implementation != settings::KeyboardImplementation::Shell)
        return err(std::string("GruvoKeysState not initialized"));
    return shortcut::shell_impl::register_shell_shortcut(app, binding);
}

Status unregister_binding(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    if (settings::get_settings(app).keyboard_implementation != settings::KeyboardImplementation::Shell)
        return err(std::string("GruvoKeysState not initialized"));
    return shortcut::shell_impl::unregister_shell_shortcut(app, binding);
}

}  // namespace sorvi::commands
