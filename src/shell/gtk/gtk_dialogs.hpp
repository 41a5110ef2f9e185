#pragma once
// The shell's dialogs on GTK: a modal message dialog with Yes and No for questions, and the
// native file chooser for opening a file. Declared without toolkit headers so `run` can
// register them.
#include <memory>

namespace sorvi::shell {

class AppHandle;
class ShellDialogs;

// A ShellDialogs for the desktop shell `app`; answers arrive on the main thread.
std::shared_ptr<ShellDialogs> make_gtk_dialogs(AppHandle& app);
// Registers make_gtk_dialogs(app) as the app's ShellDialogs.
void register_gtk_dialogs(AppHandle& app);

}  // namespace sorvi::shell
