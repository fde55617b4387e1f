/*
 * Pins down the rules behind the edge fill with plain calls that share no state: when a face
 * counts as clear of the frame edge, how the strength fades with distance, which frames are
 * candidates and in what order, and how landmarks become a detection. Most tests run a table of
 * inputs through one function, with values on both sides of each limit. Missing landmarks, NaN and
 * infinite values have defined results too, and the tables fix those as part of the contract.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "motion/FrameEdgeVisibility.h"

namespace velmora {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// 203 points at (500, 500) with landmarks 108 and 144 half a face width either side, and landmark
// 0 moved to `probe`.
std::vector<Point2d> Probe(Point2d probe, double faceWidth = 100.0, size_t count = 203) {
    // All points except the probe and the two width points share one spot in the middle of the
    // frame, so the probe alone decides the edge test. With 144 points or fewer the width points
    // are left out.
    std::vector<Point2d> points(count, Point2d{500, 500});
    if (count > 144) {
        points[108] = {500 - faceWidth / 2, 500};
        points[144] = {500 + faceWidth / 2, 500};
    }
    points[0] = probe;
    return points;
}

TEST(FrameEdgeVisibility, FaceWidthNeedsLandmark144) {
    EXPECT_EQ(EdgeFillFaceWidth(Probe({500, 500}, 100.0, 144)), 0.0);
    EXPECT_DOUBLE_EQ(EdgeFillFaceWidth(Probe({500, 500}, 100.0, 145)), 100.0);
    std::vector<Point2d> slanted = Probe({500, 500});
    // The offsets are 30 and 40, so the width is 50. It is the straight distance between the two
    // landmarks, not their difference in x, and thus survives a tilted head.
    slanted[108] = {10, 20};
    slanted[144] = {40, 60};
    EXPECT_DOUBLE_EQ(EdgeFillFaceWidth(slanted), 50.0);
    EXPECT_EQ(EdgeFillFaceWidth({}), 0.0);
}

struct ClearCase {
    const char* name;
    std::vector<Point2d> landmarks;
    bool clear;
};

TEST(FrameEdgeVisibility, ClearOfFrameEdgeUsesFiveHundredthsOfTheFaceWidth) {
    // Frame 1000 x 800: the right edge is x = 999, the bottom edge y = 799; the margin is 5 pixels.
    const ClearCase cases[] = {
        {"inside", Probe({500, 500}), true},
        {"left 4.9", Probe({4.9, 500}), false},
        {"left 5.0", Probe({5.0, 500}), true},
        {"right 994.1", Probe({994.1, 500}), false},
        {"right 994.0", Probe({994.0, 500}), true},
        {"top 4.9", Probe({500, 4.9}), false},
        {"top 5.0", Probe({500, 5.0}), true},
        {"bottom 794.1", Probe({500, 794.1}), false},
        {"bottom 794.0", Probe({500, 794.0}), true},
        {"outside the frame", Probe({-50, 500}), false},
        {"144 points near the edge", Probe({0, 0}, 100.0, 144), true},
        {"coinciding width points", Probe({0, 0}, 0.0), true},
        {"width not a number",
         [] {
             // The probe sits in the frame's corner, so only the unusable width can make this
             // clear. Zero, missing and NaN widths are treated alike: without a margin no face is
             // reported as cut.
             std::vector<Point2d> p = Probe({0, 0});
             p[108] = {kNaN, 500};
             return p;
         }(),
         true},
        {"probe not a number", Probe({kNaN, kNaN}), true},
        {"larger face, wider margin", Probe({9.9, 500}, 200.0), false},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case shows that the margin scales with the face: at a width of 200 it is 10
        // pixels, so 9.9 is too close, although it would pass for a face of width 100.
        EXPECT_EQ(LandmarksClearOfFrameEdge(c.landmarks, 1000, 800), c.clear);
    }
}

TEST(FrameEdgeVisibility, StrengthFadesFrom42To48FramesWhateverTheSign) {
    struct Case {
        int32_t distance;
        double strength;
    };
    // Beyond 42 frames the fade runs over 7 frames: at 43 Smoothstep(1/7) = 19/343 is taken away,
    // and at 49 nothing is left. The smallest int32_t is listed because its absolute value does
    // not fit into the type, so a plain negation would overflow.
    const Case cases[] = {
        {0, 1.0},
        {42, 1.0},
        {-42, 1.0},
        {43, 1.0 - 19.0 / 343.0},
        {-43, 1.0 - 19.0 / 343.0},
        {44, 275.0 / 343.0},
        {45, 1.0 - Smoothstep(3.0 / 7.0)},
        {48, 19.0 / 343.0},
        {49, 0.0},
        {-49, 0.0},
        {1000, 0.0},
        {std::numeric_limits<int32_t>::min(), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        EXPECT_NEAR(FrameEdgeFillStrength(c.distance), c.strength, 1e-12);
    }
}

// The grid frames within 48 of the centre and inside [lo, hi], by brute force: at each distance the
// earlier frame first.
std::vector<int64_t> ExpectedCandidates(int64_t centre, int64_t lo, int64_t hi, bool dropCentre) {
    // Walking outwards one frame at a time and testing each one gives the order directly, without
    // any arithmetic for the first grid point. With dropCentre set, the centre is left out, as is
    // expected when the time is exactly that frame.
    std::vector<int64_t> out;
    const auto consider = [&](int64_t f) {
        if (f >= lo && f <= hi && ((f % 4) + 4) % 4 == 0) out.push_back(f);
    };
    if (!dropCentre) consider(centre);
    for (int64_t d = 1; d <= 48; ++d) {
        consider(centre - d);
        consider(centre + d);
    }
    return out;
}

TEST(FrameEdgeVisibility, CandidateFramesNearestFirstOnTheGridOfFour) {
    struct Case {
        const char* name;
        double time, first, last;
        std::vector<int64_t> expected;
    };
    // A whole time such as 100 excludes its own frame, while 100.4 lies between frames and may use
    // frame 100. Time 1000.6 rounds to 1001, is clamped to 1000 and keeps it, since the time is
    // not a whole frame. Times more than one frame outside the clip give an empty list, and so do
    // non-finite values.
    const Case cases[] = {
        {"time 100", 100, 0, 1000, ExpectedCandidates(100, 0, 1000, true)},
        {"fractional time keeps the centre", 100.4, 0, 1000, ExpectedCandidates(100, 0, 1000, false)},
        {"near the clip start", 10, 0, 1000, {8, 12, 4, 16, 0, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56}},
        {"negative centre", -10, -1000, 1000, {-12, -8, -16, -4, -20, 0,  -24, 4,  -28, 8,  -32, 12,
                                               -36, 16, -40, 20, -44, 24, -48, 28, -52, 32, -56, 36}},
        {"near the clip end", 998, 0, 1000, ExpectedCandidates(998, 0, 1000, true)},
        {"time past the end is clamped", 1000.6, 0, 1000, ExpectedCandidates(1000, 0, 1000, false)},
        {"one-frame clip", 4, 4, 4, {}},
        {"fractional clip without a whole frame", 4.5, 4.2, 4.8, {}},
        {"time not a number", kNaN, 0, 1000, {}},
        {"first not a number", 100, kNaN, 1000, {}},
        {"last not finite", 100, 0, std::numeric_limits<double>::infinity(), {}},
        {"time 9e15", 9e15, 0, 1e16, {}},
        {"time beyond last + 1", 1001.5, 0, 1000, {}},
        {"time before first - 1", -1.5, 0, 1000, {}},
        {"first after last", 100, 200, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EdgeFillCandidateFrames(c.time, c.first, c.last), c.expected);
    }
    // Twelve distances from 4 to 48, with two frames each, make 24. The last is 148 because 52
    // goes before it at the same distance.
    EXPECT_EQ(EdgeFillCandidateFrames(100, 0, 1000).size(), 24u);
    EXPECT_EQ(EdgeFillCandidateFrames(100, 0, 1000).front(), 96);
    EXPECT_EQ(EdgeFillCandidateFrames(100, 0, 1000).back(), 148);
    EXPECT_EQ(EdgeFillCandidateFrames(100.4, 0, 1000).front(), 100);
}

std::vector<Point2d> KeypointFace() {
    // Each group of points feeds one keypoint: 0 to 23 one eye, 24 to 47 the other, 48 and 66 the
    // mouth corners. Points 120 and 130 alone define the box, and the remaining ones lie inside it
    // at (300, 260).
    std::vector<Point2d> points(203, Point2d{300, 260});
    for (size_t i = 0; i < 24; ++i)
        points[i] = {200.0 + static_cast<double>(i % 4), 200.0 + static_cast<double>(i % 3)};
    for (size_t i = 24; i < 48; ++i) points[i] = {400.0 - static_cast<double>(i % 4), 200.0};
    points[48] = {250, 320};
    points[66] = {350, 330};
    points[120] = {180, 150};  // box corner
    points[130] = {420, 380};  // box corner
    return points;
}

TEST(FrameEdgeVisibility, DetectionFromLandmarks) {
    const FaceDetection empty = EdgeFillDetectionFromLandmarks({});
    EXPECT_EQ(empty.score, 0.0);
    EXPECT_EQ(empty.width, 0.0);
    EXPECT_EQ(empty.letterboxScale, 1.0);
    EXPECT_EQ(empty.inputWidth, 640);
    EXPECT_EQ(empty.inputHeight, 640);

    // Eye A: x mean of 200 + (0, 1, 2, 3) repeated = 201.5, y mean of 200 + (0, 1, 2) repeated = 201.
    // Eye B: x mean of 400 - (0, 1, 2, 3) = 398.5 (indices 24..47 start at 24 % 4 = 0), y 200.
    const Point2d eyeA{201.5, 201.0}, eyeB{398.5, 200.0}, mouthA{250, 320}, mouthB{350, 330};
    // The nose is no landmark of its own but the mean of the two eyes and the two mouth corners,
    // here (300, 262.75).
    const Point2d nose{(eyeA.x + eyeB.x + mouthA.x + mouthB.x) / 4, (eyeA.y + eyeB.y + mouthA.y + mouthB.y) / 4};

    struct Case {
        const char* name;
        std::vector<Point2d> landmarks;
    };
    // Both swaps must give the same keypoints as the plain face, with the smaller x first. The
    // order thus follows the positions and not the landmark indices.
    std::vector<Point2d> swappedMouth = KeypointFace();
    std::swap(swappedMouth[48], swappedMouth[66]);
    std::vector<Point2d> swappedEyes = KeypointFace();
    for (size_t i = 0; i < 24; ++i) std::swap(swappedEyes[i], swappedEyes[i + 24]);
    std::vector<Point2d> withNaN = KeypointFace();
    withNaN[150] = {kNaN, 1000};
    withNaN[151] = {-1000, kNaN};
    withNaN[152] = {kNaN, kNaN};
    const Case cases[] = {
        {"plain", KeypointFace()}, {"mouth corners swapped", swappedMouth}, {"eyes swapped", swappedEyes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FaceDetection d = EdgeFillDetectionFromLandmarks(c.landmarks);
        EXPECT_EQ(d.x, 180.0);
        EXPECT_EQ(d.y, 150.0);
        EXPECT_EQ(d.width, 240.0);
        EXPECT_EQ(d.height, 230.0);
        EXPECT_EQ(d.score, 1.0);
        const Point2d expected[5] = {eyeA, eyeB, nose, mouthA, mouthB};
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_NEAR(d.keypoints[k].x, expected[k].x, 1e-9) << k;
            EXPECT_NEAR(d.keypoints[k].y, expected[k].y, 1e-9) << k;
        }
    }
    // A point with one missing coordinate still widens the box on its other axis.
    const FaceDetection stray = EdgeFillDetectionFromLandmarks(withNaN);
    // The x of point 151 moves the left side to -1000, and 420 + 1000 = 1420 is the width. The y
    // of point 150 moves the bottom to 1000, so the height is 1000 - 150 = 850. Point 152 adds
    // nothing.
    EXPECT_EQ(stray.x, -1000.0);
    EXPECT_EQ(stray.y, 150.0);
    EXPECT_EQ(stray.width, 1420.0);
    EXPECT_EQ(stray.height, 850.0);

    // Fewer than 67 landmarks: every keypoint is the box centre.
    const std::vector<Point2d> few = {{10, 20}, {30, 60}, {20, 40}};
    const FaceDetection small = EdgeFillDetectionFromLandmarks(few);
    EXPECT_EQ(small.width, 20.0);
    EXPECT_EQ(small.height, 40.0);
    for (const Point2d& k : small.keypoints) {
        EXPECT_EQ(k.x, 20.0);
        EXPECT_EQ(k.y, 40.0);
    }
}

}  // namespace
}  // namespace velmora
