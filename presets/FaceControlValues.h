#pragma once

// The values of the 25 face controls: one member per row of the face parameter schema, in its
// order, and their canonical form within the schema's hard limits. The record lives beside the
// schema it mirrors, so that presets and the face generation runtime share it; it keeps the
// runtime's namespace, where the edit is applied.

#include <array>
#include <cstddef>

#include "core/Status.h"

namespace velmora::inference {

// The 25 face controls, one member per row of the face parameter schema and in its order.
// Default-constructed controls are the neutral edit: every control 0, the three mixes 1.
struct VelmoraParameters {
    double aaa = 0.0;
    double eee = 0.0;
    double woo = 0.0;
    double smile = 0.0;
    double retargetingMouth = 0.0;
    double pupilX = 0.0;
    double pupilY = 0.0;
    double rotatePitch = 0.0;
    double rotateYaw = 0.0;
    double rotateRoll = 0.0;
    double blink = 0.0;
    double eyebrow = 0.0;
    double wink = 0.0;
    double winkRight = 0.0;
    double retargetingEyes = 0.0;
    double sourceExpressionNeutralize = 0.0;
    double gazeLeftX = 0.0;
    double gazeLeftY = 0.0;
    double gazeRightX = 0.0;
    double gazeRightY = 0.0;
    double eyebrowLeft = 0.0;
    double eyebrowRight = 0.0;
    double poseMix = 1.0;
    double eyesMix = 1.0;
    double mouthMix = 1.0;

    bool operator==(const VelmoraParameters&) const = default;
};

inline constexpr std::size_t kFaceControlCount = 25;

// Schema row i is member kFaceControlMembers[i].
inline constexpr std::array<double VelmoraParameters::*, kFaceControlCount> kFaceControlMembers = {
    &VelmoraParameters::aaa,
    &VelmoraParameters::eee,
    &VelmoraParameters::woo,
    &VelmoraParameters::smile,
    &VelmoraParameters::retargetingMouth,
    &VelmoraParameters::pupilX,
    &VelmoraParameters::pupilY,
    &VelmoraParameters::rotatePitch,
    &VelmoraParameters::rotateYaw,
    &VelmoraParameters::rotateRoll,
    &VelmoraParameters::blink,
    &VelmoraParameters::eyebrow,
    &VelmoraParameters::wink,
    &VelmoraParameters::winkRight,
    &VelmoraParameters::retargetingEyes,
    &VelmoraParameters::sourceExpressionNeutralize,
    &VelmoraParameters::gazeLeftX,
    &VelmoraParameters::gazeLeftY,
    &VelmoraParameters::gazeRightX,
    &VelmoraParameters::gazeRightY,
    &VelmoraParameters::eyebrowLeft,
    &VelmoraParameters::eyebrowRight,
    &VelmoraParameters::poseMix,
    &VelmoraParameters::eyesMix,
    &VelmoraParameters::mouthMix,
};

// Rejects NaN and infinities (code 7, `output` untouched); otherwise copies the controls, clamps
// each to its hard range and turns -0 into +0.
Status CanonicalizeVelmoraParameters(const VelmoraParameters& input, VelmoraParameters& output);

}  // namespace velmora::inference
