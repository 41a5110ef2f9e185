#pragma once
// Delivering a finished transcript into the focused application: through the clipboard and a
// paste keystroke, by typing it, by handing it to a program of the user's choosing, or not at
// all, as the settings say; then optionally Enter and a copy left on the clipboard.
//
// The target application fetches the clipboard from us while it handles the keystroke, so our
// main loop must keep running during a paste: the steps and their waits run on the paste
// worker (one paste at a time, in call order), which hands each clipboard call to the main
// thread. Nothing on the main thread waits for the worker.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::clipboard {

inline constexpr const char* kLogTarget = "sorvi_app_lib::clipboard";

using PasteDone = std::function<void(Status)>;

// Reads the settings, then delivers `text`. `done` runs on the main thread with the outcome
// (nothing, or the first error met), after every step has ended. Call it on the main thread.
void paste_transcription(std::string text, shell::AppHandle& app, PasteDone done);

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
    // Sleeps on the worker; false when the worker is stopping.
    bool sleep_for(std::chrono::milliseconds duration);
    bool stopping() const;
    // Readable once the worker is stopping (for waits on descriptors).
    int stop_fd() const { return stop_fd_; }

private:
    void loop();

    struct State;
    std::unique_ptr<State> state_;
    int stop_fd_ = -1;
};

}  // namespace sorvi::clipboard
