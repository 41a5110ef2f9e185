/*
 * Runs the history commands through the program's own dispatcher and checks their replies together
 * with the rows, recording files, settings and update events they leave behind. The base fixture
 * supplies the shell, the manager and the clock; SetUp installs only the invoke handler. A test
 * therefore calls start_manager before any command that should succeed, then prepares rows through
 * save, insert_row or a direct connection. The commands are asynchronous, so call sends the JSON
 * arguments and waits for the worker's reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/history.hpp"
#include "managers/history/history_fixture.hpp"

namespace sorvi::commands {
namespace {

using managers::testing::kNow;
using settings::RecordingRetentionPeriod;
using shell::InvokeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class HistoryCommandsTest : public managers::testing::HistoryTest {
protected:
    // The manager is deliberately not registered here, which leaves the unmanaged state for the
    // test that checks its error.
    void SetUp() override {
        app().set_invoke_handler([this](shell::Invoke& invoke) { return invoke_dispatcher(app(), invoke); });
    }

    // Registers the manager as start-up does.
    void start_manager() {
        // Checked first so that a null manager is never registered.
        ASSERT_TRUE(manager());
        app().manage(manager());
    }

    // Keys must be given in camelCase, as in fileName for file_name. A reply that does not come
    // within ten seconds turns into "no reply" and fails the caller's comparison.
    InvokeReply call(const std::string& command, Json args = Json::object()) {
        auto future = app().invoke_from_page("main", command, std::move(args));
        if (future.wait_for(10s) != std::future_status::ready) return {false, "no reply"};
        return future.get();
    }

    // Passing a post-processed text also stores the fixed prompt "prompt"; without one, both
    // fields stay empty and are sent as null.
    std::int64_t save(const std::string& text, std::optional<std::string> post = std::nullopt) {
        EXPECT_TRUE(manager()->save_transcription(std::vector<float>{0.1f}, text, post,
                                                       post ? std::optional<std::string>("prompt") : std::nullopt)
                        .ok());
        // The save result is checked only for success, so the id is read back from the latest
        // entry.
        return manager()->get_latest_entry()->value().id;
    }

    // Keeps the order of entries(), so a comparison with this list checks the order as well as the
    // content.
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        for (const auto& e : entries()) out.push_back(e.id);
        return out;
    }
};

TEST_F(HistoryCommandsTest, RegistryEndsWithTheSixHistoryCommands) {
    const auto registry = build_command_registry();
    ASSERT_GE(registry.size(), 6u);
    struct Expected {
        const char* name;
        std::vector<ArgumentDescription> arguments;
        const char* result_type;
    };
    const std::vector<Expected> expected = {
        {"get_history_entries", {}, "list<HistoryEntry>"},
        {"toggle_history_entry_saved", {{"id", "i64"}}, "null"},
        {"get_audio_file_path", {{"file_name", "string"}}, "string"},
        {"delete_history_entry", {{"id", "i64"}}, "null"},
        {"update_history_limit", {{"limit", "usize"}}, "null"},
        {"update_recording_retention_period", {{"period", "string"}}, "null"},
    };
    // Finds the block by its first name and then requires the six commands to follow one another.
    // Commands registered after the block do not fail this test.
    std::size_t at = 0;
    while (at < registry.size() && registry[at].name != "get_history_entries") ++at;
    // If the first name is absent, at equals the registry size and this stops the test before the
    // loop can index past the end.
    ASSERT_LE(at + expected.size(), registry.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& d = registry[at + i];
        EXPECT_EQ(d.name, expected[i].name);
        EXPECT_EQ(d.arguments, expected[i].arguments) << d.name;
        EXPECT_EQ(d.result_kind, ResultKind::ValueOrError) << d.name;
        EXPECT_EQ(d.result_type, expected[i].result_type) << d.name;
        EXPECT_TRUE(d.asynchronous) << d.name;
        EXPECT_EQ(d.documentation, "") << d.name;
    }
}

TEST_F(HistoryCommandsTest, WithoutTheManagerEveryCommandNamesIt) {
    // Every call carries valid arguments, because arguments are read before managers and a bad one
    // would hide the error under test. nlohmann turns {{"id", 1}} into the object {"id":1}, since
    // the inner pair starts with a string.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"get_history_entries", Json::object()},
        {"toggle_history_entry_saved", {{"id", 1}}},
        {"get_audio_file_path", {{"fileName", "a.wav"}}},
        {"delete_history_entry", {{"id", 1}}},
        {"update_history_limit", {{"limit", 1}}},
        {"update_recording_retention_period", {{"period", "never"}}},
    };
    for (const auto& [command, args] : calls) {
        const auto reply = call(command, args);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.value, "state not managed for field `historyManager` on command `" + command +
                                   "`. You must call `.manage()` before using this command");
    }
}

TEST_F(HistoryCommandsTest, EntriesAreSentNewestFirstWithEveryKey) {
    start_manager();
    // With no rows the reply is an empty array, not null.
    EXPECT_EQ(call("get_history_entries").value, Json::array());

    // The quotes and the SQL fragment must be stored as plain text; the oldest entry is compared
    // with the same string below.
    save("Robert'); DROP TABLE transcription_history;-- \"quoted\"");
    // Moves the clock by one second, so the two entries have distinct times and a definite order.
    now_ = kNow + 1;
    save("second", "Second.");

    const auto reply = call("get_history_entries");
    ASSERT_TRUE(reply.ok) << reply.value;
    ASSERT_EQ(reply.value.size(), 2u);
    const Json& newest = reply.value[0];
    // Pins the number of keys, so a field added to the reply or dropped from it fails here even if
    // the named checks pass.
    EXPECT_EQ(newest.size(), 8u);
    EXPECT_EQ(newest.at("file_name"), "gruvo-1700000001.wav");
    EXPECT_EQ(newest.at("timestamp"), kNow + 1);
    EXPECT_EQ(newest.at("saved"), false);
    EXPECT_EQ(newest.at("transcription_text"), "second");
    EXPECT_EQ(newest.at("post_processed_text"), "Second.");
    EXPECT_EQ(newest.at("post_process_prompt"), "prompt");
    EXPECT_TRUE(newest.at("id").is_number_integer());
    EXPECT_TRUE(newest.at("title").is_string());

    const Json& oldest = reply.value[1];
    EXPECT_EQ(oldest.at("transcription_text"), "Robert'); DROP TABLE transcription_history;-- \"quoted\"");
    // An empty field must be present as null rather than left out. This has to be an ASSERT
    // because at() throws when a key is absent.
    ASSERT_TRUE(oldest.contains("post_processed_text"));
    EXPECT_TRUE(oldest.at("post_processed_text").is_null());
    EXPECT_TRUE(oldest.at("post_process_prompt").is_null());
}

TEST_F(HistoryCommandsTest, EntryJsonKeepsTheFieldOrder) {
    managers::HistoryEntry entry{7, "gruvo-1.wav", 1, true, "t", "x", std::nullopt, "p"};
    // ordered_json keeps insertion order, so the dump shows the order in which the conversion
    // writes the fields. The default nlohmann object sorts its keys and would hide it.
    nlohmann::ordered_json json = entry;
    EXPECT_EQ(json.dump(),
              R"({"id":7,"file_name":"gruvo-1.wav","timestamp":1,"saved":true,"title":"t",)"
              R"("transcription_text":"x","post_processed_text":null,"post_process_prompt":"p"})");
}

TEST_F(HistoryCommandsTest, ToggleTwiceRestoresTheFlagWithAnEventEachTime) {
    start_manager();
    const auto id = save("star");
    // Taken after the save, so events caused by saving are not counted.
    const auto before = history_updates();

    EXPECT_EQ(call("toggle_history_entry_saved", {{"id", id}}).value, nullptr);
    EXPECT_TRUE(entries().at(0).saved);
    EXPECT_EQ(call("toggle_history_entry_saved", {{"id", id}}).value, nullptr);
    EXPECT_FALSE(entries().at(0).saved);
    EXPECT_EQ(history_updates(), before + 2);

    // Only one row exists, so the next id matches nothing.
    const auto unknown = call("toggle_history_entry_saved", {{"id", id + 1}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Query returned no rows");

    // This is 2^63, one more than an i64 can hold. It is refused while reading the argument, so
    // the manager is not asked.
    const auto too_big = call("toggle_history_entry_saved", {{"id", 9223372036854775808ull}});
    EXPECT_FALSE(too_big.ok);
    EXPECT_THAT(too_big.value.get<std::string>(),
                HasSubstr("invalid args `id` for command `toggle_history_entry_saved`"));
}

TEST_F(HistoryCommandsTest, AudioFilePathStaysInsideTheRecordingsFolder) {
    start_manager();
    const auto id = save("play me");
    const auto name = entries().at(0).file_name;

    const auto reply = call("get_audio_file_path", {{"fileName", name}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, (recordings() / name).string());

    // These either climb out of the folder, give an absolute path or, like "" and ".", name no
    // file within it. All get the same answer, which does not repeat the input.
    for (const std::string& bad : std::vector<std::string>{"../history.db", "..", "/etc/passwd", "", "."}) {
        const auto refused = call("get_audio_file_path", {{"fileName", bad}});
        EXPECT_FALSE(refused.ok) << bad;
        EXPECT_EQ(refused.value, "Invalid file path") << bad;
    }

    // A deleted recording still gets its path.
    EXPECT_EQ(call("delete_history_entry", {{"id", id}}).value, nullptr);
    EXPECT_EQ(call("get_audio_file_path", {{"fileName", name}}).value, (recordings() / name).string());

    const auto missing = call("get_audio_file_path", Json::object());
    EXPECT_EQ(missing.value,
              "invalid args `fileName` for command `get_audio_file_path`: command get_audio_file_path missing "
              "required key fileName");
}

TEST_F(HistoryCommandsTest, DeleteTwiceAnswersNullAndNotifiesBothTimes) {
    start_manager();
    const auto id = save("delete me");
    const auto name = entries().at(0).file_name;
    const auto before = history_updates();

    EXPECT_EQ(call("delete_history_entry", {{"id", id}}).value, nullptr);
    EXPECT_FALSE(std::filesystem::exists(recordings() / name));
    // Unlike toggling an unknown id, which is an error, deleting a row that is already gone
    // succeeds and still sends an event, hence before + 2.
    const auto again = call("delete_history_entry", {{"id", id}});
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.value, nullptr);
    EXPECT_EQ(history_updates(), before + 2);
    EXPECT_TRUE(entries().empty());
}

TEST_F(HistoryCommandsTest, LimitZeroUnderPreserveLimitPrunesAtOnce) {
    start_manager();
    set_retention(RecordingRetentionPeriod::PreserveLimit, 20);
    // The oldest of the three rows, but marked as saved. Limit 0 leaves no room for unsaved rows,
    // so the other two go and this one stays.
    const auto kept = insert_row(kNow - 50, /*saved=*/true);
    insert_row(kNow - 40);
    insert_row(kNow - 30);
    const auto before = history_updates();

    EXPECT_EQ(call("update_history_limit", {{"limit", 0}}).value, nullptr);
    EXPECT_EQ(settings::get_settings(app()).history_limit, 0u);
    EXPECT_THAT(ids(), ElementsAre(kept));
    // One file for one row: pruning removed the recordings along with their entries.
    EXPECT_EQ(recording_files().size(), 1u);
    EXPECT_EQ(history_updates(), before);  // changing the rule sends no event

    // Neither -1 nor 1.5 is a valid usize, so both are refused as arguments and the stored limit
    // stays 0.
    EXPECT_FALSE(call("update_history_limit", {{"limit", -1}}).ok);
    EXPECT_FALSE(call("update_history_limit", {{"limit", 1.5}}).ok);
    EXPECT_EQ(settings::get_settings(app()).history_limit, 0u);
}

TEST_F(HistoryCommandsTest, LimitUnderAnAgeRuleIsStoredAndTheAgeRuleApplies) {
    start_manager();
    set_retention(RecordingRetentionPeriod::Weeks2, 20);
    const std::int64_t now = kNow;
    std::vector<std::int64_t> recent;
    // Timestamps rise with i, from now - 100 to now - 93. Inserting at the front puts the newest
    // id first, which is the order ids() returns.
    for (int i = 0; i < 8; ++i) recent.insert(recent.begin(), insert_row(now - 100 + i));
    // Two weeks are 14 * 86400 = 1209600 seconds, so this row is 1000 seconds too old and is the
    // only one to be pruned.
    insert_row(now - 1209600 - 1000);

    EXPECT_EQ(call("update_history_limit", {{"limit", 5}}).value, nullptr);
    EXPECT_EQ(settings::get_settings(app()).history_limit, 5u);
    // All eight recent rows remain although the new limit is 5: under an age rule the limit is
    // stored but not applied.
    EXPECT_EQ(ids(), recent);
}

TEST_F(HistoryCommandsTest, RetentionPeriodTextsAreExact) {
    start_manager();
    // With limit 0 this rule would remove the unsaved row as soon as pruning ran, so the row's
    // survival shows that refused texts do not prune.
    set_retention(RecordingRetentionPeriod::PreserveLimit, 0);
    insert_row(kNow - 10);

    // Matching is exact: enumerator spellings, a trailing space and the empty text are all
    // refused, and the text is repeated unchanged in the error.
    for (const std::string& bad : std::vector<std::string>{"Weeks2", "Days3", "never ", "", "forever"}) {
        const auto refused = call("update_recording_retention_period", {{"period", bad}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "Invalid retention period: " + bad);
    }
    EXPECT_EQ(settings::get_settings(app()).recording_retention_period, RecordingRetentionPeriod::PreserveLimit);
    EXPECT_EQ(entries().size(), 1u);  // a refused text prunes nothing

    EXPECT_EQ(call("update_recording_retention_period", {{"period", "never"}}).value, nullptr);
    EXPECT_EQ(settings::get_settings(app()).recording_retention_period, RecordingRetentionPeriod::Never);
    EXPECT_EQ(entries().size(), 1u);

    // The row is only ten seconds old, too young for any of the three age rules, so its removal
    // has to come from preserve_limit.
    const std::vector<std::pair<std::string, RecordingRetentionPeriod>> accepted = {
        {"preserve_limit", RecordingRetentionPeriod::PreserveLimit},
        {"days3", RecordingRetentionPeriod::Days3},
        {"weeks2", RecordingRetentionPeriod::Weeks2},
        {"months3", RecordingRetentionPeriod::Months3},
    };
    for (const auto& [text, value] : accepted) {
        EXPECT_EQ(call("update_recording_retention_period", {{"period", text}}).value, nullptr) << text;
        EXPECT_EQ(settings::get_settings(app()).recording_retention_period, value) << text;
    }
    // preserve_limit with limit 0 pruned the one unsaved entry.
    EXPECT_TRUE(entries().empty());
}

TEST_F(HistoryCommandsTest, SeveralThousandEntriesComeInOneReply) {
    start_manager();
    {
        // The inner scope closes this separate connection before the command reads the table.
        auto connection = connect();
        // One transaction for all the inserts avoids a commit per row, which would make 3000 of
        // them slow.
        ASSERT_TRUE(connection.execute_batch("BEGIN").ok());
        // The index doubles as the timestamp, so entry 2999 is the newest and has to come first in
        // the reply.
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(connection
                            .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                     "transcription_text) VALUES (?1, ?2, 0, 't', ?3)",
                                     "f" + std::to_string(i) + ".wav", i, "entry " + std::to_string(i))
                            .ok());
        ASSERT_TRUE(connection.execute_batch("COMMIT").ok());
    }
    const auto reply = call("get_history_entries");
    ASSERT_TRUE(reply.ok);
    // Must hold before front() and back() are used, as neither is valid on an empty array.
    ASSERT_EQ(reply.value.size(), 3000u);
    EXPECT_EQ(reply.value.front().at("transcription_text"), "entry 2999");
    EXPECT_EQ(reply.value.back().at("transcription_text"), "entry 0");
}

}  // namespace
}  // namespace sorvi::commands
