#pragma once

// The generated-detail model's output as a residual independent of the renderer's output size, so a
// change of output size or offset re-composes the detail without running the model again. The
// decoded-result cache keeps it as an immutable shared payload.
//
// The 2048 space is the decoded face's 512 x 512 grid at four times the resolution; a 2048-space
// coordinate u relates to a 512-space coordinate p by u = (p + 0.5) x 4 - 0.5.

#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace velmora {

inline constexpr int kGeneratedFeatureModelSpace = 2048;
inline constexpr int kGeneratedFeatureCoverageDimension = 512;

struct GeneratedFeatureModelResult {
    // region.width x region.height x 3 floats, interleaved RGB, rows packed one after another.
    std::vector<float> residual;
    // The 2048-space area the residual covers (x, y, width, height).
    cv::Rect region{0, 0, kGeneratedFeatureModelSpace, kGeneratedFeatureModelSpace};
    // 512 x 512 bytes row-major: 255 where the 512-space pixel lies in an enhanced tile, else 0.
    std::vector<uint8_t> tileCoverage;
};

// True for the empty result (no residual and no coverage; the region is then not examined), or for
// a result whose region lies on the 4-pixel grid inside the 2048 space, whose residual fills it with
// finite values, and whose coverage is full-size and marks only pixels inside the region.
bool IsGeneratedFeatureModelResultValid(const GeneratedFeatureModelResult& result) noexcept;

}  // namespace velmora
