#pragma once
// A test double of the global-shortcut layer: registrations live in memory, a test fires them
// on its own thread and can make the next registration or removal fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace sorvi::platform {

class ScriptedGlobalShortcuts final : public GlobalShortcuts {
public:
    bool is_registered(const Shortcut& shortcut) override;
    Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;

    // The next register_shortcut / unregister_shortcut fails with this text.
    void fail_next_register(std::string error);
    void fail_next_unregister(std::string error);

    // Calls the handler of a registered combination, as a key press or release would, on the
    // calling thread; false when nothing is registered for it.
    bool fire(const Shortcut& shortcut, ShortcutState state);
    // The same for a shortcut text; false when it does not parse or is not registered.
    bool fire(std::string_view text, ShortcutState state);

    // Text forms of the registered combinations, sorted.
    std::vector<std::string> registered() const;
    // How many register_shortcut and unregister_shortcut calls reached the layer.
    int register_calls() const;
    int unregister_calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::pair<Shortcut, ShortcutHandler>> registrations_;
    std::optional<std::string> register_failure_, unregister_failure_;
    int register_calls_ = 0, unregister_calls_ = 0;
};

}  // namespace sorvi::platform
