/*
 * Changes which key an action's binding uses and adds or removes its second binding, kept under
 * the action's id plus "_2". Changing or removing a binding starts from a copy of the settings,
 * adjusts the live shortcut registration and then writes the result back. Adding one touches the
 * settings alone, since a new second binding has no key yet.
 */
#include "commands/bindings.hpp"

#include <functional>

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/serialization.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/registration.hpp"

namespace sorvi::commands {

namespace {

using settings::AppSettings;
using settings::ShortcutType;

// This binding is stored like the others, but changing its type neither registers nor unregisters
// it.
constexpr const char* kCancelId = "cancel";

// The bindings are stored even when the credential store refuses a key; that is only logged.
void change_settings(shell::AppHandle& app, const std::function<void(AppSettings&)>& change) {
    if (auto written = settings::update_settings(app, change); !written)
        log::warn(shortcut::kLogTarget, "Settings stored with an error: {}", written.error());
}

}  // namespace

// The empty text and no value mean different things to the caller: the first clears the key, the
// second keeps the present one. Going from RightOption to Custom thus leaves "option_right" in
// place until another key is chosen.
std::optional<std::string> predefined_binding(ShortcutType type) {
    switch (type) {
        case ShortcutType::None: return std::string();
        case ShortcutType::RightOption: return std::string("option_right");
        case ShortcutType::LeftOption: return std::string("option_left");
        case ShortcutType::LeftControl: return std::string("ctrl_left");
        case ShortcutType::RightControl: return std::string("ctrl_right");
        case ShortcutType::Fn: return std::string("fn");
        case ShortcutType::RightCommand: return std::string("command_right");
        case ShortcutType::RightShift: return std::string("shift_right");
        case ShortcutType::Custom: break;
    }
    return std::nullopt;
}

Result<BindingResponse> change_shortcut_type(shell::AppHandle& app, std::string id, ShortcutType shortcut_type) {
    const AppSettings current = settings::get_settings(app);
    auto found = current.bindings.find(id);
    if (found == current.bindings.end()) return err(fmt::format("Binding '{}' not found", id));
    // Must use the old binding, whose key text is the one registered so far. The result is ignored
    // because a binding without a key has nothing to unregister.
    if (id != kCancelId) (void)shortcut::unregister_shortcut(app, found->second);

    settings::ShortcutBinding binding = found->second;
    binding.shortcut_type = shortcut_type;
    if (auto text = predefined_binding(shortcut_type)) binding.current_binding = *text;

    // An empty custom binding (a new second hotkey, or one set to none before) opens the key
    // editor; there is nothing to register until a combination is chosen.
    if (!binding.current_binding.empty() && id != kCancelId) {
        // A refused key is a normal reply with success false and the reason, whereas an unknown id
        // above is a command error. Returning here keeps the new type out of the settings.
        if (auto registered = shortcut::register_shortcut(app, binding); !registered)
            return BindingResponse{false, std::nullopt,
                                   fmt::format("Failed to register shortcut: {}", registered.error())};
    }
    change_settings(app, [&](AppSettings& s) { s.bindings[id] = binding; });
    return BindingResponse{true, binding, std::nullopt};
}

Result<BindingResponse> add_second_hotkey(shell::AppHandle& app, std::string action_id) {
    const std::string secondary_id = action_id + "_2";
    settings::ShortcutBinding created;
    // Both checks and the insertion run inside one update, on the same settings value. An error
    // returned from the lambda becomes the command's error, so a second call for the same action
    // reports that the hotkey already exists.
    auto written = settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        auto primary = s.bindings.find(action_id);
        if (primary == s.bindings.end()) return err(fmt::format("Primary binding '{}' not found", action_id));
        if (s.bindings.contains(secondary_id))
            return err(fmt::format("Secondary hotkey '{}' already exists", secondary_id));
        // For an action "dictate" named "Dictate" this gives id "dictate_2" and name "Dictate
        // (2)", with empty key texts and type None.
        created = {secondary_id, primary->second.name + " (2)", primary->second.description, "", "", ShortcutType::None};
        s.bindings[secondary_id] = created;
        return {};
    });
    if (!written) return err(std::move(written.error()));
    return BindingResponse{true, created, std::nullopt};
}

Result<void> remove_second_hotkey(shell::AppHandle& app, std::string action_id) {
    const std::string secondary_id = action_id + "_2";
    const AppSettings current = settings::get_settings(app);
    auto found = current.bindings.find(secondary_id);
    if (found == current.bindings.end()) return {};
    // The key is released while the copied binding still tells which one it was; an empty text
    // means there is none to release.
    if (!found->second.current_binding.empty()) (void)shortcut::unregister_shortcut(app, found->second);
    change_settings(app, [&](AppSettings& s) { s.bindings.erase(secondary_id); });
    return {};
}

// The implementation in force this run, which the page's key editors follow: the shell one
// while it stands in for an event-tap implementation that could not start.
std::string get_keyboard_implementation(shell::AppHandle& app) {
    return shortcut::active_implementation(app) == settings::KeyboardImplementation::GruvoKeys
               ? "gruvo_keys"
               : "shell";
}

Result<ShortcutType> ArgReader<ShortcutType>::read(const Json& value) {
    return settings::deserialize_shortcut_type(value);
}

}  // namespace sorvi::commands
