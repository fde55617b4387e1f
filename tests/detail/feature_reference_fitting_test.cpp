#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "detail/AutomaticMouthMapInternal.h"
#include "detail/FeatureReferenceFittingInternal.h"
#include "detail/LipApertureInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::Feature;
using feature_geometry::FitAutomaticMouthMap;
using feature_geometry::FitFeatureReference;
using feature_geometry::LipEdgeWeight;
using feature_geometry::LipJoinHalfWidth;
using feature_geometry::PhotographedLipEdge;
using feature_geometry::Region;
using feature_geometry::SourceOnlyRegionGeometry;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::MaxAbs;
using source_only_test::ScatterTheUnmovedLandmarks;
using source_only_test::Translate;

const cv::Rect kEyeRect(140, 160, 100, 80);
const cv::Rect kMouthRect(150, 280, 220, 120);

cv::Mat Field(float dx = 0.0f, float dy = 0.0f) { return cv::Mat(512, 512, CV_32FC2, cv::Scalar(dx, dy)); }

cv::Vec2f At(const cv::Mat& map, double x, double y) {
    return map.at<cv::Vec2f>(static_cast<int>(std::lround(y)), static_cast<int>(std::lround(x)));
}

// Three landmark sets and the region of one feature read from them (before any later change of
// the sets, so that a test can break one landmark behind the region's back).
struct Scene {
    std::vector<Point2d> source, neutral, edited;
    Region region;

    Scene(std::vector<Point2d> s, std::vector<Point2d> n, std::vector<Point2d> e, int k)
        : source(std::move(s)), neutral(std::move(n)), edited(std::move(e)) {
        EXPECT_TRUE(SourceOnlyRegionGeometry(geometry(), k, region).ok());
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
    Point2d Transported(int i) const {
        const size_t j = static_cast<size_t>(i);
        return {source[j].x + edited[j].x - neutral[j].x, source[j].y + edited[j].y - neutral[j].y};
    }
};

Scene StillScene(int k) { return Scene(Face(), Face(), Face(), k); }

// The photographed inner lip 2 tall, opened by the edit to 16 inside lips 48 tall.
Scene OpeningMouth() {
    const std::vector<Point2d> photo = Face(120.0, 2.0, 48.0);
    return Scene(photo, photo, Face(120.0, 16.0, 48.0), 2);
}

TEST(FitFeatureReference, StillEyeOnZeroFieldIsZeroWithZeroPose) {
    for (int k : {0, 1}) {
        SCOPED_TRACE(k);
        Scene scene = StillScene(k);
        cv::Mat map;
        cv::Matx23d pose = cv::Matx23d::all(7.0);
        ASSERT_TRUE(FitFeatureReference(scene.geometry(), k, scene.region, kEyeRect + cv::Point(132 * k, 0), Field(),
                                        map, {}, false, &pose));
        EXPECT_LT(MaxAbs(map), 1e-4);
        EXPECT_EQ(pose, cv::Matx23d::zeros());
    }
}

TEST(FitFeatureReference, MovedEyeSamplesThePhotographedLandmarksInsideTheRectOnly) {
    std::vector<Point2d> edited = Face();
    Translate(edited, 0, 24, 6.0, -4.0);
    Translate(edited, 197, 1, 6.0, -4.0);
    Scene scene(Face(), Face(), edited, 0);
    cv::Mat map;
    ASSERT_TRUE(FitFeatureReference(scene.geometry(), 0, scene.region, kEyeRect, Field(), map, {}, false, nullptr));
    for (int i = 0; i < 24; i += 3) {
        SCOPED_TRACE(i);
        const Point2d t = scene.Transported(i);
        const cv::Vec2f v = At(map, t.x, t.y);
        EXPECT_NEAR(v[0], -6.0f, 0.5f);
        EXPECT_NEAR(v[1], 4.0f, 0.5f);
    }
    cv::Mat outside = map.clone();
    outside(kEyeRect).setTo(cv::Scalar::all(0.0));
    EXPECT_EQ(MaxAbs(outside), 0.0);
}

// The refined points of two decodes of an eye the edit leaves alone scatter by a fraction of a
// pixel (the whole contour 0.45 to one side, each point a little up or down); where no eye or mouth
// control moves the face, the two decodes' points scatter by 0.6. Such an eye is the photograph
// carried with the face alone: on a still face the field is zero (any offset would read the
// photographed eye between its pixels and soften it), on a moving face the face's motion. When
// the decodes agree elsewhere, the same departure is the eye's own and it is carried; so is a
// lower lid the edit lifts by 1.5 pixels under the 0.6 scatter.
TEST(FitFeatureReference, AnEyeTheEditLeavesInPlaceIsCarriedWithTheFaceAlone) {
    // The moving face is carried by (1, -0.5): its edited landmarks sit that much the other way.
    const cv::Vec2d faceMotion(1.0, -0.5);
    const cv::Mat moving = Field(static_cast<float>(faceMotion[0]), static_cast<float>(faceMotion[1]));
    std::vector<Point2d> eyeScattered = Face();
    Translate(eyeScattered, 0, 24, -0.45, 0.0);
    for (int i = 0; i < 24; ++i) eyeScattered[static_cast<size_t>(i)].y += 0.2 * std::sin(1.7 * i);
    eyeScattered[197].x += 0.1;
    std::vector<Point2d> scattered = eyeScattered;
    ScatterTheUnmovedLandmarks(scattered, 0.6);
    std::vector<Point2d> scatteredMoving = scattered;
    Translate(scatteredMoving, 0, static_cast<int>(scatteredMoving.size()), -faceMotion[0], -faceMotion[1]);
    std::vector<Point2d> lifted = Face();
    for (int i = 13; i <= 23; ++i)
        lifted[static_cast<size_t>(i)].y -= 1.5 * std::sin(std::numbers::pi * (i - 12) / 12.0);
    ScatterTheUnmovedLandmarks(lifted, 0.6);

    struct Case {
        const char* name;
        std::vector<Point2d> edited;
        bool movingFace;
        bool carriedAsTheFace;
        int landmark = 0;   // a landmark the fit carries when the eye is its own
        cv::Vec2f least{};  // how far it reads at least, per axis
    };
    const Case cases[] = {
        {"scattered points, still face", scattered, false, true},
        {"scattered points, moving face", scatteredMoving, true, true},
        // Its corner reads 0.45 to the right.
        {"scattered eye, the decodes agreeing elsewhere", eyeScattered, false, false, 0, {0.3f, -1.0f}},
        // The lid's middle reads most of the way down to its photographed place (the regularized
        // fit smooths the lift a little).
        {"lower lid lifted 1.5", lifted, false, false, 18, {-1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(Face(), Face(), c.edited, 0);
        const cv::Mat field = c.movingFace ? moving : Field();
        cv::Mat map;
        ASSERT_TRUE(FitFeatureReference(scene.geometry(), 0, scene.region, kEyeRect, field, map, {}, false, nullptr));
        double departure = 0.0;
        for (int y = kEyeRect.y; y < kEyeRect.y + kEyeRect.height; ++y) {
            for (int x = kEyeRect.x; x < kEyeRect.x + kEyeRect.width; ++x) {
                const cv::Vec2d face = c.movingFace ? faceMotion : cv::Vec2d(0.0, 0.0);
                departure = std::max(departure, cv::norm(cv::Vec2d(map.at<cv::Vec2f>(y, x)) - face));
            }
        }
        if (c.carriedAsTheFace) {
            EXPECT_LT(departure, 1e-4);
        } else {
            const Point2d t = scene.Transported(c.landmark);
            const cv::Vec2f v = uhd_reprojection::Bilinear<2>(map, static_cast<float>(t.x), static_cast<float>(t.y));
            EXPECT_GT(v[0], c.least[0]);
            EXPECT_GT(v[1], c.least[1]);
        }
    }
}

TEST(FitFeatureReference, EyePoseFollowsAnAffineBaseFieldAndPinsTheRing) {
    // Base field v(p) = (3 + 0.02 (x - 190), -2 - 0.01 (y - 200)).
    cv::Mat field = Field();
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            field.at<cv::Vec2f>(y, x) =
                cv::Vec2f(static_cast<float>(3.0 + 0.02 * (x - 190)), static_cast<float>(-2.0 - 0.01 * (y - 200)));
        }
    }
    // The face moves with the field: the decodes' landmarks beyond the eyes and the mouth follow
    // it (the field read at their transported places, once refined), while the eye's stay.
    std::vector<Point2d> edited = Face();
    for (int i = 108; i <= 196; ++i) {
        Point2d& p = edited[static_cast<size_t>(i)];
        const auto v = [&](const Point2d& q) { return Point2d{3.0 + 0.02 * (q.x - 190), -2.0 - 0.01 * (q.y - 200)}; };
        const Point2d first = v(p);
        const Point2d refined = v({p.x - first.x, p.y - first.y});
        p = {p.x - refined.x, p.y - refined.y};
    }
    Scene eye(Face(), Face(), edited, 0);
    cv::Mat map;
    cv::Matx23d pose;
    ASSERT_TRUE(FitFeatureReference(eye.geometry(), 0, eye.region, kEyeRect, field, map, {}, false, &pose));
    EXPECT_NEAR(pose(0, 0), 0.02, 1e-5);
    EXPECT_NEAR(pose(0, 1), 0.0, 1e-5);
    EXPECT_NEAR(pose(0, 2), 3.0 - 0.02 * 190, 1e-3);
    EXPECT_NEAR(pose(1, 0), 0.0, 1e-5);
    EXPECT_NEAR(pose(1, 1), -0.01, 1e-5);
    EXPECT_NEAR(pose(1, 2), -2.0 + 0.01 * 200, 1e-3);
    // The unmoved landmarks keep their photographed position while the surroundings follow the
    // base field.
    const cv::Vec2f corner = At(map, 170.0, 200.0);
    EXPECT_NEAR(corner[0], 0.0f, 0.3f);
    EXPECT_NEAR(corner[1], 0.0f, 0.3f);
    const cv::Point2d c(eye.region.source.centre.x, eye.region.source.centre.y);
    const double w = eye.region.source.width;
    const double margin = 0.08 * w < 3.0 ? 8.0 : std::min(0.08 * w, 32.0) + 5.0;
    const cv::Vec2f ring = At(map, c.x, c.y - (margin + 6.0));  // top of the ring
    EXPECT_NEAR(ring[0], 3.0 + 0.02 * (c.x - 190), 0.3);
    EXPECT_NEAR(ring[1], -2.0 - 0.01 * (c.y - margin - 6.0 - 200), 0.3);

    Scene mouth = StillScene(2);
    cv::Matx23d mouthPose = cv::Matx23d::all(1.0);
    ASSERT_TRUE(FitFeatureReference(mouth.geometry(), 2, mouth.region, kMouthRect, field, map, {}, false, &mouthPose));
    EXPECT_EQ(mouthPose, cv::Matx23d::zeros());
}

TEST(FitFeatureReference, OneBadCorrespondenceFailsTheWholeFit) {
    struct Case {
        const char* name;
        int k;
        int landmark;
        double sourceX;  // NaN keeps the photographed position
        double shift;    // edited - neutral along x
        bool fits;
    };
    const double keep = std::nan("");
    const Case cases[] = {
        {"eye contour transported to x = 511", 0, 3, 509.0, 2.0, true},
        {"eye contour transported to x = 512", 0, 3, 510.0, 2.0, false},
        {"mouth contour 63 px from its pose prediction", 2, 51, keep, -63.0, true},
        {"mouth contour 65 px from its pose prediction", 2, 51, keep, -65.0, false},
        {"eye pupil 40 px away with clear pupils", 0, 197, keep, 40.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = StillScene(c.k);
        const size_t i = static_cast<size_t>(c.landmark);
        if (!std::isnan(c.sourceX)) scene.source[i].x = c.sourceX;
        scene.edited[i].x += c.shift;
        if (c.landmark == 197) {
            scene.region.source.pupilScore = 0.51f;
            scene.region.neutral.pupilScore = 0.51f;
            scene.region.edited.pupilScore = 0.51f;
        }
        cv::Mat map;
        const cv::Rect rect = c.k == 2 ? kMouthRect : kEyeRect;
        EXPECT_EQ(FitFeatureReference(scene.geometry(), c.k, scene.region, rect, Field(), map, {}, false, nullptr),
                  c.fits);
    }
}

TEST(FitFeatureReference, PupilJoinsOnlyWhenEveryPupilScoreExceedsOneHalf) {
    const float scores[][3] = {{0.51f, 0.51f, 0.51f}, {0.51f, 0.5f, 0.51f}, {0.5f, 0.51f, 0.51f}};
    const bool added[] = {true, false, false};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        Scene scene = StillScene(0);
        scene.region.source.pupilScore = scores[c][0];
        scene.region.neutral.pupilScore = scores[c][1];
        scene.region.edited.pupilScore = scores[c][2];
        scene.edited[197].x += 40.0;  // a pupil correspondence, when added, fails the test
        cv::Mat map;
        EXPECT_EQ(FitFeatureReference(scene.geometry(), 0, scene.region, kEyeRect, Field(), map, {}, false, nullptr),
                  !added[c]);
    }
}

// A gaze edit moves the pupil 5 pixels right inside a still eye. The photographed iris moves
// whole where the lids leave it room: the map samples the photographed pupil (5 pixels to the
// left) across the moved iris, whose radius is 0.16 of the eye's corner distance, as at its centre
// (checked at 0.8 of the radius, where the nearest pixel still lies inside the rim, and on its
// diagonals where the lids leave room all round). The lids stay:
// every transported contour landmark samples its own photographed landmark within half a pixel.
// An eye 12 pixels open has no room above and below its 6.4-pixel iris (the iris slides under the
// lids there, and its sides, 5 pixels from the lids, share their hold: within 0.75); one 24 pixels
// open has room all round. A gaze 3 pixels down that also lowers the upper lid (the eye's upper
// half squashed to 0.6, a fifth of the eye's height lost, which counts as closing) carries the
// iris whole too.
TEST(FitFeatureReference, AGazeEditCarriesTheWholeIrisWithThePupilUnderStillLids) {
    struct Case {
        const char* name;
        double halfHeight;
        cv::Point2d gaze;
        double upperLidKept;  // the share of the upper half's height the edit keeps
        bool roomAboveAndBelow;
        float tolerance;
    };
    for (const Case& c :
         {Case{"thin eye", 6.0, {5.0, 0.0}, 1.0, false, 0.75f}, Case{"open eye", 12.0, {5.0, 0.0}, 1.0, true, 0.5f},
          Case{"open eye, lid lowered", 12.0, {0.0, 3.0}, 0.6, true, 0.5f}}) {
        SCOPED_TRACE(c.name);
        std::vector<Point2d> photo = Face();
        source_only_test::PlaceEllipse(photo, 0, 24, 190.0, 200.0, 20.0, c.halfHeight);
        std::vector<Point2d> edited = photo;
        for (int i = 0; i < 24; ++i) {
            Point2d& p = edited[static_cast<size_t>(i)];
            if (p.y < 200.0) p.y = 200.0 + c.upperLidKept * (p.y - 200.0);
        }
        edited[197].x += c.gaze.x;
        edited[197].y += c.gaze.y;
        Scene scene(photo, photo, edited, 0);
        for (Feature* f : {&scene.region.source, &scene.region.neutral, &scene.region.edited}) f->pupilScore = 0.51f;
        cv::Mat map;
        ASSERT_TRUE(FitFeatureReference(scene.geometry(), 0, scene.region, kEyeRect, Field(), map, {}, false, nullptr));
        const Point2d pupil = scene.Transported(197);
        const double radius = 0.8 * 0.16 * scene.region.source.width;
        ASSERT_GT(radius, 3.0);
        std::vector<cv::Point2d> across{cv::Point2d(0, 0), cv::Point2d(-radius, 0), cv::Point2d(radius, 0)};
        if (c.roomAboveAndBelow) {
            const double diagonal = radius * std::sqrt(0.5);
            for (const cv::Point2d& offset : {cv::Point2d(0, -radius), cv::Point2d(0, radius),
                                              cv::Point2d(diagonal, diagonal), cv::Point2d(-diagonal, diagonal),
                                              cv::Point2d(diagonal, -diagonal), cv::Point2d(-diagonal, -diagonal)}) {
                across.push_back(offset);
            }
        }
        for (const cv::Point2d offset : across) {
            SCOPED_TRACE(offset);
            const cv::Vec2f v = At(map, pupil.x + offset.x, pupil.y + offset.y);
            EXPECT_NEAR(v[0], -c.gaze.x, c.tolerance);
            EXPECT_NEAR(v[1], -c.gaze.y, c.tolerance);
        }
        for (int i = 0; i < 24; ++i) {
            SCOPED_TRACE(i);
            const Point2d t = scene.Transported(i);
            const cv::Vec2f v = uhd_reprojection::Bilinear<2>(map, static_cast<float>(t.x), static_cast<float>(t.y));
            const Point2d& photographed = photo[static_cast<size_t>(i)];
            EXPECT_LT(std::hypot(t.x + v[0] - photographed.x, t.y + v[1] - photographed.y), 0.5);
        }
    }
}

// A smile lifts the mouth's corners by `lift` (the lip points rising with the square of their
// distance from the middle) without opening it. The ring that pins the mouth's field to zero keeps
// the outline's margin from the lifted corners too, so the skin beyond them is neither stretched
// past the bounds a feature field keeps nor holds the ends down: every outer lip landmark samples
// its photographed landmark, and no cell of the fit stretches a pixel step beyond 2.5 pixels or
// squeezes below a fifth.
TEST(FitFeatureReference, ASmileLiftsTheMouthsEndsWithinTheBounds) {
    for (const double lift : {6.0, 12.0}) {
        SCOPED_TRACE(lift);
        const std::vector<Point2d> photo = Face();
        std::vector<Point2d> edited = photo;
        for (int i = 48; i < 108; ++i) {
            const double t = (edited[static_cast<size_t>(i)].x - 256.0) / 60.0;
            edited[static_cast<size_t>(i)].y -= lift * t * t;
        }
        Scene scene(photo, photo, edited, 2);
        cv::Mat map;
        ASSERT_TRUE(
            FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), map, {}, false, nullptr));
        for (int i = 48; i < 84; ++i) {
            SCOPED_TRACE(i);
            const Point2d t = scene.Transported(i);
            const cv::Vec2f v = uhd_reprojection::Bilinear<2>(map, static_cast<float>(t.x), static_cast<float>(t.y));
            const Point2d& photographed = photo[static_cast<size_t>(i)];
            EXPECT_LT(std::hypot(t.x + v[0] - photographed.x, t.y + v[1] - photographed.y), 1.0);
        }
        // The cells whose four corners the fit wrote.
        const cv::Mat everywhere(512, 512, CV_32FC1, cv::Scalar(1.0f));
        const cv::Rect cells(kMouthRect.x, kMouthRect.y, kMouthRect.width - 1, kMouthRect.height - 1);
        EXPECT_TRUE(feature_geometry::BoundedSamplingMap(map, everywhere, cells, 64.0, nullptr));
    }
}

// An edit that opens the inner lips (8 to 10) and leaves the outer outline of a 120-wide mouth in
// place: the ring stays where the outlines' extents and the margin put it, R = (60 + 14.6, 10 +
// 14.6) about the mouth's centre (margin 0.08 x 120 + 5), and pins the field to zero there.
TEST(FitFeatureReference, AMouthWhoseOutlineStaysKeepsItsRingAtTheMargin) {
    Scene scene(Face(), Face(), Face(120.0, 10.0, 20.0), 2);
    cv::Mat map;
    ASSERT_TRUE(FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), map, {}, false, nullptr));
    // The inner lips take their photographed places: the field is not zero inside the ring.
    EXPECT_GT(MaxAbs(map(kMouthRect)), 0.5);
    const double rx = 60.0 + 14.6, ry = 10.0 + 14.6;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const double a = i * std::numbers::pi / 8.0;
        const cv::Vec2f v = uhd_reprojection::Bilinear<2>(map, static_cast<float>(256.0 + rx * std::cos(a)),
                                                          static_cast<float>(340.0 + ry * std::sin(a)));
        EXPECT_LT(std::hypot(v[0], v[1]), 0.02);
    }
}

TEST(FitFeatureReference, InnerLipJoinsOnlyForAnOpeningRatioStrictlyBetweenHalfAndTwo) {
    struct Case {
        float source, neutral, edited;
        bool added;
    };
    const Case cases[] = {{8.0f, 10.0f, 20.0f, false}, {8.0f, 10.0f, 19.9f, true},  {8.0f, 10.0f, 5.0f, false},
                          {8.0f, 10.0f, 5.1f, true},   {2.0f, 10.0f, 10.0f, false}, {8.0f, 2.0f, 2.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " " << c.neutral << " " << c.edited);
        Scene scene = StillScene(2);
        scene.region.weighted = false;  // standard map only
        scene.region.source.opening = c.source;
        scene.region.neutral.opening = c.neutral;
        scene.region.edited.opening = c.edited;
        scene.edited[88].x += 70.0;  // an inner-lip correspondence, when added, fails the test
        cv::Mat map;
        EXPECT_EQ(FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), map, {}, false, nullptr),
                  !c.added);
    }
}

TEST(LipEdgeWeight, GrowsWithTheNewOpening) {
    struct Case {
        int k;
        bool weighted;
        float source, transported;
        double weight;
    };
    const Case cases[] = {
        {2, true, 6.0f, 7.0f, 0.0},               // g = 1
        {2, true, 0.0f, 0.5f, 0.0},               // g below 1
        {2, true, 1.3333333f, 3.3333333f, 1.0},   // g = 2, g / o = 0.6
        {2, true, 0.0f, 2.0f, 1.0},               // g = 2 over max(1, o) = 2
        {2, true, 1.8333333f, 3.3333333f, 0.25},  // g = 1.5, g / o = 0.45
        {2, false, 0.0f, 10.0f, 0.0},             // not weighted
        {0, true, 0.0f, 10.0f, 0.0},              // an eye
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.transported);
        Region region;
        region.weighted = c.weighted;
        region.source.usable = region.transported.usable = true;
        region.source.opening = c.source;
        region.transported.opening = c.transported;
        EXPECT_NEAR(LipEdgeWeight(c.k, region), c.weight, 1e-5);
    }
    Region unusable;
    unusable.weighted = true;
    unusable.source.usable = true;
    unusable.transported.opening = 10.0f;
    EXPECT_EQ(LipEdgeWeight(2, unusable), 0.0);
}

TEST(LipJoinHalfWidth, IsAQuarterOfTheTransportedOpeningWithinOneToFour) {
    const float openings[] = {0.0f, 2.0f, 8.0f, 20.0f};
    const double widths[] = {1.0, 1.0, 2.0, 4.0};
    for (int i = 0; i < 4; ++i) {
        Region region;
        region.transported.opening = openings[i];
        EXPECT_DOUBLE_EQ(LipJoinHalfWidth(region), widths[i]);
    }
}

TEST(FitFeatureReference, OpenedMouthPartsThePhotographedLips) {
    Scene scene = OpeningMouth();
    ASSERT_TRUE(scene.region.weighted);
    ASSERT_DOUBLE_EQ(LipEdgeWeight(2, scene.region), 1.0);
    cv::Mat map;
    ASSERT_TRUE(FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), map, {}, false, nullptr));
    // Each lip's new inner edge samples the photographed inner lip of that same lip.
    const std::vector<cv::Point2f> edge = PhotographedLipEdge(scene.region);
    ASSERT_EQ(edge.size(), 24u);
    for (int i : {87, 90, 93, 99, 102, 105}) {
        SCOPED_TRACE(i);
        const cv::Point2f& e = edge[static_cast<size_t>(i - 84)];
        const cv::Vec2f v = At(map, e.x, e.y);
        const Point2d& photographed = scene.source[static_cast<size_t>(i)];
        EXPECT_NEAR(std::lround(e.x) + v[0], photographed.x, 1.5);
        EXPECT_NEAR(std::lround(e.y) + v[1], photographed.y, 1.5);
    }
    // On the centre line of this symmetric mouth the two lips are taken half and half.
    EXPECT_NEAR(At(map, 256.0, 340.0)[1], 0.0f, 0.5f);
}

TEST(FitFeatureReference, PartialLipEdgeWeightBlendsTheJoinedAndStandardMaps) {
    Scene scene = OpeningMouth();
    // Openings chosen so that weight 0.25 and weight 1 share the join band (h = 1); the lip edge
    // and the correspondences do not read them.
    Region partial = scene.region;
    partial.source.opening = 1.8333333f;
    partial.transported.opening = 3.3333333f;
    Region joinedOnly = partial;
    joinedOnly.source.opening = 0.0f;
    Region standardOnly = partial;
    standardOnly.weighted = false;
    ASSERT_NEAR(LipEdgeWeight(2, partial), 0.25, 1e-5);
    ASSERT_EQ(LipEdgeWeight(2, joinedOnly), 1.0);

    cv::Mat blended, joined, standard;
    const UhdFeatureGeometry geometry = scene.geometry();
    ASSERT_TRUE(FitFeatureReference(geometry, 2, partial, kMouthRect, Field(), blended, {}, false, nullptr));
    ASSERT_TRUE(FitFeatureReference(geometry, 2, joinedOnly, kMouthRect, Field(), joined, {}, false, nullptr));
    ASSERT_TRUE(FitFeatureReference(geometry, 2, standardOnly, kMouthRect, Field(), standard, {}, false, nullptr));
    cv::Mat expected = 0.25 * joined + 0.75 * standard;
    EXPECT_LT(MaxAbs(blended - expected), 1e-4);
    EXPECT_GT(MaxAbs(joined - standard), 1.0);  // the two modes really differ
}

TEST(FitFeatureReference, LipEdgeFitNeedsFourPixelsBetweenTheMouthCorners) {
    for (const double gap : {3.9, 4.1}) {
        SCOPED_TRACE(gap);
        Scene scene = OpeningMouth();
        scene.source[48] = {250.0, 340.0};
        scene.source[66] = {250.0 + gap, 340.0};
        scene.edited[48] = scene.neutral[48];
        scene.edited[66] = scene.neutral[66];
        cv::Mat map;
        EXPECT_EQ(FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), map, {}, false, nullptr),
                  gap >= 4.0);
    }
}

TEST(FitFeatureReference, NonFiniteLandmarkFailsTheFit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i : {3, 90, 100}) {
        SCOPED_TRACE(i);
        const int k = i < 24 ? 0 : 2;
        Scene scene = k == 0 ? StillScene(0) : OpeningMouth();  // the mouth in lip-edge mode
        scene.edited[static_cast<size_t>(i)].y = nan;
        cv::Mat map;
        EXPECT_FALSE(FitFeatureReference(scene.geometry(), k, scene.region, k == 0 ? kEyeRect : kMouthRect, Field(),
                                         map, {}, false, nullptr));
    }
}

TEST(FitFeatureReference, ZeroHeightRectKeepsTheBaseField) {
    Scene scene = StillScene(0);
    const cv::Mat field = Field(1.0f, 2.0f);
    cv::Mat map;
    ASSERT_TRUE(FitFeatureReference(scene.geometry(), 0, scene.region, cv::Rect(140, 160, 100, 0), field, map, {},
                                    false, nullptr));
    EXPECT_EQ(MaxAbs(map - field), 0.0);
}

TEST(FitFeatureReference, CancellationFailsEveryMode) {
    const CancelCallback cancel = [] { return true; };
    const CancelCallback throwing = []() -> bool { throw 1; };
    Scene eye = StillScene(0);
    Scene mouth = OpeningMouth();
    cv::Mat map;
    for (const CancelCallback* callback : {&cancel, &throwing}) {
        EXPECT_FALSE(
            FitFeatureReference(eye.geometry(), 0, eye.region, kEyeRect, Field(), map, *callback, false, nullptr));
        EXPECT_FALSE(FitFeatureReference(mouth.geometry(), 2, mouth.region, kMouthRect, Field(), map, *callback, false,
                                         nullptr));
    }
}

TEST(FitFeatureReference, AutomaticMouthIsTheAutomaticMouthMap) {
    Scene scene = OpeningMouth();
    cv::Mat viaReference, direct;
    cv::Matx23d pose = cv::Matx23d::all(1.0);
    const bool fitted =
        FitFeatureReference(scene.geometry(), 2, scene.region, kMouthRect, Field(), viaReference, {}, true, &pose);
    EXPECT_EQ(pose, cv::Matx23d::zeros());
    ASSERT_EQ(fitted,
              FitAutomaticMouthMap(scene.geometry(), scene.region, kMouthRect, Field(), {}, {}, direct, nullptr, {}));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(MaxAbs(viaReference - direct), 0.0);
}

}  // namespace
}  // namespace velmora
