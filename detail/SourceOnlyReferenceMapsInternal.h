#pragma once

// Where the UHD path keeps source-only features photographic, and how their photographed pixels
// are carried into the edited pose: the combined source-only support of the selected features, the
// per-feature reference displacement maps with the supports they apply to, and the mouth interior
// that must be generated because the edit opened the mouth beyond the photograph or the fitted map
// folds there. All maps are on the 512 x 512 working grid.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora {

// The reference maps of the source-only features of one frame. Every member owns its storage.
struct UhdCoherentFeatureWarp {
    // Per feature k: the displacement map (512 x 512 CV_32FC2) carrying the photographed feature
    // into the edited pose, or empty when the feature was not selected, not trusted enough or its
    // fit failed.
    std::array<cv::Mat, 3> maps;
    // Per feature k: where its map applies (512 x 512 CV_32FC1 in [0, 1]), zero inside the
    // generated mouth interior; empty exactly when the map is empty.
    std::array<cv::Mat, 3> supports;
    // Not filled by any operation; always empty.
    std::vector<cv::Mat> extras;
};

// The source-only support (512 x 512 CV_32FC1 in [0, 1]; 1 where the photographed feature owns the
// pixel) of the features the policy keeps photographic, freed of the features that keep generated
// pixels and of the generated mouth interior. `scale` is the width of the interior's edge ramp in
// working-grid pixels (0.5 to 8). Empty on success when no feature is source-only. Code 7 for an
// invalid policy or scale or an unmeasurable feature, code 1 when cancelled; the support stays
// released on failure.
Status BuildUhdSourceOnlySupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                 cv::Mat& support, const CancelCallback& cancel, double scale);

// Fills `warp` with the reference maps of the selected features (only `mouth` and `eyes` of the
// policy are read). A feature whose region weight is below 0.5 or whose fit fails is left empty
// without error. Code 7 for an invalid policy or an unmeasurable feature, code 1 when cancelled;
// the warp is reset at the start and filled only on success.
Status BuildUhdFeatureReferenceMaps(const UhdFeatureGeometry& geometry, UhdFeaturePixelPolicy policy,
                                    UhdCoherentFeatureWarp& warp, const CancelCallback& cancel);

namespace feature_geometry {

// How much of the mouth must be generated rather than photographed (512 x 512 CV_32FC1 in [0, 1];
// 1: generate), or empty when the edit opens no new interior. `region` is the mouth region filled
// by SourceOnlyRegionGeometry; `scale` is the width in working-grid pixels of the ramp at the
// interior's edge. `automatic` selects the automatic-mouth form (the new aperture) instead of the
// fitted form (the photographed lip edge, folds of the fitted map and the closed-lip seam).
cv::Mat MouthInterior(const UhdFeatureGeometry& geometry, const Region& region, float scale, bool automatic);

// Raises `map` (512 x 512 CV_32FC1) where the displacement map (512 x 512 CV_32FC2) folds inside
// `rect`: cells near or inside the transported `lips` whose smallest corner Jacobian determinant
// drops below 0.5, spread by a 7 x 7 ellipse outside the lips and softened by a small blur.
void AddMouthFolds(const cv::Mat& displacement, const std::vector<cv::Point2f>& lips, cv::Rect rect, cv::Mat& map);

}  // namespace feature_geometry
}  // namespace velmora
