#pragma once
// Floating panels (the recording overlay): override-redirect windows drawn as notifications
// that never take the keyboard focus.
typedef struct _GtkWindow GtkWindow;

namespace sorvi::shell::gtk {

// Before the window is realised.
void configure_popup_window(GtkWindow* window);
// Moves and sizes a popup, hidden or shown, in logical pixels.
void place_popup_window(GtkWindow* window, int x, int y, int width, int height);

}  // namespace sorvi::shell::gtk
