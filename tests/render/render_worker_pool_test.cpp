/*
 * Drives a pool of render workers through thread start, slot reuse, growth, failed thread
 * creation, throwing jobs and destruction. Submit hands a job over and returns an optional
 * completion; tests read what a job wrote only after Wait or a join, because most of those
 * variables are plain. Where a job has to stay untaken, the pool or worker gets TestCreateThread,
 * whose threads stop in GatedEntry until g_threadGate opens. The gate and the two counters are
 * globals shared by tests, so GatedPoolTest resets them and the RenderWorkerTest cases open the
 * gate themselves.
 */
#include "render/RenderWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/common/Eventually.h"

namespace velmora::native {
namespace {

using test_support::Eventually;

// The stack size of the calling thread as the thread library reports it.
std::size_t CurrentThreadStackBytes() {
    pthread_attr_t attributes;
    // A return of 0 stands for a failed query and can never equal the expected 8,388,608, so a
    // failure here fails the test. The attributes need destroying only once this call has filled
    // them.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

TEST(RenderWorkerPoolTest, JobRunsOnAnEightMebibyteStack) {
    RenderWorkerPool pool;
    std::size_t stackBytes = 0;
    std::thread::id jobThread;
    auto completion = pool.Submit([&] {
        stackBytes = CurrentThreadStackBytes();
        jobThread = std::this_thread::get_id();
    });
    ASSERT_TRUE(completion.has_value());
    EXPECT_TRUE((*completion)->Wait());
    EXPECT_EQ(stackBytes, 8388608u);
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_EQ(pool.WorkerCount(), 1u);
}

TEST(RenderWorkerPoolTest, BusyWorkerQueuesTheNextJobInItsSlot) {
    RenderWorkerPool pool;
    std::atomic<bool> firstStarted{false};
    std::atomic<bool> releaseFirst{false};
    std::vector<int> order;  // written by the worker thread only, read after both completions
    std::thread::id firstThread;
    std::thread::id secondThread;

    auto first = pool.Submit([&] {
        firstStarted.store(true);
        firstThread = std::this_thread::get_id();
        // ASSERT_TRUE returns from the lambda alone. If the wait gives up, 1 is never pushed and
        // the order check fails as well.
        ASSERT_TRUE(Eventually([&] { return releaseFirst.load(); }));
        order.push_back(1);
    });
    // Waiting here makes sure the slot is empty again. With the first job still untaken, the
    // second Submit would add another worker, as UntakenSlotsMakeNewWorkers shows.
    ASSERT_TRUE(Eventually([&] { return firstStarted.load(); }));  // the thread took the first job
    auto second = pool.Submit([&] {
        secondThread = std::this_thread::get_id();
        order.push_back(2);
    });
    EXPECT_EQ(pool.WorkerCount(), 1u) << "the running worker accepts the next job";
    releaseFirst.store(true);
    EXPECT_TRUE((*first)->Wait());
    EXPECT_TRUE((*second)->Wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(firstThread, secondThread) << "the worker's thread is reused";
}

// Threads created through this function wait for the gate before running, so a job stays in its
// worker's slot, untaken, for as long as the test wants.
std::atomic<bool> g_threadGate{true};
// Counts failed creations too, since it is raised before the failure check.
std::atomic<int> g_createCalls{0};
// How many of the next creations fail with EAGAIN; each failure lowers it by one.
std::atomic<int> g_failCreations{0};

// Carries the real routine and its argument through the single pointer that pthread_create passes
// on. GatedEntry owns it once the thread exists; until then TestCreateThread does.
struct GatedStart {
    void* (*routine)(void*);
    void* argument;
};

// A wait that gives up fails the test; the thread then runs anyway, so that its pool can be joined.
void WaitForThreadGate() {
    // ASSERT_TRUE needs a function returning void, which is why this wait is not written inside
    // GatedEntry.
    ASSERT_TRUE(Eventually([] { return g_threadGate.load(); })) << "the gate never opened";
}

void* GatedEntry(void* raw) {
    std::unique_ptr<GatedStart> start(static_cast<GatedStart*>(raw));
    WaitForThreadGate();
    return start->routine(start->argument);
}

// Has the signature of pthread_create and, like it, returns the error number instead of setting
// errno. The attributes go through unchanged, so a requested stack size still applies.
int TestCreateThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    g_createCalls.fetch_add(1);
    if (g_failCreations.load() > 0) {
        g_failCreations.fetch_sub(1);
        return EAGAIN;
    }
    auto* start = new GatedStart{routine, argument};
    const int error = pthread_create(thread, attributes, &GatedEntry, start);
    if (error != 0) delete start;
    return error;
}

class GatedPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_threadGate.store(true);
        g_createCalls.store(0);
        g_failCreations.store(0);
    }
    void TearDown() override { g_threadGate.store(true); }
};

TEST_F(GatedPoolTest, UntakenSlotsMakeNewWorkers) {
    // With the gate shut, the first job cannot leave its slot, so the second finds no free worker:
    // two jobs, two workers, two creations.
    g_threadGate.store(false);
    RenderWorkerPool pool(&TestCreateThread);
    std::atomic<int> ran{0};
    auto first = pool.Submit([&] { ran.fetch_add(1); });
    auto second = pool.Submit([&] { ran.fetch_add(1); });
    EXPECT_EQ(pool.WorkerCount(), 2u);
    EXPECT_EQ(g_createCalls.load(), 2);
    g_threadGate.store(true);
    EXPECT_TRUE((*first)->Wait());
    EXPECT_TRUE((*second)->Wait());
    EXPECT_EQ(ran.load(), 2);

    // Both threads are idle now: the first worker takes the next job, no thread is created.
    auto third = pool.Submit([&] { ran.fetch_add(1); });
    EXPECT_TRUE((*third)->Wait());
    EXPECT_EQ(pool.WorkerCount(), 2u);
    EXPECT_EQ(g_createCalls.load(), 2);
}

TEST_F(GatedPoolTest, FailedThreadCreationIsRetriedOnTheSameWorker) {
    // The first creation returns EAGAIN and lowers the count to 0, so the second succeeds. That
    // makes two calls for one worker.
    g_failCreations.store(1);
    RenderWorkerPool pool(&TestCreateThread);
    bool ran = false;
    try {
        pool.Submit([&] { ran = true; });
        FAIL() << "expected std::system_error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EAGAIN);
        EXPECT_EQ(error.code().category(), std::generic_category());
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.WorkerCount(), 1u) << "the worker stays in the pool without a thread";

    auto completion = pool.Submit([&] { ran = true; });
    ASSERT_TRUE(completion.has_value());
    EXPECT_TRUE((*completion)->Wait());
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.WorkerCount(), 1u);
    EXPECT_EQ(g_createCalls.load(), 2);
}

TEST(RenderWorkerPoolTest, ThrowingJobLeavesTheWorkerUsable) {
    RenderWorkerPool pool;
    auto failed = pool.Submit([] { throw std::runtime_error("render failed"); });
    EXPECT_FALSE((*failed)->Wait());
    EXPECT_TRUE((*failed)->done);
    // An int is no std::exception, so this checks that the worker survives a throw of any type.
    auto odd = pool.Submit([] { throw 42; });
    EXPECT_FALSE((*odd)->Wait());

    bool ran = false;
    auto next = pool.Submit([&] { ran = true; });
    EXPECT_TRUE((*next)->Wait());
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.WorkerCount(), 1u);
}

TEST(RenderWorkerPoolTest, DestructionWaitsForTheRunningJob) {
    auto pool = std::make_unique<RenderWorkerPool>();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    auto completion = pool->Submit([&] {
        started.store(true);
        ASSERT_TRUE(Eventually([&] { return release.load(); }));
        finished.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool.reset();
        destroyed.store(true);
    });
    EXPECT_FALSE(destroyed.load());
    release.store(true);
    destroyer.join();
    // The job sets this flag after its release, so finding it true after the join shows that the
    // destructor outlasted the job.
    EXPECT_TRUE(finished.load()) << "the pool returned before its job did";
    EXPECT_TRUE((*completion)->done);
}

TEST(RenderWorkerTest, RefusesAJobWhileItsSlotIsOccupied) {
    g_threadGate.store(false);
    {
        RenderWorker worker(&TestCreateThread);
        auto first = worker.Submit([] {});
        ASSERT_TRUE(first.has_value());
        // A single worker answers an occupied slot with an empty optional, where the pool would
        // add a worker.
        EXPECT_FALSE(worker.Submit([] {}).has_value());
        g_threadGate.store(true);
        EXPECT_TRUE((*first)->Wait());
        auto again = worker.Submit([] {});
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE((*again)->Wait());
    }
    g_threadGate.store(true);
}

TEST(RenderWorkerTest, JobInTheSlotStillRunsWhenTheWorkerStops) {
    g_threadGate.store(false);
    bool ran = false;
    auto worker = std::make_unique<RenderWorker>(&TestCreateThread);
    std::shared_ptr<RenderWorker::Completion> completion = *worker->Submit([&] { ran = true; });
    // The destructor joins a thread that is still held at the gate, so it runs on its own thread
    // while this one opens the gate.
    std::thread destroyer([&] { worker.reset(); });
    // Give the destructor a chance to mark the worker stopping before the thread takes the job.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    g_threadGate.store(true);
    destroyer.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(completion->done);
    EXPECT_TRUE(completion->ok);
}

}  // namespace
}  // namespace velmora::native
