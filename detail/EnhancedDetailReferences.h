#pragma once

// What the enhanced detail stabilization works on: the grid of reference frames, the feature class
// map of the generated eyes and mouth, and the per-frame bundle of the enhanced image at the native
// crop side with the generated face it was built from.

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct EnhancedDetailReference {
    int32_t offset = 0;  // reference frame minus current frame
    float weight = 0.0f;
};

// One frame's enhanced detail. Native pixel (X, Y) of an n x n native image shows the generated face
// at (X / s - offset.x, Y / s - offset.y) with s = n / 512; `aligned` pixel (x, y) shows it at
// (x - offset.x, y - offset.y).
struct EnhancedDetailFrame {
    cv::Mat source;          // CV_32FC3, copy of the frame's working source crop
    cv::Mat native;          // CV_32FC3 n x n: the generated face upsampled plus the generated detail
    cv::Mat nativeCoverage;  // CV_32FC1 n x n: detail coverage 0..1, 0 wherever it was below 0.05
    cv::Mat aligned;         // CV_32FC3 512 x 512: the generated face on the native crop's grid
    cv::Mat alignedClasses;  // CV_8UC1 512 x 512 feature classes on that grid, or empty
    cv::Mat generated;       // CV_32FC3 512 x 512: copy of the generated face on its own grid
    Point2d offset;          // the generated grid against the native grid, in 512 crop pixels

    EnhancedDetailFrame() = default;
    EnhancedDetailFrame(EnhancedDetailFrame&&) noexcept = default;
    EnhancedDetailFrame& operator=(EnhancedDetailFrame&&) noexcept = default;
    // The frame owns its images; a copy would share their pixels, so none is offered.
    EnhancedDetailFrame(const EnhancedDetailFrame&) = delete;
    EnhancedDetailFrame& operator=(const EnhancedDetailFrame&) = delete;
    ~EnhancedDetailFrame() = default;
};

// The grid frames whose enhanced detail a frame borrows under Detail Consistency: period 2
// (Standard) or 4 (Strong); a frame on the grid references itself. Other modes reference nothing.
std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(int64_t frame, int mode);

// Draws the 512 x 512 class map of the 203 landmarks (crop pixels): 1 mouth (outer lip), 2 mouth
// opening (inner lip, when open), 3 and 4 the two eyes (when open), later classes over earlier ones.
// `classes` is released first and stays empty on failure.
Status BuildEnhancedDetailFeatureClasses(std::span<const Point2d> landmarks, cv::Mat& classes,
                                         const CancelCallback& cancel);

// Assembles the enhanced detail frame from the 512 crop of the plate, the 512 x 512 generated face
// and its detail coverage, the native-side detail (n x n x 3 values, already weighted by the coverage,
// or empty), the native side n (512..2048), the grid offset and an optional 512 x 512 class map.
// `frame` is reset first and stays default on failure.
Status BuildEnhancedDetailFrame(const cv::Mat& source, const cv::Mat& generated, const cv::Mat& coverage,
                                std::span<const float> detail, int nativeSide, Point2d offset,
                                EnhancedDetailFrame& frame, const CancelCallback& cancel, const cv::Mat& classMap);

}  // namespace velmora
