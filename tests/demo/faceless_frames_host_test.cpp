// Valid frames in which the geometric models find no drawn face, or no colours on it, render through
// velmora-host, certified, as any frame does: a one-channel picture of the drawn face, tiny frames
// of a light square on a blue plate, a flat grey frame. A landmark network returns finite points
// for any picture, so none of them may fail a render.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/TestClipFaceInternal.h"
#include "tests/common/RunProgram.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/demo/DemoHostRunsInternal.h"

namespace velmora {
namespace {

using test_support::RunProgram;
using test_support::UseDemoRuntime;

host::FloatFrame Frame(int width, int height, int channels) {
    host::FloatFrame frame;
    frame.width = width;
    frame.height = height;
    frame.fileDepth = 8;
    frame.fileChannels = channels;
    frame.rgba.assign(static_cast<size_t>(width) * height * 4, 1.0f);
    return frame;
}

void SetPixel(host::FloatFrame& frame, int x, int y, float r, float g, float b) {
    float* p = frame.Row(y) + static_cast<size_t>(x) * 4;
    // Quantised as the written file will hold it.
    p[0] = std::round(r * 255.0f) / 255.0f;
    p[1] = std::round(g * 255.0f) / 255.0f;
    p[2] = std::round(b * 255.0f) / 255.0f;
}

// The drawn face as a one-channel (luma) file holds it.
host::FloatFrame GreyDrawnFace(int width, int height) {
    host::FloatFrame frame = Frame(width, height, 1);
    host::DrawTestFace(frame.rgba.data(), width, height, host::TestFaceOnFrame(0, width, height), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float* p = frame.Row(y) + static_cast<size_t>(x) * 4;
            const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
            SetPixel(frame, x, y, luma, luma, luma);
        }
    }
    return frame;
}

// A light square over the middle half of each side, on a blue plate; one pixel of a 1 x 1 frame.
host::FloatFrame LightSquareOnBluePlate(int width, int height) {
    host::FloatFrame frame = Frame(width, height, 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool inside = std::fabs(x + 0.5 - width / 2.0) < width / 4.0 + 0.01 &&
                                std::fabs(y + 0.5 - height / 2.0) < height / 4.0 + 0.01;
            if (inside) {
                SetPixel(frame, x, y, 0.95f, 0.95f, 0.95f);
            } else {
                SetPixel(frame, x, y, 0.15f, 0.2f, 0.45f);
            }
        }
    }
    return frame;
}

host::FloatFrame FlatGrey(int width, int height) {
    host::FloatFrame frame = Frame(width, height, 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) SetPixel(frame, x, y, 0.5f, 0.5f, 0.5f);
    }
    return frame;
}

struct FacelessFrame {
    const char* name;
    std::function<host::FloatFrame()> make;
};

TEST(DrawnFaceThroughTheHost, FramesWithoutTheDrawnFaceOrItsColoursRenderCertified) {
    const FacelessFrame frames[] = {
        {"grey_face_640x360", [] { return GreyDrawnFace(640, 360); }},
        {"square_1x1", [] { return LightSquareOnBluePlate(1, 1); }},
        {"square_2x3", [] { return LightSquareOnBluePlate(2, 3); }},
        {"square_8x8", [] { return LightSquareOnBluePlate(8, 8); }},
        {"square_16x16", [] { return LightSquareOnBluePlate(16, 16); }},
        {"square_33x17", [] { return LightSquareOnBluePlate(33, 17); }},
        {"flat_grey_64x64", [] { return FlatGrey(64, 64); }},
    };
    const test_support::ScratchDirectory scratch("faceless-frames-host");
    UseDemoRuntime(scratch);
    for (const FacelessFrame& f : frames) {
        SCOPED_TRACE(f.name);
        const host::FloatFrame written = f.make();
        const std::string source = (scratch / (std::string(f.name) + "_in_%04d.png")).string();
        const std::string edited = (scratch / (std::string(f.name) + "_out_%04d.png")).string();
        ASSERT_TRUE(host::WriteImageFile(host::FramePath(source, 0), written).ok());
        const int exit =
            RunProgram({VELMORA_HOST_PROGRAM, "--bundle", VELMORA_DEMO_BUNDLE, "--input", source, "--output", edited,
                        "--frames", "0:0", "--project", (scratch / (std::string(f.name) + ".vhp")).string(),
                        "--emulate-qualified-host", "--rights-dialog", "certify", "--set", "smile=1"});
        EXPECT_EQ(exit, 0) << "the render failed";
        if (exit != 0) continue;
        host::FloatFrame read;
        ASSERT_TRUE(host::ReadImageFile(host::FramePath(edited, 0), read).ok());
        EXPECT_EQ(read.width, written.width);
        EXPECT_EQ(read.height, written.height);
    }
}

// The one-channel face is still the drawn face: the template's lips stand on its mouth, and the
// smile raises the mouth's corners as on the colour face. In grey the mouth is the dark line in the
// skin below the nose, read in the same corner windows as the colour measure's.
TEST(DrawnFaceThroughTheHost, TheSmileRaisesTheMouthCornersOfAGreyFace) {
    const test_support::ScratchDirectory scratch("grey-face-host");
    UseDemoRuntime(scratch);
    const std::string source = (scratch / "in_%04d.png").string();
    const std::string edited = (scratch / "out_%04d.png").string();
    ASSERT_TRUE(host::WriteImageFile(host::FramePath(source, 0), GreyDrawnFace(640, 360)).ok());
    ASSERT_EQ(RunProgram({VELMORA_HOST_PROGRAM, "--bundle", VELMORA_DEMO_BUNDLE, "--input", source, "--output", edited,
                          "--frames", "0:0", "--project", (scratch / "render.vhp").string(), "--emulate-qualified-host",
                          "--rights-dialog", "certify", "--set", "smile=1"}),
              0);
    test_support::HostRenderedFrame frame;
    ASSERT_TRUE(host::ReadImageFile(host::FramePath(source, 0), frame.source).ok());
    ASSERT_TRUE(host::ReadImageFile(host::FramePath(edited, 0), frame.edited).ok());
    frame.placement = host::TestFaceOnFrame(0, frame.source.width, frame.source.height);
    // Darker than the grey skin (about 0.86) by far: the mouth's grey is about 0.24.
    const auto dark = [](float r, float g, float b) { return (r + g + b) / 3.0f < 0.5f; };
    const double inner = 0.12, outer = host::test_face::kMouthHalfLength + 0.08;
    for (const double side : {-1.0, 1.0}) {
        SCOPED_TRACE(side < 0 ? "screen-left corner" : "screen-right corner");
        const double u0 = side < 0 ? -outer : inner, u1 = side < 0 ? -inner : outer;
        const test_support::Blob was = test_support::FindBlob(frame.Was(), u0, u1, 0.2, 0.7, dark);
        const test_support::Blob now = test_support::FindBlob(frame.Now(), u0, u1, 0.2, 0.7, dark);
        ASSERT_GT(was.area, 0.0);
        ASSERT_GT(now.area, 0.0);
        EXPECT_LT(now.v, was.v - 0.02);
    }
}

}  // namespace
}  // namespace velmora
