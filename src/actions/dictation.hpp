#pragma once
// Which dictation is the current one. A dictation runs on several threads (its start and stop
// on the coordinator's, its task on a worker, its paste on the main thread), and the next one
// may start before the last has ended: the coordinator takes a new press once the task has
// queued the paste. So every step that changes what the user sees names its dictation and
// happens only while that dictation is still the current one and was not cancelled; the end of
// an earlier paste never hides the overlay of the recording that runs now.
//
//     auto dictation = dictation_tracker(app)->begin([&] { /* tray and overlay: recording */ });
//     ...
//     dictation_tracker(app)->if_current(dictation, [&] { reset_to_idle(app); });
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

// One dictation, from its start to the end of its task.
class Dictation {
public:
    // Raised by a cancel: its language-model request ends, and it pastes nothing.
    bool cancelled() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Whether its text is with a language model now (the cancel key still cancels it then).
    bool post_processing() const { return post_processing_.load(); }
    void set_post_processing(bool on) { post_processing_.store(on); }

    // Keeps `resource` (the transcription model's hold) until the dictation ends.
    void hold_until_end(std::shared_ptr<void> resource);
    // The dictation is over: what it held is let go. Later calls do nothing.
    void end();

private:
    friend class DictationTracker;
    std::stop_source stop_;
    std::atomic<bool> post_processing_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<void>> held_;
};

using DictationHandle = std::shared_ptr<Dictation>;

// Managed state. Changes of tray and overlay run under its lock, so a late change of an earlier
// dictation lands before a new dictation's first one, never after it. They only post work to
// the main thread and never wait for it, so the lock is never held for long.
class DictationTracker {
public:
    // A new dictation becomes the current one; `show` (its first tray and overlay state) runs
    // under the lock.
    DictationHandle begin(const std::function<void()>& show);
    // Runs `change` under the lock while `dictation` is the current one and not cancelled;
    // whether it ran.
    bool if_current(const DictationHandle& dictation, const std::function<void()>& change);
    // Cancels the current dictation (if any) and lets go of what it held; `reset` runs under the
    // lock either way.
    void cancel(const std::function<void()>& reset);
    // The dictation begun last; none before the first.
    DictationHandle current() const;

private:
    mutable std::mutex mutex_;
    DictationHandle current_;
};

// The app's tracker, registered on first use.
std::shared_ptr<DictationTracker> dictation_tracker(shell::AppHandle& app);

// Whether the current dictation, not cancelled, waits for a language model's answer.
bool awaiting_post_processing(shell::AppHandle& app);

}  // namespace sorvi::actions
