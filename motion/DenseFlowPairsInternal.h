#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora::dense_flow_pairs_internal {

// Where the pair estimate gets its GPU lease from; the public estimate uses
// AcquireDenseFlowAccelerator. Same contract: null with a reason means "use the CPU".
using AcceleratorSource = std::function<std::unique_ptr<AcceleratedDenseFlow>(
    int32_t width, int32_t height, std::string& reason, uint64_t& scratchBytes, const CancelCallback& cancel)>;

// The forward flow, and the backward one when `backward` is not null.
Status EstimateDenseFlowsUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                               cv::Mat& forward, cv::Mat* backward, const CancelCallback& cancel);

Status EstimateDenseFlowPairUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                  cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel);

}  // namespace velmora::dense_flow_pairs_internal
