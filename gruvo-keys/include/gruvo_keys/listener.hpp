#pragma once
// The lower half of the hotkey library: a stream of raw key events with the held modifiers
// (left and right apart), produced on a thread of the listener's own, which withholds from the
// focused application the events that complete a hotkey of a shared blocking set. The display
// system stays inside the implementation files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gruvo_keys/channel.hpp"
#include "gruvo_keys/hotkey.hpp"

namespace gruvo_keys {

struct KeyEvent {
    // Present only for a modifier key that went down or up: that key's single flag.
    std::optional<Modifiers> changed_modifier;
    // The physical modifier keys held after the event.
    Modifiers modifiers;
    bool is_key_down = false;
    // Absent for a modifier key and for a key that has no Key.
    std::optional<Key> key;

    bool operator==(const KeyEvent&) const = default;
};

// Whether the held modifiers satisfy a registered set: per pair, an unregistered pair must be
// up, a one-sided one needs its side (the other may be held too), a side-less one either side;
// FN must agree exactly.
bool modifiers_match(Modifiers registered, Modifiers current);

// The hotkeys whose completing events are withheld, shared by a manager and its listener. The
// generation grows with every change, so the listener's thread knows when to redo its grabs.
class BlockingHotkeys {
public:
    void insert(const Hotkey& hotkey);
    void erase(const Hotkey& hotkey);
    std::vector<Hotkey> snapshot() const;
    std::uint64_t generation() const { return generation_.load(); }
    // True when a hotkey in the set matches the held modifiers and has exactly this key.
    bool should_block(Modifiers current, std::optional<Key> key) const;
    // Called after every change (the listener wakes its thread with it).
    void set_on_change(std::function<void()> on_change);
    // The listener reports which generation its grabs follow; a caller can wait until the
    // grabs of a change are in place (no waiting happens on the listener's side).
    void mark_applied(std::uint64_t generation);
    bool wait_applied(std::uint64_t generation, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable applied_cv_;
    std::vector<Hotkey> hotkeys_;
    std::atomic<std::uint64_t> generation_{0};
    std::uint64_t applied_ = 0;
    std::function<void()> on_change_;
};

// What a hotkey manager reads: any stream of key events (the listener, or a test's script).
class KeyEventSource {
public:
    virtual ~KeyEventSource() = default;
    virtual std::optional<KeyEvent> try_recv() = 0;
    // Received, Timeout or Disconnected (the producing thread is gone).
    virtual RecvStatus recv_timeout(std::chrono::milliseconds timeout, std::optional<KeyEvent>& out) = 0;
};

struct ListenerOptions {
    // The X display to open; empty means $DISPLAY.
    std::string display;
    // Whether input may be observed and withheld at all. Empty: the display must offer XTest
    // and XInput 2.2.
    std::function<bool(const std::string& display)> accessibility_probe;
};

class KeyboardListener final : public KeyEventSource {
public:
    // Returns once the listening thread runs, or with the reason it could not start:
    // AccessibilityNotGranted (no thread is started) or EventTapCreation naming the failing step.
    static GkResult<std::unique_ptr<KeyboardListener>> create(std::shared_ptr<BlockingHotkeys> blocking = nullptr,
                                                              ListenerOptions options = {});
    // Stops the thread: every grab is released and the display connection closed.
    ~KeyboardListener() override;

    std::optional<KeyEvent> try_recv() override;
    RecvStatus recv_timeout(std::chrono::milliseconds timeout, std::optional<KeyEvent>& out) override;

    struct Impl;

private:
    explicit KeyboardListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The default probe: the display opens and offers XTest and XInput 2.2.
bool display_grants_accessibility(const std::string& display);

}  // namespace gruvo_keys
