/*
 * Checks the builder that turns 203 face landmarks into a 512 x 512 class map and the builder that
 * combines source, generated face, coverage, detail and offset into an EnhancedDetailFrame.
 * Contour and Face make landmarks with known extents, so single pixels and rejection limits can be
 * worked out by hand. For the frame tests, Generated supplies repeatable noise and Lerp an
 * independent bilinear read to compare with. Both builders report through a Status, and the tests
 * also require refused or cancelled calls to leave empty maps or default frames, which IsDefault
 * checks.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/EnhancedDetailReferences.h"
#include "tests/common/CountingCancel.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Centre and half axes in pixels of the 512 grid, so the full width is 2a and the full height 2b.
struct Ellipse {
    double cx, cy, a, b;
};

// `count` points around the ellipse; point 0 is the right corner and point count / 2 the left one.
void Contour(std::vector<Point2d>& landmarks, int first, int count, const Ellipse& e) {
    for (int i = 0; i < count; ++i) {
        // Image rows grow downward, so the points run right, bottom, left, top. Point count / 4 is
        // therefore the lowest: for the outer lip that is landmark 48 + 9 = 57 at (256, 360 + 30).
        const double t = 2.0 * std::numbers::pi * i / count;
        landmarks[first + i] = {e.cx + e.a * std::cos(t), e.cy + e.b * std::sin(t)};
    }
}

// Landmark layout: 0-23 first eye, 24-47 second eye, 48-83 outer lip, 84-107 inner lip. A test
// changes an ellipse before calling Landmarks(), which computes the points afresh on each call.
struct Face {
    Ellipse firstEye{180, 200, 30, 12};
    Ellipse secondEye{330, 200, 30, 12};
    Ellipse outerLip{256, 360, 60, 30};
    Ellipse innerLip{256, 360, 40, 10};

    std::vector<Point2d> Landmarks() const {
        // Landmarks 108-202 belong to none of the four contours and stay at (256, 256). The apart
        // case below expects class 0 close by, at (256, 250).
        std::vector<Point2d> l(203, Point2d{256.0, 256.0});
        Contour(l, 0, 24, firstEye);
        Contour(l, 24, 24, secondEye);
        Contour(l, 48, 36, outerLip);
        Contour(l, 84, 24, innerLip);
        return l;
    }
};

using test_support::CountingCancel;

TEST(EnhancedDetailFeatureClasses, DrawsTheFourClassesInOrder) {
    Face face;
    // The first eye overlaps the mouth and the second eye overlaps the first.
    Face overlapping;
    // The drawing order shows where shapes share a pixel. (250, 351) lies in both the mouth
    // opening and the first eye and must be 3; (270, 340) lies in both eyes and must be 4. So
    // later classes overwrite earlier ones.
    overlapping.firstEye = {256, 340, 30, 12};
    overlapping.secondEye = {290, 340, 30, 12};
    const struct {
        const char* name;
        Face face;
        std::vector<std::pair<cv::Point, int>> pixels;  // (column, row) and its class
    } cases[] = {
        {"apart",
         face,
         {{{256, 360}, 2},
          {{256, 382}, 1},
          {{300, 360}, 1},
          {{180, 200}, 3},
          {{330, 200}, 4},
          {{40, 40}, 0},
          {{256, 250}, 0}}},
        {"overlapping",
         overlapping,
         {{{256, 345}, 3}, {{250, 351}, 3}, {{300, 340}, 4}, {{270, 340}, 4}, {{256, 365}, 2}, {{256, 385}, 1}}},
    };
    for (const auto& c : cases) {
        cv::Mat classes;
        const Status status = BuildEnhancedDetailFeatureClasses(c.face.Landmarks(), classes, {});
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        ASSERT_EQ(classes.type(), CV_8UC1);
        ASSERT_EQ(classes.size(), cv::Size(kSide, kSide));
        for (const auto& [p, value] : c.pixels) {
            // Reading through a cv::Point takes (column, row), the reverse of the (row, column)
            // order of the two-integer form of at() used in the next test.
            EXPECT_EQ(classes.at<uchar>(p), value) << c.name << " at " << p;
        }
    }
}

TEST(EnhancedDetailFeatureClasses, ClosedFeaturesDrawNoOpening) {
    Face face;
    // A feature less than a pixel high must not leave a line of its class. The first eye has an
    // aperture of 0.9 and disappears entirely, while the closed mouth still shows its outer lip,
    // so the pixel at its centre turns from 2 to 1.
    face.innerLip.b = 0.4;  // aperture 0.8 pixels
    face.firstEye.b = 0.45;
    cv::Mat classes;
    ASSERT_TRUE(BuildEnhancedDetailFeatureClasses(face.Landmarks(), classes, {}).ok());
    EXPECT_EQ(classes.at<uchar>(360, 256), 1);
    EXPECT_EQ(classes.at<uchar>(200, 180), 0);
    EXPECT_EQ(classes.at<uchar>(200, 330), 4);
    EXPECT_EQ(cv::countNonZero(classes == 2), 0);
    EXPECT_EQ(cv::countNonZero(classes == 3), 0);
}

TEST(EnhancedDetailFeatureClasses, RefusesImplausibleLandmarks) {
    const Face face;
    // Copies the valid landmarks and applies one change, so each case departs from an accepted set
    // in a single respect.
    auto with = [&](auto change) {
        std::vector<Point2d> l = face.Landmarks();
        change(l);
        return l;
    };
    // The lowest outer-lip vertex is landmark 57, at (256, 390); inner-lip landmark 90 faces it.
    const struct {
        const char* name;
        std::vector<Point2d> landmarks;
        bool ok;
    } cases[] = {
        {"202 landmarks", with([](std::vector<Point2d>& l) { l.pop_back(); }), false},
        {"mouth corners 3 apart", with([](std::vector<Point2d>& l) {
             // Half width 1.5 puts the corners at 254.5 and 257.5, while the height of 60 stays as
             // in the valid face.
             Contour(l, 48, 36, {256, 360, 1.5, 30});
         }),
         false},
        {"outer lip 232 high", with([](std::vector<Point2d>& l) {
             Contour(l, 48, 36, {256, 300, 60, 116});
         }),
         false},
        {"inner lip 3.1 outside", with([](std::vector<Point2d>& l) {
             // The outer lip ends at row 390 here, so 393.1 is 3.1 pixels beyond it. The case
             // after this one uses 392.9, and the pair brackets a tolerance of about 3 pixels.
             l[90] = {256, 393.1};
         }),
         false},
        {"inner lip 2.9 outside", with([](std::vector<Point2d>& l) {
             l[90] = {256, 392.9};
         }),
         true},
        {"eye opening above 1.2 widths", with([](std::vector<Point2d>& l) {
             // Width 10 and opening 20 give a ratio of 2, well over 1.2.
             Contour(l, 0, 24, {180, 200, 5, 10});
         }),
         false},
        {"NaN in a contour", with([](std::vector<Point2d>& l) { l[30].y = kNaN; }), false},
        {"NaN outside the contours", with([](std::vector<Point2d>& l) { l[150].x = kNaN; }), true},
    };
    for (const auto& c : cases) {
        // The map starts out filled, so the empty check on refusal proves that the builder clears
        // an earlier result and does not merely leave the output untouched.
        cv::Mat classes(4, 4, CV_8UC1, cv::Scalar(9));
        const Status status = BuildEnhancedDetailFeatureClasses(c.landmarks, classes, {});
        if (c.ok) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.message;
            EXPECT_EQ(classes.size(), cv::Size(kSide, kSide)) << c.name;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, "Invalid enhanced temporal frame") << c.name;
            EXPECT_TRUE(classes.empty()) << c.name;
        }
    }
}

TEST(EnhancedDetailFeatureClasses, CancellationLeavesNoMap) {
    const std::vector<Point2d> landmarks = Face{}.Landmarks();
    // The uncancelled run at the end counts exactly two queries, so stopping at 1 and at 2 covers
    // each point where the builder can be cancelled. If a query is added, this bound has to grow
    // with it.
    for (int stopAt = 1; stopAt <= 2; ++stopAt) {
        CountingCancel cancel;
        cancel.stopAt = stopAt;
        cv::Mat classes;
        const Status status = BuildEnhancedDetailFeatureClasses(landmarks, classes, cancel.Callback());
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "Enhanced detail canceled");
        EXPECT_TRUE(classes.empty());
    }
    CountingCancel counter;
    cv::Mat classes;
    ASSERT_TRUE(BuildEnhancedDetailFeatureClasses(landmarks, classes, counter.Callback()).ok());
    EXPECT_EQ(counter.calls, 2);
}

// The fixed seed makes each call return the same values in a newly allocated buffer, so two calls
// give equal images that share no memory.
cv::Mat Generated() {
    cv::Mat g(kSide, kSide, CV_32FC3);
    cv::RNG(7).fill(g, cv::RNG::UNIFORM, cv::Scalar::all(0.1), cv::Scalar::all(0.9));
    return g;
}

// Bilinear read written out for the test: positions are pixel centres.
cv::Vec3f Lerp(const cv::Mat& g, double x, double y) {
    // Needs x and y between 0 and the last index, because only the upper neighbour is clamped. At
    // x = 511 both neighbours are column 511 and fx is 0; at (49.5, 53) the result is the mean of
    // columns 49 and 50 in row 53.
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const int x1 = std::min(x0 + 1, g.cols - 1), y1 = std::min(y0 + 1, g.rows - 1);
    const double fx = x - x0, fy = y - y0;
    cv::Vec3f out;
    for (int k = 0; k < 3; ++k) {
        out[k] =
            static_cast<float>((1 - fy) * ((1 - fx) * g.at<cv::Vec3f>(y0, x0)[k] + fx * g.at<cv::Vec3f>(y0, x1)[k]) +
                               fy * ((1 - fx) * g.at<cv::Vec3f>(y1, x0)[k] + fx * g.at<cv::Vec3f>(y1, x1)[k]));
    }
    return out;
}

// True only when all six images are empty and the offset is zero, so a single leftover from a
// failed build is enough to fail the check.
bool IsDefault(const EnhancedDetailFrame& f) {
    return f.source.empty() && f.native.empty() && f.nativeCoverage.empty() && f.aligned.empty() &&
           f.alignedClasses.empty() && f.generated.empty() && f.offset.x == 0.0 && f.offset.y == 0.0;
}

TEST(EnhancedDetailFrame, EmptyDetailGivesTheUpsampledGeneratedFace) {
    const cv::Mat source = Generated();
    const cv::Mat g = Generated();
    cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(0.5f));
    // The patch lies under the 0.05 limit below which coverage counts as none. Its columns 100-149
    // become native columns 200-298, and the rows likewise.
    coverage(cv::Rect(100, 100, 50, 50)).setTo(0.03f);
    EnhancedDetailFrame frame;
    const Status status = BuildEnhancedDetailFrame(source, g, coverage, {}, 1024, {}, frame, {}, cv::Mat());
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(frame.native.size(), cv::Size(1024, 1024));
    ASSERT_EQ(frame.nativeCoverage.size(), cv::Size(1024, 1024));
    EXPECT_TRUE(frame.alignedClasses.empty());
    EXPECT_EQ(cv::norm(frame.generated, g, cv::NORM_INF), 0.0);
    // Equal values at another address: the frame keeps its own copy, so later writes to g cannot
    // reach it.
    EXPECT_NE(frame.generated.data, g.data);
    EXPECT_EQ(cv::norm(frame.aligned, g, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frame.source, source, cv::NORM_INF), 0.0);

    double largest = 0.0;
    // Steps of 3 and 5 skip native positions 199 and 299, which fall halfway between the thin
    // patch and its surroundings. Row 1023 is sampled and shows generated row 511.5, past the last
    // pixel centre, so it must be zero.
    for (int Y = 0; Y < 1024; Y += 3) {
        for (int X = 0; X < 1024; X += 5) {
            // Native pixel X shows generated position X / 2; past 511 nothing is shown.
            const bool shown = X <= 1022 && Y <= 1022;
            const cv::Vec3f expected = shown ? Lerp(g, X / 2.0, Y / 2.0) : cv::Vec3f();
            largest = std::max(largest, cv::norm(frame.native.at<cv::Vec3f>(Y, X) - expected, cv::NORM_INF));
            const bool thin = X >= 200 && X <= 298 && Y >= 200 && Y <= 298;
            EXPECT_EQ(frame.nativeCoverage.at<float>(Y, X), shown && !thin ? 0.5f : 0.0f) << X << "," << Y;
        }
    }
    EXPECT_LT(largest, 1e-6);
}

TEST(EnhancedDetailFrame, DetailIsDividedByTheCoverage) {
    const cv::Mat g = Generated();
    cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(0.5f));
    // In the upper half, dividing would give 0.01 / 0.04 = 0.25, a large false detail. The limit
    // of 0.05 prevents that.
    coverage(cv::Rect(0, 0, kSide, 256)).setTo(0.04f);
    constexpr int n = 768;
    std::vector<float> detail(static_cast<size_t>(n) * n * 3, 0.01f);
    EnhancedDetailFrame frame;
    ASSERT_TRUE(BuildEnhancedDetailFrame(g, g, coverage, detail, n, {}, frame, {}, cv::Mat()).ok());
    // s = 1.5: native (600, 600) shows generated (400, 400), coverage 0.5, detail 0.01 / 0.5 on top.
    const cv::Vec3f lower = frame.native.at<cv::Vec3f>(600, 600);
    // Native 600 / 1.5 is exactly 400, so the expected colour is one generated pixel and needs no
    // interpolation.
    const cv::Vec3f expected = g.at<cv::Vec3f>(400, 400) + cv::Vec3f::all(0.02f);
    EXPECT_LT(cv::norm(lower - expected, cv::NORM_INF), 1e-5);
    EXPECT_FLOAT_EQ(frame.nativeCoverage.at<float>(600, 600), 0.5f);
    // Where the coverage is below 0.05 there is neither detail nor coverage.
    const cv::Vec3f upper = frame.native.at<cv::Vec3f>(150, 300);
    EXPECT_LT(cv::norm(upper - g.at<cv::Vec3f>(100, 200), cv::NORM_INF), 1e-5);
    EXPECT_EQ(frame.nativeCoverage.at<float>(150, 300), 0.0f);
}

TEST(EnhancedDetailFrame, OffsetShiftsTheGridAndLeavesUncoveredPixelsZero) {
    const cv::Mat g = Generated();
    cv::Mat classes = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    classes(cv::Rect(100, 100, 40, 40)).setTo(3);
    const cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(1.0f));
    // The half pixel in x forces a blend of two columns, while the whole-pixel y shift moves rows
    // without blending. The signs differ so that a swapped or negated axis would show.
    const Point2d offset{10.5, -3.0};
    EnhancedDetailFrame frame;
    ASSERT_TRUE(BuildEnhancedDetailFrame(g, g, coverage, {}, 512, offset, frame, {}, classes).ok());
    EXPECT_EQ(frame.offset.x, 10.5);
    EXPECT_EQ(frame.offset.y, -3.0);
    // aligned (x, y) shows generated (x - 10.5, y + 3).
    EXPECT_LT(cv::norm(frame.aligned.at<cv::Vec3f>(50, 60) - Lerp(g, 49.5, 53.0), cv::NORM_INF), 1e-6);
    // With a native side of 512 the scale is 1, so native and aligned must show the same position.
    EXPECT_LT(cv::norm(frame.native.at<cv::Vec3f>(50, 60) - Lerp(g, 49.5, 53.0), cv::NORM_INF), 1e-6);
    // These pixels look outside the generated face: column 10 reads x = -0.5, and row 509 reads y
    // = 512, one past the last row. They must be zero, not a repeated border.
    for (const cv::Point p : {cv::Point(10, 50), cv::Point(0, 0), cv::Point(300, 509), cv::Point(300, 511)}) {
        EXPECT_EQ(cv::norm(frame.aligned.at<cv::Vec3f>(p), cv::NORM_INF), 0.0) << p;
        EXPECT_EQ(cv::norm(frame.native.at<cv::Vec3f>(p), cv::NORM_INF), 0.0) << p;
        EXPECT_EQ(frame.nativeCoverage.at<float>(p), 0.0f) << p;
        EXPECT_EQ(frame.alignedClasses.at<uchar>(p), 0) << p;
    }
    // The class square moves with the grid: generated column 100 lands near aligned column 110.5.
    EXPECT_EQ(frame.alignedClasses.at<uchar>(97 + 3, 100 + 11), 3);
    EXPECT_EQ(frame.alignedClasses.at<uchar>(97, 105), 0);
    // Reads generated (138.5, 139), still inside the square that ends at 139. Column 152 in the
    // next check reads 141.5 and is outside.
    EXPECT_EQ(frame.alignedClasses.at<uchar>(136, 149), 3);
    EXPECT_EQ(frame.alignedClasses.at<uchar>(120, 152), 0);
}

TEST(EnhancedDetailFrame, RefusesInvalidInputs) {
    const cv::Mat g = Generated();
    const cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(0.5f));
    cv::Mat overfull = coverage.clone();
    overfull.at<float>(5, 5) = 1.0001f;
    cv::Mat negative = coverage.clone();
    negative.at<float>(5, 5) = -0.1f;
    cv::Mat nanFace = g.clone();
    nanFace.at<cv::Vec3f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
    const cv::Mat class5(kSide, kSide, CV_8UC1, cv::Scalar(5));
    const cv::Mat smallClasses(256, 256, CV_8UC1, cv::Scalar(1));
    // One float fewer than 512 x 512 x 3. An empty detail is valid, but a partial one is not.
    const std::vector<float> shortDetail(512 * 512 * 3 - 1, 0.0f);
    std::vector<float> nanDetail(512 * 512 * 3, 0.0f);
    nanDetail[77] = std::numeric_limits<float>::infinity();
    const cv::Mat none;
    const struct {
        const char* name;
        cv::Mat source, generated, coverage;
        const std::vector<float>* detail;
        int n;
        Point2d offset;
        cv::Mat classes;
    } cases[] = {
        {"coverage 1.0001", g, g, overfull, nullptr, 512, {}, none},
        {"negative coverage", g, g, negative, nullptr, 512, {}, none},
        {"detail too short", g, g, coverage, &shortDetail, 512, {}, none},
        {"infinite detail", g, g, coverage, &nanDetail, 512, {}, none},
        {"native 511", g, g, coverage, nullptr, 511, {}, none},
        {"native 2049", g, g, coverage, nullptr, 2049, {}, none},
        {"generated 256", g, cv::Mat(256, 256, CV_32FC3, cv::Scalar::all(0.5)), coverage, nullptr, 512, {}, none},
        {"NaN generated", g, nanFace, coverage, nullptr, 512, {}, none},
        {"source 63", cv::Mat(63, 63, CV_32FC3, cv::Scalar::all(0.5)), g, coverage, nullptr, 512, {}, none},
        {"no source", none, g, coverage, nullptr, 512, {}, none},
        {"class 5", g, g, coverage, nullptr, 512, {}, class5},
        {"class map 256", g, g, coverage, nullptr, 512, {}, smallClasses},
        {"NaN offset", g, g, coverage, nullptr, 512, {kNaN, 0.0}, none},
    };
    for (const auto& c : cases) {
        EnhancedDetailFrame frame;
        // A non-zero offset beforehand makes IsDefault show that refusal resets the frame.
        frame.offset = {3.0, 4.0};
        // A null pointer becomes an empty span, which the builder accepts, so the refusal must
        // come from the argument the case is named after.
        const std::span<const float> detail = c.detail ? std::span<const float>(*c.detail) : std::span<const float>();
        const Status status =
            BuildEnhancedDetailFrame(c.source, c.generated, c.coverage, detail, c.n, c.offset, frame, {}, c.classes);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid enhanced temporal frame") << c.name;
        EXPECT_TRUE(IsDefault(frame)) << c.name;
    }
}

TEST(EnhancedDetailFrame, EveryCancellationPointLeavesADefaultFrame) {
    const cv::Mat g = Generated();
    const cv::Mat coverage(kSide, kSide, CV_32FC1, cv::Scalar(0.5f));
    CountingCancel counter;
    EnhancedDetailFrame complete;
    ASSERT_TRUE(BuildEnhancedDetailFrame(g, g, coverage, {}, 640, {}, complete, counter.Callback(), cv::Mat()).ok());
    // Start, 8 aligned blocks, 10 native blocks, end.
    EXPECT_EQ(counter.calls, 1 + 8 + 10 + 1);
    // Reuses the count of the complete run, so each query is cancelled once, including the last,
    // when the images may already be finished but must still be dropped.
    for (int stopAt = 1; stopAt <= counter.calls; ++stopAt) {
        CountingCancel cancel;
        cancel.stopAt = stopAt;
        EnhancedDetailFrame frame;
        const Status status =
            BuildEnhancedDetailFrame(g, g, coverage, {}, 640, {}, frame, cancel.Callback(), cv::Mat());
        EXPECT_EQ(status.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(status.message, "Enhanced detail canceled") << stopAt;
        EXPECT_TRUE(IsDefault(frame)) << stopAt;
    }
    // An exception thrown by the cancel callback must not escape; it counts as cancellation.
    EnhancedDetailFrame thrown;
    const Status status = BuildEnhancedDetailFrame(
        g, g, coverage, {}, 640, {}, thrown, []() -> bool { throw std::runtime_error("gone"); }, cv::Mat());
    EXPECT_EQ(status.code, StatusCode::Cancelled);
}

}  // namespace
}  // namespace velmora
