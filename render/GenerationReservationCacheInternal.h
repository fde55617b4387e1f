#pragma once

// A small most-recently-used cache of immutable values shared by the concurrent renders of one
// instance, with single flight: the first render that misses a key reserves it and computes the
// value while the others wait for its publication instead of repeating the work. A generation
// counter makes every result and reservation of an older generation worthless at once.
//
// Keys are compared with their own operator==; the cache never hashes or orders them and searches
// linearly (capacities are a few hundred entries at most).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

enum class ReservationOutcome : int32_t {
    Hit = 0,
    Reserved = 1,  // the caller now owes exactly one publication or abandonment of the key
    InFlight = 2,  // another thread holds the reservation
    Stale = 3,     // the caller's generation is not the cache's
};

enum class PublicationWaitOutcome : int32_t {
    Published = 0,
    Released = 1,  // the reservation ended without a value: start over
    Cancelled = 2,
    Stale = 3,
};

template <class Key, class Value>
class GenerationReservationCache {
public:
    using ValuePointer = std::shared_ptr<const Value>;
    using CancelPredicate = std::function<bool()>;

    explicit GenerationReservationCache(uint64_t capacity) : capacity_(capacity) {}
    GenerationReservationCache(const GenerationReservationCache&) = delete;
    GenerationReservationCache& operator=(const GenerationReservationCache&) = delete;

    ReservationOutcome TryLookupOrReserve(uint64_t generation, const Key& key, ValuePointer& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        out.reset();
        if (generation != generation_) return ReservationOutcome::Stale;
        // A key that does not equal itself (a NaN time) can never be found again: it is handed out
        // as reserved every time without being recorded, so pending keys cannot pile up.
        if (!(key == key)) return ReservationOutcome::Reserved;
        if (LookupLocked(key, out)) return ReservationOutcome::Hit;
        if (PendingLocked(key)) return ReservationOutcome::InFlight;
        pending_.push_back(key);
        return ReservationOutcome::Reserved;
    }

    // Waits until the key is published or its reservation ends. The cancellation predicate is asked
    // at least every 16 ms and never while the cache mutex is held; an empty one never cancels.
    PublicationWaitOutcome WaitForPublication(uint64_t generation, const Key& key, const CancelPredicate& cancelled,
                                              ValuePointer& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        out.reset();
        if (generation != generation_) return PublicationWaitOutcome::Stale;
        for (;;) {
            if (LookupLocked(key, out)) return PublicationWaitOutcome::Published;
            if (!PendingLocked(key)) return PublicationWaitOutcome::Released;
            lock.unlock();
            bool stop = false;
            if (cancelled) {
                try {
                    stop = cancelled();
                } catch (...) {
                    stop = true;  // a predicate that throws asks to stop
                }
            }
            lock.lock();
            if (stop) return PublicationWaitOutcome::Cancelled;
            if (generation != generation_) return PublicationWaitOutcome::Stale;
            if (LookupLocked(key, out)) return PublicationWaitOutcome::Published;
            if (!PendingLocked(key)) return PublicationWaitOutcome::Released;
            ++sleepers_;
            changed_.wait_for(lock, std::chrono::milliseconds(16));
            --sleepers_;
            if (generation != generation_) return PublicationWaitOutcome::Stale;
        }
    }

    // Ends the key's reservation; stores the value only while the generation is current. A key
    // that does not equal itself was never recorded and stores nothing.
    void Publish(uint64_t generation, const Key& key, ValuePointer value) {
        if (!(key == key)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            RemovePendingLocked(key);
            if (generation == generation_) {
                auto existing = FindLocked(key);
                if (existing != entries_.end()) entries_.erase(existing);
                entries_.push_front(Entry{key, std::move(value)});
                while (entries_.size() > capacity_) entries_.pop_back();
            }
        }
        changed_.notify_all();
    }

    // Ends the key's reservation without a value.
    void Abandon(const Key& key) {
        if (!(key == key)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            RemovePendingLocked(key);
        }
        changed_.notify_all();
    }

    // The hit search for callers that hold the mutex; a hit becomes the most recent entry.
    bool LookupLocked(const Key& key, ValuePointer& out) {
        auto found = FindLocked(key);
        if (found == entries_.end()) return false;
        out = found->value;
        if (found != entries_.begin()) entries_.splice(entries_.begin(), entries_, found);
        return true;
    }

    // Removes every pending copy of the key; the caller notifies after unlocking.
    void RemovePendingLocked(const Key& key) {
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const Key& k) { return k == key; }),
                       pending_.end());
    }

    // Starts a new generation: every entry and reservation goes and every waiter wakes up.
    void Invalidate() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;
            entries_.clear();
            pending_.clear();
        }
        changed_.notify_all();
    }

    uint64_t CurrentGeneration() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    std::size_t EntryCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    std::size_t PendingCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }

    // Waiters asleep on the cache right now. Seen under the mutex, a waiter counted here has let go
    // of it inside the wait, so what the caller does next happens while that waiter sleeps.
    std::size_t SleepingWaiters() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleepers_;
    }

    std::mutex& Mutex() const noexcept { return mutex_; }
    uint64_t Capacity() const noexcept { return capacity_; }

private:
    struct Entry {
        Key key;
        ValuePointer value;
    };

    typename std::list<Entry>::iterator FindLocked(const Key& key) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    }

    bool PendingLocked(const Key& key) const {
        return std::any_of(pending_.begin(), pending_.end(), [&](const Key& k) { return k == key; });
    }

    const uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    std::list<Entry> entries_;
    std::vector<Key> pending_;
    std::size_t sleepers_ = 0;
};

}  // namespace velmora
