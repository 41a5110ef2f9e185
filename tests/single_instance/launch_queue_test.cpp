/*
 * Checks a queue that holds launches until set-up is done and then hands them to a handler in
 * order of arrival. Launches pushed early are stored; `open` passes a drain task to an executor
 * given by the caller, and after that task has run a push calls the handler directly. Closing ends
 * delivery for queued and later launches alike.
 */
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "single_instance/launch_queue.hpp"

using sorvi::single_instance::LaunchQueue;
using sorvi::single_instance::SecondLaunch;

namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::string> flags;
    void add(const SecondLaunch& launch) {
        std::lock_guard lock(mutex);
        // Element 0 is the program path, so the flag is element 1; a launch without one is
        // recorded as an empty string.
        flags.push_back(launch.args.size() > 1 ? launch.args[1] : "");
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return flags;
    }
};

SecondLaunch launch(std::string flag) { return {{"/usr/bin/sorvi", std::move(flag)}, "/"}; }

}  // namespace

TEST(LaunchQueue, LaunchesBeforeSetUpWaitAndComeInOrder) {
    Seen seen;
    auto queue = std::make_shared<LaunchQueue>([&](const SecondLaunch& l) { seen.add(l); });
    queue->push(launch("--toggle-transcription"));
    queue->push(launch("--cancel"));
    EXPECT_TRUE(seen.get().empty());  // nothing runs before set-up

    // The drain runs where `open` sends it; a launch arriving meanwhile goes behind the queued ones.
    std::function<void()> drain;
    // This executor only stores the task, which leaves the queue opened but not yet drained until
    // the test calls drain().
    queue->open([&](std::function<void()> task) { drain = std::move(task); });
    ASSERT_TRUE(drain);
    queue->push(launch("--debug"));
    EXPECT_TRUE(seen.get().empty());
    drain();
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"--toggle-transcription", "--cancel", "--debug"}));

    // Once open and idle, a launch is handled on the caller's thread at once.
    queue->push(launch("--toggle-post-process"));
    EXPECT_EQ(seen.get().back(), "--toggle-post-process");
}

TEST(LaunchQueue, NothingIsHandedOnAfterClose) {
    Seen seen;
    auto queue = std::make_shared<LaunchQueue>([&](const SecondLaunch& l) { seen.add(l); });
    queue->push(launch("--cancel"));
    queue->close();
    bool drained = false;
    // A launch is still waiting from before close(), yet opening must not even schedule a drain
    // for it.
    queue->open([&](std::function<void()>) { drained = true; });
    queue->push(launch("--toggle-transcription"));
    EXPECT_FALSE(drained);
    EXPECT_TRUE(seen.get().empty());
}
