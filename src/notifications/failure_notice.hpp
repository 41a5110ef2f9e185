#pragma once
// Failures of a dictation reach the user even when the main window, which shows them as toasts,
// is not on screen: then the same text also goes out as a desktop notification.
#include <string>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::notifications {

inline constexpr const char* kLogTarget = "sorvi_app_lib::notifications";
inline constexpr const char* kSummary = "Sorvi";

// Sends `text` as a desktop notification (off the calling thread) when the main window is
// hidden or missing; does nothing while it is visible, or without a notifier.
void notify_if_window_hidden(shell::AppHandle& app, const std::string& text);

// Listens for the failure events of a dictation ("recording-error", "paste-error") for the
// life of the program, and notifies each as the pages' toast words it.
void watch_dictation_failures(shell::AppHandle& app);

}  // namespace sorvi::notifications
