/*
 * Reads the tracks of a solved segment by absolute frame and lays out the state behind the public
 * cache class. A solution stores its tracks relative to windowStart, and the inline readers turn
 * an absolute frame into an observation and then into a candidate of that frame's record.
 * SelectSegment can take the selection and solution of the previous segment, so a choice can carry
 * on across segments. SmoothAround fills a TrackWindow, which InterpolatedLandmarks then reads.
 * Impl keeps separate mutexes for records, solutions and selections, and its stored results are
 * shared pointers to const data.
 */
#pragma once

// Private state and helpers of the face-track analysis cache, shared by its three source files
// (the cache itself, track selection and frame geometry) and by their tests. Not for other callers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "tracking/FaceTrackAnalysisCache.h"

namespace velmora {
namespace tracking_internal {

// One detection's refined landmarks in frame pixels, with the fill plan they were refined with.
struct TrackLandmarks {
    std::vector<Point2d> points;
    std::shared_ptr<const FrameEdgeFillPlan> plan;
};

// Equality covers all the fields, so the same segment number under another first, last, segment
// length or overlap is a different solution.
struct SolutionKey {
    int64_t first = 0;
    int64_t last = 0;
    int32_t segmentLength = 0;
    int32_t overlap = 0;
    int64_t segment = 0;

    bool operator==(const SolutionKey& other) const = default;
};

enum class SelectionMode : int32_t { Restart = 0, Continue = 1 };

// The default state names no track: current is -1, which ValidTrack refuses.
struct SelectionState {
    bool anchored = false;
    int32_t current = -1;
    bool lost = false;
    FaceDetection reference;
    int64_t referenceFrame = 0;
    FaceColour referenceColour;
    int64_t anchorFrame = 0;
    uint64_t anchorEligible = 0;
};

// The default range runs from 0 to -1 and is therefore empty, in step with the empty vectors.
struct SegmentSelection {
    int64_t first = 0;
    int64_t last = -1;
    std::vector<int32_t> track;
    std::vector<uint8_t> chain;
    std::vector<int64_t> anchor;
    std::vector<uint64_t> eligible;
    SelectionState end;
};

// Both generations are part of the key, so advancing either counter makes older entries
// unreachable without touching them. An entry stored under selection generation 4 is not found by
// a lookup under 5, even if it is inserted after the counter moved.
struct SelectionKey {
    uint64_t solutionGeneration = 0;
    uint64_t selectionGeneration = 0;
    int64_t first = 0;
    int64_t last = 0;
    int32_t segmentLength = 0;
    int32_t overlap = 0;
    int64_t segment = 0;
    int32_t chainLength = 0;
    uint64_t ordinal = 0;
    bool fresh = false;

    // A field left out here would make two keys that differ only in that field equivalent, and
    // std::map would hand one selection to both. A new member of the key has to be added on both
    // sides, in the same position.
    bool operator<(const SelectionKey& o) const {
        return std::tie(solutionGeneration, selectionGeneration, first, last, segmentLength, overlap, segment,
                        chainLength, ordinal, fresh) < std::tie(o.solutionGeneration, o.selectionGeneration, o.first,
                                                                o.last, o.segmentLength, o.overlap, o.segment,
                                                                o.chainLength, o.ordinal, o.fresh);
    }
};

using SolvedSegments = std::map<int64_t, std::shared_ptr<const SegmentSolution>>;

// ---- Reading a solution's tracks (frames are absolute) ---------------------------------------

inline int64_t TrackFirstFrame(const SegmentSolution& s, int32_t j) {
    // Indexes tracks without a check, so j must already satisfy ValidTrack. With windowStart 100
    // and a relative first frame of 5 the result is 105.
    return s.windowStart + s.tracks[static_cast<size_t>(j)].firstFrame;
}
inline int64_t TrackLastFrame(const SegmentSolution& s, int32_t j) {
    return s.windowStart + s.tracks[static_cast<size_t>(j)].lastFrame;
}
inline bool ValidTrack(const SegmentSolution& s, int32_t j) {
    // The sign is tested before the cast, so the -1 that stands for no track is refused and not
    // turned into a huge index.
    return j >= 0 && static_cast<size_t>(j) < s.tracks.size();
}
// Track j's observation of frame f, or null.
inline const TrackObservation* ObservationAt(const SegmentSolution& s, int32_t j, int64_t f) {
    if (!ValidTrack(s, j)) return nullptr;
    const FaceTrack& t = s.tracks[static_cast<size_t>(j)];
    // Observations hold one entry per frame, misses included, so the offset is also the index.
    // With windowStart 100 and firstFrame 5, frame 108 gives index 3, while frame 104 gives -1 and
    // yields null.
    const int64_t i = f - s.windowStart - t.firstFrame;
    if (i < 0 || i >= static_cast<int64_t>(t.observations.size())) return nullptr;
    return &t.observations[static_cast<size_t>(i)];
}
inline bool ObservedAt(const SegmentSolution& s, int32_t j, int64_t f) {
    const TrackObservation* o = ObservationAt(s, j, f);
    // A frame inside the track's span can still be a miss, which is an observation with a negative
    // detection.
    return o != nullptr && o->detection >= 0;
}
// The candidate that track j observes at f, when it is observed there and the record exists.
inline const TrackCandidate* CandidateAt(const SegmentSolution& s, int32_t j, int64_t f) {
    const TrackObservation* o = ObservationAt(s, j, f);
    if (o == nullptr || o->detection < 0) return nullptr;
    const FrameAnalysisRecord* record = s.Record(f);
    // The detection number indexes the candidates of the record, so it is checked against the
    // record actually held for the frame before it is used.
    if (record == nullptr || static_cast<size_t>(o->detection) >= record->candidates.size()) return nullptr;
    return &record->candidates[static_cast<size_t>(o->detection)];
}

// ---- Track selection ---------------------------------------------------------------------------

SegmentSelection SelectSegment(const SegmentSolution& solution, const SegmentLayout& layout, uint64_t ordinal,
                               const TrackSelectionParameters& parameters, const SegmentSelection* previous,
                               const SegmentSolution* previousSolution);
FaceColour TrackColour(const SegmentSolution& solution, int32_t track, int64_t frame);
FaceDetection SmoothedBox(const SegmentSolution& solution, int32_t track, int64_t frame);

// ---- Frame geometry ----------------------------------------------------------------------------

struct TrackWindow {
    SmoothedCropTrack track;
    std::vector<std::shared_ptr<const TrackLandmarks>> landmarks;  // one slot per frame of track
};

// The infinite distance lets the first finite distance replace the default in a plain less-than
// test, and track -1 stands for no track.
struct NearestObservation {
    int32_t track = -1;
    int64_t frame = 0;
    double distance = std::numeric_limits<double>::infinity();
};

using LandmarkFetch = std::function<Status(int64_t frame, int32_t track, std::shared_ptr<const TrackLandmarks>& slot)>;

// Landmarks arrive through fetch, so smoothing needs no access to the cache's own store, and a
// failed fetch can be reported through its Status.
Status SmoothAround(const SegmentSolution& solution, int32_t track, double time, int32_t radius,
                    const LandmarkFetch& fetch, TrackWindow& window);
NearestObservation Nearest(const SegmentSolution& solution, const std::vector<int32_t>& tracks, double time);
std::vector<Point2d> InterpolatedLandmarks(const TrackWindow& window, double time, TemporalConsistencyMode mode,
                                           const CropTransform& crop);
uint64_t GeometryIdentity(const FrameGeometry& geometry, TemporalConsistencyMode mode);

}  // namespace tracking_internal

struct FaceTrackAnalysisCache::Impl {
    using TrackLandmarks = tracking_internal::TrackLandmarks;
    using SolutionKey = tracking_internal::SolutionKey;
    using SelectionKey = tracking_internal::SelectionKey;
    using SegmentSelection = tracking_internal::SegmentSelection;
    using SelectionMode = tracking_internal::SelectionMode;
    using SolvedSegments = tracking_internal::SolvedSegments;

    // The entry shares ownership of the record, so a render that has copied the pointer can go on
    // using it after the entry is gone.
    struct RecordEntry {
        FrameRecordKey key;
        double frame = 0.0;
        std::shared_ptr<const FrameAnalysisRecord> record;
        uint64_t bytes = 0;
    };
    // Key, detection and filled together identify an entry: the landmarks refined on the
    // edge-filled crop and those refined without it are held apart for the same detection.
    struct LandmarkEntry {
        FrameRecordKey key;
        uint64_t detection = 0;
        bool filled = false;
        double frame = 0.0;
        std::shared_ptr<const TrackLandmarks> landmarks;
        uint64_t bytes = 0;
    };
    // Repeats the three identifying fields of LandmarkEntry, so that work on the filled and the
    // unfilled landmarks of one detection can be told apart.
    struct PendingLandmarks {
        FrameRecordKey key;
        uint64_t detection = 0;
        bool filled = false;
    };
    struct SolutionEntry {
        SolutionKey key;
        std::shared_ptr<const SegmentSolution> solution;
    };

    Impl(uint64_t recordBudget, uint64_t solutionLimit);

    uint64_t recordByteBudget;
    std::mutex recordMutex;
    // Waiting on a condition variable can end without a notification, so a waiter has to test its
    // condition again after each wake-up.
    std::condition_variable recordChanged;
    std::list<RecordEntry> records;
    std::vector<FrameRecordKey> pendingRecords;
    uint64_t recordBytes = 0;
    uint64_t recordGeneration = 0;
    std::optional<double> focusedFrame;
    std::list<LandmarkEntry> landmarkEntries;
    std::vector<PendingLandmarks> pendingLandmarks;
    uint64_t landmarkBytes = 0;
    uint64_t maxSolutions;
    std::mutex solutionMutex;
    std::condition_variable solutionChanged;
    std::list<SolutionEntry> solutions;
    std::vector<SolutionKey> pendingSolutions;
    // Read under selectionMutex for the selection keys while InvalidateSolutions advances it under
    // solutionMutex.
    std::atomic<uint64_t> solutionGeneration{0};
    std::mutex selectionMutex;
    // A plain integer, unlike solutionGeneration, so concurrent reads and writes need the same
    // lock, selectionMutex.
    uint64_t selectionGeneration = 0;
    std::map<SelectionKey, std::shared_ptr<const SegmentSelection>> selections;
    // The counters are atomic, so threads that hold different mutexes, or none, can advance them
    // without losing a count.
    std::atomic<uint64_t> recordsAnalysed{0};
    std::atomic<uint64_t> recordHits{0};
    std::atomic<uint64_t> recordWaits{0};
    std::atomic<uint64_t> segmentsSolved{0};
    std::atomic<uint64_t> solutionHits{0};
    std::atomic<uint64_t> solutionWaits{0};
    std::atomic<uint64_t> staleSolutions{0};
    std::atomic<uint64_t> landmarksRefined{0};
    std::atomic<uint64_t> landmarkHits{0};
    TrackSelectionParameters selectionParameters;

    uint64_t LandmarkByteBudget() const;

    Status Record(int64_t frame, const FrameRecordKey& key, TrackFrameSource& source,
                  std::shared_ptr<const FrameAnalysisRecord>& out);
    Status Solve(int64_t segment, const SegmentLayout& layout, TrackFrameSource& source, bool analysisAllowed,
                 const FrameRecordKey* frameKey, int64_t frame, std::shared_ptr<const SegmentSolution>& out);
    Status Landmarks(int64_t frame, const FrameRecordKey& key, size_t detection, const FaceDetection& detectionRecord,
                     bool filled, TrackFrameSource& source, std::shared_ptr<const TrackLandmarks>& out);
    // Null when a solution the selection needs is missing from `solved`.
    std::shared_ptr<const SegmentSelection> Selection(int64_t segment, const SegmentLayout& layout, uint64_t ordinal,
                                                      SelectionMode mode, const SolvedSegments& solved);
    // The stored landmarks of one detection, without analysis and without touching recency.
    std::shared_ptr<const TrackLandmarks> StoredLandmarks(const FrameRecordKey& key, uint64_t detection, bool filled);
};

}  // namespace velmora
