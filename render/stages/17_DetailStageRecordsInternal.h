#pragma once

// What detail consistency (stage 17) leaves for the UHD feature geometry, the motion velocity and
// the later detail stages, and the small decisions of those stages that need no attempt.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Types.h"
#include "render/stages/14_KeyframeStabilizerStepsInternal.h"
#include "tracking/FaceAlignment.h"

namespace velmora::native {

// One neighbour that reached the association test.
struct EnhancedNeighborInput {
    int32_t offset = 0;
    std::vector<Point2d> landmarks;  // frame pixels
    CropTransform crop;              // the neighbour's own 512 crop
    bool controlsMatch = false;
    std::vector<Point2d> cropLandmarks;  // in the render frame's crop
    std::vector<Point2d> rawLandmarks;   // of the neutral reference, in the render frame's crop
    std::vector<Point2d> liveLandmarks;  // of the edited reference, in the render frame's crop
    NeutralAlignmentResult alignment;    // in the render frame's crop
    std::shared_ptr<const CanonicalFeatureInput> canonical;
    double weight = 0.0;  // association membership
};

// The stage's own counts, added to the stabilization's in its summary line.
struct DetailConsistencyCounters {
    uint32_t rejected = 0;
    uint32_t ownCropNeighbors = 0;
    uint32_t ownCropIdentity = 0;
    uint32_t editFlowsMeasured = 0;
    uint32_t editFlowReuses = 0;
    uint32_t sourceFlowsMeasured = 0;
    uint32_t sourceFlowReuses = 0;
};

// Whether a neighbour rejected for this reason may be accepted by a later render of the same frame:
// only those reasons withhold the result from the completed-result cache. The reason's name is the
// text before its first "(".
bool IsRetryableDetailRejection(const std::string& reason);

// The offset the UHD feature geometry removes from the frame landmarks: the keyframe registration
// when the keyframes replaced the neutral readiness, else the smoothed alignment, else the prepared
// UHD detail source's own offset, else an accepted neutral registration, else none.
std::array<double, 2> UhdFeatureAlignmentOffset(const std::optional<std::array<double, 2>>& keyframeOffset,
                                                const std::optional<NeutralAlignmentResult>& smoothed,
                                                const std::optional<std::array<double, 2>>& uhdSourceOffset,
                                                const std::optional<NeutralAlignmentResult>& neutralRegistration);

// Whether this frame's face needs its motion measured for the blur: 1 when the edit is visible, the
// shutter is open, the decoder is a full one outside moving and host previews, and the blur is
// always on ("motion_blur" 2) or UHD detail is active (mode 1 blurs only there); else 0.
int32_t MotionBlurNeed(bool nonDefaultControls, double shutterFraction, bool rapidSuppressed, bool fullDecoder,
                       bool hostPreview, int32_t motionBlurMode, bool uhdActive);

}  // namespace velmora::native
