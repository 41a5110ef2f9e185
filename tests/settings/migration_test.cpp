/*
 * Checks what load_or_create_app_settings() repairs in stored settings, what it logs and what it
 * writes back. A test takes the default record as JSON, damages one part, writes it as the store
 * file, starts the app and reads the settings through it. The result is then compared in three
 * places: the returned record, the log lines and the file. Most tests use the load() helper of the
 * fixture, which runs these steps in the needed order. The last test shows that get_settings()
 * reads the same kind of file without repairing it.
 */
#include <gtest/gtest.h>

#include "settings_fixture.hpp"
#include "support/log_capture.hpp"

namespace sorvi::settings::testing {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::read_file;

// Keeps only the messages logged under the settings target, so that lines from other parts of the
// app do not upset the exact line counts in the tests.
std::vector<std::string> settings_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.target == "sorvi_app_lib::settings") out.push_back(r.message);
    return out;
}

// Builds a stored binding whose default and current shortcut are the same. Without a type the
// member is left out altogether, which is a different input from the text "custom".
Json binding(const std::string& id, const std::string& current, std::optional<std::string> type) {
    Json b = {{"id", id}, {"name", id}, {"description", "d"}, {"default_binding", current}, {"current_binding", current}};
    if (type) b["shortcut_type"] = *type;
    return b;
}

// Adds to the settings fixture a way to load a record that differs from the defaults in its
// bindings alone, so whatever is repaired or logged comes from them.
class MigrationTest : public SettingsTest {
protected:
    // Stores the defaults with `bindings` replaced, then runs the set-up reader once.
    AppSettings load(const Json& bindings) {
        Json stored = stored_value(get_default_settings());
        stored["bindings"] = bindings;
        // The file is written before the app starts, so that the app finds these settings and not
        // an empty store.
        write_store_file(stored);
        start_app();
        return load_or_create_app_settings(app());
    }
    Json default_bindings_json() { return stored_value(get_default_settings())["bindings"]; }
};

TEST_F(MigrationTest, MissingDefaultBindingIsAddedAndStored) {
    Json bindings = default_bindings_json();
    bindings.erase("cancel");
    // Capturing has to begin before load(), which does the logging.
    LogCapture logs;
    const AppSettings s = load(bindings);
    EXPECT_EQ(s.bindings, get_default_settings().bindings);
    const auto lines = settings_lines(logs);
    ASSERT_EQ(lines.size(), 3u);
    // The found record is logged before anything is repaired, so this line comes first. Only its
    // beginning is compared, as the rest prints the whole record.
    EXPECT_TRUE(lines[0].starts_with("Found existing settings: AppSettings { bindings: {\"transcribe\": "));
    EXPECT_EQ(lines[1], "Adding missing binding: cancel");
    EXPECT_EQ(lines[2], "Settings updated with new bindings");
    // The added binding must reach the file too, not just the returned record.
    EXPECT_EQ(file_settings()["bindings"], default_bindings_json());
}

TEST_F(MigrationTest, BindingWithoutTypeGetsTheTypeItsKeyNames) {
    Json bindings = default_bindings_json();
    bindings["transcribe"].erase("shortcut_type");
    LogCapture logs;
    const AppSettings s = load(bindings);
    EXPECT_EQ(s.bindings.at("transcribe").shortcut_type, ShortcutType::RightCommand);
    EXPECT_EQ(file_settings()["bindings"]["transcribe"]["shortcut_type"], "right_command");
    EXPECT_EQ(logs.find("Migrating binding").at(0).message,
              "Migrating binding 'transcribe': inferred shortcut_type RightCommand from 'command_right'");
    EXPECT_EQ(logs.find("Settings updated with new bindings").size(), 1u);

    // The second call finds nothing left to change and writes nothing.
    const std::string before = file_text();
    // A second capture keeps the lines of the first call out of the count.
    LogCapture again;
    (void)load_or_create_app_settings(app());
    // The one line left is the report that settings were found.
    EXPECT_EQ(settings_lines(again).size(), 1u);
    EXPECT_EQ(file_text(), before);
}

TEST_F(MigrationTest, WhichBindingsAreMigrated) {
    struct Case {
        std::string current;
        std::optional<std::string> type;
        ShortcutType expected;
    };
    // A type is inferred only when it is missing or "custom" and the shortcut text matches a known
    // key name exactly, including letter case and spaces. So "fn" with "custom" becomes Fn, while
    // "fn" with "right_option" keeps its type.
    const std::vector<Case> cases = {
        {"option_right", "custom", ShortcutType::RightOption},
        {"option_left", "custom", ShortcutType::LeftOption},
        {"ctrl_left", std::nullopt, ShortcutType::LeftControl},
        {"ctrl_right", "custom", ShortcutType::RightControl},
        {"fn", "custom", ShortcutType::Fn},
        {"command_right", "custom", ShortcutType::RightCommand},
        {"shift_right", "custom", ShortcutType::RightShift},
        // Near misses stay custom.
        {"Command_Right", "custom", ShortcutType::Custom},
        {"command_right ", "custom", ShortcutType::Custom},
        {"command_left", "custom", ShortcutType::Custom},
        {"shift_left", "custom", ShortcutType::Custom},
        {"ctrl+fn", "custom", ShortcutType::Custom},
        // Only custom bindings are looked at.
        {"fn", "right_option", ShortcutType::RightOption},
        {"", "none", ShortcutType::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + " / " + c.type.value_or("(no type)"));
        Json bindings = default_bindings_json();
        // The case goes under an extra key, so the three default bindings stay complete and
        // nothing has to be added beside the migration.
        bindings["transcribe_2"] = binding("transcribe_2", c.current, c.type);
        const AppSettings s = load(bindings);
        // Stops here if the binding is gone, since at() below would throw.
        ASSERT_TRUE(s.bindings.contains("transcribe_2"));
        EXPECT_EQ(s.bindings.at("transcribe_2").shortcut_type, c.expected);
        EXPECT_EQ(s.bindings.at("transcribe_2").current_binding, c.current);
    }
}

// The merge goes by key alone: a default binding that is present keeps its edited name,
// description and shortcut, even where they differ from the built-in ones.
TEST_F(MigrationTest, PresentDefaultsAreNeverRefreshed) {
    Json bindings = default_bindings_json();
    bindings["transcribe"]["name"] = "My dictation";
    bindings["transcribe"]["description"] = "Mine";
    bindings["cancel"]["current_binding"] = "ctrl+q";
    LogCapture logs;
    const AppSettings s = load(bindings);
    EXPECT_EQ(s.bindings.at("transcribe").name, "My dictation");
    EXPECT_EQ(s.bindings.at("cancel").current_binding, "ctrl+q");
    EXPECT_EQ(settings_lines(logs).size(), 1u);  // only "Found existing settings"
}

// An empty store is the normal first start, so the defaults are written to the file without a log
// line.
TEST_F(MigrationTest, NoStoredValueStoresDefaultsSilently) {
    LogCapture logs;
    EXPECT_EQ(load_or_create_app_settings(app()), get_default_settings());
    EXPECT_TRUE(settings_lines(logs).empty());
    EXPECT_EQ(file_settings(), stored_value(get_default_settings()));
}

TEST_F(MigrationTest, UnreadableValueGivesOneWarnLine) {
    Json stored = stored_value(get_default_settings());
    // audio_feedback has no fallback when it is absent, so leaving it out makes the whole record
    // unreadable.
    stored.erase("audio_feedback");
    write_store_file(stored);
    start_app();
    LogCapture logs;
    EXPECT_EQ(load_or_create_app_settings(app()), get_default_settings());
    std::vector<sorvi::testing::LogRecord> warnings;
    // More severe levels compare lower, so this picks warnings and errors.
    for (const auto& r : logs.records())
        if (r.level <= log::Level::Warn) warnings.push_back(r);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Failed to parse settings: missing field `audio_feedback`");
    EXPECT_EQ(warnings[0].target, "sorvi_app_lib::settings");
    EXPECT_FALSE(logs.contains("Found existing settings"));
    // The defaults replace the unreadable record in the file as well, so the other stored values
    // are not kept.
    EXPECT_EQ(file_settings(), stored_value(get_default_settings()));
}

// Reading alone must not add the missing binding: "cancel" stays absent from the result and
// nothing is logged.
TEST_F(MigrationTest, GetSettingsDoesNotMigrate) {
    Json bindings = default_bindings_json();
    bindings.erase("cancel");
    Json stored = stored_value(get_default_settings());
    stored["bindings"] = bindings;
    write_store_file(stored);
    start_app();
    LogCapture logs;
    EXPECT_FALSE(get_settings(app()).bindings.contains("cancel"));
    EXPECT_TRUE(settings_lines(logs).empty());
}

}  // namespace
}  // namespace sorvi::settings::testing
