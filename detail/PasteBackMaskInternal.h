#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// Element-wise product of two single-channel float masks of the same size; an empty Mat when a is
// empty, the types or sizes differ, or any value of either is not finite.
cv::Mat CombinedDetailPasteBackMask(const cv::Mat& a, const cv::Mat& b);

}  // namespace velmora
