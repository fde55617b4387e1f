#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MovingClipTestSupport.h"
#include "RenderAttemptTestSupport.h"
#include "render/stages/17_DetailStageRecordsInternal.h"

namespace velmora::native {
namespace {

using testing::Clip;
using testing::Contains;
using testing::FinalRender;
using testing::HostFrame;
using testing::LendHostFrame;
using testing::LinesWith;
using testing::LogFieldNumber;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::RenderOf;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

class DetailStageTest : public RenderAttemptTest {
protected:
    std::vector<std::string> Render(Clip& clip, double time, const std::map<std::string, double>& overrides,
                                    const std::map<long, std::map<std::string, double>>& controlsAt = {},
                                    HostFrame* output = nullptr, std::vector<double>* sourceTimes = nullptr) {
        std::map<std::string, double> all = overrides;
        all.emplace("temporal_stabilize", 1.0);  // the temporal features are off without it
        std::optional<HostFrame> own;
        if (output == nullptr) output = &own.emplace(clip.Size(), clip.Size(), 4, 0.0f);
        LogLines log;
        const testing::TimedAnswer answer = clip.Answer(all, controlsAt);
        const ServedRender served = Serve(renderer_, RenderOf(clip, time), clip.At(time), *output, all, {}, {},
                                          [&](const RenderDataRequest& request, RenderDataResponse& response) {
                                              if (sourceTimes && request.kind == RenderRequestKind::SourceImage) {
                                                  sourceTimes->push_back(request.time);
                                              }
                                              answer(request, response);
                                          });
        EXPECT_TRUE(served.status.ok()) << served.status.message;
        return log.Lines();
    }

    void SetUp() override {
        RenderAttemptTest::SetUp();
        renderer_.InitializeProcessingCaches(64ull * 1048576ull);
        renderer_.Certify();
    }

    TestRenderer renderer_;
};

TEST(DetailRejectionReasons, OnlyReasonsALaterRenderMayOvercomeAreRetryable) {
    const struct {
        const char* reason;
        bool retryable;
    } cases[] = {
        {"decode-or-provider", true},
        {"detail-sampling", true},
        {"opencv", true},
        {"allocation", true},
        {"landmarks", true},
        {"localization", true},
        {"source-cut", false},
        {"face-association", false},
        {"face-unavailable", false},
        {"incompatible-without-consumer", false},
        {"controls-or-detection-region", false},
        {"motion-fit(0.2)", false},
        {"appearance(low)", false},
        {"decode-or-provider(8)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsRetryableDetailRejection(c.reason), c.retryable) << c.reason;
}

TEST(UhdFeatureAlignmentOffsetChoice, FirstPresentSourceInPrecedenceOrderWins) {
    const std::array<double, 2> keyframe{3.0, -1.0};
    const NeutralAlignmentResult smoothed{1.5, 2.5, 0.9, true};
    const std::array<double, 2> uhd{-4.0, 0.25};
    const NeutralAlignmentResult accepted{0.5, -0.5, 0.8, true};
    const NeutralAlignmentResult refused{7.0, 7.0, 0.1, false};
    const struct {
        std::optional<std::array<double, 2>> keyframe;
        std::optional<NeutralAlignmentResult> smoothed;
        std::optional<std::array<double, 2>> uhd;
        std::optional<NeutralAlignmentResult> neutral;
        std::array<double, 2> expected;
    } cases[] = {
        {keyframe, smoothed, uhd, accepted, {3.0, -1.0}},
        {std::nullopt, smoothed, uhd, accepted, {1.5, 2.5}},
        {std::nullopt, std::nullopt, uhd, accepted, {-4.0, 0.25}},
        {std::nullopt, std::nullopt, std::nullopt, accepted, {0.5, -0.5}},
        {std::nullopt, std::nullopt, std::nullopt, refused, {0.0, 0.0}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {0.0, 0.0}},
        {keyframe, std::nullopt, std::nullopt, refused, {3.0, -1.0}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(UhdFeatureAlignmentOffset(c.keyframe, c.smoothed, c.uhd, c.neutral), c.expected) << "case " << i;
    }
}

TEST(MotionBlurNeedDecision, BlursOnlyVisibleFullQualityEditsWithAnOpenShutter) {
    const struct {
        bool edit;
        double shutter;
        bool rapid;
        bool full;
        bool preview;
        int mode;
        bool uhd;
        int expected;
    } cases[] = {
        {true, 0.5, false, true, false, 2, false, 1},  // always on
        {true, 0.5, false, true, false, 1, true, 1},   // UHD only, and UHD is active
        {true, 0.5, false, true, false, 1, false, 0},  // UHD only, without UHD
        {false, 0.5, false, true, false, 2, false, 0}, {true, 0.0, false, true, false, 2, false, 0},
        {true, 0.5, true, true, false, 2, false, 0},   {true, 0.5, false, false, false, 2, false, 0},
        {true, 0.5, false, true, true, 2, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(MotionBlurNeed(c.edit, c.shutter, c.rapid, c.full, c.preview, c.mode, c.uhd), c.expected)
            << "case " << i;
    }
}

TEST_F(DetailStageTest, StandardConsistencyAccountsForEveryNeighbourInReach) {
    Clip clip(5, 0.21f, 2);
    const auto lines = Render(clip, 2.0, {{"smile", 0.5}, {"detail_consistency", 1}});
    const auto summary = LinesWith(lines, "render detail_consistency mode=1 ");
    ASSERT_EQ(summary.size(), 1u);
    long rejected = 0;
    for (int offset : {-1, 1}) {
        rejected += static_cast<long>(
            LinesWith(lines, "render detail_consistency neighbor=" + std::to_string(offset) + " ").size());
    }
    EXPECT_EQ(rejected + LogFieldNumber(summary[0], "own_crop_neighbors"), 2) << summary[0];
    EXPECT_EQ(LinesWith(lines, "render stage=temporal_detail").size(), 1u);
}

TEST_F(DetailStageTest, ANeighbourWithOtherControlsAndNoGeometryConsumerIsRejectedAsIncompatible) {
    Clip clip(5, 0.23f, 2);
    const auto lines = Render(clip, 2.0, {{"smile", 0.5}, {"detail_consistency", 2}}, {{4, {{"smile", 0.9}}}});
    EXPECT_EQ(LinesWith(lines, "render detail_consistency neighbor=2 rejected=incompatible-without-consumer").size(),
              1u);
    EXPECT_TRUE(LinesWith(lines, "render detail_consistency neighbor=-2 ").empty());
    const auto summary = LinesWith(lines, "render detail_consistency mode=2 ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(LogFieldNumber(summary[0], "own_crop_neighbors"), 3) << summary[0];
}

TEST_F(DetailStageTest, NeighboursOutsideTheClipAreNeverFetched) {
    Clip clip(5, 0.25f, 2);
    std::vector<double> asked;
    const auto lines = Render(clip, 0.0, {{"smile", 0.5}, {"detail_consistency", 1}}, {}, nullptr, &asked);
    EXPECT_TRUE(LinesWith(lines, "render detail_consistency neighbor=-1 ").empty());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), -1.0), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 1.0), 1);
    const auto summary = LinesWith(lines, "render detail_consistency mode=1 ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(LogFieldNumber(summary[0], "own_crop_neighbors"), 1) << summary[0];
}

TEST_F(DetailStageTest, ConsecutiveFramesMeasureTheirSharedSourceFlowPairOnce) {
    Clip clip(6, 0.27f, 2);
    const std::map<std::string, double> settings{{"smile", 0.5}, {"detail_consistency", 1}};
    const auto first = LinesWith(Render(clip, 2.0, settings), "render detail_consistency mode=1 ");
    const auto second = LinesWith(Render(clip, 3.0, settings), "render detail_consistency mode=1 ");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Frame 2 meets the pairs (1, 2) and (2, 3); frame 3 finds (2, 3) again and measures only (3, 4).
    EXPECT_EQ(LogFieldNumber(first[0], "source_flow_reuses"), 0) << first[0];
    EXPECT_EQ(LogFieldNumber(first[0], "source_flows_measured"), 2) << first[0];
    EXPECT_EQ(LogFieldNumber(second[0], "source_flow_reuses"), 1) << second[0];
    EXPECT_EQ(LogFieldNumber(second[0], "source_flows_measured"), 1) << second[0];
    // Edit flows belong to a frame's own decodes: frame 3 finds frame 2's, measured when frame 2
    // was rendered, and its own, measured when it was frame 2's neighbour; only frame 4's is new.
    EXPECT_EQ(LogFieldNumber(second[0], "edit_flow_reuses"), 2) << second[0];
    EXPECT_EQ(LogFieldNumber(second[0], "edit_flows_measured"), 1) << second[0];
}

// The decodes a render ran: its own neutral and edited decodes and the reference decodes of the
// frames it looked at.
long DecodesRun(const std::vector<std::string>& lines) {
    long decodes = 0;
    for (const std::string& line : lines) {
        if (line.rfind("render stage=decode tier=", 0) == 0) ++decodes;
        if (line.rfind("render feature_references ", 0) == 0) decodes += LogFieldNumber(line, "raw_decodes");
    }
    return decodes;
}

TEST_F(DetailStageTest, ASequentialRenderDecodesEachFrameOnceAndMeasuresItsEditFlowOnce) {
    // Each frame is met as a later neighbour, as the render frame and as an earlier neighbour; its
    // neutral and edited decodes and the edit flow between them serve all three.
    const int frames = 5;
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        Clip clip(frames, mode == 1 ? 0.29f : 0.31f, 2);
        const std::map<std::string, double> settings{{"smile", 0.5}, {"detail_consistency", mode}};
        long decodes = 0;
        long editFlows = 0;
        std::vector<HostFrame> outputs;
        for (int t = 0; t < frames; ++t) {
            HostFrame& output = outputs.emplace_back(clip.Size(), clip.Size(), 4, 0.0f);
            const auto lines = Render(clip, t, settings, {}, &output);
            decodes += DecodesRun(lines);
            const auto summary = LinesWith(lines, "render detail_consistency mode=");
            ASSERT_EQ(summary.size(), 1u) << t;
            editFlows += LogFieldNumber(summary[0], "edit_flows_measured");
            // Every neighbour in the clip took part, so each frame was met in every role.
            EXPECT_EQ(LogFieldNumber(summary[0], "own_crop_neighbors"),
                      std::min(t + mode, frames - 1) - std::max(t - mode, 0))
                << summary[0];
        }
        EXPECT_EQ(decodes, 2 * frames);
        EXPECT_EQ(editFlows, frames);
        // A renderer that meets the middle frame first decodes everything afresh, and the decodes
        // it shares are the same decodes: the frame comes out the same.
        TestRenderer fresh;
        fresh.InitializeProcessingCaches(64ull * 1048576ull);
        fresh.Certify();
        std::map<std::string, double> all = settings;
        all.emplace("temporal_stabilize", 1.0);
        HostFrame alone(clip.Size(), clip.Size(), 4, 0.0f);
        ASSERT_TRUE(Serve(fresh, RenderOf(clip, 2.0), clip.At(2.0), alone, all, {}, {}, clip.Answer(all)).status.ok());
        EXPECT_TRUE(alone.pixels == outputs[2].pixels);
    }
}

// How two renders of a frame differ, inside and outside a box given by its inclusive corners in
// top-down pixels.
struct Difference {
    bool outsideEqual = true;
    bool insideDiffers = false;
    size_t insideAbove = 0;  // channel values inside that differ by more than the threshold
};
Difference CompareAround(HostFrame& a, HostFrame& b, int left, int top, int right, int bottom,
                         float threshold = 0.01f) {
    Difference d;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const bool inside = x >= left && x <= right && y >= top && y <= bottom;
            for (int c = 0; c < 3; ++c) {
                const float difference = std::abs(a.At(x, y)[c] - b.At(x, y)[c]);
                if (!inside && a.At(x, y)[c] != b.At(x, y)[c]) d.outsideEqual = false;
                if (inside && a.At(x, y)[c] != b.At(x, y)[c]) d.insideDiffers = true;
                if (inside && difference > threshold) ++d.insideAbove;
            }
        }
    }
    return d;
}
Difference CompareAround(HostFrame& a, HostFrame& b, int centreX, int centreY, int radius) {
    return CompareAround(a, b, centreX - radius, centreY - radius, centreX + radius, centreY + radius);
}

TEST_F(DetailStageTest, AlwaysOnMotionBlurHandsAVelocityToThePasteThatBlursOnlyTheFace) {
    // The face square carries a texture that moves with it, so that the motion is measurable inside
    // the face and a blur along it changes the face's pixels. Frame 2's square spans x 284..379 and
    // y 276..371; the background never moves.
    const struct {
        const char* name;
        int step;      // pixels the face moves right per frame
        bool differs;  // the blurred face differs from the still one
    } cases[] = {{"moving face", 4, true}, {"face at rest", 0, false}};
    float grey = 0.31f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(5, grey, c.step);
        grey += 0.005f;
        clip.Textured(0.8f, 6);
        HostFrame still(clip.Size(), clip.Size(), 4, 0.0f);
        HostFrame blurred(clip.Size(), clip.Size(), 4, 0.0f);
        HostFrame replayed(clip.Size(), clip.Size(), 4, 0.0f);
        const std::map<std::string, double> blur{
            {"smile", 0.8}, {"motion_blur", 2}, {"motion_blur_shutter_angle", 360}};
        const auto stillLines = Render(clip, 2.0, {{"smile", 0.8}, {"motion_blur", 0}}, {}, &still);
        const auto blurLines = Render(clip, 2.0, blur, {}, &blurred);
        EXPECT_TRUE(LinesWith(stillLines, "render motion_blur ").empty());
        const auto line = LinesWith(blurLines, "render motion_blur ");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_TRUE(Contains(line[0], "render motion_blur mode=2 shutter_angle=360.000000 previous=1 next=1 "))
            << line[0];
        EXPECT_TRUE(Contains(line[0], " status=ok")) << line[0];

        // Only the face moves, so only the face is blurred: a streak of at most a few pixels.
        const int margin = 8;
        const Difference d = CompareAround(still, blurred, 284 - margin, 276 - margin, 379 + margin, 371 + margin);
        EXPECT_TRUE(d.outsideEqual);
        EXPECT_EQ(d.insideDiffers, c.differs);
        if (c.differs) {
            EXPECT_GT(d.insideAbove, 0u) << "the blur visibly changes the moving face";
        }

        // The frame again: the completed result replays the composite with the same velocity.
        const auto replayLines = Render(clip, 2.0, blur, {}, &replayed);
        EXPECT_EQ(LinesWith(replayLines, "render stage=completed-result-cache event=hit ").size(), 1u);
        EXPECT_TRUE(replayed.pixels == blurred.pixels) << "the replay is blurred as the render was";
    }
}

TEST_F(DetailStageTest, APreparedUhdDetailSourceMakesTheStageSampleAtItsNativeDimension) {
    const struct {
        const char* name;
        double uhd;   // "uhd_detail_reprojection": 2 Always, 0 Off
        bool native;  // the stage samples through the prepared UHD source
    } cases[] = {{"UHD Always", 2.0, true}, {"UHD Off", 0.0, false}};
    float grey = 0.39f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(3, grey, 2);
        grey += 0.005f;
        HostFrame output(clip.Size(), clip.Size(), 4, 0.0f);
        const auto lines = Render(
            clip, 1.0, {{"smile", 0.8}, {"detail_consistency", 1}, {"uhd_detail_reprojection", c.uhd}}, {}, &output);
        const auto crop = LinesWith(lines, "render detail_consistency crop=");
        ASSERT_EQ(crop.size(), 1u);
        const auto summary = LinesWith(lines, "render detail_consistency mode=1 ");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_TRUE(Contains(summary[0], " status=ok")) << summary[0];
        EXPECT_EQ(LogFieldNumber(summary[0], "own_crop_neighbors"), 2) << summary[0];
        const auto complete = LinesWith(lines, "render complete ");
        ASSERT_EQ(complete.size(), 1u);
        if (c.native) {
            // The dimension is the prepared source's, the one the UHD paste uses as well.
            const long dimension = LogFieldNumber(crop[0], "dimension");
            EXPECT_TRUE(Contains(crop[0], "render detail_consistency crop=native dimension=")) << crop[0];
            EXPECT_GE(dimension, 512);
            EXPECT_LE(dimension, 2048);
            EXPECT_EQ(LogFieldNumber(complete[0], "uhd_native_dimension"), dimension) << complete[0];
            EXPECT_TRUE(Contains(complete[0], " uhd_detail=enhanced ")) << complete[0];
        } else {
            EXPECT_EQ(crop[0], "render detail_consistency crop=linear dimension=512");
            EXPECT_TRUE(Contains(summary[0], " uhd_adjustment_native_px=0.000000 ")) << summary[0];
        }
        // The square of frame 1 is centred on (326, 324); nothing beyond its 512 crop changes.
        const Difference d = CompareAround(clip.At(1.0), output, 326, 324, 160);
        EXPECT_TRUE(d.outsideEqual);
        EXPECT_TRUE(d.insideDiffers) << "the smile changed the face";
    }
}

TEST_F(DetailStageTest, MotionVelocityLineTable) {
    const struct {
        const char* name;
        double time;
        int mode;
        bool line;
        const char* neighbours;
    } cases[] = {
        {"UHD-only blur without UHD", 2.0, 1, false, ""},
        {"first frame of the clip", 0.0, 2, true, "previous=0 next=1"},
        {"last frame of the clip", 4.0, 2, true, "previous=1 next=0"},
    };
    float grey = 0.33f;
    for (const auto& c : cases) {
        Clip clip(5, grey, 4);
        grey += 0.01f;
        const auto lines = Render(clip, c.time, {{"smile", 0.8}, {"motion_blur", c.mode}});
        const auto line = LinesWith(lines, "render motion_blur ");
        ASSERT_EQ(line.size(), c.line ? 1u : 0u) << c.name;
        if (c.line) {
            EXPECT_TRUE(Contains(line[0], c.neighbours)) << c.name << ": " << line[0];
        }
    }
}

TEST_F(DetailStageTest, FeatureGeometryIsResolvedOnceAndTheSecondAskWritesNothing) {
    // UHD detail always on, so that the UHD application asks for the geometry again.
    Clip clip(3, 0.35f, 2);
    const auto lines =
        Render(clip, 1.0, {{"smile", 0.6}, {"mouth_motion_smoothing", 50}, {"uhd_detail_reprojection", 2}});
    // The UHD detail source is prepared now, so the application reprojects instead of falling back.
    EXPECT_TRUE(LinesWith(lines, "render uhd_detail fallback reason=prepared detail unavailable").empty());
    EXPECT_EQ(LinesWith(lines, "render uhd_feature_landmarks tier=edited ").size(), 1u);
    EXPECT_EQ(LinesWith(lines, "render source_feature_trajectory ").size(), 1u);
    const auto trajectory = LinesWith(lines, "render feature_trajectory mode=0 mouth_smoothing=50.000000 ");
    ASSERT_EQ(trajectory.size(), 1u);
    EXPECT_TRUE(Contains(trajectory[0], " radius=4 ")) << trajectory[0];
    const auto references = LinesWith(lines, "render feature_references ");
    ASSERT_EQ(references.size(), 1u);
    // Frames 0 and 2 are the neighbours inside the clip; each gets one prepared source and two
    // reference decodes (neutral and edited), none of them cached yet.
    EXPECT_TRUE(Contains(references[0], "raw_cache_hits=0 raw_decodes=4 live_reuses=0 source_prepares=2"))
        << references[0];
}

}  // namespace
}  // namespace velmora::native
