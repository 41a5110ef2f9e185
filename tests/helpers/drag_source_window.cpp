// A small window that offers files for dragging, as a file manager does: a test moves the pointer
// over it, presses, and drags onto another program's window with XTest. Usage:
//   drag_source_window <x> <y> <path>...
// The window (150 x 150) sits at x, y; once it is on screen it prints "READY <x> <y> <w> <h>"
// (its root position and size) on standard output. Each drag hands over the paths as a
// text/uri-list; every hand-over prints "SENT <count>". Ends on SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

namespace {

std::vector<std::string> g_uris;

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> list;
    for (auto& uri : g_uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
    std::printf("SENT %zu\n", g_uris.size());
    std::fflush(stdout);
}

gboolean on_drawn(GtkWidget* window, cairo_t*, gpointer) {
    static bool told = false;
    if (told) return FALSE;
    told = true;
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    std::printf("READY %d %d %d %d\n", x, y, gtk_widget_get_allocated_width(window),
                gtk_widget_get_allocated_height(window));
    std::fflush(stdout);
    return FALSE;
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <x> <y> <path>...\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    for (int i = 3; i < argc; ++i) {
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (!uri) {
            std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
            return 2;
        }
        g_uris.emplace_back(uri);
        g_free(uri);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    static const GtkTargetEntry kEntries[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, kEntries, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-data-get", G_CALLBACK(on_get), nullptr);
    g_signal_connect(window, "draw", G_CALLBACK(on_drawn), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
