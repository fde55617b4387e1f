/*
 * Pins the arithmetic on head pose and keypoints with inputs whose answers can be worked out by
 * hand or rebuilt in double precision. A head angle comes from bin logits, three angles make a
 * rotation, and two transforms use that rotation with a scale and a translation to place canonical
 * keypoints plus an expression. Other tests cover the edits around that: pose controls, damping of
 * the source expression, face control deltas and stitching offsets. Keypoints lie flat as x, y, z
 * per point, so element 3 * p + a is axis a of point p.
 */
#include "inference/KeypointMathInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace velmora::inference {
namespace {

// Elem(11, 'y') is 3 * 11 + 1 = 34. The axis must be 'x', 'y' or 'z': a smaller character would
// wrap around in size_t and a larger one would land in a later point.
size_t Elem(size_t point, char axis) { return 3 * point + static_cast<size_t>(axis - 'x'); }

// A non-zero step gives neighbouring elements different values, so a swapped axis or point shows
// up as a wrong number; a step of 0 fills the array with one constant.
KeypointArray Ramp(float start, float step) {
    KeypointArray a;
    for (size_t i = 0; i < a.size(); ++i) a[i] = start + step * static_cast<float>(i);
    return a;
}

// The angle is 3 * E - 97.5, where E is the mean bin index weighted by the softmax of the logits.
TEST(KeypointMath, HeadPoseDegreesFromBins) {
    std::array<float, kHeadPoseBinCount> bins{};
    EXPECT_EQ(HeadPoseDegreesFromBins(bins.data()), 0.0f);  // expectation 32.5 -> 0 degrees

    // The outer bins give the ends of the range: bin 0 is -97.5 degrees and bin 65 is 195 - 97.5 =
    // 97.5.
    for (size_t dominant : {size_t{0}, size_t{1}, size_t{32}, size_t{65}}) {
        bins.fill(-10.0f);
        bins[dominant] = 200.0f;  // every other bin underflows to exp(...) == 0
        EXPECT_EQ(HeadPoseDegreesFromBins(bins.data()), 3.0f * static_cast<float>(dominant) - 97.5f) << dominant;
    }

    // Two equal peaks average; the result does not depend on an additive offset of the logits.
    bins.fill(-500.0f);
    // Bins 10 and 20 get weight 0.5 each, so the mean index is 15 and the angle 45 - 97.5 = -52.5.
    bins[10] = 40.0f;
    bins[20] = 40.0f;
    EXPECT_FLOAT_EQ(HeadPoseDegreesFromBins(bins.data()), 3.0f * 15.0f - 97.5f);
    // A plain exp(1040) is infinite even in double, and infinity over infinity is NaN. The angle
    // can stay at -52.5 only if the logits are taken relative to one another, for instance to the
    // largest, before the exponential.
    for (float& b : bins) b += 1000.0f;  // large logits must not overflow the exponentials
    EXPECT_FLOAT_EQ(HeadPoseDegreesFromBins(bins.data()), 3.0f * 15.0f - 97.5f);

    // A softmax weighted by hand: bins 0 and 1 with logits 0 and ln 3 -> expectation 0.75.
    bins.fill(-1000.0f);
    // The weights are 1 and 3 out of 4, so the angle is 2.25 - 97.5 = -95.25.
    bins[0] = 0.0f;
    bins[1] = std::log(3.0f);
    EXPECT_NEAR(HeadPoseDegreesFromBins(bins.data()), 0.75f * 3.0f - 97.5f, 1e-4f);
}

// The nine values are stored row by row and are meant for a row vector on the left, which is why
// they form the transpose of the usual column-vector matrix. The arguments are pitch, yaw and roll
// in degrees.
TEST(KeypointMath, RowRotation) {
    const RowRotation identity = LivePortraitRowRotation(0, 0, 0);
    const RowRotation expected = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(identity[i], expected[i]) << i;

    // A quarter turn fixes the sign convention: the first row of the transposed Ry is (cos, 0,
    // -sin), here (0, 0, -1). Without the transpose the last value would be +1.
    const RowRotation yaw90 = LivePortraitRowRotation(0, 90, 0);
    EXPECT_NEAR(yaw90[0], 0.0f, 1e-6f);
    EXPECT_NEAR(yaw90[1], 0.0f, 1e-6f);
    EXPECT_NEAR(yaw90[2], -1.0f, 1e-6f);

    // Compare with the transpose of Rz(roll) Ry(yaw) Rx(pitch) built in double precision.
    const double p = 17.0 * M_PI / 180.0, y = -33.0 * M_PI / 180.0, r = 51.0 * M_PI / 180.0;
    const double rx[9] = {1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)};
    const double ry[9] = {std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
    const double rz[9] = {std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
    // Clears and sums straight into out, so out must not be the same array as a or b; the two
    // products below therefore have separate results.
    auto mul = [](const double* a, const double* b, double* out) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                out[3 * i + j] = 0;
                for (int k = 0; k < 3; ++k) out[3 * i + j] += a[3 * i + k] * b[3 * k + j];
            }
    };
    double zy[9], zyx[9];
    mul(rz, ry, zy);
    mul(zy, rx, zyx);
    const RowRotation got = LivePortraitRowRotation(17, -33, 51);
    // Index 3 * j + i reads the reference transposed. Three unequal angles, one of them negative,
    // make a wrong order, axis or sign visible.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[3 * i + j], zyx[3 * j + i], 1e-6) << i << "," << j;
}

// With no rotation and no expression both transforms reduce to scale * canonical + translation:
// the first x is 2 * -0.3 + 1 = 0.4.
TEST(KeypointMath, TransformsWithZeroAnglesScaleAndTranslate) {
    const KeypointArray canonical = Ramp(-0.3f, 0.01f);
    const KeypointArray zero{};
    const KeypointTranslation t = {1.0f, 2.0f, 3.0f};
    KeypointArray source, driving;
    TransformLivePortraitKeypoints(canonical, zero, 2.0f, t, 0, 0, 0, source);
    TransformComfyUiDrivingKeypoints(canonical, zero, 2.0f, t, 0, 0, 0, driving);
    for (size_t p = 0; p < kKeypointCount; ++p) {
        EXPECT_FLOAT_EQ(source[3 * p], 2.0f * canonical[3 * p] + 1.0f);
        EXPECT_FLOAT_EQ(source[3 * p + 1], 2.0f * canonical[3 * p + 1] + 2.0f);
        EXPECT_FLOAT_EQ(source[3 * p + 2], 2.0f * canonical[3 * p + 2]);  // translation z is ignored
    }
    EXPECT_EQ(source, driving);
}

// The source transform adds the expression after the rotation, scale * (canonical * R + e) + t,
// while the driving one rotates it too, scale * (canonical + e) * R + t. Subtracting cancels the
// canonical points and the translation and leaves scale * (e * R - e), which the loop checks.
TEST(KeypointMath, TransformsDifferByRotatedExpression) {
    const KeypointArray canonical = Ramp(-0.2f, 0.007f);
    const KeypointArray expression = Ramp(0.05f, -0.002f);
    const KeypointTranslation t = {0.1f, -0.2f, 9.0f};
    const float scale = 1.5f, pitch = 12.0f, yaw = -25.0f, roll = 7.0f;
    KeypointArray source, driving;
    TransformLivePortraitKeypoints(canonical, expression, scale, t, pitch, yaw, roll, source);
    TransformComfyUiDrivingKeypoints(canonical, expression, scale, t, pitch, yaw, roll, driving);
    const RowRotation r = LivePortraitRowRotation(pitch, yaw, roll);
    bool anyDifferent = false;
    for (size_t p = 0; p < kKeypointCount; ++p) {
        const float* e = &expression[3 * p];
        for (int a = 0; a < 3; ++a) {
            const float rotated = e[0] * r[a] + e[1] * r[3 + a] + e[2] * r[6 + a];
            EXPECT_NEAR(driving[3 * p + a] - source[3 * p + a], scale * (rotated - e[a]), 2e-6f);
            anyDifferent |= std::fabs(driving[3 * p + a] - source[3 * p + a]) > 1e-4f;
        }
    }
    // Without this, angles or expressions too small to matter would let the loop pass within its
    // tolerance even if both transforms did the same.
    EXPECT_TRUE(anyDifferent);
}

TEST(KeypointMath, EditedPose) {
    VelmoraParameters c;
    c.rotateYaw = 5.0;
    c.poseMix = 0.5;
    HeadPose pose = ComfyUiEditedPose(10, 10, 10, c);
    EXPECT_EQ(pose.pitch, 10.0f);
    EXPECT_EQ(pose.yaw, 7.5f);  // the control turns against the extractor's yaw
    EXPECT_EQ(pose.roll, 10.0f);

    // rotateYaw is still 5 from above, so pitch is 1 + 0.5 * 4 = 3, yaw 2 - 0.5 * 5 = -0.5 and
    // roll 3 - 0.5 * 6 = 0.
    c.rotatePitch = 4.0;
    c.rotateRoll = -6.0;
    pose = ComfyUiEditedPose(1, 2, 3, c);
    EXPECT_EQ(pose.pitch, 3.0f);
    EXPECT_EQ(pose.yaw, -0.5f);
    EXPECT_EQ(pose.roll, 0.0f);
}

TEST(KeypointMath, SourceExpressionForDriving) {
    const KeypointArray expression = Ramp(-0.1f, 0.005f);
    struct Case {
        double neutralize;
        float keep;
    };
    // The factor kept is 1 - neutralize, with neutralize clamped to 0..1: 0.25 keeps 0.75, 2 keeps
    // nothing and -1 keeps the whole expression. NaN counts as full neutralization, so it does not
    // spread into the keypoints.
    const std::vector<Case> cases = {{0.0, 1.0f}, {1.0, 0.0f},  {0.25, 0.75f},
                                     {2.0, 0.0f}, {-1.0, 1.0f}, {std::numeric_limits<double>::quiet_NaN(), 0.0f}};
    for (const Case& c : cases) {
        const KeypointArray out = SourceExpressionForDriving(expression, c.neutralize);
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expression[i] * c.keep) << c.neutralize;
    }
}

// Deltas that one control adds to a zero expression, by element name ("11.y").
std::map<std::string, float> Deltas(const VelmoraParameters& controls) {
    // Starting from zero makes each element equal to its delta. Elements still exactly 0 are left
    // out below, so the size of the map is the number of moved elements.
    KeypointArray e{};
    ApplyFaceExpressionDeltas(e, controls);
    std::map<std::string, float> moved;
    for (size_t p = 0; p < kKeypointCount; ++p) {
        for (char axis : {'x', 'y', 'z'}) {
            if (e[Elem(p, axis)] != 0.0f) moved[std::to_string(p) + "." + axis] = e[Elem(p, axis)];
        }
    }
    return moved;
}

TEST(KeypointMath, EachControlMovesItsKeypoints) {
    struct Case {
        double VelmoraParameters::*control;
        double value;
        std::map<std::string, float> expected;
    };
    using P = VelmoraParameters;
    // A sign can change more than the direction: pupilX 10 moves 11.x by 0.007 and 15.x by 0.01,
    // while -10 swaps the two sizes, and a negative eyebrow moves y less but adds an x shift. For
    // pupilY 10, 11.y is -0.01 as for gazeLeftY, plus -0.5 times blink's -0.01, which gives
    // -0.005. An empty map marks a control that this step must ignore.
    const std::vector<Case> cases = {
        {&P::aaa, 10, {{"19.y", 0.01f}, {"19.z", 0.001f}, {"17.y", -0.001f}}},
        {&P::aaa, -10, {{"19.y", -0.01f}, {"19.z", -0.001f}, {"17.y", 0.001f}}},
        {&P::eee, 10, {{"20.y", -0.01f}, {"20.z", -0.01f}, {"14.y", -0.01f}}},
        {&P::woo, 10, {{"14.y", 0.01f}, {"3.y", -0.005f}, {"7.y", -0.005f}, {"17.z", -0.005f}}},
        {&P::smile,
         1,
         {{"20.y", -0.01f},
          {"14.y", -0.02f},
          {"17.y", 0.0065f},
          {"17.z", 0.003f},
          {"13.y", -0.00275f},
          {"16.y", -0.00275f},
          {"3.y", -0.0035f},
          {"7.y", -0.0035f}}},
        {&P::wink, 10, {{"11.y", 0.01f}, {"13.y", -0.003f}, {"17.x", 0.003f}, {"17.y", 0.003f}, {"3.y", -0.003f}}},
        {&P::winkRight,
         10,
         {{"15.y", 0.01f}, {"16.y", -0.003f}, {"17.x", -0.003f}, {"17.y", 0.003f}, {"7.y", -0.003f}}},
        {&P::pupilX, 10, {{"11.x", 0.007f}, {"15.x", 0.01f}}},
        {&P::pupilX, -10, {{"11.x", -0.01f}, {"15.x", -0.007f}}},
        {&P::gazeLeftX, 10, {{"11.x", 0.007f}}},
        {&P::gazeLeftX, -10, {{"11.x", -0.01f}}},
        {&P::gazeRightX, 10, {{"15.x", 0.01f}, {"11.y", 0.001373f}, {"15.y", 0.001696f}}},
        {&P::gazeRightX, -10, {{"15.x", -0.007f}, {"11.y", -0.0005285f}, {"15.y", 0.0000215f}}},
        // pupil_y also closes the lids through the eye openness term (E = -0.5 x pupil_y).
        {&P::pupilY,
         10,
         {{"11.y", -0.005f},
          {"15.y", -0.005f},
          {"13.y", -0.0015f},
          {"16.y", -0.0015f},
          {"1.y", 0.00125f},
          {"2.y", -0.00125f}}},
        {&P::gazeLeftY, 10, {{"11.y", -0.01f}}},
        {&P::gazeRightY, 10, {{"15.y", -0.01f}}},
        {&P::blink,
         10,
         {{"11.y", -0.01f}, {"13.y", 0.003f}, {"15.y", -0.01f}, {"16.y", 0.003f}, {"1.y", -0.0025f}, {"2.y", 0.0025f}}},
        {&P::eyebrowLeft, 10, {{"1.y", 0.01f}}},
        {&P::eyebrowLeft, -10, {{"1.y", -0.003f}, {"1.x", 0.01f}}},
        {&P::eyebrowRight, 10, {{"2.y", -0.01f}}},
        {&P::eyebrowRight, -10, {{"2.y", 0.003f}, {"2.x", -0.01f}}},
        {&P::eyebrow, 10, {{"1.y", 0.01f}, {"2.y", -0.01f}}},
        {&P::eyebrow, -10, {{"1.x", 0.01f}, {"2.x", -0.01f}, {"1.y", -0.003f}, {"2.y", 0.003f}}},
        {&P::retargetingMouth, 1, {}},
        {&P::retargetingEyes, 1, {}},
        {&P::rotatePitch, 10, {}},
        {&P::rotateYaw, 10, {}},
        {&P::rotateRoll, 10, {}},
        {&P::sourceExpressionNeutralize, 1, {}},
        {&P::poseMix, 0.5, {}},
        {&P::eyesMix, 0.5, {}},
        {&P::mouthMix, 0.5, {}},
    };
    for (const Case& c : cases) {
        VelmoraParameters controls;
        // The pointer to member sets one field of a default set, so the other controls must add
        // nothing at their defaults.
        controls.*c.control = c.value;
        const std::map<std::string, float> got = Deltas(controls);
        std::string keys;
        for (const auto& [k, v] : got) keys += k + " ";
        SCOPED_TRACE("value " + std::to_string(c.value) + " moved: " + keys);
        // Equal sizes together with each expected name being found mean that no further element
        // moved. The count is asserted before at(), which throws on an absent key.
        ASSERT_EQ(got.size(), c.expected.size());
        for (const auto& [element, delta] : c.expected) {
            ASSERT_EQ(got.count(element), 1u) << element;
            EXPECT_NEAR(got.at(element), delta, 1e-8f) << element;
        }
    }
}

// The deltas are added in place: 19.y goes from 0.5 to 0.51, and an element outside the control's
// reach keeps its exact value.
TEST(KeypointMath, DeltasAddToTheExistingExpression) {
    KeypointArray e = Ramp(0.5f, 0.0f);
    VelmoraParameters c;
    c.aaa = 10;
    ApplyFaceExpressionDeltas(e, c);
    EXPECT_FLOAT_EQ(e[Elem(19, 'y')], 0.5f + 0.01f);
    EXPECT_EQ(e[Elem(0, 'x')], 0.5f);
}

// The 65 stitching values are 63 deltas, one per keypoint element, then one x and one y offset
// shared by the points. The deltas come from the edited run and the offset from the anchor: point
// 1 gets x = 1 + 0.003 + 0.25 = 1.253, y = 1 + 0.004 - 0.5 = 0.504 and, with no offset, z = 1.005.
TEST(KeypointMath, AnchoredStitching) {
    KeypointArray driving = Ramp(1.0f, 0.0f);
    StitchingOutput edited;
    for (size_t i = 0; i < edited.size(); ++i) edited[i] = 0.001f * static_cast<float>(i);
    // Set after the loop, which fills indices 63 and 64 as well.
    edited[63] = 100.0f;  // the edited run's own offset is not used
    edited[64] = 100.0f;
    StitchingOutput anchor{};
    anchor[0] = 55.0f;  // the anchor's deltas are not used
    anchor[63] = 0.25f;
    anchor[64] = -0.5f;
    ApplyExpressionAnchoredStitching(driving, edited, anchor);
    for (size_t p = 0; p < kKeypointCount; ++p) {
        EXPECT_FLOAT_EQ(driving[3 * p], 1.0f + edited[3 * p] + 0.25f);
        EXPECT_FLOAT_EQ(driving[3 * p + 1], 1.0f + edited[3 * p + 1] - 0.5f);
        EXPECT_FLOAT_EQ(driving[3 * p + 2], 1.0f + edited[3 * p + 2]);
    }
}

}  // namespace
}  // namespace velmora::inference
