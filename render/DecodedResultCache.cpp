/*
 * Keeps decoded faces in a list ordered by last use, with a hash map from key to list position,
 * all guarded by one mutex. Each entry carries the byte cost measured when it was published, and
 * the running total is the sum of those costs. Publishing or lowering the budget evicts from the
 * back of the list until the total fits. Callers receive shared pointers, so no payload is copied
 * on a hit.
 */
#include "render/DecodedResultCache.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

namespace velmora::inference {

namespace {

// Tests before adding, so the sum cannot wrap; an oversized entry stays at the maximum instead of
// looking small.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The list node, the index node and the payload's shared holder.
constexpr uint64_t kEntryOverheadBytes = 256;

}  // namespace

Status DecodedResultCacheBytesForMegabytes(int megabytes, uint64_t& bytes) {
    if (static_cast<unsigned>(megabytes) > static_cast<unsigned>(kMaximumDecodedResultCacheMegabytes)) {
        return Status::Error(StatusCode::InvalidArgument, "Decoded result cache must be between 0 and 2048 MiB");
    }
    // The product is taken in 64 bits: 2048 x 1,048,576 is 2,147,483,648, one more than a signed
    // 32-bit int holds.
    bytes = static_cast<uint64_t>(megabytes) * 1048576ull;
    return Status::Success();
}

struct DecodedResultCache::Impl {
    struct Entry {
        std::string key;
        std::shared_ptr<const LivePortraitDecodeResult> decoded;
        uint64_t bytes = 0;
    };

    mutable std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    // List iterators survive moves and the removal of other entries, which is what lets the map
    // store them.
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    uint64_t maxBytes = 0;
    uint64_t bytes = 0;
    uint64_t peakEntries = 0;
    uint64_t peakBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;

    // The caller holds the mutex. The list node goes last, because its byte cost and key are still
    // read before that.
    void EraseLocked(std::list<Entry>::iterator entry) {
        bytes -= entry->bytes;
        index.erase(entry->key);
        entries.erase(entry);
    }

    void EvictToBudgetLocked() {
        // A total exactly equal to the budget stays; a budget of 0 empties the cache.
        while (bytes > maxBytes && !entries.empty()) {
            EraseLocked(std::prev(entries.end()));
            ++evictions;
        }
    }
};

DecodedResultCache::DecodedResultCache(uint64_t maxBytes) : impl_(std::make_unique<Impl>()) {
    impl_->maxBytes = maxBytes;
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
DecodedResultCache::~DecodedResultCache() = default;

uint64_t DecodedResultCache::EntryBytes(const std::string& key, const LivePortraitDecodeResult& result) noexcept {
    uint64_t total = kEntryOverheadBytes;
    // The key counts twice because the list entry and the map each hold a copy. Capacities are
    // used, not sizes, since they reflect the memory allocated. With 4-byte floats, a key capacity
    // of 31, 786,432 rgb values and no occlusion cost 256 + 62 + 3,145,728 = 3,146,046 bytes.
    total = SaturatingAdd(total, 2 * static_cast<uint64_t>(key.capacity()));
    total = SaturatingAdd(total, static_cast<uint64_t>(result.rgb.capacity()) * sizeof(float));
    total = SaturatingAdd(total, static_cast<uint64_t>(result.occlusion.capacity()) * sizeof(float));
    return total;
}

void DecodedResultCache::SetMaxBytes(uint64_t maxBytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->maxBytes = maxBytes;
    impl_->EvictToBudgetLocked();
}

void DecodedResultCache::Clear() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entries.clear();
    impl_->index.clear();
    impl_->bytes = 0;
}

DecodedResultCacheStats DecodedResultCache::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    DecodedResultCacheStats stats;
    stats.entries = impl_->entries.size();
    stats.bytes = impl_->bytes;
    stats.maxBytes = impl_->maxBytes;
    stats.peakEntries = impl_->peakEntries;
    stats.peakBytes = impl_->peakBytes;
    stats.hits = impl_->hits;
    stats.misses = impl_->misses;
    stats.evictions = impl_->evictions;
    stats.rejections = impl_->rejections;
    return stats;
}

std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Lookup(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->index.find(key);
    if (found == impl_->index.end()) {
        ++impl_->misses;
        return nullptr;
    }
    // Splicing relinks the node without copying it, so the iterator in the map stays valid and
    // needs no update.
    impl_->entries.splice(impl_->entries.begin(), impl_->entries, found->second);
    ++impl_->hits;
    return found->second->decoded;
}

std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Publish(const std::string& key,
                                                                            LivePortraitDecodeResult result) {
    // Measured before the move below, which takes the vectors' storage out of result.
    const uint64_t bytes = EntryBytes(key, result);
    auto shared = std::make_shared<const LivePortraitDecodeResult>(std::move(result));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto existing = impl_->index.find(key);
    if (existing != impl_->index.end()) {
        // The old entry goes even if the new face is then rejected, so the key misses afterwards.
        // This removal is not counted as an eviction.
        impl_->EraseLocked(existing->second);
    }
    if (bytes > impl_->maxBytes) {
        ++impl_->rejections;
        return shared;
    }
    impl_->entries.push_front(Impl::Entry{key, shared, bytes});
    impl_->index[key] = impl_->entries.begin();
    impl_->bytes += bytes;
    // The new entry is at the front and fits the budget by itself, so eviction stops before
    // reaching it. With a budget of 100, adding 50 to an existing 60 evicts the 60.
    impl_->EvictToBudgetLocked();
    // Peaks are taken after eviction, so a brief excess over the budget is not recorded.
    impl_->peakEntries = std::max<uint64_t>(impl_->peakEntries, impl_->entries.size());
    impl_->peakBytes = std::max(impl_->peakBytes, impl_->bytes);
    return shared;
}

}  // namespace velmora::inference
