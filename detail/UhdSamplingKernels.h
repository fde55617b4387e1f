#pragma once

// Sub-pixel readers of the UHD reprojection. The reprojection passes call them per pixel, several
// times, on 512 grids and on native crops, so they validate nothing, allocate nothing and keep no
// state: callers pass non-empty CV_32F matrices of the right channel count and screen NaN
// positions first. Rows are addressed through the matrix step, so padded views work.
//
// Positions are (x, y) in the matrix's own pixel units: x is the column, y the row, and integer
// positions are pixel centres.

#include <cmath>

#include <opencv2/core.hpp>

namespace velmora {

// Cubic convolution (a = -0.75) of a CV_32FC3 image in double precision. The position is clamped to
// the image (a NaN coordinate reads as 0) and each channel of the result is clamped to [0, 1].
// This is the reader for decoded generations.
cv::Vec3f SampleDecodedRgbCubic(const cv::Mat& image, double x, double y);

namespace uhd_reprojection {

namespace kernel_detail {

// Clamp of a floored coordinate to [0, last]; a NaN coordinate reads as 0 so that the cast below
// is always defined (the numeric result of a NaN position is not meaningful either way).
inline int ClampedFloor(float v, int last) {
    const float f = std::floor(v);
    if (!(f >= 0.0f)) return 0;
    if (f >= static_cast<float>(last)) return last;
    return static_cast<int>(f);
}

inline float UnitFraction(float f) {
    if (f < 0.0f) return 0.0f;
    if (f > 1.0f) return 1.0f;
    return f;
}

}  // namespace kernel_detail

// The clamped bilinear rule used for every map of the reprojection (flows, weight maps, visibility
// maps, coverage, transfer offsets) on an N-channel CV_32F map. Positions outside the map read the
// nearest border pixel. Interpolates along x within both rows first, then along y, in float.
template <int N>
inline cv::Vec<float, N> Bilinear(const cv::Mat& map, float x, float y) {
    const int x0 = kernel_detail::ClampedFloor(x, map.cols - 1);
    const int y0 = kernel_detail::ClampedFloor(y, map.rows - 1);
    const int x1 = x0 + 1 < map.cols ? x0 + 1 : map.cols - 1;
    const int y1 = y0 + 1 < map.rows ? y0 + 1 : map.rows - 1;
    const float fx = kernel_detail::UnitFraction(x - static_cast<float>(x0));
    const float fy = kernel_detail::UnitFraction(y - static_cast<float>(y0));
    const float* top = map.ptr<float>(y0);
    const float* bottom = map.ptr<float>(y1);
    cv::Vec<float, N> out;
    for (int c = 0; c < N; ++c) {
        const float t = (1.0f - fx) * top[x0 * N + c] + fx * top[x1 * N + c];
        const float b = (1.0f - fx) * bottom[x0 * N + c] + fx * bottom[x1 * N + c];
        out[c] = (1.0f - fy) * t + fy * b;
    }
    return out;
}

// Catmull-Rom bicubic of a CV_32FC3 photograph, in float, with each channel clamped to the range of
// its 16 taps so that edges show no ringing. Taps outside the image repeat the border.
cv::Vec3f SampleSourceRgb(const cv::Mat& image, float x, float y);

}  // namespace uhd_reprojection
}  // namespace velmora
