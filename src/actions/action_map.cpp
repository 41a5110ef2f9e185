/*
 * Connects binding ids to the actions their shortcuts trigger and defines the two simple actions,
 * cancel and test. A lookup walks the shared entry list and returns a shared pointer, so the
 * action objects serve all callers and their start and stop are const.
 */
#include "actions/action_map.hpp"

#include "actions/cancel.hpp"
#include "actions/transcribe_action.hpp"
#include "log/log.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

// The binding id and shortcut are ignored: cancelling applies to the app's current operation,
// whichever key asked for it.
void CancelAction::start(shell::AppHandle& app, const std::string&, const std::string&) const {
    cancel_current_operation(app);
}

void CancelAction::stop(shell::AppHandle&, const std::string&, const std::string&) const {}

void TestAction::start(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const {
    log::info(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, app.config().product_name);
}

void TestAction::stop(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const {
    log::info(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, app.config().product_name);
}

const ActionEntries& ActionMap::entries() const {
    static const ActionEntries entries = [] {
        // Both plain ids point to this one object, so any state it held would be shared between
        // them; the post-processing pair works the same way.
        const SharedAction plain = std::make_shared<const TranscribeAction>(false);
        const SharedAction post_processing = std::make_shared<const TranscribeAction>(true);
        return ActionEntries{
            {"transcribe", plain},
            {"transcribe_2", plain},
            {"transcribe_with_post_process", post_processing},
            {"transcribe_with_post_process_2", post_processing},
            {"cancel", std::make_shared<const CancelAction>()},
            {"test", std::make_shared<const TestAction>()},
        };
    }();
    return entries;
}

SharedAction ActionMap::find(std::string_view binding_id) const {
    // Ids must match exactly and in full, and an unknown one gives a null pointer that callers
    // have to check.
    for (const auto& [id, action] : entries())
        if (id == binding_id) return action;
    return nullptr;
}

}  // namespace sorvi::actions
