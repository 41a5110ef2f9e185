// Where a shortcut event goes: the transcription bindings to the coordinator, the others to
// their action, the cancel key only while recording, unknown ids nowhere.
#include <gtest/gtest.h>

#include "actions/dictation_fixture.hpp"
#include "shortcut/handler.hpp"

namespace sorvi::shortcut {
namespace {

using actions::testing::eventually;
using sorvi::testing::LogCapture;
using namespace std::chrono_literals;

// The complete set of ids expected to go to the coordinator; ids outside it are looked up as
// actions.
constexpr const char* kTranscriptionBindings[] = {"transcribe", "transcribe_2", "transcribe_with_post_process",
                                                  "transcribe_with_post_process_2"};

// An app with settings services but no coordinator or recording stack. Credentials stay in memory
// and files go to a temporary directory, so nothing of the user's is touched.
class RoutingWithoutStack : public ::testing::Test {
protected:
    RoutingWithoutStack() {
        settings::register_settings_services(app_, std::make_shared<platform::MemoryCredentialStore>());
    }
    // Must stay above app_: its path is used to build the app's directories, and it is removed
    // after the app has gone.
    sorvi::testing::TempDir dir_;
    shell::HeadlessShell app_{shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"}};
};

TEST_F(RoutingWithoutStack, EventsWithNowhereToGoAreOnlyLogged) {
    struct Case {
        std::string id;
        bool pressed;
        std::string warning;
    };
    std::vector<Case> cases;
    // Four ids, each pressed and released, give eight cases. A missing coordinator must produce
    // the same warning for both directions.
    for (const char* id : kTranscriptionBindings)
        for (bool pressed : {true, false}) cases.push_back({id, pressed, "TranscriptionCoordinator is not initialized"});
    cases.push_back({"nope", true, "No action defined in ACTION_MAP for shortcut ID 'nope'. Shortcut: 'ctrl+k', Pressed: true"});
    cases.push_back({"nope", false, "No action defined in ACTION_MAP for shortcut ID 'nope'. Shortcut: 'ctrl+k', Pressed: false"});
    // Ids are exact: a different case or a third binding is no transcription binding.
    cases.push_back({"Transcribe", true,
                     "No action defined in ACTION_MAP for shortcut ID 'Transcribe'. Shortcut: 'ctrl+k', Pressed: true"});
    cases.push_back({"transcribe_3", true,
                     "No action defined in ACTION_MAP for shortcut ID 'transcribe_3'. Shortcut: 'ctrl+k', Pressed: true"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.pressed ? " press" : " release"));
        // A new capture for each case, so the count of one below belongs to this event alone.
        LogCapture logs;
        handle_shortcut_event(app_, c.id, "ctrl+k", c.pressed);
        const auto records = logs.records();
        // Stops before records[0] is read if nothing was logged, and rejects an event that is
        // reported twice, for example by both the coordinator path and the action lookup.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.warning);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, kHandlerLogTarget);
    }
}

TEST_F(RoutingWithoutStack, TestBindingStartsOnPressAndStopsOnRelease) {
    LogCapture logs;
    // The "test" action needs no coordinator, so it runs in this bare app; the two records also
    // show that press and release are handled in order.
    handle_shortcut_event(app_, "test", "ctrl+t", true);
    handle_shortcut_event(app_, "test", "ctrl+t", false);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Shortcut ID 'test': Started - ctrl+t (App: Sorvi)");
    EXPECT_EQ(records[1].message, "Shortcut ID 'test': Stopped - ctrl+t (App: Sorvi)");
}

class RoutingTest : public actions::testing::DictationTest {
protected:
    void SetUp() override { start_stack(); }
};

TEST_F(RoutingTest, SecondaryBindingsReachTheCoordinatorWithTheirOwnId) {
    LogCapture logs;
    handle_shortcut_event(*app_, "transcribe_2", "ctrl+f9", true);
    // The press does not promise that recording has begun when the call returns, so the binding id
    // is read only after this wait.
    ASSERT_TRUE(wait_recording());
    EXPECT_EQ(recording_->state().binding_id(), std::optional<std::string>("transcribe_2"));
    // A release after a hold reaches the coordinator too: it ends the recording. The hold counts
    // from the end of the start, which a loaded machine reaches well after the recording began.
    ASSERT_TRUE(eventually([&] { return logs.contains("TranscribeAction::start completed in "); }));
    std::this_thread::sleep_for(350ms);
    handle_shortcut_event(*app_, "transcribe_2", "ctrl+f9", false);
    // Polled for the same reason as the start: the recording may end after the call has returned.
    EXPECT_TRUE(eventually([&] { return !recording(); }));
    EXPECT_FALSE(logs.contains("No action defined"));
}

TEST_F(RoutingTest, CancelOnlyOnAPressWhileRecording) {
    {
        // The capture lives in its own block so that its records do not mix with those of the
        // later steps.
        LogCapture logs;
        handle_shortcut_event(*app_, "cancel", "escape", true);  // idle
        EXPECT_FALSE(logs.contains("Initiating operation cancellation..."));
    }
    handle_shortcut_event(*app_, "transcribe", "ctrl+f9", true);
    ASSERT_TRUE(wait_recording());
    {
        LogCapture logs;
        handle_shortcut_event(*app_, "cancel", "escape", false);  // a release never cancels
        // Checked as well as the log: a release that ended the recording without the cancellation
        // message would otherwise go unnoticed.
        EXPECT_TRUE(recording());
        EXPECT_FALSE(logs.contains("Initiating operation cancellation..."));
    }
    LogCapture logs;
    handle_shortcut_event(*app_, "cancel", "escape", true);
    // No waiting here, unlike for a start or a release: cancellation has to be complete by the
    // time the handler returns, including the final log message.
    EXPECT_FALSE(recording());
    EXPECT_TRUE(logs.contains("Operation cancellation completed - returned to idle state"));
}

}  // namespace
}  // namespace sorvi::shortcut
