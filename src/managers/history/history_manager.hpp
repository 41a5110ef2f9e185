#pragma once
// The local history of dictations and transcribed files: one WAV recording in the "recordings"
// folder and one row of `transcription_history` in "history.db" per entry, both in the
// application data directory. The manager holds no connection, cache or lock: the file and the
// folder are the whole state, each operation opens its own connection, and SQLite's file locking
// (with a 5 s busy timeout) serialises writers.
//
// Start-up builds it once and shares it as managed state:
//     auto history = managers::HistoryManager::create(app);   // an error stops start-up
//     app.manage(*history);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "managers/history/history_entry.hpp"
#include "managers/history/sqlite.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::managers {

class HistoryManager {
public:
    // Current time in Unix seconds; tests pin it.
    using Clock = std::function<std::int64_t()>;

    // Creates the recordings folder when missing, opens "history.db" (creating it), adopts the
    // migration record of an earlier release and runs the migrations. Writes no rows and runs no
    // retention. `app` must outlive the manager (the manager lives in its managed state).
    static Result<std::shared_ptr<HistoryManager>> create(shell::AppHandle& app, Clock clock = {});

    // Writes the recording, inserts the row, applies retention and sends "history-updated".
    // Blocking; the dictation task calls it from its worker thread.
    Status save_transcription(std::span<const float> samples, const std::string& transcription_text,
                              const std::optional<std::string>& post_processed_text,
                              const std::optional<std::string>& post_process_prompt);
    // Applies the retention rule of the current settings. Sends no event.
    Status cleanup_old_entries();
    // Deletes each row, then its recording when present; returns how many recordings went.
    Result<std::size_t> delete_entries_and_files(const std::vector<std::pair<std::int64_t, std::string>>& entries);

    // Every entry, newest first.
    Result<std::vector<HistoryEntry>> get_history_entries();
    // The newest entry, or nothing when the history is empty.
    Result<std::optional<HistoryEntry>> get_latest_entry();
    Result<std::optional<HistoryEntry>> get_entry_by_id(std::int64_t id);
    // Flips the saved flag; "Query returned no rows" for an unknown id. Sends "history-updated".
    Status toggle_saved_status(std::int64_t id);
    // Removes the entry's row and then its recording; an unknown id succeeds. Sends
    // "history-updated".
    Status delete_entry(std::int64_t id);

    // The recordings folder joined with the name; no check that the file exists.
    std::filesystem::path get_audio_file_path(const std::string& file_name) const;
    // The path of a recording for the front end to read, only when `file_name` names an entry of
    // the recordings folder itself: a plain name that neither leaves the folder nor, through a
    // symbolic link, resolves outside it. "Invalid file path" otherwise.
    Result<std::filesystem::path> resolve_recording_path(const std::string& file_name) const;

    Result<sqlite::Connection> get_connection() const;
    void emit_history_updated();

    const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
    const std::filesystem::path& db_path() const { return db_path_; }

    HistoryManager(shell::AppHandle& app, std::filesystem::path recordings_dir, std::filesystem::path db_path,
                   Clock clock);

private:
    // Writes the recording under a fresh name and returns that name: through a temporary file
    // that is synced and then renamed without replacing, so no existing recording is overwritten
    // and no name ever holds a partly written file.
    Result<std::string> write_recording(std::int64_t timestamp, std::span<const float> samples);
    Result<std::size_t> cleanup_by_count(std::uint64_t limit);
    Result<std::size_t> cleanup_by_age(std::int64_t max_age_seconds);

    shell::AppHandle* app_;
    std::filesystem::path recordings_dir_;
    std::filesystem::path db_path_;
    Clock clock_;
};

}  // namespace sorvi::managers
