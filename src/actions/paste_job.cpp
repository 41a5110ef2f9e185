#include "actions/paste_job.hpp"

#include <atomic>
#include <memory>

#include "actions/shortcut_action.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "overlay.hpp"
#include "shell/app_shell.hpp"
#include "tray/tray.hpp"

namespace sorvi::actions {

void paste_without_input_simulation(shell::AppHandle&, const std::string&, PasteDone done) {
    done(err(kInputSimulationNotInitialized));
}

void run_paste_job(shell::AppHandle& app, const std::string& text, std::chrono::steady_clock::time_point started) {
    PasteFunction paste = paste_without_input_simulation;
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
        overlay::hide_overlay(app);
        tray::change_tray_icon(app, tray::TrayIconState::Idle);
    });
}

Status queue_paste_job(shell::AppHandle& app, std::string text) {
    const auto started = std::chrono::steady_clock::now();
    return app.run_on_main_thread([&app, text = std::move(text), started] { run_paste_job(app, text, started); });
}

}  // namespace sorvi::actions
