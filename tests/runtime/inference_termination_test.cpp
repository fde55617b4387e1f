/*
 * Tests the watcher that stops running inference calls when a caller's predicate asks for it. A
 * ScopedInferenceTermination makes a predicate current, and an InferenceTerminationWatch opened
 * under it registers an action, which a background watcher thread runs once the predicate returns
 * true or throws. The WatchedRun tests then go through RunWatched, where the action ends a real
 * session run. Predicates and actions can run on the watcher thread, so the tests share atomics
 * and Events with them.
 */
#include "runtime/InferenceTermination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeTestSupport.h"
#include "runtime/OrtEnvironmentInternal.h"
#include "tests/common/Eventually.h"

namespace velmora::inference {
namespace {

using test_support::Eventually;

// Set once by the watcher thread; waited for by the test. The bound only keeps a broken build from
// hanging the suite; no result depends on how long anything takes.
class Event {
public:
    // Notifies while holding the mutex, so the waiting test cannot return and destroy the Event
    // before notify_all has finished with it.
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    // Returns true at once if Set came first, because the flag is tested before waiting, and false
    // if 30 seconds pass without it.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST(InferenceTermination, WatchWithoutScopeIsInert) {
    std::atomic<int> actions{0};
    InferenceTerminationWatch watch([&] { ++actions; });
    EXPECT_FALSE(watch.Terminated());
    EXPECT_EQ(actions.load(), 0);
}

TEST(InferenceTermination, WatchWithEmptyActionIsInert) {
    ScopedInferenceTermination scope([] { return true; });
    // Braces are needed: with parentheses this line would declare a function instead of creating a
    // watch.
    InferenceTerminationWatch watch{std::function<void()>()};
    EXPECT_FALSE(watch.Terminated());
}

TEST(InferenceTermination, FiringPredicateRunsTheActionOnce) {
    std::atomic<int> actions{0};
    Event fired;
    ScopedInferenceTermination scope([] { return true; });
    InferenceTerminationWatch watch([&] {
        ++actions;
        fired.Set();
    });
    ASSERT_TRUE(fired.Wait());
    // The action has already run when this is read, so the watch must report termination by then.
    EXPECT_TRUE(watch.Terminated());

    // Later sweeps skip a fired slot: a second watch registered after it fires only after the
    // first slot has been passed over again.
    std::atomic<int> evaluations{0};
    Event later;
    {
        // Turns true at its third evaluation, so the second watch cannot fire before the watcher
        // has looked at it three times, with the first slot still registered.
        ScopedInferenceTermination counting([&] { return ++evaluations >= 3; });
        InferenceTerminationWatch second([&] { later.Set(); });
        ASSERT_TRUE(later.Wait());
    }
    EXPECT_EQ(actions.load(), 1);
}

TEST(InferenceTermination, ThrowingPredicateCountsAsStop) {
    Event fired;
    // The return type must be spelled out, since a body that only throws would be deduced as void
    // and would not fit a predicate returning bool.
    ScopedInferenceTermination scope([]() -> bool { throw std::runtime_error("predicate failed"); });
    InferenceTerminationWatch watch([&] { fired.Set(); });
    ASSERT_TRUE(fired.Wait());
    EXPECT_TRUE(watch.Terminated());
}

TEST(InferenceTermination, ThrowingActionIsSwallowed) {
    Event later;
    ScopedInferenceTermination scope([] { return true; });
    InferenceTerminationWatch throwing([] { throw std::runtime_error("action failed"); });
    // Fires only if the watcher thread lives on after the exception from the action above. That
    // action still counts as a termination, although it failed.
    InferenceTerminationWatch next([&] { later.Set(); });
    ASSERT_TRUE(later.Wait());
    EXPECT_TRUE(throwing.Terminated());
}

TEST(InferenceTermination, QuietPredicateNeverFires) {
    std::atomic<int> evaluations{0};
    ScopedInferenceTermination quiet([&] {
        ++evaluations;
        return false;
    });
    InferenceTerminationWatch watch([] { ADD_FAILURE() << "a quiet predicate terminated its call"; });
    // Three evaluations show that the watcher keeps asking after a false answer, so the silence of
    // the action means something.
    ASSERT_TRUE(Eventually([&] { return evaluations.load() >= 3; }));
    EXPECT_FALSE(watch.Terminated());
}

// A watch opened while watching is disabled stays inert; a firing watch registered after it proves
// that the watcher has swept past where its slot would have been.
template <typename MakeDisabler>
void ExpectWatchInertWhileDisabled(MakeDisabler makeDisabler) {
    std::atomic<bool> inertFired{false};
    Event fired;
    ScopedInferenceTermination outer([] { return true; });
    // An optional lets the watch be opened under the disabler yet outlive it. It can then be shown
    // that a watch does not wake up when the outer scope becomes current again.
    std::optional<InferenceTerminationWatch> inert;
    {
        auto disabler = makeDisabler();
        inert.emplace([&] { inertFired = true; });
    }
    InferenceTerminationWatch active([&] { fired.Set(); });  // the outer scope is current again
    ASSERT_TRUE(fired.Wait());
    // Read only after the active watch has fired; an earlier look could pass merely because the
    // watcher had not run yet.
    EXPECT_FALSE(inertFired.load());
    EXPECT_FALSE(inert->Terminated());
}

TEST(InferenceTermination, EmptyScopeDisablesWatching) {
    ExpectWatchInertWhileDisabled([] { return ScopedInferenceTermination(std::function<bool()>()); });
}

TEST(InferenceTermination, SuspensionDisablesWatching) {
    ExpectWatchInertWhileDisabled([] { return ScopedInferenceTerminationSuspension(); });
}

TEST(InferenceTermination, NestedScopesRestoreTheOuterOne) {
    std::atomic<int> outerEvaluations{0};
    Event outerFired;
    // True at every evaluation, while also counting them, so the last check can tell that this
    // predicate was the one consulted.
    ScopedInferenceTermination outer([&] { return ++outerEvaluations > 0; });
    {
        // Hides the outer predicate, which would stop the call at once. The inner watch follows
        // this one and is closed before the scope ends.
        ScopedInferenceTermination inner([] { return false; });
        std::atomic<int> innerActions{0};
        InferenceTerminationWatch innerWatch([&] { ++innerActions; });
        EXPECT_FALSE(innerWatch.Terminated());
    }
    InferenceTerminationWatch watch([&] { outerFired.Set(); });
    ASSERT_TRUE(outerFired.Wait());
    EXPECT_GT(outerEvaluations.load(), 0);
}

TEST(InferenceTermination, WatcherRestartsAfterShutdown) {
    ShutdownInferenceWatcher();
    ShutdownInferenceWatcher();  // twice: nothing to join
    Event fired;
    ScopedInferenceTermination scope([] { return true; });
    // Opening a watch after a shutdown must start the watcher again; there is no separate call for
    // it.
    InferenceTerminationWatch watch([&] { fired.Set(); });
    ASSERT_TRUE(fired.Wait());
    // The first watch is still open during this shutdown, so the restart has to cope with a slot
    // that is already registered and has fired.
    ShutdownInferenceWatcher();
    Event again;
    InferenceTerminationWatch next([&] { again.Set(); });
    ASSERT_TRUE(again.Wait());
}

// Many threads open and close watches while the watcher sweeps them; predicates read state the
// owning threads write. Run under ThreadSanitizer this checks the watcher's locking.
TEST(InferenceTermination, ConcurrentWatchesAndShutdowns) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own stop flag and scope, declared before the watch, so both
            // outlive every watch that may read them.
            std::atomic<bool> stop{false};
            ScopedInferenceTermination scope([&] { return stop.load(); });
            for (int round = 0; round < kRounds; ++round) {
                // Spreads the stops over the threads: thread 0 asks for one in rounds 0, 3, 6 and
                // thread 1 in rounds 2, 5, 8.
                stop = (round + t) % 3 == 0;
                // The count has no fixed expected value, because a watch may close before the
                // watcher gets to it.
                InferenceTerminationWatch watch([&] { ++fired; });
                if (round % 10 == 0) std::this_thread::yield();
                (void)watch.Terminated();
            }
        });
    }
    // Shuts the watcher down while other threads are opening watches, so restarts and
    // registrations overlap.
    std::thread stopper([] {
        for (int i = 0; i < 5; ++i) {
            ShutdownInferenceWatcher();
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    stopper.join();

    // The watcher still works afterwards.
    Event after;
    ScopedInferenceTermination scope([] { return true; });
    InferenceTerminationWatch watch([&] { after.Set(); });
    ASSERT_TRUE(after.Wait());
}

// Supplies a loop model whose running time grows with the trip count, so a run can be made short
// or long enough to be stopped midway.
class WatchedRun : public ::testing::Test {
protected:
    WatchedRun()
        : memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
          input_(static_cast<size_t>(256 * 256), 0.25f) {}

    Ort::Session Open(const char* name) {
        Ort::SessionOptions options;
        // The session uses the thread pools of the shared environment instead of its own, which
        // requires an environment created with global pools.
        options.DisablePerSessionThreads();
        return Ort::Session(OrtEnvironment(), testing::ModelPath(name).c_str(), options);
    }

    // The tensors only point at trips and input_, so the caller's variable and the fixture must
    // outlive the run.
    std::vector<Ort::Value> Inputs(int64_t* trips) {
        const int64_t shape[2] = {256, 256};
        std::vector<Ort::Value> inputs;
        // A null shape with zero dimensions makes the trip count a scalar, not a tensor of one
        // element.
        inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory_, trips, 1, nullptr, 0));
        inputs.push_back(Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), shape, 2));
        return inputs;
    }

    Ort::MemoryInfo memory_;
    std::vector<float> input_;
    // The order must match that of the tensors from Inputs, because names and values are paired by
    // position.
    const char* inputNames_[2] = {"trips", "x"};
    const char* outputNames_[1] = {"y"};
};

TEST_F(WatchedRun, UnscopedRunReturnsOutputs) {
    Ort::Session session = Open("runtime-slow-loop.onnx");
    int64_t trips = 2;
    std::vector<Ort::Value> inputs = Inputs(&trips);
    bool terminated = true;
    std::vector<Ort::Value> outputs =
        RunWatched(session, nullptr, inputNames_, inputs.data(), inputs.size(), outputNames_, 1, terminated);
    EXPECT_FALSE(terminated);
    ASSERT_EQ(outputs.size(), 1u);
    // Each trip halves the value and takes its tanh. Starting at 0.25, two trips give tanh(0.125),
    // about 0.1244, and then tanh(0.0622), about 0.0621.
    const float expected = std::tanh(0.5f * std::tanh(0.5f * 0.25f));
    EXPECT_NEAR(outputs[0].GetTensorData<float>()[0], expected, 1e-6f);
}

TEST_F(WatchedRun, UnscopedFailureNeverReportsTermination) {
    Ort::Session session = Open("runtime-slow-loop.onnx");
    int64_t trips = 2;
    std::vector<Ort::Value> inputs = Inputs(&trips);
    const char* wrongNames[2] = {"trips", "not_an_input"};
    // Set to true beforehand, so the check after the exception shows that the flag is cleared even
    // when the run throws.
    bool terminated = true;
    EXPECT_THROW(RunWatched(session, nullptr, wrongNames, inputs.data(), inputs.size(), outputNames_, 1, terminated),
                 Ort::Exception);
    EXPECT_FALSE(terminated);
}

TEST_F(WatchedRun, QuietScopeLetsTheRunFinish) {
    Ort::Session session = Open("runtime-slow-loop.onnx");
    int64_t trips = 3;
    std::vector<Ort::Value> inputs = Inputs(&trips);
    ScopedInferenceTermination scope([] { return false; });
    // Passes the caller's own run options together with an active scope, the combination the other
    // runs leave out.
    Ort::RunOptions callerOptions;
    bool terminated = true;
    std::vector<Ort::Value> outputs =
        RunWatched(session, &callerOptions, inputNames_, inputs.data(), inputs.size(), outputNames_, 1, terminated);
    EXPECT_FALSE(terminated);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(outputs[0].IsTensor());
}

TEST_F(WatchedRun, StopRequestedAtStartTerminatesTheRun) {
    Ort::Session session = Open("runtime-slow-loop.onnx");
    int64_t trips = 3000;  // over a second if it were not stopped
    std::vector<Ort::Value> inputs = Inputs(&trips);
    ScopedInferenceTermination scope([] { return true; });
    // Starts at the opposite of the expected value, so the flag must be set by RunWatched although
    // the call ends in an exception.
    bool terminated = false;
    std::string message;
    try {
        RunWatched(session, nullptr, inputNames_, inputs.data(), inputs.size(), outputNames_, 1, terminated);
    } catch (const Ort::Exception& e) {
        message = e.what();
    }
    EXPECT_TRUE(terminated);
    // The runtime's own text shows that the run was cut short by its terminate flag and not by
    // another error.
    EXPECT_NE(message.find("Exiting due to terminate flag"), std::string::npos) << message;
}

TEST_F(WatchedRun, PredicateTurningTrueStopsTheRunMidway) {
    Ort::Session session = Open("runtime-slow-loop.onnx");
    int64_t trips = 3000;
    std::vector<Ort::Value> inputs = Inputs(&trips);
    // The predicate answers "go on" for its first three evaluations (made while the run is under
    // way), then "stop".
    std::atomic<int> evaluations{0};
    ScopedInferenceTermination scope([&] { return ++evaluations > 3; });
    bool terminated = false;
    std::string message;
    try {
        RunWatched(session, nullptr, inputNames_, inputs.data(), inputs.size(), outputNames_, 1, terminated);
    } catch (const Ort::Exception& e) {
        message = e.what();
    }
    EXPECT_TRUE(terminated);
    // The first three evaluations return false, so a stop needs at least a fourth.
    EXPECT_GE(evaluations.load(), 4);
    EXPECT_NE(message.find("Exiting due to terminate flag"), std::string::npos) << message;
}

}  // namespace
}  // namespace velmora::inference
