#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"

namespace velmora::native {
namespace {

using testing::FinalRender;
using testing::Find;
using testing::HostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

constexpr uint64_t kMiB = 1048576ull;

bool Warned(const ServedRender& served, const std::string& text) {
    for (const RenderNotice& notice : served.notices) {
        if (notice.kind == kRenderNoticeWarning && notice.channel == "velmora.face-selection" && notice.text == text) {
            return true;
        }
    }
    return false;
}

// A bright frame of any size holds one face for the synthetic detector; its working crop covers
// about 0.17 of the frame's side. The 512-pixel decode can only be pasted into a crop of at least
// 512 / sqrt(1 + 128^2) ~ 4.0 frame pixels (the widest prefilter the warp takes is 64 source
// pixels), so frames up to 22 pixels (a 3.8-pixel crop) hold a face too small to edit and frames
// from 24 pixels (4.1) are edited. A small face is treated as no face: the frame passes through
// unchanged with a warning, or fails with the same words when No Face Behavior says Fail Render;
// it never fails in the paste-back. The tracked path and RGB frames judge the face alike.
TEST_F(RenderAttemptTest, AFaceTooSmallToEditFollowsTheNoFaceBehaviour) {
    struct Case {
        int side;
        int components;
        int temporalConsistency;
        bool edited;
    };
    const Case cases[] = {
        {1, 4, 0, false}, {2, 4, 0, false}, {8, 4, 0, false},  {16, 4, 0, false}, {22, 4, 0, false}, {24, 4, 0, true},
        {32, 4, 0, true}, {64, 4, 0, true}, {16, 3, 0, false}, {16, 4, 2, false}, {24, 3, 0, true},  {24, 4, 1, true},
    };
    const std::string tooSmall = "Face 1 is too small to edit. Render at a higher resolution or select a larger face.";
    for (const Case& c : cases) {
        for (const int behaviour : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.side) + " x " + std::to_string(c.side) + " x " +
                         std::to_string(c.components) + " temporal " + std::to_string(c.temporalConsistency) +
                         (behaviour == 0 ? " pass through" : " fail render"));
            TestRenderer renderer;
            renderer.InitializeProcessingCaches(64 * kMiB);
            renderer.Certify();
            HostFrame source(c.side, c.side, c.components, 1.0f);
            HostFrame output(c.side, c.side, c.components, 9.0f);
            ProductionRenderArguments arguments = FinalRender();
            arguments.renderWindow = RenderRect{0, 0, c.side, c.side};
            LogLines log;
            const ServedRender served = Serve(
                renderer, arguments, source, output,
                {{"smile", 1.0}, {"no_face_behavior", behaviour}, {"temporal_consistency", c.temporalConsistency}});
            const std::vector<std::string> lines = log.Lines();
            EXPECT_LT(Find(lines, 0, "Velmora render failed: Invalid perspective resample."), 0);
            if (c.edited) {
                EXPECT_TRUE(served.status.ok()) << served.status.message;
                EXPECT_NE(output.pixels, source.pixels) << "the smile changed the face";
                continue;
            }
            EXPECT_EQ(output.pixels, source.pixels);
            EXPECT_GE(Find(lines, 0, "render face unavailable reason=" + tooSmall), 0);
            if (behaviour == 0) {
                EXPECT_TRUE(served.status.ok()) << served.status.message;
                EXPECT_TRUE(Warned(served, tooSmall));
                EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=no-face"}), 0);
            } else {
                EXPECT_EQ(served.status.message, "Velmora render failed: " + tooSmall);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::native
