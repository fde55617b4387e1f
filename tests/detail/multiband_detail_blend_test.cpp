/*
 * Checks BlendDetailLaplacian, which mixes two float images band by band under a per-pixel weight,
 * from its outputs and from how often it asks the cancel callback. Noise comes from fixed seeds,
 * so a run can be repeated, and the helpers reduce an image to one number that a test can bound.
 * The first tests pin the ends of the weight range and the detail energy in between. The later
 * ones cover pyramid depth, views into larger images, refused inputs and cancellation, with depth
 * read from the callback count.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/MultibandDetailBlendInternal.h"
#include "tests/common/CountingCancel.h"

namespace velmora {
namespace {

// Equal arguments give equal pixels, while different seeds give practically uncorrelated textures,
// which the energy tests rely on. Scalar holds four values, so this fills at most four channels.
cv::Mat Noise(int rows, int cols, int channels, uint64_t seed, double mean = 0.5, double sigma = 0.1) {
    cv::Mat m(rows, cols, CV_32FC(channels));
    cv::RNG(seed).fill(m, cv::RNG::NORMAL, cv::Scalar::all(mean), cv::Scalar::all(sigma));
    return m;
}

cv::Mat Constant(int rows, int cols, float value) { return cv::Mat(rows, cols, CV_32FC1, cv::Scalar(value)); }

double MaxAbsDifference(const cv::Mat& x, const cv::Mat& y) { return cv::norm(x, y, cv::NORM_INF); }

// Reads the first channel alone, so it suits one-channel images. The mean is taken out, which
// leaves the strength of the detail.
double Deviation(const cv::Mat& m) {
    cv::Scalar mean, stddev;
    cv::meanStdDev(m, mean, stddev);
    return stddev[0];
}

using test_support::CountingCancel;

// A weight of 1 must return a and a weight of 0 must return b. The tolerance is there because the
// image is split into bands and summed again, which rounds.
TEST(MultibandDetailBlend, FullWeightSelectsOneInput) {
    for (int channels : {1, 3, 4}) {
        const cv::Mat a = Noise(64, 80, channels, 1);
        const cv::Mat b = Noise(64, 80, channels, 2);
        cv::Mat out;
        ASSERT_TRUE(BlendDetailLaplacian(a, b, Constant(64, 80, 1.0f), 4, out, {}).ok()) << channels;
        EXPECT_EQ(out.type(), a.type());
        EXPECT_LT(MaxAbsDifference(out, a), 1e-5) << channels;
        ASSERT_TRUE(BlendDetailLaplacian(a, b, Constant(64, 80, 0.0f), 4, out, {}).ok()) << channels;
        EXPECT_LT(MaxAbsDifference(out, b), 1e-5) << channels;
        // Weights beyond [0, 1] are clamped.
        ASSERT_TRUE(BlendDetailLaplacian(a, b, Constant(64, 80, 3.0f), 4, out, {}).ok()) << channels;
        EXPECT_LT(MaxAbsDifference(out, a), 1e-5) << channels;
        // Without the clamp, -2 would mix to -2a + 3b, and the 3 above to 3a - 2b.
        ASSERT_TRUE(BlendDetailLaplacian(a, b, Constant(64, 80, -2.0f), 4, out, {}).ok()) << channels;
        EXPECT_LT(MaxAbsDifference(out, b), 1e-5) << channels;
    }
}

// Mixing an image with itself loses no energy, so the restoring gain has to stay at 1 even where
// the weight changes from pixel to pixel.
TEST(MultibandDetailBlend, IdenticalInputsPassUnchangedUnderAnyWeight) {
    cv::Mat ramp(48, 64, CV_32FC3);
    for (int r = 0; r < ramp.rows; ++r)
        for (int c = 0; c < ramp.cols; ++c) ramp.at<cv::Vec3f>(r, c) = cv::Vec3f(c / 64.0f, r / 48.0f, 0.25f);
    cv::Mat weight(48, 64, CV_32FC1);
    cv::RNG(3).fill(weight, cv::RNG::UNIFORM, 0.0, 1.0);
    for (const cv::Mat& image : {ramp, Noise(48, 64, 3, 4)}) {
        cv::Mat out;
        ASSERT_TRUE(BlendDetailLaplacian(image, image, weight, 6, out, {}).ok());
        EXPECT_LT(MaxAbsDifference(out, image), 1e-5);
    }
}

TEST(MultibandDetailBlend, UncorrelatedDetailKeepsItsEnergy) {
    // Two independent textures of equal energy at half weight: a plain mix loses half the energy
    // (deviation / sqrt 2); the blend restores it band by band.
    const cv::Mat a = Noise(128, 128, 1, 5);
    const cv::Mat b = Noise(128, 128, 1, 6);
    const cv::Mat half = Constant(128, 128, 0.5f);
    cv::Mat out;
    ASSERT_TRUE(BlendDetailLaplacian(a, b, half, 4, out, {}).ok());
    const cv::Mat plain = 0.5 * a + 0.5 * b;
    // Half of each input leaves a variance of 0.25 + 0.25 = 0.5 of the original, a deviation of
    // 0.707.
    EXPECT_NEAR(Deviation(plain) / Deviation(a), 1.0 / std::sqrt(2.0), 0.03);
    EXPECT_GT(Deviation(out) / Deviation(a), 0.9);
    EXPECT_LT(Deviation(out) / Deviation(a), 1.1);
    // The gain may act on detail but not on brightness: a mean raised by sqrt 2 would be 0.71.
    EXPECT_NEAR(cv::mean(out)[0], 0.5, 0.01);
}

TEST(MultibandDetailBlend, RestoringGainIsCappedAtTwo) {
    // Nearly opposite textures cancel to 0.05 n in a plain mix; the energy target would ask for a
    // gain near 19, but at most 2 is applied in each band (the coarsest level is a plain mix).
    const cv::Mat n = Noise(128, 128, 1, 7, 0.0, 0.1);
    const cv::Mat a = n + 0.5;
    // Half of each gives 0.5 + 0.05 n. The inputs' average energy is (1 + 0.81) / 2 = 0.905 of
    // that of n, so an uncapped gain would be sqrt(0.905) / 0.05, about 19.
    const cv::Mat b = 0.5 - 0.9 * n;
    cv::Mat out;
    ASSERT_TRUE(BlendDetailLaplacian(a, b, Constant(128, 128, 0.5f), 4, out, {}).ok());
    const cv::Mat plainDetail = 0.05 * n;
    const double ratio = Deviation(out) / Deviation(plainDetail);
    // The ratio may stay a little below 2 because the coarsest level is not amplified.
    EXPECT_GT(ratio, 1.8);
    EXPECT_LE(ratio, 2.0 + 1e-3);
}

TEST(MultibandDetailBlend, SoftSeamBetweenFlatRegions) {
    // Flat inputs have no detail energy; the result follows the weight's smooth transition.
    cv::Mat weight(32, 96, CV_32FC1);
    for (int r = 0; r < weight.rows; ++r)
        for (int c = 0; c < weight.cols; ++c) weight.at<float>(r, c) = c < 48 ? 1.0f : 0.0f;
    cv::Mat out;
    ASSERT_TRUE(BlendDetailLaplacian(Constant(32, 96, 0.2f), Constant(32, 96, 0.8f), weight, 3, out, {}).ok());
    EXPECT_NEAR(out.at<float>(16, 0), 0.2f, 1e-3);
    EXPECT_NEAR(out.at<float>(16, 95), 0.8f, 1e-3);
    // The row must rise from 0.2 to 0.8 without ringing; 1e-5 allows for rounding.
    for (int c = 1; c < 96; ++c) EXPECT_GE(out.at<float>(16, c), out.at<float>(16, c - 1) - 1e-5f) << c;
    EXPECT_GT(out.at<float>(16, 47), 0.25f);  // the coarse bands widen the transition
    EXPECT_LT(out.at<float>(16, 48), 0.75f);
}

TEST(MultibandDetailBlend, DepthFollowsTheSmallerSide) {
    // The callback is asked once per pyramid step: twice the effective depth.
    struct Case {
        int rows, cols, levels, depth;
    };
    // The depths fit floor(log2(smaller side)) - 1, limited by the requested levels and never
    // below 1. A side of 127 gives 6 - 1 = 5, 128 gives 7 - 1 = 6, and 1 x 1 still gets one level.
    const std::vector<Case> cases = {{100, 100, 6, 5}, {20, 20, 6, 3},   {7, 7, 6, 1},
                                     {128, 300, 6, 6}, {300, 127, 6, 5}, {64, 64, 1, 1},
                                     {64, 64, 2, 2},   {8, 200, 6, 2},   {1, 1, 3, 1}};
    for (const Case& c : cases) {
        CountingCancel counter;
        cv::Mat out;
        const Status s = BlendDetailLaplacian(Noise(c.rows, c.cols, 3, 8), Noise(c.rows, c.cols, 3, 9),
                                              Constant(c.rows, c.cols, 0.3f), c.levels, out, counter.Callback());
        ASSERT_TRUE(s.ok()) << c.rows << "x" << c.cols << ": " << s.message;
        EXPECT_EQ(counter.calls, 2 * c.depth) << c.rows << "x" << c.cols << " levels " << c.levels;
        EXPECT_EQ(out.size(), cv::Size(c.cols, c.rows));
    }
}

// The rows of a view are not adjacent in memory, and OpenCV filters may read the parent's pixels
// beyond a view's edge. Either effect would make the views differ from their copies, hence the
// exact comparison.
TEST(MultibandDetailBlend, PaddedViewsBlendLikeCopies) {
    const cv::Mat bigA = Noise(80, 90, 3, 10);
    const cv::Mat bigB = Noise(80, 90, 3, 11);
    cv::Mat bigW(80, 90, CV_32FC1);
    cv::RNG(12).fill(bigW, cv::RNG::UNIFORM, 0.0, 1.0);
    const cv::Rect roi(5, 7, 70, 66);
    cv::Mat fromViews, fromCopies;
    ASSERT_TRUE(BlendDetailLaplacian(bigA(roi), bigB(roi), bigW(roi), 5, fromViews, {}).ok());
    ASSERT_TRUE(BlendDetailLaplacian(bigA(roi).clone(), bigB(roi).clone(), bigW(roi).clone(), 5, fromCopies, {}).ok());
    EXPECT_EQ(MaxAbsDifference(fromViews, fromCopies), 0.0);
}

TEST(MultibandDetailBlend, InvalidInputsFailBeforeAnyWork) {
    const cv::Mat a = Noise(32, 32, 3, 13);
    const cv::Mat b = Noise(32, 32, 3, 14);
    const cv::Mat w = Constant(32, 32, 0.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Copying a cv::Mat shares its pixels, so without clone the NaN would end up in a and spoil
    // the other cases.
    cv::Mat aNan = a.clone();
    aNan.at<cv::Vec3f>(31, 31)[2] = nan;
    cv::Mat bInf = b.clone();
    bInf.at<cv::Vec3f>(0, 5)[0] = std::numeric_limits<float>::infinity();
    cv::Mat wNan = w.clone();
    wNan.at<float>(10, 10) = nan;
    cv::Mat a64, five;
    a.convertTo(a64, CV_64F);
    five = cv::Mat::zeros(32, 32, CV_32FC(5));

    struct Case {
        const char* name;
        cv::Mat a, b, w;
        int levels;
    };
    const std::vector<Case> cases = {
        {"levels 0", a, b, w, 0},
        {"levels 7", a, b, w, 7},
        {"NaN in a", aNan, b, w, 3},
        {"infinity in b", a, bInf, w, 3},
        {"NaN in weight", a, b, wNan, 3},
        {"empty a", cv::Mat(), cv::Mat(), cv::Mat(), 3},
        {"double images", a64, a64, w, 3},
        {"five channels", five, five, w, 3},
        {"b of another size", a, Noise(32, 31, 3, 16), w, 3},
        {"b of another type", a, Noise(32, 32, 1, 17), w, 3},
        {"weight of another size", a, b, Constant(31, 32, 0.5f), 3},
        {"three-channel weight", a, b, Noise(32, 32, 3, 18), 3},
    };
    for (const Case& c : cases) {
        CountingCancel counter;
        // Starts filled, so the check below shows that a refused call empties the output rather
        // than leaving it alone.
        cv::Mat out = Noise(4, 4, 1, 19);
        const Status s = BlendDetailLaplacian(c.a, c.b, c.w, c.levels, out, counter.Callback());
        EXPECT_EQ(s.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(s.message, "Invalid multiband detail blend.") << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(counter.calls, 0) << c.name;
    }
}

TEST(MultibandDetailBlend, CancellationAtAnyStepLeavesNoOutput) {
    const cv::Mat a = Noise(64, 64, 1, 20);
    const cv::Mat b = Noise(64, 64, 1, 21);
    const cv::Mat w = Constant(64, 64, 0.5f);
    for (int stopAt = 1; stopAt <= 8; ++stopAt) {  // depth 4: four steps down, four up
        CountingCancel counter;
        counter.stopAt = stopAt;
        cv::Mat out = a.clone();
        const Status s = BlendDetailLaplacian(a, b, w, 4, out, counter.Callback());
        EXPECT_EQ(s.code, StatusCode::Cancelled) << stopAt;
        EXPECT_EQ(s.message, "Multiband blend cancelled.") << stopAt;
        EXPECT_TRUE(out.empty()) << stopAt;
        // Once told to stop, the blend must not ask again.
        EXPECT_EQ(counter.calls, stopAt);
    }
    cv::Mat out;
    // An exception from the callback counts as a request to stop and must not reach the caller.
    const Status thrown = BlendDetailLaplacian(a, b, w, 4, out, []() -> bool { throw std::runtime_error("gone"); });
    EXPECT_EQ(thrown.code, StatusCode::Cancelled);
    EXPECT_EQ(thrown.message, "Multiband blend cancelled.");
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmora
