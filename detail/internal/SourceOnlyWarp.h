#pragma once

// The source-only warp of the UHD path: on the 512 x 512 working grid, the sampling field that
// carries each source-only feature of the photograph (the eyes, the mouth) into the edited pose,
// the per-pixel trust of that field, the union of the feature weights and, for the mouth, the share
// that must still be handed to the generated face.
//
// A sampling field is a 512 x 512 CV_32FC2 image of offsets in pixels: output pixel p takes the
// photograph's value at p + field(p).

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora {

// The mouth fallback code of a Warp Source Only mouth whose field was not accepted.
inline constexpr int32_t kUncarriedMouthFallback = 2;

// What became of an eye under Eye Pixels Warp Source Only, in the order of the decisions that can
// keep it from being carried (the timing text's names in quotes).
enum class UhdSourceOnlyEyeOutcome : int32_t {
    NotSelected = 0,  // "none": the policy keeps the eye generated
    Carried,          // "carried": its own field carries the photographed eye into the edited pose
    BoundaryCarried,  // "boundary": the field around it carries it (its own was not used)
    NotWeighted,      // "unreliable": the photographed eye is too unreliable to be used
    BesideGenerated,  // "beside-generated": its outline reaches a feature kept generated
    NotFitted,        // "not-fitted": no field through its landmarks (one moves too far)
    OutOfBounds,      // "out-of-bounds": its field folds, squeezes, stretches or reaches too far
    Withdrawn,        // "withdrawn": the features' fields disagree or fold together
    Uncarried,        // "uncarried": its field misses its landmarks, so the eye is generated
};

// The timing text's name of an outcome; "none" for a value outside the enumeration.
const char* UhdSourceOnlyEyeOutcomeName(int32_t outcome);

// What one warp decided; reset when a call starts and filled at the end of a successful one.
struct UhdSourceOnlyWarpDiagnostics {
    // Features selected by the policy and reached by the feature loop.
    int32_t selectedFeatures = 0;
    // Features whose fitted field was accepted (0 after the combined field was withdrawn).
    int32_t guidedRegions = 0;
    // selectedFeatures - guidedRegions.
    int32_t rejectedRegions = 0;
    // 1 when the mouth is automatic and no automatic mouth field survived; 2
    // (kUncarriedMouthFallback) when a Warp Source Only mouth was found but its field not accepted.
    int32_t automaticMouthFallback = 0;
    // 99th-percentile distortion of the automatic mouth field; 1 when nothing was sampled.
    float automaticMouthDistortion = 1.0f;
    // Fold cells of the automatic mouth handed to the generated face.
    int32_t automaticMouthGeneratedCells = 0;
    // Reached features whose photographed feature is less than fully reliable.
    int32_t unreliableSourceRegions = 0;
    // Eyes filled from the field around them after their own field was not accepted.
    int32_t boundaryCarriedRegions = 0;
    // The region weight of each reached feature, index = feature.
    std::array<float, 3> regionWeight{1.0f, 1.0f, 1.0f};
    // What became of each eye (UhdSourceOnlyEyeOutcome), index = feature.
    std::array<int32_t, 2> eyeOutcome{0, 0};
};

// Builds the combined field (`warp`) and its trust (`sourceTrust`, 0..1) of the features that the
// policy keeps photographic (only `mouth` and `eyes` are read). `field` is the motion the features
// are fitted on (512 x 512 CV_32FC2, finite; null for a zero field). `fieldScale` (0.5..8) is the
// width of the mouth interior's edge ramp in working-grid pixels. The optional outputs receive the
// feature weight capped by the region weights and, when a feature was accepted and produced them,
// the mouth's generated delta and generated mask. Every output is released on entry and written
// only on success. Code 7 for an invalid scale (the diagnostics are then left as they were),
// policy or field, or an unmeasurable feature; code 1 when the callback (true or throwing) stops
// the work. `holdStillMouth` fits the automatic mouth holding still what the edit leaves with the
// face (FitAutomaticMouthMap's `holdStill`): the source-anchored pass sets it, whose warp carries
// the photograph into the picture; the registration's start, which a measurement refines, does not.
// `uncrossedMask`, optional, receives with the generated mask the same mask less the pixels handed
// over because the automatic mouth's field reads them across the face's outline.
Status BuildUhdSourceOnlyWarp(const UhdFeatureGeometry& geometry, UhdFeaturePixelPolicy policy, cv::Mat& warp,
                              cv::Mat& sourceTrust, const CancelCallback& cancel,
                              UhdSourceOnlyWarpDiagnostics* diagnostics, const cv::Mat* field, cv::Mat* featureWeight,
                              double fieldScale, cv::Mat* generatedDelta, cv::Mat* generatedMask,
                              bool holdStillMouth = false, cv::Mat* uncrossedMask = nullptr);

}  // namespace velmora
