/*
 * Checks the numerical solvers behind the feature warps against fields whose answer is known in
 * closed form. SolveFeatureMap takes anchors in units of scale about a centre, fits a displacement
 * to them and writes it inside a rectangle, leaving the base field elsewhere. SolveHarmonic and
 * RelaxHarmonic fill the free pixels of a field in place from its fixed ones. The success cases
 * compare pixels with affine or linear functions, while the failure cases look at the returned
 * flag and, in several, at whether the output or field was left alone. Counting cancellation
 * callbacks is how the tests observe iteration budgets and early stopping from outside.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/FeatureFieldSolversInternal.h"

namespace velmora {
namespace {

using feature_geometry::RelaxHarmonic;
using feature_geometry::SolveFeatureMap;
using feature_geometry::SolveHarmonic;

// The infinity norm takes the largest absolute difference over both channels, so a result of
// exactly 0.0 means the two maps agree in every value. Both maps must have the same size and type,
// or cv::norm throws.
double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// A ramp gives every pixel its own value, so a pixel copied from the wrong place shows up. The
// steps of 0.25 and 0.5 are exact in float, which lets tests compare with equality.
cv::Mat Base(int rows = 64, int cols = 80) {
    cv::Mat base(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) base.at<cv::Vec2f>(y, x) = cv::Vec2f(0.25f * x, -0.5f * y);
    }
    return base;
}

// Anchors map to pixels as centre + scale * anchor. The fifth one is off centre and is the last,
// which the bump test relies on; tests that build their values with a literal count of 5 must
// change if an anchor is added here.
const std::vector<cv::Point2d> kCorners = {{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}, {0.3, -0.2}};

TEST(SolveFeatureMap, ReproducesAnAffineDisplacement) {
    // Affine values need no bending, so the regularized spline is exactly the affine map.
    const auto affine = [](const cv::Point2d& q) { return cv::Point2d(2.0 + 3.0 * q.x - q.y, -1.0 + 0.5 * q.y); };
    std::vector<cv::Point2d> values;
    for (const cv::Point2d& p : kCorners) values.push_back(affine(p));
    const cv::Point2d centre(40.0, 30.0);
    const double scale = 20.0;
    const cv::Rect rect(10, 5, 50, 40);
    // The rectangle covers columns 10 to 59 and rows 5 to 44, well inside the 80 x 64 base, so
    // both branches of the check below are exercised.
    const cv::Mat base = Base();
    cv::Mat out;
    ASSERT_TRUE(SolveFeatureMap(kCorners, values, {}, centre, scale, rect, base, out, {}, {}));
    ASSERT_EQ(out.size(), base.size());
    ASSERT_EQ(out.type(), CV_32FC2);
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            const cv::Vec2f v = out.at<cv::Vec2f>(y, x);
            if (rect.contains(cv::Point(x, y))) {
                // Undoes the anchor mapping before applying the affine function. Pixel (50, 30)
                // becomes (0.5, 0), for which the expected value is (3.5, -0.75).
                const cv::Point2d expected = affine({(x - centre.x) / scale, (y - centre.y) / scale});
                ASSERT_NEAR(v[0], expected.x, 1e-4) << x << "," << y;
                ASSERT_NEAR(v[1], expected.y, 1e-4) << x << "," << y;
            } else {
                // Exact equality holds outside the rectangle because those pixels are copied from
                // the base, not evaluated.
                ASSERT_EQ(v, base.at<cv::Vec2f>(y, x)) << x << "," << y;
            }
        }
    }
}

TEST(SolveFeatureMap, NearlyInterpolatesABump) {
    std::vector<cv::Point2d> values(kCorners.size(), cv::Point2d(0.0, 0.0));
    // Only the interior anchor gets a displacement; the four corners stay at zero and so hold the
    // field down around it.
    values.back() = cv::Point2d(6.0, -4.0);
    cv::Mat out;
    ASSERT_TRUE(SolveFeatureMap(kCorners, values, {}, {40.0, 30.0}, 20.0, cv::Rect(0, 0, 80, 64), Base(), out, {}, {}));
    // The anchor (0.3, -0.2) lies on pixel (46, 26); the smoothing keeps it close to its value.
    const cv::Vec2f bump = out.at<cv::Vec2f>(26, 46);
    EXPECT_NEAR(bump[0], 6.0f, 0.3f);
    EXPECT_NEAR(bump[1], -4.0f, 0.2f);
    const cv::Vec2f corner = out.at<cv::Vec2f>(10, 20);  // anchor (-1, -1)
    EXPECT_NEAR(corner[0], 0.0f, 0.3f);
}

TEST(SolveFeatureMap, ShortRingValuesLeaveTheRestOfTheRingAtZero) {
    const std::vector<cv::Point2d> anchors = {{0.0, 0.0}};
    const std::vector<cv::Point2d> values = {{1.0, 2.0}};
    const std::vector<cv::Point2d> ring = {{-2.0, 0.0}, {0.0, -2.0}, {2.0, 0.0}, {0.0, 2.0}};
    const cv::Rect rect(0, 0, 80, 64);
    cv::Mat shortRing, explicitZeros, otherValues;
    // One ring value is given for four ring anchors. The solve must succeed and treat the other
    // three as (0, 0), which the second call spells out.
    ASSERT_TRUE(SolveFeatureMap(anchors, values, ring, {40.0, 30.0}, 10.0, rect, Base(), shortRing, {}, {{0.5, 0.5}}));
    ASSERT_TRUE(SolveFeatureMap(anchors, values, ring, {40.0, 30.0}, 10.0, rect, Base(), explicitZeros, {},
                                {{0.5, 0.5}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}));
    // Moves only the second ring anchor, at pixel (40, 10), to (3, 0). Without this contrast the
    // equality below would also pass if ring values were ignored.
    ASSERT_TRUE(SolveFeatureMap(anchors, values, ring, {40.0, 30.0}, 10.0, rect, Base(), otherValues, {},
                                {{0.5, 0.5}, {3.0, 0.0}}));
    EXPECT_EQ(MaxDifference(shortRing, explicitZeros), 0.0);
    EXPECT_GT(MaxDifference(shortRing, otherValues), 0.5);
    // The ring anchor (0, 2) lies on pixel (40, 50) and keeps about (0, 0).
    EXPECT_NEAR(shortRing.at<cv::Vec2f>(50, 40)[0], 0.0f, 0.2f);
}

TEST(SolveFeatureMap, EmptyRectangleCopiesTheBase) {
    const cv::Mat base = Base();
    cv::Mat out;
    ASSERT_TRUE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 1.0}), {}, {40.0, 30.0}, 20.0,
                                cv::Rect(10, 10, 30, 0), base, out, {}, {}));
    EXPECT_EQ(MaxDifference(out, base), 0.0);
    // The output needs storage of its own; a shared buffer would let later writes to the map
    // change the caller's base.
    EXPECT_NE(out.data, base.data);
}

TEST(SolveFeatureMap, UnsolvableOrMismatchedInputLeavesTheOutputUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<cv::Point2d> anchors, values;
        cv::Mat base;
    };
    const Case cases[] = {
        {"anchor not a number", {{0.0, 0.0}, {nan, 1.0}, {1.0, 0.0}}, {{1, 1}, {1, 1}, {1, 1}}, Base()},
        {"value not a number", {{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}}, {{1, 1}, {nan, 1}, {1, 1}}, Base()},
        {"fewer values than anchors", {{0.0, 0.0}, {0.0, 1.0}}, {{1, 1}}, Base()},
        {"base of one channel", {{0.0, 0.0}}, {{1, 1}}, cv::Mat(8, 8, CV_32FC1, cv::Scalar(0))},
        {"empty base", {{0.0, 0.0}}, {{1, 1}}, cv::Mat()},
    };
    for (const Case& c : cases) {
        // The size, type and fill differ from anything a successful solve would produce, so a
        // reallocation or a write before the failure is noticed.
        cv::Mat out(3, 3, CV_8UC1, cv::Scalar(9));
        EXPECT_FALSE(
            SolveFeatureMap(c.anchors, c.values, {}, {40.0, 30.0}, 20.0, cv::Rect(0, 0, 80, 64), c.base, out, {}, {}))
            << c.name;
        EXPECT_EQ(out.rows, 3) << c.name;
        EXPECT_EQ(out.at<uchar>(1, 1), 9) << c.name;
    }
}

TEST(SolveFeatureMap, NonFiniteEvaluationOrCancellationFails) {
    cv::Mat out;
    // A zero scale puts every evaluated pixel at infinity.
    EXPECT_FALSE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 1.0}), {}, {40.0, 30.0}, 0.0,
                                 cv::Rect(0, 0, 80, 64), Base(), out, {}, {}));

    // The callback is asked on rows 16, 32 and 48 of rows 5..59.
    std::vector<int> askedRows;
    int row = 0;
    const CancelCallback never = [&] {
        // The callback is not told the row, so this stores the ordinal of the call (0, 1, 2); only
        // the number of entries is checked.
        askedRows.push_back(row++);
        return false;
    };
    ASSERT_TRUE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 1.0}), {}, {40.0, 30.0}, 20.0,
                                cv::Rect(0, 5, 80, 55), Base(), out, never, {}));
    EXPECT_EQ(askedRows.size(), 3u);

    const CancelCallback stop = [] { return true; };
    EXPECT_FALSE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 1.0}), {}, {40.0, 30.0}, 20.0,
                                 cv::Rect(0, 0, 80, 64), Base(), out, stop, {}));
    // An exception from the callback has to come back as a plain false. One that escaped would
    // fail the test.
    const CancelCallback throwing = []() -> bool { throw 1; };
    EXPECT_FALSE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 1.0}), {}, {40.0, 30.0}, 20.0,
                                 cv::Rect(0, 0, 80, 64), Base(), out, throwing, {}));
}

TEST(SolveFeatureMap, RectangleBeyondTheBaseIsClipped) {
    cv::Mat out;
    // Clipping leaves columns 0 to 79 and rows 50 to 63. Equal values at all anchors give a
    // constant field, so even the far corner (79, 63) must read 2, while row 49, just above, keeps
    // the base.
    ASSERT_TRUE(SolveFeatureMap(kCorners, std::vector<cv::Point2d>(5, {1.0, 2.0}), {}, {40.0, 30.0}, 20.0,
                                cv::Rect(-10, 50, 200, 100), Base(), out, {}, {}));
    EXPECT_NEAR(out.at<cv::Vec2f>(63, 79)[1], 2.0f, 1e-4);
    EXPECT_EQ(out.at<cv::Vec2f>(49, 0), Base().at<cv::Vec2f>(49, 0));
}

// A field fixed on its border to a linear function and free inside; the Laplace solution is the
// same linear function.
struct LinearProblem {
    // The mask is 255 where the solver may write and 0 where the field's value is a fixed
    // condition.
    cv::Mat field, free;
};

LinearProblem Linear(int rows, int cols) {
    // The interior starts at zero, far from the solution, so a solver that does nothing cannot
    // pass ExpectLinear.
    LinearProblem problem{cv::Mat(rows, cols, CV_32FC2, cv::Scalar::all(0.0f)),
                          cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0))};
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const bool border = x == 0 || y == 0 || x == cols - 1 || y == rows - 1;
            if (border) {
                problem.field.at<cv::Vec2f>(y, x) = cv::Vec2f(0.1f * x + 0.05f * y, 2.0f - 0.08f * y);
            } else {
                problem.free.at<uchar>(y, x) = 255;
            }
        }
    }
    return problem;
}

// A failed ASSERT returns from this helper only, so the calling test carries on after it.
void ExpectLinear(const cv::Mat& field, double tolerance) {
    for (int y = 0; y < field.rows; ++y) {
        for (int x = 0; x < field.cols; ++x) {
            const cv::Vec2f v = field.at<cv::Vec2f>(y, x);
            ASSERT_NEAR(v[0], 0.1 * x + 0.05 * y, tolerance) << x << "," << y;
            ASSERT_NEAR(v[1], 2.0 - 0.08 * y, tolerance) << x << "," << y;
        }
    }
}

TEST(SolveHarmonic, FillsFreePixelsSmoothlyAndKeepsFixedOnes) {
    // A smaller side of 23 is solved on a single level, 24 on two, and 97 x 130 adds more levels
    // with an odd width.
    for (const cv::Size size : {cv::Size(40, 23), cv::Size(24, 24), cv::Size(97, 130)}) {
        LinearProblem problem = Linear(size.height, size.width);
        // A fixed island inside keeps its value and bends the solution around it.
        problem.free.at<uchar>(size.height / 2, size.width / 2) = 0;
        // The island holds the linear function's own value, so the expected solution is still
        // linear everywhere. For 40 x 23 it is pixel (20, 11) with (2.55, 1.12).
        problem.field.at<cv::Vec2f>(size.height / 2, size.width / 2) =
            cv::Vec2f(0.1f * (size.width / 2) + 0.05f * (size.height / 2), 2.0f - 0.08f * (size.height / 2));
        ASSERT_TRUE(SolveHarmonic(problem.field, problem.free, {})) << size;
        ExpectLinear(problem.field, 0.01);
    }
}

TEST(SolveHarmonic, NothingFreeOrCancelledLeavesTheFieldUnchanged) {
    for (const cv::Size size : {cv::Size(40, 23), cv::Size(64, 64)}) {
        LinearProblem problem = Linear(size.height, size.width);
        // The solver works in place, so a deep copy is needed; a plain cv::Mat copy would share
        // the pixels and always compare equal.
        const cv::Mat before = problem.field.clone();
        const cv::Mat noneFree(size, CV_8UC1, cv::Scalar(0));
        // Having nothing to solve counts as success, unlike the cancelled calls below.
        EXPECT_TRUE(SolveHarmonic(problem.field, noneFree, [] { return false; }));
        EXPECT_EQ(MaxDifference(problem.field, before), 0.0);

        // The 64 x 64 case has coarser levels as well, so a cancelled solve must not leave partial
        // results from any of them in the field.
        EXPECT_FALSE(SolveHarmonic(problem.field, problem.free, [] { return true; }));
        EXPECT_EQ(MaxDifference(problem.field, before), 0.0);
        EXPECT_FALSE(SolveHarmonic(problem.field, problem.free, []() -> bool { throw 1; }));
        EXPECT_EQ(MaxDifference(problem.field, before), 0.0);
    }
}

TEST(SolveHarmonic, LevelsAndIterationBudgets) {
    // A fixed pixel that is not a number never lets the relaxation converge, so the number of
    // cancellation asks (one per 16 iterations) shows each level's iteration budget: 4000 on the
    // coarsest level (23 pixels or less on its smaller side) and 400 on every finer one.
    const auto asks = [](cv::Size size) {
        cv::Mat field(size, CV_32FC2, cv::Scalar::all(0.0f));
        cv::Mat free(size, CV_8UC1, cv::Scalar(255));
        free.at<uchar>(5, 5) = 0;
        field.at<cv::Vec2f>(5, 5) = cv::Vec2f(std::numeric_limits<float>::quiet_NaN(), 0.0f);
        int count = 0;
        // EXPECT is used because the lambda returns a value, and ASSERT needs a function returning
        // void. The solve still returns true although it never converges.
        EXPECT_TRUE(SolveHarmonic(field, free, [&] {
            ++count;
            return false;
        }));
        return count;
    };
    // With 4000 / 16 = 250 asks for the coarsest level and 400 / 16 = 25 for each finer one, sides
    // of 23 and 24 pin the limit where a second level appears. cv::Size puts the width first,
    // whereas the notes beside the next lines give rows first.
    EXPECT_EQ(asks(cv::Size(40, 23)), 250);
    EXPECT_EQ(asks(cv::Size(24, 24)), 250 + 25);        // 12 x 12, then 24 x 24
    EXPECT_EQ(asks(cv::Size(100, 48)), 250 + 25 + 25);  // 12 x 25, 24 x 50, 48 x 100
}

TEST(SolveHarmonic, RejectsMismatchedFieldAndMask) {
    cv::Mat field(30, 30, CV_32FC2, cv::Scalar::all(0.0f));
    // Three mismatches are tried in turn: a mask one column too wide, a field of one channel, and
    // a mask of floats instead of bytes.
    EXPECT_FALSE(SolveHarmonic(field, cv::Mat(30, 31, CV_8UC1, cv::Scalar(0)), {}));
    cv::Mat single(30, 30, CV_32FC1, cv::Scalar(0.0f));
    EXPECT_FALSE(SolveHarmonic(single, cv::Mat(30, 30, CV_8UC1, cv::Scalar(0)), {}));
    EXPECT_FALSE(RelaxHarmonic(field, cv::Mat(30, 30, CV_32FC1, cv::Scalar(0)), 10, 1.5, {}));
}

TEST(RelaxHarmonic, ConvergesAndStopsEarly) {
    LinearProblem problem = Linear(20, 20);
    int asks = 0;
    ASSERT_TRUE(RelaxHarmonic(problem.field, problem.free, 4000, 1.7, [&] {
        ++asks;
        return false;
    }));
    ExpectLinear(problem.field, 0.01);
    // The whole budget would take 4000 / 16 = 250 asks, so fewer means the loop ended on
    // convergence.
    EXPECT_LT(asks, 250);  // stopped once converged

    // Few iterations leave the interior unsolved; the fixed border never moves.
    LinearProblem partial = Linear(20, 20);
    // Running out of iterations is not a failure: the call returns true with the interior still
    // more than 0.1 away from its solution of 1.2 at (10, 10).
    ASSERT_TRUE(RelaxHarmonic(partial.field, partial.free, 3, 1.5, {}));
    EXPECT_GT(std::abs(partial.field.at<cv::Vec2f>(10, 10)[1] - (2.0f - 0.8f)), 0.1f);
    EXPECT_FLOAT_EQ(partial.field.at<cv::Vec2f>(0, 7)[0], 0.7f);

    // Cancellation is asked before iterations 0, 16, 32, ...
    LinearProblem cancelled = Linear(20, 20);
    int count = 0;
    // The third ask comes before iteration 32 and cancels; a count of exactly 3 shows that the
    // callback is not asked again afterwards.
    EXPECT_FALSE(RelaxHarmonic(cancelled.field, cancelled.free, 4000, 1.0, [&] { return ++count == 3; }));
    EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace velmora
