/*
 * Checks the geometry that turns face landmarks into a square, upright crop. The angle comes from
 * the line between eye centre and mouth centre, the extent from the spread of the points times a
 * scale, and the centre from their box plus an offset. Successful results go through
 * ExpectConsistent and refused ones through ExpectReset, so each test adds only the numbers that
 * are special to its layout.
 */
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "image/CropTransform.h"

namespace velmora {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Eyes at (100,100) and (140,100), nose (120,120), mouth corners (105,140) and (135,140).
std::vector<Point2d> UprightFive() { return {{100, 100}, {140, 100}, {120, 120}, {105, 140}, {135, 140}}; }

// A refused call must leave the default state, in which the size is 512 and not zero. The matrices
// are all zeros, so they cannot be mistaken for an identity transform.
void ExpectReset(const CropTransform& t) {
    for (double v : t.imageToCrop) EXPECT_EQ(v, 0.0);
    for (double v : t.cropToImage) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(t.centre.x, 0.0);
    EXPECT_EQ(t.centre.y, 0.0);
    EXPECT_EQ(t.extent, 0.0);
    EXPECT_EQ(t.angle, 0.0);
    EXPECT_EQ(t.size, 512);
}

// Rules for a successful transform: the two matrices undo each other, the crop centre lands in the
// middle of the square, and the last row stays that of an affine map.
void ExpectConsistent(const CropTransform& t) {
    EXPECT_LE(MatrixIdentityMaxError(t.imageToCrop, t.cropToImage), 1e-9);
    const Point2d c = TransformPoint(t.imageToCrop, t.centre);
    EXPECT_NEAR(c.x, t.size / 2.0, 1e-9);
    EXPECT_NEAR(c.y, t.size / 2.0, 1e-9);
    EXPECT_EQ(t.imageToCrop[6], 0.0);
    EXPECT_EQ(t.imageToCrop[7], 0.0);
    EXPECT_EQ(t.imageToCrop[8], 1.0);
    EXPECT_EQ(t.cropToImage[8], 1.0);
}

TEST(CropTransform, InvalidInputsResetTheTransform) {
    struct Case {
        const char* name;
        std::vector<Point2d> points;
        int size;
        double scale, offsetX, offsetY;
    };
    std::vector<Point2d> withNan = UprightFive();
    withNan[2].y = kNan;
    std::vector<Point2d> withInf = UprightFive();
    withInf[4].x = -kInf;
    const Case cases[] = {
        {"four points", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 512, 2.3, 0, 0},
        {"nan coordinate", withNan, 512, 2.3, 0, 0},
        {"infinite coordinate", withInf, 512, 2.3, 0, 0},
        {"zero size", UprightFive(), 0, 2.3, 0, 0},
        {"zero scale", UprightFive(), 512, 0.0, 0, 0},
        {"negative scale", UprightFive(), 512, -1.0, 0, 0},
        {"infinite scale", UprightFive(), 512, kInf, 0, 0},
        {"nan scale", UprightFive(), 512, kNan, 0, 0},
        {"infinite offset", UprightFive(), 512, 2.3, kInf, 0},
        {"nan offset", UprightFive(), 512, 2.3, 0, kNan},
    };
    for (const Case& c : cases) {
        CropTransform t;
        // Extent and size get values that are not the defaults, so the check fails if a refused
        // call merely leaves the transform alone.
        t.extent = 5.0;
        t.size = 7;
        const Status status = ComputeLandmarkCropTransform(c.points, t, c.size, c.scale, c.offsetX, c.offsetY);
        EXPECT_EQ(status.code, StatusCode::InvalidLayout) << c.name;
        EXPECT_EQ(status.message, "Invalid landmark crop inputs.") << c.name;
        ExpectReset(t);
    }

    // Five finite points pass the input check but have no spread, so this failure is told apart
    // from the ones above by its message only.
    const std::vector<Point2d> same(5, Point2d{3, 4});
    CropTransform t;
    Status status = ComputeLandmarkCropTransform(same, t, 512, 2.3, 0, -0.125);
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Degenerate five-point crop geometry.");
    ExpectReset(t);

    // A crop so large that the scale squared falls below 1e-15 cannot be inverted safely.
    const std::vector<Point2d> huge{{0, 0}, {1e12, 0}, {5e11, 5e11}, {0, 1e12}, {1e12, 1e12}};
    // The extent is 1e12, so the scale is 512 / 1e12 = 5.12e-10 and its square about 2.6e-19.
    status = ComputeLandmarkCropTransform(huge, t, 512, 1.0, 0, 0);
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Landmark crop transform is not safely invertible.");
    ExpectReset(t);
}

TEST(CropTransform, UprightFaceWorkingCrop) {
    CropTransform t;
    ASSERT_TRUE(ComputeLandmarkCropTransform(UprightFive(), t, 512, 2.3, 0.0, -0.125).ok());
    // Extent = 2.3 x 40; the centre moves 0.125 x 92 up from the box middle (120, 120).
    EXPECT_DOUBLE_EQ(t.extent, 92.0);
    EXPECT_EQ(t.angle, 0.0);
    EXPECT_EQ(t.size, 512);
    EXPECT_DOUBLE_EQ(t.centre.x, 120.0);
    EXPECT_DOUBLE_EQ(t.centre.y, 108.5);
    const double s = 512.0 / 92.0;
    // The translation brings the centre to 256: vertically, s * 108.5 + (256 - s * 108.5) = 256.
    // The inverse below takes crop point (0, 0) back to the frame, half an extent left of and
    // above the centre.
    const std::array<double, 9> expected{s, 0, 256 - s * 120, 0, s, 256 - s * 108.5, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(t.imageToCrop[i], expected[i], 1e-12) << i;
    const std::array<double, 9> inverse{1 / s, 0, 120 - 256 / s, 0, 1 / s, 108.5 - 256 / s, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(t.cropToImage[i], inverse[i], 1e-12) << i;
    ExpectConsistent(t);

    std::array<Point2d, 5> five{};
    std::copy_n(UprightFive().begin(), 5, five.begin());
    CropTransform viaFive;
    ASSERT_TRUE(ComputeFivePointCropTransform(five, viaFive, 512, 2.3, 0.0, -0.125).ok());
    // Exact equality, since both entry points must agree on the same five points and not merely
    // come close.
    EXPECT_EQ(viaFive.imageToCrop, t.imageToCrop);

    CropTransform refine;
    // Called with its defaults. The box side is 40, so an extent of 120 means a scale of 3, and
    // the centre moves up by a tenth of the extent, from 120 to 108.
    ASSERT_TRUE(ComputeLandmarkRefinementCropTransform(five, refine).ok());
    EXPECT_EQ(refine.size, 224);
    EXPECT_DOUBLE_EQ(refine.extent, 120.0);
    EXPECT_DOUBLE_EQ(refine.centre.y, 120.0 - 0.1 * 120.0);
    ExpectConsistent(refine);
}

// The turn is signed: a mouth to the left of the eyes gives a positive quarter turn, one to the
// right a negative one. After it, the mouth lies straight below the eyes in the crop.
TEST(CropTransform, SidewaysFacesStandUprightInTheCrop) {
    struct Case {
        const char* name;
        double mouthDx;  // mouth offset from the eyes along frame x
        double angle;
    };
    const Case cases[] = {{"mouth to the left", -40.0, std::numbers::pi / 2},
                          {"mouth to the right", 40.0, -std::numbers::pi / 2}};
    for (const Case& c : cases) {
        // Eyes stacked vertically at x = 200, mouth displaced sideways.
        const std::vector<Point2d> points{
            {200, 180}, {200, 220}, {200 + c.mouthDx / 2, 200}, {200 + c.mouthDx, 185}, {200 + c.mouthDx, 215}};
        CropTransform t;
        ASSERT_TRUE(ComputeLandmarkCropTransform(points, t, 512, 2.0, 0.0, 0.0).ok()) << c.name;
        EXPECT_NEAR(t.angle, c.angle, 1e-12) << c.name;
        const Point2d eyes = TransformPoint(t.imageToCrop, {200, 200});
        const Point2d mouth = TransformPoint(t.imageToCrop, {200 + c.mouthDx, 200});
        EXPECT_NEAR(eyes.x, mouth.x, 1e-9) << c.name;
        // The gap of 40 frame pixels fills half the extent of 80, so it becomes 256 crop pixels;
        // 100 leaves ample room.
        EXPECT_GT(mouth.y, eyes.y + 100) << c.name;
        ExpectConsistent(t);
    }
}

TEST(CropTransform, CoincidentEyesAndMouthFallBackToUpright) {
    // Eye centre and mouth centre coincide; the points still have extent.
    const std::vector<Point2d> points{{90, 100}, {110, 100}, {100, 130}, {110, 100}, {90, 100}};
    CropTransform t;
    ASSERT_TRUE(ComputeLandmarkCropTransform(points, t, 512, 1.0, 0.0, 0.0).ok());
    // Both centres are (100, 100), so there is no direction to take an angle from. The box is 20
    // wide and 30 high, and the larger side becomes the extent.
    EXPECT_EQ(t.angle, 0.0);
    EXPECT_DOUBLE_EQ(t.extent, 30.0);
    ExpectConsistent(t);
}

TEST(CropTransform, LandmarkLayoutsByCount) {
    // 68 points: the axis comes from points 0, 1, 3 and 4; the extent from all of them.
    std::vector<Point2d> points68(68, Point2d{120, 120});
    // The eye pair averages to (120, 100) and the mouth pair to (120, 140): a vertical axis, hence
    // angle 0.
    points68[0] = {100, 100};
    points68[1] = {140, 100};
    points68[3] = {105, 140};
    points68[4] = {135, 140};
    points68[50] = {300, 120};  // far to the right: widens the extent, does not turn the axis
    CropTransform t;
    ASSERT_TRUE(ComputeLandmarkCropTransform(points68, t, 512, 1.0, 0.0, 0.0).ok());
    EXPECT_EQ(t.angle, 0.0);
    EXPECT_DOUBLE_EQ(t.extent, 200.0);

    // 203 points: only contour points 0, 6, ..., 42 form the eye centre.
    std::vector<Point2d> points203(203, Point2d{120, 120});
    for (int i = 0; i < 48; ++i) points203[static_cast<size_t>(i)] = {60.0 + i, 40.0};  // tilted if all were used
    // These four and the four on the next line average to (120, 100), right above the mouth centre
    // (120, 140) set by points 48 and 66. The other contour points were placed to pull the average
    // away.
    for (int i : {0, 6, 12, 18}) points203[static_cast<size_t>(i)] = {100, 100};
    for (int i : {24, 30, 36, 42}) points203[static_cast<size_t>(i)] = {140, 100};
    points203[48] = {110, 140};
    points203[66] = {130, 140};
    ASSERT_TRUE(ComputeLandmarkCropTransform(points203, t, 512, 2.3, 0.0, -0.125).ok());
    EXPECT_NEAR(t.angle, 0.0, 1e-15);
    ExpectConsistent(t);

    // Rotating every point rotates the crop by the same angle.
    const double turn = 0.3;
    std::vector<Point2d> rotated;
    for (const Point2d& p : points203) {
        rotated.push_back({std::cos(turn) * p.x - std::sin(turn) * p.y, std::sin(turn) * p.x + std::cos(turn) * p.y});
    }
    CropTransform r;
    ASSERT_TRUE(ComputeLandmarkCropTransform(rotated, r, 512, 2.3, 0.0, -0.125).ok());
    EXPECT_NEAR(r.angle, turn, 1e-12);
    // The extent is measured along the turned axes. A box aligned with the frame would change its
    // size as the face turns.
    EXPECT_NEAR(r.extent, t.extent, 1e-9);
    ExpectConsistent(r);
}

TEST(CropTransform, MatrixHelpers) {
    const std::array<double, 9> m{2, 0, 5, 0, 3, -1, 7, 7, 7};
    // The last row is ignored: x = 2 * 1 + 5 = 7 and y = 3 * 2 - 1 = 5. Dividing by that row's
    // result, 28, would give 0.25 for x.
    const Point2d p = TransformPoint(m, {1, 2});
    EXPECT_EQ(p.x, 7.0);
    EXPECT_EQ(p.y, 5.0);

    const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(MatrixIdentityMaxError(identity, identity), 0.0);
    const std::array<double, 9> almost{1, 0, 0.5, 0, 1, 0, 0, 0, 1};
    EXPECT_DOUBLE_EQ(MatrixIdentityMaxError(almost, identity), 0.5);
    // A NaN in the product is reported as infinity, so a caller's comparison with a tolerance
    // fails as it should. A plain running maximum could pass over the NaN.
    const std::array<double, 9> broken{1, 0, kNan, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(MatrixIdentityMaxError(broken, identity), kInf);
}

}  // namespace
}  // namespace velmora
