/*
 * Converts a shutter angle into the blur's exposure share, so 180 degrees gives 0.5 and -90 gives
 * 0.
 */
#include "motion/MotionBlurShutter.h"

#include <algorithm>
#include <cmath>

namespace velmora {

double MotionBlurShutterFraction(int32_t mode, double shutterAngleDegrees) {
    if ((mode != 1 && mode != 2) || !std::isfinite(shutterAngleDegrees)) return 0.0;
    return std::clamp(shutterAngleDegrees / 360.0, 0.0, 1.0);
}

}  // namespace velmora
