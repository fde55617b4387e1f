/*
 * Checks how one feature of a photographed face becomes per-pixel masks on a 512 x 512 grid. A
 * test builds synthetic landmarks for the photographed, neutral and edited face, derives a Region
 * from them and hands it to the mask builders, then samples the planes at known distances or
 * compares them bit for bit with a reference measured pixel by pixel. The cheek clip comes
 * afterwards: it lowers a finished support plane in place outside the face and over the eyes. The
 * tests share one landmark order: 0..23 and 24..47 are the eyes, 48..107 the mouth, 108..144 the
 * face contour, and feature index 2 is the mouth.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::CheekSupportClip;
using feature_geometry::ClipCheekSupport;
using feature_geometry::ReadFeature;
using feature_geometry::Region;
using feature_geometry::RegionGeometry;
using feature_geometry::SmoothUnit;
using feature_geometry::SourceOnlyMaskPair;
using feature_geometry::SourceOnlyMaskPlanes;
using feature_geometry::SourceOnlyMasks;
using feature_geometry::SourceOnlyRegionGeometry;
using feature_geometry::UnselectedFeatureSupport;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::PlaceContourBox;
using source_only_test::Translate;

// The transported feature is the photographed one moved by edited minus neutral. Neutral equals
// the photograph here, so the mouth centre (256, 340) moves by (4, 6) to (260, 346).
TEST(SourceOnlyRegionGeometry, AddsTheTransportedFeatureOfAWeightedRegion) {
    const std::vector<Point2d> source = Face();
    const std::vector<Point2d> neutral = Face();
    std::vector<Point2d> edited = Face();
    Translate(edited, 48, 60, 4.0, 6.0);  // the edit moves the whole mouth
    Region region;
    ASSERT_TRUE(SourceOnlyRegionGeometry(Geometry(source, neutral, edited), 2, region).ok());
    ASSERT_TRUE(region.weighted);
    EXPECT_FLOAT_EQ(region.weight, 1.0f);
    EXPECT_EQ(region.gate, UhdShapeGate::None);
    ASSERT_TRUE(region.transported.measured);
    EXPECT_NEAR(region.transported.centre.x, 260.0f, 1e-3);
    EXPECT_NEAR(region.transported.centre.y, 346.0f, 1e-3);
}

TEST(SourceOnlyRegionGeometry, TransportedFeatureFarFromTheSourceRemovesTheWeight) {
    // Each generated eye is one width away from the photographed one (fully compatible), but in
    // opposite directions, so the transported eye lands two widths away.
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> neutral = Face();
    std::vector<Point2d> edited = Face();
    Translate(neutral, 0, 24, -40.0, 0.0);
    Translate(edited, 0, 24, 40.0, 0.0);
    const UhdFeatureGeometry geometry = Geometry(source, neutral, edited);
    // The base geometry keeps weight 1 for the same input, so the rejection below comes from the
    // transported eye alone: it moves by 40 - (-40) = 80 pixels, two widths of an eye 40 wide.
    Region plain;
    ASSERT_TRUE(RegionGeometry(geometry, 0, plain).ok());
    ASSERT_FLOAT_EQ(plain.weight, 1.0f);

    Region region;
    ASSERT_TRUE(SourceOnlyRegionGeometry(geometry, 0, region).ok());
    EXPECT_FALSE(region.weighted);
    EXPECT_EQ(region.weight, 0.0f);
    EXPECT_EQ(region.gate, UhdShapeGate::Compatibility);
    // A rejected region also loses its transported feature, outline included, which leaves the
    // mask builders nothing to widen toward.
    EXPECT_FALSE(region.transported.measured);
    EXPECT_TRUE(region.transported.outline.empty());
}

TEST(SourceOnlyRegionGeometry, PartialCompatibilityScalesTheWeight) {
    // Transported eye 1.5 widths away: offset factor 1 - s(0.5) = 0.5.
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> neutral = Face();
    std::vector<Point2d> edited = Face();
    // The two shifts add up to 30 - (-30) = 60 pixels, halfway through the fade between one eye
    // width (weight 1) and two (weight 0).
    Translate(neutral, 0, 24, -30.0, 0.0);
    Translate(edited, 0, 24, 30.0, 0.0);
    Region region;
    ASSERT_TRUE(SourceOnlyRegionGeometry(Geometry(source, neutral, edited), 0, region).ok());
    EXPECT_TRUE(region.weighted);
    EXPECT_NEAR(region.weight, 0.5f, 1e-4);
    // The gate is set for a partial reduction too, so on its own it does not tell that a region
    // was dropped; the weighted flag does.
    EXPECT_EQ(region.gate, UhdShapeGate::Compatibility);
    EXPECT_TRUE(region.transported.usable);
}

TEST(SourceOnlyRegionGeometry, UnmeasuredSourceFailsAndUnweightedRegionKeepsNoTransport) {
    std::vector<Point2d> source = Face();
    const std::vector<Point2d> neutral = Face();
    const std::vector<Point2d> edited = Face();
    // Point 60 lies in the mouth range. An unreadable photograph is an error, while an unreadable
    // generated face, as below, only costs the region its weight.
    source[60].x = std::nan("");
    Region region;
    const Status status = SourceOnlyRegionGeometry(Geometry(source, neutral, edited), 2, region);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");

    // A generated mouth that cannot be read makes the region unweighted; no transport is added.
    const std::vector<Point2d> good = Face();
    const std::vector<Point2d> shortSet(202, Point2d{256.0, 256.0});
    Region unweighted;
    ASSERT_TRUE(SourceOnlyRegionGeometry(Geometry(good, shortSet, good), 2, unweighted).ok());
    EXPECT_FALSE(unweighted.weighted);
    EXPECT_TRUE(unweighted.transported.outline.empty());
}

// Uses EXPECT_TRUE because the fatal ASSERT form returns without a value and does not compile in a
// function that returns a Region. After a failure the caller goes on with whatever the region
// holds.
Region FilledRegion(const std::vector<Point2d>& source, const std::vector<Point2d>& neutral,
                    const std::vector<Point2d>& edited, int k) {
    Region region;
    EXPECT_TRUE(SourceOnlyRegionGeometry(Geometry(source, neutral, edited), k, region).ok());
    return region;
}

TEST(SourceOnlyMasks, MarginFollowsFeatureAndFlags) {
    struct Case {
        const char* name;
        int feature;
        double mouthWidth;
        bool narrow;
        bool cheek;
        double pad;
    };
    // Mouth margins scale with the width of 60: 0.5 x 60 = 30, with cheeks 1.5 x 60 = 90, narrow
    // 0.08 x 60 = 4.8. The eye has 0.08 x 40 = 3.2 under both flag settings.
    const Case cases[] = {
        {"mouth 60", 2, 60.0, false, false, 30.0},      {"mouth 60 cheek", 2, 60.0, false, true, 90.0},
        {"mouth 60 narrow", 2, 60.0, true, false, 4.8}, {"eye 40 raised to 3", 0, 60.0, false, false, 3.2},
        {"eye 40 narrow", 0, 60.0, true, true, 3.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Point2d> face = Face(c.mouthWidth);
        const Region region = FilledRegion(face, face, face, c.feature);
        cv::Mat support, distance;
        cv::Rect rect;
        SourceOnlyMasks(region, support, distance, rect, false, c.narrow, c.cheek);
        ASSERT_EQ(support.type(), CV_32FC1);
        ASSERT_EQ(distance.size(), cv::Size(512, 512));
        // Along the corner axis beyond the right corner the distance to the outline is exact.
        const cv::Point2f corner = region.source.outline[c.feature == 2 ? 18 : 12];
        // Outline entries 18 and 12 are the right corners of mouth and eye. Staying on the
        // corner's row keeps the corner the nearest outline point, so the distance is simply the
        // step.
        const int cy = static_cast<int>(corner.y);
        // Four steps past the margin cover the whole 3 pixel fade and the zero after it. For pad
        // 30 the support is 1 up to step 30, falls at 31 and 32, and is 0 from 33.
        for (int step = 0; step <= static_cast<int>(c.pad) + 4; ++step) {
            const int x = static_cast<int>(corner.x) + step;
            const double expected = 1.0 - SmoothUnit((step - c.pad) / 3.0);
            EXPECT_NEAR(support.at<float>(cy, x), expected, 1e-4) << step;
            // Outside the rectangle the planes keep their defaults, support 0 and distance -1000,
            // so a sample taken there would not test the measurement.
            ASSERT_TRUE(rect.contains(cv::Point(x, cy)));
            EXPECT_NEAR(distance.at<float>(cy, x), -step, 1e-3);
        }
        EXPECT_GT(distance.at<float>(cy, static_cast<int>(region.source.centre.x)), 0.0f);
        EXPECT_EQ(distance.at<float>(0, 0), -1000.0f);
        EXPECT_EQ(support.at<float>(0, 0), 0.0f);
    }
    // An eye 30 wide has a margin of 2.4, raised to 3.
    std::vector<Point2d> narrowEye = Face();
    // Half width 15 around x = 190 puts the right corner at 205. With the margin raised to 3 the
    // support is still 1 at 208 and reaches 0 at 211; a margin of 2.4 would already fade at 208.
    source_only_test::PlaceEllipse(narrowEye, 0, 24, 190.0, 200.0, 15.0, 5.0);
    const Region eye = FilledRegion(narrowEye, narrowEye, narrowEye, 0);
    cv::Mat support, distance;
    cv::Rect rect;
    SourceOnlyMasks(eye, support, distance, rect, false, false, false);
    EXPECT_NEAR(support.at<float>(200, 205 + 3), 1.0f, 1e-5);
    EXPECT_NEAR(support.at<float>(200, 205 + 6), 0.0f, 1e-5);
}

TEST(SourceOnlyMasks, OnlyCloseComparableFeaturesWidenTheRectangle) {
    const std::vector<Point2d> face = Face();
    const Region base = FilledRegion(face, face, face, 0);  // eye 40 wide, S = 40
    cv::Mat support, distance;
    cv::Rect alone;
    // Clearing the generated features leaves a region shaped by the photographed eye alone, the
    // baseline for the cases below.
    Region sourceOnly = base;
    sourceOnly.neutral = {};
    sourceOnly.edited = {};
    sourceOnly.transported = {};
    // The rectangle is rounded outward: 170 - 8.2 = 161.8 goes down to 161, and 210 + 8.2 = 218.2
    // goes up to 219, which is still included, so the width is 220 - 161 = 59. The rows run from
    // 185 to 215 in the same way.
    SourceOnlyMasks(sourceOnly, support, distance, alone, false, false, false);
    // Outline 170..210 x 194..206, margin 3.2, three pixels of feather and two of border.
    EXPECT_EQ(alone, cv::Rect(161, 185, 59, 31));

    const auto movedEye = [&](double dx) {
        std::vector<Point2d> moved = face;
        Translate(moved, 0, 24, dx, 0.0);
        return ReadFeature(moved, 0);
    };
    struct Case {
        const char* name;
        double dx;
        bool transportedOnly;
        bool asTransported;
        bool widens;
    };
    // S is the eye width of 40 and the limit of 1.5 S is exclusive: 59.6 / 40 = 1.49 widens, 60 /
    // 40 = 1.5 does not. The last two cases move the edited eye equally and differ only in the
    // flag that leaves it out.
    const Case cases[] = {
        {"transported 1.49 S away", 59.6, false, true, true},
        {"transported 1.5 S away", 60.0, false, true, false},
        {"edited 1.2 S away", 48.0, false, false, true},
        {"edited ignored when transported only", 48.0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy keeps the feature placed by one case from reaching the next. The
        // conditional below picks the member that receives the moved eye; the others stay empty
        // and add nothing.
        Region region = sourceOnly;
        (c.asTransported ? region.transported : region.edited) = movedEye(c.dx);
        cv::Rect rect;
        SourceOnlyMasks(region, support, distance, rect, c.transportedOnly, false, false);
        EXPECT_EQ(rect.width > alone.width, c.widens);
        // The moved eyes lie to the right, so only that side may grow. A changed left edge would
        // mean that the photographed outline no longer bounds the rectangle.
        EXPECT_EQ(rect.x, alone.x);
        // The signed distance follows the source and transported outlines only.
        const int x = static_cast<int>(190.0 + c.dx);
        if (c.widens && c.asTransported) {
            EXPECT_GT(distance.at<float>(200, x), 0.0f);
        }
        // The edited eye is centred at x = 238, 28 pixels beyond the photographed corner at 210.
        // Support is 1 there while the signed distance is negative, so full support does not imply
        // a positive distance.
        if (c.widens && !c.asTransported) {
            EXPECT_LT(distance.at<float>(200, x), 0.0f);
            EXPECT_FLOAT_EQ(support.at<float>(200, x), 1.0f);
        }
    }
}

// Compares raw bytes, which is stricter than a tolerance: 0.0 and -0.0 count as different. memcmp
// walks one unbroken block, so a size or type mismatch, or a view with gaps between rows, returns
// false before reaching it.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The last argument asks OpenCV for the signed distance in pixels: positive inside the outline, 0
// on it, negative outside. The maximum over several outlines, as the callers take it, is therefore
// positive when the pixel is inside at least one of them.
double PolygonDistance(const std::vector<cv::Point2f>& outline, int x, int y) {
    return cv::pointPolygonTest(outline, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
}

TEST(SourceOnlyMaskPair, MatchesTheOutlinesMeasuredPixelByPixel) {
    // A mouth 60 wide whose neutral, edited and transported mouths all differ from the
    // photographed one, so every outline contributes and the two rectangles differ.
    struct Case {
        const char* name;
        bool cheek;
        double pad;
    };
    const Case cases[] = {{"mouth", false, 30.0}, {"mouth with cheeks", true, 90.0}};
    const std::vector<Point2d> source = Face(60.0);
    std::vector<Point2d> neutral = Face(60.0);
    std::vector<Point2d> edited = Face(60.0);
    // Transported is source plus edited minus neutral, so that mouth moves by (12 + 9, -3 - 2) =
    // (21, -5) and the four outlines are distinct.
    Translate(neutral, 48, 60, -9.0, 2.0);
    Translate(edited, 48, 60, 12.0, -3.0);
    const Region region = FilledRegion(source, neutral, edited, 2);
    ASSERT_TRUE(region.transported.usable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceOnlyMaskPlanes near, all;
        SourceOnlyMaskPair(region, false, c.cheek, near, all);
        // The reference loop visits only all.rect, so near.rect has to lie within it or some of
        // its pixels would never be compared. The strict area check proves that the two sets
        // really differ.
        ASSERT_TRUE((near.rect & all.rect) == near.rect);
        ASSERT_LT(near.rect.area(), all.rect.area());

        cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.0f));
        cv::Mat distance(512, 512, CV_32FC1, cv::Scalar(-1000.0f));
        // Assigning a cv::Mat shares its pixels, so the near reference needs real clones, taken
        // while the planes still hold only the defaults.
        cv::Mat nearSupport = support.clone(), nearDistance = distance.clone();
        for (int y = all.rect.y; y < all.rect.y + all.rect.height; ++y) {
            for (int x = all.rect.x; x < all.rect.x + all.rect.width; ++x) {
                // Both maxima stay in double and are rounded to float once, at the store. The
                // planes are compared by bits, so rounding own before the fade formula could
                // already change the last digit.
                const double own = std::max(PolygonDistance(region.source.outline, x, y),
                                            PolygonDistance(region.transported.outline, x, y));
                const double any = std::max(
                    {own, PolygonDistance(region.neutral.outline, x, y), PolygonDistance(region.edited.outline, x, y)});
                distance.at<float>(y, x) = static_cast<float>(own);
                // Outside the outlines -any is the distance to the nearest of the four. At 31.5
                // pixels with pad 30 the argument is 0.5, and so is the support.
                support.at<float>(y, x) = static_cast<float>(1.0 - SmoothUnit((-any - c.pad) / 3.0));
                if (near.rect.contains(cv::Point(x, y))) {
                    nearDistance.at<float>(y, x) = static_cast<float>(own);
                    nearSupport.at<float>(y, x) = static_cast<float>(1.0 - SmoothUnit((-own - c.pad) / 3.0));
                }
            }
        }
        EXPECT_TRUE(SameBits(all.support, support));
        EXPECT_TRUE(SameBits(all.distance, distance));
        EXPECT_TRUE(SameBits(near.support, nearSupport));
        EXPECT_TRUE(SameBits(near.distance, nearDistance));

        // The single masks are the same planes.
        cv::Mat singleSupport, singleDistance;
        cv::Rect singleRect;
        // The fifth argument selects the set: true leaves out the neutral and edited outlines and
        // gives near, false gives all.
        SourceOnlyMasks(region, singleSupport, singleDistance, singleRect, true, false, c.cheek);
        EXPECT_EQ(singleRect, near.rect);
        EXPECT_TRUE(SameBits(singleSupport, near.support));
        SourceOnlyMasks(region, singleSupport, singleDistance, singleRect, false, false, c.cheek);
        EXPECT_EQ(singleRect, all.rect);
        EXPECT_TRUE(SameBits(singleSupport, all.support));
    }
}

TEST(UnselectedFeatureSupport, CoversTheFeaturesThatKeepGeneratedPixels) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    struct Case {
        int mouth;
        int eyes;
        bool eyesCovered;
        bool mouthCovered;
    };
    // The pair is mouth, then eyes. The mouth is covered for policy 2 but not for 0 or 1, and the
    // eyes for 0 but not for 1.
    const Case cases[] = {{0, 0, true, false}, {2, 0, true, true}, {2, 1, false, true}, {1, 1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mouth " << c.mouth << " eyes " << c.eyes);
        cv::Mat support;
        ASSERT_TRUE(UnselectedFeatureSupport(geometry, {c.mouth, c.eyes, false}, support, {}).ok());
        ASSERT_EQ(support.size(), cv::Size(512, 512));
        EXPECT_EQ(support.at<float>(200, 190), c.eyesCovered ? 1.0f : 0.0f);
        EXPECT_EQ(support.at<float>(200, 322), c.eyesCovered ? 1.0f : 0.0f);
        EXPECT_EQ(support.at<float>(340, 256), c.mouthCovered ? 1.0f : 0.0f);
        // Narrow margin: 0.08 x 120 = 9.6 around the mouth, gone 13 pixels beyond its corner.
        EXPECT_EQ(support.at<float>(340, 316 + 13), 0.0f);
    }
}

TEST(UnselectedFeatureSupport, ReportsCancellationAndUnreadableFeatures) {
    const std::vector<Point2d> face = Face();
    // The callback is asked before an eye is added, so stopping at the second call leaves exactly
    // one eye in the plane. A cancelled call can thus hand back a partly filled support, and the
    // status has to be checked before using it.
    int calls = 0;
    cv::Mat support;
    Status status =
        UnselectedFeatureSupport(Geometry(face, face, face), {2, 0, false}, support, [&] { return ++calls == 2; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "UHD feature visibility cancelled.");
    EXPECT_EQ(support.at<float>(200, 190), 1.0f);  // the first eye was already accumulated
    EXPECT_EQ(support.at<float>(200, 322), 0.0f);

    // An exception from the callback does not escape; it ends the work with the same code as an
    // answer of true.
    status = UnselectedFeatureSupport(Geometry(face, face, face), {0, 0, false}, support,
                                      []() -> bool { throw std::runtime_error("stop"); });
    EXPECT_EQ(status.code, StatusCode::Cancelled);

    std::vector<Point2d> broken = Face();
    // Point 30 belongs to the second eye, and y = 600 is off the 512 grid. Eye policy 0 reads that
    // eye and fails; with policy 1 the same landmarks pass.
    broken[30].y = 600.0;
    status = UnselectedFeatureSupport(Geometry(broken, face, face), {0, 0, false}, support, {});
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
    // Eyes selected as source-only: only the mouth would be read, and only in legacy mode.
    EXPECT_TRUE(UnselectedFeatureSupport(Geometry(broken, face, face), {0, 1, false}, support, {}).ok());
}

// Support 1 over the part of the grid the cases look at (eyes, mouth, the face's lower edge), 0
// elsewhere, so that the per-pixel clip stays cheap.
cv::Mat Ones() {
    // The filled block spans x 140..359 and y 180..429. A sample outside it is 0 even before the
    // clip and would prove nothing.
    cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.0f));
    support(cv::Rect(140, 180, 220, 250)).setTo(1.0f);
    return support;
}

// The mouth's support ends at the jaw: it keeps the contour's 3 pixels outside the face and fades
// out over the next 3, however wide the mouth (a mouth 60 wide once faded out over 15 pixels, and
// a wider one over up to 32: the plate below the chin was carried with the mouth).
TEST(ClipCheekSupport, FadesTheMouthSupportOutsideTheFaceAndRemovesTheEyes) {
    // The face box ends at y = 400; the mouth's lower lip at y = 350.
    for (const double mouthWidth : {60.0, 128.0}) {
        SCOPED_TRACE(mouthWidth);
        std::vector<Point2d> face = Face(mouthWidth);
        PlaceContourBox(face, 100.0, 80.0, 412.0, 400.0);
        const UhdFeatureGeometry geometry = Geometry(face, face, face);
        cv::Mat support = Ones();
        ClipCheekSupport(geometry, 2, {0, 0, true}, support, false);
        EXPECT_EQ(support.at<float>(403, 256), 1.0f);                           // 3 outside the contour
        // The fade ends 6 pixels outside the contour, so at 4 pixels (6 - 4) / 3 = 2/3 of it is
        // left, for both mouth widths.
        EXPECT_NEAR(support.at<float>(404, 256), SmoothUnit(2.0 / 3.0), 1e-5);  // 4 outside
        EXPECT_EQ(support.at<float>(406, 256), 0.0f);                           // 6 outside
        EXPECT_EQ(support.at<float>(410, 256), 0.0f);
        EXPECT_EQ(support.at<float>(340, 256), 1.0f);  // inside the mouth
        EXPECT_EQ(support.at<float>(200, 190), 0.0f);  // the eyes are removed
        EXPECT_EQ(support.at<float>(200, 322), 0.0f);
        EXPECT_EQ(support.at<float>(300, 150), 1.0f);  // cheek inside the face
    }
    std::vector<Point2d> face = Face(60.0);
    PlaceContourBox(face, 100.0, 80.0, 412.0, 400.0);
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    // The eyes alone.
    cv::Mat eyesOnly = Ones();
    // With the last argument true only the eyes are cut: row 420 is 20 pixels below the face and
    // keeps its 1, where the full clip above already gives 0 at 406.
    ClipCheekSupport(geometry, 2, {0, 0, true}, eyesOnly, true);
    EXPECT_EQ(eyesOnly.at<float>(200, 190), 0.0f);
    EXPECT_EQ(eyesOnly.at<float>(420, 256), 1.0f);

    // A mouth that pokes out of the face keeps its support up to 3 pixels around it.
    std::vector<Point2d> low = Face(60.0);
    // The face now ends at 335, above the lower lip at 350. Row 349 is 14 pixels outside the face
    // but inside the lips, which keep it at 1; row 380 is beyond the reach of both.
    PlaceContourBox(low, 100.0, 80.0, 412.0, 335.0);
    cv::Mat lowSupport = Ones();
    ClipCheekSupport(Geometry(low, low, low), 2, {0, 0, true}, lowSupport, false);
    EXPECT_EQ(lowSupport.at<float>(349, 256), 1.0f);
    EXPECT_EQ(lowSupport.at<float>(380, 256), 0.0f);
}

TEST(CheekSupportClip, ClipsEachSupportAsAFreshClipWould) {
    // A low face contour, so that the lips decide part of the mouth's support.
    std::vector<Point2d> face = Face(60.0);
    PlaceContourBox(face, 100.0, 80.0, 412.0, 345.0);
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const UhdFeaturePixelPolicy automatic{0, 0, true};
    cv::Mat ramp(512, 512, CV_32FC1);
    for (int y = 0; y < 512; ++y) {
        // The values run from 1/7 to 7/7 without a zero, so the clip has something to change at
        // each pixel, and a fade factor applied twice would show as a difference.
        for (int x = 0; x < 512; ++x) ramp.at<float>(y, x) = static_cast<float>((x + y) % 7 + 1) / 7.0f;
    }
    // Overlapping supports, so that the second and third meet pixels the first already measured.
    cv::Mat first = cv::Mat::zeros(512, 512, CV_32FC1);
    // copyTo writes through the view into first: size and type match, so OpenCV keeps the view's
    // buffer instead of allocating another.
    ramp(cv::Rect(150, 250, 200, 120)).copyTo(first(cv::Rect(150, 250, 200, 120)));
    cv::Mat second = cv::Mat::zeros(512, 512, CV_32FC1);
    ramp(cv::Rect(120, 300, 280, 150)).copyTo(second(cv::Rect(120, 300, 280, 150)));
    const cv::Mat third = ramp.clone();
    struct Step {
        const cv::Mat* support;
        bool eyesOnly;
    };
    // The order matters: an eyes-only step sits between full ones, and third comes back after
    // first and second have covered parts of it. What the shared clip remembers from one step must
    // still be right in the next.
    const Step steps[] = {{&first, false}, {&third, true}, {&second, false}, {&third, false}};
    CheekSupportClip shared(geometry, 2, automatic);
    // A clip handed the eye supports that the unselected support built on the way.
    feature_geometry::NarrowEyeSupports eyes;
    cv::Mat unselected;
    ASSERT_TRUE(UnselectedFeatureSupport(geometry, automatic, unselected, {}, &eyes).ok());
    ASSERT_FALSE(eyes[0].empty() || eyes[1].empty());
    // The eye supports are passed by pointer, so eyes has to be filled beforehand and to outlive
    // the clip.
    CheekSupportClip handed(geometry, 2, automatic, &eyes);
    for (const Step& step : steps) {
        // Apply works in place, so each step clips a clone. Clipping the original would feed an
        // already faded plane to the later step that uses third again.
        cv::Mat reused = step.support->clone();
        shared.Apply(reused, step.eyesOnly);
        cv::Mat fresh = step.support->clone();
        CheekSupportClip(geometry, 2, automatic).Apply(fresh, step.eyesOnly);
        EXPECT_TRUE(SameBits(reused, fresh));
        EXPECT_FALSE(SameBits(reused, *step.support));  // the clip did change something
        cv::Mat withEyes = step.support->clone();
        handed.Apply(withEyes, step.eyesOnly);
        EXPECT_TRUE(SameBits(withEyes, fresh));
    }
}

TEST(CheekSupportClip, MatchesTheContoursAndLipsMeasuredPixelByPixel) {
    // The edit moves the face contour and the mouth, so that the photographed and the transported
    // outlines differ and each can decide a pixel.
    std::vector<Point2d> source = Face(60.0);
    PlaceContourBox(source, 100.0, 80.0, 412.0, 360.0);
    const std::vector<Point2d> neutral = source;
    std::vector<Point2d> edited = source;
    // Neutral equals the photograph, so these shifts are exactly what transport adds: 14 down for
    // the 37 contour points and (5, 9) for the mouth.
    Translate(edited, 108, 37, 0.0, 14.0);
    Translate(edited, 48, 60, 5.0, 9.0);
    const UhdFeatureGeometry geometry = Geometry(source, neutral, edited);
    Region mouth;
    ASSERT_TRUE(SourceOnlyRegionGeometry(geometry, 2, mouth).ok());
    ASSERT_TRUE(mouth.source.usable && mouth.transported.usable);
    // The shift is added in double and the sum converted to float once, because rounding first
    // could give a different coordinate and upset the comparison by bits.
    const auto contour = [](const std::vector<Point2d>& points, double dy) {
        std::vector<cv::Point2f> c;
        for (int i = 108; i <= 144; ++i) {
            c.emplace_back(static_cast<float>(points[static_cast<size_t>(i)].x),
                           static_cast<float>(points[static_cast<size_t>(i)].y + dy));
        }
        return c;
    };
    const std::vector<cv::Point2f> sourceContour = contour(source, 0.0);
    const std::vector<cv::Point2f> transportedContour = contour(source, 14.0);

    cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.0f));
    // A level of 0.75 keeps three outcomes apart: untouched pixels stay at 0.75, removed ones are
    // 0 and faded ones lie between.
    support(cv::Rect(120, 250, 270, 200)).setTo(0.75f);
    CheekSupportClip clip(geometry, 2, {0, 0, true});
    cv::Mat clipped = support.clone();
    clip.Apply(clipped, false);
    // The eyes are the same either way; the reference starts from the eyes-only clip.
    cv::Mat expected = support.clone();
    CheekSupportClip(geometry, 2, {0, 0, true}).Apply(expected, true);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            float& s = expected.at<float>(y, x);
            // A pixel at 0 stays 0 under either fade, so the costly polygon distances are skipped
            // for it.
            if (!(s > 0.0f)) continue;
            const double cheek =
                std::max(PolygonDistance(sourceContour, x, y), PolygonDistance(transportedContour, x, y));
            const double lips =
                std::max(PolygonDistance(mouth.source.outline, x, y), PolygonDistance(mouth.transported.outline, x, y));
            // The lips' factor is 1 on their edge and 0 three pixels out; the contour's is 1 up to
            // three pixels out and 0 at six. The larger one wins: a pixel 1.5 outside the lips and
            // 7 outside the face gets 0.5, so 0.75 becomes 0.375.
            const double keep = std::max(SmoothUnit((lips + 3.0) / 3.0), SmoothUnit((cheek + 6.0) / 3.0));
            s = static_cast<float>(s * keep);
        }
    }
    EXPECT_TRUE(SameBits(clipped, expected));
    // Both contours and both lips decide some pixels: the clip is neither all nor nothing.
    EXPECT_GT(cv::countNonZero((clipped > 0.0f) & (clipped < 0.75f)), 0);
}

TEST(ClipCheekSupport, LeavesTheSupportAloneOutsideItsCase) {
    std::vector<Point2d> small = Face(60.0);
    // The two boxes straddle an inclusive area limit: 21 x 19 = 399 is left alone, 20 x 20 = 400
    // is clipped.
    PlaceContourBox(small, 200.0, 300.0, 221.0, 319.0);  // area 399
    std::vector<Point2d> enough = Face(60.0);
    PlaceContourBox(enough, 200.0, 300.0, 220.0, 320.0);  // area 400
    const std::vector<Point2d> face = Face(60.0);
    const std::vector<Point2d> shortSet(202, Point2d{256.0, 256.0});
    struct Case {
        const char* name;
        UhdFeatureGeometry geometry;
        int k;
        int mouth;
        bool changed;
    };
    // Besides a large enough contour, the clip needs feature 2, mouth policy 0 and a readable
    // photograph. The eye policy and the flag after it are the same throughout, so they cannot
    // explain a difference.
    const Case cases[] = {
        {"contour area 399", Geometry(small, small, small), 2, 0, false},
        {"contour area 400", Geometry(enough, enough, enough), 2, 0, true},
        {"an eye", Geometry(face, face, face), 0, 0, false},
        {"mouth warped source only", Geometry(face, face, face), 2, 1, false},
        {"legacy mouth", Geometry(face, face, face), 2, 2, false},
        {"short source", Geometry(shortSet, face, face), 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat support = Ones();
        ClipCheekSupport(c.geometry, c.k, {c.mouth, 0, true}, support, false);
        // The comparison yields a mask that is nonzero where a value changed. Ones() covers both
        // eyes, so an unchanged plane also shows that the eyes were not cut.
        EXPECT_EQ(cv::countNonZero(support != Ones()) > 0, c.changed);
    }
}

}  // namespace
}  // namespace velmora
