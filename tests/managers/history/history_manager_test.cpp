/*
 * Puts the history manager through saving, deleting, starring, looking up and retention. After an
 * action the tests compare up to four traces of it: the table rows, the files in the recordings
 * folder, the number of history-updated events and the log. Rows of a chosen age or without a
 * recording are inserted directly, while save goes the full way through file, row, retention and
 * event. The clock stays at kNow unless a test moves it, which makes file names, order and age
 * limits exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "managers/history/history_fixture.hpp"
#include "managers/history/recording_title.hpp"
#include "support/file_mode.hpp"
#include "support/log_capture.hpp"

namespace sorvi::managers::testing {
namespace {

using settings::RecordingRetentionPeriod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests here begin with a manager and with retention switched off.
class HistoryManagerTest : public HistoryTest {
protected:
    // With Never, a save removes nothing by itself, so a test sees retention only after choosing a
    // rule of its own.
    void SetUp() override {
        ASSERT_TRUE(manager());
        set_retention(RecordingRetentionPeriod::Never);
    }

    // The defaults stand for a short recording without post-processing: two samples, and neither a
    // processed text nor a prompt.
    Status save(const std::string& text, std::vector<float> samples = {0.5f, -0.5f},
                std::optional<std::string> post = std::nullopt, std::optional<std::string> prompt = std::nullopt) {
        return manager()->save_transcription(samples, text, post, prompt);
    }

    // Keeps the order of entries(), newest first, so tests can check order and content together.
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        for (const auto& e : entries()) out.push_back(e.id);
        return out;
    }
};

// Follows one save through all its results: the row, the recording, the log and the event.
TEST_F(HistoryManagerTest, SaveWritesRecordingRowAndEvent) {
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(save("hello world", {1.0f, -1.0f, 0.25f}, "Hello, world.", "Fix punctuation").ok());

    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    const HistoryEntry& e = all[0];
    EXPECT_EQ(e.file_name, "gruvo-1700000000.wav");
    EXPECT_EQ(e.timestamp, kNow);
    EXPECT_FALSE(e.saved);
    EXPECT_EQ(e.title, format_recording_title(kNow));
    EXPECT_EQ(e.transcription_text, "hello world");
    EXPECT_EQ(e.post_processed_text, "Hello, world.");
    EXPECT_EQ(e.post_process_prompt, "Fix punctuation");

    // The recording is the only file in the folder: no temporary file is left behind.
    EXPECT_THAT(recording_files(), ElementsAre("gruvo-1700000000.wav"));
    const std::string wav = sorvi::testing::read_file(recordings() / e.file_name);
    // A header of 44 bytes and three samples of two bytes each.
    ASSERT_EQ(wav.size(), 44u + 6u);
    // Samples are scaled by 32767, cut to 16 bits and stored low byte first: 1.0 gives 0x7fff,
    // -1.0 gives 0x8001, and 0.25 gives 8191.75, cut to 8191 or 0x1fff.
    EXPECT_EQ(wav.substr(44), std::string("\xff\x7f\x01\x80\xff\x1f", 6));

    const auto payloads = app().headless_window("main")->payloads_of("history-updated");
    ASSERT_EQ(payloads.size(), 1u);
    // The event carries no data; it only says that the history changed.
    EXPECT_TRUE(payloads[0].is_null());
    EXPECT_TRUE(logs.contains("Saved transcription to database"));
    // The announced recording is the one under its final name.
    const auto wav_logs = logs.find("Saved WAV file: ");
    ASSERT_EQ(wav_logs.size(), 1u);
    EXPECT_EQ(wav_logs[0].message, "Saved WAV file: \"" + (recordings() / e.file_name).string() + "\"");
}

// Texts not given come back as absent, not as empty strings. Without samples the recording is
// still written and consists of the header alone.
TEST_F(HistoryManagerTest, WithoutPostProcessingTheTextsAreAbsent) {
    ASSERT_TRUE(save("plain", {}).ok());
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].post_processed_text, std::nullopt);
    EXPECT_EQ(all[0].post_process_prompt, std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(recordings() / all[0].file_name), 44u);
}

// The clock does not move between the saves, so all three want the same name. The later ones get
// -1 and -2 added instead of overwriting the first.
TEST_F(HistoryManagerTest, RecordingsWithinOneSecondKeepTheirOwnFiles) {
    ASSERT_TRUE(save("first", {0.5f}).ok());
    ASSERT_TRUE(save("second", {-0.5f, -0.5f}).ok());
    ASSERT_TRUE(save("third", {0.25f, 0.25f, 0.25f}).ok());

    const auto all = entries();
    ASSERT_EQ(all.size(), 3u);
    // Looked up by text, since the three rows share a timestamp and their order is not what is
    // tested.
    std::map<std::string, std::string> file_of;
    for (const auto& e : all) file_of[e.transcription_text] = e.file_name;
    EXPECT_EQ(file_of["first"], "gruvo-1700000000.wav");
    EXPECT_EQ(file_of["second"], "gruvo-1700000000-1.wav");
    EXPECT_EQ(file_of["third"], "gruvo-1700000000-2.wav");
    EXPECT_EQ(recording_files().size(), 3u);
    // Each file still holds its own samples.
    EXPECT_EQ(std::filesystem::file_size(recordings() / file_of["first"]), 46u);
    // Two samples give 44 + 4 = 48 bytes. With 46 and 50 for the others, each size tells which
    // recording a file holds.
    EXPECT_EQ(std::filesystem::file_size(recordings() / file_of["second"]), 48u);
    EXPECT_EQ(std::filesystem::file_size(recordings() / file_of["third"]), 50u);

    // Deleting one of them leaves the others' recordings alone.
    for (const auto& e : all) {
        if (e.transcription_text == "second") {
            ASSERT_TRUE(manager()->delete_entry(e.id).ok());
        }
    }
    // The names are sorted by character and "-" comes before ".", so the numbered name stands
    // first.
    EXPECT_THAT(recording_files(), ElementsAre("gruvo-1700000000-2.wav", "gruvo-1700000000.wav"));
}

// Texts must pass through the database as plain values. The list has quotes, placeholders, comment
// marks, line breaks, an embedded null character and multi-byte characters, any of which would
// break a statement or a string put together by hand.
TEST_F(HistoryManagerTest, TextsFullOfQuotesAndSqlRoundTripUnchanged) {
    const std::vector<std::string> texts = {
        "Robert'); DROP TABLE transcription_history;--",
        "\"double\" and 'single' quotes; SELECT * FROM sqlite_master; ' OR '1'='1",
        "?1 ?2 :name @x $y -- /* not a comment */ ;;;",
        "line one\nline two\ttab \\ backslash",
        std::string("embedded\0nul", 12),
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA4",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // One second apart, so that the order of the entries is fixed by their timestamps.
        now_ = kNow + static_cast<std::int64_t>(i);
        // The prompt is the next text of the list, and the last entry takes the first one, so the
        // three text columns of a row all differ and a mix-up would show.
        ASSERT_TRUE(save(texts[i], {}, "post: " + texts[i], texts[(i + 1) % texts.size()]).ok()) << i;
    }
    const auto all = entries();  // newest first
    ASSERT_EQ(all.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Entries come newest first and the texts were saved oldest first. Of six entries, text 0
        // is found at index 5.
        const HistoryEntry& e = all[texts.size() - 1 - i];
        EXPECT_EQ(e.transcription_text, texts[i]) << i;
        EXPECT_EQ(e.post_processed_text, "post: " + texts[i]) << i;
        EXPECT_EQ(e.post_process_prompt, texts[(i + 1) % texts.size()]) << i;
    }
    auto latest = manager()->get_latest_entry();
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->transcription_text, texts.back());
}

TEST_F(HistoryManagerTest, RecordingCutShortWritesNoRowAndLeavesNoFile) {
    // The disk fills up part way through the recording: here, a file-size limit for the process.
    struct FileSizeLimit {
        rlimit previous{};
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &previous);
            // The default action of this signal ends the process. Ignored, it lets the write past
            // the limit fail with an error that the save can report.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = previous;
            // Only the soft limit is lowered. The hard limit stays, so the destructor may raise
            // the soft one again without special rights.
            limited.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        // The limit holds for the whole process, so it must be gone before anything else writes a
        // file.
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, SIG_DFL);
        }
    };
    // Declared outside the block so that the result is examined after the limit has been lifted.
    Status saved;
    {
        FileSizeLimit limit(64 * 1024);
        // 160000 samples need 44 + 320000 bytes, well beyond the 65536 allowed, so the write
        // breaks off part way.
        saved = save("cut short", std::vector<float>(160000, 0.25f));
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(recording_files(), IsEmpty());
    EXPECT_EQ(history_updates(), 0u);

    // No folder at all.
    std::filesystem::remove_all(recordings());
    auto no_folder = save("no folder");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_THAT(no_folder.error(), HasSubstr("No such file or directory"));
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_EQ(history_updates(), 0u);
}

// Goes by name and by kind: a regular file that begins with ".gruvo-" and ends in ".tmp" is
// removed. The finished recording, the foreign .tmp file and the folder with a matching name each
// miss one of these conditions.
TEST_F(HistoryManagerTest, StartRemovesUnfinishedRecordingsOnly) {
    // What a crash in the middle of a save leaves behind, beside files that must stay.
    std::filesystem::create_directories(recordings());
    sorvi::testing::write_file(recordings() / ".gruvo-1700000000.wav.00000000deadbeef.tmp", "half a wav");
    sorvi::testing::write_file(recordings() / "gruvo-1700000000.wav", "a finished one");
    sorvi::testing::write_file(recordings() / ".other.tmp", "not ours");
    std::filesystem::create_directories(recordings() / ".gruvo-dir.tmp");

    // A start of the program over the same folder.
    ASSERT_TRUE(HistoryManager::create(app()).ok());
    EXPECT_FALSE(std::filesystem::exists(recordings() / ".gruvo-1700000000.wav.00000000deadbeef.tmp"));
    EXPECT_TRUE(std::filesystem::exists(recordings() / "gruvo-1700000000.wav"));
    EXPECT_TRUE(std::filesystem::exists(recordings() / ".other.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(recordings() / ".gruvo-dir.tmp"));
}

// The recording is written before the row. When the insert fails, the file stays, so the dictation
// is not lost with it, and no event is sent.
TEST_F(HistoryManagerTest, FailedInsertKeepsTheCompleteRecording) {
    {
        auto connection = connect();
        // Dropped through a second connection, because the manager offers no way to make its
        // insert fail.
        ASSERT_TRUE(connection.execute_batch("DROP TABLE transcription_history").ok());
    }
    auto saved = save("no table", {0.5f});
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error(), HasSubstr("no such table: transcription_history"));
    EXPECT_THAT(recording_files(), ElementsAre("gruvo-1700000000.wav"));
    EXPECT_EQ(std::filesystem::file_size(recordings() / "gruvo-1700000000.wav"), 46u);
    EXPECT_EQ(history_updates(), 0u);
}

// The limit counts unsaved entries alone. Of 25 unsaved rows the 20 newest stay and 5 go; the 10
// saved ones stay although they are older than all the others, which makes 30.
TEST_F(HistoryManagerTest, RetentionByCountKeepsTheNewestUnsavedAndEverySaved) {
    for (int i = 0; i < 25; ++i) insert_row(kNow - 1000 + i);
    for (int i = 0; i < 10; ++i) insert_row(kNow - 5000 + i, /*saved=*/true);
    set_retention(RecordingRetentionPeriod::PreserveLimit, 20);

    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager()->cleanup_old_entries().ok());

    const auto all = entries();
    EXPECT_EQ(all.size(), 30u);
    std::size_t unsaved = 0;
    for (const auto& e : all) {
        if (e.saved) continue;
        ++unsaved;
        // The unsaved rows run from kNow - 1000 to kNow - 976. Without the five oldest they begin
        // at kNow - 995.
        EXPECT_GE(e.timestamp, kNow - 1000 + 5) << "one of the five oldest unsaved survived";
    }
    EXPECT_EQ(unsaved, 20u);
    EXPECT_EQ(recording_files().size(), 30u);
    EXPECT_TRUE(logs.contains("Cleaned up 5 old history entries by count"));
    EXPECT_EQ(history_updates(), 0u);  // retention alone sends nothing
}

// Retention runs within the save, so with a limit of 0 the new entry is removed before the call
// returns. The save still succeeds and sends its one event.
TEST_F(HistoryManagerTest, LimitZeroRemovesEveryUnsavedEntryIncludingTheNewOne) {
    const auto kept = insert_row(kNow - 10, /*saved=*/true);
    insert_row(kNow - 5);
    set_retention(RecordingRetentionPeriod::PreserveLimit, 0);

    ASSERT_TRUE(save("gone at once").ok());
    EXPECT_THAT(ids(), ElementsAre(kept));
    EXPECT_EQ(recording_files().size(), 1u);
    EXPECT_EQ(history_updates(), 1u);
}

// The age limits in seconds are 3, 14 and 90 days of 86400: 259200, 1209600 and 7776000. An entry
// of exactly that age stays and one a second older goes.
TEST_F(HistoryManagerTest, RetentionByAgeRemovesOnlyUnsavedEntriesStrictlyOlderThanTheCutOff) {
    struct Case {
        RecordingRetentionPeriod period;
        std::int64_t max_age;
    };
    const std::vector<Case> cases = {{RecordingRetentionPeriod::Days3, 259200},
                                     {RecordingRetentionPeriod::Weeks2, 1209600},
                                     {RecordingRetentionPeriod::Months3, 7776000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.period));
        // The fixture lives through all cases, so the entries of the case before have to be
        // cleared.
        for (const auto& e : entries()) ASSERT_TRUE(manager()->delete_entry(e.id).ok());
        set_retention(c.period, /*limit=*/0);  // the count never matters under an age rule

        const auto at_cutoff = insert_row(kNow - c.max_age);
        insert_row(kNow - c.max_age - 1);
        // Far past the limit, yet kept because it is saved.
        const auto saved_old = insert_row(kNow - c.max_age - 100000, /*saved=*/true);
        const auto recent = insert_row(kNow - 1);

        sorvi::testing::LogCapture logs;
        ASSERT_TRUE(manager()->cleanup_old_entries().ok());
        // Newest first; the one row missing is the one a second past the limit.
        EXPECT_THAT(ids(), ElementsAre(recent, at_cutoff, saved_old));
        EXPECT_TRUE(logs.contains("Cleaned up 1 old history entries based on retention period"));
    }
}

// Neither great age nor a limit of 0 has an effect under Never: the 30 old rows and the new one
// all stay.
TEST_F(HistoryManagerTest, NeverRemovesNothing) {
    for (int i = 0; i < 30; ++i) insert_row(kNow - 100000000 + i);
    set_retention(RecordingRetentionPeriod::Never, 0);
    ASSERT_TRUE(save("one more").ok());
    EXPECT_EQ(entries().size(), 31u);
    EXPECT_EQ(recording_files().size(), 31u);
}

// All three rows go, but only one of them has a recording, so the log says 1. The number in that
// line is of files, not of rows.
TEST_F(HistoryManagerTest, RetentionCountsOnlyRecordingsActuallyRemoved) {
    insert_row(kNow - 3000000, false, /*with_file=*/false);
    insert_row(kNow - 3000001, false, /*with_file=*/true);
    insert_row(kNow - 3000002, false, /*with_file=*/false);
    set_retention(RecordingRetentionPeriod::Weeks2);

    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager()->cleanup_old_entries().ok());
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_TRUE(logs.contains("Cleaned up 1 old history entries based on retention period"));

    // One more old row without a recording: it goes as well, and with no file removed the summary
    // line is left out.
    insert_row(kNow - 3000000, false, /*with_file=*/false);
    sorvi::testing::LogCapture quiet;
    ASSERT_TRUE(manager()->cleanup_old_entries().ok());
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_FALSE(quiet.contains("Cleaned up"));
}

// Removing the file and removing the row are separate: a file that resists is logged, and the row
// goes all the same.
TEST_F(HistoryManagerTest, RecordingThatCannotBeRemovedIsLoggedAndTheRowStillGoes) {
    const auto id = insert_row(kNow - 3000000, false, /*with_file=*/false);
    auto entry = manager()->get_entry_by_id(id);
    ASSERT_TRUE(entry.ok() && entry->has_value());
    // A non-empty folder under the recording's name cannot be removed as a file.
    sorvi::testing::write_file(recordings() / (*entry)->file_name / "inside", "x");
    // 3000000 seconds are more than 34 days, so the row is past the limit of three days.
    set_retention(RecordingRetentionPeriod::Days3);

    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager()->cleanup_old_entries().ok());
    EXPECT_THAT(entries(), IsEmpty());
    const auto failed = logs.find("Failed to delete WAV file " + (*entry)->file_name + ": ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    // The failed removal does not count, so the number is zero and no summary is written.
    EXPECT_FALSE(logs.contains("Cleaned up"));

    // The same for a single deletion.
    const auto second = insert_row(kNow, false, false);
    auto second_entry = manager()->get_entry_by_id(second);
    sorvi::testing::write_file(recordings() / (*second_entry)->file_name / "inside", "x");
    // Deleting by id reports success too, and its log line is worded differently from the one of
    // retention.
    ASSERT_TRUE(manager()->delete_entry(second).ok());
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_TRUE(logs.contains("Failed to delete audio file " + (*second_entry)->file_name + ": "));
}

TEST_F(HistoryManagerTest, DeleteRemovesRowAndRecording) {
    ASSERT_TRUE(save("keep").ok());
    // Moves the clock on so that "drop" is the newer entry and stands first in the list.
    now_ = kNow + 1;
    ASSERT_TRUE(save("drop").ok());
    const auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    const HistoryEntry drop = all[0];
    ASSERT_EQ(drop.transcription_text, "drop");

    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager()->delete_entry(drop.id).ok());
    EXPECT_THAT(ids(), ElementsAre(all[1].id));
    EXPECT_FALSE(std::filesystem::exists(recordings() / drop.file_name));
    EXPECT_TRUE(std::filesystem::exists(recordings() / all[1].file_name));
    EXPECT_TRUE(logs.contains(fmt::format("Deleted history entry with id: {}", drop.id)));
    // Two saves and one deletion, one event each.
    EXPECT_EQ(history_updates(), 3u);

    // An unknown id, or one whose recording is already gone, succeeds and still tells the page.
    ASSERT_TRUE(manager()->delete_entry(drop.id).ok());
    EXPECT_EQ(history_updates(), 4u);
    std::filesystem::remove(recordings() / all[1].file_name);
    ASSERT_TRUE(manager()->delete_entry(all[1].id).ok());
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_EQ(history_updates(), 5u);
}

// Each toggle reverses the stored flag, and the log names the new value, not the old one.
TEST_F(HistoryManagerTest, ToggleFlipsTheSavedFlagAndRefusesUnknownIds) {
    ASSERT_TRUE(save("star me").ok());
    const auto id = entries().at(0).id;

    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(manager()->toggle_saved_status(id).ok());
    EXPECT_TRUE(entries().at(0).saved);
    EXPECT_TRUE(logs.contains(fmt::format("Toggled saved status for entry {}: true", id)));
    ASSERT_TRUE(manager()->toggle_saved_status(id).ok());
    EXPECT_FALSE(entries().at(0).saved);
    EXPECT_TRUE(logs.contains(fmt::format("Toggled saved status for entry {}: false", id)));
    // The save and the two toggles sent one event each. The failing call below adds none.
    EXPECT_EQ(history_updates(), 3u);

    // Unlike delete_entry, which accepts an unknown id, a toggle needs the row to exist.
    auto unknown = manager()->toggle_saved_status(id + 100);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Query returned no rows");
    EXPECT_EQ(history_updates(), 3u);
}

// The limit of 0 takes effect with the second save: it removes that new unsaved entry and passes
// over the starred one.
TEST_F(HistoryManagerTest, SavedEntriesSurviveRetentionAfterBeingStarred) {
    ASSERT_TRUE(save("starred").ok());
    const auto id = entries().at(0).id;
    ASSERT_TRUE(manager()->toggle_saved_status(id).ok());
    set_retention(RecordingRetentionPeriod::PreserveLimit, 0);
    now_ = kNow + 1;
    ASSERT_TRUE(save("not starred").ok());
    EXPECT_THAT(ids(), ElementsAre(id));
}

// Finding nothing is a success with an empty value, both for an empty table and for an unknown id.
// An error is kept for a query that fails.
TEST_F(HistoryManagerTest, LookupsOfSingleEntries) {
    auto none = manager()->get_latest_entry();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto missing = manager()->get_entry_by_id(42);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(save("older").ok());
    now_ = kNow + 60;
    ASSERT_TRUE(save("newer").ok());
    auto latest = manager()->get_latest_entry();
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->transcription_text, "newer");
    auto by_id = manager()->get_entry_by_id((*latest)->id);
    ASSERT_TRUE(by_id.ok() && by_id->has_value());
    // The first star opens the result and the second the optional inside it, so whole entries are
    // compared.
    EXPECT_EQ(**by_id, **latest);
}

// Each name leads to something that is not a file of the folder: up one level, an absolute path,
// into a sibling folder, the data folder itself, and the recordings folder itself for the empty
// name. An absolute path matters because joining it to a folder with std::filesystem drops the
// folder. The row has to go in every case, and the log says that no file was named.
TEST_F(HistoryManagerTest, RowsNamingFilesOutsideTheFolderGoWithoutTouchingAnyFile) {
    // The database is a file like any other; what a row names is not trusted to be a recording.
    const auto outside = dir_ / "outside" / "victim.txt";
    sorvi::testing::write_file(data_dir() / "victim.txt", "keep");
    sorvi::testing::write_file(outside, "keep");
    sorvi::testing::write_file(data_dir() / "sub" / "victim.txt", "keep");
    const std::vector<std::string> names = {"../victim.txt", outside.string(), "../sub/victim.txt", "..", ""};
    // insert_row makes up its own file name, so these rows need an insert of their own.
    const auto insert_named = [&](const std::string& name) {
        auto connection = connect();
        EXPECT_TRUE(connection
                        .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                 "transcription_text) VALUES (?1, ?2, 0, 'title', 'text')",
                                 name, kNow - 30 * 86400)
                        .ok());
        return connection.last_insert_rowid();
    };
    // The folder is checked too, since the empty name joined to it gives the folder itself.
    const auto untouched = [&] {
        for (const auto& victim : {data_dir() / "victim.txt", outside, data_dir() / "sub" / "victim.txt"})
            EXPECT_EQ(sorvi::testing::read_file(victim), "keep") << victim;
        EXPECT_TRUE(std::filesystem::is_directory(recordings()));
    };
    ASSERT_TRUE(manager());

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        sorvi::testing::LogCapture logs;
        const auto id = insert_named(name);
        ASSERT_TRUE(manager()->delete_entry(id).ok());
        EXPECT_THAT(entries(), IsEmpty());
        untouched();
        EXPECT_TRUE(logs.contains(fmt::format("History entry {} names no file of the recordings folder", id)));
    }

    // Retention runs unasked after every save: the same rows go, their paths stay untouched.
    set_retention(RecordingRetentionPeriod::Days3);
    // The rows are 30 days old and the rule allows three, so the next save removes them all. Its
    // own entry has age zero and is the single one left.
    std::vector<std::int64_t> ids;
    for (const auto& name : names) ids.push_back(insert_named(name));
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(save("new").ok());
    EXPECT_EQ(entries().size(), 1u);
    untouched();
    for (auto id : ids)
        EXPECT_TRUE(logs.contains(fmt::format("History entry {} names no file of the recordings folder", id))) << id;
}

// A name is accepted only if it is a plain file name whose target, after links are followed, lies
// in the recordings folder. Every refused name gets the same message.
TEST_F(HistoryManagerTest, RecordingPathsStayInsideTheRecordingsFolder) {
    // The last name has a null character inside. The length of 13 is given because the literal
    // would otherwise end at that character and look like the valid gruvo-1.wav.
    const std::vector<std::string> bad_names = {"",           ".",           "..",   "../history.db", "a/b.wav",
                                                "/etc/passwd", "sub/", std::string("gruvo-1.wav\0x", 13)};
    for (const auto& bad : bad_names) {
        auto path = manager()->resolve_recording_path(bad);
        ASSERT_FALSE(path.ok()) << bad;
        EXPECT_EQ(path.error(), "Invalid file path");
    }
    // A link inside the folder that points elsewhere does not lead a reader out of it.
    std::filesystem::create_symlink(db_path(), recordings() / "escape.wav");
    EXPECT_FALSE(manager()->resolve_recording_path("escape.wav").ok());
    // The target real.wav does not exist. The link is still accepted, since what counts is where
    // it points.
    std::filesystem::create_symlink(recordings() / "real.wav", recordings() / "alias.wav");
    EXPECT_TRUE(manager()->resolve_recording_path("alias.wav").ok());

    // A recording that is gone still has its path; so do names that merely start with dots.
    for (const std::string& good : std::vector<std::string>{"gruvo-1.wav", "..gruvo.wav", "name with spaces.wav"}) {
        auto path = manager()->resolve_recording_path(good);
        ASSERT_TRUE(path.ok()) << good;
        // The result is the plain joined path. None of the three files exists, so a path says
        // nothing about whether the recording is there.
        EXPECT_EQ(*path, recordings() / good);
    }
    EXPECT_EQ(manager()->get_audio_file_path("gruvo-5.wav"), recordings() / "gruvo-5.wav");
}

// The recordings, the database and its side files hold every dictation: readable by their owner
// only, under a umask that would let others read them.
class PrivateHistoryFilesTest : public HistoryTest {
protected:
    // Under 022 a file created in the usual way gets 0644, readable by everyone. The mode 0600 can
    // then only come from the code that creates the file. The manager is made in the test body,
    // when the mask is already in force.
    sorvi::testing::ScopedUmask umask_{022};
};

TEST_F(PrivateHistoryFilesTest, RecordingsTheDatabaseAndItsJournalsAreCreatedForTheOwnerOnly) {
    ASSERT_TRUE(manager());
    EXPECT_EQ(sorvi::testing::permission_bits(db_path()), 0600);
    ASSERT_TRUE(manager()->save_transcription(std::vector<float>{0.5f}, "secret", std::nullopt, std::nullopt).ok());
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(sorvi::testing::permission_bits(recordings() / all[0].file_name), 0600);

    // The side files exist only while a write is open: the rollback journal, then in WAL mode
    // the log and its shared-memory index.
    auto connection = connect();
    // Leaves out saved, which takes its default of 0.
    const std::string insert =
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES ('x', 1, 't', 'x')";
    // The transaction stays open on purpose: SQLite removes the rollback journal at the commit, so
    // its mode can be read only now. SQLite gives side files the mode of the database file.
    ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE; " + insert).ok());
    EXPECT_EQ(sorvi::testing::permission_bits(db_path().string() + "-journal"), 0600);
    // The first transaction has to end before the change, because SQLite cannot switch to WAL
    // inside one. The new open write then brings the other two side files into being.
    ASSERT_TRUE(connection.execute_batch("COMMIT; PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; " + insert).ok());
    EXPECT_EQ(sorvi::testing::permission_bits(db_path().string() + "-wal"), 0600);
    EXPECT_EQ(sorvi::testing::permission_bits(db_path().string() + "-shm"), 0600);
    ASSERT_TRUE(connection.execute_batch("COMMIT").ok());
}

}  // namespace
}  // namespace sorvi::managers::testing
