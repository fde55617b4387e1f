/*
 * Checks the steps that follow one face through a clip and steady its crop. Detections are
 * compared by keypoint shape and box overlap, AssociateFaceDetection picks the candidate that
 * continues a reference face, and luma histograms compare image content. The geometry tests build
 * crop transforms from centre, extent and angle, round them to fixed steps, and smooth them over
 * neighbouring frames by TemporalConsistencyMode. Degenerate input is expected to give defined
 * fallback values instead of NaN.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "image/CropTransform.h"
#include "tests/tracking/DetectionBoxes.h"
#include "tracking/FaceAssociation.h"

namespace velmora {
namespace {

FaceDetection Face(double x, double y, double w, double h, double score = 0.9) {
    return testing::DetectionBox(x, y, w, h, score);
}

TEST(FaceShapeResidual, SimilarityInvariantAndDegenerate) {
    const FaceDetection a = Face(100, 100, 80, 100);
    EXPECT_NEAR(FaceShapeResidual(a, a), 0.0, 1e-12);
    FaceDetection b = a;
    const double angle = 0.3, scale = 1.7;
    for (auto& p : b.keypoints) {
        // (140, 150) is the centre of the box, so the keypoints are turned and scaled about it
        // before being moved.
        const double x = p.x - 140, y = p.y - 150;
        p = {scale * (std::cos(angle) * x - std::sin(angle) * y) + 400,
             scale * (std::sin(angle) * x + std::cos(angle) * y) - 20};
    }
    EXPECT_NEAR(FaceShapeResidual(a, b), 0.0, 1e-9);
    FaceDetection collapsed = a;
    // Coinciding keypoints have no size to normalise by, so the residual falls back to its worst
    // value, 1.0, whichever argument they are in.
    for (auto& p : collapsed.keypoints) p = {5, 5};
    EXPECT_EQ(FaceShapeResidual(a, collapsed), 1.0);
    EXPECT_EQ(FaceShapeResidual(collapsed, a), 1.0);
    FaceDetection distorted = a;
    // Moving a single keypoint cannot be undone by rotation, scale and translation, so a residual
    // remains.
    distorted.keypoints[2].y += 30;
    const double r = FaceShapeResidual(a, distorted);
    EXPECT_GT(r, 0.05);
    EXPECT_LE(r, 1.0);
}

TEST(FaceBoxIntersectionOverUnion, OverlapTouchingAndEmpty) {
    EXPECT_DOUBLE_EQ(FaceBoxIntersectionOverUnion(Face(0, 0, 10, 10), Face(0, 0, 10, 10)), 1.0);
    // The overlap is 5 x 10 = 50 and the union 100 + 100 - 50 = 150.
    EXPECT_DOUBLE_EQ(FaceBoxIntersectionOverUnion(Face(0, 0, 10, 10), Face(5, 0, 10, 10)), 50.0 / 150.0);
    EXPECT_EQ(FaceBoxIntersectionOverUnion(Face(0, 0, 10, 10), Face(10, 0, 10, 10)), 0.0);
    // Two empty boxes have a union of zero; the result is 0, not 0 / 0.
    EXPECT_EQ(FaceBoxIntersectionOverUnion(Face(0, 0, 0, 0), Face(0, 0, 0, 0)), 0.0);
}

TEST(TemporalConsistencyMode, ValidationAndRadius) {
    // Starting from a valid mode shows that a rejected index leaves the output as it was.
    TemporalConsistencyMode mode = TemporalConsistencyMode::Strong;
    for (int bad : {3, -1}) {
        const Status s = ValidateTemporalConsistencyMode(bad, mode);
        EXPECT_EQ(s.code, StatusCode::InvalidArgument);
        EXPECT_EQ(s.message, "Temporal Consistency index must be in [0,2].");
        EXPECT_EQ(mode, TemporalConsistencyMode::Strong);
    }
    for (int good : {0, 1, 2}) {
        EXPECT_TRUE(ValidateTemporalConsistencyMode(good, mode).ok());
        EXPECT_EQ(static_cast<int>(mode), good);
    }
    EXPECT_EQ(TemporalAnalysisRadius(TemporalConsistencyMode::Off, true), 0);
    EXPECT_EQ(TemporalAnalysisRadius(TemporalConsistencyMode::Standard, false), 2);
    EXPECT_EQ(TemporalAnalysisRadius(TemporalConsistencyMode::Strong, false), 4);
    // The flag cuts the Strong radius from 4 frames to 1.
    EXPECT_EQ(TemporalAnalysisRadius(TemporalConsistencyMode::Strong, true), 1);
}

TEST(AssociateFaceDetection, PicksTheContinuingFaceAndKeepsMeasuresOfARejectedOne) {
    const FaceDetection reference = Face(100, 100, 80, 100);
    const Point2d expected = BoxCentre(reference);
    // These are the values when nothing was compared: index -1 with the worst cost and shape
    // residual, but a distance of 0. The distance alone therefore doesn't tell whether a candidate
    // was found.
    FaceAssociation none = AssociateFaceDetection(reference, expected, {});
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.cost, 1.0);
    EXPECT_EQ(none.distance, 0.0);
    EXPECT_EQ(none.shapeResidual, 1.0);
    EXPECT_FALSE(none.accepted);

    // A score of 0.59 is filtered out before any comparison, so the cost keeps its initial 1.0;
    // the candidate with 0.6 below is accepted.
    const std::vector<FaceDetection> weak = {Face(100, 100, 80, 100, 0.59)};
    EXPECT_EQ(AssociateFaceDetection(reference, expected, weak).index, -1);
    EXPECT_EQ(AssociateFaceDetection(reference, expected, weak).cost, 1.0);

    // The second box is displaced by only (4, 2) pixels and the first by 500, so position
    // outweighs the first one's higher score.
    const std::vector<FaceDetection> candidates = {Face(600, 100, 80, 100), Face(104, 102, 80, 100, 0.6)};
    const FaceAssociation a = AssociateFaceDetection(reference, expected, candidates);
    EXPECT_EQ(a.index, 1);
    EXPECT_TRUE(a.accepted);
    EXPECT_LT(a.cost, 0.2);

    const std::vector<FaceDetection> far = {Face(400, 100, 80, 100)};
    const FaceAssociation rejected = AssociateFaceDetection(reference, expected, far);
    EXPECT_EQ(rejected.index, -1);
    EXPECT_FALSE(rejected.accepted);
    // Distance is measured in diagonals of the reference box: 300 / 128.06 is about 2.34. It is
    // reported although the index is -1.
    EXPECT_NEAR(rejected.distance, 300.0 / std::hypot(80, 100), 1e-12);
    EXPECT_DOUBLE_EQ(rejected.cost, 0.35 + 0.25);  // cost passes, the distance beyond 1.5 rejects
}

TEST(AssociateFaceDetection, TiesBreakByScoreAreaThenPosition) {
    const FaceDetection reference = Face(100, 100, 80, 100);
    // Mirror images around the expected centre have equal cost.
    std::vector<FaceDetection> c = {Face(90, 100, 80, 100, 0.8), Face(110, 100, 80, 100, 0.9)};
    EXPECT_EQ(AssociateFaceDetection(reference, BoxCentre(reference), c).index, 1);
    // With equal cost, score and area, the box at x = 90 comes before the one at 110.
    c[1].score = 0.8;
    EXPECT_EQ(AssociateFaceDetection(reference, BoxCentre(reference), c).index, 0) << "smaller x";
}

TEST(LumaHistogram32, BinsAndInvalidViews) {
    // Four RGB pixels on a 0 to 1 scale: 1.0 is held in the last bin, -1.0 is clamped into bin 0,
    // and 0.5 falls in bin 0.5 * 32 = 16. The pixel with a NaN is not counted, so the other three
    // weigh 1/3 each.
    std::vector<float> pixels = {1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, NAN, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f};
    const FloatImageView view{pixels.data(), 4, 1, 3, 12, false};
    const LumaHistogram h = LumaHistogram32(view);
    EXPECT_DOUBLE_EQ(h[31], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(h[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(h[16], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(HistogramIntersection(h, h), 1.0);
    // Against an all-zero histogram the intersection is 0, so an invalid view compares as having
    // nothing in common.
    EXPECT_EQ(HistogramIntersection(h, LumaHistogram{}), 0.0);
    const FloatImageView twoChannels{pixels.data(), 4, 1, 2, 12, false};
    EXPECT_EQ(LumaHistogram32(twoChannels), LumaHistogram{});
    // Four RGB pixels need 12 floats per row; a stride of 11 is refused before pixels are binned.
    const FloatImageView shortStride{pixels.data(), 4, 1, 3, 11, false};
    EXPECT_EQ(LumaHistogram32(shortStride), LumaHistogram{});
}

TEST(GeometryConfidence, Formula) {
    EXPECT_EQ(GeometryConfidence(1, 0, 0), 1.0);
    // The confidence falls by a factor of e when the second argument reaches 0.08, and likewise at
    // 0.5 for the third: 0.5 * 0.368 is about 0.184.
    EXPECT_DOUBLE_EQ(GeometryConfidence(0.5, 0.08, 0), 0.5 * std::exp(-1.0));
    EXPECT_EQ(GeometryConfidence(NAN, 0, 0), 0.0);
    // Negative second and third arguments count as zero, and a first argument above 1 is cut to 1,
    // so the result cannot exceed 1.
    EXPECT_EQ(GeometryConfidence(1, -3, -1), 1.0);
    EXPECT_DOUBLE_EQ(GeometryConfidence(2, 0, 0.5), std::exp(-1.0));
}

TEST(CropTransformFromGeometry, InverseMatricesAndDegenerateInputs) {
    const CropTransform t = CropTransformFromGeometry({300, 200}, 256, 0.4, 512);
    EXPECT_LE(MatrixIdentityMaxError(t.imageToCrop, t.cropToImage), 1e-12);
    // The centre maps to the middle of the crop.
    const double cx = t.imageToCrop[0] * 300 + t.imageToCrop[1] * 200 + t.imageToCrop[2];
    const double cy = t.imageToCrop[3] * 300 + t.imageToCrop[4] * 200 + t.imageToCrop[5];
    EXPECT_NEAR(cx, 256, 1e-9);
    EXPECT_NEAR(cy, 256, 1e-9);
    // A vanishing extent or a zero crop size cannot be inverted. Both matrices are then zeroed
    // while centre and angle are kept, so callers can recognise the failure by the matrices.
    for (const CropTransform& bad :
         {CropTransformFromGeometry({1, 2}, 1e-9, 0.1, 512), CropTransformFromGeometry({1, 2}, 10, 0.1, 0)}) {
        for (double v : bad.imageToCrop) EXPECT_EQ(v, 0.0);
        for (double v : bad.cropToImage) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(bad.centre.x, 1);
        EXPECT_EQ(bad.angle, 0.1);
    }
}

TEST(QuantizeTemporalCropGeometry, HalvesAwayFromZeroAndEqualStepsGiveEqualTransforms) {
    // The centre is rounded to 1/64 pixel: 10.0078125 * 64 = 640.5, which goes up to 641 / 64 =
    // 10.015625. The negative case mirrors it.
    EXPECT_EQ(QuantizeTemporalCropGeometry(CropTransformFromGeometry({10.0078125, 5}, 100, 0, 512)).centre.x,
              10.015625);
    EXPECT_EQ(QuantizeTemporalCropGeometry(CropTransformFromGeometry({-10.0078125, 5}, 100, 0, 512)).centre.x,
              -10.015625);
    // Both x values round to 640 / 64 = 10 and both y values to 320 / 64 = 5. The matrices are
    // rebuilt from the rounded geometry, so they match exactly.
    const CropTransform a = QuantizeTemporalCropGeometry(CropTransformFromGeometry({10.001, 5.002}, 100.003, 0.1, 512));
    const CropTransform b =
        QuantizeTemporalCropGeometry(CropTransformFromGeometry({10.002, 5.001}, 100.001, 0.1000001, 512));
    EXPECT_EQ(a.imageToCrop, b.imageToCrop);
    EXPECT_EQ(a.cropToImage, b.cropToImage);
}

TemporalGeometryObservation Obs(double time, double cx, double extent, double angle, double confidence = 1.0) {
    return {time, CropTransformFromGeometry({cx, 100}, extent, angle, 512), confidence, true};
}

TEST(SmoothTemporalGeometry, ModesWeightsAndAngles) {
    const TemporalGeometryObservation centre = Obs(10, 100.003, 200, 0.0);
    // Off returns the measured geometry without rounding it to the 1/64 step.
    EXPECT_EQ(SmoothTemporalGeometry(centre, {}, TemporalConsistencyMode::Off).transform.centre.x, 100.003);
    TemporalGeometryObservation invalid = centre;
    invalid.valid = false;
    const auto r0 =
        SmoothTemporalGeometry(invalid, std::vector{Obs(11, 110, 200, 0)}, TemporalConsistencyMode::Standard);
    EXPECT_FALSE(r0.smoothed);
    EXPECT_EQ(r0.neighbourCount, 0);
    // An invalid centre ignores its neighbours but is still rounded: 100.003 becomes 100.0.
    EXPECT_EQ(r0.transform.centre.x, 100.0);

    const auto light =
        SmoothTemporalGeometry(centre, std::vector{Obs(11, 110, 200, 0, 0.2)}, TemporalConsistencyMode::Standard);
    EXPECT_FALSE(light.smoothed);
    EXPECT_EQ(light.neighbourCount, 1);
    // The neighbour is counted, but its weight of about 0.145 is too small to smooth with, so
    // smoothed stays false.
    EXPECT_DOUBLE_EQ(light.neighbourWeight, 0.2 * std::exp(-0.32));

    // An observation at the centre's own time is not a neighbour; otherwise the centre frame would
    // count twice.
    const auto same =
        SmoothTemporalGeometry(centre, std::vector{Obs(10, 150, 200, 0)}, TemporalConsistencyMode::Standard);
    EXPECT_EQ(same.neighbourCount, 0);

    // The neighbours' -3.1 is the same direction as 3.183, so the smoothed angle must lie between
    // 3.1 and 3.19. Averaging the raw values would pull it toward zero.
    const TemporalGeometryObservation wrap = Obs(0, 100, 200, 3.1);
    const auto wrapped = SmoothTemporalGeometry(wrap, std::vector{Obs(-1, 100, 200, -3.1), Obs(1, 100, 200, -3.1)},
                                                TemporalConsistencyMode::Strong);
    ASSERT_TRUE(wrapped.smoothed);
    EXPECT_GT(wrapped.transform.angle, 3.1);
    EXPECT_LT(wrapped.transform.angle, 3.19);

    // One outlier among agreeing neighbours is pulled in by the Huber rule.
    std::vector<TemporalGeometryObservation> neighbours = {
        Obs(9, 100, 200, 0), Obs(11, 101, 200, 0), Obs(12, 100.5, 200, 0), Obs(8, 100.2, 200, 0), Obs(13, 180, 200, 0)};
    const auto robust = SmoothTemporalGeometry(Obs(10, 100, 200, 0), neighbours, TemporalConsistencyMode::Strong);
    ASSERT_TRUE(robust.smoothed);
    // A plain mean of the six centres would be about 113.6, so staying below 104 shows that the
    // value 180 lost most of its pull.
    EXPECT_LT(robust.transform.centre.x, 104.0);
    // Order of the span does not matter.
    std::reverse(neighbours.begin(), neighbours.end());
    // The matrices must match bit for bit, although floating-point sums depend on the order in
    // which they are added.
    const auto reversed = SmoothTemporalGeometry(Obs(10, 100, 200, 0), neighbours, TemporalConsistencyMode::Strong);
    EXPECT_EQ(reversed.transform.cropToImage, robust.transform.cropToImage);
}

}  // namespace
}  // namespace velmora
