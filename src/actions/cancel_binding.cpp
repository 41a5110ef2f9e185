#include "actions/cancel_binding.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "actions/shortcut_action.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

namespace {

// Managed state: the change waiting to run and whether a worker is applying changes now.
struct CancelBindingQueue {
    struct Change {
        CancelBindingTask task;
        CancelBindingChange change;
    };

    std::mutex mutex;
    std::optional<Change> pending;
    bool draining = false;

    void drain(shell::AppHandle& app) {
        for (;;) {
            Change next;
            {
                std::lock_guard lock(mutex);
                if (!pending) {
                    draining = false;
                    return;
                }
                next = std::move(*pending);
                pending.reset();
            }
            next.task(app, next.change);
        }
    }
};

std::shared_ptr<CancelBindingQueue> queue_of(shell::AppHandle& app) {
    if (auto queue = app.try_state<CancelBindingQueue>()) return queue;
    // First use: a racing thread may register its own first; the managed one wins for both.
    app.manage(std::make_shared<CancelBindingQueue>());
    if (auto queue = app.try_state<CancelBindingQueue>()) return queue;
    return std::make_shared<CancelBindingQueue>();  // the shell is releasing its state: ending anyway
}

}  // namespace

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
    auto queue = queue_of(app);
    {
        std::lock_guard lock(queue->mutex);
        queue->pending = CancelBindingQueue::Change{std::move(task), change};
        if (queue->draining) return;  // the worker applying changes takes this one next
        queue->draining = true;
    }
    app.spawn([&app, queue] { queue->drain(app); });
}

}  // namespace sorvi::actions
