#pragma once

// What a render attempt that works with neighbouring frames held at its peak and how well the
// reference caches served it. One report lives on the attempt's thread for the whole attempt; its
// stages update it through a pointer, and its destructor writes one "render memory mode=" line when
// the attempt enabled it, also when the attempt ends by an exception. It always reads and clears
// its thread's scratch peaks.

#include <cstdint>

#include "inference/DecodedResultCache.h"

namespace velmora::native {

class RenderMemoryReport {
public:
    // `referenceCache`: the renderer's reference cache, or its decoded-result cache without one;
    // `frameLocalCache`: the frame-local reference cache, or null when the renderer has none.
    RenderMemoryReport(const inference::DecodedResultCache* referenceCache,
                       const inference::DecodedResultCache* frameLocalCache) noexcept
        : referenceCache(referenceCache), frameLocalCache(frameLocalCache) {}
    RenderMemoryReport(const RenderMemoryReport&) = delete;
    RenderMemoryReport& operator=(const RenderMemoryReport&) = delete;
    ~RenderMemoryReport();

    // Turns the report on with the mode the attempt plans its temporal work in.
    void Enable(const char* planMode) noexcept {
        enabled = true;
        mode = planMode;
    }
    // Full frames held by the detail frame ledger and host images held by the attempt; releases
    // never go below 0.
    void AddFullFrame(uint64_t bytes) noexcept;
    void ReleaseFullFrame(uint64_t bytes) noexcept;
    void AddHostFrame(uint64_t bytes) noexcept;
    void ReleaseHostFrame(uint64_t bytes) noexcept;

    bool enabled = false;
    const char* mode = "none";
    uint64_t fullFrameBytes = 0;
    uint64_t fullFramePeakBytes = 0;
    int32_t fullFrameCount = 0;
    int32_t fullFramePeakCount = 0;
    int32_t releasedEarly = 0;
    int32_t ledgerViolations = 0;
    uint64_t hostFrameBytes = 0;
    uint64_t hostFramePeakBytes = 0;
    uint64_t productBytes = 0;
    int32_t fetches = 0;
    int32_t identities = 0;
    int32_t refetches = 0;
    int32_t cropsBuilt = 0;
    int32_t cropsReused = 0;
    uint64_t frameLocalHits = 0;
    const inference::DecodedResultCache* const referenceCache;
    const inference::DecodedResultCache* const frameLocalCache;
};

}  // namespace velmora::native
