#pragma once

// Test images for dense-flow tests and the CPU Farneback reference the flows are compared with.

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "motion/CpuFarnebackFlow.h"

namespace velmora::flow_test {

// Two images of one smooth texture whose content moves by (dx, dy) from the first to the second.
struct ImagePair {
    cv::Mat first;
    cv::Mat second;
};

// Two crops of `size` cut from a texture at least 40 pixels larger each way, the second one's
// content moved by (dx, dy) against the first; |dx| and |dy| stay within 20.
inline ImagePair CutPair(const cv::Mat& texture, cv::Size size, int dx, int dy) {
    ImagePair pair;
    pair.first = texture(cv::Rect(20, 20, size.width, size.height)).clone();
    pair.second = texture(cv::Rect(20 - dx, 20 - dy, size.width, size.height)).clone();
    return pair;
}

// Two grey images (0..255) of one smooth texture whose content moves by (dx, dy) from the first to
// the second.
inline ImagePair Translated(cv::Size size, int dx, int dy, uint64_t seed = 5) {
    const int side = std::max(size.width, size.height) + 40;
    cv::Mat noise(side, side, CV_32FC1);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar(0.0), cv::Scalar(255.0));
    cv::Mat texture;
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 2.0);
    cv::normalize(texture, texture, 0.0, 255.0, cv::NORM_MINMAX);
    return CutPair(texture, size, dx, dy);
}

// A smooth random colour texture (side x side CV_32FC3) whose values together span [lo, hi].
inline cv::Mat ColourTexture(int side, uint64_t seed, float lo = 0.0f, float hi = 1.0f) {
    cv::Mat noise(side, side, CV_32FC3);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    cv::normalize(smooth.reshape(1), smooth, lo, hi, cv::NORM_MINMAX);
    return smooth.reshape(3);
}

// Two colour crops (values in [0, 1]) of one texture whose content moves by (dx, dy) from the
// first to the second.
inline ImagePair TranslatedColour(cv::Size size, int dx, int dy, uint64_t seed) {
    return CutPair(ColourTexture(std::max(size.width, size.height) + 40, seed), size, dx, dy);
}

// OpenCV's own Farneback with the parameters every CPU flow of the system uses (window 31, or 15
// when refining a seed).
inline cv::Mat Farneback(const cv::Mat& from, const cv::Mat& to, const cv::Mat& seed = cv::Mat()) {
    cv::Mat flow = seed.empty() ? cv::Mat() : seed.clone();
    const int flags = cv::OPTFLOW_FARNEBACK_GAUSSIAN | (seed.empty() ? 0 : cv::OPTFLOW_USE_INITIAL_FLOW);
    cv::calcOpticalFlowFarneback(from, to, flow, 0.5, 4, seed.empty() ? 31 : 15, 5, 7, 1.5, flags);
    return flow;
}

// Selects the method of CPU dense flows for the guard's lifetime, for tests that compare a CPU
// flow with OpenCV's bit for bit.
class ScopedCpuFlowMethod {
public:
    explicit ScopedCpuFlowMethod(CpuDenseFlowMethod method) : previous_(CurrentCpuDenseFlowMethod()) {
        SetCpuDenseFlowMethod(method);
    }
    ~ScopedCpuFlowMethod() { SetCpuDenseFlowMethod(previous_); }
    ScopedCpuFlowMethod(const ScopedCpuFlowMethod&) = delete;
    ScopedCpuFlowMethod& operator=(const ScopedCpuFlowMethod&) = delete;

private:
    CpuDenseFlowMethod previous_;
};

inline cv::Vec2d InteriorMean(const cv::Mat& flow, int margin) {
    const cv::Scalar mean = cv::mean(flow(cv::Rect(margin, margin, flow.cols - 2 * margin, flow.rows - 2 * margin)));
    return {mean[0], mean[1]};
}

}  // namespace velmora::flow_test
