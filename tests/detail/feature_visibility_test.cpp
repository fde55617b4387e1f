#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/FeatureVisibilityInternal.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::Region;
using feature_geometry::RegionGeometry;
using source_only_test::Face;
using source_only_test::FacePicture;
using source_only_test::Geometry;
using source_only_test::Outline;
using source_only_test::PixelsInside;
using source_only_test::Translate;

constexpr int kGrid = 512;

double S(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

cv::Mat ZeroMotion() { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f)); }

// A photographed face, its neutral generation (the same landmarks) and an edit, with pictures of
// both generations and a still edit motion.
struct Scene {
    std::vector<Point2d> source;
    std::vector<Point2d> neutral;
    std::vector<Point2d> edited;
    cv::Mat neutralPicture, editedPicture;
    cv::Mat editToNeutral = ZeroMotion();
    cv::Mat neutralToEdit = ZeroMotion();
    std::array<float, 3> reliability{-1.0f, -1.0f, -1.0f};

    Scene(std::vector<Point2d> photographed, std::vector<Point2d> edit)
        : source(photographed), neutral(std::move(photographed)), edited(std::move(edit)) {
        neutralPicture = FacePicture(neutral);
        editedPicture = FacePicture(edited);
    }
    UhdFeatureGeometry geometry() const {
        UhdFeatureGeometry g = Geometry(source, neutral, edited);
        g.sourceReliability = reliability;
        return g;
    }
    cv::Mat envelope() const {
        cv::Mat e;
        EXPECT_TRUE(BuildUhdFeatureEnvelope(geometry(), neutralPicture, editedPicture, e).ok());
        return e;
    }
    Status build(UhdFeatureVisibility& visibility, const CancelCallback& cancel = {}) const {
        return BuildUhdFeatureVisibility(geometry(), neutralPicture, editedPicture, editToNeutral, neutralToEdit,
                                         envelope(), visibility, cancel);
    }
};

// The edit re-aims the iris of eye 0 by 4 pixels to the right, lids unchanged.
Scene GazeScene() {
    std::vector<Point2d> edited = Face();
    Translate(edited, 197, 1, 4.0, 0.0);
    return Scene(Face(), edited);
}

// The photographed mouth is nearly closed (opening 2) and the edit opens it to 16.
Scene OpenedMouthScene() { return Scene(Face(120.0, 2.0, 48.0), Face(120.0, 16.0, 48.0)); }

cv::Mat RegionMask(const Scene& scene, int k) {
    Region region;
    EXPECT_TRUE(RegionGeometry(scene.geometry(), k, region).ok());
    return region.mask;
}

// A record whose every field differs from what a call could produce.
UhdFeatureVisibility Sentinel() {
    UhdFeatureVisibility record;
    record.neutralField = cv::Mat(3, 3, CV_32FC2, cv::Scalar::all(7.0f));
    record.generatedShare = cv::Mat(3, 3, CV_32FC1, cv::Scalar(7.0f));
    record.activeFeatureRegions = 17;
    record.guidedIrisPixels = 23;
    record.regionReliability = {0.1f, 0.2f, 0.3f};
    record.regionGates = {UhdShapeGate::Aspect, UhdShapeGate::Width, UhdShapeGate::InnerLip};
    return record;
}

void ExpectSentinel(const UhdFeatureVisibility& record) {
    EXPECT_EQ(record.neutralField.size(), cv::Size(3, 3));
    EXPECT_EQ(record.generatedShare.size(), cv::Size(3, 3));
    EXPECT_TRUE(record.sourceField.empty());
    EXPECT_EQ(record.activeFeatureRegions, 17);
    EXPECT_EQ(record.guidedIrisPixels, 23);
    EXPECT_EQ(record.regionReliability, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(record.regionGates[2], UhdShapeGate::InnerLip);
}

TEST(BuildUhdFeatureVisibility, InvalidInputLeavesTheRecordUntouched) {
    const Scene scene = GazeScene();
    const cv::Mat envelope = scene.envelope();
    cv::Mat infinite = ZeroMotion();
    infinite.at<cv::Vec2f>(100, 200)[1] = std::numeric_limits<float>::infinity();
    cv::Mat nanEnvelope = envelope.clone();
    nanEnvelope.at<float>(5, 5) = std::numeric_limits<float>::quiet_NaN();
    const cv::Mat twoChannelEnvelope(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f));
    const cv::Mat small = cv::Mat(kGrid, kGrid - 1, CV_32FC2, cv::Scalar::all(0.0f));
    cv::Mat greyPicture;
    cv::cvtColor(scene.editedPicture, greyPicture, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        const cv::Mat* editToNeutral;
        const cv::Mat* neutralToEdit;
        const cv::Mat* envelope;
        const cv::Mat* edited;
    };
    const Case cases[] = {
        {"two-channel envelope", &scene.editToNeutral, &scene.neutralToEdit, &twoChannelEnvelope, &scene.editedPicture},
        {"envelope with NaN", &scene.editToNeutral, &scene.neutralToEdit, &nanEnvelope, &scene.editedPicture},
        {"infinite edit motion", &infinite, &scene.neutralToEdit, &envelope, &scene.editedPicture},
        {"infinite reverse motion", &scene.editToNeutral, &infinite, &envelope, &scene.editedPicture},
        {"narrow reverse motion", &scene.editToNeutral, &small, &envelope, &scene.editedPicture},
        {"grey edited face", &scene.editToNeutral, &scene.neutralToEdit, &envelope, &greyPicture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UhdFeatureVisibility record = Sentinel();
        const Status status = BuildUhdFeatureVisibility(scene.geometry(), scene.neutralPicture, *c.edited,
                                                        *c.editToNeutral, *c.neutralToEdit, *c.envelope, record, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid UHD feature geometry or field.");
        ExpectSentinel(record);
    }
}

TEST(BuildUhdFeatureVisibility, StillFacesKeepFullReliabilityAndHandNothingOver) {
    const Scene scene(Face(), Face());
    Scene held = scene;
    held.reliability = {-1.0f, 0.5f, -1.0f};
    UhdFeatureVisibility visibility;
    ASSERT_TRUE(held.build(visibility).ok());
    // Density 1, determinant 1, no return error and no stretch everywhere.
    double lowest = 0.0;
    cv::minMaxLoc(visibility.detailReliability, &lowest);
    EXPECT_EQ(lowest, 1.0);
    EXPECT_EQ(cv::countNonZero(visibility.generatedShare), 0);
    EXPECT_EQ(cv::countNonZero(visibility.fallback), 0);
    EXPECT_EQ(cv::norm(visibility.neutralField, scene.editToNeutral, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(visibility.sourceField, scene.editToNeutral, cv::NORM_INF), 0.0);
    EXPECT_EQ(visibility.activeFeatureRegions, 0);
    EXPECT_EQ(visibility.fallbackFeatureRegions, 0);
    EXPECT_EQ(visibility.rejectedFeaturePixels, 0);
    EXPECT_EQ(visibility.guidedIrisPixels, 0);
    EXPECT_EQ(visibility.unreliableSourceRegions, 1);  // the held 0.5 of eye 1
    EXPECT_EQ(visibility.regionReliability[0], 1.0f);
    EXPECT_FLOAT_EQ(visibility.regionReliability[1], 0.5f);
    EXPECT_EQ(visibility.regionReliability[2], 1.0f);
    EXPECT_EQ(visibility.regionGates[0], UhdShapeGate::None);
}

TEST(BuildUhdFeatureVisibility, ReliabilityFollowsTheMotion) {
    // Columns from 300 on move one pixel right in the edit: column 300 of the edited face is
    // revealed (no neutral pixel lands there) and column 301 onwards return one pixel off.
    Scene scene(Face(), Face());
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 300; x < kGrid; ++x) scene.neutralToEdit.at<cv::Vec2f>(y, x) = cv::Vec2f(1.0f, 0.0f);
    }
    // Pixel (20, 450) samples beyond the left edge.
    scene.editToNeutral.at<cv::Vec2f>(450, 20) = cv::Vec2f(-25.0f, 0.0f);
    UhdFeatureVisibility visibility;
    ASSERT_TRUE(scene.build(visibility).ok());
    const cv::Mat& r = visibility.detailReliability;
    EXPECT_EQ(r.at<float>(450, 20), 0.0f);
    for (const int y : {20, 256, 490}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(r.at<float>(y, 200), 1.0f);
        EXPECT_EQ(r.at<float>(y, 300), 0.0f);  // density 0
        // Density 1, one pixel of return error: 1 - s((1 - 0.5) / 1.5).
        EXPECT_NEAR(r.at<float>(y, 320), 1.0 - S(0.5 / 1.5), 1e-6);
    }
}

TEST(BuildUhdFeatureVisibility, GazeEditReAimsTheIrisInsideTheEyeOnly) {
    const Scene scene = GazeScene();
    UhdFeatureVisibility visibility;
    ASSERT_TRUE(scene.build(visibility).ok());
    EXPECT_EQ(visibility.activeFeatureRegions, 1);
    EXPECT_EQ(visibility.fallbackFeatureRegions, 0);
    EXPECT_EQ(cv::countNonZero(visibility.fallback), 0);
    EXPECT_GT(visibility.guidedIrisPixels, 0);

    const cv::Mat mask = RegionMask(scene, 0);
    int changed = 0;
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const cv::Vec2f motion = scene.editToNeutral.at<cv::Vec2f>(y, x);
            const bool differs = visibility.neutralField.at<cv::Vec2f>(y, x) != motion ||
                                 visibility.sourceField.at<cv::Vec2f>(y, x) != motion;
            if (!differs) continue;
            ++changed;
            EXPECT_NE(mask.at<uint8_t>(y, x), 0) << x << "," << y;
        }
    }
    EXPECT_GT(changed, 0);
    // At the edited pupil the guidance is full (gaze s((4 - 0.15) / 0.6) = 1, the pupil deep inside
    // the eye): both fields point at the pupils of the neutral face and of the photograph.
    const cv::Vec2f atPupil = visibility.neutralField.at<cv::Vec2f>(200, 194);
    EXPECT_NEAR(atPupil[0], -4.0f, 1e-5);
    EXPECT_NEAR(atPupil[1], 0.0f, 1e-5);
    EXPECT_EQ(visibility.sourceField.at<cv::Vec2f>(200, 194), atPupil);
    // The other eye and the mouth keep the edit motion.
    EXPECT_EQ(visibility.neutralField.at<cv::Vec2f>(200, 322), cv::Vec2f(0.0f, 0.0f));
}

TEST(BuildUhdFeatureVisibility, LaterEyeIsGuidedFromTheEditMotionNotFromAnEarlierEyesFields) {
    // Two overlapping eyes whose edits re-aim the irises towards each other, so that their guided
    // pixels overlap; eye 0 is visited first and rewrites the fields there.
    std::vector<Point2d> photographed = Face();
    source_only_test::PlaceEllipse(photographed, 24, 24, 206.0, 200.0, 20.0, 6.0);
    photographed[198] = {206.0, 200.0};
    std::vector<Point2d> edited = photographed;
    Translate(edited, 197, 1, 4.0, 0.0);
    Translate(edited, 198, 1, -4.0, 0.0);
    const auto run = [&](std::array<float, 3> reliability) {
        Scene scene(photographed, edited);
        scene.reliability = reliability;
        UhdFeatureVisibility visibility;
        EXPECT_TRUE(scene.build(visibility).ok());
        return visibility;
    };
    const UhdFeatureVisibility both = run({-1.0f, -1.0f, -1.0f});
    const UhdFeatureVisibility eye0 = run({-1.0f, 0.0f, -1.0f});  // eye 1 not trusted: no pass
    const UhdFeatureVisibility eye1 = run({0.0f, -1.0f, -1.0f});  // eye 0 not trusted: no pass
    const cv::Vec2f still(0.0f, 0.0f);
    int guidedByEye1 = 0, guidedByBoth = 0;
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const cv::Vec2f fromEye1 = eye1.neutralField.at<cv::Vec2f>(y, x);
            if (fromEye1 == still) continue;
            ++guidedByEye1;
            if (eye0.neutralField.at<cv::Vec2f>(y, x) != still) ++guidedByBoth;
            EXPECT_EQ(both.neutralField.at<cv::Vec2f>(y, x), fromEye1) << x << "," << y;
            EXPECT_EQ(both.sourceField.at<cv::Vec2f>(y, x), eye1.sourceField.at<cv::Vec2f>(y, x)) << x << "," << y;
        }
    }
    EXPECT_GT(guidedByEye1, 0);
    EXPECT_GT(guidedByBoth, 0);
}

TEST(BuildUhdFeatureVisibility, OpenedMouthHandsItsOpeningToTheGeneratedFace) {
    const Scene scene = OpenedMouthScene();
    UhdFeatureVisibility visibility;
    ASSERT_TRUE(scene.build(visibility).ok());
    EXPECT_EQ(visibility.activeFeatureRegions, 1);
    EXPECT_GT(visibility.rejectedFeaturePixels, 0);

    // Inside the new opening the mouth change and the coverage are full: handed over entirely.
    const std::vector<cv::Point2f> opening = Outline(scene.edited, 84, 24);
    const std::vector<cv::Point> inside = PixelsInside(opening, 1.0);
    for (const cv::Point& p : inside) {
        EXPECT_EQ(visibility.generatedShare.at<float>(p), 1.0f) << p;
        EXPECT_EQ(visibility.detailReliability.at<float>(p), 0.0f) << p;
    }
    EXPECT_GT(inside.size(), 200u);

    // Away from the inner lips (photographed and edited) the region pass keeps the reliability of
    // the still motion, 1, so there it is exactly 1 - share, also where the share fades out.
    const std::vector<cv::Point2f> photographed = Outline(scene.source, 84, 24);
    int fading = 0;
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            if (cv::pointPolygonTest(opening, p, true) > -1.0 || cv::pointPolygonTest(photographed, p, true) > -1.0) {
                continue;
            }
            const float share = visibility.generatedShare.at<float>(y, x);
            if (share > 0.0f && share < 1.0f) ++fading;
            EXPECT_FLOAT_EQ(visibility.detailReliability.at<float>(y, x), 1.0f - share) << x << "," << y;
        }
    }
    EXPECT_GT(fading, 0);
}

// Eye 0 (centre (190, 200), 20 x 6 half-axes) as the edit draws it: an ellipse of the same width
// resting on the open eye's lower lid (row 206), of half-height `slitHalfHeight` (6 leaves it open).
std::vector<Point2d> FaceWithEyeZeroClosedTo(double slitHalfHeight) {
    std::vector<Point2d> edited = Face();
    for (int i = 0; i < 24; ++i) {
        const double angle = std::numbers::pi + 2.0 * std::numbers::pi * i / 24.0;
        edited[static_cast<size_t>(i)] = {190.0 + 20.0 * std::cos(angle),
                                          206.0 - slitHalfHeight + slitHalfHeight * std::sin(angle)};
    }
    return edited;
}

struct ClosingEyeCase {
    const char* name;
    double slitHalfHeight;
    bool closes;
};
constexpr ClosingEyeCase kClosingEyeCases[] = {{"eye closes to a slit", 1.5, true}, {"eye stays open", 6.0, false}};

TEST(BuildUhdFeatureVisibility, ALidClosingOverTheEyeTakesNothingFromTheOpenEyeOrItsRim) {
    // Eye 0 (centre (190, 200), 20 x 6 half-axes, top at row 194) closes to a slit of half-height
    // 1.5 on its lower lid; the edit motion stays still, so the lid above the slit samples the open
    // eye and, just above it, the photographed lash line. The lid is handed to the generated face up
    // to 3 pixels outside the open eye (a share of 1 there, dilated by a pixel and blurred), and the
    // skin well above it keeps its detail. An eye the edit leaves open hands nothing over.
    for (const ClosingEyeCase& c : kClosingEyeCases) {
        const std::vector<Point2d> edited = FaceWithEyeZeroClosedTo(c.slitHalfHeight);
        const Scene scene(Face(), edited);
        UhdFeatureVisibility visibility;
        ASSERT_TRUE(scene.build(visibility).ok()) << c.name;
        for (const int y : {191, 192, 193}) {
            const float share = visibility.generatedShare.empty() ? 0.0f : visibility.generatedShare.at<float>(y, 190);
            if (c.closes) {
                EXPECT_GT(share, 0.99f) << c.name << " row " << y;
            } else {
                EXPECT_EQ(share, 0.0f) << c.name << " row " << y;
            }
        }
        EXPECT_EQ(visibility.generatedShare.empty() ? 0.0f : visibility.generatedShare.at<float>(184, 190), 0.0f)
            << c.name;
        EXPECT_EQ(visibility.detailReliability.at<float>(184, 190), 1.0f) << c.name;
    }
}

TEST(BuildUhdFeatureVisibility, SkinBelowAClosingLidWhoseMotionReachesTheOpenEyeIsGenerated) {
    // Eye 0 (centre (190, 200), 20 x 6 half-axes, lower lid at row 206) closes to a slit on its
    // lower lid, and the edit motion carries the skin 2 pixels below the eye's region from the open
    // eye's lower lid: that skin would read the photograph's lash line. It is handed to the
    // generated face as the lid itself is, and keeps its own place in the photograph; with the eye
    // left open nothing changes.
    for (const ClosingEyeCase& c : kClosingEyeCases) {
        const std::vector<Point2d> edited = FaceWithEyeZeroClosedTo(c.slitHalfHeight);
        Scene scene(Face(), edited);
        const cv::Mat mask = RegionMask(scene, 0);
        int below = 206;
        while (below < 511 && mask.at<uint8_t>(below, 190) != 0) ++below;
        const int row = below + 2;
        ASSERT_LT(row, 300) << c.name;
        scene.editToNeutral = ZeroMotion();
        scene.editToNeutral.rowRange(row - 3, row + 4).setTo(cv::Scalar(0.0f, static_cast<float>(206 - row)));
        UhdFeatureVisibility visibility;
        ASSERT_TRUE(scene.build(visibility).ok()) << c.name;
        const float share = visibility.generatedShare.empty() ? 0.0f : visibility.generatedShare.at<float>(row, 190);
        // The motion that pointed into the open eye no longer says where that skin is photographed.
        const cv::Vec2f field = visibility.sourceField.at<cv::Vec2f>(row, 190);
        if (c.closes) {
            EXPECT_GT(share, 0.99f) << c.name;
            EXPECT_LT(std::hypot(field[0], field[1]), 0.1f) << c.name;
        } else {
            EXPECT_EQ(share, 0.0f) << c.name;
            EXPECT_EQ(field[1], static_cast<float>(206 - row)) << c.name;
        }
    }
}

// Eye 0 (centre (190, 200), `halfWidth` each side) with its upper lid `top` and its lower lid
// `bottom` pixels from the centre.
std::vector<Point2d> FaceWithEyeZeroLids(double top, double bottom, double halfWidth = 20.0) {
    std::vector<Point2d> points = Face();
    for (int i = 0; i < 24; ++i) {
        const double t = 2.0 * std::numbers::pi * i / 24.0;
        const double halfHeight = i < 12 ? top : bottom;
        points[static_cast<size_t>(i)] = {190.0 - halfWidth * std::cos(t), 200.0 - halfHeight * std::sin(t)};
    }
    return points;
}

TEST(BuildUhdFeatureVisibility, AnEyeApertureThePhotographDoesNotShareGoesToTheGeneratedFace) {
    // The photographed upper rim lies 1.5 pixels above the neutral one (top at row 192.5 against
    // 194). Row 193, column 190, lies inside the photographed eye. Where the edit only lifts the
    // lower lid, the pixel is outside the edited eye: the photograph's detail there belongs to an
    // aperture the edited face does not draw (shape mismatch |0 - 1| against the photograph), so
    // it goes to the generated face although the neutral draws that row as the edit does. Where
    // the edit raises the upper rim to the photographed one, the row is newly inside the edited eye
    // (mismatch |1 - 0| against the neutral) and goes there as well.
    for (const double editedTop : {6.0, 7.5}) {
        SCOPED_TRACE(editedTop);
        Scene scene(FaceWithEyeZeroLids(7.5, 6.0), FaceWithEyeZeroLids(editedTop, 4.5));
        scene.neutral = Face();
        scene.neutralPicture = FacePicture(scene.neutral);
        UhdFeatureVisibility visibility;
        ASSERT_TRUE(scene.build(visibility).ok());
        ASSERT_EQ(visibility.activeFeatureRegions, 1);
        ASSERT_FALSE(visibility.generatedShare.empty());
        EXPECT_GT(visibility.generatedShare.at<float>(193, 190), 0.5f);
        // The lifted lower lid is the edit's in both: the rows it leaves are handed over.
        EXPECT_GT(visibility.generatedShare.at<float>(205, 190), 0.5f);
    }
}

TEST(BuildUhdFeatureVisibility, UnderGazeThePhotographedApertureIsReadWhereThePhotographedPupilGuides) {
    // Eye 0, 30 wide each side (iris radius R = 0.16 x 60 = 9.6, full guidance within 0.65 R =
    // 6.24 of the edited pupil): the neutral and the edited upper rim at row 192, the photographed
    // one at row 195. The edit re-aims the iris 4 pixels to the right. Pixel (194, 194) sits 6
    // above the edited pupil, inside the edited eye: full guidance reads it at the neutral and the
    // photographed pupil + (0, -6), (190, 194), inside the neutral eye but a pixel above the
    // photographed rim. The neutral agrees there; the photograph does not, so the pixel goes to
    // the generated face. Without the gaze edit no pixel is re-aimed and the region is not
    // active, so nothing is handed.
    struct Case {
        const char* name;
        double gaze;
        bool handed;
    };
    const Case cases[] = {{"the iris re-aimed 4 pixels", 4.0, true}, {"no edit", 0.0, false}};
    for (const Case& c : cases) {
        std::vector<Point2d> edited = FaceWithEyeZeroLids(8.0, 8.0, 30.0);
        Translate(edited, 197, 1, c.gaze, 0.0);
        Scene scene(FaceWithEyeZeroLids(5.0, 8.0, 30.0), edited);
        scene.neutral = FaceWithEyeZeroLids(8.0, 8.0, 30.0);
        scene.neutralPicture = FacePicture(scene.neutral);
        UhdFeatureVisibility visibility;
        ASSERT_TRUE(scene.build(visibility).ok()) << c.name;
        if (!c.handed) {
            EXPECT_EQ(visibility.activeFeatureRegions, 0) << c.name;
            EXPECT_TRUE(visibility.generatedShare.empty() || cv::countNonZero(visibility.generatedShare) == 0)
                << c.name;
            continue;
        }
        ASSERT_EQ(visibility.activeFeatureRegions, 1) << c.name;
        ASSERT_FLOAT_EQ(visibility.regionReliability[0], 1.0f) << c.name;
        const cv::Vec2f field = visibility.sourceField.at<cv::Vec2f>(194, 194);
        EXPECT_NEAR(field[0], -4.0f, 1e-5) << c.name;  // read at (190, 194)
        EXPECT_NEAR(field[1], 0.0f, 1e-5) << c.name;
        ASSERT_FALSE(visibility.generatedShare.empty()) << c.name;
        EXPECT_GT(visibility.generatedShare.at<float>(194, 194), 0.5f) << c.name;
        // Well inside all three apertures, at the pupil: nothing to hand over.
        EXPECT_LT(visibility.generatedShare.at<float>(200, 194), 0.01f) << c.name;
    }
}

TEST(BuildUhdFeatureVisibility, PartlyTrustedRegionFallsBackByItsMissingWeight) {
    struct Case {
        float reliability;
        int fallbackRegions;
    };
    for (const Case c : {Case{0.25f, 1}, Case{1.0f, 0}}) {
        SCOPED_TRACE(c.reliability);
        Scene scene = GazeScene();
        scene.reliability = {c.reliability, -1.0f, -1.0f};
        const cv::Mat envelope = scene.envelope();  // only eye 0 changes
        UhdFeatureVisibility visibility;
        ASSERT_TRUE(scene.build(visibility).ok());
        EXPECT_EQ(visibility.activeFeatureRegions, 1);
        EXPECT_EQ(visibility.fallbackFeatureRegions, c.fallbackRegions);
        EXPECT_FLOAT_EQ(visibility.regionReliability[0], c.reliability);
        EXPECT_EQ(visibility.unreliableSourceRegions, c.reliability < 1.0f ? 1 : 0);
        const cv::Mat expected = envelope * (1.0 - c.reliability);
        EXPECT_LT(cv::norm(visibility.fallback, expected, cv::NORM_INF), 1e-6);
    }
}

TEST(UhdFeatureVisibility, MoveAssignmentMovesImagesAndCopiesCounters) {
    UhdFeatureVisibility from;
    from.neutralField = cv::Mat(4, 4, CV_32FC2, cv::Scalar::all(1.0f));
    from.detailReliability = cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5f));
    from.rejectedFeaturePixels = 12;
    from.regionReliability = {0.5f, 0.25f, 1.0f};
    from.regionGates[1] = UhdShapeGate::Compatibility;
    const uchar* field = from.neutralField.data;
    const uchar* reliability = from.detailReliability.data;
    UhdFeatureVisibility to = Sentinel();
    to = std::move(from);
    EXPECT_EQ(to.neutralField.data, field);
    EXPECT_EQ(to.detailReliability.data, reliability);
    EXPECT_TRUE(to.generatedShare.empty());
    EXPECT_TRUE(from.neutralField.empty());  // NOLINT(bugprone-use-after-move): moved images are gone
    EXPECT_EQ(to.rejectedFeaturePixels, 12);
    EXPECT_EQ(to.activeFeatureRegions, 0);
    EXPECT_EQ(from.rejectedFeaturePixels, 12);  // NOLINT(bugprone-use-after-move): counters are copied
    EXPECT_EQ(to.regionReliability, (std::array<float, 3>{0.5f, 0.25f, 1.0f}));
    EXPECT_EQ(to.regionGates[1], UhdShapeGate::Compatibility);
}

TEST(BuildUhdFeatureVisibility, EveryCancellationPointLeavesTheRecordUntouched) {
    // Gaze and an opened mouth: the three features, both passes and the final check.
    std::vector<Point2d> edited = Face(120.0, 16.0, 48.0);
    Translate(edited, 197, 1, 4.0, 0.0);
    const Scene scene(Face(120.0, 2.0, 48.0), edited);
    int total = 0;
    UhdFeatureVisibility full;
    ASSERT_TRUE(scene
                    .build(full,
                           [&] {
                               ++total;
                               return false;
                           })
                    .ok());
    ASSERT_EQ(full.activeFeatureRegions, 2);
    ASSERT_GT(total, 16);  // at least the 16 blocks of the reliability pass
    for (const bool throwing : {false, true}) {
        std::vector<int> stops;
        for (int stop = 1; stop <= total; ++stop) stops.push_back(stop);
        if (throwing) stops = {1, total / 2, total};
        for (const int stop : stops) {
            SCOPED_TRACE(testing::Message()
                         << "stop at call " << stop << " of " << total << (throwing ? " (throws)" : ""));
            int calls = 0;
            UhdFeatureVisibility record = Sentinel();
            const Status status = scene.build(record, [&]() -> bool {
                if (++calls < stop) return false;
                if (throwing) throw std::runtime_error("stop");
                return true;
            });
            EXPECT_EQ(status.code, StatusCode::Cancelled);
            EXPECT_EQ(status.message, "UHD feature visibility cancelled.");
            ExpectSentinel(record);
        }
    }
}

}  // namespace
}  // namespace velmora
