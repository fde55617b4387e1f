// A clip rendered twice in one instance, frame after frame as an export renders it. The second
// pass finds the first pass's completed results: its neighbour conversion then runs without the
// eager conversion of the first, and its keyframes must be used as they were the first time.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "DrawnFaceClipTestSupport.h"
#include "RenderAttemptTestSupport.h"
#include "host/TestClipFaceInternal.h"

namespace velmora::native {
namespace {

using testing::Contains;
using testing::FinalRender;
using testing::FrameAtTime;
using testing::HostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 9;

// The value of the field `name=` of a log line, up to `end` (the next blank by default); "absent"
// when the line has no such field.
std::string Field(const std::string& line, const std::string& name, const std::string& end = " ") {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "absent";
    const size_t start = at + name.size() + 2;
    return line.substr(start, line.find(end, start) - start);
}

// How one render used its keyframes, as its keyframe stabilizer line tells it.
struct KeyframeUse {
    std::string shares;
    std::string frameTrust;
    std::string accepted;
    std::string applied;
    std::string rejected;
    std::string mode;  // the neighbour conversion's, from the memory report
};

std::ostream& operator<<(std::ostream& out, const KeyframeUse& use) {
    return out << "shares=" << use.shares << " keyframe_frame_trust=" << use.frameTrust << " keyframes=" << use.accepted
               << " applied=" << use.applied << " rejected=" << use.rejected;
}

class KeyframeSecondPassTest : public RenderAttemptTest {
protected:
    void SetUp() override {
        RenderAttemptTest::SetUp();
        testing::InstallGeometricModels(installed_);
        renderer_.InitializeProcessingCaches(512 * render_policy_detail::kMiB);
        renderer_.Certify();
        // The drawn face drifts from frame to frame, textured so that the keyframes' motion check
        // trusts it.
        for (int i = 0; i < kFrames; ++i) {
            const host::TestFacePlacement placement = host::TestFaceOnFrame(i, kWidth, kHeight);
            HostFrame& frame = frames_.emplace_back(kWidth, kHeight, 4, 0.0f);
            host::DrawTestFace(frame.pixels.data(), kWidth, kHeight, placement, i);
            testing::TextureTheFace(frame, placement);
        }
    }

    // Renders every frame of the clip in order, sequentially, and gives each render's keyframe use.
    std::vector<KeyframeUse> RenderThePass(const std::map<std::string, double>& settings) {
        const FrameAtTime frameAt = [this](double time) -> HostFrame* {
            const long i = std::lround(time);
            return i >= 0 && i < kFrames ? &frames_[static_cast<size_t>(i)] : nullptr;
        };
        std::vector<KeyframeUse> uses;
        for (int frame = 0; frame < kFrames; ++frame) {
            ProductionRenderArguments arguments = FinalRender();
            arguments.time = frame;
            arguments.renderWindow = RenderRect{0, 0, kWidth, kHeight};
            arguments.sourceLastFrame = kFrames - 1;
            HostFrame output(kWidth, kHeight, 4, 9.0f);
            LogLines log;
            const ServedRender served =
                Serve(renderer_, arguments, frames_[static_cast<size_t>(frame)], output, settings, {}, frameAt);
            EXPECT_TRUE(served.status.ok()) << "frame " << frame << ": " << served.status.message;
            const std::vector<std::string> lines = log.StartingWith("render keyframe_stabilizer ");
            const std::vector<std::string> memory = log.StartingWith("render memory ");
            EXPECT_EQ(lines.size(), 1u) << "frame " << frame;
            EXPECT_EQ(memory.size(), 1u) << "frame " << frame;
            if (lines.size() != 1 || memory.size() != 1) return {};
            const std::string& line = lines[0];
            uses.push_back({Field(line, "shares"), Field(line, "keyframe_frame_trust"), Field(line, "keyframes"),
                            Field(line, "applied"), Field(line, "rejected", " status="), Field(memory[0], "mode")});
        }
        return uses;
    }

    TestRenderer renderer_;
    std::vector<HostFrame> frames_;
};

TEST_F(KeyframeSecondPassTest, TheSecondPassOfAClipUsesItsKeyframesAsTheFirst) {
    // Keyframes on frames 0, 4 and 8; the face is small, so the stabilizer takes it in on request.
    std::map<std::string, double> settings = {{"smile", 1.0},
                                              {"temporal_stabilize", 1.0},
                                              {"uhd_detail_reprojection", 0.0},
                                              {"keyframe_stabilizer", 100.0},
                                              {"keyframe_interval", 4.0},
                                              {"keyframe_offset", 0.0},
                                              {"keyframe_small_faces", 1.0}};
    const std::vector<KeyframeUse> first = RenderThePass(settings);
    // Another grain mix keeps the second pass from replaying the first one's composites, and
    // changes nothing its keyframes read.
    settings["plate_grain_mix"] = 0.5;
    const std::vector<KeyframeUse> second = RenderThePass(settings);
    ASSERT_EQ(first.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(second.size(), static_cast<size_t>(kFrames));

    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const KeyframeUse& was = first[static_cast<size_t>(frame)];
        const KeyframeUse& now = second[static_cast<size_t>(frame)];
        // The passes differ in how they convert their neighbours, which is what the second must
        // survive.
        EXPECT_EQ(was.mode, "eager");
        EXPECT_EQ(now.mode, "conservative");
        // The face is on every frame of the clip: every keyframe of the first pass is there.
        EXPECT_FALSE(Contains(was.rejected, "unavailable")) << was;
        EXPECT_EQ(now.shares, was.shares);
        EXPECT_EQ(now.frameTrust, was.frameTrust);
        EXPECT_EQ(now.accepted, was.accepted);
        EXPECT_EQ(now.applied, was.applied);
        EXPECT_EQ(now.rejected, was.rejected);
        // A keyframe frame's own generation is trusted as far as the face's motion explains the
        // frames beside it; the drifting face moves between them, so not every pixel is trusted.
        // A trust of exactly 1 is what the generation keeps when it read no neighbour at all.
        if (frame % 4 == 0) {
            for (const KeyframeUse* use : {&was, &now}) {
                ASSERT_NE(use->frameTrust, "none") << *use;
                EXPECT_LT(std::stod(use->frameTrust), 1.0) << *use;
            }
        }
    }
}

}  // namespace
}  // namespace velmora::native
