#pragma once

// Laplacian-pyramid blend of two detail images under a soft weight: the transition is wide in coarse
// bands and narrow in fine ones. Where two unrelated detail bands meet at partial weight (which
// would cancel texture), each band's local energy is restored towards what the inputs had, with a
// gain of at most 2.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// a and b: float images of 1 to 4 channels, one size and type; weight: CV_32FC1 of that size (1
// selects a, 0 selects b; clamped to [0, 1] at every level); levels: requested depth 1 to 6, reduced
// to what the image size allows. All values must be finite.
// Status 7 for invalid input, 1 when cancelled (asked before each pyramid step), 11 for OpenCV or
// allocation failures. The output is released first and assigned only on success.
Status BlendDetailLaplacian(const cv::Mat& a, const cv::Mat& b, const cv::Mat& weight, int levels, cv::Mat& output,
                            const CancelCallback& cancel);

}  // namespace velmora
