#pragma once

namespace velmora {

struct FeatureMotionSmoothing {
    double mouth = 0.0;
    double eyes = 0.0;
};

// Frames needed on each side of a frame by the temporal feature geometry.
int TemporalFeatureGeometryRadius(int mode, const FeatureMotionSmoothing& smoothing, bool suppressed);

}  // namespace velmora
