#pragma once

// The similarity (scale, rotation, translation) that carries a reference frame's face onto the
// current frame's face for frame-edge fill, fitted robustly between the two landmark sets.

#include <array>
#include <span>

#include "core/Types.h"

namespace velmora {

// Fits target ≈ S(source) with S(x, y) = (a·x − b·y + tx, b·x + a·y + ty), using only the target
// points that lie well inside the target frame. `similarity` receives (a, b, tx, ty) and is written
// only when the fit is accepted (scale 0.75 to 4/3, rotation within 30 degrees, median residual at
// most 0.03 face widths). `residual` receives the median residual in face widths, or 0 when the
// fit was refused before any search. Deterministic: the same landmarks always give the same result.
bool FitEdgeFillSimilarity(std::span<const Point2d> source, std::span<const Point2d> target, int width, int height,
                           std::array<double, 4>& similarity, double& residual);

}  // namespace velmora
