/*
 * Decides which detected box continues a known face, rates the match and smooths crop geometry
 * over nearby times. AssociateFaceDetection combines distance, area, overlap and landmark shape
 * into one cost, and GeometryConfidence turns a residual and a cost into a confidence.
 * SmoothTemporalGeometry weights observations by confidence and distance in time, then takes
 * robust means. Its smoothed crops are rebuilt by CropTransformFromGeometry, so both matrices come
 * from the same centre, extent and angle. No state is kept between calls.
 */
#include "tracking/FaceAssociation.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <vector>

#include "image/CropTransform.h"

namespace velmora {
namespace {

constexpr double kPi = 3.14159265358979323846;

bool FiniteBox(const FaceDetection& d) {
    return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) && std::isfinite(d.height) &&
           std::isfinite(d.score);
}

struct Weighted {
    double value;
    double weight;
};

// Returns the first value, in ascending order, at which the running weight reaches half the total.
// Values 1, 2 and 10 with weights 1, 1 and 2 give 2. The vector is taken by value because it is
// filtered and sorted here; if nothing usable remains, the result is 0.
double WeightedMedian(std::vector<Weighted> pairs) {
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const Weighted& p) {
                                   return !std::isfinite(p.value) || !std::isfinite(p.weight) || !(p.weight > 0.0);
                               }),
                pairs.end());
    if (pairs.empty()) return 0.0;
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Weighted& a, const Weighted& b) { return a.value < b.value; });
    double total = 0.0;
    for (const Weighted& p : pairs) total += p.weight;
    double running = 0.0;
    for (const Weighted& p : pairs) {
        running += p.weight;
        if (running >= total / 2.0) return p.value;
    }
    // Reached only if rounding keeps the running sum below half the total.
    return pairs.back().value;
}

// A weighted mean in which values far from the median count less. For 10, 11, 12 and 30 with equal
// weights, the median is 11, the scale 1.4826 and the cut about 3.71, so 30 keeps a weight of
// about 0.195. The result is about 12.16, where a plain mean gives 15.75.
double RobustMean(const std::vector<Weighted>& pairs) {
    if (pairs.empty()) return 0.0;
    const double m = WeightedMedian(pairs);
    std::vector<Weighted> deviations;
    deviations.reserve(pairs.size());
    for (const Weighted& p : pairs) deviations.push_back({std::abs(p.value - m), p.weight});
    // The factor 1.4826 makes the median deviation comparable to a standard deviation for normally
    // distributed values.
    const double scale = 1.4826 * WeightedMedian(deviations);
    double sum = 0.0, weights = 0.0;
    for (const Weighted& p : pairs) {
        double w = p.weight;
        // With a scale near zero the cut would also be near zero and would wipe out the values off
        // the median, so the weights are left as they are.
        if (scale > 1e-12) {
            const double k = 2.5 * scale;
            const double d = std::abs(p.value - m);
            if (d > k) w *= k / d;
        }
        sum += p.value * w;
        weights += w;
    }
    return weights > 0.0 ? sum / weights : m;
}

double RoundToStep(double value, double step) { return std::round(value / step) * step; }

}  // namespace

// Compares the arrangement of the five keypoints after removing differences in position, size and
// rotation. The result runs from 0 for the same shape to 1, which is also returned when the points
// coincide or are not finite.
double FaceShapeResidual(const FaceDetection& reference, const FaceDetection& candidate) {
    Point2d ma{}, mb{};
    for (int i = 0; i < 5; ++i) {
        ma.x += reference.keypoints[i].x / 5.0;
        ma.y += reference.keypoints[i].y / 5.0;
        mb.x += candidate.keypoints[i].x / 5.0;
        mb.y += candidate.keypoints[i].y / 5.0;
    }
    std::array<Point2d, 5> a{}, b{};
    double sa = 0.0, sb = 0.0;
    for (int i = 0; i < 5; ++i) {
        a[i] = {reference.keypoints[i].x - ma.x, reference.keypoints[i].y - ma.y};
        b[i] = {candidate.keypoints[i].x - mb.x, candidate.keypoints[i].y - mb.y};
        sa += a[i].x * a[i].x + a[i].y * a[i].y;
        sb += b[i].x * b[i].x + b[i].y * b[i].y;
    }
    // Written as a negated comparison so that NaN also takes this exit; it protects the divisions
    // by sa and sb below.
    if (!(sa > 1e-12) || !(sb > 1e-12)) return 1.0;
    double cross = 0.0, dot = 0.0;
    for (int i = 0; i < 5; ++i) {
        cross += b[i].x * a[i].y - b[i].y * a[i].x;
        dot += b[i].x * a[i].x + b[i].y * a[i].y;
    }
    // The angle that best turns the centred candidate points onto the reference points in the
    // least-squares sense. A mirrored face cannot be matched by a rotation and keeps a residual.
    const double theta = std::atan2(cross, dot);
    const double k = std::sqrt(sa / sb);
    const double c = std::cos(theta), s = std::sin(theta);
    double residual = 0.0;
    for (int i = 0; i < 5; ++i) {
        const double rx = k * (c * b[i].x - s * b[i].y) - a[i].x;
        const double ry = k * (s * b[i].x + c * b[i].y) - a[i].y;
        residual += rx * rx + ry * ry;
    }
    // Dividing by the reference's own spread makes the residual independent of the face's size in
    // pixels.
    const double result = std::sqrt(residual / 5.0) / std::sqrt(sa / 5.0);
    return std::clamp(result, 0.0, 1.0);
}

// Two 10x10 boxes offset by 5 along one axis share 50 of 150 units and give 1/3. Boxes that are
// apart have their negative overlap raised to 0.
double FaceBoxIntersectionOverUnion(const FaceDetection& a, const FaceDetection& b) {
    const double iw = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const double ih = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const double intersection = iw * ih;
    const double unionArea = a.width * a.height + b.width * b.height - intersection;
    return unionArea > 0.0 ? intersection / unionArea : 0.0;
}

Status ValidateTemporalConsistencyMode(int index, TemporalConsistencyMode& mode) {
    // The range test must come before the cast; on an error, mode keeps its previous value.
    if (index < 0 || index > 2) {
        return Status(StatusCode::InvalidArgument, "Temporal Consistency index must be in [0,2].");
    }
    mode = static_cast<TemporalConsistencyMode>(index);
    return Status();
}

int TemporalAnalysisRadius(TemporalConsistencyMode mode, bool shortened) {
    if (mode == TemporalConsistencyMode::Off) return 0;
    // Shortening overrides the Strong radius as well, but Off has already returned 0.
    if (shortened) return 1;
    return mode == TemporalConsistencyMode::Strong ? 4 : 2;
}

// Scores the eligible candidates against the reference and keeps the cheapest. The distance is
// measured from the expected centre, while area, overlap and shape are compared with the reference
// itself.
FaceAssociation AssociateFaceDetection(const FaceDetection& reference, const Point2d& expectedCentre,
                                       std::span<const FaceDetection> candidates) {
    // The floor keeps the distance below finite when the reference box has no size.
    const double diagonal = std::max(std::hypot(reference.width, reference.height), 1e-9);
    const double referenceArea = reference.width * reference.height;
    FaceAssociation result;
    int best = -1;
    double bestCost = 0.0, bestDistance = 0.0, bestShape = 0.0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const FaceDetection& c = candidates[i];
        // The negated comparisons reject NaN along with boxes that have no area or score below
        // 0.6.
        if (!FiniteBox(c) || !(c.width > 0.0) || !(c.height > 0.0) || !(c.score >= 0.6)) continue;
        const double area = c.width * c.height;
        const Point2d centre = BoxCentre(c);
        const double d = std::hypot(centre.x - expectedCentre.x, centre.y - expectedCentre.y) / diagonal;
        // The logarithm makes doubling and halving cost the same, about 0.69. The term reaches its
        // limit of 1 when the areas differ by a factor of e, about 2.72.
        const double areaTerm = std::min(1.0, std::abs(std::log(std::max(area, 1e-9) / std::max(referenceArea, 1e-9))));
        // IoU is 0 when the union is not positive, so the overlap term is then 1.
        const double overlapTerm = 1.0 - FaceBoxIntersectionOverUnion(reference, c);
        const double shape = FaceShapeResidual(reference, c);
        // The weights add up to 1 and the terms lie between 0 and 1, so the cost does too. Terms
        // of 0.2, 0.1, 0.4 and 0.05 give 0.07 + 0.02 + 0.1 + 0.01 = 0.2.
        const double cost = 0.35 * std::clamp(d, 0.0, 1.0) + 0.2 * areaTerm + 0.25 * overlapTerm + 0.2 * shape;
        bool better = best < 0;
        if (!better) {
            const FaceDetection& b = candidates[static_cast<size_t>(best)];
            // Equal costs are settled by higher score, then larger area, then smaller x and y, so
            // the choice does not hang on detection order unless all of these are equal.
            const auto key = [](double cst, const FaceDetection& x) {
                return std::make_tuple(cst, -x.score, -(x.width * x.height), x.x, x.y);
            };
            better = key(cost, c) < key(bestCost, b);
        }
        if (better) {
            best = static_cast<int>(i);
            bestCost = cost;
            bestDistance = d;
            bestShape = shape;
        }
    }
    if (best < 0) return result;
    result.index = best;
    result.cost = bestCost;
    result.distance = bestDistance;
    result.shapeResidual = bestShape;
    // Distance needs its own limit because the cost stops counting it at 1. A distant box of the
    // same size and shape, without overlap, costs 0.35 + 0.25 = 0.6 and would pass the cost limit
    // alone.
    result.accepted = bestCost <= 0.65 && bestDistance <= 1.5;
    // A rejected match loses its index but keeps its cost, distance and residual for the caller to
    // inspect.
    if (!result.accepted) result.index = -1;
    return result;
}

// Returns the share of pixels in each of 32 luma bins, adding up to 1. An unusable view, or one
// without finite pixels, gives all zeros.
LumaHistogram LumaHistogram32(const FloatImageView& view) {
    LumaHistogram histogram{};
    if (view.data == nullptr || view.width <= 0 || view.height <= 0 || view.channels < 3 ||
        view.rowStride < static_cast<int64_t>(view.width) * view.channels) {
        return histogram;
    }
    uint64_t count = 0;
    for (int y = 0; y < view.height; ++y) {
        const float* row = view.data + static_cast<int64_t>(y) * view.rowStride;
        for (int x = 0; x < view.width; ++x) {
            const float* p = row + static_cast<int64_t>(x) * view.channels;
            const double luma = 0.2126 * static_cast<double>(p[0]) + 0.7152 * static_cast<double>(p[1]) +
                                0.0722 * static_cast<double>(p[2]);
            if (!std::isfinite(luma)) continue;
            // Luma 0.5 falls in bin 16. Luma 1.0 would give 32, so it is held in the last bin, and
            // values outside 0 to 1 go to the end bins.
            const int bin = std::min(31, static_cast<int>(std::clamp(luma, 0.0, 1.0) * 32.0));
            histogram[static_cast<size_t>(bin)] += 1.0;
            ++count;
        }
    }
    if (count > 0) {
        for (double& v : histogram) v /= static_cast<double>(count);
    }
    return histogram;
}

// Equal normalised histograms give 1, and an all-zero histogram gives 0 against any other.
double HistogramIntersection(const LumaHistogram& a, const LumaHistogram& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::min(a[i], b[i]);
    return std::clamp(sum, 0.0, 1.0);
}

// Confidence decays exponentially with residual and cost, and a non-finite input gives 0.
// Confidence 0.9, residual 0.08 and cost 0.2 give 0.9 * 0.368 * 0.670, about 0.22.
double GeometryConfidence(double confidence, double residual, double cost) {
    if (!std::isfinite(confidence) || !std::isfinite(residual) || !std::isfinite(cost)) return 0.0;
    return std::clamp(confidence, 0.0, 1.0) * std::exp(-std::max(residual, 0.0) / 0.08) *
           std::exp(-2.0 * std::max(cost, 0.0));
}

// Builds both directions of the mapping directly from the geometry. For invalid geometry the
// fields still carry the given values, but both matrices stay all zero.
CropTransform CropTransformFromGeometry(const Point2d& centre, double extent, double angle, int size) {
    CropTransform t;
    t.centre = centre;
    t.extent = extent;
    t.angle = angle;
    t.size = size;
    t.imageToCrop.fill(0.0);
    t.cropToImage.fill(0.0);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(extent) || !(extent > 1e-9) ||
        !std::isfinite(angle) || size <= 0) {
        return t;
    }
    const double s = size / extent;
    const double c = std::cos(angle);
    const double n = std::sin(angle);
    const double m = size / 2.0;
    const double cx = centre.x, cy = centre.y;
    // The offsets send the image centre to the middle of the crop. An extent of 256 at size 512
    // gives scale 2, and the centre lands on (256, 256). The inverse below is written out in
    // closed form, so a change here needs the matching change there.
    t.imageToCrop = {s * c, s * n, m - s * (c * cx + n * cy), -s * n, s * c, m - s * (c * cy - n * cx), 0, 0, 1};
    t.cropToImage = {c / s, -n / s, cx - (c * m - n * m) / s, n / s, c / s, cy - (n * m + c * m) / s, 0, 0, 1};
    return t;
}

// Snaps centre and extent to 1/64 pixel and the angle to 2^-20 radian, then rebuilds the matrices
// from the rounded values. A centre of 100.01 becomes 6401 / 64 = 100.015625.
CropTransform QuantizeTemporalCropGeometry(const CropTransform& transform) {
    constexpr double kPixelStep = 0.015625;
    constexpr double kAngleStep = 9.5367431640625e-07;
    return CropTransformFromGeometry(
        {RoundToStep(transform.centre.x, kPixelStep), RoundToStep(transform.centre.y, kPixelStep)},
        RoundToStep(transform.extent, kPixelStep), RoundToStep(transform.angle, kAngleStep), transform.size);
}

TemporalGeometryResult SmoothTemporalGeometry(const TemporalGeometryObservation& centre,
                                              std::span<const TemporalGeometryObservation> neighbours,
                                              TemporalConsistencyMode mode) {
    TemporalGeometryResult result;
    if (mode == TemporalConsistencyMode::Off) {
        result.transform = centre.transform;
        return result;
    }
    // This quantised copy of the centre's own crop is the fallback for the returns below; Off
    // returns the transform without rounding.
    result.transform = QuantizeTemporalCropGeometry(centre.transform);
    if (!centre.valid) return result;

    // WeightedMedian drops zero weights, so the floor keeps the centre in the estimate even when
    // its confidence is 0.
    const double ownWeight = std::max(centre.confidence, 1e-9);
    const double a0 = centre.transform.angle;
    std::vector<Weighted> xs{{centre.transform.centre.x, ownWeight}};
    std::vector<Weighted> ys{{centre.transform.centre.y, ownWeight}};
    // Averaging logarithms treats scale changes as ratios: extents 100 and 400 with equal weights
    // meet at 200, not 250.
    std::vector<Weighted> logExtents{{std::log(centre.transform.extent), ownWeight}};
    std::vector<Weighted> angles{{a0, ownWeight}};

    std::vector<const TemporalGeometryObservation*> ordered;
    ordered.reserve(neighbours.size());
    for (const auto& n : neighbours) ordered.push_back(&n);
    // Sorting fixes the order in which the weights are summed, so rounding does not vary with the
    // order in which neighbours are passed.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return std::make_tuple(a->time, a->transform.centre.x, a->transform.centre.y, a->transform.extent,
                               a->transform.angle) < std::make_tuple(b->time, b->transform.centre.x,
                                                                     b->transform.centre.y, b->transform.extent,
                                                                     b->transform.angle);
    });
    const double sigma = mode == TemporalConsistencyMode::Strong ? 2.0 : 1.25;
    for (const TemporalGeometryObservation* n : ordered) {
        // An observation at the centre's own time is skipped because the centre is already in the
        // lists.
        if (!n->valid || n->time == centre.time || !(n->confidence > 0.0)) continue;
        const double dt = (n->time - centre.time) / sigma;
        // At one time unit and full confidence the weight is about 0.73 with sigma 1.25 and 0.88
        // with the Strong sigma of 2.
        const double w = n->confidence * std::exp(-0.5 * dt * dt);
        if (!(w > 0.0)) continue;
        // The angle is moved to within half a turn of the centre's before averaging. Beside 3.1,
        // an angle of -3.1 becomes about 3.18; unshifted, the two would average to 0.
        double angle = n->transform.angle;
        while (angle - a0 > kPi) angle -= 2.0 * kPi;
        while (angle - a0 < -kPi) angle += 2.0 * kPi;
        xs.push_back({n->transform.centre.x, w});
        ys.push_back({n->transform.centre.y, w});
        logExtents.push_back({std::log(n->transform.extent), w});
        angles.push_back({angle, w});
        result.neighbourWeight += w;
        ++result.neighbourCount;
    }
    // Too little support leaves the fallback in place. A single neighbour of confidence 0.3 one
    // unit away weighs about 0.22 outside Strong mode, which is not enough.
    if (result.neighbourCount == 0 || result.neighbourWeight < 0.25) return result;

    CropTransform estimate;
    estimate.centre = {RobustMean(xs), RobustMean(ys)};
    estimate.extent = std::exp(RobustMean(logExtents));
    estimate.angle = RobustMean(angles);
    estimate.size = centre.transform.size;
    const CropTransform smoothed = QuantizeTemporalCropGeometry(estimate);
    // The estimate replaces the fallback only if its two matrices pass this check; a NaN error
    // fails the comparison as well.
    if (MatrixIdentityMaxError(smoothed.imageToCrop, smoothed.cropToImage) <= 1e-9) {
        result.transform = smoothed;
        result.smoothed = true;
    }
    return result;
}

}  // namespace velmora
