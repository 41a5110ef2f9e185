#pragma once
// Floating panels (the recording overlay): override-redirect windows drawn as notifications
// that never take the keyboard focus.
typedef struct _GtkWindow GtkWindow;

namespace sorvi::shell::gtk {

// Before the window is realised.
void configure_popup_window(GtkWindow* window);

}  // namespace sorvi::shell::gtk
