/*
 * Composes the tray image's file name from the stage and the main window's theme.
 */
#include "tray/tray_icons.hpp"

namespace sorvi::tray {

std::string tray_icon_file(TrayIconState state, std::optional<shell::Theme> main_window_theme) {
    const char* stage = state == TrayIconState::Idle        ? "idle"
                        : state == TrayIconState::Recording ? "recording"
                                                            : "transcribing";
    // An empty optional never equals Light, so no window means the plain form.
    const bool light = main_window_theme == shell::Theme::Light;
    return std::string("tray_") + stage + (light ? "_dark" : "") + ".png";
}

}  // namespace sorvi::tray
