// The demo's road end to end: velmora-host writes the drawn-face clip and renders it through the
// plug-in bundle on the installed geometric runtime; the smile it asks for raises the mouth corners
// in the written frame and leaves everything away from the face as it was.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/TestClipFaceInternal.h"
#include "tests/common/RunProgram.h"
#include "tests/demo/DemoHostRunsInternal.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/render/DrawnFaceExpectations.h"
#include "tests/render/DrawnFaceMeasures.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test_support::RenderDrawnFaceFrame;
using test_support::RunProgram;
using test_support::UseDemoRuntime;

// The drawn-face table's row of Smile 1.
const test_support::UhdControl& SmileRow() {
    const std::vector<test_support::UhdControl>& rows = test_support::UhdControls();
    const auto smile = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
        return row.controls.size() == 1 && row.controls.count("smile") == 1;
    });
    EXPECT_NE(smile, rows.end());
    return smile != rows.end() ? *smile : rows.front();
}

TEST(DrawnFaceThroughTheHost, SmileRaisesTheMouthCornersAndKeepsTheRestOfTheFrame) {
    const test_support::ScratchDirectory scratch("drawn-face-host");
    UseDemoRuntime(scratch);
    test_support::HostRenderedFrame frame;
    ASSERT_NO_FATAL_FAILURE(RenderDrawnFaceFrame(scratch, VELMORA_DEMO_BUNDLE, "640x360", {"smile=1"}, frame));
    const host::TestFacePlacement& placement = frame.placement;
    const test_support::FacePicture was = frame.Was();
    const test_support::FacePicture now = frame.Now();
    // The smile's rows of the drawn-face table: each feature found, moved its way, within the
    // template's response.
    for (const test_support::Case& c : SmileRow().directions) test_support::ExpectDirection(c, was, now);
    size_t outside = 0;
    for (int y = 0; y < frame.source.height; ++y) {
        for (int x = 0; x < frame.source.width; ++x) {
            const double u = (x + 0.5 - placement.centreX) / placement.unit;
            const double v = (y + 0.5 - placement.centreY) / placement.unit;
            if (std::hypot(u / 1.2, v / 1.4) <= 1.0) continue;  // the face with a margin for its blend
            const float* a = was.At(x, y);
            const float* b = now.At(x, y);
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++outside;
        }
    }
    EXPECT_EQ(outside, 0u) << "pixels changed away from the face";
}

// At 1920 x 1080 the face's crop exceeds 512 output pixels and the default settings paste the edit
// with UHD detail: the written frame keeps the smile's direction and the source's skin around the
// mouth, with no patch, glint or trace of the source's flat line where the corners left it.
TEST(DrawnFaceThroughTheHost, AtUhdSizeTheSmileKeepsTheSkinAroundTheMouth) {
    const test_support::ScratchDirectory scratch("drawn-face-host-uhd");
    UseDemoRuntime(scratch);
    test_support::HostRenderedFrame frame;
    ASSERT_NO_FATAL_FAILURE(RenderDrawnFaceFrame(scratch, VELMORA_DEMO_BUNDLE, "1920x1080", {"smile=1"}, frame));
    const test_support::FacePicture was = frame.Was();
    const test_support::FacePicture now = frame.Now();
    const test_support::UhdControl& smile = SmileRow();
    for (const test_support::Case& c : smile.directions) test_support::ExpectDirection(c, was, now);
    test_support::ExpectCleanSkin(smile, was, now);
}

// At 1920 x 1080 with the reprojection off the 512 decode is pasted as it is: a blink closes each
// eye onto its lower lid, and below the eye, across its width, the frame keeps the source's skin. A
// line of the open eye's lower lid left beneath the closed lids darkens that skin.
TEST(DrawnFaceThroughTheHost, AtUhdSizeWithReprojectionOffABlinkLeavesSkinBelowTheClosedEyes) {
    namespace face = host::test_face;
    const test_support::ScratchDirectory scratch("drawn-face-host-blink");
    UseDemoRuntime(scratch);
    test_support::HostRenderedFrame frame;
    ASSERT_NO_FATAL_FAILURE(RenderDrawnFaceFrame(scratch, VELMORA_DEMO_BUNDLE, "1920x1080",
                                                 {"blink=-20", "uhd_detail_reprojection=0"}, frame));
    const test_support::FacePicture was = frame.Was();
    const test_support::FacePicture now = frame.Now();
    const test_support::Rgb skin = test_support::ColourAt(was, 0.45, 0.1);
    const auto fromSkin = [&](const float* c) { return test_support::ChannelDistance(c, skin); };
    const auto anywhere = [](double, double) { return true; };
    for (const double side : {-1.0, 1.0}) {
        SCOPED_TRACE(side < 0 ? "screen-left eye" : "screen-right eye");
        // From the eye's lowest point down over the cheek below it.
        const double eyeX = side * face::kEyeX;
        const test_support::FaceBox box{eyeX - face::kEyeHalfWidth, eyeX + face::kEyeHalfWidth,
                                        face::kEyeY + face::kEyeHalfHeight, face::kEyeY + face::kEyeHalfHeight + 0.06};
        const test_support::Departure source = test_support::WorstPixel(was, box, anywhere, fromSkin);
        ASSERT_GT(source.pixels, 0u);
        ASSERT_LE(source.largest, test_support::kSkinTolerance) << "the source's skin below the eye";
        const test_support::Departure edited = test_support::WorstPixel(now, box, anywhere, fromSkin);
        EXPECT_LE(edited.largest, test_support::kSkinTolerance)
            << "the skin below the closed eye departs by " << edited.largest << " at (" << edited.u << ", " << edited.v
            << ")";
        EXPECT_LT(test_support::EyeOpenness(now, side), 0.7 * test_support::EyeOpenness(was, side)) << "the eye closed";
    }
}

// The host renders a clip's frames on as many render threads as it is given, and each frame's row
// work on as many threads again: the frames it writes are the same bytes whatever the count.
TEST(DrawnFaceThroughTheHost, TheFramesAreTheSameBytesOnOneFourAndEightRenderThreads) {
    const test_support::ScratchDirectory scratch("drawn-face-threads");
    UseDemoRuntime(scratch);
    const std::string source = (scratch / "in_%04d.png").string();
    ASSERT_EQ(RunProgram({VELMORA_HOST_PROGRAM, "--generate-test-clip", source, "--face", "--frames", "0:7", "--size",
                          "960x540"}),
              0);
    std::vector<std::string> firstRun;
    for (const char* threads : {"1", "4", "8"}) {
        SCOPED_TRACE(std::string(threads) + " render threads");
        const std::string edited = (scratch / (std::string("out") + threads + "_%04d.png")).string();
        // The row-parallel loops get as many threads as the host's render threads.
        setenv("OPENCV_FOR_THREADS_NUM", threads, 1);
        ASSERT_EQ(RunProgram({VELMORA_HOST_PROGRAM,
                              "--bundle",
                              VELMORA_DEMO_BUNDLE,
                              "--input",
                              source,
                              "--output",
                              edited,
                              "--frames",
                              "0:7",
                              "--project",
                              (scratch / (std::string("p") + threads + ".vhp")).string(),
                              "--emulate-qualified-host",
                              "--rights-dialog",
                              "certify",
                              "--set",
                              "smile=1",
                              "--set",
                              "blink=-8",
                              "--set",
                              "temporal_stabilize=1",
                              "--render-threads",
                              threads}),
                  0);
        unsetenv("OPENCV_FOR_THREADS_NUM");
        std::vector<std::string> frames;
        for (int64_t frame = 0; frame <= 7; ++frame) {
            std::ifstream in(host::FramePath(edited, frame), std::ios::binary);
            frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            EXPECT_FALSE(frames.back().empty()) << "frame " << frame;
        }
        if (firstRun.empty()) {
            firstRun = frames;
            std::ifstream in(host::FramePath(source, 0), std::ios::binary);
            const std::string unedited((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(frames[0], unedited) << "the render edited the frame";
            continue;
        }
        for (size_t frame = 0; frame < frames.size(); ++frame) {
            EXPECT_TRUE(frames[frame] == firstRun[frame]) << "frame " << frame << " differs from the one-thread run";
        }
    }
}

}  // namespace
}  // namespace velmora
