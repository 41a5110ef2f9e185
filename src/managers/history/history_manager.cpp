/*
 * Stores voice recordings as WAV files in one folder, with database rows that name them, and
 * prunes both by the retention settings. A save writes the sound under a temporary name, renames
 * it, inserts the row, cleans up old entries and then sends the update event. Deletion runs the
 * other way, row first and file second. The methods share the paths and the clock but no open
 * connection: they open one through get_connection when they need it. File names read from rows
 * are checked before a file is removed or a path is resolved for reading.
 */
#include "managers/history/history_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "managers/history/migrations.hpp"
#include "managers/history/recording_title.hpp"
#include "managers/history/wav_file.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"
#include "utils/portable.hpp"
#include "utils/private_dirs.hpp"
#include "events/events.hpp"

namespace sorvi::managers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::managers::history";
constexpr std::string_view kHistoryUpdated = "history-updated";
constexpr std::string_view kInvalidFilePath = "Invalid file path";
// Handed to every connection opened here. Because methods open connections of their own, one can
// find the database locked by another and has to wait for it.
constexpr int kBusyTimeoutMs = 5000;
// Recordings finished within one second share a timestamp; a numbered suffix tells them apart.
constexpr int kMaxNameAttempts = 1000;

// The parameter numbers follow the argument order of the execute call in save_transcription;
// change both together.
constexpr std::string_view kInsertEntry =
    "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// cleanup_by_count keeps the first rows of this result, so the descending order is what makes it
// drop the oldest. query_ids_and_names reads the two columns by position.
constexpr std::string_view kSelectUnsavedNewestFirst =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY timestamp DESC";
// The comparison is strict: an entry whose timestamp equals the cutoff is kept.
constexpr std::string_view kSelectUnsavedOlderThan =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1";
constexpr std::string_view kDeleteEntry = "DELETE FROM transcription_history WHERE id = ?1";
constexpr std::string_view kSelectAll =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt "
    "FROM transcription_history ORDER BY timestamp DESC";
constexpr std::string_view kSelectLatest =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt\n"
    "FROM transcription_history\n"
    "ORDER BY timestamp DESC\n"
    "LIMIT 1";
constexpr std::string_view kSelectSaved = "SELECT saved FROM transcription_history WHERE id = ?1";
constexpr std::string_view kUpdateSaved = "UPDATE transcription_history SET saved = ?1 WHERE id = ?2";
constexpr std::string_view kSelectById =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt\n"
    "FROM transcription_history WHERE id = ?1";

// Ages in seconds, at 86400 a day: 3 days are 259200, 14 days are 1209600, and three months count
// as 90 days, 7776000.
constexpr std::int64_t kThreeDays = 259200;
constexpr std::int64_t kTwoWeeks = 1209600;
constexpr std::int64_t kThreeMonths = 7776000;

// The default clock. Whole seconds since the Unix epoch match the unit of the timestamp column,
// the file names and the retention ages.
std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the code as an argument because errno may change with the next call. ENOENT, for example,
// reads "No such file or directory (os error 2)" on Linux.
std::string errno_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Reads entry rows by column name.
class EntryReader {
public:
    // Looks the column positions up once per statement, so that read does not search by name for
    // every row. The query has to return all eight columns, in whatever order.
    explicit EntryReader(const sqlite::Statement& statement)
        : id_(statement.column_index("id")),
          file_name_(statement.column_index("file_name")),
          timestamp_(statement.column_index("timestamp")),
          saved_(statement.column_index("saved")),
          title_(statement.column_index("title")),
          text_(statement.column_index("transcription_text")),
          post_processed_(statement.column_index("post_processed_text")),
          prompt_(statement.column_index("post_process_prompt")) {}

    // The statement must stand on a row, that is, its last step must have reported one.
    HistoryEntry read(const sqlite::Statement& row) const {
        HistoryEntry entry;
        entry.id = row.column_int64(id_);
        entry.file_name = row.column_text(file_name_);
        entry.timestamp = row.column_int64(timestamp_);
        // SQLite has no boolean storage type; the flag is an integer and any non-zero value counts
        // as saved.
        entry.saved = row.column_int64(saved_) != 0;
        entry.title = row.column_text(title_);
        entry.transcription_text = row.column_text(text_);
        entry.post_processed_text = row.column_optional_text(post_processed_);
        entry.post_process_prompt = row.column_optional_text(prompt_);
        return entry;
    }

private:
    int id_, file_name_, timestamp_, saved_, title_, text_, post_processed_, prompt_;
};

// Every row of an entry query.
template <typename... Params>
Result<std::vector<HistoryEntry>> query_entries(sqlite::Connection& connection, std::string_view sql,
                                                const Params&... params) {
    auto statement = connection.prepare(sql);
    if (!statement) return err(std::move(statement.error()));
    if (auto bound = statement->bind_all(params...); !bound) return err(std::move(bound.error()));
    // Column names are known once the statement is prepared, so the reader can be built before the
    // first step.
    const EntryReader reader(*statement);
    std::vector<HistoryEntry> entries;
    for (;;) {
        auto row = statement->step();
        // An error in the middle drops the rows collected so far: the caller gets the full result
        // or the error, not a part.
        if (!row) return err(std::move(row.error()));
        if (!*row) break;
        entries.push_back(reader.read(*statement));
    }
    return entries;
}

using IdAndName = std::pair<std::int64_t, std::string>;

// Reads by position, so the query must select the id first and the file name second.
template <typename... Params>
Result<std::vector<IdAndName>> query_ids_and_names(sqlite::Connection& connection, std::string_view sql,
                                                   const Params&... params) {
    auto statement = connection.prepare(sql);
    if (!statement) return err(std::move(statement.error()));
    if (auto bound = statement->bind_all(params...); !bound) return err(std::move(bound.error()));
    std::vector<IdAndName> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return err(std::move(row.error()));
        if (!*row) break;
        rows.emplace_back(statement->column_int64(0), statement->column_text(1));
    }
    return rows;
}

// Renames without replacing an existing file; EEXIST when `to` is taken. File systems without
// the no-replace rename get a hard link and an unlink, which refuses a taken name just the same.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    // The flag makes the check for a taken name and the rename one atomic step. A separate
    // existence check would let two saves in the same second overwrite each other.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean that the file system lacks the flag or the kernel lacks the call, and lead to
    // the fallback. Other codes go back as they are, among them EEXIST, on which write_recording
    // moves to the next name.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A failed link leaves the temporary file where it was, so the caller can still try another
    // name or discard it.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Makes a finished rename durable before a row may point at the new name.
Status sync_directory(const fs::path& dir) {
    // A rename changes the directory, not the file, so it is the directory that needs the fsync.
    // The sound data is synced separately, when write_wav_file writes it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    const int rc = ::fsync(fd);
    // close may overwrite errno, so the code left by fsync is kept before it runs.
    const int saved_errno = errno;
    ::close(fd);
    if (rc != 0) return err(errno_text(saved_errno));
    return {};
}

// The leading ".gruvo-" and the trailing ".tmp" must stay in step with the test in
// remove_stale_temporaries, or leftovers would no longer be found. The tag keeps two saves within
// one second from writing to the same temporary file.
std::string temporary_name(std::int64_t timestamp) {
    std::random_device random;
    // Two 32-bit draws make a 64-bit tag: the first fills the upper half, the second the lower. It
    // prints as 16 hexadecimal digits, padded with zeros.
    const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format(".gruvo-{}.wav.{:016x}.tmp", timestamp, tag);
}

// A save interrupted by a crash can leave its temporary file behind; no row ever points at one,
// so at start they are only clutter holding a voice recording.
void remove_stale_temporaries(const fs::path& recordings_dir) {
    // This error code belongs to the directory walk and ends it, without failing the start. Each
    // file gets its own code below, so one that cannot be removed does not stop the sweep.
    std::error_code ec;
    for (fs::directory_iterator it(recordings_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Finished recordings begin with "gruvo-" without the dot and end in ".wav", so they fail
        // both tests and stay.
        if (!name.starts_with(".gruvo-") || !name.ends_with(".tmp")) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || file_ec) continue;
        if (fs::remove(it->path(), file_ec))
            log::debug(kTarget, "Removed an unfinished recording: {}", format::path(it->path()));
        else if (file_ec)
            log::warn(kTarget, "Failed to remove an unfinished recording {}: {}", format::path(it->path()),
                      file_ec.message());
    }
}

// Only a plain name of an entry inside the recordings folder: no separator, no "." or "..", no
// NUL byte that would cut the path short where the operating system reads it. The names come
// from the database, which is a file like any other; a row holding "../x" or an absolute path
// must not lead a removal or a reader outside the folder.
bool is_plain_file_name(const std::string& file_name) {
    return !file_name.empty() && file_name != "." && file_name != ".." && file_name.find('/') == std::string::npos &&
           file_name.find('\0') == std::string::npos;
}

// Chooses only the wording of the error log; the removal itself is the same for both.
enum class Removal { Cleanup, Deletion };

// Removes an entry's recording once its row is gone. A name that could lead out of the folder is
// never followed; a file already gone is no error. True when a file was removed.
bool remove_recording_file(const fs::path& recordings_dir, std::int64_t id, const std::string& file_name,
                           Removal removal) {
    if (!is_plain_file_name(file_name)) {
        log::warn(kTarget, "History entry {} names no file of the recordings folder ({}); no file deleted", id,
                  format::quoted(file_name));
        return false;
    }
    const fs::path path = recordings_dir / file_name;
    std::error_code ec;
    // A failed existence check ends here too, so false means no more than that nothing was
    // removed.
    if (!fs::exists(path, ec)) return false;
    // remove reports false without an error when the file vanished after the check above; the
    // fallback text covers that case.
    if (!fs::remove(path, ec) || ec) {
        const std::string cause = ec ? ec.message() : std::string("file not removed");
        if (removal == Removal::Cleanup)
            log::error(kTarget, "Failed to delete WAV file {}: {}", file_name, cause);
        else
            log::error(kTarget, "Failed to delete audio file {}: {}", file_name, cause);
        return false;
    }
    return true;
}

// For timestamp 1700000000, attempt 0 gives "gruvo-1700000000.wav" and attempt 1 gives
// "gruvo-1700000000-1.wav".
std::string recording_name(std::int64_t timestamp, int attempt) {
    if (attempt == 0) return fmt::format("gruvo-{}.wav", timestamp);
    return fmt::format("gruvo-{}-{}.wav", timestamp, attempt);
}

}  // namespace

// An empty clock falls back to the system time; a given one decides both the timestamps of saves
// and the cutoff of cleanup by age. The app handle is kept as a pointer, so it must outlive the
// manager.
HistoryManager::HistoryManager(shell::AppHandle& app, fs::path recordings_dir, fs::path db_path, Clock clock)
    : app_(&app),
      recordings_dir_(std::move(recordings_dir)),
      db_path_(std::move(db_path)),
      clock_(clock ? std::move(clock) : Clock(system_now)) {}

// The order matters: the folder must exist before it is swept, and the old migration record is
// adopted before the version is read, so that the logged starting version is the one the
// migrations begin from. A failure in any database step means no manager is made.
Result<std::shared_ptr<HistoryManager>> HistoryManager::create(shell::AppHandle& app, Clock clock) {
    auto data_dir = utils::resolve_app_data_dir(app);
    if (!data_dir) return err(fmt::format("Failed to get app data directory: {}", data_dir.error()));
    const fs::path recordings_dir = *data_dir / "recordings";
    const fs::path db_path = *data_dir / "history.db";

    std::error_code ec;
    const auto recordings_status = fs::status(recordings_dir, ec);
    // A status that cannot be read is treated like a missing folder: creation is tried, and its
    // error is the one reported.
    if (ec || !fs::exists(recordings_status)) {
        ec.clear();
        ec = utils::create_private_dirs(recordings_dir);
        if (ec) return err(fmt::format("Failed to create recordings directory: {}", ec.message()));
        log::debug(kTarget, "Created recordings directory: {}", format::path(recordings_dir));
    }
    // The manager does not exist yet, so none of its own saves can be using a temporary file now.
    remove_stale_temporaries(recordings_dir);

    log::info(kTarget, "Initializing database at {}", format::path(db_path));
    auto connection = sqlite::Connection::open(db_path, kBusyTimeoutMs);
    if (!connection) return err(fmt::format("Failed to open database: {}", connection.error()));

    if (auto adopted = adopt_legacy_migration_record(*connection); !adopted)
        return err(fmt::format("Failed to convert migration tracking: {}", adopted.error()));

    auto before = connection->user_version();
    if (!before) return err(fmt::format("Failed to read database version: {}", before.error()));
    log::debug(kTarget, "Database version before migration: {}", *before);

    if (auto migrated = run_migrations(*connection, HISTORY_MIGRATIONS); !migrated)
        return err(fmt::format("Failed to run database migrations: {}", migrated.error()));

    auto after = connection->user_version();
    if (!after) return err(fmt::format("Failed to read database version: {}", after.error()));
    if (*after > *before)
        log::info(kTarget, "Database migrated from version {} to {}", *before, *after);
    else
        log::debug(kTarget, "Database already at latest version {}", *after);

    return std::make_shared<HistoryManager>(app, recordings_dir, db_path, std::move(clock));
}

// Gives the caller a connection of its own, with the same busy timeout that create uses.
Result<sqlite::Connection> HistoryManager::get_connection() const {
    return sqlite::Connection::open(db_path_, kBusyTimeoutMs);
}

// The database change is done by the time this runs, so a failed notification is logged and does
// not turn the finished operation into an error.
void HistoryManager::emit_history_updated() {
    try {
        events::emit_history_updated(*app_);
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to emit history-updated event: {}", e.what());
    }
}

// Returns the bare file name, which is what the row stores, not the full path. On the error
// returns it tries to remove whatever file it has made.
Result<std::string> HistoryManager::write_recording(std::int64_t timestamp, std::span<const float> samples) {
    const fs::path temporary = recordings_dir_ / temporary_name(timestamp);
    // Errors are ignored here so that the caller sees the failure that led to the discard. A file
    // left behind is swept at the next start.
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    if (auto written = write_wav_file(temporary, samples, /*sync=*/true); !written) {
        discard();
        return err(std::move(written.error()));
    }
    // EEXIST leaves the temporary file in place, so it can be offered again under the next name.
    // Attempts run from 0 to 999: the plain name first, then the suffixes 1 to 999.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = recording_name(timestamp, attempt);
        const fs::path target = recordings_dir_ / name;
        const int rc = rename_no_replace(temporary, target);
        if (rc == EEXIST) continue;
        if (rc != 0) {
            discard();
            return err(errno_text(rc));
        }
        // Without this sync a power loss could undo the rename while the row survives. The
        // temporary name is gone by now, so on failure the file is removed under its final name.
        if (auto synced = sync_directory(recordings_dir_); !synced) {
            std::error_code ignored;
            fs::remove(target, ignored);
            return err(std::move(synced.error()));
        }
        log_saved_wav_file(target);
        return name;
    }
    discard();
    return err(fmt::format("No free recording file name for timestamp {}", timestamp));
}

Status HistoryManager::save_transcription(std::span<const float> samples, const std::string& transcription_text,
                                          const std::optional<std::string>& post_processed_text,
                                          const std::optional<std::string>& post_process_prompt) {
    // The clock is read once, so that the title, the file name and the row agree on the same
    // second.
    const std::int64_t timestamp = clock_();
    const std::string title = format_recording_title(timestamp);

    // The recording is complete on disk under its final name before any row names it.
    auto file_name = write_recording(timestamp, samples);
    if (!file_name) return err(std::move(file_name.error()));

    {
        // The inner scope ends this connection before cleanup_old_entries opens its own.
        auto connection = get_connection();
        if (!connection) return err(std::move(connection.error()));
        if (auto inserted = connection->execute(kInsertEntry, *file_name, timestamp, false, title, transcription_text,
                                                post_processed_text, post_process_prompt);
            !inserted)
            return inserted;
        log::debug(kTarget, "Saved transcription to database");
    }

    // Cleanup comes before the event, so a listener that reloads the list on it finds the pruned
    // state.
    if (auto cleaned = cleanup_old_entries(); !cleaned) return cleaned;
    emit_history_updated();
    return {};
}

// The settings are read on each run, so a changed retention period takes effect at the next
// cleanup, with no restart.
Status HistoryManager::cleanup_old_entries() {
    const auto settings = settings::get_settings(*app_);
    switch (settings.recording_retention_period) {
        case settings::RecordingRetentionPeriod::Never:
            return {};
        case settings::RecordingRetentionPeriod::PreserveLimit: {
            auto removed = cleanup_by_count(settings.history_limit);
            if (!removed) return err(std::move(removed.error()));
            if (*removed > 0) log::debug(kTarget, "Cleaned up {} old history entries by count", *removed);
            return {};
        }
        case settings::RecordingRetentionPeriod::Days3:
        case settings::RecordingRetentionPeriod::Weeks2:
        case settings::RecordingRetentionPeriod::Months3: {
            // Only the three periods of these case labels reach this choice, so the last branch
            // can stand for three months without a test.
            const std::int64_t max_age =
                settings.recording_retention_period == settings::RecordingRetentionPeriod::Days3    ? kThreeDays
                : settings.recording_retention_period == settings::RecordingRetentionPeriod::Weeks2 ? kTwoWeeks
                                                                                                     : kThreeMonths;
            auto removed = cleanup_by_age(max_age);
            if (!removed) return err(std::move(removed.error()));
            if (*removed > 0)
                log::debug(kTarget, "Cleaned up {} old history entries based on retention period", *removed);
            return {};
        }
    }
    return {};
}

// The limit applies to unsaved entries; saved ones are neither counted nor deleted. With a limit
// of 5 and 8 unsaved rows, the 5 newest are taken off the list and the other 3 deleted. A limit of
// 0 deletes every unsaved entry.
Result<std::size_t> HistoryManager::cleanup_by_count(std::uint64_t limit) {
    std::vector<IdAndName> rows;
    {
        auto connection = get_connection();
        if (!connection) return err(std::move(connection.error()));
        auto unsaved = query_ids_and_names(*connection, kSelectUnsavedNewestFirst);
        if (!unsaved) return err(std::move(unsaved.error()));
        rows = std::move(*unsaved);
    }
    // This also protects the erase below: past this point the limit is smaller than the row count,
    // so the end of the erased range lies inside the vector and the cast cannot overflow.
    if (rows.size() <= limit) return std::size_t{0};
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit));
    return delete_entries_and_files(rows);
}

Result<std::size_t> HistoryManager::cleanup_by_age(std::int64_t max_age_seconds) {
    // With the clock at 1700000000 and an age of 259200, the cutoff is 1699740800; unsaved entries
    // with a smaller timestamp go.
    const std::int64_t cutoff = clock_() - max_age_seconds;
    std::vector<IdAndName> rows;
    {
        auto connection = get_connection();
        if (!connection) return err(std::move(connection.error()));
        auto old = query_ids_and_names(*connection, kSelectUnsavedOlderThan, cutoff);
        if (!old) return err(std::move(old.error()));
        rows = std::move(*old);
    }
    return delete_entries_and_files(rows);
}

// The result counts removed files, not rows: an entry whose file is missing or whose name is
// refused loses its row but is not counted. A failed DELETE stops the run, and the entries handled
// before it stay deleted.
Result<std::size_t> HistoryManager::delete_entries_and_files(const std::vector<IdAndName>& entries) {
    if (entries.empty()) return std::size_t{0};
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    std::size_t removed = 0;
    for (const auto& [id, file_name] : entries) {
        if (auto deleted = connection->execute(kDeleteEntry, id); !deleted) return err(std::move(deleted.error()));
        if (!remove_recording_file(recordings_dir_, id, file_name, Removal::Cleanup)) continue;
        ++removed;
        log::debug(kTarget, "Deleted old WAV file: {}", file_name);
    }
    return removed;
}

Result<std::vector<HistoryEntry>> HistoryManager::get_history_entries() {
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    return query_entries(*connection, kSelectAll);
}

// No history at all is a normal result, an empty optional, and not an error.
Result<std::optional<HistoryEntry>> HistoryManager::get_latest_entry() {
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    auto entries = query_entries(*connection, kSelectLatest);
    if (!entries) return err(std::move(entries.error()));
    if (entries->empty()) return std::optional<HistoryEntry>();
    return std::optional<HistoryEntry>(std::move(entries->front()));
}

// An unknown id gives an empty optional; delete_entry relies on this to tell a missing row from a
// failed query.
Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(std::int64_t id) {
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    auto entries = query_entries(*connection, kSelectById, id);
    if (!entries) return err(std::move(entries.error()));
    if (entries->empty()) return std::optional<HistoryEntry>();
    return std::optional<HistoryEntry>(std::move(entries->front()));
}

// Unlike delete_entry, this reports an unknown id as an error, since there is no flag to flip. The
// event is sent only after the update succeeded.
Status HistoryManager::toggle_saved_status(std::int64_t id) {
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    bool saved = false;
    {
        // The scope ends the SELECT before the UPDATE runs on the same connection, so no read is
        // left open beside the write.
        auto statement = connection->prepare(kSelectSaved);
        if (!statement) return err(std::move(statement.error()));
        if (auto bound = statement->bind_all(id); !bound) return bound;
        auto row = statement->step();
        if (!row) return err(std::move(row.error()));
        if (!*row) return err("Query returned no rows");
        saved = statement->column_int64(0) != 0;
    }
    const bool new_saved = !saved;
    if (auto updated = connection->execute(kUpdateSaved, new_saved, id); !updated) return updated;
    log::debug(kTarget, "Toggled saved status for entry {}: {}", id, new_saved);
    emit_history_updated();
    return {};
}

// Deleting an unknown id succeeds: the DELETE matches no row, no file is touched, and the event is
// still sent.
Status HistoryManager::delete_entry(std::int64_t id) {
    auto connection = get_connection();
    if (!connection) return err(std::move(connection.error()));
    // The entry has to be read first, because the file name is lost together with the row.
    auto entry = get_entry_by_id(id);
    if (!entry) return err(std::move(entry.error()));

    // The row goes first: should the DELETE fail, the entry keeps its recording, and no row is
    // ever left naming a file that is gone.
    if (auto deleted = connection->execute(kDeleteEntry, id); !deleted) return deleted;
    // The result is ignored on purpose of the order above: with the row gone the entry counts as
    // deleted, and a file that could not be removed is only logged.
    if (*entry) remove_recording_file(recordings_dir_, id, (*entry)->file_name, Removal::Deletion);
    log::debug(kTarget, "Deleted history entry with id: {}", id);
    emit_history_updated();
    return {};
}

// A plain join that neither checks the name nor looks at the disk; resolve_recording_path is the
// variant that does.
fs::path HistoryManager::get_audio_file_path(const std::string& file_name) const { return recordings_dir_ / file_name; }

// The file need not exist: a missing one is no symbolic link, so its path is returned and the
// reader meets the absence itself.
Result<fs::path> HistoryManager::resolve_recording_path(const std::string& file_name) const {
    if (!is_plain_file_name(file_name)) return err(std::string(kInvalidFilePath));
    fs::path path = get_audio_file_path(file_name);

    // A symbolic link inside the folder must not lead a reader elsewhere.
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it and report the target.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return err(std::string(kInvalidFilePath));
        // Both sides are resolved before they are compared, so a link higher up in the path of the
        // recordings folder does not make equal folders look different. The target must lie
        // directly in the folder; one in a subfolder is refused.
        const fs::path folder = fs::weakly_canonical(recordings_dir_, ec);
        if (ec || resolved.parent_path() != folder) return err(std::string(kInvalidFilePath));
    }
    return path;
}

}  // namespace sorvi::managers
