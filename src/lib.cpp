#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "app/app.hpp"
#include "autostart/autostart.hpp"
#include "log/log.hpp"
#include "logging/logging.hpp"
#include "platform/opener.hpp"
#include "platform/render_environment.hpp"
#include "platform/linux/dbus_desktop_notifier.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/linux_system_facts.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/linux/secret_service_credential_store.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"
#include "platform/linux/x11_input_simulation.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_facilities.hpp"
#include "single_instance/unix_instance.hpp"
#include "utils/portable.hpp"

namespace sorvi {

namespace {

std::string current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::string() : dir.string();
}

// The running instance's channel; a second launch forwards and ends the process here,
// before any display is opened.
std::unique_ptr<single_instance::UnixInstanceChannel> claim_instance(const shell::AppConfig& config,
                                                                     std::vector<std::string> argv) {
    const auto dir = single_instance::instance_dir(config.identifier, std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
    auto election = single_instance::elect(dir);
    if (!election) {
        std::fprintf(stderr, "%s\n", election.error().c_str());
        std::exit(1);
    }
    if (election->channel) return std::move(election->channel);
    auto forwarded = single_instance::forward_launch(dir, {std::move(argv), current_dir()});
    if (!forwarded) {
        std::fprintf(stderr, "Sorvi is already running but did not answer within %lld ms (%s)\n",
                     static_cast<long long>(single_instance::kForwardTimeout.count()), forwarded.error().c_str());
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace

void run(cli::CliArgs args, std::vector<std::string> argv) {
    // While the process has a single thread: no GL driver is brought up in this process.
    platform::use_software_rendering();
    // First of all, so every later path sees the final data directory.
    utils::init_portable_data_dir();

    auto console_filter = logging::console_filter_from_env(app::kLogEnvVar, std::getenv(app::kLogEnvVar));

    // The configuration is built apart from the main thread's stack, as it is one large value.
    shell::AppConfig config;
    std::thread([&config] { config = app::make_app_config(); }).join();

    std::shared_ptr<single_instance::InstanceChannel> channel = claim_instance(config, std::move(argv));

    shell::DesktopShellOptions options;
    const char* automation = std::getenv("SORVI_AUTOMATION");
    options.automation = automation && std::strcmp(automation, "1") == 0;
    auto shell = shell::create_desktop_shell(std::move(config), options);
    if (!shell) {
        std::fprintf(stderr, "Failed to create the application window system\n");
        std::exit(1);
    }
    // The desktop's clipboard and synthetic input; the input instance itself is made only when
    // the page asks for it (initialize_input_simulation).
    shell->manage<platform::Clipboard>(std::make_shared<platform::GtkClipboardLayer>());
    shell->manage(std::make_shared<platform::InputSimulationBackend>(platform::InputSimulationBackend{
        []() -> Result<std::unique_ptr<platform::InputSimulation>> {
            auto opened = platform::X11InputSimulation::open();
            if (!opened) return err(std::move(opened.error()));
            return std::unique_ptr<platform::InputSimulation>(std::move(opened.value()));
        }}));
    // Global shortcuts hold their own X connection; without one the bindings cannot register,
    // and the program still starts (signals and second launches still drive it).
    if (auto shortcuts = platform::X11GlobalShortcuts::create())
        shell->manage<platform::GlobalShortcuts>(*shortcuts);
    else
        log::warn("sorvi_app_lib", "Global shortcuts are not available: {}", shortcuts.error());
    shell->manage(channel);
    shell->manage<platform::AudioHost>(std::make_shared<platform::PulseAudioHost>());
    shell->manage<platform::SystemFacts>(std::make_shared<platform::LinuxSystemFacts>());
    shell->manage<platform::Opener>(std::make_shared<platform::XdgOpener>());
    shell->manage<platform::DesktopNotifier>(std::make_shared<platform::DbusDesktopNotifier>());
    shell::register_desktop_facilities(*shell);
    shell::register_gtk_dialogs(*shell);
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    shell->manage<autostart::LaunchAtLogin>(std::make_shared<autostart::XdgAutostart>(
        autostart::default_autostart_dir().value_or(std::filesystem::path()), executable));

    const int code = app::run_app(*shell, args, std::move(console_filter),
                                  std::make_shared<platform::SecretServiceCredentialStore>());
    // Dropping the shell drops the managed state, whose owners flush what they still hold.
    shell.reset();
    std::exit(code);
}

}  // namespace sorvi
