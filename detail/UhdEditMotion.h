#pragma once

// The edit motion of the UHD detail path: where each pixel of the edited 512 generation sits in the
// neutral generation, which is aligned with the photograph.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// Forward (edited pixel to its neutral position) and backward (neutral to edited) displacement
// fields, 512 x 512 CV_32FC2 in 512-grid pixels, of two 512 x 512 CV_32FC3 RGB generations. With
// `refined` the refined detail flow of the colour images is used, otherwise the dense flow pair of
// their grey images scaled to 0..255. Both outputs are released first; the flow estimators'
// statuses are returned unchanged.
Status EstimateUhdEditFlow(const cv::Mat& edited, const cv::Mat& neutral, bool refined, cv::Mat& forward,
                           cv::Mat& backward, const CancelCallback& cancel);

// The forward field of the unrefined pair alone, bit for bit the `forward` of EstimateUhdEditFlow
// without `refined`, for callers that read no backward motion.
Status EstimateUhdEditForwardFlow(const cv::Mat& edited, const cv::Mat& neutral, cv::Mat& forward,
                                  const CancelCallback& cancel);

}  // namespace velmora
