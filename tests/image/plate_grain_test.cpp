/*
 * Checks the plate grain chain: seeding from a key and time, looking up noise by brightness,
 * synthesising grain, estimating a noise model from a plate, and resampling a grain share map.
 * Seeds and single pixels are compared with fixed numbers, while larger areas are judged by mean,
 * deviation and correlation. Synthesis and estimation also test each other, since grain made from
 * a known model is added to a stepped plate and the estimator has to find that model again.
 * Estimation can succeed without producing a usable model, so the tests check the status and the
 * valid flag separately.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image/PlateGrain.h"

namespace velmora {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Gives all bins of all channels the same sigma, so brightness has no effect. Grain size and
// channel mix keep their defaults, which callers override where they matter.
PlateNoiseModel FlatModel(float sigma) {
    PlateNoiseModel model;
    for (auto& channel : model.sigma)
        for (float& bin : channel) bin = sigma;
    model.valid = true;
    return model;
}

// Correlation of two equally sized single-channel images.
double Correlation(const cv::Mat& a, const cv::Mat& b) {
    // Pearson correlation: the mean product of the deviations divided by both standard deviations.
    // Both images must vary, because a constant one has deviation 0 and makes the division
    // meaningless.
    cv::Scalar ma, sa, mb, sb;
    cv::meanStdDev(a, ma, sa);
    cv::meanStdDev(b, mb, sb);
    cv::Mat product;
    // The product is computed in double so that summing tens of thousands of small terms loses
    // little precision.
    cv::multiply(a - ma[0], b - mb[0], product, 1.0, CV_64F);
    return cv::mean(product)[0] / (sa[0] * sb[0]);
}

TEST(PlateGrainSeed, GoldenValuesAndQuantisation) {
    // Computed independently; the seed mixes h ^ (mix(u + phi) + phi).
    EXPECT_EQ(PlateGrainSeed("velmora-grain", 12.5), 0xd5fa2b063473f26dULL);
    EXPECT_EQ(PlateGrainSeed("", 0.0), 0xa65941146473856bULL);
    EXPECT_EQ(PlateGrainSeed("shot-a", 1.0 / 3.0), 0x5cc1ea9e8f0e42c3ULL);

    // Times that quantise to the same multiple of 2^-20 share a seed.
    EXPECT_EQ(PlateGrainSeed("k", 12.5), PlateGrainSeed("k", 12.5 + 0x1.0p-22));
    EXPECT_NE(PlateGrainSeed("k", 12.5), PlateGrainSeed("k", 12.5 + 0x1.0p-20));
    // The key is case-sensitive.
    EXPECT_NE(PlateGrainSeed("k", 12.5), PlateGrainSeed("K", 12.5));
    // Non-finite times use the zero pattern; -0 keeps its sign bit.
    EXPECT_EQ(PlateGrainSeed("k", kNan), PlateGrainSeed("k", 0.0));
    EXPECT_EQ(PlateGrainSeed("k", std::numeric_limits<double>::infinity()), PlateGrainSeed("k", 0.0));
    EXPECT_NE(PlateGrainSeed("k", -0.0), PlateGrainSeed("k", 0.0));
}

TEST(PlateNoiseSigma, InterpolatesBetweenBinCentres) {
    PlateNoiseModel model;
    // Channel 0 rises from 0.01 to 0.08 so that each bin can be told from its neighbours, and
    // channel 2 is flat, so its result must not depend on brightness.
    for (int b = 0; b < 8; ++b) {
        model.sigma[0][b] = 0.01f * (b + 1);
        model.sigma[2][b] = 0.1f;
    }
    EXPECT_EQ(PlateNoiseSigma(model, 0, 0.5f), 0.0f);  // not valid yet
    model.valid = true;
    // The eight bins have their centres at (b + 0.5) / 8. Brightness 0.5 lies halfway between bin
    // 3 at 0.4375 and bin 4 at 0.5625, giving 0.045.
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 0.5f), (0.04f + 0.05f) / 2.0f);
    // 0.25 is halfway between the centres of bins 1 and 2, 0.1875 and 0.3125, giving 0.025.
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 0.25f), (0.02f + 0.03f) / 2.0f);
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 0.0f), 0.01f);
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, -3.0f), 0.01f);
    // 1/16 is the centre of bin 0. Below it, and above the last centre at 0.9375, the end bin is
    // held instead of extrapolated.
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 1.0f / 16.0f), 0.01f);
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 1.0f), 0.08f);
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 0, 7.0f), 0.08f);
    EXPECT_FLOAT_EQ(PlateNoiseSigma(model, 2, 0.3f), 0.1f);
    // Non-finite brightness gives no noise, in contrast to a finite value out of range such as
    // 7.0, which takes the end bin.
    EXPECT_EQ(PlateNoiseSigma(model, 0, std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(PlateNoiseSigma(model, 0, std::numeric_limits<float>::infinity()), 0.0f);
    // A channel index outside 0..2 returns 0 instead of reading past the array.
    EXPECT_EQ(PlateNoiseSigma(model, 3, 0.5f), 0.0f);
    EXPECT_EQ(PlateNoiseSigma(model, -1, 0.5f), 0.0f);
}

TEST(SynthesizePlateGrain, SingleGrainPixelsAreTheFrameLockedNoise) {
    // Box-Muller values at frame pixels (7, -3) and (8, -3) for seed 42, computed independently.
    PlateNoiseModel model;
    cv::Mat out;
    // The rectangle is in frame coordinates and may be negative. A 1 x 1 request has to return the
    // value belonging to that frame pixel, wherever the rectangle starts.
    ASSERT_TRUE(SynthesizePlateGrain(42, model, cv::Rect(7, -3, 1, 1), out).ok());
    ASSERT_EQ(out.type(), CV_32FC3);
    const cv::Vec3f v = out.at<cv::Vec3f>(0, 0);
    EXPECT_NEAR(v[0], 0.24043139719943993, 1e-6);
    EXPECT_NEAR(v[1], -0.2847932928143434, 1e-6);
    EXPECT_NEAR(v[2], 0.1686658255185343, 1e-6);
    ASSERT_TRUE(SynthesizePlateGrain(42, model, cv::Rect(0, 0, 1, 1), out).ok());
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[2], -1.5177469722385835, 1e-6);
}

TEST(SynthesizePlateGrain, OverlappingRectanglesAgree) {
    PlateNoiseModel model = FlatModel(0.02f);
    // A fractional size above zero makes neighbouring pixels contribute to each other, so this
    // also covers what happens at the rectangle borders.
    model.grainSize = 1.3f;
    // 0.5² + 0.866² = 1, so mixing channel 0 into channel 1 keeps the variance of channel 1.
    model.channelMix[1][0] = 0.5f;
    model.channelMix[1][1] = 0.8660254f;
    cv::Mat a;
    cv::Mat b;
    ASSERT_TRUE(SynthesizePlateGrain(7, model, cv::Rect(100, 50, 40, 30), a).ok());
    ASSERT_TRUE(SynthesizePlateGrain(7, model, cv::Rect(120, 60, 50, 50), b).ok());
    // The rectangles share frame pixels x 120..139 and y 60..79, which start at (20, 10) in the
    // first and at (0, 0) in the second. The largest difference must be exactly 0; otherwise
    // adjoining regions would show a seam.
    EXPECT_EQ(cv::norm(a(cv::Rect(20, 10, 20, 20)), b(cv::Rect(0, 0, 20, 20)), cv::NORM_INF), 0.0);
    cv::Mat other;
    ASSERT_TRUE(SynthesizePlateGrain(8, model, cv::Rect(100, 50, 40, 30), other).ok());
    EXPECT_GT(cv::norm(a, other, cv::NORM_INF), 0.1);
    // The largest grain size (radius 24) still gives exactly the requested rectangle.
    model.grainSize = 8.0f;
    // The 10 x 12 request is smaller than the filter reach on each side, so the surplus needed for
    // filtering must be cut off again.
    ASSERT_TRUE(SynthesizePlateGrain(7, model, cv::Rect(-5, -5, 10, 12), other).ok());
    EXPECT_EQ(other.size(), cv::Size(10, 12));
}

TEST(SynthesizePlateGrain, StatisticsFollowTheModel) {
    PlateNoiseModel model;
    cv::Mat grain;
    // Single-pixel grain: unit variance, no neighbour correlation.
    ASSERT_TRUE(SynthesizePlateGrain(99, model, cv::Rect(0, 0, 256, 256), grain).ok());
    std::vector<cv::Mat> planes;
    cv::split(grain, planes);
    for (const cv::Mat& plane : planes) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(plane, mean, deviation);
        EXPECT_NEAR(mean[0], 0.0, 0.02);
        EXPECT_NEAR(deviation[0], 1.0, 0.02);
    }
    // Two views shifted by one column pair each pixel with its right-hand neighbour. They are 255
    // wide so that both stay inside the plane.
    EXPECT_NEAR(Correlation(planes[0](cv::Rect(0, 0, 255, 256)), planes[0](cv::Rect(1, 0, 255, 256))), 0.0, 0.02);
    EXPECT_NEAR(Correlation(planes[0], planes[1]), 0.0, 0.02);

    // Grain size 1 and a channel mix for correlation 0.6 between R and G.
    model.grainSize = 1.0f;
    // 0.6² + 0.8² = 1 keeps the variance of G at 1, which makes the mix factor 0.6 equal to its
    // correlation with R.
    model.channelMix[1][0] = 0.6f;
    model.channelMix[1][1] = 0.8f;
    ASSERT_TRUE(SynthesizePlateGrain(99, model, cv::Rect(-300, 40, 256, 256), grain).ok());
    cv::split(grain, planes);
    for (const cv::Mat& plane : planes) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(plane, mean, deviation);
        // Smoothed grain has fewer independent samples in the same area, hence a wider tolerance
        // than for single-pixel grain.
        EXPECT_NEAR(deviation[0], 1.0, 0.05);
    }
    EXPECT_NEAR(Correlation(planes[0], planes[1]), 0.6, 0.03);
    EXPECT_NEAR(Correlation(planes[0], planes[2]), 0.0, 0.05);
    // White noise smoothed by a Gaussian of sigma s has correlation exp(-d² / (4 s²)) at distance
    // d. For s = 1 and d = 1 that is exp(-0.25), about 0.78.
    EXPECT_NEAR(Correlation(planes[2](cv::Rect(0, 0, 255, 256)), planes[2](cv::Rect(1, 0, 255, 256))), std::exp(-0.25),
                0.03);
}

TEST(SynthesizePlateGrain, InvalidRequests) {
    // Starts with content, so that an empty result shows that a rejected request clears the
    // output.
    cv::Mat out(2, 2, CV_32FC3);
    // Both finite sizes lie just outside the accepted range; 8.0 is still accepted in the overlap
    // test.
    for (float size : {-0.5f, 8.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        PlateNoiseModel model;
        model.grainSize = size;
        const Status status = SynthesizePlateGrain(1, model, cv::Rect(0, 0, 4, 4), out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << size;
        EXPECT_EQ(status.message, "Invalid grain synthesis request.");
        EXPECT_TRUE(out.empty());
    }
    PlateNoiseModel model;
    EXPECT_EQ(SynthesizePlateGrain(1, model, cv::Rect(0, 0, 0, 4), out).message, "Invalid grain synthesis request.");
    EXPECT_EQ(SynthesizePlateGrain(1, model, cv::Rect(0, 0, 4, -1), out).message, "Invalid grain synthesis request.");
}

// cv::Mat takes rows before columns, so height comes first in the constructor.
cv::Mat Grey(int width, int height, float value) { return cv::Mat(height, width, CV_32FC3, cv::Scalar::all(value)); }

TEST(EstimatePlateNoise, UniformGreyGivesAValidSilentModel) {
    PlateNoiseModel model;
    // A rectangle with zero width selects the whole image instead of nothing, as the block count
    // below shows.
    ASSERT_TRUE(EstimatePlateNoise(Grey(1280, 720, 0.5f), cv::Rect(0, 0, 0, 10), model).ok());
    EXPECT_TRUE(model.valid);
    EXPECT_EQ(model.blockCount, 1080);  // 30 % of 80 x 45 blocks
    // A plate without noise is a valid measurement of zero, not a failure. There is no variance to
    // derive correlations from, so the mix has to be exactly the identity and the grain size 0.
    for (const auto& channel : model.sigma)
        for (float bin : channel) EXPECT_EQ(bin, 0.0f);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(model.channelMix[i][j], i == j ? 1.0f : 0.0f);
    EXPECT_EQ(model.grainSize, 0.0f);
}

TEST(EstimatePlateNoise, TooLittleUsableArea) {
    PlateNoiseModel model;
    // Set beforehand to show that a rejected image also resets a model left over from an earlier
    // call.
    model.valid = true;
    const Status wrong = EstimatePlateNoise(cv::Mat(64, 64, CV_32FC1, cv::Scalar(0.5)), {}, model);
    EXPECT_EQ(wrong.code, StatusCode::InvalidArgument);
    EXPECT_EQ(wrong.message, "Plate noise needs a float RGB image.");
    EXPECT_FALSE(model.valid);
    EXPECT_EQ(EstimatePlateNoise(cv::Mat(), {}, model).message, "Plate noise needs a float RGB image.");

    // 80 valid blocks keep 24 and give a model; with one black block, 79 keep 23 and give none.
    cv::Mat image = Grey(160, 128, 0.5f);
    ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
    EXPECT_TRUE(model.valid);
    EXPECT_EQ(model.blockCount, 24);
    // The rectangle lies on the block grid, so it takes exactly one block out of use and leaves
    // its neighbours untouched.
    image(cv::Rect(16, 16, 16, 16)).setTo(cv::Scalar::all(0.01));
    // Too few blocks is still an ok status, so callers have to look at valid. The count is reset
    // to 0 and does not report the 23 that were left.
    ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
    EXPECT_FALSE(model.valid);
    EXPECT_EQ(model.blockCount, 0);
    // White blocks never take part either.
    image(cv::Rect(16, 16, 16, 16)).setTo(cv::Scalar::all(0.99));
    ASSERT_TRUE(EstimatePlateNoise(image, {}, model).ok());
    EXPECT_FALSE(model.valid);

    // A region narrower than one block leaves the model reset; a roi selects the area.
    ASSERT_TRUE(EstimatePlateNoise(Grey(200, 200, 0.5f), cv::Rect(10, 10, 15, 150), model).ok());
    EXPECT_FALSE(model.valid);
    // Clipping to the image leaves x and y from 0 to 160, so 100 blocks remain and 30 % of them
    // are kept.
    ASSERT_TRUE(EstimatePlateNoise(Grey(400, 400, 0.5f), cv::Rect(-50, -50, 210, 210), model).ok());
    EXPECT_EQ(model.blockCount, 30);  // 10 x 10 blocks of the clipped 160 x 160 area
}

// A plate carrying grain of known correlation and size whose brightness and noise level step up
// every 256 columns: luma 0.3, 0.433, 0.567, 0.7 (bins 2 to 5) with the given noise levels.
cv::Mat SteppedGrainPlate(const float (&levels)[4], PlateNoiseModel& truth) {
    // Sigma is 1 because the brightness steps bring their own levels. The model is handed back
    // through the reference as the known answer.
    truth = FlatModel(1.0f);
    truth.grainSize = 1.0f;
    truth.channelMix[1][0] = 0.5f;
    truth.channelMix[1][1] = 0.8660254f;
    cv::Mat grain;
    // EXPECT is needed here: ASSERT returns without a value, which does not compile in a function
    // returning cv::Mat.
    EXPECT_TRUE(SynthesizePlateGrain(1234, truth, cv::Rect(0, 0, 1024, 512), grain).ok());
    cv::Mat plate(512, 1024, CV_32FC3);
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 1024; ++x) {
            const int step = x / 256;
            // Step 1 gives 0.3 + 0.4 / 3 = 0.433, and 0.433 x 8 = 3.46 falls in bin 3. The other
            // steps give 2.4, 4.53 and 5.6, so each step has a bin of its own.
            const float base = 0.3f + 0.4f * static_cast<float>(step) / 3.0f;
            for (int c = 0; c < 3; ++c) {
                plate.at<cv::Vec3f>(y, x)[c] = base + levels[step] * grain.at<cv::Vec3f>(y, x)[c];
            }
        }
    }
    return plate;
}

TEST(EstimatePlateNoise, RecoversSynthesizedGrain) {
    // The highest level is well below three times the lowest, so the limit on the bins does not
    // interfere with this measurement.
    const float levels[4] = {0.02f, 0.025f, 0.03f, 0.035f};
    PlateNoiseModel truth;
    const cv::Mat plate = SteppedGrainPlate(levels, truth);
    PlateNoiseModel model;
    ASSERT_TRUE(EstimatePlateNoise(plate, {}, model).ok());
    ASSERT_TRUE(model.valid);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 4; ++i) {
            // The tolerance is relative, 15 % of each level, so quiet and noisy bins are judged
            // equally strictly.
            EXPECT_NEAR(model.sigma[c][2 + i], levels[i], 0.15 * levels[i]) << "channel " << c << " bin " << 2 + i;
        }
        // Bins without blocks take the nearest measured value.
        EXPECT_EQ(model.sigma[c][0], model.sigma[c][2]);
        EXPECT_EQ(model.sigma[c][1], model.sigma[c][2]);
        EXPECT_EQ(model.sigma[c][7], model.sigma[c][5]);
    }
    // G was built with half of R, and B independently of both, so the entries of row 2 should come
    // out near 0.
    EXPECT_NEAR(model.channelMix[1][0], 0.5f, 0.08f);
    EXPECT_NEAR(model.channelMix[2][0], 0.0f, 0.08f);
    EXPECT_NEAR(model.channelMix[2][1], 0.0f, 0.08f);
    EXPECT_NEAR(model.grainSize, 1.0f, 0.15f);
    // The level by which the warp scales its grain matches the plate at that brightness.
    EXPECT_NEAR(PlateNoiseSigma(model, 1, 0.567f), 0.03f, 0.0045f);
}

TEST(EstimatePlateNoise, LimitsBinsToThreeTimesTheThirdSmallest) {
    // The last level is four times the first, enough to run into the limit.
    const float levels[4] = {0.01f, 0.02f, 0.03f, 0.04f};
    PlateNoiseModel truth;
    const cv::Mat plate = SteppedGrainPlate(levels, truth);
    PlateNoiseModel model;
    ASSERT_TRUE(EstimatePlateNoise(plate, {}, model).ok());
    ASSERT_TRUE(model.valid);
    // Bins 0 to 2 hold the 0.01 level, so nothing may exceed three times it.
    for (int c = 0; c < 3; ++c) {
        // Before limiting, the bins are about 0.01, 0.01, 0.01, 0.02, 0.03, 0.04, 0.04, 0.04. The
        // third smallest is 0.01, so bin 5 is cut to about 0.03, exactly three times bin 2.
        EXPECT_FLOAT_EQ(model.sigma[c][5], 3.0f * model.sigma[c][2]);
        // Bin 4 was measured near the limit and may fall on either side of it, so equality is
        // allowed here, while bin 3 at about 0.02 must stay clearly lower.
        EXPECT_LE(model.sigma[c][4], model.sigma[c][5]);
        EXPECT_LT(model.sigma[c][3], model.sigma[c][4]);
    }
}

TEST(ResamplePlateGrainShare, AreaResampleWithTolerance) {
    cv::Mat share(1024, 1024, CV_32FC1, cv::Scalar(0.25f));
    // Writes through to the left half of share. Halving the size averages 2 x 2 pixels, and the
    // edge at column 512 falls between output columns 255 and 256, so both halves keep their
    // values.
    share(cv::Rect(0, 0, 512, 1024)).setTo(0.75f);
    cv::Mat out;
    ASSERT_TRUE(ResamplePlateGrainShare(share, 512, out).ok());
    ASSERT_EQ(out.size(), cv::Size(512, 512));
    EXPECT_FLOAT_EQ(out.at<float>(10, 10), 0.75f);
    EXPECT_FLOAT_EQ(out.at<float>(10, 500), 0.25f);

    // Exceeds 1 by 0.000005, as rounding might; this is accepted and clamped to exactly 1. The
    // first case below exceeds it by 0.0001 and is rejected.
    cv::Mat near(4, 4, CV_32FC1, cv::Scalar(1.000005f));
    ASSERT_TRUE(ResamplePlateGrainShare(near, 2, out).ok());
    EXPECT_EQ(out.at<float>(0, 0), 1.0f);

    struct Case {
        const char* name;
        cv::Mat share;
        int size;
    };
    const Case cases[] = {
        {"above tolerance", cv::Mat(4, 4, CV_32FC1, cv::Scalar(1.0001f)), 2},
        {"below tolerance", cv::Mat(4, 4, CV_32FC1, cv::Scalar(-0.001f)), 2},
        {"nan", cv::Mat(4, 4, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN())), 2},
        {"empty", cv::Mat(), 2},
        {"zero size", cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5f)), 0},
        {"two channels", cv::Mat(4, 4, CV_32FC2, cv::Scalar::all(0.5f)), 2},
    };
    for (const Case& c : cases) {
        const Status status = ResamplePlateGrainShare(c.share, c.size, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "Invalid plate grain share.") << c.name;
        // The output still held the 2 x 2 result of the call above when the loop began, so the
        // first rejection has to clear it.
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora
