#pragma once

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// Forward (first to second) and backward (second to first) dense optical flow of two grey images,
// both CV_32FC1 of one size with sides of 32 to 2048 pixels and finite values. The pair runs on a
// leased GPU flow device when the thread's dense-flow options allow one, otherwise (or after a GPU
// failure) with Farneback's method on the CPU (ComputeCpuDenseFlow); the outcome goes to the thread's flow statistics
// unless the estimate was cancelled. The flows are CV_32FC2 of the image size and stay empty on
// every failure.
Status EstimateDenseFlowPair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                             const CancelCallback& cancel = {});

// The forward flow of the pair alone, for callers that read no backward flow: the same inputs,
// checks, backends and statistics (one estimate), and bit for bit the forward flow of
// EstimateDenseFlowPair at about half its cost.
Status EstimateDenseFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward,
                         const CancelCallback& cancel = {});

}  // namespace velmora
