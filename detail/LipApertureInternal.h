#pragma once

// The lips and the newly revealed mouth opening of a source-only mouth on the 512 x 512 working
// grid: the aperture bands (the transported inner lip split into what the photographed opening
// explains and the new aperture between) and the photographed lip edge (the inner edge the
// photographed lips would have in the edited mouth if they stretched to at most twice their
// photographed thickness). Internal to detail/.
//
// Inner-lip points are indexed 0..23 (landmarks 84..107; corners 0 and 12, first side 1..11, second
// side 13..23); outer-lip points 0..35 (landmarks 48..83; corners 0 and 18).

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "detail/UhdFeatureRegions.h"
#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {

// Seven 13-point bands from one lip corner (entry 0) to the other (entry 12).
struct ApertureBands {
    using Band = std::array<cv::Point2f, 13>;

    Band transportedFirst{};    // transported inner-lip points 0, 1, ..., 12
    Band transportedSecond{};   // transported inner-lip points 0, 23, 22, ..., 13, 12
    Band apertureFirst{};       // transportedFirst moved toward transportedSecond
    Band apertureSecond{};      // transportedSecond moved toward transportedFirst
    Band photographedFirst{};   // source inner-lip points 0, 1, ..., 12
    Band photographedSecond{};  // source inner-lip points 0, 23, ..., 12
    Band photographedMiddle{};  // midpoints of photographedFirst and photographedSecond

    ApertureBands() = default;
    // `region` is the mouth region as filled by SourceOnlyRegionGeometry. Each aperture line lies
    // half the photographed lip gap (carried by the local motion of the face around the mouth, at
    // most half the transported gap) inside its transported lip edge. All zero when the source or
    // transported inner lip is missing.
    ApertureBands(const UhdFeatureGeometry& geometry, const Region& region);
};

// The 24-point photographed lip edge of the mouth region: the transported inner lip, except that
// each point keeps at most twice the photographed lip thickness, measured inward from the
// transported outer lip. The plain transported inner lip when an outline or inner lip is missing.
std::vector<cv::Point2f> PhotographedLipEdge(const Region& region);

}  // namespace velmora::feature_geometry
