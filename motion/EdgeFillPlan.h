#pragma once

// The colour gain that matches a frame-edge fill reference to the current frame, and the plan that
// packs a resolved reference for the crop sampler. Both are pure.

#include <array>
#include <memory>
#include <span>

#include <opencv2/core.hpp>

#include "core/FrameEdgeFillPlan.h"
#include "core/Types.h"
#include "motion/FrameEdgeReference.h"

namespace velmora {

// Per-channel gain (0.8 to 1.25) of the current frame over the reference warped onto it, measured in
// thin strips along the frame edges the face approaches and inside the face's outline. Both images
// are whole CV_32FC3 frames of one size; {1, 1, 1} whenever the measurement is not possible.
std::array<float, 3> MeasureEdgeFillGain(const cv::Mat& current, const cv::Mat& reference,
                                         const std::array<double, 9>& referenceToCurrent,
                                         std::span<const Point2d> landmarks);

// The plan of a found reference with its gains and identity; empty when the reference was not found.
// Two plans with the same identity fill a crop identically.
std::shared_ptr<const FrameEdgeFillPlan> MakeFrameEdgeFillPlan(const EdgeFillReference& reference,
                                                               const std::array<float, 3>& gains);

}  // namespace velmora
