/*
 * Samples interleaved three-channel float images with two different 4 x 4 cubic filters.
 * SampleDecodedRgbCubic moves the position into the image and limits the result to 0 to 1;
 * SampleSourceRgb keeps the position, moves only the taps inside, and limits the result to the
 * values it read. Both need a non-empty image.
 */
#include "detail/UhdSamplingKernels.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// Index of a tap at (possibly out-of-range) position t, clamped to [0, last]; NaN reads as 0.
inline int ClampedTap(float t, int last) {
    // The negated test catches NaN together with negative values, ahead of the cast, which is
    // undefined for NaN.
    if (!(t >= 0.0f)) return 0;
    if (t >= static_cast<float>(last)) return last;
    return static_cast<int>(t);
}

// Catmull-Rom weight of a tap at distance d from the position.
inline float CatmullRomWeight(float d) {
    // Halfway between two pixels the inner taps weigh 0.5625 and the outer ones -0.0625, which sum
    // to 1.
    if (d < 1.0f) return 1.5f * d * d * d - 2.5f * d * d + 1.0f;
    if (d < 2.0f) return -0.5f * d * d * d + 2.5f * d * d - 4.0f * d + 2.0f;
    return 0.0f;
}

// Weights of cubic convolution with a = -0.75 for the taps at -1, 0, +1 and +2 of fraction t.
inline void CubicConvolutionWeights(double t, double w[4]) {
    const double t1 = t + 1.0;
    const double u = 1.0 - t;
    w[0] = ((-0.75 * t1 + 3.75) * t1 - 6.0) * t1 + 3.0;
    w[1] = (1.25 * t - 2.25) * t * t + 1.0;
    w[2] = (1.25 * u - 2.25) * u * u + 1.0;
    // Taking the remainder makes the weights sum to 1, so flat areas keep their value. For t = 0.5
    // they are -0.09375, 0.59375, 0.59375 and -0.09375.
    w[3] = 1.0 - w[0] - w[1] - w[2];
}

inline double ClampCoordinate(double v, int last) {
    // std::clamp would pass NaN through to the integer casts in the caller.
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, 0.0, static_cast<double>(last));
}

}  // namespace

cv::Vec3f SampleDecodedRgbCubic(const cv::Mat& image, double x, double y) {
    const int lastCol = image.cols - 1;
    const int lastRow = image.rows - 1;
    x = ClampCoordinate(x, lastCol);
    y = ClampCoordinate(y, lastRow);
    // The clamped position is not negative, so truncation equals floor.
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    double wx[4];
    double wy[4];
    CubicConvolutionWeights(x - ix, wx);
    CubicConvolutionWeights(y - iy, wy);
    int cols[4];
    // Taps beyond the border repeat the edge pixel: ix = 0 reads columns 0, 0, 1 and 2 in a wide
    // enough image.
    for (int k = 0; k < 4; ++k) cols[k] = std::clamp(ix - 1 + k, 0, lastCol);
    double sum[3] = {0.0, 0.0, 0.0};
    for (int j = 0; j < 4; ++j) {
        const float* row = image.ptr<float>(std::clamp(iy - 1 + j, 0, lastRow));
        for (int i = 0; i < 4; ++i) {
            const double w = wx[i] * wy[j];
            const float* px = row + cols[i] * 3;
            sum[0] += w * px[0];
            sum[1] += w * px[1];
            sum[2] += w * px[2];
        }
    }
    return cv::Vec3f(static_cast<float>(std::clamp(sum[0], 0.0, 1.0)), static_cast<float>(std::clamp(sum[1], 0.0, 1.0)),
                     static_cast<float>(std::clamp(sum[2], 0.0, 1.0)));
}

namespace uhd_reprojection {

cv::Vec3f SampleSourceRgb(const cv::Mat& image, float x, float y) {
    const int lastCol = image.cols - 1;
    const int lastRow = image.rows - 1;
    // The position may be negative here, so truncation would pick the wrong cell. For x = -0.5 the
    // taps -2 to 1 read columns 0, 0, 0 and 1, still weighted by their unclamped distances.
    const float cx = std::floor(x);
    const float cy = std::floor(y);
    float wx[4];
    float wy[4];
    int cols[4];
    int rows[4];
    for (int k = 0; k < 4; ++k) {
        const float tx = cx + static_cast<float>(k - 1);
        const float ty = cy + static_cast<float>(k - 1);
        wx[k] = CatmullRomWeight(std::fabs(x - tx));
        wy[k] = CatmullRomWeight(std::fabs(y - ty));
        cols[k] = ClampedTap(tx, lastCol);
        rows[k] = ClampedTap(ty, lastRow);
    }
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float lo[3];
    float hi[3];
    {
        const float* first = image.ptr<float>(rows[0]) + cols[0] * 3;
        for (int c = 0; c < 3; ++c) lo[c] = hi[c] = first[c];
    }
    for (int j = 0; j < 4; ++j) {
        const float* row = image.ptr<float>(rows[j]);
        for (int i = 0; i < 4; ++i) {
            const float w = wx[i] * wy[j];
            const float* px = row + cols[i] * 3;
            for (int c = 0; c < 3; ++c) {
                sum[c] += w * px[c];
                lo[c] = std::min(lo[c], px[c]);
                hi[c] = std::max(hi[c], px[c]);
            }
        }
    }
    cv::Vec3f out;
    // The negative outer weights can overshoot at sharp edges; this keeps each channel between the
    // smallest and largest tap. A NaN coordinate makes all weights 0, and the result is then the
    // value in that range nearest to 0.
    for (int c = 0; c < 3; ++c) out[c] = std::min(std::max(sum[c], lo[c]), hi[c]);
    return out;
}

}  // namespace uhd_reprojection
}  // namespace velmora
