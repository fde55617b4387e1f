/*
 * Checks the steps that bring results made at keyframes into the current crop.
 * KeyframeGenerationMap turns two crop transforms and an optional flow into a map from current
 * pixels to keyframe crop positions. The interpolation functions take samples made of a source,
 * such a map, an optional trust and a weight, average what the map covers and report how much it
 * counts; displacements also pass through the inverse Jacobian of the map. ApplyKeyframeRegion
 * limits a blend to a region. Constant images and affine maps keep the expected values simple, and
 * rejected calls must leave empty outputs.
 */
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/KeyframeGenerationMaps.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Crop pixels and frame pixels coincide here, so a map between two such crops is the identity. The
// size has to be 512, since the map function rejects other crops.
CropTransform IdentityCrop() {
    CropTransform t;
    t.imageToCrop = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    t.cropToImage = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    t.size = 512;
    return t;
}

// A crop of scale s whose pixel (0, 0) lies at frame point (ox, oy).
CropTransform ScaledCrop(double s, double ox, double oy) {
    CropTransform t;
    // The matrices are stored row by row and must be inverses of each other. With s = 0.5 and ox =
    // 100, crop x = 10 lies at frame x = 10 / 0.5 + 100 = 120, and 0.5 x 120 - 50 leads back to
    // 10. s must not be 0.
    t.imageToCrop = {s, 0, -s * ox, 0, s, -s * oy, 0, 0, 1};
    t.cropToImage = {1 / s, 0, ox, 0, 1 / s, oy, 0, 0, 1};
    t.size = 512;
    return t;
}

// map(x, y) = (a x + dx, a y + dy).
cv::Mat AffineMap(double a, double dx, double dy) {
    // With a = 0 all pixels map to the point (dx, dy), which gives the displacement test a map
    // without an inverse.
    cv::Mat map(kSide, kSide, CV_32FC2);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(a * x + dx), static_cast<float>(a * y + dy));
        }
    }
    return map;
}

cv::Mat Constant(int type, double value) { return cv::Mat(kSide, kSide, type, cv::Scalar::all(value)); }

TEST(KeyframeGenerationMapTest, CarriesCurrentPixelsThroughTheFrameIntoTheKeyframeCrop) {
    const KeyframeExecutionOptions options;
    cv::Mat map;
    ASSERT_TRUE(KeyframeGenerationMap(IdentityCrop(), IdentityCrop(), cv::Mat(), map, options).ok());
    ASSERT_EQ(map.type(), CV_32FC2);
    // Three corners and one inner point are enough here, because an affine map that is right at
    // three corners is right everywhere.
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(511, 0), cv::Point(17, 300), cv::Point(511, 511)}) {
        EXPECT_NEAR(map.at<cv::Vec2f>(p)[0], p.x, 1e-4);
        EXPECT_NEAR(map.at<cv::Vec2f>(p)[1], p.y, 1e-4);
    }

    // The current crop sees the frame at half scale from (100, 50); the keyframe crop at full scale
    // from (120, 40). A flow of (2, -1) displaces the current pixel before it is carried.
    cv::Mat flow = Constant(CV_32FC2, 0.0);
    flow.setTo(cv::Scalar(2.0, -1.0));
    ASSERT_TRUE(KeyframeGenerationMap(ScaledCrop(0.5, 100, 50), ScaledCrop(1.0, 120, 40), flow, map, options).ok());
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(10, 400), cv::Point(511, 255)}) {
        // The flow is added in current crop pixels, so at half scale it counts double in the
        // frame. Point (10, 400) goes to frame (124, 848) and from there to keyframe position (4,
        // 808). That is below the crop, and the map still reports it unclipped.
        const double frameX = 100 + (p.x + 2.0) * 2.0;
        const double frameY = 50 + (p.y - 1.0) * 2.0;
        EXPECT_NEAR(map.at<cv::Vec2f>(p)[0], frameX - 120, 1e-3);
        EXPECT_NEAR(map.at<cv::Vec2f>(p)[1], frameY - 40, 1e-3);
    }
}

TEST(KeyframeGenerationMapTest, RejectsInvalidInputsAndNonFiniteMaps) {
    const KeyframeExecutionOptions options;
    CropTransform small = IdentityCrop();
    small.size = 256;
    CropTransform badMatrix = IdentityCrop();
    // Only one element is spoilt, and in the matrix that leads from the current crop to the frame,
    // so the elements themselves have to be checked for being finite.
    badMatrix.cropToImage[2] = std::numeric_limits<double>::infinity();
    cv::Mat nanFlow = Constant(CV_32FC2, 0.0);
    nanFlow.at<cv::Vec2f>(3, 3)[1] = kNaN;
    struct Case {
        CropTransform current, keyframe;
        cv::Mat flow;
    };
    const std::vector<Case> cases = {
        {small, IdentityCrop(), cv::Mat()},
        {IdentityCrop(), small, cv::Mat()},
        {badMatrix, IdentityCrop(), cv::Mat()},
        {IdentityCrop(), IdentityCrop(), Constant(CV_32FC1, 0.0)},
        {IdentityCrop(), IdentityCrop(), cv::Mat(256, 256, CV_32FC2, cv::Scalar::all(0))},
        {IdentityCrop(), IdentityCrop(), nanFlow},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The map starts filled, so that finding it empty shows the failed call cleared it.
        cv::Mat map = Constant(CV_32FC2, 1.0);
        const Status status = KeyframeGenerationMap(cases[i].current, cases[i].keyframe, cases[i].flow, map, options);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << i;
        EXPECT_EQ(status.message, "Invalid keyframe generation map inputs.") << i;
        EXPECT_TRUE(map.empty()) << i;
    }

    // A projective keyframe crop whose horizon crosses the current crop divides by zero there.
    CropTransform horizon = IdentityCrop();
    // The last row gives the divisor x - 100, which is 0 along column 100. Every element is
    // finite, so the inputs pass their check and the failure has its own message. The inverse
    // matrix may stay the identity because this direction does not use it.
    horizon.imageToCrop = {1, 0, 0, 0, 1, 0, 1, 0, -100};
    cv::Mat map;
    const Status status = KeyframeGenerationMap(IdentityCrop(), horizon, cv::Mat(), map, options);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Keyframe generation map is not finite.");
    EXPECT_TRUE(map.empty());
}

TEST(InterpolateKeyframeGenerationsTest, BlendsHalfwayWhereTheMapCoversTheKeyframeCrop) {
    const cv::Mat current = Constant(CV_32FC3, 0.2);
    const cv::Mat generation = Constant(CV_32FC3, 0.8);
    // Columns 0 to 255 of the current crop map to 256 to 511 of the keyframe crop; the rest beyond it.
    KeyframeSample sample{&generation, AffineMap(1.0, 256.0, 0.0), cv::Mat(), 0.5};
    // Exactly 511 counts; just outside or NaN does not.
    sample.map.at<cv::Vec2f>(10, 300) = cv::Vec2f(511.0f, 511.0f);
    // Floats near 511 are about 0.00003 apart, so 511.0001f really is a value above 511 and the
    // case tests the border itself.
    sample.map.at<cv::Vec2f>(11, 100) = cv::Vec2f(511.0001f, 20.0f);
    sample.map.at<cv::Vec2f>(12, 100) = cv::Vec2f(-0.0001f, 20.0f);
    sample.map.at<cv::Vec2f>(13, 100) = cv::Vec2f(20.0f, kNaN);
    // The sample holds only a pointer to the generation, so that image has to outlive the array.
    const std::array<KeyframeSample, 1> samples{sample};

    for (const bool serial : {false, true}) {
        const KeyframeExecutionOptions options{serial, false};
        cv::Mat blended, amount;
        ASSERT_TRUE(InterpolateKeyframeGenerations(samples, current, 1.0, blended, options).ok());
        ASSERT_TRUE(KeyframeGenerationAmount(samples, 1.0, amount, options).ok());
        ASSERT_EQ(blended.type(), CV_32FC3);
        ASSERT_EQ(amount.type(), CV_32FC1);
        struct Expect {
            cv::Point p;
            float value, amount;
        };
        // Points are written as x, y while at takes row, column, so the map entry set at (10, 300)
        // is checked as {300, 10}. A covered pixel gets 0.5 x 0.2 + 0.5 x 0.8 = 0.5, and an
        // uncovered one keeps the current 0.2 with amount 0.
        for (const Expect& e :
             {Expect{{0, 0}, 0.5f, 0.5f}, Expect{{255, 511}, 0.5f, 0.5f}, Expect{{256, 0}, 0.2f, 0.0f},
              Expect{{300, 10}, 0.5f, 0.5f}, Expect{{100, 11}, 0.2f, 0.0f}, Expect{{100, 12}, 0.2f, 0.0f},
              Expect{{100, 13}, 0.2f, 0.0f}}) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(blended.at<cv::Vec3f>(e.p)[k], e.value, 1e-6) << e.p;
            EXPECT_NEAR(amount.at<float>(e.p), e.amount, 1e-7) << e.p;
        }
    }
}

TEST(InterpolateKeyframeGenerationsTest, AveragesSamplesByContributionAndScalesByTheAmount) {
    // A current image of 0 adds nothing to the blend, so the results below show the keyframe share
    // alone.
    const cv::Mat current = Constant(CV_32FC1, 0.0);
    const cv::Mat low = Constant(CV_32FC1, 0.2);
    const cv::Mat high = Constant(CV_32FC1, 0.6);
    const cv::Mat identity = AffineMap(1.0, 0.0, 0.0);
    // Trust 2 counts as 1 and -1 as 0: in the left half only the first sample counts.
    cv::Mat trust = Constant(CV_32FC1, 2.0);
    trust.colRange(0, 256).setTo(-1.0);
    // Both samples have the same weight and map, so trust is the only thing that separates the two
    // halves.
    const std::array<KeyframeSample, 2> samples{KeyframeSample{&low, identity, cv::Mat(), 0.25},
                                                KeyframeSample{&high, identity, trust, 0.25}};
    cv::Mat blended, amount;
    // A sample without trust does not pass its weight on to the other one. In the left half W
    // drops to 0.25 and the blend gives 0.025, against 0.1 in the right half.
    ASSERT_TRUE(InterpolateKeyframeGenerations(samples, current, 0.5, blended, {}).ok());
    ASSERT_TRUE(KeyframeGenerationAmount(samples, 0.5, amount, {}).ok());
    // Left: average 0.2 with W 0.25; right: average 0.4 with W 0.5.
    EXPECT_NEAR(blended.at<float>(100, 10), 0.25 * 0.5 * 0.2, 1e-6);
    // The amount is W times the overall amount: 0.25 x 0.5 on the left and 0.5 x 0.5 on the right.
    EXPECT_NEAR(amount.at<float>(100, 10), 0.125, 1e-7);
    EXPECT_NEAR(blended.at<float>(100, 400), 0.5 * 0.5 * 0.4, 1e-6);
    EXPECT_NEAR(amount.at<float>(100, 400), 0.25, 1e-7);
}

TEST(InterpolateKeyframeGenerationsTest, EnforcesTheWeightLimit) {
    const cv::Mat current = Constant(CV_32FC3, 0.2);
    const cv::Mat generation = Constant(CV_32FC3, 0.8);
    const cv::Mat identity = AffineMap(1.0, 0.0, 0.0);
    struct Case {
        double first, second;
        bool ok;
    };
    // A sum above one would leave the current image a negative share, so 1.1 fails. The sum
    // 1.0000005 passes because weights that were normalised in floating point may end slightly
    // above one.
    for (const Case& c : {Case{0.6, 0.5, false}, Case{0.5, 0.5000005, true}, Case{0.5, 0.5, true}}) {
        const std::array<KeyframeSample, 2> samples{KeyframeSample{&generation, identity, cv::Mat(), c.first},
                                                    KeyframeSample{&generation, identity, cv::Mat(), c.second}};
        cv::Mat blended, amount;
        const Status blend = InterpolateKeyframeGenerations(samples, current, 1.0, blended, {});
        // Both functions get the same samples and have to agree on the limit, since the amount
        // describes the blend.
        const Status share = KeyframeGenerationAmount(samples, 1.0, amount, {});
        EXPECT_EQ(blend.ok(), c.ok) << c.first << " + " << c.second;
        EXPECT_EQ(share.ok(), c.ok) << c.first << " + " << c.second;
        if (!c.ok) {
            EXPECT_EQ(blend.message, "Keyframe weights must sum to at most one.");
            EXPECT_EQ(share.message, "Keyframe weights must sum to at most one.");
            EXPECT_TRUE(blended.empty());
            EXPECT_TRUE(amount.empty());
        }
    }
}

TEST(InterpolateKeyframeGenerationsTest, RejectsInvalidInputsAndSamples) {
    const cv::Mat current = Constant(CV_32FC3, 0.2);
    const cv::Mat generation = Constant(CV_32FC3, 0.8);
    const cv::Mat grey = Constant(CV_32FC1, 0.8);
    const cv::Mat identity = AffineMap(1.0, 0.0, 0.0);
    // At a weight of 0.2, five copies sum to 1.0 and stay within the weight limit, so the case
    // with five samples fails because of their number.
    const KeyframeSample good{&generation, identity, cv::Mat(), 0.2};

    struct InputCase {
        cv::Mat current;
        double amount;
        size_t count;
    };
    for (const InputCase& c :
         {InputCase{cv::Mat(), 1.0, 1}, InputCase{cv::Mat(256, 256, CV_32FC3), 1.0, 1},
          InputCase{cv::Mat(kSide, kSide, CV_8UC3), 1.0, 1}, InputCase{current, 1.5, 1},
          InputCase{current, std::nan(""), 1}, InputCase{current, 1.0, 0}, InputCase{current, 1.0, 5}}) {
        // The samples themselves are valid in each of these cases, so the error can only come from
        // the image, the amount or the count.
        const std::vector<KeyframeSample> samples(c.count, good);
        cv::Mat out = current.clone();
        const Status status = InterpolateKeyframeGenerations(samples, c.current, c.amount, out, {});
        EXPECT_EQ(status.message, "Invalid keyframe interpolation inputs.");
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_TRUE(out.empty());
    }

    // Each entry spoils one field of a good sample. The two entries with a bad generation have to
    // stay first, because the check on the amount below tells them apart by i < 2.
    std::vector<KeyframeSample> bad(7, good);
    bad[0].generation = nullptr;
    // One channel is valid in itself, but it does not match the three channels of the current
    // image.
    bad[1].generation = &grey;
    bad[2].map = Constant(CV_32FC1, 0.0);
    bad[3].weight = -0.1;
    bad[4].weight = std::numeric_limits<double>::infinity();
    bad[5].trust = cv::Mat(64, 64, CV_32FC1, cv::Scalar::all(1));
    bad[6].trust = Constant(CV_32FC2, 1.0);
    for (size_t i = 0; i < bad.size(); ++i) {
        const std::array<KeyframeSample, 1> samples{bad[i]};
        cv::Mat out, amount;
        const Status status = InterpolateKeyframeGenerations(samples, current, 1.0, out, {});
        EXPECT_EQ(status.message, "Invalid keyframe sample.") << i;
        // The amount does not look at the generation.
        const Status share = KeyframeGenerationAmount(samples, 1.0, amount, {});
        EXPECT_EQ(share.ok(), i < 2) << i;
        if (i >= 2) {
            EXPECT_EQ(share.message, "Invalid keyframe sample.") << i;
        }
    }
    const std::array<KeyframeSample, 1> one{good};
    cv::Mat amount;
    // The amount function names its own inputs in the message. It rejects a negative overall
    // amount and an empty list of samples.
    EXPECT_EQ(KeyframeGenerationAmount(one, -0.5, amount, {}).message, "Invalid keyframe amount inputs.");
    EXPECT_EQ(KeyframeGenerationAmount(std::span<const KeyframeSample>(), 0.5, amount, {}).message,
              "Invalid keyframe amount inputs.");
}

TEST(InterpolateKeyframeGenerationsTest, NonFiniteCurrentImageFailsAsInternal) {
    cv::Mat current = Constant(CV_32FC1, 0.2);
    // The values of the current image are not among the argument checks. A single NaN is reported
    // as an Internal error about the result, and the whole output is dropped, not just that pixel.
    current.at<float>(5, 5) = kNaN;
    const cv::Mat generation = Constant(CV_32FC1, 0.8);
    const std::array<KeyframeSample, 1> samples{KeyframeSample{&generation, AffineMap(1, 0, 0), cv::Mat(), 0.5}};
    cv::Mat out;
    const Status status = InterpolateKeyframeGenerations(samples, current, 1.0, out, {});
    EXPECT_EQ(status.code, StatusCode::Internal);
    EXPECT_EQ(status.message, "Keyframe interpolation is not finite.");
    EXPECT_TRUE(out.empty());
}

TEST(InterpolateKeyframeDisplacementTest, CarriesDisplacementsThroughTheInverseJacobian) {
    cv::Mat field = Constant(CV_32FC2, 0.0);
    field.setTo(cv::Scalar(4.0, -2.0));
    cv::Mat other = Constant(CV_32FC2, 0.0);
    other.setTo(cv::Scalar(0.0, 6.0));
    struct Case {
        cv::Mat map;
        // The displacement is a mean over the samples that count and is not scaled by the amount,
        // which comes back as a separate image.
        double wx, wy, amount;  // expected displacement at the probe and its amount
    };
    // For the identity, x is 0.3 x 4 / 0.4 = 3 and y is (-0.6 + 0.6) / 0.4 = 0. With J = I / 2 the
    // inverse is 2 I, which turns 3 into 6. The constant map has a determinant of 0, so both its
    // displacement and its amount must be 0 and the call still succeeds.
    const std::vector<Case> cases = {
        // Identity: the weighted mean (0.3 x (4, -2) + 0.1 x (0, 6)) / 0.4.
        {AffineMap(1.0, 0.0, 0.0), 3.0, 0.0, 0.4},
        // The keyframe crop at half the current scale: J = I / 2, so displacements double.
        {AffineMap(0.5, 0.0, 0.0), 6.0, 0.0, 0.4},
        // A constant map has no inverse and contributes nothing.
        {AffineMap(0.0, 100.0, 100.0), 0.0, 0.0, 0.0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::array<KeyframeDisplacementSample, 2> samples{
            KeyframeDisplacementSample{&field, cases[i].map, cv::Mat(), 0.3},
            KeyframeDisplacementSample{&other, cases[i].map, cv::Mat(), 0.1}};
        cv::Mat displacement, amount;
        ASSERT_TRUE(InterpolateKeyframeDisplacement(samples, 1.0, displacement, amount, {}).ok()) << i;
        // The first and last points are corners, where a pixel has map neighbours on one side
        // only, so the derivatives of the map have to hold there as well.
        for (const cv::Point p : {cv::Point(0, 0), cv::Point(200, 300), cv::Point(511, 511)}) {
            EXPECT_NEAR(displacement.at<cv::Vec2f>(p)[0], cases[i].wx, 1e-5) << i << p;
            EXPECT_NEAR(displacement.at<cv::Vec2f>(p)[1], cases[i].wy, 1e-5) << i << p;
            EXPECT_NEAR(amount.at<float>(p), cases[i].amount, 1e-6) << i << p;
        }
    }
}

TEST(InterpolateKeyframeDisplacementTest, RejectsInvalidSamples) {
    const cv::Mat field = Constant(CV_32FC2, 1.0);
    cv::Mat nanField = field.clone();
    nanField.at<cv::Vec2f>(0, 0)[0] = kNaN;
    const cv::Mat flat = Constant(CV_32FC1, 1.0);
    const KeyframeDisplacementSample good{&field, AffineMap(1, 0, 0), cv::Mat(), 0.5};
    // Each copy gets one fault: no field, a NaN in the field, a field with one channel, no map, or
    // a negative weight.
    std::vector<KeyframeDisplacementSample> bad(5, good);
    bad[0].displacement = nullptr;
    bad[1].displacement = &nanField;
    bad[2].displacement = &flat;
    bad[3].map = cv::Mat();
    bad[4].weight = -1.0;
    for (size_t i = 0; i < bad.size(); ++i) {
        const std::array<KeyframeDisplacementSample, 1> samples{bad[i]};
        cv::Mat displacement, amount;
        const Status status = InterpolateKeyframeDisplacement(samples, 1.0, displacement, amount, {});
        EXPECT_EQ(status.message, "Invalid keyframe displacement sample.") << i;
        // Both outputs are cleared together, so a caller cannot end up with a displacement that
        // lacks its amount.
        EXPECT_TRUE(displacement.empty() && amount.empty()) << i;
    }
    const std::array<KeyframeDisplacementSample, 1> one{good};
    cv::Mat displacement, amount;
    EXPECT_EQ(InterpolateKeyframeDisplacement(one, 2.0, displacement, amount, {}).message,
              "Invalid keyframe displacement inputs.");
    // Each weight is valid alone, but 0.5 + 0.6 = 1.1 breaks the limit that image blends have too.
    const std::array<KeyframeDisplacementSample, 2> heavy{good, KeyframeDisplacementSample{&field, good.map, {}, 0.6}};
    EXPECT_EQ(InterpolateKeyframeDisplacement(heavy, 1.0, displacement, amount, {}).message,
              "Keyframe weights must sum to at most one.");
}

TEST(InterpolateKeyframeEditFlowTest, BlendsBothFlowsAndChecksThemFirst) {
    cv::Mat forward = Constant(CV_32FC2, 0.0);
    forward.setTo(cv::Scalar(1.0, 2.0));
    cv::Mat backward = Constant(CV_32FC2, 0.0);
    backward.setTo(cv::Scalar(-1.0, -2.0));
    // The keyframe crop has half the current scale, so the inverse Jacobian doubles the flows: (1,
    // 2) becomes (2, 4) and (-1, -2) becomes (-2, -4).
    const cv::Mat map = AffineMap(0.5, 0.0, 0.0);
    const std::array<KeyframeEditFlowSample, 1> samples{KeyframeEditFlowSample{&forward, &backward, map, {}, 0.8}};
    cv::Mat f, b, amount;
    ASSERT_TRUE(InterpolateKeyframeEditFlow(samples, 0.5, f, b, amount).ok());
    EXPECT_NEAR(f.at<cv::Vec2f>(40, 40)[0], 2.0, 1e-5);
    EXPECT_NEAR(f.at<cv::Vec2f>(40, 40)[1], 4.0, 1e-5);
    EXPECT_NEAR(b.at<cv::Vec2f>(40, 40)[0], -2.0, 1e-5);
    EXPECT_NEAR(b.at<cv::Vec2f>(40, 40)[1], -4.0, 1e-5);
    // One amount serves both flows because they share map, trust and weight: 0.8 x 0.5 = 0.4. The
    // flows themselves are not reduced by it.
    EXPECT_NEAR(amount.at<float>(40, 40), 0.4, 1e-6);

    // A valid first sample does not make up for the missing backward flow of the second. The
    // outputs still hold the results of the successful call, so the checks below show that they
    // are cleared.
    const std::array<KeyframeEditFlowSample, 2> missing{samples[0],
                                                        KeyframeEditFlowSample{&forward, nullptr, map, {}, 0.1}};
    const Status status = InterpolateKeyframeEditFlow(missing, 0.5, f, b, amount);
    EXPECT_EQ(status.message, "Invalid keyframe edit flow sample.");
    EXPECT_TRUE(f.empty() && b.empty() && amount.empty());
    EXPECT_EQ(InterpolateKeyframeEditFlow(samples, -0.1, f, b, amount).message, "Invalid keyframe edit flow inputs.");
    // A failure of the backward blend leaves all outputs empty.
    const cv::Mat wrong = Constant(CV_32FC1, 0.0);
    // The forward flow is valid here, so the failure comes from the backward one, which has one
    // channel instead of two. The message is the one the displacement function gives.
    const std::array<KeyframeEditFlowSample, 1> badBackward{KeyframeEditFlowSample{&forward, &wrong, map, {}, 0.5}};
    EXPECT_EQ(InterpolateKeyframeEditFlow(badBackward, 0.5, f, b, amount).message,
              "Invalid keyframe displacement sample.");
    EXPECT_TRUE(f.empty() && b.empty() && amount.empty());
}

TEST(ApplyKeyframeRegionTest, RestrictsTheBlendToTheRegionAtThePlaneResolution) {
    cv::Mat region = Constant(CV_32FC1, 0.0);
    region.colRange(0, 256).setTo(1.00009);  // within tolerance, read as 1
    // Columns 256 to 263 are exactly one cell when 512 columns shrink to 64, so the value 0.5
    // reaches column 32 of the small plane unmixed.
    region.colRange(256, 264).setTo(0.5);

    const cv::Mat own(64, 64, CV_32FC1, cv::Scalar::all(0.0));
    const cv::Mat keyframed(64, 64, CV_32FC1, cv::Scalar::all(1.0));
    cv::Mat out;
    // With 0 as own and 1 as keyframed plane, the output is the region weight itself at 64 x 64.
    ASSERT_TRUE(ApplyKeyframeRegion(own, keyframed, region, out).ok());
    ASSERT_EQ(out.size(), cv::Size(64, 64));
    EXPECT_FLOAT_EQ(out.at<float>(10, 0), 1.0f);
    // Column 31 gathers region columns 248 to 255. A result of 1 to float precision needs the
    // 1.00009 to be clamped, as it would show up here otherwise.
    EXPECT_FLOAT_EQ(out.at<float>(10, 31), 1.0f);
    EXPECT_FLOAT_EQ(out.at<float>(10, 32), 0.5f);  // one 8-pixel cell of 0.5
    EXPECT_FLOAT_EQ(out.at<float>(10, 33), 0.0f);

    const cv::Mat ownRgb = Constant(CV_32FC3, 0.2);
    const cv::Mat keyRgb = Constant(CV_32FC3, 0.6);
    ASSERT_TRUE(ApplyKeyframeRegion(ownRgb, keyRgb, region, out).ok());
    // At full size the region is used pixel by pixel: weight 1 gives 0.6, weight 0.5 gives 0.2 +
    // 0.5 x 0.4 = 0.4, and weight 0 keeps 0.2. Each line reads another channel, so all three are
    // covered.
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 100)[2], 0.6f, 1e-6);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 260)[1], 0.4f, 1e-6);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 300)[0], 0.2f, 1e-6);
}

TEST(ApplyKeyframeRegionTest, RejectsInvalidPlanesAndRegions) {
    const cv::Mat own = Constant(CV_32FC1, 0.0);
    cv::Mat overshoot = Constant(CV_32FC1, 0.0);
    // One pixel at 1.0002 is beyond the tolerance that lets 1.00009 pass in the test above.
    overshoot.at<float>(0, 0) = 1.0002f;
    cv::Mat nanRegion = Constant(CV_32FC1, 0.0);
    nanRegion.at<float>(0, 0) = kNaN;
    struct Case {
        cv::Mat own, keyframed, region;
    };
    // The first three cases spoil the region and the others the planes, which must not be empty,
    // must share one type and must be square. A plane larger than the region is refused, so the
    // region is only ever reduced in size, not enlarged.
    const std::vector<Case> cases = {
        {own, own, overshoot},
        {own, own, nanRegion},
        {own, own, cv::Mat(64, 64, CV_32FC1, cv::Scalar::all(0))},
        {cv::Mat(64, 32, CV_32FC1, cv::Scalar::all(0)), cv::Mat(64, 32, CV_32FC1, cv::Scalar::all(0)), own},
        {cv::Mat(1024, 1024, CV_32FC1, cv::Scalar::all(0)), cv::Mat(1024, 1024, CV_32FC1, cv::Scalar::all(0)), own},
        {own, Constant(CV_32FC3, 0.0), own},
        {cv::Mat(), cv::Mat(), own},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The output starts as a valid plane, so finding it empty shows that a rejected call
        // leaves no old result behind.
        cv::Mat out = own.clone();
        const Status status = ApplyKeyframeRegion(cases[i].own, cases[i].keyframed, cases[i].region, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << i;
        EXPECT_EQ(status.message, "Invalid keyframe region inputs.") << i;
        EXPECT_TRUE(out.empty()) << i;
    }
}

}  // namespace
}  // namespace velmora
