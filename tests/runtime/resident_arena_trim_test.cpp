/*
 * Checks when the idle trim runs and which runtime states it touches. One fixture replaces both
 * the clock and the pass, so a test moves time by hand and watches a run counter; the other calls
 * the real pass on states made through the registry and compares the number it returns. In the
 * schedule tests a schedule call arms a deadline, advancing the clock reaches it, and the pass's
 * result decides whether a diagnostic line is written. The counter is read straight after an
 * advance, so the tests rely on a due pass having finished by the time the advance returns.
 */
#include "runtime/ResidentArenaTrim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "RuntimeRegistryTestSupport.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeRegistry.h"
#include "tests/common/Eventually.h"

namespace velmora::native::runtime {
namespace {

using test_support::Eventually;

using namespace std::chrono_literals;
using inference::ProviderConfiguration;

// The worker on a manual clock, with a stand-in pass that counts its runs.
class ArenaTrimSchedule : public testing::RuntimeRegistryTest {
protected:
    void SetUp() override {
        RuntimeRegistryTest::SetUp();
        InstallManualArenaTrimClockForTesting(std::chrono::steady_clock::now());
        SetArenaTrimPassForTesting([this] {
            ++passes_;
            return trimmedPerPass_.load();
        });
    }

    // Both values are atomic because the replacement pass may run on the trim worker while the
    // test thread reads the count or changes the result.
    std::atomic<int> passes_{0};
    std::atomic<uint64_t> trimmedPerPass_{0};
};

TEST_F(ArenaTrimSchedule, TrimsOnceTenSecondsAfterTheLastRender) {
    EXPECT_FALSE(ArenaTrimWorkerStartedForTesting()) << "no worker before the first schedule";
    ScheduleResidentArenaTrim();
    EXPECT_TRUE(ArenaTrimWorkerStartedForTesting());

    // 9999 ms and then 1 ms land exactly on the deadline, which pins the boundary as inclusive:
    // the pass is due at 10 000 ms, not just after it.
    AdvanceArenaTrimClockForTesting(9999ms);
    EXPECT_EQ(passes_.load(), 0) << "never before the idle delay";
    AdvanceArenaTrimClockForTesting(1ms);
    EXPECT_EQ(passes_.load(), 1);
    AdvanceArenaTrimClockForTesting(60s);
    EXPECT_EQ(passes_.load(), 1) << "once per idle period";

    ScheduleResidentArenaTrim();
    AdvanceArenaTrimClockForTesting(10s);
    EXPECT_EQ(passes_.load(), 2);
}

TEST_F(ArenaTrimSchedule, RendersEveryFiveSecondsKeepTheTrimAway) {
    // The schedules fall at 0, 5, 10, 15, 20 and 25 s and the loop leaves the clock at 30 s. The
    // last one puts the deadline at 35 s, which the final 5 s advance reaches exactly.
    for (int render = 0; render < 6; ++render) {
        ScheduleResidentArenaTrim();
        AdvanceArenaTrimClockForTesting(5s);
    }
    EXPECT_EQ(passes_.load(), 0);
    AdvanceArenaTrimClockForTesting(5s);
    EXPECT_EQ(passes_.load(), 1);
}

TEST_F(ArenaTrimSchedule, ALaterScheduleMovesTheDeadline) {
    ScheduleResidentArenaTrim();
    AdvanceArenaTrimClockForTesting(6s);
    ScheduleResidentArenaTrim();
    AdvanceArenaTrimClockForTesting(6s);
    EXPECT_EQ(passes_.load(), 0) << "12 s after the first schedule but only 6 s after the second";
    // The second schedule was made at 6 s, so its deadline is 16 s; the clock stands at 12 s and
    // this advance reaches it.
    AdvanceArenaTrimClockForTesting(4s);
    EXPECT_EQ(passes_.load(), 1);
}

TEST_F(ArenaTrimSchedule, WritesALineOnlyWhenSomethingWasTrimmed) {
    inference::testing::DiagnosticCapture capture;
    ScheduleResidentArenaTrim();
    AdvanceArenaTrimClockForTesting(10s);
    ASSERT_EQ(passes_.load(), 1);
    // The pass has run but returned 0, so silence here depends on the result and not on the pass
    // being skipped.
    EXPECT_EQ(capture.CountStartingWith("runtime arena trim"), 0u);

    trimmedPerPass_ = 2;
    ScheduleResidentArenaTrim();
    AdvanceArenaTrimClockForTesting(10s);
    ASSERT_EQ(passes_.load(), 2);
    const auto lines = capture.Lines();
    ASSERT_EQ(capture.CountStartingWith("runtime arena trim"), 1u);
    // The elapsed time can be compared as an exact zero because the manual clock stands still
    // while the pass runs.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "runtime arena trim after idle runtimes=2 elapsed_ms=0.000000"),
              lines.end());
}

TEST_F(ArenaTrimSchedule, ShutdownStopsTheWorkerUntilAdmissionReopens) {
    ScheduleResidentArenaTrim();
    ShutdownRuntimeOwnership();
    EXPECT_FALSE(ArenaTrimWorkerStartedForTesting()) << "the shutdown joined the worker";

    ScheduleResidentArenaTrim();
    EXPECT_FALSE(ArenaTrimWorkerStartedForTesting()) << "schedules are ignored after the shutdown";
    // Twice the idle delay, so a deadline left over from either earlier schedule would have passed
    // by now.
    AdvanceArenaTrimClockForTesting(20s);
    EXPECT_EQ(passes_.load(), 0) << "the schedule armed before the shutdown was dropped";

    OpenRuntimeAdmission();
    ScheduleResidentArenaTrim();
    EXPECT_TRUE(ArenaTrimWorkerStartedForTesting());
    AdvanceArenaTrimClockForTesting(10s);
    EXPECT_EQ(passes_.load(), 1);
}

// The real pass over registered states.
class ArenaTrimPass : public testing::RuntimeRegistryTest {
protected:
    // Sets the flags by hand under the state's mutex, so the pass finds a state that looks loaded
    // without a model being loaded. The device number is part of the configuration, and a
    // different one for each call gives separate states.
    static std::shared_ptr<NativeState> Registered(int device, bool loaded, bool accelerated) {
        ProviderConfiguration configuration;
        configuration.backend =
            accelerated ? inference::InferenceBackendRequest::CoreMl : inference::InferenceBackendRequest::Cpu;
        configuration.device = device;
        std::shared_ptr<NativeState> state = State(configuration, "/m", {});
        std::lock_guard<std::mutex> lock(state->mutex);
        state->loaded = loaded;
        state->selection.accelerated = accelerated;
        return state;
    }
};

TEST_F(ArenaTrimPass, TrimsLoadedAcceleratedStatesThatNobodyUses) {
    EXPECT_EQ(TrimResidentDeviceArenas(), 0u) << "no registry yet";
    const auto cpu = Registered(0, true, false);
    EXPECT_EQ(TrimResidentDeviceArenas(), 0u) << "CPU runtimes have no device arenas";

    const auto accelerated = Registered(1, true, true);
    const auto unloaded = Registered(2, false, true);
    // One of three: the first state is not accelerated and the last is not loaded, so both
    // conditions are needed.
    EXPECT_EQ(TrimResidentDeviceArenas(), 1u);
}

TEST_F(ArenaTrimPass, SkipsStatesThatARenderHoldsOrWaitsFor) {
    const auto leased = Registered(0, true, true);
    const auto locked = Registered(1, true, true);
    const auto free = Registered(2, true, true);

    ASSERT_TRUE(leased->semaphore.TryAcquire());
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    // The mutex has to be held by a second thread, because a thread must not try to lock a
    // std::mutex it already owns and the pass runs on the test thread.
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(locked->mutex);
        holding = true;
        ASSERT_TRUE(Eventually([&] { return release.load(); }));
    });
    // Without this wait the pass could run before the holder has the mutex, and would then count
    // two states.
    ASSERT_TRUE(testing::Eventually([&] { return holding.load(); }));

    EXPECT_EQ(TrimResidentDeviceArenas(), 1u) << "only the free state is trimmed";
    EXPECT_EQ(leased->semaphore.FreePermits(), 0u) << "the pass never takes a held permit";
    EXPECT_EQ(locked->semaphore.FreePermits(), 1u) << "the pass gives back the permit it took";

    release = true;
    holder.join();
    leased->semaphore.Release();
    // The state trimmed by the first pass is counted again, so a trim does not exclude a state
    // from later passes.
    EXPECT_EQ(TrimResidentDeviceArenas(), 3u);
}

TEST_F(ArenaTrimPass, DoesNothingOnceShutdownIsRequested) {
    const auto accelerated = Registered(0, true, true);
    RuntimeShutdownRequested().store(true);
    EXPECT_EQ(TrimResidentDeviceArenas(), 0u);
    RuntimeShutdownRequested().store(false);
}

TEST(RenderArrivals, CountEveryRender) {
    // Compared with a starting value because the counter is shared by the process and may already
    // have been advanced.
    const uint64_t before = RuntimeRenderArrivalEpoch();
    NoteRuntimeRenderArrival();
    NoteRuntimeRenderArrival();
    EXPECT_EQ(RuntimeRenderArrivalEpoch(), before + 2);
}

}  // namespace
}  // namespace velmora::native::runtime
