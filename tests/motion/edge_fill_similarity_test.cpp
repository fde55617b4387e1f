/*
 * Fits a similarity from source to target landmarks and checks the four parameters, the reported
 * residual and the reasons for refusal. The targets are mostly made by a known transform, so the
 * right answer is available in closed form. Both outputs are preset before a call: the parameters
 * must keep their old values when the fit is refused, whereas the residual is written either way.
 */
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "motion/EdgeFillSimilarityInternal.h"
#include "tests/motion/EdgeFillTestSupport.h"

namespace velmora {
namespace {

using edgefill_test::Face;
using edgefill_test::Transform;

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
// A value no case expects as a fit, so finding it afterwards shows that the parameters were not
// written.
const std::array<double, 4> kUntouched{7.0, 7.0, 7.0, 7.0};

struct TransformCase {
    double scale;
    double degrees;
    Point2d shift;
    bool accepted;
};

// The table brackets the limits: 29 degrees passes and 31 does not, in either direction, while
// scales 0.8 and 1.3 pass and 0.7 and 1.5 do not.
TEST(EdgeFillSimilarity, AcceptsOnlyModerateScaleAndRotation) {
    const std::vector<Point2d> source = Face();
    const TransformCase cases[] = {
        {1.0, 0.0, {0, 0}, true},   {1.0, 29.0, {0, 0}, true},   {1.0, -29.0, {12, -8}, true},
        {1.0, 31.0, {0, 0}, false}, {1.0, -31.0, {0, 0}, false}, {1.5, 0.0, {0, 0}, false},
        {0.7, 0.0, {0, 0}, false},  {1.3, 10.0, {40, 20}, true}, {0.8, -5.0, {-30, 0}, true},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " rotation " << c.degrees);
        const std::vector<Point2d> target = Transform(source, c.scale, c.degrees, c.shift);
        std::array<double, 4> s = kUntouched;
        // A negative start cannot be mistaken for a residual, so the check below also shows that
        // it was written.
        double residual = -1.0;
        EXPECT_EQ(FitEdgeFillSimilarity(source, target, kFrameWidth, kFrameHeight, s, residual), c.accepted);
        // Tested before the branch on acceptance: a transform refused for its scale or angle still
        // fits the points exactly and reports about zero.
        EXPECT_NEAR(residual, 0.0, 1e-9);
        if (!c.accepted) {
            EXPECT_EQ(s, kUntouched);
            continue;
        }
        const double rad = c.degrees * std::numbers::pi / 180.0;
        // The first two parameters are scale x cos and scale x sin. Scale 1.3 at 10 degrees gives
        // about 1.280 and 0.226.
        EXPECT_NEAR(s[0], c.scale * std::cos(rad), 1e-9);
        EXPECT_NEAR(s[1], c.scale * std::sin(rad), 1e-9);
        for (size_t i : {0u, 108u, 202u}) {
            // The mapping is x' = s0 x - s1 y + s2 and y' = s1 x + s0 y + s3. Checking mapped
            // points tests the translation without needing to know the centre Transform turns
            // about.
            EXPECT_NEAR(s[0] * source[i].x - s[1] * source[i].y + s[2], target[i].x, 1e-6);
            EXPECT_NEAR(s[1] * source[i].x + s[0] * source[i].y + s[3], target[i].y, 1e-6);
        }
    }
}

TEST(EdgeFillSimilarity, IdenticalLandmarksGiveIdentity) {
    const std::vector<Point2d> face = Face();
    std::array<double, 4> s = kUntouched;
    double residual = -1.0;
    ASSERT_TRUE(FitEdgeFillSimilarity(face, face, kFrameWidth, kFrameHeight, s, residual));
    EXPECT_NEAR(s[0], 1.0, 1e-12);
    EXPECT_NEAR(s[1], 0.0, 1e-12);
    EXPECT_NEAR(s[2], 0.0, 1e-9);
    EXPECT_NEAR(s[3], 0.0, 1e-9);
    EXPECT_NEAR(residual, 0.0, 1e-12);
}

TEST(EdgeFillSimilarity, RefusesBeforeSearchWithZeroResidual) {
    const std::vector<Point2d> face = Face();
    std::vector<Point2d> shorter(face.begin(), face.end() - 1);
    // Ends at index 143, so the side landmark 144 that the face width needs is absent.
    std::vector<Point2d> tooFew(face.begin(), face.begin() + 144);
    std::vector<Point2d> noWidth = face;
    noWidth[144] = noWidth[108];
    std::vector<Point2d> nanWidth = face;
    // The NaN reaches the width through landmark 108, and a width that is not a number must be
    // refused like a width of zero.
    nanWidth[108].x = std::nan("");
    // Only 7 target points inside the frame.
    std::vector<Point2d> offFrame = face;
    for (size_t i = 7; i < offFrame.size(); ++i) offFrame[i].x = -50.0 - static_cast<double>(i);
    struct Case {
        const char* name;
        // References to the vectors above, which outlive the table.
        const std::vector<Point2d>& source;
        const std::vector<Point2d>& target;
    } cases[] = {
        {"length mismatch", face, shorter},    {"fewer than 145", tooFew, tooFew},
        {"zero face width", noWidth, noWidth}, {"nan face width", nanWidth, nanWidth},
        {"seven usable", face, offFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<double, 4> s = kUntouched;
        double residual = -1.0;
        EXPECT_FALSE(FitEdgeFillSimilarity(c.source, c.target, kFrameWidth, kFrameHeight, s, residual));
        // Exactly zero, unlike a fit that was made and then rejected, which reports the residual
        // it found.
        EXPECT_EQ(residual, 0.0);
        EXPECT_EQ(s, kUntouched);
    }
}

TEST(EdgeFillSimilarity, FollowsTheMajorityAndReportsTheMedianResidual) {
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> target = Transform(source, 1.1, 8.0, {25, -10});
    // A least-squares fit over all points would be drawn about 50 / 3, or 17 pixels, to the right.
    // The exact parameters below require the displaced points to be left out.
    for (size_t i = 0; i < target.size(); i += 3) target[i].x += 50.0;  // a third displaced
    std::array<double, 4> s = kUntouched;
    double residual = -1.0;
    ASSERT_TRUE(FitEdgeFillSimilarity(source, target, kFrameWidth, kFrameHeight, s, residual));
    EXPECT_NEAR(s[0], 1.1 * std::cos(8.0 * std::numbers::pi / 180.0), 1e-9);
    EXPECT_NEAR(s[1], 1.1 * std::sin(8.0 * std::numbers::pi / 180.0), 1e-9);
    // The displaced points lie above the median, so an exact majority gives a zero residual.
    EXPECT_NEAR(residual, 0.0, 1e-9);
}

TEST(EdgeFillSimilarity, RefusesAPoorFitButReportsItsResidual) {
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> target = source;
    // Scatter every target point deterministically by up to about 20 pixels: no similarity explains it.
    for (size_t i = 0; i < target.size(); ++i) {
        target[i].x += 20.0 * std::sin(1.7 * static_cast<double>(i));
        target[i].y += 20.0 * std::cos(2.3 * static_cast<double>(i));
    }
    std::array<double, 4> s = kUntouched;
    double residual = -1.0;
    EXPECT_FALSE(FitEdgeFillSimilarity(source, target, kFrameWidth, kFrameHeight, s, residual));
    // A refusal with a residual above zero tells the caller that a fit was tried and was too poor.
    EXPECT_GT(residual, 0.03);
    EXPECT_EQ(s, kUntouched);
}

TEST(EdgeFillSimilarity, FallsBackToPointsInsideTheFrameWhenFewAreWellInside) {
    // The face sits at the left edge of the target frame. 190 points lie in the first 20 columns
    // (closer to the edge than 0.1 face widths) and follow a shift of (-940, 0); 13 points lie well
    // inside and follow a shift of (-1000, -17). Only the second selection, with margin 0, sees the
    // majority.
    std::vector<Point2d> source(203);
    // Targets are laid out first and the sources derived from them, because the selection under
    // test depends on where the target points lie.
    std::vector<Point2d> target(203);
    size_t minority = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const double k = static_cast<double>(i);
        // Indices 7, 22, 37 and so on up to 202 match, which makes 14, and the cap of 13 sends the
        // last one to the majority.
        if (i % 15 == 7 && minority < 13) {
            target[i] = {100.0 + 10.0 * minority, 300.0 + 20.0 * minority};
            source[i] = {target[i].x + 1000.0, target[i].y + 17.0};
            ++minority;
        } else {
            // The x values lie from 1 up to just under 19, inside the frame but within the
            // 20-pixel margin.
            target[i] = {1.0 + std::fmod(7.3 * k, 18.0), 200.0 + 3.0 * k};
            source[i] = {target[i].x + 940.0, target[i].y};
        }
    }
    // Sets the face width to 200 pixels in source and target, from which the margin of 0.1 x 200 =
    // 20 follows. Both landmarks belong to the majority and keep its shift: 941 - 940 = 1.
    source[108] = {941.0, 400.0};
    target[108] = {1.0, 400.0};
    source[144] = {941.0, 600.0};
    target[144] = {1.0, 600.0};
    ASSERT_EQ(minority, 13u);
    std::array<double, 4> s = kUntouched;
    double residual = -1.0;
    ASSERT_TRUE(FitEdgeFillSimilarity(source, target, kFrameWidth, kFrameHeight, s, residual));
    EXPECT_NEAR(s[0], 1.0, 1e-9);
    EXPECT_NEAR(s[1], 0.0, 1e-9);
    // A value near -1000 would mean that the 13 well-placed points had decided the fit.
    EXPECT_NEAR(s[2], -940.0, 1e-6);
    EXPECT_NEAR(s[3], 0.0, 1e-6);
    EXPECT_NEAR(residual, 0.0, 1e-9);
}

TEST(EdgeFillSimilarity, EightUsablePointsStillFit) {
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> target = Transform(source, 1.05, 3.0, {5, 5});
    // Push all but eight target points out of the frame.
    for (size_t i = 8; i < target.size(); ++i) target[i].y = -1.0;
    std::array<double, 4> s = kUntouched;
    double residual = -1.0;
    ASSERT_TRUE(FitEdgeFillSimilarity(source, target, kFrameWidth, kFrameHeight, s, residual));
    // The hypotenuse of scale x cos and scale x sin is the scale itself, whatever the angle.
    EXPECT_NEAR(std::hypot(s[0], s[1]), 1.05, 1e-9);
    EXPECT_NEAR(residual, 0.0, 1e-9);
}

}  // namespace
}  // namespace velmora
