/*
 * Pins how the coordinator turns load requests for a key into shared flights. A request brings an
 * operation and a publication; the worker runs a flight's operation, offers the payload to the
 * publication, and gives the outcome to waiters and observers. The helpers steer this from
 * outside: builds hold at a gate, recorders keep what was installed or reported, blocking calls
 * run on their own threads, and a blocker occupies the worker while a queue is set up. Tests often
 * wait for a statistics counter before the next step, since it shows that a request from another
 * thread has been taken in.
 */
#include "runtime/RuntimeLoadCoordinator.h"
#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::inference {
namespace {

using namespace std::chrono_literals;

using test_support::Eventually;

// The order in which builds ran.
class BuildLog {
public:
    void Add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

struct Report {
    RuntimeLoadPhase phase;
    double fraction;
};

// A build the test steers: it reports its phases, then holds at a gate until the test releases it
// (or, when it honours cancellation, until cancel turns true), then returns what it was given.
class FakeBuild {
public:
    explicit FakeBuild(std::string name, BuildLog* log = nullptr) : state_(std::make_shared<State>()) {
        state_->name = std::move(name);
        state_->log = log;
        // The payload is a string with the build's name behind a shared void pointer. PayloadName
        // and Installed cast it back without a check, so they fit only payloads of this type.
        state_->result.payload = std::make_shared<std::string>(state_->name);
    }

    // This and the other configuring methods return the object for chaining. Reports, Returns and
    // IgnoresCancel write without the mutex, so they must be called before the operation can run;
    // Open locks through Release.
    FakeBuild& Reports(std::vector<Report> reports) {
        state_->reports = std::move(reports);
        return *this;
    }
    FakeBuild& Returns(Status status, bool withPayload) {
        state_->result.status = std::move(status);
        // The payload is independent of the status: passing true with a failing status gives a
        // failed build that still carries one.
        if (!withPayload) state_->result.payload.reset();
        return *this;
    }
    FakeBuild& Open() {
        // Releasing before the start means the gate loop is not entered, so such a build does not
        // ask for cancellation and SawCancel stays false.
        Release();
        return *this;
    }
    // A build that only the test's release ends, as a build that is past its last cancellation
    // check would.
    FakeBuild& IgnoresCancel() {
        state_->honoursCancel = false;
        return *this;
    }

    // The returned function shares ownership of the state and does not refer to this object. A
    // flight can therefore stay queued after the FakeBuild has gone out of scope, as happens where
    // builds are made inside a loop.
    RuntimeLoadOperation Operation() const {
        std::shared_ptr<State> state = state_;
        return [state](const RuntimeLoadCancel& cancel, const RuntimeLoadProgress& progress) {
            if (state->log) state->log->Add(state->name);
            std::unique_lock<std::mutex> lock(state->mutex);
            state->started = true;
            state->changed.notify_all();
            for (const Report& report : state->reports) {
                // The mutex is dropped during the callback, which leaves into the coordinator's
                // code; otherwise Started, Answers and Release would block for as long as that
                // takes.
                lock.unlock();
                const bool answer = progress(report.phase, report.fraction);
                lock.lock();
                state->answers.push_back(answer);
            }
            while (!state->released) {
                if (cancel()) {
                    // Recorded even when the build ignores cancellation, so a test can tell that
                    // the request arrived while the build stays at its gate.
                    state->sawCancel = true;
                    if (state->honoursCancel) break;
                }
                // Nothing signals this condition variable when cancel turns true, so the wait
                // wakes every millisecond to ask again. A release wakes it at once.
                state->changed.wait_for(lock, 1ms);
            }
            // A cancelled build returns the same result as a released one, by default a success
            // with a payload. Refusing such a late success is left to the coordinator, which
            // several tests depend on.
            return state->result;
        };
    }

    void Release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    // True once the worker has entered the operation, even if the build has ended since. It gives
    // up with false after 30 seconds.
    bool WaitStarted() const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 30s, [&] { return state_->started; });
    }
    bool Started() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->started;
    }
    bool SawCancel() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->sawCancel;
    }
    std::vector<bool> Answers() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->answers;
    }

private:
    // Shared between the FakeBuild and the operations made from it, which run on the coordinator's
    // worker. The log is only borrowed and must outlive the build's run.
    struct State {
        std::string name;
        BuildLog* log = nullptr;
        std::vector<Report> reports;
        RuntimeLoadBuildResult result;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool started = false;
        bool sawCancel = false;
        bool honoursCancel = true;
        std::vector<bool> answers;
    };
    std::shared_ptr<State> state_;
};

// A publication that records what it installed.
class Installed {
public:
    // The name is recorded before the answer is given, so a publication that refuses shows up in
    // Names too. The function borrows this object, which must stay alive until no flight can
    // publish any more.
    RuntimeLoadPublication Publication(bool accept = true) {
        return [this, accept](const std::shared_ptr<void>& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(*static_cast<const std::string*>(payload.get()));
            return accept;
        };
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// Collects what observers were told.
class Observed {
public:
    // Stores a copy of the result, so it can be examined after the flight has gone; the copy also
    // keeps the payload alive.
    RuntimeLoadObserver Observer() {
        return [this](const RuntimeLoadResult& result) {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(result);
        };
    }
    std::vector<RuntimeLoadResult> Results() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    size_t Count() const { return Results().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<RuntimeLoadResult> results_;
};

// A result without a payload gives an empty string, so a missing payload fails a name comparison
// instead of being dereferenced.
std::string PayloadName(const RuntimeLoadResult& result) {
    return result.payload ? *static_cast<const std::string*>(result.payload.get()) : std::string();
}

// Runs the blocking request on its own thread. When this returns, the request may not have reached
// the coordinator yet, so tests that need it there wait for a counter. The destructor of a future
// from std::async waits for the call, so the flight has to end, or the waiter give up, before the
// future goes away.
std::future<RuntimeLoadResult> Foreground(RuntimeLoadCoordinator& coordinator, std::string key,
                                          RuntimeLoadOperation operation, RuntimeLoadPublication publication,
                                          RuntimeLoadCancel cancel = {}, RuntimeLoadProgress progress = {}) {
    return std::async(std::launch::async, [&coordinator, key = std::move(key), operation = std::move(operation),
                                           publication = std::move(publication), cancel = std::move(cancel),
                                           progress = std::move(progress)]() mutable {
        return coordinator.LoadForeground(key, std::move(operation), std::move(publication), cancel, progress);
    });
}

// Keeps the worker busy with a background flight until released.
struct Blocker {
    // Returns once the build is running, so its flight has left the queue and later requests line
    // up behind it. It counts in the statistics as one accepted background request, one started
    // build and, after its release, one publication.
    explicit Blocker(RuntimeLoadCoordinator& coordinator, BuildLog* log = nullptr) : build("blocker", log) {
        EXPECT_TRUE(coordinator.QueueBackground("blocker", build.Operation(), {}));
        EXPECT_TRUE(build.WaitStarted());
    }
    FakeBuild build;
};

TEST(RuntimeLoadCoordinator, FreshStatistics) {
    RuntimeLoadCoordinator coordinator;
    const RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    // The counters are unsigned, so a sum of zero shows that none of them has moved.
    EXPECT_EQ(s.accepted_background + s.accepted_foreground + s.coalesced_foreground + s.promoted_background +
                  s.cancelled_waits + s.builds_started + s.published + s.superseded + s.late_rejected + s.failed,
              0u);
    // Counting starts at 1, which is why later tests expect 2 after one invalidation or shutdown.
    EXPECT_EQ(s.generation, 1u);
    EXPECT_FALSE(s.building);
    EXPECT_FALSE(s.stopped);
}

TEST(RuntimeLoadCoordinator, ForegroundRequestsForOneKeyShareOneBuild) {
    RuntimeLoadCoordinator coordinator;
    Installed installed;
    FakeBuild build("runtime");
    auto first = Foreground(coordinator, "key", build.Operation(), installed.Publication());
    ASSERT_TRUE(build.WaitStarted());
    FakeBuild unused("unused");
    auto second = Foreground(coordinator, "key", unused.Operation(), installed.Publication());
    // The build may be released only after the second request has joined. If the first flight
    // completed earlier, the second request would start a build of its own and wait at a closed
    // gate.
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 1; }));
    build.Release();
    const RuntimeLoadResult a = first.get();
    const RuntimeLoadResult b = second.get();
    EXPECT_TRUE(a.status.ok());
    EXPECT_TRUE(b.status.ok());
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(PayloadName(a), "runtime");
    EXPECT_EQ(a.phase, RuntimeLoadPhase::Finished);
    EXPECT_EQ(a.progress, 1.0);
    EXPECT_FALSE(unused.Started());
    // Both requests brought a publication, but one entry shows that the shared build was published
    // once for the two of them.
    EXPECT_EQ(installed.Names(), std::vector<std::string>{"runtime"});

    const RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    EXPECT_EQ(s.accepted_foreground, 1u);
    EXPECT_EQ(s.coalesced_foreground, 1u);
    EXPECT_EQ(s.builds_started, 1u);
    EXPECT_EQ(s.published, 1u);

    // The completed flight is gone: the next request builds again.
    FakeBuild again("again");
    // The gate must be open beforehand, because the next call blocks this thread until the build
    // has ended.
    again.Open();
    EXPECT_EQ(PayloadName(coordinator.LoadForeground("key", again.Operation(), installed.Publication(), {}, {})),
              "again");
    EXPECT_EQ(coordinator.Statistics().accepted_foreground, 2u);
}

TEST(RuntimeLoadCoordinator, ServesBackgroundFlightsInArrivalOrder) {
    RuntimeLoadCoordinator coordinator;
    BuildLog log;
    Blocker blocker(coordinator, &log);
    for (const char* name : {"a", "b", "c"}) {
        FakeBuild build(name, &log);
        build.Open();
        EXPECT_TRUE(coordinator.QueueBackground(std::string("key-") + name, build.Operation(), {}));
    }
    blocker.build.Release();
    // Both conditions are needed: builds_started already reads 4 while the last build is still
    // running.
    ASSERT_TRUE(
        Eventually([&] { return coordinator.Statistics().builds_started == 4 && !coordinator.Statistics().building; }));
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"blocker", "a", "b", "c"}));
    EXPECT_EQ(coordinator.Statistics().accepted_background, 4u);
    // These requests gave no publication, and their payloads still count as published.
    EXPECT_EQ(coordinator.Statistics().published, 4u);
}

TEST(RuntimeLoadCoordinator, ForegroundGoesAheadAndPromotesTheBackgroundFlightItJoins) {
    RuntimeLoadCoordinator coordinator;
    BuildLog log;
    Blocker blocker(coordinator, &log);
    FakeBuild a("a", &log), b("b", &log), early("early-foreground", &log);
    a.Open();
    b.Open();
    early.Open();
    ASSERT_TRUE(coordinator.QueueBackground("a", a.Operation(), {}));
    ASSERT_TRUE(coordinator.QueueBackground("b", b.Operation(), {}));
    auto earlyWaiter = Foreground(coordinator, "early", early.Operation(), {});
    // Fixes the arrival order: this flight must be queued as foreground before the promotion
    // below, or the expected order of the two would be left to chance.
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 1; }));
    FakeBuild unused("unused", &log);
    auto promoter = Foreground(coordinator, "b", unused.Operation(), {});
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().promoted_background == 1; }));
    blocker.build.Release();
    EXPECT_EQ(PayloadName(promoter.get()), "b");
    EXPECT_EQ(PayloadName(earlyWaiter.get()), "early-foreground");
    ASSERT_TRUE(
        Eventually([&] { return coordinator.Statistics().builds_started == 4 && !coordinator.Statistics().building; }));
    // Background flight b was queued after a but runs before it, because the promotion moved it
    // among the foreground flights, behind the one already there. The log also shows that the
    // joining request's own operation did not run.
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"blocker", "early-foreground", "b", "a"}));
    const RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    EXPECT_EQ(s.coalesced_foreground, 1u);
    EXPECT_EQ(s.promoted_background, 1u);
    // Joining counts as coalesced and not as accepted, so only the early request is counted here.
    // The three background requests are the blocker, a and b.
    EXPECT_EQ(s.accepted_foreground, 1u);
    EXPECT_EQ(s.accepted_background, 3u);
}

TEST(RuntimeLoadCoordinator, BackgroundRequestsForALiveFlight) {
    RuntimeLoadCoordinator coordinator;
    Blocker blocker(coordinator);
    FakeBuild build("shared"), other("other");
    build.Open();
    Observed observed, notNew;
    ASSERT_TRUE(coordinator.QueueBackground("key", build.Operation(), {}));
    // For a key with a live flight the plain request returns false, since it adds nothing new. The
    // observed form returns true, because its observer was attached to that flight.
    EXPECT_FALSE(coordinator.QueueBackground("key", other.Operation(), {}));
    EXPECT_TRUE(coordinator.QueueBackgroundObserved("key", other.Operation(), {}, observed.Observer()));
    // The return value has three cases: 0 when the request is refused, 1 when a new flight is
    // made, and 2 when a live flight exists, in which case the observer is not attached.
    EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("key", other.Operation(), {}, notNew.Observer()), 2);
    EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("fresh", other.Open().Operation(), {}, notNew.Observer()), 1);
    blocker.build.Release();
    ASSERT_TRUE(Eventually([&] { return observed.Count() == 1 && notNew.Count() == 1; }));
    const RuntimeLoadResult told = observed.Results().front();
    EXPECT_TRUE(told.status.ok());
    EXPECT_EQ(PayloadName(told), "shared");
    EXPECT_FALSE(told.waited_on_background_provider_call);
    EXPECT_EQ(PayloadName(notNew.Results().front()), "other");    // only the "fresh" flight's observer
    EXPECT_EQ(coordinator.Statistics().accepted_background, 3u);  // blocker, key, fresh
}

TEST(RuntimeLoadCoordinator, KeepAliveFlightOutlivesItsGivingUpWaiter) {
    RuntimeLoadCoordinator coordinator;
    Blocker blocker(coordinator);
    FakeBuild build("kept");
    build.Open();
    Installed installed;
    std::atomic<bool> stop{false};
    auto quitter =
        Foreground(coordinator, "key", build.Operation(), installed.Publication(), [&] { return stop.load(); });
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 1; }));
    FakeBuild unused("unused");
    EXPECT_FALSE(coordinator.QueueBackground("key", unused.Operation(), {}));  // joins and keeps it alive
    // The waiter must give up only after the background request has joined. In the other order the
    // flight would be unwanted for a moment, and the test would exercise a revival instead.
    stop = true;
    EXPECT_EQ(quitter.get().status.message, "Runtime load waiter was cancelled");
    blocker.build.Release();
    // The last waiter left, but the background request keeps the flight: it still runs and publishes.
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().published == 2; }));
    EXPECT_EQ(installed.Names(), std::vector<std::string>{"kept"});
    EXPECT_FALSE(unused.Started());
}

TEST(RuntimeLoadCoordinator, GivingUpCancelsAnUnwantedFlightWhichARequestRevives) {
    RuntimeLoadCoordinator coordinator;
    Blocker blocker(coordinator);
    FakeBuild build("revived");
    build.Open();
    Installed installed;
    // Can be called directly on this thread, because the cancel function is true from the start
    // and the wait ends although the worker is still busy. The flight itself stays in the queue.
    const RuntimeLoadResult gaveUp =
        coordinator.LoadForeground("key", build.Operation(), installed.Publication(), [] { return true; }, {});
    EXPECT_EQ(gaveUp.status.code, StatusCode::Cancelled);
    EXPECT_EQ(gaveUp.status.message, "Runtime load waiter was cancelled");
    EXPECT_EQ(gaveUp.status.failureClass, FailureClass::Unclassified);
    EXPECT_FALSE(gaveUp.payload);
    // The worker is held by the blocker, so the flight had not begun when the waiter left.
    EXPECT_EQ(gaveUp.phase, RuntimeLoadPhase::NotStarted);
    EXPECT_EQ(coordinator.Statistics().cancelled_waits, 1u);

    // Still queued: the request revives it and counts as accepted.
    FakeBuild unused("unused");
    // Returns true where a request for a live flight returns false: a flight that nobody wants
    // counts as newly accepted when it is picked up again. The two accepted requests are the
    // blocker's and this one.
    EXPECT_TRUE(coordinator.QueueBackground("key", unused.Operation(), {}));
    EXPECT_EQ(coordinator.Statistics().accepted_background, 2u);
    blocker.build.Release();
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().published == 2; }));
    // The revived flight keeps its first operation and publication; those that came with the
    // reviving request are dropped.
    EXPECT_EQ(installed.Names(), std::vector<std::string>{"revived"});
    EXPECT_FALSE(unused.Started());
}

TEST(RuntimeLoadCoordinator, AnAbandonedQueuedFlightIsNeverPublished) {
    RuntimeLoadCoordinator coordinator;
    Blocker blocker(coordinator);
    FakeBuild build("abandoned");
    Installed installed;
    const RuntimeLoadResult given_up =
        coordinator.LoadForeground("key", build.Operation(), installed.Publication(), {},
                                   [](RuntimeLoadPhase, double) { return false; });  // gives up through progress
    EXPECT_EQ(given_up.status.code, StatusCode::Cancelled);
    EXPECT_EQ(coordinator.Statistics().cancelled_waits, 1u);
    blocker.build.Release();
    ASSERT_TRUE(build.WaitStarted());
    // The abandoned flight is not removed from the queue. The worker still runs it, with cancel
    // already true, and the build stops at its first check. It returns a successful result all the
    // same, which must be counted as late and not installed.
    ASSERT_TRUE(Eventually([&] { return build.SawCancel() && !coordinator.Statistics().building; }));
    EXPECT_TRUE(installed.Names().empty());
    EXPECT_EQ(coordinator.Statistics().late_rejected, 1u);
}

TEST(RuntimeLoadCoordinator, CompletionBeatsAGiveUpDecidedAfterIt) {
    // The waiter's cancel turns true only once the flight has completed (its observer has run), so
    // whichever way the wait ends, the waiter must return the flight's outcome.
    for (int round = 0; round < 20; ++round) {
        // Both ways of ending the wait, by completion and by cancel, are a matter of timing, so
        // the round is repeated with a fresh coordinator to give each a chance.
        RuntimeLoadCoordinator coordinator;
        std::atomic<bool> completed{false};
        FakeBuild build("outcome");
        ASSERT_TRUE(coordinator.QueueBackgroundObserved("key", build.Operation(), {},
                                                        [&](const RuntimeLoadResult&) { completed = true; }));
        auto waiter = Foreground(coordinator, "key", build.Operation(), {}, [&] { return completed.load(); });
        // The waiter must have joined the observed flight before its release; a later arrival
        // would find that flight gone and start another one.
        ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 1; }));
        build.Release();
        const RuntimeLoadResult result = waiter.get();
        EXPECT_TRUE(result.status.ok()) << result.status.message;
        EXPECT_EQ(PayloadName(result), "outcome");
        EXPECT_EQ(coordinator.Statistics().cancelled_waits, 0u);
    }
}

TEST(RuntimeLoadCoordinator, ProgressReportsReachTheWaiter) {
    RuntimeLoadCoordinator coordinator;
    FakeBuild build("reporting");
    // Both fractions lie outside the range from 0 to 1 on purpose: -0.2 must reach the waiter as
    // 0.0 and 1.5 as 1.0.
    build.Reports({{RuntimeLoadPhase::VerifyingModels, -0.2}, {RuntimeLoadPhase::CreatingSessions, 1.5}});
    std::mutex mutex;
    std::vector<std::pair<RuntimeLoadPhase, double>> seen;
    auto waiter =
        Foreground(coordinator, "key", build.Operation(), {}, {}, [&](RuntimeLoadPhase phase, double fraction) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(phase, fraction);
            return true;
        });
    // The build then stands at its gate with CreatingSessions as its last report, so the waiter
    // has time to see that phase before the release lets it move on.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty() && seen.back().first == RuntimeLoadPhase::CreatingSessions;
    }));
    build.Release();
    EXPECT_TRUE(waiter.get().status.ok());
    std::lock_guard<std::mutex> lock(mutex);
    // The loop does not require VerifyingModels to have been seen, because the build goes on to
    // its next report without waiting for the waiter to pick it up.
    for (const auto& [phase, fraction] : seen) {
        if (phase == RuntimeLoadPhase::CreatingSessions) {
            EXPECT_EQ(fraction, 1.0);
        } else if (phase == RuntimeLoadPhase::VerifyingModels) {
            EXPECT_EQ(fraction, 0.0);
        }
    }
    EXPECT_EQ(build.Answers(), (std::vector<bool>{true, true}));
}

TEST(RuntimeLoadCoordinator, StoredProgressIsClamped) {
    RuntimeLoadCoordinator coordinator;
    struct Case {
        double reported;
        double stored;
    };
    for (const Case& c : {Case{1.5, 1.0}, Case{-0.2, 0.0}, Case{0.25, 0.25}}) {
        FakeBuild build("failing");
        // The build fails deliberately: a successful result reports progress 1.0, whereas a failed
        // one keeps the last stored value and so makes the clamping visible. A report of 1.5 has
        // to read back as 1.0.
        build.Reports({{RuntimeLoadPhase::WarmingUp, c.reported}})
            .Returns(Status(StatusCode::InvalidArgument, "bad settings"), false)
            .Open();
        const RuntimeLoadResult result = coordinator.LoadForeground("key", build.Operation(), {}, {}, {});
        EXPECT_EQ(result.status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(result.status.message, "bad settings");
        EXPECT_EQ(result.phase, RuntimeLoadPhase::Finished);
        EXPECT_EQ(result.progress, c.stored) << c.reported;
    }
    EXPECT_EQ(coordinator.Statistics().failed, 3u);
}

TEST(RuntimeLoadCoordinator, WarmUpIsRefusedToABackgroundFlightWithWaiters) {
    RuntimeLoadCoordinator coordinator;
    const std::vector<Report> warmUp{{RuntimeLoadPhase::CreatingSessions, 0.5}, {RuntimeLoadPhase::WarmingUp, 0.9}};

    // A background flight joined by a foreground waiter.
    Blocker blocker(coordinator);
    FakeBuild joined("joined");
    joined.Reports(warmUp).Open();
    ASSERT_TRUE(coordinator.QueueBackground("joined", joined.Operation(), {}));
    auto waiter = Foreground(coordinator, "joined", joined.Operation(), {});
    // The waiter has to be attached before the build reports WarmingUp, because the answer to that
    // report depends on it.
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().coalesced_foreground == 1; }));
    blocker.build.Release();
    EXPECT_TRUE(waiter.get().status.ok());
    // Only the WarmingUp report is answered with false. The fake build records the answer and
    // still returns its success, so the waiter gets a good result.
    EXPECT_EQ(joined.Answers(), (std::vector<bool>{true, false}));

    // A background flight nobody waits for, and a foreground flight.
    FakeBuild alone("alone");
    alone.Reports(warmUp).Open();
    Observed observed;
    ASSERT_TRUE(coordinator.QueueBackgroundObserved("alone", alone.Operation(), {}, observed.Observer()));
    ASSERT_TRUE(Eventually([&] { return observed.Count() == 1; }));
    EXPECT_EQ(alone.Answers(), (std::vector<bool>{true, true}));
    FakeBuild foreground("foreground");
    foreground.Reports(warmUp).Open();
    EXPECT_TRUE(coordinator.LoadForeground("foreground", foreground.Operation(), {}, {}, {}).status.ok());
    // The flight began as a foreground request, so its waiter does not stop the warm-up; the
    // refusal needs both a background origin and a waiter.
    EXPECT_EQ(foreground.Answers(), (std::vector<bool>{true, true}));
}

TEST(RuntimeLoadCoordinator, WaiterNoticesABackgroundProviderCall) {
    RuntimeLoadCoordinator coordinator;
    FakeBuild busy("busy");
    busy.Reports({{RuntimeLoadPhase::CreatingSessions, 0.1}});
    ASSERT_TRUE(coordinator.QueueBackground("busy", busy.Operation(), {}));
    ASSERT_TRUE(busy.WaitStarted());
    // The recorded answer shows that the report has been delivered, so the busy flight is known to
    // be in CreatingSessions before the other request is made.
    ASSERT_TRUE(Eventually([&] { return busy.Answers().size() == 1; }));
    FakeBuild mine("mine");
    mine.Open();
    std::atomic<int> slices{0};
    auto waiter = Foreground(coordinator, "mine", mine.Operation(), {}, {}, [&](RuntimeLoadPhase, double) {
        ++slices;
        return true;
    });
    // A second progress call shows that the waiter has gone round its wait again while the busy
    // flight was still in that phase. Releasing earlier could let it miss the call.
    ASSERT_TRUE(Eventually([&] { return slices.load() >= 2; }));
    busy.Release();
    const RuntimeLoadResult result = waiter.get();
    EXPECT_TRUE(result.status.ok());
    // The flag describes what the waiter met while waiting, not its own build, which was open and
    // had no sessions to create.
    EXPECT_TRUE(result.waited_on_background_provider_call);
}

TEST(RuntimeLoadCoordinator, BuildOutcomes) {
    struct Case {
        const char* name;
        RuntimeLoadOperation operation;
        bool publicationAccepts;
        bool publicationThrows;
        StatusCode code;
        std::string message;
        bool payload;
        // Names the one outcome counter that must read 1; null means that none of the four outcome
        // counters moves.
        uint64_t RuntimeLoadCoordinatorStatistics::*counter;
    };
    auto returning = [](Status status, bool withPayload) {
        return [status, withPayload](const RuntimeLoadCancel&, const RuntimeLoadProgress&) {
            return RuntimeLoadBuildResult{status, withPayload ? std::make_shared<std::string>("built") : nullptr};
        };
    };
    using S = RuntimeLoadCoordinatorStatistics;
    // A publication that throws ends like one that refuses. A failed build loses its payload even
    // when it returned one. A success without a payload and a cancelled build are ordinary ends
    // that no outcome counter records. Exceptions of any type become the same Internal status.
    const Case cases[] = {
        {"published", returning(Status(), true), true, false, StatusCode::Ok, "", true, &S::published},
        {"refused", returning(Status(), true), false, false, StatusCode::Cancelled,
         "Runtime load candidate lost publication race", false, &S::superseded},
        {"publication threw", returning(Status(), true), true, true, StatusCode::Cancelled,
         "Runtime load candidate lost publication race", false, &S::superseded},
        {"nothing to publish", returning(Status(), false), true, false, StatusCode::Ok, "", false, nullptr},
        {"cancelled build", returning(Status(StatusCode::Cancelled, "stopped early"), false), true, false,
         StatusCode::Cancelled, "stopped early", false, nullptr},
        {"failed build", returning(Status(StatusCode::ModelUnavailable, "missing model"), true), true, false,
         StatusCode::ModelUnavailable, "missing model", false, &S::failed},
        {"empty operation", RuntimeLoadOperation(), true, false, StatusCode::Internal,
         "Runtime load operation is empty", false, &S::failed},
        {"operation threw",
         [](const RuntimeLoadCancel&, const RuntimeLoadProgress&) -> RuntimeLoadBuildResult { throw 42; }, true, false,
         StatusCode::Internal, "Runtime load operation threw", false, &S::failed},
        {"operation threw a standard exception",
         [](const RuntimeLoadCancel&, const RuntimeLoadProgress&) -> RuntimeLoadBuildResult {
             throw std::runtime_error("boom");
         },
         true, false, StatusCode::Internal, "Runtime load operation threw", false, &S::failed},
    };
    for (const Case& c : cases) {
        RuntimeLoadCoordinator coordinator;
        int publications = 0;
        RuntimeLoadPublication publication = [&, c](const std::shared_ptr<void>&) {
            ++publications;
            if (c.publicationThrows) throw std::runtime_error("refused loudly");
            return c.publicationAccepts;
        };
        const RuntimeLoadResult result = coordinator.LoadForeground("key", c.operation, publication, {}, {});
        EXPECT_EQ(result.status.code, c.code) << c.name;
        EXPECT_EQ(result.status.message, c.message) << c.name;
        EXPECT_EQ(static_cast<bool>(result.payload), c.payload) << c.name;
        const S s = coordinator.Statistics();
        // Together with the check of the named counter this proves that no other outcome was
        // counted: if the sum is 1 and that counter is 1, the rest are 0.
        EXPECT_EQ(s.published + s.superseded + s.late_rejected + s.failed, c.counter ? 1u : 0u) << c.name;
        if (c.counter) {
            EXPECT_EQ(s.*(c.counter), 1u) << c.name;
        }
        EXPECT_EQ(s.builds_started, 1u) << c.name;
    }
}

TEST(RuntimeLoadCoordinator, InvalidationCompletesEveryFlightAndRefusesNewOnes) {
    RuntimeLoadCoordinator coordinator;
    Installed installed;
    Observed runningObserved, queuedObserved;
    FakeBuild running("running"), queued("queued"), waited("waited");
    // Keeps the build at its gate through the invalidation, so it can finish afterwards with a
    // success that must be turned away.
    running.IgnoresCancel();
    ASSERT_TRUE(coordinator.QueueBackgroundObserved("running", running.Operation(), installed.Publication(),
                                                    runningObserved.Observer()));
    ASSERT_TRUE(running.WaitStarted());
    ASSERT_TRUE(coordinator.QueueBackgroundObserved("queued", queued.Operation(), {}, queuedObserved.Observer()));
    auto waiter = Foreground(coordinator, "waited", waited.Operation(), {});
    ASSERT_TRUE(Eventually([&] { return coordinator.Statistics().accepted_foreground == 1; }));

    coordinator.InvalidateForPressure();
    const RuntimeLoadResult result = waiter.get();
    EXPECT_EQ(result.status.code, StatusCode::Cancelled);
    EXPECT_EQ(result.status.message, "Runtime load invalidated by memory pressure");
    // Observers were told on this thread, before the invalidation returned.
    ASSERT_EQ(runningObserved.Count(), 1u);
    ASSERT_EQ(queuedObserved.Count(), 1u);
    EXPECT_EQ(runningObserved.Results().front().status.message, "Runtime load invalidated by memory pressure");
    EXPECT_EQ(queuedObserved.Results().front().status.message, "Runtime load invalidated by memory pressure");

    // The running build, finishing after the invalidation, is never installed.
    ASSERT_TRUE(Eventually([&] { return running.SawCancel(); }));
    running.Release();
    ASSERT_TRUE(Eventually([&] { return !coordinator.Statistics().building; }));
    RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    // Only the running build counts as late. The queued and the waited flight were completed
    // without being run, which is why builds_started stays at 1.
    EXPECT_EQ(s.late_rejected, 1u);
    EXPECT_EQ(s.builds_started, 1u);
    EXPECT_EQ(s.generation, 2u);
    // An invalidated coordinator refuses new work, as the requests below show, but it does not
    // count as stopped.
    EXPECT_FALSE(s.stopped);
    EXPECT_TRUE(installed.Names().empty());
    // The observer was already told about the invalidation, so the build's later end must not
    // report a second time.
    EXPECT_EQ(runningObserved.Count(), 1u);
    EXPECT_FALSE(queued.Started());

    FakeBuild late("late");
    EXPECT_EQ(coordinator.LoadForeground("late", late.Operation(), {}, {}, {}).status.message,
              "Runtime load admission is closed");
    EXPECT_FALSE(coordinator.QueueBackground("late", late.Operation(), {}));
    EXPECT_FALSE(coordinator.QueueBackgroundObserved("late", late.Operation(), {}, {}));
    EXPECT_EQ(coordinator.QueueBackgroundObservedIfNew("late", late.Operation(), {}, {}), 0);
    EXPECT_FALSE(late.Started());
}

TEST(RuntimeLoadCoordinator, ShutdownReleasesWaitersAndJoinsTheWorker) {
    RuntimeLoadCoordinator coordinator;
    FakeBuild building("building");
    building.IgnoresCancel();
    Installed installed;
    auto waiter = Foreground(coordinator, "key", building.Operation(), installed.Publication());
    ASSERT_TRUE(building.WaitStarted());
    // Runs on its own thread because the call does not return while the build is held at its gate,
    // and this thread has to open that gate.
    auto shutdown = std::async(std::launch::async, [&] { coordinator.Shutdown(); });
    // The waiter is released while the build still runs; the shutdown then waits for the build.
    const RuntimeLoadResult result = waiter.get();
    EXPECT_EQ(result.status.code, StatusCode::Cancelled);
    EXPECT_EQ(result.status.message, "Runtime load coordinator stopped");
    // The call was started with std::launch::async, so a timeout here means that it is still
    // running and not that it was deferred.
    EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
    building.Release();
    shutdown.get();
    RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    EXPECT_TRUE(s.stopped);
    EXPECT_FALSE(s.building);
    EXPECT_EQ(s.generation, 2u);
    EXPECT_EQ(s.late_rejected, 1u);
    EXPECT_TRUE(installed.Names().empty());

    coordinator.Shutdown();  // again: nothing left to do
    // The second shutdown leaves the generation at 2, so repeating the call does not count as
    // another invalidation.
    EXPECT_EQ(coordinator.Statistics().generation, 2u);
    FakeBuild late("late");
    EXPECT_EQ(coordinator.LoadForeground("late", late.Operation(), {}, {}, {}).status.message,
              "Runtime load admission is closed");
}

TEST(RuntimeLoadCoordinator, ShutdownFromAnObserverOnTheWorkerDoesNotJoinItself) {
    // Held by a pointer so that the test can destroy the coordinator at a chosen point, while the
    // flag and the build its worker uses still exist.
    auto coordinator = std::make_unique<RuntimeLoadCoordinator>();
    FakeBuild build("self");
    build.Open();
    std::atomic<bool> returned{false};
    ASSERT_TRUE(coordinator->QueueBackgroundObserved("key", build.Operation(), {}, [&](const RuntimeLoadResult&) {
        // The observer runs on the worker here. A thread that joins itself fails or deadlocks, so
        // this call has to return without the join and leave it to the destruction.
        coordinator->Shutdown();
        returned = true;
    }));
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    EXPECT_TRUE(coordinator->Statistics().stopped);
    coordinator.reset();  // joins the worker, which ends on its own
}

TEST(RuntimeLoadCoordinator, ObserversAreToldInOrderDespiteFailures) {
    RuntimeLoadCoordinator coordinator;
    // Holding the worker back lets the three observers gather on one flight before it completes;
    // without it the later requests could start flights of their own.
    Blocker blocker(coordinator);
    FakeBuild build("observed");
    build.Open();
    std::mutex mutex;
    std::vector<int> order;
    auto note = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
    };
    ASSERT_TRUE(coordinator.QueueBackgroundObserved("key", build.Operation(), {}, [&](const RuntimeLoadResult&) {
        note(1);
        throw std::runtime_error("observer failed");
    }));
    ASSERT_TRUE(coordinator.QueueBackgroundObserved("key", build.Operation(), {}, [&](const RuntimeLoadResult&) {
        note(2);
        // A thrown int is not a std::exception, so both throws together show that the coordinator
        // catches any type and goes on to the next observer.
        throw 7;
    }));
    ASSERT_TRUE(
        coordinator.QueueBackgroundObserved("key", build.Operation(), {}, [&](const RuntimeLoadResult&) { note(3); }));
    blocker.build.Release();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 3;
    }));
    // The observers were told in the order in which they were attached, and the two exceptions
    // neither skipped nor repeated one.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RuntimeLoadCoordinator, MovedFromCoordinatorRefusesEverything) {
    RuntimeLoadCoordinator original;
    RuntimeLoadCoordinator moved(std::move(original));
    FakeBuild build("none");
    const RuntimeLoadResult result = original.LoadForeground("key", build.Operation(), {}, {}, {});
    EXPECT_EQ(result.status.code, StatusCode::Cancelled);
    // The message differs from the one for closed admission, so a caller can tell a coordinator
    // that was moved from apart from one that was shut down.
    EXPECT_EQ(result.status.message, "Runtime load coordinator is unavailable");
    EXPECT_FALSE(original.QueueBackground("key", build.Operation(), {}));
    EXPECT_FALSE(original.QueueBackgroundObserved("key", build.Operation(), {}, {}));
    EXPECT_EQ(original.QueueBackgroundObservedIfNew("key", build.Operation(), {}, {}), 0);
    // Both calls must return without effect on an object that no longer has anything to stop. Its
    // statistics then read like those of a fresh coordinator, with generation 1.
    original.InvalidateForPressure();
    original.Shutdown();
    EXPECT_EQ(original.Statistics().generation, 1u);
    EXPECT_FALSE(build.Started());
    // The moved-to coordinator works.
    build.Open();
    EXPECT_TRUE(moved.LoadForeground("key", build.Operation(), {}, {}, {}).status.ok());
}

// Many threads ask for a few keys at once, some giving up; run under ThreadSanitizer this checks
// the locking of flights, waiters and publication.
TEST(RuntimeLoadCoordinator, ConcurrentRequests) {
    RuntimeLoadCoordinator coordinator;
    std::atomic<int> publications{0};
    RuntimeLoadPublication publication = [&](const std::shared_ptr<void>&) {
        ++publications;
        return true;
    };
    auto quick = [](const RuntimeLoadCancel& cancel, const RuntimeLoadProgress& progress) {
        // Asks before each of its five steps, so a build can end early as Cancelled. The reported
        // fractions run from 0.0 to 0.8, and the yield invites other threads to interleave.
        for (int step = 0; step < 5; ++step) {
            if (cancel() || !progress(RuntimeLoadPhase::CreatingSessions, step / 5.0)) {
                return RuntimeLoadBuildResult{Status(StatusCode::Cancelled, "stopped"), nullptr};
            }
            std::this_thread::yield();
        }
        return RuntimeLoadBuildResult{Status(), std::make_shared<int>(1)};
    };
    constexpr int kThreads = 8;
    constexpr int kRequests = 30;
    std::atomic<int> foregroundCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Thread and request number choose the key and the kind of request. With t = 1 and
                // i = 3 the sum is 4, which gives key-1 and a background request; with i = 4 the
                // sum is 5, which gives key-2 and a foreground one.
                const std::string key = "key-" + std::to_string((t + i) % 3);
                if ((t + i) % 4 == 0) {
                    coordinator.QueueBackground(key, quick, publication);
                    continue;
                }
                ++foregroundCalls;
                // Counted separately for each request. For threads 0, 3 and 6 the first cancel
                // check answers false and the second true, so they give up while waiting unless
                // the result comes first; the other threads wait to the end.
                int slices = 0;
                const RuntimeLoadResult result = coordinator.LoadForeground(
                    key, quick, publication, [&] { return (t % 3 == 0) && ++slices > 1; }, {});
                if (result.status.ok()) {
                    EXPECT_TRUE(result.payload);
                } else {
                    // Giving up, or joining a flight that is being cancelled, may end a request
                    // without a result, but no other failure is acceptable here.
                    EXPECT_EQ(result.status.code, StatusCode::Cancelled) << result.status.message;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(Eventually([&] { return !coordinator.Statistics().building; }));
    // Joins the worker, so the counters read next can no longer change.
    coordinator.Shutdown();
    const RuntimeLoadCoordinatorStatistics s = coordinator.Statistics();
    EXPECT_EQ(s.accepted_foreground + s.coalesced_foreground, static_cast<uint64_t>(foregroundCalls.load()));
    EXPECT_EQ(s.published, static_cast<uint64_t>(publications.load()));
    // Not an equality, because reviving an abandoned flight counts as accepted a second time while
    // the flight is built once.
    EXPECT_LE(s.builds_started, s.accepted_foreground + s.accepted_background);
    // The publication accepts whatever it is given, and the build returns only success or
    // Cancelled, so neither counter has a reason to move.
    EXPECT_EQ(s.superseded + s.failed, 0u);
}

}  // namespace
}  // namespace velmora::inference
