// The manager's record and lifecycle: the model-state event, unloading on request and at once
// after use, the idle watcher with its timeouts, and shutdown.
#include "transcription_fixture.hpp"

namespace sorvi::managers::testing {
namespace {

using settings::ModelUnloadTimeout;
using sorvi::testing::LogCapture;

// ordered_json keeps the order of insertion, which lets the dumped text check the order of the
// keys; the plain json type would sort them. Absent values are written as null and not left out.
TEST(ModelStateEvent, WritesEveryKeyInOrderWithNullForAbsentValues) {
    nlohmann::ordered_json unloaded = ModelStateEvent{"unloaded", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(unloaded.dump(), R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})");

    nlohmann::ordered_json failed = ModelStateEvent{"loading_failed", "base", "Base", "Model not downloaded"};
    EXPECT_EQ(failed.dump(),
              R"({"event_type":"loading_failed","model_id":"base","model_name":"Base","error":"Model not downloaded"})");
}

TEST_F(TranscriptionTest, UnloadingClearsTheSlotAndTheIdAndAnnouncesIt) {
    load("moonshine");
    // Loading sends events of its own, so they are removed to leave only those of the unload.
    clear_events();
    LogCapture logs;

    manager().unload_model();

    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(manager().get_current_model(), std::nullopt);
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"event_type", "unloaded"}, {"model_id", nullptr}, {"model_name", nullptr}, {"error", nullptr}}}));
    EXPECT_TRUE(logs.contains("Unloading Moonshine model"));
    EXPECT_TRUE(logs.contains("Dropping MoonshineModel (Base)"));
    EXPECT_TRUE(logs.contains("Model unloaded manually (took "));
}

// Nothing has been loaded here. An unload is still announced, so listeners get the event whatever
// the slot held before.
TEST_F(TranscriptionTest, UnloadingAnEmptySlotStillClearsTheIdAndAnnouncesIt) {
    LogCapture logs;
    manager().unload_model();

    EXPECT_EQ(event_types(), std::vector<std::string>{"unloaded"});
    EXPECT_TRUE(logs.contains("Starting to unload model"));
    EXPECT_TRUE(logs.contains("Model unloaded manually (took "));
}

// The clock stands still throughout, so the idle watcher sees no idle time and cannot unload in
// the Sec5 row. Whatever happens to the slot is due to the immediate call alone.
TEST_F(TranscriptionTest, ImmediateUnloadOnlyWithTheImmediateTimeoutAndALoadedModel) {
    struct Case {
        ModelUnloadTimeout timeout;
        bool loaded;
        bool unloads;
    };
    const Case cases[] = {
        {ModelUnloadTimeout::Immediately, true, true},
        {ModelUnloadTimeout::Immediately, false, false},
        {ModelUnloadTimeout::Never, true, false},
        {ModelUnloadTimeout::Sec5, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settings::enum_text(c.timeout)));
        change_settings([&](settings::AppSettings& s) { s.model_unload_timeout = c.timeout; });
        if (c.loaded)
            load("gigaam");
        else
            manager().unload_model();
        // Both branches above send events, the unload included, so the list is cleared after them
        // and not before.
        clear_events();
        LogCapture logs;

        manager().maybe_unload_immediately("cancellation");

        // The condition groups as (unloads or not loaded), so "none" is expected both after an
        // unload and when there was no model to begin with.
        EXPECT_EQ(loaded_variant(), c.unloads || !c.loaded ? "none" : "GigaAM");
        EXPECT_EQ(logs.contains("Immediately unloading model after cancellation"), c.unloads);
        EXPECT_EQ(event_types(), c.unloads ? std::vector<std::string>{"unloaded"} : std::vector<std::string>{});
    }
}

TEST_F(TranscriptionTest, IdleWatcherUnloadsOnceTheIdleTimeExceedsTheLimit) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec5; });
    manager();
    load("gigaam");
    clear_events();
    LogCapture logs;

    // Exactly the limit is not more than the limit: the model stays through several checks.
    clock_ms_ += 5000;
    // The watcher checks every 5 ms, so 60 ms leaves room for several checks. A fixed sleep is
    // needed because there is no signal to wait for when nothing should happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loaded_variant(), "GigaAM");

    clock_ms_ += 1;
    // Idle time is now 5001 ms against a limit of 5000. Waiting for the second event, not just for
    // an empty slot, keeps the checks below from running between the unload's event and the
    // watcher's.
    ASSERT_TRUE(eventually([&] { return event_types().size() == 2; }));
    EXPECT_EQ(loaded_variant(), "none");
    EXPECT_EQ(manager().get_current_model(), std::nullopt);
    // The unload's own event, then the watcher's.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"unloaded", "unloaded"}));
    EXPECT_TRUE(logs.contains("Starting to unload model due to inactivity"));
    EXPECT_TRUE(eventually([&] { return logs.contains("Model unloaded due to inactivity (took "); }));
}

// Even a whole day without use leaves the model loaded. The immediate setting acts after a use and
// not through the watcher, so a model that is merely loaded stays.
TEST_F(TranscriptionTest, IdleWatcherNeverUnloadsWithNeverOrImmediately) {
    for (auto timeout : {ModelUnloadTimeout::Never, ModelUnloadTimeout::Immediately}) {
        SCOPED_TRACE(std::string(settings::enum_text(timeout)));
        change_settings([&](settings::AppSettings& s) { s.model_unload_timeout = timeout; });
        load("gigaam");
        clock_ms_ += 24ull * 3600 * 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(loaded_variant(), "GigaAM");
    }
}

TEST_F(TranscriptionTest, LoadingDoesNotRenewTheIdleTimeAndTimeoutChangesApplyAtTheNextCheck) {
    // The manager must exist before the clock moves, because idle time counts from its creation
    // until the first activity. The load comes 10 minutes later and does not reset it, so
    // switching to a 5 minute limit unloads the model without further movement of the clock.
    manager();
    clock_ms_ += 10 * 60 * 1000;  // long after the last transcription
    load("gigaam");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loaded_variant(), "GigaAM");  // still "never"

    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Min5; });
    EXPECT_TRUE(eventually([&] { return loaded_variant() == "none"; }));
}

TEST_F(TranscriptionTest, ATranscriptionRenewsTheIdleTime) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Min2; });
    load("moonshine");
    // 119 s stays one second under the 2 minute limit, so the model is still there for the
    // transcription.
    clock_ms_ += 119'000;
    ASSERT_TRUE(manager().transcribe(tone(kTwoSeconds)).ok());
    EXPECT_EQ(manager().last_activity(), clock_ms_.load());

    clock_ms_ += 119'000;  // 238 s after the load, 119 s after the transcription
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loaded_variant(), "Moonshine");

    // Now 121 s have passed since the transcription, which is over the limit of 120 s.
    clock_ms_ += 2'000;
    EXPECT_TRUE(eventually([&] { return loaded_variant() == "none"; }));
}

// A dictation holds the model from its press to its end: a recording longer than the unload
// timeout keeps it, and the idle time counts from the moment the dictation let go.
TEST_F(TranscriptionTest, AHeldModelIsNotUnloadedAndIdleTimeCountsFromTheRelease) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec5; });
    load("gigaam");
    {
        // Two holds overlap, so the model has to stay until the last one is gone. 14 s is well
        // past the 5 s limit and would unload it if no hold were active.
        ModelHold dictation = manager().keep_model_loaded();
        ModelHold second = manager().keep_model_loaded();
        clock_ms_ += 14'000;  // a 14 s recording
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(loaded_variant(), "GigaAM");
        second.reset();  // one hold left
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(loaded_variant(), "GigaAM");
    }
    // The last hold ended with the block above, and its release set the activity time to the
    // current clock. The 14 s of recording therefore do not count: 5000 ms later the limit is only
    // reached, and one more millisecond exceeds it.
    EXPECT_EQ(manager().last_activity(), clock_ms_.load());
    clock_ms_ += 5'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loaded_variant(), "GigaAM");
    clock_ms_ += 1;
    EXPECT_TRUE(eventually([&] { return loaded_variant() == "none"; }));
}

TEST_F(TranscriptionTest, AClockSetBackCountsAsNoIdleTime) {
    change_settings([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec5; });
    load("gigaam");
    // The clock is unsigned, so subtracting the later activity time from a clock one hour behind
    // it would wrap to a huge number and look like a very long idle time. The watcher has to treat
    // this case as zero.
    clock_ms_ -= 3'600'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loaded_variant(), "GigaAM");
}

TEST_F(TranscriptionTest, IdleWatcherOutlivesABackgroundLoad) {
    change_settings([](settings::AppSettings& s) {
        s.selected_model = "gigaam";
        s.model_unload_timeout = ModelUnloadTimeout::Sec5;
    });
    manager().initiate_model_load();
    ASSERT_TRUE(eventually([&] { return !manager().is_loading(); }));
    ASSERT_EQ(loaded_variant(), "GigaAM");

    // The load ran on a thread of its own that has finished by now. An unload at 6 s against a
    // limit of 5 s shows that the watcher is still running after that thread ended.
    clock_ms_ += 6'000;
    EXPECT_TRUE(eventually([&] { return loaded_variant() == "none"; }));
}

TEST_F(TranscriptionTest, ShutdownStopsAndJoinsTheIdleWatcher) {
    // The production check interval: shutdown wakes the watcher instead of waiting it out.
    auto o = options();
    o.idle_check_interval = std::chrono::seconds(10);
    // A separate instance with its own options; the local name hides the fixture's manager() in
    // this test.
    auto manager = std::make_unique<TranscriptionManager>(*app_, models(), o);
    ASSERT_TRUE(manager->load_model("gigaam").ok());
    LogCapture logs;

    // Destruction joins the watcher thread, so its closing messages are already written when the
    // checks below read the log, and no waiting is needed.
    manager.reset();

    EXPECT_TRUE(logs.contains("Shutting down TranscriptionManager"));
    EXPECT_TRUE(logs.contains("Idle watcher thread shutting down gracefully"));
    EXPECT_TRUE(logs.contains("Idle watcher thread joined successfully"));
}

}  // namespace
}  // namespace sorvi::managers::testing
