#include "app/app.hpp"

#include <cstdlib>
#include <iostream>

#include "actions/cancel.hpp"
#include "actions/cancel_binding.hpp"
#include "app/shell_operations.hpp"
#include "autostart/autostart.hpp"
#include "clipboard.hpp"
#include "commands/commands.hpp"
#include "log/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notifications/failure_notice.hpp"
#include "overlay/input_cursor_source.hpp"
#include "platform/global_shortcuts.hpp"
#include "overlay/overlay_panel.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/shell_impl.hpp"
#include "shell/desktop_facilities.hpp"
#include "signal_handle/signal_thread.hpp"
#include "single_instance/instance_channel.hpp"
#include "single_instance/launch_queue.hpp"
#include "store/json_store.hpp"
#include "transcription_coordinator.hpp"
#include "updater/updater.hpp"
#include "utils/portable.hpp"

// The release host this build checks for updates (the CMake setting of the same name).
#ifndef SORVI_UPDATER_ENDPOINT_HOST
#define SORVI_UPDATER_ENDPOINT_HOST ""
#endif

namespace sorvi::app {

namespace {

void set_policy(shell::AppHandle& app, shell::ActivationPolicy policy) {
    auto windows = app.try_state<shell::DesktopWindows>();
    if (!windows) return;
    auto set = windows->set_activation_policy(policy);
    if (set) return;
    if (policy == shell::ActivationPolicy::Regular)
        log::error(kLogTarget, "Failed to set activation policy to Regular: {}", set.error());
    else
        log::error(kLogTarget, "Failed to set activation policy: {}", set.error());
}

}  // namespace

shell::AppConfig make_app_config() {
    shell::AppConfig config;
    config.updater_endpoint_host =
        updater::configured_host(std::getenv(updater::kEndpointHostVariable), SORVI_UPDATER_ENDPOINT_HOST);
    return config;
}

void register_plugins(shell::AppHandle& app, logging::ConsoleFilterChoice console_filter) {
    app.register_plugin({"dialog", {}});
    app.register_plugin({"log", [choice = std::move(console_filter)](shell::AppHandle& app) -> Status {
                             std::optional<std::filesystem::path> dir;
                             if (auto resolved = utils::resolve_log_dir(app)) dir = *resolved;
                             logging::install_logging(choice, std::cout, dir);
                             return {};
                         }});
    app.register_plugin({"panel", {}});
    app.register_plugin({"single-instance", [](shell::AppHandle& app) -> Status {
                             // `run` registers the channel when this process won the election.
                             auto channel = app.try_state<single_instance::InstanceChannel>();
                             if (!channel) return {};
                             // Launches are answered from now on but acted on only once set-up
                             // has made what they drive (setup_app opens the queue).
                             auto queue = std::make_shared<single_instance::LaunchQueue>(
                                 [&app](const single_instance::SecondLaunch& launch) {
                                     handle_second_instance(app, launch.args, launch.cwd);
                                 });
                             app.manage(queue);
                             return channel->listen([queue](const single_instance::SecondLaunch& launch) {
                                 queue->push(launch);
                             });
                         }});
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
    // Without a tray host nothing else could quit the program.
    config.quit_on_ctrl_q = true;
    if (const auto& portable = utils::portable_data_dir()) config.data_directory = *portable / "webview";
    return config;
}

bool tray_in_use(shell::AppHandle& app) {
    if (!settings::get_settings(app).show_tray_icon) return false;
    if (auto args = app.try_state<cli::CliArgs>(); args && args->no_tray) return false;
    auto host = app.try_state<shell::TrayHost>();
    return host && host->status_notifier_host_present();
}

signal_handle::InputTargets input_targets(shell::AppHandle& app) {
    signal_handle::InputTargets targets;
    // A lone press: the coordinator makes it a toggle of the binding's dictation.
    targets.press = [&app](const std::string& binding, const std::string& hotkey) {
        auto coordinator = app.try_state<TranscriptionCoordinator>();
        if (!coordinator) return false;
        coordinator->send_input(binding, hotkey, true);
        return true;
    };
    targets.cancel = [&app] { actions::cancel_current_operation(app); };
    targets.show_main_window = [&app] { show_main_window(app); };
    return targets;
}

tray::TrayActions tray_actions(shell::AppHandle& app) {
    tray::TrayActions actions;
    actions.show_main_window = [&app] { show_main_window(app); };
    actions.cancel = [&app] { actions::cancel_current_operation(app); };
    return actions;
}

void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
    signal_handle::handle_second_instance(args, cwd, input_targets(app));
}

Status initialize_core_logic(shell::AppHandle& app) {
    (void)settings::get_settings(app);

    // Creation never fails: an always-on stream that cannot open is retried at the next recording.
    auto audio = managers::AudioRecordingManager::create(app);
    // On demand, the first press would load the voice-activity model before the microphone opens.
    if (audio->mode() == managers::MicrophoneMode::OnDemand)
        app.spawn_blocking([audio] { audio->prepare_recorder(); });

    auto models = managers::ModelManager::create(app);
    if (!models) return err("Failed to initialize model manager: " + models.error());
    auto transcription = std::make_shared<managers::TranscriptionManager>(app, *models);
    auto history = managers::HistoryManager::create(app);
    if (!history) return err("Failed to initialize history manager: " + history.error());

    // The cancel binding of a dictation goes to the shell's global shortcuts.
    app.manage(std::make_shared<actions::CancelBindingHooks>(
        actions::CancelBindingHooks{shortcut::shell_impl::cancel_binding_change,
                                    shortcut::gruvo_keys::cancel_binding_change}));
    app.manage(audio);
    app.manage(*models);
    app.manage(transcription);
    app.manage(*history);

    auto signals = signal_handle::SignalThread::start(input_targets(app));
    if (!signals) return err("Failed to start the signal thread: " + signals.error());
    app.manage(*signals);

    if (settings::get_settings(app).start_hidden && tray_in_use(app))
        (void)app.state<shell::DesktopWindows>()->set_activation_policy(shell::ActivationPolicy::Accessory);

    if (auto tray = tray::create_tray(app, tray_actions(app)); !tray) return err(tray.error());

    auto login = app.state<autostart::LaunchAtLogin>();
    // Every start brings the system registration in line with the setting; a failure waits
    // for the next start.
    if (settings::get_settings(app).autostart_enabled)
        (void)login->enable();
    else
        (void)login->disable();

    // A failed dictation is told on the desktop while the window with its toasts is not shown.
    notifications::watch_dictation_failures(app);

    // The overlay follows the pointer once input simulation is initialised.
    app.manage<overlay::CursorSource>(std::make_shared<overlay::InputCursorSource>(app));
    overlay::create_recording_overlay(app);
    return {};
}

Status setup_app(shell::AppHandle& app, SetupFlags flags) {
    auto window = app.build_window(main_window_config());
    if (!window) return err(window.error());

    const auto settings = settings::get_settings(app);
    // --debug asks for everything in the file for this run only; the stored level stays.
    logging::set_file_log_level(flags.debug ? 5 : static_cast<std::uint8_t>(5 - static_cast<int>(settings.log_level)));

    // One coordinator per program: one registered earlier stays, this one is dropped.
    app.manage(std::make_shared<TranscriptionCoordinator>(app));

    if (auto core = initialize_core_logic(app); !core) return core;

    if (flags.no_tray) tray::set_tray_visibility(app, false);

    const bool stay_hidden = settings.show_tray_icon && !flags.no_tray && tray_in_use(app) &&
                             (settings.start_hidden || flags.start_hidden);
    if (!stay_hidden) {
        if (auto main = app.get_window(kMainWindowLabel)) {
            if (auto shown = main->show(); !shown) return err("Failed to show main window: " + shown.error());
            if (auto focused = main->set_focus(); !focused)
                return err("Failed to focus main window: " + focused.error());
        }
    }
    // Second launches that came during start-up are acted on now, in order, off this thread.
    if (auto queue = app.try_state<single_instance::LaunchQueue>())
        queue->open([&app](std::function<void()> drain) { app.spawn(std::move(drain)); });
    return {};
}

void on_window_event(shell::AppHandle& app, const std::string& window_label, shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::CloseRequested: {
            auto args = app.state<cli::CliArgs>();
            event.prevent_close = true;
            const bool tray = !args->no_tray && tray_in_use(app);
            if (window_label == kMainWindowLabel && !tray) {
                // Nothing could bring a hidden main window back: it goes to the task bar instead.
                if (auto windows = app.try_state<shell::DesktopWindows>()) (void)windows->iconify(window_label);
                return;
            }
            if (auto window = app.get_window(window_label)) (void)window->hide();
            if (tray) set_policy(app, shell::ActivationPolicy::Accessory);
            break;
        }
        case shell::WindowEventKind::ThemeChanged: {
            std::optional<shell::Theme> theme;
            if (auto windows = app.try_state<shell::DesktopWindows>()) theme = windows->window_theme(window_label);
            log::info(kLogTarget, "Theme changed to: {}", shell::theme_name(theme.value_or(shell::Theme::Dark)));
            tray::change_tray_icon(app, tray::TrayIconState::Idle);
            break;
        }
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
    set_policy(app, shell::ActivationPolicy::Regular);
}

int run_app(shell::AppHandle& app, cli::CliArgs args, logging::ConsoleFilterChoice console_filter,
            std::shared_ptr<platform::CredentialStore> credentials) {
    register_plugins(app, std::move(console_filter));
    settings::register_settings_services(app, std::move(credentials));
    app.manage(std::make_shared<cli::CliArgs>(args));
    app.set_invoke_handler([&app](shell::Invoke& invoke) {
        return handle_shell_operation(app, invoke) || commands::invoke_dispatcher(app, invoke);
    });

    shell::RunHooks hooks;
    hooks.setup = [flags = SetupFlags{args.start_hidden, args.no_tray, args.debug}](shell::AppHandle& app) {
        return setup_app(app, flags);
    };
    hooks.on_window_event = on_window_event;
    hooks.on_run_event = on_run_event;
    const int code = app.run(std::move(hooks));

    // While the display is still open: a paste cut short lets its keys go and gives the user's
    // clipboard back, which then goes to the desktop's clipboard manager.
    clipboard::finish_pasting(app);

    // Every source of input stops before anything it drives is released: second launches,
    // signals, the shortcut threads, then the coordinator they all feed.
    if (auto queue = app.try_state<single_instance::LaunchQueue>()) queue->close();
    if (auto channel = app.try_state<single_instance::InstanceChannel>()) channel->stop();
    if (auto signals = app.try_state<signal_handle::SignalThread>()) signals->stop();
    if (auto shortcuts = app.try_state<platform::GlobalShortcuts>()) shortcuts->shutdown();
    if (auto keys = app.try_state<shortcut::gruvo_keys::GruvoKeysState>()) keys->shutdown();
    if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->shutdown();
    // A model load in progress ends at its next step instead of holding the exit for the whole
    // load, whether it runs on the manager's own thread or on a worker that the shell waits for.
    if (auto transcription = app.try_state<managers::TranscriptionManager>()) transcription->shutdown();
    // The microphone closes and a mute is given back while everything it uses still exists.
    if (auto audio = app.try_state<managers::AudioRecordingManager>()) audio->shutdown();
    if (auto flushed = store::flush_all(app); !flushed)
        log::error(kLogTarget, "Failed to save settings at exit: {}", flushed.error());
    return code;
}

}  // namespace sorvi::app
