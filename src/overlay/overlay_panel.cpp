#include "overlay/overlay_panel.hpp"

#include "log/log.hpp"
#include "shell/desktop_facilities.hpp"
#include "utils/portable.hpp"

namespace sorvi::overlay {

shell::WindowConfig overlay_window_config(LogicalPoint position) {
    shell::WindowConfig config;
    config.label = kOverlayWindowLabel;
    config.url = "/src/overlay/index.html";
    config.title = "Recording";
    config.width = kOverlayWidth;
    config.height = kOverlayHeight;
    config.x = position.x;
    config.y = position.y;
    config.decorations = false;
    config.transparent = true;
    config.resizable = false;
    config.visible = false;
    config.focus = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.popup = true;
    // The main window's web context: one data directory, so a portable start writes only
    // below Data/.
    if (const auto& portable = utils::portable_data_dir()) config.data_directory = *portable / "webview";
    return config;
}

void create_recording_overlay(shell::AppHandle& app) {
    auto position = calculate_overlay_position(app);
    if (!position) return;

    // The panel is made while the application may not be activated, then the policy it had
    // comes back (Accessory when started hidden with the tray).
    std::optional<shell::ActivationPolicy> remembered;
    auto windows = app.try_state<shell::DesktopWindows>();
    if (windows && app.on_main_thread()) {
        remembered = windows->activation_policy();
        (void)windows->set_activation_policy(shell::ActivationPolicy::Prohibited);
    }
    auto restore = [&] {
        if (remembered && app.on_main_thread()) (void)windows->set_activation_policy(*remembered);
    };

    auto built = app.build_window(overlay_window_config(*position));
    if (!built) {
        log::error(kLogTarget, "Failed to create recording overlay panel: {}", built.error());
        restore();
        return;
    }
    restore();
    (void)(*built)->hide();
}

}  // namespace sorvi::overlay
