/*
 * Works out which part of an edited mouth opening the photograph already shows, and how far the
 * lips may thicken under the edit. The two entry points share no state: the ApertureBands
 * constructor pairs opposite inner-lip points and splits each transported gap using the local face
 * motion, while PhotographedLipEdge measures lip thickness in a frame laid through the outer mouth
 * corners. Both take the same index to mean the same lip point in the photographed and transported
 * contours. When the contours lack the expected point counts, the constructor returns without
 * filling its points and PhotographedLipEdge returns the transported inner contour as it is.
 */
#include "detail/LipApertureInternal.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora::feature_geometry {
namespace {

// Both contours are closed loops with one corner at index 0 and the other halfway round, at 12 of
// 24 or 18 of 36. The pairing and side arithmetic below depends on this layout.
constexpr int kInnerCount = 24;
constexpr int kOuterCount = 36;
constexpr int kInnerCorner = 12;
constexpr int kOuterCorner = 18;

float Dot(const cv::Point2f& a, const cv::Point2f& b) { return a.x * b.x + a.y * b.y; }

// A 2 x 2 linear map, row-major.
struct Linear {
    double a = 1.0, b = 0.0, c = 0.0, d = 1.0;
    cv::Point2d operator()(const cv::Point2d& p) const { return {a * p.x + b * p.y, c * p.x + d * p.y}; }
};

// How the face around the mouth moves under the edit, per photographed pixel: the linear part of an
// affine fit from the photographed eye corners and nose points to their transported positions.
// The identity without a usable face contour or when the fit cannot be solved.
Linear LocalMotion(const UhdFeatureGeometry& geometry, const Feature& sourceMouth) {
    Linear identity;
    if (!HasCheekGeometry(geometry)) return identity;
    const std::vector<Point2d> transported = TransportedLandmarks(geometry);
    if (transported.size() != static_cast<size_t>(kLandmarkCount)) return identity;
    std::vector<int> indices{0, 12, 24, 36};
    for (int j = 185; j <= 196; ++j) indices.push_back(j);

    // Centring on the mouth and dividing by its width keeps the coordinate columns comparable in
    // size to the column of ones, so the solve stays well conditioned. A zero width gives
    // non-finite entries, which the check before the solve turns into the identity.
    const double cx = sourceMouth.centre.x, cy = sourceMouth.centre.y;
    const double w = sourceMouth.width;
    cv::Mat a(static_cast<int>(indices.size()), 3, CV_64F);
    cv::Mat t(static_cast<int>(indices.size()), 2, CV_64F);
    for (size_t i = 0; i < indices.size(); ++i) {
        const size_t j = static_cast<size_t>(indices[i]);
        const int row = static_cast<int>(i);
        a.at<double>(row, 0) = (geometry.source[j].x - cx) / w;
        a.at<double>(row, 1) = (geometry.source[j].y - cy) / w;
        a.at<double>(row, 2) = 1.0;
        t.at<double>(row, 0) = transported[j].x;
        t.at<double>(row, 1) = transported[j].y;
    }
    if (!uhd_source::FiniteMatrix(a) || !uhd_source::FiniteMatrix(t)) return identity;
    cv::Mat x;
    // Sixteen points for three unknowns per axis make this a least-squares fit, and SVD also copes
    // with a rank-deficient point set.
    if (!cv::solve(a, t, x, cv::DECOMP_SVD) || !uhd_source::FiniteMatrix(x)) return identity;
    Linear motion;
    // Dividing by the width again returns to a per-pixel map. The third row of the solution, the
    // translation, is dropped because the map is applied to difference vectors.
    motion.a = x.at<double>(0, 0) / w;
    motion.b = x.at<double>(1, 0) / w;
    motion.c = x.at<double>(0, 1) / w;
    motion.d = x.at<double>(1, 1) / w;
    if (!std::isfinite(motion.a) || !std::isfinite(motion.b) || !std::isfinite(motion.c) || !std::isfinite(motion.d)) {
        return identity;
    }
    return motion;
}

// A mouth frame: centre between the outer corners, unit axis from the first corner to the second,
// and its normal.
struct MouthFrame {
    cv::Point2f centre;
    cv::Point2f axis;
    cv::Point2f normal;
};

// Needs an outline that reaches the second corner's index; PhotographedLipEdge checks the size
// first.
MouthFrame FrameOf(const std::vector<cv::Point2f>& outline) {
    const cv::Point2f first = outline[0];
    const cv::Point2f second = outline[kOuterCorner];
    MouthFrame frame;
    frame.centre = (first + second) * 0.5f;
    const cv::Point2f delta = second - first;
    const float length = std::sqrt(Dot(delta, delta));
    // The fixed factor for nearly coincident corners avoids a division by zero: identical corners
    // give a zero axis instead of NaN.
    const float reciprocal = length > 0.001f ? 1.0f / length : 999.99994f;
    frame.axis = delta * reciprocal;
    frame.normal = cv::Point2f(-frame.axis.y, frame.axis.x);
    return frame;
}

// The normal offset of one side of the outer lip at axis position t: side 0 runs over outline
// points 0..18, side 1 over 18..35 and back to 0.
float LipProfile(const std::vector<cv::Point2f>& outline, const MouthFrame& frame, int side, float t) {
    std::vector<std::pair<float, float>> profile;
    profile.reserve(19);
    for (int i = 0; i < 19; ++i) {
        // Each side takes 19 points so that it includes both corners; for side 1 the modulo brings
        // the last one, 36, back to 0.
        const int index = side == 0 ? i : (kOuterCorner + i) % kOuterCount;
        const cv::Point2f offset = outline[static_cast<size_t>(index)] - frame.centre;
        profile.emplace_back(Dot(offset, frame.axis), Dot(offset, frame.normal));
    }
    // Side 1 runs from the second corner back to the first, and an outline may double back along
    // the axis, so the points are ordered by axis position before interpolation.
    std::sort(profile.begin(), profile.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Beyond the ends the end value is held. These two returns also guarantee that the search
    // below stops inside the profile.
    if (t <= profile.front().first) return profile.front().second;
    if (t >= profile.back().first) return profile.back().second;
    size_t next = 1;
    while (profile[next].first < t) ++next;
    const auto& [t0, s0] = profile[next - 1];
    const auto& [t1, s1] = profile[next];
    // The floor on the divisor covers neighbouring points that share an axis position.
    return s0 + (s1 - s0) * (t - t0) / std::max(t1 - t0, 0.000001f);
}

float NormalSum(const std::vector<cv::Point2f>& points, const MouthFrame& frame, int first, int last) {
    float sum = 0.0f;
    for (int i = first; i <= last; ++i) {
        sum += Dot(points[static_cast<size_t>(i)] - frame.centre, frame.normal);
    }
    return sum;
}

}  // namespace

ApertureBands::ApertureBands(const UhdFeatureGeometry& geometry, const Region& region) {
    const std::vector<cv::Point2f>& t = region.transported.inner;
    const std::vector<cv::Point2f>& p = region.source.inner;
    if (t.size() != static_cast<size_t>(kInnerCount) || p.size() != static_cast<size_t>(kInnerCount)) {
        return;
    }
    const Linear motion = LocalMotion(geometry, region.source);
    // A photographed opening of one pixel or less counts as closed, which leaves every
    // photographed gap below at zero.
    const bool photographedOpen = region.source.opening > 1.0f;

    for (const int j : {0, kInnerCorner}) {
        const size_t i = static_cast<size_t>(j);
        // Both sides meet at a corner, so there is no gap to split and all transported points
        // coincide.
        transportedFirst[i] = transportedSecond[i] = apertureFirst[i] = apertureSecond[i] = t[i];
        photographedFirst[i] = photographedSecond[i] = photographedMiddle[i] = p[i];
    }
    for (int j = 1; j < kInnerCorner; ++j) {
        const size_t first = static_cast<size_t>(j);
        // The opposite point lies as many steps from corner 0 the other way round: 1 pairs with
        // 23, 11 with 13.
        const size_t second = static_cast<size_t>(kInnerCount - j);
        const cv::Point2f q = t[first];
        const cv::Point2f r = t[second];
        const double transportedGap = std::hypot(static_cast<double>(r.x) - q.x, static_cast<double>(r.y) - q.y);
        double photographedGap = 0.0;
        if (photographedOpen) {
            const cv::Point2d across(static_cast<double>(p[second].x) - p[first].x,
                                     static_cast<double>(p[second].y) - p[first].y);
            // The photographed gap is carried through the face's motion first, so that a scaled or
            // turned face is not mistaken for an opening mouth.
            const cv::Point2d moved = motion(across);
            photographedGap = std::hypot(moved.x, moved.y);
        }
        // Share of the gap given to each side, at most half. With a transported gap of 10 and a
        // moved photographed gap of 4 it is 0.2: each aperture point moves 2 pixels inward and 6
        // remain between them. A closed photograph gives 0, leaving the whole gap; one at least as
        // open gives 0.5, so both points meet in the middle.
        const float fraction =
            transportedGap > 0.00001 ? static_cast<float>(0.5 * std::min(photographedGap / transportedGap, 1.0)) : 0.5f;
        transportedFirst[first] = q;
        transportedSecond[first] = r;
        apertureFirst[first] = q + fraction * (r - q);
        apertureSecond[first] = r + fraction * (q - r);
        photographedFirst[first] = p[first];
        photographedSecond[first] = p[second];
        photographedMiddle[first] = (p[first] + p[second]) * 0.5f;
    }
}

std::vector<cv::Point2f> PhotographedLipEdge(const Region& region) {
    const Feature& transported = region.transported;
    const Feature& source = region.source;
    // Starting from the transported contour means that corners and skipped points keep their
    // transported place.
    std::vector<cv::Point2f> edge = transported.inner;
    if (transported.outline.size() != static_cast<size_t>(kOuterCount) ||
        source.outline.size() != static_cast<size_t>(kOuterCount) ||
        transported.inner.size() != static_cast<size_t>(kInnerCount) ||
        source.inner.size() != static_cast<size_t>(kInnerCount)) {
        return edge;
    }
    const MouthFrame sourceFrame = FrameOf(source.outline);
    const MouthFrame frame = FrameOf(transported.outline);

    // Match each inner side with the outer side it lies against, whichever way the contours run.
    const float innerFirst = NormalSum(transported.inner, frame, 1, 11);
    // Each pair of sums covers equal point counts, 11 and 11 here and 17 and 17 for the outline,
    // so comparing sums compares mean offsets.
    const float innerSecond = NormalSum(transported.inner, frame, 13, 23);
    const float outerFirst = NormalSum(transported.outline, frame, 1, 17);
    const float outerSecond = NormalSum(transported.outline, frame, 19, 35);
    const bool same = (outerSecond < outerFirst) == (innerSecond < innerFirst);

    for (int i = 1; i < kInnerCount; ++i) {
        if (i == kInnerCorner) continue;
        // When the contours run alike, inner points 1 to 11 use outer side 0 and 13 to 23 side 1;
        // otherwise the sides swap.
        const int side = same != (i < kInnerCorner) ? 1 : 0;
        const cv::Point2f target = transported.inner[static_cast<size_t>(i)];
        const cv::Point2f offset = target - frame.centre;
        const float along = Dot(offset, frame.axis);
        const float outer = LipProfile(transported.outline, frame, side, along);
        const float thickness = std::abs(Dot(offset, frame.normal) - outer);
        // A lip this thin has nothing to shorten, and its thickness is the divisor below.
        if (thickness < 0.001f) continue;

        const cv::Point2f photographed = source.inner[static_cast<size_t>(i)] - sourceFrame.centre;
        const float sourceOuter = LipProfile(source.outline, sourceFrame, side, Dot(photographed, sourceFrame.axis));
        const float photographedThickness = std::abs(Dot(photographed, sourceFrame.normal) - sourceOuter);
        // The outer-lip point at the same axis position, so the shift below runs purely along the
        // normal.
        const cv::Point2f lip = frame.centre + along * frame.axis + outer * frame.normal;
        // Caps the transported thickness at twice the photographed one. With 10 transported and 3
        // photographed the factor is 0.6 and the edge moves to 6 pixels from the outer lip; with 6
        // photographed the factor is 1 and the point stays.
        edge[static_cast<size_t>(i)] =
            lip + (std::min(2.0f * photographedThickness, thickness) / thickness) * (target - lip);
    }
    return edge;
}

}  // namespace velmora::feature_geometry
