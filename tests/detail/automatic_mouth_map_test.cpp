#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "detail/AutomaticMouthMapInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::AutomaticMouthSurfaces;
using feature_geometry::CheekRingRadii;
using feature_geometry::DrawSurfaceTriangle;
using feature_geometry::FitAutomaticMouthMap;
using feature_geometry::FitCheekMap;
using feature_geometry::LipsFollowTheFace;
using feature_geometry::Region;
using feature_geometry::RelaxCoarseMap;
using feature_geometry::SourceOnlyRegionGeometry;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::PlaceContourBox;
using source_only_test::ScatterTheUnmovedLandmarks;
using source_only_test::Translate;

const cv::Rect kMouthRect(150, 280, 220, 120);

cv::Mat ZeroField() { return cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(0.0f)); }

// A mouth 120 wide with lips 48 tall; the edit opens the inner lip from `photographedOpening` to 16
// (or mirrors the whole mouth vertically).
struct MouthScene {
    std::vector<Point2d> source;
    std::vector<Point2d> neutral;
    std::vector<Point2d> edited;
    Region region;

    explicit MouthScene(double photographedOpening, bool mirror = false) {
        source = Face(120.0, photographedOpening, 48.0);
        neutral = source;
        edited = mirror ? source : Face(120.0, 16.0, 48.0);
        if (mirror) {
            for (int i = 48; i < 108; ++i) edited[static_cast<size_t>(i)].y = 680.0 - edited[static_cast<size_t>(i)].y;
        }
        EXPECT_TRUE(SourceOnlyRegionGeometry(geometry(), 2, region).ok());
        EXPECT_TRUE(region.weighted);
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
};

cv::Vec2f At(const cv::Mat& map, int x, int y) { return map.at<cv::Vec2f>(y, x); }

void ExpectVec(const cv::Vec2f& actual, float dx, float dy, float tolerance = 1e-3f) {
    EXPECT_NEAR(actual[0], dx, tolerance);
    EXPECT_NEAR(actual[1], dy, tolerance);
}

TEST(DrawSurfaceTriangle, MapsTheTargetTriangleOntoTheSourceAndFlagsMirroredSources) {
    const std::array<cv::Point2f, 3> target{cv::Point2f(100, 100), cv::Point2f(110, 100), cv::Point2f(100, 110)};
    struct Case {
        const char* name;
        std::array<cv::Point2f, 3> source;
        bool unfolded;
    };
    const Case cases[] = {
        {"shifted", {cv::Point2f(105, 103), cv::Point2f(115, 103), cv::Point2f(105, 113)}, true},
        {"area ratio -0.00005", {cv::Point2f(100, 100), cv::Point2f(100.1f, 100), cv::Point2f(100, 99.95f)}, true},
        {"mirrored", {cv::Point2f(100, 100), cv::Point2f(110, 100), cv::Point2f(100, 90)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat map = ZeroField();
        cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
        bool unfolded = true;
        DrawSurfaceTriangle(target, c.source, cv::Rect(0, 0, 105, 512), map, mask, true, unfolded);
        EXPECT_EQ(unfolded, c.unfolded);
        EXPECT_EQ(mask.at<uint8_t>(100, 100), 255);  // corners and edges are inside
        EXPECT_EQ(mask.at<uint8_t>(110, 100), 255);
        EXPECT_EQ(mask.at<uint8_t>(104, 104), 255);
        EXPECT_EQ(mask.at<uint8_t>(106, 106), 0);  // beyond the hypotenuse
        EXPECT_EQ(mask.at<uint8_t>(100, 106), 0);  // outside the rectangle
        // Columns 100..104 of the right triangle, 11 - u pixels each.
        EXPECT_EQ(cv::countNonZero(mask), 11 + 10 + 9 + 8 + 7);
    }
    cv::Mat map = ZeroField();
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
    bool unfolded = true;
    const std::array<cv::Point2f, 3> shifted{cv::Point2f(105, 103), cv::Point2f(115, 103), cv::Point2f(105, 113)};
    DrawSurfaceTriangle(target, shifted, cv::Rect(0, 0, 512, 512), map, mask, true, unfolded);
    ExpectVec(At(map, 103, 102), 5.0f, 3.0f);
    // A flat target triangle draws nothing.
    cv::Mat flatMask(512, 512, CV_8UC1, cv::Scalar(0));
    DrawSurfaceTriangle({cv::Point2f(100, 100), cv::Point2f(110, 100), cv::Point2f(120, 100)}, shifted,
                        cv::Rect(0, 0, 512, 512), map, flatMask, true, unfolded);
    EXPECT_EQ(cv::countNonZero(flatMask), 0);
}

TEST(CheekRingRadii, FollowTheFaceContourOrTheMouthExtent) {
    std::vector<Point2d> noCheek = Face(60.0);
    PlaceContourBox(noCheek, 200.0, 300.0, 221.0, 319.0);  // area 399
    Region region;
    ASSERT_TRUE(SourceOnlyRegionGeometry(Geometry(noCheek, noCheek, noCheek), 2, region).ok());
    const cv::Point2d radii = CheekRingRadii(Geometry(noCheek, noCheek, noCheek), region);
    EXPECT_NEAR(radii.x, 30.0 + 30.0, 1e-4);
    EXPECT_NEAR(radii.y, 30.0 + 10.0, 1e-4);

    const std::vector<Point2d> face = Face(60.0);
    ASSERT_TRUE(SourceOnlyRegionGeometry(Geometry(face, face, face), 2, region).ok());
    const cv::Point2d cheek = CheekRingRadii(Geometry(face, face, face), region);
    EXPECT_NEAR(cheek.x, 99.0, 1e-4);
    EXPECT_NEAR(cheek.y, 99.0, 1e-4);
}

TEST(AutomaticMouthSurfaces, TouchingPhotographedLipsCoverOnlyTheLips) {
    const MouthScene scene(0.0);
    cv::Mat surface, mask;
    int calls = 0;
    ASSERT_TRUE(AutomaticMouthSurfaces(scene.geometry(), scene.region, kMouthRect, surface, mask, [&] {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 2);                         // once before each lip
    EXPECT_EQ(mask.at<uint8_t>(340, 256), 0);    // the new opening has no photographed content
    EXPECT_EQ(mask.at<uint8_t>(325, 256), 255);  // upper lip
    EXPECT_EQ(mask.at<uint8_t>(355, 256), 255);  // lower lip
    EXPECT_EQ(mask.at<uint8_t>(340, 140), 0);    // outside the rectangle
    // Lip vertices land on their photographed counterparts.
    ExpectVec(At(surface, 256, 316), 0.0f, 0.0f);  // outer lip, unchanged by the edit
    ExpectVec(At(surface, 256, 332), 0.0f, 8.0f);  // transported inner lip to the closed line
    ExpectVec(At(surface, 256, 348), 0.0f, -8.0f);
}

TEST(AutomaticMouthSurfaces, OpenPhotographedLipsFillTheBandsUpToTheAperture) {
    // Photographed gap 8, transported gap 16: the aperture lines sit 2 pixels inside each lip edge.
    const MouthScene scene(8.0);
    cv::Mat surface, mask;
    ASSERT_TRUE(AutomaticMouthSurfaces(scene.geometry(), scene.region, kMouthRect, surface, mask, {}));
    EXPECT_EQ(mask.at<uint8_t>(333, 256), 255);
    ExpectVec(At(surface, 256, 333), 0.0f, 4.0f);  // halfway between lip edge and the centre line
    EXPECT_EQ(mask.at<uint8_t>(347, 256), 255);
    ExpectVec(At(surface, 256, 347), 0.0f, -4.0f);
    EXPECT_EQ(mask.at<uint8_t>(340, 256), 0);  // the new aperture
}

TEST(AutomaticMouthSurfaces, MirroredMouthDrawsNoLipAndDoesNotFold) {
    const MouthScene scene(0.0, true);
    cv::Mat surface, mask;
    ASSERT_TRUE(AutomaticMouthSurfaces(scene.geometry(), scene.region, kMouthRect, surface, mask, {}));
    EXPECT_EQ(cv::countNonZero(mask), 0);
}

TEST(AutomaticMouthSurfaces, CancelledBeforeTheLips) {
    const MouthScene scene(0.0);
    cv::Mat surface, mask;
    EXPECT_FALSE(
        AutomaticMouthSurfaces(scene.geometry(), scene.region, kMouthRect, surface, mask, [] { return true; }));
}

TEST(RelaxCoarseMap, BendsTowardsTheSmoothedFieldAtEdgesAndPinsAndTheRawFieldAtProtection) {
    // An affine field with a checkerboard ripple that the smoothing removes.
    cv::Mat field(512, 512, CV_32FC2);
    const auto trend = [](int x, int y) { return cv::Vec2f(0.01f * x + 1.0f, -0.02f * y + 0.5f); };
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const float ripple = (x + y) % 2 == 0 ? 0.5f : -0.5f;
            field.at<cv::Vec2f>(y, x) = trend(x, y) + cv::Vec2f(ripple, ripple);
        }
    }
    const cv::Rect rect(100, 100, 100, 80);
    struct Case {
        const char* name;
        bool pin;
        bool protect;
    };
    for (const Case& c :
         {Case{"edges only", false, false}, Case{"pinned", true, false}, Case{"protected", false, true}}) {
        SCOPED_TRACE(c.name);
        cv::Mat mark(512, 512, CV_8UC1, cv::Scalar(0));
        mark.at<uint8_t>(140, 150) = 255;
        cv::Mat coarse = ZeroField();
        ASSERT_TRUE(RelaxCoarseMap(rect, field, c.pin ? mark : cv::Mat(), c.protect ? mark : cv::Mat(), coarse));
        const cv::Vec2f edge = trend(100, 150);
        ExpectVec(At(coarse, 100, 150), edge[0], edge[1]);  // on the edge: the smoothed field
        const cv::Vec2f inside = trend(112, 140) * 0.5f;    // 12 from the edge: half way
        ExpectVec(At(coarse, 112, 140), inside[0], inside[1]);
        ExpectVec(At(coarse, 99, 150), 0.0f, 0.0f, 0.0f);  // outside the rectangle
        const cv::Vec2f raw = field.at<cv::Vec2f>(140, 150);
        const cv::Vec2f smooth = trend(150, 140);
        const cv::Vec2f centre = c.protect ? raw : (c.pin ? smooth : cv::Vec2f(0.0f, 0.0f));
        ExpectVec(At(coarse, 150, 140), centre[0], centre[1]);
        const cv::Vec2f near =
            c.protect ? field.at<cv::Vec2f>(140, 162) * 0.5f : (c.pin ? trend(162, 140) * 0.5f : cv::Vec2f(0.0f, 0.0f));
        ExpectVec(At(coarse, 162, 140), near[0], near[1]);
    }
}

TEST(FitAutomaticMouthMap, ZeroFieldMapKeepsTheFieldOutsideAndTheSurfacesExactly) {
    const MouthScene scene(0.0);
    const cv::Mat field = ZeroField();
    cv::Mat map, mask;
    ASSERT_TRUE(FitAutomaticMouthMap(scene.geometry(), scene.region, kMouthRect, field, {}, {}, map, &mask, {}));
    cv::Mat surface, expectedMask;
    ASSERT_TRUE(AutomaticMouthSurfaces(scene.geometry(), scene.region, kMouthRect, surface, expectedMask, {}));
    EXPECT_EQ(cv::countNonZero(mask != expectedMask), 0);
    ASSERT_EQ(map.type(), CV_32FC2);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const cv::Vec2f v = At(map, x, y);
            ASSERT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]));
            const bool inside = kMouthRect.contains(cv::Point(x, y));
            if (!inside) {
                ASSERT_EQ(v, cv::Vec2f(0.0f, 0.0f)) << x << "," << y;
            } else if (mask.at<uint8_t>(y, x) != 0) {
                ASSERT_NEAR(v[0], At(surface, x, y)[0], 1e-4) << x << "," << y;
                ASSERT_NEAR(v[1], At(surface, x, y)[1], 1e-4) << x << "," << y;
            } else if (x == kMouthRect.x || y == kMouthRect.y || x == kMouthRect.br().x - 1 ||
                       y == kMouthRect.br().y - 1) {
                ASSERT_NEAR(v[0], 0.0f, 1e-4) << x << "," << y;
                ASSERT_NEAR(v[1], 0.0f, 1e-4) << x << "," << y;
            }
        }
    }
    // Between the lips the map bridges the two lip surfaces smoothly.
    const cv::Vec2f middle = At(map, 256, 340);
    EXPECT_GT(middle[1], -8.0f);
    EXPECT_LT(middle[1], 8.0f);
}

TEST(FitAutomaticMouthMap, PinnedPixelsKeepTheBaseField) {
    const MouthScene scene(0.0);
    cv::Mat field(512, 512, CV_32FC2, cv::Scalar(1.5f, -2.0f));
    cv::Mat pinned(512, 512, CV_8UC1, cv::Scalar(0));
    pinned(cv::Rect(160, 285, 30, 8)).setTo(255);
    cv::Mat map;
    ASSERT_TRUE(FitAutomaticMouthMap(scene.geometry(), scene.region, kMouthRect, field, pinned, {}, map, nullptr, {}));
    for (const cv::Point p : {cv::Point(160, 285), cv::Point(175, 289), cv::Point(189, 292), cv::Point(10, 10)}) {
        ExpectVec(At(map, p.x, p.y), 1.5f, -2.0f, 1e-4f);
    }
}

// Two decodes whose landmarks scatter by 0.6 where no control moves the face. A gaze of 3 pixels
// leaves the mouth alone, on a still face and on a moving one; lips the edit lifts by 1.5 pixels
// under the same scatter move; so do lips that depart from a field by 3 pixels when the whole
// outline does (the field missing a turn of the head, not scatter: 3 is beyond 2 % of the mouth's
// width of 120).
TEST(LipsFollowTheFace, AMouthTheEditLeavesAloneAgainstLipsThatMove) {
    const std::vector<Point2d> photographed = Face(120.0, 8.0, 48.0);
    std::vector<Point2d> gaze = photographed;
    Translate(gaze, 0, 48, 3.0, 0.0);
    Translate(gaze, 197, 2, 3.0, 0.0);
    ScatterTheUnmovedLandmarks(gaze, 0.6);
    const cv::Vec2f faceMotion(1.0f, -0.5f);
    std::vector<Point2d> gazeMoving = gaze;
    Translate(gazeMoving, 0, static_cast<int>(gazeMoving.size()), -faceMotion[0], -faceMotion[1]);
    std::vector<Point2d> lifted = photographed;
    Translate(lifted, 48, 60, 0.0, -1.5);
    ScatterTheUnmovedLandmarks(lifted, 0.6);
    std::vector<Point2d> turned = photographed;
    Translate(turned, 48, 60, 0.0, -3.0);
    Translate(turned, 108, 89, 0.0, -3.0);

    struct Case {
        const char* name;
        const std::vector<Point2d>& edited;
        cv::Vec2f field;
        bool alone;
    };
    const Case cases[] = {
        {"gaze, still face", gaze, cv::Vec2f(0.0f, 0.0f), true},
        {"gaze, moving face", gazeMoving, faceMotion, true},
        {"lips lifted 1.5", lifted, cv::Vec2f(0.0f, 0.0f), false},
        {"a turn the field misses", turned, cv::Vec2f(0.0f, 0.0f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UhdFeatureGeometry geometry = Geometry(photographed, photographed, c.edited);
        Region region;
        ASSERT_TRUE(SourceOnlyRegionGeometry(geometry, 2, region).ok());
        const cv::Mat field(512, 512, CV_32FC2, cv::Scalar(c.field[0], c.field[1]));
        EXPECT_EQ(LipsFollowTheFace(geometry, region, field), c.alone);
    }
}

// Held still, the cheek points the edit leaves with the face (here 0.3 off it, where the decodes'
// landmarks that anchor nothing scatter by 1) take the face's motion, so an edit that moves neither
// the lips nor the cheeks gives a coarse map of exactly the field; a cheek point the edit moves by
// 3 pixels is carried. Without holding, the scatter bends the map.
TEST(FitCheekMap, HeldStillCheekPointsMoveWithTheFace) {
    const std::vector<Point2d> photographed = Face(120.0, 8.0, 48.0);
    std::vector<Point2d> scattered = photographed;
    ScatterTheUnmovedLandmarks(scattered, 1.0);
    std::vector<int> cheek;
    for (int j = 108; j <= 144; j += 2) cheek.push_back(j);
    for (int j = 185; j <= 196; ++j) cheek.push_back(j);
    for (const int j : cheek) {
        const size_t i = static_cast<size_t>(j);
        scattered[i] = {photographed[i].x + 0.3 * std::cos(1.3 * j), photographed[i].y + 0.3 * std::sin(1.3 * j)};
    }
    std::vector<Point2d> moved = scattered;
    Translate(moved, 190, 1, 0.0, -3.0);
    const cv::Mat field = ZeroField();
    const auto coarse = [&](const std::vector<Point2d>& edited, bool hold) {
        const UhdFeatureGeometry geometry = Geometry(photographed, photographed, edited);
        Region region;
        EXPECT_TRUE(SourceOnlyRegionGeometry(geometry, 2, region).ok());
        cv::Mat map;
        EXPECT_TRUE(FitCheekMap(geometry, region, kMouthRect, field, map, {}, hold));
        return map;
    };
    EXPECT_LT(cv::norm(coarse(scattered, true), cv::NORM_INF), 1e-6);
    EXPECT_GT(cv::norm(coarse(scattered, false), cv::NORM_INF), 0.05);
    // Landmark 190 sits at (169.4, 300 + 40); it was raised 3, so its photograph lies 3 lower.
    const cv::Mat carried = coarse(moved, true);
    EXPECT_GT(At(carried, 169, 337)[1], 1.5f);
}

TEST(FitAutomaticMouthMap, RejectsSmallRectanglesAndStopsWhenCancelled) {
    const MouthScene scene(0.0);
    const cv::Mat field = ZeroField();
    cv::Mat map;
    EXPECT_TRUE(FitAutomaticMouthMap(scene.geometry(), scene.region, cv::Rect(250, 320, 3, 3), field, {}, {}, map,
                                     nullptr, {}));
    EXPECT_FALSE(FitAutomaticMouthMap(scene.geometry(), scene.region, cv::Rect(250, 320, 2, 40), field, {}, {}, map,
                                      nullptr, {}));
    EXPECT_FALSE(FitAutomaticMouthMap(scene.geometry(), scene.region, kMouthRect, field, {}, {}, map, nullptr,
                                      [] { return true; }));
    // Cancelled when the lip surfaces start, after the coarse solve has run.
    int calls = 0;
    int coarseCalls = 0;
    for (int y = kMouthRect.y; y < kMouthRect.br().y; ++y) coarseCalls += y % 16 == 0 ? 1 : 0;
    EXPECT_FALSE(FitAutomaticMouthMap(scene.geometry(), scene.region, kMouthRect, field, {}, {}, map, nullptr,
                                      [&] { return ++calls > coarseCalls; }));
    EXPECT_EQ(calls, coarseCalls + 1);
}

}  // namespace
}  // namespace velmora
