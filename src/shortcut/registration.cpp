/*
 * Sends each registration and removal to one of two keyboard implementations, picked anew on every
 * call by active_implementation, and changes the combination of a single binding. change_binding
 * takes the old binding from the settings or the defaults, removes its registration, checks the
 * new text, registers it and stores it last, so a combination that failed to register is not
 * written. A stored "cancel" binding takes a shorter path that only stores the text.
 */
#include "shortcut/registration.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/defaults.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/shell_impl.hpp"

namespace sorvi::shortcut {
namespace {

// An empty view counts as blank too, since a search that finds no other character gives npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// A refusal inside a successful Result: the caller gets a response with false, no binding and the
// reason. Blank or invalid text goes out through err() instead.
commands::BindingResponse failed(std::string message) { return {false, std::nullopt, std::move(message)}; }

// Stores one binding, leaving every other field as the store has it now. A write reports only a
// key the credential store refused; the binding is stored with the rest all the same.
void store_binding(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    if (auto saved = settings::update_settings(app, [&](settings::AppSettings& s) { s.bindings[binding.id] = binding; });
        !saved)
        log::warn(kLogTarget, "Settings stored with a warning: {}", saved.error());
}

}  // namespace

settings::KeyboardImplementation active_implementation(shell::AppHandle& app) {
    if (auto stand_in = app.try_state<ShellStandIn>(); stand_in && stand_in->active.load())
        return settings::KeyboardImplementation::Shell;
    return settings::get_settings(app).keyboard_implementation;
}

Status register_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    if (active_implementation(app) == settings::KeyboardImplementation::GruvoKeys) {
        auto state = app.try_state<gruvo_keys::GruvoKeysState>();
        if (!state) return err("GruvoKeysState not initialized");
        return gruvo_keys::register_gruvo_keys_shortcut(*state, binding);
    }
    return shell_impl::register_shell_shortcut(app, binding);
}

// The event-tap branch removes by id, the shell branch by the combination's text. Callers must
// therefore pass the binding as it was registered, not with its new text.
Status unregister_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    if (active_implementation(app) == settings::KeyboardImplementation::GruvoKeys) {
        auto state = app.try_state<gruvo_keys::GruvoKeysState>();
        if (!state) return err("GruvoKeysState not initialized");
        return gruvo_keys::unregister_gruvo_keys_shortcut(*state, binding.id);
    }
    return shell_impl::unregister_shell_shortcut(app, binding);
}

Result<commands::BindingResponse> change_binding(shell::AppHandle& app, const std::string& id,
                                                 const std::string& binding) {
    if (blank(binding)) return err("Binding cannot be empty");

    const auto settings = settings::get_settings(app);
    settings::ShortcutBinding old;
    if (auto stored = settings.bindings.find(id); stored != settings.bindings.end()) {
        old = stored->second;
    } else {
        // Reached when the settings lack the id. A default found here serves as the old binding,
        // and the store at the end adds the entry.
        const auto defaults = settings::get_default_settings().bindings;
        auto fallback = defaults.find(id);
        if (fallback == defaults.end()) {
            auto message = fmt::format("Binding with id '{}' not found", id);
            log::warn(kLogTarget, "change_binding error: {}", message);
            return failed(std::move(message));
        }
        log::warn(kLogTarget, "Binding '{}' not found in settings, creating from defaults", id);
        old = fallback->second;
    }

    // The cancel binding is registered only while a dictation records: only its text changes.
    if (id == "cancel" && settings.bindings.contains("cancel")) {
        settings::ShortcutBinding changed = old;
        changed.current_binding = binding;
        store_binding(app, changed);
        return commands::BindingResponse{true, changed, std::nullopt};
    }

    // Removal comes before registration because the shell implementation refuses a combination
    // that is still registered, as when the same one is chosen again. A failure is only logged,
    // since the old combination may not have been registered at all.
    if (auto removed = unregister_shortcut(app, old); !removed)
        log::error(kLogTarget, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", removed.error()));

    const Status valid = active_implementation(app) == settings::KeyboardImplementation::GruvoKeys
                             ? gruvo_keys::validate_gruvo_keys_shortcut(binding)
                             : shell_impl::validate_shell_shortcut(binding);
    if (!valid) {
        log::warn(kLogTarget, "change_binding validation error: {}", valid.error());
        return err(valid.error());
    }

    // Starting from the old binding keeps its id and other fields; only the text and the type
    // change.
    settings::ShortcutBinding changed = old;
    changed.current_binding = binding;
    changed.shortcut_type = settings::ShortcutType::Custom;
    if (auto registered = register_shortcut(app, changed); !registered) {
        auto message = fmt::format("Failed to register shortcut: {}", registered.error());
        log::error(kLogTarget, "change_binding error: {}", message);
        return failed(std::move(message));
    }
    store_binding(app, changed);
    return commands::BindingResponse{true, changed, std::nullopt};
}

}  // namespace sorvi::shortcut
