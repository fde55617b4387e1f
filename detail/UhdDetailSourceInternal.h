#pragma once

// Building blocks of the UHD detail source shared by its source files (face support, edit motion and
// alignment, temporal neighbours and fusion). Not part of the library's public interface: only
// files of detail/ and their tests include this.

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdModes.h"

namespace velmora {
struct NeutralAlignmentResult;
}  // namespace velmora

namespace velmora::uhd_source {

inline constexpr int kGrid = 512;
inline constexpr const char* kCancelledMessage = "UHD detail processing was cancelled.";

inline Status Invalid(const char* message) { return Status(StatusCode::InvalidArgument, message); }
inline Status Cancelled() { return Status(StatusCode::Cancelled, kCancelledMessage); }
inline bool IsCancelled(const UhdDetailExecutionOptions& options) { return CancelRequested(options.cancel); }

// A 512 x 512 matrix of `type`.
inline bool IsGridImage(const cv::Mat& m, int type) { return m.rows == kGrid && m.cols == kGrid && m.type() == type; }

// No NaN and no infinity anywhere in the matrix. Large planes are scanned in row bands.
bool FiniteMatrix(const cv::Mat& m);

// The frame's pixels as a CV_32FC3 view (no copy).
inline cv::Mat FrameView(const FloatRgbFrame& frame) {
    return cv::Mat(frame.height, frame.width, CV_32FC3, const_cast<float*>(frame.pixels),
                   static_cast<size_t>(frame.rowStride) * sizeof(float));
}

// The frame has pixels, a positive size and rows of at least 3 x width floats.
inline bool FramePresent(const FloatRgbFrame& frame) {
    return frame.pixels != nullptr && frame.width >= 1 && frame.height >= 1 &&
           frame.rowStride >= 3 * static_cast<int64_t>(frame.width);
}

// s(t) = t^2 (3 - 2t) of t clamped to [0, 1].
using feature_geometry::SmoothUnit;

// Runs body(cv::Range) over rows [0, rows): inline when `serial` is asked or the range is short,
// otherwise as one range of OpenCV's parallel loop, which is then counted in `parallelStages`. The
// body writes only its own rows; no cancellation is checked inside.
template <typename Body>
void ForIndependentRows(int rows, bool serial, int& parallelStages, const Body& body) {
    if (rows <= 0) return;
    if (serial || rows < 64) {
        body(cv::Range(0, rows));
        return;
    }
    ++parallelStages;
    cv::parallel_for_(cv::Range(0, rows), [&body](const cv::Range& range) { body(range); });
}

// The 512 x 512 CV_32FC1 face support of the landmarks' convex hull grown by 24 pixels: 1 from 10
// pixels inside the grown hull, 0 from 10 pixels outside it, smooth between. `stages` counts the
// parallel row stage. Code 7 for fewer than three usable landmarks or a degenerate hull.
Status BuildUhdFaceSupport(const CropTransform& crop, std::span<const Point2d> landmarks,
                           const UhdDetailExecutionOptions& options, cv::Mat& output, int& stages);

// The alignment of the photograph's 512 crop against the generated neutral face (both 512 x 512
// CV_32FC3): a plausible precomputed alignment of the options, else face alignment for 203
// landmarks, else phase alignment of the reference crop.
Status ResolveUhdFaceAlignment(const cv::Mat& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                               const cv::Mat& neutral, const cv::Mat& reference,
                               const UhdDetailExecutionOptions& options, NeutralAlignmentResult& result);

// Weight of a neighbour frame at `distance` frames in the fusion of `mode`.
double TemporalBaseWeight(UhdDetailTemporalDenoiseMode mode, int distance);

// One sample of the robust fusion: index 0 is the current frame, k + 1 the k-th neighbour pair.
struct WeightedSample {
    float value = 0.0f;
    float weight = 0.0f;
    int index = 0;
};

inline constexpr int kRobustSampleLimit = 5;  // the current frame and at most four neighbours

// Weighted median of the first `count` samples: sorted by value (ties by index), the first value
// at which the running weight reaches half the total; the last value when none does.
float WeightedMedian(std::array<WeightedSample, kRobustSampleLimit> samples, int count);

// The robust fusion of one value: the weighted mean of the samples clipped to six robust spreads
// around their weighted median, limited to the residual range. `fallback` when no mean exists.
float RobustFusedValue(const std::array<WeightedSample, kRobustSampleLimit>& samples, int count, float fallback);

}  // namespace velmora::uhd_source
