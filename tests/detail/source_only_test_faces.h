#pragma once

// Synthetic 203-point landmark sets for the source-only feature tests: features on ellipses whose
// points 0 and count / 2 are the corners, and a face contour given as an axis-aligned box.

#include <cmath>
#include <numbers>
#include <vector>

#include "core/Types.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora::source_only_test {

// Points on an ellipse around (cx, cy) with semi-axes (a, b); point 0 is the left end and point
// count / 2 the right end of the horizontal axis. The first half runs over the top (smaller y).
inline void PlaceEllipse(std::vector<Point2d>& points, int first, int count, double cx, double cy,
                         double a, double b) {
    for (int i = 0; i < count; ++i) {
        const double t = 2.0 * std::numbers::pi * i / count;
        points[static_cast<size_t>(first + i)] = {cx - a * std::cos(t), cy - b * std::sin(t)};
    }
}

// The face contour (landmarks 108..144) as the box [x0, x1] x [y0, y1]: its four corners first,
// the remaining points repeating the last corner, so the contour's area is exactly the box's.
inline void PlaceContourBox(std::vector<Point2d>& points, double x0, double y0, double x1,
                            double y1) {
    const Point2d corners[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 37; ++i) points[static_cast<size_t>(108 + i)] = corners[std::min(i, 3)];
}

inline void Translate(std::vector<Point2d>& points, int first, int count, double dx, double dy) {
    for (int i = first; i < first + count; ++i) {
        points[static_cast<size_t>(i)].x += dx;
        points[static_cast<size_t>(i)].y += dy;
    }
}

// Eyes 40 wide and 12 open at (190, 200) and (322, 200); a mouth `mouthWidth` wide at (256, 340)
// with its outer lip `outerHeight` and inner lip `innerOpening` tall; the face contour the box
// 100..412 x 80..420.
inline std::vector<Point2d> Face(double mouthWidth = 120.0, double innerOpening = 8.0,
                                 double outerHeight = 20.0) {
    std::vector<Point2d> points(kLandmarkCount, Point2d{256.0, 256.0});
    PlaceEllipse(points, 0, 24, 190.0, 200.0, 20.0, 6.0);
    PlaceEllipse(points, 24, 24, 322.0, 200.0, 20.0, 6.0);
    PlaceEllipse(points, 48, 36, 256.0, 340.0, mouthWidth / 2.0, outerHeight / 2.0);
    PlaceEllipse(points, 84, 24, 256.0, 340.0, mouthWidth / 3.0, innerOpening / 2.0);
    PlaceContourBox(points, 100.0, 80.0, 412.0, 420.0);
    points[197] = {190.0, 200.0};
    points[198] = {322.0, 200.0};
    for (int i = 185; i <= 196; ++i) {
        const double t = 2.0 * std::numbers::pi * (i - 185) / 12.0;
        points[static_cast<size_t>(i)] = {256.0 + 100.0 * std::cos(t), 300.0 + 80.0 * std::sin(t)};
    }
    return points;
}

inline UhdFeatureGeometry Geometry(const std::vector<Point2d>& source,
                                   const std::vector<Point2d>& neutral,
                                   const std::vector<Point2d>& edited) {
    UhdFeatureGeometry geometry;
    geometry.source = source;
    geometry.neutral = neutral;
    geometry.edited = edited;
    return geometry;
}

}  // namespace velmora::source_only_test
