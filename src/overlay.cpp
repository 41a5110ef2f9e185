#include "overlay.hpp"

#include "shell/app_shell.hpp"

namespace sorvi::overlay {

void emit_mic_levels(shell::AppHandle& app, const std::vector<float>& levels) {
    // A missing overlay is normal (no monitor at start-up, or not built yet): the levels are
    // simply not shown.
    (void)app.emit_to(kOverlayWindowLabel, kMicLevelEvent, shell::Json(levels));
}

}  // namespace sorvi::overlay
