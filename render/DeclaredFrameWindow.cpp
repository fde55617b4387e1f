/*
 * Builds the frame span by starting at the requested time and widening a low and a high bound in
 * turn for each feature that is switched on. Settings are checked first, and the output already
 * holds the time alone by then, so an early return leaves a usable range. The order of the later
 * steps matters: tracking extends the bounds gathered so far, keyframes included, and the
 * edge-fill margin goes on top of that. Clipping to the source comes last and keeps the requested
 * time inside the range.
 */
#include "render/DeclaredFrameWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "detail/EnhancedDetailReferences.h"
#include "detail/TemporalFeatureGeometry.h"
#include "detail/UhdModes.h"
#include "motion/KeyframePlacement.h"
#include "motion/MotionBlurShutter.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FrameAnalysis.h"

namespace velmora {
namespace {

Status OutOfRange(const char* message) { return Status(StatusCode::InvalidArgument, message); }

// NaN fails both comparisons, so it is rejected along with values outside 0 to 100.
bool Percent(double v) { return v >= 0.0 && v <= 100.0; }

}  // namespace

Status DeclaredFrameWindow(double t, const DeclaredFrameSettings& s, double F, double L, DeclaredFrameRange& range) {
    range = {t, t};
    if (!std::isfinite(s.uhdDetailReprojectionBlend) || !Percent(s.mouthMotionSmoothing) ||
        !Percent(s.eyeMotionSmoothing)) {
        return OutOfRange("Frame window settings are out of range.");
    }
    TemporalConsistencyMode mode{};
    if (!ValidateTemporalConsistencyMode(s.temporalConsistency, mode).ok()) {
        return OutOfRange("Temporal Consistency is out of range.");
    }
    UhdDetailTemporalDenoiseMode denoise{};
    if (!ValidateUhdDetailTemporalDenoiseMode(s.uhdDetailTemporalDenoise, denoise).ok()) {
        return OutOfRange("UHD detail denoise is out of range.");
    }
    UhdDetailReprojectionMode reprojection{};
    if (!ValidateUhdDetailReprojectionMode(s.uhdDetailReprojection, reprojection).ok()) {
        return OutOfRange("UHD detail reprojection is out of range.");
    }
    if (s.detailConsistency < 0 || s.detailConsistency > 2) return OutOfRange("Detail Consistency is out of range.");
    if (s.frameEdgeFill != 0 && s.frameEdgeFill != 1) return OutOfRange("Frame-Edge Fill is out of range.");

    // A reversed or non-finite clip is not an error; the range stays at the time alone. NaN makes
    // F > L false, hence the separate finiteness tests. The limit on t stays below 2^53, up to
    // which a double holds every whole number.
    if (F > L || !std::isfinite(t) || !std::isfinite(F) || !std::isfinite(L) || std::abs(t) >= 9e15) return Status();
    if (!s.temporalStabilize || s.passThrough) return Status();

    const double c = ClampedFrameCenter(t, F, L);
    const int64_t centre = static_cast<int64_t>(c);
    const double T = TemporalAnalysisRadius(mode, false);
    // Reprojection reaches at least 2 frames each way, even when the denoise radius is smaller.
    const double U = s.uhdDetailReprojection == 0 ? 0.0 : std::max(2, UhdDetailTemporalDenoiseRadius(denoise, false));
    const double B = MotionBlurShutterFraction(s.motionBlur, s.motionBlurShutterAngle) > 0.0 ? 1.0 : 0.0;
    const double G = TemporalFeatureGeometryRadius(
        s.detailConsistency, {s.mouthMotionSmoothing / 100.0, s.eyeMotionSmoothing / 100.0}, false);
    const double R = std::max({U, B, G});
    // R is applied around the requested time, while T, and G with one extra frame, are applied
    // around the clamped centre c. The two can differ, so both spans are merged.
    double lo = t - R, hi = t + R;
    if (T > 0) {
        lo = std::min(lo, c - T);
        hi = std::max(hi, c + T);
    }
    if (G > 0) {
        lo = std::min(lo, c - G - 1);
        hi = std::max(hi, c + G + 1);
    }
    if (s.uhdDetailReprojection != 0) {
        for (const EnhancedDetailReference& ref : SelectEnhancedDetailReferences(centre, s.detailConsistency)) {
            // With c = 100, t = 100.5 and an offset of -5, lo becomes at most 94 and hi at least
            // 96.
            const double o = ref.offset;
            lo = std::min({lo, c + o - 1, t + o});
            hi = std::max({hi, c + o + 1, t + o});
        }
    }
    // Times more than one frame outside the clip skip the tracking and edge-fill extensions below.
    const bool nearClip = F - 1 <= t && t <= L + 1;
    if (std::isfinite(s.keyframeStabilizer) && s.keyframeStabilizer > 0.0) {
        KeyframePlacement placement;
        placement.manual = s.keyframePlacement == 1;
        placement.interval = static_cast<uint32_t>(s.keyframeInterval);
        placement.offset = s.keyframeOffset;
        placement.manualFrames = s.manualKeyframes;
        // Rounds inward to whole frames within the clip: 0.5 to 99.5 becomes 1 to 99.
        const KeyframeShot shot{static_cast<int64_t>(std::ceil(F)), static_cast<int64_t>(std::floor(L))};
        std::vector<int64_t> keyframes;
        bool ok = false;
        // With temporal analysis on, a fractional time near the clip takes its keyframes from the
        // time itself; any other case uses those of the centre frame.
        if (T > 0 && nearClip && t != std::floor(t)) {
            ok = KeyframeCandidateFramesAtTime(t, placement, shot, keyframes);
        } else {
            KeyframeShares shares;
            ok = KeyframeCandidatesForFrame(centre, placement, shot, shares);
            for (int i = 0; i < shares.count; ++i) keyframes.push_back(shares.shares[static_cast<size_t>(i)].frame);
        }
        if (ok) {
            for (int64_t k : keyframes) {
                // Keyframe 40 with T = 3 needs frames 35 to 45.
                lo = std::min(lo, static_cast<double>(k) - 2 - T);
                hi = std::max(hi, static_cast<double>(k) + 2 + T);
            }
        }
    }
    if (T > 0 && nearClip) {
        const SegmentLayout layout = ClipTrackingLayout(F, L);
        if (layout.Valid()) {
            lo = std::min(lo, static_cast<double>(TrackingFrameRange(lo, layout).first));
            hi = std::max(hi, static_cast<double>(TrackingFrameRange(hi, layout).second));
        }
    }
    if (s.frameEdgeFill == 0 && nearClip) {
        // Rounds outward before adding the margin: bounds of 8.5 and 12.5 around c = 10 become -41
        // and 62, which the clipping below trims.
        lo = std::floor(std::min(c, lo)) - 49;
        hi = std::ceil(std::max(c, hi)) + 49;
    }
    double clippedLo = std::max(lo, F), clippedHi = std::min(hi, L);
    // The bounds cross when the window misses the clip entirely: for a clip of 0 to 100, a window
    // of 198 to 202 clips to 198 and 100, and collapses to t = 200.
    if (clippedLo > clippedHi) clippedLo = clippedHi = t;
    range = {std::min(t, clippedLo), std::max(t, clippedHi)};
    if (T > 0) range = {std::min(range.first, c), std::max(range.last, c)};
    return Status();
}

}  // namespace velmora
