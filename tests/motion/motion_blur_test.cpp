/*
 * Blurs small synthetic images along a velocity field and compares the result with values worked
 * out by hand or by a second, simpler calculation. The helpers build a constant velocity field and
 * an image of squares, then average the interpolated squares over the sample positions the blur is
 * expected to use. Later tests cover borders, copying, refused input, cancellation and the
 * counters. Some calls go to the general entry point and others straight to the CPU one, and both
 * must refuse bad input with the same message.
 */
#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "motion/MotionBlur.h"

namespace velmora {
namespace {

cv::Mat Uniform(cv::Size size, float vx, float vy) { return cv::Mat(size, CV_32FC2, cv::Scalar(vx, vy)); }

// f(x, y) = x^2 in every channel; bilinear sampling of it is the piecewise-linear interpolant.
cv::Mat Squares(int width, int height, int channels) {
    cv::Mat image(height, width, CV_32FC(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k) image.ptr<float>(y)[x * channels + k] = static_cast<float>(x * x + k);
    return image;
}

// Sampling between pixels gives the straight line between neighbouring squares, not the square
// itself: x = 2.5 gives 0.5 * 4 + 0.5 * 9 = 6.5, where 2.5 squared is 6.25.
double PiecewiseSquare(double x) {
    const double x0 = std::floor(x);
    const double f = x - x0;
    return (1.0 - f) * x0 * x0 + f * (x0 + 1) * (x0 + 1);
}

// Mean of n evenly spaced samples of the interpolated x^2 along a horizontal streak of length L.
double ExpectedStreak(double x, double length, int n) {
    double sum = 0.0;
    // i / (n - 1) - 0.5 runs from -0.5 to 0.5, so both ends of the streak are sampled: length 2
    // with n = 3 gives offsets -1, 0 and 1. n must be at least 2, since n = 1 divides by zero.
    for (int i = 0; i < n; ++i) sum += PiecewiseSquare(x + (static_cast<double>(i) / (n - 1) - 0.5) * length);
    return sum / n;
}

TEST(MotionBlur, SampleCountFollowsTheBlurLength) {
    // At 400 columns, the longest streak, 100 pixels around column 200, covers columns 150 to 250
    // and stays clear of the borders, where clamping would change the mean.
    const cv::Mat image = Squares(400, 3, 1);
    struct Case {
        float vx;
        double fraction;
        int samples;
    };
    // Lengths 2.5 (4 samples), 2 (3 samples), 7.2 (9 samples) and 100 (capped at 64 samples).
    const Case cases[] = {{5.0f, 0.5, 4}, {2.0f, 1.0, 3}, {9.0f, 0.8, 9}, {100.0f, 1.0, 64}};
    // The expected counts follow the length rounded up plus one, up to 64: 2.5 gives 3 + 1 = 4,
    // and 100 would give 101 but stops at 64.
    for (const Case& c : cases) {
        cv::Mat out;
        ASSERT_TRUE(MotionBlurAlongVelocity(image, Uniform(image.size(), c.vx, 0.0f), c.fraction, out).ok());
        const double length = static_cast<float>(c.fraction) * c.vx;
        // Values here are near 200 squared, 40000, where neighbouring floats lie about 0.004
        // apart, so the tolerance is wider than in the check at row 10 below.
        EXPECT_NEAR(out.at<float>(1, 200), ExpectedStreak(200, length, c.samples), 0.02) << c.vx;
    }
    // The streak follows the velocity direction: (3, 4) x 0.5 samples along (1.5, 2.0).
    cv::Mat columns(20, 20, CV_32FC1);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) columns.at<float>(y, x) = static_cast<float>(y * y);
    cv::Mat out;
    ASSERT_TRUE(MotionBlurAlongVelocity(columns, Uniform(columns.size(), 3.0f, 4.0f), 0.5, out).ok());
    // The image varies by row alone, so the vertical part of the streak, 2.0, sets the values,
    // while the count of 4 comes from the full length 2.5.
    EXPECT_NEAR(out.at<float>(10, 10), ExpectedStreak(10, 2.0, 4), 1e-3);
}

TEST(MotionBlur, ImpulseSpreadsOverTheStreak) {
    cv::Mat image(5, 9, CV_32FC3, cv::Scalar::all(0));
    image.at<cv::Vec3f>(2, 4) = cv::Vec3f(3, 6, 9);
    cv::Mat out;
    // Length 2: samples at -1, 0, +1 pixels.
    ASSERT_TRUE(MotionBlurAlongVelocityCpu(image, Uniform(image.size(), 4.0f, 0.0f), 0.5, out).ok());
    for (int x = 0; x < 9; ++x) {
        // Each of columns 3 to 5 has one of its three samples on the impulse and gets a third of
        // it: 3 / 3 = 1 in the first channel and 9 / 3 = 3 in the last.
        const float expected = (x >= 3 && x <= 5) ? 1.0f : 0.0f;
        EXPECT_NEAR(out.at<cv::Vec3f>(2, x)[0], expected, 1e-6) << x;
        EXPECT_NEAR(out.at<cv::Vec3f>(2, x)[2], 3.0f * expected, 1e-6) << x;
        EXPECT_EQ(out.at<cv::Vec3f>(1, x)[0], 0.0f);
    }
}

TEST(MotionBlur, BordersClampAndSmallBlursCopy) {
    cv::Mat ramp(2, 30, CV_32FC1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 30; ++x) ramp.at<float>(y, x) = static_cast<float>(x);
    cv::Mat out;
    // Length 10 at column 0: samples at -5..5 clamp to column 0 on the left.
    ASSERT_TRUE(MotionBlurAlongVelocity(ramp, Uniform(ramp.size(), 10.0f, 0.0f), 1.0, out).ok());
    // Six of the eleven samples (-5 to 0) read 0 and the rest read 1 to 5, which sum to 15.
    EXPECT_NEAR(out.at<float>(0, 0), 15.0f / 11.0f, 1e-5);

    // A shutter fraction of 0 copies exactly, even with a large velocity.
    const cv::Mat image = Squares(16, 8, 4);
    ASSERT_TRUE(MotionBlurAlongVelocity(image, Uniform(image.size(), 50.0f, -20.0f), 0.0, out).ok());
    EXPECT_EQ(cv::norm(image, out, cv::NORM_INF), 0.0);
    // Pixels whose own streak is under 0.001 are copied while others blur.
    cv::Mat velocity = Uniform(image.size(), 0.0f, 0.0f);
    // One moving pixel in a still field keeps the whole image from being copied at once, so the
    // choice between copy and blur has to be made per pixel.
    velocity.at<cv::Vec2f>(4, 8) = cv::Vec2f(6.0f, 0.0f);
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 1.0, out).ok());
    EXPECT_EQ(out.at<cv::Vec4f>(3, 8), image.at<cv::Vec4f>(3, 8));
    EXPECT_NE(out.at<cv::Vec4f>(4, 8), image.at<cv::Vec4f>(4, 8));

    // A region of a larger image (not continuous) blurs like a copy of it.
    const cv::Mat big = Squares(64, 16, 2);
    const cv::Mat region = big(cv::Rect(8, 4, 32, 8));
    // The region's rows are 32 pixels wide inside rows of 64, so code that ran on from one row to
    // the next would read pixels outside it. The assertion makes sure the case really has that
    // gap.
    ASSERT_FALSE(region.isContinuous());
    cv::Mat fromRegion;
    cv::Mat fromCopy;
    ASSERT_TRUE(MotionBlurAlongVelocity(region, Uniform(region.size(), 2.5f, 1.0f), 1.0, fromRegion).ok());
    ASSERT_TRUE(MotionBlurAlongVelocity(region.clone(), Uniform(region.size(), 2.5f, 1.0f), 1.0, fromCopy).ok());
    EXPECT_EQ(cv::norm(fromRegion, fromCopy, cv::NORM_INF), 0.0);
}

TEST(MotionBlur, InvalidInputs) {
    const cv::Mat good(8, 8, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat velocity = Uniform(good.size(), 1.0f, 0.0f);
    // cv::Mat copies share their pixels, so without clone() the NaN would land in the good image
    // as well and spoil the other cases.
    cv::Mat nanImage = good.clone();
    nanImage.at<cv::Vec3f>(2, 2)[1] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat infVelocity = velocity.clone();
    infVelocity.at<cv::Vec2f>(0, 0)[0] = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        cv::Mat image;
        cv::Mat velocity;
        double fraction;
    };
    const Case cases[] = {
        {"empty image", cv::Mat(), velocity, 0.5},
        {"double image", cv::Mat(8, 8, CV_64FC3, cv::Scalar::all(0)), velocity, 0.5},
        {"five channels", cv::Mat(8, 8, CV_32FC(5), cv::Scalar::all(0)), velocity, 0.5},
        {"one-channel velocity", good, cv::Mat(8, 8, CV_32FC1, cv::Scalar(0)), 0.5},
        {"velocity size", good, Uniform({7, 8}, 1.0f, 0.0f), 0.5},
        {"fraction above one", good, velocity, 1.5},
        {"negative fraction", good, velocity, -0.1},
        {"nan fraction", good, velocity, std::numeric_limits<double>::quiet_NaN()},
        {"nan in image", nanImage, velocity, 0.5},
        {"infinite velocity", good, infVelocity, 0.5},
    };
    for (const Case& c : cases) {
        cv::Mat out;
        Status status = MotionBlurAlongVelocity(c.image, c.velocity, c.fraction, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid motion blur inputs.") << c.name;
        status = MotionBlurAlongVelocityCpu(c.image, c.velocity, c.fraction, out);
        EXPECT_EQ(status.message, "Invalid motion blur inputs.") << c.name;
    }
}

TEST(MotionBlur, CancellationAndDiagnostics) {
    const cv::Mat image(200, 16, CV_32FC1, cv::Scalar(0.5));
    const cv::Mat velocity = Uniform(image.size(), 3.0f, 4.0f);
    cv::Mat out;
    Status status = MotionBlurAlongVelocity(image, velocity, 1.0, out, [] { return true; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(status.message, "Motion blur cancelled.");
    // The CPU blur checks before every 64-row block.
    std::atomic<int> calls{0};
    // 200 rows make four blocks (64, 64, 64 and 8). The third check is the first to answer true,
    // so exactly 3 calls show that the blur stopped there, before the last block.
    status = MotionBlurAlongVelocityCpu(image, velocity, 1.0, out, [&] { return ++calls > 2; });
    EXPECT_EQ(status.code, StatusCode::Cancelled);
    EXPECT_EQ(calls.load(), 3);

    MotionBlurDiagnostics diagnostics;
    ASSERT_TRUE(MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics).ok());
    // The velocity (3, 4) has length 5, and half of it is 2.5.
    EXPECT_DOUBLE_EQ(diagnostics.maxStreakPx, 2.5);
    EXPECT_EQ(diagnostics.cpuPasses, 1);
    // The same record is passed again without a reset, so its values carry over between calls. A
    // streak of 0.0001 must neither add a pass nor replace the larger maximum.
    ASSERT_TRUE(MotionBlurAlongVelocity(image, Uniform(image.size(), 0.0001f, 0.0f), 1.0, out, {}, &diagnostics).ok());
    EXPECT_EQ(diagnostics.cpuPasses, 1);  // copied, not blurred
    EXPECT_DOUBLE_EQ(diagnostics.maxStreakPx, 2.5);
    EXPECT_EQ(diagnostics.gpuPasses, 0);
    EXPECT_EQ(diagnostics.fallbacks, 0);
}

}  // namespace
}  // namespace velmora
