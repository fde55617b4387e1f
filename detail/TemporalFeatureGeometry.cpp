#include "detail/TemporalFeatureGeometry.h"

#include <cmath>

namespace velmora {
namespace {

bool Strength(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

}  // namespace

int TemporalFeatureGeometryRadius(int mode, const FeatureMotionSmoothing& smoothing, bool suppressed) {
    if (suppressed || static_cast<unsigned>(mode) > 2u || !Strength(smoothing.mouth) || !Strength(smoothing.eyes)) {
        return 0;
    }
    if (smoothing.mouth > 0.0 || smoothing.eyes > 0.0) return 4;
    return mode;
}

}  // namespace velmora
