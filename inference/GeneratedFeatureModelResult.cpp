/*
 * Checks that a stored model result is consistent enough for its residual and coverage to be
 * indexed without further bounds tests, going from the region to the residual and then to the
 * coverage bytes.
 */
#include "inference/GeneratedFeatureModelResultInternal.h"

#include <cmath>
#include <cstddef>

namespace velmora {

bool IsGeneratedFeatureModelResultValid(const GeneratedFeatureModelResult& result) noexcept {
    // If just one of the two vectors is empty the result is not the empty form, and a size check
    // below rejects it.
    if (result.residual.empty() && result.tileCoverage.empty()) return true;

    // Widened so that a huge coordinate cannot overflow the edge sums.
    const int64_t x = result.region.x;
    const int64_t y = result.region.y;
    const int64_t width = result.region.width;
    const int64_t height = result.region.height;
    constexpr int64_t kSpace = kGeneratedFeatureModelSpace;
    if (x < 0 || y < 0) return false;
    if (width < 1 || width > kSpace || height < 1 || height > kSpace) return false;
    if (x % 4 != 0 || y % 4 != 0 || width % 4 != 0 || height % 4 != 0) return false;
    if (x + width > kSpace || y + height > kSpace) return false;

    // The region limits checked above keep this product at or below 2048 x 2048 x 3 = 12,582,912.
    if (result.residual.size() != static_cast<std::size_t>(width * height * 3)) return false;
    for (float value : result.residual) {
        if (!std::isfinite(value)) return false;
    }

    constexpr std::size_t kCoverage = kGeneratedFeatureCoverageDimension;
    if (result.tileCoverage.size() != kCoverage * kCoverage) return false;
    // A coverage byte at (i, j) may be set only when (4i, 4j) lies inside the region.
    for (std::size_t i = 0; i < kCoverage; ++i) {
        const int64_t v = 4 * static_cast<int64_t>(i);
        const bool rowInside = v >= y && v < y + height;
        const uint8_t* row = result.tileCoverage.data() + i * kCoverage;
        for (std::size_t j = 0; j < kCoverage; ++j) {
            if (row[j] == 0) continue;
            const int64_t u = 4 * static_cast<int64_t>(j);
            // For a region starting at x = 448, the first column that may be set is 448 / 4 = 112.
            if (!rowInside || u < x || u >= x + width) return false;
        }
    }
    return true;
}

}  // namespace velmora
