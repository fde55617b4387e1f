#pragma once

// The application's main queue: one-shot callbacks that run later on the main thread, now or after
// a delay. Posting never runs a callback, so a caller may post while holding a lock that the
// callback itself takes. The application side (the headless host, or a test) pumps the queue on its
// main thread; with a VirtualClock a test decides when delayed callbacks fall due.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::platform {

using MainQueueCallback = std::function<void()>;

// True on the process's main (initial) thread.
bool IsMainThread() noexcept;

class MainQueueClock {
public:
    virtual ~MainQueueClock() = default;
    virtual int64_t NowNanoseconds() const noexcept = 0;
};

class SteadyMainQueueClock final : public MainQueueClock {
public:
    int64_t NowNanoseconds() const noexcept override;
    static const SteadyMainQueueClock& Instance() noexcept;
};

// A clock that moves only when told to; starts at 0.
class VirtualClock final : public MainQueueClock {
public:
    int64_t NowNanoseconds() const noexcept override { return now_.load(); }
    void AdvanceMilliseconds(int64_t milliseconds) noexcept { now_.fetch_add(milliseconds * 1000000); }
    void AdvanceNanoseconds(int64_t nanoseconds) noexcept { now_.fetch_add(nanoseconds); }

private:
    std::atomic<int64_t> now_{0};
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Queues the callback to run on the next pump; false when it was empty or not queued.
    virtual bool Post(MainQueueCallback callback) = 0;
    // Queues the callback to run once delayMs have passed on the queue's clock.
    virtual bool PostAfter(uint32_t delayMs, MainQueueCallback callback) = 0;
};

// The main queue that the application pumps itself.
class PumpedMainQueue final : public MainQueue {
public:
    explicit PumpedMainQueue(const MainQueueClock& clock = SteadyMainQueueClock::Instance());
    ~PumpedMainQueue() override;
    PumpedMainQueue(const PumpedMainQueue&) = delete;
    PumpedMainQueue& operator=(const PumpedMainQueue&) = delete;

    bool Post(MainQueueCallback callback) override;
    bool PostAfter(uint32_t delayMs, MainQueueCallback callback) override;

    // Runs, outside the queue's lock, every callback that was queued before the call and is due now,
    // in order of due time and then of posting. Callbacks queued meanwhile wait for the next call.
    // A callback that throws is counted and skipped. Returns the number of callbacks run.
    size_t RunDue();
    size_t PendingCount() const;
    // Due time of the earliest queued callback on the queue's clock.
    std::optional<int64_t> NextDueNanoseconds() const;
    // Drops every queued callback without running it.
    void Clear();
    uint64_t FailedCallbackCount() const noexcept { return failed_.load(); }
    const MainQueueClock& Clock() const noexcept { return clock_; }

private:
    struct Key {
        int64_t due;
        uint64_t sequence;
        bool operator<(const Key& other) const noexcept {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    bool Enqueue(int64_t due, MainQueueCallback callback);

    const MainQueueClock& clock_;
    mutable std::mutex mutex_;
    std::map<Key, MainQueueCallback> pending_;
    uint64_t nextSequence_ = 1;
    std::atomic<uint64_t> failed_{0};
};

// The main queue of the process: the installed one, or else a default PumpedMainQueue. The queue is
// shared by every module of the process (a plug-in bundle reaches the host's queue). These and the
// two posting functions below are in ProcessMainQueue.cpp.
MainQueue& ProcessMainQueue();
// The default queue used while none is installed.
PumpedMainQueue& DefaultMainQueue();
// Installs a queue for the process (null restores the default); returns the one it replaces.
MainQueue* InstallMainQueue(MainQueue* queue);

bool Post(MainQueueCallback callback);
bool PostAfter(uint32_t delayMs, MainQueueCallback callback);

// Installs a queue for the life of the object.
class ScopedMainQueue {
public:
    explicit ScopedMainQueue(MainQueue& queue) : previous_(InstallMainQueue(&queue)) {}
    ~ScopedMainQueue() { InstallMainQueue(previous_); }
    ScopedMainQueue(const ScopedMainQueue&) = delete;
    ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

private:
    MainQueue* previous_;
};

}  // namespace velmora::platform
