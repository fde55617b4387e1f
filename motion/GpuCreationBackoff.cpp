/*
 * Keeps the retry delays for failed GPU device creation and the replaceable clock of the device
 * pools. The pool records a failure with its clock's time and refuses creation until the stored
 * moment has passed. The installed clock sits in one process-wide slot behind its own mutex, with
 * the steady clock standing in while the slot is empty.
 */
#include "motion/GpuCreationBackoffInternal.h"

#include <algorithm>
#include <utility>

namespace velmora {
namespace {

constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kLongestDelay = std::chrono::seconds(300);

class SteadyPoolClock final : public GpuPoolClock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void WaitUntil(std::condition_variable& released, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point until) override {
        // This wait has no predicate and may wake early, so the caller must check its condition
        // again in a loop.
        released.wait_until(lock, until);
    }
};

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<GpuPoolClock> installed;
};

ClockSlot& Slot() {
    static ClockSlot slot;
    return slot;
}

std::shared_ptr<GpuPoolClock> SteadyClock() {
    static const std::shared_ptr<GpuPoolClock> clock = std::make_shared<SteadyPoolClock>();
    return clock;
}

}  // namespace

void GpuCreationBackoff::Fail(int32_t deviceIndex, std::string message, std::chrono::steady_clock::time_point now) {
    Failure& failure = failures[deviceIndex];
    // A new map entry starts with delay zero, which marks the first failure. Repeated failures
    // wait 2, 4, 8 and so on up to 256 seconds, then 300, since 512 is capped.
    failure.delay = failure.delay.count() == 0 ? kFirstDelay : std::min(failure.delay * 2, kLongestDelay);
    failure.until = now + failure.delay;
    failure.message = std::move(message) + " (retry deferred)";
}

std::shared_ptr<GpuPoolClock> CurrentGpuPoolClock() {
    ClockSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.installed) return slot.installed;
    return SteadyClock();
}

std::shared_ptr<GpuPoolClock> InstallGpuPoolClock(std::shared_ptr<GpuPoolClock> clock) {
    ClockSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Never null, so the result can be passed back later to restore the earlier clock.
    std::shared_ptr<GpuPoolClock> previous = slot.installed ? slot.installed : SteadyClock();
    slot.installed = std::move(clock);
    return previous;
}

}  // namespace velmora
