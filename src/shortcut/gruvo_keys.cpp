/*
 * Runs the hotkey library's manager on a thread of its own and lets other threads add and remove
 * bindings by command. A request carries a promise through the channel and blocks its caller until
 * ManagerLoop fulfils it. The same thread polls the manager for hotkey events, maps a hotkey id
 * back to its binding and calls the shortcut router directly. Initialisation waits until the
 * manager reports that it started, registers the bindings wanted outside a dictation and then
 * publishes the state; the cancel binding comes and goes separately. Shutdown stops key capture
 * first, then the manager thread.
 */
#include "shortcut/gruvo_keys.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "gruvo_keys/hotkey.hpp"
#include "log/log.hpp"
#include "settings/migration.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "shortcut/handler.hpp"
#include "shortcut/registration.hpp"
#include "shortcut/shell_impl.hpp"

namespace sorvi::shortcut::gruvo_keys {
namespace gk = ::gruvo_keys;
namespace {

constexpr auto kCommandWait = std::chrono::milliseconds(10);

// Returns a view into the caller's text, which must outlive it. For "  f5 " begin is 2 and the
// last non-blank is 3, so the length is 3 - 2 + 1 = 2.
std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto begin = s.find_first_not_of(blanks);
    // For blank input substr would otherwise be given npos as its start and throw.
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

std::string hotkey_debug(const gk::Hotkey& hotkey) {
    return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", gk::to_string(hotkey.modifiers),
                       hotkey.key ? fmt::format("Some({})", gk::to_string(*hotkey.key)) : std::string("None"));
}

bool eligible_outside_dictation(const settings::AppSettings& settings, const std::string& id,
                                const settings::ShortcutBinding& binding) {
    // Cancel is registered and removed by the cancel functions further down, so initialisation
    // must not take that key for good.
    if (id == "cancel") return false;
    if (!settings.post_process_enabled && (id == "transcribe_with_post_process" || id == "transcribe_with_post_process_2"))
        return false;
    return !binding.current_binding.empty() && binding.shortcut_type != settings::ShortcutType::None;
}

gk::ListenerFactory manager_listener_factory(shell::AppHandle& app) {
    if (auto backend = app.try_state<GruvoKeysBackend>(); backend && backend->manager_listener)
        return backend->manager_listener;
    // An empty factory, also the result when a backend supplies only a capture listener, leaves
    // the choice of listener to the manager.
    return {};
}

// The manager thread's own state: the hotkey manager and the two maps between binding ids and
// hotkey ids.
class ManagerLoop {
public:
    ManagerLoop(shell::AppHandle& app, std::unique_ptr<gk::HotkeyManager> manager)
        : app_(app), manager_(std::move(manager)) {}

    // Events are drained before each wait, so an event already received is routed under the ids
    // that held before the next command changes them. A timeout or a wake-up merely starts the
    // next round, while a shutdown command or a closed channel ends the loop.
    void run(CommandChannel::Receiver& commands) {
        while (true) {
            drain_events();
            std::optional<GruvoKeysCommand> command;
            const auto status = commands.recv_timeout(kCommandWait, command);
            if (status == gk::RecvStatus::Timeout || status == gk::RecvStatus::Woken) continue;
            if (status == gk::RecvStatus::Disconnected) {
                log::info(kLogTarget, "Command channel disconnected, shutting down");
                return;
            }
            if (std::holds_alternative<ShutdownCommand>(*command)) {
                log::info(kLogTarget, "gruvo-keys manager thread shutting down");
                return;
            }
            if (auto* reg = std::get_if<RegisterCommand>(&*command)) reg->response->set_value(register_binding(*reg));
            else if (auto* unreg = std::get_if<UnregisterCommand>(&*command))
                unreg->response->set_value(unregister_binding(unreg->binding_id));
        }
    }

private:
    void drain_events() {
        while (auto event = manager_->try_recv()) {
            auto it = id_to_binding_.find(event->id);
            // An event can outlive its hotkey: it may have been queued before the registration was
            // removed, and then there is no binding to route it to.
            if (it == id_to_binding_.end()) continue;
            const auto& [binding_id, hotkey_text] = it->second;
            const bool pressed = event->state == gk::HotkeyState::Pressed;
            log::debug(kLogTarget, "gruvo-keys event: binding={}, hotkey={}, state={}", binding_id, hotkey_text,
                       pressed ? "Pressed" : "Released");
            // Copies: the router may run for long, and nothing here changes meanwhile anyway.
            const std::string id = binding_id, text = hotkey_text;
            // The router runs on this thread, so queued commands wait until the called action
            // returns.
            handle_shortcut_event(app_, id, text, pressed);
        }
    }

    // Parsing and the Fn check come before any change, so a text refused there leaves the
    // binding's earlier hotkey working.
    Status register_binding(const RegisterCommand& command) {
        auto hotkey = gk::parse_hotkey(command.hotkey_string);
        if (!hotkey)
            return err(fmt::format("Failed to parse hotkey '{}': {}", command.hotkey_string, hotkey.error().message()));
        // It would be registered and never fire.
        if (hotkey.value().modifiers.contains(gk::Modifiers::FN))
            return err(fmt::format("Failed to register hotkey: {}", kFnUnsupported));
        // A binding registered anew replaces its earlier hotkey: a leftover would fire forever.
        if (auto previous = binding_to_id_.find(command.binding_id); previous != binding_to_id_.end()) {
            if (auto removed = manager_->unregister(previous->second); !removed)
                return err(fmt::format("Failed to register hotkey: {}", removed.error().message()));
            // Erased first because the id is read through the iterator that the next line
            // invalidates.
            id_to_binding_.erase(previous->second);
            binding_to_id_.erase(previous);
        }
        auto id = manager_->register_hotkey(hotkey.value());
        if (!id) return err(fmt::format("Failed to register hotkey: {}", id.error().message()));
        binding_to_id_[command.binding_id] = id.value();
        id_to_binding_[id.value()] = {command.binding_id, command.hotkey_string};
        log::debug(kLogTarget, "Registered gruvo-keys shortcut: {} -> {}", command.binding_id,
                   hotkey_debug(hotkey.value()));
        return {};
    }

    Status unregister_binding(const std::string& binding_id) {
        auto it = binding_to_id_.find(binding_id);
        // Removing a binding that holds no hotkey counts as success, so callers need not know
        // whether it was registered.
        if (it == binding_to_id_.end()) return {};
        const gk::HotkeyId id = it->second;
        binding_to_id_.erase(it);
        if (auto removed = manager_->unregister(id); !removed)
            return err(fmt::format("Failed to unregister hotkey: {}", removed.error().message()));
        id_to_binding_.erase(id);
        log::debug(kLogTarget, "Unregistered gruvo-keys shortcut: {}", binding_id);
        return {};
    }

    shell::AppHandle& app_;
    std::unique_ptr<gk::HotkeyManager> manager_;
    std::map<std::string, gk::HotkeyId> binding_to_id_;
    std::map<gk::HotkeyId, std::pair<std::string, std::string>> id_to_binding_;
};

// Fulfils `started` once, with the error or with success, because initialisation blocks on it. The
// manager is created, used and destroyed on this thread.
void run_gruvo_keys_manager(shell::AppHandle& app, CommandChannel::Receiver commands, gk::ListenerFactory factory,
                            std::promise<Status> started) {
    log::info(kLogTarget, "gruvo-keys manager thread started");
    auto manager = gk::HotkeyManager::create({std::move(factory), commands.waker()});
    if (!manager) {
        const std::string message = manager.error().message();
        log::error(kLogTarget, "Failed to create HotkeyManager: {}", message);
        // Requests that still arrive find the channel closed.
        commands.reset();
        started.set_value(err(message));
        return;
    }
    started.set_value({});
    {
        ManagerLoop loop(app, std::move(manager.value()));
        loop.run(commands);
        log::info(kLogTarget, "gruvo-keys manager thread stopped");
    }
    // Requests still queued are dropped unanswered here: their requesters learn it at once.
    commands.reset();
}

// Must not be called on the manager thread: the answer is produced there, so the wait would never
// end.
Status request(GruvoKeysState& state, GruvoKeysCommand command, std::shared_ptr<Reply> reply,
               const char* send_failure, const char* receive_failure) {
    auto answer = reply->get_future();
    {
        // Held for the send alone, so other threads can queue requests while this one waits. Each
        // request has its own promise, which keeps the answers apart.
        std::lock_guard lock(state.command_sender_mutex);
        if (!state.command_sender.send(std::move(command))) return err(send_failure);
    }
    reply.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return err(receive_failure);
    }
}

}  // namespace

GruvoKeysState::GruvoKeysState(CommandChannel::Sender sender, std::thread thread)
    : command_sender(std::move(sender)), manager_thread(std::move(thread)) {}

GruvoKeysState::~GruvoKeysState() { shutdown(); }

// Can be called again, as the destructor does: both threads are moved out under their locks, so a
// second call finds nothing to join. The capture thread is joined after its lock is released,
// because the loop takes recording_running_mutex itself and could otherwise never finish.
void GruvoKeysState::shutdown() {
    std::thread capture;
    {
        std::lock_guard lock(recording_running_mutex);
        // Cleared under the mutex of the loop's idle wait, so the loop cannot test the flag and
        // then miss the notification.
        recording_running->store(false);
        capture = std::move(capture_thread);
    }
    is_recording.store(false);
    capture_wake.notify_all();
    if (capture.joinable()) {
        if (capture.get_id() == std::this_thread::get_id()) capture.detach();
        else capture.join();
    }
    {
        std::lock_guard lock(command_sender_mutex);
        (void)command_sender.send(ShutdownCommand{});
    }
    std::thread thread;
    {
        std::lock_guard lock(manager_thread_mutex);
        thread = std::move(manager_thread);
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

// Only the emptiness test uses the trimmed text; the parser receives the binding as given.
Status validate_gruvo_keys_shortcut(std::string_view binding) {
    if (trim(binding).empty()) return err("Shortcut cannot be empty");
    auto parsed = gk::parse_hotkey(binding);
    if (!parsed) return err(fmt::format("Invalid shortcut for GruvoKeys: {}", parsed.error().message()));
    if (parsed.value().modifiers.contains(gk::Modifiers::FN))
        return err(fmt::format("Invalid shortcut for GruvoKeys: {}", kFnUnsupported));
    return {};
}

Status init_gruvo_keys_shortcuts(shell::AppHandle& app) {
    auto [sender, receiver] = CommandChannel::make();
    std::promise<Status> started;
    auto start_result = started.get_future();
    std::thread thread;
    try {
        thread = std::thread(run_gruvo_keys_manager, std::ref(app), std::move(receiver), manager_listener_factory(app),
                             std::move(started));
    } catch (const std::system_error& e) {
        const std::string message = fmt::format("Failed to start the gruvo-keys manager thread: {}", e.what());
        log::error(kLogTarget, "{}", message);
        return err(message);
    }
    // The state takes over the thread before the start result is looked at. On failure its
    // destructor can then join the thread; destroying a std::thread that is still joinable would
    // terminate the program.
    auto state = std::make_shared<GruvoKeysState>(std::move(sender), std::move(thread));
    if (auto outcome = start_result.get(); !outcome) {
        state.reset();  // joins the ended thread
        return outcome;
    }

    const auto settings = settings::load_or_create_app_settings(app);
    for (const auto& [id, binding] : settings.bindings) {
        if (!eligible_outside_dictation(settings, id, binding)) continue;
        // A binding that cannot be registered is logged and skipped, so one bad entry in the
        // settings does not cost the user the other shortcuts, and initialisation still succeeds.
        if (auto registered = register_gruvo_keys_shortcut(*state, binding); !registered)
            log::error(kLogTarget, "Failed to register gruvo-keys shortcut {} during init: {}", id, registered.error());
    }
    // A state registered meanwhile stays in force; this one (and its thread) ends here.
    app.manage(std::move(state));
    log::info(kLogTarget, "gruvo-keys shortcuts initialized");
    return {};
}

Status register_gruvo_keys_shortcut(GruvoKeysState& state, const settings::ShortcutBinding& binding) {
    auto reply = std::make_shared<Reply>();
    return request(state, RegisterCommand{binding.id, binding.current_binding, reply}, reply,
                   "Failed to send register command", "Failed to receive register response");
}

Status unregister_gruvo_keys_shortcut(GruvoKeysState& state, const std::string& binding_id) {
    auto reply = std::make_shared<Reply>();
    return request(state, UnregisterCommand{binding_id, reply}, reply, "Failed to send unregister command",
                   "Failed to receive unregister response");
}

void register_cancel_shortcut(shell::AppHandle& app) {
    const auto bindings = settings::get_settings(app).bindings;
    const auto cancel = bindings.find("cancel");
    auto state = app.try_state<GruvoKeysState>();
    if (cancel == bindings.end() || !state) return;
    if (auto registered = register_gruvo_keys_shortcut(*state, cancel->second); !registered)
        log::error(kLogTarget, "Failed to register cancel shortcut: {}", registered.error());
}

// Removal goes by binding id, so it also works when the key text in the settings has changed since
// the cancel shortcut was registered.
void unregister_cancel_shortcut(shell::AppHandle& app) {
    const auto bindings = settings::get_settings(app).bindings;
    const auto cancel = bindings.find("cancel");
    auto state = app.try_state<GruvoKeysState>();
    if (cancel == bindings.end() || !state) return;
    (void)unregister_gruvo_keys_shortcut(*state, cancel->second.id);
}

void cancel_binding_change(shell::AppHandle& app, actions::CancelBindingChange change) {
    // The stored choice picks this task; while the shell implementation stands in, it holds the
    // cancel binding too.
    if (active_implementation(app) != settings::KeyboardImplementation::GruvoKeys) {
        shell_impl::cancel_binding_change(app, change);
        return;
    }
    if (change == actions::CancelBindingChange::Register) register_cancel_shortcut(app);
    else unregister_cancel_shortcut(app);
}

gk::GkResult<std::unique_ptr<gk::KeyEventSource>> create_capture_listener(shell::AppHandle& app) {
    // A backend that leaves capture_listener empty is treated like no backend at all, and the
    // library's listener is created instead.
    if (auto backend = app.try_state<GruvoKeysBackend>(); backend && backend->capture_listener)
        return backend->capture_listener();
    auto listener = gk::KeyboardListener::create();
    if (!listener) return err(std::move(listener.error()));
    return std::unique_ptr<gk::KeyEventSource>(std::move(listener.value()));
}

}  // namespace sorvi::shortcut::gruvo_keys
