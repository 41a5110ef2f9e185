#pragma once
// Delivering a finished transcript into the focused application: through the clipboard and a
// paste keystroke, by typing it, by handing it to a program of the user's choosing, or not at
// all, as the settings say; then optionally Enter and a copy left on the clipboard.
//
// The target application fetches the clipboard from us while it handles the keystroke, so our
// main loop must keep running during a paste: the steps and their waits run on the paste
// worker (one paste at a time, in call order), which hands each clipboard call to the main
// thread. Nothing on the main thread waits for the worker.
//
// Our keys must not mix with the user's: before the first synthetic key the paste waits until
// the user has let go of every key (the shortcut that stopped the dictation is often still
// down), and modifiers still held then are let go for the user and put back afterwards. Every
// key the paste presses is let go on every road out of it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/clipboard.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::clipboard {

inline constexpr const char* kLogTarget = "sorvi_app_lib::clipboard";

using PasteDone = std::function<void(Status)>;
using Clock = std::chrono::steady_clock;

// How long after the dictation's stop the user's keys may hold our keys back.
inline constexpr std::chrono::milliseconds kKeysUpWithin{1000};

// The failure of a clipboard paste the focused application never fetched.
inline constexpr const char* kPasteNotTaken =
    "The focused application did not take the pasted text; it is left on the clipboard. Terminals paste with "
    "Ctrl+Shift+V or Shift+Insert: choose one under Advanced → Paste Method.";

// Reads the settings, then delivers `text`. `done` runs on the main thread with the outcome
// (nothing, or the first error met), after every step has ended; not at all when the app ends
// first. `stopped`: when the dictation stopped, from which the user's keys get kKeysUpWithin to
// come up. Call it on the main thread.
void paste_transcription(std::string text, shell::AppHandle& app, PasteDone done, Clock::time_point stopped = Clock::now());

// At exit, on the main thread after the event loop has ended and before the managed state is
// released: stops a running paste (its keys are let go), puts back the clipboard contents it
// had replaced, and hands the clipboard to the desktop's clipboard manager.
void finish_pasting(shell::AppHandle& app);

// What a paste has taken off the clipboards and not yet put back.
struct Unrestored {
    platform::ClipboardSnapshot clipboard;
    std::optional<platform::ClipboardSnapshot> primary;
};

// The thread that runs the pastes, registered as managed state by the first paste; dropping it
// (when the app ends) abandons waits for the main loop and kills a running external program.
class PasteWorker {
public:
    PasteWorker();
    ~PasteWorker();
    PasteWorker(const PasteWorker&) = delete;
    PasteWorker& operator=(const PasteWorker&) = delete;

    // Queues `run`; jobs run one after another in call order.
    void post(std::function<void(PasteWorker&)> run);
    // Drops queued jobs, cuts the waits of the running one and waits for it to end.
    void stop();
    // Sleeps on the worker; false when the worker is stopping.
    bool sleep_for(std::chrono::milliseconds duration);
    bool stopping() const;
    // Readable once the worker is stopping (for waits on descriptors).
    int stop_fd() const { return stop_fd_; }
    // The contents the running paste has to put back, kept for finish_pasting in case it ends early.
    void set_unrestored(std::optional<Unrestored> contents);
    std::optional<Unrestored> take_unrestored();

private:
    void loop();

    struct State;
    std::unique_ptr<State> state_;
    int stop_fd_ = -1;
};

}  // namespace sorvi::clipboard
