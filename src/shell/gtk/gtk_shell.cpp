/*
 * Runs the desktop app on a GTK main loop and owns its windows, web contexts and worker threads.
 * The constructing thread becomes the main thread; run() blocks there, and other threads reach it
 * by posting to main_queue_. Calls from pages go the other way, through queue_invoke to the
 * command thread, and replies and events return as scripts through the main queue. The window list
 * is shared between threads under windows_mutex_, which is released before hooks or window code
 * run. Shutdown depends on order: queue, command thread, pools, managed state, windows, then
 * contexts.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "log/log.hpp"
#include "shell/app_dirs.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/command_thread.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/url_opener.hpp"

namespace sorvi::shell {

// A missing display does not make this fail: the shell is still returned, and run() and
// build_window() report the error.
std::unique_ptr<AppHandle> create_desktop_shell(AppConfig config, DesktopShellOptions options) {
    return std::make_unique<gtk::GtkShell>(std::move(config), options);
}

}  // namespace sorvi::shell

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::shell::gtk";
// The name WebKitWebDriver matches against a session's browserName.
constexpr const char* kAutomationName = "sorvi";

// The bundle is built as UTF-8; saying so keeps text from being decoded with a guessed charset.
void set_response_headers(WebKitURISchemeResponse* response, const std::string& mime) {
    // "text/html" goes out as "text/html; charset=utf-8", while "image/png" is sent unchanged.
    const bool text = mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", text ? (mime + "; charset=utf-8").c_str() : mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
}

void finish_with_not_found(WebKitURISchemeRequest* request) {
    // Static because the stream borrows these bytes without copying them, and WebKit may read them
    // after this function has returned.
    static constexpr std::string_view kBody = "Not Found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kBody.data(), kBody.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, kBody.size());
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    set_response_headers(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own references by now, so only the ones created here are dropped.
    g_object_unref(response);
    g_object_unref(stream);
}

// Serves the embedded bundle. Lookups are keys of the asset table, so no request can reach a file.
void on_app_request(WebKitURISchemeRequest* request, gpointer user_data) {
    // The pointer was given to context_for's scheme registration, which passes no destroy
    // function, so the table must outlive the context.
    const auto& assets = *static_cast<const std::vector<EmbeddedAsset>*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !path || !is_app_uri(uri)) {
        finish_with_not_found(request);
        return;
    }
    // Asset keys are plain text, so "/a%20b.js" is looked up as "/a b.js". A malformed escape
    // makes GLib return null, which ends in the same 404 as an unknown path.
    gchar* decoded = g_uri_unescape_string(path, nullptr);
    std::optional<EmbeddedAsset> asset;
    if (decoded) asset = find_asset(assets, decoded);
    g_free(decoded);
    if (!asset) {
        log::debug(kTarget, "no embedded asset for {}", uri);
        finish_with_not_found(request);
        return;
    }
    // The table lives as long as the program: the stream borrows its bytes.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(),
                                                               static_cast<gssize>(asset->data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The type comes from the entry that was found, not from the path that was requested.
    const std::string mime(mime_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    set_response_headers(response, mime);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string describe_display() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is reported the same way as a missing one.
    return display && *display ? fmt::format("cannot open display {}", display) : "DISPLAY is not set";
}

}  // namespace

// Must run on the thread that will later call run(), since its id is what on_main_thread()
// compares against. A failed GTK start is kept in display_error_ instead of being thrown.
GtkShell::GtkShell(AppConfig config, DesktopShellOptions options)
    : AppHandle(std::move(config)),
      options_(options),
      main_thread_(std::this_thread::get_id()),
      main_queue_(std::make_shared<MainQueue>()),
      command_thread_(std::make_unique<CommandThread>()) {
    // gtk_init_check gets no argv, so GTK cannot learn the program name by itself, and GDK derives
    // the window class from it. It therefore has to be set first; the fixed name covers an
    // unreadable executable link.
    if (!g_get_prgname()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        g_set_prgname(!ec && !exe.filename().empty() ? exe.filename().c_str() : "sorvi");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        display_error_ = fmt::format("Failed to initialize GTK: {}", describe_display());
        log::error(kTarget, "{}", display_error_);
        return;
    }
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
        // Either setting can change how windows look, so both lead to theme_changed(). The ids are
        // kept because the handlers carry a raw `this` and the destructor has to disconnect them.
        for (const char* signal : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
            theme_handlers_.push_back(g_signal_connect(settings, signal, G_CALLBACK(on_theme_notify), this));
    }
}

GtkShell::~GtkShell() {
    // Queued main-thread work is dropped first: a worker waiting on it gets an error instead of
    // blocking the join below forever.
    main_queue_->shutdown();
    // Long work sees the tear-down and ends early (a download stops as if cancelled).
    begin_shutdown();
    // Calls already handed over still run (their main-thread work fails fast now); they may
    // spawn work, so the pools are joined after them.
    command_thread_->stop();
    // The blocking pool goes first, so that work its tasks still spawn on pool_ is waited for by
    // the second join.
    blocking_pool_.join();
    pool_.join();
    // Released only after the joins, so no pool task can still be using the state, and while GTK
    // objects and windows still exist for its destructors.
    release_managed_state();
    // From here window_event() returns at once, so destroying the windows below calls no handler
    // in a half-dismantled app.
    tearing_down_ = true;
    hooks_ = {};
    // The settings object outlives this shell, so the handlers must be removed from it. Without a
    // display there are none.
    if (GtkSettings* settings = display_available() ? gtk_settings_get_default() : nullptr)
        for (auto id : theme_handlers_) g_signal_handler_disconnect(settings, id);
    // The list is emptied under the lock but the windows are destroyed outside it, because
    // window_destroyed() and find_window() take the same mutex.
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows.swap(windows_);
    }
    for (auto& window : windows) window->destroy_silently();
    windows.clear();
    // The contexts go last, after the windows whose views use them. This drops the reference that
    // context_for() kept in the map.
    for (auto& [key, context] : contexts_) g_object_unref(context);
    contexts_.clear();
}

// ---- windows.

Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowConfig& config) {
    // GTK and WebKit objects are created on the main thread only, so other threads hand the build
    // over and wait for its result.
    if (on_main_thread()) return build_window_on_main(config);
    // Until the loop runs nothing empties the queue, so waiting on it here would block.
    if (!running_) return err("windows can only be built on the main thread while the event loop is not running");
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
    auto future = promise->get_future();
    if (!main_queue_->post([this, promise, config] { promise->set_value(build_window_on_main(config)); }))
        return err("the event loop has ended");
    try {
        return future.get();
    } catch (const std::future_error&) {
        return err("the event loop has ended");
    }
}

Result<std::shared_ptr<Window>> GtkShell::build_window_on_main(const WindowConfig& config) {
    if (!display_available()) return err(display_error_);
    if (config.label.empty()) return err("a window needs a label");
    // Labels are the key for lookups, events and replies, so a second window with the same one
    // would be unreachable by get_window().
    if (find_window(config.label)) return err(fmt::format("a window with label `{}` already exists", config.label));

    WebKitWebContext* context = context_for(config.data_directory);
    auto window = std::make_shared<GtkWindowImpl>(*this, config);
    // Every view of a context shares the web process of the first: a page process of its own
    // costs each window well over a hundred megabytes, and the pages are all the program's own.
    WebKitWebView* related = nullptr;
    {
        std::lock_guard lock(windows_mutex_);
        // Only a view of the same context will do: windows with different data directories keep
        // separate storage and must not be joined.
        for (const auto& other : windows_)
            if (other->view() && webkit_web_view_get_context(other->view()) == context) {
                related = other->view();
                break;
            }
        // Listed before create(), so lookups by label already find the window while it is being
        // built. A failed create() takes it out again below, which frees the label for another
        // attempt.
        windows_.push_back(window);
    }
    // Automation is tied to one context, so a window with another data directory is not automated
    // even when the option is on.
    const bool automated = options_.automation && context == automation_context_;
    if (auto status = window->create(context, automated, related); !status) {
        window->destroy_silently();
        std::lock_guard lock(windows_mutex_);
        std::erase(windows_, window);
        return err(status.error());
    }
    log::debug(kTarget, "built window `{}` on {}", config.label, app_url(config.url));
    return std::shared_ptr<Window>(window);
}

// Keeps one context per data directory: two windows with the same directory get the same context,
// and windows without one share the entry with the empty key. The map holds the reference, so
// callers must not unref the result. Main thread only, as contexts_ has no lock.
WebKitWebContext* GtkShell::context_for(const std::optional<std::filesystem::path>& data_directory) {
    const std::string key = data_directory ? data_directory->string() : std::string();
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;

    WebKitWebContext* context = nullptr;
    if (data_directory) {
        const std::string data = data_directory->string();
        const std::string cache = (*data_directory / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        // The context holds its own reference to the manager.
        g_object_unref(manager);
    } else {
        context = webkit_web_context_new();
    }
    // Assets given in the options replace the embedded table completely; they are not merged. The
    // context keeps the bare pointer for later requests.
    const std::vector<EmbeddedAsset>* assets = options_.assets ? options_.assets : &embedded_assets();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_request,
                                           const_cast<std::vector<EmbeddedAsset>*>(assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Without this, pages of the app scheme would not count as a secure origin, and web features
    // limited to secure contexts would be withheld.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    // Module scripts and fetch() need a CORS-capable scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

    // WebKit allows automation on one context per process: the first one, which hosts the main window.
    if (options_.automation && !automation_context_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
        automation_context_ = context;
        log::warn(kTarget, "web-view automation is enabled");
    }
    contexts_.emplace(key, context);
    return context;
}

// The shared pointer keeps the window object alive for the caller even if it is destroyed and
// leaves the list right after the lock is released.
std::shared_ptr<GtkWindowImpl> GtkShell::find_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    for (const auto& window : windows_)
        if (window->label() == label) return window;
    return nullptr;
}

std::shared_ptr<Window> GtkShell::get_window(const std::string& label) const { return find_window(label); }

// Returns a copy, so callers can loop over it while windows open and close.
std::vector<std::shared_ptr<Window>> GtkShell::windows() const {
    std::lock_guard lock(windows_mutex_);
    return {windows_.begin(), windows_.end()};
}

// The result carries no reference of its own; it is null for an unknown label or a window without
// a view.
WebKitWebView* GtkShell::web_view(const std::string& label) const {
    auto window = find_window(label);
    return window ? window->view() : nullptr;
}

void GtkShell::queue_invoke(Invoke invoke) {
    // Copied before `invoke` is moved into the task, so the page's call can still be rejected when
    // the command thread no longer accepts work.
    const InvokeResolver resolver = invoke.resolver;
    if (!command_thread_->post([this, invoke = std::move(invoke)]() mutable { handle_invoke(std::move(invoke)); }))
        resolver.reject("the app is ending");
}

void GtkShell::set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

// An opener set through set_url_opener() replaces xdg-open entirely. A failure of xdg-open is
// logged but not returned, so callers cannot react to it.
void GtkShell::open_external(const std::string& url) {
    if (url_opener_) {
        url_opener_(url);
        return;
    }
    if (auto status = open_url_with_xdg_open(url); !status) log::error(kTarget, "{}", status.error());
}

// An empty label addresses every window. The script is built on the calling thread, so `payload`
// need not outlive the call, and the targets are chosen when the task runs, so a window opened in
// between also gets the event.
void GtkShell::deliver_to_pages(const std::string& window_label, const std::string& event, const Json& payload) {
    // Through the queue even on the main thread, so events keep their order with call replies.
    main_queue_->post([this, window_label, script = dispatch_script(event, payload)] {
        std::vector<std::shared_ptr<GtkWindowImpl>> targets;
        {
            std::lock_guard lock(windows_mutex_);
            for (const auto& window : windows_)
                if (window_label.empty() || window->label() == window_label) targets.push_back(window);
        }
        for (auto& window : targets) window->evaluate(script);
    });
}

// The event is passed by reference so that what a handler writes into it reaches the window that
// raised it.
void GtkShell::window_event(const std::string& label, WindowEvent& event) {
    if (tearing_down_ || !hooks_.on_window_event) return;
    hooks_.on_window_event(*this, label, event);
}

// The window leaves the list before the hook runs, so a handler no longer finds it and may reuse
// its label. The caller must keep `destroyed` alive through the call: the list may have held the
// last reference, and the label is read afterwards.
void GtkShell::window_destroyed(const GtkWindowImpl& destroyed) {
    {
        std::lock_guard lock(windows_mutex_);
        std::erase_if(windows_, [&](const auto& window) { return window.get() == &destroyed; });
    }
    WindowEvent event{WindowEventKind::Destroyed};
    window_event(destroyed.label(), event);
}

void GtkShell::theme_changed() {
    // Labels are copied first so that handlers run without the lock and may open or close windows
    // themselves.
    std::vector<std::string> labels;
    {
        std::lock_guard lock(windows_mutex_);
        for (const auto& window : windows_) labels.push_back(window->label());
    }
    for (const auto& label : labels) {
        WindowEvent event{WindowEventKind::ThemeChanged};
        window_event(label, event);
    }
}

void GtkShell::on_theme_notify(void*, void*, void* self) { static_cast<GtkShell*>(self)->theme_changed(); }

// ---- automation (test-only).

void GtkShell::on_automation_started(WebKitWebContext*, void* session_ptr, void* self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto* session = static_cast<WebKitAutomationSession*>(session_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    // Parts that do not parse stay 0: "1.4" is reported as 1.4.0, and "2.3.1-beta" as 2.3.1.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal, and automation_view() answers with an
    // existing window instead of a new one.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
    log::info(kTarget, "automation session started");
}

WebKitWebView* GtkShell::on_automation_create_view(void*, void* self) {
    return static_cast<GtkShell*>(self)->automation_view();
}

WebKitWebView* GtkShell::automation_view() const {
    // The session drives the main window; the first automated window stands in when there is none.
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows = windows_;
    }
    WebKitWebView* fallback = nullptr;
    for (const auto& window : windows) {
        WebKitWebView* view = window->view();
        // WebKit accepts only views created as controlled by automation, so windows from other
        // contexts are passed over.
        if (!view || !webkit_web_view_is_controlled_by_automation(view)) continue;
        if (window->label() == "main") return view;
        if (!fallback) fallback = view;
    }
    return fallback;
}

// ---- loop and threads.

int GtkShell::run(RunHooks hooks) {
    // Returns 1 when the loop cannot start, otherwise the code left by request_exit() or a failed
    // setup. These checks come before any state changes, and they also print to stderr so that a
    // start from a terminal shows the reason.
    if (!on_main_thread()) {
        std::fprintf(stderr, "The event loop must run on the thread that created the app\n");
        return 1;
    }
    if (!display_available()) {
        std::fprintf(stderr, "%s\n", display_error_.c_str());
        return 1;
    }
    if (auto status = init_plugins(); !status) {
        log::error(kTarget, "{}", status.error());
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 1;
    }
    hooks_ = std::move(hooks);
    // Reset so that an earlier run's outcome does not carry over; request_exit() ignores calls
    // while exiting_ is set.
    exit_code_ = 0;
    exiting_ = false;
    loop_ = g_main_loop_new(nullptr, FALSE);
    // GLib delivers these signals as loop events, not inside a real signal handler, so
    // on_terminate_signal may log and call hooks.
    const guint term = g_unix_signal_add(SIGTERM, on_terminate_signal, this);
    const guint intr = g_unix_signal_add(SIGINT, on_terminate_signal, this);
    // Setup is queued so that it runs inside the loop. Called directly, a quit from a failed setup
    // would be lost, since g_main_loop_run marks the loop as running when it starts.
    main_queue_->post([this] { loop_ready(); });

    // Set before the loop starts, so threads launched by setup can already use build_window().
    running_ = true;
    g_main_loop_run(loop_);
    running_ = false;

    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // Frees whatever the hooks captured; window events raised after run() reach no handler.
    hooks_ = {};
    return exit_code_;
}

void GtkShell::loop_ready() {
    // An exit queued earlier, or a signal, may already have ended the run before this task gets
    // its turn; setup is then skipped.
    if (!loop_ || exiting_) return;
    if (hooks_.setup) {
        if (auto status = hooks_.setup(*this); !status) {
            log::error(kTarget, "Failed to setup app: {}", status.error());
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
            // A failed setup quits directly, with no ExitRequested or Exit event, so handlers
            // cannot prevent it.
            exiting_ = true;
            exit_code_ = 1;
            g_main_loop_quit(loop_);
            return;
        }
    }
    RunEvent ready{RunEventKind::Ready};
    if (hooks_.on_run_event) hooks_.on_run_event(*this, ready);
}

// Asks first, then ends: exit(3) raises ExitRequested, and if no handler prevents it, stores 3,
// raises Exit and quits the loop. When prevented, the loop goes on and a later request is asked
// afresh. Main thread only; other threads come in through exit().
void GtkShell::request_exit(int code) {
    if (!loop_ || exiting_) return;
    RunEvent requested{RunEventKind::ExitRequested};
    if (hooks_.on_run_event) hooks_.on_run_event(*this, requested);
    if (requested.prevent_exit) {
        log::debug(kTarget, "exit({}) prevented by the run-event handler", code);
        return;
    }
    // Set before the Exit event, so another exit request during or after it is ignored and cannot
    // change the code.
    exiting_ = true;
    exit_code_ = code;
    RunEvent exiting{RunEventKind::Exit};
    if (hooks_.on_run_event) hooks_.on_run_event(*this, exiting);
    g_main_loop_quit(loop_);
}

int GtkShell::on_terminate_signal(void* self) {
    log::info(kTarget, "termination signal received; ending the event loop");
    static_cast<GtkShell*>(self)->request_exit(0);
    // Keeps the source installed: if a handler prevented this exit, the next signal asks again.
    return G_SOURCE_CONTINUE;
}

// Success means the task was accepted, not that it has run.
Status GtkShell::run_on_main_thread(std::function<void()> task) {
    if (!main_queue_->post(std::move(task))) return err("the event loop has ended");
    return {};
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShell::exit(int code) {
    // Queued even on the main thread, so exit() returns before the handlers run and can be called
    // from inside one.
    main_queue_->post([this, code] { request_exit(code); });
}

void GtkShell::spawn(std::function<void()> task) { run_guarded(pool_, std::move(task)); }

// Long waits get a pool of their own, so they do not use up the threads that spawn() relies on.
void GtkShell::spawn_blocking(std::function<void()> task) { run_guarded(blocking_pool_, std::move(task)); }

void GtkShell::run_guarded(asio::thread_pool& pool, std::function<void()> task) {
    // An exception leaving a task on an asio pool thread would end the whole process, so it is
    // logged here instead. The spawning code is not told about the failure.
    asio::post(pool, [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kTarget, "background task failed: {}", e.what());
        } catch (...) {
            log::error(kTarget, "background task failed");
        }
    });
}

// ---- directories.

Result<std::filesystem::path> GtkShell::app_data_dir() const { return default_app_data_dir(config().identifier); }

Result<std::filesystem::path> GtkShell::app_log_dir() const { return default_app_log_dir(config().identifier); }

std::filesystem::path GtkShell::resource_dir() const { return default_resource_dir(); }

}  // namespace sorvi::shell::gtk
