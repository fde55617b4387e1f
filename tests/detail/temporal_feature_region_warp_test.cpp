#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/TemporalFeatureCorrectionsInternal.h"
#include "detail/TemporalFeatureRegionWarpInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using source_only_test::Face;
using source_only_test::PlaceEllipse;
using temporal_feature::ApplyFeatureWarp;
using temporal_feature::BuildFeatureWarpField;
using temporal_feature::BuildRegionWarp;
using temporal_feature::CorrectionList;
using temporal_feature::Feature;
using temporal_feature::FeatureIndices;
using temporal_feature::FeatureWarpAcceptable;
using temporal_feature::FeatureWarpChange;
using temporal_feature::LargestFraction;
using temporal_feature::Read;
using temporal_feature::RegionWarp;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Feature WithWidth(double width) {
    Feature f;
    f.width = width;
    f.measured = true;
    return f;
}

cv::Vec2f FieldAt(const cv::Mat& field, int x, int y) { return field.at<cv::Vec2f>(y, x); }

// A hand-made region: a square hull [x0, x1] x [y0, y1], one target with its sample offset and
// the hull's box grown by the feather.
RegionWarp SquareRegion(float x0, float y0, float x1, float y1, Point2d target, Point2d offset, double feather) {
    RegionWarp r;
    r.feature = 2;
    r.hull = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    r.targets = {target};
    r.sampleOffsets = {offset};
    r.feather = feather;
    const int m = static_cast<int>(std::ceil(feather));
    r.bounds = cv::Rect(static_cast<int>(x0) - m, static_cast<int>(y0) - m, static_cast<int>(x1 - x0) + 1 + 2 * m,
                        static_cast<int>(y1 - y0) + 1 + 2 * m) &
               cv::Rect(0, 0, 512, 512);
    return r;
}

TEST(BuildRegionWarp, FeatherTargetsHullAndBounds) {
    struct Case {
        const char* name;
        int k;
        bool withPupil;
        double width;  // of the reference feature
        double dx;     // every correction is (dx, 0.5)
        double feather;
    };
    const Case cases[] = {
        {"narrow eye raises the feather to 4", 0, true, 40.0, 1.0, 4.0},
        {"eye without its pupil", 1, false, 70.0, -1.0, 5.6},
        {"wide mouth caps the feather at 8", 2, false, 120.0, 1.5, 8.0},
        {"eye moved off the grid's left edge", 0, true, 40.0, -200.0, 4.0},
    };
    const std::vector<Point2d> edited = Face();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> indices = FeatureIndices(c.k, c.withPupil);
        const CorrectionList corrections(indices.size(), Point2d{c.dx, 0.5});
        const RegionWarp r = BuildRegionWarp(c.k, indices, edited, corrections, WithWidth(c.width));
        EXPECT_EQ(r.feature, c.k);
        EXPECT_EQ(r.withPupil, c.withPupil);
        EXPECT_DOUBLE_EQ(r.feather, c.feather);
        ASSERT_EQ(r.targets.size(), indices.size());
        ASSERT_EQ(r.sampleOffsets.size(), indices.size());
        std::vector<cv::Point2f> outline;
        const size_t outlineCount = c.k == 2 ? 36 : 24;
        for (size_t j = 0; j < indices.size(); ++j) {
            const Point2d& e = edited[static_cast<size_t>(indices[j])];
            EXPECT_DOUBLE_EQ(r.targets[j].x, e.x + c.dx);
            EXPECT_DOUBLE_EQ(r.targets[j].y, e.y + 0.5);
            EXPECT_DOUBLE_EQ(r.sampleOffsets[j].x, -c.dx);
            EXPECT_DOUBLE_EQ(r.sampleOffsets[j].y, -0.5);
            if (j < outlineCount) {
                outline.emplace_back(static_cast<float>(e.x), static_cast<float>(e.y));
                outline.emplace_back(static_cast<float>(e.x + c.dx), static_cast<float>(e.y + 0.5));
            }
        }
        EXPECT_EQ(r.eyeContour.size(), c.k == 2 ? 0u : 24u);
        // Every outline point before and after the correction lies on or inside the hull.
        for (const cv::Point2f& p : outline) EXPECT_GE(cv::pointPolygonTest(r.hull, p, true), -1e-3);
        const int m = static_cast<int>(std::ceil(c.feather));
        const cv::Rect box = cv::boundingRect(outline);
        const cv::Rect expected =
            cv::Rect(box.x - m, box.y - m, box.width + 2 * m, box.height + 2 * m) & cv::Rect(0, 0, 512, 512);
        if (expected.empty()) {
            EXPECT_EQ(r.bounds, cv::Rect(0, 0, 0, 0));
        } else {
            EXPECT_EQ(r.bounds, expected);
        }
    }
}

TEST(BuildFeatureWarpField, OneRegionIsItsOffsetInsideAndFadesOverTheFeather) {
    // Eye 0 of the face spans x 170..210 at y = 200; moved 1 px right its hull spans 170..211 and
    // the feather is 4 px.
    const std::vector<Point2d> edited = Face();
    const std::vector<int> indices = FeatureIndices(0, true);
    const std::vector<RegionWarp> regions{
        BuildRegionWarp(0, indices, edited, CorrectionList(indices.size(), Point2d{1.0, 0.0}), WithWidth(40.0))};
    cv::Mat field, fieldDouble;
    ASSERT_TRUE(BuildFeatureWarpField(regions, field, fieldDouble, {}));
    ASSERT_EQ(field.type(), CV_32FC2);
    ASSERT_EQ(fieldDouble.type(), CV_64FC2);

    struct Case {
        int x;
        double fade;  // 1 - s(outside / 4)
    };
    const Case cases[] = {
        {190, 1.0},  // centre of the eye
        {170, 1.0},  // on the hull
        {168, 0.5},  // 2 px outside the left corner
        {213, 0.5},  // 2 px outside the moved right corner
        {166, 0.0},  // the feather's end, the bounds' first column
        {165, 0.0},  // outside the bounds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(FieldAt(field, c.x, 200)[0], -c.fade, 1e-6);
        EXPECT_NEAR(FieldAt(field, c.x, 200)[1], 0.0, 1e-6);
        EXPECT_NEAR(fieldDouble.at<cv::Vec2d>(200, c.x)[0], -c.fade, 1e-6);
    }
    EXPECT_EQ(cv::countNonZero(field.reshape(1)), cv::countNonZero(fieldDouble.reshape(1)));
    // Outside the bounds nothing moves.
    cv::Mat outside = field.clone();
    outside(regions[0].bounds).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0);
}

TEST(BuildFeatureWarpField, ATargetPixelTakesItsOwnOffset) {
    // Point 6 of eye 0 sits at (190, 194); moved to (190, 195) it is a target on a pixel.
    const std::vector<Point2d> edited = Face();
    const std::vector<int> indices = FeatureIndices(0, false);
    CorrectionList corrections(indices.size(), Point2d{1.0, 0.0});
    corrections[6] = {0.0, 1.0};
    const std::vector<RegionWarp> regions{BuildRegionWarp(0, indices, edited, corrections, WithWidth(40.0))};
    cv::Mat field, fieldDouble;
    ASSERT_TRUE(BuildFeatureWarpField(regions, field, fieldDouble, {}));
    EXPECT_NEAR(FieldAt(field, 190, 195)[0], 0.0, 1e-6);
    EXPECT_NEAR(FieldAt(field, 190, 195)[1], -1.0, 1e-6);
    // One pixel lower the neighbouring targets mix in.
    EXPECT_LT(FieldAt(field, 190, 196)[0], -1e-4);
}

TEST(BuildFeatureWarpField, PupilSteersOnlyPixelsWellInsideTheEye) {
    // Only the pupil of eye 0 moves (1 px right); its contour stays, from y = 194 to 206.
    const std::vector<Point2d> edited = Face();
    const std::vector<int> withPupil = FeatureIndices(0, true);
    CorrectionList corrections(withPupil.size(), Point2d{});
    corrections.back() = {1.0, 0.0};
    const std::vector<RegionWarp> regions{BuildRegionWarp(0, withPupil, edited, corrections, WithWidth(40.0))};
    cv::Mat field, fieldDouble;
    ASSERT_TRUE(BuildFeatureWarpField(regions, field, fieldDouble, {}));
    struct Case {
        int x, y;
        bool moves;
    };
    const Case cases[] = {
        {191, 200, true},   // the pupil target itself
        {190, 198, true},   // 4 px inside the contour
        {190, 195, false},  // 1 px inside: the pupil does not count
        {190, 193, false},  // outside the contour
        {171, 200, false},  // 1 px inside, next to the corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        const cv::Vec2f v = FieldAt(field, c.x, c.y);
        if (c.moves) {
            EXPECT_LT(v[0], -1e-3);
        } else {
            EXPECT_EQ(v[0], 0.0f);
            EXPECT_EQ(v[1], 0.0f);
        }
    }
    EXPECT_NEAR(FieldAt(field, 191, 200)[0], -1.0, 1e-6);

    // The same corrections without the pupil entry move nothing.
    const std::vector<int> contour = FeatureIndices(0, false);
    const std::vector<RegionWarp> still{
        BuildRegionWarp(0, contour, edited, CorrectionList(contour.size(), Point2d{}), WithWidth(40.0))};
    ASSERT_TRUE(BuildFeatureWarpField(still, field, fieldDouble, {}));
    EXPECT_EQ(cv::countNonZero(field.reshape(1)), 0);
}

TEST(BuildFeatureWarpField, StrongestFadeWinsAndTheEarlierRegionOnTies) {
    const RegionWarp a = SquareRegion(100, 100, 200, 200, {150, 150}, {-1.0, 0.0}, 8.0);
    const RegionWarp b = SquareRegion(150, 150, 250, 250, {200, 200}, {0.0, -1.0}, 8.0);
    struct Case {
        int x, y;
        cv::Vec2f abOrder, baOrder;
    };
    const Case cases[] = {
        {175, 175, {-1.0f, 0.0f}, {0.0f, -1.0f}},  // inside both: the first region wins
        {204, 175, {0.0f, -1.0f}, {0.0f, -1.0f}},  // 4 px outside a, inside b
        {146, 175, {-1.0f, 0.0f}, {-1.0f, 0.0f}},  // inside a, 4 px outside b
        {204, 120, {-0.5f, 0.0f}, {-0.5f, 0.0f}},  // half faded a, outside b's bounds
    };
    cv::Mat ab, ba, fieldDouble;
    ASSERT_TRUE(BuildFeatureWarpField(std::vector<RegionWarp>{a, b}, ab, fieldDouble, {}));
    ASSERT_TRUE(BuildFeatureWarpField(std::vector<RegionWarp>{b, a}, ba, fieldDouble, {}));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(FieldAt(ab, c.x, c.y)[ch], c.abOrder[ch], 1e-6);
            EXPECT_NEAR(FieldAt(ba, c.x, c.y)[ch], c.baOrder[ch], 1e-6);
        }
    }
}

TEST(BuildFeatureWarpField, TinyOffsetsAndOffsetsLeavingTheGridStayZero) {
    const RegionWarp edge = SquareRegion(0, 0, 20, 20, {10, 10}, {-3.0, 0.0}, 8.0);
    const RegionWarp tiny = SquareRegion(300, 300, 320, 320, {310, 310}, {-5e-7, 0.0}, 8.0);
    cv::Mat field, fieldDouble;
    ASSERT_TRUE(BuildFeatureWarpField(std::vector<RegionWarp>{edge, tiny}, field, fieldDouble, {}));
    for (int x : {0, 1, 2}) EXPECT_EQ(FieldAt(field, x, 10)[0], 0.0f) << x;  // x - 3 leaves the grid
    for (int x : {4, 5, 20}) EXPECT_NEAR(FieldAt(field, x, 10)[0], -3.0, 1e-6) << x;
    EXPECT_EQ(cv::countNonZero(field(cv::Rect(280, 280, 60, 60)).reshape(1)), 0);
}

TEST(BuildFeatureWarpField, CancellationStopsTheBuild) {
    const std::vector<RegionWarp> regions{SquareRegion(100, 100, 200, 200, {150, 150}, {-1.0, 0.0}, 8.0)};
    cv::Mat field, fieldDouble;
    for (const CancelCallback& cancel :
         {CancelCallback([] { return true; }), CancelCallback([]() -> bool { throw std::runtime_error("stop"); })}) {
        EXPECT_FALSE(BuildFeatureWarpField(regions, field, fieldDouble, cancel));
    }
}

// A field that is (jump, 0) from column 300 on and zero before it.
cv::Mat StepField(float jump) {
    cv::Mat field = cv::Mat::zeros(512, 512, CV_32FC2);
    field(cv::Rect(300, 0, 212, 512)).setTo(cv::Scalar(jump, 0.0f));
    return field;
}

TEST(FeatureWarpAcceptable, FoldSearchSettlesOnTheLargestPassingMultipleOf256th) {
    // The cell at column 299 has the determinant 1 + t x jump, which must stay within [0.3, 3].
    for (const float jump : {-0.5f, -1.0f, -4.0f, 2.5f, 1.5f}) {
        SCOPED_TRACE(jump);
        const double limit = jump < 0.0f ? 0.7 / -jump : 2.0 / jump;
        const double expected = limit >= 1.0 ? 1.0 : std::floor(limit * 256.0) / 256.0;
        const cv::Mat field = StepField(jump);
        bool stop = false;
        cv::Mat scaled;
        std::vector<Point2d> moved;
        const auto test = [&](double t) {
            return FeatureWarpAcceptable(t, field, {}, {}, {}, {}, stop, scaled, moved);
        };
        EXPECT_DOUBLE_EQ(LargestFraction(test, 8, &stop), expected);
        EXPECT_FALSE(stop);
        ASSERT_TRUE(test(expected));
        EXPECT_NEAR(scaled.at<cv::Vec2f>(10, 400)[0], jump * expected, 1e-6);
    }
}

TEST(FeatureWarpAcceptable, CancellationRaisesTheStopFlag) {
    const cv::Mat field = StepField(-0.5f);
    bool stop = false;
    cv::Mat scaled;
    std::vector<Point2d> moved;
    EXPECT_FALSE(FeatureWarpAcceptable(
        1.0, field, {}, {}, {}, [] { return true; }, stop, scaled, moved));
    EXPECT_TRUE(stop);
}

TEST(FeatureWarpAcceptable, LandmarksFollowTheWarpWithinOneAndAHalfPixels) {
    struct Case {
        float field;       // uniform field (-field, 0)
        double corrected;  // working landmark = edited + (corrected, 0)
        double t;
        bool passes;
        double movedBy;  // expected landmark shift when it passes
    };
    const Case cases[] = {
        {1.0f, 1.0, 1.0, true, 1.0},
        {1.5f, 1.5, 1.0, true, 1.5},
        {1.6f, 1.6, 1.0, false, 0.0},
        {2.0f, 2.0, 0.5, true, 1.0},
        {3.2f, 3.2, 0.5, false, 0.0},
        {1.0f, 0.0, 1.0, true, 1.0},  // an uncorrected landmark is carried along by the warp
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " at " << c.t);
        const cv::Mat field(512, 512, CV_32FC2, cv::Scalar(-c.field, 0.0f));
        std::vector<Point2d> edited(203, Point2d{kNaN, kNaN});
        edited[5] = {100.3, 200.7};
        std::vector<Point2d> working = edited;
        working[5].x += c.corrected;
        bool stop = false;
        cv::Mat scaled;
        std::vector<Point2d> moved;
        EXPECT_EQ(FeatureWarpAcceptable(c.t, field, working, edited, {}, {}, stop, scaled, moved), c.passes);
        if (!c.passes) continue;
        ASSERT_EQ(moved.size(), 203u);
        EXPECT_NEAR(moved[5].x, 100.3 + c.movedBy, 1e-5);
        EXPECT_NEAR(moved[5].y, 200.7, 1e-5);
        EXPECT_TRUE(std::isnan(moved[6].x));  // out-of-range landmarks keep their working value
    }
}

TEST(FeatureWarpAcceptable, RegionsMustKeepTheirShape) {
    // A stretch by 1 / 0.6 around a line: an eye 1.5 px open (closed) opens to 2.5 px (open), and
    // an eye 4 px wide grows to 6.67 px (more than 1.55 times).
    struct Case {
        const char* name;
        double cx, cy, a, b;
        bool alongY;
    };
    const Case cases[] = {
        {"closed eye opens", 190.0, 200.0, 20.0, 0.75, true},
        {"tiny eye widens", 100.0, 100.0, 2.0, 0.25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point2d> edited(203, Point2d{kNaN, kNaN});
        PlaceEllipse(edited, 0, 24, c.cx, c.cy, c.a, c.b);
        cv::Mat field(512, 512, CV_32FC2);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                field.at<cv::Vec2f>(y, x) = c.alongY ? cv::Vec2f(0.0f, static_cast<float>(-0.4 * (y - c.cy)))
                                                     : cv::Vec2f(static_cast<float>(-0.4 * (x - c.cx)), 0.0f);
            }
        }
        RegionWarp eye;
        eye.feature = 0;
        bool stop = false;
        cv::Mat scaled;
        std::vector<Point2d> moved;
        ASSERT_TRUE(FeatureWarpAcceptable(1.0, field, edited, edited, {}, {}, stop, scaled, moved));
        EXPECT_FALSE(
            FeatureWarpAcceptable(1.0, field, edited, edited, std::vector<RegionWarp>{eye}, {}, stop, scaled, moved));
    }
}

TEST(ApplyFeatureWarp, ResamplesTheImageAndTheOcclusionCells) {
    // Ramps that bilinear sampling reproduces exactly: red x / 512, green y / 512; occlusion
    // x + 64 y.
    cv::Mat image(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) image.at<cv::Vec3f>(y, x) = {x / 512.0f, y / 512.0f, 0.5f};
    }
    cv::Mat occlusion(64, 64, CV_32FC1);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) occlusion.at<float>(y, x) = static_cast<float>(x + 64 * y);
    }
    cv::Mat fieldDouble = cv::Mat::zeros(512, 512, CV_64FC2);
    fieldDouble(cv::Rect(200, 200, 60, 60)).setTo(cv::Scalar(-1.25, 0.5));
    fieldDouble(cv::Rect(3, 3, 2, 2)).setTo(cv::Scalar(8.0, 8.0));  // read by occlusion cell (0, 0)
    cv::Mat field;
    fieldDouble.convertTo(field, CV_32FC2);

    for (const double t : {1.0, 0.5}) {
        SCOPED_TRACE(t);
        cv::Mat scaled;
        field.convertTo(scaled, CV_32FC2, t);
        cv::Mat outImage = image.clone();
        cv::Mat outOcclusion = occlusion.clone();
        FeatureWarpChange change;
        ASSERT_TRUE(ApplyFeatureWarp(t, scaled, fieldDouble, image, occlusion, outImage, outOcclusion, {}, change));
        EXPECT_EQ(change.changedPixels, 60u * 60u + 4u);
        EXPECT_NEAR(change.maxDisplacement, t * std::hypot(8.0, 8.0), 1e-9);
        const cv::Vec3f moved = outImage.at<cv::Vec3f>(230, 230);
        EXPECT_NEAR(moved[0], (230.0 - 1.25 * t) / 512.0, 1e-6);
        EXPECT_NEAR(moved[1], (230.0 + 0.5 * t) / 512.0, 1e-6);
        EXPECT_FLOAT_EQ(moved[2], 0.5f);
        EXPECT_EQ(outImage.at<cv::Vec3f>(100, 100), image.at<cv::Vec3f>(100, 100));
        // Cell (28, 28) is centred on (227.5, 227.5) and moves by an eighth of the field there.
        EXPECT_NEAR(outOcclusion.at<float>(28, 28), (28.0 - 1.25 * t / 8.0) + 64.0 * (28.0 + 0.5 * t / 8.0), 1e-4);
        // Cell (0, 0) reads the field at (3.5, 3.5).
        EXPECT_NEAR(outOcclusion.at<float>(0, 0), 65.0 * t, 1e-4);
        EXPECT_EQ(outOcclusion.at<float>(50, 50), occlusion.at<float>(50, 50));
    }

    cv::Mat outImage = image.clone();
    cv::Mat outOcclusion = occlusion.clone();
    FeatureWarpChange change;
    EXPECT_FALSE(ApplyFeatureWarp(
        1.0, field, fieldDouble, image, occlusion, outImage, outOcclusion, [] { return true; }, change));
}

}  // namespace
}  // namespace velmora
