#include "motion/GpuMotionBlur.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "motion/GpuCreationBackoff.h"

namespace velmora::motion_blur_gpu {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kDevicesPerIndex = 2;
constexpr int kLargestSide = 65536;
constexpr uint64_t kLargestFloats = 268435456;  // image, velocity and output together: 1 GiB
constexpr std::chrono::seconds kLongestWait{10};
constexpr std::chrono::milliseconds kWaitSlice{50};

// A failure that is expected to pass; reported through the telemetry's transient flag.
class TransientFallback : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IndexPool {
    std::vector<std::unique_ptr<Device>> idle;  // a stack: the last returned goes out first
    int32_t created = 0;
    int32_t leased = 0;
};

struct BlurDevices {
    std::mutex mutex;
    std::condition_variable released;
    std::map<int32_t, IndexPool> pools;
    uint64_t generation = 0;
    GpuCreationBackoff backoff;
    std::shared_ptr<DeviceFactory> factory;
};

BlurDevices& Devices() {
    static BlurDevices devices;
    return devices;
}

bool ValidRequest(const cv::Mat& image, const cv::Mat& velocity, float scale, int32_t samples) {
    if (image.empty() || image.dims != 2 || !image.isContinuous() || image.depth() != CV_32F) return false;
    if (image.channels() < 1 || image.channels() > 4) return false;
    if (velocity.dims != 2 || !velocity.isContinuous() || velocity.type() != CV_32FC2) return false;
    if (velocity.rows != image.rows || velocity.cols != image.cols) return false;
    if (!std::isfinite(scale) || !(scale > 0.0f) || scale > 1.0f) return false;
    return samples >= 2;
}

bool WithinSizeLimit(const cv::Mat& image) {
    if (image.rows > kLargestSide || image.cols > kLargestSide) return false;
    const uint64_t floats = (2ull * static_cast<uint64_t>(image.channels()) + 2ull) *
                            static_cast<uint64_t>(image.rows) * static_cast<uint64_t>(image.cols);
    return floats <= kLargestFloats;
}

}  // namespace

std::shared_ptr<DeviceFactory> InstallDeviceFactory(std::shared_ptr<DeviceFactory> factory) {
    BlurDevices& pool = Devices();
    std::lock_guard<std::mutex> lock(pool.mutex);
    std::swap(pool.factory, factory);
    return factory;
}

PoolCounts InspectPool(int32_t deviceIndex) {
    BlurDevices& pool = Devices();
    std::lock_guard<std::mutex> lock(pool.mutex);
    PoolCounts counts;
    const auto found = pool.pools.find(deviceIndex);
    if (found == pool.pools.end()) return counts;
    counts.created = found->second.created;
    counts.leased = found->second.leased;
    counts.idle = static_cast<int32_t>(found->second.idle.size());
    return counts;
}

bool Run(const cv::Mat& image, const cv::Mat& velocity, float scale, int32_t samples, cv::Mat& output,
         std::string& reason, RunTelemetry* telemetry, const CancelCallback& cancel) {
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

    std::shared_ptr<GpuPoolClock> clock;
    Clock::time_point start{};
    bool waited = false;
    const auto recordWait = [&]() noexcept {
        if (!waited || telemetry == nullptr || !clock) return;
        try {
            telemetry->waits = 1;
            telemetry->waitMs = std::chrono::duration<double, std::milli>(clock->Now() - start).count();
        } catch (...) {
        }
    };
    const auto fail = [&](const char* text, bool transient) {
        recordWait();
        reason = (text != nullptr && text[0] != '\0') ? text : "GPU motion blur failed";
        if (transient && telemetry != nullptr) telemetry->transient = true;
        return false;
    };

    try {
        clock = CurrentGpuPoolClock();
        start = clock->Now();
        const Clock::time_point deadline = start + kLongestWait;
        const int32_t index = options.gpuDevice;

        Params params;
        params.width = static_cast<uint32_t>(image.cols);
        params.height = static_cast<uint32_t>(image.rows);
        params.channels = static_cast<uint32_t>(image.channels());
        params.samples = static_cast<uint32_t>(samples);
        params.scale = scale;
        cv::Mat result(image.rows, image.cols, image.type());

        BlurDevices& pool = Devices();
        std::unique_lock<std::mutex> lock(pool.mutex);
        for (;;) {
            // Map entries stay where they are, so the reference survives unlocking.
            IndexPool& entry = pool.pools[index];
            const uint64_t generation = pool.generation;
            std::unique_ptr<Device> device;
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
                const std::shared_ptr<DeviceFactory> factory = pool.factory;
                lock.unlock();
                std::string failureText;
                try {
                    device = factory ? factory->Create(index) : CreatePlatformDevice(index);
                    if (!device) failureText = "GPU motion blur unavailable in this build";
                } catch (const std::exception& error) {
                    failureText = error.what();
                } catch (...) {
                    failureText = "GPU motion blur failed";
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
                    std::unique_ptr<Device> doomed;
                    if (generation == pool.generation) {
                        entry.idle.push_back(std::move(device));
                    } else {
                        doomed = std::move(device);
                        entry.created -= 1;
                    }
                    lock.unlock();
                    pool.released.notify_all();
                    doomed.reset();
                    throw std::runtime_error("Requested GPU motion blur backend is unavailable on this platform");
                }
                lock.unlock();

                bool admitted = true;
                std::string admissionText;
                std::string failureText;
                bool failed = false;
                try {
                    device->Blur(image, velocity, params, result);
                    if (!cv::checkRange(result)) {
                        failed = true;
                        failureText = "Nonfinite GPU motion blur";
                    }
                } catch (const AdmissionError& error) {
                    admitted = false;
                    admissionText = error.what();
                } catch (const std::exception& error) {
                    failed = true;
                    failureText = error.what();
                } catch (...) {
                    failed = true;
                }
                if (failed) {
                    lock.lock();
                    entry.leased -= 1;
                    entry.created -= 1;
                    lock.unlock();
                    pool.released.notify_all();
                    device.reset();
                    throw TransientFallback(failureText);
                }

                std::unique_ptr<Device> doomed;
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
                if (admitted) {
                    recordWait();
                    output = std::move(result);
                    return true;
                }
                reason = admissionText;
                // With no other request holding a device, nothing will come back to admit this one.
                if (!othersLeased) throw TransientFallback(admissionText);
                lock.lock();
            }

            waited = true;
            lock.unlock();
            const bool cancelled = CancelRequested(cancel);
            lock.lock();
            if (cancelled) throw std::runtime_error("GPU motion blur wait cancelled");
            const Clock::time_point now = clock->Now();
            if (now >= deadline) throw TransientFallback("GPU motion blur wait timeout");
            clock->WaitUntil(pool.released, lock, std::min(deadline, now + kWaitSlice));
        }
    } catch (const TransientFallback& failure) {
        return fail(failure.what(), true);
    } catch (const std::exception& failure) {
        return fail(failure.what(), false);
    } catch (...) {
        return fail(nullptr, false);
    }
}

void Release() noexcept {
    std::vector<std::unique_ptr<Device>> doomed;
    try {
        BlurDevices& pool = Devices();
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
}

void ClearCreationBackoff() noexcept {
    try {
        BlurDevices& pool = Devices();
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.backoff.failures.clear();
    } catch (...) {
    }
}

}  // namespace velmora::motion_blur_gpu
