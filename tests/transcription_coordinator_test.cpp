// The coordinator's transitions, driven message by message with a clock the test sets, and its
// thread: messages from several senders, and the end of the thread when the handle goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_map.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcription_coordinator.hpp"

namespace sorvi::coordinator {
namespace {

using namespace std::chrono_literals;
using sorvi::testing::LogCapture;
using ::testing::ElementsAre;

// Notes its calls as "<name>.start(<binding>, <hotkey>)" / "<name>.stop(...)". A start begins a
// recording unless the world says otherwise, and may take time on the test's clock.
struct World;
// The methods are const, so the action keeps no state of its own: it writes through the World
// reference, which const does not protect. Their bodies come after World, because they need its
// members.
class NotingAction final : public actions::ShortcutAction {
public:
    NotingAction(std::string name, World& world) : name_(std::move(name)), world_(world) {}
    void start(shell::AppHandle&, const std::string& binding, const std::string& hotkey) const override;
    void stop(shell::AppHandle&, const std::string& binding, const std::string& hotkey) const override;

private:
    std::string name_;
    // The World holds this action and the action refers back to it, so a World must stay where it
    // was built. A copy's actions would still write to the first one.
    World& world_;
};

// The state of one run: the clock, the recorder and the list of calls. The tests set it between
// messages, and the loop sees it only through the functions from services().
struct World {
    Clock::time_point origin{};
    // Milliseconds since origin. It moves when a test sets it or when a start takes time, so no
    // case depends on real time.
    std::chrono::milliseconds now{0};
    // Added to the clock inside start, so the time after the call is later than the time of the
    // press that caused it.
    std::chrono::milliseconds start_takes{0};
    bool start_records = true;
    // Three states: no manager, a manager that is not recording, and one that is. The fake actions
    // change the value only when there is one.
    std::optional<bool> recording = false;  // none: no recording manager
    std::vector<std::string> calls;
    std::map<std::string, actions::SharedAction> actions;
    // Ids whose action is found only this many more times.
    std::map<std::string, int> vanishing;

    // A primary binding and its secondary share one action, so the letter in a noted call tells
    // which action ran and the binding in brackets tells which id was passed. "fleeting" has an
    // action of its own for the case where an action disappears.
    World() {
        auto a = std::make_shared<NotingAction>("A", *this);
        auto b = std::make_shared<NotingAction>("B", *this);
        actions = {{"transcribe", a},
                   {"transcribe_2", a},
                   {"transcribe_with_post_process", b},
                   {"transcribe_with_post_process_2", b},
                   {"fleeting", std::make_shared<NotingAction>("F", *this)}};
    }

    // The functions capture this World's address, so it must outlive the loop that gets them. In
    // the tests it is declared before the loop and is therefore destroyed after it.
    Services services() {
        return Services{[this] { return origin + now; },
                        [this](std::string_view id) -> actions::SharedAction {
                            auto it = actions.find(std::string(id));
                            if (it == actions.end()) return nullptr;
                            // The count is tested and then lowered on each lookup. With
                            // {"fleeting", 1} the first lookup sees 1 and finds the action, the
                            // second sees 0 and returns null, and later ones stay below zero. Ids
                            // that are not in the map are found without limit.
                            if (auto v = vanishing.find(it->first); v != vanishing.end() && v->second-- <= 0)
                                return nullptr;
                            return it->second;
                        },
                        [this] { return recording; }};
    }
};

void NotingAction::start(shell::AppHandle&, const std::string& binding, const std::string& hotkey) const {
    world_.calls.push_back(name_ + ".start(" + binding + ", " + hotkey + ")");
    // The clock moves before start returns, so a handler that reads the time afterwards gets the
    // end of the start and not the press.
    world_.now += world_.start_takes;
    // The second condition asks whether the optional holds a value, not whether that value is
    // true. Without a manager it stays empty even after a start.
    if (world_.start_records && world_.recording) world_.recording = true;
}

void NotingAction::stop(shell::AppHandle&, const std::string& binding, const std::string& hotkey) const {
    world_.calls.push_back(name_ + ".stop(" + binding + ", " + hotkey + ")");
    if (world_.recording) world_.recording = false;
}

// One message and the moment it is handled. The time is absolute within the case, not a delay
// after the step before.
struct Step {
    int at_ms;
    CoordinatorMessage message;
};

// The hotkey text carries the time of the message, so an expected call such as "A.stop(transcribe,
// hk@30)" also proves which message caused it.
Step press(int at, std::string binding = "transcribe") { return {at, Input{std::move(binding), "hk@" + std::to_string(at), true}}; }
Step release(int at, std::string binding = "transcribe") {
    return {at, Input{std::move(binding), "hk@" + std::to_string(at), false}};
}
Step cancel(int at, bool was_active = true) { return {at, Cancel{was_active}}; }
Step finished(int at) { return {at, ProcessingFinished{}}; }

// One row of the table. Rows are filled by position and leave out trailing fields, so a new field
// belongs at the end with a default; put elsewhere, it would shift the values of the longer rows.
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
    const char* stage;
    // Lines the run must log (each at least once), and how often the first must appear.
    std::vector<std::string> logs = {};
    // -1 leaves the number of lines unchecked. With 0 or more, logs must not be empty, because its
    // first entry is the one counted.
    int first_log_count = -1;
    std::chrono::milliseconds start_takes{0};
    bool start_records = true;
    bool no_recording_manager = false;
    // Copied into the World for each case, since lookups use the counts up.
    std::map<std::string, int> vanishing = {};
};

class CoordinatorTable : public ::testing::Test {
protected:
    // Declared before app_, whose initialiser takes its paths from it. Members are destroyed in
    // reverse, so the directory also outlives the shell.
    sorvi::testing::TempDir dir_;
    shell::HeadlessShell app_{shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"}};
};

// The debounce runs from the last press that was let through, not from the last one seen: with
// presses at 0, 10, 25 and 30 ms, the last is 5 ms after its neighbour but 30 ms after the first,
// so it counts. The rows also fix that a press without an action moves that mark, that a cancel
// does not reset it, and that releases pass it by.
TEST_F(CoordinatorTable, EveryTransition) {
    const Case cases[] = {
        {"idle press starts a recording", {press(0)}, {"A.start(transcribe, hk@0)"}, "Recording"},
        {"presses 10 and 25 ms after the first are debounced; 30 ms is not",
         {press(0), press(10), press(25), press(30)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@30)"},
         "Processing",
         {"Debounced press for 'transcribe'"},
         2},
        {"one debounce for all bindings",
         {press(0), press(20, "transcribe_with_post_process")},
         {"A.start(transcribe, hk@0)"},
         "Recording",
         {"Debounced press for 'transcribe_with_post_process'"}},
        {"a 120 ms tap keeps recording; the next press stops",
         {press(0), release(120), press(500)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@500)"},
         "Processing"},
        {"a 120 ms tap alone keeps recording", {press(0), release(120)}, {"A.start(transcribe, hk@0)"}, "Recording"},
        {"a 300 ms hold stops on release",
         {press(0), release(300)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@300)"},
         "Processing"},
        {"a 299 ms hold does not", {press(0), release(299)}, {"A.start(transcribe, hk@0)"}, "Recording"},
        {"the hold counts from the end of a 200 ms start",
         {press(0), release(250)},
         {"A.start(transcribe, hk@0)"},
         "Recording",
         {},
         -1,
         200ms},
        {"the hold counts from the end of a 200 ms start: 500 ms stops",
         {press(0), release(500)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@500)"},
         "Processing",
         {},
         -1,
         200ms},
        {"the secondary binding stops the primary's recording",
         {press(0), press(100, "transcribe_2")},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@100)"},
         "Processing"},
        {"the primary stops the secondary's recording",
         {press(0, "transcribe_with_post_process_2"), release(400, "transcribe_with_post_process")},
         {"B.start(transcribe_with_post_process_2, hk@0)", "B.stop(transcribe_with_post_process_2, hk@400)"},
         "Processing"},
        {"another binding is ignored while recording",
         {press(0), press(100, "transcribe_with_post_process"), release(400, "transcribe_with_post_process")},
         {"A.start(transcribe, hk@0)"},
         "Recording",
         {"Ignoring input for 'transcribe_with_post_process': pipeline busy or irrelevant"},
         2},
        {"processing ignores input until it finishes; then a press starts anew",
         {press(0), press(100), press(200), release(600), finished(700), press(800)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@100)", "A.start(transcribe, hk@800)"},
         "Recording",
         {"Ignoring input for 'transcribe': pipeline busy or irrelevant"},
         2},
        {"cancel while processing waits for the task",
         {press(0), press(100), cancel(150), press(200)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@100)"},
         "Processing"},
        {"cancel then finished returns to idle",
         {press(0), press(100), cancel(150), finished(160)},
         {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@100)"},
         "Idle"},
        {"cancel while recording returns to idle", {press(0), cancel(50)}, {"A.start(transcribe, hk@0)"}, "Idle"},
        {"cancel while idle stays idle", {cancel(0, false)}, {}, "Idle"},
        {"finished while idle stays idle", {finished(0)}, {}, "Idle"},
        {"cancel leaves the last press: a press 20 ms after the first is still debounced",
         {press(0), cancel(5), press(20)},
         {"A.start(transcribe, hk@0)"},
         "Idle",
         {"Debounced press for 'transcribe'"}},
        {"a start that does not record stays idle; the next press tries again",
         {press(0), press(100)},
         {"A.start(transcribe, hk@0)", "A.start(transcribe, hk@100)"},
         "Idle",
         {"Start for 'transcribe' did not begin recording; staying idle"},
         2,
         0ms,
         false},
        {"no recording manager: stays idle",
         {press(0)},
         {"A.start(transcribe, hk@0)"},
         "Idle",
         {"Start for 'transcribe' did not begin recording; staying idle"},
         -1,
         0ms,
         true,
         true},
        {"a binding without an action", {press(0, "nope")}, {}, "Idle", {"No action in ACTION_MAP for 'nope'"}},
        {"a press without an action still moves the debounce",
         {press(0, "nope"), press(10)},
         {},
         "Idle",
         {"Debounced press for 'transcribe'"}},
        {"a release while idle is ignored",
         {release(0)},
         {},
         "Idle",
         {"Ignoring input for 'transcribe': pipeline busy or irrelevant"}},
        {"releases are never debounced", {press(0), release(5), press(40)}, {"A.start(transcribe, hk@0)", "A.stop(transcribe, hk@40)"}, "Processing"},
        {"a stop whose action is gone keeps recording",
         {press(0, "fleeting"), press(100, "fleeting")},
         {"F.start(fleeting, hk@0)"},
         "Recording",
         {"No action in ACTION_MAP for 'fleeting'"},
         -1,
         0ms,
         true,
         false,
         {{"fleeting", 1}}},
    };
    // Each case gets its own World, log capture and loop, so no stage, debounce mark or used-up
    // lookup carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.start_takes = c.start_takes;
        world.start_records = c.start_records;
        if (c.no_recording_manager) world.recording.reset();
        world.vanishing = c.vanishing;
        LogCapture logs;
        CoordinatorLoop loop(app_, world.services());
        for (const auto& step : c.steps) {
            // The time is set, not added, which replaces whatever a slow start left on the clock.
            // With a 200 ms start the hold begins at 200: a release at 250 is a 50 ms hold and
            // keeps recording, one at 500 is 300 ms and stops.
            world.now = std::chrono::milliseconds(step.at_ms);
            loop.handle(step.message);
        }
        // The whole list is compared, so an extra, missing or reordered call fails as well as a
        // wrong one.
        EXPECT_EQ(world.calls, c.calls);
        EXPECT_EQ(stage_name(loop.stage()), c.stage);
        for (const auto& line : c.logs) EXPECT_TRUE(logs.contains(line)) << line;
        if (c.first_log_count >= 0) {
            EXPECT_EQ(logs.find(c.logs.front()).size(), static_cast<std::size_t>(c.first_log_count));
        }
    }
}

// Both messages find the loop idle: the first has no action and starts nothing, so the release
// that follows has nothing to stop and is ignored.
TEST_F(CoordinatorTable, LogLevelsOfTheCoordinatorsLines) {
    World world;
    LogCapture logs;
    CoordinatorLoop loop(app_, world.services());
    loop.handle(Input{"nope", "x", true});
    world.now = 50ms;
    loop.handle(Input{"transcribe", "x", false});
    for (const auto& [text, level] : std::vector<std::pair<std::string, log::Level>>{
             {"No action in ACTION_MAP for 'nope'", log::Level::Warn},
             {"Ignoring input for 'transcribe': pipeline busy or irrelevant", log::Level::Debug}}) {
        auto found = logs.find(text);
        // Exactly one line must match. The assertion ends the test otherwise, so found[0] is not
        // read from an empty result.
        ASSERT_EQ(found.size(), 1u) << text;
        EXPECT_EQ(found[0].level, level) << text;
        EXPECT_EQ(found[0].target, kCoordinatorLogTarget);
    }
}

TEST(CoordinatorNames, SecondaryBindingsShareTheirPrimarysName) {
    // The suffix is removed as often as it occurs, so "transcribe_2_2" also gives "transcribe". It
    // needs the underscore, which leaves "t2" as it is, and a bare "_2" gives an empty name.
    const std::pair<const char*, const char*> cases[] = {{"transcribe", "transcribe"},
                                                         {"transcribe_2", "transcribe"},
                                                         {"transcribe_2_2", "transcribe"},
                                                         {"transcribe_with_post_process_2", "transcribe_with_post_process"},
                                                         {"_2", ""},
                                                         {"t2", "t2"}};
    for (const auto& [id, primary] : cases) EXPECT_EQ(without_secondary_suffix(id), primary) << id;
}

// The message sent before the close was accepted, yet receive returns nothing instead of handing
// it over. Closing therefore ends a receiver at once and does not let it work through the queue.
TEST(CoordinatorChannel, AClosedChannelRefusesAndDropsWhatWasQueued) {
    Channel channel;
    EXPECT_TRUE(channel.send(ProcessingFinished{}));
    channel.close();
    EXPECT_FALSE(channel.send(Cancel{true}));
    EXPECT_EQ(channel.receive(), std::nullopt);
}

// The thread: several senders, one handler; the handle's release ends it.
class CoordinatorThread : public ::testing::Test {
protected:
    sorvi::testing::TempDir dir_;
    shell::HeadlessShell app_{shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"}};
};

// Called on the coordinator's thread while the test reads the counts on its own, so the members
// are atomic. They are mutable because start and stop are const.
class CountingAction final : public actions::ShortcutAction {
public:
    void start(shell::AppHandle&, const std::string&, const std::string&) const override {
        ++starts;
        recording = true;
    }
    void stop(shell::AppHandle&, const std::string&, const std::string&) const override {
        ++stops;
        recording = false;
    }
    mutable std::atomic<int> starts{0}, stops{0};
    mutable std::atomic<bool> recording{false};
};

TEST_F(CoordinatorThread, HandlesMessagesFromAnyThreadAndEndsWithItsHandle) {
    LogCapture logs;
    auto action = std::make_shared<CountingAction>();
    {
        // No test clock is passed here. The two lambdas hold the action by shared pointer, so it
        // lives as long as the services that use it. "transcribe" is the one id with an action.
        TranscriptionCoordinator coordinator(
            app_, Services{nullptr, [action](std::string_view id) -> actions::SharedAction {
                               return id == "transcribe" ? action : nullptr;
                           },
                           [action] { return std::optional<bool>(action->recording.load()); }});
        coordinator.send_input("transcribe", "SIGUSR2", true);
        // The press is handled on another thread, so the test polls for its effect. The deadline
        // turns a lost message into a failed assertion instead of an endless wait.
        const auto deadline = Clock::now() + 20s;
        while (action->starts == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(action->starts, 1);
        // Releases and cancels from several threads; none of them may start or stop anything
        // twice or crash the thread.
        std::vector<std::thread> senders;
        // Two threads send 50 cancels each and two send 50 inputs each for "other", 200 messages
        // in all. "other" has no action, so its presses cannot start anything whatever stage the
        // cancels have brought about.
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&coordinator, t] {
                for (int i = 0; i < 50; ++i) {
                    if (t % 2) coordinator.notify_cancel(false);
                    else coordinator.send_input("other", "x", i % 2 == 0);
                }
            });
        // The senders hold the coordinator by reference, so they must be done before it leaves its
        // scope.
        for (auto& s : senders) s.join();
        EXPECT_TRUE(coordinator.notify_processing_finished());
    }
    // Checked right after the handle is gone, without waiting, so releasing the handle has to
    // return only after the thread has logged its end.
    EXPECT_TRUE(logs.contains("Transcription coordinator exited"));
    EXPECT_EQ(action->starts, 1);
    // No cancel and no "finished" message may call stop, although the recording was never stopped
    // by an input.
    EXPECT_EQ(action->stops, 0);
}

TEST(ActionMapEntries, SixEntriesWithSharedTranscribeInstances) {
    using actions::ACTION_MAP;
    std::vector<std::string> ids;
    // The order of the entries is part of the check, not just which ids exist.
    for (const auto& [id, action] : ACTION_MAP.entries()) ids.push_back(id);
    EXPECT_THAT(ids, ElementsAre("transcribe", "transcribe_2", "transcribe_with_post_process",
                                 "transcribe_with_post_process_2", "cancel", "test"));
    // Primary and secondary must give the same instance, while the two kinds of transcription must
    // give different ones.
    EXPECT_EQ(ACTION_MAP.find("transcribe"), ACTION_MAP.find("transcribe_2"));
    EXPECT_EQ(ACTION_MAP.find("transcribe_with_post_process"), ACTION_MAP.find("transcribe_with_post_process_2"));
    EXPECT_NE(ACTION_MAP.find("transcribe"), ACTION_MAP.find("transcribe_with_post_process"));
    // The lookup is exact: case matters, and a "_2" is not stripped to find the primary's entry.
    for (const char* missing : {"", "Transcribe", "transcribe_3", "cancel_2"}) EXPECT_EQ(ACTION_MAP.find(missing), nullptr);
}

}  // namespace
}  // namespace sorvi::coordinator
