/*
 * Lends GPU flow devices to callers and takes them back through one process-wide pool.
 * AcquireDenseFlowAccelerator reads the current options, lets the pool serve a device, begins it
 * for the requested size and wraps it in a Lease. The Lease forwards its compute calls to
 * RunLeasedFlow, and its destructor ends the device and returns it with the generation and
 * poisoned flag the pool needs. When no device can be had, the caller gets null and a reason
 * instead of an exception from Begin.
 */
#include "motion/GpuFlowDevicePool.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "motion/GpuCreationBackoffInternal.h"
#include "motion/GpuDevicePoolInternal.h"
#include "motion/internal/GpuFarnebackFlow.h"
#include "motion/GpuMotionBlurInternal.h"

namespace velmora {
namespace {

using gpu_pool_internal::DeviceUse;

constexpr int32_t kSmallestSide = 32;
constexpr int32_t kLargestSide = 2048;
constexpr uint64_t kScratchBytesPerPixel = 120;
constexpr uint64_t kLargestScratchBytes = 512ull * 1024 * 1024;
constexpr int32_t kDevicesPerIndex = 4;
constexpr uint64_t kRetainedTrimBytes = 256ull * 1024 * 1024;

using FlowDevices = gpu_pool_internal::GpuDevicePool<flow_gpu::Device, flow_gpu::DeviceFactory>;

// Built on first use, and concurrent first callers wait for that to finish. The settings are
// matched by position, so the order of the messages matters.
FlowDevices& Devices() {
    static FlowDevices devices(gpu_pool_internal::PoolSettings<flow_gpu::Device>{
        kDevicesPerIndex,
        &flow_gpu::CreatePlatformDevice,
        "GPU flow unavailable in this build",
        "GPU flow device creation failed",
        "Requested GPU flow backend is unavailable on this platform",
        "GPU flow wait cancelled",
        "GPU flow wait timeout",
        "GPU flow failed",
    });
    return devices;
}

// Used in a destructor and in catch handlers, where an exception from End would terminate the
// process or replace the outcome being reported.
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
        // Must come before the move below, which gives the device away.
        EndQuietly(*device);
        // The device frees its retained memory when the index's devices keep too much between
        // leases; a device that cannot report or trim its memory is not pooled again.
        Devices().GiveBack(deviceIndex, generation, std::move(device), poisoned,
                           [](flow_gpu::Device& returned, const std::vector<std::unique_ptr<flow_gpu::Device>>& idle) {
                               // Adds the returning device to the idle ones but trims only the
                               // returning one. With 100 MiB here and 180 MiB idle, the total of
                               // 280 MiB exceeds 256 MiB and this device is trimmed.
                               uint64_t retained = returned.RetainedBytes();
                               for (const auto& other : idle) retained += other->RetainedBytes();
                               if (retained > kRetainedTrimBytes) returned.TrimRetained();
                           });
    }

    DenseFlowBackend backend() const override { return device->backend(); }

    Status Compute(const cv::Mat& first, const cv::Mat& second, cv::Mat& flow, bool useInitialFlow,
                   const CancelCallback& cancel) override {
        // Only fills the parameter: with pair false, RunLeasedFlow neither checks nor writes the
        // backward flow.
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
    // The size the device was begun with, which is the upper bound for images passed to the
    // compute calls.
    int32_t width;
    int32_t height;
    // Stays true for the rest of the lease once a compute call has caught an exception, even if a
    // later call succeeds.
    bool poisoned = false;
};

// Returns 0 for a side outside 32 to 2048, which the caller treats as a refusal. 1920 x 1080 gives
// 248,832,000 bytes; the largest size, 2048 x 2048, gives 503,316,480, still under the 536,870,912
// limit.
uint64_t LeaseScratchBytes(int32_t width, int32_t height) {
    if (width < kSmallestSide || width > kLargestSide || height < kSmallestSide || height > kLargestSide) return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kScratchBytesPerPixel;
}

}  // namespace

namespace flow_gpu {

std::shared_ptr<DeviceFactory> InstallDeviceFactory(std::shared_ptr<DeviceFactory> factory) {
    return Devices().InstallFactory(std::move(factory));
}

PoolCounts InspectPool(int32_t deviceIndex) { return Devices().Inspect<PoolCounts>(deviceIndex); }

}  // namespace flow_gpu

std::unique_ptr<AcceleratedDenseFlow> AcquireDenseFlowAccelerator(int32_t width, int32_t height, std::string& reason,
                                                                  uint64_t& scratchBytes,
                                                                  const CancelCallback& cancel) {
    reason.clear();
    scratchBytes = 0;
    const DenseFlowOptions options = CurrentDenseFlowOptions();
    // Leaves the reason empty, which tells the caller that the CPU was chosen and nothing failed.
    if (options.backend == DenseFlowBackend::Cpu) return nullptr;

    const uint64_t scratch = LeaseScratchBytes(width, height);
    const int32_t index = options.gpuDevice;
    std::unique_ptr<AcceleratedDenseFlow> lease;
    const gpu_pool_internal::Outcome outcome = Devices().Serve(
        options, cancel,
        [&] {
            if (scratch == 0 || scratch > kLargestScratchBytes) throw std::runtime_error("GPU flow scratch limit");
        },
        [&](std::unique_ptr<flow_gpu::Device>& device, uint64_t generation, std::string& text) {
            try {
                device->Begin(width, height);
            } catch (const flow_gpu::HeadroomError&) {
                // Begin may have stopped halfway, so End runs on each failure path. The device
                // itself stays with the pool's reference.
                EndQuietly(*device);
                text = "Insufficient GPU flow headroom";
                return DeviceUse::Busy;
            } catch (const std::exception& error) {
                EndQuietly(*device);
                text = error.what();
                return DeviceUse::Failed;
            } catch (...) {
                EndQuietly(*device);
                text = "GPU flow device failed to begin";
                return DeviceUse::Failed;
            }
            // Ownership passes to the lease here, and Kept tells the pool so. The generation is
            // stored for the return.
            lease = std::make_unique<Lease>(std::move(device), index, generation, width, height);
            return DeviceUse::Kept;
        });

    // Recorded whether or not a device was obtained; an error while recording is dropped so that
    // it cannot cost the caller a lease already made.
    if (outcome.waitMs) {
        try {
            RecordGpuSlotWait(*outcome.waitMs);
        } catch (...) {
        }
    }
    if (outcome.succeeded) {
        scratchBytes = scratch;
        return lease;
    }
    reason = outcome.failure;
    // Counts only failures the pool marks as transient, not every fallback to the CPU.
    if (outcome.transient) RecordGpuTransientFallback();
    return nullptr;
}

void ReleaseDenseFlowAccelerator() noexcept {
    // Devices() holds flow devices only, so the motion-blur side needs its own call, here and in
    // ClearGpuCreationBackoff.
    Devices().ReleaseAll();
    motion_blur_gpu::Release();
}

void ClearGpuCreationBackoff() noexcept {
    Devices().ClearBackoff();
    motion_blur_gpu::ClearCreationBackoff();
}

}  // namespace velmora
