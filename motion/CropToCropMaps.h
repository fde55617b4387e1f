#pragma once

// Reuse of a generation in another frame's working crop. A generation is made in the 512 working
// crop of the frame it was decoded for (its own crop); a crop map takes a pixel of the 512 crop that
// asks for it (the requesting crop) to the same frame point in the own crop, and the functions here
// carry images, flows, alignment offsets and points through that map. All are pure functions.

#include <array>
#include <optional>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"
#include "tracking/FaceAlignment.h"

namespace velmora {

// Row-major 3 x 3 matrix from requesting-crop pixels to own-crop pixels (pixel centres at integers).
using CropMap = std::array<double, 9>;

// The decode images of one generation and, after a remap, what leads back to its own crop.
struct CropDecodeImages {
    cv::Mat neutralRgb;  // 512 x 512 CV_32FC3
    cv::Mat editedRgb;   // 512 x 512 CV_32FC3
    cv::Mat occlusion;   // 64 x 64 CV_32FC1, one cell per 8 x 8 crop pixels
    std::optional<NeutralAlignmentResult> alignment;
    cv::Mat ownNeutralRgb;  // after a remap: neutralRgb in the own crop (shared pixels)
    cv::Mat ownEditedRgb;   // after a remap: editedRgb in the own crop (shared pixels)
    std::optional<CropMap> requestingToOwn;
};

// Both crops must be affine 512 crops. On failure `map` is all zeros.
Status RequestingToOwnCropMap(const CropTransform& requesting, const CropTransform& own, CropMap& map);

// True when every element is within 1e-9 of the identity's.
bool IsIdentityCropMap(const CropMap& map);

// The requesting-crop position of an own-crop point; (NaN, NaN) for a singular map.
Point2d OwnCropPointInRequestingCrop(const CropMap& map, const Point2d& ownPoint);

// Re-expresses an alignment offset measured in own-crop pixels in requesting-crop pixels. On failure
// the output holds the unconverted copy.
Status OwnCropAlignmentInRequestingCrop(const CropMap& map, const NeutralAlignmentResult& own,
                                        NeutralAlignmentResult& requesting);

// Carries a 512 x 512 CV_32FC2 displacement field of the own crop into the requesting crop. The
// identity map shares the input's pixels. On failure the output is left untouched.
Status RemapOwnCropFlow(const cv::Mat& ownFlow, const CropMap& map, cv::Mat& requestingFlow);

// Fraction of the requesting crop's 64 x 64 cells that the own crop covers; 0 for an invalid map.
double OwnCropCoverage(const CropMap& map);

// Carries a generation's decode images into the requesting crop. The identity map shares the
// input's pixels. On failure the output is an empty bundle.
Status RemapOwnCropDecode(const CropDecodeImages& own, const CropMap& map, CropDecodeImages& requesting);

}  // namespace velmora
