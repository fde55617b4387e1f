#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "motion/DenseFlowExecution.h"

namespace velmora {
namespace flow_gpu {

// The compute passes of the GPU flow; a device keeps one pipeline per value.
enum class Kernel : int32_t {
    PolyExpandFirst = 0,
    PolyExpandSecond = 1,
    UpdateMatrices = 2,
    BlurMatrices = 3,
    UpdateFlow = 4,
    UpsampleFlow = 5,
};

// The parameter block of every pass. It reaches the GPU byte for byte, so its layout is fixed.
struct Params {
    int32_t width = 0;
    int32_t height = 0;
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    int32_t reserved0 = 0;
    int32_t radius = 0;
    int32_t pass = 0;
    int32_t reserved1 = 0;
    float scaleX = 0.0f;
    float scaleY = 0.0f;
    float ig11 = 0.0f;
    float ig03 = 0.0f;
    float ig33 = 0.0f;
    float ig55 = 0.0f;
    float weights[16] = {};
};
static_assert(sizeof(Params) == 120, "the GPU flow parameter block is 120 bytes");

// The device has not enough free memory at the moment; another lease returning may free some.
class HeadroomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A GPU flow device. It keeps its pipelines for its whole life and its scratch buffers from Begin to
// End. A device is used by one lease at a time.
class Device {
public:
    virtual ~Device() = default;
    virtual DenseFlowBackend backend() const = 0;
    // Prepares scratch buffers for images up to width x height; throws HeadroomError when memory is
    // short, another exception on other failures.
    virtual void Begin(int32_t width, int32_t height) = 0;
    // Waits for pending work and frees the scratch buffers; never throws.
    virtual void End() = 0;
    virtual void Upload(int32_t slot, const cv::Mat& matrix) = 0;
    virtual void Download(int32_t slot, cv::Mat& matrix) = 0;
    virtual void Run(Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d, const Params& params) = 0;
    virtual void Swap(int32_t a, int32_t b) = 0;
    virtual void Synchronize() = 0;
    // Device memory kept between leases, and its release.
    virtual uint64_t RetainedBytes() const = 0;
    virtual void TrimRetained() = 0;
};

// Creates the platform's device for a GPU index; may return null or throw.
std::unique_ptr<Device> CreatePlatformDevice(int32_t deviceIndex);

// Where the pool gets its devices from. Without an installed factory it calls CreatePlatformDevice.
class DeviceFactory {
public:
    virtual ~DeviceFactory() = default;
    virtual std::unique_ptr<Device> Create(int32_t deviceIndex) = 0;
};

// Replaces the pool's device factory (null restores the platform's); returns the previous one.
std::shared_ptr<DeviceFactory> InstallDeviceFactory(std::shared_ptr<DeviceFactory> factory);

// Counts of one index's pool, read under the pool's lock.
struct PoolCounts {
    int32_t created = 0;  // devices alive, idle or leased, including one being created
    int32_t leased = 0;   // devices out on lease or being created
    int32_t idle = 0;
};
PoolCounts InspectPool(int32_t deviceIndex);

}  // namespace flow_gpu

// A leased GPU flow device. Destroying the lease ends the device's use and returns it to its pool.
class AcceleratedDenseFlow {
public:
    virtual ~AcceleratedDenseFlow() = default;
    virtual DenseFlowBackend backend() const = 0;
    virtual Status Compute(const cv::Mat& first, const cv::Mat& second, cv::Mat& flow, bool useInitialFlow,
                           const CancelCallback& cancel) = 0;
    virtual Status ComputePair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                               bool useInitialFlow, const CancelCallback& cancel) = 0;
};

// Leases a GPU flow device begun for width x height images, following the thread's dense-flow
// options. Null with `reason` set tells the caller to use the CPU; the reason is empty when the
// options ask for the CPU. `scratchBytes` receives the lease's scratch size.
std::unique_ptr<AcceleratedDenseFlow> AcquireDenseFlowAccelerator(int32_t width, int32_t height, std::string& reason,
                                                                  uint64_t& scratchBytes,
                                                                  const CancelCallback& cancel = {});

// Destroys every idle GPU flow device and makes leased ones be destroyed when they come back; then
// does the same for the GPU motion-blur devices.
void ReleaseDenseFlowAccelerator() noexcept;

// Forgets every GPU flow and motion-blur device creation failure.
void ClearGpuCreationBackoff() noexcept;

}  // namespace velmora
