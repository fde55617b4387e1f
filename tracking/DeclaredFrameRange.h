#pragma once

// The settings that decide a render's source-frame window, the window itself, and the two small
// frame-time rules every temporal stage shares. The window is computed by DeclaredFrameWindow
// (render/DeclaredFrameWindow.h), which needs the radii of the detail and motion stages.

#include <cstdint>
#include <span>

namespace velmora {

struct DeclaredFrameSettings {
    int32_t temporalConsistency = 0;
    int32_t uhdDetailReprojection = 0;
    double uhdDetailReprojectionBlend = 0.0;
    int32_t uhdDetailTemporalDenoise = 0;
    int32_t detailConsistency = 0;
    double mouthMotionSmoothing = 0.0;
    double eyeMotionSmoothing = 0.0;
    int32_t motionBlur = 0;
    double motionBlurShutterAngle = 0.0;
    double keyframeStabilizer = 0.0;
    int32_t keyframePlacement = 0;
    int32_t keyframeInterval = 6;
    int32_t keyframeOffset = 0;
    std::span<const int64_t> manualKeyframes;
    int32_t frameEdgeFill = 1;
    bool temporalStabilize = true;
    bool passThrough = false;
};

struct DeclaredFrameRange {
    double first = 0.0;
    double last = 0.0;
};

// The render time rounded to a whole frame and, while the time lies within a frame of the clip,
// kept inside its whole frames.
double ClampedFrameCenter(double time, double clipFirst, double clipLast);
// True when the time is finite and inside the range.
bool DeclaredFrameWindowContains(const DeclaredFrameRange& range, double time);

}  // namespace velmora
