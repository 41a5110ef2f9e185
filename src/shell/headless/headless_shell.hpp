#pragma once
// The app shell without a toolkit: windows are records, pages are lists of the events they
// received, and the main loop is a task queue. Unit tests drive managers and commands through
// it, either with run() on a thread of their own or step by step with run_pending().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "shell/app_shell.hpp"

namespace sorvi::shell {

// Directories the headless shell reports. An empty data or log path stands for a home
// directory that cannot be determined: the matching accessor then fails with "unknown path".
struct HeadlessDirs {
    std::filesystem::path data;
    std::filesystem::path log;
    std::filesystem::path resource;
};

struct PageEvent {
    std::string event;
    Json payload;
};

struct WindowPosition {
    double x = 0, y = 0;
};

class HeadlessShell;

namespace detail {
// Lets a window reach its shell for as long as the shell lives; windows may outlive it.
struct HeadlessLink {
    std::mutex mutex;
    HeadlessShell* shell = nullptr;
};
}  // namespace detail

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(WindowConfig config, std::shared_ptr<detail::HeadlessLink> link);

    const std::string& label() const override { return config_.label; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    bool is_visible() const override;
    bool is_focused() const override;
    Status set_position(double x, double y) override;
    Status set_size(double width, double height) override;
    // Closes the window at once, without a close request; the hooks then see Destroyed.
    Status close() override;
    Status emit(const std::string& event, const Json& payload) override;

    const WindowConfig& config() const { return config_; }
    bool is_closed() const;
    // None while the window sits where the shell centred it.
    std::optional<WindowPosition> position() const;
    std::pair<double, double> size() const;
    // Every event delivered to this window's page, oldest first.
    std::vector<PageEvent> page_events() const;
    std::vector<Json> payloads_of(const std::string& event) const;
    void clear_page_events();

private:
    friend class HeadlessShell;
    Status check_open() const;
    void deliver(const std::string& event, const Json& payload);
    void set_focused(bool focused);
    // Marks the window closed; false when it already was.
    bool mark_closed();

    const WindowConfig config_;
    const std::shared_ptr<detail::HeadlessLink> link_;
    mutable std::mutex mutex_;
    bool visible_;
    bool focused_;
    bool closed_ = false;
    std::optional<WindowPosition> position_;
    double width_, height_;
    std::vector<PageEvent> events_;
};

// The outcome of a page's call as the page would see it: ok with the reply value, or not ok
// with the rejection value.
struct InvokeReply {
    bool ok = false;
    Json value;
};

class HeadlessShell final : public AppHandle {
public:
    HeadlessShell(AppConfig config, HeadlessDirs dirs);
    // Waits for every task spawned on the async runtime.
    ~HeadlessShell() override;

    Result<std::shared_ptr<Window>> build_window(const WindowConfig& config) override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    // The record behind an open window, for assertions.
    std::shared_ptr<HeadlessWindow> headless_window(const std::string& label) const;

    int run(RunHooks hooks) override;
    Status run_on_main_thread(std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(int code) override;
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;

    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    std::filesystem::path resource_dir() const override;

    // ---- driving the shell without run().
    // Hooks that window events reach when run() did not install them.
    void set_hooks(RunHooks hooks);
    // Runs queued main-thread tasks on the calling thread until the queue is empty or exit()
    // was called; returns how many ran.
    std::size_t run_pending();
    // Runs main-thread tasks as they arrive until `done` holds, exit() was called or the
    // timeout passes; returns whether `done` held.
    bool run_pending_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // The code given to exit(), once it was called (and not prevented by the hooks).
    std::optional<int> exit_code() const;

    // ---- simulating the user and the pages.
    // Raises a window event through on_window_event. A close request that the hook does not
    // prevent closes the window. Returns the event as the hook left it.
    Result<WindowEvent> window_event(const std::string& label, WindowEventKind kind);
    // Raises a run event (Reopen, for example) through on_run_event.
    RunEvent run_event(RunEventKind kind, bool has_visible_windows = false);
    // A call from the page of window `label`, delivered on the calling thread as the desktop
    // shell delivers calls on its main thread. The future holds the reply.
    std::future<InvokeReply> invoke_from_page(const std::string& label, const std::string& command,
                                              InvokeBody body = Json::object());

protected:
    void deliver_to_pages(const std::string& window_label, const std::string& event,
                          const Json& payload) override;

private:
    friend class HeadlessWindow;
    void window_closed(const std::string& label);
    RunHooks hooks() const;
    // Pops one task unless the queue is empty or an exit is pending.
    std::function<void()> next_task();
    bool finish_exit();

    const HeadlessDirs dirs_;
    std::shared_ptr<detail::HeadlessLink> link_;
    std::atomic<std::thread::id> main_thread_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;

    mutable std::mutex hooks_mutex_;
    RunHooks hooks_;

    mutable std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_requested_;
    std::optional<int> exit_code_;

    asio::thread_pool pool_{4};
    asio::thread_pool blocking_pool_{8};
};

}  // namespace sorvi::shell
