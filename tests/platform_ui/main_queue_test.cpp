/*
 * Checks the queue that defers work to the main thread: Post and PostAfter only store a callback,
 * and RunDue later runs those that are due, on the thread that calls it. Most tests pass in a
 * virtual clock that moves only when advanced by hand, which makes delays exact and needs no
 * sleeping.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/MainQueue.h"

namespace velmora::platform {
namespace {

TEST(MainQueueTest, PostNeverRunsTheCallbackInsideTheCall) {
    VirtualClock clock;
    PumpedMainQueue queue(clock);
    std::mutex stateMutex;
    int runs = 0;
    {
        // The callback takes the same mutex the poster holds while posting.
        std::lock_guard<std::mutex> lock(stateMutex);
        // Run inside Post, the callback would lock a non-recursive mutex its own thread already
        // holds, which typically hangs.
        ASSERT_TRUE(queue.Post([&] {
            std::lock_guard<std::mutex> inner(stateMutex);
            ++runs;
        }));
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(queue.RunDue(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(MainQueueTest, DelayedCallbacksRunWhenTheVirtualClockReachesThem) {
    VirtualClock clock;
    PumpedMainQueue queue(clock);
    std::vector<std::string> order;
    // Callbacks run by due time and, when that is equal, in the order they were posted.
    queue.PostAfter(150, [&] { order.push_back("150 first"); });
    queue.PostAfter(50, [&] { order.push_back("50"); });
    queue.Post([&] { order.push_back("now"); });
    queue.PostAfter(150, [&] { order.push_back("150 second"); });

    EXPECT_EQ(queue.RunDue(), 1u);
    EXPECT_EQ(queue.NextDueNanoseconds(), std::optional<int64_t>(50'000'000));
    // Stops one millisecond short and then lands exactly on the due time: 49 + 1 = 50, then 50 +
    // 99 + 1 = 150. A callback is due at its time, not after it.
    clock.AdvanceMilliseconds(49);
    EXPECT_EQ(queue.RunDue(), 0u);
    clock.AdvanceMilliseconds(1);
    EXPECT_EQ(queue.RunDue(), 1u);
    clock.AdvanceMilliseconds(99);
    EXPECT_EQ(queue.RunDue(), 0u);
    clock.AdvanceMilliseconds(1);
    EXPECT_EQ(queue.RunDue(), 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "50", "150 first", "150 second"}));
    EXPECT_FALSE(queue.NextDueNanoseconds().has_value());
}

TEST(MainQueueTest, CallbacksPostedWhileRunningWaitForTheNextPump) {
    VirtualClock clock;
    PumpedMainQueue queue(clock);
    int runs = 0;
    // A std::function and not auto, because the lambda has to name itself.
    std::function<void()> again = [&] {
        ++runs;
        queue.Post(again);  // re-posts itself, as a poll does
    };
    queue.Post(again);
    // One pump runs only what was waiting when it began; otherwise a callback that posts itself
    // would keep RunDue from returning.
    EXPECT_EQ(queue.RunDue(), 1u);
    EXPECT_EQ(queue.PendingCount(), 1u);
    EXPECT_EQ(queue.RunDue(), 1u);
    EXPECT_EQ(runs, 2);
}

TEST(MainQueueTest, ThrowingCallbackIsCountedAndTheOthersStillRun) {
    VirtualClock clock;
    PumpedMainQueue queue(clock);
    int runs = 0;
    queue.Post([] { throw std::runtime_error("broken"); });
    queue.Post([&] { ++runs; });
    // The throwing callback counts as run, so the result is 2 although only one finished.
    EXPECT_EQ(queue.RunDue(), 2u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(queue.FailedCallbackCount(), 1u);
}

TEST(MainQueueTest, EmptyCallbacksAreRefusedAndClearDropsWithoutRunning) {
    VirtualClock clock;
    PumpedMainQueue queue(clock);
    EXPECT_FALSE(queue.Post(MainQueueCallback()));
    EXPECT_FALSE(queue.PostAfter(10, MainQueueCallback()));
    int runs = 0;
    queue.Post([&] { ++runs; });
    queue.PostAfter(5, [&] { ++runs; });
    queue.Clear();
    // Goes past the 5 ms delay, so that nothing running proves the callback was dropped and not
    // merely early.
    clock.AdvanceMilliseconds(10);
    EXPECT_EQ(queue.RunDue(), 0u);
    EXPECT_EQ(runs, 0);
}

TEST(MainQueueTest, WorkPostedFromAnotherThreadRunsOnTheThreadThatPumps) {
    PumpedMainQueue queue;
    EXPECT_TRUE(IsMainThread());
    // Both flags start opposite to the expected result, so each must really be written.
    bool posterWasMain = true;
    bool ranOnMain = false;
    std::thread poster([&] {
        posterWasMain = IsMainThread();
        queue.Post([&] { ranOnMain = IsMainThread(); });
    });
    poster.join();
    EXPECT_FALSE(posterWasMain);
    EXPECT_EQ(queue.RunDue(), 1u);
    EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, ProcessQueueIsTheInstalledOneWhileInstalled) {
    VirtualClock clock;
    PumpedMainQueue mine(clock);
    int runs = 0;
    {
        ScopedMainQueue installed(mine);
        EXPECT_EQ(&ProcessMainQueue(), &mine);
        EXPECT_TRUE(Post([&] { ++runs; }));
        EXPECT_TRUE(PostAfter(20, [&] { ++runs; }));
    }
    EXPECT_EQ(&ProcessMainQueue(), &DefaultMainQueue());
    // Work stays with the queue that was installed when it was posted; ending the scope does not
    // move it to the default queue.
    EXPECT_EQ(DefaultMainQueue().PendingCount(), 0u);
    clock.AdvanceMilliseconds(20);
    EXPECT_EQ(mine.RunDue(), 2u);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velmora::platform
