#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora::flow_gpu {

// Runs the GPU flow passes for a lease whose device was begun for beganWidth x beganHeight. With
// `pair` the backward flow is computed too. Sets `poisoned` when the device failed with an
// exception, so that the lease destroys it instead of pooling it. Outputs are written only on
// success.
Status RunLeasedFlow(Device& device, int32_t beganWidth, int32_t beganHeight, const cv::Mat& first,
                     const cv::Mat& second, cv::Mat& forward, cv::Mat& backward, bool useInitialFlow, bool pair,
                     const CancelCallback& cancel, bool& poisoned);

}  // namespace velmora::flow_gpu
