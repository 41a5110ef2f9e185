/*
 * Shows the yes/no question and the open-file dialog with GTK and hands the result to a callback.
 * Each request is queued to the main thread, where the dialog is built and shown without waiting.
 * The callback then moves into a small heap object tied to the response signal, and the response
 * handler takes that object over, closes the dialog and answers last. If queueing fails, the
 * callback is answered at once on the calling thread.
 */
#include "shell/gtk/gtk_dialogs.hpp"

#include <cctype>

#include <gtk/gtk.h>

#include "log/log.hpp"
#include "shell/file_facilities.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kDialogsTarget = "sorvi_app_lib::shell::gtk::dialogs";

// A label with no matching GTK window, or a window whose widget is gone, gives null, and the
// dialog then opens without a parent.
GtkWindow* parent_of(AppHandle& app, const std::string& label) {
    auto window = std::dynamic_pointer_cast<GtkWindowImpl>(app.get_window(label));
    GtkWidget* widget = window ? window->widget() : nullptr;
    return widget ? GTK_WINDOW(widget) : nullptr;
}

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::Warning: return GTK_MESSAGE_WARNING;
        case DialogKind::Error: return GTK_MESSAGE_ERROR;
        case DialogKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

// "*.[wW][aA][vV]": GTK 3 matches patterns case-sensitively, and ".M4A" is as good as ".m4a".
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    // Only letters get a bracket pair: "mp3" becomes "*.[mM][pP]3". The unsigned type matters
    // because the character functions are undefined for negative values, which bytes above 127
    // could be as plain char.
    for (const unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

struct PendingQuestion {
    std::function<void(bool)> answer;
};

struct PendingOpen {
    GtkFileChooserNative* chooser = nullptr;
    std::function<void(OpenFileAnswer)> answer;
};

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
    // Ownership returns from the signal data here, so the holder is freed even if the answer
    // throws. This relies on the response being handled once per dialog.
    std::unique_ptr<PendingQuestion> pending(static_cast<PendingQuestion*>(data));
    // The dialog goes before the answer runs, so a callback that opens another dialog does not
    // stack it on this one. Any response but Yes, including closing the dialog, counts as no.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->answer(response == GTK_RESPONSE_YES);
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    // Starts as a success holding no path, which is how a cancel is reported; only an accepted
    // dialog replaces it with a path or an error.
    OpenFileAnswer answer = std::optional<std::filesystem::path>();
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (!name) {
            answer = err("The chosen file is not on this computer");
        } else if (!g_utf8_validate(name, -1, nullptr)) {
            // The page speaks UTF-8 only: such a name could not come back unchanged.
            answer = err("The chosen file's name is not valid UTF-8");
        } else {
            answer = std::optional<std::filesystem::path>(name);
        }
        g_free(name);
    }
    // The filename has been read by now, as the chooser is unusable afterwards. Destroying hides
    // the dialog but does not drop the reference received at creation, so that is released
    // separately.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(pending->chooser);
    pending->answer(std::move(answer));
}

class GtkDialogs final : public ShellDialogs {
public:
    explicit GtkDialogs(AppHandle& app) : app_(app) {}

    void ask(YesNoQuestion question, std::function<void(bool yes)> answer) override {
        // The callback is shared between the queued closure and the failure branch below. It is
        // moved out only when the closure runs, so a request that could not be queued can still be
        // answered.
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
        // The closure captures the app rather than this object, so it does not depend on the
        // dialogs object still existing when it runs. The app itself must outlive it.
        auto queued = app_.run_on_main_thread([&app = app_, question = std::move(question), shared] {
            // The message goes in as an argument of "%s", so a percent sign in it is shown as text
            // and not read as a format.
            GtkWidget* dialog = gtk_message_dialog_new(
                parent_of(app, question.window_label),
                static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                message_type(question.kind), GTK_BUTTONS_YES_NO, "%s", question.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
            auto* pending = new PendingQuestion{std::move(*shared)};
            g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), pending);
            gtk_widget_show(dialog);
        });
        // A question that cannot be shown counts as no, so the caller is not left waiting.
        if (!queued) {
            log::warn(kDialogsTarget, "Question not shown: {}", queued.error());
            (*shared)(false);
        }
    }

    // Follows the same hand-over as the question, except that a queueing failure is passed on as
    // an error, distinct from a cancel.
    void open_file(OpenFileRequest request, std::function<void(OpenFileAnswer)> answer) override {
        auto shared = std::make_shared<std::function<void(OpenFileAnswer)>>(std::move(answer));
        auto queued = app_.run_on_main_thread([&app = app_, request = std::move(request), shared] {
            const char* title = request.title.empty() ? "Open File" : request.title.c_str();
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                title, parent_of(app, request.window_label), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
            // Limits the choice to local files, since the answer is a file-system path.
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
            // Patterns within one filter are alternatives, so a file matching one of its
            // extensions is listed. An empty filter list adds none and leaves the chooser
            // unrestricted.
            for (const FileFilter& wanted : request.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, wanted.name.c_str());
                for (const std::string& extension : wanted.extensions)
                    gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating ref
            }
            auto* pending = new PendingOpen{chooser, std::move(*shared)};
            g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), pending);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
        if (!queued) {
            log::warn(kDialogsTarget, "File dialog not shown: {}", queued.error());
            (*shared)(err(queued.error()));
        }
    }

private:
    // Held by reference and not owned, so the app has to outlive this object.
    AppHandle& app_;
};

}  // namespace

}  // namespace sorvi::shell::gtk

namespace sorvi::shell {

std::shared_ptr<ShellDialogs> make_gtk_dialogs(AppHandle& app) { return std::make_shared<gtk::GtkDialogs>(app); }

// Stored under the interface type, so lookups must ask for ShellDialogs and not the GTK class.
void register_gtk_dialogs(AppHandle& app) { app.manage<ShellDialogs>(make_gtk_dialogs(app)); }

}  // namespace sorvi::shell
