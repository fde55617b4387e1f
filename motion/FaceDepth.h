#pragma once

// A relative depth map of the face over the 512 working crop, built from the tracked landmarks and a
// canonical face: the landmarks take the canonical depths, the depth is interpolated inside their
// Delaunay mesh and extended smoothly outside it, and a confidence falls for strongly turned heads
// and for meshes that fold over against the canonical layout. The keyframe motion fit uses it for
// its parallax term.

#include <cstdint>
#include <span>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct FaceDepth {
    cv::Mat depth;              // CV_32FC1, 512 x 512, zero mean over the mesh; empty when none was built
    double confidence = 0.0;    // 0 to 1; 0 when no depth was built
    int32_t landmarkCount = 0;  // landmarks that carried a depth
    int32_t triangleCount = 0;  // non-degenerate mesh triangles
    double yawBalance = 0.0;    // near 0 frontal, towards ±1 turned
    double foldRatio = 0.0;     // share of the mesh area mirrored against the layout
    double faceWidth = 0.0;     // |landmark 144 − landmark 108| in pixels
};

// Landmarks in working-crop pixels; depths, validity and landmarks hold 203 entries each and the
// layout 203 or none (none disables the fold test). Success does not promise a map: test `depth`
// for emptiness and `confidence` for a value above 0.
Status BuildFaceDepth(std::span<const Point2d> landmarks, std::span<const float> depths,
                      std::span<const uint8_t> validity, std::span<const Point2d> layout, FaceDepth& out);

// BuildFaceDepth with the built-in canonical face.
Status BuildCanonicalFaceDepth(std::span<const Point2d> landmarks, FaceDepth& out);

}  // namespace velmora
