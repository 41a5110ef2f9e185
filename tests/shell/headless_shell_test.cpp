/*
 * Drives HeadlessShell through its public calls and reads back what it recorded: managed state,
 * events per page, window records, plugins, run hooks, the main-thread queue, spawned workers and
 * page calls. Fixture tests open windows by label and then inspect the page events those windows
 * collected. The queue is driven in two ways: run() initialises plugins, calls setup and serves
 * tasks until an exit request is granted, while run_pending() drains it on the calling thread.
 * Tests about destruction build a shell in an inner scope, so that the checks after the scope see
 * what its destructor did.
 */
#include "shell/headless/headless_shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::shell {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Counter {
    int value = 0;
};

// The three paths fill HeadlessDirs by position: data, logs, resources. Logs lie inside data.
HeadlessDirs dirs_in(const testing::TempDir& tmp) { return {tmp / "data", tmp / "data" / "logs", tmp / "resources"}; }

// Everything but label and visibility keeps its WindowConfig default, so a window built this way
// has no position. WindowsAreRecordsOfTheirState relies on that for its centred window.
WindowConfig window(std::string label, bool visible = true) {
    WindowConfig config;
    config.label = std::move(label);
    config.visible = visible;
    return config;
}

// The member order matters: shell's initialiser reads tmp, and destruction runs in reverse, so the
// directory outlives the shell.
class HeadlessShellTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    HeadlessShell shell{AppConfig{}, dirs_in(tmp)};

    // Builds through the public call, then looks the window up by label to get the headless type
    // with its recorded page events. ASSERT_TRUE would not compile here, because it returns void
    // from a function with a result; a failed build is therefore recorded and the lookup still
    // runs.
    std::shared_ptr<HeadlessWindow> open(const std::string& label, bool visible = true) {
        auto built = shell.build_window(window(label, visible));
        EXPECT_TRUE(built.ok());
        return shell.headless_window(label);
    }
};

// State is keyed by type. The second Counter is refused with false and the first stays, so after
// offering 1 and then 2 the value read is 1. An absent type gives null from try_state.
TEST_F(HeadlessShellTest, ManagedStateKeepsTheFirstValueOfEachType) {
    EXPECT_EQ(shell.try_state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(shell.manage(first));
    EXPECT_FALSE(shell.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(shell.try_state<Counter>(), first);
    EXPECT_EQ(shell.state<Counter>()->value, 1);
    // Another type has a slot of its own.
    EXPECT_EQ(shell.try_state<int>(), nullptr);
}

// A manager whose shutdown needs a service registered before it (settings, say).
struct Service {
    // Not owned, and written through by the destructor without a check, so it must be set before
    // the object dies. The same holds for the two pointers in Manager.
    std::vector<std::string>* log = nullptr;
    ~Service() { log->push_back("service"); }
};
struct Manager {
    AppHandle* app = nullptr;
    std::vector<std::string>* log = nullptr;
    // Looks the service up from inside the destructor, so the logged text tells whether Service
    // was still registered at that moment.
    ~Manager() { log->push_back(app->try_state<Service>() ? "manager saw service" : "manager alone"); }
};

// Release runs in reverse: the manager goes first, still finds the service through the shell and
// logs that, then the service logs its own end. Releasing in registration order would give
// "service", "manager alone".
TEST(HeadlessShellTeardown, ReleasesStateLastRegisteredFirstWhileTheShellIsWhole) {
    testing::TempDir tmp;
    // Declared outside the inner scope because both destructors write to it while the shell is
    // going away.
    std::vector<std::string> log;
    {
        HeadlessShell shell(AppConfig{}, dirs_in(tmp));
        auto service = std::make_shared<Service>();
        service->log = &log;
        auto manager = std::make_shared<Manager>();
        manager->app = &shell;
        manager->log = &log;
        shell.manage(std::move(service));
        shell.manage(std::move(manager));
    }
    EXPECT_THAT(log, ElementsAre("manager saw service", "service"));
}

// state() is the strict counterpart of try_state(): a missing type ends the process with a message
// instead of giving null.
TEST(HeadlessShellDeathTest, MissingStateEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child process. A plain fork carries
    // over just the calling thread, which is fragile once a process has others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HeadlessShell shell(AppConfig{}, HeadlessDirs{});
            (void)shell.state<Counter>();
        },
        "state not managed");
}

// One emission goes two ways, to the listeners of that event name and to the open pages. Removing
// the listener affects the first way alone, so the listener hears one event while both pages
// record two.
TEST_F(HeadlessShellTest, EmitReachesListenersAndEveryPage) {
    auto main = open("main");
    auto overlay = open("recording_overlay", false);
    std::vector<Json> heard;
    auto id = shell.listen("history-updated", [&](const Json& p) { heard.push_back(p); });
    shell.listen("other-event", [&](const Json&) { ADD_FAILURE() << "wrong listener"; });

    shell.emit("history-updated", Json{{"id", 1}});
    shell.unlisten(id);
    shell.emit("history-updated", nullptr);

    EXPECT_THAT(heard, ElementsAre(Json{{"id", 1}}));
    // Pages receive events whether or not their window is visible.
    for (auto& w : {main, overlay}) {
        auto events = w->page_events();
        // Stops the test before the indexing below if an event is missing.
        ASSERT_EQ(events.size(), 2u) << w->label();
        EXPECT_EQ(events[0].event, "history-updated");
        EXPECT_EQ(events[0].payload, (Json{{"id", 1}}));
        EXPECT_TRUE(events[1].payload.is_null());
    }
}

// The handler adds a listener and emits while "first" is still being delivered. Delivery must
// therefore not hold a lock the handler needs, nor walk a list that listen() changes under it. The
// page ends with two events, "first" and "second".
TEST_F(HeadlessShellTest, ListenerMayEmitAndListenFromItsHandler) {
    open("main");
    int second = 0;
    shell.listen("first", [&](const Json&) {
        shell.listen("late", [](const Json&) {});
        shell.emit("second", nullptr);
    });
    shell.listen("second", [&](const Json&) { ++second; });
    shell.emit("first", nullptr);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(shell.headless_window("main")->page_events().size(), 2u);
}

// emit_to records the event on the named page and bypasses the shell's listeners, which is why
// heard stays 0. An unknown label is an error and adds nothing to the other pages.
TEST_F(HeadlessShellTest, EmitToReachesOneWindowOnly) {
    auto main = open("main");
    auto overlay = open("recording_overlay");
    int heard = 0;
    shell.listen("mic-level", [&](const Json&) { ++heard; });

    ASSERT_TRUE(shell.emit_to("recording_overlay", "mic-level", Json::array({0.5})).ok());
    EXPECT_EQ(overlay->payloads_of("mic-level"), std::vector<Json>{Json::array({0.5})});
    EXPECT_TRUE(main->page_events().empty());
    EXPECT_EQ(heard, 0);

    auto missing = shell.emit_to("nowhere", "mic-level", nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "window not found: nowhere");
    EXPECT_EQ(overlay->page_events().size(), 1u);
}

// Setters take effect at once and the getters return the stored values, for example a size of 680
// by 570 and later 100 by 50.
TEST_F(HeadlessShellTest, WindowsAreRecordsOfTheirState) {
    WindowConfig config = window("main");
    config.x = 10;
    config.y = 20;
    config.width = 680;
    config.height = 570;
    ASSERT_TRUE(shell.build_window(config).ok());
    auto main = shell.headless_window("main");
    auto hidden = open("recording_overlay", false);

    EXPECT_TRUE(main->is_visible());
    // No set_focus call was made: the window built visible has the focus, and the one built hidden
    // has not taken it.
    EXPECT_TRUE(main->is_focused());
    ASSERT_TRUE(main->position().has_value());
    EXPECT_EQ(main->position()->x, 10);
    EXPECT_EQ(main->size(), std::make_pair(680.0, 570.0));
    EXPECT_FALSE(hidden->is_visible());
    EXPECT_FALSE(hidden->is_focused());
    EXPECT_FALSE(hidden->position().has_value());  // centred

    ASSERT_TRUE(hidden->show().ok());
    ASSERT_TRUE(hidden->set_focus().ok());
    EXPECT_TRUE(hidden->is_focused());
    EXPECT_FALSE(main->is_focused());  // one focused window at a time
    ASSERT_TRUE(main->hide().ok());
    EXPECT_FALSE(main->is_visible());
    ASSERT_TRUE(main->set_position(5, 6).ok());
    ASSERT_TRUE(main->set_size(100, 50).ok());
    EXPECT_EQ(main->position()->y, 6);
    EXPECT_EQ(main->size(), std::make_pair(100.0, 50.0));
    // A hidden window still counts; closing is what removes one from the list.
    EXPECT_EQ(shell.windows().size(), 2u);
}

TEST_F(HeadlessShellTest, BuildWindowRejectsADuplicateLabel) {
    auto first = open("main");
    // Leaves one event on the first window's record, so the count at the end would show a record
    // that had been replaced or cleared.
    ASSERT_TRUE(first->emit("seen", nullptr).ok());
    // Asks for a hidden window on purpose: if the refused config leaked into the existing one,
    // is_visible() would turn false.
    auto again = shell.build_window(window("main", false));
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error(), ::testing::HasSubstr("main"));
    // The first window stays as it was.
    EXPECT_EQ(shell.headless_window("main"), first);
    EXPECT_TRUE(first->is_visible());
    EXPECT_EQ(first->page_events().size(), 1u);
}

// A close request reaches the hook first, and the hook's answer decides. With prevent_close set,
// the window stays; otherwise it is closed and the hook is called again with Destroyed. So "main"
// appears once in seen and "recording_overlay" twice.
TEST_F(HeadlessShellTest, CloseRequestGoesThroughTheWindowHook) {
    auto main = open("main");
    auto overlay = open("recording_overlay");
    std::vector<std::pair<std::string, WindowEventKind>> seen;
    RunHooks hooks;
    hooks.on_window_event = [&](AppHandle& app, const std::string& label, WindowEvent& event) {
        seen.emplace_back(label, event.kind);
        // Keeps "main" open by hiding it, as the program does.
        if (event.kind == WindowEventKind::CloseRequested && label == "main") {
            // The event is passed by reference, and this flag is how the hook answers;
            // window_event returns the same event with the flag in it.
            event.prevent_close = true;
            (void)app.get_window(label)->hide();
        }
    };
    shell.set_hooks(hooks);

    auto kept = shell.window_event("main", WindowEventKind::CloseRequested);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept->prevent_close);
    EXPECT_FALSE(main->is_closed());
    EXPECT_FALSE(main->is_visible());
    EXPECT_EQ(shell.get_window("main"), main);

    auto closed = shell.window_event("recording_overlay", WindowEventKind::CloseRequested);
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(overlay->is_closed());
    EXPECT_EQ(shell.get_window("recording_overlay"), nullptr);
    EXPECT_EQ(shell.windows().size(), 1u);
    // The test's own pointer keeps the closed window's object alive, but its operations now return
    // errors.
    EXPECT_FALSE(overlay->emit("x", nullptr).ok());
    EXPECT_FALSE(overlay->show().ok());

    EXPECT_THAT(seen, ElementsAre(std::make_pair(std::string("main"), WindowEventKind::CloseRequested),
                                  std::make_pair(std::string("recording_overlay"), WindowEventKind::CloseRequested),
                                  std::make_pair(std::string("recording_overlay"), WindowEventKind::Destroyed)));
    EXPECT_FALSE(shell.window_event("recording_overlay", WindowEventKind::Focused).ok());
}

TEST_F(HeadlessShellTest, ClosingAWindowFreesItsLabelAndStopsItsEvents) {
    auto old = open("main");
    ASSERT_TRUE(old->close().ok());
    EXPECT_FALSE(old->close().ok());
    shell.emit("late", nullptr);
    EXPECT_TRUE(old->page_events().empty());
    auto fresh = open("main");
    // old is still held here, so its address cannot have been reused and unequal pointers do mean
    // a new window.
    EXPECT_NE(fresh, old);
}

// Initialisers wait for run(), which calls them in order before setup. An exit asked for during
// setup does not skip Ready: the events are Ready, ExitRequested, Exit.
TEST_F(HeadlessShellTest, PluginsInitialiseInRegistrationOrder) {
    std::vector<std::string> order;
    // Each initialiser copies name, because the loop variable is gone by the time run() calls it.
    for (std::string name : {"store", "autostart", "clipboard"})
        shell.register_plugin({name, [&order, name](AppHandle&) -> Status {
                                   order.push_back(name);
                                   return {};
                               }});
    // A plugin without an initialiser is listed but adds nothing to order, hence four names and
    // three entries.
    shell.register_plugin({"no-init", nullptr});
    EXPECT_THAT(shell.plugin_names(), ElementsAre("store", "autostart", "clipboard", "no-init"));

    bool setup_ran = false;
    std::vector<RunEventKind> run_events;
    RunHooks hooks;
    hooks.setup = [&](AppHandle& app) -> Status {
        setup_ran = true;
        EXPECT_EQ(order.size(), 3u);  // plugins come first
        // Without this request run() would go on serving the queue and the test would not return.
        app.exit(0);
        return {};
    };
    hooks.on_run_event = [&](AppHandle&, RunEvent& e) { run_events.push_back(e.kind); };
    EXPECT_EQ(shell.run(hooks), 0);
    EXPECT_TRUE(setup_ran);
    EXPECT_THAT(order, ElementsAre("store", "autostart", "clipboard"));
    EXPECT_THAT(run_events, ElementsAre(RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::Exit));
}

// The first error stops the sequence: "after" is not initialised, setup is not called and run()
// returns a nonzero code. The log carries both the plugin's name and its error text.
TEST_F(HeadlessShellTest, FailingPluginEndsRunBeforeSetup) {
    testing::LogCapture logs;
    std::vector<std::string> order;
    shell.register_plugin({"first", [&](AppHandle&) -> Status {
                               order.push_back("first");
                               return {};
                           }});
    shell.register_plugin({"broken", [](AppHandle&) -> Status { return err("no store"); }});
    shell.register_plugin({"after", [&](AppHandle&) -> Status {
                               order.push_back("after");
                               return {};
                           }});
    bool setup_ran = false;
    RunHooks hooks;
    hooks.setup = [&](AppHandle&) -> Status {
        setup_ran = true;
        return {};
    };
    EXPECT_NE(shell.run(hooks), 0);
    EXPECT_FALSE(setup_ran);
    EXPECT_THAT(order, ElementsAre("first"));
    EXPECT_TRUE(logs.contains("broken"));
    EXPECT_TRUE(logs.contains("no store"));
}

TEST_F(HeadlessShellTest, FailingSetupEndsRunWithCodeOne) {
    testing::LogCapture logs;
    bool ready = false;
    RunHooks hooks;
    hooks.setup = [](AppHandle&) -> Status { return err("no settings"); };
    // Sets the flag for whatever event arrives, so the check covers Exit as well as Ready.
    hooks.on_run_event = [&](AppHandle&, RunEvent&) { ready = true; };
    EXPECT_EQ(shell.run(hooks), 1);
    EXPECT_FALSE(ready);
    auto found = logs.find("Failed to setup app: no settings");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Error);
}

TEST_F(HeadlessShellTest, RunServesMainThreadTasksUntilExit) {
    std::vector<std::string> order;
    // Atomic because the worker writes it too. order needs no lock: the loop's thread does the
    // appending, and the test reads it after the join.
    std::atomic<bool> tasks_on_main{true};
    std::thread::id loop_thread;
    RunHooks hooks;
    hooks.setup = [&](AppHandle& app) -> Status {
        // Queued before the loop starts, yet served after Ready, so "ready" comes before "queued
        // in setup".
        order.push_back("setup");
        (void)app.run_on_main_thread([&] { order.push_back("queued in setup"); });
        return {};
    };
    hooks.on_run_event = [&](AppHandle& app, RunEvent& e) {
        // ExitRequested and Exit come through this hook too and would start the worker again.
        if (e.kind != RunEventKind::Ready) return;
        order.push_back("ready");
        // A worker hands work to the main thread and then ends the loop.
        app.spawn([&app, &order, &tasks_on_main] {
            tasks_on_main = tasks_on_main && !app.on_main_thread();
            (void)app.run_on_main_thread([&] {
                tasks_on_main = tasks_on_main && app.on_main_thread();
                order.push_back("from worker");
                // Ends the loop from inside a task. The task offered on the next line does not
                // run, so order stops at four entries and run() returns 7.
                app.exit(7);
                (void)app.run_on_main_thread([&] { order.push_back("after exit"); });
            });
        });
    };
    std::thread loop([&] {
        loop_thread = std::this_thread::get_id();
        EXPECT_EQ(shell.run(hooks), 7);
    });
    loop.join();
    EXPECT_THAT(order, ElementsAre("setup", "ready", "queued in setup", "from worker"));
    EXPECT_TRUE(tasks_on_main);
    EXPECT_EQ(shell.exit_code(), 7);
    // The loop's thread is the main thread now, not the one that built the shell.
    EXPECT_FALSE(shell.on_main_thread());
}

// Setup asks for code 3 and the hook refuses it, queuing a task that asks for 4. That second
// request is let through, so run() returns 4 after two requests.
TEST_F(HeadlessShellTest, ExitRequestCanBePrevented) {
    int requests = 0;
    RunHooks hooks;
    hooks.setup = [](AppHandle& app) -> Status {
        app.exit(3);
        return {};
    };
    hooks.on_run_event = [&](AppHandle& app, RunEvent& e) {
        if (e.kind != RunEventKind::ExitRequested) return;
        if (++requests == 1) {
            e.prevent_exit = true;
            (void)app.run_on_main_thread([&app] { app.exit(4); });
        }
    };
    EXPECT_EQ(shell.run(hooks), 4);
    EXPECT_EQ(requests, 2);
}

TEST_F(HeadlessShellTest, RunPendingDrivesTheQueueWithoutRun) {
    // Until run() is called, the thread that built the shell counts as the main thread.
    EXPECT_TRUE(shell.on_main_thread());
    std::vector<int> order;
    (void)shell.run_on_main_thread([&] {
        order.push_back(1);
        (void)shell.run_on_main_thread([&] { order.push_back(3); });
    });
    (void)shell.run_on_main_thread([&] { order.push_back(2); });
    // The count includes the task queued during the drain. It joined the end of the queue, behind
    // the one that appends 2, hence 1, 2, 3.
    EXPECT_EQ(shell.run_pending(), 3u);
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
    EXPECT_EQ(shell.run_pending(), 0u);

    (void)shell.run_on_main_thread([&] { shell.exit(2); });
    (void)shell.run_on_main_thread([&] { order.push_back(4); });
    // The exiting task counts as the one served; the task behind it is left unrun.
    EXPECT_EQ(shell.run_pending(), 1u);
    EXPECT_EQ(shell.exit_code(), 2);
    EXPECT_EQ(shell.run_pending(), 0u);  // the loop has ended
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
    // A task offered after the end is refused rather than silently never run.
    auto refused = shell.run_on_main_thread([&] { order.push_back(5); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the event loop has ended");
}

TEST_F(HeadlessShellTest, RunPendingUntilWaitsForWorkersToPostBack) {
    // A plain bool is enough, because the posted task runs on this thread, inside
    // run_pending_until.
    bool done = false;
    shell.spawn([&] {
        std::this_thread::sleep_for(20ms);
        (void)shell.run_on_main_thread([&] { done = true; });
    });
    EXPECT_TRUE(shell.run_pending_until([&] { return done; }, 5s));
    EXPECT_FALSE(shell.run_pending_until([] { return false; }, 10ms));
}

// Each task waits until four have arrived. With fewer than four workers the early tasks would
// block the rest, time out after five seconds and leave all_met below 4.
TEST_F(HeadlessShellTest, SpawnRunsFourTasksAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> all_met{0};
    for (int i = 0; i < 4; ++i)
        shell.spawn([&] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, 5s, [&] { return arrived == 4; })) ++all_met;
        });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived == 4; }));
    // The workers must take m again to return from their wait, so holding it here would keep
    // all_met from reaching 4.
    lock.unlock();
    shell.run_pending_until([&] { return all_met == 4; }, 5s);
    EXPECT_EQ(all_met, 4);
}

// The sleep keeps the task busy past the end of the scope, so finished is true afterwards because
// the destructor waited.
TEST(HeadlessShellLifetime, DestructorWaitsForSpawnedTasks) {
    testing::TempDir tmp;
    std::atomic<bool> finished{false};
    {
        HeadlessShell shell(AppConfig{}, dirs_in(tmp));
        shell.spawn([&] {
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

TEST(HeadlessShellDirs, ReportsItsDirectoriesAndUnknownPath) {
    testing::TempDir tmp;
    HeadlessShell shell(AppConfig{}, dirs_in(tmp));
    EXPECT_EQ(shell.app_data_dir().value(), tmp / "data");
    EXPECT_EQ(shell.app_log_dir().value(), tmp / "data" / "logs");
    EXPECT_EQ(shell.resource_dir(), tmp / "resources");

    // Empty data and log paths turn into errors when asked for, not when the shell is built.
    HeadlessShell homeless(AppConfig{}, HeadlessDirs{{}, {}, tmp / "resources"});
    ASSERT_FALSE(homeless.app_data_dir().ok());
    EXPECT_EQ(homeless.app_data_dir().error(), "unknown path");
    ASSERT_FALSE(homeless.app_log_dir().ok());
    EXPECT_EQ(homeless.app_log_dir().error(), "unknown path");
}

// A page call without a handler, or with one that returns false, gets a failed reply naming the
// command. The replies arrive without the queue being driven, since get() blocks this thread.
TEST_F(HeadlessShellTest, PageCallsGoToTheInvokeHandler) {
    open("main");
    auto unhandled = shell.invoke_from_page("main", "anything", Json::object()).get();
    EXPECT_FALSE(unhandled.ok);
    EXPECT_EQ(unhandled.value, "Command anything not found");

    std::string seen_window;
    shell.set_invoke_handler([&](Invoke& invoke) {
        if (invoke.command != "ping") return false;
        seen_window = invoke.window_label;
        // The first reply settles the call: n is 3, so the page gets 3 and the later text is
        // ignored.
        invoke.resolver.resolve(std::get<Json>(invoke.body).at("n"));
        invoke.resolver.resolve("second reply is dropped");
        return true;
    });
    auto reply = shell.invoke_from_page("main", "ping", Json{{"n", 3}}).get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, 3);
    EXPECT_EQ(seen_window, "main");
    EXPECT_EQ(shell.invoke_from_page("main", "pong", Json::object()).get().value, "Command pong not found");

    auto no_window = shell.invoke_from_page("ghost", "ping", Json{{"n", 1}}).get();
    EXPECT_FALSE(no_window.ok);
    EXPECT_EQ(no_window.value, "window not found: ghost");
}

}  // namespace
}  // namespace sorvi::shell
