/*
 * Turns mouth landmarks into an exclusion strength between 0 and 1 and draws a closed outline into
 * a distance field. The strength is a product of two ramps, one for how closed the source lips are
 * and one for how much inner-lip area the edit adds, so either at zero cancels it. The distance
 * field usually covers just a band of rows, so lookups go through the band's first row.
 */
#include "detail/LipContactLinesInternal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr std::size_t kLandmarkCount = 203;
constexpr int kFirstMouthPoint = 48;
constexpr int kLeftCorner = 48;
constexpr int kRightCorner = 66;
constexpr int kFirstInnerLip = 84;
constexpr int kLastInnerLip = 107;
constexpr int kGridSide = 2048;
constexpr float kOutsideBand = 4000000000.0f;

double Smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// The size test comes first because the loop indexes up to 107. Points outside 48..107 may be
// non-finite without making the mouth unusable.
bool MouthUsable(std::span<const Point2d> points) {
    if (points.size() != kLandmarkCount) return false;
    for (int i = kFirstMouthPoint; i <= kLastInnerLip; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return false;
    }
    return true;
}

// The area is unsigned, so the direction in which the inner lip runs does not matter.
double InnerLipArea(std::span<const Point2d> points) {
    std::vector<cv::Point2f> polygon;
    polygon.reserve(kLastInnerLip - kFirstInnerLip + 1);
    for (int i = kFirstInnerLip; i <= kLastInnerLip; ++i) {
        polygon.emplace_back(static_cast<float>(points[i].x), static_cast<float>(points[i].y));
    }
    return cv::contourArea(polygon, false);
}

}  // namespace

// A field without points has zero rows, so each row then reads as outside.
float ContactLineDistance::At(int row, int column) const {
    const int r = row - first_row;
    if (r < 0 || r >= distance.rows) return kOutsideBand;
    return distance.at<float>(r, column);
}

double AutomaticContactLineExclusion(std::span<const Point2d> source, std::span<const Point2d> edited) {
    // The source is tested first, so 0 wins when both sets are unusable.
    if (!MouthUsable(source)) return 0.0;
    if (!MouthUsable(edited)) return 1.0;

    const Point2d& left = source[kLeftCorner];
    const Point2d& right = source[kRightCorner];
    const double h = std::hypot(right.x - left.x, right.y - left.y);
    if (!(h > 0.001)) return 1.0;
    // Unit normal of the corner line. Projecting on it ignores lip points that merely slide along
    // the mouth.
    const double nx = -(right.y - left.y) / h;
    const double ny = (right.x - left.x) / h;

    // Opening across the corner axis, from the eleven facing inner-lip pairs (85, 107) .. (95, 97).
    double opening = 0.0;
    for (int k = 0; k <= 10; ++k) {
        const Point2d& a = source[85 + k];
        const Point2d& b = source[107 - k];
        opening = std::max(opening, std::fabs((a.x - b.x) * nx + (a.y - b.y) * ny));
    }
    // Relative to mouth width: a gap of 5 over a width of 100 gives 0.05, a contact of about 0.2
    // and so at most 0.8 exclusion.
    opening /= h;
    double contact = 0.0;
    if (!std::isfinite(opening) || opening <= 0.03) {
        contact = 0.0;
    } else if (opening >= 0.1) {
        contact = 1.0;
    } else {
        contact = Smoothstep((opening - 0.03) / 0.07);
    }

    // Growth of the inner-lip opening as an average height in grid pixels.
    const double growth = (InnerLipArea(edited) - InnerLipArea(source)) / h;
    double expansion = 0.0;
    if (!std::isfinite(growth) || growth <= 0.5) {
        expansion = 0.0;
    } else if (growth >= 2.0) {
        expansion = 1.0;
    } else {
        expansion = Smoothstep((growth - 0.5) / 1.5);
    }
    return (1.0 - contact) * expansion;
}

void BuildContactLineDistance(std::span<const cv::Point> points, ContactLineDistance& out, bool fullHeight) {
    out.distance = cv::Mat();
    out.first_row = 0;
    if (points.empty()) return;

    int minY = points[0].y;
    int maxY = points[0].y;
    bool inRange = true;
    for (const cv::Point& p : points) {
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
        inRange = inRange && p.x >= 0 && p.x < kGridSide && p.y >= 0 && p.y < kGridSide;
    }
    int first = 0;
    int end = kGridSide;
    if (inRange && !fullHeight) {
        // Thirteen spare rows on either side: points in rows 100..120 give rows 87..133.
        first = minY >= 14 ? minY - 13 : 0;
        end = std::min(maxY, kGridSide - 14) + 14;
    }

    std::vector<cv::Point> shifted(points.begin(), points.end());
    for (cv::Point& p : shifted) p.y -= first;
    cv::Mat line = cv::Mat::zeros(end - first, kGridSide, CV_8UC1);
    const cv::Point* polygon = shifted.data();
    const int count = static_cast<int>(shifted.size());
    cv::polylines(line, &polygon, &count, 1, true, cv::Scalar(255), 1, cv::LINE_8, 0);
    // The transform measures to the nearest zero pixel, so the line has to be the zero part.
    cv::Mat background = 255 - line;
    cv::Mat distance;
    cv::distanceTransform(background, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    out.distance = distance;
    out.first_row = first;
}

}  // namespace velmora
