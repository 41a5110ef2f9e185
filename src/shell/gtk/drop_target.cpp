/*
 * Turns GTK's drag signals on a view into over, leave, cancel and drop reports. Motion reports the
 * first entry, a leave is held back in an idle callback, and a drop either cancels that callback
 * and asks for the data or ends the drag as cancelled. The paths are reported only when the data
 * signal arrives later. The handlers share one state object per view, holding whether a drag is
 * inside and which idle callback is waiting, and they all run on the main thread.
 */
#include "shell/gtk/drop_target.hpp"

#include <gtk/gtk.h>

#include "format/debug_format.hpp"
#include "log/log.hpp"

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kDropTarget = "sorvi_app_lib::shell::gtk::drop";
constexpr const char* kUriList = "text/uri-list";

struct DropState {
    GtkWidget* view = nullptr;  // the state lives inside it
    DragDropSink sink;
    GtkTargetList* targets = nullptr;
    bool inside = false;
    guint pending_leave = 0;  // idle source of a leave that a drop may still overrule

    // The idle callback holds a raw pointer to this state, so it has to be removed before the
    // state is freed with the view.
    ~DropState() {
        if (pending_leave) g_source_remove(pending_leave);
        if (targets) gtk_target_list_unref(targets);
    }
};

bool offers_files(GtkWidget* widget, GdkDragContext* context, DropState* state) {
    return gtk_drag_dest_find_target(widget, context, state->targets) != GDK_NONE;
}

// Coordinates are relative to the view's window, and the far edges are outside: in a view 800
// wide, x = 799 is inside and x = 800 is not. Without a window or pointer the answer is no, which
// makes the caller report a leave.
bool pointer_inside(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!window || !pointer) return false;
    int x = 0, y = 0;
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    return x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(view) && y < gtk_widget_get_allocated_height(view);
}

// GTK sends a leave just before every drop; only a leave with no drop after it is one.
gboolean deliver_leave(gpointer data) {
    auto* state = static_cast<DropState*>(data);
    // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first; otherwise a
    // later motion, drop or destructor would try to remove a source that no longer exists.
    state->pending_leave = 0;
    // A drag that ends with the pointer still over the view, and no drop, was cancelled.
    state->sink(pointer_inside(state->view) ? DragDropKind::Cancel : DragDropKind::Leave, {});
    return G_SOURCE_REMOVE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!offers_files(widget, context, state)) {
        // Action 0 tells the source that nothing can be dropped here. The result is still TRUE,
        // which claims the motion and keeps later handlers from answering differently.
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // A drag that returns before the idle callback ran never reports its leave. Since the inside
    // flag was already cleared, a second over follows without a leave between them.
    if (state->pending_leave) {
        g_source_remove(state->pending_leave);
        state->pending_leave = 0;
    }
    if (!state->inside) {
        state->inside = true;
        state->sink(DragDropKind::Over, {});
    }
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
    auto* state = static_cast<DropState*>(data);
    // Drags that were never accepted by the motion handler have sent no over, so they get no leave
    // either.
    if (!state->inside) return;
    state->inside = false;
    if (!state->pending_leave) state->pending_leave = g_idle_add(deliver_leave, state);
}

// The leave that came just before has cleared the flag and queued a report; dropping that report
// here keeps one drop from looking like a leave plus a drop.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (state->pending_leave) {
        g_source_remove(state->pending_leave);
        state->pending_leave = 0;
    }
    state->inside = false;
    const GdkAtom target = gtk_drag_dest_find_target(widget, context, state->targets);
    if (target == GDK_NONE) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        state->sink(DragDropKind::Cancel, {});
        return TRUE;
    }
    // The data comes asynchronously through the drag-data-received signal, so finishing the drag
    // is left to that handler.
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user_data) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto* state = static_cast<DropState*>(user_data);
    gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
    std::vector<std::string> paths = paths_from_uris(uris);
    g_strfreev(uris);
    // The first flag reports success, the second says the source must not delete its data, as this
    // is a copy. A list with no usable path finishes as failed, yet the sink still gets a drop
    // with no paths, so the page can end its hover state.
    gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
    state->sink(DragDropKind::Drop, std::move(paths));
}

}  // namespace

std::vector<std::string> paths_from_uris(const char* const* uris) {
    std::vector<std::string> paths;
    for (const char* const* uri = uris; uri && *uri; ++uri) {
        GError* error = nullptr;
        gchar* name = g_filename_from_uri(*uri, nullptr, &error);
        if (!name) {
            log::debug(kDropTarget, "Dropped item is not a local file: {}", error ? error->message : "");
            if (error) g_error_free(error);
            continue;
        }
        if (!g_utf8_validate(name, -1, nullptr)) {
            log::warn(kDropTarget, "Dropped file skipped, its name is not valid UTF-8: {}", format::path(name));
        } else {
            paths.emplace_back(name);
        }
        g_free(name);
    }
    return paths;
}

// Attach once per view: the data key is fixed, so a second call would free the first state while
// its handlers still point to it. With no default flags, GTK neither answers motion nor finishes
// drops, and the handlers have to do both.
void attach_drop_target(GtkWidget* view, DragDropSink sink) {
    auto* state = new DropState{view, std::move(sink)};
    static const GtkTargetEntry kEntries[] = {{const_cast<gchar*>(kUriList), 0, 0}};
    state->targets = gtk_target_list_new(kEntries, G_N_ELEMENTS(kEntries));
    // Replaces the engine's own drop site: only file lists are taken, and nothing is done for us.
    gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), kEntries, G_N_ELEMENTS(kEntries), GDK_ACTION_COPY);
    // The state goes with the view; the handlers below run before the view's class handlers and
    // stop them, so the engine never sees the drag.
    g_object_set_data_full(G_OBJECT(view), "sorvi-drop-target", state,
                           [](gpointer data) { delete static_cast<DropState*>(data); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace sorvi::shell::gtk
