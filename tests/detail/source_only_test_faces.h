#pragma once

// Synthetic 203-point landmark sets for the feature tests: features on ellipses whose points 0 and
// count / 2 are the corners, a face contour given as an axis-aligned box, and short sequences of
// such sets for the temporal tests.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/Types.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora::source_only_test {

// Points on an ellipse around (cx, cy) with semi-axes (a, b); point 0 is the left end and point
// count / 2 the right end of the horizontal axis. The first half runs over the top (smaller y).
inline void PlaceEllipse(std::vector<Point2d>& points, int first, int count, double cx, double cy, double a, double b) {
    for (int i = 0; i < count; ++i) {
        const double t = 2.0 * std::numbers::pi * i / count;
        points[static_cast<size_t>(first + i)] = {cx - a * std::cos(t), cy - b * std::sin(t)};
    }
}

// The face contour (landmarks 108..144) as the box [x0, x1] x [y0, y1]: its four corners first,
// the remaining points repeating the last corner, so the contour's area is exactly the box's.
inline void PlaceContourBox(std::vector<Point2d>& points, double x0, double y0, double x1, double y1) {
    const Point2d corners[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 37; ++i) points[static_cast<size_t>(108 + i)] = corners[std::min(i, 3)];
}

// The face contour (landmarks 108..144) on the lower half of the circle of radius `r` about
// (cx, cy), temple to temple, 5 degrees apart: a jaw line open at the top.
inline void PlaceJawOnHalfCircle(std::vector<Point2d>& points, double cx, double cy, double r) {
    for (int i = 0; i < 37; ++i) {
        const double t = std::numbers::pi * (1.0 - i / 36.0);
        points[static_cast<size_t>(108 + i)] = {cx + r * std::cos(t), cy + r * std::sin(t)};
    }
}

inline void Translate(std::vector<Point2d>& points, int first, int count, double dx, double dy) {
    for (int i = first; i < first + count; ++i) {
        points[static_cast<size_t>(i)].x += dx;
        points[static_cast<size_t>(i)].y += dy;
    }
}

// Displaces the landmarks beyond the eyes and the mouth (108 to 196) by `amount` pixels each, in a
// direction that turns from point to point: two decodes' scatter where no eye or mouth control
// moves the face.
inline void ScatterTheUnmovedLandmarks(std::vector<Point2d>& points, double amount) {
    for (int i = 108; i <= 196; ++i) {
        points[static_cast<size_t>(i)].x += amount * std::cos(1.3 * i);
        points[static_cast<size_t>(i)].y += amount * std::sin(1.3 * i);
    }
}

// Eyes 40 wide and 12 open at (190, 200) and (322, 200); a mouth `mouthWidth` wide at (256, 340)
// with its outer lip `outerHeight` and inner lip `innerOpening` tall; the face contour the box
// 100..412 x 80..420.
inline std::vector<Point2d> Face(double mouthWidth = 120.0, double innerOpening = 8.0, double outerHeight = 20.0) {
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

inline UhdFeatureGeometry Geometry(const std::vector<Point2d>& source, const std::vector<Point2d>& neutral,
                                   const std::vector<Point2d>& edited) {
    UhdFeatureGeometry geometry;
    geometry.source = source;
    geometry.neutral = neutral;
    geometry.edited = edited;
    return geometry;
}

// The polygon of `count` landmarks from `first`, on the 512 grid.
inline std::vector<cv::Point> Polygon(const std::vector<Point2d>& points, int first, int count) {
    std::vector<cv::Point> polygon;
    for (int i = first; i < first + count; ++i) {
        const Point2d& p = points[static_cast<size_t>(i)];
        polygon.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    }
    return polygon;
}

// The `count` landmarks from `first` as a float polygon.
inline std::vector<cv::Point2f> Outline(const std::vector<Point2d>& points, int first, int count) {
    std::vector<cv::Point2f> outline;
    for (int i = first; i < first + count; ++i) {
        const Point2d& p = points[static_cast<size_t>(i)];
        outline.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    return outline;
}

// The grid pixels at least `depth` pixels inside a polygon (distances as OpenCV measures them).
inline std::vector<cv::Point> PixelsInside(const std::vector<cv::Point2f>& polygon, double depth) {
    std::vector<cv::Point> pixels;
    const cv::Rect box = cv::boundingRect(polygon) & cv::Rect(0, 0, 512, 512);
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            if (cv::pointPolygonTest(polygon, p, true) >= depth) pixels.emplace_back(x, y);
        }
    }
    return pixels;
}

// A 512 x 512 CV_32FC3 picture of a landmark set: grey skin, white eyes with a dark iris of radius
// `irisRadius` around each pupil (clipped to the eye), red lips and a dark mouth opening.
inline cv::Mat FacePicture(const std::vector<Point2d>& points, int irisRadius = 4) {
    cv::Mat picture(512, 512, CV_32FC3, cv::Scalar(0.55f, 0.5f, 0.45f));
    for (int eye = 0; eye < 2; ++eye) {
        const std::vector<cv::Point> outline = Polygon(points, 24 * eye, 24);
        cv::Mat inside(512, 512, CV_8UC1, cv::Scalar(0));
        cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
        picture.setTo(cv::Scalar(0.95f, 0.95f, 0.95f), inside);
        cv::Mat iris(512, 512, CV_8UC1, cv::Scalar(0));
        const Point2d& pupil = points[static_cast<size_t>(197 + eye)];
        cv::circle(iris, cv::Point(static_cast<int>(std::lround(pupil.x)), static_cast<int>(std::lround(pupil.y))),
                   irisRadius, cv::Scalar(255), cv::FILLED);
        picture.setTo(cv::Scalar(0.15f, 0.2f, 0.3f), iris & inside);
    }
    cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{Polygon(points, 48, 36)}, cv::Scalar(0.3f, 0.2f, 0.7f));
    cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{Polygon(points, 84, 24)},
                 cv::Scalar(0.05f, 0.05f, 0.08f));
    return picture;
}

// The largest magnitude of any channel of any pixel.
inline double MaxAbs(const cv::Mat& m) {
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(m.reshape(1), &lo, &hi);
    return std::max(std::abs(lo), std::abs(hi));
}

// Moves feature k: eye k (its 24 points and its pupil) or the mouth (outer and inner lip).
inline void TranslateFeature(std::vector<Point2d>& points, int k, double dx, double dy) {
    if (k == 2) {
        Translate(points, 48, 60, dx, dy);
    } else {
        Translate(points, 24 * k, 24, dx, dy);
        Translate(points, 197 + k, 1, dx, dy);
    }
}

// The whole set moved by (dx, dy).
inline std::vector<Point2d> Shifted(std::vector<Point2d> points, double dx, double dy) {
    Translate(points, 0, static_cast<int>(points.size()), dx, dy);
    return points;
}

// One frame of a synthetic sequence: its offset from the current frame and its three landmark
// sets, kept alive for the views the geometry hands out.
struct SequenceFrame {
    int offset = 0;
    std::vector<Point2d> source;
    std::vector<Point2d> neutral;
    std::vector<Point2d> edited;

    UhdFeatureGeometry geometry() const { return Geometry(source, neutral, edited); }
};

// Copies of `frame` at each of `offsets`.
inline std::vector<SequenceFrame> Sequence(const SequenceFrame& frame, std::initializer_list<int> offsets) {
    std::vector<SequenceFrame> frames;
    for (const int offset : offsets) {
        frames.push_back(frame);
        frames.back().offset = offset;
    }
    return frames;
}

}  // namespace velmora::source_only_test
