/*
 * Turns raw key events into Pressed and Released events for registered hotkeys. A processor thread
 * owns the key source, matches each event against the registrations and sends the results down a
 * channel that try_recv reads. Registrations and the pressed set sit behind one mutex shared by
 * that thread and the callers. Registering or unregistering also updates the blocking set handed
 * to the source, so matching and withholding follow the same list.
 */
#include "gruvo_keys/manager.hpp"

#include <utility>
#include <vector>

namespace gruvo_keys {
namespace {
// Bounds each wait for an event, and so how soon an idle processor notices that running was
// cleared.
constexpr auto kProcessorSlice = std::chrono::milliseconds(100);
}

void process_key_event(const KeyEvent& event, const std::map<HotkeyId, Hotkey>& registrations,
                       std::set<HotkeyId>& pressed, std::vector<HotkeyEvent>& out) {
    if (event.is_key_down) {
        for (const auto& [id, hotkey] : registrations) {
            // Two empty keys compare equal, so a modifier-only hotkey matches events that carry no
            // key. The loop goes on after a match: one event can press several hotkeys.
            if (hotkey.key != event.key || !modifiers_match(hotkey.modifiers, event.modifiers)) continue;
            // Held keys and auto-repeat give one press.
            if (!pressed.insert(id).second) continue;
            out.push_back({id, HotkeyState::Pressed});
        }
        return;
    }
    for (auto it = pressed.begin(); it != pressed.end();) {
        auto reg = registrations.find(*it);
        bool released = false;
        if (reg != registrations.end()) {
            const Hotkey& hotkey = reg->second;
            // A modifier-only hotkey ends at the first release without a key. With a key, either
            // release ends it: for Ctrl+K, letting go of Ctrl first breaks the match and gives
            // Released, and the later release of K finds nothing pressed.
            if (!hotkey.key) released = !event.key;
            else if (event.key) released = *event.key == *hotkey.key;
            else released = !modifiers_match(hotkey.modifiers, event.modifiers);
        }
        if (released) {
            out.push_back({*it, HotkeyState::Released});
            it = pressed.erase(it);
        } else {
            ++it;
        }
    }
}

GkResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(ManagerOptions options) {
    auto blocking = std::make_shared<BlockingHotkeys>();
    GkResult<std::unique_ptr<KeyEventSource>> source =
        options.listener_factory ? options.listener_factory(blocking)
                                 : [&]() -> GkResult<std::unique_ptr<KeyEventSource>> {
        auto listener = KeyboardListener::create(blocking);
        if (!listener) return sorvi::err(std::move(listener.error()));
        return std::unique_ptr<KeyEventSource>(std::move(listener.value()));
    }();
    if (!source) return sorvi::err(std::move(source.error()));

    std::unique_ptr<HotkeyManager> manager(new HotkeyManager());
    auto [sender, receiver] = Channel<HotkeyEvent>::make();
    manager->events_ = std::move(receiver);
    manager->state_ = std::make_shared<State>();
    manager->blocking_ = std::move(blocking);
    manager->running_ = std::make_shared<std::atomic<bool>>(true);
    // The thread takes sole ownership of the source and shares the state and the running flag with
    // the manager.
    manager->processor_ = std::thread(&HotkeyManager::run_processor, std::move(source.value()), std::move(sender),
                                      manager->state_, manager->running_, std::move(options.on_event));
    return manager;
}

HotkeyManager::~HotkeyManager() {
    if (running_) running_->store(false);
    if (processor_.joinable()) processor_.join();
}

void HotkeyManager::run_processor(std::unique_ptr<KeyEventSource> source, Channel<HotkeyEvent>::Sender events,
                                  std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> running,
                                  std::function<void()> on_event) {
    std::vector<HotkeyEvent> queued;
    while (running->load()) {
        std::optional<KeyEvent> event;
        const auto status = source->recv_timeout(kProcessorSlice, event);
        if (status == RecvStatus::Disconnected) break;
        if (status != RecvStatus::Received) continue;
        queued.clear();
        bool receiver_gone = false;
        {
            std::lock_guard lock(state->mutex);
            process_key_event(*event, state->registrations, state->pressed, queued);
            for (const auto& e : queued)
                if (!events.send(e)) receiver_gone = true;
        }
        if (receiver_gone) break;
        // Called after the lock is released, so the callback may register or unregister hotkeys.
        // It runs once per key event, even when several hotkey events were queued.
        if (!queued.empty() && on_event) on_event();
    }
    // The source (and with it the listener's thread and grabs) ends here, on this thread.
    source.reset();
}

GkResult<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, existing] : state_->registrations)
        if (existing.modifiers == hotkey.modifiers && existing.key == hotkey.key)
            return sorvi::err(
                GruvoKeysError::hotkey_already_registered(to_string(hotkey) + " (id: " + debug_string(id) + ")"));
    // Ids count up and are not reused, so an event still queued for a removed hotkey can't be
    // mistaken for a newer one.
    const HotkeyId id{state_->next_id++};
    state_->registrations.emplace(id, hotkey);
    blocking_->insert(hotkey);
    return id;
}

GkResult<void> HotkeyManager::unregister(HotkeyId id) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->registrations.find(id);
    if (it == state_->registrations.end()) return sorvi::err(GruvoKeysError::hotkey_not_found(id));
    // Copied first, because erasing the entry invalidates the iterator and the blocking set is
    // keyed by the hotkey, not the id.
    const Hotkey removed = it->second;
    state_->registrations.erase(it);
    blocking_->erase(removed);
    return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() { return events_.try_recv(); }

}  // namespace gruvo_keys
