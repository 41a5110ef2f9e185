// The shell's dialogs and the drop target on a real X server: the yes/no question is a GTK
// message dialog on the asking window, the open-file dialog filters audio files in any letter
// case, and files dragged onto the web view by a real drag reach the page as events, never the
// page's own drop handling.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/file_facilities.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/gtk_page.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

// Last: Xlib defines macros (None, Bool) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvi::shell::AppConfig;
using sorvi::shell::DesktopShellOptions;
using sorvi::shell::DialogKind;
using sorvi::shell::FileFilter;
using sorvi::shell::Json;
using sorvi::shell::OpenFileAnswer;
using sorvi::shell::OpenFileRequest;
using sorvi::shell::ShellDialogs;
using sorvi::shell::WindowConfig;
using sorvi::shell::YesNoQuestion;
using sorvi::shell::gtk::GtkShell;

using sorvi::test::page_ready;
using sorvi::test::pump_for;
using sorvi::test::pump_until;

// The script's result as JSON; null when it failed.
Json run_js(WebKitWebView* view, const std::string& body) { return sorvi::test::run_js(view, body).value; }

// Looks through the visible top-level windows and returns the last one of the wanted kind, or
// nullptr. The pointer is borrowed and becomes invalid once the dialog is destroyed. Any T other
// than GtkMessageDialog takes the file chooser branch, so a third dialog type needs a branch of
// its own.
template <typename T>
T* find_toplevel() {
    T* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        // A dialog that is hidden but not yet destroyed must not count as still open.
        if (!gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
        if constexpr (std::is_same_v<T, GtkMessageDialog>) {
            if (GTK_IS_MESSAGE_DIALOG(it->data)) found = GTK_MESSAGE_DIALOG(it->data);
        } else {
            if (GTK_IS_FILE_CHOOSER_DIALOG(it->data)) found = GTK_FILE_CHOOSER_DIALOG(it->data);
        }
    }
    // Frees the list cells only; the windows in it belong to GTK.
    g_list_free(all);
    return found;
}

// Every test runs on an X server of its own: a real drag moves the one pointer of the display.
class GtkFileFacilitiesTest : public ::testing::Test {
protected:
    // The order matters: the server must be up and DISPLAY must name it before the shell is built,
    // because GDK connects to whatever DISPLAY says at that moment.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test environment (no DISPLAY)";
        x_ = std::make_unique<sorvi::testing::PrivateXServer>();
        ASSERT_TRUE(x_->ok()) << x_->error();
        ::setenv("DISPLAY", x_->name().c_str(), 1);
        shell_ = std::make_unique<GtkShell>(AppConfig{}, DesktopShellOptions{});
        ASSERT_TRUE(shell_->display_available()) << shell_->display_error();
        dialogs_ = sorvi::shell::make_gtk_dialogs(*shell_);
    }
    // Runs even after SetUp skipped or failed, so each member may still be null here. The dialogs
    // go before the shell they were made from, and the pump lets GTK finish pending destruction
    // while its display is still open.
    void TearDown() override {
        dialogs_.reset();
        shell_.reset();
        pump_for(50ms);
        // GTK's connection goes before its server does.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
        x_.reset();
    }

    // Returns once the page is ready, so a script run right afterwards finds the page's own
    // objects. The position matters to the drag test, which needs this window clear of the drag
    // source.
    WebKitWebView* open_main(double x = 0, double y = 0) {
        WindowConfig config;
        config.label = "main";
        config.title = "Sorvi";
        config.width = 400;
        config.height = 300;
        config.x = x;
        config.y = y;
        auto window = shell_->build_window(config);
        // Not fatal, because an ASSERT cannot be used in a function that returns a value; the
        // tests check the returned view instead.
        EXPECT_TRUE(window);
        WebKitWebView* view = shell_->web_view("main");
        EXPECT_TRUE(pump_until([&] { return page_ready(view); }));
        return view;
    }

    std::unique_ptr<sorvi::testing::PrivateXServer> x_;
    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<ShellDialogs> dialogs_;
};

TEST_F(GtkFileFacilitiesTest, AskShowsAWarningDialogOnTheWindowAndAnswersTheButton) {
    ASSERT_NE(open_main(), nullptr);
    // The dialog must belong to this window, which is compared with its transient parent below.
    GtkWidget* main_window = gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main")));
    // Closing the dialog by its window button arrives as a delete event and has to count as a no.
    const struct {
        int response;
        bool yes;
    } cases[] = {{GTK_RESPONSE_YES, true}, {GTK_RESPONSE_NO, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
    for (const auto& c : cases) {
        // Holds -1 until the callback runs, then 1 for yes or 0 for no. It is atomic so that it
        // holds up whichever thread the callback comes on.
        std::atomic<int> answer{-1};
        // Asked from another thread, as the page's calls are.
        std::thread asker([&] {
            dialogs_->ask(YesNoQuestion{"main", "Delete Model", "Delete Tiny?", DialogKind::Warning},
                          [&](bool yes) { answer = yes ? 1 : 0; });
        });
        // Joined before GTK is pumped: ask() must return without waiting for the user. If it
        // blocked, this would hang, since the dialog can only appear while this thread runs the
        // loop.
        asker.join();
        GtkMessageDialog* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel<GtkMessageDialog>()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Delete Model");
        GtkMessageType type{};
        gchar* text = nullptr;
        // g_object_get hands out a copy of the text, which is why it is freed below.
        g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_WARNING);
        EXPECT_STREQ(text, "Delete Tiny?");
        g_free(text);
        EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog))), main_window);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(answer.load(), -1) << "answered before the user";
        // Emits the same response signal that a click on the button would.
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        ASSERT_TRUE(pump_until([&] { return answer.load() != -1; }));
        EXPECT_EQ(answer.load(), c.yes ? 1 : 0);
        // The dialog must be gone before the next round, or find_toplevel could pick up the old
        // one.
        EXPECT_TRUE(pump_until([] { return find_toplevel<GtkMessageDialog>() == nullptr; }));
    }
}

TEST_F(GtkFileFacilitiesTest, OpenFileFiltersAudioInAnyCaseAndAnswersTheChosenPath) {
    ASSERT_NE(open_main(), nullptr);
    sorvi::testing::TempDir tmp;
    sorvi::testing::write_file(tmp / "talk.M4A", "x");

    for (const bool choose : {true, false}) {
        // Three layers: the outer optional is empty until the callback has run, the answer holds a
        // value or an error, and that value is an empty optional when the user cancels.
        std::optional<OpenFileAnswer> answer;
        dialogs_->open_file(
            OpenFileRequest{"main", "", {FileFilter{"Audio", {"wav", "mp3", "flac", "ogg", "aac", "m4a"}}}},
            [&](OpenFileAnswer a) { answer.emplace(std::move(a)); });
        GtkFileChooserDialog* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel<GtkFileChooserDialog>()) != nullptr; }));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);

        GSList* filters = gtk_file_chooser_list_filters(chooser);
        ASSERT_EQ(g_slist_length(filters), 1u);
        auto* filter = GTK_FILE_FILTER(filters->data);
        // Only the list is ours to free; the filter stays with the chooser and can still be used
        // below.
        g_slist_free(filters);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio");
        // Mixed-case names must match, while "e.wav.txt" must not: the extension has to stand at
        // the end of the name.
        for (const auto& [name, wanted] : {std::pair{"a.wav", true}, std::pair{"b.M4A", true},
                                           std::pair{"c.Flac", true}, std::pair{"d.txt", false},
                                           std::pair{"e.wav.txt", false}}) {
            GtkFileFilterInfo info{};
            // A filter looks only at the fields named here, so both the display name and the file
            // name are filled in, whichever of them its rule uses.
            info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
            // Kept in a named string because info stores just the pointer, which must stay valid
            // until the filter has run.
            const std::string path = "/tmp/" + std::string(name);
            info.filename = path.c_str();
            info.display_name = name;
            EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, wanted) << name;
        }

        if (choose) {
            const std::string wanted = (tmp / "talk.M4A").string();
            gtk_file_chooser_select_filename(chooser, wanted.c_str());
            // The chooser loads the folder asynchronously, so the selection shows up later.
            // Accepting before that could answer without the file.
            ASSERT_TRUE(pump_until([&] {
                gchar* now = gtk_file_chooser_get_filename(chooser);
                const bool there = now && wanted == now;
                g_free(now);
                return there;
            }));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        // Holds in the cancel round too: cancelling is an answer without a path, not an error.
        ASSERT_TRUE(*answer) << answer->error();
        if (choose) {
            ASSERT_TRUE(answer->value().has_value());
            EXPECT_EQ(*answer->value(), tmp / "talk.M4A");
        } else {
            EXPECT_FALSE(answer->value().has_value());
        }
        EXPECT_TRUE(pump_until([] { return find_toplevel<GtkFileChooserDialog>() == nullptr; }));
    }
}

// A small window that offers a list of URIs for dragging, as a file manager does.
struct DragSource {
    GtkWidget* window = nullptr;
    // Stored in the object because on_get reads the strings later, when the drop target asks for
    // the data.
    std::vector<std::string> uris;

    explicit DragSource(std::vector<std::string> offered) : uris(std::move(offered)) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
        // At the top left corner and 150 pixels square, so the point (75, 75) used for pressing
        // lies in its middle.
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        static const GtkTargetEntry kEntries[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(window, GDK_BUTTON1_MASK, kEntries, 1, GDK_ACTION_COPY);
        // GTK keeps this pointer for the callback, so the object must stay where it is while the
        // window lives. The destructor destroys the window, which also drops the connection.
        g_signal_connect(window, "drag-data-get", G_CALLBACK(on_get), this);
        gtk_widget_show_all(window);
    }
    ~DragSource() { gtk_widget_destroy(window); }

    // Called by GTK each time a target asks for the dragged data, and not when the drag starts.
    static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        auto* source = static_cast<DragSource*>(self);
        std::vector<gchar*> list;
        for (auto& uri : source->uris) list.push_back(uri.data());
        // GTK finds the end of the array by this null pointer.
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
    }
};

// Drives the server's pointer through the XTest extension over an X connection of its own, so GTK
// receives the events from the server as it would from a mouse. Check ok() first: the other
// methods use the connection unchecked.
class Pointer {
public:
    explicit Pointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Pointer() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        // Xlib buffers requests; without the flush the motion could stay in this process while GTK
        // waits for it.
        XFlush(display_);
        // Drag source and drop target both live in this thread's GTK loop, so the loop has to run
        // between steps for the drag to progress.
        pump_for(40ms);
    }
    // Moves in small steps, as a hand does, so both sides see the motion.
    void glide(int from_x, int from_y, int to_x, int to_y) {
        // Multiplying before dividing keeps the integer steps even and the end exact: from 75 to
        // 500 the first step lands on 110 (75 + 425 / 12) and the twelfth on 500.
        for (int i = 1; i <= 12; ++i) move(from_x + (to_x - from_x) * i / 12, from_y + (to_y - from_y) * i / 12);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XFlush(display_);
        pump_for(60ms);
    }

private:
    Display* display_;
};

TEST_F(GtkFileFacilitiesTest, ARealDragReachesThePageAsEventsAndNeverAsAFile) {
    // The page starts at x = 300, to the right of the 150-pixel source, and is 400 wide, so (500,
    // 150) falls well inside it.
    WebKitWebView* view = open_main(300, 0);
    ASSERT_NE(view, nullptr);
    sorvi::testing::TempDir tmp;
    sorvi::testing::write_file(tmp / "talk.wav", "RIFF");
    const std::string path = (tmp / "talk.wav").string();
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A name that is not UTF-8 could not come back from the page unchanged: it is left out.
    DragSource source({uri, "file:///tmp/%FF%FE.wav", "https://example.com/x.wav"});
    // The source already holds its own copy of the string.
    g_free(uri);
    Pointer pointer(x_->name());
    ASSERT_TRUE(pointer.ok());
    pump_for(300ms);

    // Installed before the pointer moves, so no event is missed. The DOM listeners run in the
    // capture phase on the document, which lets them see an event even if a handler further down
    // would stop it.
    run_js(view,
           "window.__drops = []; window.__dom = [];"
           "window.__SORVI__.listen('sorvi://drag-drop', (e) => window.__drops.push(e.payload));"
           "for (const name of ['dragenter', 'dragover', 'drop'])"
           "  document.addEventListener(name, () => window.__dom.push(name), true);");

    // A click first, so the source window has seen the pointer before the drags.
    pointer.move(75, 75);
    pointer.button(true);
    pointer.button(false);
    pump_for(300ms);
    // In and out again without letting go: over, then leave.
    pointer.button(true);
    // Leaves the source with the button held, which starts the drag, and enters the page. The many
    // motions over the page must still add up to a single "over" in the list compared below.
    pointer.glide(75, 75, 500, 150);
    pointer.glide(500, 150, 75, 75);
    pointer.button(false);
    pump_for(500ms);
    // In, a rest over the page, and let go: over, then the drop with the local paths only.
    pointer.move(75, 75);
    pointer.button(true);
    pointer.glide(75, 75, 500, 150);
    // A small further motion over the page, so that the drop follows a position the target has
    // already seen.
    pointer.glide(500, 150, 505, 155);
    pump_for(300ms);
    pointer.button(false);

    // Declared outside the lambda so that the failure message can show the last list received.
    Json seen;
    ASSERT_TRUE(pump_until(
        [&] {
            seen = run_js(view, "return window.__drops;");
            // Waits for the list to end in a drop, because the earlier over and leave entries
            // alone would end the wait too soon.
            return seen.is_array() && !seen.empty() && seen.back()["type"] == "drop";
        },
        10s))
        << seen.dump();
    // Script results read back through WebKit may list keys in another order: compare content.
    EXPECT_EQ(nlohmann::json::parse(seen.dump()),
              nlohmann::json::parse(R"([{"type":"over","paths":[]},{"type":"leave","paths":[]},)"
                                    R"({"type":"over","paths":[]},{"type":"drop","paths":[")" +
                                    path + R"("]}])"));
    // The empty list shows that the page's own drag handling never fired, and the unchanged
    // address that the web view did not open the dropped file in place of the page.
    EXPECT_EQ(run_js(view, "return [window.__dom, location.href];"),
              Json::parse(R"([[], "app://localhost/"])"));
}

}  // namespace
