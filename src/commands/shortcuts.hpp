#pragma once
// The binding and shortcut commands of the event-tap work: change and reset a binding, suspend
// and resume one, set the shortcuts up once, switch the keyboard implementation at run time, and
// capture keys for a new binding. Each waits for the hotkey manager's thread when the event-tap
// implementation is active, so each runs on the async runtime, never on the main thread.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

// The reply of the binding-editing commands: "success", "binding", "error" in this order.
struct BindingResponse {
    bool success = false;
    std::optional<settings::ShortcutBinding> binding;
    std::optional<std::string> error;

    bool operator==(const BindingResponse&) const = default;
};
void to_json(nlohmann::json& out, const BindingResponse& response);
void to_json(nlohmann::ordered_json& out, const BindingResponse& response);

// The reply of an implementation switch: "success", "reset_bindings" in this order.
struct ImplementationChangeResult {
    bool success = true;
    // Bindings put back to their defaults because the new implementation refuses their text.
    std::vector<std::string> reset_bindings;

    bool operator==(const ImplementationChangeResult&) const = default;
};
void to_json(nlohmann::json& out, const ImplementationChangeResult& result);
void to_json(nlohmann::ordered_json& out, const ImplementationChangeResult& result);

}  // namespace sorvi::commands

template <>
struct sorvi::commands::TypeName<sorvi::commands::BindingResponse> {
    static std::string text() { return "BindingResponse"; }
};
template <>
struct sorvi::commands::TypeName<sorvi::commands::ImplementationChangeResult> {
    static std::string text() { return "ImplementationChangeResult"; }
};

namespace sorvi::commands {

inline constexpr const char* kKeyCaptureEvent = "gruvo-keys-event";

Result<BindingResponse> change_binding(shell::AppHandle& app, std::string id, std::string binding);
// Fails with "Binding '{}' not found" for an id the settings do not hold.
Result<BindingResponse> reset_binding(shell::AppHandle& app, std::string id);
Result<void> suspend_binding(shell::AppHandle& app, std::string id);
Result<void> resume_binding(shell::AppHandle& app, std::string id);
// Once per process; falls back to the shell implementation (and saves that) when the event-tap
// one cannot start.
void initialize_shortcuts(shell::AppHandle& app);
Result<ImplementationChangeResult> change_keyboard_implementation_setting(shell::AppHandle& app,
                                                                         std::string implementation);
Result<void> start_gruvo_keys_recording(shell::AppHandle& app, std::string binding_id);
Result<void> stop_gruvo_keys_recording(shell::AppHandle& app);

}  // namespace sorvi::commands
