#pragma once
// The settings reader of the shortcut set-up: brings stored bindings up to date.
#include <optional>
#include <string_view>

#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::settings {

// The single-key type a binding text names ("command_right" -> RightCommand); exact match.
std::optional<ShortcutType> shortcut_type_for_key(std::string_view current_binding);

// Adds the default bindings the record lacks and gives a custom binding that names one
// predefined key the matching type, logging each step. Returns true when anything changed.
bool migrate_bindings(AppSettings& settings);

// get_settings plus the bindings migration, written back when it changed anything.
AppSettings load_or_create_app_settings(const shell::AppHandle& app);

}  // namespace sorvi::settings
