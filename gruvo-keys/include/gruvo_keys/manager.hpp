#pragma once
// The upper half of the hotkey library: hotkeys registered under ids, and a stream of pressed and
// released events for them. It owns a key-event source (normally a KeyboardListener over the
// manager's blocking set) and a processing thread that turns raw key events into hotkey events.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gruvo_keys/channel.hpp"
#include "gruvo_keys/hotkey.hpp"
#include "gruvo_keys/listener.hpp"

namespace gruvo_keys {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
    HotkeyId id;
    HotkeyState state;
    bool operator==(const HotkeyEvent&) const = default;
};

// Builds the manager's event source over its blocking set.
using ListenerFactory =
    std::function<GkResult<std::unique_ptr<KeyEventSource>>(std::shared_ptr<BlockingHotkeys> blocking)>;

struct ManagerOptions {
    // Empty: a KeyboardListener with default options.
    ListenerFactory listener_factory;
    // Called on the processing thread after hotkey events were queued, so an owner waiting on
    // something else can drain them at once.
    std::function<void()> on_event;
};

class HotkeyManager {
public:
    // The listener's failure comes back unchanged and nothing else is started.
    static GkResult<std::unique_ptr<HotkeyManager>> create(ManagerOptions options = {});
    // Stops the processing thread and, with it, the listener.
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Refuses a hotkey with exactly the same modifier bits and key as a registered one.
    GkResult<HotkeyId> register_hotkey(const Hotkey& hotkey);
    GkResult<void> unregister(HotkeyId id);
    std::optional<HotkeyEvent> try_recv();

private:
    struct State {
        std::mutex mutex;
        std::map<HotkeyId, Hotkey> registrations;
        std::set<HotkeyId> pressed;
        std::uint32_t next_id = 0;
    };

    HotkeyManager() = default;
    static void run_processor(std::unique_ptr<KeyEventSource> source, Channel<HotkeyEvent>::Sender events,
                              std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> running,
                              std::function<void()> on_event);

    Channel<HotkeyEvent>::Receiver events_;
    std::shared_ptr<State> state_;
    std::shared_ptr<BlockingHotkeys> blocking_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::thread processor_;
};

// The raw-event rules of the processing thread, for one event against the registrations: which
// ids become pressed (not already pressed) and which held ones are released.
void process_key_event(const KeyEvent& event, const std::map<HotkeyId, Hotkey>& registrations,
                       std::set<HotkeyId>& pressed, std::vector<HotkeyEvent>& out);

}  // namespace gruvo_keys
