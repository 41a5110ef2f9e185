/*
 * Answers the calls a page makes under the shell prefix. handle_shell_operation strips the prefix,
 * checks the calling window, offers the call to the file facilities and then matches the remaining
 * name. Most branches settle the call's resolver before returning. The two update commands instead
 * copy the resolver into a job on the blocking pool, where answer_update settles it once the
 * check, and if asked for the opening of the browser, has ended.
 */
#include "app/shell_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/opener.hpp"
#include "settings/defaults.hpp"
#include "shell/file_facilities.hpp"
#include "updater/updater.hpp"

namespace sorvi::app {

namespace {

constexpr const char* kShellOperationsTarget = "sorvi::shell_operations";
// The pages' own errors and warnings, so a bug report's log has them.
constexpr const char* kPageLogTarget = "sorvi_app_lib::page";
// Counted in bytes, not characters. The ellipsis that bounded appends comes on top of it.
constexpr std::size_t kPageLogLimit = 4000;

// A missing key and a value of another type both read as the empty string, so callers cannot tell
// them from an empty text.
std::string text_arg(const shell::Json& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A page line cut to a bounded length, at a character boundary.
std::string bounded(std::string text) {
    if (text.size() <= kPageLogLimit) return text;
    // text[end] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so end moves back to that character's lead byte. With a two-byte
    // character at offsets 3999 and 4000, end becomes 3999 and the whole character goes.
    std::size_t end = kPageLogLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "…";
    return text;
}

void log_page_line(const std::string& window, const shell::InvokeBody& body) {
    // A body that is not a JSON object is read as an empty one, so it still produces a line, at
    // info level with an empty message.
    static const shell::Json kNone = shell::Json::object();
    const shell::Json* found = std::get_if<shell::Json>(&body);
    const shell::Json& args = found && found->is_object() ? *found : kNone;
    const std::string level = text_arg(args, "level");
    const std::string message = bounded(text_arg(args, "message"));
    if (level == "error") log::error(kPageLogTarget, "[{}] {}", window, message);
    else if (level == "warn") log::warn(kPageLogTarget, "[{}] {}", window, message);
    else log::info(kPageLogTarget, "[{}] {}", window, message);
}

// Labels must match exactly, and an empty list refuses every window.
bool window_allowed(const shell::AppHandle& app, const std::string& label) {
    const auto& allowed = app.config().capability_windows;
    return std::find(allowed.begin(), allowed.end(), label) != allowed.end();
}

// The check, answered with the newer release or null; with `open` a newer release's address is
// also handed to the browser (installing is left to the user). Runs on the blocking pool.
void answer_update(shell::AppHandle& app, const shell::InvokeResolver& resolver, bool open) {
    const auto& config = app.config();
    auto update = updater::check_for_update(
        updater::endpoint_url(config.updater_endpoint_host, config.updater_endpoint_path), config.version,
        updater::kCheckTimeouts, [&app] { return app.shutting_down(); });
    // The result has two layers: an error when the check failed, otherwise an optional that is
    // empty when there is no newer release.
    if (!update) {
        log::warn(updater::kLogTarget, "Could not check for updates: {}", update.error());
        resolver.reject(update.error());
        return;
    }
    if (!open || !*update) {
        resolver.resolve(*update ? updater::update_json(**update) : shell::Json(nullptr));
        return;
    }
    const auto& release = **update;
    auto opener = app.try_state<platform::Opener>();
    // A missing opener becomes an error Status, so it shares the logging and rejection below with
    // a failed open_url.
    const Status opened = opener ? opener->open_url(release.url) : Status(err("No opener is available"));
    if (!opened) {
        log::error(updater::kLogTarget, "Failed to open the release {} at {}: {}", release.version, release.url,
                   opened.error());
        resolver.reject(opened.error());
        return;
    }
    log::info(updater::kLogTarget, "Opened the release {} at {}", release.version, release.url);
    resolver.resolve(updater::update_json(release));
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix_locale) {
    // Without a suffix end is npos and substr keeps the whole name. The cut has to come before the
    // comparison: "C.UTF-8" becomes "C" and so yields no tag.
    const auto end = posix_locale.find_first_of(".@");
    std::string tag(posix_locale.substr(0, end));
    if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// The window check stands ahead of the file facilities so that it covers their operations too.
// Refused and unknown names also return true, because their resolver has already been rejected and
// the dispatcher must not answer a second time.
bool handle_shell_operation(shell::AppHandle& app, shell::Invoke& invoke) {
    if (!invoke.command.starts_with(kShellOperationPrefix)) return false;
    const std::string_view name = std::string_view(invoke.command).substr(kShellOperationPrefix.size());
    if (!window_allowed(app, invoke.window_label)) {
        log::warn(kShellOperationsTarget, "Refused shell operation {} from window {}", name, invoke.window_label);
        invoke.resolver.reject(fmt::format("Shell operation {} not allowed from this window", name));
        return true;
    }
    // Dialogs, recordings: the file facilities answer their own names.
    if (shell::handle_file_operation(app, invoke)) return true;
    if (name == "platform" || name == "os_type") {
        invoke.resolver.resolve("linux");
    } else if (name == "locale") {
        // Only the first preferred language counts. If it gives no tag the page gets null, and
        // later entries are not tried.
        const auto preferred = settings::system_preferred_languages();
        const auto tag = preferred.empty() ? std::nullopt : locale_tag(preferred.front());
        invoke.resolver.resolve(tag ? shell::Json(*tag) : shell::Json(nullptr));
    } else if (name == "log") {
        log_page_line(invoke.window_label, invoke.body);
        invoke.resolver.resolve(nullptr);
    } else if (name == "version") {
        invoke.resolver.resolve(app.config().version);
    } else if (name == "update_check" || name == "update_open") {
        // A network request: off the command thread, which serves every page call in turn.
        app.spawn_blocking([&app, resolver = invoke.resolver, open = name == "update_open"] {
            // The job may run after this handler has returned, so it owns its copy of the resolver
            // and does not touch invoke. It holds app by reference, so app must outlive the job.
            answer_update(app, resolver, open);
        });
    } else if (name == "update_install" || name == "relaunch") {
        // Nothing is ever downloaded, installed or restarted by the program itself.
        invoke.resolver.reject("Installing updates is not supported; please update through your package manager");
    } else {
        invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
    return true;
}

}  // namespace sorvi::app
