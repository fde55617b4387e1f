/*
 * Turns landmark corrections into a smooth sampling field, checks it and applies it to the face
 * and occlusion map. The field works backwards: output pixel p shows the input at p + S(p).
 * BuildRegionWarp prepares one feature, BuildFeatureWarpField merges the regions, and
 * FeatureWarpAcceptable scales the field by t, tests it for folds and finds where the landmarks
 * really land. ApplyFeatureWarp then needs the scaled field from a check made with the same t.
 * Long loops poll for cancellation every few rows.
 */
#include "detail/TemporalFeatureRegionWarpInternal.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace velmora::temporal_feature {
namespace {

constexpr int kGrid = 512;
constexpr int kOcclusionGrid = 64;
// A grid cell may shrink to 0.3 of its area or grow to 3 times; zero or less would mean that it
// has folded over.
constexpr float kMinCellDeterminant = 0.3f;
constexpr float kMaxCellDeterminant = 3.0f;
constexpr double kMinJacobian = 0.3;
constexpr double kMaxJacobian = 3.0;
constexpr int kMaxNewtonUpdates = 12;
constexpr double kNewtonTolerance = 1e-5;
// Slightly above 1.5 px, so that a shift of just that size is not refused for the small error
// Newton's method leaves.
constexpr double kMaxLandmarkShift = 1.5001;

cv::Point2f Float(const Point2d& p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }

// Fade of a region at signed hull distance s (positive inside): 1 inside, 0 from `feather` outside.
double Fade(double s, double feather) {
    // With a feather of 4, a pixel 2 px outside gives q = 0.5 and a fade of 0.5; at 4 px it
    // reaches 0. Inside, -s is negative and clamps to 0.
    const double q = std::clamp(-s / feather, 0.0, 1.0);
    // std::clamp lets NaN through, so it needs its own answer: full fade.
    if (std::isnan(q)) return 1.0;
    return 1.0 - q * q * (3.0 - 2.0 * q);
}

// The region's displacement at (x, y) and its fade; (0, 0) and 0 outside its bounds.
double RegionDisplacement(const RegionWarp& r, int x, int y, Point2d& displacement) {
    displacement = {};
    // The cheap rectangle test spares most of the grid the polygon distance below.
    if (!r.bounds.contains(cv::Point(x, y)) || r.hull.empty()) return 0.0;
    const cv::Point2f pixel(static_cast<float>(x), static_cast<float>(y));
    const double a = Fade(cv::pointPolygonTest(r.hull, pixel, true), r.feather);
    if (!(a > 0.0)) return 0.0;

    double sx = 0.0;
    double sy = 0.0;
    double wsum = 0.0;
    const size_t count = r.targets.size();
    for (size_t j = 0; j < count; ++j) {
        double multiplier = 1.0;
        // The pupil is the last target by the order in which the indices are listed.
        if (r.withPupil && j + 1 == count) {
            // The pupil only steers pixels well inside the corrected eye, with full weight from 3 px in.
            if (r.eyeContour.empty()) continue;
            const double inside = cv::pointPolygonTest(r.eyeContour, pixel, true);
            // No pull up to 1.5 px inside the contour, half at 2.25 px and full from 3 px, which
            // keeps the pupil's offset from dragging the eyelids.
            const double q = std::clamp((inside - 1.5) / 1.5, 0.0, 1.0);
            if (std::isnan(q)) continue;
            multiplier = q * q * (3.0 - 2.0 * q);
            if (multiplier == 0.0) continue;
        }
        const double dx = x - r.targets[j].x;
        const double dy = y - r.targets[j].y;
        const double d2 = dx * dx + dy * dy;
        // On a target the pixel takes that target's offset alone; the average below would mix in
        // its neighbours.
        if (d2 < 1e-8) {
            displacement = {a * r.sampleOffsets[j].x, a * r.sampleOffsets[j].y};
            return a;
        }
        // Falls with the fourth power of distance: 0.64 at 1 px but about 0.012 at 3 px, so the
        // nearest landmarks dominate. The added 0.25 keeps the weight finite close to a target.
        const double w = multiplier / ((d2 + 0.25) * (d2 + 0.25));
        sx += w * r.sampleOffsets[j].x;
        sy += w * r.sampleOffsets[j].y;
        wsum += w;
    }
    // A weighted mean scaled by a fade of at most 1, so no pixel moves further than the largest
    // landmark offset.
    if (wsum > 0.0) displacement = {a * sx / wsum, a * sy / wsum};
    return a;
}

// Bilinear value of a two-channel float field at a real position inside it.
cv::Vec2f BilinearFloat(const cv::Mat& field, float x, float y) {
    // Truncation equals floor only for coordinates of 0 or more, which the caller ensures by
    // clamping.
    const int x0 = std::min(static_cast<int>(x), field.cols - 1);
    const int y0 = std::min(static_cast<int>(y), field.rows - 1);
    const int x1 = std::min(x0 + 1, field.cols - 1);
    const int y1 = std::min(y0 + 1, field.rows - 1);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const cv::Vec2f& a = field.at<cv::Vec2f>(y0, x0);
    const cv::Vec2f& b = field.at<cv::Vec2f>(y0, x1);
    const cv::Vec2f& c = field.at<cv::Vec2f>(y1, x0);
    const cv::Vec2f& e = field.at<cv::Vec2f>(y1, x1);
    return (a * (1.0f - fx) + b * fx) * (1.0f - fy) + (c * (1.0f - fx) + e * fx) * fy;
}

// Tests the map p + S(p) at the four corners of each grid cell. Under bilinear interpolation the
// determinant varies linearly across a cell, so values within limits at the corners bound it
// everywhere inside. A false return means a fold or, with `stop` set, a cancellation.
bool CellsUnfolded(const cv::Mat& scaled, const CancelCallback& cancel, bool& stop) {
    // NaN fails both comparisons, so a broken field is refused.
    const auto inside = [](float d) { return d >= kMinCellDeterminant && d <= kMaxCellDeterminant; };
    for (int y = 0; y < kGrid - 1; ++y) {
        if (y % 16 == 0 && CancelRequested(cancel)) {
            stop = true;
            return false;
        }
        const cv::Vec2f* upper = scaled.ptr<cv::Vec2f>(y);
        const cv::Vec2f* lower = scaled.ptr<cv::Vec2f>(y + 1);
        for (int x = 0; x < kGrid - 1; ++x) {
            const cv::Vec2f a = upper[x];
            const cv::Vec2f b = upper[x + 1];
            const cv::Vec2f c = lower[x];
            const cv::Vec2f e = lower[x + 1];
            // Each determinant multiplies the two edges that meet at one corner, here the upper
            // left. If the right neighbour is shifted by -0.8 in x and nothing else moves, the
            // result is 0.2 and the field is refused.
            const float d1 = (1.0f + b[0] - a[0]) * (1.0f + c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
            const float d2 = (1.0f + b[0] - a[0]) * (1.0f + e[1] - b[1]) - (b[1] - a[1]) * (e[0] - b[0]);
            const float d3 = (1.0f + c[1] - a[1]) * (1.0f + e[0] - c[0]) - (c[0] - a[0]) * (e[1] - c[1]);
            const float d4 = (1.0f + e[0] - c[0]) * (1.0f + e[1] - b[1]) - (e[1] - c[1]) * (e[0] - b[0]);
            if (!inside(d1) || !inside(d2) || !inside(d3) || !inside(d4)) return false;
        }
    }
    return true;
}

// Finds E with E + S(E) = c by Newton's method from `start`; false when it leaves the grid, meets a
// degenerate Jacobian or does not converge.
bool InvertLandmark(const cv::Mat& scaled, const Point2d& c, Point2d start, Point2d& solution) {
    // The pixel that was at c shows up where the backward field points to c, so the new landmark
    // position is the solution E and not c + S(c).
    Point2d e = start;
    for (int update = 0;; ++update) {
        if (!InRange(e)) return false;
        // Capped so that x0 + 1 stays on the grid: at 511 the cell is 510 with a fraction of 1.
        const int x0 = std::min(static_cast<int>(e.x), kGrid - 2);
        const int y0 = std::min(static_cast<int>(e.y), kGrid - 2);
        const double fx = e.x - x0;
        const double fy = e.y - y0;
        const cv::Vec2f& s00 = scaled.at<cv::Vec2f>(y0, x0);
        const cv::Vec2f& s10 = scaled.at<cv::Vec2f>(y0, x0 + 1);
        const cv::Vec2f& s01 = scaled.at<cv::Vec2f>(y0 + 1, x0);
        const cv::Vec2f& s11 = scaled.at<cv::Vec2f>(y0 + 1, x0 + 1);
        double s[2];
        double ddx[2];
        double ddy[2];
        for (int ch = 0; ch < 2; ++ch) {
            const double v00 = s00[ch], v10 = s10[ch], v01 = s01[ch], v11 = s11[ch];
            s[ch] = (v00 * (1.0 - fx) + v10 * fx) * (1.0 - fy) + (v01 * (1.0 - fx) + v11 * fx) * fy;
            // Exact slopes of the bilinear patch holding e. They change from cell to cell, which
            // is why they are read again for each update.
            ddx[ch] = (v10 - v00) * (1.0 - fy) + (v11 - v01) * fy;
            ddy[ch] = (v01 - v00) * (1.0 - fx) + (v11 - v10) * fx;
        }
        const double rx = e.x + s[0] - c.x;
        const double ry = e.y + s[1] - c.y;
        // Tested before the update limit, so the result of the twelfth update still gets its
        // chance to pass.
        if (std::sqrt(rx * rx + ry * ry) < kNewtonTolerance) break;
        if (update == kMaxNewtonUpdates) return false;
        const double j00 = 1.0 + ddx[0];
        const double j01 = ddy[0];
        const double j10 = ddx[1];
        const double j11 = 1.0 + ddy[1];
        const double det = j00 * j11 - j01 * j10;
        // Keeps the division below away from zero and refuses a NaN determinant.
        if (!(det >= kMinJacobian && det <= kMaxJacobian)) return false;
        // Solves the 2 x 2 system for the step. Both residuals were taken at the old position, so
        // updating x first does not disturb y.
        e.x -= (j11 * rx - j01 * ry) / det;
        e.y -= (-j10 * rx + j00 * ry) / det;
    }
    const double sx = e.x - c.x;
    const double sy = e.y - c.y;
    // A root found far from c is refused even if it is exact, which caps how far the warp can
    // carry any landmark.
    if (!(std::sqrt(sx * sx + sy * sy) <= kMaxLandmarkShift)) return false;
    solution = e;
    return true;
}

// Bilinear interpolation of the three channels of `image` at a point clamped into it.
void SampleRgb(const cv::Mat& image, double px, double py, float* out) {
    // Clamping repeats the border pixels for points outside and makes the later truncation a true
    // floor.
    const double cx = std::clamp(px, 0.0, static_cast<double>(image.cols - 1));
    const double cy = std::clamp(py, 0.0, static_cast<double>(image.rows - 1));
    const int x0 = static_cast<int>(cx);
    const int y0 = static_cast<int>(cy);
    const int x1 = std::min(x0 + 1, image.cols - 1);
    const int y1 = std::min(y0 + 1, image.rows - 1);
    const float fx = static_cast<float>(cx - x0);
    const float fy = static_cast<float>(cy - y0);
    const cv::Vec3f& a = image.at<cv::Vec3f>(y0, x0);
    const cv::Vec3f& b = image.at<cv::Vec3f>(y0, x1);
    const cv::Vec3f& c = image.at<cv::Vec3f>(y1, x0);
    const cv::Vec3f& e = image.at<cv::Vec3f>(y1, x1);
    for (int ch = 0; ch < 3; ++ch) {
        out[ch] = (a[ch] * (1.0f - fx) + b[ch] * fx) * (1.0f - fy) + (c[ch] * (1.0f - fx) + e[ch] * fx) * fy;
    }
}

// Single-channel counterpart of SampleRgb with the same border rule, used for the occlusion map.
float SampleGrey(const cv::Mat& map, float px, float py) {
    const float cx = std::clamp(px, 0.0f, static_cast<float>(map.cols - 1));
    const float cy = std::clamp(py, 0.0f, static_cast<float>(map.rows - 1));
    const int x0 = static_cast<int>(cx);
    const int y0 = static_cast<int>(cy);
    const int x1 = std::min(x0 + 1, map.cols - 1);
    const int y1 = std::min(y0 + 1, map.rows - 1);
    const float fx = cx - static_cast<float>(x0);
    const float fy = cy - static_cast<float>(y0);
    const float a = map.at<float>(y0, x0);
    const float b = map.at<float>(y0, x1);
    const float c = map.at<float>(y1, x0);
    const float e = map.at<float>(y1, x1);
    return (a * (1.0f - fx) + b * fx) * (1.0f - fy) + (c * (1.0f - fx) + e * fx) * fy;
}

}  // namespace

RegionWarp BuildRegionWarp(int k, std::span<const int> indices, std::span<const Point2d> edited,
                           const CorrectionList& corrections, const Feature& reference) {
    RegionWarp region;
    const bool eye = k != kMouthFeature;
    region.feature = k;
    // An eye has 24 outline points, so a 25th index can only be the pupil.
    region.withPupil = eye && indices.size() == 25;
    // 8% of the width, held between 4 and 8 px: a width of 40 gives 4, 75 gives 6 and 120 gives 8.
    region.feather = std::max(std::min(0.08 * reference.width, 8.0), 4.0);

    const size_t outlineCount = eye ? 24 : 36;
    std::vector<cv::Point2f> outline;
    const size_t count = std::min(indices.size(), corrections.size());
    region.targets.reserve(count);
    region.sampleOffsets.reserve(count);
    for (size_t j = 0; j < count; ++j) {
        const int n = indices[j];
        // Skipped before either list grows, so targets and offsets stay parallel.
        if (n < 0 || static_cast<size_t>(n) >= edited.size()) continue;
        const Point2d p{edited[n].x + corrections[j].x, edited[n].y + corrections[j].y};
        region.targets.push_back(p);
        // Negated because the field samples backwards: a landmark corrected from x = 100 to 101
        // puts a target at 101 with offset -1, and the pixel there reads from 100.
        region.sampleOffsets.push_back({-corrections[j].x, -corrections[j].y});
        if (j < outlineCount) {
            // Both the old and the new position enter the hull, so it covers the area the feature
            // leaves as well as the one it moves into.
            outline.push_back(Float(edited[n]));
            outline.push_back(Float(p));
        }
        if (eye && j <= 23) region.eyeContour.push_back(Float(p));
    }
    if (!outline.empty()) cv::convexHull(outline, region.hull, false, true);

    if (!region.hull.empty()) {
        // The fade is 0 from one feather outside the hull, so growing the box by the feather,
        // rounded up, cuts off no moving pixel.
        const int m = static_cast<int>(std::ceil(region.feather));
        const cv::Rect box = cv::boundingRect(region.hull);
        const cv::Rect grown(box.x - m, box.y - m, box.width + 2 * m, box.height + 2 * m);
        region.bounds = grown & cv::Rect(0, 0, kGrid, kGrid);
    }
    if (region.bounds.empty()) region.bounds = cv::Rect(0, 0, 0, 0);
    return region;
}

bool BuildFeatureWarpField(std::span<const RegionWarp> regions, cv::Mat& field, cv::Mat& fieldDouble,
                           const CancelCallback& cancel) {
    field = cv::Mat::zeros(kGrid, kGrid, CV_32FC2);
    // Kept in both precisions: the fold and landmark checks use the float field, the image
    // sampling the double one.
    fieldDouble = cv::Mat::zeros(kGrid, kGrid, CV_64FC2);
    for (int y = 0; y < kGrid; ++y) {
        if (y % 16 == 0 && CancelRequested(cancel)) return false;
        cv::Vec2f* row = field.ptr<cv::Vec2f>(y);
        cv::Vec2d* rowDouble = fieldDouble.ptr<cv::Vec2d>(y);
        for (int x = 0; x < kGrid; ++x) {
            Point2d best{};
            double strongest = 0.0;
            for (const RegionWarp& r : regions) {
                Point2d displacement;
                const double a = RegionDisplacement(r, x, y, displacement);
                // Overlapping regions are not added up: the one with the stronger fade wins
                // outright, and on a tie the earlier one, so two shifts cannot pile up.
                if (a > strongest) {
                    best = displacement;
                    strongest = a;
                }
            }
            // Tiny shifts stay at exactly zero, which ApplyFeatureWarp takes as the sign to leave
            // a pixel alone.
            if (std::sqrt(best.x * best.x + best.y * best.y) < 1e-6) continue;
            // A pixel that would sample from outside the grid stays still.
            if (!InRange({x + best.x, y + best.y})) continue;
            row[x] = cv::Vec2f(static_cast<float>(best.x), static_cast<float>(best.y));
            rowDouble[x] = cv::Vec2d(best.x, best.y);
        }
    }
    return true;
}

bool FeatureWarpAcceptable(double t, const cv::Mat& field, std::span<const Point2d> working,
                           std::span<const Point2d> edited, std::span<const RegionWarp> regions,
                           const CancelCallback& cancel, bool& stop, cv::Mat& scaled, std::vector<Point2d>& moved) {
    if (t == 1.0) {
        // A copy, so that a full-strength result does not share pixels with `field`, which is
        // scaled again for other fractions.
        scaled = field.clone();
    } else {
        field.convertTo(scaled, CV_32FC2, t);
    }
    if (!CellsUnfolded(scaled, cancel, stop)) return false;

    moved.assign(working.begin(), working.end());
    const size_t count = std::min(working.size(), edited.size());
    // Covers every landmark, not just those of the warped features, as the fade also shifts points
    // close to a region.
    for (size_t l = 0; l < count; ++l) {
        const Point2d& c = edited[l];
        if (!InRange(c)) continue;
        // Newton starts at the expected place: with t = 0.5 and a correction of 1 px, half a pixel
        // from the edited landmark.
        const Point2d start =
            t == 1.0 ? working[l] : Point2d{c.x + t * (working[l].x - c.x), c.y + t * (working[l].y - c.y)};
        if (!InvertLandmark(scaled, c, start, moved[l])) return false;
    }

    for (const RegionWarp& r : regions) {
        // The shape is judged on the solved positions, since blending and fading can land a
        // landmark away from its target.
        if (!ShapeChangeAcceptable(Read(edited, r.feature), Read(moved, r.feature), r.feature)) return false;
    }
    return true;
}

bool ApplyFeatureWarp(double t, const cv::Mat& scaled, const cv::Mat& fieldDouble, const cv::Mat& image,
                      const cv::Mat& occlusion, cv::Mat& outImage, cv::Mat& outOcclusion, const CancelCallback& cancel,
                      FeatureWarpChange& change) {
    for (int y = 0; y < kGrid; ++y) {
        if (y % 16 == 0 && CancelRequested(cancel)) return false;
        const cv::Vec2f* s = scaled.ptr<cv::Vec2f>(y);
        const cv::Vec2d* fd = fieldDouble.ptr<cv::Vec2d>(y);
        cv::Vec3f* out = outImage.ptr<cv::Vec3f>(y);
        for (int x = 0; x < kGrid; ++x) {
            // Unmoved pixels are not written, so the caller must pass in an output that already
            // holds a copy of the image, in a buffer separate from the input.
            if (s[x][0] == 0.0f && s[x][1] == 0.0f) continue;
            // Rebuilt from the double field rather than read from `scaled`, which keeps the
            // sampling position free of float rounding.
            const double vx = t * fd[x][0];
            const double vy = t * fd[x][1];
            SampleRgb(image, x + vx, y + vy, &out[x][0]);
            ++change.changedPixels;
            change.maxDisplacement = std::max(change.maxDisplacement, std::sqrt(vx * vx + vy * vy));
        }
    }

    // The occlusion map is an eighth of the grid: each cell reads the field at its centre and moves
    // by an eighth of it.
    constexpr float kLast = static_cast<float>(kGrid - 1);
    constexpr float kCell = static_cast<float>(kGrid / kOcclusionGrid);
    for (int y = 0; y < kOcclusionGrid; ++y) {
        if (y % 8 == 0 && CancelRequested(cancel)) return false;
        float* out = outOcclusion.ptr<float>(y);
        for (int x = 0; x < kOcclusionGrid; ++x) {
            // With 8 pixels to a cell, cell 0 has its centre at 3.5 and cell 1 at 11.5.
            const float cx = std::clamp((static_cast<float>(x) + 0.5f) * kCell - 0.5f, 0.0f, kLast);
            const float cy = std::clamp((static_cast<float>(y) + 0.5f) * kCell - 0.5f, 0.0f, kLast);
            const cv::Vec2f d = BilinearFloat(scaled, cx, cy);
            if (d[0] == 0.0f && d[1] == 0.0f) continue;
            // A shift of 1.6 px on the grid becomes 0.2 of a cell.
            out[x] = SampleGrey(occlusion, static_cast<float>(x) + d[0] / kCell, static_cast<float>(y) + d[1] / kCell);
        }
    }
    // On false the outputs may be partly written, so the caller has to discard them.
    return !CancelRequested(cancel);
}

}  // namespace velmora::temporal_feature
