#pragma once
// The last step of a dictation: the finished text goes into the focused application, on the main
// thread. The paste itself reports through a completion, because on X11 it runs as timed steps
// on the main loop (clipboard write, wait, keystroke, wait, restore) rather than blocking it.
// The job around it logs the outcome and always ends by hiding the overlay and setting the tray
// icon to idle.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

// Called exactly once, on the main thread, with the paste's outcome.
using PasteDone = std::function<void(Status outcome)>;
// Delivers `text` into the focused application. Runs on the main thread.
using PasteFunction = std::function<void(shell::AppHandle& app, const std::string& text, PasteDone done)>;

// Managed state: the paste the program uses. Start-up registers the real one; without it the
// stand-in below is used.
struct PasteService {
    PasteFunction paste;
};

inline constexpr const char* kInputSimulationNotInitialized = "Input simulation is not initialized";

// The paste before input simulation is set up: fails with kInputSimulationNotInitialized.
void paste_without_input_simulation(shell::AppHandle& app, const std::string& text, PasteDone done);

// The job itself; runs on the main thread. `started`: when the job was made, before queueing.
void run_paste_job(shell::AppHandle& app, const std::string& text, std::chrono::steady_clock::time_point started);

// Queues the job on the main thread; an error when it could not be queued (the job never runs).
Status queue_paste_job(shell::AppHandle& app, std::string text);

}  // namespace sorvi::actions
