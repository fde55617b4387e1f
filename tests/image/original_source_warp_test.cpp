/*
 * Tests the warp that rebuilds a region of a frame by pulling pixels from the original plate,
 * weighting them and adding colour, corrections and grain. A fixture holds a set of valid inputs;
 * a test changes a few of them, runs the warp and compares output pixels with plate values or with
 * an independent double-precision reference. The crop geometry makes eight crop pixels one frame
 * pixel, so whole-pixel offsets can be checked exactly and others against hand-computed weights.
 * The last test feeds in one defect at a time and expects a particular status, with the output
 * unchanged unless the failure arises while sampling.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "image/HostEncoding.h"
#include "image/OriginalSourceWarp.h"

namespace velmora {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The 512 crop covers frame pixels 4..68 at 1/8 scale, so 8 crop pixels are one frame pixel.
CropTransform EighthCrop() {
    // The two matrices are inverses: frame x 4 maps to 8 * 4 - 32 = 0 and crop x 512 maps back to
    // 0.125 * 512 + 4 = 68. These factors are exact in binary, so zero or whole-pixel offsets land
    // on whole plate positions without rounding error.
    CropTransform crop;
    crop.imageToCrop = {8, 0, -32, 0, 8, -32, 0, 0, 1};
    crop.cropToImage = {0.125, 0, 4, 0, 0.125, 4, 0, 0, 1};
    crop.size = 512;
    crop.extent = 64;
    crop.centre = {36, 36};
    return crop;
}

cv::Mat Plate(int channels = 3) {
    cv::Mat plate(80, 80, CV_32FC(channels));
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x)
            for (int k = 0; k < channels; ++k)
                plate.ptr<float>(y)[x * channels + k] = k == 3 ? 1.0f : 0.2f + 0.008f * x + 0.001f * y + 0.1f * k;
    return plate;
}

// The view borrows the matrix memory, so the matrix must outlive it. OpenCV gives the row step in
// bytes, whereas the view counts floats, hence the division by 4.
FloatImageView View(const cv::Mat& m, bool premultiplied = false) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / 4), premultiplied};
}
MutableFloatImageView Mutable(cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / 4)};
}

// A field of S floats per crop pixel, every record set to `record`.
std::vector<float> Field(std::vector<float> record) {
    // The record length sets the layout, 6 or 10 floats. Entries 0 and 1 are the pull offset in
    // crop pixels, 2 is its weight and 3 to 5 the added colour; in the long form, 8 and 9 are
    // further weights, with 9 belonging to the destination pixel.
    const size_t S = record.size();
    std::vector<float> field(S * 512 * 512);
    for (size_t i = 0; i < 512 * 512; ++i) std::copy(record.begin(), record.end(), field.begin() + i * S);
    return field;
}

struct Warp {
    cv::Mat plate = Plate();
    CropTransform crop = EighthCrop();
    // The default record pulls the pixel itself at full weight and adds no colour, so an unchanged
    // fixture reproduces the plate.
    std::vector<float> field = Field({0, 0, 1, 0, 0, 0});
    // Empty vectors mean that no such correction is applied; when filled, they hold n * n * 3
    // floats.
    std::vector<float> temporal;
    std::vector<float> detail;
    int n = 512;
    HostEncoding encoding = HostEncoding::Srgb;
    int roiX = 0, roiY = 0;
    // Plate values are positive, so -1 reveals output pixels that were not written.
    cv::Mat out = cv::Mat(80, 80, CV_32FC3, cv::Scalar::all(-1));
    cv::Mat* reference = nullptr;
    const SourcePullGrain* grain = nullptr;

    // Builds the views anew on each call, so a test may replace matrices or vectors between runs.
    // The region's size comes from the output matrix, and a missing reference is passed as a null
    // pointer.
    Status Run() {
        MutableFloatImageView referenceView;
        if (reference != nullptr) referenceView = Mutable(*reference);
        return WarpOriginalSourceRoi(View(plate), crop, roiX, roiY, field, temporal, n, encoding, Mutable(out), detail,
                                     reference != nullptr ? &referenceView : nullptr, grain);
    }
};

TEST(WarpOriginalSourceRoi, FullWeightFieldReproducesThePlate) {
    Warp warp;
    SourcePullGrain grain;
    grain.model.valid = true;
    grain.model.sigma[0][4] = 0.05f;
    warp.grain = &grain;  // fully covered: no grain
    ASSERT_TRUE(warp.Run().ok());
    // The comparison can be exact because zero offsets hit whole plate positions, where
    // Catmull-Rom gives one tap weight 1 and the others 0.
    EXPECT_EQ(cv::norm(warp.out, warp.plate, cv::NORM_INF), 0.0);

    // In another encoding the output is the plate converted to sRGB, inside and outside the crop.
    warp.encoding = HostEncoding::LinearRec709;
    ASSERT_TRUE(warp.Run().ok());
    // Points (1, 1) and (79, 79) lie outside the crop and (30, 40) inside, so both paths must
    // apply the same conversion.
    for (const cv::Point p : {cv::Point(1, 1), cv::Point(30, 40), cv::Point(79, 79)}) {
        float srgb[3];
        HostEncodedToSrgbPixel(&warp.plate.at<cv::Vec3f>(p)[0], srgb, HostEncoding::LinearRec709);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(warp.out.at<cv::Vec3f>(p)[k], srgb[k]);
    }
}

TEST(WarpOriginalSourceRoi, AdditiveColourInsideTheCropOnly) {
    Warp warp;
    // All weights are zero, so inside the crop the result is the added colour alone and no plate
    // value may show through.
    warp.field = Field({0, 0, 0, 0.2f, 0.4f, 0.6f, 0, 0, 0, 0});
    warp.roiX = 2;
    warp.roiY = 3;
    // The output is 70 rows by 75 columns and starts at frame (2, 3), so frame pixel (x, y) is
    // read at row y - 3, column x - 2.
    warp.out = cv::Mat(70, 75, CV_32FC3);
    ASSERT_TRUE(warp.Run().ok());
    // Frame pixel (x, y) is crop (8x - 32, 8y - 32): inside for x, y in 4..67.
    EXPECT_EQ(warp.out.at<cv::Vec3f>(30 - 3, 30 - 2), cv::Vec3f(0.2f, 0.4f, 0.6f));
    // Frame x 67 is crop 504, still inside, while x 68 is crop 512, the first position past the
    // edge. This pair and the rows 4 and 3 pin the border to the pixel.
    EXPECT_EQ(warp.out.at<cv::Vec3f>(4 - 3, 67 - 2), cv::Vec3f(0.2f, 0.4f, 0.6f));
    EXPECT_EQ(warp.out.at<cv::Vec3f>(30 - 3, 68 - 2), warp.plate.at<cv::Vec3f>(30, 68));
    EXPECT_EQ(warp.out.at<cv::Vec3f>(3 - 3, 30 - 2), warp.plate.at<cv::Vec3f>(3, 30));
}

TEST(WarpOriginalSourceRoi, PullOffsets) {
    Warp warp;
    // One frame pixel to the right: an exact read of the neighbour.
    warp.field = Field({8, 0, 1, 0, 0, 0});
    ASSERT_TRUE(warp.Run().ok());
    // Matrix access takes the row first, so (30, 20) is y 30, x 20, and the pull to the right
    // reads x 21.
    EXPECT_EQ(warp.out.at<cv::Vec3f>(30, 20), warp.plate.at<cv::Vec3f>(30, 21));
    // Half a frame pixel: Catmull-Rom between the neighbours (a linear ramp stays linear).
    warp.field = Field({4, 0, 1, 0, 0, 0});
    ASSERT_TRUE(warp.Run().ok());
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[k],
                    (warp.plate.at<cv::Vec3f>(30, 20)[k] + warp.plate.at<cv::Vec3f>(30, 21)[k]) / 2.0f, 1e-6);
    }
    // Near a hard edge the result stays within the contributing taps.
    warp.plate.setTo(cv::Scalar::all(0.1));
    // Columns up to 20 are 0.1 and those from 21 on 0.9. At the half position the weights are
    // -1/16, 9/16, 9/16, -1/16, so each side contributes one half and the result is 0.5.
    warp.plate(cv::Rect(21, 0, 59, 80)).setTo(cv::Scalar::all(0.9));
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[0], 0.5f, 1e-6);
    warp.field = Field({2, 0, 1, 0, 0, 0});  // a quarter pixel
    ASSERT_TRUE(warp.Run().ok());
    // The source position is x 21.25. The tap at column 20 has weight -0.0703, so the plain sum
    // would overshoot to 0.9 + 0.0703 * 0.8 = 0.956; clamping to the taps brings it back to 0.9.
    const float v = warp.out.at<cv::Vec3f>(30, 21)[0];
    EXPECT_GE(v, 0.1f);
    EXPECT_LE(v, 0.9f);
}

// Plate values as the warp reads them: NaN -> 0, infinities -> +-65504.
double SafeSample(float v) {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0.0f ? 65504.0 : -65504.0;
    return v;
}

// The weight is 1 at distance 0 and exactly 0 at distances 1 and 2, so whole positions reproduce a
// sample. Between 1 and 2 it is negative, which is what makes clamping necessary near edges.
double CatmullRomWeight(double t) {
    const double a = std::fabs(t);
    if (a <= 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
    if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
    return 0.0;
}

// The Catmull-Rom pull of channel k at frame position (x, y): edges replicated, clamped to the
// range of the taps of non-zero weight.
double ReferencePull(const cv::Mat& plate, double x, double y, int k) {
    // The position is clamped before the floor is taken, so a pull from beyond the plate reads the
    // edge pixel itself rather than a blend.
    x = std::clamp(x, 0.0, plate.cols - 1.0);
    y = std::clamp(y, 0.0, plate.rows - 1.0);
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    double sum = 0.0;
    double lo = HUGE_VAL;
    double hi = -HUGE_VAL;
    for (int r = -1; r <= 2; ++r) {
        for (int c = -1; c <= 2; ++c) {
            const double w = CatmullRomWeight(x - (x0 + c)) * CatmullRomWeight(y - (y0 + r));
            // A tap of zero weight must be skipped, not just multiplied by 0: otherwise it would
            // still widen the range that the sum is clamped to.
            if (w == 0.0) continue;
            const int row = std::clamp(y0 + r, 0, plate.rows - 1);
            const int col = std::clamp(x0 + c, 0, plate.cols - 1);
            const double v = SafeSample(plate.ptr<float>(row)[col * plate.channels() + k]);
            sum += w * v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // The range comes from safe samples, so a footprint with an infinity has 65504 as a limit and
    // the result stays finite.
    return std::clamp(sum, lo, hi);
}

TEST(WarpOriginalSourceRoi, PulledSamplesFollowCatmullRomWithinTheirTaps) {
    struct Case {
        const char* name;
        float dx, dy;  // crop pixels; 8 are one frame pixel
        int channels;
    };
    // The offset -37 is 4.625 frame pixels, which takes column 4 to -0.625 and onto the left edge.
    // The offset 100 is 12.5 pixels, which takes row 67 to 79.5, past the last row, 79.
    const Case cases[] = {{"interior", 3.0f, -5.0f, 3},
                          {"interior rgba", 3.0f, -5.0f, 4},
                          {"past the left edge", -37.0f, 2.0f, 3},
                          {"past the bottom edge", 4.0f, 100.0f, 3}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Warp warp;
        warp.plate = Plate(test.channels);
        // Non-finite taps inside some footprints.
        warp.plate.ptr<float>(30)[31 * test.channels] = kNan;
        warp.plate.ptr<float>(40)[12 * test.channels + 1] = std::numeric_limits<float>::infinity();
        warp.plate.ptr<float>(41)[50 * test.channels + 2] = -std::numeric_limits<float>::infinity();
        warp.field = Field({test.dx, test.dy, 1, 0, 0, 0});
        ASSERT_TRUE(warp.Run().ok());
        for (int y = 4; y <= 67; ++y) {
            for (int x = 4; x <= 67; ++x) {
                // Follows the warp's path from frame to crop, adds the offset and goes back; this
                // amounts to x + dx / 8.
                const double sx = 0.125 * (8.0 * x - 32.0 + test.dx) + 4.0;
                const double sy = 0.125 * (8.0 * y - 32.0 + test.dy) + 4.0;
                for (int k = 0; k < 3; ++k) {
                    const double expected = ReferencePull(warp.plate, sx, sy, k);
                    // The tolerance grows with the value, because footprints holding a replaced
                    // infinity reach tens of thousands, where a float cannot resolve 1e-6.
                    ASSERT_NEAR(warp.out.at<cv::Vec3f>(y, x)[k], expected, 1e-6 * std::max(1.0, std::fabs(expected)))
                        << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

TEST(WarpOriginalSourceRoi, KeptPlatePixelsBesideAnEditedPatch) {
    Warp warp;
    const float inf = std::numeric_limits<float>::infinity();
    // These pixels lie well away from the edited patch and keep the default record, so they show
    // what the pull does to special values alone.
    warp.plate.at<cv::Vec3f>(20, 20) = cv::Vec3f(kNan, 0.5f, 0.5f);
    warp.plate.at<cv::Vec3f>(20, 21) = cv::Vec3f(0.5f, inf, -inf);
    warp.plate.at<cv::Vec3f>(20, 22) = cv::Vec3f(-0.0f, -0.0f, -0.0f);
    // Colour 0.1 on crop cells 256..319, the frame pixels 36..43 (crop 8x - 32).
    for (int y = 256; y < 320; ++y) {
        for (int x = 256; x < 320; ++x) {
            float* record = warp.field.data() + (static_cast<size_t>(y) * 512 + x) * 6;
            for (int k = 3; k < 6; ++k) record[k] = 0.1f;
        }
    }
    cv::Mat reference(80, 80, CV_32FC3, cv::Scalar::all(-1));
    warp.reference = &reference;
    ASSERT_TRUE(warp.Run().ok());

    // Kept pixels are the plate made safe, a negative zero made +0 as the sum 0 + 1 x (-0) makes it.
    const cv::Vec3f expected[3] = {{0.0f, 0.5f, 0.5f}, {0.5f, 65504.0f, -65504.0f}, {0.0f, 0.0f, 0.0f}};
    for (int i = 0; i < 3; ++i) {
        for (const cv::Mat* image : {&warp.out, &reference}) {
            const cv::Vec3f value = image->at<cv::Vec3f>(20, 20 + i);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(value[k], expected[i][k]) << i << " " << k;
                // Equality treats -0 and +0 as the same, so the sign bit has to be tested
                // separately.
                EXPECT_FALSE(std::signbit(value[k]) && value[k] == 0.0f) << i << " " << k;
            }
        }
    }
    // Inside the patch the colour is added; the reference leaves it out. Just outside it the
    // appearance varies within the bicubic window, yet at whole crop positions no colour leaks.
    for (const cv::Point p : {cv::Point(36, 36), cv::Point(40, 41), cv::Point(43, 43)}) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(warp.out.at<cv::Vec3f>(p)[k], warp.plate.at<cv::Vec3f>(p)[k] + 0.1f, 1e-6);
            EXPECT_EQ(reference.at<cv::Vec3f>(p)[k], warp.plate.at<cv::Vec3f>(p)[k]);
        }
    }
    // Rows 44 and 35 border the patch. Row 44 is crop 320, where the neighbouring cell 319 has
    // bicubic weight 0, so the plate comes through exactly.
    EXPECT_EQ(warp.out.at<cv::Vec3f>(44, 40), warp.plate.at<cv::Vec3f>(44, 40));
    EXPECT_EQ(warp.out.at<cv::Vec3f>(35, 40), warp.plate.at<cv::Vec3f>(35, 40));
}

TEST(WarpOriginalSourceRoi, TenChannelWeightsAndReference) {
    Warp warp;
    // Half from one pixel left, a quarter from the destination, plus colour.
    warp.field = Field({-8, 0, 0.5f, 0.1f, 0.1f, 0.1f, 0, 0, 0.0f, 0.25f});
    ASSERT_TRUE(warp.Run().ok());
    const cv::Vec3f left = warp.plate.at<cv::Vec3f>(30, 19);
    const cv::Vec3f here = warp.plate.at<cv::Vec3f>(30, 20);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[k], 0.1f + 0.5f * left[k] + 0.25f * here[k], 1e-6);

    // The reference, a first pull from one pixel right at weight w (the temporal term read with each
    // plate value): normalised once the pull takes a tenth of the pixel; below that the plate pixel
    // itself makes up the rest of the tenth, so a pull of nothing is the plate's own pixel.
    cv::Mat reference(80, 80, CV_32FC3, cv::Scalar::all(-1));
    // The reference ignores the added colour, which is why 0.3 appears in the expected output but
    // not in the expected reference.
    warp.reference = &reference;
    warp.temporal.assign(512 * 512 * 3, 0.01f);
    const cv::Vec3f right = warp.plate.at<cv::Vec3f>(30, 21);
    for (const size_t channels : {size_t{6}, size_t{10}}) {
        for (const float w : {0.0f, 0.02f, 0.1f, 0.5f}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, weight " + std::to_string(w));
            std::vector<float> record{8, 0, w, 0.3f, 0.3f, 0.3f};
            // Padding with zeros leaves the extra weights at 0, so both record lengths must give
            // the same results.
            record.resize(channels, 0.0f);
            warp.field = Field(record);
            ASSERT_TRUE(warp.Run().ok());
            // For weight 0.02 the pull makes up 0.02 / 0.1 = 0.2 of the reference and the
            // destination pixel 0.8. At 0.1 and 0.5 the pull stands alone.
            const float pulled = w >= 0.1f ? 1.0f : w / 0.1f;
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[k], 0.3f + w * (right[k] + 0.01f), 1e-6);
                EXPECT_NEAR(reference.at<cv::Vec3f>(30, 20)[k],
                            pulled * (right[k] + 0.01f) + (1.0f - pulled) * (here[k] + 0.01f), 1e-6);
            }
            EXPECT_EQ(reference.at<cv::Vec3f>(1, 1), warp.plate.at<cv::Vec3f>(1, 1));  // outside: the plate
        }
    }

    // Weight sums just above 1 are tolerated up to 1.000001.
    warp.reference = nullptr;
    warp.temporal.clear();
    // The weights add up to 1.0000005, within the tolerance; the next record reaches 1.00001 and
    // must be refused.
    warp.field = Field({0, 0, 0.5f, 0, 0, 0, 0, 0, 0.25f, 0.2500005f});
    EXPECT_TRUE(warp.Run().ok());
    warp.field = Field({0, 0, 0.5f, 0, 0, 0, 0, 0, 0.25f, 0.25001f});
    const Status status = warp.Run();
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Nonfinite or unbounded original-source warp field.");
}

TEST(WarpOriginalSourceRoi, NativeCorrections) {
    Warp warp;
    // The correction grid is finer than the 512 field, so it has to be sampled at its own
    // resolution.
    warp.n = 1024;
    warp.temporal.assign(size_t{1024} * 1024 * 3, 0.0f);
    // The step of 3 sets the first channel alone, so channel 1 must still equal the plate exactly.
    for (size_t i = 0; i < warp.temporal.size(); i += 3) warp.temporal[i] = 0.1f;
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[0], warp.plate.at<cv::Vec3f>(30, 20)[0] + 0.1f, 1e-6);
    EXPECT_EQ(warp.out.at<cv::Vec3f>(30, 20)[1], warp.plate.at<cv::Vec3f>(30, 20)[1]);

    // Subtracting the destination's temporal term cancels it again.
    SourcePullGrain grain;
    // The pull offset is zero, so source and destination read the same correction: 0.1 is added
    // with the pull and subtracted again.
    grain.subtractTemporalCorrection = true;
    warp.grain = &grain;
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[0], warp.plate.at<cv::Vec3f>(30, 20)[0], 1e-6);

    // Detail is added at the destination.
    warp.grain = nullptr;
    warp.temporal.clear();
    warp.detail.assign(size_t{1024} * 1024 * 3, 0.05f);
    ASSERT_TRUE(warp.Run().ok());
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(warp.out.at<cv::Vec3f>(30, 20)[k], warp.plate.at<cv::Vec3f>(30, 20)[k] + 0.05f, 1e-6);
}

TEST(WarpOriginalSourceRoi, GrainFillsUncoveredPixels) {
    Warp warp;
    // With zero weights nothing is pulled from the plate, so the pixel is flat 0.5 and any
    // deviation comes from the grain.
    warp.field = Field({0, 0, 0, 0.5f, 0.5f, 0.5f});
    SourcePullGrain grain;
    for (auto& channel : grain.model.sigma)
        for (float& bin : channel) bin = 0.02f;
    grain.model.valid = true;
    grain.seed = PlateGrainSeed("shot", 2.0);
    grain.strength = 1.0f;
    warp.grain = &grain;
    ASSERT_TRUE(warp.Run().ok());
    // The rectangle is exactly the crop's 64 x 64 frame pixels. It is cloned because later runs
    // write into the same output.
    const cv::Mat inside = warp.out(cv::Rect(4, 4, 64, 64)).clone();
    cv::Scalar mean, deviation;
    cv::meanStdDev(inside, mean, deviation);
    for (int k = 0; k < 3; ++k) {
        // For 4096 independent samples the mean would scatter by about 0.02 / 64 = 0.0003, so the
        // limit of 0.005 leaves room for neighbouring grain that is correlated.
        EXPECT_NEAR(mean[k], 0.5, 0.005);
        EXPECT_NEAR(deviation[k], 0.02, 0.002);
    }
    EXPECT_EQ(warp.out.at<cv::Vec3f>(1, 1), warp.plate.at<cv::Vec3f>(1, 1));
    // Frame-locked: the same seed repeats bit for bit, another seed does not.
    const cv::Mat first = warp.out.clone();
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_EQ(cv::norm(first, warp.out, cv::NORM_INF), 0.0);
    // The fixture holds a pointer to this object, so the new seed takes effect without setting it
    // again.
    grain.seed = PlateGrainSeed("shot", 3.0);
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_GT(cv::norm(first, warp.out, cv::NORM_INF), 0.01);
    // A zero share (with a temporal correction present) switches the grain off.
    grain.share.assign(512 * 512, 0.0f);
    // A negative zero has to pass as a valid share, equal to 0.
    grain.share[7] = -0.0f;
    // The zero correction adds nothing itself, so the result must be exactly the colour.
    warp.temporal.assign(512 * 512 * 3, 0.0f);
    ASSERT_TRUE(warp.Run().ok());
    EXPECT_EQ(warp.out.at<cv::Vec3f>(30, 30), cv::Vec3f(0.5f, 0.5f, 0.5f));
}

TEST(WarpOriginalSourceRoi, ValidationErrors) {
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so the matrices and
        // grain settings they use are static locals.
        void (*change)(Warp&);
        StatusCode code;
        const char* message;
    };
    // Assigning a cv::Mat shares its pixels instead of copying them, so these statics stay common
    // to the cases that use them.
    static cv::Mat plateRgba = Plate(4);
    static cv::Mat twoChannels(80, 80, CV_32FC2, cv::Scalar::all(0));
    static cv::Mat smallReference(10, 10, CV_32FC3);
    static cv::Mat fourChannelOut(80, 80, CV_32FC4);
    static SourcePullGrain badShare;
    badShare.share.assign(512 * 512, 0.5f);
    // One entry out of range among 512 * 512 is enough for a refusal.
    badShare.share[100] = 1.5f;
    static SourcePullGrain nanShare;
    nanShare.share.assign(512 * 512, kNan);
    static SourcePullGrain shortShare;
    shortShare.share.assign(100, 0.5f);
    const char* layout = "Invalid original-source warp ROI layout.";
    const char* reference = "Invalid photographic reference ROI layout.";
    const char* field = "Invalid original-source warp field or transform.";
    const char* detail = "Invalid generated detail correction.";
    const char* unbounded = "Nonfinite or unbounded original-source warp field.";
    const Case cases[] = {
        {"two-channel plate", [](Warp& w) { w.plate = twoChannels; }, StatusCode::InvalidLayout, layout},
        {"four-channel output", [](Warp& w) { w.out = fourChannelOut; }, StatusCode::InvalidLayout, layout},
        {"roi past the plate", [](Warp& w) { w.roiX = 1; }, StatusCode::InvalidLayout, layout},
        {"negative roi",
         [](Warp& w) {
             // The small output keeps the region's far end inside the plate, at -1 + 10 = 9, so
             // the negative start is the cause of the refusal.
             w.roiY = -1;
             w.out = cv::Mat(10, 10, CV_32FC3);
         },
         StatusCode::InvalidLayout, layout},
        {"output inside the plate",
         [](Warp& w) {
             w.plate = plateRgba;
             // This header lies over the plate's own rows from row 5 on, with the same step, so
             // writing the output would change pixels still to be read.
             w.out = cv::Mat(10, 10, CV_32FC3, w.plate.ptr<float>(5), w.plate.step[0]);
         },
         StatusCode::InvalidLayout, layout},
        {"reference size", [](Warp& w) { w.reference = &smallReference; }, StatusCode::InvalidLayout, reference},
        {"reference is the output", [](Warp& w) { w.reference = &w.out; }, StatusCode::InvalidLayout, reference},
        {"field length", [](Warp& w) { w.field.resize(100); }, StatusCode::InvalidArgument, field},
        {"crop size", [](Warp& w) { w.crop.size = 224; }, StatusCode::InvalidArgument, field},
        {"singular transform", [](Warp& w) { w.crop.cropToImage = {1, 1, 0, 1, 1, 0, 0, 0, 1}; },
         StatusCode::InvalidArgument, field},
        {"encoding 6", [](Warp& w) { w.encoding = static_cast<HostEncoding>(6); }, StatusCode::InvalidArgument, field},
        {"negative encoding", [](Warp& w) { w.encoding = static_cast<HostEncoding>(-1); }, StatusCode::InvalidArgument,
         field},
        {"temporal 511",
         [](Warp& w) {
             w.n = 511;
             // The length matches n, so it is the grid size itself that is refused; the case with
             // 2049 works the same way.
             w.temporal.assign(511 * 511 * 3, 0.0f);
         },
         StatusCode::InvalidArgument, field},
        {"temporal 2049",
         [](Warp& w) {
             w.n = 2049;
             w.temporal.assign(size_t{2049} * 2049 * 3, 0.0f);
         },
         StatusCode::InvalidArgument, field},
        {"temporal length", [](Warp& w) { w.temporal.assign(10, 0.0f); }, StatusCode::InvalidArgument, field},
        {"detail 511",
         [](Warp& w) {
             w.n = 511;
             // The temporal correction is empty here, so the same n must be refused with the
             // detail message instead.
             w.detail.assign(511 * 511 * 3, 0.0f);
         },
         StatusCode::InvalidArgument, detail},
        {"detail nan",
         [](Warp& w) {
             w.detail.assign(512 * 512 * 3, 0.0f);
             w.detail[5] = kNan;
         },
         StatusCode::InvalidArgument, detail},
        {"field nan", [](Warp& w) { w.field[12] = kNan; }, StatusCode::InvalidArgument, unbounded},
        {"weight above one", [](Warp& w) { w.field[2] = 1.5f; }, StatusCode::InvalidArgument, unbounded},
        {"negative weight",
         [](Warp& w) {
             // The long layout is needed to make the destination weight, entry 9, negative.
             w.field = Field({0, 0, 0, 0, 0, 0, 0, 0, 0, -0.1f});
         },
         StatusCode::InvalidArgument, unbounded},
        {"temporal nan",
         [](Warp& w) {
             w.temporal.assign(512 * 512 * 3, 0.0f);
             w.temporal[9] = kNan;
         },
         StatusCode::InvalidArgument, "Nonfinite native temporal correction."},
        {"share above one", [](Warp& w) { w.grain = &badShare; }, StatusCode::InvalidArgument,
         "Invalid plate grain share."},
        {"share nan", [](Warp& w) { w.grain = &nanShare; }, StatusCode::InvalidArgument, "Invalid plate grain share."},
        {"share length", [](Warp& w) { w.grain = &shortShare; }, StatusCode::InvalidArgument,
         "Invalid plate grain share."},
        {"mapping divides by zero", [](Warp& w) { w.crop.imageToCrop = {8, 0, -32, 0, 8, -32, 0.05, 0, -1}; },
         StatusCode::InvalidArgument, "Nonfinite original-source warp sample."},
    };
    for (const Case& c : cases) {
        Warp warp;
        c.change(warp);
        // Taken after the change, because a case may have replaced the output matrix.
        const cv::Mat before = warp.out.clone();
        const Status status = warp.Run();
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        // The sampling error arises while pixels are being computed, so the output may already be
        // partly written and is exempt; the other refusals must come before the first write.
        if (c.code == StatusCode::InvalidLayout ||
            std::strcmp(c.message, "Nonfinite original-source warp sample.") != 0) {
            EXPECT_EQ(cv::norm(before, warp.out, cv::NORM_INF), 0.0) << c.name;  // nothing written
        }
    }
}

}  // namespace
}  // namespace velmora
