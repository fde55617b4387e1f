/*
 * Exercises peak byte counts kept per thread, one for each slot. RaiseRenderScratchPeak updates a
 * slot, and RenderScratchThreadPeaks gives access to the calling thread's own array. Those values
 * outlive a test, so the cases start from a new thread or a reset.
 */
#include "core/RenderScratchPeaks.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::detail {
namespace {

TEST(RenderScratchPeaks, RaisesOnlyToALargerValueInItsOwnSlot) {
    std::thread([] {
        EXPECT_EQ(RenderScratchThreadPeaks(), (RenderScratchPeaks{0, 0, 0})) << "a new thread starts at zero";
        struct Step {
            std::size_t slot;
            uint64_t bytes;
            RenderScratchPeaks after;
        };
        // Each `after` includes the effect of the earlier rows, so their order matters: 500, 200
        // and 501 in one slot leave 500, 500 and 501.
        const Step steps[] = {
            {kGeneratedDetailScratchSlot, 500, {0, 500, 0}},
            {kGeneratedDetailScratchSlot, 200, {0, 500, 0}},  // smaller: kept
            {kUhdDetailScratchSlot, 7, {7, 500, 0}},
            {kStabilizerScratchSlot, UINT64_MAX, {7, 500, UINT64_MAX}},
            {kGeneratedDetailScratchSlot, 501, {7, 501, UINT64_MAX}},
            {3, 9999, {7, 501, UINT64_MAX}},  // no such slot
        };
        for (const Step& step : steps) {
            RaiseRenderScratchPeak(step.slot, step.bytes);
            EXPECT_EQ(RenderScratchThreadPeaks(), step.after) << "slot " << step.slot << " bytes " << step.bytes;
        }
    }).join();
}

TEST(RenderScratchPeaks, EachThreadHasItsOwnPeaks) {
    RenderScratchThreadPeaks() = {};
    RaiseRenderScratchPeak(kUhdDetailScratchSlot, 1234);
    std::thread([] {
        EXPECT_EQ(RenderScratchThreadPeaks()[kUhdDetailScratchSlot], 0u);
        // Larger than 1234, so it would show in the outer thread if the two shared a slot.
        RaiseRenderScratchPeak(kUhdDetailScratchSlot, 99999);
    }).join();
    EXPECT_EQ(RenderScratchThreadPeaks()[kUhdDetailScratchSlot], 1234u);
    RenderScratchThreadPeaks() = {};
}

}  // namespace
}  // namespace velmora::detail
