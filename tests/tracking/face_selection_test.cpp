/*
 * Checks how the part of a frame to search is chosen and which detected face is then used.
 * Normalized insets become a pixel region, DetectFacesInRegion runs the YuNet detector on that
 * region and moves the results back to frame coordinates, and ranking with a selection policy
 * picks a face by ordinal. Most tests use hand-made boxes; one runs the detector with its model
 * file on a drawn image. Failing calls are also checked for clearing their outputs, so no earlier
 * result survives.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TrackingTestSupport.h"
#include "tracking/FaceSelection.h"

namespace velmora {
namespace {

using testing::ApprovedModels;
using testing::ModelPath;
using testing::RgbImage;

FaceDetection Box(double x, double y, double w, double h, double score = 0.9) {
    FaceDetection d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.score = score;
    // The five keypoints lie on the horizontal midline at 0.2 to 0.8 of the width, so they are
    // finite and inside any non-empty box.
    for (int k = 0; k < 5; ++k) d.keypoints[k] = {x + w * (0.2 + 0.15 * k), y + h * 0.5};
    return d;
}

TEST(DetectionRegion, ResolvesInsetsToPixels) {
    struct Case {
        NormalizedDetectionInsets insets;
        int32_t width, height;
        DetectionPixelRegion expected;
    };
    // The insets are given as left, right, top, bottom. In the third case the left edge is
    // floor(10.1) = 10 and the right end is ceil(80.8) = 81, hence width 71; vertically
    // floor(29.7) = 29 and ceil(94.05) = 95 give 66. Rounding outwards keeps partly covered
    // pixels.
    const Case cases[] = {
        {{0, 0, 0, 0}, 1920, 1080, {0, 0, 1920, 1080}},
        {{0.25, 0.25, 0, 0}, 1000, 500, {250, 0, 500, 500}},
        {{0.1, 0.2, 0.3, 0.05}, 101, 99, {10, 29, 71, 66}},  // floor of the left, ceil of the right end
        {{0.999, 0.0, 0.0, 0.0009}, 10, 10, {9, 0, 1, 10}},
    };
    for (const Case& c : cases) {
        // Non-zero starting values show that the fields are really written.
        DetectionPixelRegion r{1, 2, 3, 4};
        ASSERT_TRUE(ResolveDetectionPixelRegion(c.insets, c.width, c.height, r).ok());
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

TEST(DetectionRegion, FailuresInTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* leftRight =
        "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of the crop values.";
    const char* topBottom =
        "Face Detectable Region is empty: Top and Bottom crops must total less than 1. Lower one of the crop values.";
    struct Case {
        NormalizedDetectionInsets insets;
        int32_t width;
        StatusCode code;
        const char* message;
    };
    // Some cases break several rules at once to fix the order of the checks: empty frame, then
    // values out of range, then left and right, then top and bottom. A total of exactly 1 already
    // counts as empty.
    const Case cases[] = {
        {{1.2, 0, 0, 0}, 0, StatusCode::InvalidLayout, "Face detection requires a non-empty frame."},
        {{0.5, 0.5, 0.7, 0.7}, 100, StatusCode::NoFace, leftRight},
        {{0, 0, 0.75, 0.25}, 100, StatusCode::NoFace, topBottom},
        {{1.2, 0.5, 0.5, 0.5}, 100, StatusCode::InvalidArgument, "Face detection crop values must be between 0 and 1."},
        {{0, -0.1, 0, 0}, 100, StatusCode::InvalidArgument, "Face detection crop values must be between 0 and 1."},
        {{0, 0, nan, 0}, 100, StatusCode::InvalidArgument, "Face detection crop values must be between 0 and 1."},
    };
    for (const Case& c : cases) {
        DetectionPixelRegion r{1, 2, 3, 4};
        const Status s = ResolveDetectionPixelRegion(c.insets, c.width, 100, r);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.message, c.message);
        // A failed call resets the region to zero, so the starting values must be gone.
        EXPECT_EQ(r.width, 0);
        EXPECT_EQ(r.x, 0);
    }
}

TEST(DetectionRegion, IntersectionAndContainment) {
    // The region covers x from 100 up to but not including 300, and y from 50 up to but not
    // including 150.
    const DetectionPixelRegion region{100, 50, 200, 100};
    EXPECT_TRUE(DetectionIntersectsRegion(Box(290, 60, 20, 20), region));
    EXPECT_FALSE(DetectionIntersectsRegion(Box(300, 60, 20, 20), region));  // touches the right edge only
    EXPECT_FALSE(DetectionIntersectsRegion(Box(150, 30, 20, 20), region));  // touches the top edge only
    // A box without width covers no pixels, so it doesn't intersect even when it lies inside the
    // region.
    EXPECT_FALSE(DetectionIntersectsRegion(Box(150, 60, 0, 20), region));
    EXPECT_FALSE(DetectionIntersectsRegion(Box(150, std::numeric_limits<double>::infinity(), 20, 20), region));
    EXPECT_FALSE(DetectionIntersectsRegion(Box(150, 60, 20, 20), DetectionPixelRegion{}));

    EXPECT_TRUE(DetectionRegionContains(region, 100, 50));
    // (299, 149) is the last pixel inside; 300 and 150 are already outside.
    EXPECT_TRUE(DetectionRegionContains(region, 299, 149));
    EXPECT_FALSE(DetectionRegionContains(region, 300, 60));
    EXPECT_FALSE(DetectionRegionContains(region, 150, 150));

    const DetectionPixelRegion whole{0, 0, 1920, 1080};
    // Host rows count upwards from the bottom, so host row 0 is image row 1080 - 1 - 0 = 1079, the
    // only row in this region.
    const DetectionPixelRegion topRow{0, 1079, 1920, 1};
    EXPECT_TRUE(DetectionRegionContainsHostPixel(topRow, 1080, 5, 0));  // host row 0 is the bottom row
    EXPECT_FALSE(DetectionRegionContainsHostPixel(whole, 1080, 5, 1080));
    EXPECT_FALSE(DetectionRegionContainsHostPixel(whole, 1080, 5, -1));
    // With a frame height of zero no host row can be converted, so the answer is false.
    EXPECT_FALSE(DetectionRegionContainsHostPixel(whole, 0, 5, 0));

    // The overlay is shown only when the first flag is set and the second is not.
    EXPECT_TRUE(ShouldDisplayDetectionRegionOverlay(true, false));
    EXPECT_FALSE(ShouldDisplayDetectionRegionOverlay(true, true));
    EXPECT_FALSE(ShouldDisplayDetectionRegionOverlay(false, false));
    EXPECT_FALSE(ShouldDisplayDetectionRegionOverlay(false, true));
}

TEST(FaceRanking, KeysInTheirOrder) {
    // Frame 200 x 200, centre (100, 100).
    EXPECT_TRUE(FaceRanksBefore(Box(0, 0, 50, 50), Box(75, 75, 40, 40), 200, 200));      // larger area
    EXPECT_TRUE(FaceRanksBefore(Box(80, 80, 40, 40), Box(0, 0, 40, 40), 200, 200));      // nearer the centre
    // The box centres are (80, 120) and (120, 80), both about 28.3 from the frame centre, so x has
    // to decide.
    EXPECT_TRUE(FaceRanksBefore(Box(60, 100, 40, 40), Box(100, 60, 40, 40), 200, 200));  // same distance: smaller x
    EXPECT_TRUE(FaceRanksBefore(Box(80, 60, 40, 40), Box(80, 100, 40, 40), 200, 200));   // then smaller y
    EXPECT_TRUE(FaceRanksBefore(Box(80, 80, 40, 40, 0.9), Box(80, 80, 40, 40, 0.8), 200, 200));  // then score
    FaceDetection a = Box(80, 80, 40, 40), b = a;
    // When boxes and scores are equal the keypoints decide, so two different detections still get
    // a fixed order.
    b.keypoints[3].y += 1;
    EXPECT_TRUE(FaceRanksBefore(a, b, 200, 200));
    EXPECT_FALSE(FaceRanksBefore(b, a, 200, 200));
    // A face must not rank before itself; sorting needs such a strict order.
    EXPECT_FALSE(FaceRanksBefore(a, a, 200, 200));
}

TEST(FaceSelection, ByOrdinalAmongEligibleFaces) {
    const FaceSelectionPolicy renderer{0.6, 5000, 0.3};
    FaceDetection unsure = Box(0, 0, 300, 300, 0.59);  // largest, but below the renderer's threshold
    FaceDetection broken = Box(10, 10, 250, 250, 0.99);
    // A non-finite keypoint makes a face ineligible, however high its score.
    broken.keypoints[2].x = std::numeric_limits<double>::quiet_NaN();
    const std::vector<FaceDetection> faces = {Box(500, 100, 80, 80), unsure, Box(300, 300, 120, 120), broken};
    // The odd starting value shows that the count is written by the call.
    uint64_t count = 99;
    const FaceDetection* first = SelectFaceByOrdinal(faces, 1000, 800, 0, renderer, &count);
    ASSERT_NE(first, nullptr);
    // Two faces are eligible, ranked by area: 120 x 120 = 14400 at index 2, then 80 x 80 = 6400 at
    // index 0. The result points into the caller's vector, so it is valid only while that vector
    // is not changed.
    EXPECT_EQ(first, &faces[2]);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 1, renderer, &count), &faces[0]);
    // An ordinal past the end gives null but still reports the count, which
    // FaceOrdinalUnavailableMessage needs for its text.
    EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 3, renderer, &count), nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(SelectFace(faces, 1000, 800, renderer), &faces[2]);
    // A threshold of 0.5 admits the face with score 0.59, which then wins as the largest.
    EXPECT_EQ(SelectFace(faces, 1000, 800, FaceSelectionPolicy{0.5, 10, 0.3}), &faces[1]);
    EXPECT_EQ(SelectFace(faces, 0, 800, renderer), nullptr);
    // No score passes a NaN threshold, so nothing is eligible and the count is 0.
    EXPECT_EQ(SelectFaceByOrdinal(faces, 1000, 800, 0, FaceSelectionPolicy{std::nan(""), 10, 0.3}, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(FaceSelection, UnavailableOrdinalMessages) {
    const std::string tail =
        " inside the Face Detectable Region. Select an available face or widen the detection crop.";
    // The ordinal counts from zero while the message counts from one, so 3 is shown as Face 4.
    EXPECT_EQ(FaceOrdinalUnavailableMessage(3, 2),
              "Face 4 was requested, but only 2 eligible faces were detected" + tail);
    EXPECT_EQ(FaceOrdinalUnavailableMessage(1, 1),
              "Face 2 was requested, but only 1 eligible face was detected" + tail);
    EXPECT_EQ(FaceOrdinalUnavailableMessage(1, 0), "Face 2 was requested, but no eligible faces were detected" + tail);
}

TEST(DetectFacesInRegion, DetectsOnlyInsideTheRegionInFrameCoordinates) {
    const auto model = ModelPath(kYuNetModelFileName);
    ApprovedModels approved({model});
    YuNetFaceDetector detector;
    ASSERT_TRUE(detector.Load(model, FaceSelectionPolicy{0.3, 5000, 0.3}).ok());

    // Two faces in a 1280 x 640 frame; the right half of the frame is 640 x 640 at scale 1.
    RgbImage image(1280, 640);
    // The faces are centred at (244, 164) and (884, 324), one in each half of the frame.
    image.Square(244 - 48, 164 - 48, 96);
    image.Square(640 + 244 - 48, 324 - 48, 96);
    std::vector<FaceDetection> faces;
    YuNetDetectionTimings timings;
    ASSERT_TRUE(DetectFacesInRegion(detector, image.Frame(), {0.5, 0, 0, 0}, faces, &timings).ok());
    ASSERT_EQ(faces.size(), 1u);
    // In the region the face starts at x = 196; adding the region's left edge of 640 gives 836 in
    // the frame.
    EXPECT_NEAR(faces[0].x, 640 + 244 - 48, 1e-3);
    EXPECT_NEAR(faces[0].y, 324 - 48, 1e-3);
    EXPECT_NEAR(faces[0].keypoints[0].x, 640 + 244 - 20, 1e-3);
    EXPECT_NEAR(faces[0].width, 96, 1e-3);
    // The 640 x 640 region needs no resizing, so the scale stays at 1.
    EXPECT_DOUBLE_EQ(faces[0].letterboxScale, 1.0);
    EXPECT_GE(timings.inferenceMs, 0.0);

    // Only the left face's half: nothing there once the left face is cropped away too.
    const Status none = DetectFacesInRegion(detector, image.Frame(), {0.25, 0.5, 0, 0}, faces, nullptr);
    EXPECT_EQ(none.code, StatusCode::NoFace);
    EXPECT_EQ(none.message, "YuNet detected no face at or above score 0.300000");
    EXPECT_TRUE(faces.empty());

    const Status empty = DetectFacesInRegion(detector, image.Frame(), {0.6, 0.4, 0, 0}, faces, &timings);
    EXPECT_EQ(empty.code, StatusCode::NoFace);
    EXPECT_EQ(empty.message.rfind("Face Detectable Region is empty: Left and Right", 0), 0u);
    // An empty region fails before detection, and the time left from the first call is replaced by
    // -1.
    EXPECT_EQ(timings.inferenceMs, -1.0);

    FloatRgbFrame bad = image.Frame();
    // A stride of 10 is far too short for a row of 1280 RGB pixels, so the frame is refused.
    bad.rowStride = 10;
    const Status invalid = DetectFacesInRegion(detector, bad, {}, faces, nullptr);
    EXPECT_EQ(invalid.code, StatusCode::InvalidArgument);
    EXPECT_EQ(invalid.message, "Invalid RGB frame for Face Detectable Region");
}

TEST(DetectFacesInRegion, TranslateMovesBoxesAndKeypointsOnly) {
    std::vector<FaceDetection> faces = {Box(10, 20, 30, 40, 0.7)};
    faces[0].letterboxScale = 0.5;
    // Size, score and letterboxScale do not depend on position and must stay as they are. The last
    // keypoint moves from (34, 40) to (39, 37).
    TranslateFaceDetections(faces, 5, -3);
    EXPECT_EQ(faces[0].x, 15);
    EXPECT_EQ(faces[0].y, 17);
    EXPECT_EQ(faces[0].width, 30);
    EXPECT_EQ(faces[0].score, 0.7);
    EXPECT_EQ(faces[0].letterboxScale, 0.5);
    EXPECT_DOUBLE_EQ(faces[0].keypoints[4].x, 10 + 30 * 0.8 + 5);
    EXPECT_DOUBLE_EQ(faces[0].keypoints[4].y, 20 + 20 - 3);
}

}  // namespace
}  // namespace velmora
