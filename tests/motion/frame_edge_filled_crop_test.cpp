/*
 * Checks SampleFrameEdgeFilledCrop against frames made of linear ramps, whose colour at any
 * position is known from a formula. Helpers build the ramps, a fill plan with a pure shift between
 * the frames, and the matrix from frame to crop pixels. Inside the frame the result must equal
 * OpenCV's plain warp exactly; outside it is compared with a fill that the test computes itself.
 * The remaining tests cover input that must fall back to the plain crop and arguments that must
 * give an empty output.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "motion/FrameEdgeFilledCrop.h"

namespace velmora {
namespace {

// The frame sides differ, so mixing up x and y would change the results.
constexpr int kWidth = 100;
constexpr int kHeight = 80;
constexpr int kSide = 64;

// Eases from 0 to 1 with 0.5 at the middle. It does not clamp, so callers limit u to 0..1 first.
double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// Linear ramps, which bilinear sampling at whole and half pixels reproduces exactly.
double Current(double x, double y, int c) { return 0.2 + 0.002 * x + 0.001 * y + 0.1 * c; }
// Base, slopes and channel step differ from those of the current frame, so a sample taken from the
// wrong frame gives a wrong number.
double Reference(double x, double y, int c) { return 0.5 + 0.001 * x - 0.0005 * y + 0.05 * c; }

// Stores the value at column x, row y without a half-pixel offset, so whole coordinates are pixel
// centres throughout these tests.
cv::Mat Ramp(double (*f)(double, double, int)) {
    cv::Mat m(kHeight, kWidth, CV_32FC3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) m.at<cv::Vec3f>(y, x)[c] = static_cast<float>(f(x, y, c));
        }
    }
    return m;
}

// Frame pixels to crop pixels: crop column = x + ox, crop row = y + oy.
cv::Mat CropShift(double ox, double oy) { return (cv::Mat_<double>(3, 3) << 1, 0, ox, 0, 1, oy, 0, 0, 1); }

FrameEdgeFillPlan Plan(double strength, std::array<float, 3> gains, double tx, double ty) {
    FrameEdgeFillPlan plan;
    plan.strength = strength;
    plan.gains = gains;
    // A row-major shift from reference to current positions. With tx = -30 a current x of -12 is
    // read from the reference at -12 + 30 = 18.
    plan.referenceToCurrent = {1, 0, tx, 0, 1, ty, 0, 0, 1};
    return plan;
}

cv::Mat PlainCrop(const cv::Mat& current, const cv::Mat& crop) {
    cv::Mat out;
    // The matrix maps frame to crop and OpenCV inverts it itself, as WARP_INVERSE_MAP is not set.
    // Positions outside the frame blend towards or become black.
    cv::warpPerspective(current, out, crop, cv::Size(kSide, kSide), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    return out;
}

// The largest absolute difference over all pixels and channels, so 0 means that every value
// agrees.
double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

struct FillCase {
    const char* name;
    FrameEdgeFillPlan plan;
};

// The crop reaches 40 pixels beyond the left edge (x from -40 to 23, y from 10 to 73). Outside the
// frame every pixel must be the fill of the test's own formula over the ramps: the replicated edge
// colour turning into the gain-corrected reference over 24 pixels, faded in over 3 pixels inside
// the reference's border and black where the reference ends.
TEST(FrameEdgeFilledCrop, FillsOutsideTheFrameFromEdgeAndReference) {
    const cv::Mat current = Ramp(Current);
    const cv::Mat reference = Ramp(Reference);
    const cv::Mat crop = CropShift(40, -10);
    const FillCase cases[] = {
        {"deep reference", Plan(0.8, {1, 1, 1}, -30, 0)},
        {"gains scale the reference part", Plan(1.0, {1.25f, 1.0f, 0.8f}, -30, 0)},
        {"reference border half a fade away", Plan(0.8, {1, 1, 1}, -13.5, 0)},
        {"reference moved vertically", Plan(0.6, {1.1f, 1.0f, 0.9f}, -30, 2)},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out;
        SampleFrameEdgeFilledCrop(current, reference, c.plan, crop, kSide, out);
        ASSERT_EQ(out.size(), cv::Size(kSide, kSide));
        ASSERT_EQ(out.type(), CV_32FC3);
        const cv::Mat plain = PlainCrop(current, crop);
        const double tx = c.plan.referenceToCurrent[2], ty = c.plan.referenceToCurrent[5];
        for (int row = 0; row < kSide; ++row) {
            for (int col = 0; col < kSide; ++col) {
                const double x = col - 40.0, y = row + 10.0;
                const cv::Vec3f got = out.at<cv::Vec3f>(row, col);
                if (x >= 0) {
                    // Compared without tolerance: filling must not touch a pixel inside the frame,
                    // not even by rounding. The column at x = 0 already counts as inside.
                    ASSERT_EQ(got, plain.at<cv::Vec3f>(row, col)) << col << "," << row;
                    continue;
                }
                const double rx = x - tx, ry = y - ty;
                // Distance to the nearest border of the reference, zero or negative once outside.
                // In these cases the top and bottom stay at least 6 pixels away, so only the left
                // border reaches the 3 pixel fade.
                const double m = std::min({rx, ry, kWidth - 1 - rx, kHeight - 1 - ry});
                // For the shift of -13.5, x = -12 gives rx = 1.5 and m = 1.5, so Smoothstep(0.5)
                // halves the strength from 0.8 to 0.4.
                const double v = m <= 0 ? 0.0 : c.plan.strength * Smoothstep(std::min(1.0, m / 3.0));
                const double r = Smoothstep(std::min(1.0, -x / 24.0));
                for (int k = 0; k < 3; ++k) {
                    const double e = Current(0, y, k);
                    const double f = m <= 0 ? 0.0 : Reference(rx, ry, k);
                    // Strength and fade scale the whole mix, while the gains scale only the
                    // reference part. The edge colour comes from the current frame and needs no
                    // correction.
                    const double expected = v * (e * (1 - r) + c.plan.gains[static_cast<size_t>(k)] * r * f);
                    ASSERT_NEAR(got[k], expected, 2e-6) << col << "," << row << " channel " << k;
                }
            }
        }
    }
}

TEST(FrameEdgeFilledCrop, PinnedPixels) {
    const cv::Mat current = Ramp(Current);
    const cv::Mat reference = Ramp(Reference);
    const cv::Mat crop = CropShift(40, -10);
    cv::Mat out;
    // 12 pixels beyond the edge and deep inside the reference: half edge colour, half reference.
    SampleFrameEdgeFilledCrop(current, reference, Plan(0.8, {1.25f, 1.0f, 0.8f}, -30, 0), crop, kSide, out);
    const int row = 30;  // y = 40
    // Column 28 is x = 28 - 40 = -12, halfway through the 24 pixel transition, so both weights are
    // 0.5.
    const cv::Vec3f twelve = out.at<cv::Vec3f>(row, 28);
    const double gains[3] = {1.25, 1.0, 0.8};
    for (int k = 0; k < 3; ++k) {
        // Written out in numbers, independent of the helper formulas. For channel 0: 0.8 * (0.5 *
        // 0.24 + 0.5 * 1.25 * 0.498) = 0.345.
        EXPECT_NEAR(twelve[k], 0.8 * (0.5 * (0.2 + 0.04 + 0.1 * k) + 0.5 * gains[k] * (0.5 + 0.018 - 0.02 + 0.05 * k)),
                    2e-6);
    }
    // 40 pixels beyond the edge the reference (x + 30 = -10) ends: black.
    EXPECT_EQ(out.at<cv::Vec3f>(row, 0), cv::Vec3f(0, 0, 0));

    // A reference position 1.5 pixels inside the reference frame: half the strength.
    SampleFrameEdgeFilledCrop(current, reference, Plan(0.8, {1, 1, 1}, -13.5, 0), crop, kSide, out);
    const cv::Vec3f faded = out.at<cv::Vec3f>(row, 28);
    for (int k = 0; k < 3; ++k) {
        // Here the reference is read at x = 1.5. For channel 0: 0.4 * (0.12 + 0.5 * 0.4815) =
        // 0.1443.
        EXPECT_NEAR(faded[k], 0.4 * (0.5 * (0.2 + 0.04 + 0.1 * k) + 0.5 * (0.5 + 0.0015 - 0.02 + 0.05 * k)), 2e-6);
    }
}

TEST(FrameEdgeFilledCrop, UnusableInputGivesThePlainCrop) {
    const cv::Mat current = Ramp(Current);
    const cv::Mat reference = Ramp(Reference);
    const FrameEdgeFillPlan plan = Plan(1.0, {1.25f, 1.0f, 0.8f}, -30, 0);
    struct Case {
        const char* name;
        cv::Mat reference;
        FrameEdgeFillPlan plan;
        cv::Mat crop;
    };
    // Except in the first case, whose crop covers x and y from 10 to 73, the crop does reach
    // outside the frame or cannot be inverted. An exact match with the plain crop thus shows that
    // no fill took place.
    const Case cases[] = {
        {"crop inside the frame", reference, plan, CropShift(-10, -10)},
        {"strength 0", reference, Plan(0.0, {1, 1, 1}, -30, 0), CropShift(40, -10)},
        {"strength not a number", reference, Plan(std::nan(""), {1, 1, 1}, -30, 0), CropShift(40, -10)},
        {"empty reference", cv::Mat(), plan, CropShift(40, -10)},
        {"reference of another size", cv::Mat(kHeight + 1, kWidth, CV_32FC3, cv::Scalar::all(0.5)), plan,
         CropShift(40, -10)},
        {"reference of another type", cv::Mat(kHeight, kWidth, CV_32FC4, cv::Scalar::all(0.5)), plan,
         CropShift(40, -10)},
        {"crop without an inverse", reference, plan, (cv::Mat_<double>(3, 3) << 1, 0, 40, 2, 0, 0, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out;
        SampleFrameEdgeFilledCrop(current, c.reference, c.plan, c.crop, kSide, out);
        ASSERT_EQ(out.size(), cv::Size(kSide, kSide));
        EXPECT_EQ(MaxDifference(out, PlainCrop(current, c.crop)), 0.0);
    }
    // With strength 0 the pixels outside the frame stay black.
    cv::Mat out;
    SampleFrameEdgeFilledCrop(current, reference, Plan(0.0, {1, 1, 1}, -30, 0), CropShift(40, -10), kSide, out);
    // This pixel is x = -20, y = 40, read from the reference at x = 10. That is deep enough inside
    // for any positive strength to colour it.
    EXPECT_EQ(out.at<cv::Vec3f>(30, 20), cv::Vec3f(0, 0, 0));
}

TEST(FrameEdgeFilledCrop, SinglePrecisionCropAndDegenerateArguments) {
    const cv::Mat current = Ramp(Current);
    const cv::Mat reference = Ramp(Reference);
    const FrameEdgeFillPlan plan = Plan(0.8, {1, 1, 1}, -30, 0);
    cv::Mat single, twice;
    cv::Mat crop32;
    // The shifts 40 and -10 are exact in single precision, so both matrix types must give
    // identical pixels, not just close ones.
    CropShift(40, -10).convertTo(crop32, CV_32F);
    SampleFrameEdgeFilledCrop(current, reference, plan, crop32, kSide, single);
    SampleFrameEdgeFilledCrop(current, reference, plan, CropShift(40, -10), kSide, twice);
    EXPECT_EQ(MaxDifference(single, twice), 0.0);

    // An output that is the current frame itself still sees the whole frame.
    cv::Mat shared = current.clone();
    // Input and output are the same matrix and the crop has another size than the frame. Writing
    // the output before all reading is done would lose source pixels.
    SampleFrameEdgeFilledCrop(shared, reference, plan, CropShift(40, -10), kSide, shared);
    EXPECT_EQ(MaxDifference(shared, twice), 0.0);

    // The output starts non-empty before each call, so an empty result proves that the call
    // cleared it and did not just return early.
    cv::Mat out(3, 3, CV_32FC3);
    SampleFrameEdgeFilledCrop(cv::Mat(), reference, plan, CropShift(40, -10), kSide, out);
    EXPECT_TRUE(out.empty());
    out = cv::Mat(3, 3, CV_32FC3);
    SampleFrameEdgeFilledCrop(current, reference, plan, CropShift(40, -10), 0, out);
    EXPECT_TRUE(out.empty());
    out = cv::Mat(3, 3, CV_32FC3);
    // A 2x3 affine matrix is refused; the crop has to be 3x3.
    SampleFrameEdgeFilledCrop(current, reference, plan, cv::Mat::eye(2, 3, CV_64F), kSide, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmora
