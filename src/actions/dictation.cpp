/*
 * Keeps one current dictation behind a mutex and runs tray and overlay changes under that same
 * mutex, so no start or cancel can slip between a check and the change it permits. A start
 * replaces the current dictation, later steps pass through if_current, and a cancel stops it
 * before freeing what it held. The callbacks run with the non-recursive lock held, so they must
 * not call back into the tracker.
 */
#include "actions/dictation.hpp"

#include "shell/app_shell.hpp"

namespace sorvi::actions {

void Dictation::hold_until_end(std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(resource));
}

void Dictation::end() {
    // Declared outside the inner scope, so the resources are destroyed after the lock is released.
    std::vector<std::shared_ptr<void>> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(held_);
    }
}

DictationHandle DictationTracker::begin(const std::function<void()>& show) {
    auto dictation = std::make_shared<Dictation>();
    std::lock_guard lock(mutex_);
    current_ = dictation;
    if (show) show();
    return dictation;
}

bool DictationTracker::if_current(const DictationHandle& dictation, const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    // A cancel leaves current_ in place, so identity alone would not stop a cancelled dictation.
    if (!dictation || dictation != current_ || dictation->cancelled()) return false;
    if (change) change();
    return true;
}

void DictationTracker::cancel(const std::function<void()>& reset) {
    DictationHandle cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled = current_;
        if (cancelled) cancelled->stop_.request_stop();
        if (reset) reset();
    }
    if (cancelled) cancelled->end();
}

DictationHandle DictationTracker::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<DictationTracker> dictation_tracker(shell::AppHandle& app) {
    if (auto tracker = app.try_state<DictationTracker>()) return tracker;
    // First use: a racing thread may register its own first; the managed one wins for both.
    app.manage(std::make_shared<DictationTracker>());
    if (auto tracker = app.try_state<DictationTracker>()) return tracker;
    return std::make_shared<DictationTracker>();  // the shell is releasing its state: ending anyway
}

bool awaiting_post_processing(shell::AppHandle& app) {
    auto tracker = app.try_state<DictationTracker>();
    auto current = tracker ? tracker->current() : nullptr;
    return current && current->post_processing() && !current->cancelled();
}

}  // namespace sorvi::actions
