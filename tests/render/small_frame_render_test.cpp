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
// it never fails in the paste-back. The tracked path and RGB frames judge the face alike. With
// every face control at its default nothing decoded is pasted: the face geometry alone goes to
// the mask overlay or the matte output whatever the face's size, and neither behaviour applies.
TEST_F(RenderAttemptTest, AFaceTooSmallToEditFollowsTheNoFaceBehaviour) {
    enum class Outcome { Edited, TooSmall, GeometryOnly };
    using Controls = std::map<std::string, double>;
    const Controls smile{{"smile", 1.0}};
    const Controls overlay{{"mask_mode", 1.0}, {"mask_overlay", 1.0}};
    const Controls matte{{"mask_mode", 1.0}, {"mask_output", 1.0}};
    struct Case {
        int side;
        int components;
        int temporalConsistency;
        const Controls* controls;
        Outcome outcome;
    };
    const Case cases[] = {
        {1, 4, 0, &smile, Outcome::TooSmall},        {2, 4, 0, &smile, Outcome::TooSmall},
        {8, 4, 0, &smile, Outcome::TooSmall},        {16, 4, 0, &smile, Outcome::TooSmall},
        {22, 4, 0, &smile, Outcome::TooSmall},       {24, 4, 0, &smile, Outcome::Edited},
        {32, 4, 0, &smile, Outcome::Edited},         {64, 4, 0, &smile, Outcome::Edited},
        {16, 3, 0, &smile, Outcome::TooSmall},       {16, 4, 2, &smile, Outcome::TooSmall},
        {24, 3, 0, &smile, Outcome::Edited},         {24, 4, 1, &smile, Outcome::Edited},
        {8, 4, 0, &overlay, Outcome::GeometryOnly},  {16, 4, 0, &overlay, Outcome::GeometryOnly},
        {16, 3, 0, &overlay, Outcome::GeometryOnly}, {16, 4, 2, &overlay, Outcome::GeometryOnly},
        {8, 4, 0, &matte, Outcome::GeometryOnly},    {16, 4, 0, &matte, Outcome::GeometryOnly},
        {16, 4, 2, &matte, Outcome::GeometryOnly},
    };
    const std::string tooSmall = "Face 1 is too small to edit. Render at a higher resolution or select a larger face.";
    for (const Case& c : cases) {
        for (const int behaviour : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.side) + " x " + std::to_string(c.side) + " x " +
                         std::to_string(c.components) + " temporal " + std::to_string(c.temporalConsistency) +
                         (c.controls == &smile     ? " smile"
                          : c.controls == &overlay ? " overlay"
                                                   : " matte") +
                         (behaviour == 0 ? " pass through" : " fail render"));
            TestRenderer renderer;
            renderer.InitializeProcessingCaches(64 * kMiB);
            renderer.Certify();
            HostFrame source(c.side, c.side, c.components, 1.0f);
            HostFrame output(c.side, c.side, c.components, 9.0f);
            ProductionRenderArguments arguments = FinalRender();
            arguments.renderWindow = RenderRect{0, 0, c.side, c.side};
            Controls controls = *c.controls;
            controls["no_face_behavior"] = behaviour;
            controls["temporal_consistency"] = c.temporalConsistency;
            LogLines log;
            const ServedRender served = Serve(renderer, arguments, source, output, controls);
            const std::vector<std::string> lines = log.Lines();
            EXPECT_LT(Find(lines, 0, "Velmora render failed: Invalid perspective resample."), 0);
            switch (c.outcome) {
                case Outcome::Edited:
                    EXPECT_TRUE(served.status.ok()) << served.status.message;
                    EXPECT_NE(output.pixels, source.pixels) << "the smile changed the face";
                    break;
                case Outcome::GeometryOnly:
                    EXPECT_TRUE(served.status.ok()) << served.status.message;
                    EXPECT_LT(Find(lines, 0, "render face unavailable reason="), 0);
                    EXPECT_FALSE(Warned(served, tooSmall));
                    EXPECT_GE(Find(lines, 0, "render default controls: face geometry only, no decode"), 0);
                    EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=completed"}), 0);
                    break;
                case Outcome::TooSmall:
                    EXPECT_EQ(output.pixels, source.pixels);
                    EXPECT_GE(Find(lines, 0, "render face unavailable reason=" + tooSmall), 0);
                    if (behaviour == 0) {
                        EXPECT_TRUE(served.status.ok()) << served.status.message;
                        EXPECT_TRUE(Warned(served, tooSmall));
                        EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=no-face"}), 0);
                    } else {
                        EXPECT_EQ(served.status.message, "Velmora render failed: " + tooSmall);
                    }
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace velmora::native
