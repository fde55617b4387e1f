/*
 * Checks KeyframeFootageTrust, which compares a current image with a keyframe and returns a trust
 * from 0 to 1 for each pixel together with the mean. An optional flow says where in the keyframe a
 * current pixel is sampled, and pixels whose sample lies outside the crop get 0. Elsewhere trust
 * falls as the image gradients disagree, so the tests shift, invert or scale a smooth random
 * texture and derive the expected trust from that change. Rejected inputs must leave an empty
 * trust image and a mean of 0.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "motion/KeyframeFootageTrust.h"

namespace velmora {
namespace {

constexpr int kSide = 512;
// The order is gradientSigma, energySigma, epsilon, falloff. Tests that need another value copy
// this set and change one field.
const KeyframeFootageTrustParameters kCallerParameters{1.5, 8.0, 0.0001, 10.0};

// Smooth random footage with gradients everywhere.
cv::Mat Texture(int type, uint64_t seed) {
    // The fixed seed makes the texture the same in every run, so the thresholds below do not
    // depend on chance.
    cv::RNG rng(seed);
    cv::Mat image(kSide, kSide, type);
    rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
    // With a size of 0 x 0 OpenCV derives the kernel from sigma 2. The blur makes neighbouring
    // pixels similar, so that sampling between them stays meaningful.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    return image;
}

cv::Mat ConstantFlow(float dx, float dy) { return cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar(dx, dy)); }

double MinOf(const cv::Mat& m) {
    double low = 0.0;
    cv::minMaxLoc(m, &low, nullptr);
    return low;
}

double MaxOf(const cv::Mat& m) {
    double high = 0.0;
    cv::minMaxLoc(m, nullptr, &high);
    return high;
}

TEST(KeyframeFootageTrustTest, IdenticalFootageIsFullyTrusted) {
    for (const int type : {CV_32FC1, CV_32FC3}) {
        const cv::Mat image = Texture(type, 7);
        cv::Mat trust;
        // No mean can be -1, so the 1.0 expected below must have been written by the call.
        double mean = -1.0;
        ASSERT_TRUE(KeyframeFootageTrust(image, image, cv::Mat(), trust, &mean, kCallerParameters, {}).ok());
        ASSERT_EQ(trust.type(), CV_32FC1);
        EXPECT_EQ(MinOf(trust), 1.0);
        EXPECT_EQ(mean, 1.0);
        // A null mean pointer is fine.
        EXPECT_TRUE(KeyframeFootageTrust(image, image, cv::Mat(), trust, nullptr, kCallerParameters, {}).ok());
    }
}

TEST(KeyframeFootageTrustTest, CarriesTheKeyframeAlongTheFlowAndMasksWhatLeavesTheCrop) {
    // The current frame is the keyframe moved one pixel to the left.
    const cv::Mat keyframe = Texture(CV_32FC1, 11);
    cv::Mat current = keyframe.clone();
    // Current pixel x now shows keyframe pixel x + 1, so a flow of (1, 0) leads back to the
    // matching place. The last column has no source and keeps its old content.
    keyframe.colRange(1, kSide).copyTo(current.colRange(0, kSide - 1));
    cv::Mat trust;
    double mean = 0.0;
    ASSERT_TRUE(
        KeyframeFootageTrust(current, keyframe, ConstantFlow(1.0f, 0.0f), trust, &mean, kCallerParameters, {}).ok());
    // Column 511 would sample column 512, just outside the crop.
    EXPECT_EQ(MaxOf(trust.col(kSide - 1)), 0.0);
    // The 40 columns left out are five times the energySigma of 8, which gives the influence of
    // the right edge room to fade.
    EXPECT_GT(MinOf(trust(cv::Rect(0, 0, kSide - 40, kSide))), 0.999);
    // One column of zeros among 512 limits the mean to 511 / 512, about 0.998.
    EXPECT_LT(mean, 1.0 - 1.0 / kSide + 1e-9);

    // Without the flow the same pair disagrees.
    cv::Mat unaligned;
    double unalignedMean = 0.0;
    ASSERT_TRUE(
        KeyframeFootageTrust(current, keyframe, cv::Mat(), unaligned, &unalignedMean, kCallerParameters, {}).ok());
    EXPECT_LT(unalignedMean, 0.7);

    // falloff 0 trusts everything the mask keeps.
    KeyframeFootageTrustParameters flat = kCallerParameters;
    // With a falloff of 0 the exponent is 0 whatever the disagreement, so trust becomes exp(0) = 1
    // and only the mask remains visible.
    flat.falloff = 0.0;
    ASSERT_TRUE(KeyframeFootageTrust(current, keyframe, ConstantFlow(1.0f, 0.0f), trust, &mean, flat, {}).ok());
    EXPECT_EQ(MinOf(trust.colRange(0, kSide - 1)), 1.0);
    EXPECT_EQ(MaxOf(trust.col(kSide - 1)), 0.0);
    EXPECT_DOUBLE_EQ(mean, (kSide - 1.0) / kSide);

    // Every sampling position outside the crop.
    for (const cv::Mat& away : {ConstantFlow(600.0f, 0.0f), ConstantFlow(0.0f, -512.5f)}) {
        // A shift of 600 puts even column 0 at 600. A shift of -512.5 puts even row 511 at -1.5,
        // so no pixel keeps a valid sample.
        ASSERT_TRUE(KeyframeFootageTrust(current, keyframe, away, trust, &mean, kCallerParameters, {}).ok());
        EXPECT_EQ(MaxOf(trust), 0.0);
        EXPECT_EQ(mean, 0.0);
    }
}

TEST(KeyframeFootageTrustTest, ChangedFootageLosesTrustLocally) {
    const cv::Mat keyframe = Texture(CV_32FC3, 3);
    cv::Mat current = keyframe.clone();
    const cv::Rect changed(300, 300, 100, 100);
    // The patch shares its pixels with current, and assigning an expression of the same size and
    // type writes into them, so the next line changes current itself.
    cv::Mat patch = current(changed);
    patch = cv::Scalar::all(1.0) - patch;  // inverted gradients
    for (const bool serial : {false, true}) {
        cv::Mat trust;
        double mean = 0.0;
        ASSERT_TRUE(
            KeyframeFootageTrust(current, keyframe, cv::Mat(), trust, &mean, kCallerParameters, {serial, false}).ok());
        // Opposite gradients give a disagreement of 4 against an energy of 2, and exp(-10 x 2) is
        // about 2e-9.
        EXPECT_LT(trust.at<float>(350, 350), 1e-4);
        EXPECT_GT(trust.at<float>(100, 100), 0.999);
        EXPECT_GT(mean, 0.9);
        // The patch is 10000 of 262144 pixels, about 3.8 percent, so the mean should end near
        // 0.96.
        EXPECT_LT(mean, 0.97);
    }
    // Serial and parallel runs agree exactly.
    cv::Mat a, b;
    // The fractional flow makes the keyframe be sampled between pixels, so the comparison covers
    // the resampling as well.
    ASSERT_TRUE(KeyframeFootageTrust(current, keyframe, ConstantFlow(0.3f, -0.7f), a, nullptr, kCallerParameters,
                                     {false, false})
                    .ok());
    ASSERT_TRUE(
        KeyframeFootageTrust(current, keyframe, ConstantFlow(0.3f, -0.7f), b, nullptr, kCallerParameters, {true, false})
            .ok());
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(KeyframeFootageTrustTest, GradientPreBlurIsOptional) {
    // Strong contrast, so that epsilon is negligible against the gradient energy.
    const cv::Mat keyframe = Texture(CV_32FC1, 5) * 50.0;
    // The offset of 0.1 disappears from the gradients, and the factor leaves each of them at 0.8
    // of the keyframe's.
    const cv::Mat current = keyframe * 0.8 + 0.1;
    KeyframeFootageTrustParameters sharp = kCallerParameters;
    sharp.gradientSigma = 0.0;
    cv::Mat blurred, unblurred;
    ASSERT_TRUE(KeyframeFootageTrust(current, keyframe, cv::Mat(), blurred, nullptr, kCallerParameters, {}).ok());
    ASSERT_TRUE(KeyframeFootageTrust(current, keyframe, cv::Mat(), unblurred, nullptr, sharp, {}).ok());
    // Scaled gradients disagree by a fixed share of their energy, blurred or not: D / E = 0.04 / 1.64.
    const double expected = std::exp(-10.0 * 0.04 / 1.64);
    // For gradients g and 0.8 g, D is 0.2 squared = 0.04 and E is 1 + 0.64 = 1.64. The expected
    // trust is then exp(-0.244), about 0.78.
    EXPECT_NEAR(unblurred.at<float>(256, 256), expected, 0.01);
    EXPECT_NEAR(blurred.at<float>(256, 256), expected, 0.01);
    // The two results are close but must not be identical, otherwise gradientSigma would have no
    // effect.
    EXPECT_GT(cv::norm(blurred, unblurred, cv::NORM_INF), 0.0);
}

TEST(KeyframeFootageTrustTest, RejectsInvalidInputsAndParameters) {
    const cv::Mat grey = Texture(CV_32FC1, 1);
    const cv::Mat rgb = Texture(CV_32FC3, 1);
    cv::Mat nanImage = grey.clone();
    nanImage.at<float>(2, 2) = std::numeric_limits<float>::quiet_NaN();
    cv::Mat nanFlow = ConstantFlow(0, 0);
    nanFlow.at<cv::Vec2f>(5, 5)[1] = std::numeric_limits<float>::infinity();
    struct Case {
        cv::Mat current, keyframe, flow;
        KeyframeFootageTrustParameters parameters;
    };
    auto with = [](double gradientSigma, double energySigma, double epsilon, double falloff) {
        return KeyframeFootageTrustParameters{gradientSigma, energySigma, epsilon, falloff};
    };
    // The parameter cases differ in where their limit lies: energySigma and epsilon must be above
    // 0, while gradientSigma and falloff may be 0, as the tests above use them, but not negative.
    const std::vector<Case> cases = {
        {cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar::all(0)), cv::Mat(kSide, kSide, CV_32FC2, cv::Scalar::all(0)),
         cv::Mat(), kCallerParameters},
        {cv::Mat(kSide, kSide, CV_32FC4, cv::Scalar::all(0)), cv::Mat(kSide, kSide, CV_32FC4, cv::Scalar::all(0)),
         cv::Mat(), kCallerParameters},
        {rgb, grey, cv::Mat(), kCallerParameters},
        {cv::Mat(256, 256, CV_32FC1, cv::Scalar::all(0)), cv::Mat(256, 256, CV_32FC1, cv::Scalar::all(0)), cv::Mat(),
         kCallerParameters},
        {nanImage, grey, cv::Mat(), kCallerParameters},
        {grey, nanImage, cv::Mat(), kCallerParameters},
        {grey, grey, nanFlow, kCallerParameters},
        {grey, grey, cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar::all(0)), kCallerParameters},
        {grey, grey, cv::Mat(), with(1.5, 0.0, 0.0001, 10)},
        {grey, grey, cv::Mat(), with(1.5, 8.0, 0.0, 10)},
        {grey, grey, cv::Mat(), with(-1.0, 8.0, 0.0001, 10)},
        {grey, grey, cv::Mat(), with(1.5, 8.0, 0.0001, -1)},
        {grey, grey, cv::Mat(), with(1.5, std::nan(""), 0.0001, 10)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        cv::Mat trust = grey.clone();
        // Both outputs start with valid-looking content, so the checks below prove that a failure
        // resets them.
        double mean = 5.0;
        const Status status = KeyframeFootageTrust(cases[i].current, cases[i].keyframe, cases[i].flow, trust, &mean,
                                                   cases[i].parameters, {});
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << i;
        EXPECT_EQ(status.message, "Invalid keyframe footage trust inputs.") << i;
        EXPECT_TRUE(trust.empty()) << i;
        EXPECT_EQ(mean, 0.0) << i;
    }
}

}  // namespace
}  // namespace velmora
