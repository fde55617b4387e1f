#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

enum class DecodedWarpFilter : int32_t {
    Bilinear = 0,       // OpenCV perspective warp, bilinear
    AdaptiveCubic = 1,  // cubic resampler with shape and prefilter from the local magnification
};

// The process-wide 512 x 512 feathered paste-back mask (row-major, values in steps of 1/255):
// 1 on rows and columns 16..496, falling to 0 over a 16-pixel border with rounded corners.
const std::vector<float>& LivePortraitPasteBackMask512();

// AdaptiveCubic when neither flag is set, n > 0 and extent is positive and finite; else Bilinear.
DecodedWarpFilter SelectDecodedWarpFilter(bool interactivePreview, bool uhdDetail, int n, double extent) noexcept;

// Warps an n x n RGB decoded face into the output ROI through matrix (decoded pixels to ROI
// pixels), shifted by registration (rx, ry) in 512-crop pixels (|r| <= 3).
Status WarpDecodedFaceRoi(const FloatImageView& decoded, const std::array<double, 9>& matrix,
                          const std::array<double, 2>& registration, DecodedWarpFilter filter,
                          const MutableFloatImageView& output);

// Where the crop reaches past the frame, carries the edit into the ROI pixels near the frame edge:
// each such pixel takes its own plate value plus the edit delta of the nearest pixel that stays
// `margin` crop pixels inside every crossed edge after the registration shift.
Status CarryFaceAcrossFrameEdges(const FloatImageView& plate, HostEncoding encoding, const CropTransform& transform,
                                 const std::array<double, 2>& registration, int roiX, int roiY,
                                 const MutableFloatImageView& output, double margin);

}  // namespace velmora
