#include "shell/gtk/gtk_popup.hpp"

#include <gtk/gtk.h>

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
}

}  // namespace

void configure_popup_window(GtkWindow* window) {
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    g_signal_connect(window, "realize", G_CALLBACK(on_popup_realize), nullptr);
}

}  // namespace sorvi::shell::gtk
