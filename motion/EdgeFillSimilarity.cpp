/*
 * Finds a scale, rotation and translation between two landmark sets while tolerating outliers, in
 * the manner of a least-median-of-squares search. Usable points are selected first, then a fixed
 * sequence of point pairs proposes candidates and the one with the lowest median squared residual
 * wins. Its inliers are refitted by least squares, and the result is accepted or refused on scale,
 * rotation and residual. No random numbers are involved, so the pair sequence depends on the
 * number of usable points alone.
 */
#include "motion/EdgeFillSimilarityInternal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

namespace velmora {
namespace {

constexpr size_t kMinimumLandmarks = 145;  // landmarks 108 and 144 give the face width
constexpr double kInnerMarginShare = 0.1;
constexpr size_t kInnerSelectionMinimum = 20;
constexpr size_t kFewestUsablePoints = 8;
constexpr int kTrials = 256;
// 2.5 robust standard deviations of a normal distribution estimated from the median.
constexpr double kInlierFactor = 2.5 * 1.4826;
constexpr double kMedianFloor = 1e-12;
constexpr double kLowestScale = 0.75;
constexpr double kHighestScale = 1.3333333333333333;
constexpr double kLargestRotationDegrees = 30.0;
constexpr double kLargestResidual = 0.03;

struct Similarity {
    double a = 1.0;
    double b = 0.0;
    double tx = 0.0;
    double ty = 0.0;
};

// Closed-form least squares over the indexed pairs: both sets are centred on their means, the
// rotation and scale are solved, then the translation. Two pairs determine it exactly, which is
// what the trials use.
bool FitPairs(std::span<const Point2d> source, std::span<const Point2d> target, std::span<const size_t> indices,
              Similarity& out) {
    if (indices.size() < 2) return false;
    double sx = 0.0, sy = 0.0, tx = 0.0, ty = 0.0;
    for (const size_t i : indices) {
        sx += source[i].x;
        sy += source[i].y;
        tx += target[i].x;
        ty += target[i].y;
    }
    const double count = static_cast<double>(indices.size());
    sx /= count;
    sy /= count;
    tx /= count;
    ty /= count;
    double p = 0.0, q = 0.0, s = 0.0;
    for (const size_t i : indices) {
        const double dsx = source[i].x - sx;
        const double dsy = source[i].y - sy;
        const double dtx = target[i].x - tx;
        const double dty = target[i].y - ty;
        // p sums dot products, q cross products and s the source spread. Source (0,0), (2,0) and
        // target (0,0), (0,2) give p = 0, q = 2, s = 2, hence a = 0 and b = 1, a quarter turn at
        // scale 1.
        p += dsx * dtx + dsy * dty;
        q += dsx * dty - dsy * dtx;
        s += dsx * dsx + dsy * dsy;
    }
    // Coinciding source points have no spread to divide by; the negated test also refuses NaN.
    if (!(s > 1e-9)) return false;
    const double a = p / s;
    const double b = q / s;
    out.a = a;
    out.b = b;
    // The translation is what remains after the source mean has been rotated and scaled, so mean
    // lands on mean.
    out.tx = tx - (a * sx - b * sy);
    out.ty = ty - (b * sx + a * sy);
    return std::isfinite(out.a) && std::isfinite(out.b) && std::isfinite(out.tx) && std::isfinite(out.ty);
}

double Residual(const Similarity& m, const Point2d& s, const Point2d& t) {
    const double x = m.a * s.x - m.b * s.y + m.tx;
    const double y = m.b * s.x + m.a * s.y + m.ty;
    const double dx = x - t.x;
    const double dy = y - t.y;
    // The distance stays squared; thresholds compared with it must be squared too.
    return dx * dx + dy * dy;
}

// Fills `residuals` for every usable point and returns the element of rank n/2 (the upper median).
double MedianResidual(const Similarity& m, std::span<const Point2d> source, std::span<const Point2d> target,
                      std::span<const size_t> usable, std::vector<double>& residuals, std::vector<double>& scratch) {
    residuals.resize(usable.size());
    for (size_t k = 0; k < usable.size(); ++k) residuals[k] = Residual(m, source[usable[k]], target[usable[k]]);
    // nth_element reorders its input, so it works on a copy and `residuals` keeps matching
    // `usable` index by index.
    scratch.assign(residuals.begin(), residuals.end());
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return *middle;
}

void SelectUsable(std::span<const Point2d> source, std::span<const Point2d> target, int width, int height,
                  double margin, std::vector<size_t>& usable) {
    usable.clear();
    // Indexes both spans by the target's size, so the caller must have checked that they are
    // equally long.
    for (size_t i = 0; i < target.size(); ++i) {
        const Point2d& t = target[i];
        const Point2d& s = source[i];
        if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(s.x) || !std::isfinite(s.y)) continue;
        // Distance to the nearest frame border, negative outside the frame; a margin of 0 still
        // admits points on the border.
        const double edge = std::min({t.x, (width - 1) - t.x, t.y, (height - 1) - t.y});
        if (edge >= margin) usable.push_back(i);
    }
}

}  // namespace

bool FitEdgeFillSimilarity(std::span<const Point2d> source, std::span<const Point2d> target, int width, int height,
                           std::array<double, 4>& similarity, double& residual) {
    residual = 0.0;
    if (source.size() != target.size() || source.size() < kMinimumLandmarks) return false;
    const double faceWidth = std::hypot(source[144].x - source[108].x, source[144].y - source[108].y);
    if (!std::isfinite(faceWidth) || !(faceWidth > 0.0)) return false;

    std::vector<size_t> usable;
    SelectUsable(source, target, width, height, kInnerMarginShare * faceWidth, usable);
    // A face close to the edge may leave too few inner points, so the margin is dropped before
    // giving up.
    if (usable.size() < kInnerSelectionMinimum) SelectUsable(source, target, width, height, 0.0, usable);
    if (usable.size() < kFewestUsablePoints) return false;
    const size_t n = usable.size();

    std::vector<double> residuals;
    std::vector<double> scratch;
    Similarity best;
    double bestMedian = std::numeric_limits<double>::infinity();
    for (int j = 0; j < kTrials; ++j) {
        const size_t jj = static_cast<size_t>(j);
        const size_t p = (37 * jj) % n;
        // The offset from p lies between 1 and n-1, so q differs from p. For n = 8 and j = 1, p is
        // 5, the offset is 118 % 7 + 1 = 7 and q is 4.
        const size_t q = (p + (101 * jj + 17) % (n - 1) + 1) % n;
        const size_t pair[2] = {usable[p], usable[q]};
        Similarity trial;
        if (!FitPairs(source, target, pair, trial)) continue;
        const double median = MedianResidual(trial, source, target, usable, residuals, scratch);
        // The strict comparison keeps the earliest trial on a tie and lets no NaN median win.
        if (median < bestMedian) {
            bestMedian = median;
            best = trial;
        }
    }
    if (!std::isfinite(bestMedian)) return false;

    // The root turns the squared median into a distance, and the middle factor widens it for small
    // samples. A median of 4 with n = 12 gives 2 * 1.5 * 3.7065, about 11.1 pixels.
    const double sigma =
        std::sqrt(std::max(kMedianFloor, bestMedian)) * (1.0 + 5.0 / static_cast<double>(n - 2)) * kInlierFactor;
    const double limit = sigma * sigma;
    // `residuals` still holds the last trial that was scored, so it is refilled for the winner.
    MedianResidual(best, source, target, usable, residuals, scratch);
    std::vector<size_t> inliers;
    for (size_t k = 0; k < n; ++k) {
        if (residuals[k] <= limit) inliers.push_back(usable[k]);
    }
    Similarity result = best;
    if (inliers.size() >= kFewestUsablePoints) {
        Similarity refit;
        if (FitPairs(source, target, inliers, refit)) result = refit;
    }

    // The final score covers all usable points, not the inliers alone, so a fit that suits just a
    // minority cannot look good.
    const double median = MedianResidual(result, source, target, usable, residuals, scratch);
    residual = std::sqrt(median) / faceWidth;

    const double scale = std::hypot(result.a, result.b);
    const double rotation = std::abs(std::atan2(result.b, result.a)) * 180.0 / std::numbers::pi;
    const bool accepted = scale >= kLowestScale && scale <= kHighestScale && rotation <= kLargestRotationDegrees &&
                          residual <= kLargestResidual;
    // A refused fit leaves `similarity` alone, while `residual` already holds the measured value.
    if (accepted) similarity = {result.a, result.b, result.tx, result.ty};
    return accepted;
}

}  // namespace velmora
