#pragma once

// The reference displacement map of one source-only feature: a regularized thin-plate map on the
// 512 x 512 working grid that carries the photographed eye or mouth into the edited pose, pinned on
// an elliptical ring around the feature to the motion of the surrounding face. A mouth that the edit
// opens is fitted as two lip maps joined along the mouth's centre line, so that the photographed
// lips part instead of stretching. Internal to detail/.
//
// A displacement map is a 512 x 512 CV_32FC2 image: the value (dx, dy) at pixel (x, y) says that the
// photographed content of that output pixel lies at (x + dx, y + dy) of the photograph.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {

// Fits the map of feature `k` over `rect` of a copy of `field` into `map`. `region` is the feature's
// region as filled by SourceOnlyRegionGeometry. With `automatic` the mouth is handed to
// FitAutomaticMouthMap. When `pose` is given it receives the affine displacement the base field
// predicts around an eye (zero for the mouth or when it cannot be fitted). Returns true when the map
// was written and holds only finite values; after false the map is to be discarded (the caller asks
// its own callback whether cancellation caused it).
bool FitFeatureReference(const UhdFeatureGeometry& geometry, int k, const Region& region, cv::Rect rect,
                         const cv::Mat& field, cv::Mat& map, const CancelCallback& cancel, bool automatic,
                         cv::Matx23d* pose);

// How much of a mouth fit comes from the two lip maps rather than the single standard map, in
// [0, 1]: 0 unless the edit opens the weighted mouth by more than a pixel beyond the photograph.
double LipEdgeWeight(int k, const Region& region);

// Half-width of the band across the mouth's centre line over which the two lip maps are joined:
// a quarter of the transported opening, clamped to [1, 4].
double LipJoinHalfWidth(const Region& region);

}  // namespace velmora::feature_geometry
