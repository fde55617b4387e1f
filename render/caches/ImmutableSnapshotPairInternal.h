#pragma once

// Two immutable shared snapshots published side by side under one mutex with a common version.
// Readers take both with their version in one step and then use them without any lock; a snapshot
// once published is never changed, only replaced as the caller's rule allows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

template <class First, class Second>
class ImmutableSnapshotPair {
public:
    struct Snapshot {
        std::shared_ptr<const First> first;
        std::shared_ptr<const Second> second;
        uint64_t version = 0;
    };

    ImmutableSnapshotPair() = default;
    ImmutableSnapshotPair(const ImmutableSnapshotPair&) = delete;
    ImmutableSnapshotPair& operator=(const ImmutableSnapshotPair&) = delete;

    Snapshot LoadBoth() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return Snapshot{first_, second_, version_};
    }

    // Stores the value only when no first snapshot exists; returns the one in place afterwards.
    std::shared_ptr<const First> PublishFirstIfEmpty(First value) {
        auto made = std::make_shared<const First>(std::move(value));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) {
            first_ = std::move(made);
            Advance();
        }
        return first_;
    }

    // Stores the value when no first snapshot exists or when replace(present, candidate) accepts it.
    template <class Rule>
    std::shared_ptr<const First> PublishFirstIf(First value, Rule&& replace) {
        auto made = std::make_shared<const First>(std::move(value));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_ || replace(*first_, *made)) {
            first_ = std::move(made);
            Advance();
        }
        return first_;
    }

    template <class Rule>
    std::shared_ptr<const Second> PublishSecondIf(Second value, Rule&& replace) {
        auto made = std::make_shared<const Second>(std::move(value));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!second_ || replace(*second_, *made)) {
            second_ = std::move(made);
            Advance();
        }
        return second_;
    }

    std::mutex& Mutex() const noexcept { return mutex_; }

private:
    // Never 0 after a store, so that 0 always means "nothing published yet".
    void Advance() noexcept {
        ++version_;
        if (version_ == 0) version_ = 1;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const First> first_;
    std::shared_ptr<const Second> second_;
    uint64_t version_ = 0;
};

}  // namespace velmora
