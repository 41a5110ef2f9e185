/*
 * Runs the application without a display: windows are plain records of state and events, and the
 * main loop is a task queue guarded by loop_mutex_. A test either lets run() own the thread or
 * drives the same queue step by step with run_pending. Both paths go through finish_exit and
 * next_task, so exit requests behave alike in each. Windows reach the shell through a shared link
 * that the shell clears on destruction, which lets a window outlive it. Where locks nest, the
 * order is link mutex, windows_mutex_, then a window's own mutex.
 */
#include "shell/headless/headless_shell.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace sorvi::shell {

namespace {
constexpr std::string_view kTarget = "sorvi_app_lib::shell";
}

// ---- HeadlessWindow

HeadlessWindow::HeadlessWindow(WindowConfig config, std::shared_ptr<detail::HeadlessLink> link)
    : config_(std::move(config)),
      link_(std::move(link)),
      visible_(config_.visible),
      focused_(config_.visible && config_.focus),
      width_(config_.width),
      height_(config_.height) {
    // A position needs both coordinates; with only x configured, position_ stays empty.
    if (config_.x && config_.y) position_ = WindowPosition{*config_.x, *config_.y};
}

// Reads closed_ without locking, so the caller must already hold mutex_.
Status HeadlessWindow::check_open() const {
    if (closed_) return err(fmt::format("window closed: {}", config_.label));
    return {};
}

Status HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    if (auto s = check_open(); !s) return s;
    visible_ = true;
    return {};
}

Status HeadlessWindow::hide() {
    std::lock_guard lock(mutex_);
    if (auto s = check_open(); !s) return s;
    visible_ = false;
    focused_ = false;
    return {};
}

Status HeadlessWindow::set_focus() {
    {
        // This lock ends before the link mutex is taken. Holding it would reverse the lock order,
        // and set_focused below locks mutex_ itself.
        std::lock_guard lock(mutex_);
        if (auto s = check_open(); !s) return s;
    }
    // One window holds the focus at a time.
    std::lock_guard link_lock(link_->mutex);
    if (link_->shell)
        for (auto& window : link_->shell->windows())
            if (window.get() != this) static_cast<HeadlessWindow&>(*window).set_focused(false);
    set_focused(true);
    return {};
}

void HeadlessWindow::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

bool HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_ && !closed_;
}

bool HeadlessWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_ && !closed_;
}

bool HeadlessWindow::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

Status HeadlessWindow::set_position(double x, double y) {
    std::lock_guard lock(mutex_);
    if (auto s = check_open(); !s) return s;
    position_ = WindowPosition{x, y};
    return {};
}

Status HeadlessWindow::set_size(double width, double height) {
    std::lock_guard lock(mutex_);
    if (auto s = check_open(); !s) return s;
    width_ = width;
    height_ = height;
    return {};
}

std::optional<WindowPosition> HeadlessWindow::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

std::pair<double, double> HeadlessWindow::size() const {
    std::lock_guard lock(mutex_);
    return {width_, height_};
}

// Tests and sets closed_ under one lock, so of several concurrent closers exactly one gets true
// and goes on to report the closing.
bool HeadlessWindow::mark_closed() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    visible_ = false;
    focused_ = false;
    return true;
}

Status HeadlessWindow::close() {
    if (!mark_closed()) return err(fmt::format("window closed: {}", config_.label));
    HeadlessShell* shell = nullptr;
    {
        // The link mutex is released before window_closed runs the event hook, because a hook that
        // calls set_focus on another window takes the same mutex.
        std::lock_guard lock(link_->mutex);
        shell = link_->shell;
    }
    if (shell) shell->window_closed(config_.label);
    return {};
}

// Unlike deliver, which skips a closed window silently, this reports the closed window to the
// caller.
Status HeadlessWindow::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (auto s = check_open(); !s) return s;
    events_.push_back({event, payload});
    return {};
}

void HeadlessWindow::deliver(const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (!closed_) events_.push_back({event, payload});
}

std::vector<PageEvent> HeadlessWindow::page_events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Json> HeadlessWindow::payloads_of(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
        if (e.event == event) out.push_back(e.payload);
    return out;
}

void HeadlessWindow::clear_page_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// ---- HeadlessShell

HeadlessShell::HeadlessShell(AppConfig config, HeadlessDirs dirs)
    : AppHandle(std::move(config)),
      dirs_(std::move(dirs)),
      link_(std::make_shared<detail::HeadlessLink>()),
      main_thread_(std::this_thread::get_id()) {
    link_->shell = this;
}

HeadlessShell::~HeadlessShell() {
    // Spawned tasks hold references to this shell; they finish before anything is torn down.
    blocking_pool_.join();
    // Joined after blocking_pool_, so work that blocking tasks posted here still runs.
    pool_.join();
    release_managed_state();
    // From here on a surviving window finds a null shell: close() still marks it closed but raises
    // no event.
    std::lock_guard lock(link_->mutex);
    link_->shell = nullptr;
}

Result<std::shared_ptr<Window>> HeadlessShell::build_window(const WindowConfig& config) {
    std::lock_guard lock(windows_mutex_);
    // Check and insertion share one lock, so two threads building the same label cannot both
    // succeed.
    if (windows_.count(config.label))
        return err(fmt::format("a window with label `{}` already exists", config.label));
    auto window = std::make_shared<HeadlessWindow>(config, link_);
    windows_.emplace(config.label, window);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> HeadlessShell::get_window(const std::string& label) const {
    return headless_window(label);
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> HeadlessShell::windows() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

void HeadlessShell::window_closed(const std::string& label) {
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        // The label is freed before the hook runs, so a Destroyed handler no longer finds the
        // window and may build a new one under the same label.
        if (it != windows_.end() && it->second->is_closed()) windows_.erase(it);
    }
    auto hook = hooks().on_window_event;
    if (hook) {
        WindowEvent event{WindowEventKind::Destroyed};
        hook(*this, label, event);
    }
}

// An empty window_label addresses every window: with "main" and "settings" open, "" reaches both
// and "main" just the first. Targets are collected under the lock and delivered to after it is
// released.
void HeadlessShell::deliver_to_pages(const std::string& window_label, const std::string& event,
                                     const Json& payload) {
    std::vector<std::shared_ptr<HeadlessWindow>> targets;
    {
        std::lock_guard lock(windows_mutex_);
        for (const auto& [label, window] : windows_)
            if (window_label.empty() || label == window_label) targets.push_back(window);
    }
    for (auto& window : targets) window->deliver(event, payload);
}

// Returns a copy, so a hook runs with no lock held and may itself replace the hooks.
RunHooks HeadlessShell::hooks() const {
    std::lock_guard lock(hooks_mutex_);
    return hooks_;
}

void HeadlessShell::set_hooks(RunHooks hooks) {
    std::lock_guard lock(hooks_mutex_);
    hooks_ = std::move(hooks);
}

// Startup order is plugins, setup hook, then the Ready event. A failure in either of the first two
// returns 1 before the loop starts, so no Ready or Exit event is raised.
int HeadlessShell::run(RunHooks hooks) {
    main_thread_ = std::this_thread::get_id();
    set_hooks(std::move(hooks));

    if (auto status = init_plugins(); !status) {
        log::error(kTarget, "{}", status.error());
        return 1;
    }
    auto current = this->hooks();
    if (current.setup) {
        if (auto status = current.setup(*this); !status) {
            log::error(kTarget, "Failed to setup app: {}", status.error());
            return 1;
        }
    }
    run_event(RunEventKind::Ready);

    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(loop_mutex_);
            loop_cv_.wait(lock, [&] { return exit_requested_.has_value() || !tasks_.empty(); });
        }
        // A pending exit is handled before the next task. finish_exit returns true only after
        // storing exit_code_, so the dereference is valid.
        if (finish_exit()) return *exit_code();
        if ((task = next_task())) task();
    }
}

// An empty function means there is nothing to run now. While an exit request is pending the tasks
// stay queued, and they run later if a hook prevents the exit.
std::function<void()> HeadlessShell::next_task() {
    std::lock_guard lock(loop_mutex_);
    // Once the loop has ended, queued tasks never run.
    if (exit_requested_ || exit_code_ || tasks_.empty()) return {};
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

// Handles a pending exit request: the hooks may keep the loop running. True when it ends.
bool HeadlessShell::finish_exit() {
    int code;
    {
        std::lock_guard lock(loop_mutex_);
        if (!exit_requested_) return false;
        code = *exit_requested_;
    }
    // The hook runs without loop_mutex_, since it may queue tasks or read the exit code, which
    // lock it too.
    RunEvent requested = run_event(RunEventKind::ExitRequested);
    {
        std::lock_guard lock(loop_mutex_);
        exit_requested_.reset();
        if (requested.prevent_exit) return false;
        // With exit(3) and no objection, 3 is stored here and run() returns 3. It is stored before
        // the Exit event, so run_on_main_thread already refuses tasks queued from that hook. A
        // prevented exit leaves exit_code_ empty.
        exit_code_ = code;
    }
    run_event(RunEventKind::Exit);
    return true;
}

Status HeadlessShell::run_on_main_thread(std::function<void()> task) {
    {
        std::lock_guard lock(loop_mutex_);
        // Tasks queued once the loop has ended would never run.
        if (exit_code_) return err("the event loop has ended");
        tasks_.push_back(std::move(task));
    }
    loop_cv_.notify_all();
    return {};
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

// Only records the request and wakes the loop; the loop's thread acts on it in finish_exit. A
// second call before that replaces the code: exit(1) then exit(2) ends with 2.
void HeadlessShell::exit(int code) {
    {
        std::lock_guard lock(loop_mutex_);
        exit_requested_ = code;
    }
    loop_cv_.notify_all();
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(loop_mutex_);
    return exit_code_;
}

void HeadlessShell::spawn(std::function<void()> task) { asio::post(pool_, std::move(task)); }
void HeadlessShell::spawn_blocking(std::function<void()> task) { asio::post(blocking_pool_, std::move(task)); }

// Runs until the queue is empty, including tasks added meanwhile: two queued tasks, one of which
// queues a third, give 3. It does not wait for new work, and stops early when an exit goes
// through.
std::size_t HeadlessShell::run_pending() {
    std::size_t count = 0;
    for (;;) {
        if (finish_exit()) return count;
        auto task = next_task();
        if (!task) return count;
        task();
        ++count;
    }
}

bool HeadlessShell::run_pending_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_pending();
        // Tested before the deadline, so a zero timeout still runs the pending tasks and checks
        // the condition once.
        if (done()) return true;
        if (exit_code()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Short waits, so that a condition another thread changes without posting a task is seen too.
        std::unique_lock lock(loop_mutex_);
        // The wait is capped by the deadline: with 3 ms left it lasts at most 3 ms, not 5.
        loop_cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                            [&] { return exit_requested_.has_value() || !tasks_.empty(); });
    }
}

Result<std::filesystem::path> HeadlessShell::app_data_dir() const {
    // An empty directory in HeadlessDirs stands for a path the platform cannot supply, which lets
    // a test exercise that error.
    if (dirs_.data.empty()) return err("unknown path");
    return dirs_.data;
}

Result<std::filesystem::path> HeadlessShell::app_log_dir() const {
    if (dirs_.log.empty()) return err("unknown path");
    return dirs_.log;
}

std::filesystem::path HeadlessShell::resource_dir() const { return dirs_.resource; }

// Plays a window event on the calling thread and returns it as the hook left it, so a test can
// read prevent_close. An unprevented CloseRequested closes the window, which raises a further
// Destroyed event through window_closed.
Result<WindowEvent> HeadlessShell::window_event(const std::string& label, WindowEventKind kind) {
    auto window = headless_window(label);
    if (!window) return err(fmt::format("window not found: {}", label));
    WindowEvent event{kind};
    if (auto hook = hooks().on_window_event) hook(*this, label, event);
    // The result is ignored because the hook may already have closed the window, and then close()
    // reports an error.
    if (kind == WindowEventKind::CloseRequested && !event.prevent_close) (void)window->close();
    return event;
}

// The hook gets the event by reference and may change it; finish_exit reads prevent_exit from the
// returned copy.
RunEvent HeadlessShell::run_event(RunEventKind kind, bool has_visible_windows) {
    RunEvent event{kind, has_visible_windows};
    if (auto hook = hooks().on_run_event) hook(*this, event);
    return event;
}

std::future<InvokeReply> HeadlessShell::invoke_from_page(const std::string& label, const std::string& command,
                                                         InvokeBody body) {
    // Shared, because the resolver is copied into the Invoke and a std::promise cannot be copied.
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto future = promise->get_future();
    InvokeResolver resolver([promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); });
    // An unknown window is rejected at once, so a caller waiting on the future gets a reply
    // instead of blocking.
    if (!headless_window(label)) {
        resolver.reject(fmt::format("window not found: {}", label));
        return future;
    }
    handle_invoke(Invoke{command, std::move(body), label, resolver});
    return future;
}

}  // namespace sorvi::shell
