#include "shortcut/setup.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/defaults.hpp"
#include "settings/migration.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/registration.hpp"
#include "shortcut/shell_impl.hpp"

namespace sorvi::shortcut {
namespace {

constexpr const char* kCommandsTarget = "sorvi_app_lib::commands";
using settings::KeyboardImplementation;

// Wording for logs and error texts only; the names change_keyboard_implementation accepts are
// "gruvo_keys" and "shell".
std::string display_name(KeyboardImplementation implementation) {
    return implementation == KeyboardImplementation::GruvoKeys ? "GruvoKeys" : "Shell";
}

// Touches this one field, so the bindings stay as stored. A failed write is logged and the switch
// goes on.
void save_implementation(shell::AppHandle& app, KeyboardImplementation implementation) {
    if (auto saved = settings::update_settings(
            app, [&](settings::AppSettings& s) { s.keyboard_implementation = implementation; });
        !saved)
        log::warn(kLogTarget, "Settings stored with a warning: {}", saved.error());
}

}  // namespace

void initialize_shortcuts(shell::AppHandle& app) {
    // The marker is managed at the end of the first call, after a fallback to the shell shortcuts
    // too, so a later call registers nothing twice.
    if (app.try_state<ShortcutsInitialized>()) {
        log::debug(kCommandsTarget, "Shortcuts already initialized");
        return;
    }
    const auto settings = settings::load_or_create_app_settings(app);
    if (settings.keyboard_implementation == KeyboardImplementation::GruvoKeys) {
        if (auto started = gruvo_keys::init_gruvo_keys_shortcuts(app); !started) {
            log::error(kLogTarget, "Failed to initialize gruvo-keys shortcuts: {}", started.error());
            // The cause may pass (another display, a server with XInput 2.2 at the next
            // start): the user's choice stays stored and is tried again then.
            log::warn(kLogTarget,
                      "Falling back to the Shell global shortcuts for this run; the keyboard implementation stays "
                      "{} in the settings",
                      settings::enum_text(KeyboardImplementation::GruvoKeys));
            // From here active_implementation answers Shell although the settings still name
            // GruvoKeys, so later registrations and removals go to the side that holds the
            // bindings.
            app.manage(std::make_shared<ShellStandIn>());
            shell_impl::init_shell_shortcuts(app);
        }
    } else {
        shell_impl::init_shell_shortcuts(app);
    }
    app.manage(std::make_shared<ShortcutsInitialized>());
    log::info(kCommandsTarget, "Shortcuts initialized successfully");
}

Result<std::vector<std::string>> change_keyboard_implementation(shell::AppHandle& app,
                                                                const std::string& implementation) {
    const auto stored = settings::get_settings(app).keyboard_implementation;
    const auto old_value = active_implementation(app);
    KeyboardImplementation new_value = KeyboardImplementation::Shell;
    if (implementation == "gruvo_keys") {
        new_value = KeyboardImplementation::GruvoKeys;
    } else if (implementation != "shell") {
        log::warn(kLogTarget, "Invalid keyboard implementation '{}', defaulting to {}", implementation,
                  settings::enum_text(KeyboardImplementation::Shell));
    }
    // Any choice the user makes ends a stand-in.
    if (auto stand_in = app.try_state<ShellStandIn>()) stand_in->active.store(false);
    // With GruvoKeys stored and the shell standing in, "shell" equals the active side and is just
    // stored, while "gruvo_keys" differs from it and goes on to try the start again.
    if (new_value == old_value) {
        // Choosing the stand-in's implementation keeps what is registered and stores it.
        if (stored != new_value) save_implementation(app, new_value);
        // An empty list means no binding was reset; this path sends no "settings-changed" event.
        return std::vector<std::string>{};
    }

    log::info(kLogTarget, "Switching keyboard implementation from {} to {}", display_name(old_value),
              display_name(new_value));

    for (const auto& [id, binding] : settings::get_settings(app).bindings) {
        if (id == "cancel" || binding.current_binding.empty()) continue;
        Status removed;
        if (old_value == KeyboardImplementation::GruvoKeys) {
            auto state = app.try_state<gruvo_keys::GruvoKeysState>();
            removed = state ? gruvo_keys::unregister_gruvo_keys_shortcut(*state, id)
                            : Status(err("GruvoKeysState not initialized"));
        } else {
            removed = shell_impl::unregister_shell_shortcut(app, binding);
        }
        // A failure does not stop the switch. It can be expected for a binding that was not
        // registered, such as a post-processing one while that feature is off.
        if (!removed) log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, removed.error());
    }

    save_implementation(app, new_value);

    // With a state already managed the start is skipped, and the pass below does all the
    // registering.
    if (new_value == KeyboardImplementation::GruvoKeys && !app.try_state<gruvo_keys::GruvoKeysState>()) {
        if (auto started = gruvo_keys::init_gruvo_keys_shortcuts(app); !started) {
            log::error(kLogTarget, "Failed to initialize GruvoKeys: {}", started.error());
            // The old side can only be the shell here, and its shortcuts were removed above, so
            // they are registered again from the settings. No binding text has been changed yet,
            // so the stored implementation is all there is to put back.
            save_implementation(app, KeyboardImplementation::Shell);
            shell_impl::init_shell_shortcuts(app);
            return err(fmt::format("Failed to initialize GruvoKeys: {}. Reverted to {}.", started.error(),
                                   display_name(KeyboardImplementation::Shell)));
        }
        // It registered what it could; the pass below resets what it cannot hold and registers
        // the bindings again (a binding registered anew replaces its earlier hotkey).
    }

    std::vector<std::string> reset;
    const auto defaults = settings::get_default_settings().bindings;
    // The loop walks this copy and gathers its resets in a separate map, which is written in one
    // update after the loop.
    auto current = settings::get_settings(app);
    std::map<std::string, settings::ShortcutBinding> changed;
    for (const auto& [id, stored] : current.bindings) {
        settings::ShortcutBinding binding = stored;
        if (binding.current_binding.empty() || binding.shortcut_type == settings::ShortcutType::None) continue;
        // Every binding is judged by the implementation that is to register it, the ones
        // registered later too (cancel during a dictation, post-processing once it is on), so
        // none is kept that could never register there.
        const Status valid = new_value == KeyboardImplementation::GruvoKeys
                                 ? gruvo_keys::validate_gruvo_keys_shortcut(binding.current_binding)
                                 : shell_impl::validate_shell_shortcut(binding.current_binding);
        // For example, "ctrl_left+space" is an event-tap spelling that the shell parser refuses,
        // so a switch to Shell puts that binding back to its default.
        if (!valid) {
            log::info(kLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                      binding.current_binding, display_name(new_value), valid.error());
            if (auto fallback = defaults.find(id); fallback != defaults.end()) {
                binding.current_binding = fallback->second.current_binding;
                binding.shortcut_type = fallback->second.shortcut_type;
            } else {
                // A second hotkey has no default: it starts unbound again, as when it was added.
                binding.current_binding.clear();
                binding.shortcut_type = settings::ShortcutType::None;
            }
            // Recorded before the skips below, so a reset is stored and reported for a binding
            // that is not registered now, "cancel" included.
            changed[id] = binding;
            reset.push_back(id);
        }
        if (id == "cancel") continue;
        // The same condition as in init_shell_shortcuts; the two must agree, or a switch and a
        // restart would register different bindings.
        if (!current.post_process_enabled &&
            (id == "transcribe_with_post_process" || id == "transcribe_with_post_process_2"))
            continue;
        // Tested a second time because a reset without a default has just cleared the text.
        if (binding.current_binding.empty()) continue;
        Status registered;
        if (new_value == KeyboardImplementation::GruvoKeys) {
            auto state = app.try_state<gruvo_keys::GruvoKeysState>();
            registered = state ? gruvo_keys::register_gruvo_keys_shortcut(*state, binding)
                               : Status(err("GruvoKeysState not initialized"));
        } else {
            registered = shell_impl::register_shell_shortcut(app, binding);
        }
        // The binding keeps its text and is not added to the reset list; the remaining ones are
        // still tried.
        if (!registered)
            log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", id, display_name(new_value),
                       registered.error());
    }
    if (!changed.empty()) {
        if (auto saved = settings::update_settings(app, [&](settings::AppSettings& s) {
                for (const auto& [id, binding] : changed) s.bindings[id] = binding;
            });
            !saved)
            log::warn(kLogTarget, "Settings stored with a warning: {}", saved.error());
    }
    // Sent after the stores, so a listener that reads the settings on this event finds the new
    // implementation and the reset bindings.
    app.emit("settings-changed",
             shell::Json{{"setting", "keyboard_implementation"}, {"value", implementation}, {"reset_bindings", reset}});
    log::info(kLogTarget, "Keyboard implementation switched to {}", display_name(new_value));
    return reset;
}

}  // namespace sorvi::shortcut
