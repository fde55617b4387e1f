#include "motion/GpuFarnebackFlow.h"

namespace velmora::flow_gpu {
namespace {

constexpr int32_t kSmallestSide = 32;

bool ValidFlowInputs(int32_t beganWidth, int32_t beganHeight, const cv::Mat& first, const cv::Mat& second,
                     const cv::Mat& forward, const cv::Mat& backward, bool useInitialFlow, bool pair) {
    if (first.empty() || first.type() != CV_32FC1 || second.type() != CV_32FC1 || first.size() != second.size())
        return false;
    if (first.cols < kSmallestSide || first.rows < kSmallestSide) return false;
    if (first.cols > beganWidth || first.rows > beganHeight) return false;
    if (useInitialFlow) {
        if (forward.type() != CV_32FC2 || forward.size() != first.size()) return false;
        if (pair && (backward.type() != CV_32FC2 || backward.size() != first.size())) return false;
    }
    return true;
}

}  // namespace

Status RunLeasedFlow(Device& device, int32_t beganWidth, int32_t beganHeight, const cv::Mat& first,
                     const cv::Mat& second, cv::Mat& forward, cv::Mat& backward, bool useInitialFlow, bool pair,
                     const CancelCallback& cancel, bool& poisoned) {
    (void)device;
    (void)cancel;
    (void)poisoned;
    if (!ValidFlowInputs(beganWidth, beganHeight, first, second, forward, backward, useInitialFlow, pair))
        return Status::Error(StatusCode::InvalidArgument, "Invalid GPU flow shape");
    // This build carries no GPU flow passes; the caller redoes the flow on the CPU.
    return Status::Error(StatusCode::OptionalUnavailable, "GPU flow passes unavailable in this build");
}

}  // namespace velmora::flow_gpu
