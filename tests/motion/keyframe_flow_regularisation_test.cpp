/*
 * Checks RegularizeKeyframeFlow, which fits a motion model to a 512 x 512 flow and returns a
 * regularised flow, a reuse weight image and diagnostics. The helpers build flows from known
 * coefficients, so the expected slopes, translations and depth terms can be worked out by hand.
 * Confidence and region images decide how much a sample counts in the fit, and an optional depth
 * adds one more term to the model. Other cases pin what a failed call leaves behind, the equality
 * of serial and parallel runs, and where the scratch memory size is reported.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/RenderScratchPeaks.h"
#include "motion/KeyframeFlowRegularisation.h"
#include "motion/KeyframeImageLoopsInternal.h"

namespace velmora {
namespace {

constexpr int kSide = 512;

// Maps pixel 0 to -1 and pixel 511 to 1, with 0 at the crop centre 255.5. One pixel is therefore 2
// / 511 of a unit, which is why the tests multiply a coefficient by 2 / 511 to get a slope per
// pixel.
double Normalised(int pixel) { return (pixel - 255.5) * 2.0 / 511.0; }

// flow = (a0 x + a1 y + a2 + a3 d, b0 x + b1 y + b2 + b3 d) in normalised coordinates.
cv::Mat ModelFlow(const std::array<double, 4>& a, const std::array<double, 4>& b, const cv::Mat& depth = cv::Mat()) {
    // An empty depth makes the depth term zero, so a[3] and b[3] then have no effect. A depth that
    // is given must be CV_32FC1 and cover kSide x kSide, since it is read at every pixel.
    cv::Mat flow(kSide, kSide, CV_32FC2);
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            const double d = depth.empty() ? 0.0 : depth.at<float>(r, c);
            const double x = Normalised(c), y = Normalised(r);
            // Computed in double and rounded to float once, so the flow differs from the exact
            // model by float rounding, which the tolerances of the tests have to allow for.
            flow.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(a[0] * x + a[1] * y + a[2] + a[3] * d),
                                                 static_cast<float>(b[0] * x + b[1] * y + b[2] + b[3] * d));
        }
    }
    return flow;
}

// Each call allocates its own image, so a test may edit the result without changing another one.
cv::Mat Ones() { return cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar::all(1.0)); }

// Confidence 1 on the first `count` grid samples (even rows and columns, row by row), 0 elsewhere.
cv::Mat GridConfidence(int count) {
    cv::Mat confidence(kSide, kSide, CV_32FC1, cv::Scalar::all(0.0));
    // Sample 300 falls in grid row 1 and grid column 44, which is pixel row 2, column 88. The
    // count must not exceed 65536: the last sample sits at (510, 510) and one more would write to
    // row 512.
    for (int i = 0; i < count; ++i) confidence.at<float>(2 * (i / 256), 2 * (i % 256)) = 1.0f;
    return confidence;
}

cv::Mat DepthPattern() {
    cv::Mat depth(kSide, kSide, CV_32FC1);
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            // The values stay within 0.2 of zero and curve along both axes, so no affine term can
            // stand in for the depth and the fit can tell them apart.
            depth.at<float>(r, c) = static_cast<float>(0.2 * std::sin(c / 37.0) * std::cos(r / 53.0));
        }
    }
    return depth;
}

// The largest absolute difference over all pixels and channels, so a single wrong element is
// enough to fail a test.
double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(RegularizeKeyframeFlowTest, ReproducesAffineMotionAndReportsItsModel) {
    struct Case {
        std::array<double, 4> a, b;
        bool fullResolution;
    };
    // The first case is a pure shift. The other two share one affine motion and differ only in
    // fullResolution, so both settings have to meet the same tolerances.
    for (const Case& c :
         {Case{{0, 0, 3, 0}, {0, 0, -2, 0}, false}, Case{{2.555, -1.022, 1.5, 0}, {0.511, 3.066, -0.5, 0}, false},
          Case{{2.555, -1.022, 1.5, 0}, {0.511, 3.066, -0.5, 0}, true}}) {
        const cv::Mat flow = ModelFlow(c.a, c.b);
        const KeyframeExecutionOptions options{false, c.fullResolution};
        cv::Mat regularized, reuse;
        KeyframeMotionDiagnostics d;
        ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, &d, options, nullptr).ok());
        EXPECT_LT(MaxDifference(regularized, flow), 1e-4);
        // The coefficients are per normalised unit but the diagnostics are per pixel: 2.555 x 2 /
        // 511 gives 0.01.
        EXPECT_NEAR(d.slopeXX, c.a[0] * 2 / 511, 1e-9);
        EXPECT_NEAR(d.slopeXY, c.a[1] * 2 / 511, 1e-9);
        EXPECT_NEAR(d.slopeYX, c.b[0] * 2 / 511, 1e-9);
        EXPECT_NEAR(d.slopeYY, c.b[1] * 2 / 511, 1e-9);
        // Normalised coordinates are 0 at the crop centre, so the constant coefficient is the
        // displacement there and needs no scaling.
        EXPECT_NEAR(d.translationX, c.a[2], 1e-6);
        EXPECT_NEAR(d.translationY, c.b[2], 1e-6);
        // With confidence 1 the weight is the number of samples on even rows and columns, 256 x
        // 256 = 65536, and it stays the same at full resolution.
        EXPECT_DOUBLE_EQ(d.fitWeight, 65536.0);
        EXPECT_DOUBLE_EQ(d.fitAmount, 1.0);
        EXPECT_NEAR(d.modelResidualRms, 0.0, 1e-5);
        EXPECT_NEAR(d.localResidualRms, 0.0, 1e-5);
        EXPECT_DOUBLE_EQ(d.regionSupport, 1.0);
        EXPECT_EQ(d.depthConfidence, 0.0);
        EXPECT_NEAR(cv::norm(reuse, Ones(), cv::NORM_INF), 0.0, 1e-6);
    }
}

TEST(RegularizeKeyframeFlowTest, FitAmountFollowsTheTrustedSampleWeight) {
    // An exactly affine flow leaves no residual that could lower a sample's weight, so the two
    // cases differ by their sample count alone.
    const cv::Mat flow = ModelFlow({1.0, 0.5, 2.0, 0}, {-0.5, 1.0, -1.0, 0});
    struct Case {
        int samples;
        double fitAmount;
    };
    // 6000 samples of weight 1 earn the full fit amount and 4000 earn half. With 1999 there is no
    // fit at all, as the next test shows.
    for (const Case& c : {Case{6000, 1.0}, Case{4000, 0.5}}) {
        cv::Mat regularized, reuse;
        KeyframeMotionDiagnostics d;
        ASSERT_TRUE(
            RegularizeKeyframeFlow(flow, GridConfidence(c.samples), cv::Mat(), regularized, reuse, &d, {}, nullptr)
                .ok());
        EXPECT_DOUBLE_EQ(d.fitWeight, c.samples);
        EXPECT_DOUBLE_EQ(d.fitAmount, c.fitAmount);
        // The reuse weight never exceeds the fit amount.
        double high = 0.0;
        cv::minMaxLoc(reuse, nullptr, &high);
        EXPECT_LE(high, c.fitAmount + 1e-6);
    }
}

TEST(RegularizeKeyframeFlowTest, FailsWithTooLittleTrustedMotion) {
    const cv::Mat flow = ModelFlow({1, 0, 0, 0}, {0, 1, 0, 0});
    const cv::Mat zeros(kSide, kSide, CV_32FC1, cv::Scalar::all(0.0));
    struct Case {
        // Either image can take the weight away: the third case has full confidence but a region
        // of zeros, and it fails like the first.
        cv::Mat confidence, region;
    };
    for (const Case& c : {Case{zeros, cv::Mat()}, Case{GridConfidence(1999), cv::Mat()}, Case{Ones(), zeros}}) {
        // The outputs start filled, so finding them empty afterwards proves that the failing call
        // cleared them.
        cv::Mat regularized = Ones(), reuse = Ones();
        KeyframeMotionDiagnostics d;
        // A weight no fit can produce. If it survives, the failed call left this field alone, so a
        // caller must not read the diagnostics without checking the status.
        d.fitWeight = -7.0;
        bool reported = false;
        const Status status = RegularizeKeyframeFlow(flow, c.confidence, c.region, regularized, reuse, &d, {}, nullptr,
                                                     [&](uint64_t) { reported = true; });
        // The inputs are well formed and merely hold too little to fit, hence OptionalUnavailable
        // and not InvalidArgument.
        EXPECT_EQ(status.code, StatusCode::OptionalUnavailable);
        EXPECT_EQ(status.message, "Too little trusted face motion for a keyframe fit.");
        EXPECT_TRUE(regularized.empty() && reuse.empty());
        EXPECT_EQ(d.fitWeight, -7.0);
        EXPECT_FALSE(reported);
    }
}

TEST(RegularizeKeyframeFlowTest, RidgeKeepsADepthCollinearWithXSolvable) {
    // A depth equal to x would make the depth column of the normal equations a copy of the x column;
    // the ridge on the depth coefficient keeps the system regular and the slope on x.
    const cv::Mat flow = ModelFlow({1, 0, 0, 0}, {0, 1, 0, 0});
    FaceDepth depth;
    depth.depth = cv::Mat(kSide, kSide, CV_32FC1);
    // Gives every pixel of a column the x coordinate that ModelFlow uses for it, so the two model
    // columns match.
    for (int c = 0; c < kSide; ++c) depth.depth.col(c).setTo(Normalised(c));
    depth.confidence = 1.0;
    cv::Mat regularized, reuse;
    KeyframeMotionDiagnostics d;
    ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, &d, {}, &depth).ok());
    // The depth holds the same values as x, so the data fix only the sum of the two coefficients.
    // The depth slope is per unit of depth, and 2 / 511 converts it to pixels. The sum has to be 2
    // / 511 however the fit divides it between them.
    EXPECT_NEAR(d.slopeXX + d.depthSlopeX * 2 / 511, 2.0 / 511, 1e-6);
    EXPECT_LT(MaxDifference(regularized, flow), 1e-3);
}

TEST(RegularizeKeyframeFlowTest, UsesTheDepthTermWithARidgeByConfidence) {
    const cv::Mat depthMap = DepthPattern();
    // The depth stays within 0.2, so the coefficients 5 and -3 move a pixel by at most 1 and 0.6
    // pixels.
    const cv::Mat flow = ModelFlow({1.0, 0, 0.5, 5.0}, {0, -1.0, 0.25, -3.0}, depthMap);
    struct Case {
        // lambda is the expected penalty per unit of fit weight.
        double confidence, lambda;
    };
    // Less confidence means a stronger ridge. At a fit weight of 65536 the penalty is about 0.066
    // for confidence 1 and about 655 for confidence 0.5.
    for (const Case& c : {Case{1.0, 1e-6}, Case{0.5, 0.01}}) {
        FaceDepth depth;
        depth.depth = depthMap;
        depth.confidence = c.confidence;
        cv::Mat regularized, reuse;
        KeyframeMotionDiagnostics d;
        ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, &d, {}, &depth).ok());
        EXPECT_DOUBLE_EQ(d.depthConfidence, c.confidence);
        EXPECT_NEAR(d.depthPenalty, c.lambda * d.fitWeight, 1e-9 * d.fitWeight);
        // The ridge at full confidence is weak enough for the true coefficients to come back
        // almost unchanged.
        if (c.confidence == 1.0) {
            EXPECT_NEAR(d.depthSlopeX, 5.0, 1e-3);
            EXPECT_NEAR(d.depthSlopeY, -3.0, 1e-3);
            EXPECT_LT(MaxDifference(regularized, flow), 1e-3);
        } else {
            // The ridge pulls the depth slopes towards 0.
            EXPECT_GT(d.depthSlopeX, 0.0);
            EXPECT_LT(d.depthSlopeX, 5.0);
        }
    }

    // Without usable depth the term is left out silently.
    const cv::Mat affine = ModelFlow({1.0, 0, 0.5, 0}, {0, -1.0, 0.25, 0});
    FaceDepth none;
    FaceDepth zeroConfidence;
    zeroConfidence.depth = depthMap;
    FaceDepth emptyMap;
    emptyMap.confidence = 0.8;
    // A null pointer, a default FaceDepth, a map without confidence and a confidence without a map
    // all have to act like no depth, with a successful fit and zero depth diagnostics.
    for (const FaceDepth* depth : std::vector<const FaceDepth*>{nullptr, &none, &zeroConfidence, &emptyMap}) {
        cv::Mat regularized, reuse;
        KeyframeMotionDiagnostics d;
        ASSERT_TRUE(RegularizeKeyframeFlow(affine, Ones(), cv::Mat(), regularized, reuse, &d, {}, depth).ok());
        EXPECT_EQ(d.depthConfidence, 0.0);
        EXPECT_EQ(d.depthPenalty, 0.0);
        EXPECT_EQ(d.depthSlopeX, 0.0);
    }

    // A depth that claims a confidence but cannot be used is an error, unlike an absent one. The
    // three cases are a confidence above 1, a map of the wrong size and a map with a NaN.
    FaceDepth tooConfident;
    tooConfident.depth = depthMap;
    tooConfident.confidence = 1.5;
    FaceDepth smallMap;
    smallMap.depth = cv::Mat(64, 64, CV_32FC1, cv::Scalar::all(0));
    smallMap.confidence = 0.5;
    FaceDepth nanMap;
    nanMap.depth = depthMap.clone();
    // Row 9, column 9 is not on the even grid that feeds the fit, so the check has to look at more
    // than the fitted samples.
    nanMap.depth.at<float>(9, 9) = std::numeric_limits<float>::quiet_NaN();
    nanMap.confidence = 0.5;
    for (const FaceDepth* depth : std::vector<const FaceDepth*>{&tooConfident, &smallMap, &nanMap}) {
        cv::Mat regularized, reuse;
        const Status status = RegularizeKeyframeFlow(affine, Ones(), cv::Mat(), regularized, reuse, nullptr, {}, depth);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "Invalid keyframe motion depth.");
    }
}

TEST(RegularizeKeyframeFlowTest, BoundsTheLocalCorrection) {
    cv::Mat flow = ModelFlow({0.5, 0, 1.0, 0}, {0, 0.5, -1.0, 0});
    // A 60-pixel patch that moves 10 pixels further than the face.
    flow(cv::Rect(200, 200, 60, 60)) += cv::Scalar(10.0, 0.0);
    // The patch covers 30 x 30 of the 256 x 256 even samples, about 1.4 percent, so a plain least
    // squares fit would be pulled towards it only slightly but measurably.
    for (const bool fullResolution : {false, true}) {
        cv::Mat regularized, reuse;
        KeyframeMotionDiagnostics d;
        ASSERT_TRUE(
            RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, &d, {false, fullResolution}, nullptr)
                .ok());
        // The robust fit ignores the patch.
        EXPECT_NEAR(d.translationX, 1.0, 0.05);
        // The correction is measured against the fitted model, rebuilt from its diagnostics.
        cv::Mat fitted(kSide, kSide, CV_32FC2);
        // The slopes are per pixel and count from 255.5, because the translation is the
        // displacement at the centre. Counting from pixel 0 would shift the whole model.
        for (int r = 0; r < kSide; ++r) {
            for (int c = 0; c < kSide; ++c) {
                fitted.at<cv::Vec2f>(r, c) =
                    cv::Vec2f(static_cast<float>(d.slopeXX * (c - 255.5) + d.slopeXY * (r - 255.5) + d.translationX),
                              static_cast<float>(d.slopeYX * (c - 255.5) + d.slopeYY * (r - 255.5) + d.translationY));
            }
        }
        cv::Mat correction = regularized - fitted;
        std::vector<cv::Mat> parts;
        cv::split(correction, parts);
        cv::Mat length;
        cv::magnitude(parts[0], parts[1], length);
        double high = 0.0;
        cv::minMaxLoc(length, nullptr, &high);
        // The patch departs from the model by about 10 pixels, yet the correction may not be
        // longer than 4. The extra 1e-4 covers float rounding.
        EXPECT_LE(high, 4.0 + 1e-4);
        // Pixel (230, 230) is in the middle of the patch, where the correction should come close
        // to its limit. Pixel (30, 30) is 170 pixels away from the patch on both axes, so the
        // model alone should hold there.
        EXPECT_GT(length.at<float>(230, 230), 3.0f);
        EXPECT_LT(length.at<float>(30, 30), 0.05f);
        // Ten pixels of error on 900 of 65536 samples give an unweighted RMS of about 1.17. A
        // correction of at most 4 leaves about 6 of the 10 pixels, so the local residual cannot
        // vanish either.
        EXPECT_GT(d.modelResidualRms, 0.5);
        EXPECT_GT(d.localResidualRms, 0.1);
    }
}

TEST(RegularizeKeyframeFlowTest, RejectsInvalidInputsAndAcceptsTheUnitTolerance) {
    const cv::Mat flow = ModelFlow({1, 0, 0, 0}, {0, 1, 0, 0});
    cv::Mat nanFlow = flow.clone();
    nanFlow.at<cv::Vec2f>(1, 1)[0] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat over = Ones();
    // 0.0002 beyond either end of the range is rejected, while 0.00005 above 1 is accepted further
    // down, so the tolerance lies between the two.
    over.at<float>(4, 4) = 1.0002f;
    cv::Mat under = Ones();
    under.at<float>(4, 4) = -0.0002f;
    struct Case {
        cv::Mat flow, confidence, region;
    };
    // An empty region is valid and means that there is none, but the flow must be present. The
    // image with the overshoot appears both as confidence and as region because the range rule
    // holds for both.
    const std::vector<Case> cases = {
        {cv::Mat(), Ones(), cv::Mat()}, {cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar::all(0)), Ones(), cv::Mat()},
        {nanFlow, Ones(), cv::Mat()},   {flow, over, cv::Mat()},
        {flow, under, cv::Mat()},       {flow, cv::Mat(256, 256, CV_32FC1, cv::Scalar::all(1)), cv::Mat()},
        {flow, Ones(), over},           {flow, Ones(), cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar::all(1))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        cv::Mat regularized = Ones(), reuse = Ones();
        const Status status = RegularizeKeyframeFlow(cases[i].flow, cases[i].confidence, cases[i].region, regularized,
                                                     reuse, nullptr, {}, nullptr);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << i;
        EXPECT_EQ(status.message, "Invalid keyframe motion inputs.") << i;
        EXPECT_TRUE(regularized.empty() && reuse.empty()) << i;
    }

    // Within the tolerance the confidence reads as 1.
    cv::Mat nearOne = Ones();
    nearOne.setTo(1.00005);
    cv::Mat a, reuseA, b, reuseB;
    ASSERT_TRUE(RegularizeKeyframeFlow(flow, nearOne, nearOne, a, reuseA, nullptr, {}, nullptr).ok());
    ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), b, reuseB, nullptr, {}, nullptr).ok());
    // Exact equality shows that values within the tolerance are clamped before use, since a weight
    // of 1.00005 that was merely let through could alter the sums. It also shows that a region of
    // ones acts like an empty one.
    EXPECT_EQ(MaxDifference(a, b), 0.0);
    EXPECT_EQ(MaxDifference(reuseA, reuseB), 0.0);
}

TEST(RegularizeKeyframeFlowTest, RegionWeightsTheFitButNotTheReuseWeight) {
    cv::Mat flow = ModelFlow({1.0, 0, 2.0, 0}, {0, 1.0, 0, 0});
    // Outside the region the flow is wild; inside it follows the model.
    cv::Mat region(kSide, kSide, CV_32FC1, cv::Scalar::all(0.0));
    region(cv::Rect(128, 128, 256, 256)).setTo(1.0);
    cv::Mat outside;
    cv::compare(region, 0.5, outside, cv::CMP_LT);
    // These pixels are three quarters of the crop, so they would dominate the fit if the region
    // did not remove them.
    flow.setTo(cv::Scalar(-30.0, 25.0), outside);
    cv::Mat regularized, reuse;
    KeyframeMotionDiagnostics d;
    ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), region, regularized, reuse, &d, {}, nullptr).ok());
    EXPECT_NEAR(d.translationX, 2.0, 1e-4);
    EXPECT_NEAR(d.slopeXX, 2.0 / 511, 1e-7);
    // Columns 128 to 383 hold 128 even ones, and the rows likewise.
    EXPECT_DOUBLE_EQ(d.fitWeight, 128.0 * 128.0);
    EXPECT_NEAR(d.regionSupport, 1.0, 1e-3);
    EXPECT_NEAR(reuse.at<float>(5, 5), 1.0f, 1e-6);  // confidence is 1 everywhere
}

TEST(RegularizeKeyframeFlowTest, SerialAndParallelAgreeAndTheScratchIsReported) {
    cv::Mat flow = ModelFlow({0.7, 0.2, 1.0, 0}, {-0.1, 0.9, -1.5, 0});
    // randn overwrites every element, so the model has to be added after the noise and not before.
    cv::randn(flow, cv::Scalar(0.0, 0.0), cv::Scalar(0.7, 0.7));
    flow += ModelFlow({0.7, 0.2, 1.0, 0}, {-0.1, 0.9, -1.5, 0});
    cv::Mat confidence(kSide, kSide, CV_32FC1);
    cv::randu(confidence, 0.0, 1.0);
    for (const bool fullResolution : {false, true}) {
        cv::Mat parallelFlow, parallelReuse, serialFlow, serialReuse;
        std::vector<uint64_t> reports;
        const KeyframeScratchPeakReport report = [&](uint64_t bytes) { reports.push_back(bytes); };
        ASSERT_TRUE(RegularizeKeyframeFlow(flow, confidence, cv::Mat(), parallelFlow, parallelReuse, nullptr,
                                           {false, fullResolution}, nullptr, report)
                        .ok());
        ASSERT_TRUE(RegularizeKeyframeFlow(flow, confidence, cv::Mat(), serialFlow, serialReuse, nullptr,
                                           {true, fullResolution}, nullptr, report)
                        .ok());
        // The difference must be exactly 0. Float addition depends on its order, so a sum whose
        // grouping changed with the threads could fail here on this noisy data.
        EXPECT_EQ(MaxDifference(parallelFlow, serialFlow), 0.0);
        EXPECT_EQ(MaxDifference(parallelReuse, serialReuse), 0.0);
        // Eleven 512 x 512 images: seven of two channels and four of one, 4 bytes each.
        ASSERT_EQ(reports.size(), 2u);
        // One channel takes 1048576 bytes, and 18 channels make 18874368. Each successful call
        // reports once, with the same size for serial and parallel runs and at both resolutions.
        EXPECT_EQ(reports[0], 512u * 512u * 4u * (7u * 2u + 4u));
        EXPECT_EQ(reports[1], reports[0]);
    }
}

TEST(RegularizeKeyframeFlowTest, WithoutAReportRaisesTheThreadsStabilizerPeak) {
    // Eleven 512 x 512 images of 4-byte floats: seven of two channels and four of one.
    constexpr uint64_t kScratch = 512u * 512u * 4u * (7u * 2u + 4u);
    const cv::Mat flow = ModelFlow({0.7, 0.2, 1.0, 0}, {-0.1, 0.9, -1.5, 0});
    struct Case {
        const char* name;
        uint64_t before;  // slot 2 when the call starts
        uint64_t after;   // slot 2 expected after the call
    };
    const Case cases[] = {
        {"raised from zero", 0u, kScratch},
        {"a larger peak is kept", kScratch + 1u, kScratch + 1u},
    };
    for (const Case& c : cases) {
        // This is a reference to the calling thread's own record, so the assignment below sets the
        // state that the call will find. The values 7 and 9 mark the slots it must not touch.
        detail::RenderScratchPeaks& peaks = detail::RenderScratchThreadPeaks();
        peaks = {7u, 9u, c.before};
        cv::Mat regularized, reuse;
        ASSERT_TRUE(RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, nullptr, {}, nullptr).ok());
        // The slot keeps a maximum: kScratch replaces 0, but a stored kScratch + 1 is neither
        // overwritten nor added to.
        EXPECT_EQ(peaks[2], c.after) << c.name;
        EXPECT_EQ(peaks[0], 7u) << c.name;
        EXPECT_EQ(peaks[1], 9u) << c.name;
    }
    // With a report the report receives the bytes and the thread's slot stays as it was.
    detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
    uint64_t reported = 0;
    cv::Mat regularized, reuse;
    ASSERT_TRUE(
        RegularizeKeyframeFlow(flow, Ones(), cv::Mat(), regularized, reuse, nullptr, {}, nullptr, [&](uint64_t bytes) {
            reported = bytes;
        }).ok());
    EXPECT_EQ(reported, kScratch);
    EXPECT_EQ(detail::RenderScratchThreadPeaks()[2], 0u);
    // Puts the record back to zero, because it outlives this test and later code on the same
    // thread would otherwise start from its peaks.
    detail::RenderScratchThreadPeaks() = {0u, 0u, 0u};
}

}  // namespace
}  // namespace velmora
