#pragma once
// One shell window: a GtkWindow holding a WebKitWebView on an "app" page, with the page bridge
// and the navigation lock. Window calls made on other threads are carried out on the main
// thread; the widgets are touched there only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/app_shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace sorvi::shell::gtk {

class GtkShell;
class MainQueue;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(GtkShell& shell, WindowConfig config);
    ~GtkWindowImpl() override;

    // Builds the widgets and starts loading the page. Main thread.
    // `related`, when given, is a view whose web process this one shares.
    Status create(WebKitWebContext* context, bool controlled_by_automation, WebKitWebView* related = nullptr);

    const std::string& label() const override { return config_.label; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    bool is_visible() const override;
    bool is_focused() const override;
    Status set_position(double x, double y) override;
    Status set_size(double width, double height) override;
    Status close() override;
    Status emit(const std::string& event, const Json& payload) override;

    // ---- main thread only.
    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const { return window_; }
    // Runs a script in the page, provided the page is the app's.
    void evaluate(const std::string& script);
    // Destroys the widgets without raising window events (the shell is going away).
    void destroy_silently();

private:
    Status on_main(std::function<Status(GtkWindowImpl&)> action);
    Status alive_or_error() const;
    void request_close();
    void settle(std::uint64_t generation, std::int64_t id, bool ok, const Json& value);
    void release_widgets();

    static void on_script_message(WebKitUserContentManager* manager, void* result, void* self);
    static int on_decide_policy(WebKitWebView* view, void* decision, int type, void* self);
    static void on_load_changed(WebKitWebView* view, int event, void* self);
    static void on_view_close(WebKitWebView* view, void* self);
    static void on_web_process_terminated(WebKitWebView* view, int reason, void* self);
    static int on_delete_event(GtkWidget* widget, void* event, void* self);
    static void on_destroy(GtkWidget* widget, void* self);
    static void on_show(GtkWidget* widget, void* self);
    static void on_hide(GtkWidget* widget, void* self);
    static int on_focus_in(GtkWidget* widget, void* event, void* self);
    static int on_focus_out(GtkWidget* widget, void* event, void* self);
    static int on_window_state(GtkWidget* widget, void* event, void* self);
    static int on_key_press(GtkWidget* widget, void* event, void* self);
    static void on_realize(GtkWidget* widget, void* self);

    GtkShell* shell_;  // main thread; null once the shell tears down
    const WindowConfig config_;
    const std::thread::id main_thread_;
    const std::weak_ptr<MainQueue> queue_;

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    std::uint64_t generation_ = 0;  // bumped for every committed document
    bool silent_ = false;
    std::atomic<bool> visible_{false};
    std::atomic<bool> focused_{false};
};

}  // namespace sorvi::shell::gtk
