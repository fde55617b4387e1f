// Renders of footage with non-square pixels: the attempt works on a square-pixel copy and the
// output is written back onto the host's own pixel grid.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"

namespace velmora::native {
namespace {

using testing::FinalRender;
using testing::HostFrame;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

constexpr uint64_t kMiB = 1048576ull;

// Pixels twice as wide as high: a 320-column frame whose 48 x 96 white rectangle is, on the square
// grid, the 96-pixel face square centred on (324, 324) that the synthetic detector finds.
HostFrame WidePixelFaceFrame() {
    HostFrame frame(320, 640, 4, 0.25f);
    for (int row = 276; row < 372; ++row) {
        for (int column = 138; column < 186; ++column) {
            float* p = frame.At(column, row);
            for (int c = 0; c < 3; ++c) p[c] = 1.0f;
        }
    }
    return frame;
}

ProductionRenderArguments WidePixelRender(double ratio) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.renderWindow = RenderRect{0, 0, 320, 640};
    arguments.pixelAspectRatio = ratio;
    return arguments;
}

TEST_F(RenderAttemptTest, WidePixelsAreEditedOnASquareGridAndWrittenBackVerbatimOutsideTheFace) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    HostFrame source = WidePixelFaceFrame();
    LogLines log;

    // Not certified: the host pixels pass through untouched, resampling or not.
    HostFrame passed(320, 640, 4, 9.0f);
    const ServedRender refused = Serve(renderer, WidePixelRender(0.5), source, passed, {{"smile", 1.0}});
    ASSERT_TRUE(refused.status.ok()) << refused.status.message;
    EXPECT_EQ(refused.observed, 0);
    EXPECT_EQ(passed.pixels, source.pixels);

    renderer.Certify();
    std::vector<HostFrame> outputs;
    for (int render = 0; render < 2; ++render) {
        SCOPED_TRACE(render);
        HostFrame output(320, 640, 4, 9.0f);
        const ServedRender served = Serve(renderer, WidePixelRender(2.0), source, output, {{"smile", 1.0}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(served.observed, 1);
        outputs.push_back(std::move(output));
    }

    // On the square grid no edit reaches beyond 160 pixels around the face centre (324, 324), that
    // is host columns 82 to 242; everything else is the host source, bit for bit.
    for (const HostFrame& output : outputs) {
        size_t changedInside = 0;
        size_t changedOutside = 0;
        for (int y = 0; y < 640; ++y) {
            for (int x = 0; x < 320; ++x) {
                const float* out = const_cast<HostFrame&>(output).At(x, y);
                const float* in = source.At(x, y);
                bool same = true;
                for (int c = 0; c < 4; ++c) same = same && out[c] == in[c];
                const bool near = std::abs(2 * x + 1 - 324) <= 160 && std::abs(y - 324) <= 160;
                if (!same && near) ++changedInside;
                if (!same && !near) ++changedOutside;
            }
        }
        EXPECT_GT(changedInside, 0u) << "the smile changed the face";
        EXPECT_EQ(changedOutside, 0u) << "outside the face the output is the source";
    }
    EXPECT_EQ(outputs[0].pixels, outputs[1].pixels);

    const std::vector<std::string> ratios = log.StartingWith("render square pixels: ");
    ASSERT_EQ(ratios.size(), 2u) << "one line per change of ratio";
    EXPECT_EQ(ratios[0], "render square pixels: pixel_aspect_ratio=0.500000");
    EXPECT_EQ(ratios[1], "render square pixels: pixel_aspect_ratio=2.000000");
    EXPECT_TRUE(log.StartingWith("render square pixels: commit failed").empty());

    // Each edited attempt reports its memory once; the refused render planned no temporal work. The
    // first edited render needs no neighbour, so it converts none ahead of time; the second replays
    // the first one's completed face before it gets that far.
    const std::vector<std::string> memory = log.StartingWith("render memory mode=");
    ASSERT_EQ(memory.size(), 2u);
    const char* const modes[] = {"conservative", "legacy"};
    for (size_t i = 0; i < memory.size(); ++i) {
        const std::string& line = memory[i];
        EXPECT_EQ(line.rfind(std::string("render memory mode=") + modes[i] + " full_frame_peak_bytes=0 ", 0), 0u)
            << line;
        EXPECT_NE(line.find(" uhd_scratch_peak_bytes=0 generated_scratch_peak_bytes=0 stabilizer_scratch_bytes=0 "),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("=na"), std::string::npos) << "the renderer has a frame-local cache: " << line;
    }
}

}  // namespace
}  // namespace velmora::native
