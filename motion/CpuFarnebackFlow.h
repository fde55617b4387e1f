#pragma once

// Farneback's dense optical flow on the CPU, with the parameters every flow of the system uses
// (pyramid scale 0.5, 4 levels, window 31 or 15 with a seed, 5 iterations, polynomial size 7 and
// sigma 1.5, Gaussian window).
//
// The default method runs the passes of the leased GPU flow on the host, each pass split into row
// bands over OpenCV's parallel loop: a 512 flow then keeps the cores busy where OpenCV's own
// Farneback keeps to one thread. Every pixel is computed from the pass's inputs alone, so the
// result does not depend on the number of threads. It agrees with OpenCV's Farneback within a few
// hundredths of a pixel, not bit for bit; the OpenCV method stays selectable for comparison.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

enum class CpuDenseFlowMethod : int32_t {
    Parallel = 0,  // the flow passes in row bands over the cores
    OpenCv = 1,    // cv::calcOpticalFlowFarneback, one thread per direction
};

// The process-wide method of CPU dense flows; Parallel unless the build sets
// VELMORA_OPENCV_CPU_FLOW. Safe to call from any thread; a flow in progress keeps the method it
// started with.
void SetCpuDenseFlowMethod(CpuDenseFlowMethod method) noexcept;
CpuDenseFlowMethod CurrentCpuDenseFlowMethod() noexcept;

// The forward flow (first to second) and, when `backward` is not null, the backward flow of two
// CV_32FC1 images of one size (sides of at least 32). With `useInitialFlow` the outputs hold
// CV_32FC2 seeds of the image size on entry. The outputs are CV_32FC2 of the image size and are
// written only on success. StatusCode::Cancelled "Flow cancelled" when the callback asks to stop
// (checked between pyramid levels); StatusCode::InvalidArgument for inputs of the wrong shape;
// StatusCode::Internal with the library's text when a pass throws.
Status ComputeCpuDenseFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat* backward,
                           bool useInitialFlow, const CancelCallback& cancel = {});

}  // namespace velmora
