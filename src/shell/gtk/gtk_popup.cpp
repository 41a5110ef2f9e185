#include "shell/gtk/gtk_popup.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xutil.h>

namespace sorvi::shell::gtk {

namespace {

// GTK leaves the type property off override-redirect windows; set it so the compositor and
// tools see a notification.
void on_popup_realize(GtkWidget* widget, gpointer) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) return;
    gdk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gdk_window_set_accept_focus(window, FALSE);
    gdk_window_set_focus_on_map(window, FALSE);
    // GDK writes no WM_HINTS on override-redirect windows; say "no input" explicitly so
    // whatever looks at the panel never hands it the focus.
    if (GDK_IS_X11_WINDOW(window)) {
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints);
    }
}

}  // namespace

void place_popup_window(GtkWindow* window, int x, int y, int width, int height) {
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_move(window, x, y);
    // A realised but hidden popup keeps GTK's first guess until shown; give the X window its
    // real place and size at once.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_move_resize(gdk, x, y, width, height);
}

void configure_popup_window(GtkWindow* window) {
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    g_signal_connect(window, "realize", G_CALLBACK(on_popup_realize), nullptr);
}

}  // namespace sorvi::shell::gtk
