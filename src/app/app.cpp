#include "app/app.hpp"

#include <iostream>

#include "commands/commands.hpp"
#include "log/log.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"
#include "store/json_store.hpp"
#include "utils/portable.hpp"

namespace sorvi::app {

namespace {

// Until the tray exists nothing can bring a hidden window back, so every visibility
// decision treats the tray as absent.
bool tray_in_use(shell::AppHandle& app) { return false; }

}  // namespace

shell::AppConfig make_app_config() { return shell::AppConfig{}; }

void register_plugins(shell::AppHandle& app, logging::ConsoleFilterChoice console_filter) {
    app.register_plugin({"dialog", {}});
    app.register_plugin({"log", [choice = std::move(console_filter)](shell::AppHandle& app) -> Status {
                             std::optional<std::filesystem::path> dir;
                             if (auto resolved = utils::resolve_log_dir(app)) dir = *resolved;
                             logging::install_logging(choice, std::cout, dir);
                             return {};
                         }});
    app.register_plugin({"panel", {}});
    app.register_plugin({"single-instance", {}});
    app.register_plugin({"fs", {}});
    app.register_plugin({"process", {}});
    app.register_plugin({"updater", {}});
    app.register_plugin({"os", {}});
    app.register_plugin({"clipboard-manager", {}});
    app.register_plugin({"macos-permissions", {}});
    app.register_plugin({"opener", {}});
    app.register_plugin({"store", {}});
    app.register_plugin({"global-shortcut", {}});
    app.register_plugin({"autostart", {}});
}

shell::WindowConfig main_window_config() {
    shell::WindowConfig config;
    config.label = kMainWindowLabel;
    config.url = "/";
    config.title = "Sorvi";
    config.width = 800;
    config.height = 600;
    config.min_width = 680;
    config.min_height = 570;
    config.resizable = true;
    config.minimizable = true;
    config.maximizable = false;
    config.closable = true;
    config.decorations = true;
    config.transparent = false;
    config.visible = false;
    if (const auto& portable = utils::portable_data_dir()) config.data_directory = *portable / "webview";
    return config;
}

Status setup_app(shell::AppHandle& app, SetupFlags flags) {
    auto window = app.build_window(main_window_config());
    if (!window) return err(window.error());

    const auto settings = settings::get_settings(app);
    // --debug asks for everything in the file for this run only; the stored level stays.
    logging::set_file_log_level(flags.debug ? 5 : static_cast<std::uint8_t>(5 - static_cast<int>(settings.log_level)));

    // The model commands need both managers, in place before the page is shown.
    auto models = managers::ModelManager::create(app);
    if (!models) return err("Failed to initialize model manager: " + models.error());
    app.manage(*models);
    app.manage(std::make_shared<managers::TranscriptionManager>(app, *models));

    const bool stay_hidden = settings.show_tray_icon && !flags.no_tray && tray_in_use(app) &&
                             (settings.start_hidden || flags.start_hidden);
    if (!stay_hidden) {
        if (auto main = app.get_window(kMainWindowLabel)) {
            if (auto shown = main->show(); !shown) return err("Failed to show main window: " + shown.error());
            if (auto focused = main->set_focus(); !focused)
                return err("Failed to focus main window: " + focused.error());
        }
    }
    return {};
}

void on_window_event(shell::AppHandle& app, const std::string& window_label, shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::CloseRequested: {
            auto args = app.state<cli::CliArgs>();
            if (window_label == kMainWindowLabel && (args->no_tray || !tray_in_use(app))) {
                // With no tray there is no way back to a hidden main window: closing it ends
                // the program instead of leaving an invisible process behind.
                event.prevent_close = true;
                app.exit(0);
                return;
            }
            event.prevent_close = true;
            if (auto window = app.get_window(window_label)) (void)window->hide();
            break;
        }
        case shell::WindowEventKind::ThemeChanged:
            log::info(kLogTarget, "Theme changed to: {}", "Light");
            break;
        default:
            break;
    }
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Reopen) show_main_window(app);
}

void show_main_window(shell::AppHandle& app) {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) {
        log::error(kLogTarget, "Main window not found.");
        return;
    }
    if (auto shown = window->show(); !shown) log::error(kLogTarget, "Failed to show window: {}", shown.error());
    if (auto focused = window->set_focus(); !focused)
        log::error(kLogTarget, "Failed to focus window: {}", focused.error());
}

int run_app(shell::AppHandle& app, cli::CliArgs args, logging::ConsoleFilterChoice console_filter,
            std::shared_ptr<platform::CredentialStore> credentials) {
    register_plugins(app, std::move(console_filter));
    settings::register_settings_services(app, std::move(credentials));
    app.manage(std::make_shared<cli::CliArgs>(args));
    app.set_invoke_handler([&app](shell::Invoke& invoke) { return commands::invoke_dispatcher(app, invoke); });

    shell::RunHooks hooks;
    hooks.setup = [flags = SetupFlags{args.start_hidden, args.no_tray, args.debug}](shell::AppHandle& app) {
        return setup_app(app, flags);
    };
    hooks.on_window_event = on_window_event;
    hooks.on_run_event = on_run_event;
    const int code = app.run(std::move(hooks));
    if (auto flushed = store::flush_all(app); !flushed)
        log::error(kLogTarget, "Failed to save settings at exit: {}", flushed.error());
    return code;
}

}  // namespace sorvi::app
