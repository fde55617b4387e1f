/*
 * Tracks how many bytes of host images a render attempt holds, with their peak, and sums up its
 * memory use in one log line when the report is destroyed. Each release must describe the same
 * image as its add, with unchanged bounds and row stride, or the running total drifts. The
 * remaining figures are read from the report's fields at destruction. Cache statistics are also
 * fetched only then, so both caches must outlive the report.
 */
#include "render/stages/22_MemoryReportInternal.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/RenderScratchPeaks.h"
#include "diagnostics/DiagnosticLog.h"

namespace velmora::native {

namespace {

// No rows for empty bounds.
uint64_t HostFrameBytes(const RenderImage& image) noexcept {
    const int64_t rows = std::max(0, image.bounds.y2 - image.bounds.y1);
    // The stride may be negative for images stored bottom-up, so its absolute value counts: -7680
    // bytes x 1080 rows gives 8294400.
    return static_cast<uint64_t>(std::llabs(image.rowBytes)) * static_cast<uint64_t>(rows);
}

}  // namespace

void RenderMemoryReport::AddHostFrame(const RenderImage& image) noexcept {
    hostFrameBytes += HostFrameBytes(image);
    hostFramePeakBytes = std::max(hostFramePeakBytes, hostFrameBytes);
}

void RenderMemoryReport::ReleaseHostFrame(const RenderImage& image) noexcept {
    const uint64_t bytes = HostFrameBytes(image);
    // The total is unsigned, so a larger release is clamped to 0 instead of wrapping round to a
    // huge value.
    hostFrameBytes = hostFrameBytes > bytes ? hostFrameBytes - bytes : 0;
}

RenderMemoryReport::~RenderMemoryReport() {
    detail::RenderScratchPeaks& thread = detail::RenderScratchThreadPeaks();
    const detail::RenderScratchPeaks scratch = thread;
    // Cleared after the copy and before the enabled test, so a disabled attempt doesn't pass its
    // peaks on to the next one on this thread.
    thread = {};
    if (!enabled) return;
    // Building the line can throw, and an exception escaping a destructor would end the process.
    try {
        inference::DecodedResultCacheStats reference;
        if (referenceCache) reference = referenceCache->GetStats();
        inference::DecodedResultCacheStats frameLocal;
        if (frameLocalCache) frameLocal = frameLocalCache->GetStats();
        const auto local = [this](uint64_t value) {
            // Writes "na" without a frame-local cache, which keeps that case apart from a cache
            // that holds 0 entries.
            return frameLocalCache ? std::to_string(value) : std::string("na");
        };
        WriteDiagnosticLogLine(
            std::string("render memory mode=") + mode + " full_frame_peak_bytes=" +
            std::to_string(fullFrames.peakBytes) + " full_frame_peak_count=" + std::to_string(fullFrames.peakFrames) +
            " host_frame_peak_bytes=" + std::to_string(hostFramePeakBytes) + " product_bytes=" +
            std::to_string(productBytes) + " released_early=" + std::to_string(fullFrames.releasedEarly) +
            " ledger_violations=" + std::to_string(fullFrames.violations) + " fetches=" + std::to_string(fetches) +
            " identities=" + std::to_string(identities) + " refetches=" + std::to_string(refetches) +
            " crops_built=" + std::to_string(cropsBuilt) + " crops_reused=" + std::to_string(cropsReused) +
            " uhd_scratch_peak_bytes=" + std::to_string(scratch[detail::kUhdDetailScratchSlot]) +
            " generated_scratch_peak_bytes=" + std::to_string(scratch[detail::kGeneratedDetailScratchSlot]) +
            " stabilizer_scratch_bytes=" + std::to_string(scratch[detail::kStabilizerScratchSlot]) +
            " frame_local_entries=" + local(frameLocal.entries) + " frame_local_bytes=" + local(frameLocal.bytes) +
            " frame_local_hits=" + local(frameLocalHits) + " main_reference_entries=" +
            std::to_string(reference.entries) + " main_reference_bytes=" + std::to_string(reference.bytes));
    } catch (...) {
        // the line is lost; the attempt's outcome stands
    }
}

}  // namespace velmora::native
