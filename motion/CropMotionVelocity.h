#pragma once

#include <array>
#include <functional>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// Flows between the current crop and one neighbour crop, computed ahead by the caller.
struct CropMotionFlow {
    cv::Mat forward;   // CV_32FC2, current -> neighbour
    cv::Mat backward;  // CV_32FC2, neighbour -> current
};

// The detail-flow operations the velocity estimate is built on. They live with the detail transfer,
// which itself builds on this library, so the caller hands them in.
struct CropMotionServices {
    // True when the two CV_32FC3 crops show the same detail source closely enough to be compared.
    std::function<bool(const cv::Mat& current, const cv::Mat& neighbour)> sourcesMayMatch;
    // Forward (current -> neighbour) and backward flows of two crops; status 1 when cancelled.
    std::function<Status(const cv::Mat& current, const cv::Mat& neighbour, cv::Mat& forward, cv::Mat& backward,
                         const CancelCallback& cancel)>
        refineFlow;
    // Per-pixel confidence (CV_32FC1, 0..1) of a flow pair; empty when the inputs are unusable.
    std::function<cv::Mat(const cv::Mat& current, const cv::Mat& neighbour, const cv::Mat& forward,
                          const cv::Mat& backward)>
        flowConfidence;
};

// Motion per frame (CV_32FC2, pixels) of every pixel of the current CV_32FC3 crop, measured against
// the previous and the next frame's crops (each empty or of the current crop's size) and centred on
// the current frame: the confidence-weighted mean of the forward flow to the next crop and the
// negated forward flow to the previous one, attenuated where the total confidence is below 1 and
// smoothed. `flows`, when given, holds precomputed flows: entry 0 for the previous crop, entry 1 for
// the next; an entry whose flows are not CV_32FC2 of the crop's size is computed instead. A neighbour
// that is missing, does not match, or whose flow fails contributes nothing (a missing service counts
// as such a failure); with none usable the velocity is zero.
Status EstimateCropMotionVelocity(const CropMotionServices& services, const cv::Mat& previous, const cv::Mat& current,
                                  const cv::Mat& next, cv::Mat& velocity, const CancelCallback& cancel = {},
                                  const std::array<CropMotionFlow, 2>* flows = nullptr);

}  // namespace velmora
