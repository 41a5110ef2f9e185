/*
 * Starts the desktop's URL launcher as a detached process and turns a GLib spawn failure into an
 * error status.
 */
#include "shell/gtk/url_opener.hpp"

#include <glib.h>

namespace sorvi::shell::gtk {

Status open_url_with_xdg_open(const std::string& url) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice: the launcher is never our child to reap.
    const gboolean started = g_spawn_async(nullptr, argv, nullptr,
                                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                       G_SPAWN_STDERR_TO_DEV_NULL),
                                           nullptr, nullptr, nullptr, &error);
    // Success means the launcher was started; whether it then found a browser is not reported
    // here.
    if (started) return {};
    // The text is copied before g_clear_error frees the GError that owns it.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return err("Failed to start xdg-open: " + message);
}

}  // namespace sorvi::shell::gtk
