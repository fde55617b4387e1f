#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// How pixels outside the frame are read by the detail crop sampler.
enum class DetailCropBorder : int32_t {
    Zero = 0,       // black outside the frame
    Replicate = 1,  // the frame's edge pixels extend outward
};

// The resampling kernel of the detail crop sampler.
enum class DetailCropKernel : int32_t {
    Bilinear = 0,
    PhotographCubic = 1,  // the perspective resampler with the photograph cubic shape
};

// Cuts a side x side (64 to 2048) RGB float crop out of the frame through the crop transform. A
// Gaussian prefilter sized to the reduction keeps shrinking from aliasing; only the frame region the
// crop can reach (plus the kernel margin) is read. The output is released first and stays empty on
// failure.
Status SampleAntialiasedDetailCrop(const FloatRgbFrame& frame, const CropTransform& crop, int outputSide,
                                   cv::Mat& output, DetailCropBorder border, DetailCropKernel kernel);

// Forward and backward dense flow (CV_32FC2, crop pixels) between two RGB float crops of one size
// (each side 64 to 2048): a coarse flow at no more than 512 pixels, refined at full size when the
// crops are larger. Uses a leased GPU flow device when the thread's dense-flow options ask for one
// and redoes the work on the CPU when the device fails. Outputs stay empty on failure.
Status EstimateRefinedDetailFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                                 const CancelCallback& cancel);

// Refines given forward and backward seed flows (of any one size; rescaled to the crops) between two
// crops at a working size of at most 1024 pixels. A refined vector replaces its seed where the refined
// pair agrees with itself. `workingSide`, when given, receives the longer side the refinement ran on.
Status RefineDetailFlowFromSeed(const cv::Mat& first, const cv::Mat& second, const cv::Mat& forwardSeed,
                                const cv::Mat& backwardSeed, cv::Mat& forward, cv::Mat& backward,
                                const CancelCallback& cancel, int* workingSide);

// Per-pixel trust in [0, 1] of the forward flow from its forward-backward agreement and the gradient
// and colour match of the two crops; 0 where the forward vector leaves the second crop. Empty when the
// inputs are invalid.
cv::Mat DetailFlowConfidence(const cv::Mat& first, const cv::Mat& second, const cv::Mat& forward,
                             const cv::Mat& backward);

}  // namespace velmora
