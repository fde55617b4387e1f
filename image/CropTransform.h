#pragma once

#include <array>
#include <span>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// Computes the similarity crop that puts the face upright and centred in an outputSize square.
// 203 points are read in the landmark refiner's layout; any other count of at least five is read
// as the five detector keypoints first (eyes, nose, mouth corners). All points count for the
// extent. scale is the crop side over the face extent; offsets move the centre across and along
// the face, in units of the crop side. On failure the transform is zeroed with size 512.
Status ComputeLandmarkCropTransform(std::span<const Point2d> points, CropTransform& transform, int outputSize,
                                    double scale, double offsetX, double offsetY);

// The face's working crop of its landmarks: the kWorkingCropSize square at 2.3 times the face's
// extent, its centre an eighth of the extent up the face from the landmarks' middle.
Status ComputeWorkingCropTransform(std::span<const Point2d> landmarks, CropTransform& transform);

Status ComputeFivePointCropTransform(const std::array<Point2d, 5>& keypoints, CropTransform& transform, int outputSize,
                                     double scale, double offsetX, double offsetY);

// The 224 landmark-refiner crop of a detection's five keypoints.
Status ComputeLandmarkRefinementCropTransform(const std::array<Point2d, 5>& keypoints, CropTransform& transform);

// Affine application of a row-major 3 x 3 matrix; the third row is ignored.
Point2d TransformPoint(const std::array<double, 9>& matrix, const Point2d& point) noexcept;

// Largest absolute entry of a x b - I; +infinity as soon as an entry is not finite.
double MatrixIdentityMaxError(const std::array<double, 9>& a, const std::array<double, 9>& b) noexcept;

}  // namespace velmora
