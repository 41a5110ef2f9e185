#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/reason_phrase.hpp"
#include "runtime/blocking_pool.hpp"

namespace sorvi::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, LongTasksRunSideBySideBeyondTheShortPoolSize) {
    // Every task waits until all of them have started: only threads of their own get there.
    constexpr int kTasks = 12;
    BlockingPool pool;
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> met{0};
    for (int i = 0; i < kTasks; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, 20s, [&] { return started == kTasks; })) ++met;
        });
    }
    pool.shutdown();
    EXPECT_EQ(met.load(), kTasks);
}

TEST(BlockingPool, ShutdownRaisesStoppingAndFinishesQueuedWork) {
    BlockingPool pool(1);
    std::atomic<bool> saw_stop{false};
    std::atomic<int> ran{0};
    pool.post([&] {
        // Ends only when shutdown asks it to.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pool.stopping() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        saw_stop = pool.stopping();
        ++ran;
    });
    pool.post([&] { ++ran; });  // queued behind the first: the cap is one thread
    pool.shutdown();
    EXPECT_TRUE(saw_stop.load());
    EXPECT_EQ(ran.load(), 2);

    bool inline_run = false;
    pool.post([&] { inline_run = true; });  // after shutdown: on the caller's thread
    EXPECT_TRUE(inline_run);
    pool.shutdown();
}

TEST(ReasonPhrase, KnownAndUnknownCodes) {
    struct Case {
        int status;
        const char* text;
    };
    for (const auto& c : {Case{200, "200 OK"}, Case{206, "206 Partial Content"}, Case{404, "404 Not Found"},
                          Case{416, "416 Range Not Satisfiable"}, Case{429, "429 Too Many Requests"},
                          Case{503, "503 Service Unavailable"}, Case{299, "299 <unknown status code>"},
                          Case{0, "0 <unknown status code>"}})
        EXPECT_EQ(http::status_text(c.status), c.text);
}

}  // namespace
}  // namespace sorvi::runtime
