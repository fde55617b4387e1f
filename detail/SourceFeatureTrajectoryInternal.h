#pragma once

#include <span>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/DetailConsistencyInternal.h"
#include "detail/SourceFeatureTrajectory.h"

namespace velmora::source_feature_trajectory_internal {

// ReconstructSourceFeatureTrajectory with the dense flow pairs taken from `estimate` (the public
// operation uses EstimateRefinedDetailFlow).
Status ReconstructSourceFeatureTrajectoryUsing(const detail_consistency_internal::DetailFlowEstimator& estimate,
                                               const SourceFeatureFrame& frame, const cv::Mat& image,
                                               const cv::Mat& occlusion,
                                               std::span<const TemporalFeatureObservation> temporalObservations,
                                               std::span<const SourceFeatureObservation> sourceObservations, int mode,
                                               bool suppressed, const FeatureMotionSmoothing& smoothing,
                                               SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                               bool reconstruct);

}  // namespace velmora::source_feature_trajectory_internal
