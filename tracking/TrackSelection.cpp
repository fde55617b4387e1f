// Which track of a segment is face N at each frame: resolved once per shot by the face ranking at
// the first frame with enough faces, followed through the shot, handed to a successor track of the
// same person, carried across the segments of a chain and chosen afresh at each chain restart.

#include <algorithm>
#include <cmath>

#include "tracking/FaceSelection.h"
#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace tracking_internal {
namespace {

// Selection tests this with a strict comparison before it inserts, so the map can reach 513
// entries; the next insert then empties it first.
constexpr size_t kMaximumStoredSelections = 512;
constexpr size_t kColourSamples = 10;
// Smallest lead in colour distance that the best successor needs over the runner-up. Distances of
// 0.20 and 0.30 decide for the first track, 0.20 and 0.26 leave the choice open.
constexpr double kColourDecisionMargin = 0.08;

// The first frame of the window does not count as a shot start, since the window holds no earlier
// frame to compare it with. Frames past the end of shotStarts also answer false.
bool IsShotStart(const SegmentSolution& s, int64_t f) {
    if (f <= s.windowStart) return false;
    const int64_t i = f - s.windowStart;
    return i < static_cast<int64_t>(s.shotStarts.size()) && s.shotStarts[static_cast<size_t>(i)] != 0;
}

double Area(const FaceDetection& d) { return d.width * d.height; }

// The successor track whose first frame is v, or -1 when none (or no unambiguous one) qualifies.
int32_t FindSuccessor(const SegmentSolution& solution, const SelectionState& state, int64_t v,
                      const TrackSelectionParameters& p) {
    // The allowed distance widens with each frame since the reference and stops at 1.0, in units
    // of the reference box diagonal. With a resumeDistance of 0.3 and a growth of 0.02, a gap of
    // 10 frames allows 0.5.
    const double gate =
        std::min(1.0, p.resumeDistance + p.resumeDistanceGrowth * static_cast<double>(v - state.referenceFrame));
    const Point2d refCentre = BoxCentre(state.reference);
    const double refDiagonal = std::max(std::hypot(state.reference.width, state.reference.height), 1e-9);
    // At least one observation is required even when minimumRun is zero or negative, so the
    // observation loop below has something to test.
    const size_t run = static_cast<size_t>(std::max<int32_t>(p.minimumRun, 1));
    std::vector<int32_t> qualifying;
    for (size_t t = 0; t < solution.tracks.size(); ++t) {
        const int32_t j = static_cast<int32_t>(t);
        const FaceTrack& track = solution.tracks[t];
        // Only tracks that begin exactly at v are considered. SelectSegment repeats the call at
        // each frame while the face is lost, so later starts get their turn, but a track that
        // began before the loss does not qualify.
        if (TrackFirstFrame(solution, j) != v) continue;
        if (track.observations.size() < static_cast<size_t>(std::max<int32_t>(p.minimumRun, 0))) continue;
        if (track.observations.size() < run) continue;
        bool observedRun = true;
        // A negative detection index marks an observation without a detection behind it. The first
        // run entries must all be detected, so a track that opens with gaps is not picked up.
        for (size_t k = 0; k < run; ++k) observedRun = observedRun && track.observations[k].detection >= 0;
        if (!observedRun) continue;
        const TrackCandidate* first = CandidateAt(solution, j, v);
        if (first == nullptr) continue;
        const FaceDetection& d = first->detection;
        const Point2d centre = BoxCentre(d);
        const double distance = std::hypot(centre.x - refCentre.x, centre.y - refCentre.y) / refDiagonal;
        // Logarithm of the ratio of box sides, which treats growing and shrinking alike: four
        // times the area gives about 0.69, a quarter of it about -0.69. The floor on the reference
        // area avoids a division by zero.
        const double logScale = std::log(std::sqrt(Area(d) / std::max(Area(state.reference), 1e-9)));
        if (distance <= gate && std::fabs(logScale) <= p.maximumLogScale) qualifying.push_back(j);
    }
    if (qualifying.size() == 1) return qualifying.front();
    // Position and size settle the matter when a single track qualifies. With several, colour has
    // to decide, and without a valid reference colour the answer stays -1 and the face stays lost.
    if (qualifying.size() < 2 || !state.referenceColour.valid) return -1;
    double best = 2.0, second = 2.0;
    int32_t bestTrack = -1;
    for (int32_t j : qualifying) {
        // CandidateAt cannot be null here, because each entry of qualifying passed the same lookup
        // at v above.
        const double distance = FaceColourDistance(state.referenceColour, CandidateAt(solution, j, v)->colour);
        if (distance < best) {
            second = best;
            best = distance;
            bestTrack = j;
        } else if (distance < second) {
            second = distance;
        }
    }
    return second - best >= kColourDecisionMargin ? bestTrack : -1;
}

// The followed track of the previous segment re-identified in this one by detection votes over the
// overlap frames whose records are identical in both solutions.
int32_t ReidentifyTrack(const SegmentSolution& solution, const SegmentSolution& previous, int32_t previousTrack,
                        int64_t first, int32_t overlap) {
    std::vector<int32_t> votes(solution.tracks.size(), 0);
    // The vote covers overlap frames on both sides of the segment start, cut at the start of this
    // window. With first 100 and overlap 8 it runs from frame 92 to 107.
    for (int64_t m = std::max(solution.windowStart, first - overlap); m <= first + overlap - 1; ++m) {
        const TrackObservation* o = ObservationAt(previous, previousTrack, m);
        if (o == nullptr || o->detection < 0) continue;
        const FrameRecordKey* before = previous.Key(m);
        const FrameRecordKey* now = solution.Key(m);
        // A detection index has meaning only within one frame record. Without equal keys on both
        // sides, the same index could point to different faces and the vote would be false.
        if (before == nullptr || now == nullptr || !(*before == *now)) continue;
        for (size_t t = 0; t < solution.tracks.size(); ++t) {
            const TrackObservation* mine = ObservationAt(solution, static_cast<int32_t>(t), m);
            if (mine != nullptr && mine->detection >= 0 && mine->detection == o->detection) ++votes[t];
        }
    }
    int32_t best = -1;
    for (size_t t = 0; t < votes.size(); ++t) {
        // The strict comparison keeps the lowest track index on a tie, which makes the result
        // repeatable. Tracks without a vote cannot win, so no evidence gives -1.
        if (votes[t] > 0 && (best < 0 || votes[t] > votes[static_cast<size_t>(best)])) best = static_cast<int32_t>(t);
    }
    return best;
}

}  // namespace

// Averages the face and below histograms of up to kColourSamples usable frames, walking back from
// v to the start of the track. Frames without a candidate or a valid colour are passed over and do
// not count, so the samples may lie far apart. With no usable frame the result has valid false.
FaceColour TrackColour(const SegmentSolution& solution, int32_t j, int64_t v) {
    FaceColour mean;
    if (!ValidTrack(solution, j) || v < TrackFirstFrame(solution, j)) return mean;
    size_t count = 0;
    for (int64_t f = v; f >= TrackFirstFrame(solution, j) && count < kColourSamples; --f) {
        const TrackCandidate* c = CandidateAt(solution, j, f);
        if (c == nullptr || !c->colour.valid) continue;
        for (size_t b = 0; b < mean.face.size(); ++b) mean.face[b] += c->colour.face[b];
        for (size_t b = 0; b < mean.below.size(); ++b) mean.below[b] += c->colour.below[b];
        ++count;
    }
    if (count == 0) return FaceColour{};
    const float n = static_cast<float>(count);
    for (float& bin : mean.face) bin /= n;
    for (float& bin : mean.below) bin /= n;
    mean.valid = true;
    return mean;
}

// Prefers the smoothed crop, which yields a square box with a score of 1.0, and falls back to the
// detection at v. A logExtent of ln 100 with a centre at 500 pixels gives a box from 450 to 550.
// An invalid track, or a frame with neither source, returns a default box.
FaceDetection SmoothedBox(const SegmentSolution& solution, int32_t j, int64_t v) {
    FaceDetection box;
    if (!ValidTrack(solution, j)) return box;
    const SmoothedCropTrack* smoothed =
        static_cast<size_t>(j) < solution.smoothed.size() ? &solution.smoothed[static_cast<size_t>(j)] : nullptr;
    if (smoothed != nullptr && smoothed->valid) {
        const CropState state = CropStateAtFrame(*smoothed, v, TemporalConsistencyMode::Standard);
        const double size = std::exp(state.logExtent);
        box.x = state.centreX * smoothed->referenceExtent - size / 2.0;
        box.y = state.centreY * smoothed->referenceExtent - size / 2.0;
        box.width = size;
        box.height = size;
        box.score = 1.0;
        return box;
    }
    if (const TrackCandidate* c = CandidateAt(solution, j, v)) return c->detection;
    return box;
}

// Walks the frames of one segment with a single SelectionState that holds the followed track and
// what is needed to find the face again. The final state is stored in end, where the next segment
// of the chain picks it up.
SegmentSelection SelectSegment(const SegmentSolution& solution, const SegmentLayout& layout, uint64_t ordinal,
                               const TrackSelectionParameters& parameters, const SegmentSelection* previous,
                               const SegmentSolution* previousSolution) {
    SegmentSelection selection;
    // Segments tile the layout and the last one may be shorter: with first 0, length 100 and last
    // 249, segment 2 covers frames 200 to 249. A segment past the end returns with empty vectors.
    selection.first = layout.first + solution.segment * layout.segmentLength;
    selection.last = std::min(selection.first + layout.segmentLength - 1, layout.last);
    const int64_t n = selection.last - selection.first + 1;
    if (n <= 0) return selection;
    const size_t count = static_cast<size_t>(n);
    selection.track.assign(count, -1);
    selection.chain.assign(count, 0);
    selection.anchor.assign(count, 0);
    selection.eligible.assign(count, 0);

    int32_t width = 0, height = 0;
    for (const FrameRecordKey& key : solution.keys) {
        if (key.width > 0) {
            width = key.width;
            height = key.height;
            break;
        }
    }

    // The state is inherited only if the previous segment had resolved the face and no shot starts
    // on the first frame here. Otherwise the default state makes the ranking below run afresh.
    SelectionState state;
    if (previous != nullptr && previousSolution != nullptr && previous->end.anchored &&
        !IsShotStart(solution, selection.first)) {
        state = previous->end;
        if (state.current >= 0) {
            // Track indices belong to one solution, so the inherited index must be translated
            // before it is used with this one. If that fails, the face counts as lost, and the
            // inherited reference box and colour still serve the successor search.
            state.current =
                ReidentifyTrack(solution, *previousSolution, state.current, selection.first, layout.overlap);
            if (state.current < 0) state.lost = true;
        }
    }

    std::vector<uint8_t> anchoredAt(count, 0);
    std::vector<int32_t> alive;
    for (size_t u = 0; u < count; ++u) {
        const int64_t v = selection.first + static_cast<int64_t>(u);
        // A new shot drops everything known about the face, the reference included. The first
        // frame is left out because the inheritance test above has already dealt with it; a reset
        // there would be redundant.
        if (u > 0 && IsShotStart(solution, v)) state = SelectionState{};
        // The track ended before v. Its last box, frame and colour must be saved before current is
        // cleared, because FindSuccessor measures against them, possibly in this same pass.
        if (state.current >= 0 && TrackLastFrame(solution, state.current) < v) {
            const int64_t end = TrackLastFrame(solution, state.current);
            if (const TrackCandidate* c = CandidateAt(solution, state.current, end)) state.reference = c->detection;
            state.referenceFrame = end;
            state.referenceColour = TrackColour(solution, state.current, end);
            state.current = -1;
            state.lost = true;
        }
        alive.clear();
        for (size_t t = 0; t < solution.tracks.size(); ++t) {
            const int32_t j = static_cast<int32_t>(t);
            if (TrackFirstFrame(solution, j) <= v && v <= TrackLastFrame(solution, j)) alive.push_back(j);
        }
        if (state.current < 0 && state.lost) {
            const int32_t successor = FindSuccessor(solution, state, v, parameters);
            if (successor >= 0) {
                state.current = successor;
                state.lost = false;
            }
        }
        // Ranking runs once per shot, since anchored stays set until the next shot start. Ordinal
        // 1 waits for a frame with two live tracks; a face that is lost later is replaced through
        // FindSuccessor and not by a new ranking.
        if (!state.anchored && alive.size() >= ordinal + 1) {
            std::sort(alive.begin(), alive.end(), [&](int32_t a, int32_t b) {
                return FaceRanksBefore(SmoothedBox(solution, a, v), SmoothedBox(solution, b, v), width, height);
            });
            state.anchored = true;
            state.current = alive[static_cast<size_t>(ordinal)];
            state.anchorFrame = v;
            state.anchorEligible = alive.size();
        }
        // While the face is lost, track is -1 but anchor and eligible still report the shot's
        // resolution. Before the resolution, eligible is the number of tracks alive at this very
        // frame.
        selection.track[u] = state.current;
        selection.anchor[u] = state.anchorFrame;
        selection.eligible[u] = state.anchored ? state.anchorEligible : alive.size();
        anchoredAt[u] = state.anchored ? 1 : 0;
    }

    // Every frame of a shot part in which the face was resolved belongs to the chain; the frames
    // before the resolution report the shot's anchor.
    size_t partStart = 0;
    while (partStart < count) {
        size_t partEnd = partStart + 1;
        while (partEnd < count && !IsShotStart(solution, selection.first + static_cast<int64_t>(partEnd))) ++partEnd;
        // Finds the first resolved frame of the part. If a part spans frames 0 to 9 and is
        // resolved at 4, frames 0 to 3 take over anchor and eligible from frame 4, while their
        // track stays -1.
        size_t j = partStart;
        while (j < partEnd && anchoredAt[j] == 0) ++j;
        for (size_t u = partStart; u < partEnd; ++u) {
            if (j < partEnd) {
                selection.chain[u] = 1;
                if (anchoredAt[u] == 0) {
                    selection.anchor[u] = selection.anchor[j];
                    selection.eligible[u] = selection.eligible[j];
                }
            } else {
                selection.chain[u] = 0;
            }
        }
        partStart = partEnd;
    }

    // Refreshes the reference for the next segment from the latest candidate at or before the last
    // frame. Without it, a failed re-identification there would search around an outdated box. A
    // face already lost keeps the reference from the end of its track.
    if (state.current >= 0) {
        const int64_t from = std::min(TrackLastFrame(solution, state.current), selection.last);
        for (int64_t f = from; f >= TrackFirstFrame(solution, state.current); --f) {
            if (const TrackCandidate* c = CandidateAt(solution, state.current, f)) {
                state.reference = c->detection;
                state.referenceFrame = f;
                break;
            }
        }
        state.referenceColour = TrackColour(solution, state.current, selection.last);
    }
    selection.end = state;
    return selection;
}

}  // namespace tracking_internal

// Returns the stored selection or builds it, first recursing into the previous segment unless this
// one starts fresh. With a chainLength of 8, segment 10 in Restart mode needs 9 and 8; in another
// mode, segment 8 itself still depends on 7 and so back to 0.
std::shared_ptr<const FaceTrackAnalysisCache::Impl::SegmentSelection> FaceTrackAnalysisCache::Impl::Selection(
    int64_t segment, const SegmentLayout& layout, uint64_t ordinal, SelectionMode mode, const SolvedSegments& solved) {
    const bool fresh = segment == 0 || (mode == SelectionMode::Restart && segment % layout.chainLength == 0);
    SelectionKey key;
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        // The key holds fresh and not the mode, so both modes share a result wherever they compute
        // the same thing. The generations are read before the work starts, so a result that is
        // overtaken by a new generation is filed under the old one and not found again.
        key = SelectionKey{solutionGeneration.load(),
                           selectionGeneration,
                           layout.first,
                           layout.last,
                           layout.segmentLength,
                           layout.overlap,
                           segment,
                           layout.chainLength,
                           ordinal,
                           fresh};
        auto it = selections.find(key);
        if (it != selections.end()) return it->second;
    }
    auto own = solved.find(segment);
    // A null result means that a required solution is not in solved. It is not stored, so a later
    // call with more solved segments can succeed.
    if (own == solved.end() || !own->second) return nullptr;
    std::shared_ptr<const SegmentSelection> previous;
    const SegmentSolution* previousSolution = nullptr;
    if (!fresh) {
        auto before = solved.find(segment - 1);
        if (before == solved.end() || !before->second) return nullptr;
        // selectionMutex must not be held here, since the recursive call locks it again and
        // std::mutex does not allow that.
        previous = Selection(segment - 1, layout, ordinal, SelectionMode::Restart, solved);
        if (!previous) return nullptr;
        previousSolution = before->second.get();
    }
    auto selection = std::make_shared<const SegmentSelection>(tracking_internal::SelectSegment(
        *own->second, layout, ordinal, selectionParameters, previous.get(), previousSolution));
    std::lock_guard<std::mutex> lock(selectionMutex);
    // Emptying the map does not disturb callers, whose shared pointers keep their selections
    // alive. If two threads build the same key, emplace keeps the first entry and the second
    // caller still gets its own equal result.
    if (selections.size() > tracking_internal::kMaximumStoredSelections) selections.clear();
    selections.emplace(key, selection);
    return selection;
}

}  // namespace velmora
