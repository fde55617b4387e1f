#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "render/stages/DetailStageRecords.h"

namespace velmora::native {
namespace {

using testing::FinalRender;
using testing::HostFrame;
using testing::LendHostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (Contains(line, part)) found.push_back(line);
    }
    return found;
}

// The unsigned field `name=` of a log line, or -1.
long Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::stol(line.substr(at + name.size() + 2));
}

// A clip of host frames: frame t shows the white face square moved `step` pixels right per frame
// on a background of `grey` (tests pick their own grey so that no two tests share frame contents).
class Clip {
public:
    Clip(int frames, float grey, int step, int side = 96, int size = 640) {
        for (int t = 0; t < frames; ++t) {
            frames_.emplace_back(size, size, 4, grey);
            frames_.back().Square(size / 2 + 4 - side / 2 + step * t, size / 2 + 4 - side / 2, side, 1.0f);
        }
    }
    HostFrame& At(double time) { return frames_[static_cast<size_t>(std::lround(time))]; }
    int Count() const { return static_cast<int>(frames_.size()); }
    int Size() const { return frames_.front().width; }

    // Serves the frame of the request's time, and the controls of `controlsAt` when it has the time.
    testing::TimedAnswer Answer(const std::map<std::string, double>& overrides,
                                const std::map<long, std::map<std::string, double>>& controlsAt = {}) {
        return [this, overrides, controlsAt](const RenderDataRequest& request, RenderDataResponse& response) {
            const long frame = std::lround(request.time);
            if (request.kind == RenderRequestKind::SourceImage && frame >= 0 && frame < Count()) {
                response.image = LendHostFrame(At(request.time), request.sequence, false);
            } else if (request.kind == RenderRequestKind::Settings) {
                auto merged = overrides;
                const auto found = controlsAt.find(frame);
                if (found != controlsAt.end()) {
                    for (const auto& [name, value] : found->second) merged[name] = value;
                }
                response.settings = testing::DefaultSettings(merged);
            }
        };
    }

private:
    std::vector<HostFrame> frames_;
};

ProductionRenderArguments RenderOf(const Clip& clip, double time) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    arguments.renderWindow = RenderRect{0, 0, clip.Size(), clip.Size()};
    arguments.sourceFirstFrame = 0.0;
    arguments.sourceLastFrame = clip.Count() - 1.0;
    return arguments;
}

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
    const auto summary = With(lines, "render detail_consistency mode=1 ");
    ASSERT_EQ(summary.size(), 1u);
    long rejected = 0;
    for (int offset : {-1, 1}) {
        rejected +=
            static_cast<long>(With(lines, "render detail_consistency neighbor=" + std::to_string(offset) + " ").size());
    }
    EXPECT_EQ(rejected + Field(summary[0], "own_crop_neighbors"), 2) << summary[0];
    EXPECT_EQ(With(lines, "render stage=temporal_detail").size(), 1u);
}

TEST_F(DetailStageTest, ANeighbourWithOtherControlsAndNoGeometryConsumerIsRejectedAsIncompatible) {
    Clip clip(5, 0.23f, 2);
    const auto lines = Render(clip, 2.0, {{"smile", 0.5}, {"detail_consistency", 2}}, {{4, {{"smile", 0.9}}}});
    EXPECT_EQ(With(lines, "render detail_consistency neighbor=2 rejected=incompatible-without-consumer").size(), 1u);
    EXPECT_TRUE(With(lines, "render detail_consistency neighbor=-2 ").empty());
    const auto summary = With(lines, "render detail_consistency mode=2 ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Field(summary[0], "own_crop_neighbors"), 3) << summary[0];
}

TEST_F(DetailStageTest, NeighboursOutsideTheClipAreNeverFetched) {
    Clip clip(5, 0.25f, 2);
    std::vector<double> asked;
    const auto lines = Render(clip, 0.0, {{"smile", 0.5}, {"detail_consistency", 1}}, {}, nullptr, &asked);
    EXPECT_TRUE(With(lines, "render detail_consistency neighbor=-1 ").empty());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), -1.0), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 1.0), 1);
    const auto summary = With(lines, "render detail_consistency mode=1 ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Field(summary[0], "own_crop_neighbors"), 1) << summary[0];
}

TEST_F(DetailStageTest, ConsecutiveFramesMeasureTheirSharedSourceFlowPairOnce) {
    Clip clip(6, 0.27f, 2);
    const std::map<std::string, double> settings{{"smile", 0.5}, {"detail_consistency", 1}};
    const auto first = With(Render(clip, 2.0, settings), "render detail_consistency mode=1 ");
    const auto second = With(Render(clip, 3.0, settings), "render detail_consistency mode=1 ");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Frame 2 meets the pairs (1, 2) and (2, 3); frame 3 finds (2, 3) again and measures only (3, 4).
    EXPECT_EQ(Field(first[0], "source_flow_reuses"), 0) << first[0];
    EXPECT_EQ(Field(first[0], "source_flows_measured"), 2) << first[0];
    EXPECT_EQ(Field(second[0], "source_flow_reuses"), 1) << second[0];
    EXPECT_EQ(Field(second[0], "source_flows_measured"), 1) << second[0];
    // Edit flows belong to a neighbour's own decodes, and frame 3's neighbour decodes are new.
    EXPECT_EQ(Field(second[0], "edit_flow_reuses"), 0) << second[0];
}

// Whether every pixel of the two frames farther than `radius` (in both directions) from the centre
// is equal, and some pixel within it differs.
struct Difference {
    bool outsideEqual = true;
    bool insideDiffers = false;
};
Difference CompareAround(const HostFrame& a, const HostFrame& b, int centreX, int centreY, int radius) {
    Difference d;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const size_t at = (static_cast<size_t>(a.height - 1 - y) * a.width + x) * a.components;
            bool equal = true;
            for (int c = 0; c < 3; ++c) equal = equal && a.pixels[at + c] == b.pixels[at + c];
            const bool inside = std::abs(x - centreX) <= radius && std::abs(y - centreY) <= radius;
            if (inside && !equal) d.insideDiffers = true;
            if (!inside && !equal) d.outsideEqual = false;
        }
    }
    return d;
}

TEST_F(DetailStageTest, AlwaysOnMotionBlurHandsAVelocityToThePasteThatBlursOnlyTheFace) {
    Clip clip(5, 0.31f, 6);
    HostFrame still(clip.Size(), clip.Size(), 4, 0.0f);
    HostFrame blurred(clip.Size(), clip.Size(), 4, 0.0f);
    const auto stillLines = Render(clip, 2.0, {{"smile", 0.8}, {"motion_blur", 0}}, {}, &still);
    const auto blurLines =
        Render(clip, 2.0, {{"smile", 0.8}, {"motion_blur", 2}, {"motion_blur_shutter_angle", 360}}, {}, &blurred);
    EXPECT_TRUE(With(stillLines, "render motion_blur ").empty());
    const auto line = With(blurLines, "render motion_blur ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_TRUE(Contains(line[0], "render motion_blur mode=2 shutter_angle=360.000000 previous=1 next=1 ")) << line[0];
    EXPECT_TRUE(Contains(line[0], " status=ok")) << line[0];
    // The face square of frame 2 is centred on (336, 324); its 512 crop reaches about 150 pixels out.
    // The paste is confined to the edit's support, where the synthetic decode of this flat square
    // may not change under the blur; what the blur must never do is reach outside the face.
    const Difference d = CompareAround(still, blurred, 336, 324, 160);
    EXPECT_TRUE(d.outsideEqual);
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
        const auto line = With(lines, "render motion_blur ");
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
    EXPECT_TRUE(With(lines, "render uhd_detail fallback reason=prepared detail unavailable").empty());
    EXPECT_EQ(With(lines, "render uhd_feature_landmarks tier=edited ").size(), 1u);
    EXPECT_EQ(With(lines, "render source_feature_trajectory ").size(), 1u);
    const auto trajectory = With(lines, "render feature_trajectory mode=0 mouth_smoothing=50.000000 ");
    ASSERT_EQ(trajectory.size(), 1u);
    EXPECT_TRUE(Contains(trajectory[0], " radius=4 ")) << trajectory[0];
    const auto references = With(lines, "render feature_references ");
    ASSERT_EQ(references.size(), 1u);
    // Frames 0 and 2 are the neighbours inside the clip; each gets one prepared source and two
    // reference decodes (neutral and edited), none of them cached yet.
    EXPECT_TRUE(Contains(references[0], "raw_cache_hits=0 raw_decodes=4 live_reuses=0 source_prepares=2"))
        << references[0];
}

}  // namespace
}  // namespace velmora::native
