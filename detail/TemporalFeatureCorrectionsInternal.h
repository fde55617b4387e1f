#pragma once

// Building blocks of the temporal feature geometry: reading the shape of one eye or of the mouth
// from a 203-point landmark set, scoring how alike a neighbouring frame's feature is, fitting a
// smoothed edit offset for one landmark over time, smoothing corrections along a contour, testing
// whether corrected landmarks still describe a plausible feature and searching the largest
// acceptable fraction of a change. Nothing here keeps state or reports a status; only
// PairCandidates changes its argument. Not part of the library's public interface: only files of
// detail/ (and their tests) include this.
//
// Feature numbering: 0 is the eye of landmarks 0..23 (pupil 197), 1 the eye of landmarks 24..47
// (pupil 198), 2 the mouth (outer lip 48..83, inner lip 84..107). Landmarks live on the 512 x 512
// working grid; a point is in range when both coordinates are finite and within [0, 511].

#include <cstdint>
#include <span>
#include <vector>

#include "core/Types.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora::temporal_feature {

inline constexpr int kLandmarkCount = 203;
inline constexpr int kMouthFeature = 2;

// The shape of one feature read from one landmark set.
struct Feature {
    Point2d centre;         // midpoint of the two corner landmarks
    Point2d axis;           // unit vector from the first corner to the second
    Point2d normal;         // axis turned by +90 degrees: (-axis.y, axis.x)
    double width = 0.0;     // corner distance, pixels
    double opening = 0.0;   // largest opening across the axis, pixels
    bool measured = false;  // every check passed; the other fields mean something only when true
};

// One neighbouring frame that may take part in the trajectory fit.
struct Candidate {
    int32_t offset = 0;                            // frame offset from the current frame, never 0
    const UhdFeatureGeometry* geometry = nullptr;  // not owned: the caller's observation outlives it
    Feature feature;                               // read from the neighbour's neutral set
    double weight = 0.0;                           // weight in the fit
    double similarity = 0.0;                       // the neighbour's similarity product
};

// One entry per entry of a feature's index list, pixel displacements on the 512 grid.
using CorrectionList = std::vector<Point2d>;

// Finite and within [0, 511] on both axes.
bool InRange(const Point2d& p);

// The landmarks a feature's corrections apply to: for an eye 24k..24k+23, followed by the pupil
// 197 + k when `withPupil`; for the mouth the 36 outer landmarks 48..83 and the 24 inner 84..107.
std::vector<int> FeatureIndices(int k, bool withPupil);

// 1 for an opening of at most 0.75 T, 0 from 1.25 T on (T = 2 px for an eye, 1.5 px for the
// mouth), smooth in between; 1 for a NaN opening.
double Closedness(double opening, int k);

// Feature k of a landmark span; unmeasured unless the span holds exactly 203 points, the feature's
// block lies in range, the corner distance is within [4, 230], the opening is at most 1.2 widths
// and (mouth only) no inner-lip point lies more than 3 px outside the outer lip.
Feature Read(std::span<const Point2d> points, int k);

// Similarity in [0, 1] of a neighbour's feature to the current frame's feature read from the same
// landmark set: width ratio ramps, aspect agreement and agreement of the open/closed state.
double Membership(const Feature& current, const Feature& neighbour, int k);

// Whether a feature re-read after a change still matches its reference in size, state and aspect.
bool ShapeChangeAcceptable(const Feature& reference, const Feature& changed, int k);

// Keeps only candidates whose offset is present on both sides of the current frame, both members of
// a pair taking the smaller of their two weights (pairs whose smaller weight is not positive are
// dropped), sorted by offset. Returns 1.0 when pairs remain, otherwise 0.0.
double PairCandidates(std::vector<Candidate>& candidates);

// `correction`, a fit's pull of landmark i toward the paired candidates of [first, last) with
// `gain`, less the pull that those neighbours' own disagreement accounts for: a landmark whose
// frame lies within the range its neighbours span is not told apart from the landmarks' own
// measurement error, and only a frame standing out from neighbours that agree is pulled. Pairs are
// taken nearest first: once a pair's range holds the frame, the farther ones add nothing.
Point2d BeyondNeighbourDisagreement(std::span<const Point2d> neutral, std::span<const Point2d> edited,
                                    const Feature& current, int i, const Candidate* first, const Candidate* last,
                                    double gain, const Point2d& correction);

// The pixel correction of landmark i of the current frame: a weighted straight-line fit over time
// of the width-normalised edit offset (current frame at time 0 with weight 1, candidates of
// [first, last) at their offsets), scaled by `gain` and limited to 1.5 px.
Point2d FitCorrection(std::span<const Point2d> neutral, std::span<const Point2d> edited, const Feature& current, int i,
                      const Candidate* first, const Candidate* last, double gain);

// A [1 2 1] / 4 smoothing along the closed contours of the feature (the eye ring of 24, or the
// outer ring of 36 and the inner ring of 24 of the mouth); a pupil entry is copied unchanged.
CorrectionList SmoothCorrections(int k, const CorrectionList& corrections);

// Whether `corrections` applied to the `edited` points of `indices` (on a copy of `working`, the
// caller's 203 output landmarks) keeps every point in range and the re-read feature acceptable
// against `reference`, the current frame's feature read from `edited`.
bool CorrectionAcceptable(std::span<const Point2d> working, std::span<const int> indices,
                          std::span<const Point2d> edited, const Feature& reference, int k,
                          const CorrectionList& corrections);

// a + t (b - a), entry by entry (lists of equal length).
CorrectionList BlendCorrections(const CorrectionList& a, const CorrectionList& b, double t);

// t x a, entry by entry.
CorrectionList ScaleCorrections(const CorrectionList& a, double t);

// The largest fraction in [0, 1] that `test` accepts: 1 when test(1) passes, otherwise the lower
// bound of `halvings` bisection steps (0 when nothing passed, else a multiple of 2^-halvings).
// When `stop` is given it is looked at before every test, and a raised flag returns the current
// lower bound at once.
template <class Test>
double LargestFraction(Test&& test, int halvings, const bool* stop = nullptr) {
    double lo = 0.0;
    if (stop != nullptr && *stop) return lo;
    if (test(1.0)) return 1.0;
    double hi = 1.0;
    for (int i = 0; i < halvings; ++i) {
        if (stop != nullptr && *stop) return lo;
        const double mid = (lo + hi) * 0.5;
        if (test(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace velmora::temporal_feature
