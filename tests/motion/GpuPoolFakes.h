#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/GpuCreationBackoffInternal.h"
#include "motion/GpuFlowDevicePool.h"
#include "tests/common/Eventually.h"

namespace velmora::pool_fakes {

// A pool clock the test moves by hand. In auto-advance mode a wait jumps the clock to the wait's end
// at once (for single-threaded timeouts); otherwise a wait really sleeps a short while on the pool's
// condition variable, so another thread's return wakes it, while the clock stands still.
class ManualPoolClock final : public GpuPoolClock {
public:
    std::chrono::steady_clock::time_point Now() override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
    }
    void WaitUntil(std::condition_variable& released, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point until) override {
        waits_.fetch_add(1);
        if (autoAdvance_.load()) {
            const auto target = until.time_since_epoch().count();
            auto current = nanos_.load();
            while (current < target && !nanos_.compare_exchange_weak(current, target)) {
            }
            return;
        }
        released.wait_for(lock, std::chrono::milliseconds(2));
    }
    void Advance(std::chrono::nanoseconds step) { nanos_.fetch_add(step.count()); }
    void SetAutoAdvance(bool on) { autoAdvance_.store(on); }
    int Waits() const { return waits_.load(); }
    // Blocks the calling (test) thread until some request has waited at least `count` times; false
    // when none did within the time limit.
    [[nodiscard]] bool AwaitWaits(int count) const {
        return test_support::Eventually([this, count] { return waits_.load() >= count; });
    }

private:
    std::atomic<int64_t> nanos_{int64_t{1'000'000'000'000}};
    std::atomic<bool> autoAdvance_{false};
    std::atomic<int> waits_{0};
};

// Installs a manual clock for the life of the object.
class ScopedManualClock {
public:
    ScopedManualClock() : clock(std::make_shared<ManualPoolClock>()), previous_(InstallGpuPoolClock(clock)) {}
    ~ScopedManualClock() { InstallGpuPoolClock(previous_); }
    std::shared_ptr<ManualPoolClock> clock;

private:
    std::shared_ptr<GpuPoolClock> previous_;
};

// A gate that fake devices block on until the test opens it.
class Gate {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ += 1;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void AwaitInside(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return inside_ >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

// A GPU flow device that computes nothing (downloads give zeros) and counts the devices alive; it
// reports the Metal backend. With a synchronisation failure text every Synchronize throws it, as a
// device that was lost does.
class CountedFlowDevice final : public flow_gpu::Device {
public:
    explicit CountedFlowDevice(std::atomic<int>& alive, std::string synchronizeFailure = {})
        : alive_(alive), synchronizeFailure_(std::move(synchronizeFailure)) {
        alive_ += 1;
    }
    ~CountedFlowDevice() override { alive_ -= 1; }
    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }
    void Begin(int32_t, int32_t) override {}
    void End() override {}
    void Upload(int32_t, const cv::Mat&) override { Synchronize(); }
    void Download(int32_t, cv::Mat& matrix) override {
        Synchronize();
        matrix.setTo(cv::Scalar::all(0.0));
    }
    void Run(flow_gpu::Kernel, int32_t, int32_t, int32_t, int32_t, const flow_gpu::Params&) override {}
    void Swap(int32_t, int32_t) override {}
    void Synchronize() override {
        if (!synchronizeFailure_.empty()) throw std::runtime_error(synchronizeFailure_);
    }
    uint64_t RetainedBytes() const override { return 0; }
    void TrimRetained() override {}

private:
    std::atomic<int>& alive_;
    std::string synchronizeFailure_;
};

// Makes CountedFlowDevices, counting the devices created and alive.
class CountedFlowFactory final : public flow_gpu::DeviceFactory {
public:
    std::unique_ptr<flow_gpu::Device> Create(int32_t) override {
        created += 1;
        return std::make_unique<CountedFlowDevice>(alive, synchronizeFailure);
    }
    std::atomic<int> alive{0};
    std::atomic<int> created{0};
    std::string synchronizeFailure;  // set before the first device is made
};

// Empties the GPU flow pool and its creation back-off around each test, and has the pool create its
// devices through a fresh factory meanwhile.
template <class Factory>
class FlowFactoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseDenseFlowAccelerator();
        ClearGpuCreationBackoff();
        previous_ = flow_gpu::InstallDeviceFactory(factory_);
    }
    void TearDown() override {
        flow_gpu::InstallDeviceFactory(previous_);
        ReleaseDenseFlowAccelerator();
        ClearGpuCreationBackoff();
    }
    std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();

private:
    std::shared_ptr<flow_gpu::DeviceFactory> previous_;
};

using CountedFlowPoolTest = FlowFactoryPoolTest<CountedFlowFactory>;

}  // namespace velmora::pool_fakes
