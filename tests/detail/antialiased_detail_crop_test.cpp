/*
 * Runs SampleAntialiasedDetailCrop on random frames with padded rows and compares the result with
 * pixels worked out independently. TestFrame owns the floats and lends them out twice: View() goes
 * to the sampler, and Mat() gives OpenCV the same memory for expected values and for planting bad
 * pixels. AxisCrop builds the transform for an unrotated square, so each expected frame position
 * follows from left, top and extent divided by the output side. The tests cover plain copying,
 * reduction, borders, nonfinite input and refused requests, where the output must come back empty.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"

namespace velmora {
namespace {

// A random RGB frame stored with padding at the end of every row.
struct TestFrame {
    TestFrame(int w, int h, uint64_t seed, int padding = 6) : width(w), height(h), stride(3 * w + padding) {
        pixels.assign(static_cast<size_t>(stride) * h, -7.0f);  // padding never reaches a crop
        cv::Mat noise(h, w, CV_32FC3);
        cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
        // Mat() here is the member function below, not an empty cv::Mat. It wraps `pixels`, so the
        // assign above must already have given the vector its final size.
        cv::Mat target = Mat();  // same size and type: copied in place
        noise.copyTo(target);
    }
    // The stride counts floats while OpenCV wants a row step in bytes, hence the factor 4: a frame
    // 200 wide has 606 floats, or 2424 bytes, per row. The header borrows `pixels`, so writes
    // through it change the frame and it must not outlive it.
    cv::Mat Mat() { return cv::Mat(height, width, CV_32FC3, pixels.data(), static_cast<size_t>(stride) * 4); }
    FloatRgbFrame View() const { return {pixels.data(), width, height, stride}; }

    int width;
    int height;
    int64_t stride;
    std::vector<float> pixels;
};

// An axis-aligned crop whose top-left is at (left, top) of the frame, `extent` frame pixels wide.
CropTransform AxisCrop(double left, double top, double extent, int size = 512) {
    CropTransform crop;
    const double s = size / extent;
    // Row-major frame-to-crop matrix. AxisCrop(40, 50, 64) has s = 8, so (40, 50) goes to (0, 0)
    // and (104, 114) to (512, 512). `size` is the crop's own coordinate range, separate from the
    // output side passed to the sampler.
    crop.imageToCrop = {s, 0.0, -left * s, 0.0, s, -top * s, 0.0, 0.0, 1.0};
    crop.extent = extent;
    crop.size = size;
    return crop;
}

TEST(AntialiasedDetailCrop, UnreducedCropCopiesFramePixelsWithoutBlur) {
    TestFrame frame(200, 160, 11);
    // With extent 64 and side 64 the step is one frame pixel, so output (u, v) falls exactly on
    // frame pixel (40 + u, 50 + v). The region lies wholly inside the frame, so neither kernel nor
    // border mode may alter a value.
    const cv::Mat expected = frame.Mat()(cv::Rect(40, 50, 64, 64));
    for (DetailCropKernel kernel : {DetailCropKernel::Bilinear, DetailCropKernel::PhotographCubic}) {
        for (DetailCropBorder border : {DetailCropBorder::Zero, DetailCropBorder::Replicate}) {
            cv::Mat output;
            const Status status =
                SampleAntialiasedDetailCrop(frame.View(), AxisCrop(40, 50, 64), 64, output, border, kernel);
            ASSERT_TRUE(status.ok()) << status.message;
            ASSERT_EQ(output.type(), CV_32FC3);
            ASSERT_EQ(output.size(), cv::Size(64, 64));
            EXPECT_LE(cv::norm(output, expected, cv::NORM_INF), 1e-6)
                << "kernel " << static_cast<int>(kernel) << " border " << static_cast<int>(border);
        }
    }
}

TEST(AntialiasedDetailCrop, ReductionIsPrefilteredLikeTheWholeFrame) {
    TestFrame frame(300, 260, 12);
    // Two frame pixels per output pixel: sigma 0.5 sqrt(3), a 9-tap kernel.
    const double sigma = 0.5 * std::sqrt(3.0);
    cv::Mat blurred;
    cv::GaussianBlur(frame.Mat(), blurred, cv::Size(9, 9), sigma, sigma, cv::BORDER_REPLICATE);
    // WARP_INVERSE_MAP expects output-to-frame, the reverse of imageToCrop. The step is 192 / 96 =
    // 2, so output column 95 reads frame column 260; with the 4 pixels the blur reaches, no frame
    // border takes part.
    const cv::Matx33d outputToFrame(2.0, 0.0, 70.0, 0.0, 2.0, 30.0, 0.0, 0.0, 1.0);
    cv::Mat expected;
    cv::warpPerspective(blurred, expected, cv::Mat(outputToFrame), cv::Size(96, 96),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0.0));

    cv::Mat output;
    const Status status = SampleAntialiasedDetailCrop(frame.View(), AxisCrop(70, 30, 192), 96, output,
                                                      DetailCropBorder::Zero, DetailCropKernel::Bilinear);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_LE(cv::norm(output, expected, cv::NORM_INF), 2e-3);
    // The noise loses most of its contrast; an unfiltered sampler would keep it.
    cv::Scalar mean, deviation;
    cv::meanStdDev(output, mean, deviation);
    // Uniform noise on 0 to 1 deviates by about 0.29; this blur leaves roughly a third of that,
    // near 0.09, so 0.15 separates filtered from unfiltered output.
    EXPECT_LT(deviation[0], 0.15);
}

TEST(AntialiasedDetailCrop, CropOutsideTheFrameIsBlackOrExtendsTheNearestEdge) {
    TestFrame frame(100, 100, 13);
    const CropTransform crop = AxisCrop(300, 10, 64);  // wholly to the right of the frame

    cv::Mat black;
    ASSERT_TRUE(
        SampleAntialiasedDetailCrop(frame.View(), crop, 64, black, DetailCropBorder::Zero, DetailCropKernel::Bilinear)
            .ok());
    ASSERT_EQ(black.size(), cv::Size(64, 64));
    // countNonZero takes a single channel only, so the three channels are laid side by side first.
    EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);

    for (DetailCropKernel kernel : {DetailCropKernel::Bilinear, DetailCropKernel::PhotographCubic}) {
        cv::Mat extended;
        ASSERT_TRUE(
            SampleAntialiasedDetailCrop(frame.View(), crop, 64, extended, DetailCropBorder::Replicate, kernel).ok());
        const cv::Mat source = frame.Mat();
        for (int v = 0; v < 64; ++v) {
            // The crop's rows 10 to 73 are inside the frame and only its columns are outside, so
            // every output column repeats the last column, 99, of its own row.
            const cv::Vec3f edge = source.at<cv::Vec3f>(10 + v, 99);
            // Steps of 9 run from 0 to 63 and so include both the first and the last output
            // column.
            for (int u = 0; u < 64; u += 9) {
                const cv::Vec3f value = extended.at<cv::Vec3f>(v, u);
                for (int c = 0; c < 3; ++c) ASSERT_NEAR(value[c], edge[c], 1e-6) << "row " << v << " col " << u;
            }
        }
    }
}

TEST(AntialiasedDetailCrop, ReadsOnlyTheRegionTheCropReaches) {
    TestFrame frame(400, 300, 14);
    cv::Mat output;
    // A bad pixel far from the crop does not matter ...
    frame.Mat().at<cv::Vec3f>(280, 390) = cv::Vec3f(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f);
    ASSERT_TRUE(SampleAntialiasedDetailCrop(frame.View(), AxisCrop(20, 20, 128), 64, output, DetailCropBorder::Zero,
                                            DetailCropKernel::Bilinear)
                    .ok());
    EXPECT_TRUE(cv::checkRange(output));
    // ... one inside it poisons the crop, which is then refused.
    frame.Mat().at<cv::Vec3f>(60, 60) = cv::Vec3f(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f);
    for (DetailCropKernel kernel : {DetailCropKernel::Bilinear, DetailCropKernel::PhotographCubic}) {
        // Frame pixel (60, 60) is output pixel (20, 20), since (60 - 20) / 2 = 20. `output` still
        // holds the earlier successful crop, so finding it empty shows that a refusal clears it.
        const Status status = SampleAntialiasedDetailCrop(frame.View(), AxisCrop(20, 20, 128), 64, output,
                                                          DetailCropBorder::Zero, kernel);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Nonfinite detail crop");
        EXPECT_TRUE(output.empty());
    }
}

TEST(AntialiasedDetailCrop, RejectsInvalidRequests) {
    TestFrame frame(300, 300, 15);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One request and its expected outcome. All refusals share a status code, so the message is
    // what tells which check fired; each bad case therefore spoils one thing and leaves the rest
    // valid.
    struct Case {
        const char* name;
        FloatRgbFrame frame;
        CropTransform crop;
        int side;
        const char* message;  // null: success
    };
    FloatRgbFrame noPixels = frame.View();
    noPixels.pixels = nullptr;
    FloatRgbFrame narrowStride = frame.View();
    // A row of 300 RGB pixels needs 900 floats; this is one short.
    narrowStride.rowStride = 3 * 300 - 1;
    FloatRgbFrame noWidth = frame.View();
    noWidth.width = 0;
    CropTransform zeroSize = AxisCrop(0, 0, 64);
    zeroSize.size = 0;
    CropTransform zeroExtent = AxisCrop(0, 0, 64);
    // Set after AxisCrop has built the matrix, which stays finite; passing 0 as the extent would
    // divide by zero there and spoil the matrix too.
    zeroExtent.extent = 0.0;
    CropTransform nanExtent = AxisCrop(0, 0, 64);
    nanExtent.extent = nan;
    CropTransform nanMatrix = AxisCrop(0, 0, 64);
    nanMatrix.imageToCrop[4] = nan;
    CropTransform singular = AxisCrop(0, 0, 64);
    // The second row is twice the first, so the determinant is 0 and no inverse exists.
    singular.imageToCrop = {1.0, 2.0, 0.0, 2.0, 4.0, 0.0, 0.0, 0.0, 1.0};
    // Output-to-frame divisor 1 - 0.05 u turns negative across the crop: a horizon inside it.
    CropTransform horizon = AxisCrop(0, 0, 64, 64);
    // The divisor reaches zero at u = 20 and is -2.15 at u = 63.
    horizon.imageToCrop = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.05, 0.0, 1.0};
    // Finite divisors, but the second corner maps to infinity.
    CropTransform overflowing = AxisCrop(0, 0, 64, 64);
    // The inverse maps u to 1e8 u / 1e-300 = 1e308 u: 0 at the first corner, but beyond the
    // largest double at u = 63.
    overflowing.imageToCrop = {1e-8, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1e300};

    // Limits are tested from both sides: output sides 64 and 2048 pass while 63 and 2049 fail, and
    // a reduction of 4096 / 64 = 64 passes while 4097 / 64 fails.
    const std::vector<Case> cases = {
        {"side 63", frame.View(), AxisCrop(10, 10, 63), 63, "Invalid antialiased detail crop"},
        {"side 2049", frame.View(), AxisCrop(10, 10, 100), 2049, "Invalid antialiased detail crop"},
        {"side 64", frame.View(), AxisCrop(10, 10, 100), 64, nullptr},
        {"side 2048", frame.View(), AxisCrop(10, 10, 100), 2048, nullptr},
        {"no pixels", noPixels, AxisCrop(0, 0, 64), 64, "Invalid antialiased detail crop"},
        {"row stride", narrowStride, AxisCrop(0, 0, 64), 64, "Invalid antialiased detail crop"},
        {"no width", noWidth, AxisCrop(0, 0, 64), 64, "Invalid antialiased detail crop"},
        {"crop size", frame.View(), zeroSize, 64, "Invalid antialiased detail crop"},
        {"extent 0", frame.View(), zeroExtent, 64, "Invalid antialiased detail crop"},
        {"extent NaN", frame.View(), nanExtent, 64, "Invalid antialiased detail crop"},
        {"matrix NaN", frame.View(), nanMatrix, 64, "Invalid antialiased detail crop"},
        {"reduction 64", frame.View(), AxisCrop(0, 0, 64.0 * 64), 64, nullptr},
        {"reduction above 64", frame.View(), AxisCrop(0, 0, 64.0 * 64 + 1), 64, "Unbounded detail crop reduction"},
        {"singular", frame.View(), singular, 64, "Singular detail crop transform"},
        {"horizon", frame.View(), horizon, 64, "Unbounded detail crop transform"},
        {"overflow", frame.View(), overflowing, 64, "Unbounded detail crop coordinates"},
    };
    for (const Case& c : cases) {
        // Starts filled, so an empty output after a refusal must be the sampler's doing.
        cv::Mat output(8, 8, CV_32FC3, cv::Scalar::all(1.0));
        const Status status = SampleAntialiasedDetailCrop(c.frame, c.crop, c.side, output, DetailCropBorder::Replicate,
                                                          DetailCropKernel::Bilinear);
        if (c.message == nullptr) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.message;
            EXPECT_EQ(output.size(), cv::Size(c.side, c.side)) << c.name;
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, c.message) << c.name;
            EXPECT_EQ(status.failureClass, FailureClass::Unclassified) << c.name;
            EXPECT_TRUE(output.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora
