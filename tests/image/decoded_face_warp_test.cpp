/*
 * Tests the steps that put a decoded face back into the frame: the feathered mask, the matrix from
 * decoded pixels to frame pixels, the choice of filter, the warp itself and the repair where the
 * crop leaves the frame. ScaledCrop supplies crops without rotation, so expected values can be
 * worked out by hand. Images are cv::Mat objects passed as borrowed views, and their patterns
 * encode position, which lets a single pixel tell where it was sampled. Refused calls are checked
 * by code and message.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image/CropTransform.h"
#include "image/DecodedCropTransform.h"
#include "image/DecodedFaceWarpInternal.h"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A crop whose 512 square covers frame pixels (ox, oy) .. (ox + 512 s, oy + 512 s).
CropTransform ScaledCrop(double s, double ox, double oy) {
    CropTransform crop;
    // The matrices are written out as inverses of each other. With s = 0.25 and ox = -20, crop
    // column 0 lies at frame x -20 and crop column 512 at 108.
    crop.cropToImage = {s, 0, ox, 0, s, oy, 0, 0, 1};
    crop.imageToCrop = {1 / s, 0, -ox / s, 0, 1 / s, -oy / s, 0, 0, 1};
    crop.centre = {ox + 256 * s, oy + 256 * s};
    crop.extent = 512 * s;
    crop.size = 512;
    return crop;
}

TEST(PasteBackMask512, FeatheredBorderValues) {
    const std::vector<float>& mask = LivePortraitPasteBackMask512();
    ASSERT_EQ(mask.size(), 512u * 512u);
    auto at = [&](int row, int column) { return mask[static_cast<size_t>(row) * 512 + column]; };
    EXPECT_EQ(at(16, 16), 1.0f);
    EXPECT_EQ(at(256, 256), 1.0f);
    EXPECT_EQ(at(496, 496), 1.0f);
    // The values fit a ramp that loses 16/255 per pixel outside 16 to 496. Rows 15 and 497 are one
    // step out, 255 - 16 = 239; row 511 is 15 steps out, 255 - 240 = 15; row 0 is 16 steps out and
    // stops at 0. The flat part is not centred, which is why opposite edges differ.
    EXPECT_FLOAT_EQ(at(15, 256), 239.0f / 255.0f);
    EXPECT_FLOAT_EQ(at(497, 256), 239.0f / 255.0f);
    EXPECT_EQ(at(0, 256), 0.0f);
    EXPECT_EQ(at(256, 0), 0.0f);
    EXPECT_FLOAT_EQ(at(511, 256), 15.0f / 255.0f);
    EXPECT_FLOAT_EQ(at(256, 511), 15.0f / 255.0f);
    // Rounded corners: the corner pixel lies beyond the 16-pixel radius.
    EXPECT_EQ(at(0, 0), 0.0f);
    // Distance is measured from (16, 16): pixel (4, 4) is about 17 away and past the radius, while
    // (8, 8) is about 11.3 away and still on the ramp.
    EXPECT_EQ(at(4, 4), 0.0f);
    EXPECT_GT(at(8, 8), 0.0f);
    // The same object on every call.
    EXPECT_EQ(&LivePortraitPasteBackMask512(), &mask);
}

TEST(DecodedCropToOriginalMatrix, ScalesAndCentresSmallDecodes) {
    const CropTransform crop = ScaledCrop(2.0, 100.0, 50.0);
    std::array<double, 9> m{};
    ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 512, m).ok());
    EXPECT_EQ(m, crop.cropToImage);
    ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 1024, m).ok());
    // A decode of 1024 has two pixels per crop pixel, so the columns halve from 2 to 1. The
    // translation stays as it is, unlike in the 256 case below.
    EXPECT_EQ(m, (std::array<double, 9>{1, 0, 100, 0, 1, 50, 0, 0, 1}));
    // 256: columns scaled by 2 and the translation shifted by half a decoded pixel (0.5 x 2 crop pixels).
    ASSERT_TRUE(DecodedCropToOriginalMatrix(crop, 256, m).ok());
    EXPECT_EQ(m, (std::array<double, 9>{4, 0, 101, 0, 4, 51, 0, 0, 1}));
    // Decoded pixel centres land on the centres of the crop pixels they stand for.
    const Point2d p = TransformPoint(m, {0.0, 0.0});
    // In a 256 decode, pixel 0 stands for crop pixels 0 and 1, whose common centre is 0.5. Both
    // routes give frame point (101, 51).
    const Point2d q = TransformPoint(crop.cropToImage, {0.5, 0.5});
    EXPECT_DOUBLE_EQ(p.x, q.x);
    EXPECT_DOUBLE_EQ(p.y, q.y);

    struct Case {
        int n;
        int size;
        double entry;
    };
    for (const Case& c :
         {Case{200, 512, 1.0}, Case{2049, 512, 1.0}, Case{255, 512, 1.0}, Case{512, 224, 1.0}, Case{512, 512, kInf}}) {
        CropTransform bad = crop;
        bad.size = c.size;
        // Only the infinite entry changes the matrix; the other cases write the 0 that is already
        // there. Each case therefore has a single reason to be refused.
        bad.cropToImage[1] = c.entry == kInf ? kInf : 0.0;
        // Filled with a value other than zero, so the check below proves that a refused call
        // clears its output.
        m.fill(9.0);
        const Status status = DecodedCropToOriginalMatrix(bad, c.n, m);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.n;
        EXPECT_EQ(status.message, "Decoded paste-back transform is invalid.");
        for (double v : m) EXPECT_EQ(v, 0.0);
    }
}

// The first line is the one combination that gives the cubic filter. Each line after it changes
// one argument, which shows that each argument can force bilinear by itself. The extent must be
// finite and above zero.
TEST(SelectDecodedWarpFilter, CubicOnlyForFinalQualityWithAnExtent) {
    EXPECT_EQ(SelectDecodedWarpFilter(false, false, 512, 300.0), DecodedWarpFilter::AdaptiveCubic);
    EXPECT_EQ(SelectDecodedWarpFilter(true, false, 512, 300.0), DecodedWarpFilter::Bilinear);
    EXPECT_EQ(SelectDecodedWarpFilter(false, true, 512, 300.0), DecodedWarpFilter::Bilinear);
    EXPECT_EQ(SelectDecodedWarpFilter(false, false, 0, 300.0), DecodedWarpFilter::Bilinear);
    for (double extent : {0.0, -1.0, kInf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(SelectDecodedWarpFilter(false, false, 512, extent), DecodedWarpFilter::Bilinear) << extent;
    }
}

// The first two channels are ramps that give a pixel's column and row as a fraction of the size.
// The sine in the third stays between 0.1 and 0.9 and adds curvature, which a linear ramp would
// not test.
cv::Mat DecodedPattern(int n) {
    cv::Mat image(n, n, CV_32FC3);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            image.at<cv::Vec3f>(y, x) = cv::Vec3f(x / float(n), y / float(n), 0.5f + 0.4f * std::sin(0.2f * (x + y)));
    return image;
}

// Borrows the matrix memory, so the matrix must outlive the view. OpenCV's step is in bytes and
// the view's stride in floats, hence the division.
FloatImageView ViewOf(const cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / sizeof(float)), false};
}
// The matrix must already have its final size, because the warp writes through the view and cannot
// allocate.
MutableFloatImageView MutableViewOf(cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / sizeof(float))};
}

TEST(WarpDecodedFaceRoi, BilinearWarpWithRegistration) {
    const cv::Mat decoded = DecodedPattern(64);
    // Filled with -1, a value the warp does not produce here, so a pixel it skipped cannot pass as
    // black.
    cv::Mat out(40, 50, CV_32FC3, cv::Scalar::all(-1));
    const std::array<double, 9> shift{1, 0, 5, 0, 1, 3, 0, 0, 1};
    ASSERT_TRUE(
        WarpDecodedFaceRoi(ViewOf(decoded), shift, {0.0, 0.0}, DecodedWarpFilter::Bilinear, MutableViewOf(out)).ok());
    // The matrix maps decoded to output pixels: column 20, row 10 goes to column 25, row 13. A
    // whole-pixel shift needs no interpolation, so the match is exact.
    EXPECT_EQ(out.at<cv::Vec3f>(3 + 10, 5 + 20), decoded.at<cv::Vec3f>(10, 20));
    // Outside the decoded square the constant border gives black.
    EXPECT_EQ(out.at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, 0));

    // A registration of (3, 0) crop pixels moves a 64-pixel decode right by 0.375 pixel and replicates the border.
    ASSERT_TRUE(
        WarpDecodedFaceRoi(ViewOf(decoded), shift, {3.0, 0.0}, DecodedWarpFilter::Bilinear, MutableViewOf(out)).ok());
    // 3 crop pixels times 64 / 512 is 0.375 decoded pixel. Content moves right, so this pixel
    // samples that much further left, where the ramp of 1/64 per pixel is lower.
    EXPECT_NEAR(out.at<cv::Vec3f>(13, 25)[0], decoded.at<cv::Vec3f>(10, 20)[0] - 0.375f / 64.0f, 1e-4);
    // Same output pixel as in the black check above, but with a registration the nearest decoded
    // pixel is repeated outside the square.
    EXPECT_EQ(out.at<cv::Vec3f>(0, 0), decoded.at<cv::Vec3f>(0, 0));
}

TEST(WarpDecodedFaceRoi, AdaptiveCubicPicksItsKernelFromTheMagnification) {
    const cv::Mat decoded = DecodedPattern(128);
    // Enlarging by 2: sharp Keys kernel through the OpenCV path, clamped to [0, 1].
    const std::array<double, 9> twice{2, 0, 0, 0, 2, 0, 0, 0, 1};
    cv::Mat out(256, 256, CV_32FC3);
    ASSERT_TRUE(
        WarpDecodedFaceRoi(ViewOf(decoded), twice, {0.0, 0.0}, DecodedWarpFilter::AdaptiveCubic, MutableViewOf(out))
            .ok());
    cv::Mat reference;
    // Without the inverse-map flag OpenCV also reads the matrix as source to destination, matching
    // the direction used by the warp. The const_cast is needed only because cv::Mat takes a
    // mutable pointer.
    cv::warpPerspective(decoded, reference, cv::Mat(3, 3, CV_64F, const_cast<double*>(twice.data())), {256, 256},
                        cv::INTER_CUBIC, cv::BORDER_CONSTANT);
    // Cubic interpolation can overshoot at steep changes, so the reference is limited to the same
    // range.
    cv::min(cv::max(reference, 0.0), 1.0, reference);
    EXPECT_LT(cv::norm(out, reference, cv::NORM_INF), 1e-6);

    // Reducing by 4: prefiltered, so a fine checkerboard averages out instead of aliasing.
    cv::Mat checker(128, 128, CV_32FC3);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) checker.at<cv::Vec3f>(y, x) = cv::Vec3f::all(((x + y) % 2) ? 1.0f : 0.0f);
    const std::array<double, 9> quarter{0.25, 0, 0, 0, 0.25, 0, 0, 0, 1};
    cv::Mat small(32, 32, CV_32FC3);
    ASSERT_TRUE(
        WarpDecodedFaceRoi(ViewOf(checker), quarter, {0.0, 0.0}, DecodedWarpFilter::AdaptiveCubic, MutableViewOf(small))
            .ok());
    // Even mixing of black and white gives 0.5, which is what the prefilter should leave.
    EXPECT_NEAR(small.at<cv::Vec3f>(16, 16)[0], 0.5f, 0.02f);
    cv::Mat aliased(32, 32, CV_32FC3);
    ASSERT_TRUE(
        WarpDecodedFaceRoi(ViewOf(checker), quarter, {0.0, 0.0}, DecodedWarpFilter::Bilinear, MutableViewOf(aliased))
            .ok());
    // Output pixel (16, 16) reads checker pixel (64, 64), and every sample falls on a multiple of
    // 4, where the board is black. Without a prefilter the result is 0 instead of 0.5, which shows
    // that the pattern does tell the two filters apart.
    EXPECT_GT(std::fabs(aliased.at<cv::Vec3f>(16, 16)[0] - 0.5f), 0.4f);
}

TEST(WarpDecodedFaceRoi, Validation) {
    const cv::Mat decoded = DecodedPattern(16);
    cv::Mat out(8, 8, CV_32FC3);
    const cv::Mat wide(16, 20, CV_32FC3, cv::Scalar::all(0));
    FloatImageView negative = ViewOf(decoded);
    // Starts at the last row and steps back by 16 * 3 = 48 floats. The view stays inside the
    // matrix, so it is refused for its direction and not for its range.
    negative.data += 15 * 48;
    negative.rowStride = -48;
    const cv::Mat four(16, 16, CV_32FC4, cv::Scalar::all(0));
    struct LayoutCase {
        const char* name;
        FloatImageView decoded;
        MutableFloatImageView output;
    };
    // A view into the decoded image's own memory. Writing there would alter pixels that are still
    // to be sampled.
    MutableFloatImageView overlapping{const_cast<float*>(decoded.ptr<float>(0)), 4, 4, 3, 48};
    const LayoutCase layouts[] = {
        {"not square", ViewOf(wide), MutableViewOf(out)},    {"negative stride", negative, MutableViewOf(out)},
        {"four channels", ViewOf(four), MutableViewOf(out)}, {"null output", ViewOf(decoded), {nullptr, 8, 8, 3, 24}},
        {"overlapping", ViewOf(decoded), overlapping},
    };
    for (const LayoutCase& c : layouts) {
        const Status status = WarpDecodedFaceRoi(c.decoded, kIdentity, {0, 0}, DecodedWarpFilter::Bilinear, c.output);
        EXPECT_EQ(status.code, StatusCode::InvalidLayout) << c.name;
        EXPECT_EQ(status.message, "Invalid decoded face warp layout.") << c.name;
    }
    struct ArgumentCase {
        const char* name;
        std::array<double, 9> matrix;
        std::array<double, 2> registration;
        // Kept as an int so that the table can hold values outside the enum.
        int filter;
    };
    // The singular matrix has a second row that is twice the first. These cases have valid
    // layouts, so they get past the layout check and return the other code and message.
    const ArgumentCase arguments[] = {
        {"singular", {1, 0, 0, 2, 0, 0, 0, 0, 1}, {0, 0}, 0},
        {"infinite", {1, 0, kInf, 0, 1, 0, 0, 0, 1}, {0, 0}, 0},
        {"registration above 3", kIdentity, {3.0000001, 0}, 0},
        {"registration nan", kIdentity, {0, std::numeric_limits<double>::quiet_NaN()}, 1},
        {"filter 2", kIdentity, {0, 0}, 2},
        {"filter -1", kIdentity, {0, 0}, -1},
    };
    for (const ArgumentCase& c : arguments) {
        const Status status = WarpDecodedFaceRoi(ViewOf(decoded), c.matrix, c.registration,
                                                 static_cast<DecodedWarpFilter>(c.filter), MutableViewOf(out));
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid decoded face warp or registration.") << c.name;
    }
    // The limit of 3 is inclusive on both sides, the counterpart of the case just above 3 that was
    // refused.
    EXPECT_TRUE(
        WarpDecodedFaceRoi(ViewOf(decoded), kIdentity, {3.0, -3.0}, DecodedWarpFilter::Bilinear, MutableViewOf(out))
            .ok());
}

// A plate whose colour encodes the frame position, in sRGB.
cv::Mat PositionPlate(int width, int height) {
    // Each pixel differs from its neighbours by 0.001 in x or y. For the sizes used here the
    // colours stay below 0.8, which leaves room for an edit before anything reaches 1.
    cv::Mat plate(height, width, CV_32FC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            plate.at<cv::Vec3f>(y, x) = cv::Vec3f(0.3f + x * 0.001f, 0.4f + y * 0.001f, 0.5f);
    return plate;
}

TEST(CarryFaceAcrossFrameEdges, CropInsideTheFrameChangesNothing) {
    const cv::Mat plate = PositionPlate(300, 300);
    const CropTransform crop = ScaledCrop(0.25, 50, 50);  // covers 50..178
    // Differs from every plate colour, so writing plate values into the region would be noticed.
    cv::Mat roi(100, 100, CV_32FC3, cv::Scalar::all(0.9));
    const cv::Mat before = roi.clone();
    ASSERT_TRUE(
        CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {0, 0}, 40, 40, MutableViewOf(roi), 2.0)
            .ok());
    EXPECT_EQ(cv::norm(roi, before, cv::NORM_INF), 0.0);
}

TEST(CarryFaceAcrossFrameEdges, LeftEdgeTakesTheDeltaOfTheNearestSafePixel) {
    const cv::Mat plate = PositionPlate(200, 120);
    // Scale 0.25: the crop spans x -20..108, y 10..138, so it crosses the left and bottom edges.
    const CropTransform crop = ScaledCrop(0.25, -20, 10);
    // The ROI holds the plate plus an edit delta that grows with x.
    cv::Mat roi(100, 120, CV_32FC3);
    // The region starts at frame position (0, 10), so its row y is plate row y + 10. The edit of
    // 0.01 per column lets the carried amount reveal the column it came from.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x)
            roi.at<cv::Vec3f>(y, x) = plate.at<cv::Vec3f>(y + 10, x) + cv::Vec3f(0.01f * x, 0, 0);
    const cv::Mat before = roi.clone();
    // Registration (8, 0) moves the image by 2 frame pixels; margin 2 crop pixels = 0.5 frame pixel.
    ASSERT_TRUE(
        CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {8.0, 0.0}, 0, 10, MutableViewOf(roi), 2.0)
            .ok());
    // Safe columns start at ceil(2 + 0.5) = 3; rows are safe down to floor(0 + 119 - 0.5) = 118.
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Columns 0 to 2 keep their own plate colour and take the edit of column 3, which is
            // 0.01 * 3 = 0.03. The region ends at frame row 109, above the last kept row 118, so
            // the bottom edge plays no part here.
            const cv::Vec3f expected = plate.at<cv::Vec3f>(y + 10, x) + cv::Vec3f(0.03f, 0, 0);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(roi.at<cv::Vec3f>(y, x)[k], expected[k], 1e-6) << x << "," << y;
        }
        // Kept pixels must stay bit for bit the same, hence exact equality here and a tolerance
        // only for the carried ones.
        for (int x = 3; x < 120; ++x) ASSERT_EQ(roi.at<cv::Vec3f>(y, x), before.at<cv::Vec3f>(y, x));
    }
}

TEST(CarryFaceAcrossFrameEdges, WideBorderOnEverySideOfALargeRoi) {
    // The crop spans -20..492 on both axes of a 480 x 300 plate, so it crosses every edge; a margin
    // of 60 crop pixels (60 frame pixels) keeps columns 60..419 and rows 60..239 and carries the
    // rest, enough rows and pixels to be carried in bands.
    const cv::Mat plate = PositionPlate(480, 300);
    const CropTransform crop = ScaledCrop(1.0, -20, -20);
    // The edit has a different slope on each axis, so a wrong source row cannot hide behind a
    // wrong column. At corner (0, 0) the nearest kept pixel is (60, 60) and the edit is (0.012,
    // 0.024). The sums stay below 1, so clamping does not interfere.
    auto delta = [](int x, int y) { return cv::Vec3f(0.0002f * x, 0.0004f * y, 0.0f); };
    cv::Mat roi(300, 480, CV_32FC3);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 480; ++x) roi.at<cv::Vec3f>(y, x) = plate.at<cv::Vec3f>(y, x) + delta(x, y);
    const cv::Mat before = roi.clone();
    ASSERT_TRUE(
        CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {0.0, 0.0}, 0, 0, MutableViewOf(roi), 60.0)
            .ok());
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 480; ++x) {
            // The far limits follow from the last column and row: 479 - 60 = 419 and 299 - 60 =
            // 239.
            if (x >= 60 && x <= 419 && y >= 60 && y <= 239) {
                ASSERT_EQ(roi.at<cv::Vec3f>(y, x), before.at<cv::Vec3f>(y, x)) << x << "," << y;
                continue;
            }
            // The plate here plus the edit of the nearest kept pixel.
            const cv::Vec3f expected =
                plate.at<cv::Vec3f>(y, x) + delta(std::clamp(x, 60, 419), std::clamp(y, 60, 239));
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(roi.at<cv::Vec3f>(y, x)[k], expected[k], 1e-6) << x << "," << y;
        }
    }
}

TEST(CarryFaceAcrossFrameEdges, ClampsAndFallsBackToThePlate) {
    const cv::Mat plate = PositionPlate(100, 100);
    const CropTransform crop = ScaledCrop(0.25, -20, 20);
    cv::Mat roi(60, 60, CV_32FC3, cv::Scalar::all(0.5));
    // One pixel tests three outcomes, one per channel. It sits in column 10, the source for
    // columns 0 to 9 of its row, so its extreme values are carried to the pixel read below.
    roi.at<cv::Vec3f>(5, 10) = cv::Vec3f(50.0f, std::numeric_limits<float>::quiet_NaN(), -9.0f);
    ASSERT_TRUE(
        CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {0.0, 0.0}, 0, 20, MutableViewOf(roi), 40.0)
            .ok());
    // Margin 40 crop pixels = 10 frame pixels: column 10 is the nearest safe one.
    const cv::Vec3f carried = roi.at<cv::Vec3f>(5, 0);
    const cv::Vec3f plateHere = plate.at<cv::Vec3f>(25, 0);
    EXPECT_FLOAT_EQ(carried[0], 1.0f);          // clamped to max(V, 1)
    EXPECT_FLOAT_EQ(carried[1], plateHere[1]);  // not finite: the plate value
    EXPECT_FLOAT_EQ(carried[2], 0.0f);          // clamped to min(V, 0)
}

TEST(CarryFaceAcrossFrameEdges, Validation) {
    const cv::Mat plate = PositionPlate(100, 100);
    cv::Mat roi(20, 20, CV_32FC3, cv::Scalar::all(0.5));
    const CropTransform crop = ScaledCrop(0.25, -20, 20);
    // The region starts at column 90 and is 20 wide, so it would end at 110 on a plate that is 100
    // wide.
    Status status =
        CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {0, 0}, 90, 0, MutableViewOf(roi), 2.0);
    EXPECT_EQ(status.code, StatusCode::InvalidLayout);
    EXPECT_EQ(status.message, "Invalid frame-edge carry layout.");
    // Points at row 10 of the plate itself with the plate's stride of 300 floats. The bounds are
    // right and only the shared memory is refused.
    MutableFloatImageView inside{const_cast<float*>(plate.ptr<float>(10)), 20, 20, 3, 300};
    EXPECT_EQ(CarryFaceAcrossFrameEdges(ViewOf(plate), HostEncoding::Srgb, crop, {0, 0}, 0, 0, inside, 2.0).message,
              "Invalid frame-edge carry layout.");

    struct Case {
        const char* name;
        CropTransform crop;
        std::array<double, 2> registration;
        int encoding;
        double margin;
    };
    CropTransform singular = crop;
    // The first two rows are equal, so the matrix has no inverse.
    singular.cropToImage = {1, 1, 0, 1, 1, 0, 0, 0, 1};
    CropTransform noSize = crop;
    noSize.size = 0;
    // This matrix does have an inverse, as its determinant is -1. It is refused because the
    // divisor at crop x = 512 is 512 / 512 - 1 = 0, so the crop's outline in the frame cannot be
    // computed.
    CropTransform vanishing = crop;
    vanishing.cropToImage = {1, 0, 0, 0, 1, 0, 1.0 / 512.0, 0, -1};  // the crop corner (512, 0) divides by zero
    const Case cases[] = {
        {"singular", singular, {0, 0}, 1, 2.0},
        {"no size", noSize, {0, 0}, 1, 2.0},
        {"registration", crop, {kInf, 0}, 1, 2.0},
        {"encoding 6", crop, {0, 0}, 6, 2.0},
        {"negative encoding", crop, {0, 0}, -1, 2.0},
        {"negative margin", crop, {0, 0}, 1, -0.5},
        {"nan margin", crop, {0, 0}, 1, std::numeric_limits<double>::quiet_NaN()},
        {"corner at infinity", vanishing, {0, 0}, 1, 2.0},
    };
    // The region at (0, 20) fits the plate and has its own memory, so the layout check passes and
    // each case fails on its one bad argument.
    for (const Case& c : cases) {
        status = CarryFaceAcrossFrameEdges(ViewOf(plate), static_cast<HostEncoding>(c.encoding), c.crop, c.registration,
                                           0, 20, MutableViewOf(roi), c.margin);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid frame-edge carry transform.") << c.name;
    }
}

}  // namespace
}  // namespace velmora
