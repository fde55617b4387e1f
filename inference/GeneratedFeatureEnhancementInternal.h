#pragma once

// The residual filter of the composition, open to tests.

#include <vector>

#include <opencv2/core.hpp>

#include "inference/GeneratedFeatureModelResultInternal.h"

namespace velmora::generated_feature_detail {

// The residual prepared for sampling at scale = 2048 / output size: box-filtered separably with
// width f = max(scale, 1) 2048-space pixels (taps over [-r, r], r = ceil((f - 1) / 2), reflect-101
// border), or at r = 0 a region.height x region.width CV_32FC3 view of the residual itself, without
// a copy; the view must not be written. `radius` receives r.
cv::Mat FilterFootprint(const std::vector<float>& residual, const cv::Rect& region, double scale, int& radius);

}  // namespace velmora::generated_feature_detail
