/*
 * Checks how GPU flow devices are created, leased, returned and destroyed, using a scripted
 * factory in place of the platform one and a manual clock in place of real time. A test opens an
 * execution scope, which carries the requested backend and device index, then acquires a lease;
 * the pool asks the factory for a device, calls Begin on it, and gets it back when the lease is
 * reset. What happened is read from three places: the counters in the shared log, the pool's
 * counts for the index, and the waits and fallbacks recorded in the scope. Tests with a second
 * thread first wait until that thread is blocked on the clock, and only then advance time or
 * return a device. The last two tests use no fixture: one drives the back-off table directly, the
 * other the platform's own creator.
 */
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motion/DenseFlowExecution.h"
#include "motion/GpuCreationBackoffInternal.h"
#include "motion/GpuFlowDevicePool.h"
#include "tests/motion/GpuPoolFakes.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using pool_fakes::ScopedManualClock;

// What happened to the fake devices of one test; shared with the devices, which may outlive a lease.
struct DeviceLog {
    // Rises in the device's constructor and falls in its destructor, while destroyed only rises,
    // so a device that was made and lost can be told from one that was never made. The counters
    // are atomic because devices are also begun on waiter threads.
    std::atomic<int> alive{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};
    std::atomic<int> trims{0};
};

// Headroom stands for a memory shortage, after which the pool keeps the device; Fails is an
// ordinary exception, after which the pool destroys it.
enum class BeginMode { Ok, Headroom, Fails };

// The pixel operations do nothing, so tests on this device can check leasing and shape refusals
// but not flow values.
class FakeFlowDevice final : public flow_gpu::Device {
public:
    FakeFlowDevice(std::shared_ptr<DeviceLog> log, DenseFlowBackend kind, int id)
        : log_(std::move(log)), kind_(kind), id(id) {
        log_->alive += 1;
    }
    // Writes to the log during destruction, which is why each device shares ownership of it.
    ~FakeFlowDevice() override {
        log_->alive -= 1;
        log_->destroyed += 1;
    }
    DenseFlowBackend backend() const override { return kind_; }
    // Counts the call and stores the size before looking at the mode, so a Begin that throws still
    // shows up in the log.
    void Begin(int32_t width, int32_t height) override {
        log_->begins += 1;
        begunWidth = width;
        begunHeight = height;
        switch (beginMode.load()) {
            case BeginMode::Ok: return;
            // This text does not reach the caller: the pool reports "Insufficient GPU flow
            // headroom" instead. The text of the plain failure below is passed on as the reason.
            case BeginMode::Headroom: throw flow_gpu::HeadroomError("no room");
            case BeginMode::Fails: throw std::runtime_error("scratch allocation broke");
        }
    }
    void End() override { log_->ends += 1; }
    void Upload(int32_t, const cv::Mat&) override {}
    void Download(int32_t, cv::Mat&) override {}
    void Run(flow_gpu::Kernel, int32_t, int32_t, int32_t, int32_t, const flow_gpu::Params&) override {}
    void Swap(int32_t, int32_t) override {}
    void Synchronize() override {}
    uint64_t RetainedBytes() const override { return retained; }
    // Counts the call but leaves retained as it was, so a trimmed fake goes on reporting the same
    // number of bytes.
    void TrimRetained() override { log_->trims += 1; }

    std::atomic<BeginMode> beginMode{BeginMode::Ok};
    uint64_t retained = 0;
    // Size given to the latest Begin. A device still showing 64 after a 100x80 request was
    // therefore not the one handed out.
    int32_t begunWidth = 0;
    int32_t begunHeight = 0;

private:
    std::shared_ptr<DeviceLog> log_;
    DenseFlowBackend kind_;

public:
    const int id;
};

// Each Create takes the next scripted outcome; with none left it makes a Metal device.
class FakeFlowFactory final : public flow_gpu::DeviceFactory {
public:
    // Left at its defaults, an outcome makes a working Metal device. The text is read for Throw
    // alone, and backend and configure for Make alone.
    struct Outcome {
        enum Kind { Make, Null, Throw } kind = Make;
        std::string text;
        DenseFlowBackend backend = DenseFlowBackend::Metal;
        // Runs before the pool receives the device, so even the first Begin sees the configured
        // mode or retained size.
        std::function<void(FakeFlowDevice&)> configure;
    };

    // Takes the next outcome under the lock but acts on it after unlocking, so configure may call
    // back into the factory without deadlock. Calls that return null or throw are counted too,
    // which lets a test tell a failed attempt from one the back-off suppressed.
    std::unique_ptr<flow_gpu::Device> Create(int32_t) override {
        Outcome outcome;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls += 1;
            if (!script_.empty()) {
                outcome = script_.front();
                script_.pop_front();
            }
        }
        if (outcome.kind == Outcome::Null) return nullptr;
        if (outcome.kind == Outcome::Throw) throw std::runtime_error(outcome.text);
        auto device = std::make_unique<FakeFlowDevice>(log, outcome.backend, nextId_.fetch_add(1));
        if (outcome.configure) outcome.configure(*device);
        std::lock_guard<std::mutex> lock(mutex_);
        // Not owning: the pool owns the device, so an entry may be read only while its device is
        // alive. Positions follow the order of successful creations, so made[1] is the second
        // device.
        made.push_back(device.get());
        return device;
    }
    void Then(Outcome outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(outcome));
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls;
    }

    // Created with the factory and shared with its devices, so the counts stay readable after a
    // device is gone.
    std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
    std::vector<FakeFlowDevice*> made;

private:
    // Guards the script, the call count and additions to made. Tests index made directly, at
    // points where no other thread is creating devices.
    std::mutex mutex_;
    std::deque<Outcome> script_;
    int calls = 0;
    std::atomic<int> nextId_{1};
};

FakeFlowFactory::Outcome Throwing(std::string text) {
    FakeFlowFactory::Outcome outcome;
    outcome.kind = FakeFlowFactory::Outcome::Throw;
    outcome.text = std::move(text);
    return outcome;
}

// A factory that returns no device counts as a creation failure, and the pool supplies its own
// reason for it.
FakeFlowFactory::Outcome Null() {
    FakeFlowFactory::Outcome outcome;
    outcome.kind = FakeFlowFactory::Outcome::Null;
    return outcome;
}

// The kind stays Make, so configure is applied to a Metal device.
FakeFlowFactory::Outcome Making(std::function<void(FakeFlowDevice&)> configure) {
    FakeFlowFactory::Outcome outcome;
    outcome.configure = std::move(configure);
    return outcome;
}

// Every test gets a fresh device index, a fake factory and a manual clock, and leaves the pool
// released with no back-off.
class GpuFlowPool : public ::testing::Test {
protected:
    // The counter is static, so successive tests get 100, 101 and so on. Pool counts and back-off
    // entries are kept per index, and a new index starts with neither.
    void SetUp() override {
        static std::atomic<int32_t> nextIndex{100};
        index = nextIndex.fetch_add(1);
        factory = std::make_shared<FakeFlowFactory>();
        previousFactory_ = flow_gpu::InstallDeviceFactory(factory);
        ClearGpuCreationBackoff();
    }
    // Leases local to the test body are gone by now, so the release finds their devices idle and
    // destroys them. The previous factory is put back last, so that tests without this fixture
    // reach the platform's creator again.
    void TearDown() override {
        ReleaseDenseFlowAccelerator();
        ClearGpuCreationBackoff();
        flow_gpu::InstallDeviceFactory(previousFactory_);
    }
    DenseFlowOptions Options(DenseFlowBackend backend = DenseFlowBackend::Auto) const { return {backend, index}; }

    // Needs an open ScopedDenseFlowExecution on the calling thread; without one the result is null
    // with an empty reason. The scratch size is dropped here, so tests that check it call the pool
    // directly.
    std::unique_ptr<AcceleratedDenseFlow> Acquire(std::string& reason, int32_t width = 64, int32_t height = 64,
                                                  const CancelCallback& cancel = {}) {
        uint64_t scratch = 0;
        return AcquireDenseFlowAccelerator(width, height, reason, scratch, cancel);
    }

    // As a fixture member the manual clock is in place before SetUp and stays until after
    // TearDown.
    ScopedManualClock time;
    int32_t index = 0;
    std::shared_ptr<FakeFlowFactory> factory;

private:
    std::shared_ptr<flow_gpu::DeviceFactory> previousFactory_;
};

// Choosing the CPU is not a failure: the pool clears the stale reason and scratch size, counts
// nothing in the scope and never asks the factory for a device.
TEST_F(GpuFlowPool, CpuOptionsGiveNoLeaseAndNoReason) {
    std::string reason = "stale";
    uint64_t scratch = 7;
    EXPECT_EQ(AcquireDenseFlowAccelerator(64, 64, reason, scratch, {}), nullptr);  // no scope at all
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(scratch, 0u);

    ScopedDenseFlowExecution scope(Options(DenseFlowBackend::Cpu));
    reason = "stale";
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(factory->Calls(), 0);
    EXPECT_EQ(scope.waits + scope.transientFallbacks + scope.fallbacks, 0);
}

// Either side may be too small at 31 or too large at 2049. Such a request is refused before any
// device is created and is not counted as transient, since repeating it could not help.
TEST_F(GpuFlowPool, LeaseSizeLimits) {
    ScopedDenseFlowExecution scope(Options());
    const struct {
        int32_t width, height;
    } refused[] = {{31, 100}, {2049, 100}, {100, 31}, {100, 2049}, {0, 0}, {-64, 64}};
    for (const auto& c : refused) {
        std::string reason;
        uint64_t scratch = 1;
        EXPECT_EQ(AcquireDenseFlowAccelerator(c.width, c.height, reason, scratch, {}), nullptr);
        EXPECT_EQ(reason, "GPU flow scratch limit") << c.width << "x" << c.height;
        EXPECT_EQ(scratch, 0u);
    }
    EXPECT_EQ(factory->Calls(), 0);
    EXPECT_EQ(scope.transientFallbacks, 0);

    std::string reason;
    uint64_t scratch = 0;
    auto lease = AcquireDenseFlowAccelerator(2048, 2048, reason, scratch, {});
    ASSERT_NE(lease, nullptr) << reason;
    // The scratch size grows with the area: 2048 * 2048 * 120 = 503316480.
    EXPECT_EQ(scratch, 503316480u);
    EXPECT_EQ(factory->made.at(0)->begunWidth, 2048);
    EXPECT_EQ(factory->made.at(0)->begunHeight, 2048);
    EXPECT_EQ(lease->backend(), DenseFlowBackend::Metal);
}

// Reuse takes the most recently returned device. Here made[1] comes back last, so it gets the
// 100x80 request while made[0] still shows the 64 of its first lease.
TEST_F(GpuFlowPool, ReturnedDeviceIsEndedAndReusedLastInFirstOut) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    auto first = Acquire(reason);
    auto second = Acquire(reason);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first.reset();
    second.reset();  // returned last, so handed out first
    EXPECT_EQ(factory->log->ends.load(), 2);
    EXPECT_EQ(flow_gpu::InspectPool(index).idle, 2);

    auto again = Acquire(reason, 100, 80);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(factory->Calls(), 2);
    EXPECT_EQ(factory->made[1]->begunWidth, 100);
    EXPECT_EQ(factory->made[1]->begunHeight, 80);
    EXPECT_EQ(factory->made[0]->begunWidth, 64);
    const flow_gpu::PoolCounts counts = flow_gpu::InspectPool(index);
    // Created covers leased and idle devices together: 2 = 1 + 1.
    EXPECT_EQ(counts.created, 2);
    EXPECT_EQ(counts.leased, 1);
    EXPECT_EQ(counts.idle, 1);
}

// Timeline, counted from the first failure: deferred until 2 s, so the request at 1 s is refused
// without a factory call and the one at 2.5 s tries again. That attempt fails too and defers until
// 6.5 s, so 6.4 s is refused and 6.6 s succeeds.
TEST_F(GpuFlowPool, CreationBackoffDefersRetriesAndDoubles) {
    ScopedDenseFlowExecution scope(Options());
    factory->Then(Throwing("device lost"));
    factory->Then(Throwing("device lost again"));
    std::string reason;
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "device lost");
    EXPECT_EQ(flow_gpu::InspectPool(index).created, 0);

    time.clock->Advance(1s);
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "device lost (retry deferred)");
    EXPECT_EQ(factory->Calls(), 1);

    time.clock->Advance(1500ms);  // 2.5 s after the failure
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "device lost again");
    EXPECT_EQ(factory->Calls(), 2);

    time.clock->Advance(3900ms);  // the second failure defers by 4 s
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "device lost again (retry deferred)");
    EXPECT_EQ(factory->Calls(), 2);

    time.clock->Advance(200ms);
    auto lease = Acquire(reason);
    ASSERT_NE(lease, nullptr) << reason;
    EXPECT_EQ(factory->Calls(), 3);
    lease.reset();
    // Plain failures: no transient fallbacks were counted.
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_EQ(scope.waits, 0);
}

// The first lease is held on purpose: with an idle device in the pool, the next request would
// reuse it and never reach the factory. Advancing by exactly 2 s also shows that a retry is
// allowed at the moment the delay ends.
TEST_F(GpuFlowPool, SuccessfulCreationErasesTheBackoff) {
    ScopedDenseFlowExecution scope(Options());
    factory->Then(Null());
    std::string reason;
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "GPU flow unavailable in this build");
    time.clock->Advance(2s);
    auto held = Acquire(reason);
    ASSERT_NE(held, nullptr);
    // A failure after the success starts again at 2 s, not at 4 s.
    factory->Then(Throwing("broken"));
    auto second = Acquire(reason);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(reason, "broken");
    time.clock->Advance(2s);
    factory->Then(Throwing("broken"));
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "broken");  // retried after 2 s; an older entry would have deferred this by 4 s
    EXPECT_EQ(factory->Calls(), 4);
}

// The clock does not move between the two requests, so the second can reach the factory only
// because the entry was cleared.
TEST_F(GpuFlowPool, ClearingTheBackoffAllowsAnImmediateRetry) {
    ScopedDenseFlowExecution scope(Options());
    factory->Then(Throwing("device lost"));
    std::string reason;
    EXPECT_EQ(Acquire(reason), nullptr);
    ClearGpuCreationBackoff();
    auto lease = Acquire(reason);
    ASSERT_NE(lease, nullptr) << reason;
    EXPECT_EQ(factory->Calls(), 2);
}

// The pool learns the backend from the device it has created. A mismatch leaves that device idle,
// not begun, and starts no back-off, so the Metal and Auto requests that follow share it and the
// factory is called once in all.
TEST_F(GpuFlowPool, RequestedBackendMustMatchTheDevice) {
    std::string reason;
    {
        ScopedDenseFlowExecution scope(Options(DenseFlowBackend::Cuda));
        EXPECT_EQ(Acquire(reason), nullptr);
        EXPECT_EQ(reason, "Requested GPU flow backend is unavailable on this platform");
        EXPECT_EQ(scope.transientFallbacks, 0);
    }
    flow_gpu::PoolCounts counts = flow_gpu::InspectPool(index);
    EXPECT_EQ(counts.idle, 1);
    EXPECT_EQ(counts.leased, 0);
    EXPECT_EQ(factory->log->begins.load(), 0);
    for (DenseFlowBackend backend : {DenseFlowBackend::Metal, DenseFlowBackend::Auto}) {
        ScopedDenseFlowExecution scope(Options(backend));
        auto lease = Acquire(reason);
        ASSERT_NE(lease, nullptr) << DenseFlowBackendName(backend);
        EXPECT_EQ(lease->backend(), DenseFlowBackend::Metal);
    }
    EXPECT_EQ(factory->Calls(), 1);
}

// An index holds at most four devices, so a fifth request has to wait for one to come back.
TEST_F(GpuFlowPool, FifthRequestWaitsForAReturnedDevice) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    std::vector<std::unique_ptr<AcceleratedDenseFlow>> leases;
    for (int i = 0; i < 4; ++i) {
        leases.push_back(Acquire(reason));
        ASSERT_NE(leases.back(), nullptr) << reason;
    }
    std::unique_ptr<AcceleratedDenseFlow> waited;
    std::string waiterReason;
    int waiterWaits = 0;
    double waiterWaitMs = 0.0;
    std::thread waiter([&] {
        // The waiting thread opens its own scope, since that is where its options come from and
        // where its wait is recorded.
        ScopedDenseFlowExecution own(Options());
        uint64_t scratch = 0;
        waited = AcquireDenseFlowAccelerator(64, 64, waiterReason, scratch, {});
        waiterWaits = own.waits;
        waiterWaitMs = own.waitMs;
    });
    // Time may move only once the waiter is blocked; the device is then returned after the 300 ms,
    // which makes the measured wait exactly 300.
    ASSERT_TRUE(time.clock->AwaitWaits(1));
    time.clock->Advance(300ms);
    leases[2].reset();
    waiter.join();
    ASSERT_NE(waited, nullptr) << waiterReason;
    EXPECT_EQ(waiterWaits, 1);
    EXPECT_DOUBLE_EQ(waiterWaitMs, 300.0);
    EXPECT_EQ(factory->Calls(), 4);
    EXPECT_EQ(factory->made[2]->begunWidth, 64);
    EXPECT_EQ(factory->log->begins.load(), 5);  // the returned device was begun again
    EXPECT_EQ(scope.waits, 0);                  // the wait belongs to the waiter's thread
}

// With auto-advance on, waiting moves the clock by itself, so no second thread is needed. The
// timeout of 10000 ms in slices of 50 ms gives 200 clock waits, yet the scope counts them as one
// wait of the request.
TEST_F(GpuFlowPool, WaitEndsAtTheTimeoutOrOnCancellation) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    std::vector<std::unique_ptr<AcceleratedDenseFlow>> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(Acquire(reason));
    time.clock->SetAutoAdvance(true);

    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "GPU flow wait timeout");
    EXPECT_EQ(scope.waits, 1);
    EXPECT_DOUBLE_EQ(scope.waitMs, 10000.0);
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(time.clock->Waits(), 200);  // 50 ms slices

    int asked = 0;
    // Cancels when asked for the third time, which shows that the callback is polled during the
    // wait and not just once at its start.
    EXPECT_EQ(Acquire(reason, 64, 64, [&] { return ++asked == 3; }), nullptr);
    EXPECT_EQ(reason, "GPU flow wait cancelled");
    EXPECT_EQ(scope.waits, 2);
    EXPECT_EQ(scope.transientFallbacks, 1);  // a cancelled wait is not transient
    EXPECT_EQ(factory->Calls(), 4);
}

// With no other lease out, no return could free memory, so the pool gives up at once instead of
// waiting. End is still called after the failed Begin.
TEST_F(GpuFlowPool, HeadroomShortageWithNoOtherLeaseFailsTransiently) {
    ScopedDenseFlowExecution scope(Options());
    factory->Then(Making([](FakeFlowDevice& device) { device.beginMode = BeginMode::Headroom; }));
    std::string reason;
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "Insufficient GPU flow headroom");
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(factory->log->ends.load(), 1);
    const flow_gpu::PoolCounts counts = flow_gpu::InspectPool(index);
    EXPECT_EQ(counts.idle, 1);  // the device is kept: only its memory was short
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.leased, 0);
}

// The second device lacks room, but another lease is out, so its return may help and the request
// waits. The short device goes idle first and the held one is returned on top of it, so
// last-in-first-out order picks the one with room.
TEST_F(GpuFlowPool, HeadroomShortageWaitsWhileAnotherLeaseIsOut) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    auto held = Acquire(reason);
    ASSERT_NE(held, nullptr);
    factory->Then(Making([](FakeFlowDevice& device) { device.beginMode = BeginMode::Headroom; }));
    std::unique_ptr<AcceleratedDenseFlow> late;
    std::string lateReason;
    int lateWaits = 0;
    std::thread requester([&] {
        ScopedDenseFlowExecution own(Options());
        uint64_t scratch = 0;
        late = AcquireDenseFlowAccelerator(64, 64, lateReason, scratch, {});
        lateWaits = own.waits;
    });
    ASSERT_TRUE(time.clock->AwaitWaits(1));
    held.reset();  // returned last, so the waiter takes this device, which has room
    requester.join();
    ASSERT_NE(late, nullptr) << lateReason;
    EXPECT_EQ(lateWaits, 1);
    EXPECT_EQ(factory->Calls(), 2);
}

// After an ordinary Begin exception the state of the device is unknown to the pool, so it is
// destroyed and no longer counted as created. The next request makes a new one without the clock
// moving.
TEST_F(GpuFlowPool, BeginFailureDestroysTheDevice) {
    ScopedDenseFlowExecution scope(Options());
    factory->Then(Making([](FakeFlowDevice& device) { device.beginMode = BeginMode::Fails; }));
    std::string reason;
    EXPECT_EQ(Acquire(reason), nullptr);
    EXPECT_EQ(reason, "scratch allocation broke");
    EXPECT_EQ(scope.transientFallbacks, 1);
    EXPECT_EQ(factory->log->destroyed.load(), 1);
    EXPECT_EQ(flow_gpu::InspectPool(index).created, 0);
    // No back-off: a begin failure is not a creation failure.
    auto lease = Acquire(reason);
    EXPECT_NE(lease, nullptr) << reason;
}

// A release cannot take a device away from its lease. The leased one stays counted as created, and
// is destroyed on return instead of becoming idle; the next request then needs a third creation.
TEST_F(GpuFlowPool, ReleaseDestroysIdleDevicesAtOnceAndLeasedOnesOnReturn) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    auto kept = Acquire(reason);
    auto returned = Acquire(reason);
    returned.reset();
    EXPECT_EQ(factory->log->alive.load(), 2);

    ReleaseDenseFlowAccelerator();
    EXPECT_EQ(factory->log->alive.load(), 1);
    flow_gpu::PoolCounts counts = flow_gpu::InspectPool(index);
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.idle, 0);

    kept.reset();
    EXPECT_EQ(factory->log->alive.load(), 0);
    counts = flow_gpu::InspectPool(index);
    EXPECT_EQ(counts.created, 0);
    EXPECT_EQ(counts.leased, 0);
    EXPECT_EQ(counts.idle, 0);

    auto fresh = Acquire(reason);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(factory->Calls(), 3);
}

TEST_F(GpuFlowPool, ReturnedDeviceIsTrimmedWhenTheIndexRetainsTooMuch) {
    ScopedDenseFlowExecution scope(Options());
    // 200 MiB in bytes. Two such devices pass the retained limit of the index together, while one
    // alone does not.
    const auto retaining = [](FakeFlowDevice& device) { device.retained = 200ull << 20; };
    factory->Then(Making(retaining));
    factory->Then(Making(retaining));
    std::string reason;
    auto first = Acquire(reason);
    auto second = Acquire(reason);
    first.reset();  // 200 MiB alone: kept as it is
    EXPECT_EQ(factory->log->trims.load(), 0);
    second.reset();  // 400 MiB over the index
    EXPECT_EQ(factory->log->trims.load(), 1);
    EXPECT_EQ(flow_gpu::InspectPool(index).idle, 2);
}

// A lease accepts images up to the size it was acquired for, here 64x64, with the same lower limit
// of 32 per side. The refusals cover a height of 80, a height of 31, three channels, and two
// images of different sizes.
TEST_F(GpuFlowPool, LeaseChecksFlowShapesAgainstItsSize) {
    ScopedDenseFlowExecution scope(Options());
    std::string reason;
    auto lease = Acquire(reason, 64, 64);
    ASSERT_NE(lease, nullptr);
    const cv::Mat small(40, 40, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat large(80, 64, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat tiny(31, 40, CV_32FC1, cv::Scalar(0.5f));
    const cv::Mat colour(40, 40, CV_32FC3, cv::Scalar::all(0.5));
    cv::Mat seed(40, 40, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat flow, backward;
    const Status tooLarge = lease->Compute(large, large, flow, false, {});
    EXPECT_EQ(tooLarge.code, StatusCode::InvalidArgument);
    EXPECT_EQ(tooLarge.message, "Invalid GPU flow shape");
    EXPECT_EQ(lease->Compute(tiny, tiny, flow, false, {}).code, StatusCode::InvalidArgument);
    EXPECT_EQ(lease->Compute(colour, colour, flow, false, {}).code, StatusCode::InvalidArgument);
    EXPECT_EQ(lease->Compute(small, large, flow, false, {}).code, StatusCode::InvalidArgument);
    // With the flag set, the flow argument also carries the starting flow, which must have two
    // channels; this one has one. In the pair call below the forward seed is valid, so the refusal
    // comes from the backward seed.
    EXPECT_EQ(lease->Compute(small, small, seed, true, {}).code, StatusCode::InvalidArgument);
    cv::Mat goodSeed(40, 40, CV_32FC2, cv::Scalar::all(0.0));
    EXPECT_EQ(lease->ComputePair(small, small, goodSeed, seed, true, {}).code, StatusCode::InvalidArgument);
}

// Every failure is reported at the same t0, so the delay depends on the number of failures and not
// on the time between them. After 256 s, doubling would give 512 s, which is capped at 300 s. A
// first failure at index 4 starts at 2 s and leaves index 3 alone.
TEST(GpuCreationBackoffTable, DelayDoublesUpToFiveMinutesPerIndex) {
    GpuCreationBackoff backoff;
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    const int expectedSeconds[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (int seconds : expectedSeconds) {
        backoff.Fail(3, "lost", t0);
        const GpuCreationBackoff::Failure& failure = backoff.failures.at(3);
        EXPECT_EQ(failure.delay, std::chrono::seconds(seconds));
        EXPECT_EQ(failure.until, t0 + std::chrono::seconds(seconds));
        // The suffix is added to the message passed in, not to the stored one, so it does not pile
        // up over repeated failures.
        EXPECT_EQ(failure.message, "lost (retry deferred)");
    }
    backoff.Fail(4, "other", t0);
    EXPECT_EQ(backoff.failures.at(4).delay, std::chrono::seconds(2));
    EXPECT_EQ(backoff.failures.at(3).delay, std::chrono::seconds(300));
}

// No fake factory or manual clock is installed here, so the platform's creator answers and the
// second request must fall within the real 2 s delay. Clearing first matters: an entry left at
// index 0 would add the deferred suffix to the first reason.
TEST(GpuFlowPlatform, PlatformCreatorFailsAndBacksOff) {
    ReleaseDenseFlowAccelerator();
    ClearGpuCreationBackoff();
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 0});
    std::string reason;
    uint64_t scratch = 0;
    EXPECT_EQ(AcquireDenseFlowAccelerator(512, 512, reason, scratch, {}), nullptr);
    EXPECT_EQ(reason, "Metal flow requires Apple silicon");
    EXPECT_EQ(AcquireDenseFlowAccelerator(512, 512, reason, scratch, {}), nullptr);
    EXPECT_EQ(reason, "Metal flow requires Apple silicon (retry deferred)");
    EXPECT_EQ(scope.transientFallbacks, 0);
    EXPECT_EQ(flow_gpu::InspectPool(0).created, 0);
    ClearGpuCreationBackoff();
}

}  // namespace
}  // namespace velmora
