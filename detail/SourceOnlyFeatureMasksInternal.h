#pragma once

// Where the photographed pixels of a source-only feature belong on the 512 x 512 working grid: the
// region extended by the transported feature (the photographed feature moved by the edit), its
// support and signed-distance maps, the narrow supports of the features that keep generated pixels,
// and the clip of the mouth's support to the face outline and away from the eyes. Internal to
// detail/.
//
// Support maps are 512 x 512 CV_32FC1 in [0, 1]; signed-distance maps are 512 x 512 CV_32FC1 with
// the signed distance (positive inside) inside a rectangle of interest and -1000 elsewhere.

#include <array>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {

inline constexpr float kOutsideDistance = -1000.0f;

// source + edited - neutral, point by point, over the source span; empty unless all three spans
// hold the same number of points.
std::vector<Point2d> TransportedLandmarks(const UhdFeatureGeometry& geometry);

// The face contour (landmarks 108..144) of a 203-point set as floats.
std::vector<cv::Point2f> FaceContour(std::span<const Point2d> landmarks);

// The transported face contour, or empty when a point is not finite, lies off the grid or the
// contour is too small to be a face.
std::vector<cv::Point2f> TransportedFaceContour(const UhdFeatureGeometry& geometry);

// The scale of a source feature: its corner width when fully reliable, otherwise blended with the
// size of its outline box.
double FeatureScale(const Feature& source);

// `RegionGeometry` extended, for a weighted region, by the `transported` feature; its compatibility
// with the source feature is folded into `weight` and `gate`. A region whose weight drops to 0
// loses `weighted` and keeps a default `transported` feature. Code 7 when the source feature cannot
// be measured.
Status SourceOnlyRegionGeometry(const UhdFeatureGeometry& geometry, int k, Region& region);

// The support and signed-distance maps of a filled region and the rectangle of interest they were
// evaluated over ((0, 0, 0, 0) when empty). `transportedOnly` leaves the neutral and edited
// features out; `narrow` keeps the margin tight for every feature; `cheek` widens the mouth's
// margin.
void SourceOnlyMasks(const Region& region, cv::Mat& support, cv::Mat& distance, cv::Rect& rect, bool transportedOnly,
                     bool narrow, bool cheek);

// The support and signed-distance maps of one region and the rectangle they were evaluated over.
struct SourceOnlyMaskPlanes {
    cv::Mat support;
    cv::Mat distance;
    cv::Rect rect;
};

// SourceOnlyMasks with `transportedOnly` set and cleared, in one pass that measures the outlines
// both share once.
void SourceOnlyMaskPair(const Region& region, bool narrow, bool cheek, SourceOnlyMaskPlanes& transportedOnly,
                        SourceOnlyMaskPlanes& all);

// The narrow supports of the two eyes, index = eye; an empty map where none was built.
using NarrowEyeSupports = std::array<cv::Mat, 2>;

// The narrow supports (per-pixel maximum) of the features that keep generated pixels: both eyes
// unless `eyes` is 1, the mouth when `mouth` is the generated legacy blend. Code 7 for a feature
// that cannot be measured, code 1 when cancelled (asked before each feature); on failure `support`
// keeps what was accumulated. `eyeSupports`, when given, receives each eye's narrow support as it
// is built.
Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& support, const CancelCallback& cancel,
                                NarrowEyeSupports* eyeSupports = nullptr);

// For the mouth in automatic mode with a usable face contour: removes the eyes from `support`
// (512 x 512 CV_32FC1, changed in place) and, unless `eyesOnly`, fades the support out between 3
// and 6 pixels outside the face contour wherever it is more than 3 pixels outside the mouth. Never
// fails; any other feature, mode or unusable contour leaves the support unchanged.
void ClipCheekSupport(const UhdFeatureGeometry& geometry, int k, const UhdFeaturePixelPolicy& policy, cv::Mat& support,
                      bool eyesOnly);

// ClipCheekSupport for several supports of one geometry, feature and policy: the eye supports are
// built once and what each pixel keeps of the mouth is measured once, the first time a support
// reaches it. Not for use from several threads at once.
class CheekSupportClip {
public:
    // `eyeSupports`, when given, holds eye supports already built for the same geometry (as
    // UnselectedFeatureSupport leaves them); the clip builds the missing ones.
    CheekSupportClip(const UhdFeatureGeometry& geometry, int k, const UhdFeaturePixelPolicy& policy,
                     const NarrowEyeSupports* eyeSupports = nullptr);
    // ClipCheekSupport(geometry, k, policy, support, eyesOnly).
    void Apply(cv::Mat& support, bool eyesOnly);
    // The same for where a pixel reads: the share a mouth pixel sampling the photograph at `q`
    // keeps, 0 on a photographed eye and its narrow support, as a pixel there keeps; 1 when the clip
    // is inactive. A turned head's cheek map can carry a pixel beside the edited eye onto the
    // photographed one, which would paste that eye's corner beside it.
    double KeepAtRead(cv::Point2f q) const;

private:
    struct PhotographedEye {
        std::vector<cv::Point2f> outline;  // the source eye's outline
        double pad = 0.0;                  // its narrow support's reach beyond the outline
        cv::Rect2f reach;                  // the box beyond which a read keeps its share
    };

    bool active_ = false;
    bool mouthUsable_ = false;
    std::vector<cv::Point2f> sourceContour_;
    std::vector<cv::Point2f> transportedContour_;
    std::vector<cv::Mat> eyeKeep_;  // 1 - the eye's narrow support, per readable eye
    std::vector<PhotographedEye> photographedEyes_;
    Region mouth_;
    cv::Mat keep_;  // CV_64FC1; not a number where not yet measured
};

}  // namespace velmora::feature_geometry
