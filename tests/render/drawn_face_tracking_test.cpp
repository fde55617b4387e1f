// The geometric detector and refiner find the drawn test face at every ordinary frame size and put
// the refiner's eye and lip contours on the drawn features.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "../tracking/TrackingTestSupport.h"
#include "host/TestClipFaceInternal.h"
#include "tracking/FrameAnalysis.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora {
namespace {

namespace face = host::test_face;

std::filesystem::path Geometric(const std::string& name) {
    return std::filesystem::path(VELMORA_TEST_MODEL_DIR) / "geometric" / name;
}

// A point of a contour traced once around an ellipse from its left end over the top, in face units.
Point2d OnRing(int i, int count, double cx, double cy, double halfWidth, double halfHeight) {
    const double angle = std::numbers::pi + 2.0 * std::numbers::pi * i / count;
    return {cx + halfWidth * std::cos(angle), cy + halfHeight * std::sin(angle)};
}

// The geometric detector and refiner, loaded as the tracker loads them.
class DrawnFaceTracking : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            detector.Load(Geometric("face_detection_yunet_2026may.onnx"), FaceSelectionPolicy{0.3, 5000, 0.3}).ok());
        ASSERT_TRUE(refiner.Load(Geometric("landmark.onnx")).ok());
    }
    testing::ApprovedModels approved{{Geometric("face_detection_yunet_2026may.onnx"), Geometric("landmark.onnx")}};
    YuNetFaceDetector detector;
    LandmarkRefiner refiner;
};

// Frame `index` of the drawn-face clip as the tracker sees it: RGB, rows from the top.
testing::RgbImage DrawnFaceImage(int width, int height, const host::TestFacePlacement& placement, int64_t index) {
    std::vector<float> rgba(static_cast<size_t>(width) * height * 4);
    host::DrawTestFace(rgba.data(), width, height, placement, index);
    testing::RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        const float* row = rgba.data() + static_cast<size_t>(height - 1 - y) * width * 4;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) image.At(x, y)[c] = row[x * 4 + c];
        }
    }
    return image;
}

TEST_F(DrawnFaceTracking, TheDetectorAndRefinerFindTheDrawnFeaturesAtEverySize) {
    // Where the refiner's layout puts its points on the template: the eye contours (24 each, from the
    // left corner over the upper lid), the corners of the outer lip and the two ends of the face's width.
    struct Expected {
        int index;
        Point2d at;
    };
    std::vector<Expected> expected;
    for (int i = 0; i < 24; ++i) {
        expected.push_back({i, OnRing(i, 24, -face::kEyeX, face::kEyeY, face::kEyeHalfWidth, face::kEyeHalfHeight)});
        expected.push_back(
            {24 + i, OnRing(i, 24, face::kEyeX, face::kEyeY, face::kEyeHalfWidth, face::kEyeHalfHeight)});
    }
    expected.push_back({48, {-face::kMouthHalfLength, face::kMouthY}});
    expected.push_back({66, {face::kMouthHalfLength, face::kMouthY}});
    expected.push_back({108, {-face::kFaceHalfWidth, 0.0}});
    expected.push_back({144, {face::kFaceHalfWidth, 0.0}});

    const int sizes[][2] = {{320, 180}, {640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const auto& size : sizes) {
        const int width = size[0], height = size[1];
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        for (const int64_t index : {0, 5}) {
            SCOPED_TRACE("frame " + std::to_string(index));
            const host::TestFacePlacement placement = host::TestFaceOnFrame(index, width, height);
            testing::RgbImage image = DrawnFaceImage(width, height, placement, index);
            const FloatRgbFrame frame{image.pixels.data(), width, height, static_cast<int64_t>(width) * 3};
            std::vector<FaceDetection> faces;
            ASSERT_TRUE(detector.Detect(frame, faces, nullptr).ok());
            ASSERT_EQ(faces.size(), 1u);
            const FaceDetection& found = faces[0];
            const double u = (found.x + found.width / 2.0 - placement.centreX) / placement.unit;
            const double v = (found.y + found.height / 2.0 - placement.centreY) / placement.unit;
            EXPECT_LT(std::hypot(u, v), 0.1) << "the box is centred on the face";
            EXPECT_NEAR(found.width / placement.unit, 2.0 * face::kFaceHalfWidth, 0.1);

            std::vector<Point2d> landmarks;
            ASSERT_TRUE(RefineTrackCandidate(frame, found, refiner, landmarks).ok());
            ASSERT_EQ(landmarks.size(), 203u);
            for (const Expected& e : expected) {
                const double lu = (landmarks[e.index].x - placement.centreX) / placement.unit;
                const double lv = (landmarks[e.index].y - placement.centreY) / placement.unit;
                EXPECT_LT(std::hypot(lu - e.at.x, lv - e.at.y), 0.04) << "landmark " << e.index;
            }
            // Open eyes: each upper lid lies clearly above its lower lid.
            for (const int first : {0, 24}) {
                EXPECT_GT((landmarks[first + 18].y - landmarks[first + 6].y) / placement.unit,
                          1.5 * face::kEyeHalfHeight);
            }
        }
    }
}

// The lip points follow the lips the picture shows, as a trained refiner's do on a generated face:
// a mouth bent into a smile (its centre line at kMouthY - bend (u / L)^2, L its half-length) puts the
// corners on the raised ends, the outer contour the template's 0.06 above and below the centre line
// and the inner contour its 0.02.
TEST_F(DrawnFaceTracking, TheRefinersLipPointsFollowABentMouth) {
    const int width = 1920, height = 1080;
    const host::TestFacePlacement placement = host::TestFaceOnFrame(0, width, height);
    testing::RgbImage image = DrawnFaceImage(width, height, placement, 0);
    const auto at = [&](double u, double v) {
        return image.At(static_cast<int>(std::lround(placement.centreX + u * placement.unit)),
                        static_cast<int>(std::lround(placement.centreY + v * placement.unit)));
    };
    const std::array<float, 3> skin{at(0.0, 0.2)[0], at(0.0, 0.2)[1], at(0.0, 0.2)[2]};
    const std::array<float, 3> lips{at(0.0, face::kMouthY)[0], at(0.0, face::kMouthY)[1], at(0.0, face::kMouthY)[2]};
    const double bend = 0.08, half = face::kMouthHalfLength;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = (x - placement.centreX) / placement.unit;
            const double v = (y - placement.centreY) / placement.unit;
            if (std::fabs(u) > half + 0.02 || std::fabs(v - face::kMouthY) > 0.15) continue;
            const double line = face::kMouthY - bend * (u / half) * (u / half);
            const bool lip = std::fabs(u) <= half && std::fabs(v - line) <= face::kMouthHalfThickness;
            for (int c = 0; c < 3; ++c) image.At(x, y)[c] = lip ? lips[c] : skin[c];
        }
    }
    const FloatRgbFrame frame{image.pixels.data(), width, height, static_cast<int64_t>(width) * 3};
    std::vector<FaceDetection> faces;
    ASSERT_TRUE(detector.Detect(frame, faces, nullptr).ok());
    ASSERT_EQ(faces.size(), 1u);
    std::vector<Point2d> landmarks;
    ASSERT_TRUE(RefineTrackCandidate(frame, faces[0], refiner, landmarks).ok());
    ASSERT_EQ(landmarks.size(), 203u);

    const auto line = [&](double u) { return face::kMouthY - bend * (u / half) * (u / half); };
    const struct {
        int index;
        Point2d at;
        double tolerance;
    } expected[] = {
        {48, {-half, line(half)}, 0.04},  // outer corners on the raised ends
        {66, {half, line(half)}, 0.04},
        {57, {0.0, line(0.0) - 0.06}, 0.02},  // outer contour's top and bottom in the middle
        {75, {0.0, line(0.0) + 0.06}, 0.02},
        {90, {0.0, line(0.0) - 0.02}, 0.02},          // inner contour's top in the middle
        {84, {-0.8 * half, line(0.8 * half)}, 0.03},  // inner corners on the centre line
        {96, {0.8 * half, line(0.8 * half)}, 0.03},
    };
    for (const auto& e : expected) {
        const double lu = (landmarks[e.index].x - placement.centreX) / placement.unit;
        const double lv = (landmarks[e.index].y - placement.centreY) / placement.unit;
        EXPECT_LT(std::hypot(lu - e.at.x, lv - e.at.y), e.tolerance)
            << "landmark " << e.index << " at " << lu << ", " << lv;
    }
}

// The drawn face's eyes repainted as the edit would show them: each eye scaled vertically by `open`
// about its lower lid (1 open, 0 shut), its pupil moved by `pupil` (face units) within the eye.
struct DrawnEye {
    double open = 1.0;
    Point2d pupil{0.0, 0.0};
};

void RepaintEyes(testing::RgbImage& image, const host::TestFacePlacement& placement, const DrawnEye (&eyes)[2]) {
    const double skin[3] = {0.96, 0.84, 0.72}, white[3] = {1.0, 1.0, 1.0}, ink[3] = {0.12, 0.1, 0.1},
                 blue[3] = {0.1, 0.15, 0.45};
    for (int y = 0; y < image.height; ++y) {
        const double v = (y + 0.5 - placement.centreY) / placement.unit;
        for (int x = 0; x < image.width; ++x) {
            const double u = (x + 0.5 - placement.centreX) / placement.unit;
            for (int k = 0; k < 2; ++k) {
                const double ex = u - (k == 0 ? -face::kEyeX : face::kEyeX);
                const double ey = v - face::kEyeY;
                if (std::fabs(ex) > 1.2 * face::kEyeHalfWidth || ey < -0.2 || ey > 0.12) continue;
                const double* colour = skin;
                const double f = eyes[k].open;
                if (f > 0.0) {
                    // About the lower lid: the eye of half-height f x h centred f x h above it.
                    const double cy = face::kEyeHalfHeight * (1.0 - f);
                    const double sy = (ey - cy) / f;
                    const double r = (ex / face::kEyeHalfWidth) * (ex / face::kEyeHalfWidth) +
                                     (sy / face::kEyeHalfHeight) * (sy / face::kEyeHalfHeight);
                    if (r <= 1.0) colour = r > 0.78 ? ink : white;
                    const double px = ex - eyes[k].pupil.x, py = sy - eyes[k].pupil.y;
                    if (r <= 0.78 && px * px + py * py <= face::kPupilRadius * face::kPupilRadius) colour = blue;
                }
                for (int c = 0; c < 3; ++c) image.At(x, y)[c] = static_cast<float>(colour[c]);
            }
        }
    }
}

TEST_F(DrawnFaceTracking, TheRefinerPutsTheEyeContoursOnTheDrawnLidsAndItsPupilPointsOnThePupils) {
    struct Case {
        const char* name;
        DrawnEye eyes[2];
    };
    const Case cases[] = {
        {"open", {{1.0, {0.0, 0.0}}, {1.0, {0.0, 0.0}}}},
        {"both closing to a slit", {{0.25, {0.0, 0.0}}, {0.25, {0.0, 0.0}}}},
        {"screen-left wink", {{0.3, {0.0, 0.0}}, {1.0, {0.0, 0.0}}}},
        {"half open", {{0.5, {0.0, 0.0}}, {0.5, {0.0, 0.0}}}},
        {"pupils moved", {{1.0, {0.06, 0.0}}, {1.0, {-0.04, 0.03}}}},
        {"shut, no white or pupil shows", {{0.0, {0.0, 0.0}}, {0.0, {0.0, 0.0}}}},
    };
    const int width = 1280, height = 720;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::TestFacePlacement placement = host::TestFaceOnFrame(0, width, height);
        testing::RgbImage image = DrawnFaceImage(width, height, placement, 0);
        RepaintEyes(image, placement, c.eyes);
        const FloatRgbFrame frame{image.pixels.data(), width, height, static_cast<int64_t>(width) * 3};
        std::vector<FaceDetection> faces;
        ASSERT_TRUE(detector.Detect(frame, faces, nullptr).ok());
        ASSERT_EQ(faces.size(), 1u);
        std::vector<Point2d> landmarks;
        ASSERT_TRUE(RefineTrackCandidate(frame, faces[0], refiner, landmarks).ok());
        ASSERT_EQ(landmarks.size(), 203u);
        const auto at = [&](int index) {
            return Point2d{(landmarks[static_cast<size_t>(index)].x - placement.centreX) / placement.unit,
                           (landmarks[static_cast<size_t>(index)].y - placement.centreY) / placement.unit};
        };
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("eye " + std::to_string(k));
            const DrawnEye& eye = c.eyes[k];
            const double cx = k == 0 ? -face::kEyeX : face::kEyeX;
            const double lid = face::kEyeY + face::kEyeHalfHeight;
            const double half = face::kEyeHalfHeight * eye.open;
            const double tolerance = 0.03;
            // Corners at the drawn eye's middle height, the upper lid 2 x half above the lower one.
            EXPECT_NEAR(at(24 * k).y, lid - half, tolerance) << "left corner";
            EXPECT_NEAR(at(24 * k + 12).y, lid - half, tolerance) << "right corner";
            EXPECT_NEAR(at(24 * k + 0).x, cx - face::kEyeHalfWidth, tolerance);
            EXPECT_NEAR(at(24 * k + 12).x, cx + face::kEyeHalfWidth, tolerance);
            EXPECT_NEAR(at(24 * k + 6).y, lid - 2.0 * half, tolerance) << "upper lid";
            EXPECT_NEAR(at(24 * k + 18).y, lid, tolerance) << "lower lid";
            // The pupil point on the drawn pupil (squashed with the eye), the eye's centre without one.
            const Point2d pupil = at(197 + k);
            const double pupilY = eye.open > 0.0 ? lid - half + eye.pupil.y * eye.open : lid;
            EXPECT_NEAR(pupil.x, cx + eye.pupil.x, tolerance) << "pupil";
            EXPECT_NEAR(pupil.y, pupilY, tolerance) << "pupil";
        }
    }
}

}  // namespace
}  // namespace velmora
