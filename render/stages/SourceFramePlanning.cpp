/*
 * Turns a render's sampled controls into the settings that decide which source frames it declares,
 * and tests whether a given time belongs to a planned list. The two functions share no state. The
 * first writes the manual keyframes into the caller's vector and returns a view of them, while the
 * second is a binary search that needs its list in ascending order.
 */
#include "render/stages/SourceFramePlanning.h"

#include <algorithm>
#include <cmath>

#include "render/RenderAttempt.h"

namespace velmora::native {

DeclaredFrameSettings DeclaredFrameSettingsFromRender(const RenderSettings& settings,
                                                      std::vector<int64_t>& manualFrames) {
    DeclaredFrameSettings declared;
    declared.temporalConsistency = SettingInteger(settings, "temporal_consistency");
    declared.uhdDetailReprojection = SettingInteger(settings, "uhd_detail_reprojection");
    declared.uhdDetailReprojectionBlend = settings.Number("uhd_detail_reprojection_blend");
    declared.uhdDetailTemporalDenoise = SettingInteger(settings, "uhd_detail_temporal_denoise");
    declared.detailConsistency = SettingInteger(settings, "detail_consistency");
    declared.mouthMotionSmoothing = settings.Number("mouth_motion_smoothing");
    declared.eyeMotionSmoothing = settings.Number("eye_motion_smoothing");
    declared.motionBlur = SettingInteger(settings, "motion_blur");
    declared.motionBlurShutterAngle = settings.Number("motion_blur_shutter_angle");
    declared.keyframeStabilizer = settings.Number("keyframe_stabilizer");
    declared.keyframePlacement = SettingInteger(settings, "keyframe_placement");
    declared.keyframeInterval = SettingInteger(settings, "keyframe_interval");
    declared.keyframeOffset = SettingInteger(settings, "keyframe_offset");
    // Clearing first keeps keyframes from an earlier call out of the result. The span is taken
    // only after the assignment, which may move the vector's storage.
    manualFrames.clear();
    if (declared.keyframePlacement == 1 && declared.keyframeStabilizer > 0.0) manualFrames = settings.manualKeyframes;
    declared.manualKeyframes = std::span<const int64_t>(manualFrames.data(), manualFrames.size());
    declared.frameEdgeFill = SettingInteger(settings, "frame_edge_fill");
    declared.temporalStabilize = settings.Number("temporal_stabilize") != 0.0;
    declared.passThrough = false;
    return declared;
}

bool SourceFramePlanContains(std::span<const double> planned, double time) {
    if (!std::isfinite(time) || planned.empty()) return false;
    // The search starts just below the wanted time so that a planned time slightly under it is
    // still found. For 2.0 in {1.0, 2.0000005, 3.0} it finds 2.0000005, which is within reach; for
    // 2.1 it finds 3.0, which is not.
    const auto found = std::lower_bound(planned.begin(), planned.end(), time - 1e-6);
    return found != planned.end() && time + 1e-6 >= *found;
}

}  // namespace velmora::native
