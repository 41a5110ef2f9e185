#include "notifications/failure_notice.hpp"

#include "events/events.hpp"
#include "log/log.hpp"
#include "platform/desktop_notifier.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::notifications {

namespace {

constexpr const char* kMainWindow = "main";

std::string payload_text(const shell::Json& payload) {
    return payload.is_string() ? payload.get<std::string>() : payload.dump();
}

}  // namespace

void notify_if_window_hidden(shell::AppHandle& app, const std::string& text) {
    auto window = app.get_window(kMainWindow);
    if (window && window->is_visible()) return;
    auto notifier = app.try_state<platform::DesktopNotifier>();
    if (!notifier) return;
    // A bus call may wait: never on the caller's thread (the coordinator, the main thread).
    app.spawn([notifier, text] {
        if (auto shown = notifier->notify(kSummary, text); !shown)
            log::warn(kLogTarget, "Failed to show a desktop notification: {}", shown.error());
    });
}

void watch_dictation_failures(shell::AppHandle& app) {
    // The same words as the main window's toasts.
    app.listen(std::string(events::kRecordingError), [&app](const shell::Json& payload) {
        notify_if_window_hidden(app, "Failed to start recording: " + payload_text(payload));
    });
    app.listen(std::string(events::kPasteError), [&app](const shell::Json& payload) {
        notify_if_window_hidden(app, payload_text(payload));
    });
}

}  // namespace sorvi::notifications
