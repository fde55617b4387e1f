#pragma once

// What a render attempt that works with neighbouring frames held at its peak and how well the
// reference caches served it. One report lives on the attempt's thread for the whole attempt and
// outlives it; its stages update it through the attempt, and its destructor writes one "render memory mode=" line when
// the attempt enabled it, also when the attempt ends by an exception. It always reads and clears
// its thread's scratch peaks.

#include <cstdint>

#include "inference/DecodedResultCache.h"
#include "render/RenderExchange.h"
#include "render/caches/DetailFrameLedgerInternal.h"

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
    // Host images held by the attempt: |row bytes| x rows each; releases never go below 0.
    void AddHostFrame(const RenderImage& image) noexcept;
    void ReleaseHostFrame(const RenderImage& image) noexcept;

    bool enabled = false;
    const char* mode = "none";
    // The full neighbour frames the attempt holds (eager conversions and the detail frame ledger's),
    // with the ledger's early releases and violations.
    DetailFrameLedger::Statistics fullFrames;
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
