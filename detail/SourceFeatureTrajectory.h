#pragma once

// Where the photographed eyes and mouth really move: each smoothed feature's anchor landmarks are
// followed through up to four photographed neighbour frames on each side with dense optical flow,
// a robust consensus position is reached per anchor, and the current frame's source landmarks move
// toward it by the largest fraction whose feature reference map stays free of folds and extreme
// stretch. Runs on top of the temporal feature geometry, whose stabilised result it returns.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/TemporalFeatureGeometry.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora {

// The current frame.
struct SourceFeatureFrame {
    cv::Mat image;                // the source crop, 512 x 512 CV_32FC3
    UhdFeatureGeometry geometry;  // source, neutral and edited landmarks of the frame
    Point2d landmarkOffset;       // added to a landmark to reach its pixel of `image`; [-256, 255]
    std::array<double, 9> transform{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major; must be the identity
};

// One photographed neighbour.
struct SourceFeatureObservation {
    int32_t offset = 0;           // frame offset from the current frame
    cv::Mat image;                // the neighbour's source crop, 512 x 512 CV_32FC3
    UhdFeatureGeometry geometry;  // the neighbour's source, neutral and edited landmarks
    Point2d landmarkOffset;       // as in the frame
    // Row-major affine map from the neighbour's crop pixels into the current frame's crop pixels.
    std::array<double, 9> transform{1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool usable = false;
    bool mayMatch = false;       // whether the two source crops may show the same footage
    bool mayMatchKnown = false;  // `mayMatch` holds an answer; otherwise it is measured here
    double confidence = 0.0;     // trust in the neighbour; above 1 counts as 1
};

struct SourceFeatureTrajectoryResult : TemporalFeatureGeometryResult {
    std::vector<Point2d> sourceLandmarks;        // the frame's source landmarks after the adjustment
    bool retryableFailure = false;               // a neighbour's flow failed other than by cancellation
    int32_t considered = 0;                      // neighbour offsets examined
    int32_t references = 0;                      // neighbours whose flow succeeded
    int32_t acceptedSourceRegions = 0;           // features whose source landmarks moved
    int32_t rejectedSourceRegions = 0;           // active features without support or passing fraction
    int32_t anchorNeighbors = 0;                 // neighbour offsets the consensus kept, summed over features
    int32_t rejectedAnchorNeighbors = 0;         // neighbour offsets the consensus weighted out
    uint64_t transportedAnchors = 0;             // anchor samples taken from neighbours
    uint64_t rejectedAnchorCorrespondences = 0;  // outside the flow area, not finite or of no weight
    double meanAnchorAdjustment = 0.0;           // mean adjustment of the moved anchors, pixels
    double correspondenceMs = 0.0;               // time spent in optical flow
    double totalMs = 0.0;                        // time of the whole call
};

// Stabilises the frame's edited features (as StabilizeTemporalFeatureGeometry does, with the
// temporal observations within `mode` and the source observations beyond it) and, when
// `reconstruct` is set and a smoothing strength is positive, moves the source landmarks of the
// smoothed features toward where the photographed neighbours place them. `result` is written only
// on success.
Status ReconstructSourceFeatureTrajectory(const SourceFeatureFrame& frame, const cv::Mat& image,
                                          const cv::Mat& occlusion,
                                          std::span<const TemporalFeatureObservation> temporalObservations,
                                          std::span<const SourceFeatureObservation> sourceObservations, int mode,
                                          bool suppressed, const FeatureMotionSmoothing& smoothing,
                                          SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                          bool reconstruct);

}  // namespace velmora
