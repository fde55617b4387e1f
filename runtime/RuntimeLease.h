#pragma once

// First-come-first-served admission to one loaded model runtime, and the lease that proves its
// holder owns the runtime. Defined inline: the runtime registry builds one semaphore inside every
// loaded runtime's state and sits below the renderer in the link order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace velmora::native {

class RenderExchange;

// A counting semaphore whose waiters (queued through RenderExchange::AcquireRuntimeLock) are served
// strictly in ticket order. TryAcquire never overtakes a queued waiter.
class FairRuntimeSemaphore {
public:
    explicit FairRuntimeSemaphore(uint64_t permits = 1) noexcept : permits_(permits) {}
    FairRuntimeSemaphore(const FairRuntimeSemaphore&) = delete;
    FairRuntimeSemaphore& operator=(const FairRuntimeSemaphore&) = delete;

    // Takes a permit only when one is free and nobody is queued; never waits.
    bool TryAcquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (permits_ == 0 || !waiting_.empty()) return false;
        --permits_;
        return true;
    }

    // Returns one permit and wakes every waiter (the one at the head proceeds).
    void Release() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++permits_;
        }
        changed_.notify_all();
    }

    // For diagnostics and tests.
    uint64_t FreePermits() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return permits_;
    }
    std::size_t QueuedTickets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_.size();
    }

private:
    friend class RenderExchange;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t permits_;
    uint64_t nextTicket_ = 0;
    std::deque<uint64_t> waiting_;  // tickets in arrival order; a cancelled one leaves from anywhere
};

// Owns a runtime: one permit of its semaphore and its locked mutex. An empty lease (both pointers
// null) means the wait was cancelled. Destruction unlocks the mutex and then returns the permit.
class RuntimeLease {
public:
    RuntimeLease() noexcept = default;
    // Takes over a permit of `semaphore` and the already locked `runtimeMutex`.
    RuntimeLease(FairRuntimeSemaphore* semaphore, std::mutex* runtimeMutex) noexcept
        : semaphore_(semaphore), runtimeMutex_(runtimeMutex), held_(semaphore != nullptr && runtimeMutex != nullptr) {}

    RuntimeLease(const RuntimeLease&) = delete;
    RuntimeLease& operator=(const RuntimeLease&) = delete;

    RuntimeLease(RuntimeLease&& other) noexcept
        : semaphore_(other.semaphore_), runtimeMutex_(other.runtimeMutex_), held_(other.held_) {
        other.semaphore_ = nullptr;
        other.runtimeMutex_ = nullptr;
        other.held_ = false;
    }

    RuntimeLease& operator=(RuntimeLease&& other) noexcept {
        if (this != &other) {
            ReleaseHeld();
            semaphore_ = other.semaphore_;
            runtimeMutex_ = other.runtimeMutex_;
            held_ = other.held_;
            other.semaphore_ = nullptr;
            other.runtimeMutex_ = nullptr;
            other.held_ = false;
        }
        return *this;
    }

    ~RuntimeLease() { ReleaseHeld(); }

    bool Held() const noexcept { return held_; }
    explicit operator bool() const noexcept { return held_; }
    FairRuntimeSemaphore* Semaphore() const noexcept { return semaphore_; }
    std::mutex* RuntimeMutex() const noexcept { return runtimeMutex_; }

private:
    void ReleaseHeld() noexcept {
        if (held_) {
            runtimeMutex_->unlock();
            semaphore_->Release();
        }
        semaphore_ = nullptr;
        runtimeMutex_ = nullptr;
        held_ = false;
    }

    FairRuntimeSemaphore* semaphore_ = nullptr;
    std::mutex* runtimeMutex_ = nullptr;
    bool held_ = false;
};

}  // namespace velmora::native
