/*
 * Answers application-level requests by passing them on to the settings store, the log filter, the
 * event sender or a platform service reached through the app handle. The folder commands share one
 * route: resolve a directory, check that it lies within the data or log directory, then hand it to
 * the opener. Their failures come back as text that says which step went wrong, followed by the
 * underlying error.
 */
#include "commands/app_commands.hpp"

#include <fmt/format.h>

#include "actions/cancel.hpp"
#include "apple_intelligence/api.hpp"
#include "events/events.hpp"
#include "log/log.hpp"
#include "logging/file_log_level.hpp"
#include "platform/opener.hpp"
#include "platform/system_facts.hpp"
#include "settings/defaults.hpp"
#include "settings/serialization.hpp"
#include "settings/settings_store.hpp"
#include "utils/portable.hpp"

namespace sorvi::commands {

namespace {

constexpr std::string_view kAppCommandsTarget = "sorvi_app_lib::commands";

// Only the program's own folders are handed to the opener.
bool inside_own_folders(shell::AppHandle& app, const std::filesystem::path& path) {
    // The comparison works on the path text alone, so the folder need not exist. Normalizing first
    // folds inner dots: with root /data/app, "/data/app/../x" becomes "/data/x", whose relative
    // form "../x" is refused, while "/data/app/recordings" gives "recordings" and passes.
    const auto normal = path.lexically_normal();
    for (const auto& root : {utils::resolve_app_data_dir(app), utils::resolve_log_dir(app)}) {
        // A root that cannot be resolved is skipped, so the other one can still match; with
        // neither, the path is refused.
        if (!root) continue;
        const auto relative = normal.lexically_relative(root->lexically_normal());
        // The root itself yields "." and is accepted; an empty result means the two paths have no
        // relative form.
        if (!relative.empty() && *relative.begin() != "..") return true;
    }
    return false;
}

// `failure` is a format string with one {} for the reason; being a runtime value, it needs
// fmt::runtime and is not checked at compile time.
Result<void> open_folder(shell::AppHandle& app, const std::filesystem::path& path, std::string_view failure) {
    if (!inside_own_folders(app, path))
        return err(fmt::format(fmt::runtime(failure), "not one of the program's folders"));
    auto opened = app.state<platform::Opener>()->open_path(path);
    if (!opened) return err(fmt::format(fmt::runtime(failure), opened.error()));
    return {};
}

}  // namespace

Result<void> trigger_update_check(shell::AppHandle& app) {
    // Switched-off checks count as success, so the caller cannot tell that no event was sent.
    if (!settings::get_settings(app).update_checks_enabled) return {};
    events::emit_check_for_updates(app);
    return {};
}

void cancel_operation(shell::AppHandle& app) { actions::cancel_current_operation(app); }

Result<std::string> get_app_dir_path(shell::AppHandle& app) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error()));
    return path_to_text(*dir);
}

Result<settings::AppSettings> get_app_settings(shell::AppHandle& app) { return settings::get_settings(app); }

Result<settings::AppSettings> get_default_settings() { return settings::get_default_settings(); }

Result<std::string> get_log_dir_path(shell::AppHandle& app) {
    auto dir = utils::resolve_log_dir(app);
    if (!dir) return err(fmt::format("Failed to get log directory: {}", dir.error()));
    return path_to_text(*dir);
}

Result<void> set_log_level(shell::AppHandle& app, settings::LogLevel level) {
    const auto position = static_cast<std::uint8_t>(level);
    // The file log counts the other way round from the enum: position 0 becomes 5 and position 4
    // becomes 1. The filter is already changed if the save below fails.
    logging::set_file_log_level(static_cast<std::uint8_t>(5 - position));
    return settings::update_setting_field(app, [&](settings::AppSettings& s) { s.log_level = level; });
}

Result<void> open_recordings_folder(shell::AppHandle& app) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error()));
    return open_folder(app, *dir / "recordings", "Failed to open recordings folder: {}");
}

Result<void> open_log_dir(shell::AppHandle& app) {
    auto dir = utils::resolve_log_dir(app);
    if (!dir) return err(fmt::format("Failed to get log directory: {}", dir.error()));
    return open_folder(app, *dir, "Failed to open log directory: {}");
}

Result<void> open_app_data_dir(shell::AppHandle& app) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error()));
    return open_folder(app, *dir, "Failed to open app data directory: {}");
}

bool check_apple_intelligence_available(shell::AppHandle& app) {
    // A registered API takes precedence over the linked one. If it lacks the function the answer
    // is false, without falling back to the linked one.
    if (auto api = app.try_state<apple_intelligence::AppleIntelligenceApi>())
        return api->is_apple_intelligence_available && api->is_apple_intelligence_available() == 1;
    return apple_intelligence::linked_api().is_apple_intelligence_available() == 1;
}

Result<bool> is_laptop(shell::AppHandle& app) { return app.state<platform::SystemFacts>()->has_battery(); }

}  // namespace sorvi::commands

namespace sorvi::commands {

Result<settings::LogLevel> ArgReader<settings::LogLevel>::read(const Json& value) {
    return settings::deserialize_log_level(value);
}

Json ReplyWriter<settings::AppSettings>::write(const settings::AppSettings& value) {
    return Json(settings::to_frontend_json(value));
}

}  // namespace sorvi::commands
