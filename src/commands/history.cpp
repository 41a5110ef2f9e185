/*
 * Serves the history page by passing each call on to the history manager it is handed and
 * returning that manager's result. The two retention commands also write the settings store, and
 * they prune only after the write has succeeded, so old entries are judged by stored values.
 */
#include "commands/history.hpp"

#include <fmt/format.h>

#include "format/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"

namespace sorvi::commands {

namespace {
constexpr std::string_view kHistoryCommandsTarget = "sorvi_app_lib::commands::history";
}

Result<std::vector<managers::HistoryEntry>> get_history_entries(HistoryManagerHandle history_manager) {
    return history_manager->get_history_entries();
}

Result<void> toggle_history_entry_saved(HistoryManagerHandle history_manager, std::int64_t id) {
    return history_manager->toggle_saved_status(id);
}

Result<std::string> get_audio_file_path(HistoryManagerHandle history_manager, std::string file_name) {
    auto path = history_manager->resolve_recording_path(file_name);
    if (!path) return err(std::move(path.error()));
    // A POSIX path is plain bytes, so a resolved path can still be something a text reply cannot
    // carry.
    if (!format::is_valid_utf8(path->native())) return err("Invalid file path");
    return path->native();
}

Result<void> delete_history_entry(HistoryManagerHandle history_manager, std::int64_t id) {
    return history_manager->delete_entry(id);
}

Result<void> update_history_limit(shell::AppHandle& app, HistoryManagerHandle history_manager, std::size_t limit) {
    // A failed write returns here, before the cleanup, so no entry is deleted on account of a
    // limit that was not stored.
    if (auto saved = settings::update_setting_field(app, [&](settings::AppSettings& s) { s.history_limit = limit; });
        !saved)
        return saved;
    return history_manager->cleanup_old_entries();
}

Result<void> update_recording_retention_period(shell::AppHandle& app, HistoryManagerHandle history_manager,
                                               std::string period) {
    // The text is parsed before anything is written: "days3" gives a value, while "3 days" gives
    // none and leaves both settings and history untouched.
    const auto value = settings::enum_from_text<settings::RecordingRetentionPeriod>(period);
    if (!value) return err(fmt::format("Invalid retention period: {}", period));
    if (auto saved = settings::update_setting_field(
            app, [&](settings::AppSettings& s) { s.recording_retention_period = *value; });
        !saved)
        return saved;
    return history_manager->cleanup_old_entries();
}

}  // namespace sorvi::commands
