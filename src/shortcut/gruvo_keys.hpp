#pragma once
// The event-tap shortcut implementation: the bindings are registered with the hotkey library's
// manager, which one thread of its own owns. Registrations and removals travel to that thread as
// commands, each answered on its own reply channel; every hotkey event it receives is turned back
// into a binding id and handed to the shortcut router.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "actions/cancel_binding.hpp"
#include "base/result.hpp"
#include "gruvo_keys/channel.hpp"
#include "gruvo_keys/listener.hpp"
#include "gruvo_keys/manager.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut::gruvo_keys {

inline constexpr const char* kLogTarget = "sorvi_app_lib::shortcut::gruvo_keys";
// Why a combination with Fn is refused: on this desktop the key never reaches a listener.
inline constexpr const char* kFnUnsupported =
    "the Fn key cannot be part of a shortcut on Linux: the keyboard handles it itself and never reports it";

// The answer to one request: nothing, or the error text. A request dropped unanswered breaks
// the promise, which the requester reports as a failed receive.
using Reply = std::promise<Status>;

struct RegisterCommand {
    std::string binding_id;
    std::string hotkey_string;
    std::shared_ptr<Reply> response;
};
struct UnregisterCommand {
    std::string binding_id;
    std::shared_ptr<Reply> response;
};
struct ShutdownCommand {};
using GruvoKeysCommand = std::variant<RegisterCommand, UnregisterCommand, ShutdownCommand>;
using CommandChannel = ::gruvo_keys::Channel<GruvoKeysCommand>;

// How the library reaches the keyboard. Managed state; when absent the library's own X11
// listener is used. Tests register a scripted source here.
struct GruvoKeysBackend {
    ::gruvo_keys::ListenerFactory manager_listener;  // for the hotkey manager (with a blocking set)
    // For key capture (no blocking set).
    std::function<::gruvo_keys::GkResult<std::unique_ptr<::gruvo_keys::KeyEventSource>>()> capture_listener;
};

// One per process once initialised, looked up by type in the managed state.
class GruvoKeysState {
public:
    GruvoKeysState(CommandChannel::Sender sender, std::thread manager_thread);
    ~GruvoKeysState();
    GruvoKeysState(const GruvoKeysState&) = delete;
    GruvoKeysState& operator=(const GruvoKeysState&) = delete;

    // Stops the manager thread and joins it; an open capture listener stops with the state.
    void shutdown();

    std::mutex command_sender_mutex;
    CommandChannel::Sender command_sender;
    std::mutex manager_thread_mutex;
    std::thread manager_thread;

    // Key capture.
    std::mutex recording_listener_mutex;
    std::unique_ptr<::gruvo_keys::KeyEventSource> recording_listener;
    std::mutex recording_binding_id_mutex;
    std::optional<std::string> recording_binding_id;
    std::atomic<bool> is_recording{false};
    // The flag of the current capture loop: each capture gets a fresh one, so a stop followed at
    // once by a start never leaves the old loop running. Guarded, with the loop's thread, by
    // recording_running_mutex.
    std::mutex recording_running_mutex;
    std::shared_ptr<std::atomic<bool>> recording_running = std::make_shared<std::atomic<bool>>(false);
    std::thread capture_thread;
    // Ends the capture loop's idle wait early.
    std::condition_variable_any capture_wake;
};

// Not empty and read by the hotkey parser.
Status validate_gruvo_keys_shortcut(std::string_view binding);

// Starts the manager thread, waits until its hotkey manager runs, registers the bindings that
// are active outside a dictation and registers the state. Fails with the library's text when
// the manager cannot start; then nothing is registered.
Status init_gruvo_keys_shortcuts(shell::AppHandle& app);

// Registers the binding's current text under its id; waits for the manager thread's answer.
Status register_gruvo_keys_shortcut(GruvoKeysState& state, const settings::ShortcutBinding& binding);
Status unregister_gruvo_keys_shortcut(GruvoKeysState& state, const std::string& binding_id);

// Task bodies for the async runtime: the "cancel" binding for the length of a dictation.
void register_cancel_shortcut(shell::AppHandle& app);
void unregister_cancel_shortcut(shell::AppHandle& app);
void cancel_binding_change(shell::AppHandle& app, actions::CancelBindingChange change);

// Creates a key source for capture: the backend's, else an X11 listener without a blocking set.
::gruvo_keys::GkResult<std::unique_ptr<::gruvo_keys::KeyEventSource>> create_capture_listener(
    shell::AppHandle& app);

}  // namespace sorvi::shortcut::gruvo_keys
