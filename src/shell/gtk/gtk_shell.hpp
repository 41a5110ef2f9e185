#pragma once
// The desktop shell: GTK 3 windows each holding a WebKitGTK web view that serves the embedded
// front end on the "app" scheme, the page bridge, the GLib main loop and an Asio thread pool.
// Every GTK call happens on the thread that created the shell; other threads are marshalled.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "shell/app_shell.hpp"
#include "shell/desktop_shell.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace sorvi::shell::gtk {

class GtkWindowImpl;
class MainQueue;

class GtkShell final : public AppHandle {
public:
    // Where http(s) links go instead of the web view.
    using UrlOpener = std::function<void(const std::string& url)>;

    GtkShell(AppConfig config, DesktopShellOptions options);
    // Must run on the thread that created the shell.
    ~GtkShell() override;

    // From another thread this waits for the main thread, so it needs the loop running.
    Result<std::shared_ptr<Window>> build_window(const WindowConfig& config) override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;

    int run(RunHooks hooks) override;
    Status run_on_main_thread(std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(int code) override;
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;

    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    std::filesystem::path resource_dir() const override;

    // False when GTK could not open a display; run() then fails with display_error().
    bool display_available() const { return display_error_.empty(); }
    const std::string& display_error() const { return display_error_; }

    // Replaces the default opener (xdg-open); tests record the URLs instead. Main thread.
    void set_url_opener(UrlOpener opener);
    // The web view of a window, or nullptr. Main thread; for tests that drive a page.
    WebKitWebView* web_view(const std::string& label) const;

protected:
    void deliver_to_pages(const std::string& window_label, const std::string& event, const Json& payload) override;

private:
    friend class GtkWindowImpl;

    Result<std::shared_ptr<Window>> build_window_on_main(const WindowConfig& config);
    WebKitWebContext* context_for(const std::optional<std::filesystem::path>& data_directory);
    std::shared_ptr<GtkWindowImpl> find_window(const std::string& label) const;
    WebKitWebView* automation_view() const;

    // Main thread only, called by the windows.
    void window_event(const std::string& label, WindowEvent& event);
    void window_destroyed(const GtkWindowImpl& window);
    void open_external(const std::string& url);

    void loop_ready();
    void request_exit(int code);
    void theme_changed();

    static void on_automation_started(WebKitWebContext* context, void* session, void* self);
    static WebKitWebView* on_automation_create_view(void* session, void* self);
    static int on_terminate_signal(void* self);
    static void on_theme_notify(void* settings, void* pspec, void* self);
    // Runs a task on `pool`, logging an exception that escapes it.
    static void run_guarded(asio::thread_pool& pool, std::function<void()> task);

    DesktopShellOptions options_;
    std::string display_error_;
    std::thread::id main_thread_;
    std::shared_ptr<MainQueue> main_queue_;
    asio::thread_pool pool_{4};
    asio::thread_pool blocking_pool_{8};

    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows_;  // in build order

    // Main-thread state.
    std::map<std::string, WebKitWebContext*> contexts_;  // by data directory ("" = default)
    WebKitWebContext* automation_context_ = nullptr;
    UrlOpener url_opener_;
    RunHooks hooks_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
    bool exiting_ = false;
    bool tearing_down_ = false;
    std::atomic<bool> running_{false};
    std::vector<unsigned long> theme_handlers_;
};

}  // namespace sorvi::shell::gtk
