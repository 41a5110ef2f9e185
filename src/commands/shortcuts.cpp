/*
 * Answers the window's binding commands by looking up the stored binding and passing it to the
 * shortcut module, and turns the replies into JSON. Changing and resetting share one path, so a
 * default is applied just as a newly entered binding is. Suspending and resuming only unregister
 * and register what is stored, without editing the record here. An unknown id is an error for a
 * reset but a success for suspend and resume.
 */
#include "commands/shortcuts.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/serialization.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/key_capture.hpp"
#include "shortcut/registration.hpp"
#include "shortcut/setup.hpp"

namespace sorvi::commands {
namespace {

// One body serves both JSON types. The ordered type keeps the order of the assignments below, so
// moving a line changes the reply; the plain type sorts its keys.
template <typename J>
J response_json(const BindingResponse& r) {
    J out = J::object();
    out["success"] = r.success;
    // An absent optional becomes null, so the key is present in each reply and the reader need not
    // test for it.
    out["binding"] = r.binding ? J(settings::to_frontend_json(*r.binding)) : J();
    out["error"] = r.error ? J(*r.error) : J();
    return out;
}

template <typename J>
J change_json(const ImplementationChangeResult& r) {
    J out = J::object();
    out["success"] = r.success;
    out["reset_bindings"] = r.reset_bindings;
    return out;
}

}  // namespace

void to_json(nlohmann::json& out, const BindingResponse& response) { out = response_json<nlohmann::json>(response); }
void to_json(nlohmann::ordered_json& out, const BindingResponse& response) {
    out = response_json<nlohmann::ordered_json>(response);
}
void to_json(nlohmann::json& out, const ImplementationChangeResult& result) { out = change_json<nlohmann::json>(result); }
void to_json(nlohmann::ordered_json& out, const ImplementationChangeResult& result) {
    out = change_json<nlohmann::ordered_json>(result);
}

Result<BindingResponse> change_binding(shell::AppHandle& app, std::string id, std::string binding) {
    return shortcut::change_binding(app, id, binding);
}

Result<BindingResponse> reset_binding(shell::AppHandle& app, std::string id) {
    // The local map must outlive `it`, which points into it until the call below is done.
    const auto bindings = settings::get_bindings(app);
    auto it = bindings.find(id);
    if (it == bindings.end()) return err(fmt::format("Binding '{}' not found", id));
    return shortcut::change_binding(app, id, it->second.default_binding);
}

Result<void> suspend_binding(shell::AppHandle& app, std::string id) {
    const auto bindings = settings::get_bindings(app);
    auto it = bindings.find(id);
    // With no such binding there is nothing to switch off, so the command succeeds without doing
    // anything.
    if (it == bindings.end()) return {};
    if (auto removed = shortcut::unregister_shortcut(app, it->second); !removed) {
        // The id is added only in the log; the caller gets the bare error.
        log::error(shortcut::kLogTarget, "suspend_binding error for id '{}': {}", id, removed.error());
        return err(removed.error());
    }
    return {};
}

Result<void> resume_binding(shell::AppHandle& app, std::string id) {
    // Looked up afresh, so a binding edited since it was suspended is registered in its new form.
    const auto bindings = settings::get_bindings(app);
    auto it = bindings.find(id);
    if (it == bindings.end()) return {};
    if (auto registered = shortcut::register_shortcut(app, it->second); !registered) {
        log::error(shortcut::kLogTarget, "resume_binding error for id '{}': {}", id, registered.error());
        return err(registered.error());
    }
    return {};
}

void initialize_shortcuts(shell::AppHandle& app) { shortcut::initialize_shortcuts(app); }

Result<ImplementationChangeResult> change_keyboard_implementation_setting(shell::AppHandle& app,
                                                                         std::string implementation) {
    auto reset = shortcut::change_keyboard_implementation(app, implementation);
    if (!reset) return err(std::move(reset.error()));
    // `success` is true in each reply built here; a failed switch travels as the error above.
    return ImplementationChangeResult{true, std::move(reset.value())};
}

Result<void> start_gruvo_keys_recording(shell::AppHandle& app, std::string binding_id) {
    return shortcut::gruvo_keys::start_key_capture(app, binding_id);
}

Result<void> stop_gruvo_keys_recording(shell::AppHandle& app) { return shortcut::gruvo_keys::stop_key_capture(app); }

}  // namespace sorvi::commands
