#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora::detail_flow_internal {

// Where the flow operations get their GPU lease from; the public operations use
// AcquireDenseFlowAccelerator. Same contract: null with a reason means "use the CPU".
using AcceleratorSource = std::function<std::unique_ptr<AcceleratedDenseFlow>(
    int32_t width, int32_t height, std::string& reason, uint64_t& scratchBytes, const CancelCallback& cancel)>;

Status EstimateRefinedDetailFlowUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                      cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel);

Status RefineDetailFlowFromSeedUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                     const cv::Mat& forwardSeed, const cv::Mat& backwardSeed, cv::Mat& forward,
                                     cv::Mat& backward, const CancelCallback& cancel, int* workingSide);

}  // namespace velmora::detail_flow_internal
