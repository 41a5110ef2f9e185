#pragma once
// The tray icon and its menu: the menu per dictation stage in the user's language, the icon
// per stage and theme, visibility, and what a click on each item does.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/desktop_facilities.hpp"
#include "tray/tray_i18n.hpp"
#include "tray/tray_icons.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::tray {

inline constexpr const char* kTrayLogTarget = "sorvi_app_lib::tray";
inline constexpr const char* kCheckForUpdatesEvent = "check-for-updates";

// The items of the menu for a stage, separators included, in display order.
std::vector<shell::TrayMenuEntry> tray_menu_entries(TrayIconState state, const TrayStrings& strings,
                                                    const std::string& version, bool engine_loaded,
                                                    bool update_checks_enabled);

// What the menu items do that lives outside the tray.
struct TrayActions {
    std::function<void()> show_main_window;
    std::function<void()> cancel;  // the cancel routine
};

// Builds the icon with the idle image of the main window's theme, registers it as managed
// state (shell::TrayIcon) with `actions` serving its clicks, gives it the idle menu, hides it
// when `show_tray_icon` is off, and rebuilds the menu on every "model-state-changed". Registers
// the tray record (tray::TrayIcon) too, whose every change (change_tray_icon) it then shows. A
// missing or broken icon file is an error (start-up stops).
Status create_tray(shell::AppHandle& app, TrayActions actions);

// Rebuilds the menu for `state` in `language`, else in the `app_language` setting.
void build_tray_menu(shell::AppHandle& app, TrayIconState state, const std::optional<std::string>& language);
// Sets the image for the state and theme, then rebuilds the menu for the state. What a
// change_tray_icon comes to on the desktop.
void show_tray_state(shell::AppHandle& app, TrayIconState state);
void set_tray_visibility(shell::AppHandle& app, bool visible);

void handle_tray_menu_event(shell::AppHandle& app, const std::string& item_id, const TrayActions& actions);
// The newest transcript (the post-processed text when there is one, even an empty one) to the
// clipboard; every failure is only logged.
void copy_last_transcript(shell::AppHandle& app);

}  // namespace sorvi::tray
