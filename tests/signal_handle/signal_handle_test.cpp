/*
 * Feeds second-launch arguments and POSIX signals through the shown handlers and checks which of
 * three callbacks each one ends in. A Recorder supplies those callbacks as InputTargets and stores
 * what arrives under one mutex, since the signal thread calls them from outside the test's own
 * thread. Some tests call handle_second_instance and dispatch_signals directly; the others raise
 * real signals against a SignalListener or a whole SignalThread. A process can hold one listener
 * at a time, so a test has to let go of its own before another can be created.
 */
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "signal_handle/signal_handle.hpp"
#include "signal_handle/signal_listener.hpp"
#include "signal_handle/signal_thread.hpp"
#include "support/log_capture.hpp"

using namespace sorvi;
using namespace sorvi::signal_handle;

namespace {

// Records what reaches the coordinator, the cancel routine and the main window.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> presses;
    int cancels = 0;
    int shows = 0;
    // The answer the press callback gives. When false it returns before recording, so a refused
    // press leaves no trace in `presses`.
    bool coordinator = true;

    // The callbacks capture `this`, so the Recorder has to outlive whatever holds them.
    // ThreadPressesUntilReleased therefore needs its recorder declared outside the block that owns
    // the thread.
    InputTargets targets() {
        return {[this](const std::string& binding, const std::string& hotkey) {
                    std::lock_guard lock(mutex);
                    if (!coordinator) return false;
                    presses.emplace_back(binding, hotkey);
                    return true;
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++cancels;
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++shows;
                }};
    }
    std::size_t press_count() {
        std::lock_guard lock(mutex);
        return presses.size();
    }
};

using Press = std::pair<std::string, std::string>;

}  // namespace

TEST(SecondLaunch, OneActionByPriorityWhateverThePositions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<Press> presses;
        int cancels, shows;
    };
    // The rows fix the priority: transcription beats post-processing, which beats cancel, and
    // showing the window is left for launches with none of the three. With all three flags given,
    // the result is the single press "transcribe" while cancels and shows stay 0.
    const Case cases[] = {
        {{"sorvi", "--toggle-transcription"}, {{"transcribe", "CLI"}}, 0, 0},
        {{"sorvi", "--toggle-post-process"}, {{"transcribe_with_post_process", "CLI"}}, 0, 0},
        {{"sorvi", "--cancel", "--toggle-transcription"}, {{"transcribe", "CLI"}}, 0, 0},
        {{"sorvi", "--cancel", "--toggle-post-process", "--toggle-transcription"}, {{"transcribe", "CLI"}}, 0, 0},
        {{"sorvi", "--cancel", "--toggle-post-process"}, {{"transcribe_with_post_process", "CLI"}}, 0, 0},
        {{"sorvi", "--debug", "--cancel"}, {}, 1, 0},
        {{"sorvi"}, {}, 0, 1},
        {{"sorvi", "--debug", "--start-hidden"}, {}, 0, 1},
        // Only whole arguments count.
        {{"sorvi", "--cancel-now", "x--cancel"}, {}, 0, 1},
        {{}, {}, 0, 1},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        handle_second_instance(c.args, "/somewhere", recorder.targets());
        EXPECT_EQ(recorder.presses, c.presses) << ::testing::PrintToString(c.args);
        EXPECT_EQ(recorder.cancels, c.cancels) << ::testing::PrintToString(c.args);
        EXPECT_EQ(recorder.shows, c.shows) << ::testing::PrintToString(c.args);
    }
}

TEST(SecondLaunch, ToggleWithoutCoordinatorIsWarnedAndDropped) {
    Recorder recorder;
    recorder.coordinator = false;
    sorvi::testing::LogCapture logs;
    handle_second_instance({"sorvi", "--toggle-transcription"}, "/", recorder.targets());
    auto found = logs.find("TranscriptionCoordinator not initialized");
    // The size is asserted first, because found[0] below needs an element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Warn);
    EXPECT_EQ(found[0].target, "sorvi_app_lib::signal_handle");
    EXPECT_EQ(recorder.shows, 0);
}

TEST(Signals, PendingSignalsArePressedInAscendingOrder) {
    Recorder recorder;
    sorvi::testing::LogCapture logs;
    // Four entries become two presses: the repeated SIGUSR2 counts once and SIGTERM has no
    // binding. SIGUSR1 is the lower number on Linux, so its press comes first although it is
    // second in the list.
    dispatch_signals({SIGUSR2, SIGUSR1, SIGUSR2, SIGTERM}, recorder.targets());
    EXPECT_EQ(recorder.presses,
              (std::vector<Press>{{"transcribe_with_post_process", "SIGUSR1"}, {"transcribe", "SIGUSR2"}}));
    EXPECT_TRUE(logs.contains("Received SIGUSR1"));
    EXPECT_TRUE(logs.contains("Received SIGUSR2"));
}

TEST(Signals, DeliveriesBeforeTheThreadWakesCountOnce) {
    auto listener = SignalListener::create({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_FALSE(SignalListener::create({SIGUSR1})) << "one listener per process";
    // All three signals are raised before wait() is called, so one batch has to carry them. The
    // two SIGUSR2 merge into one entry, and SIGUSR1 leads the result although it was raised last.
    ASSERT_EQ(::raise(SIGUSR2), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    auto pending = (*listener)->wait();
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (std::vector<int>{SIGUSR1, SIGUSR2}));
    (*listener)->close();
    EXPECT_FALSE((*listener)->wait()) << "a closed listener ends the loop";
}

TEST(Signals, ThreadPressesUntilReleased) {
    Recorder recorder;
    {
        auto thread = SignalThread::start(recorder.targets());
        ASSERT_TRUE(thread) << thread.error();
        ASSERT_EQ(::raise(SIGUSR2), 0);
        // The press arrives from another thread, so this polls up to 500 times 10 ms, about 5 s,
        // and leaves early on the first press.
        for (int i = 0; i < 500 && recorder.press_count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(recorder.press_count(), 1u);
        EXPECT_EQ(recorder.presses[0], (Press{"transcribe", "SIGUSR2"}));
    }
    // Released: the handlers are gone and a new listener may be made.
    auto again = SignalListener::create({SIGUSR1});
    EXPECT_TRUE(again);
}
