#include "actions/paste_job.hpp"

#include <atomic>
#include <memory>

#include "actions/idle.hpp"
#include "actions/shortcut_action.hpp"
#include "clipboard.hpp"
#include "events/events.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

void run_paste_job(shell::AppHandle& app, const std::string& text, std::chrono::steady_clock::time_point started,
                   const DictationHandle& dictation, std::chrono::steady_clock::time_point stopped) {
    PasteFunction paste = [stopped](shell::AppHandle& app, const std::string& text, PasteDone done) {
        clipboard::paste_transcription(text, app, std::move(done), stopped);
    };
    if (auto service = app.try_state<PasteService>(); service && service->paste) paste = service->paste;

    // A paste that calls back twice must not reset tray and overlay twice.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    paste(app, text, [&app, started, finished, dictation](Status outcome) {
        if (finished->exchange(true)) return;
        if (outcome)
            log::debug(kLogTarget, "Text pasted successfully in {}",
                       format::duration(std::chrono::steady_clock::now() - started));
        else {
            log::error(kLogTarget, "Failed to paste transcription: {}", outcome.error());
            // The transcript is in the history (and on the clipboard when the target refused it);
            // the user has to hear that it did not arrive.
            events::emit_paste_error(app, outcome.error());
        }
        reset_to_idle(app, dictation);
    });
}

Status queue_paste_job(shell::AppHandle& app, std::string text, DictationHandle dictation,
                       std::chrono::steady_clock::time_point stopped) {
    const auto started = std::chrono::steady_clock::now();
    return app.run_on_main_thread([&app, text = std::move(text), started, dictation = std::move(dictation), stopped] {
        run_paste_job(app, text, started, dictation, stopped);
    });
}

}  // namespace sorvi::actions
