#pragma once

#include <functional>
#include <span>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/DetailConsistency.h"

namespace velmora::detail_consistency_internal {

// Where the temporal detail passes get their dense flow pairs from; the public operations use
// EstimateRefinedDetailFlow. Same contract: on success both flows are set, status 1 is a
// cancellation, any other failure means the pair could not be measured.
using DetailFlowEstimator = std::function<Status(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward,
                                                 cv::Mat& backward, const CancelCallback& cancel)>;

Status StabilizeDetailOutputUsing(const DetailFlowEstimator& estimate, const DetailOutputFrame& frame,
                                  std::span<const DetailOutputNeighbor> neighbors, std::span<const Point2d> editPoints,
                                  int mode, bool bypass, DetailConsistencyResult& result, const CancelCallback& cancel,
                                  int nativeSize, bool purpose, const cv::Mat* protectionMask);

}  // namespace velmora::detail_consistency_internal
