#pragma once

// The automatic mouth displacement map of a source-only mouth: a coarse thin-plate map through the
// mouth outline, the cheeks and a ring sampled from the base field; exact piecewise-affine
// surfaces that show the photographed lips and the photographed part of the opening; relaxation of
// the coarse map towards the base field near the fit rectangle's edge, pinned and protected pixels;
// and a harmonic fill joining the surfaces to the rest. Internal to detail/.
//
// A displacement map is a 512 x 512 CV_32FC2 image: the value (dx, dy) at pixel (x, y) says that
// the photographed content of that output pixel lies at (x + dx, y + dy) of the photograph.

#include <array>
#include <span>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {

// Fits the map of the mouth `region` (filled by SourceOnlyRegionGeometry, with `source` and
// `transported` both measured) over `rect` of a copy of `field`. `pinned` (optional, CV_8UC1) marks
// pixels that keep the base field, `protect` (optional, CV_8UC1) the pixels near which the map
// returns to it. When `surfaceMask` is given it receives the 512 x 512 CV_8UC1 mask of the drawn
// surfaces. With `holdStill` (a map that carries the photograph into the picture, which no
// measurement refines) a mouth the edit leaves alone (LipsFollowTheFace) is the base field with no
// surface drawn, and a cheek point that departs from the base field no more than the decodes'
// scatter (as LipsFollowTheFace measures it) takes the field's value. Returns true when the map was
// written and holds only finite values; after false the outputs are to be discarded.
bool FitAutomaticMouthMap(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect, const cv::Mat& field,
                          const cv::Mat& pinned, const cv::Mat& protect, cv::Mat& map, cv::Mat* surfaceMask,
                          const CancelCallback& cancel, bool holdStill = false);

// The two decodes' motion of landmark `i` (neutral - edited): where the photographed content of
// the edited landmark lies, relative to it, as far as the decodes say.
inline cv::Point2d DecodesMotion(const UhdFeatureGeometry& geometry, int i) {
    const Point2d& n = geometry.neutral[static_cast<size_t>(i)];
    const Point2d& e = geometry.edited[static_cast<size_t>(i)];
    return {n.x - e.x, n.y - e.y};
}

// How far the two decodes' landmarks (neutral - edited, at their `transported` places) depart from
// the face's motion, `field`, where no eye or mouth control moves them: the 90th percentile over the
// face's outline and the points after it, before the pupils. 0 when fewer than 8 of them lie on the
// grid or the sets do not hold every landmark.
double DecodeAgreement(const UhdFeatureGeometry& geometry, std::span<const Point2d> transported, const cv::Mat& field);

// Whether an edit leaves the mouth of `region` alone: every lip point (outer and inner contour)
// departs from the face's motion, `field`, no more than the two decodes' landmarks do where no
// control moves them (DecodeAgreement), and no more than 2 % of the mouth's width. The cheek
// landmarks and the ring of the automatic mouth's fit still bend its map by the decodes' scatter
// and by what the eyes do; carried by such a map, the photographed mouth, jaw and skin would be read
// between their pixels and shift (a jaw edge by a fraction of a pixel, as the scatter changes).
bool LipsFollowTheFace(const UhdFeatureGeometry& geometry, const Region& region, const cv::Mat& field);

// The radii of the ring around the mouth that ties the coarse map to the base field: 1.65 mouth
// widths with a usable face contour, otherwise half a width (3..64) beyond the mouth's extent.
cv::Point2d CheekRingRadii(const UhdFeatureGeometry& geometry, const Region& region);

// The coarse thin-plate map over `rect` of a copy of `field` into `coarse`; `holdStill` as for
// FitAutomaticMouthMap.
bool FitCheekMap(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect, const cv::Mat& field,
                 cv::Mat& coarse, const CancelCallback& cancel, bool holdStill = false);

// The exact lip and aperture surfaces inside `rect`: `surfaceMap` (512 x 512 CV_32FC2) and
// `surfaceMask` (512 x 512 CV_8UC1, 255 where drawn). False when cancelled before a lip side, when
// a lip triangle is mirrored in the photograph or when a surface value is not finite.
bool AutomaticMouthSurfaces(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect,
                            cv::Mat& surfaceMap, cv::Mat& surfaceMask, const CancelCallback& cancel);

// Field relaxation of the coarse map over `rect`: within 24 pixels of the rectangle's edge or of a
// pinned pixel it bends towards the base field smoothed around its affine trend (Gaussian of sigma
// 4), within 24 pixels of a protected pixel towards the raw base field. False when the trend cannot
// be fitted. `rect` must lie inside the grid; the masks are optional CV_8UC1.
bool RelaxCoarseMap(cv::Rect rect, const cv::Mat& field, const cv::Mat& pinned, const cv::Mat& protect,
                    cv::Mat& coarse);

// Draws one surface triangle: the pixels of `rect` covered by the target triangle take the affine
// map onto the source triangle. With `foldCheck`, a source triangle mirrored against its target
// (area ratio below -1e-4) clears `unfolded`; the triangle is still drawn. A target triangle
// without area draws nothing.
void DrawSurfaceTriangle(const std::array<cv::Point2f, 3>& target, const std::array<cv::Point2f, 3>& source,
                         cv::Rect rect, cv::Mat& surfaceMap, cv::Mat& surfaceMask, bool foldCheck, bool& unfolded);

}  // namespace velmora::feature_geometry
