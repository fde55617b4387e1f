#pragma once

// The built-in canonical face of the 203-point landmark layout: a relative depth per landmark, which
// landmarks carry a usable depth, and the frontal layout the depths belong to.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Types.h"

namespace velmora {

inline constexpr size_t kCanonicalFacePoints = 203;

// Relative depth of each landmark on a frontal face, in face widths; larger is nearer the camera.
std::span<const float> CanonicalFaceDepths();
// 1 where the landmark's depth may be used, 0 where it may not (part of one side of the contour).
std::span<const uint8_t> CanonicalFaceDepthValidity();
// The frontal layout, normalised to a face width of about 1: eyes near y = 0, mouth near y = 0.52.
std::span<const Point2d> CanonicalFaceLayout();

}  // namespace velmora
