/*
 * Sends key events to the main window while a new shortcut is being recorded. Start creates a
 * listener, gives the capture a fresh running flag and launches a loop thread, which polls the
 * listener and emits a JSON payload for an event it reads. The capture ends through stop, through
 * the state's shutdown, or by itself when the window loses focus or visibility. The flag and the
 * thread are guarded by recording_running_mutex, the listener and the binding id by mutexes of
 * their own.
 */
#include "shortcut/key_capture.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/registration.hpp"

namespace sorvi::shortcut::gruvo_keys {
namespace gk = ::gruvo_keys;
namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(10);
constexpr const char* kKeyCaptureEvent = "gruvo-keys-event";
constexpr const char* kNotFocused = "Key capture needs the settings window to have the keyboard focus";

struct Pair {
    const char* word;
    gk::Modifiers left;
    gk::Modifiers right;
};
// Table order is output order: ctrl, option, shift, command, whatever order the keys were pressed
// in.
constexpr Pair kPairs[] = {
    {"ctrl", gk::Modifiers::CTRL_LEFT, gk::Modifiers::CTRL_RIGHT},
    {"option", gk::Modifiers::OPT_LEFT, gk::Modifiers::OPT_RIGHT},
    {"shift", gk::Modifiers::SHIFT_LEFT, gk::Modifiers::SHIFT_RIGHT},
    {"command", gk::Modifiers::CMD_LEFT, gk::Modifiers::CMD_RIGHT},
};

std::string key_word(gk::Key key) { return gk::lower_case(gk::to_string(key)); }

bool main_window_focused(shell::AppHandle& app) {
    auto window = app.get_window(sorvi::app::kMainWindowLabel);
    return window && window->is_visible() && window->is_focused();
}

Status check_active(shell::AppHandle& app) {
    if (active_implementation(app) != settings::KeyboardImplementation::GruvoKeys)
        return err("gruvo-keys is not the active keyboard implementation");
    return {};
}

// Drops this capture's listener and binding id, if the capture is still the current one.
void end_capture(GruvoKeysState& state, const std::shared_ptr<std::atomic<bool>>& flag) {
    {
        std::lock_guard lock(state.recording_running_mutex);
        // The pointer comparison tells captures apart, since each start makes a new flag; a loop
        // that was already stopped or replaced leaves the state alone.
        if (state.recording_running != flag || !flag->load()) return;
        flag->store(false);
        state.is_recording.store(false);
    }
    std::unique_ptr<gk::KeyEventSource> listener;
    {
        std::lock_guard lock(state.recording_listener_mutex);
        listener = std::move(state.recording_listener);
    }
    std::lock_guard lock(state.recording_binding_id_mutex);
    state.recording_binding_id.reset();
}

void run_key_recording_loop(shell::AppHandle& app, GruvoKeysState& state, std::shared_ptr<std::atomic<bool>> running) {
    while (running->load()) {
        // Capture lasts while the window it feeds has the focus: keys typed into any other
        // application are not the settings window's to see, and a hidden window could never
        // stop it.
        if (!main_window_focused(app)) {
            end_capture(state, running);
            break;
        }
        std::optional<gk::KeyEvent> event;
        {
            std::lock_guard lock(state.recording_listener_mutex);
            // Checked under the lock: a later capture's listener is never read by this loop.
            if (!running->load()) break;
            if (state.recording_listener) event = state.recording_listener->try_recv();
        }
        if (!event) {
            std::unique_lock lock(state.recording_running_mutex);
            // The flag is tested under the mutex that stop holds while clearing it, so a stop ends
            // the wait at once. Otherwise the listener is polled again after 10 ms.
            state.capture_wake.wait_for(lock, kIdleWait, [&] { return !running->load(); });
            continue;
        }
        if (auto sent = app.emit_to(sorvi::app::kMainWindowLabel, kKeyCaptureEvent, key_capture_payload(*event)); !sent)
            log::error(kLogTarget, "Failed to emit key event: {}", sent.error());
    }
    log::debug(kLogTarget, "Recording loop ended");
}

}  // namespace

// A side is named only when it is held alone: both ctrl keys with the left shift give
// "ctrl+shift_left", followed by the key's word if there is a key. An event with neither modifiers
// nor key gives an empty string.
std::string binding_form(const gk::KeyEvent& event) {
    std::vector<std::string> parts;
    for (const auto& pair : kPairs) {
        const bool left = event.modifiers.contains(pair.left), right = event.modifiers.contains(pair.right);
        if (left && right) parts.emplace_back(pair.word);
        else if (left) parts.push_back(std::string(pair.word) + "_left");
        else if (right) parts.push_back(std::string(pair.word) + "_right");
    }
    if (event.modifiers.contains(gk::Modifiers::FN)) parts.emplace_back("fn");
    if (event.key) parts.push_back(key_word(*event.key));
    return fmt::format("{}", fmt::join(parts, "+"));
}

// The modifiers list drops the side, so a left ctrl appears as "ctrl" there but as "ctrl_left" in
// hotkey_string.
nlohmann::ordered_json key_capture_payload(const gk::KeyEvent& event) {
    auto modifiers = nlohmann::ordered_json::array();
    for (const auto& pair : kPairs)
        if (event.modifiers.intersects(pair.left | pair.right)) modifiers.push_back(pair.word);
    if (event.modifiers.contains(gk::Modifiers::FN)) modifiers.push_back("fn");
    nlohmann::ordered_json out;
    out["modifiers"] = std::move(modifiers);
    // Stays null for an event that has modifiers but no key.
    out["key"] = event.key ? nlohmann::ordered_json(key_word(*event.key)) : nlohmann::ordered_json();
    out["is_key_down"] = event.is_key_down;
    out["hotkey_string"] = binding_form(event);
    return out;
}

Status start_key_capture(shell::AppHandle& app, const std::string& binding_id) {
    if (auto active = check_active(app); !active) return active;
    auto state = app.try_state<GruvoKeysState>();
    if (!state) return err("GruvoKeysState not initialized");
    // An early way out before a listener is created; the check that decides is made under the lock
    // below.
    if (state->is_recording.load()) return err("Already recording");
    if (!main_window_focused(app)) return err(kNotFocused);
    auto listener = create_capture_listener(app);
    if (!listener) return err(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));

    std::unique_lock lock(state->recording_running_mutex);
    // Checked again: another start may have won while the listener was being created.
    if (state->is_recording.load()) return err("Already recording");
    // A loop that ended itself on lost focus leaves its finished thread here. It must be joined
    // first, since assigning to a joinable std::thread terminates the program.
    std::thread previous = std::move(state->capture_thread);
    if (previous.joinable()) {
        // A stopped loop ends within one idle wait; it needs the lock to notice.
        lock.unlock();
        state->capture_wake.notify_all();
        previous.join();
        lock.lock();
        // The lock was released for the join, so another start may have got in meanwhile.
        if (state->is_recording.load()) return err("Already recording");
    }
    {
        std::lock_guard listener_lock(state->recording_listener_mutex);
        state->recording_listener = std::move(listener.value());
    }
    {
        std::lock_guard id_lock(state->recording_binding_id_mutex);
        state->recording_binding_id = binding_id;
    }
    auto running = std::make_shared<std::atomic<bool>>(true);
    state->recording_running = running;
    state->is_recording.store(true);
    // Started last, so the loop finds its listener and flag already in place.
    state->capture_thread = std::thread(run_key_recording_loop, std::ref(app), std::ref(*state), running);
    log::debug(kLogTarget, "Started gruvo-keys recording mode");
    return {};
}

// Succeeds as well when nothing is being captured. The flag is cleared before the listener is
// taken, so the loop reads no further event once it next checks the flag.
Status stop_key_capture(shell::AppHandle& app) {
    if (auto active = check_active(app); !active) return active;
    auto state = app.try_state<GruvoKeysState>();
    if (!state) return err("GruvoKeysState not initialized");
    std::thread loop;
    {
        std::lock_guard lock(state->recording_running_mutex);
        state->is_recording.store(false);
        state->recording_running->store(false);
        loop = std::move(state->capture_thread);
    }
    state->capture_wake.notify_all();
    std::unique_ptr<gk::KeyEventSource> listener;
    {
        std::lock_guard lock(state->recording_listener_mutex);
        listener = std::move(state->recording_listener);
    }
    {
        std::lock_guard lock(state->recording_binding_id_mutex);
        state->recording_binding_id.reset();
    }
    // No event of this capture arrives once stop has answered.
    if (loop.joinable()) {
        // A stop that runs on the loop's own thread cannot join it, as std::thread would throw, so
        // the thread is left to finish alone.
        if (loop.get_id() == std::this_thread::get_id()) loop.detach();
        else loop.join();
    }
    listener.reset();
    log::debug(kLogTarget, "Stopped gruvo-keys recording mode");
    return {};
}

}  // namespace sorvi::shortcut::gruvo_keys
