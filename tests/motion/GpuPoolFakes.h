#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "motion/GpuCreationBackoff.h"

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
    // Blocks the calling (test) thread until some request has waited at least `count` times.
    void AwaitWaits(int count) const {
        while (waits_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

}  // namespace velmora::pool_fakes
