#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detail/MouthFieldRepairInternal.h"
#include "detail/internal/SourceOnlyWarp.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using feature_geometry::ApertureCoverage;
using feature_geometry::BoundedSamplingMap;
using feature_geometry::CellJacobian;
using feature_geometry::CellJacobianAt;
using feature_geometry::JawLineDistance;
using feature_geometry::LipReadOntoSkin;
using feature_geometry::MouthOpening;
using feature_geometry::OutlineCrossing;
using feature_geometry::PlateReadOnPlate;
using feature_geometry::PoseField;
using feature_geometry::Region;
using source_only_test::Face;
using source_only_test::Geometry;
using source_only_test::Outline;
using source_only_test::PixelsInside;
using source_only_test::PlaceEllipse;
using source_only_test::Translate;

constexpr int kGrid = 512;
constexpr const char* kCancelled = "UHD feature visibility cancelled.";
constexpr const char* kInvalid = "Invalid UHD feature geometry or field.";

cv::Mat ZeroField() { return cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f)); }

template <typename Offset>
cv::Mat FieldOf(Offset offset) {
    cv::Mat field(kGrid, kGrid, CV_32FC2);
    for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
            const cv::Vec2d v = offset(x, y);
            field.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(v[0]), static_cast<float>(v[1]));
        }
    }
    return field;
}

cv::Vec2f Sample(const cv::Mat& field, double x, double y) {
    return uhd_reprojection::Bilinear<2>(field, static_cast<float>(x), static_cast<float>(y));
}

// Every output of one call, pre-filled so that a release on entry shows.
struct WarpRun {
    cv::Mat warp = cv::Mat(2, 2, CV_32FC2, cv::Scalar::all(9.0f));
    cv::Mat trust = cv::Mat(2, 2, CV_32FC1, cv::Scalar(9.0f));
    cv::Mat weight = cv::Mat(2, 2, CV_32FC1, cv::Scalar(9.0f));
    cv::Mat delta = cv::Mat(2, 2, CV_32FC1, cv::Scalar(9.0f));
    cv::Mat mask = cv::Mat(2, 2, CV_32FC1, cv::Scalar(9.0f));
    cv::Mat uncrossed = cv::Mat(2, 2, CV_32FC1, cv::Scalar(9.0f));
    UhdSourceOnlyWarpDiagnostics diagnostics;
    Status status;

    WarpRun(const UhdFeatureGeometry& geometry, UhdFeaturePixelPolicy policy, const cv::Mat* field, double scale = 2.5,
            const CancelCallback& cancel = {}, bool holdStillMouth = false) {
        status = BuildUhdSourceOnlyWarp(geometry, policy, warp, trust, cancel, &diagnostics, field, &weight, scale,
                                        &delta, &mask, holdStillMouth, &uncrossed);
    }
    bool allReleased() const {
        return warp.empty() && trust.empty() && weight.empty() && delta.empty() && mask.empty() && uncrossed.empty();
    }
};

UhdFeaturePixelPolicy Policy(int mouth, int eyes) { return {mouth, eyes, false}; }

std::array<int32_t, 2> Outcomes(UhdSourceOnlyEyeOutcome a, UhdSourceOnlyEyeOutcome b) {
    return {static_cast<int32_t>(a), static_cast<int32_t>(b)};
}

// The photographed face, its neutral generation (identical) and an edit that moves eye 0 (with its
// pupil) by (dx, dy).
struct EyeScene {
    std::vector<Point2d> source = Face();
    std::vector<Point2d> neutral = Face();
    std::vector<Point2d> edited = Face();
    EyeScene(double dx, double dy) {
        Translate(edited, 0, 24, dx, dy);
        Translate(edited, 197, 1, dx, dy);
    }
    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
};

TEST(CellJacobian, DeterminantsAndEdgeLengthsOfAffineCells) {
    struct Case {
        const char* name;
        cv::Matx22d a;  // offset = a (x, y)
    };
    const Case cases[] = {
        {"identity", {0, 0, 0, 0}}, {"scale", {1.0, 0, 0, 0.5}}, {"shear", {0, 0.75, 0, 0}}, {"fold", {-1.5, 0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat field(4, 4, CV_32FC2);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                field.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(c.a(0, 0) * x + c.a(0, 1) * y),
                                                      static_cast<float>(c.a(1, 0) * x + c.a(1, 1) * y));
            }
        }
        // J = I + a for an affine offset: the same at every corner.
        const double j11 = 1 + c.a(0, 0), j12 = c.a(0, 1), j21 = c.a(1, 0), j22 = 1 + c.a(1, 1);
        const CellJacobian jacobian = CellJacobianAt(field, 1, 1);
        for (const double det : jacobian.determinants) EXPECT_NEAR(det, j11 * j22 - j12 * j21, 1e-9);
        EXPECT_NEAR(jacobian.edgeLengths[0], std::hypot(j11, j21), 1e-9);
        EXPECT_NEAR(jacobian.edgeLengths[1], std::hypot(j11, j21), 1e-9);
        EXPECT_NEAR(jacobian.edgeLengths[2], std::hypot(j12, j22), 1e-9);
        EXPECT_NEAR(jacobian.edgeLengths[3], std::hypot(j12, j22), 1e-9);
    }
    // One moved corner changes only the determinants of the corners whose edges it ends.
    cv::Mat field(2, 2, CV_32FC2, cv::Scalar::all(0.0f));
    field.at<cv::Vec2f>(1, 1) = cv::Vec2f(0.5f, 0.0f);
    const CellJacobian bent = CellJacobianAt(field, 0, 0);
    EXPECT_DOUBLE_EQ(bent.determinants[0], 1.0);
    EXPECT_DOUBLE_EQ(bent.determinants[1], 1.0);  // top and right edges: right moves along x only
    EXPECT_DOUBLE_EQ(bent.determinants[2], 1.5);  // bottom edge stretched to 1.5
    EXPECT_DOUBLE_EQ(bent.determinants[3], 1.5);
    EXPECT_DOUBLE_EQ(bent.edgeLengths[1], 1.5);
    EXPECT_DOUBLE_EQ(bent.edgeLengths[3], std::hypot(0.5, 1.0));
    // An empty field is the identity.
    EXPECT_EQ(CellJacobianAt(cv::Mat(), 3, 3).determinants[2], 1.0);
}

// A jaw line open at the top: (0, 0) to (10, 0) to (10, 10), closed by the chord back to (0, 0).
TEST(JawLineDistance, SignedDistanceToTheLineAndNoneWhereTheChordIsNearer) {
    const std::vector<cv::Point2f> line = {{0.0f, 0.0f}, {10.0f, 0.0f}, {10.0f, 10.0f}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y, expected;  // not a number: the chord is nearer
    };
    const Case cases[] = {
        {5.0, 2.0, 2.0},    // inside, 2 from the first side, 3 / sqrt(2) from the chord
        {5.0, -3.0, -3.0},  // outside the first side
        {13.0, 5.0, -3.0},  // outside the second side
        {4.0, 3.5, nan},    // inside, but half a pixel from the chord
    };
    for (const Case& c : cases) {
        const double d = JawLineDistance(line, c.x, c.y);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(d)) << c.x << ", " << c.y << ": " << d;
        } else {
            EXPECT_NEAR(d, c.expected, 1e-6) << c.x << ", " << c.y;
        }
    }
    EXPECT_TRUE(std::isnan(JawLineDistance({{0.0f, 0.0f}, {1.0f, 0.0f}}, 0.5, 0.5)));
}

// A share the hand-overs read from a pixel's distance (`there`) and its read's (`read`), case by
// case; the ramps are 3t^2 - 2t^3.
struct ShareCase {
    const char* name;
    double there, read, expected;
};
constexpr double kNoLine = std::numeric_limits<double>::quiet_NaN();
double Ramp(double t) { return t * t * (3.0 - 2.0 * t); }
void ExpectShares(double (*share)(double, double), std::initializer_list<ShareCase> cases) {
    for (const ShareCase& c : cases) EXPECT_NEAR(share(c.there, c.read), c.expected, 1e-9) << c.name;
}

// The share handed over from the pixel's depth inside the edited outline (`there`) and its read's
// inside the photographed one (`read`).
TEST(OutlineCrossing, HandsReadsThatCrossTheOutlineByMoreThanAPixel) {
    ExpectShares(OutlineCrossing,
                 {
                     {"as deep on the same side", 2.0, 2.0, 0.0},
                     {"a pixel deeper, within the landmarks' accuracy", 2.0, 3.0, 0.0},
                     {"plate onto the face", 2.0, -1.0, 1.0},
                     {"the face's edge onto the plate", -4.0, -0.5, Ramp(2.5 / 3.0)},
                     {"half-way into the ramp, on the edge", -1.5, 0.0, Ramp(0.5)},
                     {"a read still inside, 4 pixels shallower", 5.0, 1.0, 1.0 - Ramp(1.0 / 3.0)},
                     {"deep inside, away from the outline", 20.0, -5.0, 0.0},
                     {"past the edited outline's ends, a read of the plate", kNoLine, -1.5, Ramp(0.5)},
                     {"past the edited outline's ends, far from the photographed one", kNoLine, -20.0, 0.0},
                     {"past the photographed outline's ends, a pixel on the plate", -2.0, kNoLine, 1.0},
                     {"past the photographed outline's ends, a pixel on the face", 3.0, kNoLine, 0.0},
                     {"nowhere near either outline", kNoLine, kNoLine, 0.0},
                 });
}

// The share of the plate the mouth's support reads as plate, from the pixel's depth inside the
// edited outline (`there`) and its read's inside the photographed one (`read`), ramping from one
// pixel outside both to two.
TEST(PlateReadOnPlate, HandsOverThePlateReadWhereItLies) {
    ExpectShares(PlateReadOnPlate, {
                                       {"the plate well beyond both outlines", -6.0, -6.5, 1.0},
                                       {"two pixels out, read as far", -2.0, -2.0, 1.0},
                                       {"half-way along the ramp", -1.5, -4.0, Ramp(0.5)},
                                       {"the read half-way along it", -5.0, -1.25, Ramp(0.25)},
                                       {"within the landmarks' pixel of the edge", -0.8, -3.0, 0.0},
                                       {"the plate reading the face", -3.0, 1.0, 0.0},
                                       {"the face reading the plate", 2.0, -3.0, 0.0},
                                       {"the face", 4.0, 4.0, 0.0},
                                       {"no edited outline there", kNoLine, -3.0, 0.0},
                                       {"no photographed outline at the read", -3.0, kNoLine, 0.0},
                                   });
}

// The share handed over from the pixel's depth inside the edited lips (`there`) and its read's
// inside the photographed ones (`read`).
TEST(LipReadOntoSkin, HandsSkinThatReadsThePhotographedLips) {
    ExpectShares(LipReadOntoSkin, {
                                      {"a lip pixel reading the lips", 1.0, 3.0, 0.0},
                                      {"on the edited outline", 0.0, 2.0, 0.0},
                                      {"skin 8 pixels out reading a pixel deep into the lips", -8.0, 1.0, 1.0},
                                      {"skin squeezed along the outline, read as far out", -1.0, -1.0, 0.0},
                                      {"just outside, read just inside: the landmarks' scatter", -0.5, 0.5, 0.0},
                                      {"half-way into the miss ramp", -1.0, 0.5, Ramp(0.5)},
                                      {"a read on the landmarks' miss beyond the lips", -8.0, -1.0, 1.0},
                                      {"a read half-way out of the lips' colour", -8.0, -1.5, Ramp(0.5)},
                                      {"a read beyond the lips' colour", -8.0, -2.5, 0.0},
                                      {"both ramps at three quarters", -3.0, -1.25, Ramp(0.75) * Ramp(0.75)},
                                      {"no photographed outline", -8.0, kNoLine, 0.0},
                                      {"no edited outline", kNoLine, 1.0, 0.0},
                                  });
}

TEST(PoseField, HoldsTheAffineDisplacementEverywhere) {
    const cv::Matx23d pose(0.01, -0.02, 3.0, 0.005, 0.03, -1.5);
    const cv::Mat field = PoseField(pose);
    ASSERT_EQ(field.size(), cv::Size(kGrid, kGrid));
    ASSERT_EQ(field.type(), CV_32FC2);
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(511, 0), cv::Point(100, 400), cv::Point(511, 511)}) {
        const cv::Vec2f v = field.at<cv::Vec2f>(p);
        EXPECT_NEAR(v[0], 0.01 * p.x - 0.02 * p.y + 3.0, 1e-4);
        EXPECT_NEAR(v[1], 0.005 * p.x + 0.03 * p.y - 1.5, 1e-4);
    }
}

TEST(MouthOpening, MeasuresTheOpeningAddedBeyondThePhotograph) {
    const auto smooth = [](double t) {
        t = std::clamp(t, 0.0, 1.0);
        return t * t * (3 - 2 * t);
    };
    struct Case {
        float source, transported;
        bool weighted, usable;
    };
    const Case cases[] = {{2, 12, true, true},  {2, 3, true, true},   {4, 8, true, true}, {5, 6, true, true},
                          {2, 12, false, true}, {2, 12, true, false}, {10, 4, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.transported);
        Region region;
        region.weighted = c.weighted;
        region.source.usable = true;
        region.transported.usable = c.usable;
        region.source.opening = c.source;
        region.transported.opening = c.transported;
        const double d = c.transported - c.source;
        const double relative = c.weighted && c.usable ? smooth((d / std::max(1.0f, c.transported) - 0.3) / 0.3) : 0.0;
        const double combined = c.weighted && c.usable ? relative * smooth(d - 1) : 0.0;
        const auto opening = MouthOpening(region);
        EXPECT_NEAR(opening.relative, relative, 1e-6);
        EXPECT_NEAR(opening.combined, combined, 1e-6);
    }
}

TEST(ApertureCoverage, RampsOverThreeQuartersOfAPixelAroundThePolygon) {
    const std::vector<cv::Point2f> square{{100, 100}, {140, 100}, {140, 130}, {100, 130}};
    const cv::Mat coverage = ApertureCoverage(square);
    ASSERT_EQ(coverage.type(), CV_32FC1);
    const auto s = [](double t) {
        t = std::clamp(t, 0.0, 1.0);
        return t * t * (3 - 2 * t);
    };
    // Pixel (x, 115) lies at signed distance x - 100 from the left edge.
    struct Case {
        int x, y;
        double distance;
    };
    const Case cases[] = {{120, 115, 15}, {101, 115, 1}, {100, 115, 0}, {99, 115, -1}, {98, 115, -2}, {120, 131, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_NEAR(coverage.at<float>(c.y, c.x), s((c.distance + 0.75) / 1.5), 1e-6);
    }
    EXPECT_EQ(coverage.at<float>(115, 97), 0.0f);  // beyond the box grown by 2
    EXPECT_EQ(cv::countNonZero(ApertureCoverage({{1, 1}, {5, 5}})), 0);
    EXPECT_EQ(
        cv::countNonZero(ApertureCoverage({{100, 100}, {std::numeric_limits<float>::quiet_NaN(), 100}, {100, 130}})),
        0);
}

TEST(BoundedSamplingMap, RejectsFoldsSqueezesStretchesAndFarOffsets) {
    // Scalings about (256, 256): offset = (sx - 1, sy - 1) * (p - 256).
    const auto scaled = [](double sx, double sy) {
        cv::Mat field(kGrid, kGrid, CV_32FC2);
        for (int y = 0; y < kGrid; ++y) {
            for (int x = 0; x < kGrid; ++x) {
                field.at<cv::Vec2f>(y, x) =
                    cv::Vec2f(static_cast<float>((sx - 1) * (x - 256)), static_cast<float>((sy - 1) * (y - 256)));
            }
        }
        return field;
    };
    cv::Mat weight(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    weight(cv::Rect(250, 250, 10, 10)).setTo(1.0f);
    const cv::Rect rect(0, 0, kGrid, kGrid);
    struct Case {
        const char* name;
        double sx, sy;
        bool accepted;
    };
    const Case cases[] = {
        {"identity", 1, 1, true},         {"expands 3.99", 1.995, 2.0, true}, {"expands 4.01", 2.0025, 2.0025, false},
        {"squeezes 0.21", 0.21, 1, true}, {"squeezes 0.19", 0.19, 1, false},  {"steps 2.4", 2.4, 1, true},
        {"steps 2.6", 2.6, 1, false},     {"mirrors", -1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BoundedSamplingMap(scaled(c.sx, c.sy), weight, rect, 64.0, nullptr), c.accepted);
    }
    // Cells without weight are not inspected, but any non-finite value rejects the field.
    cv::Mat far = scaled(0.19, 1);
    far(cv::Rect(240, 240, 30, 30)).setTo(cv::Scalar::all(0.0f));
    EXPECT_TRUE(BoundedSamplingMap(far, weight, rect, 64.0, nullptr));
    far.at<cv::Vec2f>(10, 10)[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(BoundedSamplingMap(far, weight, rect, 64.0, nullptr));
    // Outside the rectangle nothing is inspected.
    EXPECT_TRUE(BoundedSamplingMap(scaled(0.19, 1), weight, cv::Rect(0, 0, 100, 100), 64.0, nullptr));

    // The offset limit is measured from the reference when one is given.
    const cv::Mat shifted(kGrid, kGrid, CV_32FC2, cv::Scalar(10.0f, 0.0f));
    const cv::Mat nearby(kGrid, kGrid, CV_32FC2, cv::Scalar(9.5f, 0.5f));
    EXPECT_FALSE(BoundedSamplingMap(shifted, weight, rect, 9.0, nullptr));
    EXPECT_TRUE(BoundedSamplingMap(shifted, weight, rect, 10.0, nullptr));
    EXPECT_TRUE(BoundedSamplingMap(shifted, weight, rect, 0.75, &nearby));
    EXPECT_FALSE(BoundedSamplingMap(shifted, weight, rect, 0.7, &nearby));
}

// The edit motion of a feature moved by (dx, dy): the offset (-dx, -dy) back to the neutral pose
// around (cx, cy), fading out smoothly over the face.
cv::Mat FeatureMotion(double cx, double cy, double dx, double dy) {
    return FieldOf([=](int x, int y) {
        const double g = std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2.0 * 40.0 * 40.0));
        return cv::Vec2d(-dx * g, -dy * g);
    });
}

bool AllZero(const cv::Mat& map) { return cv::countNonZero(map.reshape(1)) == 0; }

double LargestDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(BuildUhdSourceOnlyWarp, RejectsInvalidScalesPoliciesAndFields) {
    const std::vector<Point2d> face = Face();
    const UhdFeatureGeometry geometry = Geometry(face, face, face);
    const cv::Mat zero = ZeroField();
    const cv::Mat narrow(kGrid, kGrid - 1, CV_32FC2, cv::Scalar::all(0.0f));
    const cv::Mat oneChannel(kGrid, kGrid, CV_32FC1, cv::Scalar(0.0f));
    cv::Mat withNan = ZeroField();
    withNan.at<cv::Vec2f>(300, 20)[0] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        UhdFeaturePixelPolicy policy;
        const cv::Mat* field;
        double scale;
        bool ok;
        bool diagnosticsKept;  // the caller's record survives an invalid scale
    };
    const Case cases[] = {
        {"scale 0.5", Policy(2, 0), &zero, 0.5, true, false},
        {"scale 8", Policy(2, 0), &zero, 8.0, true, false},
        {"scale 0.4999", Policy(2, 0), &zero, 0.4999, false, true},
        {"scale 8.0001", Policy(2, 0), &zero, 8.0001, false, true},
        {"scale NaN", Policy(2, 0), &zero, std::nan(""), false, true},
        {"eyes 2", Policy(2, 2), &zero, 2.5, false, false},
        {"mouth 3", Policy(3, 0), &zero, 2.5, false, false},
        {"mouth -1", Policy(-1, 0), &zero, 2.5, false, false},
        {"512 x 511 field", Policy(2, 0), &narrow, 2.5, false, false},
        {"one-channel field", Policy(2, 0), &oneChannel, 2.5, false, false},
        {"field with NaN", Policy(2, 0), &withNan, 2.5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat warp(2, 2, CV_32FC2), trust(2, 2, CV_32FC1), weight(2, 2, CV_32FC1);
        cv::Mat delta(2, 2, CV_32FC1), mask(2, 2, CV_32FC1);
        UhdSourceOnlyWarpDiagnostics diagnostics;
        diagnostics.selectedFeatures = 42;
        diagnostics.automaticMouthDistortion = 7.0f;
        const Status status = BuildUhdSourceOnlyWarp(geometry, c.policy, warp, trust, {}, &diagnostics, c.field,
                                                     &weight, c.scale, &delta, &mask);
        if (c.ok) {
            EXPECT_TRUE(status.ok()) << status.message;
            continue;
        }
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, kInvalid);
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        EXPECT_TRUE(warp.empty() && trust.empty() && weight.empty() && delta.empty() && mask.empty());
        EXPECT_EQ(diagnostics.selectedFeatures, c.diagnosticsKept ? 42 : 0);
        EXPECT_EQ(diagnostics.automaticMouthDistortion, c.diagnosticsKept ? 7.0f : 1.0f);
    }
}

TEST(BuildUhdSourceOnlyWarp, PolicyWithoutSourceOnlyFeaturesReturnsTheField) {
    const std::vector<Point2d> face = Face();
    const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(1.5f, -2.0f));
    WarpRun run(Geometry(face, face, face), Policy(2, 0), &field);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(LargestDifference(run.warp, field), 0.0);
    EXPECT_EQ(run.trust.size(), cv::Size(kGrid, kGrid));
    EXPECT_TRUE(AllZero(run.trust));
    EXPECT_EQ(run.weight.size(), cv::Size(kGrid, kGrid));
    EXPECT_TRUE(AllZero(run.weight));
    EXPECT_TRUE(run.delta.empty());
    EXPECT_TRUE(run.mask.empty());
    EXPECT_EQ(run.diagnostics.selectedFeatures, 0);
    EXPECT_EQ(run.diagnostics.guidedRegions, 0);
    EXPECT_EQ(run.diagnostics.automaticMouthFallback, 0);
    EXPECT_EQ(run.diagnostics.regionWeight, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
}

TEST(BuildUhdSourceOnlyWarp, NullFieldIsTheZeroField) {
    const EyeScene scene(0.5, 0.0);
    const cv::Mat zero = ZeroField();
    const WarpRun withZero(scene.geometry(), Policy(2, 1), &zero);
    const WarpRun withNull(scene.geometry(), Policy(2, 1), nullptr);
    ASSERT_TRUE(withZero.status.ok());
    ASSERT_TRUE(withNull.status.ok());
    EXPECT_EQ(LargestDifference(withZero.warp, withNull.warp), 0.0);
    EXPECT_EQ(LargestDifference(withZero.trust, withNull.trust), 0.0);
    EXPECT_EQ(withZero.diagnostics.guidedRegions, withNull.diagnostics.guidedRegions);
    EXPECT_EQ(withZero.diagnostics.boundaryCarriedRegions, withNull.diagnostics.boundaryCarriedRegions);
}

TEST(BuildUhdSourceOnlyWarp, CarriesAMovedEyeIntoItsEditedPose) {
    const EyeScene scene(3.0, 2.0);
    UhdFeatureGeometry geometry = scene.geometry();
    geometry.sourceReliability = {-1.0f, 0.0f, -1.0f};  // the other eye is not trusted at all
    const cv::Mat motion = FeatureMotion(190.0, 200.0, 3.0, 2.0);
    const WarpRun run(geometry, Policy(2, 1), &motion);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    const UhdSourceOnlyWarpDiagnostics& d = run.diagnostics;
    EXPECT_EQ(d.selectedFeatures, 2);
    EXPECT_EQ(d.guidedRegions, 1);
    EXPECT_EQ(d.rejectedRegions, 1);
    EXPECT_EQ(d.boundaryCarriedRegions, 0);  // the untrusted eye is not carried either
    EXPECT_EQ(d.automaticMouthFallback, 0);
    EXPECT_EQ(d.unreliableSourceRegions, 0);
    EXPECT_EQ(d.regionWeight, (std::array<float, 3>{1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(d.eyeOutcome, Outcomes(UhdSourceOnlyEyeOutcome::Carried, UhdSourceOnlyEyeOutcome::NotWeighted));

    // The transported contour samples the photographed contour.
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const Point2d& photographed = scene.source[static_cast<size_t>(i)];
        const double cx = photographed.x + 3.0, cy = photographed.y + 2.0;
        const cv::Vec2f offset = Sample(run.warp, cx, cy);
        EXPECT_LT(std::hypot(cx + offset[0] - photographed.x, cy + offset[1] - photographed.y), 1.0);
    }
    // Trusted and weighted inside the moved eye; away from the eyes the motion is kept untrusted.
    const std::vector<cv::Point> inside = PixelsInside(Outline(scene.edited, 0, 24), 1.0);
    for (const cv::Point& p : inside) {
        EXPECT_GT(run.trust.at<float>(p), 0.0f) << p;
        EXPECT_FLOAT_EQ(run.weight.at<float>(p), 1.0f) << p;
    }
    EXPECT_GT(inside.size(), 100u);
    EXPECT_EQ(run.warp.at<cv::Vec2f>(400, 100), motion.at<cv::Vec2f>(400, 100));
    EXPECT_EQ(run.trust.at<float>(400, 100), 0.0f);
    EXPECT_TRUE(run.delta.empty());
    EXPECT_TRUE(run.mask.empty());
}

// The edit lowers eye 0 by 4 pixels. Over its lid the motion around it is undecided: on rows where
// the eye's support fades out, above the outlines, it shears 6 pixels sideways from row to row
// (flat skin over a falling lid matches anywhere). The relaxation follows that motion there, so
// the eye's field breaks the bounds on those rows although its own fit is sound: the eye is still
// carried, and the sheared skin goes to the generated face.
TEST(BuildUhdSourceOnlyWarp, AFoldInTheMotionAroundAnEyeGoesToTheGeneratedFaceNotTheEye) {
    const EyeScene scene(0.0, 4.0);
    UhdFeatureGeometry geometry = scene.geometry();
    geometry.sourceReliability = {-1.0f, 0.0f, -1.0f};  // eye 0 alone
    const cv::Mat motion = FeatureMotion(190.0, 200.0, 0.0, 4.0);
    const WarpRun smooth(geometry, Policy(2, 1), &motion);
    ASSERT_TRUE(smooth.status.ok()) << smooth.status.message;
    ASSERT_EQ(smooth.diagnostics.guidedRegions, 1);
    // The rows above the photographed eye (its top at y 194) where the support fades out.
    std::vector<int> fading;
    for (int y = 150; y < 194; ++y) {
        const float w = smooth.weight.at<float>(y, 190);
        if (w > 0.0f && w < 0.6f) fading.push_back(y);
    }
    ASSERT_GE(fading.size(), 2u);
    cv::Mat sheared = motion.clone();
    for (const int y : fading) {
        for (int x = 160; x <= 220; ++x) sheared.at<cv::Vec2f>(y, x)[0] += (y % 2 == 0) ? 3.0f : -3.0f;
    }

    const WarpRun run(geometry, Policy(2, 1), &sheared);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_EQ(run.diagnostics.guidedRegions, 1);
    EXPECT_EQ(run.diagnostics.boundaryCarriedRegions, 0);
    EXPECT_EQ(run.diagnostics.eyeOutcome,
              Outcomes(UhdSourceOnlyEyeOutcome::Carried, UhdSourceOnlyEyeOutcome::NotWeighted));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const Point2d& photographed = scene.source[static_cast<size_t>(i)];
        const cv::Vec2f offset = Sample(run.warp, photographed.x, photographed.y + 4.0);
        EXPECT_LT(std::hypot(offset[0], photographed.y + 4.0 + offset[1] - photographed.y), 1.0);
    }
    ASSERT_FALSE(run.mask.empty());
    ASSERT_FALSE(run.delta.empty());
    for (const int y : fading) {
        SCOPED_TRACE(y);
        EXPECT_GE(run.mask.at<float>(y, 190), 0.999f);
        EXPECT_EQ(run.weight.at<float>(y, 190), 0.0f);
    }
    // The eye itself keeps its photograph.
    for (const cv::Point& p : PixelsInside(Outline(scene.edited, 0, 24), 1.0)) {
        EXPECT_EQ(run.mask.at<float>(p), 0.0f) << p;
        EXPECT_GT(run.trust.at<float>(p), 0.0f) << p;
    }
}

TEST(BuildUhdSourceOnlyWarp, UntrustedAutomaticMouthFallsBack) {
    const std::vector<Point2d> face = Face();
    UhdFeatureGeometry geometry = Geometry(face, face, face);
    geometry.sourceReliability = {-1.0f, -1.0f, 0.0f};
    const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(0.25f, 0.5f));
    const WarpRun run(geometry, Policy(0, 0), &field);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_EQ(run.diagnostics.selectedFeatures, 1);
    EXPECT_EQ(run.diagnostics.guidedRegions, 0);
    EXPECT_EQ(run.diagnostics.rejectedRegions, 1);
    EXPECT_EQ(run.diagnostics.automaticMouthFallback, 1);
    EXPECT_EQ(run.diagnostics.regionWeight[2], 0.0f);
    EXPECT_EQ(LargestDifference(run.warp, field), 0.0);
    EXPECT_TRUE(run.mask.empty());
}

// The jaw 30 pixels below a mouth 120 wide: the automatic mouth's wide support reaches past it. The
// plate below the jaw is no part of the face, and the photographed mouth carried into a raised
// pose must not carry it along: from 6 pixels below the jaw (the contour's own 3 and a 3-pixel
// fade) the mouth has no weight, and the pass's mouth, which carries the photograph into the
// picture, none from 2 pixels below it (the outline's landmarks lie on its edge within a pixel;
// spread over 3 more), so the detail reads the plate in place, for a mouth raised in place and for
// one whose transported jaw rises with it. Above the jaw the mouth keeps its weight. The start's
// mouth, which the flow refines, keeps the contour's 3 pixels below the jaw.
TEST(BuildUhdSourceOnlyWarp, AnAutomaticMouthLeavesThePlateBelowTheJawAlone) {
    for (const bool jawRises : {false, true}) {
        SCOPED_TRACE(jawRises ? "the jaw rises with the mouth" : "the jaw stays");
        std::vector<Point2d> source = Face();
        source_only_test::PlaceContourBox(source, 100.0, 80.0, 412.0, 380.0);
        std::vector<Point2d> edited = source;
        Translate(edited, 48, 60, 0.0, -3.0);
        if (jawRises) Translate(edited, 108, 37, 0.0, -3.0);
        const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(0.25f, -0.5f));
        const UhdFeatureGeometry geometry = Geometry(source, source, edited);
        const WarpRun pass(geometry, Policy(0, 0), &field, 2.5, {}, true);
        ASSERT_TRUE(pass.status.ok()) << pass.status.message;
        ASSERT_EQ(pass.diagnostics.guidedRegions, 1);
        ASSERT_EQ(pass.diagnostics.automaticMouthFallback, 0);
        // The mouth is carried up: its middle reads the photograph 3 pixels lower.
        EXPECT_NEAR(Sample(pass.warp, 256.0, 340.0)[1], 3.0f, 0.5f);
        const cv::Rect below(0, 382, kGrid, kGrid - 382);
        double weight = 0.0;
        cv::minMaxLoc(pass.weight(below), nullptr, &weight);
        EXPECT_EQ(weight, 0.0);
        EXPECT_NEAR(pass.weight.at<float>(368, 256), 1.0f, 1e-4f);

        const WarpRun start(geometry, Policy(0, 0), &field);
        ASSERT_TRUE(start.status.ok()) << start.status.message;
        EXPECT_GT(start.weight.at<float>(383, 256), 0.0f);
        cv::minMaxLoc(start.weight(cv::Rect(0, 386, kGrid, kGrid - 386)), nullptr, &weight);
        EXPECT_EQ(weight, 0.0);
    }
}

// A turned head moves an eye less than the face around it: here the face moves 14 pixels down and
// eye 0 stays. The automatic mouth's cheek field follows the face below the eye, so pixels just
// below the eye's narrow support read 14 pixels up, on the photographed eye: pasted, its lower lid
// and white would show on the cheek. Wherever the mouth keeps weight its read lies beyond the
// photographed eye's narrow support (3.2 pixels, 0.08 of its width), and the mouth hands the pixels
// that read the eye itself over whole (its generated delta), though not as pixels the photograph
// cannot show (its generated mask, which the detail and the mouth's start take).
TEST(BuildUhdSourceOnlyWarp, AnAutomaticMouthReadsNoPhotographedEye) {
    const std::vector<Point2d> source = Face();
    std::vector<Point2d> edited = source;
    Translate(edited, 24, kLandmarkCount - 24, 0.0, 14.0);
    edited[197] = source[197];
    const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, -14.0f));
    const WarpRun run(Geometry(source, source, edited), Policy(0, 0), &field);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    ASSERT_EQ(run.diagnostics.guidedRegions, 1);
    const std::vector<cv::Point2f> photographedEye = Outline(source, 0, 24);
    const double pad = 0.08 * 40.0;
    int weightedOnTheEye = 0, onTheEye = 0;
    for (int y = 150; y < 280; ++y) {
        for (int x = 140; x < 280; ++x) {
            const cv::Vec2f d = run.warp.at<cv::Vec2f>(y, x);
            const double inside = cv::pointPolygonTest(
                photographedEye, cv::Point2f(static_cast<float>(x) + d[0], static_cast<float>(y) + d[1]), true);
            if (run.weight.at<float>(y, x) > 0.0f && !(inside < -pad)) ++weightedOnTheEye;
            if (inside >= 0.0 && run.weight.at<float>(y, x) == 0.0f && !run.delta.empty()) {
                // Handed over, but nothing says the photograph cannot show the pixel.
                if (run.delta.at<float>(y, x) >= 0.999f && run.mask.at<float>(y, x) == 0.0f) ++onTheEye;
            }
        }
    }
    EXPECT_EQ(weightedOnTheEye, 0);
    EXPECT_GT(onTheEye, 0);
}

// Mouth Pixels Warp Source Only: a mouth 120 wide whose support reaches 30 pixels past the jaw
// below it. The edit raises the mouth and the jaw by 3 pixels; the mouth's field carries the pixels
// between the two jaws from the photographed skin onto the edit's plate, so those go to the
// generated face as the automatic mouth's do, and the mouth keeps its weight above the jaw.
TEST(BuildUhdSourceOnlyWarp, AWarpedMouthHandsOverWhatItCarriesAcrossTheJaw) {
    std::vector<Point2d> source = Face();
    source_only_test::PlaceContourBox(source, 100.0, 80.0, 412.0, 380.0);
    std::vector<Point2d> edited = source;
    Translate(edited, 48, 60, 0.0, -3.0);
    Translate(edited, 108, 37, 0.0, -3.0);
    const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(0.25f, -0.5f));
    const WarpRun run(Geometry(source, source, edited), Policy(1, 0), &field);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    ASSERT_EQ(run.diagnostics.guidedRegions, 1);
    EXPECT_NEAR(Sample(run.warp, 256.0, 340.0)[1], 3.0f, 0.5f);
    EXPECT_EQ(run.weight.at<float>(368, 256), 1.0f);
    for (int y = 378; y <= 380; ++y) {
        // The field there reads the photograph about 3 pixels lower, above the photographed jaw.
        EXPECT_LT(y + Sample(run.warp, 256.0, y)[1], 381.0f) << y;
        EXPECT_EQ(run.weight.at<float>(y, 256), 0.0f) << y;
    }
    ASSERT_FALSE(run.mask.empty());
    ASSERT_FALSE(run.delta.empty());
    for (int y = 378; y <= 380; ++y) {
        EXPECT_GE(run.mask.at<float>(y, 256), 0.999f) << y;
        EXPECT_GE(run.delta.at<float>(y, 256), 0.999f) << y;
    }
}

// A gaze of 3 pixels under two decodes whose landmarks scatter by 0.6 where no control moves the
// face leaves the mouth alone: asked to hold it, the automatic mouth is the field it was given
// everywhere, so the photographed jaw is read in place; the fit alone bends it by the eyes' motion
// and the scatter.
TEST(BuildUhdSourceOnlyWarp, AnAutomaticMouthTheEditLeavesAloneIsHeldWhenAsked) {
    const std::vector<Point2d> source = Face(120.0, 8.0, 48.0);
    std::vector<Point2d> edited = source;
    Translate(edited, 0, 48, 3.0, 0.0);
    Translate(edited, 197, 2, 3.0, 0.0);
    source_only_test::ScatterTheUnmovedLandmarks(edited, 0.6);
    const cv::Mat field(kGrid, kGrid, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "fitted");
        const WarpRun run(Geometry(source, source, edited), Policy(0, 0), &field, 2.5, {}, hold);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        ASSERT_EQ(run.diagnostics.guidedRegions, 1);
        const double departure = LargestDifference(run.warp, field);
        if (hold) {
            EXPECT_EQ(departure, 0.0);
        } else {
            EXPECT_GT(departure, 0.05);
        }
    }
}

// The photographed mouth is nearly closed (opening 2) and the edit opens it to 16.
struct OpeningMouthScene {
    std::vector<Point2d> source = Face(120.0, 2.0, 48.0);
    std::vector<Point2d> edited = Face(120.0, 16.0, 48.0);
    UhdFeatureGeometry geometry() const { return Geometry(source, source, edited); }
};

TEST(BuildUhdSourceOnlyWarp, OpenedAutomaticMouthIsAcceptedWithItsFoldsHandedOver) {
    const OpeningMouthScene scene;
    const WarpRun run(scene.geometry(), Policy(0, 0), nullptr);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    const UhdSourceOnlyWarpDiagnostics& d = run.diagnostics;
    EXPECT_EQ(d.selectedFeatures, 1);
    EXPECT_EQ(d.guidedRegions, 1);
    EXPECT_EQ(d.automaticMouthFallback, 0);
    ASSERT_FALSE(run.mask.empty());
    ASSERT_FALSE(run.delta.empty());

    // The generated mask covers the new opening (well inside the edited inner lip).
    const std::vector<cv::Point> inside = PixelsInside(Outline(scene.edited, 84, 24), 3.0);
    for (const cv::Point& p : inside) EXPECT_GT(run.mask.at<float>(p), 0.99f) << p;
    EXPECT_GT(inside.size(), 200u);
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(run.delta, &lowest, &highest);
    EXPECT_GE(lowest, 0.0);
    EXPECT_LE(highest, 1.0);
    EXPECT_EQ(run.mask.at<float>(250, 256), 0.0f);  // above the mouth

    // This edit folds the automatic field; what the repair leaves is handed to the generated face:
    // every cell of the warp that still folds is mostly generated.
    EXPECT_GT(d.automaticMouthGeneratedCells, 0);
    int folds = 0;
    for (int y = 0; y + 1 < kGrid; ++y) {
        for (int x = 0; x + 1 < kGrid; ++x) {
            const cv::Vec2d c00 = run.warp.at<cv::Vec2f>(y, x), c10 = run.warp.at<cv::Vec2f>(y, x + 1);
            const cv::Vec2d c01 = run.warp.at<cv::Vec2f>(y + 1, x), c11 = run.warp.at<cv::Vec2f>(y + 1, x + 1);
            // Corner determinants of p + warp(p) from the two edges meeting at each corner.
            const auto det = [](const cv::Vec2d& ex, const cv::Vec2d& ey) {
                return (1 + ex[0]) * (1 + ey[1]) - ex[1] * ey[0];
            };
            const double smallest = std::min({det(c10 - c00, c01 - c00), det(c10 - c00, c11 - c10),
                                              det(c11 - c01, c01 - c00), det(c11 - c01, c11 - c10)});
            if (!(smallest <= 0.001)) continue;
            ++folds;
            const float generated = run.mask.at<float>(y, x) + run.mask.at<float>(y, x + 1) +
                                    run.mask.at<float>(y + 1, x) + run.mask.at<float>(y + 1, x + 1);
            EXPECT_GE(generated, 2.0f) << "fold " << x << "," << y;
        }
    }
    EXPECT_GT(folds, 0);
}

TEST(BuildUhdSourceOnlyWarp, WarpedMouthLeavesItsNewOpeningToTheGeneratedFace) {
    const OpeningMouthScene scene;
    const WarpRun run(scene.geometry(), Policy(1, 0), nullptr);
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    EXPECT_EQ(run.diagnostics.selectedFeatures, 1);
    EXPECT_EQ(run.diagnostics.guidedRegions, 1);
    EXPECT_EQ(run.diagnostics.automaticMouthFallback, 0);
    ASSERT_FALSE(run.mask.empty());
    ASSERT_FALSE(run.delta.empty());
    // Deep inside the new opening the mouth is generated and carries no feature weight; on the
    // lips (between the outer and the inner outline) the photograph keeps its full weight.
    const std::vector<cv::Point> opening = PixelsInside(Outline(scene.edited, 84, 24), 3.0);
    ASSERT_GT(opening.size(), 200u);
    for (const cv::Point& p : opening) {
        EXPECT_GT(run.mask.at<float>(p), 0.999f) << p;
        EXPECT_EQ(run.weight.at<float>(p), 0.0f) << p;
    }
    for (const cv::Point p : {cv::Point(256, 322), cv::Point(256, 358)}) {
        EXPECT_EQ(run.mask.at<float>(p), 0.0f) << p;
        EXPECT_EQ(run.weight.at<float>(p), 1.0f) << p;
        EXPECT_EQ(run.trust.at<float>(p), 1.0f) << p;
    }
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(run.delta, &lowest, &highest);
    EXPECT_GE(lowest, 0.0);
    EXPECT_LE(highest, 1.0);
}

TEST(BuildUhdSourceOnlyWarp, MouthReachingAGeneratedEyeStaysGenerated) {
    struct Case {
        const char* name;
        double lift;  // how far the mouth is moved up towards eye 0
        int guided;
    };
    // Lifted by 108 and moved under eye 0 the outer lip's top (y 208) lies within the eye's
    // narrow support (3.2 + 3 pixels below its bottom at y 206).
    const Case cases[] = {{"mouth in place", 0.0, 1}, {"mouth under the eye", 108.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point2d> face = Face(120.0, 8.0, 48.0);
        Translate(face, 48, 60, c.lift > 0.0 ? -66.0 : 0.0, -c.lift);
        const WarpRun run(Geometry(face, face, face), Policy(1, 0), nullptr);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.diagnostics.selectedFeatures, 1);
        EXPECT_EQ(run.diagnostics.guidedRegions, c.guided);
        EXPECT_EQ(run.diagnostics.rejectedRegions, 1 - c.guided);
        // A found mouth that stays uncarried is handed to the generated face as a whole, rather
        // than left where the photograph has it.
        EXPECT_EQ(run.diagnostics.automaticMouthFallback, c.guided == 1 ? 0 : kUncarriedMouthFallback);
    }
}

// Eye 1 moved next to eye 0 so that their outlines overlap; the edit moves eye 0 by 3 pixels.
struct OverlappingEyesScene {
    std::vector<Point2d> source = Face();
    std::vector<Point2d> edited;
    OverlappingEyesScene() {
        PlaceEllipse(source, 24, 24, 222.0, 200.0, 20.0, 6.0);
        source[198] = {222.0, 200.0};
        edited = source;
        Translate(edited, 0, 24, 3.0, 0.0);
        Translate(edited, 197, 1, 3.0, 0.0);
    }
};

TEST(BuildUhdSourceOnlyWarp, DisagreeingFeaturesWithdrawEveryFeatureAndTheEyesAreCarried) {
    const OverlappingEyesScene scene;
    const cv::Mat motion = FeatureMotion(190.0, 200.0, 3.0, 0.0);
    struct Case {
        const char* name;
        std::array<float, 3> reliability;
        int guided;
        int carried;
        std::array<int32_t, 2> outcomes;
    };
    using O = UhdSourceOnlyEyeOutcome;
    // Each eye alone is accepted; together they disagree inside eye 0's outline (both are withdrawn,
    // then carried by the field around them).
    const Case cases[] = {{"eye 0 alone", {-1.0f, 0.0f, -1.0f}, 1, 0, Outcomes(O::Carried, O::NotWeighted)},
                          {"eye 1 alone", {0.0f, -1.0f, -1.0f}, 1, 0, Outcomes(O::NotWeighted, O::Carried)},
                          {"both eyes", {-1.0f, -1.0f, -1.0f}, 0, 2, Outcomes(O::BoundaryCarried, O::BoundaryCarried)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UhdFeatureGeometry geometry = Geometry(scene.source, scene.source, scene.edited);
        geometry.sourceReliability = c.reliability;
        const WarpRun run(geometry, Policy(2, 1), &motion);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.diagnostics.selectedFeatures, 2);
        EXPECT_EQ(run.diagnostics.guidedRegions, c.guided);
        EXPECT_EQ(run.diagnostics.rejectedRegions, 2 - c.guided);
        EXPECT_EQ(run.diagnostics.boundaryCarriedRegions, c.carried);
        EXPECT_EQ(run.diagnostics.eyeOutcome, c.outcomes);
        if (c.guided == 0) {
            // Withdrawn: no feature weight is left, and the carried eyes are trusted again.
            EXPECT_TRUE(AllZero(run.weight));
            EXPECT_EQ(run.trust.at<float>(200, 190), 1.0f);
            EXPECT_EQ(run.trust.at<float>(200, 226), 1.0f);
            EXPECT_EQ(run.warp.at<cv::Vec2f>(400, 100), motion.at<cv::Vec2f>(400, 100));
        }
    }
}

TEST(BuildUhdSourceOnlyWarp, BoundaryCarryFillsAnEyeOnlyWhenTheFillIsCloseToAffine) {
    // The edit moves eye 0 by 30 pixels, further than its field may reach from the surrounding
    // motion, so its fit fails and the carry takes over; eye 1 keeps its own field.
    const EyeScene scene(-30.0, 0.0);
    const cv::Mat zero = ZeroField();
    // A bowl around eye 0 (stopping well before eye 1): its harmonic fill is far from affine.
    const cv::Mat bowl = FieldOf([](int x, int y) {
        if (x >= 256) return cv::Vec2d(0.0, 0.0);
        return cv::Vec2d(-0.01 * ((x - 190.0) * (x - 190.0) - (y - 200.0) * (y - 200.0)), 0.0);
    });
    struct Case {
        const char* name;
        const cv::Mat* field;
        int carried;
    };
    const Case cases[] = {{"flat motion", &zero, 1}, {"bowl", &bowl, 0}};
    using O = UhdSourceOnlyEyeOutcome;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WarpRun run(scene.geometry(), Policy(2, 1), c.field);
        ASSERT_TRUE(run.status.ok()) << run.status.message;
        EXPECT_EQ(run.diagnostics.guidedRegions, 1);
        EXPECT_EQ(run.diagnostics.boundaryCarriedRegions, c.carried);
        // Eye 0 says why it is not carried by its own field: none goes through its moved landmarks.
        EXPECT_EQ(run.diagnostics.eyeOutcome, Outcomes(c.carried == 1 ? O::BoundaryCarried : O::NotFitted, O::Carried));
        const cv::Vec2f centre = run.warp.at<cv::Vec2f>(200, 175);
        if (c.carried == 1) {
            // The harmonic fill of a zero border is zero, fully trusted.
            EXPECT_EQ(centre, cv::Vec2f(0.0f, 0.0f));
            EXPECT_EQ(run.trust.at<float>(200, 175), 1.0f);
        } else {
            EXPECT_EQ(centre, c.field->at<cv::Vec2f>(200, 175));
            EXPECT_EQ(run.trust.at<float>(200, 175), 0.0f);
        }
    }
}

TEST(BuildUhdSourceOnlyWarp, EveryCancellationPointIsCodeOneWithTheOutputsReleased) {
    // Eyes and automatic mouth together: eye 0 goes through the boundary carry, eye 1 through the
    // feature relaxation, the mouth through the fold repair. Without a usable face contour the
    // mouth's rectangles stay small.
    EyeScene scene(-30.0, 0.0);
    const OpeningMouthScene mouth;
    for (int i = 48; i < 108; ++i) {
        scene.source[static_cast<size_t>(i)] = mouth.source[static_cast<size_t>(i)];
        scene.neutral[static_cast<size_t>(i)] = mouth.source[static_cast<size_t>(i)];
        scene.edited[static_cast<size_t>(i)] = mouth.edited[static_cast<size_t>(i)];
    }
    for (std::vector<Point2d>* points : {&scene.source, &scene.neutral, &scene.edited}) {
        source_only_test::PlaceContourBox(*points, 100.0, 100.0, 110.0, 110.0);
    }
    const UhdFeatureGeometry geometry = scene.geometry();
    int total = 0;
    const WarpRun full(geometry, Policy(0, 1), nullptr, 2.5, [&] {
        ++total;
        return false;
    });
    ASSERT_TRUE(full.status.ok()) << full.status.message;
    ASSERT_EQ(full.diagnostics.guidedRegions, 2);
    ASSERT_EQ(full.diagnostics.boundaryCarriedRegions, 1);
    ASSERT_GT(full.diagnostics.automaticMouthGeneratedCells, 0);
    ASSERT_GT(total, 40);

    // The first calls one by one (support, feature starts, fits), then a spread over the rest
    // (relaxation, repair, after the loop, the carry) up to the very last call.
    std::vector<int> stops;
    for (int n = 1; n <= 16; ++n) stops.push_back(n);
    for (int n = 17; n < total; n += std::max(1, (total - 17) / 16)) stops.push_back(n);
    stops.push_back(total);
    const int throwingStops[] = {1, total / 2, total};
    for (const bool throwing : {false, true}) {
        const std::vector<int> chosen =
            throwing ? std::vector<int>(std::begin(throwingStops), std::end(throwingStops)) : stops;
        for (const int stop : chosen) {
            SCOPED_TRACE(testing::Message()
                         << "stop at call " << stop << " of " << total << (throwing ? " (throws)" : ""));
            int calls = 0;
            const WarpRun run(geometry, Policy(0, 1), nullptr, 2.5, [&]() -> bool {
                if (++calls < stop) return false;
                if (throwing) throw std::runtime_error("stop");
                return true;
            });
            EXPECT_EQ(run.status.code, StatusCode::Cancelled);
            EXPECT_EQ(run.status.message, kCancelled);
            EXPECT_TRUE(run.allReleased());
            EXPECT_EQ(run.diagnostics.selectedFeatures, 0);
            EXPECT_EQ(run.diagnostics.automaticMouthDistortion, 1.0f);
        }
    }
}

}  // namespace
}  // namespace velmora
