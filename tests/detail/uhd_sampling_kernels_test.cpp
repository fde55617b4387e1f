/*
 * Pins down how three samplers read float images: bilinear, the cubic used for decoded pictures
 * and the range-limited one used for the source. Results are compared with known pixels, with
 * linear ramps or steps whose interpolated values can be worked out, or with the taps read
 * directly. The tests fix where the samplers differ, in overshoot and in values above 1, and what
 * they share: positions outside the image read the border, and rows are reached through the matrix
 * step.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/UhdSamplingKernels.h"

namespace velmora {
namespace {

using uhd_reprojection::Bilinear;
using uhd_reprojection::SampleSourceRgb;

// The fixed seed makes every run see the same picture. Values stay within 0..1, so the decoded
// sampler's clamp does not alter them at pixel centres.
cv::Mat RandomRgb(int rows, int cols, uint64_t seed) {
    cv::Mat image(rows, cols, CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
    return image;
}

// Three channels holding a horizontal step from lo to hi at column `edge`.
cv::Mat StepRgb(int rows, int cols, int edge, float lo, float hi) {
    // Rows are identical, so the vertical weights, which sum to 1, drop out and only the
    // horizontal kernel shows in the result.
    cv::Mat image(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) image.at<cv::Vec3f>(r, c) = cv::Vec3f::all(c < edge ? lo : hi);
    return image;
}

// A tolerance of 0 demands equality, which the clamp tests use.
void ExpectVecNear(const cv::Vec3f& a, const cv::Vec3f& b, float tolerance, const char* what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tolerance) << what << " channel " << c;
}

TEST(UhdSamplingKernels, PixelCentresReturnThePixel) {
    const cv::Mat rgb = RandomRgb(7, 9, 1);
    cv::Mat flow(7, 9, CV_32FC2);
    cv::RNG(2).fill(flow, cv::RNG::UNIFORM, -20.0, 20.0);
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            const cv::Vec3f expected = rgb.at<cv::Vec3f>(y, x);
            ExpectVecNear(SampleDecodedRgbCubic(rgb, x, y), expected, 1e-6f, "decoded cubic");
            ExpectVecNear(SampleSourceRgb(rgb, static_cast<float>(x), static_cast<float>(y)), expected, 1e-6f,
                          "source");
            const cv::Vec2f f = Bilinear<2>(flow, static_cast<float>(x), static_cast<float>(y));
            // Exact equality is possible because the fraction is 0 at a pixel centre, so the
            // neighbours get no weight.
            EXPECT_EQ(f, flow.at<cv::Vec2f>(y, x));
        }
    }
}

TEST(UhdSamplingKernels, BilinearInterpolatesAndReplicatesBorder) {
    // f(x, y) = 2x - 3y + 1 in channel 0, x * 0.5 in channel 1: bilinear reproduces both exactly.
    cv::Mat map(5, 6, CV_32FC2);
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(2.0f * x - 3.0f * y + 1.0f, 0.5f * x);
    // Channel 0 is 4.5 - 4.5 + 1 = 1 here.
    const cv::Vec2f inner = Bilinear<2>(map, 2.25f, 1.5f);
    EXPECT_NEAR(inner[0], 2.0f * 2.25f - 3.0f * 1.5f + 1.0f, 1e-5f);
    EXPECT_NEAR(inner[1], 1.125f, 1e-6f);

    struct Case {
        float x, y;
        int col, row;
    };
    // Positions such as 1e30 do not fit an int, and converting them is undefined in C++, so the
    // sampler has to limit the position before it takes an index. (5.75, 4.5) lies just past the
    // last centre (5, 4) and must not blend with anything beyond it.
    const std::vector<Case> outside = {{-100.0f, -100.0f, 0, 0}, {-0.5f, 2.0f, 0, 2}, {1e9f, 3.0f, 5, 3},
                                       {5.75f, 4.5f, 5, 4},      {3.0f, -1e9f, 3, 0}, {-1e30f, 1e30f, 0, 4}};
    for (const Case& c : outside) {
        EXPECT_EQ(Bilinear<2>(map, c.x, c.y), map.at<cv::Vec2f>(c.row, c.col)) << c.x << "," << c.y;
    }

    // One-channel maps follow the same rule.
    cv::Mat weights = (cv::Mat_<float>(2, 2) << 0.0f, 1.0f, 2.0f, 3.0f);
    // The mean of all four pixels, (0 + 1 + 2 + 3) / 4. The next position lies on the last row,
    // where only 2 and 3 count: 2 + 0.25 = 2.25.
    EXPECT_FLOAT_EQ(Bilinear<1>(weights, 0.5f, 0.5f)[0], 1.5f);
    EXPECT_FLOAT_EQ(Bilinear<1>(weights, 0.25f, 1.0f)[0], 2.25f);
}

TEST(UhdSamplingKernels, PaddedViewsReadThroughTheRowStep) {
    const cv::Mat big = RandomRgb(20, 30, 3);
    // A row of the view is 11 pixels wide but its step is the parent's 30, so code that assumed
    // packed rows would read the wrong pixels.
    const cv::Mat view = big(cv::Rect(4, 3, 11, 9));
    const cv::Mat copy = view.clone();
    ASSERT_FALSE(view.isContinuous());
    cv::Mat bigFlow(20, 30, CV_32FC2);
    cv::RNG(4).fill(bigFlow, cv::RNG::UNIFORM, -1.0, 1.0);
    const cv::Mat flowView = bigFlow(cv::Rect(4, 3, 11, 9));
    const cv::Mat flowCopy = flowView.clone();
    // Some positions lie at or beyond the view's edge. The parent has pixels there and the clone
    // has none, so equal results show that the border is the view's own.
    const float positions[][2] = {{0.3f, 0.7f}, {5.5f, 4.25f}, {10.9f, 8.9f}, {-3.0f, 12.0f}, {7.1f, 0.0f}};
    for (const auto& p : positions) {
        EXPECT_EQ(SampleSourceRgb(view, p[0], p[1]), SampleSourceRgb(copy, p[0], p[1]));
        EXPECT_EQ(SampleDecodedRgbCubic(view, p[0], p[1]), SampleDecodedRgbCubic(copy, p[0], p[1]));
        EXPECT_EQ(Bilinear<2>(flowView, p[0], p[1]), Bilinear<2>(flowCopy, p[0], p[1]));
    }
}

TEST(UhdSamplingKernels, StepEdgeRingingAndClamping) {
    // At x = 4.5 the taps are columns 3..6 = lo, hi, hi, hi. Cubic convolution (a = -0.75) weights the
    // far tap -0.09375, so it overshoots to hi + 0.09375 (hi - lo); the source sampler's Catmull-Rom
    // would give hi + 0.0625 (hi - lo) but is held to the taps' range.
    const cv::Mat step = StepRgb(6, 10, 4, 0.2f, 0.8f);
    ExpectVecNear(SampleDecodedRgbCubic(step, 4.5, 2.0), cv::Vec3f::all(0.85625f), 1e-6f, "decoded overshoot");
    ExpectVecNear(SampleSourceRgb(step, 4.5f, 2.0f), cv::Vec3f::all(0.8f), 0.0f, "source clamp");
    // The taps are columns 1..4 = lo, lo, lo, hi. The negative weight of the far tap would give
    // 0.2 - 0.0625 * 0.6 = 0.1625, below every tap, so the clamp returns 0.2.
    ExpectVecNear(SampleSourceRgb(step, 2.5f, 2.0f), cv::Vec3f::all(0.2f), 0.0f, "source clamp low side");

    // The decoded sampler stays inside [0, 1] even when its overshoot leaves it.
    const cv::Mat hard = StepRgb(6, 10, 4, 0.0f, 1.0f);
    // Steps of 0.125 are exact in binary, so the loop hits pixel centres and midpoints precisely
    // and does reach 9.
    for (float x = 0.0f; x <= 9.0f; x += 0.125f) {
        const cv::Vec3f d = SampleDecodedRgbCubic(hard, x, 2.5);
        const cv::Vec3f s = SampleSourceRgb(hard, x, 2.5f);
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(d[c], 0.0f);
            EXPECT_LE(d[c], 1.0f);
            EXPECT_GE(s[c], 0.0f);
            EXPECT_LE(s[c], 1.0f);
        }
    }
    // The unclamped value would be 1 + 0.09375.
    ExpectVecNear(SampleDecodedRgbCubic(hard, 4.5, 2.0), cv::Vec3f::all(1.0f), 0.0f, "decoded clamp");

    // Values outside [0, 1] pass the source sampler's range clamp but not the decoded sampler's.
    const cv::Mat bright = StepRgb(4, 4, 2, 1.5f, 2.0f);
    // The taps 1.5, 1.5, 2, 2 give 1.75 at the midpoint, which lies inside their range and is
    // kept.
    EXPECT_GT(SampleSourceRgb(bright, 1.5f, 1.0f)[0], 1.5f);
    EXPECT_EQ(SampleDecodedRgbCubic(bright, 1.5, 1.0)[0], 1.0f);
}

TEST(UhdSamplingKernels, SourceSamplerNeverLeavesItsTapRange) {
    const cv::Mat rgb = RandomRgb(8, 8, 5);
    cv::RNG rng(6);
    for (int i = 0; i < 500; ++i) {
        // Reaches two pixels or more outside the 8 x 8 image on every side, so windows with
        // replicated border pixels are covered too.
        const float x = rng.uniform(-2.0f, 10.0f);
        const float y = rng.uniform(-2.0f, 10.0f);
        const cv::Vec3f s = SampleSourceRgb(rgb, x, y);
        // The floor matters for negative positions: -0.5 must give -1, while a plain cast would
        // give 0 and shift the tap window.
        const int cx = static_cast<int>(std::floor(x));
        const int cy = static_cast<int>(std::floor(y));
        for (int c = 0; c < 3; ++c) {
            float lo = std::numeric_limits<float>::max();
            float hi = -lo;
            for (int j = -1; j <= 2; ++j)
                for (int k = -1; k <= 2; ++k) {
                    const float v = rgb.at<cv::Vec3f>(std::clamp(cy + j, 0, 7), std::clamp(cx + k, 0, 7))[c];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            // No tolerance is needed, since the clamp's bounds are tap values themselves.
            EXPECT_GE(s[c], lo);
            EXPECT_LE(s[c], hi);
        }
    }
}

TEST(UhdSamplingKernels, LinearRampsAndBorders) {
    // Catmull-Rom reproduces a linear ramp away from the border.
    cv::Mat ramp(6, 12, CV_32FC3);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x) ramp.at<cv::Vec3f>(y, x) = cv::Vec3f(0.05f * x, 0.1f * y, 0.5f);
    // The taps are columns 3..6 and rows 1..4, all inside the image. A replicated border pixel
    // would bend the ramp and break the equality.
    ExpectVecNear(SampleSourceRgb(ramp, 4.3f, 2.6f), cv::Vec3f(0.215f, 0.26f, 0.5f), 1e-5f, "ramp");

    // Far outside, the decoded sampler reads the clamped corner.
    const cv::Mat rgb = RandomRgb(5, 5, 7);
    EXPECT_EQ(SampleDecodedRgbCubic(rgb, -5.0, -5.0), SampleDecodedRgbCubic(rgb, 0.0, 0.0));
    EXPECT_EQ(SampleDecodedRgbCubic(rgb, 40.0, 2.0), SampleDecodedRgbCubic(rgb, 4.0, 2.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with any bound, so an ordinary range check can let it through. It has to
    // read as coordinate 0.
    EXPECT_EQ(SampleDecodedRgbCubic(rgb, nan, 3.0), SampleDecodedRgbCubic(rgb, 0.0, 3.0));
    ExpectVecNear(SampleSourceRgb(rgb, -50.0f, 2.0f), rgb.at<cv::Vec3f>(2, 0), 1e-6f, "source left border");
    ExpectVecNear(SampleSourceRgb(rgb, 1e9f, -1e9f), rgb.at<cv::Vec3f>(0, 4), 0.0f, "source far corner");
}

TEST(UhdSamplingKernels, SinglePixelImages) {
    // Every tap falls on the one pixel, so any position returns it. The third channel, 1.5, tells
    // the samplers apart: the source sampler keeps it and the decoded one limits it to 1.
    cv::Mat rgb(1, 1, CV_32FC3, cv::Scalar(0.25, 0.5, 1.5));
    const cv::Mat flow(1, 1, CV_32FC2, cv::Scalar(3.0, -4.0));
    const float positions[][2] = {{0.0f, 0.0f}, {0.4f, -0.7f}, {-3.0f, 9.0f}};
    for (const auto& p : positions) {
        ExpectVecNear(SampleSourceRgb(rgb, p[0], p[1]), cv::Vec3f(0.25f, 0.5f, 1.5f), 0.0f, "source");
        ExpectVecNear(SampleDecodedRgbCubic(rgb, p[0], p[1]), cv::Vec3f(0.25f, 0.5f, 1.0f), 1e-6f, "decoded");
        EXPECT_EQ(Bilinear<2>(flow, p[0], p[1]), cv::Vec2f(3.0f, -4.0f));
    }
}

}  // namespace
}  // namespace velmora
