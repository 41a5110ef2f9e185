#include "app/shell_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/defaults.hpp"
#include "shell/file_facilities.hpp"

namespace sorvi::app {

namespace {

constexpr const char* kLogTarget = "sorvi::shell_operations";

bool window_allowed(const shell::AppHandle& app, const std::string& label) {
    const auto& allowed = app.config().capability_windows;
    return std::find(allowed.begin(), allowed.end(), label) != allowed.end();
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix_locale) {
    const auto end = posix_locale.find_first_of(".@");
    std::string tag(posix_locale.substr(0, end));
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

bool handle_shell_operation(shell::AppHandle& app, shell::Invoke& invoke) {
    if (!invoke.command.starts_with(kShellOperationPrefix)) return false;
    const std::string_view name = std::string_view(invoke.command).substr(kShellOperationPrefix.size());
    if (!window_allowed(app, invoke.window_label)) {
        log::warn(kLogTarget, "Refused shell operation {} from window {}", name, invoke.window_label);
        invoke.resolver.reject(fmt::format("Shell operation {} not allowed from this window", name));
        return true;
    }
    // Dialogs, recordings: the file facilities answer their own names.
    if (shell::handle_file_operation(app, invoke)) return true;
    if (name == "platform" || name == "os_type") {
        invoke.resolver.resolve("linux");
    } else if (name == "locale") {
        const auto preferred = settings::system_preferred_languages();
        const auto tag = preferred.empty() ? std::nullopt : locale_tag(preferred.front());
        invoke.resolver.resolve(tag ? shell::Json(*tag) : shell::Json(nullptr));
    } else if (name == "version") {
        invoke.resolver.resolve(app.config().version);
    } else if (name == "update_check") {
        // Check-only updater: without a configured release host there is never an update.
        if (app.config().updater_endpoint_host.empty()) {
            invoke.resolver.resolve(nullptr);
        } else {
            invoke.resolver.reject("Update checks are not available in this build");
        }
    } else if (name == "update_install" || name == "relaunch") {
        // Nothing is ever downloaded, installed or restarted by the program itself.
        invoke.resolver.reject("Installing updates is not supported; please update through your package manager");
    } else {
        invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
    return true;
}

}  // namespace sorvi::app
