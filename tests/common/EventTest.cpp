/*
 * Exercises TEvent and the shared TMainThreadQueue instance. An event keeps a Set for the next
 * wait and consumes it, while a Pulse reaches only a thread already waiting. Each queue test runs
 * the loop with Run on a spare thread and feeds it from the test thread through Synchronize, Post
 * and Schedule. It then calls Quit and joins the loop thread. Every test gets the same queue from
 * Instance, so each ends with BindToCurrentThread on the test thread once the loop thread is gone.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "common/Event.h"
#include "common/MainThread.h"

using namespace qz;

TEST(Event, SetIsKeptPulseIsLostWithoutWaiter) {
    TEvent e;
    e.Pulse();
    EXPECT_FALSE(e.WaitFor(0));
    e.Set();
    EXPECT_TRUE(e.WaitFor(0));
    EXPECT_FALSE(e.WaitFor(0));  // auto-reset
}

TEST(Event, PulseWakesAWaiter) {
    TEvent e;
    std::atomic<bool> woke{false};
    std::thread t([&] { woke = e.WaitFor(10000); });
    // A pulse sent before the thread starts waiting is lost, as the first test shows, so each try
    // of the predicate pulses again until the waiter reports it woke.
    ASSERT_TRUE(qztest::WaitUntil([&] {
        e.Pulse();
        return woke.load();
    }));
    t.join();
    EXPECT_FALSE(e.WaitFor(0));
}

TEST(MainThreadQueue, SynchronizeRunsOnTheLoopAndReturnsErrors) {
    auto& q = TMainThreadQueue::Instance();
    std::thread::id loopId;
    std::thread loop([&] {
        loopId = std::this_thread::get_id();
        q.Run(nullptr);
    });
    std::thread::id ranOn;
    ASSERT_TRUE(qztest::WaitUntil([&] {
        bool ran = false;
        q.Synchronize([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
        // Matching loopId shows that Synchronize handed the call to the loop thread rather than
        // running it on the caller.
        return ran && ranOn == loopId;
    }));
    EXPECT_THROW(q.Synchronize([] { throw std::runtime_error("inside"); }), std::runtime_error);
    std::atomic<int> posted{0};
    // Run got no error handler, yet the throwing task must not stop the loop: the next post still
    // runs, so posted ends at 1 after Quit and join.
    q.Post([] { throw std::runtime_error("posted"); });  // the loop goes on
    q.Post([&] { ++posted; });
    q.Quit();
    loop.join();
    EXPECT_EQ(posted, 1);
    q.BindToCurrentThread();
}

TEST(MainThreadQueue, ScheduledJobsRepeatUntilTheyEndAndGoBeforeQueuedWork) {
    auto& q = TMainThreadQueue::Instance();
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(s);
    };
    int runs = 0;
    q.Schedule([&]() -> uint32_t {
        note("job");
        return ++runs < 4 ? 10 : 0;  // four runs, then it ends
    });
    q.Post([&] { note("task"); });
    q.Schedule([]() -> uint32_t { throw std::runtime_error("job failed"); });  // reported, not repeated
    std::atomic<int> errors{0};
    std::thread loop([&] { q.Run([&](const std::exception&) { ++errors; }); });
    // Five entries are the four job runs plus the one task; order.front() being "job" shows the
    // scheduled job ran before the task posted after it.
    ASSERT_TRUE(qztest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return order.size() >= 5;
    }));
    // A job that goes on doesn't keep the loop from quitting (it ends at the next run).
    static std::atomic<bool> done{false};
    q.Schedule([]() -> uint32_t { return done ? 0 : 1; });
    q.Quit();
    loop.join();
    done = true;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order.front(), "job");
    EXPECT_EQ(std::count(order.begin(), order.end(), std::string("job")), 4);
    EXPECT_EQ(std::count(order.begin(), order.end(), std::string("task")), 1);
    EXPECT_EQ(errors, 1);
    q.BindToCurrentThread();
}

// Jobs scheduled from other threads while the loop waits for a due one: the
// wait must not hold on to the job list's storage, which they reallocate.
TEST(MainThreadQueue, SchedulingWhileTheLoopWaitsForAJob) {
    auto& q = TMainThreadQueue::Instance();
    std::atomic<int> ran{0}, repeats{0};
    q.Schedule([&]() -> uint32_t {
        return ++repeats < 20 ? 5 : 0;  // the loop keeps waiting on this one's due time
    });
    std::thread loop([&] { q.Run(nullptr); });
    std::vector<std::thread> schedulers;
    // Four threads each schedule 200 one-shot jobs, 800 in all, while the loop waits on the
    // repeating job's 5 ms due time; each of them must run.
    for (int t = 0; t < 4; ++t)
        schedulers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                q.Schedule([&]() -> uint32_t {
                    ++ran;
                    return 0;
                });
                std::this_thread::yield();
            }
        });
    for (auto& t : schedulers) t.join();
    EXPECT_TRUE(qztest::WaitUntil([&] { return ran.load() == 800 && repeats.load() == 20; }));
    q.Quit();
    loop.join();
    q.BindToCurrentThread();
}
