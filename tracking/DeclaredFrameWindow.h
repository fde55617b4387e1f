#pragma once

// The one contiguous range of source frames a render at a given output time may read: temporal
// neighbours, UHD and enhanced-detail references, feature smoothing, motion blur, keyframes, the
// frames face tracking needs to solve the time's segments, and frame-edge fill's search range.
// OFX hosts fetch only the frames declared in the frames-needed action.

#include <cstdint>
#include <span>

#include "core/Status.h"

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

Status DeclaredFrameWindow(double time, const DeclaredFrameSettings& settings, double clipFirst, double clipLast,
                           DeclaredFrameRange& range);
double ClampedFrameCenter(double time, double clipFirst, double clipLast);
bool DeclaredFrameWindowContains(const DeclaredFrameRange& range, double time);

}  // namespace velmora
