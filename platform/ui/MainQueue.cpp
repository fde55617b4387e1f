/*
 * Stores callbacks in a map sorted by due time and then by posting number, and runs the due ones
 * when RunDue is called. Post and PostAfter both end in Enqueue, which only stores. The mutex
 * guards the map and the counter and is released around each callback, so a callback may post,
 * count or clear.
 */
#include "platform/ui/MainQueue.h"

#include <unistd.h>

#include <chrono>
#include <vector>

namespace velmora::platform {

// On Linux the initial thread's id equals the process id.
bool IsMainThread() noexcept { return gettid() == getpid(); }

int64_t SteadyMainQueueClock::NowNanoseconds() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const SteadyMainQueueClock& SteadyMainQueueClock::Instance() noexcept {
    static const SteadyMainQueueClock clock;
    return clock;
}

PumpedMainQueue::PumpedMainQueue(const MainQueueClock& clock) : clock_(clock) {}

PumpedMainQueue::~PumpedMainQueue() = default;

bool PumpedMainQueue::Enqueue(int64_t due, MainQueueCallback callback) {
    if (!callback) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace(Key{due, nextSequence_++}, std::move(callback));
    return true;
}

bool PumpedMainQueue::Post(MainQueueCallback callback) { return Enqueue(clock_.NowNanoseconds(), std::move(callback)); }

bool PumpedMainQueue::PostAfter(uint32_t delayMs, MainQueueCallback callback) {
    // The cast widens before multiplying: 5000 ms is 5,000,000,000 ns, which would wrap in 32
    // bits.
    return Enqueue(clock_.NowNanoseconds() + static_cast<int64_t>(delayMs) * 1000000, std::move(callback));
}

size_t PumpedMainQueue::RunDue() {
    const int64_t now = clock_.NowNanoseconds();
    uint64_t lastSequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbering starts at 1, so this is 0 before the first post. Without this limit, a
        // callback that keeps reposting itself could keep the loop going.
        lastSequence = nextSequence_ - 1;
    }
    size_t ran = 0;
    for (;;) {
        MainQueueCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto next = pending_.begin();
            // Entries are ordered by due time first, so the first one that is not due ends the run;
            // entries posted after the run began are skipped but stay queued.
            while (next != pending_.end() && next->first.due <= now && next->first.sequence > lastSequence) {
                ++next;
            }
            if (next == pending_.end() || next->first.due > now) {
                break;
            }
            // Moved out before the erase so that the callback outlives its entry and runs
            // unlocked.
            callback = std::move(next->second);
            pending_.erase(next);
        }
        try {
            callback();
        } catch (...) {
            failed_.fetch_add(1);
        }
        ++ran;
    }
    return ran;
}

size_t PumpedMainQueue::PendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

std::optional<int64_t> PumpedMainQueue::NextDueNanoseconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        return std::nullopt;
    }
    // May already lie in the past when the queue has not been pumped since.
    return pending_.begin()->first.due;
}

void PumpedMainQueue::Clear() {
    std::map<Key, MainQueueCallback> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(pending_);
    }
    // The callbacks are destroyed here, outside the lock, in case their captures post again.
}

}  // namespace velmora::platform
