#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "motion/DenseFlowExecution.h"

namespace velmora::motion_blur_gpu {

// The parameter block of the blur pass, handed byte for byte to the GPU.
struct Params {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t samples = 0;
    float scale = 0.0f;
};
static_assert(sizeof(Params) == 20, "the GPU motion blur parameter block is 20 bytes");

// The request cannot be admitted now but may be once other requests have returned their devices.
class AdmissionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A GPU motion-blur device; used by one Run at a time.
class Device {
public:
    virtual ~Device() = default;
    virtual DenseFlowBackend backend() const = 0;
    // Runs the whole blur into the preallocated output, or throws (AdmissionError: try again later;
    // anything else: the device failed).
    virtual void Blur(const cv::Mat& image, const cv::Mat& velocity, const Params& params, cv::Mat& output) = 0;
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

struct PoolCounts {
    int32_t created = 0;
    int32_t leased = 0;
    int32_t idle = 0;
};
PoolCounts InspectPool(int32_t deviceIndex);

struct RunTelemetry {
    int32_t waits = 0;       // 1 when the request had to wait for a device
    double waitMs = 0.0;     // that wait
    bool transient = false;  // the failure is expected to pass
};

// Blurs a continuous float image (1 to 4 channels) along a CV_32FC2 velocity scaled by `scale` with
// up to `samples` samples per pixel on a pooled GPU device, following the thread's dense-flow
// options. True when `output` holds the GPU result; false with `reason` set otherwise, and the
// caller blurs on the CPU. `output` is written only on success.
bool Run(const cv::Mat& image, const cv::Mat& velocity, float scale, int32_t samples, cv::Mat& output,
         std::string& reason, RunTelemetry* telemetry = nullptr, const CancelCallback& cancel = {});

// Destroys every idle motion-blur device and makes devices in use be destroyed when returned.
void Release() noexcept;

// Forgets every motion-blur device creation failure.
void ClearCreationBackoff() noexcept;

}  // namespace velmora::motion_blur_gpu
