#pragma once

// The square face crop of a frame whose face leaves the frame: the ordinary bilinear crop, with the
// pixels outside the frame filled from a plan's reference frame. Near the frame edge the fill carries
// on the edge colours of the current frame, further out it shows the gain-corrected reference, and it
// fades out where the reference frame ends.

#include <opencv2/core.hpp>

#include "core/FrameEdgeFillPlan.h"

namespace velmora {

// `current` and `reference` are CV_32FC3 frames of one size; `crop` is a 3 x 3 floating matrix from
// frame pixels to crop pixels; `output` becomes side x side of the current frame's type. Every input
// the fill cannot use leaves the plain crop (black outside the frame); an empty current frame, a
// crop that is not a 3 x 3 floating matrix or a side that is not positive leave `output` empty.
void SampleFrameEdgeFilledCrop(const cv::Mat& current, const cv::Mat& reference, const FrameEdgeFillPlan& plan,
                               const cv::Mat& crop, int side, cv::Mat& output);

}  // namespace velmora
