/*
 * Checks which pixels come from the photograph after an edit: the mouth interior left to the
 * generated face, the folds of a displacement field, the combined source-only support, and a
 * fitted map with its support for each feature. The pieces build on each other, since the aperture
 * plane from MouthInterior is what the last groups expect to find cut out of the mouth's support.
 * The scenes are synthetic landmarks with eyes at (190, 200) and (322, 200) and the mouth at (256,
 * 340). Policies list mouth, eyes and a flag; mouth 2 and eyes 0 keep generated pixels.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::AddMouthFolds;
using feature_geometry::MouthInterior;
using feature_geometry::Region;
using feature_geometry::SourceOnlyRegionGeometry;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::MaxAbs;

// Takes x before y, the reverse of cv::Mat::at, so that probes read like points. It reads floats
// and is valid only for a CV_32FC1 plane.
float At(const cv::Mat& map, int x, int y) { return map.at<float>(y, x); }

// A mouth 120 wide with lips 48 tall whose inner lip the edit opens from `photographed` to
// `edited` (both centred at (256, 340)); the eyes do not move.
struct MouthScene {
    // Declaration order counts: neutral is copied from source, so source must be initialised
    // first, and the constructor body calls geometry(), which reads all three sets.
    std::vector<Point2d> source, neutral, edited;
    Region region;

    // Neutral equals the photograph, so the transported mouth coincides with the edited one. The
    // outer lips span y 316 to 364 in both; only the inner lip changes, for example an opening of
    // 12 spans y 334 to 346.
    MouthScene(double photographed, double openedTo)
        : source(Face(120.0, photographed, 48.0)), neutral(source), edited(Face(120.0, openedTo, 48.0)) {
        EXPECT_TRUE(SourceOnlyRegionGeometry(geometry(), 2, region).ok());
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
};

TEST(MouthInterior, AutomaticFormNeedsAWeightedMouthOpenedBeyondOnePixel) {
    MouthScene barely(1.0, 1.0);
    ASSERT_TRUE(barely.region.weighted);
    // The region is weighted, so the empty result is due to the opening: exactly 1 pixel is not
    // beyond the limit.
    EXPECT_TRUE(MouthInterior(barely.geometry(), barely.region, 1.0f, true).empty());

    MouthScene open(0.0, 12.0);
    EXPECT_FALSE(MouthInterior(open.geometry(), open.region, 1.0f, true).empty());
    Region unweighted = open.region;
    unweighted.weighted = false;
    EXPECT_TRUE(MouthInterior(open.geometry(), unweighted, 1.0f, true).empty());
}

TEST(MouthInterior, AutomaticApertureWidensOnlyForAClosedPhotographedMouth) {
    // Transported inner lip 12 tall: its top edge is at y = 334.
    MouthScene closed(0.0, 12.0);
    const cv::Mat fromClosed = MouthInterior(closed.geometry(), closed.region, 1.0f, true);
    ASSERT_FALSE(fromClosed.empty());
    EXPECT_FLOAT_EQ(At(fromClosed, 256, 340), 1.0f);
    EXPECT_GT(At(fromClosed, 256, 333), 0.0f);  // one pixel outside the transported opening
    EXPECT_EQ(At(fromClosed, 256, 330), 0.0f);

    // With a photographed opening of 4 the moved photographed gap covers two pixels on each lip.
    MouthScene open(4.0, 12.0);
    const cv::Mat fromOpen = MouthInterior(open.geometry(), open.region, 1.0f, true);
    ASSERT_FALSE(fromOpen.empty());
    EXPECT_FLOAT_EQ(At(fromOpen, 256, 340), 1.0f);
    EXPECT_EQ(At(fromOpen, 256, 333), 0.0f);
    // Row 335 is inside the edited opening, which starts at 334, yet it is 0: half of the
    // photographed gap, 4 / 2 = 2 pixels, travels with the upper lip and stays photographed.
    EXPECT_EQ(At(fromOpen, 256, 335), 0.0f);
}

TEST(MouthInterior, FittedFormGainFollowsTheNewOpening) {
    // Going from 5 to 6 yields no interior although an opening of 6 is far beyond the automatic
    // form's limit: the fitted form looks at the increase, not at the opening alone.
    MouthScene small(5.0, 6.0);  // d = 1
    EXPECT_TRUE(MouthInterior(small.geometry(), small.region, 1.0f, false).empty());
    MouthScene wide(5.0, 14.0);  // d = 9, d / 14 = 0.64
    const cv::Mat interior = MouthInterior(wide.geometry(), wide.region, 1.0f, false);
    ASSERT_FALSE(interior.empty());
    EXPECT_FLOAT_EQ(At(interior, 256, 340), 1.0f);
    EXPECT_EQ(At(interior, 256, 300), 0.0f);  // above the lips
    Region unusable = wide.region;
    // The fitted form depends on a usable transported mouth, where the automatic form depends on
    // the region's weight.
    unusable.transported.usable = false;
    EXPECT_TRUE(MouthInterior(wide.geometry(), unusable, 1.0f, false).empty());
}

TEST(MouthInterior, FittedEdgeRampHasTheGivenWidth) {
    // The photographed lip edge is the transported inner lip here: its top is at y = 333.
    MouthScene scene(5.0, 14.0);
    const cv::Mat narrow = MouthInterior(scene.geometry(), scene.region, 1.0f, false);
    const cv::Mat wide = MouthInterior(scene.geometry(), scene.region, 4.0f, false);
    ASSERT_FALSE(narrow.empty());
    ASSERT_FALSE(wide.empty());
    // The ramp starts at the edge and runs inward. Row 334 is one pixel in, the end of a ramp 1
    // wide but only a quarter of one 4 wide; row 337 is four pixels in, where the wide ramp is
    // complete as well.
    EXPECT_GT(At(narrow, 256, 334), 0.999f);
    EXPECT_LT(At(wide, 256, 334), 0.5f);
    EXPECT_GT(At(wide, 256, 337), 0.999f);
}

TEST(MouthInterior, ClosedPhotographedLipsGenerateWhereTheMapSamplesTheirSeam) {
    // Both edits open the inner lip to 14 (top edge at y = 333). On that edge the fitted map
    // samples the photographed inner lip: where the photographed lips touch (opening 0.5) that is
    // the closed-lip line, which must be generated; a photographed opening of 3 shows no seam.
    MouthScene closed(0.5, 14.0);
    MouthScene open(3.0, 14.0);
    const cv::Mat fromClosed = MouthInterior(closed.geometry(), closed.region, 1.0f, false);
    const cv::Mat fromOpen = MouthInterior(open.geometry(), open.region, 1.0f, false);
    ASSERT_FALSE(fromClosed.empty());
    ASSERT_FALSE(fromOpen.empty());
    EXPECT_GT(At(fromClosed, 256, 333), 0.99f);
    EXPECT_LT(At(fromOpen, 256, 333), 1e-3f);
    // Away from the edge the two scenes agree: the middle is generated, and row 328, five pixels
    // above the opening, is not.
    for (const cv::Mat* interior : {&fromClosed, &fromOpen}) {
        EXPECT_FLOAT_EQ(At(*interior, 256, 340), 1.0f);
        EXPECT_EQ(At(*interior, 256, 328), 0.0f);
    }
}

TEST(AddMouthFolds, MarksFoldedCellsOnly) {
    std::vector<cv::Point2f> lips;
    for (int i = 0; i < 36; ++i) {
        const double t = 2.0 * CV_PI * i / 36.0;
        // Point 0 is the left corner (196, 340), point 9 the top (256, 316) and point 18 the right
        // corner (316, 340).
        lips.emplace_back(static_cast<float>(256.0 - 60.0 * std::cos(t)),
                          static_cast<float>(340.0 - 24.0 * std::sin(t)));
    }
    const cv::Rect rect(192, 312, 128, 56);
    // The field holds offsets rather than target positions, so zeros mean that nothing moves and
    // no cell can fold.
    cv::Mat identity(512, 512, CV_32FC2, cv::Scalar::all(0.0f));
    cv::Mat map(512, 512, CV_32FC1, cv::Scalar(0.0f));
    AddMouthFolds(identity, lips, rect, map);
    EXPECT_EQ(cv::countNonZero(map), 0);

    // Cell (256, 340) folds: its right column is pulled back over its left one (du/dx = -1.8).
    cv::Mat folded = identity.clone();
    // Column 257 now lands at 257 - 1.8 = 255.2, left of column 256, so the cell's width turns
    // from 1 into -0.8. Both rows are set so that the cell folds over its full height.
    folded.at<cv::Vec2f>(340, 257) = cv::Vec2f(-1.8f, 0.0f);
    folded.at<cv::Vec2f>(341, 257) = cv::Vec2f(-1.8f, 0.0f);
    // The map can be reused because the call before left it at 0.
    AddMouthFolds(folded, lips, rect, map);
    for (const cv::Point p : {cv::Point(256, 340), cv::Point(257, 340), cv::Point(256, 341), cv::Point(257, 341)}) {
        EXPECT_FLOAT_EQ(At(map, p.x, p.y), 1.0f);
    }
    EXPECT_GT(At(map, 258, 342), 0.0f);  // softened by the blur
    EXPECT_EQ(At(map, 262, 340), 0.0f);  // inside the lips the fold is not spread
    EXPECT_EQ(At(map, 256, 300), 0.0f);

    // A fold at the lips' edge spreads outside the lips by the 7 x 7 ellipse, not inside them.
    const std::vector<cv::Point2f> smallLips{{196, 312}, {203, 312}, {203, 318}, {196, 318}};
    cv::Mat edge = identity.clone();
    // The cell between columns 202 and 203 folds, right at the lips' edge. An ellipse 7 wide
    // reaches 3 pixels from its centre, hence the full value as far as 203 + 3 = 206.
    edge.at<cv::Vec2f>(314, 203) = cv::Vec2f(-1.8f, 0.0f);
    edge.at<cv::Vec2f>(315, 203) = cv::Vec2f(-1.8f, 0.0f);
    cv::Mat spread(512, 512, CV_32FC1, cv::Scalar(0.0f));
    AddMouthFolds(edge, smallLips, rect, spread);
    EXPECT_FLOAT_EQ(At(spread, 202, 314), 1.0f);
    EXPECT_FLOAT_EQ(At(spread, 206, 314), 1.0f);  // three pixels outside the lips
    EXPECT_LT(At(spread, 199, 314), 0.01f);       // three pixels inside them
    EXPECT_EQ(At(spread, 210, 314), 0.0f);

    // Without lips no cell is near them.
    cv::Mat none(512, 512, CV_32FC1, cv::Scalar(0.0f));
    // The field is the one that just produced a fold, so the zero result is due to the empty
    // outline.
    AddMouthFolds(edge, {}, rect, none);
    EXPECT_EQ(cv::countNonZero(none), 0);
}

TEST(BuildUhdSourceOnlySupport, RejectsInvalidPoliciesAndScales) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    struct Case {
        int mouth, eyes;
        double scale;
    };
    // Each case has a single bad value, so a rejection can be traced to it. NaN needs its own
    // case: it compares false with both ends of a range, and a check written as below or above
    // would let it through.
    const Case cases[] = {{3, 0, 2.5}, {0, 2, 2.5}, {0, -1, 2.5},        {-1, 0, 2.5},
                          {0, 0, 0.4}, {0, 0, 8.5}, {0, 0, std::nan("")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mouth << " " << c.eyes << " " << c.scale);
        // The output starts filled so that the test can see it being released; after a failure a
        // stale plane could pass for a result.
        cv::Mat support(4, 4, CV_32FC1, cv::Scalar(1.0f));
        const Status status = BuildUhdSourceOnlySupport(geometry, {c.mouth, c.eyes, false}, support, {}, c.scale);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
        EXPECT_TRUE(support.empty());
    }
}

TEST(BuildUhdSourceOnlySupport, GeneratedMouthAndAutomaticEyesNeedNoLandmarks) {
    cv::Mat support(4, 4, CV_32FC1, cv::Scalar(1.0f));
    // This policy takes nothing from the photograph, so the answer does not depend on the
    // default-constructed geometry. Success with an empty support means that there is nothing to
    // keep, and callers have to allow for it.
    const Status status = BuildUhdSourceOnlySupport(UhdFeatureGeometry{}, {2, 0, false}, support, {}, 2.5);
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(support.empty());

    // Any other policy reads the landmarks.
    EXPECT_EQ(BuildUhdSourceOnlySupport(UhdFeatureGeometry{}, {1, 0, false}, support, {}, 2.5).code,
              StatusCode::InvalidArgument);
}

TEST(BuildUhdSourceOnlySupport, CancellationIsCodeOne) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE(after);
        int calls = 0;
        // Answers true from call after + 1 onward. With after = 2 the third call is the first to
        // cancel, so this policy has to ask at least three times.
        const CancelCallback cancel = [&] { return calls++ >= after; };
        cv::Mat support;
        const Status status = BuildUhdSourceOnlySupport(geometry, {1, 0, false}, support, cancel, 2.5);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "UHD feature visibility cancelled.");
        EXPECT_TRUE(support.empty());
    }
    // An int is not a std::exception, so only a catch-all handler can turn this throw into
    // Cancelled.
    const CancelCallback throwing = []() -> bool { throw 1; };
    cv::Mat support;
    EXPECT_EQ(BuildUhdSourceOnlySupport(geometry, {1, 0, false}, support, throwing, 2.5).code, StatusCode::Cancelled);
}

TEST(BuildUhdSourceOnlySupport, EyesOnlyKeepsBothEyesAndLeavesTheGeneratedMouthOut) {
    const std::vector<Point2d> face = Face();
    cv::Mat support;
    ASSERT_TRUE(BuildUhdSourceOnlySupport(Geometry(face, face, face), {2, 1, false}, support, {}, 2.5).ok());
    ASSERT_EQ(support.size(), cv::Size(512, 512));
    ASSERT_EQ(support.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(At(support, 190, 200), 1.0f);
    EXPECT_FLOAT_EQ(At(support, 322, 200), 1.0f);
    EXPECT_EQ(At(support, 256, 340), 0.0f);
    EXPECT_EQ(At(support, 256, 100), 0.0f);
}

TEST(BuildUhdSourceOnlySupport, AutomaticMouthSupportIsScaledByAPartialRegionWeight) {
    const std::vector<Point2d> face = Face();
    const auto build = [&](float held) {
        UhdFeatureGeometry geometry = Geometry(face, face, face);
        // The entries follow the feature order, so only the mouth's value varies between the
        // builds.
        geometry.sourceReliability = {-1.0f, -1.0f, held};
        cv::Mat support;
        EXPECT_TRUE(BuildUhdSourceOnlySupport(geometry, {0, 0, false}, support, {}, 2.5).ok());
        return support;
    };
    const cv::Mat full = build(1.0f);
    ASSERT_FLOAT_EQ(At(full, 256, 340), 1.0f);
    EXPECT_EQ(At(full, 190, 200), 0.0f);  // the automatic eyes keep generated pixels
    // The scaling is linear: the mouth centre, 1 in the full plane, becomes 0.4. The tolerance
    // absorbs the rounding between 0.4f and 0.4.
    EXPECT_LT(MaxAbs(build(0.4f) - 0.4 * full), 1e-6);
    // A held value of 0 gives the full plane here, not an empty one, so it does not switch the
    // mouth's support off.
    EXPECT_EQ(MaxAbs(build(0.0f) - full), 0.0);  // weight 0 is not weighted: not scaled
}

TEST(BuildUhdSourceOnlySupport, WarpedMouthLeavesItsNewInteriorToTheGeneratedFace) {
    MouthScene scene(5.0, 14.0);
    cv::Mat support;
    ASSERT_TRUE(BuildUhdSourceOnlySupport(scene.geometry(), {1, 0, false}, support, {}, 1.0).ok());
    // The new opening spans y 333 to 347, so the centre falls into the generated interior, while
    // row 322 lies between the outer lip at 316 and that opening.
    EXPECT_EQ(At(support, 256, 340), 0.0f);
    EXPECT_FLOAT_EQ(At(support, 256, 322), 1.0f);  // on the upper lip
}

TEST(BuildUhdFeatureReferenceMaps, InvalidPolicyLeavesTheWarpReset) {
    const std::vector<Point2d> face = Face();
    for (const UhdFeaturePixelPolicy policy :
         {UhdFeaturePixelPolicy{3, 0, false}, UhdFeaturePixelPolicy{0, 2, false}}) {
        UhdCoherentFeatureWarp warp;
        // One entry of each kind is filled beforehand; with a fresh warp the checks below would
        // pass even if nothing were reset.
        warp.maps[0] = cv::Mat(2, 2, CV_32FC2);
        warp.supports[2] = cv::Mat(2, 2, CV_32FC1);
        warp.extras.emplace_back(2, 2, CV_32FC1);
        const Status status = BuildUhdFeatureReferenceMaps(Geometry(face, face, face), policy, warp, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(warp.maps[static_cast<size_t>(k)].empty());
            EXPECT_TRUE(warp.supports[static_cast<size_t>(k)].empty());
        }
        EXPECT_TRUE(warp.extras.empty());
    }
}

TEST(BuildUhdFeatureReferenceMaps, FitsTheSelectedTrustedFeatures) {
    const std::vector<Point2d> face = Face();
    struct Case {
        const char* name;
        UhdFeaturePixelPolicy policy;
        float eyeReliability;
        bool fitted[3];
    };
    // A reliability of 0.5 is accepted and 0.49 is turned down, while -1 does not block a fit. A
    // feature that is turned down has neither map nor support, and the call still succeeds, so
    // callers have to test for empty planes.
    const Case cases[] = {
        {"nothing selected", {2, 0, false}, -1.0f, {false, false, false}},
        {"eyes, one at 0.49", {2, 1, false}, 0.49f, {false, true, false}},
        {"eyes, one at 0.5", {2, 1, false}, 0.5f, {true, true, false}},
        {"warped mouth", {1, 0, false}, -1.0f, {false, false, true}},
        {"automatic mouth and eyes", {0, 1, false}, -1.0f, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UhdFeatureGeometry geometry = Geometry(face, face, face);
        geometry.sourceReliability = {c.eyeReliability, -1.0f, -1.0f};
        UhdCoherentFeatureWarp warp;
        ASSERT_TRUE(BuildUhdFeatureReferenceMaps(geometry, c.policy, warp, {}).ok());
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const cv::Mat& map = warp.maps[static_cast<size_t>(k)];
            const cv::Mat& support = warp.supports[static_cast<size_t>(k)];
            EXPECT_EQ(map.empty(), !c.fitted[k]);
            EXPECT_EQ(support.empty(), !c.fitted[k]);
            if (!c.fitted[k]) continue;
            EXPECT_EQ(map.type(), CV_32FC2);
            EXPECT_EQ(support.type(), CV_32FC1);
            EXPECT_LT(MaxAbs(map), 0.05);  // nothing moves
            // The eyes are 132 pixels apart, so k = 1 gives 190 + 132 = 322.
            const cv::Point centre = k == 2 ? cv::Point(256, 340) : cv::Point(190 + 132 * k, 200);
            EXPECT_FLOAT_EQ(At(support, centre.x, centre.y), 1.0f);
        }
        EXPECT_TRUE(warp.extras.empty());
    }
}

TEST(BuildUhdFeatureReferenceMaps, MouthSupportIsZeroInsideTheGeneratedInterior) {
    MouthScene scene(5.0, 14.0);
    for (int mouth : {0, 1}) {
        SCOPED_TRACE(mouth);
        UhdCoherentFeatureWarp warp;
        ASSERT_TRUE(BuildUhdFeatureReferenceMaps(scene.geometry(), {mouth, 0, false}, warp, {}).ok());
        ASSERT_FALSE(warp.maps[2].empty());
        // Policy 0 cuts out the automatic interior and policy 1 the fitted one, so the reference
        // has to be built with the matching form.
        const cv::Mat interior = MouthInterior(scene.geometry(), scene.region, 1.0f, mouth == 0);
        ASSERT_FALSE(interior.empty());
        // Where the interior exceeds one half the support must be exactly 0, or the photograph
        // would cover the generated opening. The count after it proves that such pixels exist,
        // since this check would also hold for an empty set.
        EXPECT_EQ(cv::countNonZero((interior > 0.5f) & (warp.supports[2] > 0.0f)), 0);
        EXPECT_GT(cv::countNonZero(interior > 0.5f), 0);
        EXPECT_FLOAT_EQ(At(warp.supports[2], 256, 322), 1.0f);
    }
}

TEST(BuildUhdFeatureReferenceMaps, CancellationBeforeOrDuringAFitIsCodeOne) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    for (int after : {0, 1}) {
        SCOPED_TRACE(after);
        int calls = 0;
        const CancelCallback cancel = [&] { return calls++ >= after; };
        UhdCoherentFeatureWarp warp;
        const Status status = BuildUhdFeatureReferenceMaps(geometry, {2, 1, false}, warp, cancel);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, "UHD feature visibility cancelled.");
        // Before any fit; or once before the first eye, once inside its fit and once after it.
        EXPECT_EQ(calls, after == 0 ? 1 : 3);
        // With after = 1 the first eye's fit had already begun, yet no map of it is handed out: a
        // cancelled warp holds no half-finished eye.
        EXPECT_TRUE(warp.maps[0].empty());
        EXPECT_TRUE(warp.maps[1].empty());
    }
}

}  // namespace
}  // namespace velmora
