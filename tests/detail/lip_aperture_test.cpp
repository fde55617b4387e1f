/*
 * Builds synthetic mouths of known lip thickness or opening and checks the curves that
 * PhotographedLipEdge and ApertureBands derive from them. The edge tests use ellipses made by
 * LipFeature and paired by LipRegion. The band tests build whole faces in ApertureScene, which has
 * SourceOnlyRegionGeometry fill the region, and then pass that region and the same geometry to
 * ApertureBands. Both groups rely on inner points 0 and 12 being the lip corners and on inner
 * point j facing point 24 - j across the mouth.
 */
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "detail/LipApertureInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::ApertureBands;
using feature_geometry::Feature;
using feature_geometry::PhotographedLipEdge;
using feature_geometry::Region;
using feature_geometry::SourceOnlyRegionGeometry;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::PlaceContourBox;

constexpr double kPi = std::numbers::pi;

// The two axes are compared separately and a mismatch does not stop the test, so a loop over
// points reports each one that is off. The default tolerance absorbs float rounding.
void ExpectPoint(const cv::Point2f& actual, const cv::Point2f& expected, double tolerance = 1e-3) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
}

// A mouth 120 wide around (256, 340) whose outer lip is 40 tall; every inner-lip point lies at the
// axis position of an outer-lip point, `thickness` pixels inside it, so the lip is exactly that
// thick everywhere.
Feature LipFeature(float thickness) {
    Feature feature;
    for (int i = 0; i < 36; ++i) {
        // The angle starts at the left corner (196, 340) and runs over the top, so index 9 is
        // (256, 320), index 18 the right corner (316, 340) and index 27 the bottom (256, 360).
        const double t = 2.0 * kPi * i / 36.0;
        feature.outline.emplace_back(static_cast<float>(256.0 - 60.0 * std::cos(t)),
                                     static_cast<float>(340.0 - 20.0 * std::sin(t)));
    }
    feature.inner.resize(24);
    for (int j = 0; j <= 12; ++j) {
        // Inner points 0 to 12 hang below outline points 3 to 15, which leaves the inner lip
        // narrower than the outer one.
        const cv::Point2f top = feature.outline[static_cast<size_t>(j + 3)];
        feature.inner[static_cast<size_t>(j)] = top + cv::Point2f(0.0f, thickness);
        if (j == 0 || j == 12) continue;
        // Outline points 33 - j and j + 3 add up to 36, so they mirror each other across the axis
        // and share one x. For j = 6 these are 27 and 9, both at x = 256.
        const cv::Point2f bottom = feature.outline[static_cast<size_t>(33 - j)];
        feature.inner[static_cast<size_t>(24 - j)] = bottom - cv::Point2f(0.0f, thickness);
    }
    return feature;
}

// Both features get the same outline, so the thickness of the lip is the only thing that differs
// between the photograph and the transported shape.
Region LipRegion(float photographed, float transported) {
    Region region;
    region.source = LipFeature(photographed);
    region.transported = LipFeature(transported);
    return region;
}

TEST(PhotographedLipEdge, LipsStretchToAtMostTwiceTheirPhotographedThickness) {
    const std::vector<cv::Point2f> stretched = PhotographedLipEdge(LipRegion(3.0f, 10.0f));
    const Feature reference = LipFeature(10.0f);
    ASSERT_EQ(stretched.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const cv::Point2f transported = reference.inner[static_cast<size_t>(i)];
        // The corners belong to both lips and stay at their transported place, whatever the
        // thickness limit says.
        if (i == 0 || i == 12) {
            ExpectPoint(stretched[static_cast<size_t>(i)], transported);
            continue;
        }
        // Six pixels inside the outer lip, that is four short of the transported inner lip.
        const float inward = i < 12 ? -4.0f : 4.0f;
        ExpectPoint(stretched[static_cast<size_t>(i)], transported + cv::Point2f(0.0f, inward));
    }

    // A thickness of 5 is below the limit of 2 * 3 = 6, so the transported inner lip must come
    // back unchanged.
    const std::vector<cv::Point2f> within = PhotographedLipEdge(LipRegion(3.0f, 5.0f));
    const Feature five = LipFeature(5.0f);
    for (int i = 0; i < 24; ++i) ExpectPoint(within[static_cast<size_t>(i)], five.inner[static_cast<size_t>(i)]);
}

TEST(PhotographedLipEdge, PairsEachInnerSideWithTheOuterSideNextToIt) {
    const std::vector<cv::Point2f> expected = PhotographedLipEdge(LipRegion(3.0f, 10.0f));
    // The same lips with the outer contour listed the other way round (corners kept).
    Region reversed = LipRegion(3.0f, 10.0f);
    // Both features are reversed together, so their outlines still match index by index. The
    // modulo maps index 0 to itself, and index 18 also stays, while 9 and 27 swap: the upper inner
    // lip now has to find its partner in the other half of the list.
    for (Feature* feature : {&reversed.source, &reversed.transported}) {
        std::vector<cv::Point2f> outline(36);
        for (int i = 0; i < 36; ++i)
            outline[static_cast<size_t>(i)] = feature->outline[static_cast<size_t>((36 - i) % 36)];
        feature->outline = outline;
    }
    const std::vector<cv::Point2f> edge = PhotographedLipEdge(reversed);
    for (int i = 0; i < 24; ++i) ExpectPoint(edge[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]);
}

TEST(PhotographedLipEdge, KeepsTheTransportedInnerLipWhenItCannotMeasure) {
    // Missing source inner lip: the transported inner lip as it is.
    Region region = LipRegion(3.0f, 10.0f);
    // Removing one of the 24 points is enough to make the source inner lip unusable.
    region.source.inner.pop_back();
    const std::vector<cv::Point2f> edge = PhotographedLipEdge(region);
    ASSERT_EQ(edge.size(), 24u);
    for (int i = 0; i < 24; ++i)
        ExpectPoint(edge[static_cast<size_t>(i)], region.transported.inner[static_cast<size_t>(i)]);
    EXPECT_TRUE(PhotographedLipEdge(Region{}).empty());

    // A transported inner point on the outer lip has no thickness and keeps its position.
    Region thin = LipRegion(3.0f, 10.0f);
    // Inner point 6 and outline point 9 are the pair at x = 256, so this makes the transported
    // thickness there exactly zero.
    thin.transported.inner[6] = thin.transported.outline[9];
    ExpectPoint(PhotographedLipEdge(thin)[6], thin.transported.outline[9]);
}

// Source and neutral faces with a mouth opening of `photographedOpening`; the edit opens the inner
// lip to 16 and may stretch the face around the mouth vertically by `faceStretch` about the mouth
// centre.
struct ApertureScene {
    std::vector<Point2d> source;
    std::vector<Point2d> neutral;
    std::vector<Point2d> edited;
    Region region;

    // Builds the three point sets first and derives the region from them last, since the region
    // has to reflect the stretched and, where asked, altered faces.
    ApertureScene(double photographedOpening, double faceStretch, bool cheek) {
        source = Face(120.0, photographedOpening);
        neutral = source;
        edited = Face(120.0, 16.0);
        // The neutral face was copied before this, so only the source contour is changed.
        if (!cheek) PlaceContourBox(source, 200.0, 300.0, 221.0, 319.0);
        std::vector<int> around{0, 12, 24, 36};
        for (int j = 185; j <= 196; ++j) around.push_back(j);
        for (const int j : around) {
            Point2d& p = edited[static_cast<size_t>(j)];
            // Scales the distance from the mouth centre line: with a stretch of 1.5, a point at y
            // = 300 moves to 280. A stretch of 1 leaves the points where they were.
            p.y = 340.0 + faceStretch * (p.y - 340.0);
        }
        // An ASSERT cannot be used in a constructor because it returns from the function, so a
        // failure here is recorded and the test goes on.
        EXPECT_TRUE(SourceOnlyRegionGeometry(Geometry(source, neutral, edited), 2, region).ok());
        EXPECT_TRUE(region.weighted);
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
};

TEST(ApertureBands, ApertureLinesSitHalfThePhotographedGapInsideTheLipEdges) {
    struct Case {
        const char* name;
        double opening;
        double stretch;
        bool cheek;
        // Half of photographed opening times stretch over the new opening of 16: 8 * 1.5 / 16 / 2
        // = 0.375. It is capped at 0.5, where the two aperture lines meet, so a stretch of 3 gives
        // 0.5 and not 0.75. An opening of 1 counts as closed and gives 0, not 1/32.
        double fraction;  // of the transported gap, from each lip edge
    };
    const Case cases[] = {
        // The photographed gap is half the transported one.
        {"plain", 8.0, 1.0, true, 0.25},
        {"face stretched 1.5 around the mouth", 8.0, 1.5, true, 0.375},
        {"stretch ignored without a face contour", 8.0, 1.5, false, 0.25},
        {"photographed gap wider than the new one", 8.0, 3.0, true, 0.5},
        {"closed photographed mouth", 1.0, 1.0, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApertureScene scene(c.opening, c.stretch, c.cheek);
        const ApertureBands bands(scene.geometry(), scene.region);
        const std::vector<cv::Point2f>& t = scene.region.transported.inner;
        const std::vector<cv::Point2f>& p = scene.region.source.inner;
        // The upper and lower lip meet at the corners, so the bands of each kind must all run
        // through the same corner point there.
        for (const int corner : {0, 12}) {
            const size_t i = static_cast<size_t>(corner);
            for (const auto* band :
                 {&bands.transportedFirst, &bands.transportedSecond, &bands.apertureFirst, &bands.apertureSecond}) {
                ExpectPoint((*band)[i], t[i]);
            }
            for (const auto* band : {&bands.photographedFirst, &bands.photographedSecond, &bands.photographedMiddle}) {
                ExpectPoint((*band)[i], p[i]);
            }
        }
        // The second bands are indexed by the upper partner: entry j holds inner point 24 - j, so
        // entry 3 is point 21. Equal indices in a first and a second band therefore face each
        // other.
        for (int j = 1; j < 12; ++j) {
            SCOPED_TRACE(j);
            const size_t first = static_cast<size_t>(j), second = static_cast<size_t>(24 - j);
            const cv::Point2f q = t[first], r = t[second];
            ExpectPoint(bands.transportedFirst[first], q);
            ExpectPoint(bands.transportedSecond[first], r);
            const float f = static_cast<float>(c.fraction);
            // With a gap of 16 and a fraction of 0.25 each line sits 4 pixels inside its lip,
            // which leaves the photographed 8 between them.
            ExpectPoint(bands.apertureFirst[first], q + f * (r - q));
            ExpectPoint(bands.apertureSecond[first], r + f * (q - r));
            ExpectPoint(bands.photographedFirst[first], p[first]);
            ExpectPoint(bands.photographedSecond[first], p[second]);
            ExpectPoint(bands.photographedMiddle[first], (p[first] + p[second]) * 0.5f);
        }
    }
}

TEST(ApertureBands, DefaultWithoutTransportedMouth) {
    const std::vector<Point2d> face = Face();
    Region region;
    region.source = feature_geometry::ReadFeature(face, 2);
    const ApertureBands bands(Geometry(face, face, face), region);
    // A tolerance of zero asks for exact zeros, so even a tiny computed offset would fail.
    for (const cv::Point2f& point : bands.apertureFirst) ExpectPoint(point, {0.0f, 0.0f}, 0.0);
    for (const cv::Point2f& point : bands.photographedMiddle) ExpectPoint(point, {0.0f, 0.0f}, 0.0);
}

}  // namespace
}  // namespace velmora
