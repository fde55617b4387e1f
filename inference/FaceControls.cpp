/*
 * Applies the mixes to groups of face controls and answers whether, and how strongly, a set of
 * controls edits the face. The member-pointer tables decide which mix governs which control, and
 * the scaling and the edit test share the mouth and eye tables, so moving a control between them
 * changes both. The two queries work on a canonical copy, while the two transforms use the
 * controls as given.
 */
#include "inference/FaceControls.h"

#include <algorithm>
#include <cmath>

namespace velmora::inference {
namespace {

// Strength multipliers apply to these groups; they are not the display groups of the page.
constexpr std::array<double VelmoraParameters::*, 5> kMouthGroup = {
    &VelmoraParameters::aaa,
    &VelmoraParameters::eee,
    &VelmoraParameters::woo,
    &VelmoraParameters::smile,
    &VelmoraParameters::retargetingMouth,
};

constexpr std::array<double VelmoraParameters::*, 13> kEyeGroup = {
    &VelmoraParameters::pupilX,          &VelmoraParameters::pupilY,     &VelmoraParameters::blink,
    &VelmoraParameters::eyebrow,         &VelmoraParameters::wink,       &VelmoraParameters::winkRight,
    &VelmoraParameters::retargetingEyes, &VelmoraParameters::gazeLeftX,  &VelmoraParameters::gazeLeftY,
    &VelmoraParameters::gazeRightX,      &VelmoraParameters::gazeRightY, &VelmoraParameters::eyebrowLeft,
    &VelmoraParameters::eyebrowRight,
};

constexpr std::array<double VelmoraParameters::*, 3> kPoseGroup = {
    &VelmoraParameters::rotatePitch,
    &VelmoraParameters::rotateYaw,
    &VelmoraParameters::rotateRoll,
};

}  // namespace

VelmoraParameters EffectiveVelmoraParameters(const VelmoraParameters& controls) noexcept {
    VelmoraParameters result = controls;
    for (double VelmoraParameters::*member : kMouthGroup) result.*member *= controls.mouthMix;
    for (double VelmoraParameters::*member : kEyeGroup) result.*member *= controls.eyesMix;
    return result;
}

VelmoraParameters ScaleVelmoraEdit(const VelmoraParameters& controls, double factor) noexcept {
    double f = 0.0;
    // Positive infinity is caught here as well and fades the edit out, whereas a large finite
    // factor is capped to 1.
    if (std::isfinite(factor)) {
        f = std::min(factor, 1.0);
        if (!(f > 0.0)) f = 0.0;
    }
    VelmoraParameters result = controls;
    if (f == 1.0) return result;
    // Only the mixes shrink and the single controls keep their values: factor 0.5 turns a mouthMix
    // of 0.8 into 0.4.
    result.poseMix *= f;
    result.eyesMix *= f;
    result.mouthMix *= f;
    result.sourceExpressionNeutralize *= f;
    return result;
}

bool HasNonDefaultVelmoraControl(const VelmoraParameters& controls) {
    VelmoraParameters canonical;
    if (!CanonicalizeVelmoraParameters(controls, canonical).ok()) return true;
    if (canonical.sourceExpressionNeutralize != 0.0) return true;
    for (double VelmoraParameters::*member : kMouthGroup) {
        // The product decides, so a smile of 5 under a mouthMix of 0 counts as no edit.
        if (canonical.*member * canonical.mouthMix != 0.0) return true;
    }
    for (double VelmoraParameters::*member : kEyeGroup) {
        if (canonical.*member * canonical.eyesMix != 0.0) return true;
    }
    for (double VelmoraParameters::*member : kPoseGroup) {
        if (canonical.*member * canonical.poseMix != 0.0) return true;
    }
    return false;
}

double HeadPoseCoverageStrength(const VelmoraParameters& controls) {
    VelmoraParameters canonical;
    if (!CanonicalizeVelmoraParameters(controls, canonical).ok()) return 0.0;
    const double magnitude =
        canonical.poseMix * std::hypot(canonical.rotatePitch, canonical.rotateYaw, canonical.rotateRoll);
    // Full strength is reached at a mixed magnitude of 1. A pitch of 0.3 and a yaw of 0.4 with
    // poseMix 1 give 0.5, and 0.25 * (3 - 1) = 0.5.
    const double c = std::clamp(magnitude, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

}  // namespace velmora::inference
