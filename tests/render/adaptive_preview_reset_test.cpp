/*
 * Checks what the two adaptive preview resets clear and what they leave, and that hardware
 * parameter changes are counted. Each reset test fills a renderer with learned state, calls one
 * reset and reads the state back through members that a test subclass makes public. The selection
 * reset drops the tier state and its key, and the full reset also drops the visible profiles and
 * their key.
 */
#include <gtest/gtest.h>

#include "render/ProductionRenderer.h"

namespace velmora::native {
namespace {

// Opens the adaptive preview state to the test.
class PreviewStateRenderer : public ProductionRenderer {
public:
    using ProductionRenderer::movingTierState;
    using ProductionRenderer::pressureEpochSeen;
    using ProductionRenderer::tierProfileIdentity;
    using ProductionRenderer::visibleProfileIdentity;
    using ProductionRenderer::visibleProfiles;

    // A state that a few renders could have left behind.
    void Learn() {
        // Non-empty keys, three profiles and a sequence of 12 let the tests tell a kept value from
        // a cleared one.
        movingTierState.initialized = true;
        movingTierState.current_tier = inference::PreviewTier::Full;
        movingTierState.evaluated_generation = 41;
        pressureEpochSeen = 7;
        tierProfileIdentity = "policy-key";
        visibleProfileIdentity = "workload-key";
        visibleProfiles.profiles.resize(3);
        visibleProfiles.next_sequence = 12;
    }
};

TEST(AdaptivePreviewReset, SelectionResetKeepsTheVisibleProfiles) {
    PreviewStateRenderer renderer;
    renderer.Learn();
    renderer.ResetAdaptivePreviewSelection();
    EXPECT_EQ(renderer.movingTierState, inference::AdaptivePreviewPolicyState{});
    EXPECT_TRUE(renderer.tierProfileIdentity.empty());
    EXPECT_EQ(renderer.visibleProfileIdentity, "workload-key");
    EXPECT_EQ(renderer.visibleProfiles.profiles.size(), 3u);
    EXPECT_EQ(renderer.visibleProfiles.next_sequence, 12u);
    // The epoch outlives both resets, so neither may zero it.
    EXPECT_EQ(renderer.pressureEpochSeen, 7u);
}

TEST(AdaptivePreviewReset, FullResetStartsTheVisibleProfilesOver) {
    PreviewStateRenderer renderer;
    renderer.Learn();
    renderer.ResetAdaptivePreviewFull();
    EXPECT_EQ(renderer.movingTierState, inference::AdaptivePreviewPolicyState{});
    EXPECT_TRUE(renderer.tierProfileIdentity.empty());
    EXPECT_TRUE(renderer.visibleProfileIdentity.empty());
    EXPECT_TRUE(renderer.visibleProfiles.profiles.empty());
    // Compared with a fresh table, not a literal, so the test follows the type's own starting
    // sequence.
    EXPECT_EQ(renderer.visibleProfiles.next_sequence, inference::VisiblePreviewProfileTable{}.next_sequence);
    EXPECT_EQ(renderer.pressureEpochSeen, 7u) << "the pressure epoch is not part of the selection";
}

TEST(AdaptivePreviewReset, HardwareChangesAreCounted) {
    ProductionRenderer renderer;
    EXPECT_EQ(renderer.HardwareChangeCount(), 0u);
    // Two calls in a row must count as two, with no merging.
    renderer.NoteHardwareParameterChange();
    renderer.NoteHardwareParameterChange();
    EXPECT_EQ(renderer.HardwareChangeCount(), 2u);
}

}  // namespace
}  // namespace velmora::native
