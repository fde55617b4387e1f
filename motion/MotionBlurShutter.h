#pragma once

#include <cstdint>

namespace velmora {

// The fraction of a frame's motion that one exposure covers: the shutter angle over 360 degrees,
// clamped to [0, 1], for motion blur modes 1 and 2 with a finite angle; 0 otherwise.
double MotionBlurShutterFraction(int32_t mode, double shutterAngleDegrees);

}  // namespace velmora
