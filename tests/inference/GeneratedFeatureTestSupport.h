#pragma once

// Small fixtures of the generated-detail tests: a smooth decoded face, coverages, and fake models.

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Status.h"

namespace velmora::generatedtest {

// A smooth face in [0.2, 0.8] whose channels differ, so channel mix-ups show.
inline cv::Mat SmoothFace() {
    cv::Mat face(512, 512, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            cv::Vec3f& p = face.at<cv::Vec3f>(y, x);
            for (int c = 0; c < 3; ++c) {
                p[c] = static_cast<float>(0.5 + 0.3 * std::sin(0.05 * x + c) * std::cos(0.07 * y - 0.5 * c));
            }
        }
    }
    return face;
}

inline cv::Mat Coverage() { return cv::Mat::zeros(512, 512, CV_32FC1); }

// A coverage of `value` at the given 512-space pixels.
inline cv::Mat CoverageAt(const std::vector<cv::Point>& pixels, float value = 1.0f) {
    cv::Mat coverage = Coverage();
    for (const cv::Point& p : pixels) coverage.at<float>(p) = value;
    return coverage;
}

// The plain x4 upscale: a model that adds nothing.
inline Status BicubicModel(const cv::Mat& tile, cv::Mat& output) {
    cv::resize(tile, output, cv::Size(tile.cols * 4, tile.rows * 4), 0.0, 0.0, cv::INTER_CUBIC);
    return Status::Success();
}

// The x4 upscale plus a one-pixel checkerboard of +-amplitude: detail finer than the upscale factor.
inline Status CheckerModel(const cv::Mat& tile, cv::Mat& output, float amplitude) {
    Status status = BicubicModel(tile, output);
    for (int y = 0; y < output.rows; ++y) {
        for (int x = 0; x < output.cols; ++x) {
            output.at<cv::Vec3f>(y, x) += cv::Vec3f::all((x + y) % 2 == 0 ? amplitude : -amplitude);
        }
    }
    return status;
}

}  // namespace velmora::generatedtest
