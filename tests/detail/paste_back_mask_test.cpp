/*
 * Checks that CombinedDetailPasteBackMask multiplies two one-channel float masks of equal size
 * into a new map, and that it answers a pair it cannot use with an empty one.
 */
#include <limits>

#include <gtest/gtest.h>

#include "detail/PasteBackMaskInternal.h"

namespace velmora {
namespace {

TEST(CombinedDetailPasteBackMask, MultipliesMatchingFiniteMasks) {
    cv::Mat a(3, 4, CV_32FC1, cv::Scalar(0.5f));
    cv::Mat b(3, 4, CV_32FC1, cv::Scalar(0.25f));
    // A weight above 1 goes into the product as it is: 0.5 x 2.0 = 1.0, where clamping it first
    // would give 0.5.
    b.at<float>(1, 2) = 2.0f;
    const cv::Mat product = CombinedDetailPasteBackMask(a, b);
    ASSERT_EQ(product.size(), a.size());
    ASSERT_EQ(product.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(product.at<float>(0, 0), 0.125f);
    EXPECT_FLOAT_EQ(product.at<float>(1, 2), 1.0f);
    // The inputs are left alone.
    EXPECT_FLOAT_EQ(a.at<float>(1, 2), 0.5f);
}

TEST(CombinedDetailPasteBackMask, RefusesUnusableMasks) {
    const cv::Mat good(3, 4, CV_32FC1, cv::Scalar(0.5f));
    cv::Mat withNan = good.clone();
    withNan.at<float>(2, 3) = std::numeric_limits<float>::quiet_NaN();
    cv::Mat withInf = good.clone();
    withInf.at<float>(0, 1) = -std::numeric_limits<float>::infinity();
    // Each pair has one unusable mask, on either side, so both arguments have to be checked.
    const std::pair<cv::Mat, cv::Mat> cases[] = {
        {cv::Mat(), good},
        {good, cv::Mat()},
        {good, cv::Mat(3, 5, CV_32FC1, cv::Scalar(1.0f))},
        {good, cv::Mat(3, 4, CV_64FC1, cv::Scalar(1.0))},
        {cv::Mat(3, 4, CV_32FC2, cv::Scalar::all(1.0f)), good},
        {withNan, good},
        {good, withInf},
    };
    for (const auto& [a, b] : cases) EXPECT_TRUE(CombinedDetailPasteBackMask(a, b).empty());
}

}  // namespace
}  // namespace velmora
