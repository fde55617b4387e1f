/*
 * Checks the validity rule for a model result, which ties three members together: a region in
 * 2048-space, a residual with three floats per region pixel, and a 512 x 512 coverage map. The
 * helpers build a consistent result, and a test case then changes it and asks whether it is still
 * valid. A result with neither residual nor coverage counts as empty and is valid whatever its
 * region says.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "inference/GeneratedFeatureModelResultInternal.h"

namespace velmora {
namespace {

// One coverage entry stands for a 4 x 4 block of the 2048-space, so 512 x 4 = 2048.
constexpr std::size_t kGrid = 512;

// Sizes the residual to the region and marks the coverage of every 512-space pixel whose 2048-space
// position 4 x index lies inside the region.
void Fill(GeneratedFeatureModelResult& result) {
    const cv::Rect r = result.region;
    // Both vectors are rebuilt from the current region, so a case can change the region and call
    // this again. Sizes then agree, and the region itself is what gets judged.
    result.residual.assign(static_cast<std::size_t>(r.width) * r.height * 3, 0.125f);
    result.tileCoverage.assign(kGrid * kGrid, 0);
    for (std::size_t i = 0; i < kGrid; ++i) {
        for (std::size_t j = 0; j < kGrid; ++j) {
            const int v = 4 * static_cast<int>(i);
            const int u = 4 * static_cast<int>(j);
            if (v >= r.y && v < r.y + r.height && u >= r.x && u < r.x + r.width)
                result.tileCoverage[i * kGrid + j] = 255;
        }
    }
}

GeneratedFeatureModelResult Covering(cv::Rect region) {
    GeneratedFeatureModelResult result;
    result.region = region;
    Fill(result);
    return result;
}

void SetCoverage(GeneratedFeatureModelResult& result, std::size_t row, std::size_t column) {
    result.tileCoverage[row * kGrid + column] = 255;
}

TEST(GeneratedFeatureModelResult, EmptyResultIsValidWhateverItsRegion) {
    GeneratedFeatureModelResult empty;
    EXPECT_EQ(empty.region, cv::Rect(0, 0, 2048, 2048));
    EXPECT_TRUE(IsGeneratedFeatureModelResultValid(empty));
    // Negative, off-grid and zero-width values would each be refused in a result that has data.
    empty.region = cv::Rect(-3, 5, 0, 7);
    EXPECT_TRUE(IsGeneratedFeatureModelResultValid(empty));
}

TEST(GeneratedFeatureModelResult, ValidityRules) {
    // Region (8, 12) 16 x 20: coverage rows 3..7 and columns 2..5 lie inside it.
    const cv::Rect base(8, 12, 16, 20);
    struct Case {
        const char* name;
        std::function<void(GeneratedFeatureModelResult&)> change;
        bool valid;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The base residual holds 16 x 20 x 3 = 960 values, so index 500 exists. In the overflow case
    // x is 2147483644, still a multiple of 4, and adding the width of 16 does not fit in 32 bits,
    // so the edge must be computed in a wider type or compared without adding.
    const Case cases[] = {
        {"the region with its coverage", [](GeneratedFeatureModelResult&) {}, true},
        {"coverage on the last inside row and column", [](GeneratedFeatureModelResult& r) { SetCoverage(r, 7, 5); },
         true},
        {"coverage of part of the region only",
         [](GeneratedFeatureModelResult& r) {
             // Coverage may mark less than the region, but not more.
             r.tileCoverage.assign(kGrid * kGrid, 0);
             SetCoverage(r, 4, 3);
         },
         true},
        {"region touching the far edges",
         [](GeneratedFeatureModelResult& r) {
             // Both far edges come to exactly 2048 (2032 + 16 and 2040 + 8), which is still
             // allowed.
             r.region = cv::Rect(2032, 2040, 16, 8);
             Fill(r);
         },
         true},
        {"residual without coverage", [](GeneratedFeatureModelResult& r) { r.tileCoverage.clear(); }, false},
        {"coverage without residual", [](GeneratedFeatureModelResult& r) { r.residual.clear(); }, false},
        {"width 0",
         [](GeneratedFeatureModelResult& r) {
             r.region.width = 0;
             r.residual.clear();
             // One value keeps the residual from being empty, so the case is not just another one
             // with its residual missing.
             r.residual.push_back(0.0f);
         },
         false},
        {"width 2052",
         [](GeneratedFeatureModelResult& r) {
             // 2052 is a multiple of 4, so it is the size limit that refuses it and not the grid.
             r.region = cv::Rect(0, 12, 2052, 20);
             Fill(r);
         },
         false},
        {"x = 2",
         [](GeneratedFeatureModelResult& r) {
             r.region.x = 2;
             Fill(r);
         },
         false},
        {"height not a multiple of 4",
         [](GeneratedFeatureModelResult& r) {
             // The top edge at 12 is on the grid but 18 is not a multiple of 4, so sizes are held
             // to the grid as well as positions.
             r.region.height = 18;
             Fill(r);
         },
         false},
        {"negative y",
         [](GeneratedFeatureModelResult& r) {
             // -4 is on the grid, so the lower bound has to be checked separately.
             r.region.y = -4;
             Fill(r);
         },
         false},
        {"x + width = 2052",
         [](GeneratedFeatureModelResult& r) {
             // Position and width are each acceptable alone; only their sum, 4 + 2048 = 2052, is
             // too large.
             r.region = cv::Rect(4, 12, 2048, 20);
             Fill(r);
         },
         false},
        {"y + height beyond the space",
         [](GeneratedFeatureModelResult& r) {
             r.region = cv::Rect(8, 2044, 16, 8);
             Fill(r);
         },
         false},
        {"edges that overflow 32 bits",
         [](GeneratedFeatureModelResult& r) { r.region.x = std::numeric_limits<int>::max() - 3; }, false},
        {"one residual value short", [](GeneratedFeatureModelResult& r) { r.residual.pop_back(); }, false},
        {"one residual value extra", [](GeneratedFeatureModelResult& r) { r.residual.push_back(0.0f); }, false},
        {"a NaN residual value", [nan](GeneratedFeatureModelResult& r) { r.residual[500] = nan; }, false},
        {"an infinite residual value", [inf](GeneratedFeatureModelResult& r) { r.residual.back() = -inf; }, false},
        {"coverage one byte short", [](GeneratedFeatureModelResult& r) { r.tileCoverage.pop_back(); }, false},
        {"coverage right of the region (4 x 6 = 24)", [](GeneratedFeatureModelResult& r) { SetCoverage(r, 5, 6); },
         false},
        {"coverage left of the region", [](GeneratedFeatureModelResult& r) { SetCoverage(r, 5, 1); }, false},
        {"coverage above the region", [](GeneratedFeatureModelResult& r) { SetCoverage(r, 2, 3); }, false},
        {"coverage below the region (4 x 8 = 32)", [](GeneratedFeatureModelResult& r) { SetCoverage(r, 8, 3); }, false},
        {"any non-zero byte counts", [](GeneratedFeatureModelResult& r) { r.tileCoverage[511 * kGrid + 511] = 1; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh valid result is built for each case, so changes do not add up.
        GeneratedFeatureModelResult result = Covering(base);
        c.change(result);
        EXPECT_EQ(IsGeneratedFeatureModelResultValid(result), c.valid);
    }
}

TEST(GeneratedFeatureModelResult, WholeSpaceResultIsValid) {
    // The largest region allowed: 2048 x 2048 x 3 = 12582912 floats, with the whole coverage map
    // marked.
    GeneratedFeatureModelResult result = Covering(cv::Rect(0, 0, 2048, 2048));
    EXPECT_TRUE(IsGeneratedFeatureModelResultValid(result));
    GeneratedFeatureModelResult moved;
    // Moving hands over the large vectors without copying them, and the region must travel along
    // for the result to stay consistent.
    moved = std::move(result);
    EXPECT_TRUE(IsGeneratedFeatureModelResultValid(moved));
}

}  // namespace
}  // namespace velmora
