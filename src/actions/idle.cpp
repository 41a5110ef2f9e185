/*
 * Hides the overlay and sets the idle tray icon, either unconditionally or, given a dictation,
 * under the tracker's lock through if_current.
 */
#include "actions/idle.hpp"

#include "overlay.hpp"
#include "shell/app_shell.hpp"
#include "tray/tray.hpp"

namespace sorvi::actions {

void reset_to_idle(shell::AppHandle& app) {
    overlay::hide_overlay(app);
    tray::change_tray_icon(app, tray::TrayIconState::Idle);
}

void reset_to_idle(shell::AppHandle& app, const DictationHandle& dictation) {
    dictation_tracker(app)->if_current(dictation, [&] { reset_to_idle(app); });
}

}  // namespace sorvi::actions
