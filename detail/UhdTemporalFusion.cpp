/*
 * Supplies the arithmetic for fusing a value with its temporal neighbours: a base weight by frame
 * distance, and a weighted mean that resists outliers. The robust mean runs the weighted median
 * twice, first over the samples and then over their distances from that median, and pulls far
 * samples in before averaging. The functions share no state.
 */
#include <algorithm>
#include <cmath>

#include "detail/UhdDetailSourceInternal.h"

namespace velmora::uhd_source {
namespace {

constexpr float kResidualLimit = 0.18f;
constexpr float kMadToSigma = 1.4826f;
// A floor for the spread. When samples holding at least half the weight agree exactly, the median
// deviation is 0 and the clip window would shrink to a point; the floor keeps it at 6 * 0.002 =
// 0.012 either side.
constexpr float kSmallestSpread = 0.002f;
constexpr float kClipSpreads = 6.0f;

}  // namespace

// A distance of 2 counts in Strong and Robust alone. Distance 0, negative distances and those
// beyond 2 weigh nothing.
double TemporalBaseWeight(UhdDetailTemporalDenoiseMode mode, int distance) {
    switch (mode) {
        case UhdDetailTemporalDenoiseMode::Standard: return distance == 1 ? 0.45 : 0.0;
        case UhdDetailTemporalDenoiseMode::Strong:
        case UhdDetailTemporalDenoiseMode::Robust: return distance == 1 ? 0.55 : (distance == 2 ? 0.3 : 0.0);
        default: return 0.0;
    }
}

// The array is taken by value because it is sorted here, so the caller's order survives. Equal
// values are ordered by index, which makes the result repeatable.
float WeightedMedian(std::array<WeightedSample, kRobustSampleLimit> samples, int count) {
    count = std::clamp(count, 0, kRobustSampleLimit);
    if (count == 0) return 0.0f;
    std::sort(samples.begin(), samples.begin() + count, [](const WeightedSample& a, const WeightedSample& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });
    double total = 0.0;
    for (int i = 0; i < count; ++i) total += samples[static_cast<size_t>(i)].weight;
    double running = 0.0;
    for (int i = 0; i < count; ++i) {
        running += samples[static_cast<size_t>(i)].weight;
        // Takes the first value at which the running weight reaches half the total. Values 0.01,
        // 0.02 and 0.05 with weights 0.45, 1 and 0.45 have half 0.95; the sums run 0.45, 1.45, so
        // 0.02 is returned.
        if (running >= 0.5 * total) return samples[static_cast<size_t>(i)].value;
    }
    return samples[static_cast<size_t>(count - 1)].value;
}

float RobustFusedValue(const std::array<WeightedSample, kRobustSampleLimit>& samples, int count, float fallback) {
    count = std::min(count, kRobustSampleLimit);
    if (count < 2) return fallback;  // no neighbour contributed here
    const float median = WeightedMedian(samples, count);
    std::array<WeightedSample, kRobustSampleLimit> deviations = samples;
    for (int i = 0; i < count; ++i) {
        WeightedSample& d = deviations[static_cast<size_t>(i)];
        d.value = std::abs(d.value - median);
    }
    const float spread = std::max(kMadToSigma * WeightedMedian(deviations, count), kSmallestSpread);
    // With equal weights, 0.010, 0.012 and 0.100 have median 0.012 and median deviation 0.002. The
    // spread is about 0.003 and the upper limit about 0.030, so the outlier is averaged as 0.030
    // and the mean is about 0.017.
    const float low = median - kClipSpreads * spread;
    const float high = median + kClipSpreads * spread;
    double weighted = 0.0;
    double weights = 0.0;
    for (int i = 0; i < count; ++i) {
        const WeightedSample& s = samples[static_cast<size_t>(i)];
        weighted += static_cast<double>(s.weight) * std::clamp(s.value, low, high);
        weights += s.weight;
    }
    const double mean = weighted / weights;
    // Weights that sum to zero make the division above yield a non-finite mean, which is discarded
    // here together with the effect of non-finite samples.
    if (!(weights > 0.0) || !std::isfinite(mean)) return fallback;
    return std::clamp(static_cast<float>(mean), -kResidualLimit, kResidualLimit);
}

}  // namespace velmora::uhd_source
