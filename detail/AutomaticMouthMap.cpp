/*
 * Builds the displacement map for the mouth: each grid pixel gets the offset from itself to the
 * point of the photographed face it shows. FitAutomaticMouthMap runs the stages in order.
 * FitCheekMap fits a coarse map through lip outline, cheek and ring points, AutomaticMouthSurfaces
 * rasterises exact offsets for the lips and the mouth opening, and RelaxCoarseMap bends the coarse
 * map back towards the base field near its limits. A harmonic fill then spreads the remaining
 * differences over the free pixels. With holdStill set, a mouth whose landmarks all follow the
 * base field skips these stages and gets a copy of that field.
 */
#include "detail/AutomaticMouthMapInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/BandedGaussianBlur.h"
#include "detail/FeatureFieldSolversInternal.h"
#include "detail/LipApertureInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora::feature_geometry {
namespace {

// The landmarks beyond the eyes and the mouth (the face's outline and the points after it, before
// the pupils): no eye or mouth control moves them, so between the two decodes they follow the face's
// motion as closely as the two decodes' landmarks agree at all.
constexpr int kFirstUnmovedLandmark = 108;
// Inclusive, so the range holds 196 - 108 + 1 = 89 points.
constexpr int kLastUnmovedLandmark = 196;
// The share of those points whose departure gives the agreement: an edit moves a few of them with
// its features after all (the chin with an opened jaw, the cheeks beside a smile's corners), the
// rest only by the decodes' scatter.
constexpr double kAgreementShare = 0.9;
// The lip landmarks run from 48 to 107: 36 outer points (48 to 83), then 24 inner ones (84 to
// 107), ending just before kFirstUnmovedLandmark.
constexpr int kFirstLipLandmark = 48;  // the outer contour, the inner one after it
// The most a landmark may depart from the face's motion and still count as moving with the face
// alone, as a share of the mouth's width, however far the decodes' landmarks scatter elsewhere:
// where the base field misses a turned head's motion the outline departs from it by many pixels,
// and points that depart by as much are moving.
constexpr double kStillShare = 0.02;
constexpr int kOuterCount = 36;
constexpr int kInnerCount = 24;
// A common multiple of 36 and 24: one step moves half a point along the outer contour and a third
// of a point along the inner one, so every landmark of both contours is hit exactly.
constexpr int kLipSteps = 72;
// One half ring has 36 steps, hence 37 points per row and 74 in the closed ring. Strip's literal
// indices 72 and 73 depend on this value.
constexpr int kSideSteps = kLipSteps / 2;
constexpr int kRingPoints = 24;
// Compared with cross products, which are twice an area in square grid pixels.
constexpr float kAreaEpsilon = 1e-8f;
// In grid pixels. RelaxCoarseMap divides its distances by this before it turns them into weights.
constexpr double kRelaxDistance = 24.0;
// Three times kTrendSigma (3 * 4 = 12), so at the rectangle's edge the blur still reads real field
// values, except where the grid itself ends.
constexpr int kTrendMargin = 12;
constexpr double kTrendSigma = 4.0;

float Cross(const cv::Point2f& a, const cv::Point2f& b) { return a.x * b.y - a.y * b.x; }

// Twice the signed area of a, b, c. It is positive when the corners turn from the x axis towards
// the y axis, which looks clockwise with y pointing down.
float TriangleCross(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c) { return Cross(b - a, c - a); }

// Bilinear read of a CV_32FC2 field with the position clamped to the grid.
cv::Point2d SampleField(const cv::Mat& field, double x, double y) {
    x = std::clamp(x, 0.0, static_cast<double>(kGrid - 1));
    y = std::clamp(y, 0.0, static_cast<double>(kGrid - 1));
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    // At the last column x0 is kGrid - 1 and x1 comes out as kGrid - 1 too, with fx = 0, so the
    // read stays on the grid. Rows work the same way.
    const int x1 = std::min(x0, kGrid - 2) + 1, y1 = std::min(y0, kGrid - 2) + 1;
    const double fx = x - x0, fy = y - y0;
    const cv::Vec2f& a = field.at<cv::Vec2f>(y0, x0);
    const cv::Vec2f& b = field.at<cv::Vec2f>(y0, x1);
    const cv::Vec2f& c = field.at<cv::Vec2f>(y1, x0);
    const cv::Vec2f& d = field.at<cv::Vec2f>(y1, x1);
    cv::Point2d value;
    for (int ch = 0; ch < 2; ++ch) {
        const double top = a[ch] + (b[ch] - a[ch]) * fx;
        const double bottom = c[ch] + (d[ch] - c[ch]) * fx;
        (ch == 0 ? value.x : value.y) = top + (bottom - top) * fy;
    }
    return value;
}

// How far a landmark may depart from the face's motion, `field`, and still move with the face
// alone: the two decodes' agreement, at most kStillShare of the mouth's width.
double StillTolerance(const UhdFeatureGeometry& geometry, std::span<const Point2d> transported, const cv::Mat& field,
                      const Region& region) {
    // Both terms are in grid pixels. An agreement of 0, which DecodeAgreement returns when it has
    // too little to go on, leaves a tolerance of 0, and then only an exact match counts as still.
    return std::min(DecodeAgreement(geometry, transported, field), kStillShare * region.source.width);
}

// The point at fractional index f of a closed point list.
cv::Point2f AtFraction(const std::vector<cv::Point2f>& points, double f) {
    const int n = static_cast<int>(points.size());
    const double whole = std::floor(f);
    // The double modulo wraps indices in both directions: with 36 points, f = 36 gives point 0, f
    // = 35.5 lies halfway between points 35 and 0, and f = -0.5 gives the same place. The list
    // must not be empty.
    const int i = ((static_cast<int>(whole) % n) + n) % n;
    const float t = static_cast<float>(f - whole);
    const cv::Point2f& a = points[static_cast<size_t>(i)];
    const cv::Point2f& b = points[static_cast<size_t>((i + 1) % n)];
    return a + t * (b - a);
}

// Moves an inner-lip point towards the lip's centre until it lies at least half a pixel inside the
// outer lip (at most 20 steps of 10 %).
cv::Point2f PushInside(cv::Point2f p, const std::vector<cv::Point2f>& outline, const cv::Point2f& mean) {
    for (int step = 0; step < 20; ++step) {
        // With the last argument true the test returns a signed distance in pixels, positive
        // inside the outline.
        const double inside = cv::pointPolygonTest(outline, p, true);
        if (std::isnan(inside) || inside >= 0.5) break;
        // Each step removes a tenth of the distance still left to the centre, so after 20 steps
        // about 12 % of it remains (0.9 to the power 20). The point moves on a straight line and
        // does not pass the centre.
        p += 0.1f * (mean - p);
    }
    return p;
}

cv::Point2f Mean(const std::vector<cv::Point2f>& points) {
    cv::Point2f sum(0.0f, 0.0f);
    for (const cv::Point2f& p : points) sum += p;
    // Needs at least one point; the caller has checked the contour sizes before it gets here.
    return sum * (1.0f / static_cast<float>(points.size()));
}

// Twice the signed area.
float Shoelace(const std::vector<cv::Point2f>& polygon) {
    float sum = 0.0f;
    for (size_t i = 0; i < polygon.size(); ++i) {
        // The modulo adds the closing edge from the last point to the first. The sign agrees with
        // TriangleCross, so a ring and its ears can be compared directly.
        sum += Cross(polygon[i], polygon[(i + 1) % polygon.size()]);
    }
    return sum;
}

using Triangle = std::array<int, 3>;

// Expects a triangle with positive TriangleCross. Points on an edge count as inside because of the
// small negative margin, so a vertex that merely touches a candidate ear blocks it.
bool InTriangle(const cv::Point2f& prev, const cv::Point2f& cur, const cv::Point2f& next, const cv::Point2f& v) {
    return Cross(cur - prev, v - prev) >= -kAreaEpsilon && Cross(next - cur, v - cur) >= -kAreaEpsilon &&
           Cross(prev - next, v - next) >= -kAreaEpsilon;
}

// Ear clipping of a ring given in two point sets at once: every triangle is an ear in both. Picks
// the ear with the shortest new diagonal. False when some step finds no ear.
bool EarClip(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b, bool reversed,
             std::vector<Triangle>& triangles) {
    std::vector<int> list(a.size());
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<int>(i);
    // The ear test accepts only positively turning corners, so a ring with negative area is walked
    // backwards. The indices stored in the triangles still refer to the original point order.
    if (reversed) std::reverse(list.begin(), list.end());
    const auto at = [](const std::vector<cv::Point2f>& points, int i) { return points[static_cast<size_t>(i)]; };
    while (list.size() > 3) {
        const int m = static_cast<int>(list.size());
        int best = -1;
        float bestLength = std::numeric_limits<float>::infinity();
        for (int j = 0; j < m; ++j) {
            const int prev = list[static_cast<size_t>((j + m - 1) % m)];
            const int cur = list[static_cast<size_t>(j)];
            const int next = list[static_cast<size_t>((j + 1) % m)];
            bool ear = true;
            for (const std::vector<cv::Point2f>* set : {&a, &b}) {
                // Written as a negated comparison so that a NaN area also disqualifies the corner.
                if (!(TriangleCross(at(*set, prev), at(*set, cur), at(*set, next)) > kAreaEpsilon)) {
                    ear = false;
                }
            }
            // An ear must contain no other remaining vertex in either point set; otherwise cutting
            // it off would overlap the rest of the ring in one of the two shapes.
            for (int other = 0; ear && other < m; ++other) {
                const int v = list[static_cast<size_t>(other)];
                if (v == prev || v == cur || v == next) continue;
                for (const std::vector<cv::Point2f>* set : {&a, &b}) {
                    if (InTriangle(at(*set, prev), at(*set, cur), at(*set, next), at(*set, v))) {
                        ear = false;
                    }
                }
            }
            if (!ear) continue;
            // The longer of the diagonal's two lengths counts, so a cut that is short in one shape
            // but stretched across the other ranks low.
            const float length = std::max(static_cast<float>(cv::norm(at(a, next) - at(a, prev))),
                                          static_cast<float>(cv::norm(at(b, next) - at(b, prev))));
            if (length < bestLength) {
                bestLength = length;
                best = j;
            }
        }
        // The triangles found so far stay in the output on failure; the caller replaces the whole
        // list in that case.
        if (best < 0) return false;
        triangles.push_back({list[static_cast<size_t>((best + m - 1) % m)], list[static_cast<size_t>(best)],
                             list[static_cast<size_t>((best + 1) % m)]});
        // Each pass removes one vertex, so a ring of 74 points ends up as 72 triangles, counting
        // the last one added after the loop.
        list.erase(list.begin() + best);
    }
    // The remaining three vertices were never tested as an ear, so they must pass the same area
    // test in both sets.
    for (const std::vector<cv::Point2f>* set : {&a, &b}) {
        if (!(TriangleCross(at(*set, list[0]), at(*set, list[1]), at(*set, list[2])) > kAreaEpsilon)) {
            return false;
        }
    }
    triangles.push_back({list[0], list[1], list[2]});
    return true;
}

// Quads between the outer row (indices 0..36) and the inner row (37..73, running back), each split
// along the diagonal that keeps both triangles best oriented; degenerate triangles are dropped.
std::vector<Triangle> Strip(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b, float sigma) {
    const auto oriented = [&](const Triangle& t, const std::vector<cv::Point2f>& set) {
        return sigma * TriangleCross(set[static_cast<size_t>(t[0])], set[static_cast<size_t>(t[1])],
                                     set[static_cast<size_t>(t[2])]);
    };
    // The worst of the four triangle areas that a split produces over both point sets. A negative
    // value means that some triangle is flipped.
    const auto smallest = [&](const Triangle& first, const Triangle& second) {
        return std::min({oriented(first, a), oriented(second, a), oriented(first, b), oriented(second, b)});
    };
    std::vector<Triangle> triangles;
    for (int i = 0; i < kSideSteps; ++i) {
        // The inner row runs backwards, so outer point i faces inner point 73 - i. For i = 0 the
        // quad is 0, 1, 72, 73, and for i = 35 it is 35, 36, 37, 38. The two candidates split it
        // from i to 72 - i or from i + 1 to 73 - i.
        const Triangle a1{i, i + 1, 72 - i}, a2{i, 72 - i, 73 - i};
        const Triangle b1{i, i + 1, 73 - i}, b2{i + 1, 72 - i, 73 - i};
        const bool second = smallest(b1, b2) > smallest(a1, a2);
        for (const Triangle& t : {second ? b1 : a1, second ? b2 : a2}) {
            // Pixels under a dropped triangle that nothing else draws stay out of the surface
            // mask, and the harmonic fill treats them as free unless they are pinned or on the
            // border.
            if (oriented(t, a) > kAreaEpsilon && oriented(t, b) > kAreaEpsilon) triangles.push_back(t);
        }
    }
    return triangles;
}

// An empty mask is valid and means that no pixel is marked.
bool MaskFits(const cv::Mat& mask) {
    return mask.empty() || (mask.rows == kGrid && mask.cols == kGrid && mask.type() == CV_8UC1);
}

}  // namespace

// Changes coarse in place, inside rect only, with two pulls that weaken with distance: towards a
// smoothed field near the rectangle's border and the pinned pixels, and towards the unsmoothed
// field near the protected pixels. This lowers the jump that the harmonic fill has to absorb
// there.
bool RelaxCoarseMap(cv::Rect rect, const cv::Mat& field, const cv::Mat& pinned, const cv::Mat& protect,
                    cv::Mat& coarse) {
    // The distance transform measures to the nearest zero pixel, so the border and the pinned
    // pixels are set to 0 and everything else to 255.
    cv::Mat edge(rect.size(), CV_8UC1, cv::Scalar(255));
    edge.row(0).setTo(0);
    edge.row(edge.rows - 1).setTo(0);
    edge.col(0).setTo(0);
    edge.col(edge.cols - 1).setTo(0);
    cv::Mat guarded(rect.size(), CV_8UC1, cv::Scalar(255));
    if (!pinned.empty()) edge.setTo(0, pinned(rect) != 0);
    if (!protect.empty()) guarded.setTo(0, protect(rect) != 0);
    cv::Mat edgeDistance, guardDistance;
    cv::distanceTransform(edge, edgeDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    // Without a protected pixel there is no zero to measure to. The constant stands for a distance
    // far beyond the 24 pixel scale, so the second pull has no target nearby.
    if (static_cast<size_t>(cv::countNonZero(guarded)) == guarded.total()) {
        guardDistance = cv::Mat(rect.size(), CV_32FC1, cv::Scalar(1e6f));
    } else {
        cv::distanceTransform(guarded, guardDistance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    }

    // Affine trend of the field over the rectangle grown by 12, from every second pixel.
    const cv::Rect grown = cv::Rect(rect.x - kTrendMargin, rect.y - kTrendMargin, rect.width + 2 * kTrendMargin,
                                    rect.height + 2 * kTrendMargin) &
                           cv::Rect(0, 0, kGrid, kGrid);
    // Normal equations of a least squares fit with the basis (x, y, 1). One 3 by 3 matrix serves
    // both displacement channels, which are the two columns of the right side.
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Matx32d right = cv::Matx32d::zeros();
    for (int y = grown.y; y < grown.y + grown.height; y += 2) {
        const cv::Vec2f* row = field.ptr<cv::Vec2f>(y);
        for (int x = grown.x; x < grown.x + grown.width; x += 2) {
            const double basis[3] = {static_cast<double>(x), static_cast<double>(y), 1.0};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) normal(i, j) += basis[i] * basis[j];
                right(i, 0) += basis[i] * row[x][0];
                right(i, 1) += basis[i] * row[x][1];
            }
        }
    }
    cv::Mat trend;
    // The decomposition also copes with a nearly singular system. The rows of the solution are the
    // x slope, the y slope and the constant; the columns are the channels.
    if (!cv::solve(cv::Mat(normal), cv::Mat(right), trend, cv::DECOMP_SVD) || !uhd_source::FiniteMatrix(trend)) {
        return false;
    }
    const auto trendAt = [&](int x, int y) {
        return cv::Vec2f(
            static_cast<float>(trend.at<double>(0, 0) * x + trend.at<double>(1, 0) * y + trend.at<double>(2, 0)),
            static_cast<float>(trend.at<double>(0, 1) * x + trend.at<double>(1, 1) * y + trend.at<double>(2, 1)));
    };
    // Only what the affine trend leaves over is blurred. Blurring the field itself with replicated
    // borders would flatten its slope near the edges of the grown rectangle; the trend is added
    // back unblurred below.
    cv::Mat residual(grown.size(), CV_32FC2);
    for (int y = 0; y < grown.height; ++y) {
        const cv::Vec2f* in = field.ptr<cv::Vec2f>(grown.y + y);
        cv::Vec2f* out = residual.ptr<cv::Vec2f>(y);
        for (int x = 0; x < grown.width; ++x) {
            out[x] = in[grown.x + x] - trendAt(grown.x + x, grown.y + y);
        }
    }
    BandedGaussianBlur(residual, residual, kTrendSigma, cv::BORDER_REPLICATE);

    for (int y = 0; y < rect.height; ++y) {
        const int gy = rect.y + y;
        const cv::Vec2f* smooth = residual.ptr<cv::Vec2f>(gy - grown.y);
        const cv::Vec2f* base = field.ptr<cv::Vec2f>(gy);
        const float* d1 = edgeDistance.ptr<float>(y);
        const float* d2 = guardDistance.ptr<float>(y);
        cv::Vec2f* out = coarse.ptr<cv::Vec2f>(gy);
        for (int x = 0; x < rect.width; ++x) {
            const int gx = rect.x + x;
            const cv::Vec2f smoothed = smooth[gx - grown.x] + trendAt(gx, gy);
            // A pixel on the border has t = 0 and one 12 pixels inside has t = 12 / 24 = 0.5. A
            // NaN distance gives the full pull.
            const double t1 = d1[x] / kRelaxDistance;
            const float a1 = static_cast<float>(std::isnan(t1) ? 1.0 : 1.0 - SmoothUnit(t1));
            out[gx] += a1 * (smoothed - out[gx]);
            const double t2 = d2[x] / kRelaxDistance;
            const float a2 = static_cast<float>(std::isnan(t2) ? 1.0 : 1.0 - SmoothUnit(t2));
            // Runs on the result of the first pull, so near protected pixels the unsmoothed field
            // takes precedence over the smoothed one.
            out[gx] += a2 * (base[gx] - out[gx]);
        }
    }
    return true;
}

// Fills every grid pixel of the target triangle inside rect with the offset to its matching point
// in the source triangle. A later triangle overwrites an earlier one where they overlap. The flag
// unfolded is only ever cleared here, so the caller sets it to true once and collects the outcome
// of many triangles.
void DrawSurfaceTriangle(const std::array<cv::Point2f, 3>& target, const std::array<cv::Point2f, 3>& source,
                         cv::Rect rect, cv::Mat& surfaceMap, cv::Mat& surfaceMask, bool foldCheck, bool& unfolded) {
    const cv::Point2f t0 = target[0], t1 = target[1], t2 = target[2];
    const float e = Cross(t1 - t0, t2 - t0);
    // A target triangle with almost no area covers nothing useful and would make the divisions by
    // e blow up.
    if (std::abs(e) < 1e-7f) return;
    const cv::Point2f s0 = source[0], s1 = source[1], s2 = source[2];
    // The ratio of the two signed areas is negative when the source triangle is turned the other
    // way from the target. The small margin lets collapsed source triangles pass.
    if (foldCheck && Cross(s1 - s0, s2 - s0) / e < -1e-4f) unfolded = false;
    const std::vector<cv::Point2f> corners{t0, t1, t2};
    const cv::Rect box = cv::boundingRect(corners) & rect & cv::Rect(0, 0, kGrid, kGrid);
    for (int y = box.y; y < box.y + box.height; ++y) {
        cv::Vec2f* map = surfaceMap.ptr<cv::Vec2f>(y);
        uint8_t* mask = surfaceMask.ptr<uint8_t>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            // Barycentric weights of t1 and t2; t0 has the rest. Dividing by the signed e makes
            // them positive inside for either winding.
            const float w1 = Cross(p - t0, t2 - t0) / e;
            const float w2 = Cross(t1 - t0, p - t0) / e;
            // The slack lets pixels on a shared edge pass for both neighbouring triangles, so
            // rounding leaves no gaps between them.
            if (w1 >= -1e-5f && w2 >= -1e-5f && w1 + w2 <= 1.00001f) {
                // For target corners (0,0), (4,0), (0,4) and source corners (10,10), (14,10),
                // (10,14), the pixel (1,1) has both weights 4 / 16 = 0.25, matches the source
                // point (11,11) and stores the offset (10,10).
                const cv::Point2f q = s0 + w1 * (s1 - s0) + w2 * (s2 - s0) - p;
                map[x] = cv::Vec2f(q.x, q.y);
                mask[x] = 255;
            }
        }
    }
}

// Radii of the ring on which FitCheekMap ties the coarse map to the base field. With cheek
// geometry it is a circle of 1.65 mouth widths; otherwise each axis reaches beyond the farthest
// outline point by half the mouth's width, limited to 3 to 64 pixels.
cv::Point2d CheekRingRadii(const UhdFeatureGeometry& geometry, const Region& region) {
    const double w = region.source.width;
    if (HasCheekGeometry(geometry)) return {1.65 * w, 1.65 * w};
    const cv::Point2d c(region.transported.centre.x, region.transported.centre.y);
    cv::Point2d extent(0.0, 0.0);
    // Both outlines are measured from the transported centre, since the ring is centred there, so
    // a mouth that moved far widens it.
    for (const Feature* feature : {&region.source, &region.transported}) {
        for (const cv::Point2f& p : feature->outline) {
            extent.x = std::max(extent.x, std::abs(p.x - c.x));
            extent.y = std::max(extent.y, std::abs(p.y - c.y));
        }
    }
    const double base = std::clamp(0.5 * w, 3.0, 64.0);
    return {base + extent.x, base + extent.y};
}

// Collects positions with known offsets and lets SolveFeatureMap interpolate between them. The lip
// outline and the cheek landmarks carry the edit, while the ring carries the base field and so
// limits how far the edit reaches.
bool FitCheekMap(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect, const cv::Mat& field,
                 cv::Mat& coarse, const CancelCallback& cancel, bool holdStill) {
    const Feature& source = region.source;
    const Feature& transported = region.transported;
    if (source.outline.size() != static_cast<size_t>(kOuterCount) ||
        transported.outline.size() != static_cast<size_t>(kOuterCount)) {
        return false;
    }
    const cv::Point2d c(transported.centre.x, transported.centre.y);
    const double w = source.width;
    std::vector<cv::Point2d> anchors, values;
    const auto add = [&](const cv::Point2d& at, const cv::Point2d& value) {
        // Positions are taken relative to the mouth's centre in units of its width, while the
        // values stay in grid pixels.
        anchors.push_back((at - c) / w);
        values.push_back(value);
    };

    for (int i = 0; i < kOuterCount; ++i) {
        const cv::Point2f& t = transported.outline[static_cast<size_t>(i)];
        if (!OnGrid(t.x, t.y)) continue;
        const cv::Point2f& s = source.outline[static_cast<size_t>(i)];
        add(cv::Point2d(t.x, t.y), cv::Point2d(static_cast<double>(s.x) - t.x, static_cast<double>(s.y) - t.y));
    }

    if (HasCheekGeometry(geometry)) {
        const std::vector<Point2d> moved = TransportedLandmarks(geometry);
        if (moved.size() == static_cast<size_t>(kLandmarkCount)) {
            // 12 + 19 + 12 = 43 landmarks, none of them from the lip range 48 to 107, whose outer
            // contour has already been added above.
            std::vector<int> cheek;
            for (int j = 0; j <= 44; j += 4) cheek.push_back(j);
            for (int j = 108; j <= 144; j += 2) cheek.push_back(j);
            for (int j = 185; j <= 196; ++j) cheek.push_back(j);
            // Held still, a cheek point the edit leaves with the face moves with the face: carried
            // by the decodes' scatter instead, the photographed jaw and cheeks shift by as much.
            const double tolerance = holdStill ? StillTolerance(geometry, moved, field, region) : -1.0;
            for (const int j : cheek) {
                const size_t i = static_cast<size_t>(j);
                if (!OnGrid(moved[i].x, moved[i].y)) continue;
                const cv::Point2d at(moved[i].x, moved[i].y);
                const cv::Point2d displacement = DecodesMotion(geometry, j);
                const cv::Point2d face = SampleField(field, at.x, at.y);
                // Without holdStill the tolerance is -1, which no norm can be below, so the
                // landmark's own displacement is used.
                add(at, cv::norm(displacement - face) <= tolerance ? face : displacement);
            }
        }
    }

    const cv::Point2d radii = CheekRingRadii(geometry, region);
    for (int j = 0; j < kRingPoints; ++j) {
        // Steps of 15 degrees, so the 24 points close the full circle.
        const double a = j * std::numbers::pi / 12.0;
        const cv::Point2d p(c.x + radii.x * std::cos(a), c.y + radii.y * std::sin(a));
        if (!OnGrid(p.x, p.y)) continue;
        add(p, SampleField(field, p.x, p.y));
    }
    return SolveFeatureMap(std::move(anchors), std::move(values), {}, c, w, rect, field, coarse, cancel, {});
}

bool AutomaticMouthSurfaces(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect,
                            cv::Mat& surfaceMap, cv::Mat& surfaceMask, const CancelCallback& cancel) {
    const Feature& source = region.source;
    const Feature& transported = region.transported;
    if (source.outline.size() != static_cast<size_t>(kOuterCount) ||
        transported.outline.size() != static_cast<size_t>(kOuterCount) ||
        source.inner.size() != static_cast<size_t>(kInnerCount) ||
        transported.inner.size() != static_cast<size_t>(kInnerCount)) {
        return false;
    }
    // Both outputs span the whole grid although only pixels inside rect are drawn, so callers
    // index them with grid coordinates.
    surfaceMap = cv::Mat(kGrid, kGrid, CV_32FC2, cv::Scalar::all(0.0f));
    surfaceMask = cv::Mat(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
    bool unfolded = true;
    const auto draw = [&](const cv::Point2f& t0, const cv::Point2f& t1, const cv::Point2f& t2, const cv::Point2f& s0,
                          const cv::Point2f& s1, const cv::Point2f& s2, bool foldCheck) {
        DrawSurfaceTriangle({t0, t1, t2}, {s0, s1, s2}, rect, surfaceMap, surfaceMask, foldCheck, unfolded);
    };

    // The band between each transported lip edge and its aperture line shows the photographed
    // mouth between that lip's edge and the photographed centre line.
    const ApertureBands bands(geometry, region);
    const auto& ta = bands.transportedFirst;
    const auto& tb = bands.transportedSecond;
    const auto& ca = bands.apertureFirst;
    const auto& cb = bands.apertureSecond;
    const auto& pa = bands.photographedFirst;
    const auto& pb = bands.photographedSecond;
    const auto& pm = bands.photographedMiddle;
    // Twelve quads per band, each split into two triangles, need 13 points in every row. The bands
    // are drawn without the fold check and before the lips, so lip triangles win where the two
    // overlap.
    for (size_t k = 0; k < 12; ++k) {
        draw(ta[k], ta[k + 1], ca[k], pa[k], pa[k + 1], pm[k], false);
        draw(ta[k + 1], ca[k + 1], ca[k], pa[k + 1], pm[k + 1], pm[k], false);
        draw(cb[k], cb[k + 1], tb[k], pm[k], pm[k + 1], pb[k], false);
        draw(cb[k + 1], tb[k + 1], tb[k], pm[k + 1], pb[k + 1], pb[k], false);
    }

    // The lips, one half ring at a time.
    const cv::Point2f transportedMean = Mean(transported.inner);
    const cv::Point2f sourceMean = Mean(source.inner);
    for (int side = 0; side < 2; ++side) {
        if (CancelRequested(cancel)) return false;
        // The first half covers steps 0 to 36 and the second 36 to 72. Step 72 wraps round to
        // point 0 in both contours, so the halves meet at both ends.
        const int first = side * kSideSteps;
        const int last = first + kSideSteps;
        std::vector<cv::Point2f> target, photographed;
        target.reserve(2 * (kSideSteps + 1));
        photographed.reserve(2 * (kSideSteps + 1));
        for (int k = first; k <= last; ++k) {
            // This is k / 2: step 37 falls on outer position 18.5, while on the inner contour
            // below it falls on 37 / 3, about 12.33.
            const double f = static_cast<double>(k) * kOuterCount / kLipSteps;
            target.push_back(AtFraction(transported.outline, f));
            photographed.push_back(AtFraction(source.outline, f));
        }
        // Running back along the inner contour closes the ring, and it gives the index order that
        // Strip relies on.
        for (int k = last; k >= first; --k) {
            const double f = static_cast<double>(k) * kInnerCount / kLipSteps;
            // Where the inner contour touches or crosses the outer one the ring would have no
            // width or intersect itself; moving the inner point inwards gives the lip some
            // thickness for the triangulation.
            target.push_back(PushInside(AtFraction(transported.inner, f), transported.outline, transportedMean));
            photographed.push_back(PushInside(AtFraction(source.inner, f), source.outline, sourceMean));
        }
        const float sigma = Shoelace(target) > 0.0f ? 1.0f : -1.0f;
        std::vector<Triangle> triangles;
        bool clipped = false;
        // Ear clipping needs both rings to turn the same way. If the photographed ring is turned
        // the other way or has no area, the quad strip is used straight away.
        if (Shoelace(photographed) * sigma > kAreaEpsilon) {
            clipped = EarClip(target, photographed, sigma < 0.0f, triangles);
        }
        if (!clipped) triangles = Strip(target, photographed, sigma);
        // Each index triple picks corresponding corners from both point sets, which is what ties a
        // place on the edited lip to its place in the photograph.
        for (const Triangle& t : triangles) {
            const size_t i0 = static_cast<size_t>(t[0]), i1 = static_cast<size_t>(t[1]), i2 = static_cast<size_t>(t[2]);
            draw(target[i0], target[i1], target[i2], photographed[i0], photographed[i1], photographed[i2], true);
        }
    }
    return unfolded && uhd_source::FiniteMatrix(surfaceMap);
}

double DecodeAgreement(const UhdFeatureGeometry& geometry, std::span<const Point2d> transported, const cv::Mat& field) {
    if (transported.size() != static_cast<size_t>(kLandmarkCount) ||
        geometry.neutral.size() != static_cast<size_t>(kLandmarkCount) ||
        geometry.edited.size() != static_cast<size_t>(kLandmarkCount)) {
        // Also the answer when fewer than 8 usable points remain below. Zero is the strict choice:
        // it makes nearly every landmark count as moving.
        return 0.0;
    }
    std::vector<double> departures;
    for (int i = kFirstUnmovedLandmark; i <= kLastUnmovedLandmark; ++i) {
        const size_t j = static_cast<size_t>(i);
        const Point2d& at = transported[j];
        if (!OnGrid(at.x, at.y)) continue;
        const double departure = cv::norm(DecodesMotion(geometry, i) - SampleField(field, at.x, at.y));
        if (std::isfinite(departure)) departures.push_back(departure);
    }
    if (departures.size() < 8) return 0.0;
    // With all 89 points the index is 0.9 * 88 = 79.2, cut to 79, so the 80th smallest departure
    // is returned and the nine largest are ignored. Only that element has to be in its sorted
    // place, so a full sort is not needed.
    const auto at = departures.begin() + static_cast<std::ptrdiff_t>(kAgreementShare * (departures.size() - 1));
    std::nth_element(departures.begin(), at, departures.end());
    return *at;
}

// True only if all 60 lip landmarks stay within the tolerance. Missing landmarks, a point off the
// grid or a NaN departure give false, so in doubt the mouth is drawn.
bool LipsFollowTheFace(const UhdFeatureGeometry& geometry, const Region& region, const cv::Mat& field) {
    const std::vector<Point2d> transported = TransportedLandmarks(geometry);
    if (transported.size() != static_cast<size_t>(kLandmarkCount)) return false;
    const double tolerance = StillTolerance(geometry, transported, field, region);
    for (int i = kFirstLipLandmark; i < kFirstLipLandmark + kOuterCount + kInnerCount; ++i) {
        const Point2d& at = transported[static_cast<size_t>(i)];
        if (!OnGrid(at.x, at.y)) return false;
        if (!(cv::norm(DecodesMotion(geometry, i) - SampleField(field, at.x, at.y)) <= tolerance)) return false;
    }
    return true;
}

// Expects a two channel float field of grid size and a rectangle that lies wholly on the grid. The
// arguments pinned and protect may be empty, and surfaceMask may be null. Pinned pixels outside
// the drawn surfaces keep the field's value exactly; protected ones are only drawn towards it by
// RelaxCoarseMap.
bool FitAutomaticMouthMap(const UhdFeatureGeometry& geometry, const Region& region, cv::Rect rect, const cv::Mat& field,
                          const cv::Mat& pinned, const cv::Mat& protect, cv::Mat& map, cv::Mat* surfaceMask,
                          const CancelCallback& cancel, bool holdStill) {
    // The outermost pixels of the rectangle are fixed, so at least 3 by 3 is needed to leave a
    // free one.
    if (rect.width <= 2 || rect.height <= 2) return false;
    if (rect != (rect & cv::Rect(0, 0, kGrid, kGrid))) return false;
    if (field.rows != kGrid || field.cols != kGrid || field.type() != CV_32FC2) return false;
    if (!MaskFits(pinned) || !MaskFits(protect)) return false;

    // A mouth the edit leaves alone moves with the face and nothing else: no lip is drawn.
    if (holdStill && LipsFollowTheFace(geometry, region, field)) {
        map = field.clone();
        if (surfaceMask != nullptr) *surfaceMask = cv::Mat(kGrid, kGrid, CV_8UC1, cv::Scalar(0));
        return uhd_source::FiniteMatrix(map);
    }

    cv::Mat coarse;
    if (!FitCheekMap(geometry, region, rect, field, coarse, cancel, holdStill)) return false;
    cv::Mat surfaceMap, surfaces;
    if (!AutomaticMouthSurfaces(geometry, region, rect, surfaceMap, surfaces, cancel)) return false;
    // Must come before the correction is set up, because the correction is the difference from the
    // relaxed map. The surfaces lose nothing by it, as their exact offsets are restored there.
    if (!RelaxCoarseMap(rect, field, pinned, protect, coarse)) return false;

    // Harmonic fill: the rectangle's border, the surfaces and the pinned pixels are fixed; the
    // correction of the coarse map is interpolated smoothly over the rest.
    cv::Mat correction(rect.size(), CV_32FC2, cv::Scalar::all(0.0f));
    cv::Mat free(rect.size(), CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < rect.height; ++y) {
        const int gy = rect.y + y;
        const bool borderRow = y == 0 || y == rect.height - 1;
        const uint8_t* surface = surfaces.ptr<uint8_t>(gy);
        const uint8_t* pin = pinned.empty() ? nullptr : pinned.ptr<uint8_t>(gy);
        const cv::Vec2f* exact = surfaceMap.ptr<cv::Vec2f>(gy);
        const cv::Vec2f* base = field.ptr<cv::Vec2f>(gy);
        const cv::Vec2f* relaxed = coarse.ptr<cv::Vec2f>(gy);
        cv::Vec2f* h = correction.ptr<cv::Vec2f>(y);
        uint8_t* isFree = free.ptr<uint8_t>(y);
        for (int x = 0; x < rect.width; ++x) {
            const int gx = rect.x + x;
            const bool fixed =
                borderRow || x == 0 || x == rect.width - 1 || surface[gx] != 0 || (pin != nullptr && pin[gx] != 0);
            if (!fixed) {
                isFree[x] = 255;
                continue;
            }
            // Adding the correction back later reproduces the wanted value: with a relaxed offset
            // of 3 and an exact one of 5, h is 2 and the result is 5. A drawn surface takes
            // precedence where it meets the border or a pinned pixel; other border pixels get the
            // field's value and so join the map outside.
            h[x] = (surface[gx] != 0 ? exact[gx] : base[gx]) - relaxed[gx];
        }
    }
    if (!SolveHarmonic(correction, free, cancel)) return false;

    // Starting from a copy leaves everything outside the rectangle at the base field.
    cv::Mat result = field.clone();
    for (int y = 0; y < rect.height; ++y) {
        const int gy = rect.y + y;
        const cv::Vec2f* relaxed = coarse.ptr<cv::Vec2f>(gy);
        const cv::Vec2f* h = correction.ptr<cv::Vec2f>(y);
        cv::Vec2f* out = result.ptr<cv::Vec2f>(gy);
        for (int x = 0; x < rect.width; ++x) out[rect.x + x] = relaxed[rect.x + x] + h[x];
    }
    // The outputs are first written here, so earlier failures leave them untouched. The final
    // check for finite values comes afterwards, so on false the caller must not use the map.
    map = std::move(result);
    if (surfaceMask != nullptr) *surfaceMask = std::move(surfaces);
    return uhd_source::FiniteMatrix(map);
}

}  // namespace velmora::feature_geometry
