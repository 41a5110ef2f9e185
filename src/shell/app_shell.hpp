#pragma once
// The app-shell layer: what the core needs of a desktop shell (windows with embedded pages,
// events to and from those pages, managed shared state, plugins, the main loop and an async
// runtime). Two implementations exist: a headless one that tests drive, and the desktop one
// on GTK 3 + WebKitGTK. Nothing here includes a toolkit header.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace sorvi::shell {

using Json = nlohmann::ordered_json;  // keeps key order in replies and event payloads

// Values fixed at build time that the shell and the updater read.
struct AppConfig {
    std::string product_name = "Sorvi";
    std::string version = "0.11.4";
    std::string identifier = "com.zarn.sorvi";
    // The updater's endpoint is host + path; with no host configured a check cannot run.
    std::string updater_endpoint_host;
    std::string updater_endpoint_path = "/storage/v1/object/public/sorvi_releases/latest.json";
    std::string updater_public_key;
    // Windows allowed to call the shell's core functions and plugin commands.
    std::vector<std::string> capability_windows = {"main", "recording_overlay"};
};

struct WindowConfig {
    std::string label;
    std::string url = "/";  // path inside the embedded front end
    std::string title{};
    double width = 800, height = 600;
    std::optional<double> min_width{}, min_height{};
    std::optional<double> x{}, y{};  // no position: centred
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool visible = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool accept_first_mouse = false;
    // A floating panel: no window-manager frame or placement (override-redirect), drawn as a
    // notification, never given the keyboard focus. Realised even when built hidden.
    bool popup = false;
    // Ctrl+Q in this window ends the program (the desktop's convention for a main window).
    bool quit_on_ctrl_q = false;
    // Web-view data (storage, caches); none means the shell's default.
    std::optional<std::filesystem::path> data_directory{};
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual bool is_visible() const = 0;
    // Whether the window holds the keyboard focus (what the user types goes to it).
    virtual bool is_focused() const = 0;
    virtual Status set_position(double x, double y) = 0;  // logical pixels
    virtual Status set_size(double width, double height) = 0;
    virtual Status close() = 0;
    // Sends an event to this window's page only.
    virtual Status emit(const std::string& event, const Json& payload) = 0;
};

// A call from a page. The body is a JSON object, or raw bytes when the page sent a binary payload.
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;

// One-shot reply channel of a call. Copies share the slot; only the first reply is delivered.
// Safe to use from any thread.
class InvokeResolver {
public:
    using Deliver = std::function<void(bool ok, Json value)>;
    InvokeResolver() = default;
    explicit InvokeResolver(Deliver deliver);
    void resolve(Json value) const;
    void reject(std::string error) const;
    bool replied() const;

private:
    struct Slot {
        std::atomic<bool> used{false};
        Deliver deliver;
    };
    std::shared_ptr<Slot> slot_;
};

struct Invoke {
    std::string command;
    InvokeBody body = Json::object();
    std::string window_label;
    InvokeResolver resolver;
};

// Returns true when it took the call (and so owns the reply); false to let the shell reject it.
using InvokeHandler = std::function<bool(Invoke&)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, ThemeChanged };
struct WindowEvent {
    WindowEventKind kind;
    // CloseRequested: set by the handler to keep the window open.
    bool prevent_close = false;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    bool has_visible_windows = false;  // Reopen
    bool prevent_exit = false;         // ExitRequested: set by the handler to keep running
};

class AppHandle;
// Hooks a shell's run() calls. setup runs once on the main thread when the loop is ready,
// before on_run_event sees Ready; an error from it ends the process.
struct RunHooks {
    std::function<Status(AppHandle&)> setup;
    std::function<void(AppHandle&, const std::string& window_label, WindowEvent&)> on_window_event;
    std::function<void(AppHandle&, RunEvent&)> on_run_event;
};

struct Plugin {
    std::string name;
    std::function<Status(AppHandle&)> init;  // may be empty
};

using ListenerId = std::uint64_t;

class AppHandle {
public:
    explicit AppHandle(AppConfig config) : config_(std::move(config)) {}
    virtual ~AppHandle() = default;
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    const AppConfig& config() const { return config_; }

    // ---- managed state: one value per type; a second registration of a type is discarded.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        const std::type_index key(typeid(T));
        {
            std::lock_guard lock(state_mutex_);
            if (!state_.contains(key)) {
                state_.emplace(key, std::shared_ptr<void>(std::move(value)));
                state_order_.push_back(key);
                return true;
            }
        }
        // A rejected value dies here, outside the lock: its destructor may look up managed state
        // (a manager joining a thread that reads the settings).
        value.reset();
        return false;
    }
    template <typename T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // The managed types in registration order.
    std::vector<std::type_index> managed_types() const {
        std::lock_guard lock(state_mutex_);
        return state_order_;
    }
    // A missing value here is a broken start-up order: the process ends.
    template <typename T>
    std::shared_ptr<T> state() const {
        auto value = try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return value;
    }

    // ---- events: to every page and every listener of the core.
    void emit(const std::string& event, const Json& payload);
    // To one window's page only; an unknown window is an error.
    Status emit_to(const std::string& window_label, const std::string& event, const Json& payload);
    ListenerId listen(const std::string& event, std::function<void(const Json&)> handler);
    void unlisten(ListenerId id);

    // ---- plugins: registered before the loop starts, initialised in registration order.
    void register_plugin(Plugin plugin);
    std::vector<std::string> plugin_names() const;
    Status init_plugins();

    // ---- calls from pages.
    void set_invoke_handler(InvokeHandler handler);
    // Routes one call: the handler gets it first; a call it declines is rejected with
    // "Command {} not found".
    void handle_invoke(Invoke invoke);

    // ---- windows.
    virtual Result<std::shared_ptr<Window>> build_window(const WindowConfig& config) = 0;
    virtual std::shared_ptr<Window> get_window(const std::string& label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    // ---- loop and threads.
    // Initialises the plugins, runs the event loop on the calling thread (the main thread) and
    // returns the loop's exit code.
    virtual int run(RunHooks hooks) = 0;
    // Queues a task for the event loop. An error when it was not queued (the loop has ended):
    // such a task never runs.
    virtual Status run_on_main_thread(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Ends the event loop; run() then returns this code.
    virtual void exit(int code) = 0;
    // Runs work on the async runtime (a pool of at least four threads).
    virtual void spawn(std::function<void()> task) = 0;
    // Runs work that may block for long (network requests, decoding, engine calls) on a pool of
    // its own, so it never holds the async runtime's short tasks back.
    virtual void spawn_blocking(std::function<void()> task) = 0;
    // Raised when the shell starts tearing down: long blocking work polls it and ends early.
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    // ---- directories the shell knows of.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_log_dir() const = 0;
    virtual std::filesystem::path resource_dir() const = 0;

protected:
    // Delivers an event to the pages of the shell's windows (all of them when label is empty).
    virtual void deliver_to_pages(const std::string& window_label, const std::string& event, const Json& payload) = 0;
    [[noreturn]] static void missing_state(const char* type_name);
    // Drops every managed value, the last registered first, so a value that ends its own threads
    // can still look up what was registered before it. Implementations call it early in their
    // destructor, while the shell those threads use is still whole.
    void release_managed_state();
    // Raises shutting_down(). Implementations call it in their destructor before they wait for
    // the blocking work.
    void begin_shutdown() { shutting_down_.store(true, std::memory_order_release); }

private:
    AppConfig config_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    std::vector<std::type_index> state_order_;  // registration order, for release in reverse

    mutable std::mutex listeners_mutex_;
    ListenerId next_listener_ = 1;
    std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners_;

    mutable std::mutex plugins_mutex_;
    std::vector<Plugin> plugins_;

    mutable std::mutex invoke_mutex_;
    InvokeHandler invoke_handler_;

    std::atomic<bool> shutting_down_{false};
};

}  // namespace sorvi::shell
