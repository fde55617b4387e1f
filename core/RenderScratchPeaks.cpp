/*
 * Hands out one array per thread and raises its entries through the same accessor, so a held
 * reference sees later raises.
 */
#include "core/RenderScratchPeaks.h"

namespace velmora::detail {

RenderScratchPeaks& RenderScratchThreadPeaks() noexcept {
    thread_local RenderScratchPeaks peaks{};
    return peaks;
}

void RaiseRenderScratchPeak(std::size_t slot, uint64_t bytes) noexcept {
    RenderScratchPeaks& peaks = RenderScratchThreadPeaks();
    if (slot < peaks.size() && bytes > peaks[slot]) peaks[slot] = bytes;
}

}  // namespace velmora::detail
