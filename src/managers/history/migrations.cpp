/*
 * Brings a database's schema up to a list of migrations, with the user_version number in the
 * database header as the record of progress. Adoption has to come before the migration run,
 * because it sets the version from which the run starts. Without it, a database of the earlier
 * plugin would start again at 0, and adding a column that already exists would fail.
 */
#include "managers/history/migrations.hpp"

#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"

namespace sorvi::managers {

namespace {

constexpr std::string_view kMigrationsTarget = "sorvi_app_lib::managers::history";

// One integer of a one-row query; nothing when the statement fails, yields no row or yields
// something other than an integer.
std::optional<std::int64_t> query_integer(sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row || !statement->is_integer(0)) return std::nullopt;
    return statement->column_int64(0);
}

}  // namespace

Result<std::optional<std::int32_t>> adopt_legacy_migration_record(sqlite::Connection& connection) {
    const auto exists = query_integer(
        connection, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='_sqlx_migrations'");
    if (!exists.value_or(0)) return std::optional<std::int32_t>();

    auto current = connection.user_version();
    if (!current) return err(std::move(current.error()));
    // A positive user_version already counts, so adoption happens once: later starts stop here
    // even while the old table is still present.
    if (*current > 0) return std::optional<std::int32_t>();

    // An empty table gives 0 and is turned away below. With versions 1 and 2 successful and 3
    // failed the result is 2, which leaves only the third migration to run.
    const auto legacy =
        query_integer(connection, "SELECT COALESCE(MAX(version), 0) FROM _sqlx_migrations WHERE success = 1");
    // A value that does not fit the header field is no version of this schema: no adoption.
    if (!legacy || *legacy < 1 || *legacy > std::numeric_limits<std::int32_t>::max())
        return std::optional<std::int32_t>();
    const auto version = static_cast<std::int32_t>(*legacy);

    log::info(kMigrationsTarget, "Found {} table of the earlier SQL plugin at version {}; user_version tracking takes over",
              kLegacyMigrationTable, version);
    if (auto set = connection.set_user_version(version); !set) return err(std::move(set.error()));
    log::info(kMigrationsTarget, "Migration tracking converted: user_version set to {}", version);
    return std::optional<std::int32_t>(version);
}

Status run_migrations(sqlite::Connection& connection, std::span<const std::string_view> migrations) {
    const auto target = static_cast<std::int32_t>(migrations.size());
    auto current = connection.user_version();
    if (!current) return err(std::move(current.error()));
    log::debug(kMigrationsTarget, "{} migrations defined", target);

    if (*current < 0) return err(fmt::format("Invalid database version {}", *current));
    if (*current == target) {
        log::debug(kMigrationsTarget, "No migration to run: database at version {}", target);
        return {};
    }
    if (*current > target) {
        // Going down would need migrations reverted, and none can be: a newer release's file is
        // left exactly as it is.
        return err(fmt::format("Database version {} is newer than the latest known version {}", *current, target));
    }

    log::debug(kMigrationsTarget, "Migrating up from version {} to {}", *current, target);
    if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) return begun;
    // The rollback's own result is dropped so that the caller gets the error that caused it.
    const auto rollback = [&](Status failure) {
        (void)connection.execute_batch("ROLLBACK");
        return failure;
    };
    // The version doubles as the index of the next migration: at version 1 of 3, positions 1 and 2
    // run.
    for (auto position = static_cast<std::size_t>(*current); position < migrations.size(); ++position) {
        log::debug(kMigrationsTarget, "Running: {}", migrations[position]);
        if (auto ran = connection.execute_batch(migrations[position]); !ran) return rollback(std::move(ran));
    }
    // The header field is part of the transaction, so the number and the schema changes take
    // effect together or not at all.
    if (auto set = connection.set_user_version(target); !set) return rollback(std::move(set));
    // A COMMIT that fails on a busy database leaves the transaction open, hence the rollback here
    // too.
    if (auto committed = connection.execute_batch("COMMIT"); !committed) return rollback(std::move(committed));
    log::info(kMigrationsTarget, "Database migrated to version {}", target);
    return {};
}

}  // namespace sorvi::managers
