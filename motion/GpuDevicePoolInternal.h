#pragma once

// The device pool shared by the GPU flow and the GPU motion blur: per device index a stack of idle
// devices and the counts of devices created and leased, creation through the installed factory or
// the platform's creator under the creation back-off, bounded waits for a device to come back, and a
// generation that makes devices leased before a global release be destroyed when they return.
// Internal to motion/.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Cancellation.h"
#include "motion/DenseFlowExecution.h"
#include "motion/GpuCreationBackoffInternal.h"

namespace velmora::gpu_pool_internal {

inline constexpr std::chrono::seconds kLongestWait{10};
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// A failure that is expected to pass (a wait timeout, a device that failed or was short of room).
class TransientFallback : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the use of a freshly taken device came to.
enum class DeviceUse {
    Kept,      // the caller moved the device out and keeps it: the request succeeded
    Finished,  // the device goes back to the pool: the request succeeded
    Failed,    // the device is destroyed; the request fails transiently with the use's text
    Busy,      // the device goes back; the request waits for another device to return, or fails
               // transiently with the use's text when no other device is out
};

// How a request ended.
struct Outcome {
    bool succeeded = false;
    bool transient = false;        // the failure is expected to pass
    std::string failure;           // the failure text, as thrown
    bool waited = false;           // the request had to wait for a device
    std::optional<double> waitMs;  // that wait, when the clock could be read at the end
};

// The fixed settings of one pool.
template <typename Device>
struct PoolSettings {
    int32_t devicesPerIndex = 0;
    std::unique_ptr<Device> (*createPlatformDevice)(int32_t deviceIndex) = nullptr;
    const char* unavailable = "";         // the factory or the platform returned no device
    const char* creationFailed = "";      // creation threw something that is not an exception
    const char* backendUnavailable = "";  // the device's backend is not the requested one
    const char* waitCancelled = "";
    const char* waitTimeout = "";
    const char* failed = "";  // the request threw something that is not an exception
};

template <typename Device, typename Factory>
class GpuDevicePool {
public:
    explicit GpuDevicePool(const PoolSettings<Device>& settings) : settings_(settings) {}

    std::shared_ptr<Factory> InstallFactory(std::shared_ptr<Factory> factory) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(factory_, factory);
        return factory;
    }

    template <typename Counts>
    Counts Inspect(int32_t deviceIndex) {
        std::lock_guard<std::mutex> lock(mutex_);
        Counts counts;
        const auto found = pools_.find(deviceIndex);
        if (found == pools_.end()) return counts;
        counts.created = found->second.created;
        counts.leased = found->second.leased;
        counts.idle = static_cast<int32_t>(found->second.idle.size());
        return counts;
    }

    // Takes a device of the options' index (idle first, else a new one while the index has room,
    // else waits for one to come back) and hands it to `use` with the pool unlocked:
    // `DeviceUse use(std::unique_ptr<Device>& device, uint64_t generation, std::string& text)`.
    // `prepare()` runs once the request's clock has started, before any device is taken; what it
    // throws ends the request like a failure of the pool.
    template <typename Prepare, typename Use>
    Outcome Serve(const DenseFlowOptions& options, const CancelCallback& cancel, Prepare&& prepare, Use&& use) {
        using Clock = std::chrono::steady_clock;
        Outcome outcome;
        std::shared_ptr<GpuPoolClock> clock;
        Clock::time_point start{};
        const auto measureWait = [&]() noexcept {
            if (!outcome.waited || !clock) return;
            try {
                outcome.waitMs = std::chrono::duration<double, std::milli>(clock->Now() - start).count();
            } catch (...) {
            }
        };

        try {
            clock = CurrentGpuPoolClock();
            start = clock->Now();
            prepare();
            const Clock::time_point deadline = start + kLongestWait;
            const int32_t index = options.gpuDevice;
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                // Map entries stay where they are, so the reference survives unlocking.
                IndexPool& entry = pools_[index];
                const uint64_t generation = generation_;
                std::unique_ptr<Device> device;
                if (!entry.idle.empty()) {
                    device = std::move(entry.idle.back());
                    entry.idle.pop_back();
                    entry.leased += 1;
                } else if (entry.created < settings_.devicesPerIndex) {
                    const auto failure = backoff_.failures.find(index);
                    if (failure != backoff_.failures.end() && failure->second.until > clock->Now())
                        throw std::runtime_error(failure->second.message);
                    entry.created += 1;
                    entry.leased += 1;
                    const std::shared_ptr<Factory> factory = factory_;
                    lock.unlock();
                    std::string failureText;
                    try {
                        device = factory ? factory->Create(index) : settings_.createPlatformDevice(index);
                        if (!device) failureText = settings_.unavailable;
                    } catch (const std::exception& error) {
                        failureText = error.what();
                    } catch (...) {
                        failureText = settings_.creationFailed;
                    }
                    lock.lock();
                    if (!device) {
                        entry.created -= 1;
                        entry.leased -= 1;
                        backoff_.Fail(index, failureText, clock->Now());
                        lock.unlock();
                        released_.notify_all();
                        throw std::runtime_error(failureText);
                    }
                    backoff_.failures.erase(index);
                }

                if (device) {
                    if (options.backend != DenseFlowBackend::Auto && device->backend() != options.backend) {
                        std::unique_ptr<Device> doomed = PutBack(entry, std::move(device), generation);
                        lock.unlock();
                        released_.notify_all();
                        doomed.reset();
                        throw std::runtime_error(settings_.backendUnavailable);
                    }
                    lock.unlock();

                    std::string text;
                    const DeviceUse used = use(device, generation, text);
                    if (used == DeviceUse::Kept) {
                        measureWait();
                        outcome.succeeded = true;
                        return outcome;
                    }
                    if (used == DeviceUse::Failed) {
                        lock.lock();
                        entry.leased -= 1;
                        entry.created -= 1;
                        lock.unlock();
                        released_.notify_all();
                        device.reset();
                        throw TransientFallback(text);
                    }
                    lock.lock();
                    std::unique_ptr<Device> doomed = PutBack(entry, std::move(device), generation);
                    const bool othersLeased = entry.leased > 0;
                    lock.unlock();
                    released_.notify_all();
                    doomed.reset();
                    if (used == DeviceUse::Finished) {
                        measureWait();
                        outcome.succeeded = true;
                        return outcome;
                    }
                    // With no other device out, nothing will come back to change the answer.
                    if (!othersLeased) throw TransientFallback(text);
                    lock.lock();
                }

                outcome.waited = true;
                lock.unlock();
                const bool cancelled = CancelRequested(cancel);
                lock.lock();
                if (cancelled) throw std::runtime_error(settings_.waitCancelled);
                const Clock::time_point now = clock->Now();
                if (now >= deadline) throw TransientFallback(settings_.waitTimeout);
                clock->WaitUntil(released_, lock, std::min(deadline, now + kWaitSlice));
            }
        } catch (const TransientFallback& failure) {
            measureWait();
            outcome.transient = true;
            outcome.failure = failure.what();
        } catch (const std::exception& failure) {
            measureWait();
            outcome.failure = failure.what();
        } catch (...) {
            measureWait();
            outcome.failure = settings_.failed;
        }
        return outcome;
    }

    // Returns a device that `Serve` left with its caller. It is destroyed instead of pooled when
    // `discard` is set, when a release came after it was taken, or when
    // `beforePooling(Device&, const std::vector<std::unique_ptr<Device>>& idle)`, run under the
    // pool's lock, throws.
    template <typename BeforePooling>
    void GiveBack(int32_t deviceIndex, uint64_t generation, std::unique_ptr<Device> device, bool discard,
                  BeforePooling&& beforePooling) {
        std::unique_ptr<Device> doomed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            IndexPool& entry = pools_[deviceIndex];
            entry.leased -= 1;
            if (discard || generation != generation_) {
                doomed = std::move(device);
                entry.created -= 1;
            } else {
                try {
                    beforePooling(*device, std::as_const(entry.idle));
                    entry.idle.push_back(std::move(device));
                } catch (...) {
                    if (device) {
                        doomed = std::move(device);
                        entry.created -= 1;
                    }
                }
            }
        }
        released_.notify_all();
        doomed.reset();
    }

    // Destroys every idle device and makes leased ones be destroyed when they come back.
    void ReleaseAll() noexcept {
        std::vector<std::unique_ptr<Device>> doomed;
        try {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                generation_ += 1;
                for (auto& [index, entry] : pools_) {
                    (void)index;
                    while (!entry.idle.empty()) {
                        doomed.push_back(std::move(entry.idle.back()));
                        entry.idle.pop_back();
                        entry.created -= 1;
                    }
                }
            }
            released_.notify_all();
        } catch (...) {
            // whatever was collected is still destroyed below
        }
        doomed.clear();
    }

    void ClearBackoff() noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            backoff_.failures.clear();
        } catch (...) {
        }
    }

private:
    struct IndexPool {
        std::vector<std::unique_ptr<Device>> idle;  // a stack: the last returned goes out first
        int32_t created = 0;
        int32_t leased = 0;
    };

    // Called with the lock held: the device goes back to the idle stack, or is handed back for
    // destruction outside the lock when a release came after it was taken.
    std::unique_ptr<Device> PutBack(IndexPool& entry, std::unique_ptr<Device> device, uint64_t generation) {
        entry.leased -= 1;
        if (generation == generation_) {
            entry.idle.push_back(std::move(device));
            return nullptr;
        }
        entry.created -= 1;
        return device;
    }

    const PoolSettings<Device> settings_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<int32_t, IndexPool> pools_;
    uint64_t generation_ = 0;
    GpuCreationBackoff backoff_;
    std::shared_ptr<Factory> factory_;
};

}  // namespace velmora::gpu_pool_internal
