#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

using uhd_source::kRobustSampleLimit;
using uhd_source::RobustFusedValue;
using uhd_source::TemporalBaseWeight;
using uhd_source::WeightedMedian;
using uhd_source::WeightedSample;
using Samples = std::array<WeightedSample, kRobustSampleLimit>;

TEST(UhdTemporalFusion, BaseWeightsByModeAndDistance) {
    using Mode = UhdDetailTemporalDenoiseMode;
    struct Case {
        Mode mode;
        int distance;
        double weight;
    };
    const Case cases[] = {
        {Mode::Standard, 1, 0.45}, {Mode::Standard, 2, 0.0}, {Mode::Strong, 1, 0.55},
        {Mode::Strong, 2, 0.3},    {Mode::Strong, 3, 0.0},   {Mode::Robust, 1, 0.55},
        {Mode::Robust, 2, 0.3},    {Mode::Off, 1, 0.0},      {Mode::Robust, 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TemporalBaseWeight(c.mode, c.distance), c.weight) << static_cast<int>(c.mode) << " at " << c.distance;
    }
}

TEST(UhdTemporalFusion, WeightedMedianWalksTheSortedWeights) {
    struct Case {
        const char* name;
        std::vector<WeightedSample> samples;
        float median;
    };
    const std::vector<Case> cases = {
        {"single", {{0.3f, 1.0f, 0}}, 0.3f},
        {"current frame reaches half alone", {{0.0f, 1.0f, 0}, {0.1f, 0.45f, 1}, {0.2f, 0.45f, 2}}, 0.0f},
        {"current frame short of half", {{0.0f, 0.8f, 0}, {0.1f, 0.45f, 1}, {0.2f, 0.45f, 2}}, 0.1f},
        // Half of the total is reached exactly at the first sample.
        {"exactly half", {{0.5f, 1.0f, 0}, {-0.5f, 1.0f, 1}}, -0.5f},
        {"unsorted input", {{0.15f, 0.3f, 3}, {0.02f, 0.55f, 2}, {0.0f, 1.0f, 0}, {0.01f, 0.55f, 1}}, 0.01f},
        {"all weight on the largest", {{0.0f, 0.0f, 0}, {0.9f, 2.0f, 1}}, 0.9f},
        // No running sum reaches half of a NaN total: the last sample's value.
        {"no weight reaches half", {{0.1f, 1.0f, 0}, {0.7f, std::numeric_limits<float>::quiet_NaN(), 1}}, 0.7f},
    };
    for (const Case& c : cases) {
        Samples samples{};
        for (size_t i = 0; i < c.samples.size(); ++i) samples[i] = c.samples[i];
        EXPECT_EQ(WeightedMedian(samples, static_cast<int>(c.samples.size())), c.median) << c.name;
    }
}

TEST(UhdTemporalFusion, RobustRuleClipsAnOutlierToSixSpreads) {
    // Samples 0.00 (1), 0.01 (0.55), 0.02 (0.55), 0.15 (0.3): median 0.01, deviations 0.01, 0, 0.01,
    // 0.14 with median 0.01, so s = 0.014826 and 0.15 is clipped to 0.01 + 6 s = 0.098956.
    Samples samples{};
    samples[0] = {0.00f, 1.0f, 0};
    samples[1] = {0.01f, 0.55f, 1};
    samples[2] = {0.02f, 0.55f, 2};
    samples[3] = {0.15f, 0.3f, 3};
    const double s = 1.4826 * 0.01;
    const double clipped = 0.01 + 6.0 * s;
    const double expected = (0.0 * 1.0 + 0.01 * 0.55 + 0.02 * 0.55 + clipped * 0.3) / 2.4;
    EXPECT_NEAR(RobustFusedValue(samples, 4, 0.0f), expected, 2e-6);
    // The plain weighted mean would have let the outlier through.
    EXPECT_GT((0.01 * 0.55 + 0.02 * 0.55 + 0.15 * 0.3) / 2.4, expected + 0.004);
}

TEST(UhdTemporalFusion, RobustRuleEdgeCases) {
    struct Case {
        const char* name;
        std::vector<WeightedSample> samples;
        float fallback;
        float expected;
    };
    const std::vector<Case> cases = {
        {"no neighbour sample keeps the value", {{0.07f, 1.0f, 0}}, 0.07f, 0.07f},
        // All equal: MAD 0, the spread floor 0.002 keeps everything, the mean is the value.
        {"agreeing samples", {{0.05f, 1.0f, 0}, {0.05f, 0.55f, 1}}, 0.05f, 0.05f},
        // A far neighbour around a zero median is held to 6 x 0.002 = 0.012.
        {"spread floor",
         {{0.0f, 1.0f, 0}, {0.0f, 0.55f, 1}, {0.17f, 0.3f, 2}},
         0.0f,
         static_cast<float>(0.3 * 0.012 / 1.85)},
        // Two samples of equal weight: the median is the smaller, the larger lies within 6 spreads.
        {"limited to the residual range", {{0.18f, 1.0f, 0}, {0.18f, 1.0f, 1}}, 0.18f, 0.18f},
        {"NaN weight leaves the value",
         {{0.02f, 1.0f, 0}, {0.04f, std::numeric_limits<float>::quiet_NaN(), 1}},
         0.02f,
         0.02f},
    };
    for (const Case& c : cases) {
        Samples samples{};
        for (size_t i = 0; i < c.samples.size(); ++i) samples[i] = c.samples[i];
        EXPECT_NEAR(RobustFusedValue(samples, static_cast<int>(c.samples.size()), c.fallback), c.expected, 1e-6)
            << c.name;
    }
}

}  // namespace
}  // namespace velmora
