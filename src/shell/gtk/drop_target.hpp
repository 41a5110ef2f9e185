#pragma once
// Files dragged onto a web view: the shell takes the drag itself ("text/uri-list"), so the
// engine's own drop handling never runs, a drop never navigates the view and the page is never
// handed a file. What happens goes to `sink` as over, leave, cancel and drop (with the local
// paths), on the main thread.
#include <functional>
#include <string>
#include <vector>

#include "shell/file_facilities.hpp"

typedef struct _GtkWidget GtkWidget;

namespace sorvi::shell::gtk {

using DragDropSink = std::function<void(DragDropKind kind, std::vector<std::string> paths)>;

// Main thread. The handlers live as long as the view.
void attach_drop_target(GtkWidget* view, DragDropSink sink);

// The local paths of a "text/uri-list" body's URIs: only file URIs of this host, decoded;
// names that are not UTF-8 are left out (the page could not hand them back unchanged).
std::vector<std::string> paths_from_uris(const char* const* uris);

}  // namespace sorvi::shell::gtk
