#pragma once

// Test images for dense-flow tests and the CPU Farneback reference the flows are compared with.

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace velmora::flow_test {

// Two grey images (0..255) of one smooth texture whose content moves by (dx, dy) from the first to
// the second.
struct ImagePair {
    cv::Mat first;
    cv::Mat second;
};
inline ImagePair Translated(cv::Size size, int dx, int dy, uint64_t seed = 5) {
    const int side = std::max(size.width, size.height) + 40;
    cv::Mat noise(side, side, CV_32FC1);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar(0.0), cv::Scalar(255.0));
    cv::Mat texture;
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 2.0);
    cv::normalize(texture, texture, 0.0, 255.0, cv::NORM_MINMAX);
    ImagePair pair;
    pair.first = texture(cv::Rect(20, 20, size.width, size.height)).clone();
    pair.second = texture(cv::Rect(20 - dx, 20 - dy, size.width, size.height)).clone();
    return pair;
}

// OpenCV's own Farneback with the parameters every CPU flow of the system uses (window 31, or 15
// when refining a seed).
inline cv::Mat Farneback(const cv::Mat& from, const cv::Mat& to, const cv::Mat& seed = cv::Mat()) {
    cv::Mat flow = seed.empty() ? cv::Mat() : seed.clone();
    const int flags = cv::OPTFLOW_FARNEBACK_GAUSSIAN | (seed.empty() ? 0 : cv::OPTFLOW_USE_INITIAL_FLOW);
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 4, seed.empty() ? 31 : 15, 5, 7, 1.5, flags);
    return flow;
}

inline cv::Vec2d InteriorMean(const cv::Mat& flow, int margin) {
    const cv::Scalar mean = cv::mean(flow(cv::Rect(margin, margin, flow.cols - 2 * margin, flow.rows - 2 * margin)));
    return {mean[0], mean[1]};
}

}  // namespace velmora::flow_test
