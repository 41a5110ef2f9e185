// Delivering a transcript, against the input-simulation and clipboard doubles: the order of key
// events and clipboard changes, every error text, the external program, and that the main
// loop keeps running while a paste waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clipboard.hpp"
#include "commands/commands.hpp"
#include "commands/input.hpp"
#include "platform/memory_clipboard.hpp"
#include "platform/memory_credential_store.hpp"
#include "platform/recording_input_simulation.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardItem;
using platform::ClipboardSnapshot;
using settings::AppSettings;
using settings::AutoSubmitKey;
using settings::ClipboardHandling;
using settings::PasteMethod;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Both doubles write into one journal, so a test can assert the order between clipboard changes
// and key events, not just within each. The fixture keeps its own handles to the clipboard and
// input state, which lets a test script them and read them after the app is gone.
class PasteTest : public ::testing::Test {
protected:
    // The work sits in a separate method because one test drops the app halfway and needs the same
    // set-up a second time. The doubles call note() on this fixture, which is fine here since all
    // members exist before the constructor body runs.
    PasteTest() { SetUpAgain(); }
    // A fresh app with fresh doubles (after a test dropped the app).
    void SetUpAgain() {
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "resources"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        clipboard_ = std::make_shared<platform::MemoryClipboard>([this](std::string line) { note(std::move(line)); });
        app_->manage<platform::Clipboard>(clipboard_);
        auto input = std::make_unique<platform::RecordingInputSimulation>([this](std::string line) { note(line); });
        // Ownership moves into state_ on the next line, so this raw pointer is valid only as long
        // as that state lives. Both are replaced together in each set-up; a hook set on the
        // earlier double does not carry over.
        input_ = input.get();
        state_ = std::make_shared<platform::InputSimulationState>(std::move(input));
        // The target application: it fetches the clipboard when the paste key goes down (a
        // terminal takes the primary selection on Shift+Insert).
        input_->set_hook([this](const std::string& line) -> Status {
            // The hook runs before the double records its own line. That is why "target got"
            // precedes "V click" in the journals, and why an event failed here does not appear in
            // them at all.
            if (failing_ == line) return err("boom");
            // The key event itself still succeeds; only the clipboard fetch is missing. This is
            // how a target that ignores the keystroke looks from the paste's side.
            if (refusing_) return {};
            if (line == "V click" || line == "Insert click") {
                // Reading the selection that matches the key means a Shift+Insert paste is only
                // seen as taken if the text was put in the primary selection too.
                const auto selection = line == "Insert click" ? platform::Selection::Primary : platform::Selection::Clipboard;
                if (auto text = clipboard_->fetch_text(selection)) note("target got " + *text);
            }
            return {};
        });
    }
    // The app must go while the members are still alive. Dropping it mid-paste can release keys,
    // which calls note(); left to member destruction, journal_ and mutex_, declared after app_,
    // would already be gone.
    ~PasteTest() override { app_.reset(); }

    // Not part of the set-up, so a test can also run without the state and see how a paste is
    // refused. Tests that expect a paste to get anywhere call it first.
    void initialize_input() { app_->manage(state_); }

    // The change is applied on top of the current settings, so fields set by an earlier call stay
    // as they were. A failed assertion here leaves only this helper; the test itself carries on
    // and is marked as failed.
    void configure(const std::function<void(AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*app_, change).ok());
    }

    // Takes the lock because events can be recorded from a thread other than the one running the
    // test.
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        journal_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a matcher never walks the vector while another line
    // is being added.
    std::vector<std::string> journal() {
        std::lock_guard lock(mutex_);
        return journal_;
    }

    // Runs one paste with the main loop turning until it reports. By default the dictation
    // stopped long ago, so keys still held are not waited for.
    Status paste(const std::string& text, Clock::time_point stopped = Clock::now() - 10s) {
        bool done = false;
        // Starting as an error means a paste that times out cannot be mistaken for a successful
        // one.
        Status outcome = err("no reply");
        paste_transcription(
            text, *app_,
            [&](Status s) {
                outcome = std::move(s);
                done = true;
            },
            stopped);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a Status. The 20s are only an upper limit; the loop stops as soon
        // as the callback has run.
        EXPECT_TRUE(app_->run_pending_until([&] { return done; }, 20s)) << "the paste never reported";
        return outcome;
    }

    // One item in one snapshot. Comparing its items with the clipboard's checks format names and
    // bytes, not just the visible text.
    static ClipboardSnapshot text_contents(const std::string& text) { return {{platform::text_item(text)}}; }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<platform::MemoryClipboard> clipboard_;
    platform::RecordingInputSimulation* input_ = nullptr;
    std::shared_ptr<platform::InputSimulationState> state_;
    // Compared with the whole line, so it has to match exactly, quotes and spaces included: `text
    // "x "` fails the typing of "x" with its trailing space, while `text "x"` would not.
    std::string failing_;  // the event line the input double fails
    bool refusing_ = false;  // the target takes nothing from the clipboard
    std::mutex mutex_;
    std::vector<std::string> journal_;
};

// Builds the full expected journal for each method. Ctrl+V gives seven lines; Shift+Insert gives
// ten, as the snapshot, write and restore each happen for the primary selection as well.
TEST_F(PasteTest, ClipboardMethodsPasteAndPutTheOldContentsBack) {
    struct Case {
        PasteMethod method;
        std::vector<std::string> keys;
    };
    // Modifiers nest: the last one pressed is the first released, as in Command, Shift, V, Shift,
    // Command.
    const std::vector<Case> cases = {
        {PasteMethod::CtrlV, {"Command down", "V click", "Command up"}},
        {PasteMethod::CtrlShiftV, {"Command down", "Shift down", "V click", "Shift up", "Command up"}},
        {PasteMethod::ShiftInsert, {"Shift down", "Insert click", "Shift up"}},
    };
    initialize_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settings::enum_text(c.method)));
        configure([&](AppSettings& s) { s.paste_method = c.method; });
        clipboard_->set_contents(text_contents("before ✓"));
        // Filled for every method, also those that should not touch it, so the last check of the
        // loop shows that Ctrl+V and Ctrl+Shift+V leave the user's selection alone.
        clipboard_->set_contents(text_contents("selected"), platform::Selection::Primary);
        journal_.clear();
        ASSERT_TRUE(paste("héllo").ok());
        // Shift+Insert pastes the primary selection in terminals: it gets the text too.
        const bool primary = c.method == PasteMethod::ShiftInsert;
        std::vector<std::string> expected = {"clipboard snapshot"};
        if (primary) expected.push_back("primary snapshot");
        expected.push_back("clipboard write \"héllo\"");
        if (primary) expected.push_back("primary write \"héllo\"");
        // The target fetches the clipboard while the paste key goes down.
        for (const auto& k : c.keys) {
            // Goes in before the key itself because the fetch happens inside the hook, ahead of
            // the double's own record of the click.
            if (k == "V click" || k == "Insert click") expected.push_back("target got héllo");
            expected.push_back(k);
        }
        expected.push_back("clipboard restore [UTF8_STRING]");
        if (primary) expected.push_back("primary restore [UTF8_STRING]");
        EXPECT_THAT(journal(), ElementsAreArray(expected));
        EXPECT_EQ(clipboard_->contents().items, text_contents("before ✓").items);
        EXPECT_EQ(clipboard_->contents(platform::Selection::Primary).items, text_contents("selected").items);
    }
}

TEST_F(PasteTest, EveryOfferedFormatComesBackAndAnEmptyClipboardEndsWithEmptyText) {
    initialize_input();
    // The explicit length of 10 is needed: the bytes contain a NUL at index 8, and building the
    // string from the bare literal would stop there and lose the last two. Such data also shows
    // that the contents are not handled as text.
    const ClipboardSnapshot image = {{ClipboardItem{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
                                      ClipboardItem{"text/uri-list", "text/uri-list", 8, "file:///tmp/a.png\r\n"}}};
    clipboard_->set_contents(image);
    ASSERT_TRUE(paste("x").ok());
    EXPECT_EQ(clipboard_->contents().items, image.items);

    // With nothing to restore, the clipboard ends up holding one empty text item rather than no
    // items, so the transcript does not linger. The comparison is therefore with text_contents("")
    // and not with an empty snapshot.
    clipboard_->set_contents({});
    ASSERT_TRUE(paste("x").ok());
    EXPECT_EQ(clipboard_->contents().items, text_contents("").items);
}

// The transcript is written twice. The first write feeds the paste, then the restore puts "old"
// back, Enter goes out, and only then is "new" written again. Copying before the restore would
// lose it. The method and submit key are the defaults, Ctrl+V and Enter.
TEST_F(PasteTest, CopyToClipboardLeavesTheTranscriptAfterRestoreAndSubmit) {
    initialize_input();
    configure([](AppSettings& s) {
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
        s.auto_submit = true;
    });
    clipboard_->set_contents(text_contents("old"));
    ASSERT_TRUE(paste("new").ok());
    EXPECT_THAT(journal(), ElementsAre("clipboard snapshot", "clipboard write \"new\"", "Command down", "target got new",
                                       "V click", "Command up", "clipboard restore [UTF8_STRING]",
                                       "Return down", "Return up", "clipboard write \"new\""));
    EXPECT_EQ(clipboard_->contents().items, text_contents("new").items);
}

// Fails each key event in turn. A key whose press failed is not released, and one that is down
// when a later event fails still is: with Shift up failing in Ctrl+Shift+V, Command up follows all
// the same, so no modifier stays stuck for the user.
TEST_F(PasteTest, AFailedKeyEventStopsThePasteAndKeepsTheTranscript) {
    struct Case {
        PasteMethod method;
        std::string failing;
        std::string error;
        std::vector<std::string> sent;  // the key events that went out: before it, and the keys let go after it
    };
    const std::vector<Case> cases = {
        {PasteMethod::CtrlV, "Command down", "Failed to press modifier key: boom", {}},
        {PasteMethod::CtrlV, "V click", "Failed to click V key: boom", {"Command down", "Command up"}},
        {PasteMethod::CtrlV, "Command up", "Failed to release modifier key: boom", {"Command down", "V click"}},
        {PasteMethod::CtrlShiftV, "Shift down", "Failed to press Shift key: boom", {"Command down", "Command up"}},
        {PasteMethod::CtrlShiftV, "Shift up", "Failed to release Shift key: boom",
         {"Command down", "Shift down", "V click", "Command up"}},
        {PasteMethod::ShiftInsert, "Shift down", "Failed to press Shift key: boom", {}},
        {PasteMethod::ShiftInsert, "Insert click", "Failed to click Insert key: boom", {"Shift down", "Shift up"}},
        {PasteMethod::ShiftInsert, "Shift up", "Failed to release Shift key: boom", {"Shift down", "Insert click"}},
    };
    initialize_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        configure([&](AppSettings& s) {
            // Auto-submit and the copy are switched on so that their absence from the journal
            // means something: with them off, a paste that wrongly carried on after the failure
            // would look the same.
            s.paste_method = c.method;
            s.auto_submit = true;
            s.clipboard_handling = ClipboardHandling::CopyToClipboard;
        });
        clipboard_->set_contents(text_contents("old"));
        failing_ = c.failing;
        journal_.clear();
        auto outcome = paste("new");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
        // No later key event but the release of what is down, no restore, no Enter, no copy:
        // the transcript stays.
        std::vector<std::string> keys;
        // Keeps the key events only, by dropping lines that start with a clipboard, primary or
        // target prefix. A new kind of journal line would need its own prefix here, or it would
        // count as a key.
        for (const auto& line : journal())
            if (line.rfind("clipboard", 0) != 0 && line.rfind("primary", 0) != 0 && line.rfind("target", 0) != 0)
                keys.push_back(line);
        EXPECT_EQ(keys, c.sent);
        EXPECT_EQ(journal().back().find("restore"), std::string::npos);
        // "old" here would mean that a restore had run after the failure and wiped out the only
        // copy of the text.
        EXPECT_EQ(clipboard_->contents().items, text_contents("new").items);
    }
}

// Uses direct typing so that no clipboard lines mix with the submit keys: the journal is the typed
// text followed by the submit events and nothing more.
TEST_F(PasteTest, AutoSubmitPressesItsKeysAfterTheTextButNeverWithNone) {
    struct Case {
        AutoSubmitKey key;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {AutoSubmitKey::Enter, {"Return down", "Return up"}},
        {AutoSubmitKey::CtrlEnter, {"Control down", "Return down", "Return up", "Control up"}},
        {AutoSubmitKey::CmdEnter, {"Meta down", "Return down", "Return up", "Meta up"}},
    };
    initialize_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settings::enum_text(c.key)));
        configure([&](AppSettings& s) {
            s.paste_method = PasteMethod::Direct;
            s.auto_submit = true;
            s.auto_submit_key = c.key;
        });
        journal_.clear();
        ASSERT_TRUE(paste("go").ok());
        std::vector<std::string> expected = {"text \"go\""};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_THAT(journal(), ElementsAreArray(expected));
    }
    // Changes the method alone. Auto-submit is still on from the last round of the loop, so the
    // empty journal shows that None suppresses the keys rather than that nobody asked for them.
    configure([](AppSettings& s) { s.paste_method = PasteMethod::None; });
    journal_.clear();
    ASSERT_TRUE(paste("go").ok());
    EXPECT_THAT(journal(), IsEmpty());
}

// The text itself goes out before each of these failures, yet the paste as a whole reports an
// error. The message names the key that failed, with Meta shown as "Meta/Cmd".
TEST_F(PasteTest, AutoSubmitErrorsNameTheKey) {
    struct Case {
        AutoSubmitKey key;
        std::string failing;
        std::string error;
    };
    const std::vector<Case> cases = {
        {AutoSubmitKey::Enter, "Return down", "Failed to press Return key: boom"},
        {AutoSubmitKey::Enter, "Return up", "Failed to release Return key: boom"},
        {AutoSubmitKey::CtrlEnter, "Control down", "Failed to press Control key: boom"},
        {AutoSubmitKey::CtrlEnter, "Control up", "Failed to release Control key: boom"},
        {AutoSubmitKey::CmdEnter, "Meta down", "Failed to press Meta/Cmd key: boom"},
        {AutoSubmitKey::CmdEnter, "Meta up", "Failed to release Meta/Cmd key: boom"},
    };
    initialize_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        configure([&](AppSettings& s) {
            s.paste_method = PasteMethod::Direct;
            s.auto_submit = true;
            s.auto_submit_key = c.key;
        });
        failing_ = c.failing;
        auto outcome = paste("go");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
    }
}

// The space is appended before anything is sent, so it is part of the single typing event and of
// the copy alike. An empty transcript therefore still types and copies " ".
TEST_F(PasteTest, DirectTypesTheWholeTextWithTheTrailingSpace) {
    initialize_input();
    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::Direct;
        s.append_trailing_space = true;
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    ASSERT_TRUE(paste("").ok());
    ASSERT_TRUE(paste("你好").ok());
    EXPECT_THAT(journal(), ElementsAre("text \" \"", "clipboard write \" \"", "text \"你好 \"", "clipboard write \"你好 \""));

    // The space must be in the line, since the hook compares the text as it is really sent.
    failing_ = "text \"x \"";
    auto outcome = paste("x");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to send text directly: boom");
}

// Auto-submit is on as well, and the one journal line shows that it is skipped while the copy is
// not. The delay of 25 is set only to be recognisable in the log line.
TEST_F(PasteTest, NoneTypesNothingAndCanStillCopy) {
    sorvi::testing::LogCapture logs;
    initialize_input();
    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::None;
        s.auto_submit = true;
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
        s.paste_delay_ms = 25;
    });
    ASSERT_TRUE(paste("kept").ok());
    EXPECT_THAT(journal(), ElementsAre("clipboard write \"kept\""));
    EXPECT_TRUE(logs.contains("Using paste method: None, delay: 25ms"));
    EXPECT_TRUE(logs.contains("PasteMethod::None selected - skipping paste action"));
    for (const auto& r : logs.find("Using paste method")) EXPECT_EQ(r.target, kLogTarget);
}

// The same clipboard fault gets two texts depending on the step: "write" when the paste needs the
// clipboard, "copy" when the transcript is to be left there. The fault stays on after the first
// paste, so the second meets it too.
TEST_F(PasteTest, ClipboardWriteFailuresHaveTheirTexts) {
    initialize_input();
    clipboard_->fail_writes("no owner window");
    auto outcome = paste("x");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to write to clipboard: no owner window");

    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::None;
        s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    outcome = paste("x");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to copy to clipboard: no owner window");
}

// Walks the enum's own table, so a method added there is covered without touching this test. The
// valid script path and the copy setting make sure that each method would otherwise have something
// to do; the empty journal shows that the check comes before any of it.
TEST_F(PasteTest, EveryMethodNeedsTheInputSimulationState) {
    for (const auto& entry : settings::EnumTable<PasteMethod>::entries) {
        SCOPED_TRACE(std::string(entry.text));
        configure([&](AppSettings& s) {
            s.paste_method = entry.value;
            s.external_script_path = "/bin/true";
            s.clipboard_handling = ClipboardHandling::CopyToClipboard;
        });
        auto outcome = paste("x");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "Input simulation is not initialized");
    }
    EXPECT_THAT(journal(), IsEmpty());
}

// Both pastes are requested before the loop turns. The second takes its snapshot only after the
// first has cleaned up; otherwise it would save "one" as the user's contents and put that back.
// The clipboard starts empty, so the first ends with an empty write, and the second then finds
// that empty text and restores it as an ordinary item.
TEST_F(PasteTest, ASecondPasteWaitsForTheFirst) {
    initialize_input();
    configure([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
    std::vector<int> finished;
    paste_transcription("one", *app_, [&](Status s) {
        EXPECT_TRUE(s.ok());
        finished.push_back(1);
    });
    paste_transcription("two", *app_, [&](Status s) {
        EXPECT_TRUE(s.ok());
        finished.push_back(2);
    });
    ASSERT_TRUE(app_->run_pending_until([&] { return finished.size() == 2; }, 20s));
    EXPECT_THAT(finished, ElementsAre(1, 2));
    EXPECT_THAT(journal(), ElementsAre("clipboard snapshot", "clipboard write \"one\"", "Command down", "target got one",
                                       "V click", "Command up", "clipboard write \"\"", "clipboard snapshot",
                                       "clipboard write \"two\"", "Command down", "target got two", "V click",
                                       "Command up", "clipboard restore [UTF8_STRING]"));
}

// ---- the user's keys

const platform::HeldKey kSuperR{134, "Super_R", true};
const platform::HeldKey kControl{37, "Control_L", true};
const platform::HeldKey kAlt{64, "Alt_L", true};
// The last field is false because this is not a modifier. A plain key can delay our events but is
// never released or pressed on the user's behalf, unlike the three above.
const platform::HeldKey kSpace{65, "space", false};

// Each case scripts what successive keyboard queries return and lists the key events that must
// result. Lines starting with "held" are the user's own keys being let go and pressed again; the
// others are ours.
TEST_F(PasteTest, OurKeysWaitForTheUsersAndModifiersStillHeldAreLetGoAroundThem) {
    using Held = std::vector<platform::HeldKey>;
    struct Case {
        std::string name;
        PasteMethod method;
        bool just_stopped;         // the user's keys still have their second to come up
        std::vector<Held> held;    // what each query of the keyboard finds; the last one stays
        std::vector<std::string> keys;  // every key event, ours and the user's, in order
        bool auto_submit = false;
    };
    // In the "let go meanwhile" case the first query finds Control, so it is released for the
    // paste; the next finds nothing, so it is not pressed again. Pressing it regardless would
    // leave a key down that no finger is holding.
    const std::vector<Case> cases = {
        {"the tapped key comes up during the wait", PasteMethod::CtrlV, true, {{kSuperR}, {kSuperR}, {kSuperR}, {}},
         {"Command down", "V click", "Command up"}},
        {"a chord let go one key after the other", PasteMethod::CtrlV, true,
         {{kControl, kAlt, kSpace}, {kControl, kAlt}, {kAlt}, {}}, {"Command down", "V click", "Command up"}},
        {"Ctrl+Alt held on: typed without them, given back after", PasteMethod::Direct, false, {{kControl, kAlt}},
         {"held Control_L up", "held Alt_L up", "text \"go\"", "held Control_L down", "held Alt_L down"}},
        {"cleared through the auto-submit too", PasteMethod::Direct, false, {{kControl}},
         {"held Control_L up", "text \"go\"", "Return down", "Return up", "held Control_L down"}, true},
        {"a modifier let go meanwhile is not pressed again", PasteMethod::CtrlV, false, {{kControl}, {}},
         {"held Control_L up", "Command down", "V click", "Command up"}},
        {"a plain key is waited for but never touched", PasteMethod::Direct, false, {{kSpace}}, {"text \"go\""}},
        // The next dictation's key goes down after the keys were up, during the paste delay.
        {"pressed again during the delay: waited for while the second lasts", PasteMethod::CtrlV, true,
         {{}, {kSuperR}, {kSuperR}, {}}, {"Command down", "V click", "Command up"}},
        {"pressed again during the delay and held on: let go around the paste", PasteMethod::CtrlV, false,
         {{}, {kSuperR}}, {"held Super_R up", "Command down", "V click", "Command up", "held Super_R down"}},
    };
    initialize_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](AppSettings& s) {
            s.paste_method = c.method;
            s.auto_submit = c.auto_submit;
        });
        input_->script_held_keys(c.held);
        // The counter runs on across cases, so only the difference belongs to this one.
        const int queries_before = input_->held_key_queries();
        journal_.clear();
        // A stop time of now leaves the waiting period open, while ten seconds ago means it is
        // long over and held modifiers are released at once.
        ASSERT_TRUE(paste("go", c.just_stopped ? Clock::now() : Clock::now() - 10s).ok());
        std::vector<std::string> keys;
        for (const auto& line : journal())
            if (line.rfind("clipboard", 0) != 0 && line.rfind("target", 0) != 0) keys.push_back(line);
        EXPECT_EQ(keys, c.keys);
        // The right key events alone would not show that the paste waited. With four scripted
        // answers there must be at least four queries, which means it kept asking until the last,
        // empty one.
        if (c.just_stopped) EXPECT_GE(input_->held_key_queries() - queries_before, static_cast<int>(c.held.size()));
    }

    // A keyboard that cannot be asked holds nothing back.
    input_->fail_held_keys("no keyboard");
    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::Direct;
        s.auto_submit = false;
    });
    journal_.clear();
    // The waiting period is open here, so this also shows that a failed query neither fails the
    // paste nor causes any key to be released.
    ASSERT_TRUE(paste("go", Clock::now()).ok());
    EXPECT_THAT(journal(), ElementsAre("text \"go\""));
}

// The next dictation's key, pressed during our Ctrl+V, made it Ctrl+Super+V, which the target
// ignored: the keystroke goes again, with the key let go around it. Not taken without such a
// key, it is not sent twice.
TEST_F(PasteTest, AKeystrokeSpoiledByAKeyPressedDuringItGoesAgain) {
    initialize_input();
    configure([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
    // Counts clicks so that the target ignores the first and fetches on the second. This hook
    // replaces the fixture's, so failing_ and refusing_ have no effect in this test.
    int clicks = 0;
    input_->set_hook([&](const std::string& line) -> Status {
        if (line == "V click" && ++clicks == 2)
            if (auto text = clipboard_->fetch_text()) note("target got " + *text);
        return {};
    });
    // The first two queries find nothing and the third finds Super_R, so the key shows up only
    // after our keystroke has begun. It is given back at the very end, after the clipboard has
    // been dealt with.
    input_->script_held_keys({{}, {}, {kSuperR}});
    ASSERT_TRUE(paste("go", Clock::now() - 10s).ok());
    EXPECT_THAT(journal(), ElementsAre("clipboard snapshot", "clipboard write \"go\"", "Command down", "V click",
                                       "Command up", "held Super_R up", "Command down", "target got go", "V click",
                                       "Command up", "clipboard write \"\"", "held Super_R down"));

    // Low enough that the count cannot reach 2 before a twelfth click, so the target takes
    // nothing. With no key held there is no reason to try again, and the journal must show a
    // single V click.
    clicks = -10;
    input_->script_held_keys({{}});
    journal_.clear();
    EXPECT_EQ(paste("go", Clock::now() - 10s).error(), kPasteNotTaken);
    EXPECT_THAT(journal(), ElementsAre("clipboard snapshot", "clipboard write \"go\"", "Command down", "V click",
                                       "Command up"));
}

// Every key event succeeds here; the missing fetch is the only sign that the paste failed.
// Auto-submit is on, so a stray Enter would show up in the journal.
TEST_F(PasteTest, APasteTheTargetNeverTookFailsAndLeavesTheTranscriptOnTheClipboard) {
    initialize_input();
    configure([](AppSettings& s) { s.auto_submit = true; });
    clipboard_->set_contents(text_contents("old"));
    refusing_ = true;
    auto outcome = paste("new");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kPasteNotTaken);
    // No Enter after a paste that did not happen, and nothing put back over the transcript.
    EXPECT_THAT(journal(), ElementsAre("clipboard snapshot", "clipboard write \"new\"", "Command down", "V click",
                                       "Command up"));
    EXPECT_EQ(clipboard_->contents().items, text_contents("new").items);
}

// Catches the paste once V has been clicked and compares two ways of ending. Both release Command.
// Only finish_pasting also restores the clipboard and keeps it available after exit; merely
// dropping the app does not.
TEST_F(PasteTest, TheAppEndingMidPasteLetsOurKeysGoAndGivesTheClipboardBack) {
    struct Case {
        std::string name;
        bool finish_first;  // the program's exit path; otherwise the app is only dropped
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {"exit", true, {"Command up", "clipboard restore [UTF8_STRING]", "clipboard kept after exit"}},
        {"the app dropped", false, {"Command up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // True from the second round on, since each round ends by dropping the app. The new set-up
        // also replaces input_, so the hook has to be installed again below.
        if (!app_) {
            SetUpAgain();
        }
        initialize_input();
        clipboard_->set_contents(text_contents("before"));
        // Atomic because the hook may run on another thread while the main loop polls the flag.
        std::atomic<bool> clicked{false};
        // Fetches without a note, which is why the expected journal has no "target got" line. The
        // fetch still matters: without it the paste would count as not taken.
        input_->set_hook([&](const std::string& line) -> Status {
            if (line == "V click") {
                (void)clipboard_->fetch_text();
                clicked = true;
            }
            return {};
        });
        journal_.clear();
        bool reported = false;
        paste_transcription("hello", *app_, [&](Status) { reported = true; });
        ASSERT_TRUE(app_->run_pending_until([&] { return clicked.load(); }, 20s));
        if (c.finish_first) {
            finish_pasting(*app_);
            // The condition never holds, so the loop turns for the full 50ms, giving a late report
            // the chance to arrive and be caught by the next check.
            app_->run_pending_until([] { return false; }, 50ms);
            EXPECT_FALSE(reported);
            EXPECT_EQ(clipboard_->contents().items, text_contents("before").items);
        }
        // Has to come before the journal is read: in the second case it is this drop that releases
        // Command. The input double survives it because the fixture holds state_ too.
        app_.reset();
        std::vector<std::string> expected = {"clipboard snapshot", "clipboard write \"hello\"", "Command down",
                                             "V click"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_THAT(journal(), ElementsAreArray(expected));
    }
}

// ---- the external program

class ExternalProgramTest : public PasteTest {
protected:
    // Gives the file a shebang line and execute permission, so it can be started directly as a
    // program, with no shell command line in between.
    std::string script(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        sorvi::testing::write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // Registers the input state as well, because a paste is refused without it even when the
    // program does all the work. An absent path stands for a setting that was never filled in.
    void use(const std::optional<std::string>& path) {
        initialize_input();
        configure([&](AppSettings& s) {
            s.paste_method = PasteMethod::ExternalScript;
            s.external_script_path = path;
        });
    }
};

TEST_F(ExternalProgramTest, TheTextArrivesUnchangedAsTheOnlyArgument) {
    const auto out = dir_ / "args";
    // Writes the argument count, a bar and the first argument, without a trailing newline, so the
    // file can be compared byte for byte. Splitting the text at spaces would raise the count above
    // 1.
    use(script("record.sh", "printf '%s|%s' \"$#\" \"$1\" > '" + out.string() + "'\n"));
    // Quotes, substitutions, separators and a newline would all be altered or acted on if the text
    // passed through a shell; as a plain argument they arrive literally.
    const std::string text = "it's \"quoted\" $(touch /tmp/x) `id`; rm -rf ~ && echo | cat\n✓";
    ASSERT_TRUE(paste(text).ok());
    EXPECT_EQ(sorvi::testing::read_file(out), "1|" + text);
}

// "Some(1)" and "None" are part of the expected text: a program ended by a signal has no exit
// code, hence None. Output is trimmed at both ends but not inside, so "  out text  " becomes "out
// text" while the tab in the error output stays.
TEST_F(ExternalProgramTest, FailuresHaveThePartsTexts) {
    initialize_input();
    struct Case {
        std::optional<std::string> path;
        std::string error;
    };
    const std::string failing = script("fail.sh", "echo '  out text  '; echo ' err\ttext\n' >&2; exit 1\n");
    const std::string killed = script("killed.sh", "kill -9 $$\n");
    // Tells apart the two possible states of standard input: 3 if a line could be read, 4 at end
    // of file. The expected 4 shows that the program gets no input and does not hang waiting for
    // some.
    const std::string input = script("stdin.sh", "if read line; then exit 3; fi; exit 4\n");
    const std::vector<Case> cases = {
        {std::nullopt, "External script path is not configured"},
        {"", "External script path is not configured"},
        {failing, "External script '" + failing + "' failed with exit code Some(1). stderr: err\ttext, stdout: out text"},
        {killed, "External script '" + killed + "' failed with exit code None. stderr: , stdout: "},
        {input, "External script '" + input + "' failed with exit code Some(4). stderr: , stdout: "},
        {(dir_ / "missing").string(),
         "Failed to execute external script '" + (dir_ / "missing").string() +
             "': No such file or directory (os error 2)"},
        {"sorvi-no-such-program",
         "Failed to execute external script 'sorvi-no-such-program': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(absent)"));
        configure([&](AppSettings& s) {
            s.paste_method = PasteMethod::ExternalScript;
            s.external_script_path = c.path;
        });
        auto outcome = paste("x");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
    }
}

TEST_F(ExternalProgramTest, AutoSubmitFollowsAndNoDescriptorLeaks) {
    const auto out = dir_ / "fds";
    // A descriptor of ours that a careless spawn would hand down.
    const int ours = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(ours, 0);
    const std::string fd = std::to_string(ours);
    // The script looks itself up in /proc: first where its standard input points, then whether it
    // has a descriptor with our number. The two answers are the two lines compared below.
    use(script("fds.sh", "{ readlink /proc/$$/fd/0; if [ -e /proc/$$/fd/" + fd +
                             " ]; then echo leaked; else echo clean; fi; } > '" + out.string() + "'\n"));
    // Adds to what use() has set, so the method is still the external program. The Enter keys are
    // the only journal lines, as this method leaves the clipboard alone.
    configure([](AppSettings& s) { s.auto_submit = true; });
    ASSERT_TRUE(paste("x").ok());
    ::close(ours);
    EXPECT_EQ(sorvi::testing::read_file(out), "/dev/null\nclean\n");
    EXPECT_THAT(journal(), ElementsAre("Return down", "Return up"));
}

TEST_F(ExternalProgramTest, TheMainLoopRunsWhileTheProgramRuns) {
    // The program ends only once a task queued on the main thread has run.
    const auto flag = dir_ / "flag";
    // Gives up with exit code 9 after 2000 rounds of 0.01s, a little over 20s. If the paste
    // blocked the main loop, the flag would never appear and the test would fail on the outcome
    // instead of hanging.
    use(script("wait.sh", "i=0; while [ ! -e '" + flag.string() +
                              "' ]; do i=$((i+1)); [ $i -gt 2000 ] && exit 9; sleep 0.01; done\n"));
    bool done = false;
    Status outcome = err("no reply");
    paste_transcription("x", *app_, [&](Status s) {
        outcome = std::move(s);
        done = true;
    });
    bool task_ran_before_done = false;
    // The task both records that the paste was still open and creates the file the script is
    // waiting for, so the program can end only through a turn of the main loop.
    ASSERT_TRUE(app_->run_on_main_thread([&] {
                        task_ran_before_done = !done;
                        sorvi::testing::write_file(flag, "");
                    })
                    .ok());
    ASSERT_TRUE(app_->run_pending_until([&] { return done; }, 30s));
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(task_ran_before_done);
}

TEST_F(ExternalProgramTest, EndingTheAppStopsAHangingProgram) {
    const auto pid_file = dir_ / "pid";
    // exec replaces the shell with sleep under the same process id, so the number in the file is
    // that of the process that has to be stopped, with no shell left in between.
    use(script("hang.sh", "echo $$ > '" + pid_file.string() + "'; exec sleep 1000\n"));
    paste_transcription("x", *app_, [](Status) {});
    // Existence is not enough: the shell creates the file for the redirection before echo writes
    // into it, and an empty string would make stoi throw.
    ASSERT_TRUE(app_->run_pending_until([&] { return std::filesystem::exists(pid_file) &&
                                                      !sorvi::testing::read_file(pid_file).empty(); },
                                        10s));
    const int pid = std::stoi(sorvi::testing::read_file(pid_file));
    app_.reset();  // drops the paste worker, which kills and reaps the program
    // A killed process that nobody has waited for still has its /proc entry, so the missing entry
    // shows that it was reaped as well as killed.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// ---- initialize_input_simulation

class InitializeInputTest : public PasteTest {
protected:
    // Registers the factory the command uses to create the input simulation, so a test decides
    // whether creation succeeds and can count the calls. These tests do not call
    // initialize_input(), so any state found later was registered by the command.
    void backend(std::function<Result<std::unique_ptr<platform::InputSimulation>>()> create) {
        app_->manage(std::make_shared<platform::InputSimulationBackend>(platform::InputSimulationBackend{std::move(create)}));
    }
};

// Calls the command once the way a page does, through the dispatcher and a window labelled "main",
// and once directly. The second call succeeds without reaching the factory, so the count stays at
// 1 and the first instance remains in use.
TEST_F(InitializeInputTest, RegistersOneInstanceOnce) {
    sorvi::testing::LogCapture logs;
    int created = 0;
    backend([&]() -> Result<std::unique_ptr<platform::InputSimulation>> {
        ++created;
        return std::unique_ptr<platform::InputSimulation>(std::make_unique<platform::RecordingInputSimulation>());
    });
    app_->set_invoke_handler([this](shell::Invoke& invoke) { return commands::invoke_dispatcher(*app_, invoke); });
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app_->build_window(main).ok());
    auto reply = app_->invoke_from_page("main", "initialize_input_simulation").get();
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(reply.value.is_null());
    ASSERT_TRUE(app_->try_state<platform::InputSimulationState>());
    EXPECT_TRUE(commands::initialize_input_simulation(*app_).ok());
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(logs.contains("Input simulation already initialized"));
}

// The backend's message is passed on behind a fixed prefix. The log adds its permission hint
// whatever the cause, here a display without an extension. No state is registered, so later pastes
// are still refused as not initialized.
TEST_F(InitializeInputTest, AFailedCreationRegistersNothing) {
    sorvi::testing::LogCapture logs;
    backend([]() -> Result<std::unique_ptr<platform::InputSimulation>> {
        return err(std::string("X11 input simulation: the X display :9 does not offer the XTEST extension"));
    });
    auto outcome = commands::initialize_input_simulation(*app_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(),
              "Failed to initialize input system: X11 input simulation: the X display :9 does not offer the XTEST "
              "extension");
    EXPECT_FALSE(app_->try_state<platform::InputSimulationState>());
    EXPECT_TRUE(logs.contains("(accessibility permissions may not be granted)"));
}

}  // namespace
}  // namespace sorvi::clipboard
