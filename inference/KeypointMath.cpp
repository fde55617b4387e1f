/*
 * Turns pose scores, face controls and stitching outputs into arrays of 21 keypoints. Bin scores
 * become degrees, degrees become a row rotation, and the two transforms use that rotation to place
 * the canonical points. For an edit, the source expression is faded first, the control deltas are
 * added to it, the result is transformed, and stitching corrects the transformed points. The
 * functions keep no state between calls, and several change the caller's array in place, so
 * calling one twice adds its terms twice.
 */
#include "inference/KeypointMathInternal.h"

#include <algorithm>
#include <cmath>

namespace velmora::inference {
namespace {

constexpr std::size_t X = 0;
constexpr std::size_t Y = 1;
constexpr std::size_t Z = 2;

constexpr std::size_t Element(std::size_t point, std::size_t axis) { return 3 * point + axis; }

// One delta term: the product is formed in double precision and rounded once before it is added.
inline void AddTerm(KeypointArray& expression, std::size_t point, std::size_t axis, double value, double coefficient) {
    expression[Element(point, axis)] += static_cast<float>(value * coefficient);
}

// The coefficient chosen by the sign of the control itself.
inline void AddSignedTerm(KeypointArray& expression, std::size_t point, std::size_t axis, double control,
                          double positive, double otherwise) {
    // Zero and NaN fail the test and take `otherwise`; for zero the term is zero either way.
    AddTerm(expression, point, axis, control, control > 0.0 ? positive : otherwise);
}

// `out` must not overlap `v`, because out[0] is written while v[0] is still needed for the other
// two sums.
inline void RotateRow(const float* v, const RowRotation& r, float* out) {
    out[0] = v[0] * r[0] + v[1] * r[3] + v[2] * r[6];
    out[1] = v[0] * r[1] + v[1] * r[4] + v[2] * r[7];
    out[2] = v[0] * r[2] + v[1] * r[5] + v[2] * r[8];
}

}  // namespace

float HeadPoseDegreesFromBins(const float* bins) noexcept {
    // Subtracting the largest score makes the largest exponent 0, so std::exp cannot overflow for
    // finite scores and `sum` is at least 1.
    std::size_t m = 0;
    for (std::size_t i = 1; i < kHeadPoseBinCount; ++i) {
        if (bins[i] > bins[m]) m = i;
    }
    float sum = 0.0f;
    float weighted = 0.0f;
    for (std::size_t i = 0; i < kHeadPoseBinCount; ++i) {
        const float e = std::exp(bins[i] - bins[m]);
        sum += e;
        weighted += static_cast<float>(i) * e;
    }
    // Equal scores average to bin 32.5, which gives 0 degrees; all weight on bin 33 gives 1.5. The
    // result stays within -97.5 to 97.5.
    return (weighted / sum) * 3.0f - 97.5f;
}

RowRotation LivePortraitRowRotation(float pitch, float yaw, float roll) noexcept {
    constexpr float kPi = 3.1415927f;
    const float p = pitch * kPi / 180.0f;
    const float y = yaw * kPi / 180.0f;
    const float r = roll * kPi / 180.0f;
    const float sp = std::sin(p), cp = std::cos(p);
    const float sy = std::sin(y), cy = std::cos(y);
    const float sr = std::sin(r), cr = std::cos(r);
    // Zero angles give the identity. With yaw 90 alone the first row is about (0, 0, -1), so the
    // point (1, 0, 0) turns into (0, 0, -1).
    return {
        cy * cr,
        cy * sr,
        -sy,
        sp * sy * cr - cp * sr,
        sp * sy * sr + cp * cr,
        sp * cy,
        cp * sy * cr + sp * sr,
        cp * sy * sr - sp * cr,
        cp * cy,
    };
}

void TransformLivePortraitKeypoints(const KeypointArray& canonical, const KeypointArray& expression, float scale,
                                    const KeypointTranslation& translation, float pitch, float yaw, float roll,
                                    KeypointArray& out) noexcept {
    const RowRotation r = LivePortraitRowRotation(pitch, yaw, roll);
    for (std::size_t p = 0; p < kKeypointCount; ++p) {
        float rotated[3];
        // Only the canonical point is rotated. The expression is added afterwards, so its offsets
        // stay on the output axes whatever the pose.
        RotateRow(&canonical[3 * p], r, rotated);
        out[Element(p, X)] = scale * (rotated[0] + expression[Element(p, X)]) + translation[0];
        out[Element(p, Y)] = scale * (rotated[1] + expression[Element(p, Y)]) + translation[1];
        out[Element(p, Z)] = scale * (rotated[2] + expression[Element(p, Z)]);
    }
}

void TransformComfyUiDrivingKeypoints(const KeypointArray& canonical, const KeypointArray& expression, float scale,
                                      const KeypointTranslation& translation, float pitch, float yaw, float roll,
                                      KeypointArray& out) noexcept {
    const RowRotation r = LivePortraitRowRotation(pitch, yaw, roll);
    for (std::size_t p = 0; p < kKeypointCount; ++p) {
        // Here the expression joins the point before the rotation, so its offsets turn with the
        // head. At zero angles both transforms agree.
        const float sum[3] = {canonical[Element(p, X)] + expression[Element(p, X)],
                              canonical[Element(p, Y)] + expression[Element(p, Y)],
                              canonical[Element(p, Z)] + expression[Element(p, Z)]};
        float rotated[3];
        RotateRow(sum, r, rotated);
        out[Element(p, X)] = scale * rotated[0] + translation[0];
        out[Element(p, Y)] = scale * rotated[1] + translation[1];
        out[Element(p, Z)] = scale * rotated[2];
    }
}

HeadPose ComfyUiEditedPose(float pitch, float yaw, float roll, const VelmoraParameters& controls) noexcept {
    HeadPose pose;
    // With poseMix 0.5, a rotatePitch of 10 adds 5 degrees, while a rotateYaw of 10 subtracts 5.
    pose.pitch = pitch + static_cast<float>(controls.poseMix * controls.rotatePitch);
    pose.yaw = yaw + static_cast<float>(-controls.rotateYaw * controls.poseMix);
    pose.roll = roll + static_cast<float>(controls.poseMix * controls.rotateRoll);
    return pose;
}

KeypointArray SourceExpressionForDriving(const KeypointArray& expression, double neutralize) noexcept {
    // NaN is tested first because std::clamp would pass it through. A value of 0.25 keeps 0.75 of
    // the expression.
    const double n = std::isnan(neutralize) ? 1.0 : std::clamp(neutralize, 0.0, 1.0);
    const float keep = static_cast<float>(1.0 - n);
    KeypointArray result;
    for (std::size_t i = 0; i < kKeypointValueCount; ++i) result[i] = expression[i] * keep;
    return result;
}

// Every term is added to what is already there, so controls that share a point stack: point 14
// takes Y terms from eee, woo and smile.
void ApplyFaceExpressionDeltas(KeypointArray& e, const VelmoraParameters& c) noexcept {
    // Mouth shapes.
    AddTerm(e, 19, Y, c.aaa, 0.001);
    AddTerm(e, 19, Z, c.aaa, 0.0001);
    AddTerm(e, 17, Y, c.aaa, -0.0001);

    AddTerm(e, 20, Y, c.eee, -0.001);
    AddTerm(e, 20, Z, c.eee, -0.001);
    AddTerm(e, 14, Y, c.eee, -0.001);

    AddTerm(e, 14, Y, c.woo, 0.001);
    AddTerm(e, 3, Y, c.woo, -0.0005);
    AddTerm(e, 7, Y, c.woo, -0.0005);
    AddTerm(e, 17, Z, c.woo, -0.0005);

    AddTerm(e, 20, Y, c.smile, -0.01);
    AddTerm(e, 14, Y, c.smile, -0.02);
    AddTerm(e, 17, Y, c.smile, 0.0065);
    AddTerm(e, 17, Z, c.smile, 0.003);
    AddTerm(e, 13, Y, c.smile, -0.00275);
    AddTerm(e, 16, Y, c.smile, -0.00275);
    AddTerm(e, 3, Y, c.smile, -0.0035);
    AddTerm(e, 7, Y, c.smile, -0.0035);

    // Winks, screen left and screen right.
    AddTerm(e, 11, Y, c.wink, 0.001);
    AddTerm(e, 13, Y, c.wink, -0.0003);
    AddTerm(e, 17, X, c.wink, 0.0003);
    AddTerm(e, 17, Y, c.wink, 0.0003);
    AddTerm(e, 3, Y, c.wink, -0.0003);

    // Mirrors the wink terms. With equal winks the X shifts of point 17 cancel, while its Y shifts
    // add up.
    AddTerm(e, 15, Y, c.winkRight, 0.001);
    AddTerm(e, 16, Y, c.winkRight, -0.0003);
    AddTerm(e, 17, X, c.winkRight, -0.0003);
    AddTerm(e, 17, Y, c.winkRight, 0.0003);
    AddTerm(e, 7, Y, c.winkRight, -0.0003);

    // Horizontal gaze: the eye turning outward moves less than the one turning inward.
    AddSignedTerm(e, 11, X, c.pupilX, 0.0007, 0.001);
    // A pupilX of 10 moves point 11 by 0.007 and point 15 by 0.010; at -10 the two amounts swap.
    AddSignedTerm(e, 15, X, c.pupilX, 0.001, 0.0007);
    AddSignedTerm(e, 11, X, c.gazeLeftX, 0.0007, 0.001);
    AddSignedTerm(e, 15, X, c.gazeRightX, 0.001, 0.0007);

    // Second-order lift of the eyes with the screen-right gaze; the sign test reads the control.
    const double g = 0.001 * c.gazeRightX;
    // The factor 0.001 is already in g: a gazeRightX of 10 gives g = 0.01 and moves point 11 by
    // 0.001373.
    AddTerm(e, 11, Y, g, c.gazeRightX > 0.0 ? 0.1373 : 0.05285);
    AddTerm(e, 15, Y, g, c.gazeRightX > 0.0 ? 0.1696 : -0.00215);

    // Vertical gaze.
    AddTerm(e, 11, Y, c.pupilY, -0.001);
    AddTerm(e, 15, Y, c.pupilY, -0.001);
    AddTerm(e, 11, Y, c.gazeLeftY, -0.001);
    AddTerm(e, 15, Y, c.gazeRightY, -0.001);

    // Eye openness: blinking closes the lids, looking down closes them half as much.
    const double openness = c.blink - 0.5 * c.pupilY;
    // With blink 0 and pupilY 10, openness is -5 and adds 0.005 here, halving the -0.010 from the
    // vertical gaze.
    AddTerm(e, 11, Y, openness, -0.001);
    AddTerm(e, 13, Y, openness, 0.0003);
    AddTerm(e, 15, Y, openness, -0.001);
    AddTerm(e, 16, Y, openness, 0.0003);
    AddTerm(e, 1, Y, openness, -0.00025);
    AddTerm(e, 2, Y, openness, 0.00025);

    // Eyebrows: raising lifts, lowering also draws the brows together.
    AddSignedTerm(e, 1, Y, c.eyebrowLeft, 0.001, 0.0003);
    // An eyebrowLeft of -10 moves point 1 by -0.003 in Y and 0.010 in X; positive values leave X
    // alone.
    if (!(c.eyebrowLeft > 0.0)) AddTerm(e, 1, X, c.eyebrowLeft, -0.001);
    AddSignedTerm(e, 2, Y, c.eyebrowRight, -0.001, -0.0003);
    if (!(c.eyebrowRight > 0.0)) AddTerm(e, 2, X, c.eyebrowRight, 0.001);

    AddSignedTerm(e, 1, Y, c.eyebrow, 0.001, 0.0003);
    AddSignedTerm(e, 2, Y, c.eyebrow, -0.001, -0.0003);
    if (!(c.eyebrow > 0.0)) {
        AddTerm(e, 1, X, c.eyebrow, -0.001);
        AddTerm(e, 2, X, c.eyebrow, 0.001);
    }
}

void ApplyExpressionAnchoredStitching(KeypointArray& driving, const StitchingOutput& edited,
                                      const StitchingOutput& anchor) noexcept {
    // The edited run supplies only its 63 deltas and the anchor run only its offset, so the shift
    // of the whole face does not follow the expression edit. Z gets no offset.
    for (std::size_t i = 0; i < kKeypointValueCount; ++i) driving[i] += edited[i];
    for (std::size_t p = 0; p < kKeypointCount; ++p) {
        driving[Element(p, X)] += anchor[63];
        driving[Element(p, Y)] += anchor[64];
    }
}

}  // namespace velmora::inference
