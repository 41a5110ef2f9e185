#pragma once
// Start-up and the window/run event handlers, free of toolkit code so tests drive them with
// the headless shell. `run` (lib.hpp) joins them with the desktop shell.
#include <string>
#include <vector>

#include "cli.hpp"
#include "logging/logging.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_shell.hpp"
#include "signal_handle/signal_handle.hpp"
#include "tray/tray_menu.hpp"

namespace sorvi::app {

inline constexpr const char* kLogTarget = "sorvi_app_lib";
inline constexpr const char* kLogEnvVar = "SORVI_LOG";
inline constexpr const char* kMainWindowLabel = "main";

// The configuration created once at start (product name, version, identifier, updater).
shell::AppConfig make_app_config();

// The shell's plugins, in the order in which they initialise. The logging plugin installs the
// console and file targets with the given console filter.
void register_plugins(shell::AppHandle& app, logging::ConsoleFilterChoice console_filter);

struct SetupFlags {
    bool start_hidden = false;
    bool no_tray = false;
    bool debug = false;
};

// The main window as the settings window shows it (built hidden).
shell::WindowConfig main_window_config();

// Runs once when the event loop is ready: the main window, the file log level, the core
// services, then whether the main window shows.
Status setup_app(shell::AppHandle& app, SetupFlags flags);
// Every long-lived service, in order. An error is fatal (its text says which service failed).
// Expects the audio host, the system facts, the desktop services and the launch-at-login
// service as managed state.
Status initialize_core_logic(shell::AppHandle& app);
// The tray can bring a hidden window back: `show_tray_icon` is on, --no-tray is absent and a
// status-notifier host shows icons. Asked afresh at each decision.
bool tray_in_use(shell::AppHandle& app);

// Where signals, second launches and the tray send their dictation commands.
signal_handle::InputTargets input_targets(shell::AppHandle& app);
tray::TrayActions tray_actions(shell::AppHandle& app);
// A second launch handed over by the single-instance layer.
void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
void on_window_event(shell::AppHandle& app, const std::string& window_label, shell::WindowEvent& event);
void on_run_event(shell::AppHandle& app, shell::RunEvent& event);
void show_main_window(shell::AppHandle& app);

// Everything `run` does after the shell exists: plugins, managed state, handlers, the loop.
// Returns the loop's exit code once pending settings are on disk.
int run_app(shell::AppHandle& app, cli::CliArgs args, logging::ConsoleFilterChoice console_filter,
            std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace sorvi::app
