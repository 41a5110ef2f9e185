#pragma once
// The last step of a dictation: the finished text goes into the focused application, on the main
// thread. The paste itself reports through a completion, because on X11 it runs as timed steps
// on the main loop (clipboard write, wait, keystroke, wait, restore) rather than blocking it.
// The job around it logs the outcome and ends by hiding the overlay and setting the tray icon to
// idle, unless another dictation has begun meanwhile (that one keeps its indicator).
#include <chrono>
#include <functional>
#include <string>

#include "actions/dictation.hpp"
#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

// Called exactly once, on the main thread, with the paste's outcome.
using PasteDone = std::function<void(Status outcome)>;
// Delivers `text` into the focused application. Runs on the main thread.
using PasteFunction = std::function<void(shell::AppHandle& app, const std::string& text, PasteDone done)>;

// Managed state: replaces the program's paste (clipboard::paste_transcription); tests record
// what would have been pasted.
struct PasteService {
    PasteFunction paste;
};

// The job itself; runs on the main thread. `started`: when the job was made, before queueing;
// `stopped`: when the dictation stopped (the user's keys get a moment from then to come up).
// A failed paste goes to the pages as "paste-error".
void run_paste_job(shell::AppHandle& app, const std::string& text, std::chrono::steady_clock::time_point started,
                   const DictationHandle& dictation,
                   std::chrono::steady_clock::time_point stopped = std::chrono::steady_clock::now());

// Queues the job on the main thread; an error when it could not be queued (the job never runs).
Status queue_paste_job(shell::AppHandle& app, std::string text, DictationHandle dictation,
                       std::chrono::steady_clock::time_point stopped = std::chrono::steady_clock::now());

}  // namespace sorvi::actions
