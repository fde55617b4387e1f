/*
 * Pulls a frame's edited eye and mouth landmarks towards what matching neighbour frames suggest,
 * then warps the face and its occlusion map to follow. Each feature goes through neighbour
 * matching, correction fitting and a plausibility search, and yields at most one region warp. The
 * regions are merged into one field, which is applied at the largest fraction found to pass. If no
 * fraction passes and motion smoothing was asked for, the call runs again without smoothing. Work
 * is gathered in a local result and moved out at the end, so a cancelled or invalid call leaves
 * the caller an empty one.
 */
#include "detail/TemporalFeatureGeometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <new>

#include "detail/TemporalFeatureCorrectionsInternal.h"
#include "detail/TemporalFeatureRegionWarpInternal.h"
#include "detail/UhdFeatureRegionsInternal.h"
#include "detail/UhdSamplingKernels.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {
namespace {

using temporal_feature::BeyondNeighbourDisagreement;
using temporal_feature::BlendCorrections;
using temporal_feature::Candidate;
using temporal_feature::CorrectionAcceptable;
using temporal_feature::CorrectionList;
using temporal_feature::Feature;
using temporal_feature::FeatureIndices;
using temporal_feature::FitCorrection;
using temporal_feature::InRange;
using temporal_feature::LargestFraction;
using temporal_feature::Membership;
using temporal_feature::PairCandidates;
using temporal_feature::Read;
using temporal_feature::RegionWarp;
using temporal_feature::ScaleCorrections;
using temporal_feature::SmoothCorrections;

// The warp functions loop over their own constants of the same values, so the size checks in
// Stabilize are what keep their row pointers inside the images.
constexpr int kGrid = 512;
constexpr int kOcclusionGrid = 64;
// Bounds both the neighbour search and the chain, and is the radius reported to callers when
// smoothing is on.
constexpr int kMotionReach = 4;
constexpr int kHalvings = 8;

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Feature geometry cancelled"); }
Status Invalid() {
    return Status::Error(StatusCode::InvalidArgument, "Invalid temporal feature image, mode or strength");
}

bool Strength(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

bool Finite(const cv::Mat& m) { return uhd_source::FiniteMatrix(m); }

// Infinity becomes 0 like NaN, not 1: a weight that is not a number a caller could mean gives its
// neighbour no say.
double ClampedWeight(double w) {
    if (!std::isfinite(w) || w < 0.0) return 0.0;
    return std::min(w, 1.0);
}

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

// A landmark's edit offset in a feature's own axis frame, divided by the feature's width.
Point2d Normalised(const Point2d& edited, const Point2d& neutral, const Feature& frame) {
    // Projecting on the axis and dividing by the width lets frames with a different head roll or
    // scale be compared. With a unit axis, 3 px along it on a feature 60 px wide gives 0.05.
    const double dx = edited.x - neutral.x;
    const double dy = edited.y - neutral.y;
    return {(dx * frame.axis.x + dy * frame.axis.y) / frame.width,
            (dx * frame.normal.x + dy * frame.normal.y) / frame.width};
}

// The sign is tested before the cast, since a negative index would turn into a huge size_t.
bool Carries(std::span<const Point2d> points, int n) {
    return n >= 0 && static_cast<size_t>(n) < points.size() && InRange(points[static_cast<size_t>(n)]);
}

Status Finish(TemporalFeatureGeometryResult& working, TemporalFeatureGeometryResult& result,
              const CancelCallback& cancel) {
    // Last chance to cancel; `result` is not touched before it, so a cancelled call hands out
    // nothing.
    if (CancelRequested(cancel)) return Cancelled();
    result = std::move(working);
    return Status::Success();
}

// How far the edit of a neighbour's feature departs from the current frame's over the index list,
// as the factor that scales its similarity; 0 when a landmark is missing there.
double EditAgreement(const UhdFeatureGeometry& geometry, const TemporalFeatureObservation& observation,
                     std::span<const int> indices, const Feature& current, const Feature& neighbour) {
    const std::span<const Point2d> edited = geometry.edited;
    const std::span<const Point2d> neutral = geometry.neutral;
    const std::span<const Point2d> nbEdited = observation.geometry.edited;
    const std::span<const Point2d> nbNeutral = observation.geometry.neutral;
    double deviation = 0.0;
    for (const int n : indices) {
        // One missing landmark rules the neighbour out. The current frame is indexed without this
        // test, because Stabilize gets here only after its features were measured and its pupil
        // landmark checked.
        if (!Carries(nbEdited, n) || !Carries(nbNeutral, n)) return 0.0;
        const Point2d un = Normalised(nbEdited[static_cast<size_t>(n)], nbNeutral[static_cast<size_t>(n)], neighbour);
        const Point2d uc = Normalised(edited[static_cast<size_t>(n)], neutral[static_cast<size_t>(n)], current);
        // The largest deviation counts, not the mean, so a single landmark that was edited
        // differently is enough to lower the score.
        deviation = std::max(deviation, Length(un.x - uc.x, un.y - uc.y));
    }
    // The factor falls from 1 to 0 between 6.4% and 9.6% of the feature's width, which is 3.2 to
    // 4.8 px on a feature 50 px wide.
    return 1.0 - feature_geometry::Smoothstep(0.064, 0.096, deviation, 0.0);
}

// Backward and then forward through the motion candidates, each only while the offsets on that side
// stay contiguous from 1; every frame on the way scales the ones beyond it by its similarity.
std::vector<Candidate> ChainCandidates(const std::vector<Candidate>& motion) {
    std::vector<Candidate> chained;
    for (const int direction : {-1, 1}) {
        // Each side starts again from 1, so a poor match among earlier frames does not weaken the
        // later ones.
        double product = 1.0;
        for (int step = 1; step <= kMotionReach; ++step) {
            const int offset = direction * step;
            const auto found =
                std::find_if(motion.begin(), motion.end(), [&](const Candidate& c) { return c.offset == offset; });
            // A gap ends the side: with offsets -2, -1, 1 and 3 present, 3 is dropped because 2 is
            // missing.
            if (found == motion.end()) break;
            product *= found->similarity;
            chained.push_back(*found);
            // The product includes the frame's own similarity. With similarities 0.8 and 0.5 at
            // offsets 1 and 2, the second keeps 0.4 of its weight.
            chained.back().weight = found->weight * product;
        }
    }
    // The backward pass appends -1, -2 and so on; sorting restores the ascending order that the
    // consistency list has.
    std::stable_sort(chained.begin(), chained.end(),
                     [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
    return chained;
}

// Size and type come first, since Bilinear<2> reads this matrix as pairs of floats on the 512
// grid.
bool UsableMotion(const cv::Mat& m) { return m.rows == kGrid && m.cols == kGrid && m.type() == CV_32FC2 && Finite(m); }

// Where the edited decode shows neutral landmark q: q carried by the edit motion, sampled
// bilinearly at it (edge-clamped).
Point2d Pictured(const cv::Mat& editMotion, const Point2d& q) {
    const cv::Vec2f motion =
        uhd_reprojection::Bilinear<2>(editMotion, static_cast<float>(q.x), static_cast<float>(q.y));
    return {q.x + motion[0], q.y + motion[1]};
}

// A frame's edited landmarks as its decode's pixels place them: every neutral landmark in range
// carried by the edit motion, the others as edited.
std::vector<Point2d> PicturedLandmarks(const cv::Mat& editMotion, std::span<const Point2d> neutral,
                                       std::span<const Point2d> edited) {
    // Starting from the edited landmarks keeps the length and leaves a usable value for each
    // landmark that cannot be carried.
    std::vector<Point2d> pictured(edited.begin(), edited.end());
    for (size_t n = 0; n < pictured.size() && n < neutral.size(); ++n) {
        if (InRange(neutral[n])) pictured[n] = Pictured(editMotion, neutral[n]);
    }
    return pictured;
}

// The part of a landmark correction that the decode's own pixels bear out: its projection on the
// correction the same fit makes with the current frame's edit read from its pixels, no more than
// the correction itself and nothing where the pixels ask the other way. Two measurements that agree
// keep the correction; a frame whose landmarks alone stand out from its neighbours has a steady
// decode, which stays.
Point2d ConfirmedByThePicture(const Point2d& correction, const Point2d& pictured) {
    const double norm = correction.x * correction.x + correction.y * correction.y;
    // A zero correction would divide by zero below; the negated test also lets a NaN length out
    // here.
    if (!(norm > 0.0)) return correction;
    // For a correction of (1, 0), a picture fit of (0.4, 0.3) gives a share of 0.4, (2, 0) is
    // capped at 1 and (-1, 0) gives 0. The direction of the correction does not change.
    const double share = std::clamp((correction.x * pictured.x + correction.y * pictured.y) / norm, 0.0, 1.0);
    return {correction.x * share, correction.y * share};
}

Status Stabilize(const UhdFeatureGeometry& geometry, const cv::Mat& image, const cv::Mat& occlusion,
                 std::span<const TemporalFeatureObservation> observations, int mode, bool suppressed,
                 TemporalFeatureGeometryResult& result, const CancelCallback& cancel,
                 const FeatureMotionSmoothing& smoothing, const cv::Mat& editMotion) {
    if (CancelRequested(cancel)) return Cancelled();
    if (mode < 0 || mode > 2 || !Strength(smoothing.mouth) || !Strength(smoothing.eyes)) return Invalid();
    if (image.rows != kGrid || image.cols != kGrid || image.type() != CV_32FC3) return Invalid();
    if (occlusion.rows != kOcclusionGrid || occlusion.cols != kOcclusionGrid || occlusion.type() != CV_32FC1) {
        return Invalid();
    }
    if (!Finite(image) || !Finite(occlusion)) return Invalid();
    // An empty matrix means that no edit motion was given and is accepted; any other must be
    // complete and finite.
    if (!editMotion.empty() && !UsableMotion(editMotion)) return Invalid();

    const std::span<const Point2d> edited = geometry.edited;
    const std::span<const Point2d> neutral = geometry.neutral;
    TemporalFeatureGeometryResult working;
    // Deep copies: the warp later reads the input image while writing this one, and pixels it does
    // not move must already hold their final value.
    working.image = image.clone();
    working.occlusion = occlusion.clone();
    working.landmarks.assign(edited.begin(), edited.end());

    const bool anySmoothing = smoothing.mouth > 0.0 || smoothing.eyes > 0.0;
    // Tested after validation, so a bad image or strength is refused even when the call would only
    // copy.
    if ((mode == 0 && !anySmoothing) || suppressed || observations.empty()) {
        return Finish(working, result, cancel);
    }

    std::vector<const TemporalFeatureObservation*> ordered;
    std::map<int32_t, int> offsetCount;
    for (const TemporalFeatureObservation& observation : observations) {
        ordered.push_back(&observation);
        // Unusable observations are counted too, so a usable frame that shares its offset with an
        // unusable one also stays out.
        ++offsetCount[observation.offset];
    }
    // Puts the candidate lists in offset order whatever order the caller supplied.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->offset < b->offset; });

    // The current frame's edited landmarks as its decode's pixels place them.
    const std::vector<Point2d> pictured =
        editMotion.empty() ? std::vector<Point2d>() : PicturedLandmarks(editMotion, neutral, edited);

    std::vector<RegionWarp> regions;
    for (int k = 0; k <= temporal_feature::kMouthFeature; ++k) {
        if (CancelRequested(cancel)) return Cancelled();
        const double strength = k == temporal_feature::kMouthFeature ? smoothing.mouth : smoothing.eyes;
        // Nothing was asked for this feature, so it is passed over without counting as a
        // rejection. This happens when only the eyes or only the mouth are smoothed in mode 0.
        if (mode == 0 && strength == 0.0) continue;

        const Feature cur0 = Read(geometry.source, k);
        const Feature cur1 = Read(neutral, k);
        const Feature cur2 = Read(edited, k);
        // The source, neutral and edited shapes are each compared with the neighbours below, so
        // all three must be measurable.
        if (!cur0.measured || !cur1.measured || !cur2.measured) {
            ++working.rejectedRegions;
            continue;
        }

        const int pupil = 197 + k;
        // The pupil joins the outline only when the eye is open by more than 2 in both the neutral
        // and the edited shape, and when both hold the landmark.
        const bool withPupil = k != temporal_feature::kMouthFeature && cur2.opening > 2.0 && cur1.opening > 2.0 &&
                               Carries(edited, pupil) && Carries(neutral, pupil);
        const std::vector<int> indices = FeatureIndices(k, withPupil);
        const bool edit = std::any_of(indices.begin(), indices.end(), [&](int n) {
            const Point2d& e = edited[static_cast<size_t>(n)];
            const Point2d& u = neutral[static_cast<size_t>(n)];
            // Negated so that a NaN distance counts as an edit. A feature with no edit at any
            // index has nothing to stabilise and changes no counter.
            return !(Length(e.x - u.x, e.y - u.y) <= 1e-8);
        });
        if (!edit) continue;

        // Neighbours whose feature looks alike and was edited alike.
        const int reach = strength > 0.0 ? kMotionReach : mode;
        std::vector<Candidate> consistency;
        std::vector<Candidate> motion;
        for (const TemporalFeatureObservation* observation : ordered) {
            const int32_t offset = observation->offset;
            if (!observation->usable || offset == 0 || std::abs(offset) > reach) continue;
            // Two frames claiming one offset cannot both be right: both stay out.
            if (offsetCount[offset] > 1) continue;
            const Feature nb0 = Read(observation->geometry.source, k);
            const Feature nb1 = Read(observation->geometry.neutral, k);
            const Feature nb2 = Read(observation->geometry.edited, k);
            // A product rather than a mean, so that a mismatch in any one of the three shapes, or
            // a zero weight, removes the neighbour.
            double similarity = Membership(cur0, nb0, k) * Membership(cur1, nb1, k) * Membership(cur2, nb2, k) *
                                ClampedWeight(observation->weight);
            // Written as a negation to drop NaN as well, before the landmark-by-landmark
            // comparison is made.
            if (!(similarity > 0.0)) continue;
            similarity *= EditAgreement(geometry, *observation, indices, cur1, nb1);
            if (!(similarity > 0.0)) continue;
            // In mode 0 this never holds, since offset 0 was skipped above; the consistency list
            // then stays empty and smoothing works alone.
            if (std::abs(offset) <= mode) {
                const double weight = (std::abs(offset) == 1 ? 0.75 : 0.4) * similarity;
                consistency.push_back({offset, &observation->geometry, nb1, weight, similarity});
            }
            if (strength > 0.0) {
                // A Gaussian with a standard deviation of 2.5 frames: offset 1 weighs about 0.92,
                // offset 4 about 0.28.
                const double gaussian = std::exp(-0.5 * static_cast<double>(offset) * offset / 6.25);
                // The weight leaves out the similarity because ChainCandidates multiplies it in;
                // adding it here would count it twice.
                motion.push_back({offset, &observation->geometry, nb1, gaussian, similarity});
            }
        }
        std::vector<Candidate> chained = ChainCandidates(motion);

        const double pairedConsistency = PairCandidates(consistency);
        const double pairedMotion = PairCandidates(chained);
        // Either list is enough to go on. With 0 from both there is nothing to fit, and the
        // feature stays as edited.
        if (pairedConsistency == 0.0 && pairedMotion == 0.0) {
            ++working.rejectedRegions;
            continue;
        }
        ++working.acceptedRegions;

        const double gain = mode == 2 ? 0.85 : 0.6;
        CorrectionList v1(indices.size());
        CorrectionList v2(indices.size());
        for (size_t j = 0; j < indices.size(); ++j) {
            const int n = indices[j];
            if (pairedConsistency > 0.0) {
                const Candidate* first = consistency.data();
                const Candidate* last = first + consistency.size();
                v1[j] = BeyondNeighbourDisagreement(neutral, edited, cur1, n, first, last, gain,
                                                    FitCorrection(neutral, edited, cur1, n, first, last, gain));
                // The fit is repeated with the same neighbours, weights and gain, so the two
                // corrections differ only in where the current landmarks were read. Only the
                // consistency part is limited this way; the motion fit below is not.
                if (!pictured.empty()) {
                    v1[j] = ConfirmedByThePicture(v1[j], FitCorrection(neutral, pictured, cur1, n, first, last, gain));
                }
            }
            v2[j] = v1[j];
            if (pairedMotion > 0.0 && strength > 0.0) {
                const Point2d fitted =
                    FitCorrection(neutral, edited, cur1, n, chained.data(), chained.data() + chained.size(), 1.0);
                // Strength blends from the consistency correction to the motion fit. With v1 at
                // 0.4, the fit at 1.0 and strength 0.5 the result is 0.7; at strength 1 the fit
                // replaces v1 entirely.
                v2[j] = {v1[j].x + (fitted.x - v1[j].x) * strength, v1[j].y + (fitted.y - v1[j].y) * strength};
            }
        }

        // The full corrections when they keep the feature plausible, else the largest passing part
        // of the way from the consistency corrections to them, else a fraction of the consistency
        // corrections alone.
        const auto acceptable = [&](const CorrectionList& corrections) {
            // The landmarks passed in already hold the corrections of features handled earlier in
            // the loop, so the order of features can affect what is accepted.
            return CorrectionAcceptable(working.landmarks, indices, edited, cur2, k, corrections);
        };
        // Smoothing comes before the test, so what is judged is exactly what will be applied.
        const CorrectionList v2s = SmoothCorrections(k, v2);
        CorrectionList chosen;
        if (acceptable(v2s)) {
            chosen = v2s;
        } else {
            // Counts refusals, not features: one feature can add two here and still end up
            // changed.
            ++working.rejectedRegions;
            const CorrectionList v1s = SmoothCorrections(k, v1);
            if (strength > 0.0 && acceptable(v1s)) {
                // The search runs from v1s, known to pass, at 0 to v2s, known to fail, at 1.
                const double t =
                    LargestFraction([&](double u) { return acceptable(BlendCorrections(v1s, v2s, u)); }, kHalvings);
                chosen = BlendCorrections(v1s, v2s, t);
            } else {
                // With strength 0 both lists are equal and v1s has in effect been refused already,
                // so only scaling it down is left.
                if (strength > 0.0) ++working.rejectedRegions;
                const double t =
                    LargestFraction([&](double u) { return acceptable(ScaleCorrections(v1s, u)); }, kHalvings);
                chosen = ScaleCorrections(v1s, t);
            }
        }

        double largest = 0.0;
        for (const Point2d& c : chosen) largest = std::max(largest, Length(c.x, c.y));
        // Below a ten-thousandth of a pixel no warp is built. The feature still counts as
        // accepted, but not as changed.
        if (!(largest >= 1e-4)) continue;

        regions.push_back(temporal_feature::BuildRegionWarp(k, indices, edited, chosen, cur2));
        for (size_t j = 0; j < indices.size(); ++j) {
            const size_t n = static_cast<size_t>(indices[j]);
            // Provisional targets: later features are tested against them, and the warp check uses
            // them as starting points before the measured positions replace them.
            working.landmarks[n] = {edited[n].x + chosen[j].x, edited[n].y + chosen[j].y};
        }
        ++working.changedRegions;
    }

    if (regions.empty()) return Finish(working, result, cancel);

    cv::Mat field;
    cv::Mat fieldDouble;
    if (!temporal_feature::BuildFeatureWarpField(regions, field, fieldDouble, cancel)) return Cancelled();

    // Tells a cancelled check from a refused one, as both make warpAcceptable return false.
    bool stop = false;
    cv::Mat scaled;
    std::vector<Point2d> moved;
    const auto warpAcceptable = [&](double t) {
        return temporal_feature::FeatureWarpAcceptable(t, field, working.landmarks, edited, regions, cancel, stop,
                                                       scaled, moved);
    };
    const double fraction = LargestFraction(warpAcceptable, kHalvings, &stop);
    if (stop) return Cancelled();
    // Run again on purpose: `scaled` and `moved` hold whatever fraction the search tried last,
    // which may be a refused one. This call refills them for the chosen fraction.
    if (fraction > 0.0 && warpAcceptable(fraction)) {
        working.appliedFraction = fraction;
        working.displacement = scaled;
        working.landmarks = std::move(moved);
        temporal_feature::FeatureWarpChange change;
        // Samples come from the untouched inputs, never from the working copies, or pixels already
        // moved would be sampled a second time.
        if (!temporal_feature::ApplyFeatureWarp(fraction, scaled, fieldDouble, image, occlusion, working.image,
                                                working.occlusion, cancel, change)) {
            return Cancelled();
        }
        working.changedPixels = change.changedPixels;
        working.maxGeneratorPx = change.maxDisplacement;
        result = std::move(working);
        return Status::Success();
    }
    // The repeated check above can be cancelled as well, and that must not be taken for a warp
    // that failed.
    if (stop) return Cancelled();

    // No fraction of the warp passes. With motion smoothing asked for, the Temporal Consistency mode
    // alone may still apply; without it the frame stays as edited.
    if (anySmoothing) {
        // Recurses once at most, since the default smoothing is zero and this branch is then
        // closed. The counters gathered so far are dropped for those of the new run, and mode 0
        // ends in a plain copy.
        return StabilizeTemporalFeatureGeometry(geometry, image, occlusion, observations, mode, suppressed, result,
                                                cancel, FeatureMotionSmoothing{}, editMotion);
    }
    working.image = image.clone();
    working.occlusion = occlusion.clone();
    // The landmarks hold targets that no pixel followed, so they go back to the edited positions
    // to stay in step with the image.
    working.landmarks.assign(edited.begin(), edited.end());
    working.displacement.release();
    // Each region that had been counted as changed becomes a refusal: two changed regions add two
    // here and leave none changed.
    working.rejectedRegions += working.changedRegions;
    working.changedRegions = 0;
    working.changedPixels = 0;
    working.maxGeneratorPx = 0.0;
    return Finish(working, result, cancel);
}

}  // namespace

int TemporalFeatureGeometryRadius(int mode, const FeatureMotionSmoothing& smoothing, bool suppressed) {
    // The unsigned cast folds negative modes into the test for values above 2. Settings that the
    // stabiliser would refuse need no neighbours.
    if (suppressed || static_cast<unsigned>(mode) > 2u || !Strength(smoothing.mouth) || !Strength(smoothing.eyes)) {
        return 0;
    }
    if (smoothing.mouth > 0.0 || smoothing.eyes > 0.0) return kMotionReach;
    return mode;
}

Status StabilizeTemporalFeatureGeometry(const UhdFeatureGeometry& geometry, const cv::Mat& image,
                                        const cv::Mat& occlusion,
                                        std::span<const TemporalFeatureObservation> observations, int mode,
                                        bool suppressed, TemporalFeatureGeometryResult& result,
                                        const CancelCallback& cancel, const FeatureMotionSmoothing& smoothing,
                                        const cv::Mat& editMotion) {
    // Empties `result` before the inputs are read, so no image, matrix or landmark span passed in
    // may belong to it.
    result = TemporalFeatureGeometryResult{};
    try {
        const Status status = Stabilize(geometry, image, occlusion, observations, mode, suppressed, result, cancel,
                                        smoothing, editMotion);
        // Covers cancellation and invalid input alike: callers find either a full result or a
        // default one.
        if (!status.ok()) result = TemporalFeatureGeometryResult{};
        return status;
    } catch (const cv::Exception& error) {
        result = TemporalFeatureGeometryResult{};
        return Status::Error(StatusCode::Internal, error.what());
    } catch (const std::bad_alloc&) {
        result = TemporalFeatureGeometryResult{};
        return Status::Error(StatusCode::Internal, "Feature geometry allocation failed");
    }
}

}  // namespace velmora
