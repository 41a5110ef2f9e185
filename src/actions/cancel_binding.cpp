#include "actions/cancel_binding.hpp"

#include "actions/shortcut_action.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

void spawn_cancel_binding_change(shell::AppHandle& app, CancelBindingChange change) {
    const auto implementation = settings::get_settings(app).keyboard_implementation;
    CancelBindingTask task;
    if (auto hooks = app.try_state<CancelBindingHooks>())
        task = implementation == settings::KeyboardImplementation::GruvoKeys ? hooks->gruvo_keys : hooks->shell;
    if (!task) {
        log::debug(kLogTarget, "No shortcut implementation to {} the cancel binding",
                   change == CancelBindingChange::Register ? "register" : "unregister");
        return;
    }
    app.spawn([&app, task = std::move(task), change] { task(app, change); });
}

}  // namespace sorvi::actions
