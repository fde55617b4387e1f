/*
 * Checks the cubic resampling code from the bottom up: kernel weights first, then the single-point
 * sampler, the perspective warp and remap on cv::Mat, and last the separable resize on raw float
 * planes. Inputs are synthetic patterns, and expected values come from closed formulas, from
 * OpenCV, or from slow reference code written here, such as ReferenceInRange and DirectFootprint
 * with DirectFilter. Some warp tests use SampleCubic3 as their reference, so a fault in the point
 * sampler can surface there as well. The tests share no mutable state and can run in any order.
 * Where a comparison demands equality rather than a tolerance, bit-for-bit results are part of
 * what is being tested.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image/Resample.h"

namespace velmora {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Matrices are stored row by row: entries 2 and 5 are the x and y shift, and entries 6 to 8 form
// the divisor of a perspective map.
constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};

// A smooth-with-edges test pattern with values beyond [0, 1].
cv::Mat Pattern(int width, int height, int channels) {
    cv::Mat image(height, width, CV_32FC(channels));
    for (int y = 0; y < height; ++y) {
        float* row = image.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < channels; ++k) {
                const double smooth = 0.5 + 0.6 * std::sin(0.37 * x + 0.21 * y + k);
                // Blocks of 5 x 7 pixels alternate between a flat level and a sine wave. The wave
                // spans -0.1 to 1.1 and the flat level of channel 0 is -0.2, so unit-range
                // clamping has work to do at both ends. The phase and level depend on k, so
                // swapped channels show up as differences.
                row[x * channels + k] = static_cast<float>(((x / 5 + y / 7) % 2 ? smooth : -0.2 + 0.1 * k));
            }
        }
    }
    return image;
}

// The largest absolute difference over all pixels and channels. OpenCV raises an error when size
// or type differ, so a comparison also requires matching formats.
double MaxAbsDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(CubicKernels, TapWeightsAtIntegerPositions) {
    double w[4];
    // Both shapes have b = 0 and therefore interpolate: at t = 0 the taps lie at distances 1, 0, 1
    // and 2, and the kernel is zero at each whole distance except 0.
    for (const CubicShape& shape : {kDecodedCubicShape, kCatmullRomShape}) {
        CubicTapWeights(shape, 0.0, w);
        EXPECT_DOUBLE_EQ(w[0], 0.0);
        EXPECT_DOUBLE_EQ(w[1], 1.0);
        EXPECT_DOUBLE_EQ(w[2], 0.0);
        EXPECT_DOUBLE_EQ(w[3], 0.0);
    }
    // With b = 1/3 the kernel is (6 - 2b) / 6 = 16/18 at distance 0 and b / 6 = 1/18 at distance
    // 1, so this shape smooths even on whole pixels.
    CubicTapWeights(kMitchell, 0.0, w);
    EXPECT_NEAR(w[0], 1.0 / 18.0, 1e-15);
    EXPECT_NEAR(w[1], 16.0 / 18.0, 1e-15);
    EXPECT_NEAR(w[2], 1.0 / 18.0, 1e-15);
    EXPECT_NEAR(w[3], 0.0, 1e-15);
}

TEST(CubicKernels, WeightsFollowTheKernelAndSumToOne) {
    // The last shape has two unequal non-zero parameters, so mixing up b and c in the general
    // formula would show, which the symmetric Mitchell shape cannot reveal.
    const CubicShape shapes[] = {kDecodedCubicShape, kCatmullRomShape, kMitchell, {0.2, 0.6}};
    for (const CubicShape& shape : shapes) {
        // The step is a power of two, so t reaches exactly 1.0 without rounding and the closed end
        // of the interval is tested too. There the taps lie at distances 2, 1, 0 and 1.
        for (double t = 0.0; t <= 1.0; t += 0.0625) {
            double w[4];
            CubicTapWeights(shape, t, w);
            EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-15);
            // The fixed Keys polynomials are the same kernel as the general (0, 0.75) form.
            EXPECT_NEAR(w[0], CubicKernel(shape, 1.0 + t), 1e-12);
            EXPECT_NEAR(w[1], CubicKernel(shape, t), 1e-12);
            EXPECT_NEAR(w[2], CubicKernel(shape, 1.0 - t), 1e-12);
            EXPECT_NEAR(w[3], CubicKernel(shape, 2.0 - t), 1e-12);
        }
    }
    // The support ends at distance 2, end point included, and negative distances count by
    // magnitude.
    EXPECT_EQ(CubicKernel(kMitchell, 2.0), 0.0);
    EXPECT_EQ(CubicKernel(kMitchell, -2.5), 0.0);
    // With b = 0 and c = 0.5 the inner piece at 0.5 is (9 x 0.125 - 15 x 0.25 + 6) / 6 = 0.5625.
    // The second value lies in the negative lobe that causes overshoot.
    EXPECT_NEAR(CubicKernel(kCatmullRomShape, 0.5), 0.5625, 1e-15);
    EXPECT_NEAR(CubicKernel(kCatmullRomShape, -1.5), -0.0625, 1e-15);
}

TEST(CubicKernels, ShapesByMagnification) {
    struct Case {
        double magnification;
        CubicShape continuous;
        CubicShape photograph;
    };
    // Magnifications up to 1 take one end shape and those from 1.25 up take the other. The value
    // 1.125 lies midway and gets the mean of the two: b = (1/3 + 0) / 2 = 1/6 and c = (1/3 + 3/4)
    // / 2 = 0.5417 for the continuous shape. NaN counts as no enlargement, while infinity counts
    // as a large one.
    const Case cases[] = {
        {0.5, kMitchell, kCatmullRomShape},
        {1.0, kMitchell, kCatmullRomShape},
        {kNan, kMitchell, kCatmullRomShape},
        {1.125, {1.0 / 6.0, 0.5416666666666666}, {1.0 / 6.0, 0.41666666666666667}},
        {1.25, kDecodedCubicShape, kMitchell},
        {4.0, kDecodedCubicShape, kMitchell},
        {kInf, kDecodedCubicShape, kMitchell},
    };
    for (const Case& c : cases) {
        const CubicShape continuous = ContinuousCubicShape(c.magnification);
        const CubicShape photograph = PhotographCropShape(c.magnification);
        EXPECT_NEAR(continuous.b, c.continuous.b, 1e-15) << c.magnification;
        EXPECT_NEAR(continuous.c, c.continuous.c, 1e-15) << c.magnification;
        EXPECT_NEAR(photograph.b, c.photograph.b, 1e-15) << c.magnification;
        EXPECT_NEAR(photograph.c, c.photograph.c, 1e-15) << c.magnification;
    }
    // The end shapes are exact, so the Keys fast paths recognise them.
    EXPECT_EQ(ContinuousCubicShape(2.0).b, 0.0);
    EXPECT_EQ(ContinuousCubicShape(2.0).c, 0.75);
}

TEST(CubicKernels, PrefilterSigmaAndLocalMagnification) {
    // The expected values follow sqrt(r x r - 1) / 2: a reduction by 2 gives sqrt(3) / 2 and one
    // by 4 gives sqrt(15) / 2 = 1.9365.
    EXPECT_NEAR(ReductionPrefilterSigma(2.0), std::sqrt(3.0) / 2.0, 1e-15);
    EXPECT_NEAR(ReductionPrefilterSigma(4.0), 1.9364916731037085, 1e-15);
    // Factors that are not a finite reduction above 1 give a sigma of 0, which means no blur. An
    // infinite factor must not turn into an infinite sigma.
    for (double r : {1.0, 0.5, -3.0, kNan, kInf}) EXPECT_EQ(ReductionPrefilterSigma(r), 0.0) << r;

    EXPECT_DOUBLE_EQ(LocalMagnification(kIdentity, {17.0, -3.0}), 1.0);
    // The shift has no influence on the scale, and for an affine map the result is the same at
    // each point.
    EXPECT_DOUBLE_EQ(LocalMagnification({2, 0, 5, 0, 2, -7, 0, 0, 1}, {100.0, 40.0}), 2.0);
    // At x = 10 the divisor is 10 - 10 = 0, so the point has no finite image. The result is 0
    // rather than infinity, and the NaN matrix below is treated alike.
    EXPECT_EQ(LocalMagnification({1, 0, 0, 0, 1, 0, 1, 0, -10}, {10.0, 0.0}), 0.0);
    EXPECT_EQ(LocalMagnification({1, 0, 0, 0, 1, 0, 0, 0, kNan}, {0.0, 0.0}), 0.0);
    // A perspective map: at x = 1000 the divisor is 2 and the scale shrinks to sqrt(0.25 x 0.5).
    const std::array<double, 9> perspective{1, 0, 0, 0, 1, 0, 0.001, 0, 1};
    EXPECT_NEAR(LocalMagnification(perspective, {0.0, 0.0}), 1.0, 1e-15);
    // The map sends x to x / (1 + 0.001x), whose slope at 1000 is 1/4, and y to y / 2, whose slope
    // is 1/2. The result is the square root of that area factor.
    EXPECT_NEAR(LocalMagnification(perspective, {1000.0, 0.0}), std::sqrt(0.125), 1e-15);
}

TEST(PointSampler, BordersAndIntegerPositions) {
    cv::Mat image = Pattern(8, 6, 3);
    // The sampler has no status to return, so an image it cannot read, here one with four channels
    // or with no pixels, yields zeros.
    EXPECT_EQ(SampleCubic3(Pattern(8, 6, 4), 2, 2, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate),
              (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(SampleCubic3(cv::Mat(), 0, 0, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate),
              (std::array<float, 3>{0, 0, 0}));

    const cv::Vec3f origin = image.at<cv::Vec3f>(0, 0);
    // At x = -3.5 the four taps are columns -5 to -2, all replaced by column 0. Their weights sum
    // to one, so the sample is the edge pixel itself.
    const auto replicated =
        SampleCubic3(image, -3.5, 0.0, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(replicated[k], origin[k]);
    // The same taps under a constant border are all zero, so no trace of the edge pixel may
    // remain.
    EXPECT_EQ(SampleCubic3(image, -3.5, 0.0, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Constant),
              (std::array<float, 3>{0, 0, 0}));
    // A NaN position has no nearest edge, so it yields zeros even when edges are replicated.
    EXPECT_EQ(SampleCubic3(image, kNan, 1.0, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate),
              (std::array<float, 3>{0, 0, 0}));
    // Far positions are limited before indexing: a replicated far sample is the corner pixel.
    const auto far =
        SampleCubic3(image, 1e300, -1e300, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate);
    // A huge x ends at column 7 and a huge negative y at row 0. Converting 1e300 straight to int
    // would be undefined behaviour, so the limit has to come before the conversion.
    const cv::Vec3f corner = image.at<cv::Vec3f>(0, 7);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(far[k], corner[k]);

    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            for (const CubicShape& shape : {kDecodedCubicShape, kCatmullRomShape}) {
                // On whole positions the interpolating shapes give weight 0 to each tap but one.
                // The constant border therefore does not darken edge pixels, and the values must
                // match exactly.
                const auto s = SampleCubic3(image, x, y, shape, ResampleClamp::None, ResampleBorder::Constant);
                for (int k = 0; k < 3; ++k) EXPECT_EQ(s[k], image.at<cv::Vec3f>(y, x)[k]);
            }
        }
    }
    // Mitchell softens an isolated bright pixel: 16/18 on each axis.
    cv::Mat impulse(5, 5, CV_32FC3, cv::Scalar::all(0));
    impulse.at<cv::Vec3f>(2, 2) = cv::Vec3f(1, 1, 1);
    const auto soft = SampleCubic3(impulse, 2, 2, kMitchell, ResampleClamp::None, ResampleBorder::Constant);
    EXPECT_NEAR(soft[0], (16.0 / 18.0) * (16.0 / 18.0), 1e-6);
}

TEST(PointSampler, ClampRules) {
    // A hard edge: Keys overshoots it unless the result is clamped to the contributing taps.
    cv::Mat edge(4, 8, CV_32FC3, cv::Scalar::all(0.2));
    edge(cv::Rect(4, 0, 4, 4)).setTo(cv::Scalar::all(0.8));
    // At 4.25 the taps are columns 3 to 6 with values 0.2, 0.8, 0.8 and 0.8. Column 3 lies at
    // distance 1.25 and has weight -0.105, so the sum is 0.8 + 0.105 x 0.6 = 0.863.
    const auto raw = SampleCubic3(edge, 4.25, 1.0, kDecodedCubicShape, ResampleClamp::None, ResampleBorder::Replicate);
    EXPECT_GT(raw[0], 0.8f);
    const auto clamped =
        SampleCubic3(edge, 4.25, 1.0, kDecodedCubicShape, ResampleClamp::SourceRange, ResampleBorder::Replicate);
    EXPECT_FLOAT_EQ(clamped[0], 0.8f);
    // The sweep crosses the edge from flat to flat. The 1e-7 margin covers single-precision
    // rounding of 0.2 and 0.8.
    for (double x = 2.0; x < 6.0; x += 0.1) {
        const auto s =
            SampleCubic3(edge, x, 1.5, kDecodedCubicShape, ResampleClamp::SourceRange, ResampleBorder::Replicate);
        EXPECT_GE(s[0], 0.2f - 1e-7f);
        EXPECT_LE(s[0], 0.8f + 1e-7f);
    }
    // At the border of a constant-0 image, zero joins the range.
    cv::Mat bright(4, 4, CV_32FC3, cv::Scalar::all(2.0));
    // At -0.5 two taps lie outside and two inside, each pair with total weight 0.5, so the sum is
    // 0.5 x 2.0 = 1.0. If the range ignored the outside zeros it would be 2.0 to 2.0 and force the
    // result up to 2.0.
    const auto border =
        SampleCubic3(bright, -0.5, 1.0, kDecodedCubicShape, ResampleClamp::SourceRange, ResampleBorder::Constant);
    EXPECT_GT(border[0], 0.0f);
    EXPECT_LT(border[0], 2.0f);
    // The position is a whole pixel of value 2.0, so the unit clamp alone produces the 1.0.
    const auto unit =
        SampleCubic3(bright, 1.0, 1.0, kDecodedCubicShape, ResampleClamp::UnitRange, ResampleBorder::Constant);
    EXPECT_EQ(unit[0], 1.0f);
}

TEST(ResamplePerspective, IdentityFastAndSamplingPaths) {
    const cv::Mat source = Pattern(40, 30, 4);
    cv::Mat out;
    ResampleOptions options;
    options.clamp = ResampleClamp::UnitRange;
    // Under the identity map the warp may change nothing but the clamp, so the result must be the
    // source limited to [0, 1].
    ASSERT_TRUE(ResamplePerspective(source, kIdentity, source.size(), options, out).ok());
    cv::Mat expected;
    cv::min(cv::max(source, 0.0), 1.0, expected);
    EXPECT_LT(MaxAbsDiff(out, expected), 1e-6);

    options.clamp = ResampleClamp::SourceRange;
    ASSERT_TRUE(ResamplePerspective(source, kIdentity, source.size(), options, out).ok());
    // The range clamp must leave the out-of-range pattern values alone, since they are values of
    // the source itself. No tolerance is allowed here.
    EXPECT_EQ(MaxAbsDiff(out, source), 0.0);
    EXPECT_EQ(out.type(), source.type());
}

TEST(ResamplePerspective, SamplingPathMatchesThePointSampler) {
    const cv::Mat source = Pattern(32, 24, 3);
    // Forward map: scale by 1.5 and shift; output pixel (x, y) reads source ((x - 3) / 1.5, (y + 2) / 1.5).
    const std::array<double, 9> H{1.5, 0, 3, 0, 1.5, -2, 0, 0, 1};
    ResampleOptions options;
    options.shape = kCatmullRomShape;
    options.border = ResampleBorder::Replicate;
    cv::Mat out;
    // The size is given as width, then height. The output reaches outside the source: x = 0 reads
    // column -2 and y = 39 reads row 27.3 of 24, so replicated edges are compared too.
    ASSERT_TRUE(ResamplePerspective(source, H, {50, 40}, options, out).ok());
    ASSERT_EQ(out.size(), cv::Size(50, 40));
    // A step of 3 keeps the test quick. In x it lands on whole source columns, while in y the
    // positions also fall between rows, for example 5 / 1.5 = 3.33 at y = 3.
    for (int y = 0; y < 40; y += 3) {
        for (int x = 0; x < 50; x += 3) {
            const auto s = SampleCubic3(source, (x - 3) / 1.5, (y + 2) / 1.5, kCatmullRomShape, ResampleClamp::None,
                                        ResampleBorder::Replicate);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(y, x)[k], s[k], 1e-6) << x << "," << y;
        }
    }
    // The same warp as an inverse map gives the same image.
    const std::array<double, 9> inverse{1 / 1.5, 0, -3 / 1.5, 0, 1 / 1.5, 2 / 1.5, 0, 0, 1};
    // With this flag the matrix is used as given, from output to source, and is not inverted. The
    // two matrices round differently, hence a looser tolerance than above.
    options.inverseMap = true;
    cv::Mat viaInverse;
    ASSERT_TRUE(ResamplePerspective(source, inverse, {50, 40}, options, viaInverse).ok());
    EXPECT_LT(MaxAbsDiff(out, viaInverse), 1e-5);
}

// The Mitchell-Netravali kernel written out from its definition.
double ReferenceKernel(const CubicShape& shape, double x) {
    const double a = std::fabs(x);
    const double B = shape.b;
    const double C = shape.c;
    // For b = 0 and c = 0.75 this reduces to 1.25a^3 - 2.25a^2 + 1, the inner Keys polynomial that
    // DirectFootprint uses.
    if (a < 1.0) return ((12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a + (6 - 2 * B)) / 6.0;
    if (a < 2.0) {
        // For the same shape this becomes -0.75a^3 + 3.75a^2 - 6a + 3. It is 0 at a = 1 and at a =
        // 2, so the pieces join without a step.
        return ((-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a + (8 * B + 24 * C)) / 6.0;
    }
    return 0.0;
}

// A cubic sample with replicated edges, clamped to the range of the taps of non-zero weight.
double ReferenceInRange(const cv::Mat& image, double x, double y, int k, const CubicShape& shape) {
    // floor and not a plain cast, because a cast rounds towards zero: -0.5 must give -1, or the
    // taps would be centred one pixel too far right.
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    double sum = 0.0;
    double lo = kInf;
    double hi = -kInf;
    for (int r = -1; r <= 2; ++r) {
        // The weight uses the tap's true position, and the index is limited to the image after
        // that. Computing the weight from the limited index would bend the kernel at the edges.
        const double wy = ReferenceKernel(shape, y - (y0 + r));
        const int row = std::clamp(y0 + r, 0, image.rows - 1);
        for (int c = -1; c <= 2; ++c) {
            const double wx = ReferenceKernel(shape, x - (x0 + c));
            const int col = std::clamp(x0 + c, 0, image.cols - 1);
            const double v = image.ptr<float>(row)[col * image.channels() + k];
            sum += wx * wy * v;
            // A tap counts towards the range when both of its weights are non-zero. On a whole
            // position with an interpolating shape that leaves one tap, so the range shrinks to
            // that pixel's value.
            if (wx != 0.0 && wy != 0.0) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    // std::clamp needs lo <= hi. This holds because the weights of each axis sum to one, so at
    // least one tap has entered the range.
    return std::clamp(sum, lo, hi);
}

TEST(ResamplePerspective, SourceRangeSamplesFollowTheKernelWithinTheirTaps) {
    struct Case {
        const char* name;
        int channels;
        CubicShape shape;
    };
    const Case cases[] = {{"rgb catmull-rom", 3, kCatmullRomShape},
                          {"rgba catmull-rom", 4, kCatmullRomShape},
                          {"rgb mitchell", 3, kMitchell},
                          {"rgba keys", 4, kDecodedCubicShape}};
    // A slight rotation and zoom: output pixel (x, y) reads source M (x, y, 1), interior and edges.
    const double c = 0.9 * std::cos(0.3);
    const double s = 0.9 * std::sin(0.3);
    // One output step moves 0.9 source pixels. Output (0, 0) reads (4.3, -3.1), above the image,
    // and the last output row passes the bottom edge, so replicated rows are tested along with the
    // interior.
    const std::array<double, 9> M{c, -s, 4.3, s, c, -3.1, 0, 0, 1};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const cv::Mat source = Pattern(41, 33, test.channels);
        ResampleOptions options;
        options.shape = test.shape;
        options.clamp = ResampleClamp::SourceRange;
        options.border = ResampleBorder::Replicate;
        options.inverseMap = true;
        cv::Mat out;
        ASSERT_TRUE(ResamplePerspective(source, M, {37, 35}, options, out).ok());
        for (int y = 0; y < out.rows; ++y) {
            for (int x = 0; x < out.cols; ++x) {
                // The bottom row of the matrix is 0, 0, 1, so no division is needed. Do not reuse
                // this formula for a perspective matrix.
                const double u = M[0] * x + M[1] * y + M[2];
                const double v = M[3] * x + M[4] * y + M[5];
                for (int k = 0; k < test.channels; ++k) {
                    // ASSERT ends the test at the first wrong value, which avoids thousands of
                    // failure lines. The trace above adds the case name.
                    ASSERT_NEAR(out.ptr<float>(y)[x * test.channels + k], ReferenceInRange(source, u, v, k, test.shape),
                                2e-6)
                        << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

TEST(ResamplePerspective, FastPathAgreesWithOpenCv) {
    const cv::Mat source = Pattern(64, 48, 1);
    const std::array<double, 9> H{0.9, 0.1, 4, -0.05, 1.1, 2, 0.0005, 0.0002, 1};
    ResampleOptions options;
    options.border = ResampleBorder::Replicate;
    cv::Mat out;
    ASSERT_TRUE(ResamplePerspective(source, H, {60, 50}, options, out).ok());
    cv::Mat reference;
    // The matrix header points at the storage of H without copying it, and warpPerspective just
    // reads it, which is why the const_cast does no harm. Without the inverse flag OpenCV inverts
    // the matrix itself, matching the forward meaning of H above.
    cv::warpPerspective(source, reference, cv::Mat(3, 3, CV_64F, const_cast<double*>(H.data())), {60, 50},
                        cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    // Shape and clamp stay at their defaults here. With those the result must equal OpenCV's cubic
    // warp bit for bit, so any extra step on this path would break the test.
    EXPECT_EQ(MaxAbsDiff(out, reference), 0.0);
}

TEST(ResamplePerspective, ValidationErrors) {
    const cv::Mat good = Pattern(8, 8, 3);
    cv::Mat fiveChannels(8, 8, CV_32FC(5), cv::Scalar::all(0));
    cv::Mat doubles(8, 8, CV_64FC3, cv::Scalar::all(0));
    struct Case {
        const char* name;
        cv::Mat source;
        std::array<double, 9> H;
        cv::Size size;
        ResampleOptions options;
    };
    ResampleOptions nanShape;
    nanShape.shape = {kNan, 0.5};
    ResampleOptions negativeSigma;
    negativeSigma.prefilterSigma = -1.0;
    ResampleOptions hugeSigma;
    hugeSigma.prefilterSigma = 64.5;
    ResampleOptions nanSigma;
    nanSigma.prefilterSigma = kNan;
    // Each row spoils one argument and leaves the others valid, so a failing row points at the
    // check that is missing.
    const Case cases[] = {
        {"empty", cv::Mat(), kIdentity, {8, 8}, {}},
        {"double depth", doubles, kIdentity, {8, 8}, {}},
        {"five channels", fiveChannels, kIdentity, {8, 8}, {}},
        {"zero width", good, kIdentity, {0, 8}, {}},
        {"negative height", good, kIdentity, {8, -1}, {}},
        {"nan shape", good, kIdentity, {8, 8}, nanShape},
        {"negative sigma", good, kIdentity, {8, 8}, negativeSigma},
        {"sigma above 64", good, kIdentity, {8, 8}, hugeSigma},
        {"nan sigma", good, kIdentity, {8, 8}, nanSigma},
        {"infinite matrix", good, {1, 0, kInf, 0, 1, 0, 0, 0, 1}, {8, 8}, {}},
    };
    for (const Case& c : cases) {
        // The destination starts with content, so finding it empty afterwards proves that a
        // refused call releases it instead of leaving an old image behind.
        cv::Mat out(3, 3, CV_32FC1, cv::Scalar(1));
        const Status status = ResamplePerspective(c.source, c.H, c.size, c.options, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid perspective resample.") << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    ResampleOptions sigma64;
    // The limit itself is allowed: 64 passes, while 64.5 in the table above does not. The blur
    // this asks for is far wider than the 8 x 8 image, which must not cause a failure either.
    sigma64.prefilterSigma = 64.0;
    sigma64.shape = kMitchell;
    cv::Mat out;
    EXPECT_TRUE(ResamplePerspective(good, kIdentity, {8, 8}, sigma64, out).ok());
}

TEST(ResamplePerspective, SingularAndUnboundedMaps) {
    const cv::Mat source = Pattern(16, 12, 3);
    // The first row maps each x to 0, so the determinant is 0 and no inverse exists. A forward map
    // has to be inverted before sampling and is therefore refused.
    const std::array<double, 9> firstRowZero{0, 0, 0, 0, 1, 0, 0, 0, 1};
    ResampleOptions options;
    options.shape = kMitchell;
    cv::Mat out;
    Status status = ResamplePerspective(source, firstRowZero, {10, 12}, options, out);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Singular resample map.");
    EXPECT_TRUE(out.empty());

    // As an inverse map the same matrix reads source column 0 for every output pixel.
    options.inverseMap = true;
    ASSERT_TRUE(ResamplePerspective(source, firstRowZero, {10, 12}, options, out).ok());
    for (int y = 0; y < 12; ++y) {
        // The expected value depends on y alone and is computed once per row. Column 0 with a
        // constant border mixes in the zero column at -1 with weight 1/18, so the result is darker
        // than the plain source column.
        const auto expected = SampleCubic3(source, 0.0, y, kMitchell, ResampleClamp::None, ResampleBorder::Constant);
        for (int x = 0; x < 10; ++x) {
            for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out.at<cv::Vec3f>(y, x)[k], expected[k]);
        }
    }

    // With a prefilter, a corner that maps to infinity is refused.
    options.prefilterSigma = 1.0;
    // The divisor of this map equals x, so the output corners at x = 0 have no finite source
    // position. The prefilter needs a bounded source region, which such corners cannot give.
    // inverseMap is still set from above.
    const std::array<double, 9> vanishing{1, 0, 0, 0, 1, 0, 1, 0, 0};
    status = ResamplePerspective(source, vanishing, {10, 12}, options, out);
    EXPECT_EQ(status.message, "Unbounded resample map.");
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
}

TEST(ResamplePerspective, PrefilteredReductionBlursWithAnOddKernel) {
    const cv::Mat source = Pattern(64, 48, 3);
    ResampleOptions options;
    options.shape = kMitchell;
    options.border = ResampleBorder::Replicate;
    options.prefilterSigma = ReductionPrefilterSigma(4.0);
    // As a forward map this sends source 4x to output x, so output (15, 11) reads source (60, 44).
    // There is no half-pixel shift as in ResizeSeparable.
    const std::array<double, 9> quarter{0.25, 0, 0, 0, 0.25, 0, 0, 0, 1};
    cv::Mat out;
    ASSERT_TRUE(ResamplePerspective(source, quarter, {16, 12}, options, out).ok());
    // 8 sigma + 1 = 16.49 rounds to 16; the lowest bit set gives a 17 x 17 kernel.
    cv::Mat blurred;
    cv::GaussianBlur(source, blurred, {17, 17}, options.prefilterSigma, options.prefilterSigma, cv::BORDER_REPLICATE);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The blur comes first and the cubic sampling reads the blurred image. The positions
            // are whole pixels, where Mitchell still mixes a 3 x 3 neighbourhood.
            const auto s =
                SampleCubic3(blurred, 4.0 * x, 4.0 * y, kMitchell, ResampleClamp::None, ResampleBorder::Replicate);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(y, x)[k], s[k], 2e-6) << x << "," << y;
        }
    }
}

// A large prefilter region is blurred in bands of rows; the warp must still read exactly the
// pixels of one isolated blur of the region. Keys weights take the plain sampler, which the
// 3-channel sample of the expected blur shares, so the values must be equal bit for bit.
TEST(ResamplePerspective, PrefilteredLargeRegionEqualsOneIsolatedBlur) {
    const struct {
        const char* name;
        int width, height, tx, ty, outWidth, outHeight;
        double sigma;
    } cases[] = {
        {"decoded face, whole image", 512, 512, 0, 0, 512, 512, 0.589},
        {"inner region", 700, 600, 100, 80, 400, 300, 1.0},
        {"region at the bottom edge", 400, 700, 20, 500, 330, 200, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat source = Pattern(c.width, c.height, 3);
        ResampleOptions options;
        options.shape = kCatmullRomShape;
        options.border = ResampleBorder::Replicate;
        options.clamp = ResampleClamp::None;
        options.inverseMap = true;
        options.prefilterSigma = c.sigma;
        // Fractional shifts in both axes give non-zero weight to all 16 taps, so a wrong blurred
        // row next to the sampled one also changes the result.
        const double fx = 0.3;
        const double fy = 0.6;
        const std::array<double, 9> shift{1, 0, c.tx + fx, 0, 1, c.ty + fy, 0, 0, 1};
        cv::Mat out;
        ASSERT_TRUE(ResamplePerspective(source, shift, {c.outWidth, c.outHeight}, options, out).ok());

        // The region the warp blurs: the mapped output grown by half the kernel plus 3, within the image.
        const int kernel = static_cast<int>(std::lround(8.0 * c.sigma + 1.0)) | 1;
        // Half the kernel covers the blur and the extra 3 pixels leave room for the cubic taps.
        // For sigma 1.0 the margin is 4 + 3 = 7, so the inner region starts at 93, 73.
        const int margin = (kernel - 1) / 2 + 3;
        const int x0 = std::max(0, c.tx - margin);
        const int y0 = std::max(0, c.ty - margin);
        // The last output column reads tx + outWidth - 1 + 0.3, which rounds up to tx + outWidth.
        // Adding the margin gives the last column needed, and the final 1 turns it into an
        // exclusive end.
        const int x1 = std::min(c.width, c.tx + c.outWidth + margin + 1);
        const int y1 = std::min(c.height, c.ty + c.outHeight + margin + 1);
        // Guards the test's own purpose: with a smaller region the cases could pass without
        // covering the banded blur. The smallest case is 357 x 213 = 76041 pixels.
        ASSERT_GE(static_cast<int64_t>(x1 - x0) * (y1 - y0), 65536) << "large enough to be blurred in bands";
        cv::Mat blurred;
        // BORDER_ISOLATED makes the blur replicate the region's own edge. Without it OpenCV would
        // read the real neighbours from the parent image, and pixels near the region's border
        // would differ.
        cv::GaussianBlur(source(cv::Rect(x0, y0, x1 - x0, y1 - y0)), blurred, {kernel, kernel}, c.sigma, c.sigma,
                         cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        int differing = 0;
        for (int y = 0; y < c.outHeight; ++y) {
            for (int x = 0; x < c.outWidth; ++x) {
                // The blurred image starts at (x0, y0) of the source, so positions are moved by
                // that amount before sampling.
                const auto s = SampleCubic3(blurred, c.tx + fx + x - x0, c.ty + fy + y - y0, kCatmullRomShape,
                                            ResampleClamp::None, ResampleBorder::Replicate);
                const cv::Vec3f& got = out.at<cv::Vec3f>(y, x);
                // Counting gives one failure per case instead of one per value. A NaN compares
                // unequal to itself and would be counted as differing.
                for (int k = 0; k < 3; ++k) differing += got[k] == s[k] ? 0 : 1;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(ResamplePerspective, PrefilteredFarPixelsZeroOrReplicate) {
    const cv::Mat source = Pattern(40, 20, 1);
    const std::array<double, 9> farRight{1, 0, 10000, 0, 1, 0, 0, 0, 1};
    ResampleOptions options;
    options.shape = kMitchell;
    options.inverseMap = true;
    options.prefilterSigma = ReductionPrefilterSigma(4.0);
    cv::Mat out;
    // Output x reads source column 10000 + x, far from the 40 columns, and the border is still the
    // default here. The result must be zero, with no blurred edge leaking in.
    ASSERT_TRUE(ResamplePerspective(source, farRight, {8, 20}, options, out).ok());
    EXPECT_EQ(cv::countNonZero(out), 0);

    options.border = ResampleBorder::Replicate;
    ASSERT_TRUE(ResamplePerspective(source, farRight, {8, 20}, options, out).ok());
    // Only the rightmost half + 4 = 12 columns are blurred, in isolation.
    const cv::Mat region = source(cv::Rect(28, 0, 12, 20));
    cv::Mat blurred;
    cv::GaussianBlur(region, blurred, {17, 17}, options.prefilterSigma, options.prefilterSigma,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    for (int y = 0; y < 20; ++y) {
        double expected = 0.0;
        const double w[3] = {1.0 / 18.0, 16.0 / 18.0, 1.0 / 18.0};
        // Column 11 of the region is source column 39. Horizontally all taps replicate it and
        // their weights sum to one, so what remains is the vertical Mitchell filter on whole rows,
        // with row indices limited to 0 to 19.
        for (int r = -1; r <= 1; ++r) expected += w[r + 1] * blurred.at<float>(std::clamp(y + r, 0, 19), 11);
        for (int x = 0; x < 8; ++x) EXPECT_NEAR(out.at<float>(y, x), expected, 1e-6) << x << "," << y;
    }
}

TEST(ResamplePerspective, Cancellation) {
    const cv::Mat source = Pattern(32, 200, 3);
    cv::Mat out;
    ResampleOptions options;
    // A callback that throws counts as a request to stop, and the exception does not reach the
    // caller. The return type is spelled out because a body that just throws would be deduced as
    // void.
    options.cancel = []() -> bool { throw std::runtime_error("stop"); };
    Status status = ResamplePerspective(source, kIdentity, source.size(), options, out);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Resampling cancelled.");
    EXPECT_TRUE(out.empty());

    // The sampling path stops between 64-row blocks and releases the destination.
    std::atomic<int> calls{0};
    // This shape smooths on whole pixels, so the identity map cannot be answered by a copy and has
    // to go through the sampler.
    options.shape = kMitchell;
    // The fourth call is the first to return true. The 200 rows form blocks starting at 0, 64, 128
    // and 192, so two blocks are sampled and the partial image must then be dropped.
    options.cancel = [&] { return ++calls > 3; };
    status = ResamplePerspective(source, kIdentity, source.size(), options, out);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls.load(), 4);  // once up front, then before blocks 0, 1 and 2

    // The fast path checks once more at the end and keeps its result.
    calls = 0;
    options.shape = kDecodedCubicShape;
    // The first check passes and the second, after the work is done, asks to stop. The status says
    // cancelled although the image is complete, so callers must go by the status and not by
    // whether the destination is empty.
    options.cancel = [&] { return ++calls > 1; };
    status = ResamplePerspective(source, kIdentity, source.size(), options, out);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(MaxAbsDiff(out, source), 0.0);
}

TEST(ResampleRemap, SamplesTheMapAndZeroesNonFinitePositions) {
    const cv::Mat source = Pattern(20, 16, 2);
    cv::Mat map(5, 7, CV_32FC2);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(2.3f * x + 0.4f, 1.7f * y + 0.25f);
    // One bad coordinate is enough: y is finite here, and yet both channels of that output pixel
    // must become zero.
    map.at<cv::Vec2f>(2, 3) = cv::Vec2f(std::numeric_limits<float>::quiet_NaN(), 1.0f);
    ResampleOptions options;
    options.shape = kCatmullRomShape;
    options.clamp = ResampleClamp::SourceRange;
    options.inverseMap = true;  // ignored by the remap
    cv::Mat out;
    ASSERT_TRUE(ResampleRemap(source, map, options, out).ok());
    ASSERT_EQ(out.size(), map.size());
    ASSERT_EQ(out.type(), CV_32FC2);
    EXPECT_EQ(out.at<cv::Vec2f>(2, 3), cv::Vec2f(0, 0));
    // Cross-check against the perspective sampling path with the equivalent affine map.
    const std::array<double, 9> affine{2.3, 0, 0.4, 0, 1.7, 0.25, 0, 0, 1};
    cv::Mat warped;
    ASSERT_TRUE(ResamplePerspective(source, affine, map.size(), options, warped).ok());
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            // The map holds NaN at this pixel while the matrix gives a finite position, so the two
            // results differ on purpose.
            if (y == 2 && x == 3) continue;
            for (int k = 0; k < 2; ++k) EXPECT_NEAR(out.at<cv::Vec2f>(y, x)[k], warped.at<cv::Vec2f>(y, x)[k], 1e-5);
        }
    }
}

TEST(ResampleRemap, ValidationAndCancellation) {
    const cv::Mat source = Pattern(8, 8, 3);
    cv::Mat out;
    ResampleOptions options;
    // The map must be a non-empty two-channel float image. The three candidates break that by
    // being empty, by having one channel and by using doubles.
    for (const cv::Mat& map :
         {cv::Mat(), cv::Mat(4, 4, CV_32FC1, cv::Scalar(0)), cv::Mat(4, 4, CV_64FC2, cv::Scalar(0))}) {
        const Status status = ResampleRemap(source, map, options, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid remap resample.");
    }
    const cv::Mat map(4, 4, CV_32FC2, cv::Scalar(1, 1));
    options.prefilterSigma = 65.0;
    EXPECT_EQ(ResampleRemap(source, map, options, out).message, "Invalid remap resample.");
    options.prefilterSigma = 2.0;  // validated but never applied
    EXPECT_TRUE(ResampleRemap(source, map, options, out).ok());
    EXPECT_EQ(ResampleRemap(cv::Mat(), map, options, out).message, "Invalid remap resample.");

    // Source, map and sigma are all valid at this point, so the callback is the one reason left
    // for the call to stop.
    options.cancel = [] { return true; };
    const Status status = ResampleRemap(source, map, options, out);
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Resampling cancelled.");
    EXPECT_TRUE(out.empty());
}

// An owning float image with interleaved channels and no padding between rows. The views it hands
// out borrow the vector's storage, so they become invalid once the Plane is destroyed or its data
// is resized.
struct Plane {
    std::vector<float> data;
    int width;
    int height;
    int channels;
    Plane(int w, int h, int c, float fill = 0.0f)
        : data(static_cast<size_t>(w) * h * c, fill), width(w), height(h), channels(c) {}
    // Neither checks nor limits its arguments, so callers clamp first. The cast makes the index
    // arithmetic run in size_t instead of int.
    float& At(int x, int y, int k) { return data[(static_cast<size_t>(y) * width + x) * channels + k]; }
    // The row stride counts floats, not bytes: a 4-pixel row of 3 channels has stride 12.
    FloatPlaneView View() const { return {data.data(), width, height, static_cast<int64_t>(width) * channels}; }
    MutableFloatPlaneView Mutable() { return {data.data(), width, height, static_cast<int64_t>(width) * channels}; }
};

TEST(ResampleAxisAligned, ValidationErrors) {
    Plane source(4, 4, 3, 0.5f);
    Plane destination(2, 2, 3);
    struct Case {
        const char* name;
        FloatPlaneView src;
        int channels;
        MutableFloatPlaneView dst;
        double scaleX, offsetX, scaleY, offsetY;
        bool alpha;
    };
    FloatPlaneView shortStride = source.View();
    // A row needs 4 x 3 = 12 floats, so a stride of 11 would make neighbouring rows overlap.
    shortStride.rowStride = 11;
    MutableFloatPlaneView nullDst = destination.Mutable();
    nullDst.data = nullptr;
    MutableFloatPlaneView zeroHeight = destination.Mutable();
    zeroHeight.height = 0;
    // A scale of 2 fits the 4 x 4 source to the 2 x 2 destination, so the rows differ from a valid
    // call in just the named argument. The last row is refused because alpha weighting needs at
    // least one colour channel next to the alpha channel.
    const Case cases[] = {
        {"null destination", source.View(), 3, nullDst, 2, 0, 2, 0, false},
        {"no channels", source.View(), 0, destination.Mutable(), 2, 0, 2, 0, false},
        {"nine channels", source.View(), 9, destination.Mutable(), 2, 0, 2, 0, false},
        {"short stride", shortStride, 3, destination.Mutable(), 2, 0, 2, 0, false},
        {"zero height", source.View(), 3, zeroHeight, 2, 0, 2, 0, false},
        {"zero scale", source.View(), 3, destination.Mutable(), 0, 0, 2, 0, false},
        {"nan scale", source.View(), 3, destination.Mutable(), 2, 0, kNan, 0, false},
        {"infinite scale", source.View(), 3, destination.Mutable(), kInf, 0, 2, 0, false},
        {"nan offset", source.View(), 3, destination.Mutable(), 2, kNan, 2, 0, false},
        {"alpha with one channel", source.View(), 1, destination.Mutable(), 2, 0, 2, 0, true},
    };
    for (const Case& c : cases) {
        const Status status =
            ResampleAxisAligned(c.src, c.channels, c.dst, c.scaleX, c.offsetX, c.scaleY, c.offsetY, c.alpha);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid axis-aligned resample.") << c.name;
    }
    // An empty destination is reported under the resize's own message, since the scale is source
    // size over destination size and cannot be formed. A null source comes back with the message
    // of ResampleAxisAligned instead, so callers can see either text from ResizeSeparable.
    EXPECT_EQ(ResizeSeparable(source.View(), 3, zeroHeight, false).message, "Invalid separable resize.");
    FloatPlaneView nullSource = source.View();
    nullSource.data = nullptr;
    EXPECT_EQ(ResizeSeparable(nullSource, 3, destination.Mutable(), false).message, "Invalid axis-aligned resample.");
}

TEST(ResampleAxisAligned, UnitScaleReproducesTheSource) {
    Plane source(9, 7, 5);
    // Values reach beyond -1 and 1, so a clamp to the unit range anywhere on this path would be
    // noticed.
    for (size_t i = 0; i < source.data.size(); ++i) source.data[i] = static_cast<float>(std::sin(0.7 * i) * 3.0);
    Plane destination(9, 7, 5, -1.0f);
    ASSERT_TRUE(ResampleAxisAligned(source.View(), 5, destination.Mutable(), 1.0, 0.0, 1.0, 0.0, false).ok());
    // At scale 1 and offset 0 each output falls on one source pixel of weight 1, so exact equality
    // is required. The -1 filler would expose values that were not written.
    EXPECT_EQ(source.data, destination.data);
}

TEST(ResampleAxisAligned, ReductionUsesNormalisedMitchellFootprints) {
    // Halving: 8 taps per axis around c = 2i + 0.5, weights Mitchell(|(j - c) / 2|) normalised.
    Plane source(16, 6, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 16; ++x) source.At(x, y, 0) = static_cast<float>((x * 37 + y * 11) % 17) / 16.0f;
    Plane destination(8, 3, 1);
    ASSERT_TRUE(ResizeSeparable(source.View(), 1, destination.Mutable(), false).ok());

    auto footprint = [](int i, int limit) {
        std::vector<std::pair<int, double>> taps;
        const double c = 2.0 * i + 0.5;
        double sum = 0.0;
        // The range leaves out both ends at distance 4, where the kernel is zero. For i = 0 the
        // centre is 0.5 and j runs from -3 to 4, with scaled distances 0.25, 0.75, 1.25 and 1.75
        // on each side.
        for (int j = static_cast<int>(std::floor(c - 4.0)) + 1; j < std::ceil(c + 4.0); ++j) {
            const double a = std::fabs((j - c) / 2.0);
            const double w = a < 1   ? (7 * a * a * a - 12 * a * a + 16.0 / 3.0) / 6
                             : a < 2 ? (-7.0 / 3.0 * a * a * a + 12 * a * a - 20 * a + 32.0 / 3.0) / 6
                                     : 0.0;
            // The index is limited after the weight is known, so at the edge one pixel may appear
            // several times, each time with its own weight. For i = 0 the positions -3 to 0 all
            // read pixel 0.
            taps.push_back({std::clamp(j, 0, limit - 1), w});
            sum += w;
        }
        EXPECT_EQ(taps.size(), 8u);
        // The kernel is sampled at steps of one half, so the raw weights add up to about 2.
        // Dividing by the sum keeps the brightness.
        for (auto& tap : taps) tap.second /= sum;
        return taps;
    };
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 8; ++x) {
            double expected = 0.0;
            for (const auto& [row, wy] : footprint(y, 6)) {
                double sum = 0.0;
                for (const auto& [col, wx] : footprint(x, 16)) sum += wx * source.At(col, row, 0);
                // The cast mirrors the single-precision image held between the horizontal and the
                // vertical pass.
                expected += wy * static_cast<float>(sum);
            }
            EXPECT_NEAR(destination.At(x, y, 0), expected, 1e-6) << x << "," << y;
        }
    }

    // A constant image stays constant under any reduction.
    Plane flat(30, 20, 2, 0.375f);
    Plane small(7, 3, 2);
    ASSERT_TRUE(ResizeSeparable(flat.View(), 2, small.Mutable(), false).ok());
    for (float v : small.data) EXPECT_NEAR(v, 0.375f, 1e-6f);
}

TEST(ResampleAxisAligned, EnlargementIsClampedToItsTaps) {
    Plane source(8, 2, 1, 0.1f);
    for (int y = 0; y < 2; ++y)
        for (int x = 4; x < 8; ++x) source.At(x, y, 0) = 0.9f;
    Plane destination(16, 4, 1);
    ASSERT_TRUE(ResizeSeparable(source.View(), 1, destination.Mutable(), false).ok());
    // The start values lie outside the expected range of 0.1 to 0.9 on the opposite side, so the
    // first output replaces them. Both limits must then be reached, neither exceeded nor missed.
    float lowest = 1.0f, highest = 0.0f;
    for (float v : destination.data) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_FLOAT_EQ(lowest, 0.1f);
    EXPECT_FLOAT_EQ(highest, 0.9f);
    // Across the edge the values rise monotonically.
    for (int x = 1; x < 16; ++x) EXPECT_GE(destination.At(x, 1, 0), destination.At(x - 1, 1, 0));
}

TEST(ResampleAxisAligned, AlphaWeightingAndNonFiniteSource) {
    // Left half transparent with garbage colour, right half opaque grey.
    Plane source(16, 4, 2);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Colour 5.0 at alpha 0 is the trap: if colours were averaged without their alpha, the
            // pixels near the middle would rise far above 0.5.
            source.At(x, y, 0) = x < 8 ? 5.0f : 0.5f;
            source.At(x, y, 1) = x < 8 ? 0.0f : 1.0f;
        }
    }
    Plane destination(8, 2, 2);
    ASSERT_TRUE(ResizeSeparable(source.View(), 2, destination.Mutable(), true).ok());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float colour = destination.At(x, y, 0);
            const float alpha = destination.At(x, y, 1);
            ASSERT_TRUE(std::isfinite(colour));
            // Dividing by a vanishing alpha would blow up the colour, so it is set to 0 instead.
            // Output 2 is such a case: of the opaque half it sees just column 8, at scaled
            // distance 1.75, where the normalised weight is about -0.007.
            if (alpha < 0.0001f) {
                EXPECT_EQ(colour, 0.0f) << x;
            } else {
                // Unpremultiplied again: the garbage colour of transparent pixels does not leak in.
                EXPECT_NEAR(colour, 0.5f, 1e-5f) << x << "," << y;
            }
        }
    }
    // Output 0 covers columns -3 to 4, all transparent, which proves that the zero-colour branch
    // above is really taken.
    EXPECT_EQ(destination.At(0, 0, 0), 0.0f);

    // A NaN counts as 0: it darkens the outputs whose footprint holds it and nothing else.
    Plane grey(16, 4, 1, 0.5f);
    grey.At(12, 1, 0) = std::numeric_limits<float>::quiet_NaN();
    Plane reduced(8, 2, 1);
    ASSERT_TRUE(ResizeSeparable(grey.View(), 1, reduced.Mutable(), false).ok());
    for (int x = 0; x < 8; ++x) {
        const float v = reduced.At(x, 0, 0);
        ASSERT_TRUE(std::isfinite(v));
        // Output x covers columns 2x - 3 to 2x + 4, so column 12 is first reached at x = 4.
        if (x < 4) {
            EXPECT_NEAR(v, 0.5f, 1e-6f) << x;
        }
    }
    // Output 6 is centred on 12.5, and the NaN pixel has weight 0.391 on each axis, or 0.153 in
    // all. Counting it as 0 gives 0.5 x (1 - 0.153) = 0.42, between the two limits.
    EXPECT_LT(reduced.At(6, 0, 0), 0.45f);
    EXPECT_GT(reduced.At(6, 0, 0), 0.3f);
}

TEST(ResampleAxisAligned, NegativeStridesAndOffsets) {
    Plane source(6, 6, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) source.At(x, y, 0) = static_cast<float>(10 * y + x);
    // View the same rows bottom-up through a negative stride.
    const FloatPlaneView flipped{source.data.data() + 5 * 6, 6, 6, -6};
    Plane destination(6, 6, 1);
    ASSERT_TRUE(ResampleAxisAligned(flipped, 1, destination.Mutable(), 1.0, 0.0, 1.0, 0.0, false).ok());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(destination.At(x, y, 0), source.At(x, 5 - y, 0));
    // A whole-pixel offset shifts the image, replicating the edge.
    ASSERT_TRUE(ResampleAxisAligned(source.View(), 1, destination.Mutable(), 1.0, 2.0, 1.0, 0.0, false).ok());
    // The offset counts source pixels: output 0 reads column 2, while output 5 would read column 7
    // and gets the last column, 5.
    EXPECT_EQ(destination.At(0, 3, 0), source.At(2, 3, 0));
    EXPECT_EQ(destination.At(5, 3, 0), source.At(5, 3, 0));
}

// The separable resize computed directly from the filter definitions: Keys (a = -0.75) taps with
// the overshoot clamp when enlarging, normalised Mitchell footprints when reducing, edge rows and
// columns replicated, a float image between the horizontal and the vertical pass.
struct DirectTap {
    // The index is already limited to the image, so several taps may share one index and their
    // weights add up.
    int index;
    double weight;
};

std::vector<DirectTap> DirectFootprint(int i, double scale, int limit) {
    // Aligns pixel centres rather than corners. Output 0 sits at 0.5 when halving and at -0.25
    // when doubling.
    const double c = (i + 0.5) * scale - 0.5;
    std::vector<DirectTap> taps;
    // Scale 1 belongs to this branch, where a whole position leaves a single tap of weight 1 and
    // the axis passes unchanged. In the other branch Mitchell would blur it.
    if (scale <= 1.0) {
        const double f = std::floor(c);
        // For a centre of -0.25 the floor is -1 and the taps are -2 to 1, which read pixels 0, 0,
        // 0 and 1. These four weights sum to one by themselves, so no normalisation follows.
        for (int j = static_cast<int>(f) - 1; j <= static_cast<int>(f) + 2; ++j) {
            const double a = std::fabs(j - c);
            const double keys = a < 1.0   ? 1.25 * a * a * a - 2.25 * a * a + 1.0
                                : a < 2.0 ? -0.75 * a * a * a + 3.75 * a * a - 6.0 * a + 3.0
                                          : 0.0;
            taps.push_back({std::clamp(j, 0, limit - 1), keys});
        }
        return taps;
    }
    double sum = 0.0;
    // The footprint widens with the scale. At scale 3, output 0 has centre 1 and takes j from -4
    // to 6, eleven taps, with the zero-weight ends at -5 and 7 left out.
    for (int j = static_cast<int>(std::floor(c - 2.0 * scale)) + 1; j < std::ceil(c + 2.0 * scale); ++j) {
        const double a = std::fabs((j - c) / scale);
        const double w = a < 1   ? (7 * a * a * a - 12 * a * a + 16.0 / 3.0) / 6
                         : a < 2 ? (-7.0 / 3.0 * a * a * a + 12 * a * a - 20 * a + 32.0 / 3.0) / 6
                                 : 0.0;
        taps.push_back({std::clamp(j, 0, limit - 1), w});
        sum += w;
    }
    for (DirectTap& tap : taps) tap.weight /= sum;
    return taps;
}

// One output value from its taps, clamped to the non-zero-weight taps' range when enlarging.
template <typename Value>
float DirectFilter(const std::vector<DirectTap>& taps, bool enlarging, const Value& value) {
    // The callable turns a tap index into a pixel value, so the same code filters along a row or
    // along a column.
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const DirectTap& tap : taps) {
        const double v = value(tap.index);
        sum += tap.weight * v;
        // A small threshold instead of a test for zero: at threefold scales a centre such as 1.5 x
        // (1/3) - 0.5 should be 0 but can be off by rounding. The neighbours then get tiny
        // weights, which must not widen the range.
        if (std::fabs(tap.weight) > 1e-12) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // When reducing, the sum is returned as it is, so the negative lobes of Mitchell may carry it
    // slightly past the taps.
    return static_cast<float>(enlarging ? std::clamp(sum, lo, hi) : sum);
}

TEST(ResampleAxisAligned, InterleavedResizesMatchTheDirectFilter) {
    struct Case {
        int srcW, srcH, dstW, dstH, channels;
    };
    // Enlarging, reducing and mixed axes, with widths that leave partial vector spans, tall
    // images whose rows span several work chunks, one- to eight-channel pixels, and threefold
    // scales whose outputs fall on whole source pixels.
    const Case cases[] = {{64, 48, 32, 24, 4},   {32, 24, 64, 48, 4},   {37, 29, 101, 13, 4}, {101, 13, 37, 29, 4},
                          {300, 200, 97, 61, 4}, {97, 61, 300, 200, 4}, {5, 700, 9, 40, 4},   {9, 40, 5, 700, 4},
                          {37, 29, 101, 13, 3},  {101, 13, 37, 29, 3},  {23, 31, 57, 9, 1},   {57, 9, 23, 31, 2},
                          {19, 17, 41, 33, 6},   {41, 33, 19, 17, 8},   {1, 1, 6, 5, 4},      {6, 5, 1, 1, 4},
                          {13, 7, 39, 21, 4},    {39, 21, 13, 7, 3}};
    for (const Case& c : cases) {
        Plane source(c.srcW, c.srcH, c.channels);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.srcW; ++x)
                for (int k = 0; k < c.channels; ++k)
                    source.At(x, y, k) = static_cast<float>(0.5 + 0.6 * std::sin(0.37 * x + 0.21 * y + k) +
                                                            ((x / 3 + y / 5 + k) % 2 ? 0.3 : -0.4));
        Plane destination(c.dstW, c.dstH, c.channels, -7.0f);
        ASSERT_TRUE(ResizeSeparable(source.View(), c.channels, destination.Mutable(), false).ok());

        const double scaleX = static_cast<double>(c.srcW) / c.dstW;
        const double scaleY = static_cast<double>(c.srcH) / c.dstH;
        // The horizontal pass runs first, giving destination width by source height. The order
        // matters because the clamp is not linear: running the vertical pass first could give
        // other values at edges.
        Plane intermediate(c.dstW, c.srcH, c.channels);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.dstW; ++x)
                for (int k = 0; k < c.channels; ++k)
                    intermediate.At(x, y, k) = DirectFilter(DirectFootprint(x, scaleX, c.srcW), scaleX <= 1.0,
                                                            [&](int column) { return source.At(column, y, k); });
        int mismatches = 0;
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < c.dstW; ++x) {
                for (int k = 0; k < c.channels; ++k) {
                    const float expected = DirectFilter(DirectFootprint(y, scaleY, c.srcH), scaleY <= 1.0,
                                                        [&](int row) { return intermediate.At(x, row, k); });
                    // The counter rises just for values outside the tolerance. The first three are
                    // printed with their position, and the total is checked once per case.
                    if (std::fabs(destination.At(x, y, k) - expected) > 2e-6f && ++mismatches <= 3) {
                        ADD_FAILURE() << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH << " with "
                                      << c.channels << " channels at (" << x << ", " << y << ", " << k
                                      << "): " << destination.At(x, y, k) << " expected " << expected;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH;
    }
}

// Writing into caller memory gives the image the allocating warp returns.
TEST(ResamplePerspective, IntoCallerMemoryMatchesTheAllocatingWarp) {
    const cv::Mat source = Pattern(61, 47, 3);
    const std::array<double, 9> H{1.1, 0.05, -3.0, -0.04, 0.95, 2.0, 0.0001, -0.0002, 1.0};
    struct Case {
        const char* name;
        CubicShape shape;
        ResampleClamp clamp;
        double sigma;
    };
    // The rows cover the different routes through the warp: plain Keys, Mitchell, the range clamp,
    // and a blur before sampling. ContinuousCubicShape(0.6) is the Mitchell shape, as
    // magnifications up to 1 give.
    const Case cases[] = {{"keys fast path", kDecodedCubicShape, ResampleClamp::UnitRange, 0.0},
                          {"mitchell sampling path", kMitchell, ResampleClamp::UnitRange, 0.0},
                          {"source range", kCatmullRomShape, ResampleClamp::SourceRange, 0.0},
                          {"prefiltered", ContinuousCubicShape(0.6), ResampleClamp::None, 0.9}};
    for (const Case& c : cases) {
        ResampleOptions options;
        options.shape = c.shape;
        options.clamp = c.clamp;
        options.prefilterSigma = c.sigma;
        cv::Mat allocated;
        ASSERT_TRUE(ResamplePerspective(source, H, {53, 41}, options, allocated).ok()) << c.name;
        std::vector<float> memory(53 * 41 * 3, -5.0f);
        // This header wraps the vector without copying, so the vector must outlive it. Here rows
        // come first, whereas the size passed above is width first.
        cv::Mat into(41, 53, CV_32FC3, memory.data());
        ASSERT_TRUE(ResamplePerspectiveInto(source, H, options, into).ok()) << c.name;
        // Had the warp reallocated its destination, the image could be right while the caller's
        // buffer still held the -5 filler. The pointer comparison rules that out.
        EXPECT_EQ(into.data, reinterpret_cast<uchar*>(memory.data())) << c.name;
        EXPECT_EQ(MaxAbsDiff(allocated, into), 0.0) << c.name;
    }

    // The destination must already have the output's size and the source's type, apart from it.
    ResampleOptions options;
    cv::Mat wrongType(41, 53, CV_32FC1);
    cv::Mat empty;
    // Copying a cv::Mat shares its pixels, so this destination has the right type and a valid size
    // but is the source itself. Writing into it would overwrite pixels that are still to be read.
    cv::Mat same = source;
    // The call takes no size argument, so the destination must supply it, which an empty image
    // cannot do. Here a wrong destination is an error and is not reallocated to fit.
    for (cv::Mat* destination : {&wrongType, &empty, &same}) {
        const Status status = ResamplePerspectiveInto(source, H, options, *destination);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid perspective resample.");
    }
}

}  // namespace
}  // namespace velmora
