#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "image/PlateGrain.h"

namespace velmora {

// The transform pair of a paste-back: `decode` places the decoded face and drives the
// original-source warp; `mask` places the 512 paste-back mask and keys the warped-mask cache.
struct PasteBackTransforms {
    CropTransform decode;
    CropTransform mask;
};

PasteBackTransforms SourceAnchoredPasteBackTransforms(const CropTransform& crop);

// Synthetic grain that the original-source warp adds where it rebuilds pixels.
struct SourcePullGrain {
    PlateNoiseModel model;
    // Empty, or 512 x 512 values in [0, 1] weighting the grain per crop pixel.
    std::vector<float> share;
    uint64_t seed = 0;
    float strength = 1.0f;
    // Subtract the temporal correction sampled at the destination from every output.
    bool subtractTemporalCorrection = false;
};

// Warp-field record sizes per crop pixel (512 x 512 records).
inline constexpr int kWarpFieldSide = 512;
inline constexpr size_t kWarpFieldSixChannels = size_t{6} * 512 * 512;
inline constexpr size_t kWarpFieldTenChannels = size_t{10} * 512 * 512;

// Pulls plate pixels through a per-pixel displacement field over the 512 working crop into an
// sRGB output rectangle whose top-left pixel is frame pixel (roiX, roiY). Corrections are empty or
// n x n x 3 floats (512 <= n <= 2048). The optional reference receives the weight-normalised plate
// pulls without additive colour, detail and grain; where the pulls' weights sum to less than a tenth,
// the pixel's own plate value makes up the rest of that tenth.
Status WarpOriginalSourceRoi(const FloatImageView& plate, const CropTransform& transform, int roiX, int roiY,
                             std::span<const float> warpField, std::span<const float> temporalCorrection, int n,
                             HostEncoding encoding, const MutableFloatImageView& output,
                             std::span<const float> detailCorrection, const MutableFloatImageView* reference,
                             const SourcePullGrain* grain);

}  // namespace velmora
