/*
 * Puts a WebKit view inside a GTK window, loads an app page into it and carries messages between
 * that page and the shell. Calls from the page arrive in on_script_message, go to the shell as an
 * Invoke, and their replies return through the main queue to settle and evaluate. Window methods
 * may be called from any thread and pass through on_main, so the widget pointers are used on the
 * main thread only. Those pointers become null when the GTK window is destroyed, while the object
 * itself lives on for as long as someone holds it. GTK and WebKit signals keep the visible and
 * focused flags and the document generation up to date.
 */
#include "shell/gtk/gtk_window.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "log/log.hpp"
#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/drop_target.hpp"
#include "shell/gtk/gtk_popup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_queue.hpp"

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::shell::gtk";

// Rounds to the nearest whole number, halves away from zero: 799.5 becomes 800. No scale factor is
// applied.
int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// A missing view and a view without an address both give an empty string.
std::string current_uri(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

// The script's result is dropped; the finish call is still needed to learn of an error and to
// release what WebKit returned.
void on_script_evaluated(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log::debug(kTarget, "script in the page failed: {}", error->message);
        g_error_free(error);
    }
}

}  // namespace

// The thread id and the queue are kept apart from the shell pointer, because that pointer is
// cleared on destruction while other threads may still call in.
GtkWindowImpl::GtkWindowImpl(GtkShell& shell, WindowConfig config)
    : shell_(&shell), config_(std::move(config)), main_thread_(shell.main_thread_), queue_(shell.main_queue_) {}

GtkWindowImpl::~GtkWindowImpl() = default;

// Runs on the main thread, on an object already owned by a shared_ptr, since the drop target takes
// a weak pointer to it. The order matters: the content manager is ready before the view is built
// with it, and the signals are connected before the window is shown.
Status GtkWindowImpl::create(WebKitWebContext* context, bool controlled_by_automation, WebKitWebView* related) {
    // This reference belongs to the object and is given back in release_widgets.
    content_manager_ = webkit_user_content_manager_new();
    // The bridge exists only in pages of the app; any other document never sees it.
    const gchar* const allow_list[] = {"app://localhost/*", nullptr};
    const std::string source(bridge_user_script());
    // Injected at document start so that the bridge is there before the page's own scripts run,
    // and only in the top frame, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                      nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
    // The signal must be connected before the handler is registered, or early messages are lost.
    g_signal_connect(content_manager_, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content_manager_, kBridgeHandler))
        return err(fmt::format("failed to register the page bridge of window `{}`", config_.label));

    // Only the program's own pages load here. The history player fetches a recording through the
    // bridge before it plays, which outlasts the press that asked for it: without this the first
    // press would only load the sound.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // A related view takes its context and its automation from the view it is related to, and
    // its settings too: a view with settings of its own beside it crashes the shared web process
    // (every window sets the same ones below).
    if (related)
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                             webkit_web_view_get_settings(related), "user-content-manager",
                                             content_manager_, "website-policies", policies, nullptr));
    else
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content_manager_, "is-controlled-by-automation",
                                             controlled_by_automation ? TRUE : FALSE, "website-policies", policies,
                                             nullptr));
    g_object_unref(policies);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The inspector opens a way into the page; only automation runs get it.
    webkit_settings_set_enable_developer_extras(settings, controlled_by_automation ? TRUE : FALSE);
    // A window.open without a user gesture stops here; one that follows a click still reaches
    // on_decide_policy as a new-window action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages are flat forms and a small animated panel: drawn on the CPU they show far sooner,
    // since no GL context has to come up first (a cold one costs over a tenth of a second where the
    // driver renders in software), and nothing on them gains from the GPU.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The handlers receive a raw pointer to this object, so release_widgets has to disconnect them
    // before the object can go away.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Files dragged onto the window reach this window's page as events, never as a navigation.
    attach_drop_target(GTK_WIDGET(view_), [weak = weak_from_this()](DragDropKind kind, std::vector<std::string> paths) {
        if (auto self = weak.lock()) (void)self->emit(kDragDropEvent, drag_drop_payload(kind, paths));
    });

    // A popup window bypasses the window manager, so its placement is left to the popup helpers.
    window_ = gtk_window_new(config_.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    if (config_.popup) configure_popup_window(window);
    gtk_window_set_title(window, config_.title.c_str());
    gtk_window_set_default_size(window, to_pixels(config_.width), to_pixels(config_.height));
    // With only one minimum given, the other becomes 0 and sets no limit: a minimum width of 480
    // alone yields 480x0.
    if (config_.min_width || config_.min_height) {
        GdkGeometry hints{};
        hints.min_width = to_pixels(config_.min_width.value_or(0));
        hints.min_height = to_pixels(config_.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Both coordinates are needed; with just one of them the window is centred.
    if (config_.x && config_.y)
        gtk_window_move(window, to_pixels(*config_.x), to_pixels(*config_.y));
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, config_.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(window, config_.closable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config_.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config_.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config_.focus ? TRUE : FALSE);
    // The visual must be chosen before the window is realized, as it cannot change afterwards. The
    // window and the web view each paint a background, so both have to be made clear. On a screen
    // without an RGBA visual the window keeps the normal one.
    if (config_.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "show", G_CALLBACK(on_show), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    // Before the page sees the key: connected handlers run ahead of the window's own.
    if (config_.quit_on_ctrl_q) g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    // Connected ahead of the show and realize calls below, which may emit this signal at once.
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Loading starts even when the window stays hidden, so the page need not wait for the first
    // show.
    webkit_web_view_load_uri(view_, app_url(config_.url).c_str());
    // A popup that starts hidden is still realized, which gives it a GdkWindow before it is placed
    // below.
    if (config_.visible)
        gtk_widget_show(window_);
    else if (config_.popup)
        gtk_widget_realize(window_);
    if (config_.popup && config_.x && config_.y)
        place_popup_window(window, to_pixels(*config_.x), to_pixels(*config_.y), to_pixels(config_.width),
                           to_pixels(config_.height));
    return {};
}

// ---- Window interface (any thread).

Status GtkWindowImpl::on_main(std::function<Status(GtkWindowImpl&)> action) {
    if (std::this_thread::get_id() == main_thread_) return action(*this);
    auto queue = queue_.lock();
    if (!queue) return err(fmt::format("window closed: {}", config_.label));
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    // The weak pointer lets a window go away with actions still pending; these then do nothing.
    const bool queued = queue->post([weak, action = std::move(action)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto status = action(*self); !status)
            log::warn(kTarget, "window `{}`: {}", self->config_.label, status.error());
    });
    if (!queued) return err(fmt::format("window closed: {}", config_.label));
    return {};
}

// Callers can hold the object after its GTK window is gone, so the actions check this first. It
// reads window_ and therefore belongs on the main thread.
Status GtkWindowImpl::alive_or_error() const {
    if (!window_) return err(fmt::format("window closed: {}", config_.label));
    return {};
}

// The flag is set before the action is queued, so another thread that calls is_visible right after
// show already reads true.
Status GtkWindowImpl::show() {
    visible_ = true;
    return on_main([](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        gtk_widget_show(w.window_);
        return {};
    });
}

// As in show, the flag changes ahead of the queued GTK call.
Status GtkWindowImpl::hide() {
    visible_ = false;
    return on_main([](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        gtk_widget_hide(w.window_);
        return {};
    });
}

// Presenting raises the window; the grab then moves keyboard focus to the web view, so that typing
// reaches the page.
Status GtkWindowImpl::set_focus() {
    return on_main([](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        gtk_window_present(GTK_WINDOW(w.window_));
        gtk_widget_grab_focus(GTK_WIDGET(w.view_));
        return {};
    });
}

// GTK may be asked only on the main thread; other threads get the flag kept by show, hide and the
// signal handlers.
bool GtkWindowImpl::is_visible() const {
    if (std::this_thread::get_id() == main_thread_) return window_ && gtk_widget_get_visible(window_);
    return visible_.load();
}

bool GtkWindowImpl::is_focused() const { return focused_.load(); }

Status GtkWindowImpl::set_position(double x, double y) {
    return on_main([x, y](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        if (w.config_.popup) {
            int width = 0, height = 0;
            // An axis without a size request reads as -1 and falls back to the configured size:
            // with a request of -1 and a configured width of 320, the popup is placed as 320 wide.
            gtk_widget_get_size_request(w.window_, &width, &height);
            place_popup_window(GTK_WINDOW(w.window_), to_pixels(x), to_pixels(y),
                               width > 0 ? width : to_pixels(w.config_.width),
                               height > 0 ? height : to_pixels(w.config_.height));
        } else {
            gtk_window_move(GTK_WINDOW(w.window_), to_pixels(x), to_pixels(y));
        }
        return {};
    });
}

Status GtkWindowImpl::set_size(double width, double height) {
    // Written as negations so that NaN is refused too, since every comparison with NaN is false.
    // The check runs before queueing, so a caller on any thread gets the error.
    if (!(width > 0) || !(height > 0)) return err(fmt::format("invalid window size {}x{}", width, height));
    return on_main([width, height](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        gtk_window_resize(GTK_WINDOW(w.window_), to_pixels(width), to_pixels(height));
        return {};
    });
}

// Destroying the widget emits "destroy", so on_destroy has cleared the pointers by the time the
// action ends; a second close then reports a closed window.
Status GtkWindowImpl::close() {
    // A close from code is final; only the user's close request can be turned into hiding.
    return on_main([](GtkWindowImpl& w) -> Status {
        if (auto alive = w.alive_or_error(); !alive) return alive;
        gtk_widget_destroy(w.window_);
        return {};
    });
}

// Success does not promise delivery: the script is dropped later if the window has closed or shows
// no app page by then.
Status GtkWindowImpl::emit(const std::string& event, const Json& payload) {
    auto queue = queue_.lock();
    if (!queue) return err(fmt::format("window closed: {}", config_.label));
    // Through the queue even on the main thread, so events keep their order with call replies.
    std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
    // The script text is built on the calling thread, so the payload need not outlive this call.
    queue->post([weak, script = dispatch_script(event, payload)] {
        if (auto self = weak.lock()) self->evaluate(script);
    });
    return {};
}

// ---- main thread.

void GtkWindowImpl::evaluate(const std::string& script) {
    if (!view_) return;
    const std::string uri = current_uri(view_);
    if (!is_app_uri(uri)) {
        log::debug(kTarget, "window `{}` shows no app page ({}); script dropped", config_.label, uri);
        return;
    }
    // The first nullptr after the length selects the page's default script world, where its own
    // code runs.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_evaluated, nullptr);
}

// If a call is made in generation 3 and a reload commits before the answer, generation_ is 4 and
// the answer is dropped.
void GtkWindowImpl::settle(std::uint64_t generation, std::int64_t id, bool ok, const Json& value) {
    // A reply to a document that has since been replaced would settle a stranger's call.
    if (!view_ || generation != generation_) return;
    evaluate(settle_script(id, ok, value));
}

// Shared by the window's close button and the page's own close. The shell's handlers get the event
// by reference and can set prevent_close on it, which is why it is read only after window_event
// returns.
void GtkWindowImpl::request_close() {
    if (!window_ || !shell_) return;
    WindowEvent event{WindowEventKind::CloseRequested};
    shell_->window_event(config_.label, event);
    if (!window_) return;  // the handler destroyed it
    // A prevented close leaves the window as the handler left it (hidden, iconified or shown).
    if (event.prevent_close) return;
    gtk_widget_destroy(window_);
}

// Can run twice, as it does when destroy_silently follows on_destroy: the null checks make the
// second pass harmless. Only the content manager is unreferenced, because the view belongs to its
// window. Null pointers are what the other methods take as closed.
void GtkWindowImpl::release_widgets() {
    if (content_manager_) {
        g_signal_handlers_disconnect_by_data(content_manager_, this);
        webkit_user_content_manager_unregister_script_message_handler(content_manager_, kBridgeHandler);
        g_object_unref(content_manager_);
        content_manager_ = nullptr;
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    view_ = nullptr;
    window_ = nullptr;
    visible_ = false;
}

// Destroys the window without telling the shell. The shell pointer is cleared first, so signals
// fired during the destruction find no one to report to.
void GtkWindowImpl::destroy_silently() {
    silent_ = true;
    shell_ = nullptr;
    if (window_) {
        GtkWidget* window = window_;
        gtk_widget_destroy(window);  // on_destroy releases the rest
    }
    // Also covers a window whose create failed before the GTK window existed, where no "destroy"
    // signal would do the release.
    release_widgets();
}

// ---- signal handlers (main thread).

void GtkWindowImpl::on_script_message(WebKitUserContentManager*, void* js_result, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    if (!self->view_ || !self->shell_) return;
    // The allow list in create limits the bridge script, but the message handler is registered for
    // the whole view, so the page's address is checked again here.
    const std::string uri = current_uri(self->view_);
    if (!is_app_uri(uri)) {
        log::warn(kTarget, "ignored a bridge message to window `{}` from a page that is not the app's: {}",
                  self->config_.label, uri);
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(js_result));
    auto message = read_bridge_message(value);
    if (!message) {
        log::warn(kTarget, "ignored a malformed bridge message to window `{}`: {}", self->config_.label,
                  message.error());
        return;
    }
    Invoke invoke;
    invoke.command = std::move(message->command);
    invoke.body = std::move(message->body);
    invoke.window_label = self->config_.label;
    // The resolver remembers the document generation and the call id as they are now, so settle
    // can match the reply to its caller. It holds the window and the queue weakly: a command that
    // never answers keeps neither alive.
    invoke.resolver = InvokeResolver(
        [weak = self->weak_from_this(), queue = self->queue_, generation = self->generation_,
         id = message->id](bool ok, Json value) {
            // Replies come from any thread; the page is only touched on the main thread.
            auto q = queue.lock();
            if (!q) return;
            q->post([weak, generation, id, ok, value = std::move(value)] {
                if (auto window = weak.lock()) window->settle(generation, id, ok, value);
            });
        });
    self->shell_->queue_invoke(std::move(invoke));
}

// Decides where a link or a page load may go. TRUE tells WebKit that the decision has been made
// here. An app page with target "_blank" is allowed by address but arrives as a new-window action,
// so it is refused.
int GtkWindowImpl::on_decide_policy(WebKitWebView*, void* decision_ptr, int type_value, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    auto* decision = static_cast<WebKitPolicyDecision*>(decision_ptr);
    const auto type = static_cast<WebKitPolicyDecisionType>(type_value);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: WebKit's default
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri ? raw_uri : "";
    switch (classify_navigation(uri)) {
        case NavigationVerdict::Allow:
            // App pages open in this view only; the app makes its own windows.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            log::warn(kTarget, "window `{}`: refused to open a new window for {}", self->config_.label, uri);
            break;
        case NavigationVerdict::OpenExternally:
            log::info(kTarget, "window `{}`: opening {} in the browser", self->config_.label, uri);
            if (self->shell_) self->shell_->open_external(uri);
            break;
        case NavigationVerdict::Refuse:
            log::warn(kTarget, "window `{}`: refused navigation to {}", self->config_.label, uri);
            break;
    }
    // Whatever left the switch ends here: the load is cancelled and the view stays on its current
    // page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The commit is the moment the new document replaces the old one. A load that starts but does not
// commit leaves the count alone, so calls from the page still shown get their replies.
void GtkWindowImpl::on_load_changed(WebKitWebView*, int event, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    if (event == WEBKIT_LOAD_COMMITTED) ++self->generation_;
}

void GtkWindowImpl::on_view_close(WebKitWebView*, void* self_ptr) {
    static_cast<GtkWindowImpl*>(self_ptr)->request_close();
}

// Reasons other than a crash, such as passing the memory limit, are logged as "terminated".
void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, int reason, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    log::error(kTarget, "the web process of window `{}` ended ({})", self->config_.label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

int GtkWindowImpl::on_delete_event(GtkWidget*, void*, void* self_ptr) {
    // The close goes through the shell's handlers; the default handler would destroy at once.
    static_cast<GtkWindowImpl*>(self_ptr)->request_close();
    return TRUE;
}

// The shell pointer is saved before it is cleared, and the widgets are released before the shell
// is told, so window_destroyed sees a window that is already closed.
void GtkWindowImpl::on_destroy(GtkWidget*, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    auto keep = self->shared_from_this();  // the shell drops its reference below
    GtkShell* shell = self->silent_ ? nullptr : self->shell_;
    self->release_widgets();
    self->shell_ = nullptr;
    if (shell) shell->window_destroyed(*self);
}

void GtkWindowImpl::on_show(GtkWidget*, void* self_ptr) { static_cast<GtkWindowImpl*>(self_ptr)->visible_ = true; }

// A hidden window cannot hold focus, so the flag is cleared here without waiting for a focus-out
// event.
void GtkWindowImpl::on_hide(GtkWidget*, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->visible_ = false;
    self->focused_ = false;
}

int GtkWindowImpl::on_focus_out(GtkWidget*, void*, void* self_ptr) {
    static_cast<GtkWindowImpl*>(self_ptr)->focused_ = false;
    return FALSE;
}

// Gaining focus is reported to the shell, while losing it only changes the flag. FALSE lets GTK
// carry on with its own focus handling.
int GtkWindowImpl::on_focus_in(GtkWidget*, void*, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->focused_ = true;
    if (self->shell_) {
        WindowEvent event{WindowEventKind::Focused};
        self->shell_->window_event(self->config_.label, event);
    }
    return FALSE;
}

int GtkWindowImpl::on_window_state(GtkWidget* widget, void* event_ptr, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    auto* event = static_cast<GdkEventWindowState*>(event_ptr);
    // A window manager that ignores the disabled maximise function is undone here.
    if (!self->config_.maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE;
}

int GtkWindowImpl::on_key_press(GtkWidget*, void* event_ptr, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    auto* event = static_cast<GdkEventKey*>(event_ptr);
    // The mask drops Caps Lock and Num Lock, so Ctrl+Q works with either on. Ctrl+Shift+Q leaves
    // two modifiers, fails the comparison and goes on to the page.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (modifiers != GDK_CONTROL_MASK || key != GDK_KEY_q || !self->shell_) return FALSE;
    log::info(kTarget, "Ctrl+Q in window `{}`: quitting", self->config_.label);
    self->shell_->exit(0);
    return TRUE;
}

// Waits for "realize" because the GdkWindow that takes these hints does not exist earlier.
void GtkWindowImpl::on_realize(GtkWidget* widget, void* self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    // With GDK_FUNC_ALL set, the other bits name the functions the window manager must disable.
    int disabled = 0;
    // For a window that can be neither maximised nor resized, the bits are 16 | 2 = 18, sent as 19
    // with GDK_FUNC_ALL (1). With nothing to disable, the call is skipped.
    if (!self->config_.maximizable) disabled |= GDK_FUNC_MAXIMIZE;
    if (!self->config_.minimizable) disabled |= GDK_FUNC_MINIMIZE;
    if (!self->config_.closable) disabled |= GDK_FUNC_CLOSE;
    if (!self->config_.resizable) disabled |= GDK_FUNC_RESIZE;
    if (disabled)
        gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GDK_FUNC_ALL | disabled));
}

}  // namespace sorvi::shell::gtk
