#pragma once

// The small geometric decisions of frame-edge fill that the fill itself and the renderer share: the
// face width used as the unit of every margin, whether a face is clear of the frame edge, how the
// fill fades with the distance in frames, which frames around a render time may serve as reference,
// and a face detection derived from landmarks. All functions are pure.

#include <cstdint>
#include <span>
#include <vector>

#include "core/Types.h"

namespace velmora {

// Distance between landmarks 108 and 144; 0 when the span holds 144 points or fewer.
double EdgeFillFaceWidth(std::span<const Point2d> landmarks);

// True when no landmark comes closer than 0.05 face widths to an edge of a width x height frame.
// Spans of 144 points or fewer, and faces without a positive finite width, count as clear.
bool LandmarksClearOfFrameEdge(std::span<const Point2d> landmarks, int width, int height);

// 1 up to 42 frames away, fading smoothly to 0 beyond 48 frames; the sign of the distance is ignored.
double FrameEdgeFillStrength(int32_t distance);

// Frames on the grid of multiples of 4 within 48 frames of the clamped centre frame of `time`, inside
// the clip, nearest first (the earlier frame first at equal distance). The rendered frame itself is
// left out when `time` falls exactly on it.
std::vector<int64_t> EdgeFillCandidateFrames(double time, double firstFrame, double lastFrame);

// A detection whose box bounds the landmarks (score 1); its keypoints are the eye centres, the nose
// position and the mouth corners when the span is long enough, else the box centre.
FaceDetection EdgeFillDetectionFromLandmarks(std::span<const Point2d> landmarks);

}  // namespace velmora
