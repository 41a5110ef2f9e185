#pragma once
// The history page's commands: list, star, play, delete, and the retention settings (which prune
// at once). Each is a thin layer over HistoryManager that turns a store error into its text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "managers/history/history_manager.hpp"
#include "shell/app_shell.hpp"

template <>
struct sorvi::commands::TypeName<sorvi::managers::HistoryEntry> {
    static std::string text() { return "HistoryEntry"; }
};

namespace sorvi::commands {

using HistoryManagerHandle = std::shared_ptr<managers::HistoryManager>;

Result<std::vector<managers::HistoryEntry>> get_history_entries(HistoryManagerHandle history_manager);
Result<void> toggle_history_entry_saved(HistoryManagerHandle history_manager, std::int64_t id);
// The full path of a recording to play; "Invalid file path" for any name that is not a plain
// file name inside the recordings folder, or whose path is not UTF-8.
Result<std::string> get_audio_file_path(HistoryManagerHandle history_manager, std::string file_name);
Result<void> delete_history_entry(HistoryManagerHandle history_manager, std::int64_t id);
// Stores the limit, then prunes by the current rule (the limit only matters under preserve_limit).
Result<void> update_history_limit(shell::AppHandle& app, HistoryManagerHandle history_manager, std::size_t limit);
// "never", "preserve_limit", "days3", "weeks2" or "months3", exactly; stores it, then prunes.
Result<void> update_recording_retention_period(shell::AppHandle& app, HistoryManagerHandle history_manager,
                                               std::string period);

}  // namespace sorvi::commands
