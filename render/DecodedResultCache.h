#pragma once

// Decoded faces kept in memory so that revisiting a frame or switching a control back reuses the
// face instead of running the face model again. A byte-bounded least-recently-used cache; every
// payload is immutable and shared, so a render keeps using a face after its entry is evicted.
// Nothing is written to disk.
//
// Entries are keyed by the decode's key text for now; the full content-fingerprint key record and
// the other payload kinds (completed faces, generated detail, reference decodes) join the same
// cache with the result-cache stage of the renderer.

#include <cstdint>
#include <memory>
#include <string>

#include "core/Status.h"
#include "inference/LivePortraitRecords.h"

namespace velmora::inference {

struct DecodedResultCacheStats {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t maxBytes = 0;
    uint64_t peakEntries = 0;
    uint64_t peakBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;
    uint64_t transientEntries = 0;
    uint64_t transientBytes = 0;
};

inline constexpr int kMaximumDecodedResultCacheMegabytes = 2048;

// The "decoded_pixel_cache_mb" setting in bytes: 0 to 2048 MiB (compared as unsigned, so negative
// values fail) gives megabytes x 1,048,576 and code 0; anything else gives code 7 and leaves the
// output unchanged.
Status DecodedResultCacheBytesForMegabytes(int megabytes, uint64_t& bytes);

class DecodedResultCache {
public:
    explicit DecodedResultCache(uint64_t maxBytes);
    ~DecodedResultCache();
    DecodedResultCache(const DecodedResultCache&) = delete;
    DecodedResultCache& operator=(const DecodedResultCache&) = delete;

    // Sets the budget and evicts the least recently used entries down to it.
    void SetMaxBytes(uint64_t maxBytes);
    // Drops every entry; counters, peaks and the budget stay.
    void Clear();
    DecodedResultCacheStats GetStats() const;

    // The decoded face stored under the key, or null; a hit becomes the most recent entry.
    std::shared_ptr<const LivePortraitDecodeResult> Lookup(const std::string& key);
    // Stores the face (replacing an entry of the same key) and returns the shared payload whether or
    // not it was retained: a face larger than the whole budget is counted as a rejection.
    std::shared_ptr<const LivePortraitDecodeResult> Publish(const std::string& key, LivePortraitDecodeResult result);

    // The bytes an entry of that key and payload costs.
    static uint64_t EntryBytes(const std::string& key, const LivePortraitDecodeResult& result) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::inference
