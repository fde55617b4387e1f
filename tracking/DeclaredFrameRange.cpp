/*
 * Rounds a render time to a whole frame, halves going up, and tests times against a closed range.
 */
#include "tracking/DeclaredFrameRange.h"

#include <algorithm>
#include <cmath>

namespace velmora {

double ClampedFrameCenter(double t, double first, double last) {
    const double c = std::floor(t + 0.5);
    if (!std::isfinite(t) || !std::isfinite(first) || !std::isfinite(last) || t > last + 1.0 || t < first - 1.0 ||
        first > last) {
        return c;
    }
    // For a clip of 0 to 99, 99.7 rounds to 100 and is clamped to 99, while 101 is returned
    // unchanged.
    const double lo = std::ceil(first), hi = std::floor(last);
    if (hi < lo) return c;
    return std::clamp(c, lo, hi);
}

bool DeclaredFrameWindowContains(const DeclaredFrameRange& range, double t) {
    return std::isfinite(t) && range.first <= t && t <= range.last;
}

}  // namespace velmora
