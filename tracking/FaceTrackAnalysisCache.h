#pragma once

// The per-renderer store behind face tracking, shared by every render thread of an effect
// instance: frame records, segment solutions, refined landmarks and per-segment track selections,
// each computed at most once at a time and kept under a budget, all pulled through the frame source
// of the calling render. Geometry is the one question renders ask of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/Status.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FrameAnalysis.h"
#include "tracking/FrameGeometry.h"
#include "tracking/TrackFrameSource.h"

namespace velmora {

// The selection and geometry tunables.
struct TrackSelectionParameters {
    TrackStrengthParameters strength{3.0, 6.0};
    int32_t minimumRun = 3;              // a successor must be observed on its first frames
    double resumeDistance = 0.5;         // successor gate at a gap of 0 frames, in reference diagonals
    double resumeDistanceGrowth = 0.05;  // growth of that gate per frame of gap (never above 1)
    double maximumLogScale = 0.405465;   // largest |ln| of the successor's size ratio
    double extrapolationDecay = 0.85;    // per-frame velocity factor past the measured frames
    int32_t windowRadius = 8;            // smoothing window radius, modes Off and Standard
    int32_t strongWindowRadius = 11;     // smoothing window radius, mode Strong
};

// A snapshot of the counters, not a consistent cut; only residentBytes is read under a lock.
struct FaceTrackAnalysisStatistics {
    uint64_t recordsAnalysed = 0;
    uint64_t recordHits = 0;
    uint64_t recordWaits = 0;
    uint64_t landmarksRefined = 0;
    uint64_t landmarkHits = 0;
    uint64_t segmentsSolved = 0;
    uint64_t solutionHits = 0;
    uint64_t solutionWaits = 0;
    uint64_t staleSolutions = 0;
    uint64_t residentBytes = 0;
};

class FaceTrackAnalysisCache {
public:
    // A zero in either budget counts as 1.
    FaceTrackAnalysisCache(size_t recordByteBudget, size_t maximumSolutions);
    ~FaceTrackAnalysisCache();
    FaceTrackAnalysisCache(const FaceTrackAnalysisCache&) = delete;
    FaceTrackAnalysisCache& operator=(const FaceTrackAnalysisCache&) = delete;

    // Face `faceOrdinal` (0-based) at `time` (frames) of the clip. With analysisAllowed false only
    // stored work is used, and a frame whose work is not stored yet succeeds with an empty result.
    // frameKey is the key of the rendered frame when the caller knows it (may be null); edgeFilled
    // asks for landmarks refined on the frame-edge filled crop.
    Status Geometry(double time, const SegmentLayout& layout, size_t faceOrdinal, TemporalConsistencyMode mode,
                    TrackFrameSource& source, FrameGeometry& result, bool analysisAllowed,
                    const FrameRecordKey* frameKey, bool edgeFilled);

    void InvalidateSelection();
    void InvalidateSolutions();  // and the selections
    void InvalidateAll();        // records, landmarks, solutions and selections
    void SetFocusedFrame(std::optional<double> frame);
    FaceTrackAnalysisStatistics Statistics() const;

    struct Impl;
    // The private operations, for tests of the cache's own rules.
    Impl& ImplForTesting() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
