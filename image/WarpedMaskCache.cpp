/*
 * Keeps warped masks in a recency list under one mutex, so a repeated placement is answered with a
 * shared snapshot instead of a new warp. A lookup searches the list, and on a miss runs the
 * caller's factory unlocked, checks the result against the key, and searches again before
 * inserting. Insertion and a changed budget both end in a trim that drops entries from the old
 * end. Callers hold snapshots by shared pointer, so eviction doesn't take a mask away from someone
 * still using it.
 */
#include "image/WarpedMaskCache.h"

#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

namespace velmora {

struct WarpedMaskCache::Impl {
    struct Entry {
        WarpedMaskCacheKey key;
        std::shared_ptr<const WarpedMaskSnapshot> snapshot;
        uint64_t cost = 0;
    };

    mutable std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    // Sum of the costs in entries; insertion, Trim and Clear change both together under the mutex.
    uint64_t bytes = 0;
    uint64_t maximumBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t oversized = 0;

    std::list<Entry>::iterator Find(const WarpedMaskCacheKey& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key == key) return it;
        }
        return entries.end();
    }

    // Expects the caller to hold the mutex. Three entries of 400 under a budget of 1000 sum to
    // 1200, so the oldest goes and 800 remains.
    void Trim() {
        while (!entries.empty() && bytes > maximumBytes) {
            bytes -= entries.back().cost;
            entries.pop_back();
            ++evictions;
        }
    }
};

namespace {

// Flat charge per entry on top of its floats: a 100 x 100 mask costs 100 * 100 * 4 + 160 = 40160.
constexpr uint64_t kEntryOverheadBytes = 160;

}  // namespace

bool operator==(const WarpedMaskCacheKey& a, const WarpedMaskCacheKey& b) noexcept {
    return std::memcmp(a.matrix.data(), b.matrix.data(), sizeof(double) * 9) == 0 && a.size == b.size && a.x == b.x &&
           a.y == b.y && a.width == b.width && a.height == b.height && a.tag == b.tag;
}

Status MakeWarpedMaskCacheKey(const std::array<double, 9>& matrix, int size, int x, int y, int width, int height,
                              WarpedMaskCacheKey& key) {
    if (width <= 0 || size <= 0 || height <= 0) {
        return Status::Error(StatusCode::InvalidLayout, "Warped mask cache geometry is invalid.");
    }
    for (double v : matrix) {
        if (!std::isfinite(v))
            return Status::Error(StatusCode::InvalidArgument, "Warped mask transform must be finite.");
    }
    key = WarpedMaskCacheKey{matrix, size, x, y, width, height, 0};
    return Status::Success();
}

WarpedMaskCache::WarpedMaskCache(uint64_t maximumBytes) : impl_(std::make_unique<Impl>()) {
    impl_->maximumBytes = maximumBytes;
}

WarpedMaskCache::~WarpedMaskCache() = default;

Status WarpedMaskCache::LookupOrCreate(const WarpedMaskCacheKey& key, const Factory& factory,
                                       std::shared_ptr<const WarpedMaskSnapshot>& out, bool* hit) {
    out.reset();
    if (hit != nullptr) *hit = false;
    if (!impl_ || !factory || key.size <= 0 || key.width <= 0 || key.height <= 0) {
        return Status::Error(StatusCode::InvalidArgument, "Warped mask cache request is invalid.");
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto found = impl_->Find(key);
        if (found != impl_->entries.end()) {
            out = found->snapshot;
            // Splicing relinks the node to the front without copying the entry or allocating.
            impl_->entries.splice(impl_->entries.begin(), impl_->entries, found);
            ++impl_->hits;
            if (hit != nullptr) *hit = true;
            return Status::Success();
        }
        // Counted before the factory runs, so a failed build still shows up as a miss.
        ++impl_->misses;
    }

    // Built without the lock, so that different masks can be warped at the same time.
    WarpedMaskSnapshot built;
    try {
        const Status status = factory(built);
        if (!status.ok()) return status;
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Warped mask factory failed: ") + error.what());
    } catch (...) {
        return Status::Error(StatusCode::Internal, "Warped mask factory failed.");
    }
    if (!built.valid() || built.width != key.width || built.height != key.height) {
        return Status::Error(StatusCode::InvalidLayout, "Warped mask factory returned an invalid ROI.");
    }
    // Taken before the move below, which leaves built.values without its contents.
    const uint64_t cost = static_cast<uint64_t>(built.values.size()) * sizeof(float) + kEntryOverheadBytes;
    auto snapshot = std::make_shared<const WarpedMaskSnapshot>(std::move(built));

    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Another thread may have inserted the same mask while this one was building it.
    auto found = impl_->Find(key);
    if (found != impl_->entries.end()) {
        out = found->snapshot;
        impl_->entries.splice(impl_->entries.begin(), impl_->entries, found);
        // This request was already counted as a miss, so losing the race adds one to both
        // counters.
        ++impl_->hits;
        if (hit != nullptr) *hit = true;
        return Status::Success();
    }
    out = snapshot;
    // A mask larger than the whole budget still reaches the caller but isn't stored; otherwise
    // Trim would empty the list, this entry included.
    if (cost > impl_->maximumBytes) {
        ++impl_->oversized;
        return Status::Success();
    }
    impl_->entries.push_front(Impl::Entry{key, std::move(snapshot), cost});
    impl_->bytes += cost;
    impl_->Trim();
    return Status::Success();
}

void WarpedMaskCache::SetMaximumBytes(uint64_t bytes) {
    if (!impl_) return;
    try {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->maximumBytes = bytes;
        // Shrinking takes effect at once; a budget of 0 empties the cache, since an entry costs at
        // least 160.
        impl_->Trim();
    } catch (...) {
    }
}

void WarpedMaskCache::Clear() {
    if (!impl_) return;
    try {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->entries.clear();
        impl_->bytes = 0;
    } catch (...) {
    }
}

WarpedMaskCacheStatistics WarpedMaskCache::Statistics() const {
    WarpedMaskCacheStatistics statistics;
    if (!impl_) return statistics;
    try {
        // One lock covers the copy, so the figures belong to the same moment.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        statistics.entries = impl_->entries.size();
        statistics.bytes = impl_->bytes;
        statistics.maximumBytes = impl_->maximumBytes;
        statistics.hits = impl_->hits;
        statistics.misses = impl_->misses;
        statistics.evictions = impl_->evictions;
        statistics.oversized = impl_->oversized;
    } catch (...) {
        return WarpedMaskCacheStatistics{};
    }
    return statistics;
}

}  // namespace velmora
