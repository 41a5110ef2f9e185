// A window that plays the application receiving a paste: one GTK entry holding the keyboard
// focus, which also pastes on Ctrl+Shift+V as terminals do. It reports on standard output, one
// JSON object a line:
//   {"event":"ready","window":<X window id>}   once the entry has the focus
//   {"event":"key","type":"press"|"release","key":"<keysym name>","state":<X modifier mask>}
//   {"event":"text","text":"<the entry's whole text>"}   after every change
// It ends on SIGTERM or SIGINT. The display is $DISPLAY.
#include <cstdio>
#include <string>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace {

bool ready_sent = false;
// The modifiers a report carries: Shift, Control, Alt (Mod1) and Super (Mod4); never the locks.
constexpr guint kReported = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK;

void emit(const nlohmann::json& line) {
    std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer entry) {
    const char* name = gdk_keyval_name(event->keyval);
    emit({{"event", "key"},
          {"type", event->type == GDK_KEY_PRESS ? "press" : "release"},
          {"key", name ? name : ""},
          {"state", event->state & kReported}});
    const auto mods = event->state & kReported;
    if (event->type == GDK_KEY_PRESS && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
        gdk_keyval_to_lower(event->keyval) == GDK_KEY_v) {
        g_signal_emit_by_name(entry, "paste-clipboard");
        return TRUE;
    }
    return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
    emit({{"event", "text"}, {"text", gtk_entry_get_text(GTK_ENTRY(editable))}});
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
    if (!ready_sent) {
        ready_sent = true;
        emit({{"event", "ready"}, {"window", GDK_WINDOW_XID(gtk_widget_get_window(window))}});
    }
    return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    // There is no window manager to hand out the focus.
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
    return FALSE;
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("cannot open the display\n", stderr);
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), entry);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), entry);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
