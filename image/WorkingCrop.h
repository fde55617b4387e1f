#pragma once

// The face's working crop of a frame, and the smaller picture of it that the face models take.

#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Types.h"

namespace velmora {

inline constexpr int32_t kModelInputSide = 256;

// The kWorkingCropSize crop of an RGB float frame through the crop's transform: bilinear, black
// past the frame, continuous.
cv::Mat SampleWorkingCrop(const cv::Mat& frame, const CropTransform& crop);

// The kModelInputSide picture the models prepare from a working crop: an area reduction, continuous.
cv::Mat ModelInputOfWorkingCrop(const cv::Mat& working);

}  // namespace velmora
