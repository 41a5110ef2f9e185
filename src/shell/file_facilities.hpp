#pragma once
// What the settings pages need of the desktop around files: a yes/no question and an open-file
// dialog (interface here, GTK in shell/gtk/gtk_dialogs.*, double in shell/headless/), the
// window's file drag-and-drop events, and reading a recording's bytes. The page reaches them
// through the shell operations handled by `handle_file_operation`. No toolkit header here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::shell {

// ---- dialogs.
enum class DialogKind { Info, Warning, Error };
// "info", "warning", "error"; anything else is none.
std::optional<DialogKind> dialog_kind_from_name(std::string_view name);

struct YesNoQuestion {
    std::string window_label;  // the dialog sits on this window when it exists
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; matched in any letter case
    bool operator==(const FileFilter&) const = default;
};

struct OpenFileRequest {
    std::string window_label;
    std::string title;
    std::vector<FileFilter> filters;
};

// The chosen path, none when the user cancelled, or an error text.
using OpenFileAnswer = Result<std::optional<std::filesystem::path>>;

// Dialogs never block the caller: the answer arrives through the callback, on whatever thread
// the implementation answers on (the main thread on the desktop), exactly once.
class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    virtual void ask(YesNoQuestion question, std::function<void(bool yes)> answer) = 0;
    virtual void open_file(OpenFileRequest request, std::function<void(OpenFileAnswer)> answer) = 0;
};

// ---- drag and drop.
// Sent to the page of the window the files are dragged over, and to no other.
inline constexpr const char* kDragDropEvent = "sorvi://drag-drop";

enum class DragDropKind { Over, Leave, Cancel, Drop };
const char* drag_drop_kind_name(DragDropKind kind);  // "over", "leave", "cancel", "drop"

// {"type": "<kind>", "paths": [...]}; the paths only for a drop, empty otherwise.
Json drag_drop_payload(DragDropKind kind, const std::vector<std::string>& paths = {});

// ---- recordings.
// Reads a file of the recordings folder. `requested` is the absolute path the history gave the
// page; it must name a regular file directly inside `recordings_dir`, with no ".." and no
// symbolic link that leads out of the folder. Anything else is an error, and nothing else is
// read.
Result<std::vector<std::uint8_t>> read_recording_file(const std::filesystem::path& recordings_dir,
                                                      const std::string& requested);

// Standard base64 with padding: how bytes cross to the page.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// ---- shell operations of the page.
// The operations' names as the page invokes them.
inline constexpr const char* kAskOperation = "shell:ask";                      // {title, message, kind} -> bool
inline constexpr const char* kOpenFileOperation = "shell:open_file";          // {title?, filters} -> path | null
inline constexpr const char* kReadRecordingOperation = "shell:read_recording";  // {path} -> base64 text

// Takes the call when it names one of the operations above and answers it (possibly later, from
// another thread); returns false for any other name. Needs ShellDialogs as managed state for
// the dialogs; the recordings folder is "recordings" in the app's data folder.
bool handle_file_operation(AppHandle& app, Invoke& invoke);

}  // namespace sorvi::shell
