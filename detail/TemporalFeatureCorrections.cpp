/*
 * Turns landmark sets into measured features, then nudges each edited landmark of the current
 * frame toward the trend of neighbouring frames. Read supplies the frame (axis, normal, width)
 * that the later steps divide by, so an unmeasured feature ends them early. Membership scores a
 * neighbour, PairCandidates makes the weights symmetric in time, FitCorrection computes a pull,
 * and BeyondNeighbourDisagreement shortens it using the same weights. SmoothCorrections works on
 * whole lists in the order FeatureIndices gives, and CorrectionAcceptable reads the corrected
 * landmarks again to judge the resulting shape.
 */
#include "detail/TemporalFeatureCorrectionsInternal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmora::temporal_feature {
namespace {

constexpr double kGridLast = 511.0;
// Limits the length of the vector, not each axis. Ring smoothing is a weighted average, so it
// cannot push a correction back above this limit.
constexpr double kMaxCorrectionPx = 1.5;

Point2d Sub(const Point2d& a, const Point2d& b) { return {a.x - b.x, a.y - b.y}; }
Point2d Add(const Point2d& a, const Point2d& b) { return {a.x + b.x, a.y + b.y}; }
Point2d Mul(const Point2d& a, double s) { return {a.x * s, a.y * s}; }
double Dot(const Point2d& a, const Point2d& b) { return a.x * b.x + a.y * b.y; }

double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// s(t) = t^2 (3 - 2t) of a clamped ramp value; `nanResult` for a NaN ramp.
double Smooth(double t, double nanResult) {
    // Tested before the clamp because Clamp01 passes NaN through: both of its comparisons are
    // false for it.
    if (std::isnan(t)) return nanResult;
    t = Clamp01(t);
    return t * t * (3.0 - 2.0 * t);
}

// The edit offset of a landmark in a feature's own frame, divided by its width.
Point2d NormalisedOffset(const Point2d& edited, const Point2d& neutral, const Feature& frame) {
    // Working in the feature's own axes and widths makes offsets comparable between frames where
    // the face is turned or scaled: 2 px along the axis of a 40 px wide eye gives 0.05. The frame
    // must be measured, which guarantees a nonzero width.
    const Point2d d = Sub(edited, neutral);
    return {Dot(d, frame.axis) / frame.width, Dot(d, frame.normal) / frame.width};
}

// Ring smoothing of in[begin .. begin + count) into out.
void SmoothRing(const CorrectionList& in, CorrectionList& out, size_t begin, size_t count) {
    // Reads from one list and writes to another, so no point sees an already smoothed neighbour;
    // the two must not be the same list. Adding count before subtracting 1 keeps the unsigned
    // index from wrapping at j = 0. A lone 4 px spike becomes 2 px, with 1 px on each side.
    for (size_t j = 0; j < count; ++j) {
        const Point2d& prev = in[begin + (j + count - 1) % count];
        const Point2d& here = in[begin + j];
        const Point2d& next = in[begin + (j + 1) % count];
        out[begin + j] = {(prev.x + 2.0 * here.x + next.x) / 4.0, (prev.y + 2.0 * here.y + next.y) / 4.0};
    }
}

}  // namespace

bool InRange(const Point2d& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.y >= 0.0 && p.x <= kGridLast && p.y <= kGridLast;
}

// The order matters to SmoothCorrections, which finds the rings by position: the pupil has to come
// after the 24 ring points, and the outer lip before the inner. Any other k gives an empty list.
std::vector<int> FeatureIndices(int k, bool withPupil) {
    std::vector<int> indices;
    if (k == 0 || k == 1) {
        indices.reserve(25);
        for (int n = 24 * k; n < 24 * k + 24; ++n) indices.push_back(n);
        if (withPupil) indices.push_back(197 + k);
    } else if (k == kMouthFeature) {
        indices.reserve(60);
        for (int n = 48; n <= 107; ++n) indices.push_back(n);
    }
    return indices;
}

// For an eye, an opening of 1.5 px gives 1, 2 px gives 0.5 and 2.5 px gives 0; for the mouth the
// ramp runs from 1.125 to 1.875 px.
double Closedness(double opening, int k) {
    const double t = k == kMouthFeature ? 1.5 : 2.0;
    return 1.0 - Smooth((opening - 0.75 * t) / (0.5 * t), 0.0);
}

Feature Read(std::span<const Point2d> points, int k) {
    Feature feature;
    if (points.size() != static_cast<size_t>(kLandmarkCount) || k < 0 || k > kMouthFeature) return feature;

    const bool mouth = k == kMouthFeature;
    const int blockBegin = mouth ? 48 : 24 * k;
    const int blockEnd = mouth ? 108 : 24 * k + 24;
    // Checks just this feature's block, so a bad pupil or another feature's stray point does not
    // reject it. Running first keeps the arithmetic below finite.
    for (int n = blockBegin; n < blockEnd; ++n) {
        if (!InRange(points[n])) return feature;
    }

    // The second corner lies half a ring after the first: 18 of 36 points on the outer lip, 12 of
    // 24 on an eye.
    const Point2d& first = points[mouth ? 48 : 24 * k];
    const Point2d& second = points[mouth ? 66 : 24 * k + 12];
    const Point2d span = Sub(second, first);
    const double width = std::sqrt(span.x * span.x + span.y * span.y);
    if (!(width >= 4.0 && width <= 230.0)) return feature;

    const Point2d axis = Mul(span, 1.0 / width);
    const Point2d normal{-axis.y, axis.x};
    // The opening is measured on a ring of 24: the eye itself or the inner lip, although the
    // mouth's axis and width come from the outer lip. Point j faces point 24 - j, so 6 pairs with
    // 18, while 0 and 12 are the ring's ends and are left out.
    const int b = mouth ? 84 : 24 * k;
    double opening = 0.0;
    for (int j = 1; j <= 11; ++j) {
        opening = std::max(opening, std::abs(Dot(Sub(points[b + j], points[b + 24 - j]), normal)));
    }
    if (opening > 1.2 * width) return feature;

    if (mouth) {
        std::vector<cv::Point2f> outer;
        outer.reserve(36);
        for (int n = 48; n <= 83; ++n) {
            outer.emplace_back(static_cast<float>(points[n].x), static_cast<float>(points[n].y));
        }
        for (int n = 84; n <= 107; ++n) {
            const cv::Point2f inner(static_cast<float>(points[n].x), static_cast<float>(points[n].y));
            if (cv::pointPolygonTest(outer, inner, true) < -3.0) return feature;
        }
    }

    feature.centre = Mul(Add(first, second), 0.5);
    feature.axis = axis;
    feature.normal = normal;
    feature.width = width;
    feature.opening = opening;
    // Set last, so every early return above hands back an unmeasured feature.
    feature.measured = true;
    return feature;
}

// The factors are multiplied, so one complete mismatch brings the score to 0 however well the rest
// agrees.
double Membership(const Feature& current, const Feature& neighbour, int k) {
    if (!current.measured || !neighbour.measured) return 0.0;
    const double r = neighbour.width / current.width;
    // The width ratio counts fully from 0.7 to 1.45 and fades to 0 at 0.6 and 1.65.
    const double up = Smooth((r - 0.6) / 0.1, 0.0);
    const double down = 1.0 - Smooth((r - 1.45) / 0.2, 0.0);
    const double aspectGap = std::abs(current.opening / current.width - neighbour.opening / neighbour.width);
    // Full agreement up to a gap of 0.064, none from 0.096. Aspects of 0.30 and 0.38 differ by
    // 0.08, halfway down the ramp, and give 0.5.
    const double aspect = 1.0 - Smooth((aspectGap - 0.064) / 0.032, 0.0);
    const double state = 1.0 - std::abs(Closedness(current.opening, k) - Closedness(neighbour.opening, k));
    return aspect * up * down * state;
}

bool ShapeChangeAcceptable(const Feature& reference, const Feature& changed, int k) {
    if (!reference.measured || !changed.measured) return false;
    const double ratio = changed.width / reference.width;
    // Written as a negated range so that a NaN ratio is refused too; the state test below does the
    // same.
    if (!(ratio >= 0.65 && ratio <= 1.55)) return false;
    if (!(std::abs(Closedness(reference.opening, k) - Closedness(changed.opening, k)) <= 0.5)) return false;
    return std::abs(reference.opening / reference.width - changed.opening / changed.width) <= 0.08;
}

// With offsets -2 (weight 0.8), 2 (0.5) and -1 (0.9), the first two stay at 0.5 each and -1 is
// dropped. Equal weights on both sides make the time-weighted sum in FitCorrection cancel, so a
// steady drift through the current frame causes no pull.
double PairCandidates(std::vector<Candidate>& candidates) {
    std::vector<Candidate> paired;
    for (const Candidate& q : candidates) {
        // The current frame itself is never a candidate; an offset of 0 would pair with itself.
        if (q.offset >= 0) continue;
        const auto p = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return c.offset == -q.offset; });
        if (p == candidates.end()) continue;
        const double w = p->weight < q.weight ? p->weight : q.weight;
        if (!(w > 0.0)) continue;
        paired.push_back(q);
        paired.back().weight = w;
        paired.push_back(*p);
        paired.back().weight = w;
    }
    std::stable_sort(paired.begin(), paired.end(),
                     [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
    candidates = std::move(paired);
    return candidates.empty() ? 0.0 : 1.0;
}

Point2d FitCorrection(std::span<const Point2d> neutral, std::span<const Point2d> edited, const Feature& current, int i,
                      const Candidate* first, const Candidate* last, double gain) {
    if (!current.measured || i < 0 || static_cast<size_t>(i) >= neutral.size() ||
        static_cast<size_t>(i) >= edited.size()) {
        return {};
    }
    const Point2d u0 = NormalisedOffset(edited[i], neutral[i], current);
    // The sums start with the current frame, which at time 0 and weight 1 contributes to s and su
    // alone.
    double s = 1.0;
    double st = 0.0;
    double stt = 0.0;
    Point2d su = u0;
    Point2d stu{};
    for (const Candidate* c = first; c != last; ++c) {
        // A candidate without this landmark cannot say anything about it.
        if (c->geometry == nullptr || static_cast<size_t>(i) >= c->geometry->edited.size() ||
            static_cast<size_t>(i) >= c->geometry->neutral.size()) {
            continue;
        }
        const double w = c->weight;
        const double t = static_cast<double>(c->offset);
        const Point2d uc = NormalisedOffset(c->geometry->edited[i], c->geometry->neutral[i], c->feature);
        s += w;
        st += w * t;
        stt += w * t * t;
        su = Add(su, Mul(uc, w));
        stu = Add(stu, Mul(uc, w * t));
    }
    // The determinant is 0 when no candidate contributes, and the fit then stays at u0, giving no
    // correction. One pair at -1 and 1 with weight 0.5 gives s = 2, stt = 1, st = 0 and det = 2.
    const double det = s * stt - st * st;
    Point2d fitted = u0;
    if (det > 1e-12) {
        // The fitted line's value at time 0. With that pair at offset 0 and u0 = 0.02, it is 0.01;
        // at gain 1 and width 40 the correction is -0.4 px.
        fitted = {(su.x * stt - stu.x * st) / det, (su.y * stt - stu.y * st) / det};
    }
    const Point2d g = Mul(Sub(fitted, u0), gain);
    Point2d correction = Mul(Add(Mul(current.axis, g.x), Mul(current.normal, g.y)), current.width);
    const double length = std::sqrt(correction.x * correction.x + correction.y * correction.y);
    if (length > kMaxCorrectionPx) correction = Mul(correction, kMaxCorrectionPx / length);
    return correction;
}

Point2d BeyondNeighbourDisagreement(std::span<const Point2d> neutral, std::span<const Point2d> edited,
                                    const Feature& current, int i, const Candidate* first, const Candidate* last,
                                    double gain, const Point2d& correction) {
    if (!current.measured || i < 0 || static_cast<size_t>(i) >= neutral.size() ||
        static_cast<size_t>(i) >= edited.size()) {
        return correction;
    }
    // The same test as in FitCorrection, so that s below adds up the same weights as the fit.
    const auto carries = [i](const Candidate& c) {
        return c.geometry != nullptr && static_cast<size_t>(i) < c.geometry->edited.size() &&
               static_cast<size_t>(i) < c.geometry->neutral.size();
    };
    // The fit's weights: the current frame 1, every candidate its own. Each pair's half-difference
    // is how far the pair's mean may lie from a frame between them with nothing wobbling but the
    // measurement.
    double s = 1.0;
    double spread = 0.0;
    struct Pair {
        int distance;
        double weight;
        Point2d mean;
        double halfGap;
    };
    std::vector<Pair> pairs;
    for (const Candidate* c = first; c != last; ++c) {
        if (!carries(*c)) continue;
        s += c->weight;
        // Pairs are opened from their earlier member, so each is counted once, while s above still
        // takes in both members.
        if (c->offset >= 0) continue;
        const Candidate* partner =
            std::find_if(first, last, [&](const Candidate& p) { return p.offset == -c->offset; });
        if (partner == last || !carries(*partner)) continue;
        const Point2d before = NormalisedOffset(c->geometry->edited[i], c->geometry->neutral[i], c->feature);
        const Point2d after =
            NormalisedOffset(partner->geometry->edited[i], partner->geometry->neutral[i], partner->feature);
        const Point2d gap = Sub(after, before);
        const double w = std::min(c->weight, partner->weight);
        spread += w * std::sqrt(Dot(gap, gap));
        pairs.push_back({-c->offset, w, Mul(Add(before, after), 0.5), 0.5 * std::sqrt(Dot(gap, gap))});
    }
    // Has the same scale as the fit's pull. For a single pair, the pull exceeds this exactly when
    // the frame lies farther from the pair's mean than half its gap, as long as the 1.5 px limit
    // did not act.
    const double explained = gain * current.width * spread / s;
    const double length = std::sqrt(Dot(correction, correction));
    // Also catches a zero length, which the next line would divide by, and NaN.
    if (!(length > explained)) return {};
    Point2d beyond = Mul(correction, (length - explained) / length);
    // A farther pair cannot outvote nearer neighbours that agree with the frame: from the first pair
    // (nearest first) whose range holds the frame on, the pairs add nothing, and the pull is no longer
    // than what the nearer pairs alone ask beyond their own disagreement.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
    const Point2d u0 = NormalisedOffset(edited[i], neutral[i], current);
    Point2d nearerPull{};
    double nearerSpread = 0.0;
    for (const Pair& p : pairs) {
        const Point2d away = Sub(p.mean, u0);
        // If the nearest pair already holds the frame, nothing has been gathered yet, the bound is
        // 0 and the correction vanishes. If no pair holds it, the shortened pull stands as it is.
        if (std::sqrt(Dot(away, away)) <= p.halfGap) {
            // The factor 2 stands for both members of a pair, since the sums count each pair's
            // weight once. A pull of 0.015 with spread 0.005, width 50, gain 1 and s = 3 allows
            // about 0.33 px.
            const double bound =
                gain * current.width * std::max(0.0, 2.0 * (std::sqrt(Dot(nearerPull, nearerPull)) - nearerSpread)) / s;
            const double kept = std::sqrt(Dot(beyond, beyond));
            if (kept > bound) beyond = bound > 0.0 ? Mul(beyond, bound / kept) : Point2d{};
            break;
        }
        nearerPull = Add(nearerPull, Mul(away, p.weight));
        nearerSpread += p.weight * p.halfGap;
    }
    return beyond;
}

CorrectionList SmoothCorrections(int k, const CorrectionList& corrections) {
    // Starting from a copy lets the pupil entry, and lists too short for the rings, pass through
    // unchanged.
    CorrectionList out = corrections;
    if (k == kMouthFeature) {
        if (corrections.size() >= 60) {
            // The lips are smoothed as separate rings: entry 35 wraps to 0 instead of mixing with
            // entry 36 of the inner lip.
            SmoothRing(corrections, out, 0, 36);
            SmoothRing(corrections, out, 36, 24);
        }
    } else if (corrections.size() >= 24) {
        SmoothRing(corrections, out, 0, 24);
    }
    return out;
}

bool CorrectionAcceptable(std::span<const Point2d> working, std::span<const int> indices,
                          std::span<const Point2d> edited, const Feature& reference, int k,
                          const CorrectionList& corrections) {
    if (corrections.size() != indices.size()) return false;
    std::vector<Point2d> copy(working.begin(), working.end());
    for (size_t j = 0; j < indices.size(); ++j) {
        const int n = indices[j];
        if (n < 0 || static_cast<size_t>(n) >= copy.size() || static_cast<size_t>(n) >= edited.size()) {
            return false;
        }
        // Starts from the edited point, not the working one, so corrections already present in the
        // working set do not add up.
        const Point2d p = Add(edited[n], corrections[j]);
        if (!InRange(p)) return false;
        copy[n] = p;
    }
    // Points that are each in range can still distort the shape together, so the whole feature is
    // read again. A working set without exactly 203 points reads as unmeasured and is refused.
    return ShapeChangeAcceptable(reference, Read(copy, k), k);
}

// Where b is shorter, a's entry is kept. t is not clamped: 0 gives a, 1 gives b, and 0.25 between
// 1.0 and 0.2 gives 0.8.
CorrectionList BlendCorrections(const CorrectionList& a, const CorrectionList& b, double t) {
    CorrectionList out(a.size());
    for (size_t j = 0; j < a.size(); ++j) {
        const Point2d& bj = j < b.size() ? b[j] : a[j];
        out[j] = Add(a[j], Mul(Sub(bj, a[j]), t));
    }
    return out;
}

CorrectionList ScaleCorrections(const CorrectionList& a, double t) {
    CorrectionList out(a.size());
    for (size_t j = 0; j < a.size(); ++j) out[j] = Mul(a[j], t);
    return out;
}

}  // namespace velmora::temporal_feature
