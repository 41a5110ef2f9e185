#pragma once
// Which image the tray shows: one per dictation stage, each in a plain form for dark panels
// and a "_dark" form for light ones.
#include <optional>
#include <string>

#include "shell/desktop_facilities.hpp"
#include "tray/tray.hpp"

namespace sorvi::tray {

// The file below the resource directory, e.g. "tray_idle_dark.png". The "_dark" form is
// chosen only when the main window exists and is drawn light.
std::string tray_icon_file(TrayIconState state, std::optional<shell::Theme> main_window_theme);

}  // namespace sorvi::tray
