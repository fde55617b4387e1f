/*
 * Writes a synthetic clip to a scratch folder, reads each frame back and checks that the face
 * detector finds exactly one face where the picture has its white square. The expected position is
 * measured on the pixels that were read, not taken from the generator's formula. Each frame is
 * turned from bottom-up RGBA into top-down RGB first, and both the measurement and the detector
 * use that buffer, so their coordinates agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/FrameFilesInternal.h"
#include "tests/host/HostTestSupport.h"
#include "tests/tracking/TrackingTestSupport.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora::host {
namespace {

// The frame as the detector takes it: interleaved RGB, rows from the top as the file stores them.
std::vector<float> TopDownRgb(const FloatFrame& frame) {
    std::vector<float> rgb;
    rgb.reserve(static_cast<size_t>(frame.width) * frame.height * 3);
    for (int y = frame.height - 1; y >= 0; --y) {
        const float* row = frame.Row(y);
        // Pixels have four floats in the frame; copying three drops the alpha.
        for (int x = 0; x < frame.width; ++x) rgb.insert(rgb.end(), row + x * 4, row + x * 4 + 3);
    }
    return rgb;
}

// Centre and extent of the pure white pixels, measured on the file itself (top-down rows).
struct WhiteSquare {
    double centreX = 0.0;
    double centreY = 0.0;
    int side = 0;
};

// Grows a box around pixels that are exactly 1 in all three channels. The box starts inverted, so
// an image without white gives a negative side, -320 for a width of 320, and fails the size check.
WhiteSquare FindWhite(const std::vector<float>& rgb, int width, int height) {
    int x1 = width, y1 = height, x2 = -1, y2 = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            if (p[0] == 1.0f && p[1] == 1.0f && p[2] == 1.0f) {
                x1 = std::min(x1, x);
                y1 = std::min(y1, y);
                x2 = std::max(x2, x);
                y2 = std::max(y2, y);
            }
        }
    }
    // The added 1 counts the last pixel in full: columns 10 to 57 give centre 34 and side 48. The
    // side is taken from the width only.
    return {(x1 + x2 + 1) / 2.0, (y1 + y2 + 1) / 2.0, x2 - x1 + 1};
}

TEST(SyntheticClip, TheSyntheticDetectorFindsOneFaceOnEveryFrame) {
    const std::string folder = testing::MakeScratchFolder();
    ASSERT_FALSE(folder.empty());
    const std::string pattern = folder + "/frame_%04d.png";
    ASSERT_TRUE(WriteSyntheticClip(pattern, 0, 23, 320, 180).ok());

    const auto model = velmora::testing::ModelPath(kYuNetModelFileName);
    velmora::testing::ApprovedModels approved({model});
    YuNetFaceDetector detector;
    // The render attempt's own selection threshold.
    const FaceSelectionPolicy policy{0.6, 5000, 0.3};
    ASSERT_TRUE(detector.Load(model, policy).ok());

    std::vector<double> centresX;
    for (int frameNumber = 0; frameNumber <= 23; ++frameNumber) {
        SCOPED_TRACE("frame " + std::to_string(frameNumber));
        FloatFrame frame;
        ASSERT_TRUE(ReadImageFile(FramePath(pattern, frameNumber), frame).ok());
        const std::vector<float> rgb = TopDownRgb(frame);
        const WhiteSquare square = FindWhite(rgb, frame.width, frame.height);
        EXPECT_EQ(square.side, 48);  // 96 network pixels at half scale

        // The view borrows rgb, which must stay alive through Detect. Its stride counts floats:
        // 320 pixels make 960.
        FloatRgbFrame view{rgb.data(), frame.width, frame.height, static_cast<int64_t>(frame.width) * 3};
        std::vector<FaceDetection> faces;
        ASSERT_TRUE(detector.Detect(view, faces, nullptr).ok());
        // Stops this test when no face is found, because the lines below read faces[0].
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_GE(faces[0].score, 0.6);
        EXPECT_NEAR(faces[0].x + faces[0].width / 2.0, square.centreX, 1.0);
        EXPECT_NEAR(faces[0].y + faces[0].height / 2.0, square.centreY, 1.0);
        centresX.push_back(square.centreX);
    }
    // The face moves.
    EXPECT_GT(*std::max_element(centresX.begin(), centresX.end()) - *std::min_element(centresX.begin(), centresX.end()),
              48.0);
}

}  // namespace
}  // namespace velmora::host
