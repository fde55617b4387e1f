/*
 * Checks how opening admission, prewarming, purging for memory pressure and shutting down change
 * the runtime state the process shares: the admission and shutdown flags, the epoch, the registry
 * and the load coordinator. Replaced load bodies stand in for real loading, while captured
 * diagnostic lines and weak pointers show what was stopped or destroyed. The purges here hold the
 * pressure mutex across both the release and the reopening, and admission is closed between those
 * two calls. The epoch changes at opening, purge and shutdown, so code that saved an earlier value
 * can notice them.
 */
#include "runtime/RuntimeLifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RuntimeRegistryTestSupport.h"
#include "install/PlatformDirectories.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLoadOperations.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {
namespace {

using inference::ProviderConfiguration;
using inference::testing::DiagnosticCapture;
using inference::testing::LinesStartingWith;

ProviderConfiguration CpuConfiguration(int device = 0) {
    ProviderConfiguration configuration;
    configuration.backend = inference::InferenceBackendRequest::Cpu;
    configuration.device = device;
    return configuration;
}

// A load body the test releases; it counts its runs.
class GatedLoadBody {
public:
    // Installs a body that blocks each run until the gate opens. The gate does not close again, so
    // runs after Open pass straight through. The body captures this object and the destructor has
    // to take it out again.
    GatedLoadBody() {
        SetRuntimeLoadBodyForTesting([this](NativeState&, const std::function<bool(double)>&) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++runs_;
            // The gate and WaitForRuns share one condition variable, so all waiters are woken and
            // each checks its own condition.
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            return Status::Success();
        });
    }
    ~GatedLoadBody() {
        // Opening first lets a run that still waits at the gate return; only then is the body that
        // refers to these members replaced.
        Open();
        SetRuntimeLoadBodyForTesting({});
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Satisfied by at least the given number of runs, including earlier ones. It returns false
    // after 30 seconds, so a load that does not start fails the test instead of hanging it.
    bool WaitForRuns(int runs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ >= runs; });
    }
    int Runs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int runs_ = 0;
};

// The counter is borrowed and must outlive the installed body; a null pointer installs the body
// without counting.
void InstantLoadBody(std::atomic<int>* runs) {
    SetRuntimeLoadBodyForTesting([runs](NativeState&, const std::function<bool(double)>&) {
        if (runs != nullptr) ++*runs;
        return Status::Success();
    });
}

// Locks the state's mutex, so the caller must not hold it already.
bool Loaded(NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

class RuntimeLifecycle : public testing::RuntimeRegistryTest {};

TEST_F(RuntimeLifecycle, OpeningAdmissionAdvancesTheEpoch) {
    // Closing first makes the opening a real change: both flags have to flip, and the epoch is
    // read after the shutdown has already advanced it.
    ShutdownRuntimeOwnership();
    DiagnosticCapture capture;
    const uint64_t epoch = RuntimeAdmissionEpoch().load();
    OpenRuntimeAdmission();
    EXPECT_TRUE(RuntimeNativeAdmissionOpen().load());
    EXPECT_FALSE(RuntimeShutdownRequested().load());
    EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch + 1);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"runtime load admission opened"});
}

TEST_F(RuntimeLifecycle, PrewarmIsRejectedWhileAdmissionIsClosed) {
    DiagnosticCapture capture;
    ShutdownRuntimeOwnership();
    // The shutdown flag is set and admission is closed at this point. The reason names the
    // shutdown, so that check takes precedence.
    RequestConfiguredRuntimePrewarm(CpuConfiguration());
    EXPECT_EQ(LinesStartingWith(capture, "runtime prewarm"),
              std::vector<std::string>{"runtime prewarm rejected reason=factory-unload"});

    // As before the plug-in's load action: neither shut down nor admitted.
    RuntimeShutdownRequested().store(false);
    // Only the shutdown flag was cleared; admission is still closed, which gives the second
    // reason.
    RequestConfiguredRuntimePrewarm(CpuConfiguration());
    OpenRuntimeAdmission();

    // During a purge.
    {
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        // This thread already holds the pressure mutex, so a rejected prewarm has to return
        // without locking it.
        RequestConfiguredRuntimePrewarm(CpuConfiguration());
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    const auto lines = LinesStartingWith(capture, "runtime prewarm");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "runtime prewarm rejected reason=admission-closed");
    EXPECT_EQ(lines[2], "runtime prewarm rejected reason=admission-closed");
    EXPECT_EQ(capture.CountStartingWith("runtime load coordinator stopped"), 0u) << "no coordinator was ever created";
}

TEST_F(RuntimeLifecycle, RepeatedPrewarmsShareOneFlight) {
    testing::InstalledSyntheticRuntime installed;
    GatedLoadBody body;
    DiagnosticCapture capture;
    // The prewarm is not given a model directory, so the key is built here from the synthetic
    // installation to match the one in the diagnostic lines.
    const std::string key = RuntimeStateKey(CpuConfiguration(), installed.ModelDirectory(), {});

    RequestConfiguredRuntimePrewarm(CpuConfiguration());
    // The first flight must be held inside its body when the second request comes. Had it already
    // completed, the second request would be accepted as a new flight.
    ASSERT_TRUE(body.WaitForRuns(1));
    RequestConfiguredRuntimePrewarm(CpuConfiguration());
    EXPECT_EQ(LinesStartingWith(capture, "runtime prewarm queued"),
              (std::vector<std::string>{"runtime prewarm queued disposition=accepted key=" + key,
                                        "runtime prewarm queued disposition=deduplicated-or-stopping key=" + key}));
    body.Open();

    // The purge stops the coordinator and reports what it did.
    ASSERT_TRUE(testing::Eventually([] { return RuntimeLoadCoordinatorInstance()->Statistics().builds_started == 1; }));
    {
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    const auto stopped = LinesStartingWith(capture, "runtime load coordinator stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // Comparing rfind at position 0 with 0 tests for a prefix. The second prewarm was
    // deduplicated, so accepted_background is 1, and since neither request came from a render both
    // foreground counts stay 0. The remaining fields are left open, except that late_rejected must
    // be present.
    EXPECT_EQ(stopped[0].rfind("runtime load coordinator stopped reason=memory-pressure accepted_foreground=0 "
                               "accepted_background=1 coalesced_foreground=0 promoted_background=0 builds_started=1 ",
                               0),
              0u)
        << stopped[0];
    EXPECT_NE(stopped[0].find(" late_rejected="), std::string::npos);
    EXPECT_EQ(body.Runs(), 1);
}

TEST_F(RuntimeLifecycle, PurgeEmptiesTheRegistryAndKeepsHeldStatesAlive) {
    const auto held = State(CpuConfiguration(0), "/m", {});
    // The returned shared pointer dies with this statement, which leaves the registry as the owner
    // that keeps the state alive.
    std::weak_ptr<NativeState> idle = State(CpuConfiguration(1), "/m", {});
    const uint64_t epochAtRenderStart = RuntimeAdmissionEpoch().load();
    {
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    EXPECT_TRUE(idle.expired()) << "a state nobody held is destroyed with its entry";
    // The old state is still held, so its address cannot have been reused and a different pointer
    // proves that a new state was made.
    EXPECT_NE(State(CpuConfiguration(0), "/m", {}), held) << "the registry was emptied";
    EXPECT_NE(RuntimeAdmissionEpoch().load(), epochAtRenderStart) << "a render in flight must notice the purge";
    EXPECT_TRUE(RuntimeNativeAdmissionOpen().load());
}

TEST_F(RuntimeLifecycle, PurgedRuntimesLoadAgainAtTheNextRender) {
    std::atomic<int> runs{0};
    InstantLoadBody(&runs);
    const ProviderConfiguration configuration = CpuConfiguration();
    const std::string key = RuntimeStateKey(configuration, "/m", {});

    auto state = State(configuration, "/m", {});
    // The replaced body returns success without touching the state, so the loaded flag checked
    // next is set by the code around the body.
    ASSERT_TRUE(EnsureLoadedThroughCoordinator(*state, key, {}, nullptr).ok());
    EXPECT_TRUE(Loaded(*state));
    // Gives up the test's reference, so the purge can destroy the state and the next lookup has to
    // make an unloaded one.
    state.reset();
    {
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        ReleaseNativeAccelerationForMemoryPressure();
        ReopenRuntimeNativeAdmissionAfterPressure();
    }
    state = State(configuration, "/m", {});
    EXPECT_FALSE(Loaded(*state)) << "the loaded runtime was released";
    ASSERT_TRUE(EnsureLoadedThroughCoordinator(*state, key, {}, nullptr).ok());
    EXPECT_TRUE(Loaded(*state));
    // One run before the purge and one after it: the second load went through the body again and
    // did not reuse an old result.
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(RuntimeLifecycle, ShutdownTearsDownInOrder) {
    // Asking for the instance creates the coordinator, which gives the shutdown something to stop.
    // Keeping the shared pointer allows its statistics to be read after the shutdown has let go of
    // it.
    const auto coordinator = RuntimeLoadCoordinatorInstance();
    ASSERT_TRUE(coordinator);
    ScheduleResidentArenaTrim();
    ASSERT_TRUE(ArenaTrimWorkerStartedForTesting());
    std::weak_ptr<NativeState> registered = State(CpuConfiguration(), "/m", {});
    DiagnosticCapture capture;
    const uint64_t epoch = RuntimeAdmissionEpoch().load();
    ShutdownRuntimeOwnership();

    const auto lines = capture.Lines();
    // The exact count matters as well as the order: the coordinator is reported between the begin
    // and complete lines, and stopping the trim worker adds no line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "runtime shutdown begin");
    EXPECT_EQ(lines[1].rfind("runtime load coordinator stopped reason=factory-unload accepted_foreground=0", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2], "runtime shutdown complete");
    EXPECT_TRUE(registered.expired()) << "the registry was destroyed";
    EXPECT_TRUE(coordinator->Statistics().stopped) << "the coordinator's worker was joined";
    EXPECT_FALSE(ArenaTrimWorkerStartedForTesting()) << "the trim worker was joined";
    EXPECT_TRUE(RuntimeShutdownRequested().load());
    EXPECT_FALSE(RuntimeNativeAdmissionOpen().load());
    EXPECT_EQ(RuntimeAdmissionEpoch().load(), epoch + 1);

    // The plug-in can be loaded again.
    OpenRuntimeAdmission();
    // Shutdown is not final: after reopening, both the coordinator and the registry are available
    // again, and the state made for the same configuration starts unloaded.
    EXPECT_TRUE(RuntimeLoadCoordinatorInstance());
    EXPECT_FALSE(State(CpuConfiguration(), "/m", {})->loaded);
}

TEST_F(RuntimeLifecycle, ShutdownWithoutCoordinatorWritesNoCoordinatorLine) {
    DiagnosticCapture capture;
    // No coordinator was asked for in this test, so the shutdown must not create one merely to
    // stop it; that would add a line between these two.
    ShutdownRuntimeOwnership();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"runtime shutdown begin", "runtime shutdown complete"}));
}

}  // namespace
}  // namespace velmora::native::runtime
