#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

// Creation failures of GPU devices, one entry per device index. A failed creation refuses further
// attempts for that index until its delay has passed: 2 s after the first failure, doubling with
// each further failure up to 300 s. A successful creation erases the entry.
class GpuCreationBackoff {
public:
    struct Failure {
        std::chrono::nanoseconds delay{0};
        std::chrono::steady_clock::time_point until{};
        std::string message;  // the failure text followed by " (retry deferred)"
    };

    void Fail(int32_t deviceIndex, std::string message, std::chrono::steady_clock::time_point now);

    std::map<int32_t, Failure> failures;
};

// The time source of the GPU device pools and the way their requests sleep while waiting for a free
// device. The default reads the steady clock and sleeps on the pool's condition variable.
class GpuPoolClock {
public:
    virtual ~GpuPoolClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Called with `lock` held on the pool's mutex; returns with it held, when notified or at `until`.
    virtual void WaitUntil(std::condition_variable& released, std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point until) = 0;
};

// The clock the pools use now.
std::shared_ptr<GpuPoolClock> CurrentGpuPoolClock();

// Replaces the pools' clock (null restores the steady clock); returns the previous one. A request
// keeps the clock it started with.
std::shared_ptr<GpuPoolClock> InstallGpuPoolClock(std::shared_ptr<GpuPoolClock> clock);

}  // namespace velmora
