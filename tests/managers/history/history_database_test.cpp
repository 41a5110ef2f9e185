/*
 * Checks how the history database is brought up to date at start, and what is left of it when the
 * start fails. A test lays down a database file by hand, calls HistoryManager::create over it,
 * then compares version, columns, rows and log lines, reading the file through connections of its
 * own. The order matters: the file has to be in place before the manager is made, and a LogCapture
 * has to exist before the call whose lines it should hold. Tests that need a particular start call
 * create directly, because manager() keeps the first manager it made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "managers/history/history_fixture.hpp"
#include "support/log_capture.hpp"

namespace sorvi::managers::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One column as SQLite describes it. An empty default_value stands for a column without a default.
struct Column {
    std::string name;
    std::string type;
    bool not_null;
    std::string default_value;
    bool primary_key;
    // Compares all fields; comparing two vectors of columns therefore checks the order of the
    // columns too.
    bool operator==(const Column&) const = default;
};

// Lets the test library print readable columns when two schemas differ.
std::ostream& operator<<(std::ostream& out, const Column& c) {
    return out << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " default=" << c.default_value
               << (c.primary_key ? " PK" : "");
}

// Each helper opens a connection of its own for the length of the call, so what it reads is what
// the file holds and not the state of the manager's connection.
class HistoryDatabaseTest : public HistoryTest {
protected:
    // A database file as an earlier run left it: the first `steps` migrations applied by hand and
    // user_version set to `version`.
    void prepare_database(std::size_t steps, std::int32_t version) {
        // SQLite creates a missing database file but not the folder it lies in.
        std::filesystem::create_directories(data_dir());
        auto connection = connect();
        for (std::size_t i = 0; i < steps; ++i) ASSERT_TRUE(connection.execute_batch(HISTORY_MIGRATIONS[i]).ok());
        // Set apart from the steps, so a test can make the two disagree: prepare_database(2, 1)
        // has the column of the second step but records only the first.
        ASSERT_TRUE(connection.set_user_version(version).ok());
    }

    // The earlier plugin's bookkeeping table with (version, success) rows.
    void add_legacy_table(const std::vector<std::pair<int, bool>>& rows) {
        // Opens the same database file, so prepare_database has to run first to make its folder.
        auto connection = connect();
        ASSERT_TRUE(connection
                        .execute_batch("CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT "
                                       "NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success "
                                       "BOOLEAN NOT NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)")
                        .ok());
        // Only version and success differ between the rows; the other values are fillers that
        // satisfy the NOT NULL columns, and installed_on takes its default.
        for (const auto& [version, success] : rows)
            ASSERT_TRUE(connection
                            .execute("INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                                     "execution_time) VALUES (?1, 'step', ?2, x'00', 1)",
                                     version, success)
                            .ok());
    }

    // A failed read gives -1, which is also a version that NegativeVersionIsAnError stores. The
    // expectation inside is what tells the two apart.
    std::int32_t user_version() {
        auto connection = connect();
        auto version = connection.user_version();
        EXPECT_TRUE(version.ok());
        return version ? *version : -1;
    }

    std::vector<Column> columns() {
        auto connection = connect();
        auto statement = connection.prepare("PRAGMA table_info(transcription_history)");
        EXPECT_TRUE(statement.ok());
        std::vector<Column> out;
        while (*statement->step())
            out.push_back({statement->column_text(1), statement->column_text(2), statement->column_int64(3) != 0,
                           statement->column_optional_text(4).value_or(""), statement->column_int64(5) != 0});
        return out;
    }

    std::size_t count_rows() {
        auto connection = connect();
        auto statement = connection.prepare("SELECT COUNT(*) FROM transcription_history");
        // The step inside the expectation also does the work: it moves to the single result row,
        // which the read of column 0 below needs.
        EXPECT_TRUE(statement.ok() && *statement->step());
        return static_cast<std::size_t>(statement->column_int64(0));
    }

    // The table after all three steps. The id has no NOT NULL flag because SQLite reports only a
    // declared one, and the key declares none. The two post-processing columns come last because
    // ALTER TABLE appends.
    static std::vector<Column> complete_schema() {
        return {{"id", "INTEGER", false, "", true},
                {"file_name", "TEXT", true, "", false},
                {"timestamp", "INTEGER", true, "", false},
                {"saved", "BOOLEAN", true, "0", false},
                {"title", "TEXT", true, "", false},
                {"transcription_text", "TEXT", true, "", false},
                {"post_processed_text", "TEXT", false, "", false},
                {"post_process_prompt", "TEXT", false, "", false}};
    }

    // Counts one log line for each step run, and only those since the capture was made.
    static std::size_t migrations_run(const sorvi::testing::LogCapture& logs) { return logs.find("Running: ").size(); }
};

// Holds the SQL texts to the exact character, indentation included, so that an edit of a step that
// existing databases have already run does not go unnoticed.
TEST_F(HistoryDatabaseTest, SchemaTextsAreTheThreeMigrations) {
    const std::vector<std::string> lines = {
        "CREATE TABLE IF NOT EXISTS transcription_history (",
        "            id INTEGER PRIMARY KEY AUTOINCREMENT,",
        "            file_name TEXT NOT NULL,",
        "            timestamp INTEGER NOT NULL,",
        "            saved BOOLEAN NOT NULL DEFAULT 0,",
        "            title TEXT NOT NULL,",
        "            transcription_text TEXT NOT NULL",
        "        );",
    };
    std::string create;
    // The line break goes before every line but the first, so the text has seven breaks and none
    // at its end.
    for (const auto& line : lines) create += (create.empty() ? "" : "\n") + line;
    EXPECT_EQ(HISTORY_MIGRATIONS[0], create);
    // The eight lines have 50 + 49 + 36 + 39 + 45 + 32 + 44 + 10 = 305 characters, and seven line
    // breaks make 312.
    EXPECT_EQ(HISTORY_MIGRATIONS[0].size(), 312u);
    EXPECT_EQ(HISTORY_MIGRATIONS[1], "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;");
    EXPECT_EQ(HISTORY_MIGRATIONS[2], "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;");
}

TEST_F(HistoryDatabaseTest, FreshInstallCreatesFolderAndDatabaseAtVersionThree) {
    // Must come before manager(), whose first call creates the database and writes the lines
    // checked below.
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager());

    EXPECT_TRUE(std::filesystem::is_directory(recordings()));
    EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
    EXPECT_EQ(user_version(), 3);
    EXPECT_EQ(columns(), complete_schema());
    EXPECT_EQ(count_rows(), 0u);
    EXPECT_EQ(migrations_run(logs), 3u);

    const auto created = logs.find("Created recordings directory: ");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].level, log::Level::Debug);
    EXPECT_EQ(created[0].target, "sorvi_app_lib::managers::history");
    EXPECT_EQ(created[0].message, "Created recordings directory: \"" + recordings().string() + "\"");
    EXPECT_TRUE(logs.contains("Initializing database at \"" + db_path().string() + "\""));
    const auto migrated = logs.find("Database migrated from version 0 to 3");
    ASSERT_EQ(migrated.size(), 1u);
    EXPECT_EQ(migrated[0].level, log::Level::Info);
    EXPECT_TRUE(logs.contains("Database migrated to version 3"));
}

// The first manager stays alive in the fixture while a second one opens the same file. The capture
// starts between the two, so the three steps of the first start are not counted.
TEST_F(HistoryDatabaseTest, SecondStartRunsNothing) {
    ASSERT_TRUE(manager());
    sorvi::testing::LogCapture logs;
    auto again = HistoryManager::create(app());
    ASSERT_TRUE(again.ok()) << again.error();

    EXPECT_EQ(migrations_run(logs), 0u);
    EXPECT_FALSE(logs.contains("Created recordings directory"));
    const auto latest = logs.find("Database already at latest version 3");
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].level, log::Level::Debug);
    EXPECT_TRUE(logs.contains("Database version before migration: 3"));
}

// Starts from each version from 0 to 3 and expects the steps from that index on. Version 1 leaves
// HISTORY_MIGRATIONS[1] and [2] to run, so 3 - 1 = 2 lines; version 3 leaves none.
TEST_F(HistoryDatabaseTest, EachEarlierVersionRunsOnlyTheMissingSteps) {
    for (std::size_t version = 0; version <= 3; ++version) {
        SCOPED_TRACE(version);
        // Each round needs an empty folder, since the steps applied by hand would collide with the
        // columns of the round before.
        std::filesystem::remove_all(data_dir());
        prepare_database(version, static_cast<std::int32_t>(version));
        // At version 0 no step has run, so there is no table to hold a row yet.
        if (version >= 1) {
            auto connection = connect();
            ASSERT_TRUE(connection
                            .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                     "transcription_text) VALUES ('kept.wav', 5, 1, 'old', 'kept text')")
                            .ok());
        }

        sorvi::testing::LogCapture logs;
        auto created = HistoryManager::create(app());
        ASSERT_TRUE(created.ok()) << created.error();

        EXPECT_EQ(migrations_run(logs), 3 - version);
        // Looks for each step by its text: the count alone would not show that the right ones ran.
        for (std::size_t step = 0; step < 3; ++step)
            EXPECT_EQ(logs.contains("Running: " + std::string(HISTORY_MIGRATIONS[step])), step >= version) << step;
        EXPECT_EQ(user_version(), 3);
        EXPECT_EQ(columns(), complete_schema());
        EXPECT_EQ(count_rows(), version >= 1 ? 1u : 0u);
        if (version >= 1) {
            // The row put in above is the first of a new table, so its id is 1. The columns added
            // later read as null for it.
            auto entry = (*created)->get_entry_by_id(1);
            ASSERT_TRUE(entry.ok() && entry->has_value());
            EXPECT_EQ((*entry)->transcription_text, "kept text");
            EXPECT_EQ((*entry)->post_processed_text, std::nullopt);
        }
        if (version < 3)
            EXPECT_TRUE(logs.contains(fmt::format("Database migrated from version {} to 3", version)));
        else
            EXPECT_TRUE(logs.contains("Database already at latest version 3"));
    }
}

// The older record is taken over only while user_version is 0. Its successful rows then give the
// version to start from: with rows 1 and 2 successful and 3 failed, user_version becomes 2 and one
// step runs. A database that has a version of its own keeps it, so "tracked already" starts from 1
// and runs two steps although three rows are recorded.
TEST_F(HistoryDatabaseTest, LegacyMigrationRecordIsAdopted) {
    struct Case {
        const char* name;
        std::size_t steps_applied;  // what the earlier plugin had run
        std::int32_t user_version;
        std::vector<std::pair<int, bool>> legacy_rows;
        std::int32_t adopted;        // 0: no adoption
        std::size_t migrations_run;
    };
    const std::vector<Case> cases = {
        {"all three recorded", 3, 0, {{1, true}, {2, true}, {3, true}}, 3, 0},
        {"two recorded", 2, 0, {{1, true}, {2, true}}, 2, 1},
        {"failed rows do not count", 2, 0, {{1, true}, {2, true}, {3, false}}, 2, 1},
        {"no successful row", 0, 0, {{1, false}}, 0, 3},
        {"empty record", 0, 0, {}, 0, 3},
        {"tracked already", 1, 1, {{1, true}, {2, true}, {3, true}}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir());
        prepare_database(c.steps_applied, c.user_version);
        add_legacy_table(c.legacy_rows);
        // Without an applied step there is no history table to insert into.
        if (c.steps_applied > 0) {
            auto connection = connect();
            ASSERT_TRUE(connection
                            .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                     "transcription_text) VALUES ('old.wav', 7, 0, 't', 'untouched')")
                            .ok());
        }

        sorvi::testing::LogCapture logs;
        auto created = HistoryManager::create(app());
        ASSERT_TRUE(created.ok()) << created.error();

        EXPECT_EQ(logs.contains(fmt::format("Migration tracking converted: user_version set to {}", c.adopted)),
                  c.adopted > 0);
        EXPECT_EQ(migrations_run(logs), c.migrations_run);
        EXPECT_EQ(user_version(), 3);
        EXPECT_EQ(columns(), complete_schema());
        // Reading through the manager shows that the old row survived and that the manager can use
        // the table.
        auto all = (*created)->get_history_entries();
        ASSERT_TRUE(all.ok()) << all.error();
        if (c.steps_applied > 0) {
            ASSERT_EQ(all->size(), 1u);
            EXPECT_EQ(all->front().transcription_text, "untouched");
            EXPECT_EQ(all->front().timestamp, 7);
        }
    }
}

// Version 5 lies above the three known steps. The schema itself is complete, so the version alone
// is the reason for the refusal.
TEST_F(HistoryDatabaseTest, NewerDatabaseIsRefusedAndLeftByteIdentical) {
    prepare_database(3, 5);
    {
        // The block ends the connection before the bytes are read, so the comparison starts from a
        // file this connection no longer holds open.
        auto connection = connect();
        ASSERT_TRUE(connection
                        .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                 "transcription_text) VALUES ('x.wav', 1, 0, 't', 'from a newer release')")
                        .ok());
    }
    const std::string before = sorvi::testing::read_file(db_path());

    auto created = HistoryManager::create(app());
    ASSERT_FALSE(created.ok());
    EXPECT_THAT(created.error(), HasSubstr("5"));
    EXPECT_THAT(created.error(), HasSubstr("newer"));

    // Comparing the whole file also catches a write that would leave rows and version as they
    // were.
    EXPECT_EQ(sorvi::testing::read_file(db_path()), before);
    EXPECT_EQ(user_version(), 5);
}

TEST_F(HistoryDatabaseTest, FailingMigrationRollsBackEveryStep) {
    // Version 1 on record, yet the second step's column exists already: the second step fails,
    // and the transaction takes nothing with it.
    prepare_database(2, 1);
    // Seven columns: six from the first step and the one from the second.
    const std::vector<Column> before = columns();

    sorvi::testing::LogCapture logs;
    auto created = HistoryManager::create(app());
    ASSERT_FALSE(created.ok());
    // With version 1 on record the run begins at the second step, and SQLite itself reports the
    // column it would add twice.
    EXPECT_THAT(created.error(), HasSubstr("duplicate column name: post_processed_text"));
    EXPECT_EQ(user_version(), 1);
    EXPECT_EQ(columns(), before);
    EXPECT_FALSE(logs.contains("Database migrated"));
}

// A negative version is not treated as 0, although the schema is complete. The start fails and the
// stored number stays.
TEST_F(HistoryDatabaseTest, NegativeVersionIsAnError) {
    prepare_database(3, -1);
    auto created = HistoryManager::create(app());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(user_version(), -1);
}

// Three starts that cannot work, each with its own cause in the message: a folder that cannot be
// made, an app without directories, and a database that cannot be opened.
TEST_F(HistoryDatabaseTest, StartUpFailuresAreErrors) {
    std::filesystem::create_directories(data_dir());
    sorvi::testing::write_file(data_dir() / "parent-file", "x");
    // The data folder would lie below a regular file. Creating it fails for any user, which a test
    // based on permissions could not promise when run as root.
    shell::HeadlessShell nested(shell::AppConfig{},
                                shell::HeadlessDirs{data_dir() / "parent-file" / "data", dir_ / "logs", dir_ / "r"});
    auto no_folder = HistoryManager::create(nested);
    ASSERT_FALSE(no_folder.ok());
    EXPECT_THAT(no_folder.error(), HasSubstr("Failed to create recordings directory"));

    shell::HeadlessShell homeless(shell::AppConfig{}, shell::HeadlessDirs{});
    auto no_dir = HistoryManager::create(homeless);
    ASSERT_FALSE(no_dir.ok());
    EXPECT_THAT(no_dir.error(), HasSubstr("unknown path"));

    // The database path is a folder: it cannot be opened.
    std::filesystem::remove_all(data_dir());
    // The recordings folder can still be made beside it, so the start gets as far as opening the
    // database.
    std::filesystem::create_directories(db_path());
    auto unopenable = HistoryManager::create(app());
    ASSERT_FALSE(unopenable.ok());
    EXPECT_THAT(unopenable.error(), HasSubstr("Failed to open database"));
}

}  // namespace
}  // namespace sorvi::managers::testing
