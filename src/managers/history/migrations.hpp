#pragma once
// The schema of the history database and how it is brought up to date. `PRAGMA user_version`
// counts the migrations applied so far: 0 for a new file, 3 once the schema is complete.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "managers/history/sqlite.hpp"

namespace sorvi::managers {

inline constexpr std::array<std::string_view, 3> HISTORY_MIGRATIONS = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n"
    "            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n"
    "        );",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
};

// The migration table an earlier release's SQL plugin kept in the same database.
inline constexpr std::string_view kLegacyMigrationTable = "_sqlx_migrations";

// Moves the schema version of a database tracked by the earlier plugin into user_version, so
// the migrations that plugin already applied are not run again. Only the user_version read and
// write are errors; a failed query on the old table skips the adoption. Returns the version
// adopted, if any.
Result<std::optional<std::int32_t>> adopt_legacy_migration_record(sqlite::Connection& connection);

// Runs, in one transaction, every migration at or after the current user_version and sets
// user_version to the number of migrations. A failing step rolls everything back. A version
// above that number belongs to a newer release and is refused without touching the file.
Status run_migrations(sqlite::Connection& connection, std::span<const std::string_view> migrations);

}  // namespace sorvi::managers
