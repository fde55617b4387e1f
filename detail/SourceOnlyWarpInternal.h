#pragma once

// Building blocks of the UHD source-only warp that the feature visibility and the mouth field
// checks share: the cell Jacobian of a sampling field, the pose field of an eye, the opening an
// edit adds to a mouth, the soft coverage of a feature's aperture and the bounds a feature field
// must keep before it is used. Internal to detail/.
//
// A sampling field is a CV_32FC2 image of offsets in pixels: output pixel p takes the photograph at
// p + field(p). A cell (x, y) is the unit square with corners (x, y), (x + 1, y), (x, y + 1) and
// (x + 1, y + 1).

#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/UhdFeatureRegionsInternal.h"

namespace velmora::feature_geometry {

// The Jacobian of the warp q(p) = p + field(p) over one cell, from the finite differences of the
// offsets along the cell's edges.
struct CellJacobian {
    // Determinant at the corners (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1), each formed by
    // the two cell edges that meet there.
    std::array<double, 4> determinants{1.0, 1.0, 1.0, 1.0};
    // Length of the warped top, bottom, left and right edges.
    std::array<double, 4> edgeLengths{1.0, 1.0, 1.0, 1.0};
};

// The Jacobian of a cell from the offsets at its corners (x, y), (x + 1, y), (x, y + 1),
// (x + 1, y + 1).
inline CellJacobian CellJacobianOfCorners(const cv::Vec2d& c00, const cv::Vec2d& c10, const cv::Vec2d& c01,
                                          const cv::Vec2d& c11) {
    const cv::Vec2d top = c10 - c00, bottom = c11 - c01;
    const cv::Vec2d left = c01 - c00, right = c11 - c10;
    const auto det = [](const cv::Vec2d& alongX, const cv::Vec2d& alongY) {
        return (1.0 + alongX[0]) * (1.0 + alongY[1]) - alongY[0] * alongX[1];
    };
    const auto length = [](double u, double v) { return std::sqrt(u * u + v * v); };
    const auto alongXLength = [&](const cv::Vec2d& d) { return length(1.0 + d[0], d[1]); };
    const auto alongYLength = [&](const cv::Vec2d& d) { return length(d[0], 1.0 + d[1]); };
    CellJacobian jacobian;
    jacobian.determinants = {det(top, left), det(top, right), det(bottom, left), det(bottom, right)};
    jacobian.edgeLengths = {alongXLength(top), alongXLength(bottom), alongYLength(left), alongYLength(right)};
    return jacobian;
}

// The Jacobian of cell (x, y) of a CV_32FC2 field; x + 1 and y + 1 must lie on the field. An empty
// field is the zero field (the identity warp).
inline CellJacobian CellJacobianAt(const cv::Mat& field, int x, int y) {
    if (field.empty()) return {};
    const cv::Vec2f* top = field.ptr<cv::Vec2f>(y);
    const cv::Vec2f* bottom = field.ptr<cv::Vec2f>(y + 1);
    return CellJacobianOfCorners(top[x], top[x + 1], bottom[x], bottom[x + 1]);
}

// Whether a position is finite and lies on the 512 grid, [0, 511] x [0, 511].
inline bool OnGrid(double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && x >= 0.0 && x <= kGrid - 1 && y >= 0.0 && y <= kGrid - 1;
}

// Signed distance of (x, y) to a polygon, positive inside; -1e9 for fewer than 3 points.
inline double PolygonSignedDistance(const std::vector<cv::Point2f>& polygon, double x, double y) {
    if (polygon.size() < 3) return -1e9;
    return cv::pointPolygonTest(polygon, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
}

// A jaw line continued past each end along its last stretch: the face's outline goes on up the
// temples where the landmarks stop. Empty for fewer than 3 points.
std::vector<cv::Point2f> ExtendedJawLine(const std::vector<cv::Point2f>& jaw);

// Signed distance of (x, y) to a face outline given as a jaw line, open at the top (positive inside
// the face); not a number where the chord that closes the line is nearer than the line itself (the
// face has no outline there) or for fewer than 3 points.
double JawLineDistance(const std::vector<cv::Point2f>& line, double x, double y);

// The share of a pixel the automatic mouth's field carries across the face's outline, from the
// pixel's jaw-line distance in the edit (`there`) and that of its read in the photograph (`read`),
// either not a number where the line says nothing: 0 where the read lies as deep on the same side
// within a pixel, 1 from two pixels of difference towards the other side.
double OutlineCrossing(double there, double read);

// The share of a pixel of the mouth's support that lies on the plate and reads the plate, from the
// same two jaw-line distances: 0 unless both lie outside their outlines, 1 where both lie two pixels
// or more outside (the outline's landmarks lie on the face's edge within about a pixel); not a
// number gives 0.
double PlateReadOnPlate(double there, double read);

// The share of a pixel outside the edited lips that the mouth's field reads on the photographed
// lips, from the pixel's signed distance to the edited outer lip outline (`there`, positive inside)
// and its read's to the photographed one (`read`): 0 for a pixel on the lips, or whose read lies no
// more than a pixel further onto the photographed lips than the pixel lies off the edited ones; 1
// from two pixels further, for a read at most a pixel outside the photographed lips' landmarks,
// falling to 0 at two pixels outside them. 0 when either distance is not a number.
double LipReadOntoSkin(double there, double read);

// The 512 x 512 CV_32FC2 field of an affine displacement: (a00 x + a01 y + a02,
// a10 x + a11 y + a12) at pixel (x, y).
cv::Mat PoseField(const cv::Matx23d& pose);

// How far an edit opens a mouth beyond its photographed opening.
struct MouthOpeningShare {
    // 1 once the added opening is 2 pixels or more and at least 60 % of the transported opening.
    float combined = 0.0f;
    // The relative part alone: 0 up to 30 %, 1 from 60 % of the transported opening.
    float relative = 0.0f;
};

// Zero unless the region is weighted and both its photographed and its transported mouth are
// usable.
MouthOpeningShare MouthOpening(const Region& region);

// A 512 x 512 CV_32FC1 map: 1 from 0.75 pixels inside the polygon, 0 from 0.75 pixels outside it,
// a smooth ramp between; evaluated over the polygon's box grown by 2 pixels, 0 elsewhere. A polygon
// of fewer than 3 points or with a non-finite point covers nothing.
cv::Mat ApertureCoverage(const std::vector<cv::Point2f>& polygon);

// Whether a feature field may be used over the cells of `rect` that carry weight (the largest
// `weight` at the four corners above 0): every value of `field` finite and, at those cells, no
// corner more than `maxOffset` from `reference` (or from zero without one), no warped edge longer
// than 2.5 pixels and every corner determinant within [0.2, 4]. `weight` is CV_32FC1 of the
// field's size; `reference`, when given, CV_32FC2 of the field's size.
bool BoundedSamplingMap(const cv::Mat& field, const cv::Mat& weight, cv::Rect rect, double maxOffset,
                        const cv::Mat* reference);

}  // namespace velmora::feature_geometry
