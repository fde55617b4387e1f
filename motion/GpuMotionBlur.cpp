/*
 * Runs one motion-blur request on a device borrowed from a process-wide pool and reports failure
 * in a form that lets the caller fall back to the CPU. Run checks the request before it asks for a
 * device, then hands the pool two callbacks: one fills the parameter block and allocates the
 * result, the other blurs on the device and classifies what happened. The remaining public
 * functions act on that same pool, so their effect is shared by all threads.
 */
#include "motion/GpuMotionBlurInternal.h"

#include <cmath>
#include <exception>
#include <utility>

#include "motion/GpuDevicePoolInternal.h"

namespace velmora::motion_blur_gpu {
namespace {

using gpu_pool_internal::DeviceUse;

constexpr int32_t kDevicesPerIndex = 2;
constexpr int kLargestSide = 65536;
constexpr uint64_t kLargestFloats = 268435456;  // image, velocity and output together: 1 GiB

using BlurDevices = gpu_pool_internal::GpuDevicePool<Device, DeviceFactory>;

// Built on first use, which the language makes thread-safe, and shared by every function below
// that needs the pool.
BlurDevices& Devices() {
    static BlurDevices devices(gpu_pool_internal::PoolSettings<Device>{
        kDevicesPerIndex,
        &CreatePlatformDevice,
        "GPU motion blur unavailable in this build",
        "GPU motion blur failed",
        "Requested GPU motion blur backend is unavailable on this platform",
        "GPU motion blur wait cancelled",
        "GPU motion blur wait timeout",
        "GPU motion blur failed",
    });
    return devices;
}

bool ValidRequest(const cv::Mat& image, const cv::Mat& velocity, float scale, int32_t samples) {
    if (image.empty() || image.dims != 2 || !image.isContinuous() || image.depth() != CV_32F) return false;
    if (image.channels() < 1 || image.channels() > 4) return false;
    if (velocity.dims != 2 || !velocity.isContinuous() || velocity.type() != CV_32FC2) return false;
    if (velocity.rows != image.rows || velocity.cols != image.cols) return false;
    if (!std::isfinite(scale) || !(scale > 0.0f) || scale > 1.0f) return false;
    // A minimum of 2 also means that the later cast to uint32_t never sees a negative count.
    return samples >= 2;
}

bool WithinSizeLimit(const cv::Mat& image) {
    if (image.rows > kLargestSide || image.cols > kLargestSide) return false;
    // Image and output take one float per channel each and velocity takes two, so 3 channels cost
    // 8 floats per pixel: 8192 x 4096 lands exactly on the limit and passes. With the sides
    // already bounded, the 64-bit product cannot overflow.
    const uint64_t floats = (2ull * static_cast<uint64_t>(image.channels()) + 2ull) *
                            static_cast<uint64_t>(image.rows) * static_cast<uint64_t>(image.cols);
    return floats <= kLargestFloats;
}

}  // namespace

std::shared_ptr<DeviceFactory> InstallDeviceFactory(std::shared_ptr<DeviceFactory> factory) {
    return Devices().InstallFactory(std::move(factory));
}

PoolCounts InspectPool(int32_t deviceIndex) { return Devices().Inspect<PoolCounts>(deviceIndex); }

bool Run(const cv::Mat& image, const cv::Mat& velocity, float scale, int32_t samples, cv::Mat& output,
         std::string& reason, RunTelemetry* telemetry, const CancelCallback& cancel) {
    // Both reports are reset before the first return, so a refused request shows nothing left from
    // an earlier call.
    reason.clear();
    if (telemetry != nullptr) *telemetry = RunTelemetry{};
    const DenseFlowOptions options = CurrentDenseFlowOptions();
    if (options.backend == DenseFlowBackend::Cpu) {
        reason = "GPU motion blur disabled";
        return false;
    }
    if (!ValidRequest(image, velocity, scale, samples)) {
        reason = "Invalid GPU motion blur inputs";
        return false;
    }
    if (!WithinSizeLimit(image)) {
        reason = "GPU motion blur size limit";
        return false;
    }

    Params params;
    // The device blurs into a local image so that output stays untouched unless the request
    // succeeds.
    cv::Mat result;
    const gpu_pool_internal::Outcome outcome = Devices().Serve(
        options, cancel,
        [&] {
            params.width = static_cast<uint32_t>(image.cols);
            params.height = static_cast<uint32_t>(image.rows);
            params.channels = static_cast<uint32_t>(image.channels());
            params.samples = static_cast<uint32_t>(samples);
            params.scale = scale;
            result.create(image.rows, image.cols, image.type());
        },
        [&](std::unique_ptr<Device>& device, uint64_t, std::string& text) {
            try {
                device->Blur(image, velocity, params, result);
                // NaN or infinity in the result counts as a device failure even though Blur
                // returned normally.
                if (!cv::checkRange(result)) {
                    text = "Nonfinite GPU motion blur";
                    return DeviceUse::Failed;
                }
            } catch (const AdmissionError& error) {
                text = error.what();
                reason = text;
                return DeviceUse::Busy;
            } catch (const std::exception& error) {
                text = error.what();
                return DeviceUse::Failed;
            } catch (...) {
                return DeviceUse::Failed;
            }
            return DeviceUse::Finished;
        });

    if (outcome.waited && telemetry != nullptr) {
        telemetry->waits = 1;
        if (outcome.waitMs) telemetry->waitMs = *outcome.waitMs;
    }
    if (outcome.succeeded) {
        // Hands over the image header; no pixels are copied.
        output = std::move(result);
        return true;
    }
    // The generic text covers an outcome without a message, so the caller still gets a reason.
    reason = !outcome.failure.empty() ? outcome.failure : "GPU motion blur failed";
    if (outcome.transient && telemetry != nullptr) telemetry->transient = true;
    return false;
}

void Release() noexcept { Devices().ReleaseAll(); }

void ClearCreationBackoff() noexcept { Devices().ClearBackoff(); }

}  // namespace velmora::motion_blur_gpu
