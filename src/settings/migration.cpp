/*
 * Brings the shortcut bindings of a settings record up to date and hands the loading of the record
 * to SettingsService. migrate_bindings first adds absent defaults, then infers a specific type for
 * custom bindings through shortcut_type_for_key. A second run on the same record changes nothing,
 * because both passes skip what is already in place.
 */
#include "settings/migration.hpp"

#include <array>
#include <utility>

#include "log/log.hpp"
#include "settings/defaults.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::settings {

namespace {
constexpr std::string_view kMigrationTarget = "sorvi_app_lib::settings";

constexpr std::array<std::pair<std::string_view, ShortcutType>, 7> kKeyTypes{{
    {"option_right", ShortcutType::RightOption},
    {"option_left", ShortcutType::LeftOption},
    {"ctrl_left", ShortcutType::LeftControl},
    {"ctrl_right", ShortcutType::RightControl},
    {"fn", ShortcutType::Fn},
    {"command_right", ShortcutType::RightCommand},
    {"shift_right", ShortcutType::RightShift},
}};
}  // namespace

std::optional<ShortcutType> shortcut_type_for_key(std::string_view current_binding) {
    for (const auto& [text, type] : kKeyTypes)
        if (text == current_binding) return type;
    return std::nullopt;
}

bool migrate_bindings(AppSettings& settings) {
    bool changed = false;
    for (auto& [id, binding] : default_bindings()) {
        // Presence is judged by map key alone, so a stored binding the user has changed is left
        // untouched.
        if (settings.bindings.contains(id)) continue;
        log::debug(kMigrationTarget, "Adding missing binding: {}", id);
        settings.bindings.emplace(id, binding);
        changed = true;
    }
    for (auto& [key, binding] : settings.bindings) {
        // Only Custom is open to inference; an explicit type stays even if the text names another
        // key. Combinations such as "option+shift+space" match no table entry and remain Custom.
        if (binding.shortcut_type != ShortcutType::Custom) continue;
        auto type = shortcut_type_for_key(binding.current_binding);
        if (!type) continue;
        binding.shortcut_type = *type;
        log::debug(kMigrationTarget, "Migrating binding '{}': inferred shortcut_type {} from '{}'", binding.id,
                   enum_debug_name(*type), binding.current_binding);
        changed = true;
    }
    return changed;
}

AppSettings load_or_create_app_settings(const shell::AppHandle& app) {
    return app.state<SettingsService>()->load_or_create();
}

}  // namespace sorvi::settings
