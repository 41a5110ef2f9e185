#include "actions/paste_job.hpp"

#include <atomic>
#include <memory>

#include "actions/idle.hpp"
#include "actions/shortcut_action.hpp"
#include "clipboard.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

void run_paste_job(shell::AppHandle& app, const std::string& text, std::chrono::steady_clock::time_point started) {
    PasteFunction paste = [](shell::AppHandle& app, const std::string& text, PasteDone done) {
        clipboard::paste_transcription(text, app, std::move(done));
    };
    if (auto service = app.try_state<PasteService>(); service && service->paste) paste = service->paste;

    // A paste that calls back twice must not reset tray and overlay twice, perhaps in the middle
    // of the next dictation.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    paste(app, text, [&app, started, finished](Status outcome) {
        if (finished->exchange(true)) return;
        if (outcome)
            log::debug(kLogTarget, "Text pasted successfully in {}",
                       format::duration(std::chrono::steady_clock::now() - started));
        else
            log::error(kLogTarget, "Failed to paste transcription: {}", outcome.error());
        reset_to_idle(app);
    });
}

Status queue_paste_job(shell::AppHandle& app, std::string text) {
    const auto started = std::chrono::steady_clock::now();
    return app.run_on_main_thread([&app, text = std::move(text), started] { run_paste_job(app, text, started); });
}

}  // namespace sorvi::actions
