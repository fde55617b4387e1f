/*
 * Checks how strongly contact lines are excluded when an edit opens a mouth, and the distance
 * field built around such a line. The exclusion tests compare a source and an edited landmark set
 * from Mouth, optionally turned by Rotated. The distance tests call BuildContactLineDistance,
 * which fills a ContactLineDistance with a band of rows, and then read it through At, which takes
 * the row before the column.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/LipContactLinesInternal.h"

namespace velmora {
namespace {

// A 203-point set whose mouth has corners (200, 300) and (300, 300), so the mouth width is 100. The
// inner lip is a rectangle 50 wide: corners 84 and 96 on the axis, the upper lip 85..95 at
// y = 300 - gapAbove and the lower lip 107..97 at y = 300 + gapBelow, each pair at one x. Its area
// is 50 * (gapAbove + gapBelow) and its opening across the axis gapAbove + gapBelow.
std::vector<Point2d> Mouth(double gapAbove, double gapBelow) {
    std::vector<Point2d> p(203, Point2d{256.0, 256.0});
    // The outer lip is only a flat filler at y = 310; the two corners are overwritten next, so
    // this loop has to run first.
    for (int i = 48; i <= 83; ++i) p[i] = {200.0 + (i - 48) * 2.0, 310.0};
    p[48] = {200.0, 300.0};
    p[66] = {300.0, 300.0};
    p[84] = {225.0, 300.0};
    p[96] = {275.0, 300.0};
    for (int k = 0; k <= 10; ++k) {
        const double x = 225.0 + 5.0 * k;
        p[85 + k] = {x, 300.0 - gapAbove};
        // The lower lip is listed from right to left, so the inner contour runs round the
        // rectangle without crossing itself: k = 0 pairs point 85 with 107, and k = 10 pairs 95
        // with 97.
        p[107 - k] = {x, 300.0 + gapBelow};
    }
    return p;
}

// Turns the points about (250, 300), the midpoint between the mouth corners. The set is taken by
// value, so the caller's points stay as they are.
std::vector<Point2d> Rotated(std::vector<Point2d> points, double degrees) {
    const double a = degrees * M_PI / 180.0;
    for (Point2d& q : points) {
        const double x = q.x - 250.0, y = q.y - 300.0;
        q = {250.0 + std::cos(a) * x - std::sin(a) * y, 300.0 + std::sin(a) * x + std::cos(a) * y};
    }
    return points;
}

TEST(LipContactLines, ExclusionFollowsContactAndGrowth) {
    struct Case {
        const char* name;
        double sourceGap, editedGap, expected;
    };
    // Here h equals the mouth width of 100 pixels: an edited gap of 2.5 adds an area of 50 * 2.5 =
    // 125, or 1.25 h. The source gap is judged as a share of the same width, and 6.5 lies half-way
    // between touching at 3 and open at 10.
    const std::vector<Case> cases = {
        {"source open 12% of its width", 12.0, 30.0, 0.0},
        {"closed source, area grows by 2 h", 0.0, 4.0, 1.0},
        {"closed source, area grows by 4 h", 0.0, 8.0, 1.0},
        {"closed source, area grows by 0.5 h", 0.0, 1.0, 0.0},
        {"closed source, area grows by 1.25 h", 0.0, 2.5, 0.5},
        {"closed source, edit closes further", 0.0, 0.0, 0.0},
        {"source opening 3% still counts as touching", 3.0, 10.0, 1.0},
        {"source half-way between touching and open", 6.5, 30.0, 0.5},
        {"source at 10% is open", 10.0, 30.0, 0.0},
    };
    for (const Case& c : cases) {
        // The gap split between the upper and lower lip must not matter, nor the mouth's rotation.
        const auto source = Mouth(c.sourceGap * 0.25, c.sourceGap * 0.75);
        const auto edited = Mouth(c.editedGap * 0.5, c.editedGap * 0.5);
        EXPECT_NEAR(AutomaticContactLineExclusion(source, edited), c.expected, 1e-9) << c.name;
        // Rotation adds rounding to the coordinates, hence the looser tolerance.
        EXPECT_NEAR(AutomaticContactLineExclusion(Rotated(source, 37.0), Rotated(edited, 37.0)), c.expected, 1e-5)
            << c.name << " (rotated)";
    }
}

TEST(LipContactLines, ExclusionOfUnusableLandmarks) {
    const auto closed = Mouth(0.0, 0.0);
    const auto open = Mouth(4.0, 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The baseline: the gap grows from 0 to 8, which adds 4 h of area, so the exclusion is full
    // before any landmark is spoiled.
    ASSERT_EQ(AutomaticContactLineExclusion(closed, open), 1.0);

    std::vector<Point2d> short202(open.begin(), open.end() - 1);
    EXPECT_EQ(AutomaticContactLineExclusion(closed, short202), 1.0);
    std::vector<Point2d> editedNan = open;
    editedNan[100].y = nan;
    EXPECT_EQ(AutomaticContactLineExclusion(closed, editedNan), 1.0);

    std::vector<Point2d> sourceNan = closed;
    // Unusable source landmarks switch the exclusion off, while unusable edited ones leave it
    // full. Point 60 is on the outer lip and point 107 on the inner one, so both contours count.
    sourceNan[60].x = nan;
    EXPECT_EQ(AutomaticContactLineExclusion(sourceNan, open), 0.0);
    std::vector<Point2d> sourceInf = closed;
    sourceInf[107].y = std::numeric_limits<double>::infinity();
    EXPECT_EQ(AutomaticContactLineExclusion(sourceInf, open), 0.0);
    EXPECT_EQ(AutomaticContactLineExclusion(std::span<const Point2d>(), open), 0.0);

    // Points outside the mouth are not read.
    std::vector<Point2d> eyesNan = closed;
    // The mouth takes up points 48 to 107, and 10 and 150 lie on either side of that range.
    eyesNan[10] = {nan, nan};
    eyesNan[150] = {nan, nan};
    EXPECT_EQ(AutomaticContactLineExclusion(eyesNan, open), 1.0);

    // A mouth whose corners coincide cannot be measured: exclude fully.
    std::vector<Point2d> pinched = closed;
    pinched[66] = pinched[48];
    EXPECT_EQ(AutomaticContactLineExclusion(pinched, open), 1.0);
}

TEST(LipContactLines, DistanceBandFollowsThePoints) {
    struct Case {
        const char* name;
        std::vector<cv::Point> points;
        bool fullHeight;
        int first, rows;
    };
    // The band reaches 13 rows beyond the points and is cut off at the grid: rows 100 to 120 give
    // 87 to 133, which is 47 rows, and rows 2040 to 2047 give 2027 to 2047, which is 21. A point
    // off the 2048 grid, as at x = 2048 or y = -1, gives the full height instead.
    const std::vector<Case> cases = {
        {"rows 5 to 40", {{100, 5}, {300, 40}, {200, 20}}, false, 0, 54},
        {"rows 100 to 120", {{100, 100}, {300, 120}}, false, 87, 47},
        {"row 14 exactly", {{10, 14}, {20, 14}}, false, 1, 27},
        {"bottom rows", {{10, 2040}, {20, 2047}}, false, 2027, 21},
        {"a point at x = 2048", {{100, 100}, {2048, 120}}, false, 0, 2048},
        {"a negative row", {{100, -1}, {200, 120}}, false, 0, 2048},
        {"full height asked", {{100, 100}, {300, 120}}, true, 0, 2048},
    };
    for (const Case& c : cases) {
        ContactLineDistance d;
        BuildContactLineDistance(c.points, d, c.fullHeight);
        EXPECT_EQ(d.first_row, c.first) << c.name;
        EXPECT_EQ(d.distance.rows, c.rows) << c.name;
        EXPECT_EQ(d.distance.cols, 2048) << c.name;
        EXPECT_EQ(d.distance.type(), CV_32FC1) << c.name;
    }
}

TEST(LipContactLines, DistanceToTheClosedLine) {
    // Triangle (100, 100) - (300, 100) - (200, 120); the closing side runs from (200, 120) back to
    // (100, 100).
    const std::vector<cv::Point> points = {{100, 100}, {300, 100}, {200, 120}};
    ContactLineDistance d;
    BuildContactLineDistance(points, d, false);
    ASSERT_EQ(d.first_row, 87);
    EXPECT_EQ(d.At(100, 150), 0.0f);
    EXPECT_EQ(d.At(110, 150), 0.0f);  // on the closing side
    EXPECT_EQ(d.At(95, 200), 5.0f);
    // The nearest point is the corner (100, 100), 5 columns and 10 rows away.
    EXPECT_NEAR(d.At(90, 95), std::hypot(5.0, 10.0), 1e-3);
    EXPECT_EQ(d.At(100, 1000), 700.0f);
    // Rows 87 and 133 are the first and last of the band, each 13 from the line. One row further
    // out, At returns its far value instead of reading outside the matrix.
    EXPECT_EQ(d.At(87, 200), 13.0f);
    EXPECT_EQ(d.At(133, 200), 13.0f);
    EXPECT_EQ(d.At(86, 200), 4000000000.0f);
    EXPECT_EQ(d.At(134, 200), 4000000000.0f);

    // The same line on the full grid reads the same distances inside the band.
    ContactLineDistance full;
    BuildContactLineDistance(points, full, true);
    ASSERT_EQ(full.first_row, 0);
    for (int row : {87, 95, 100, 110, 133}) {
        // The comparison is exact, so cutting the field down to a band must not change a single
        // distance, even far from the line at column 2047.
        for (int col : {0, 95, 150, 200, 2047}) EXPECT_EQ(full.At(row, col), d.At(row, col)) << row << "," << col;
    }
    EXPECT_EQ(full.At(-1, 10), 4000000000.0f);
    EXPECT_EQ(full.At(2048, 10), 4000000000.0f);
    EXPECT_EQ(full.At(0, 100), 100.0f);
}

TEST(LipContactLines, NoPointsResetTheField) {
    ContactLineDistance d;
    const std::vector<cv::Point> points = {{100, 100}, {300, 120}};
    BuildContactLineDistance(points, d, false);
    ASSERT_FALSE(d.distance.empty());
    // The same object is filled again, so the earlier band and its first row of 87 must not
    // survive a call without points. At then has to answer with the far value although there is no
    // matrix to read.
    BuildContactLineDistance(std::span<const cv::Point>(), d, false);
    EXPECT_TRUE(d.distance.empty());
    EXPECT_EQ(d.first_row, 0);
    EXPECT_EQ(d.At(0, 0), 4000000000.0f);
}

}  // namespace
}  // namespace velmora
