/*
 * Keeps shortcut registrations in a map keyed by shortcut id and answers the layer's calls from
 * it. A test arms a failure, the next matching call uses it up, and fire plays the key event by
 * running the stored handler on the caller's thread. The map, the armed failures and the counters
 * share one mutex, which is released before a handler runs.
 */
#include "platform/scripted_global_shortcuts.hpp"

#include <algorithm>

namespace sorvi::platform {

bool ScriptedGlobalShortcuts::is_registered(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    return registrations_.count(shortcut.id) > 0;
}

Status ScriptedGlobalShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    ++register_calls_;
    // The armed failure is checked before the map, so it answers even a duplicate registration and
    // leaves the map untouched. The reset makes it a one-shot: moving the text out alone would
    // leave the optional engaged.
    if (register_failure_) {
        auto error = std::move(*register_failure_);
        register_failure_.reset();
        return err(std::move(error));
    }
    // Only the id is compared; on a duplicate the first handler stays in place.
    if (registrations_.count(shortcut.id)) return err("this key combination is already registered");
    registrations_.emplace(shortcut.id, std::make_pair(shortcut, std::move(handler)));
    return {};
}

Status ScriptedGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    ++unregister_calls_;
    if (unregister_failure_) {
        auto error = std::move(*unregister_failure_);
        unregister_failure_.reset();
        return err(std::move(error));
    }
    if (registrations_.erase(shortcut.id) == 0) return err("this key combination is not registered");
    return {};
}

void ScriptedGlobalShortcuts::fail_next_register(std::string error) {
    std::lock_guard lock(mutex_);
    // Failures do not queue: arming again before the next call replaces the text.
    register_failure_ = std::move(error);
}

void ScriptedGlobalShortcuts::fail_next_unregister(std::string error) {
    std::lock_guard lock(mutex_);
    unregister_failure_ = std::move(error);
}

bool ScriptedGlobalShortcuts::fire(const Shortcut& shortcut, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(shortcut.id);
        if (it == registrations_.end()) return false;
        // Copied rather than referenced, so the handler survives its own removal from the map
        // while it runs.
        handler = it->second.second;
    }
    // Outside the lock: a handler may register or remove shortcuts itself.
    handler(shortcut, state);
    return true;
}

bool ScriptedGlobalShortcuts::fire(std::string_view text, ShortcutState state) {
    auto shortcut = parse_shortcut(text);
    return shortcut.ok() && fire(*shortcut, state);
}

std::vector<std::string> ScriptedGlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, entry] : registrations_) out.push_back(shortcut_text(entry.first));
    // The map iterates by numeric id, so text order needs its own sort.
    std::sort(out.begin(), out.end());
    return out;
}

int ScriptedGlobalShortcuts::register_calls() const {
    std::lock_guard lock(mutex_);
    return register_calls_;
}

int ScriptedGlobalShortcuts::unregister_calls() const {
    std::lock_guard lock(mutex_);
    return unregister_calls_;
}

}  // namespace sorvi::platform
