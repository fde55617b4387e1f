// Tracked frame geometry: the solved segments around a time, the selected track of face N, a
// smoothed crop window around the time with the refined landmarks riding on it, extrapolation
// across dropouts, the edit-strength fade and the cross-fade at chain restarts.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "image/CropTransform.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace tracking_internal {
namespace {

constexpr uint64_t kIdentityBasis = 0xe6bd86443df8ce07ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// A 64-bit FNV-1a style hash with its own starting value. Changing the start, the prime or the
// order of the calls changes every identity.
class Fnv {
public:
    // Takes the eight bytes from lowest to highest by shifting, so the result does not depend on
    // the machine's byte order.
    void Bytes(uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash_ = (hash_ ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
        }
    }
    // Hashes the bit pattern, so 0.0 and -0.0 give different values although they compare equal.
    void Double(double value) { Bytes(std::bit_cast<uint64_t>(value)); }
    uint64_t Value() const { return hash_; }

private:
    uint64_t hash_ = kIdentityBasis;
};

// Clamped, so inputs outside 0 to 1 give exactly 0 or 1. An input of 0.25 gives 0.15625.
double Smoothstep(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3.0 - 2.0 * x);
}

// True when frame m has both a measurement and landmarks. Measurements and landmarks share the
// index m - firstFrame, and InCropOf relies on this test having passed before it dereferences the
// slot.
bool Usable(const TrackWindow& window, int64_t m) {
    const SmoothedCropTrack& t = window.track;
    if (!t.valid) return false;
    const int64_t i = m - t.firstFrame;
    if (i < 0 || i >= static_cast<int64_t>(t.measurements.size())) return false;
    return t.measurements[static_cast<size_t>(i)].measured && static_cast<size_t>(i) < window.landmarks.size() &&
           window.landmarks[static_cast<size_t>(i)] != nullptr;
}

// Frame m's landmarks expressed in m's own crop.
std::vector<Point2d> InCropOf(const TrackWindow& window, int64_t m, TemporalConsistencyMode mode) {
    // The crop comes from the smoothed track and not from the landmarks themselves, so what
    // remains in crop coordinates is the face's shape plus its offset from the smoothed path.
    const CropTransform crop = CropAtFrame(window.track, m, mode);
    const TrackLandmarks& slot = *window.landmarks[static_cast<size_t>(m - window.track.firstFrame)];
    std::vector<Point2d> points;
    points.reserve(slot.points.size());
    for (const Point2d& p : slot.points) points.push_back(TransformPoint(crop.imageToCrop, p));
    return points;
}

}  // namespace

// Builds a smoothed crop track from the refined landmarks near a time. The range starts as radius
// frames on each side, grows to the nearest observed frames, is cut to the track and finally
// trimmed to the measured frames. Success with an invalid window.track means there was nothing to
// smooth, so callers must test it. An error is returned only when fetch fails.
Status SmoothAround(const SegmentSolution& solution, int32_t j, double time, int32_t radius, const LandmarkFetch& fetch,
                    TrackWindow& window) {
    window = TrackWindow{};
    if (!ValidTrack(solution, j)) return Status::Success();
    const int64_t a = static_cast<int64_t>(std::floor(time));
    // The frames a and b bracket the time and are equal when it is whole.
    const int64_t b = time > static_cast<double>(a) ? a + 1 : a;
    const int64_t s = TrackFirstFrame(solution, j);
    const int64_t e = TrackLastFrame(solution, j);
    // Reach at least the nearest observed frame on each side of the time.
    int64_t lo = a - radius;
    // With time 50, radius 4 and the last observation at frame 43, lo becomes 43 instead of 46. An
    // observation inside the radius leaves lo unchanged.
    for (int64_t i = std::min(e, a); i >= s; --i) {
        if (ObservedAt(solution, j, i)) {
            lo = std::min(lo, i);
            break;
        }
    }
    int64_t hi = b + radius;
    for (int64_t i = std::max(b, s); i <= e; ++i) {
        if (ObservedAt(solution, j, i)) {
            hi = std::max(hi, i);
            break;
        }
    }
    // The radius may reach past the track, where no observations exist.
    lo = std::max(lo, s);
    hi = std::min(hi, e);
    if (hi < lo) return Status::Success();

    const size_t count = static_cast<size_t>(hi - lo + 1);
    std::vector<CropMeasurement> measurements(count);
    std::vector<std::shared_ptr<const TrackLandmarks>> slots(count);
    for (int64_t m = lo; m <= hi; ++m) {
        const size_t i = static_cast<size_t>(m - lo);
        if (!ObservedAt(solution, j, m)) continue;
        Status fetched = fetch(m, j, slots[i]);
        if (!fetched.ok()) return fetched;
        // A fetch can succeed without landmarks. The frame then stays unmeasured, and the
        // smoothing has to bridge it.
        if (!slots[i] || slots[i]->points.empty()) continue;
        CropTransform crop;
        // The crop is computed from the refined landmarks here, whereas SolveSegment uses the
        // detection box. A crop that cannot be computed also leaves the frame unmeasured.
        if (!ComputeWorkingCropTransform(slots[i]->points, crop).ok()) continue;
        const TrackCandidate* candidate = CandidateAt(solution, j, m);
        const TrackObservation* observation = ObservationAt(solution, j, m);
        measurements[i].measured = true;
        measurements[i].crop = crop;
        measurements[i].confidence = GeometryConfidence(candidate != nullptr ? candidate->detection.score : 0.0,
                                                        observation->shapeResidual, observation->cost);
    }
    // Finds the first and last measured frames, p and q. If p is still count after the loop, no
    // frame was measured.
    size_t p = count, q = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!measurements[i].measured) continue;
        p = std::min(p, i);
        q = i;
    }
    if (p == count) return Status::Success();
    // Trimmed so that the smoothed track begins and ends on a measurement. It can therefore be
    // shorter than lo to hi, and callers must check that it still covers their time.
    const std::span<const CropMeasurement> measured(measurements.data() + p, q - p + 1);
    window.track = SmoothCropTrack(lo + static_cast<int64_t>(p), measured,
                                   CropTrackParameters{0.003, 0.004, 0.004, 1.1, 1.8, 0.1, 0.05});
    // Cut to the same p to q as the measurements, which keeps one index valid for both lists.
    window.landmarks.assign(slots.begin() + static_cast<std::ptrdiff_t>(p),
                            slots.begin() + static_cast<std::ptrdiff_t>(q + 1));
    return Status::Success();
}

// Searches the given tracks for the observed frame closest to the time, within the shot that
// contains the time's whole frame. Bounding the search by the shot keeps a face from being carried
// across a cut.
NearestObservation Nearest(const SegmentSolution& solution, const std::vector<int32_t>& tracks, double time) {
    NearestObservation best;
    const int64_t around = static_cast<int64_t>(std::floor(time));
    const int64_t g = solution.ShotStart(around);
    const int64_t h = solution.ShotEnd(around);
    for (int32_t j : tracks) {
        if (!ValidTrack(solution, j)) continue;
        const int64_t from = std::max(g, TrackFirstFrame(solution, j));
        const int64_t to = std::min(h, TrackLastFrame(solution, j));
        for (int64_t l = from; l <= to; ++l) {
            if (!ObservedAt(solution, j, l)) continue;
            const double o = std::fabs(static_cast<double>(l) - time);
            // At equal distance the earlier frame wins: for time 10 with observations at 8 and 12
            // the result is 8. On the same frame the track listed first is kept.
            if (o < best.distance || (o == best.distance && l < best.frame)) best = NearestObservation{j, l, o};
        }
    }
    return best;
}

// Blends the landmarks of the nearest usable frames in crop coordinates, then places them with the
// crop of the requested time. Position, size and rotation therefore follow the smoothed crop, and
// only the shape within it is interpolated. An empty result means no usable frame or mismatched
// point counts, and Geometry then drops the crop too.
std::vector<Point2d> InterpolatedLandmarks(const TrackWindow& window, double time, TemporalConsistencyMode mode,
                                           const CropTransform& crop) {
    if (!window.track.valid || window.track.measurements.empty()) return {};
    const int64_t first = window.track.firstFrame;
    const int64_t last = first + static_cast<int64_t>(window.track.measurements.size()) - 1;
    std::optional<int64_t> prev, next;
    // Starting at floor here and at ceil below makes both searches begin on the same frame when
    // the time is whole.
    for (int64_t m = std::min(static_cast<int64_t>(std::floor(time)), last); m >= first; --m) {
        if (Usable(window, m)) {
            prev = m;
            break;
        }
    }
    for (int64_t m = std::max(static_cast<int64_t>(std::ceil(time)), first); m <= last; ++m) {
        if (Usable(window, m)) {
            next = m;
            break;
        }
    }
    std::vector<Point2d> a, b;
    double u = 0.0;
    if (next) {
        // With a usable frame on one side only, its points are held and u stays 0.
        const int64_t from = prev ? *prev : *next;
        a = InCropOf(window, from, mode);
        if (from == *next) {
            b = a;
        } else {
            b = InCropOf(window, *next, mode);
            // With frames 10 and 14 usable and time 11, u is 0.25. The branch above has ruled out
            // equal frames, so the divisor is positive.
            u = (time - static_cast<double>(from)) / static_cast<double>(*next - from);
        }
    } else if (prev) {
        a = InCropOf(window, *prev, mode);
        b = a;
    } else {
        return {};
    }
    // Points are paired by index, so lists of different length cannot be blended.
    if (a.size() != b.size()) return {};
    std::vector<Point2d> points(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        points[i] = TransformPoint(crop.cropToImage, {a[i].x + (b[i].x - a[i].x) * u, a[i].y + (b[i].y - a[i].y) * u});
    }
    return points;
}

// Hashes the mode, the flags, the strength, the crop, the landmarks and the edge fill plan's
// identity. The track id, anchor and detection score are left out, so geometry that differs only
// in those has the same identity.
uint64_t GeometryIdentity(const FrameGeometry& g, TemporalConsistencyMode mode) {
    Fnv fnv;
    fnv.Bytes(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mode))));
    // One bit per flag: a measured frame with chain and crop set, away from a switched restart,
    // gives 1 + 2 + 4 = 7.
    const uint64_t flags =
        (g.chain ? 1u : 0u) | (g.cropValid ? 2u : 0u) | (g.measured ? 4u : 0u) | (g.restart_switched ? 8u : 0u);
    fnv.Bytes(flags);
    fnv.Double(g.strength);
    for (double v : g.crop.imageToCrop) fnv.Double(v);
    for (const Point2d& p : g.landmarks) {
        fnv.Double(p.x);
        fnv.Double(p.y);
    }
    if (g.edgeFillPlan) fnv.Bytes(g.edgeFillPlan->identity);
    const uint64_t value = fnv.Value();
    // A computed identity is never 0, which leaves 0 distinguishable from it.
    return value == 0 ? 1 : value;
}

}  // namespace tracking_internal

using namespace tracking_internal;

// Solves the segments the time depends on, picks the face's track, builds the crop and landmarks,
// and fades the strength near chain restarts. The work happens in a local g, and result is
// assigned only at the end. Success with a default result therefore means that something needed
// was not available, while errors come from an invalid layout, solving or fetching.
Status FaceTrackAnalysisCache::Geometry(double time, const SegmentLayout& layout, size_t faceOrdinal,
                                        TemporalConsistencyMode mode, TrackFrameSource& source, FrameGeometry& result,
                                        bool analysisAllowed, const FrameRecordKey* frameKey, bool edgeFilled) {
    result = FrameGeometry{};
    if (!(layout.overlap >= 0 && layout.segmentLength >= 1 && layout.chainLength >= 1 && layout.last >= layout.first)) {
        return Status::Error(StatusCode::InvalidArgument, "Tracking needs a clip range.");
    }
    const int64_t L = layout.segmentLength;
    const int64_t O = layout.overlap;
    const int64_t C = layout.chainLength;
    const double first = static_cast<double>(layout.first);
    // Non-finite times use the first frame and others are clamped, so f and c both lie inside the
    // clip.
    const double t = std::isfinite(time) ? std::clamp(time, first, static_cast<double>(layout.last)) : first;
    const int64_t f = std::clamp(static_cast<int64_t>(std::floor(t)), layout.first, layout.last);
    const double frac = t - static_cast<double>(f);
    const int64_t c = frac != 0.0 ? f + 1 : f;
    // True only if the requested time was already a whole frame inside the clip. The caller's
    // frameKey describes that very frame, so it is handed to Solve only then.
    const bool exact = time == t && t == std::floor(t);

    // The segments the time depends on, and the chain restart near it (R < 0: none).
    const int64_t W = (f - layout.first) / L;
    // The segment's position within its chain. Solving begins at position 0, because the selection
    // is built from the chain's solved segments.
    const int64_t p = W % C;
    int64_t lowest = W - p;
    int64_t highest = W;
    int64_t R = -1;
    const int64_t nextStart = layout.first + (W + 1) * L;
    // Within the overlap before a restart, the next chain's first segment is solved too. With
    // first 0, length 120, overlap 12 and chains of 6, frame 710 lies in segment 5, the next start
    // is 720 and 710 >= 708, so R is 6.
    if ((W + 1) % C == 0 && nextStart <= layout.last && f >= nextStart - O) {
        highest = W + 1;
        R = W + 1;
    }
    // Within the overlap after a restart, the whole previous chain is added. Frame 725 lies in
    // segment 6 and is below 732, so lowest becomes 0 and R is 6. These bounds must agree with
    // TrackingFrameRange, which tells callers which frames to supply.
    if (W > 0 && p == 0 && f < layout.first + W * L + O) {
        lowest = (W - 1) - ((W - 1) % C);
        R = W;
    }

    SolvedSegments solved;
    for (int64_t s = lowest; s <= highest; ++s) {
        std::shared_ptr<const SegmentSolution> solution;
        Status status =
            impl_->Solve(s, layout, source, analysisAllowed, (s == W && exact) ? frameKey : nullptr, f, solution);
        if (!status.ok()) return status;
        // Solve can succeed without a solution, and the time then has no geometry yet.
        if (!solution) return Status::Success();
        solved.emplace(s, std::move(solution));
    }
    const std::shared_ptr<const SegmentSelection> selection =
        impl_->Selection(W, layout, faceOrdinal, SelectionMode::Restart, solved);
    if (!selection || f < selection->first || f > selection->last) return Status::Success();
    const SegmentSolution& solution = *solved.at(W);
    // The selection's lists start at selection->first, so they all share this index.
    const size_t u = static_cast<size_t>(f - selection->first);

    FrameGeometry g;
    g.tracked = true;
    g.chain = selection->chain[u] != 0;
    g.anchor = selection->anchor[u];
    g.eligible = selection->eligible[u];
    // k is an index into solution.tracks, while g.track reports that track's id, or -1 without a
    // valid track.
    const int32_t k = selection->track[u];
    g.track = ValidTrack(solution, k) ? solution.tracks[static_cast<size_t>(k)].id : -1;

    bool missingLandmarks = false;
    // Gives SmoothAround the landmarks of track j at frame m. With analysis allowed they may be
    // worked out from the source, otherwise only stored ones are used.
    const LandmarkFetch fetch = [&](int64_t m, int32_t j, std::shared_ptr<const TrackLandmarks>& slot) -> Status {
        slot.reset();
        const TrackObservation* observation = ObservationAt(solution, j, m);
        const FrameAnalysisRecord* record = solution.Record(m);
        const FrameRecordKey* key = solution.Key(m);
        if (observation == nullptr || observation->detection < 0 || record == nullptr || key == nullptr ||
            static_cast<size_t>(observation->detection) >= record->candidates.size()) {
            return Status::Success();
        }
        const size_t index = static_cast<size_t>(observation->detection);
        if (analysisAllowed) {
            return impl_->Landmarks(m, *key, index, record->candidates[index].detection, edgeFilled, source, slot);
        }
        slot = impl_->StoredLandmarks(*key, index, edgeFilled);
        // Noted rather than returned as an error. The check further down then discards the
        // geometry built with the gap.
        if (!slot) missingLandmarks = true;
        return Status::Success();
    };

    if (g.chain) {
        // The tracks the selection follows in this frame's shot, in order of first appearance.
        std::vector<int32_t> shotTracks;
        // Limited to the shot, because a track followed before or after a cut says nothing about
        // the face in this frame.
        const int64_t shotFirst = std::max(solution.ShotStart(f), selection->first);
        const int64_t shotLast = std::min(solution.ShotEnd(f), selection->last);
        for (int64_t m = shotFirst; m <= shotLast; ++m) {
            const int32_t j = selection->track[static_cast<size_t>(m - selection->first)];
            if (j >= 0 && std::find(shotTracks.begin(), shotTracks.end(), j) == shotTracks.end())
                shotTracks.push_back(j);
        }
        if (k >= 0 && std::find(shotTracks.begin(), shotTracks.end(), k) == shotTracks.end()) shotTracks.push_back(k);

        const TrackStrengthParameters& fade = impl_->selectionParameters.strength;
        // The strength depends on the distance to the closest observation: an observed frame has
        // distance 0 and full strength, and a dropout fades as it gets longer.
        const double here =
            TrackEditStrength(std::fabs(Nearest(solution, shotTracks, static_cast<double>(f)).distance), fade);
        if (frac == 0.0) {
            g.strength = here;
        } else {
            const double after =
                TrackEditStrength(std::fabs(Nearest(solution, shotTracks, static_cast<double>(f + 1)).distance), fade);
            // Both neighbours are evaluated at whole frames and mixed linearly. With frac 0.25 and
            // strengths 1.0 and 0.5 the result is 0.875.
            g.strength = (1.0 - frac) * here + frac * after;
        }
        const int32_t radius = mode == TemporalConsistencyMode::Strong ? impl_->selectionParameters.strongWindowRadius
                                                                       : impl_->selectionParameters.windowRadius;

        TrackWindow window;
        // The track must span both bracketing frames, otherwise the time would fall outside its
        // range.
        if (ValidTrack(solution, k) && TrackFirstFrame(solution, k) <= f && TrackLastFrame(solution, k) >= c) {
            Status status = SmoothAround(solution, k, t, radius, fetch, window);
            if (!status.ok()) return status;
        }
        const int64_t windowLast = window.track.firstFrame + static_cast<int64_t>(window.track.measurements.size()) - 1;
        // Checked again after smoothing, because SmoothAround trims the window to measured frames.
        // An invalid or shorter window leads to the carried geometry below.
        if (window.track.valid && window.track.firstFrame <= f && windowLast >= c) {
            g.cropValid = true;
            g.crop = CropAtTime(window.track, t, mode);
            const size_t i = static_cast<size_t>(f - window.track.firstFrame);
            // On a measured whole frame the refined landmarks are used as they are, and only this
            // case passes on their edge fill plan. In every other case the points are
            // interpolated.
            if (frac == 0.0 && window.track.measurements[i].measured && window.landmarks[i]) {
                g.measured = true;
                g.landmarks = window.landmarks[i]->points;
                g.edgeFillPlan = window.landmarks[i]->plan;
                if (const TrackCandidate* candidate = CandidateAt(solution, k, f)) {
                    g.detectionScore = candidate->detection.score;
                }
            } else {
                g.landmarks = InterpolatedLandmarks(window, t, mode, g.crop);
            }
        } else {
            // No window covers the time: carry the nearest observed frame's crop and landmarks.
            const NearestObservation near = Nearest(solution, shotTracks, t);
            if (near.track >= 0) {
                TrackWindow second;
                // Smooths around the observed frame itself and not the requested time, so that
                // frame's crop state can serve as the start of the extrapolation.
                Status status =
                    SmoothAround(solution, near.track, static_cast<double>(near.frame), radius, fetch, second);
                if (!status.ok()) return status;
                const int64_t at = near.frame - second.track.firstFrame;
                // The observation may have lost its landmarks or crop during smoothing. In that
                // case no crop is set, and the strength ends at 0.
                if (second.track.valid && at >= 0 && at < static_cast<int64_t>(second.track.measurements.size()) &&
                    Usable(second, near.frame)) {
                    const CropState state = CropStateAtFrame(second.track, near.frame, mode);
                    // The offset is signed, so a time before the observation extrapolates
                    // backwards.
                    const CropState carried = ExtrapolateCropState(state, t - static_cast<double>(near.frame),
                                                                   impl_->selectionParameters.extrapolationDecay);
                    g.cropValid = true;
                    g.crop = QuantizeTemporalCropGeometry(
                        CropFromState(carried, second.track.referenceExtent, kWorkingCropSize));
                    // The landmarks go into the crop of the observed frame and come out through
                    // the carried crop, so they keep their place in the crop while it moves.
                    // g.crop has to be final, including its quantization, before this loop.
                    const CropTransform measuredCrop = CropAtFrame(second.track, near.frame, mode);
                    const TrackLandmarks& slot = *second.landmarks[static_cast<size_t>(at)];
                    g.landmarks.reserve(slot.points.size());
                    for (const Point2d& point : slot.points) {
                        g.landmarks.push_back(
                            TransformPoint(g.crop.cropToImage, TransformPoint(measuredCrop.imageToCrop, point)));
                    }
                    // When the selection has no track at this frame, the id of the carried track
                    // is reported.
                    if (g.track == -1) g.track = solution.tracks[static_cast<size_t>(near.track)].id;
                }
            }
        }
    }
    // Crop and landmarks are only useful together, so losing either one turns off the crop and the
    // edit.
    if (!g.cropValid || g.landmarks.empty()) {
        g.cropValid = false;
        g.strength = 0.0;
    }
    // Smoothing with some landmarks absent would give a different crop than the complete set, so
    // nothing is returned. This must come before result is assigned.
    if (missingLandmarks) return Status::Success();

    // Near a restart, the chain's first segment is selected twice: once starting afresh and once
    // continuing from the previous chain. If both follow the same track there is no jump to hide.
    if (R > 0) {
        const std::shared_ptr<const SegmentSelection> fresh =
            impl_->Selection(R, layout, faceOrdinal, SelectionMode::Restart, solved);
        const std::shared_ptr<const SegmentSelection> continued =
            impl_->Selection(R, layout, faceOrdinal, SelectionMode::Continue, solved);
        if (fresh && continued) {
            const int64_t b = layout.first + R * L;
            // Looks at the overlap frames from the restart onwards, for example 720 to 731, and no
            // further than the fresh selection reaches.
            const int64_t stop = std::min(fresh->last + 1, b + O);
            for (int64_t m = b; m < stop; ++m) {
                const size_t i = static_cast<size_t>(m - fresh->first);
                const int32_t a = fresh->track[i];
                const int32_t bTrack = continued->track[i];
                // A frame where neither selection follows a track decides nothing, so the search
                // goes on. The first frame where at least one does settles the question.
                if (a < 0 && bTrack < 0) continue;
                if (a != bTrack) {
                    g.restart_switched = true;
                    double w = 1.0;
                    if (O > 0) {
                        const double boundary = static_cast<double>(b);
                        const double overlap = static_cast<double>(O);
                        // The weight falls to 0 at the restart and rises again after it. With the
                        // restart at 720 and an overlap of 12, time 714 gives 0.5, 720 gives 0 and
                        // 726 gives 0.5, so the change of track happens while the edit has no
                        // strength.
                        w = t < boundary ? 1.0 - Smoothstep((t - (boundary - overlap)) / overlap)
                                         : Smoothstep((t - boundary) / overlap);
                    }
                    g.strength *= w;
                }
                break;
            }
        }
    }
    // Computed last, because the restart fade above still changes the strength and a flag that go
    // into the hash.
    g.identity = GeometryIdentity(g, mode);
    result = std::move(g);
    return Status::Success();
}

}  // namespace velmora
