/*
 * Works out which source frame times a render may need and reduces them to a sorted, bounded list
 * with a digest. PlanSourceFrames drives it: the settings become declared frame settings, these
 * give a window around the time, and the window is expanded into times that are then hashed. The
 * time itself stays in the list however small the limit is. SourceFramePlanContains relies on the
 * ascending order the listing step leaves behind.
 */
#include "render/stages/02_SourceFramePlanningInternal.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "render/RenderAttemptInternal.h"

namespace velmora::native {

// The returned settings borrow manualFrames through a span, so the caller must keep that vector
// alive and unchanged for as long as the result is used. The vector is cleared first and stays
// empty unless placement is 1 and the stabilizer is above zero.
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
    manualFrames.clear();
    if (declared.keyframePlacement == 1 && declared.keyframeStabilizer > 0.0) manualFrames = settings.manualKeyframes;
    declared.manualKeyframes = std::span<const int64_t>(manualFrames.data(), manualFrames.size());
    declared.frameEdgeFill = SettingInteger(settings, "frame_edge_fill");
    declared.temporalStabilize = settings.Number("temporal_stabilize") != 0.0;
    declared.passThrough = false;
    return declared;
}

std::vector<double> SourceFrameTimesInWindow(double time, const DeclaredFrameRange& window, size_t limit,
                                             bool& truncated) {
    truncated = false;
    // Below 9e15 a double still holds whole numbers exactly, so stepping by 1.0 near the time
    // really advances; beyond that the loops could stall.
    if (!std::isfinite(time) || std::fabs(time) >= 9e15) return {time};
    double lo = std::min(window.first, time);
    double hi = std::max(window.last, time);
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = time;
    const bool whole = time == std::floor(time);
    const size_t capacity = limit == 0 ? 1 : limit;
    // Narrow the window around the time before anything is listed, so that a huge window never
    // makes a huge list.
    double estimate = std::max(0.0, std::floor(hi) - std::ceil(lo) + 1.0) + 1.0;
    // A fractional time lists two grids, whole frames and whole steps from the time. For 10.5 in a
    // window of 9 to 12 these are 9, 10, 11, 12 and 9.5, 10.5, 11.5.
    if (!whole) estimate += std::max(0.0, std::floor(hi - time) - std::ceil(lo - time) + 1.0);
    if (static_cast<double>(capacity) < estimate) {
        truncated = true;
        const double half = std::floor(static_cast<double>(capacity) / (whole ? 2.0 : 4.0));
        lo = std::max(lo, time - half);
        hi = std::min(hi, time + half);
    }
    std::vector<double> times;
    for (double frame = std::ceil(lo); frame <= hi; frame += 1.0) times.push_back(frame);
    if (!whole) {
        for (double k = std::ceil(lo - time); time + k <= hi; k += 1.0) times.push_back(time + k);
    }
    // The time is added outright and any duplicate is removed after sorting, so it is present even
    // when a grid already produced it.
    times.push_back(time);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.size() > capacity) {
        truncated = true;
        // Keeps the nearest times, and the stable sort lets the earlier one win a tie. For time
        // 10, window 8 to 12 and limit 4, the order 10, 9, 11, 8, 12 is cut to four and sorted
        // back to 8, 9, 10, 11.
        std::stable_sort(times.begin(), times.end(),
                         [time](double a, double b) { return std::fabs(a - time) < std::fabs(b - time); });
        times.resize(capacity);
        std::sort(times.begin(), times.end());
    }
    return times;
}

SourceFramePlan PlanSourceFrames(double time, const RenderSettings& settings, const RenderFrameRange& clip,
                                 bool currentFrameOnly, size_t limit) {
    SourceFramePlan plan;
    plan.window = DeclaredFrameRange{time, time};
    if (!currentFrameOnly) {
        // Declared outside the settings it feeds, so the borrowed span is still valid when the
        // window is computed. If that fails, the plan keeps the single time set above.
        std::vector<int64_t> manualFrames;
        const DeclaredFrameSettings declared = DeclaredFrameSettingsFromRender(settings, manualFrames);
        DeclaredFrameRange window;
        if (DeclaredFrameWindow(time, declared, clip.first, clip.last, window).ok()) plan.window = window;
    }
    plan.times = SourceFrameTimesInWindow(time, plan.window, limit, plan.truncated);
    plan.digest = SourceFramePlanDigest(plan.times);
    return plan;
}

// An FNV-1a hash over the bits of the times, lowest byte first, so order matters and even the
// smallest change in a time alters the input.
uint64_t SourceFramePlanDigest(std::span<const double> times) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (double time : times) {
        const uint64_t bits = std::bit_cast<uint64_t>(time);
        for (int byte = 0; byte < 8; ++byte) hash = (hash ^ ((bits >> (8 * byte)) & 0xffu)) * 0x100000001b3ull;
    }
    return hash;
}

bool SourceFramePlanContains(std::span<const double> planned, double time) {
    if (!std::isfinite(time) || planned.empty()) return false;
    // Needs ascending input. The search finds the first planned time not below time - 1e-6, and
    // the next test checks that it is not too far above: with 8 and 9 planned, 9.0000005 matches 9
    // but 8.5 matches nothing.
    const auto found = std::lower_bound(planned.begin(), planned.end(), time - 1e-6);
    return found != planned.end() && time + 1e-6 >= *found;
}

}  // namespace velmora::native
