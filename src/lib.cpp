#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/app.hpp"
#include "logging/logging.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/secret_service_credential_store.hpp"
#include "platform/linux/x11_input_simulation.hpp"
#include "shell/desktop_shell.hpp"
#include "utils/portable.hpp"

namespace sorvi {

void run(cli::CliArgs args) {
    // First of all, so every later path sees the final data directory.
    utils::init_portable_data_dir();

    auto console_filter = logging::console_filter_from_env(app::kLogEnvVar, std::getenv(app::kLogEnvVar));

    // The configuration is built apart from the main thread's stack, as it is one large value.
    shell::AppConfig config;
    std::thread([&config] { config = app::make_app_config(); }).join();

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
    const int code = app::run_app(*shell, args, std::move(console_filter),
                                  std::make_shared<platform::SecretServiceCredentialStore>());
    // Dropping the shell drops the managed state, whose owners flush what they still hold.
    shell.reset();
    std::exit(code);
}

}  // namespace sorvi
