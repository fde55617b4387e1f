/*
 * Steadies the source landmarks of two eyes and a mouth by letting up to four frames on each side
 * vote on where each landmark belongs in the current frame. Control starts in the public function,
 * which supplies the dense flow estimator, and runs through one short-lived object. That object
 * first stabilises the geometry, then carries neighbour landmarks into the current crop along the
 * flow, reduces the votes to one position per landmark and moves the landmarks as far towards it
 * as a fitted reference map allows. The stabilisation has to come first, because the later checks
 * start from the landmarks it leaves in the shared working result. The caller's result is written
 * in one last step, so an error or a cancellation leaves it as it was.
 */
#include "detail/SourceFeatureTrajectory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include <opencv2/imgproc.hpp>

#include "detail/DetailConsistency.h"
#include "detail/RefinedDetailFlow.h"
#include "detail/SourceFeatureTrajectoryInternal.h"
#include "detail/SourceOnlyReferenceMapsInternal.h"
#include "detail/TemporalFeatureCorrectionsInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using temporal_feature::InRange;
using temporal_feature::LargestFraction;

// Side of the square crops in pixels. Frame and neighbour images, reference maps and supports are
// all indexed on this grid.
constexpr int kGrid = 512;
constexpr size_t kLandmarks = 203;
// Feature index of the mouth, which is also the last one: 0 and 1 are the eyes, and loops over the
// features run up to and including this value.
constexpr int kMouth = 2;
// Farthest neighbour in frames on either side. Arrays indexed by offset have 2 * kReach + 1 = 9
// slots, and offset o lives in slot o + kReach, so -4 maps to 0 and the current frame to 4.
constexpr int kReach = 4;
constexpr int kFractionHalvings = 4;

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Source feature trajectory cancelled"); }
Status Invalid() { return Status::Error(StatusCode::InvalidArgument, "Invalid source feature trajectory input"); }

double Elapsed(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

bool Strength(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// s(t) of t clamped to [0, 1]; `nanResult` for a NaN argument.
double Smooth(double t, double nanResult) { return feature_geometry::Smoothstep(0.0, 1.0, t, nanResult); }

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

bool Finite(const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A 512 x 512 finite RGB float crop.
bool Image(const cv::Mat& m) {
    return m.rows == kGrid && m.cols == kGrid && m.type() == CV_32FC3 && uhd_source::FiniteMatrix(m);
}

// The top two rows of a row-major 3 x 3 affine map with a plausible scale.
bool Affine(const std::array<double, 9>& m, cv::Matx23d& affine) {
    // The output is written only when all tests pass, so a caller must not read it after a false
    // return.
    for (const double v : m) {
        if (!std::isfinite(v)) return false;
    }
    if (std::abs(m[6]) > 1e-12 || std::abs(m[7]) > 1e-12 || std::abs(m[8] - 1.0) > 1e-12) return false;
    const double det = m[0] * m[4] - m[1] * m[3];
    // For a uniform scale s the determinant is s * s, so the range admits scales from 0.4 to 2.5.
    // A mirrored map has a negative determinant and fails too.
    if (!(std::isfinite(det) && det >= 0.16 && det <= 6.25)) return false;
    affine = cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]);
    return true;
}

// Applies the map forwards, from neighbour crop pixels to current crop pixels. This is the same
// direction in which cv::warpAffine reads the matrix in Run, so moved landmarks and the warped
// image stay aligned.
Point2d Map(const cv::Matx23d& a, const Point2d& p) {
    return {a(0, 0) * p.x + a(0, 1) * p.y + a(0, 2), a(1, 0) * p.x + a(1, 1) * p.y + a(1, 2)};
}

// The shape of one feature as the trajectory sees it: unlike the stabilisation's reading it does
// not test the inner lip against the outer lip, and it keeps the outline.
struct Feature {
    // Distance in pixels between the contour's first point and the point halfway round it.
    double width = 0.0;
    // Largest gap between opposite contour points, measured across the width axis. For the mouth
    // it comes from the second contour, at 84 to 107, while the width comes from the first, at 48
    // to 83.
    double opening = 0.0;
    std::vector<cv::Point2f> points;  // the 24 eye points or the 36 outer-mouth points
    bool valid = false;
};

// Measures feature k from a full landmark set. Eye k owns the 24 points from 24 * k, and the mouth
// owns 48 to 107. Any early return leaves `valid` false, which callers test before using the
// shape.
Feature Read(std::span<const Point2d> p, int k) {
    Feature f;
    if (p.size() != kLandmarks || k < 0 || k > kMouth) return f;
    const bool mouth = k == kMouth;
    const size_t begin = mouth ? 48 : static_cast<size_t>(24 * k);
    const size_t end = mouth ? 108 : begin + 24;
    for (size_t n = begin; n < end; ++n) {
        if (!InRange(p[n])) return f;
    }
    const Point2d& first = p[begin];
    const Point2d& second = p[mouth ? 66 : begin + 12];
    const double dx = second.x - first.x;
    const double dy = second.y - first.y;
    const double width = Length(dx, dy);
    // The lower bound also protects the divisions by the width that follow, and the negated test
    // rejects NaN.
    if (!(width >= 4.0 && width <= 230.0)) return f;
    const double nx = -dy / width;
    const double ny = dx / width;
    const size_t b = mouth ? 84 : begin;
    double opening = 0.0;
    // Points i and 24 - i face each other across the contour: 1 pairs with 23 and 11 with 13.
    // Points 0 and 12 have no partner because they are the two ends. Projecting on the normal
    // keeps a tilted feature from gaining opening through its rotation.
    for (size_t i = 1; i <= 11; ++i) {
        const Point2d& upper = p[b + i];
        const Point2d& lower = p[b + 24 - i];
        opening = std::max(opening, std::abs((upper.x - lower.x) * nx + (upper.y - lower.y) * ny));
    }
    const size_t outline = mouth ? 36 : 24;
    for (size_t n = begin; n < begin + outline; ++n) {
        f.points.emplace_back(static_cast<float>(p[n].x), static_cast<float>(p[n].y));
    }
    f.width = width;
    f.opening = opening;
    // A shape much taller than wide is not accepted as a feature: at a width of 50 the opening may
    // reach 60.
    f.valid = opening <= 1.2 * width;
    return f;
}

// Similarity of two features: the stabilisation's measure, which reads only the width, the
// opening and whether the feature could be measured.
double Membership(const Feature& a, const Feature& b, int k) {
    const auto as = [](const Feature& f) {
        temporal_feature::Feature g;
        g.width = f.width;
        g.opening = f.opening;
        g.measured = f.valid;
        return g;
    };
    return temporal_feature::Membership(as(a), as(b), k);
}

// The flow area around `points` (crop pixels): a 48 px margin, at least 64 px per axis, moved
// inside the grid.
cv::Rect Roi(const std::vector<Point2d>& points) {
    if (points.empty()) return {};
    double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (const Point2d& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const auto axis = [](double lo, double hi, int& begin, int& end) {
        begin = static_cast<int>(std::floor(lo)) - 48;
        end = static_cast<int>(std::ceil(hi)) + 49;
        if (end - begin < 64) {
            begin -= (64 - (end - begin)) / 2;
            end = begin + 64;
        }
        // An area that sticks out is shifted rather than cut, so it keeps its size. Points from x
        // = 10 to 60 give -38 to 109, which becomes 0 to 147. An area wider than the grid ends up
        // as the whole grid after the last clamp.
        if (begin < 0) {
            end -= begin;
            begin = 0;
        }
        if (end > kGrid) {
            begin -= end - kGrid;
            end = kGrid;
        }
        begin = std::max(begin, 0);
    };
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    axis(minX, maxX, x0, x1);
    axis(minY, maxY, y0, y1);
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, kGrid, kGrid);
}

// Bilinear value of a two-channel float image at a point clamped into it.
Point2d Sample(const cv::Mat& flow, const Point2d& p) {
    // The flow must be a non-empty CV_32FC2 image, as Run verifies before sampling. On the last
    // column or row the second index falls back to the first, so no read leaves the image.
    const double x = std::clamp(p.x, 0.0, static_cast<double>(flow.cols - 1));
    const double y = std::clamp(p.y, 0.0, static_cast<double>(flow.rows - 1));
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, flow.cols - 1);
    const int y1 = std::min(y0 + 1, flow.rows - 1);
    const double fx = x - x0;
    const double fy = y - y0;
    const cv::Vec2f& a = flow.at<cv::Vec2f>(y0, x0);
    const cv::Vec2f& b = flow.at<cv::Vec2f>(y0, x1);
    const cv::Vec2f& c = flow.at<cv::Vec2f>(y1, x0);
    const cv::Vec2f& e = flow.at<cv::Vec2f>(y1, x1);
    Point2d v;
    v.x = (a[0] * (1.0 - fx) + b[0] * fx) * (1.0 - fy) + (c[0] * (1.0 - fx) + e[0] * fx) * fy;
    v.y = (a[1] * (1.0 - fx) + b[1] * fx) * (1.0 - fy) + (c[1] * (1.0 - fx) + e[1] * fx) * fy;
    return v;
}

// One vote for the position of one anchor, cast by the frame at `offset`.
struct AnchorSample {
    int32_t offset = 0;  // 0 for the current frame
    Point2d position;    // in the current frame's landmark grid
    double weight = 0.0;
};

// Working state of one eye or the mouth. `samples[i]` holds the votes for landmark `anchors[i]`,
// so both lists must grow together. `active` is set once all three shapes are valid and the edit
// moves at least one anchor.
struct Region {
    bool active = false;
    double weight = 0.0;  // the feature's smoothing strength
    std::vector<int> anchors;
    Feature source;
    Feature neutral;
    Feature edited;
    std::vector<std::vector<AnchorSample>> samples;  // one list per anchor
};

// The first value at which the running weight reaches half the total, values ascending (ties by
// weight); the last value when rounding keeps the running weight below half.
double WeightedMedian(std::vector<std::pair<double, double>> values) {
    // The list must not be empty, since the fallback reads its last element. With equal weights on
    // 1, 2 and 10 the total is 3, and the running weight passes 1.5 at the second entry, so the
    // result is 2 and the outlier has no pull.
    std::sort(values.begin(), values.end());
    double total = 0.0;
    for (const auto& v : values) total += v.second;
    double running = 0.0;
    for (const auto& v : values) {
        running += v.second;
        if (running >= 0.5 * total) return v.first;
    }
    return values.back().first;
}

// The middle value; the upper of the two middle values for an even count.
double Median(std::vector<double> values) {
    // The list must not be empty, because the middle element is dereferenced. It is taken by value
    // since nth_element reorders it.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct Consensus {
    std::vector<Point2d> points;  // one per anchor
    int kept = 0;                 // distinct neighbour offsets that still carry weight
    int weightedOut = 0;          // neighbour offsets whose samples were weighted out
};

// A robust position per anchor: weighted medians to start, then four Tukey steps in which the
// neighbour offsets whose samples sit far from the consensus lose their weight.
Consensus AnchorConsensus(const Region& region) {
    // Turns the votes of one region into positions, with `points` parallel to `region.anchors`. An
    // offset is judged over all anchors of the region together, so a frame that is shifted as a
    // whole loses influence even where single samples look plausible.
    Consensus out;
    const size_t anchors = region.samples.size();
    out.points.resize(anchors);
    for (size_t a = 0; a < anchors; ++a) {
        const auto& samples = region.samples[a];
        if (samples.empty()) continue;
        std::vector<std::pair<double, double>> xs;
        std::vector<std::pair<double, double>> ys;
        for (const AnchorSample& s : samples) {
            xs.emplace_back(s.position.x, s.weight);
            ys.emplace_back(s.position.y, s.weight);
        }
        out.points[a] = {WeightedMedian(std::move(xs)), WeightedMedian(std::move(ys))};
    }

    // Reads the current estimate by reference, so each round measures distances from the positions
    // the previous round produced.
    const auto distance = [&](size_t a, const AnchorSample& s) {
        return Length(s.position.x - out.points[a].x, s.position.y - out.points[a].y);
    };
    // Lives outside the rounds because the values of the last round decide the counts of kept and
    // weighted-out offsets below.
    std::array<double, 2 * kReach + 1> offsetWeight{};
    for (int round = 0; round < 4; ++round) {
        std::vector<double> all;
        std::array<std::vector<double>, 2 * kReach + 1> byOffset;
        for (size_t a = 0; a < anchors; ++a) {
            for (const AnchorSample& s : region.samples[a]) {
                if (!(s.weight > 0.0)) continue;
                const double d = distance(a, s);
                all.push_back(d);
                byOffset[static_cast<size_t>(s.offset + kReach)].push_back(d);
            }
        }
        // The typical spread of all votes, with a floor of 0.35 px. Without the floor, samples
        // that coincide would give a scale of zero, and the division by the cutoff below would
        // break down.
        const double scale = all.empty() ? 0.35 : std::max(Median(all) / 1.1774, 0.35);
        offsetWeight.fill(1.0);
        for (int o = -kReach; o <= kReach; ++o) {
            const auto& distances = byOffset[static_cast<size_t>(o + kReach)];
            // The current frame is never weighted out as an offset, and an offset with fewer than
            // three samples is too thin to judge, so both keep weight 1.
            if (o == 0 || distances.size() < 3) continue;
            // Above the scale floor, the ratio compares this offset's median distance with the
            // median over all samples. Up to twice that median the offset keeps full weight, at
            // 2.5 times it has 0.5 and from three times on it has none.
            offsetWeight[static_cast<size_t>(o + kReach)] =
                1.0 - Smooth(Median(distances) / (1.1774 * scale) - 2.0, 0.0);
        }
        // Samples at this distance or farther get no weight. At the smallest scale of 0.35 the
        // cutoff is about 1.64 px.
        const double c = 4.685 * scale;
        for (size_t a = 0; a < anchors; ++a) {
            double sx = 0.0, sy = 0.0, total = 0.0;
            for (const AnchorSample& s : region.samples[a]) {
                if (!(s.weight > 0.0)) continue;
                const double d = distance(a, s);
                if (!(d < c)) continue;
                // The weight falls smoothly to zero at the cutoff: a sample halfway there has u =
                // 0.75 and contributes 0.5625 of its weight.
                const double u = 1.0 - (d / c) * (d / c);
                const double w = s.weight * offsetWeight[static_cast<size_t>(s.offset + kReach)] * u * u;
                sx += w * s.position.x;
                sy += w * s.position.y;
                total += w;
            }
            // When practically no weight is left, the anchor keeps its position from the previous
            // round instead of dividing by almost zero.
            if (total > 1e-9) out.points[a] = {sx / total, sy / total};
        }
    }

    std::array<bool, 2 * kReach + 1> keeps{};
    for (const auto& samples : region.samples) {
        for (const AnchorSample& s : samples) {
            const size_t o = static_cast<size_t>(s.offset + kReach);
            // An offset counts as kept once a single anchor has a sample with weight from it,
            // provided the last round did not weight the offset out.
            if (s.offset != 0 && s.weight > 0.0 && offsetWeight[o] > 0.0) keeps[o] = true;
        }
    }
    for (int o = -kReach; o <= kReach; ++o) {
        if (o == 0) continue;
        if (keeps[static_cast<size_t>(o + kReach)]) ++out.kept;
        // Offsets that delivered no samples still have weight 1 from the fill, so they are counted
        // neither here nor as kept.
        if (!(offsetWeight[static_cast<size_t>(o + kReach)] > 0.0)) ++out.weightedOut;
    }
    return out;
}

// Signed area of the parallelogram spanned by two edges. Its sign flips when a cell folds over,
// which is what CellsPlausible looks for.
double Cross(const Point2d& a, const Point2d& b) { return a.x * b.y - a.y * b.x; }
Point2d Minus(const Point2d& a, const Point2d& b) { return {a.x - b.x, a.y - b.y}; }

// Whether the feature's reference map, fitted to the candidate source landmarks, keeps every cell
// around the feature short, unfolded and not stretched beyond reason.
bool CellsPlausible(const cv::Mat& map, const cv::Mat& support, const std::vector<cv::Point2f>& hull, double limit) {
    if (!uhd_source::FiniteMatrix(map)) return false;
    const cv::Rect grid(0, 0, kGrid, kGrid);
    const cv::Rect box = cv::boundingRect(hull);
    // The three-pixel border leaves room for the two pixels around the hull that the distance test
    // below accepts.
    const cv::Rect area = cv::Rect(box.x - 3, box.y - 3, box.width + 6, box.height + 6) & grid;
    cv::Mat test = cv::Mat::zeros(kGrid, kGrid, CV_8UC1);
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (!(support.at<float>(y, x) > 0.0f)) continue;
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            // The signed distance is positive inside the hull, so -2 also marks pixels up to two
            // pixels outside it, provided the map has support there.
            if (cv::pointPolygonTest(hull, p, true) >= -2.0) test.at<uint8_t>(y, x) = 1;
        }
    }
    // The map stores displacements, not positions, so the pixel's own coordinates are added.
    const auto displaced = [&](int x, int y) {
        const cv::Vec2f& d = map.at<cv::Vec2f>(y, x);
        return Point2d{x + static_cast<double>(d[0]), y + static_cast<double>(d[1])};
    };
    const auto shortEnough = [&](int x, int y) {
        const cv::Vec2f& d = map.at<cv::Vec2f>(y, x);
        return Length(d[0], d[1]) <= limit;
    };
    // Begins one cell before the area so that cells touching a marked pixel with their right or
    // lower corners are tested as well. The upper ends stop at kGrid - 1 because each cell also
    // reads x + 1 and y + 1.
    const int x0 = std::max(area.x - 1, 0);
    const int y0 = std::max(area.y - 1, 0);
    const int x1 = std::min(area.x + area.width, kGrid - 1);
    const int y1 = std::min(area.y + area.height, kGrid - 1);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!test.at<uint8_t>(y, x) && !test.at<uint8_t>(y, x + 1) && !test.at<uint8_t>(y + 1, x) &&
                !test.at<uint8_t>(y + 1, x + 1)) {
                continue;
            }
            if (!shortEnough(x, y) || !shortEnough(x + 1, y) || !shortEnough(x, y + 1) || !shortEnough(x + 1, y + 1)) {
                return false;
            }
            const Point2d p00 = displaced(x, y);
            const Point2d p10 = displaced(x + 1, y);
            const Point2d p01 = displaced(x, y + 1);
            const Point2d p11 = displaced(x + 1, y + 1);
            // An undisturbed cell has edges of length 1, so no edge may grow beyond two and a half
            // times that.
            for (const Point2d& edge : {Minus(p10, p00), Minus(p11, p10), Minus(p11, p01), Minus(p01, p00)}) {
                if (!(Length(edge.x, edge.y) <= 2.5)) return false;
            }
            // One cross product per corner, each 1 for an undisturbed cell. All four are needed
            // since a quadrilateral can fold at one corner while the others look normal. Values
            // under 0.2 mean a folded or nearly collapsed corner, values over 4 an excessive
            // stretch.
            const double corners[4] = {Cross(Minus(p10, p00), Minus(p01, p00)), Cross(Minus(p11, p10), Minus(p00, p10)),
                                       Cross(Minus(p01, p11), Minus(p10, p11)),
                                       Cross(Minus(p00, p01), Minus(p11, p01))};
            for (const double c : corners) {
                if (!(c >= 0.2 && c <= 4.0)) return false;
            }
        }
    }
    return true;
}

// Carries out one reconstruction. It keeps references and spans to its arguments, so these must
// outlive it, and it is good for a single Run because Finish moves the working result out.
class Trajectory {
public:
    Trajectory(const detail_consistency_internal::DetailFlowEstimator& estimate, const SourceFeatureFrame& frame,
               const cv::Mat& image, const cv::Mat& occlusion,
               std::span<const TemporalFeatureObservation> temporalObservations,
               std::span<const SourceFeatureObservation> sourceObservations, int mode, bool suppressed,
               const FeatureMotionSmoothing& smoothing, const CancelCallback& cancel, bool reconstruct)
        : estimate_(estimate),
          frame_(frame),
          image_(image),
          occlusion_(occlusion),
          temporal_(temporalObservations),
          sources_(sourceObservations),
          mode_(mode),
          suppressed_(suppressed),
          smoothing_(smoothing),
          cancel_(cancel),
          reconstruct_(reconstruct) {}

    Status Run(SourceFeatureTrajectoryResult& result);

private:
    Status Stabilize(std::span<const TemporalFeatureObservation> observations);
    Status Finish(SourceFeatureTrajectoryResult& result);
    bool FrameValid() const;
    const SourceFeatureObservation* Neighbour(int offset) const;
    bool NeighbourValid(const SourceFeatureObservation& nb, cv::Matx23d& affine) const;
    // Moves the anchors of `region` to base + weight x fraction x (consensus - base) in `points`.
    void MoveAnchors(const Region& region, const Consensus& consensus, double fraction,
                     std::vector<Point2d>& points) const;
    // Whether the fraction passes for feature k; `stop` carries a cancelled reference-map fit.
    bool Acceptable(int k, const Region& region, const Consensus& consensus, double fraction, Status& stop) const;

    const detail_consistency_internal::DetailFlowEstimator& estimate_;
    const SourceFeatureFrame& frame_;
    const cv::Mat& image_;
    const cv::Mat& occlusion_;
    std::span<const TemporalFeatureObservation> temporal_;
    std::span<const SourceFeatureObservation> sources_;
    int mode_;
    bool suppressed_;
    const FeatureMotionSmoothing& smoothing_;
    const CancelCallback& cancel_;
    bool reconstruct_;
    // Taken at construction, so the total time covers stabilisation, flow and fitting.
    Clock::time_point start_ = Clock::now();
    // Collects landmarks and counters while the work runs. Finish is the sole place that passes it
    // to the caller.
    SourceFeatureTrajectoryResult working_;
};

// Must succeed before MoveAnchors or Acceptable run, since both rely on the landmark lists it
// fills.
Status Trajectory::Stabilize(std::span<const TemporalFeatureObservation> observations) {
    TemporalFeatureGeometryResult stabilised;
    const Status status = StabilizeTemporalFeatureGeometry(frame_.geometry, image_, occlusion_, observations, mode_,
                                                           suppressed_, stabilised, cancel_, smoothing_);
    if (!status.ok()) return status;
    // Assigns just the base part of the working result, so the trajectory's own counters are not
    // touched.
    static_cast<TemporalFeatureGeometryResult&>(working_) = std::move(stabilised);
    // The reconstruction starts from the unchanged source landmarks. If no feature is accepted,
    // these are what the caller receives.
    working_.sourceLandmarks.assign(frame_.geometry.source.begin(), frame_.geometry.source.end());
    return Status::Success();
}

// Checks for cancellation a last time before anything is handed over, so a late cancel still
// yields no result.
Status Trajectory::Finish(SourceFeatureTrajectoryResult& result) {
    if (CancelRequested(cancel_)) return Cancelled();
    working_.totalMs = Elapsed(start_);
    result = std::move(working_);
    return Status::Success();
}

bool Trajectory::FrameValid() const {
    const UhdFeatureGeometry& g = frame_.geometry;
    if (!Image(frame_.image)) return false;
    if (g.source.size() != kLandmarks || g.neutral.size() != kLandmarks || g.edited.size() != kLandmarks) {
        return false;
    }
    if (!InRange({frame_.landmarkOffset.x + 256.0, frame_.landmarkOffset.y + 256.0})) return false;
    cv::Matx23d affine;
    if (!Affine(frame_.transform, affine)) return false;
    // The frame's own map has to be the identity, as its crop is the grid into which all
    // neighbours are mapped. A different map would put neighbour votes and the frame's landmarks
    // in different coordinates.
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) {
        if (std::abs(affine.val[i] - identity[i]) > 1e-9) return false;
    }
    return true;
}

// Returns a pointer into the caller's observations, or null when no entry has this offset.
const SourceFeatureObservation* Trajectory::Neighbour(int offset) const {
    const SourceFeatureObservation* found = nullptr;
    for (const SourceFeatureObservation& o : sources_) {
        if (o.offset != offset) continue;
        // Two frames claiming one offset cannot both be right: neither counts.
        if (found != nullptr) return nullptr;
        found = &o;
    }
    return found;
}

// The tests run from left to right and stop at the first failure, so `affine` is meaningful only
// when the result is true.
bool Trajectory::NeighbourValid(const SourceFeatureObservation& nb, cv::Matx23d& affine) const {
    const UhdFeatureGeometry& g = nb.geometry;
    return nb.usable && Image(nb.image) && g.source.size() == kLandmarks && g.neutral.size() == kLandmarks &&
           g.edited.size() == kLandmarks && Affine(nb.transform, affine) && Finite(nb.landmarkOffset) &&
           std::isfinite(nb.confidence) && nb.confidence > 0.0;
}

void Trajectory::MoveAnchors(const Region& region, const Consensus& consensus, double fraction,
                             std::vector<Point2d>& points) const {
    // Strength and fraction multiply: with 0.8 and 0.5 the step is 0.4, and an anchor at 100 with
    // its consensus at 105 goes to 102. Each move starts from the frame's original landmark, so
    // trying several fractions does not add up.
    const double step = region.weight * fraction;
    for (size_t i = 0; i < region.anchors.size(); ++i) {
        const size_t a = static_cast<size_t>(region.anchors[i]);
        const Point2d& base = frame_.geometry.source[a];
        points[a] = {base.x + step * (consensus.points[i].x - base.x),
                     base.y + step * (consensus.points[i].y - base.y)};
    }
}

bool Trajectory::Acceptable(int k, const Region& region, const Consensus& consensus, double fraction,
                            Status& stop) const {
    // Works on a copy that already contains the features accepted before this one, so the fit is
    // tested against the landmark set that would really be returned.
    std::vector<Point2d> candidate = working_.sourceLandmarks;
    MoveAnchors(region, consensus, fraction, candidate);

    UhdFeatureGeometry geometry;
    geometry.source = candidate;
    geometry.neutral = frame_.geometry.neutral;
    geometry.edited = working_.landmarks;
    const UhdFeaturePixelPolicy policy =
        k == kMouth ? UhdFeaturePixelPolicy{1, 0, true} : UhdFeaturePixelPolicy{2, 1, true};
    UhdCoherentFeatureWarp warp;
    const Status status = BuildUhdFeatureReferenceMaps(geometry, policy, warp, cancel_);
    // A cancelled fit has to end the whole run, so it is passed out through `stop`. Any other
    // failure of the fit only means that this fraction does not pass.
    if (status.code == StatusCode::Cancelled) {
        stop = status;
        return false;
    }
    const size_t slot = static_cast<size_t>(k);
    if (!status.ok() || warp.maps[slot].empty()) return false;

    const Feature shape = Read(candidate, k);
    if (!shape.valid) return false;
    // The longest displacement allowed grows with the feature: a width of 60 allows 39 px, and
    // above roughly 98 px the cap of 64 takes over.
    const double limit = std::min(0.65 * shape.width, 64.0);

    // The feature's outline carried into the edited pose.
    const size_t begin = k == kMouth ? 48 : static_cast<size_t>(24 * k);
    const size_t count = k == kMouth ? 36 : 24;
    std::vector<cv::Point2f> transported;
    for (size_t n = begin; n < begin + count; ++n) {
        // Adds the stabilised edit, landmark minus neutral, to the candidate position. With a
        // candidate at 200, a neutral at 198 and a stabilised landmark at 203, the outline point
        // lies at 205, which is where the map has to be examined.
        transported.emplace_back(
            static_cast<float>(candidate[n].x + working_.landmarks[n].x - frame_.geometry.neutral[n].x),
            static_cast<float>(candidate[n].y + working_.landmarks[n].y - frame_.geometry.neutral[n].y));
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(transported, hull, false, true);
    return CellsPlausible(warp.maps[slot], warp.supports[slot], hull, limit);
}

// Returns success both when landmarks were moved and when nothing could be improved. In the second
// case the result holds the stabilised geometry and the original source landmarks.
Status Trajectory::Run(SourceFeatureTrajectoryResult& result) {
    if (CancelRequested(cancel_)) return Cancelled();
    if (!Strength(smoothing_.mouth) || !Strength(smoothing_.eyes)) return Invalid();

    // With nothing to reconstruct, the temporal observations go to the stabilisation unfiltered,
    // and the stricter frame check below is not applied.
    if (suppressed_ || (smoothing_.mouth <= 0.0 && smoothing_.eyes <= 0.0) || sources_.empty()) {
        const Status status = Stabilize(temporal_);
        if (!status.ok()) return status;
        return Finish(result);
    }
    if (!FrameValid()) return Invalid();

    // The consistency neighbours within the mode, then the photographed ones beyond it for motion
    // smoothing.
    std::vector<TemporalFeatureObservation> observations;
    for (const TemporalFeatureObservation& o : temporal_) {
        if (std::abs(o.offset) <= mode_) observations.push_back(o);
    }
    for (const SourceFeatureObservation& o : sources_) {
        const int distance = std::abs(o.offset);
        // With mode 2, temporal observations up to two frames away are combined with source
        // observations three and four frames away. The two distance ranges do not overlap, so no
        // frame is entered from both lists.
        if (distance > mode_ && distance <= kReach) observations.push_back({o.offset, o.geometry, o.usable, 1.0});
    }
    const Status stabilised = Stabilize(observations);
    if (!stabilised.ok()) return stabilised;
    if (!reconstruct_) return Finish(result);

    const UhdFeatureGeometry& g = frame_.geometry;
    std::array<Region, 3> regions;
    std::vector<Point2d> areaPoints;
    for (int k = 0; k <= kMouth; ++k) {
        Region& r = regions[static_cast<size_t>(k)];
        r.weight = k == kMouth ? smoothing_.mouth : smoothing_.eyes;
        // A feature with zero strength stays inactive and costs no further work.
        if (!(r.weight > 0.0)) continue;
        r.source = Read(g.source, k);
        r.neutral = Read(g.neutral, k);
        r.edited = Read(g.edited, k);
        if (!r.source.valid || !r.neutral.valid || !r.edited.valid) continue;
        const int begin = k == kMouth ? 48 : 24 * k;
        const int end = k == kMouth ? 108 : 24 * k + 24;
        for (int n = begin; n < end; ++n) r.anchors.push_back(n);
        // Each eye has one extra landmark, 197 or 198, outside its contour. It joins the anchors
        // only when the eye is open by more than 2 px and the point is in range.
        if (k != kMouth && r.source.opening > 2.0 && InRange(g.source[static_cast<size_t>(197 + k)])) {
            r.anchors.push_back(197 + k);
        }
        // Where edited and neutral landmarks coincide at all anchors, the feature is not being
        // edited and its source landmarks are left alone.
        const bool moves = std::any_of(r.anchors.begin(), r.anchors.end(), [&](int n) {
            const Point2d& e = g.edited[static_cast<size_t>(n)];
            const Point2d& u = g.neutral[static_cast<size_t>(n)];
            return Length(e.x - u.x, e.y - u.y) > 1e-8;
        });
        if (!moves) continue;
        r.active = true;
        for (const int n : r.anchors) {
            const Point2d& p = g.source[static_cast<size_t>(n)];
            // The frame votes for its own landmark with weight 1, so no anchor is ever without a
            // sample. Neighbour votes are scaled down by their distance in time.
            r.samples.push_back({AnchorSample{0, p, 1.0}});
            areaPoints.push_back({p.x + frame_.landmarkOffset.x, p.y + frame_.landmarkOffset.y});
        }
    }
    if (areaPoints.empty()) return Finish(result);
    // One area is shared by all active features, so each neighbour needs a single flow run. Its
    // sides are at least 64 px, the smallest crop the flow estimation accepts.
    const cv::Rect area = Roi(areaPoints);
    if (area.empty()) return Finish(result);
    const cv::Mat frameCrop = frame_.image(area).clone();

    // Per feature and direction (earlier, later): how well the frames on the way still match.
    double membership[3][2] = {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}};
    // Membership is only ever multiplied afterwards, so a zero closes this side for all farther
    // frames too.
    const auto endDirection = [&](int side) {
        for (auto& m : membership) {
            if (m[side] > 0.0) m[side] = 0.0;
        }
    };
    // Goes outwards from the nearest frames. The order matters because each frame's match is
    // multiplied into the membership of the frames behind it.
    for (int d = 1; d <= kReach; ++d) {
        for (int side = 0; side < 2; ++side) {
            const int offset = side == 0 ? -d : d;
            if (CancelRequested(cancel_)) return Cancelled();
            ++working_.considered;
            const SourceFeatureObservation* nb = Neighbour(offset);
            cv::Matx23d affine;
            // A missing, duplicated or invalid neighbour ends its side: without offset 2, offsets
            // 3 and 4 are not used either.
            if (nb == nullptr || !NeighbourValid(*nb, affine)) {
                for (auto& m : membership) m[side] = 0.0;
                continue;
            }
            // Capped at 1 so that a confident neighbour cannot raise a membership that nearer
            // frames have lowered.
            const double confidence = std::min(nb->confidence, 1.0);
            bool any = false;
            for (int k = 0; k <= kMouth; ++k) {
                double& m = membership[k][side];
                const Region& r = regions[static_cast<size_t>(k)];
                if (!r.active || !(m > 0.0)) continue;
                // Source, neutral and edited shapes must all resemble those of the current frame.
                // Factors of 0.9 at distance 1 and 0.8 at distance 2 leave 0.72 for the second
                // frame.
                m *= confidence * Membership(r.source, Read(nb->geometry.source, k), k) *
                     Membership(r.neutral, Read(nb->geometry.neutral, k), k) *
                     Membership(r.edited, Read(nb->geometry.edited, k), k);
                any = any || m > 0.0;
            }
            // Skips the costly warp and flow when no active feature still matches on this side.
            if (!any) continue;

            cv::Mat warped;
            cv::warpAffine(nb->image, warped, cv::Mat(affine), cv::Size(kGrid, kGrid), cv::INTER_LINEAR,
                           cv::BORDER_REFLECT);
            // Uses the comparison stored with the observation when there is one and computes it
            // otherwise.
            const bool comparable = nb->mayMatchKnown ? nb->mayMatch : DetailSourcesMayMatch(frame_.image, warped);
            if (!comparable) {
                endDirection(side);
                continue;
            }
            cv::Mat forward;
            cv::Mat backward;
            const Clock::time_point flowStart = Clock::now();
            // The frame is the first image, so `forward` leads from the frame to the neighbour and
            // `backward` from the neighbour to the frame. Both are in pixels of the area, not of
            // the full crop.
            const Status flow = estimate_(frameCrop, warped(area).clone(), forward, backward, cancel_);
            working_.correspondenceMs += Elapsed(flowStart);
            if (flow.code == StatusCode::Cancelled) return flow;
            const bool shaped = forward.type() == CV_32FC2 && backward.type() == CV_32FC2 &&
                                forward.size() == area.size() && backward.size() == area.size();
            if (!flow.ok() || !shaped) {
                // A failed flow does not fail the run. It closes this side, is reported as
                // retryable, and the votes gathered so far are still used.
                working_.retryableFailure = true;
                endDirection(side);
                continue;
            }
            ++working_.references;

            // Read as the neighbour's frame distance: a Gaussian of 3 frames over time.
            const double temporalWeight = std::exp(-static_cast<double>(d) * d / 18.0);
            // Keeps points a pixel away from the area's edge, so the bilinear reads in Sample need
            // no clamping.
            const double right = area.width - 2.0;
            const double bottom = area.height - 2.0;
            const auto insideArea = [&](const Point2d& p) {
                return Finite(p) && p.x >= 1.0 && p.y >= 1.0 && p.x <= right && p.y <= bottom;
            };
            for (int k = 0; k <= kMouth; ++k) {
                Region& r = regions[static_cast<size_t>(k)];
                const double m = membership[k][side];
                if (!r.active || !(m > 0.0)) continue;
                for (size_t i = 0; i < r.anchors.size(); ++i) {
                    const Point2d& nbPoint = nb->geometry.source[static_cast<size_t>(r.anchors[i])];
                    // The neighbour's landmark is first moved into its own crop, then through the
                    // map into the current crop, and finally made relative to the area, where the
                    // flow is defined.
                    Point2d q = Map(affine, {nbPoint.x + nb->landmarkOffset.x, nbPoint.y + nb->landmarkOffset.y});
                    q = {q.x - area.x, q.y - area.y};
                    if (!insideArea(q)) {
                        ++working_.rejectedAnchorCorrespondences;
                        continue;
                    }
                    // The backward flow carries the landmark from the neighbour to its place p in
                    // the current frame. The forward flow is then read at p to see whether it
                    // leads back to q.
                    const Point2d back = Sample(backward, q);
                    const Point2d p{q.x + back.x, q.y + back.y};
                    if (!insideArea(p)) {
                        ++working_.rejectedAnchorCorrespondences;
                        continue;
                    }
                    const Point2d there = Sample(forward, p);
                    const double error = Length(p.x + there.x - q.x, p.y + there.y - q.y);
                    // A round trip that misses by up to 0.25 px counts fully, one of 0.5 px counts
                    // half and from 0.75 px on it counts nothing.
                    const double agreement = (1.0 - Smooth((error - 0.25) * 2.0, 0.0)) * temporalWeight;
                    // Agreement of 0.02 or less is dropped and from 0.08 on it passes unreduced,
                    // with a soft step between. One frame away, an error of 0.5 px gives an
                    // agreement of about 0.47, which the membership then scales.
                    const double w = Smooth((agreement - 0.02) / 0.06, 0.0) * agreement * m;
                    if (!(w > 0.0)) {
                        ++working_.rejectedAnchorCorrespondences;
                        continue;
                    }
                    // Undoes the shifts by area origin and landmark offset, so the vote is in the
                    // same grid as the frame's own sample.
                    r.samples[i].push_back(
                        {offset, {p.x + area.x - frame_.landmarkOffset.x, p.y + area.y - frame_.landmarkOffset.y}, w});
                    ++working_.transportedAnchors;
                }
            }
        }
    }

    double adjustment = 0.0;
    uint64_t moved = 0;
    for (int k = 0; k <= kMouth; ++k) {
        const Region& r = regions[static_cast<size_t>(k)];
        if (!r.active) continue;
        const Consensus consensus = AnchorConsensus(r);
        working_.anchorNeighbors += consensus.kept;
        working_.rejectedAnchorNeighbors += consensus.weightedOut;
        // If no neighbour still has a say, the consensus rests on the frame's own sample and there
        // is nothing to move towards.
        if (consensus.kept == 0) {
            ++working_.rejectedSourceRegions;
            continue;
        }
        bool stop = false;
        Status stopStatus;
        const double fraction = LargestFraction(
            [&](double f) {
                // The search reads `stop` to tell a cancelled fit from a fraction that merely
                // fails. Without it, a cancellation would be counted as a rejected region.
                const bool passes = Acceptable(k, r, consensus, f, stopStatus);
                stop = !stopStatus.ok();
                return passes;
            },
            kFractionHalvings, &stop);
        if (stop) return stopStatus;
        // A fraction of zero means that no tested step kept the map plausible, so the feature
        // stays at its original landmarks.
        if (!(fraction > 0.0)) {
            ++working_.rejectedSourceRegions;
            continue;
        }
        // Written straight into the working landmarks, so the check of the next feature already
        // sees this move.
        MoveAnchors(r, consensus, fraction, working_.sourceLandmarks);
        ++working_.acceptedSourceRegions;
        for (const int n : r.anchors) {
            const Point2d& now = working_.sourceLandmarks[static_cast<size_t>(n)];
            const Point2d& base = g.source[static_cast<size_t>(n)];
            adjustment += Length(now.x - base.x, now.y - base.y) * fraction;
            ++moved;
        }
    }
    if (moved != 0) working_.meanAnchorAdjustment = adjustment / static_cast<double>(moved);
    return Finish(result);
}

}  // namespace

namespace source_feature_trajectory_internal {

Status ReconstructSourceFeatureTrajectoryUsing(const detail_consistency_internal::DetailFlowEstimator& estimate,
                                               const SourceFeatureFrame& frame, const cv::Mat& image,
                                               const cv::Mat& occlusion,
                                               std::span<const TemporalFeatureObservation> temporalObservations,
                                               std::span<const SourceFeatureObservation> sourceObservations, int mode,
                                               bool suppressed, const FeatureMotionSmoothing& smoothing,
                                               SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                               bool reconstruct) {
    // OpenCV errors and failed allocations become an Internal status here rather than reaching the
    // caller as exceptions.
    try {
        Trajectory run(estimate, frame, image, occlusion, temporalObservations, sourceObservations, mode, suppressed,
                       smoothing, cancel, reconstruct);
        return run.Run(result);
    } catch (const cv::Exception& error) {
        return Status::Error(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        return Status::Error(StatusCode::Internal, "Source feature trajectory allocation failed");
    }
}

}  // namespace source_feature_trajectory_internal

// Binds the reconstruction to the full-size refined flow. The variant with a suffix takes the
// estimator as an argument, so a different one can be put in its place.
Status ReconstructSourceFeatureTrajectory(const SourceFeatureFrame& frame, const cv::Mat& image,
                                          const cv::Mat& occlusion,
                                          std::span<const TemporalFeatureObservation> temporalObservations,
                                          std::span<const SourceFeatureObservation> sourceObservations, int mode,
                                          bool suppressed, const FeatureMotionSmoothing& smoothing,
                                          SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                          bool reconstruct) {
    return source_feature_trajectory_internal::ReconstructSourceFeatureTrajectoryUsing(
        EstimateRefinedDetailFlow, frame, image, occlusion, temporalObservations, sourceObservations, mode, suppressed,
        smoothing, result, cancel, reconstruct);
}

}  // namespace velmora
