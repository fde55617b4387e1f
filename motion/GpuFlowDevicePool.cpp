#include "motion/GpuFlowDevicePool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "motion/GpuCreationBackoff.h"
#include "motion/GpuFarnebackFlow.h"
#include "motion/GpuMotionBlur.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kSmallestSide = 32;
constexpr int32_t kLargestSide = 2048;
constexpr uint64_t kScratchBytesPerPixel = 120;
constexpr uint64_t kLargestScratchBytes = 512ull * 1024 * 1024;
constexpr int32_t kDevicesPerIndex = 4;
constexpr std::chrono::seconds kLongestWait{10};
constexpr std::chrono::milliseconds kWaitSlice{50};
constexpr uint64_t kRetainedTrimBytes = 256ull * 1024 * 1024;

// A failure that is expected to pass (a wait timeout, missing headroom, a device that failed to
// begin); counted among the transient fallbacks of the flow statistics.
class TransientFallback : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IndexPool {
    std::vector<std::unique_ptr<flow_gpu::Device>> idle;  // a stack: the last returned goes out first
    int32_t created = 0;
    int32_t leased = 0;
};

struct FlowDevices {
    std::mutex mutex;
    std::condition_variable released;
    std::map<int32_t, IndexPool> pools;
    uint64_t generation = 0;
    GpuCreationBackoff backoff;
    std::shared_ptr<flow_gpu::DeviceFactory> factory;
};

FlowDevices& Devices() {
    static FlowDevices devices;
    return devices;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void EndQuietly(flow_gpu::Device& device) noexcept {
    try {
        device.End();
    } catch (...) {
    }
}

class Lease final : public AcceleratedDenseFlow {
public:
    Lease(std::unique_ptr<flow_gpu::Device> leased, int32_t index, uint64_t takenGeneration, int32_t beganWidth,
          int32_t beganHeight)
        : device(std::move(leased)),
          deviceIndex(index),
          generation(takenGeneration),
          width(beganWidth),
          height(beganHeight) {}

    ~Lease() override {
        EndQuietly(*device);
        FlowDevices& pool = Devices();
        std::unique_ptr<flow_gpu::Device> doomed;
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            IndexPool& entry = pool.pools[deviceIndex];
            entry.leased -= 1;
            if (poisoned || generation != pool.generation) {
                doomed = std::move(device);
                entry.created -= 1;
            } else {
                try {
                    uint64_t retained = device->RetainedBytes();
                    for (const auto& idle : entry.idle) retained += idle->RetainedBytes();
                    if (retained > kRetainedTrimBytes) device->TrimRetained();
                    entry.idle.push_back(std::move(device));
                } catch (...) {
                    // A device that cannot report or trim its memory is not pooled again.
                    if (device) {
                        doomed = std::move(device);
                        entry.created -= 1;
                    }
                }
            }
        }
        pool.released.notify_all();
        doomed.reset();
    }

    DenseFlowBackend backend() const override { return device->backend(); }

    Status Compute(const cv::Mat& first, const cv::Mat& second, cv::Mat& flow, bool useInitialFlow,
                   const CancelCallback& cancel) override {
        cv::Mat unusedBackward;
        return flow_gpu::RunLeasedFlow(*device, width, height, first, second, flow, unusedBackward, useInitialFlow,
                                       false, cancel, poisoned);
    }

    Status ComputePair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                       bool useInitialFlow, const CancelCallback& cancel) override {
        return flow_gpu::RunLeasedFlow(*device, width, height, first, second, forward, backward, useInitialFlow, true,
                                       cancel, poisoned);
    }

private:
    std::unique_ptr<flow_gpu::Device> device;
    int32_t deviceIndex;
    uint64_t generation;
    int32_t width;
    int32_t height;
    bool poisoned = false;
};

uint64_t LeaseScratchBytes(int32_t width, int32_t height) {
    if (width < kSmallestSide || width > kLargestSide || height < kSmallestSide || height > kLargestSide) return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kScratchBytesPerPixel;
}

}  // namespace

namespace flow_gpu {

std::shared_ptr<DeviceFactory> InstallDeviceFactory(std::shared_ptr<DeviceFactory> factory) {
    FlowDevices& pool = Devices();
    std::lock_guard<std::mutex> lock(pool.mutex);
    std::swap(pool.factory, factory);
    return factory;
}

PoolCounts InspectPool(int32_t deviceIndex) {
    FlowDevices& pool = Devices();
    std::lock_guard<std::mutex> lock(pool.mutex);
    PoolCounts counts;
    const auto found = pool.pools.find(deviceIndex);
    if (found == pool.pools.end()) return counts;
    counts.created = found->second.created;
    counts.leased = found->second.leased;
    counts.idle = static_cast<int32_t>(found->second.idle.size());
    return counts;
}

}  // namespace flow_gpu

std::unique_ptr<AcceleratedDenseFlow> AcquireDenseFlowAccelerator(int32_t width, int32_t height, std::string& reason,
                                                                  uint64_t& scratchBytes,
                                                                  const CancelCallback& cancel) {
    reason.clear();
    scratchBytes = 0;
    const DenseFlowOptions options = CurrentDenseFlowOptions();
    if (options.backend == DenseFlowBackend::Cpu) return nullptr;

    std::shared_ptr<GpuPoolClock> clock;
    Clock::time_point start{};
    bool waited = false;
    const auto recordWait = [&]() noexcept {
        if (!waited || !clock) return;
        try {
            RecordGpuSlotWait(Milliseconds(clock->Now() - start));
        } catch (...) {
        }
    };

    try {
        clock = CurrentGpuPoolClock();
        start = clock->Now();
        const uint64_t scratch = LeaseScratchBytes(width, height);
        if (scratch == 0 || scratch > kLargestScratchBytes) throw std::runtime_error("GPU flow scratch limit");

        FlowDevices& pool = Devices();
        const Clock::time_point deadline = start + kLongestWait;
        const int32_t index = options.gpuDevice;
        std::unique_lock<std::mutex> lock(pool.mutex);
        for (;;) {
            // Map entries stay where they are, so the reference survives unlocking.
            IndexPool& entry = pool.pools[index];
            const uint64_t generation = pool.generation;
            std::unique_ptr<flow_gpu::Device> device;
            if (!entry.idle.empty()) {
                device = std::move(entry.idle.back());
                entry.idle.pop_back();
                entry.leased += 1;
            } else if (entry.created < kDevicesPerIndex) {
                const auto failure = pool.backoff.failures.find(index);
                if (failure != pool.backoff.failures.end() && failure->second.until > clock->Now())
                    throw std::runtime_error(failure->second.message);
                entry.created += 1;
                entry.leased += 1;
                const std::shared_ptr<flow_gpu::DeviceFactory> factory = pool.factory;
                lock.unlock();
                std::string failureText;
                try {
                    device = factory ? factory->Create(index) : flow_gpu::CreatePlatformDevice(index);
                    if (!device) failureText = "GPU flow unavailable in this build";
                } catch (const std::exception& error) {
                    failureText = error.what();
                } catch (...) {
                    failureText = "GPU flow device creation failed";
                }
                lock.lock();
                if (!device) {
                    entry.created -= 1;
                    entry.leased -= 1;
                    pool.backoff.Fail(index, failureText, clock->Now());
                    lock.unlock();
                    pool.released.notify_all();
                    throw std::runtime_error(failureText);
                }
                pool.backoff.failures.erase(index);
            }

            if (device) {
                if (options.backend != DenseFlowBackend::Auto && device->backend() != options.backend) {
                    entry.leased -= 1;
                    std::unique_ptr<flow_gpu::Device> doomed;
                    if (generation == pool.generation) {
                        entry.idle.push_back(std::move(device));
                    } else {
                        doomed = std::move(device);
                        entry.created -= 1;
                    }
                    lock.unlock();
                    pool.released.notify_all();
                    doomed.reset();
                    throw std::runtime_error("Requested GPU flow backend is unavailable on this platform");
                }
                lock.unlock();
                bool headroomShort = false;
                try {
                    device->Begin(width, height);
                } catch (const flow_gpu::HeadroomError&) {
                    headroomShort = true;
                } catch (const std::exception& error) {
                    EndQuietly(*device);
                    lock.lock();
                    entry.created -= 1;
                    entry.leased -= 1;
                    lock.unlock();
                    pool.released.notify_all();
                    device.reset();
                    throw TransientFallback(error.what());
                } catch (...) {
                    EndQuietly(*device);
                    lock.lock();
                    entry.created -= 1;
                    entry.leased -= 1;
                    lock.unlock();
                    pool.released.notify_all();
                    device.reset();
                    throw TransientFallback("GPU flow device failed to begin");
                }
                if (!headroomShort) {
                    recordWait();
                    scratchBytes = scratch;
                    return std::make_unique<Lease>(std::move(device), index, generation, width, height);
                }
                EndQuietly(*device);
                std::unique_ptr<flow_gpu::Device> doomed;
                lock.lock();
                entry.leased -= 1;
                if (generation == pool.generation) {
                    entry.idle.push_back(std::move(device));
                } else {
                    doomed = std::move(device);
                    entry.created -= 1;
                }
                const bool othersLeased = entry.leased > 0;
                lock.unlock();
                pool.released.notify_all();
                doomed.reset();
                // With no other lease out, nothing will come back to free memory.
                if (!othersLeased) throw TransientFallback("Insufficient GPU flow headroom");
                lock.lock();
            }

            waited = true;
            lock.unlock();
            const bool cancelled = CancelRequested(cancel);
            lock.lock();
            if (cancelled) throw std::runtime_error("GPU flow wait cancelled");
            const Clock::time_point now = clock->Now();
            if (now >= deadline) throw TransientFallback("GPU flow wait timeout");
            clock->WaitUntil(pool.released, lock, std::min(deadline, now + kWaitSlice));
        }
    } catch (const TransientFallback& failure) {
        recordWait();
        reason = failure.what();
        RecordGpuTransientFallback();
    } catch (const std::exception& failure) {
        recordWait();
        reason = failure.what();
    } catch (...) {
        recordWait();
        reason = "GPU flow failed";
    }
    return nullptr;
}

void ReleaseDenseFlowAccelerator() noexcept {
    std::vector<std::unique_ptr<flow_gpu::Device>> doomed;
    try {
        FlowDevices& pool = Devices();
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.generation += 1;
            for (auto& [index, entry] : pool.pools) {
                (void)index;
                while (!entry.idle.empty()) {
                    doomed.push_back(std::move(entry.idle.back()));
                    entry.idle.pop_back();
                    entry.created -= 1;
                }
            }
        }
        pool.released.notify_all();
    } catch (...) {
        // whatever was collected is still destroyed below
    }
    doomed.clear();
    motion_blur_gpu::Release();
}

void ClearGpuCreationBackoff() noexcept {
    try {
        FlowDevices& pool = Devices();
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.backoff.failures.clear();
    } catch (...) {
    }
    motion_blur_gpu::ClearCreationBackoff();
}

}  // namespace velmora
