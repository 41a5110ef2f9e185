#pragma once
// What a binding does when its shortcut fires: an action with a start and a stop. Actions hold
// no mutable state, are shared, and may be called from any thread; neither operation reports to
// its caller, each handles its own failures.
#include <memory>
#include <string>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

inline constexpr const char* kLogTarget = "sorvi_app_lib::actions";

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    virtual void start(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const = 0;
    virtual void stop(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const = 0;
};

using SharedAction = std::shared_ptr<const ShortcutAction>;

}  // namespace sorvi::actions
