#pragma once

// Shape checks, per-pixel readers and gates shared by the passes that work on the 512 x 512 detail
// crop and its 64 x 64 support grid (the transfer field and the temporal consistency). Not part of
// the library's public interface: only files of detail/ include this.

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "detail/UhdSamplingKernels.h"

namespace velmora::detail_crop_sampling {

inline constexpr int kCropSide = 512;

// An OpenCV error inside a pass, reported with OpenCV's own text.
inline Status OpenCvFailure(const cv::Exception& error) { return Status::Error(StatusCode::Internal, error.what()); }

// A non-empty two-dimensional side x side matrix of the type.
inline bool HasShape(const cv::Mat& m, int type, int side) {
    return !m.empty() && m.dims == 2 && m.type() == type && m.rows == side && m.cols == side;
}

// Both components finite and within the 512 crop.
inline bool Inside(cv::Vec2f p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] >= 0.0f && p[1] >= 0.0f &&
           p[0] <= static_cast<float>(kCropSide - 1) && p[1] <= static_cast<float>(kCropSide - 1);
}

inline float Length(cv::Vec2f v) { return std::hypot(v[0], v[1]); }

// Bilinear sample of an N-channel float image; positions outside are read from the nearest edge.
template <int N>
cv::Vec<float, N> Bilinear(const cv::Mat& image, cv::Vec2f at) {
    return uhd_reprojection::Bilinear<N>(image, at[0], at[1]);
}

inline float Bilinear1(const cv::Mat& image, cv::Vec2f at) { return Bilinear<1>(image, at)[0]; }
inline cv::Vec2f Bilinear2(const cv::Mat& image, cv::Vec2f at) { return Bilinear<2>(image, at); }

// S(R(v; a, d)): rises smoothly from v = a to v = a + d; NaN gives 0.
inline float RisingGate(float v, float a, float d) {
    const float t = std::clamp((v - a) / d, 0.0f, 1.0f);
    const float gate = t * t * (3.0f - 2.0f * t);
    return std::isnan(gate) ? 0.0f : gate;
}

// 1 - S(R(v; a, d)): falls smoothly from v = a to v = a + d; NaN gives 0.
inline float FallingGate(float v, float a, float d) {
    const float t = std::clamp((v - a) / d, 0.0f, 1.0f);
    const float gate = 1.0f - t * t * (3.0f - 2.0f * t);
    return std::isnan(gate) ? 0.0f : gate;
}

// Position of crop position p on the 64 x 64 support grid, whose cell centres sit every 8 pixels.
inline cv::Vec2f GridCoordinate(cv::Vec2f p) { return {(p[0] + 0.5f) * 0.125f - 0.5f, (p[1] + 0.5f) * 0.125f - 0.5f}; }

// The same for crop pixel (x, y).
inline cv::Vec2f GridCoordinate(int x, int y) {
    return GridCoordinate(cv::Vec2f(static_cast<float>(x), static_cast<float>(y)));
}

}  // namespace velmora::detail_crop_sampling
