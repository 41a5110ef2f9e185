#pragma once
// The desktop services of shell/desktop_facilities.hpp on GTK: the tray on
// libayatana-appindicator3 with a GtkMenu, monitors and work areas from GDK, the theme of a
// window's style, the activation-policy stand-in (the main window's task-bar hint), iconify
// and the clipboard. Declared without toolkit headers so `run` can register them.
namespace sorvi::shell {

class AppHandle;

// Registers TrayHost, MonitorSource, DesktopWindows and ClipboardText as managed state.
// `app` must be the desktop shell. Main thread.
void register_desktop_facilities(AppHandle& app);

}  // namespace sorvi::shell
