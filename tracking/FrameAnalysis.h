#pragma once

// The units of face tracking: what one source frame contributes (its faces with their colours and
// its shot signature) and the identity of that contribution; the split of a clip into 120-frame
// segments with overlapping windows and chains of segments; the frames a time depends on; the
// edit-strength fade; and the solve that turns a segment's frame records into shot starts, face
// tracks and smoothed crop tracks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "tracking/CropTrackInternal.h"
#include "tracking/FaceTrackerInternal.h"
#include "tracking/LandmarkRefiner.h"
#include "tracking/ShotSignature.h"
#include "tracking/YuNetFaceDetector.h"

namespace velmora {

// The identity of one analysed source frame and of the settings its record depends on.
struct FrameRecordKey {
    std::string sourceIdentity;
    int32_t width = 0;
    int32_t height = 0;
    double pixelAspectRatio = 1.0;
    int32_t inputEncoding = 0;
    uint64_t modelFingerprint = 0;
    NormalizedDetectionInsets detectionInsets;
    int32_t revision = 2;

    // Exact field equality; a NaN never matches, not even itself.
    bool operator==(const FrameRecordKey& other) const;
};

struct TrackCandidate {
    FaceDetection detection;
    FaceColour colour;
};

struct FrameAnalysisRecord {
    std::vector<TrackCandidate> candidates;  // in the detector's order
    ShotSignature signature;

    // The record's cost in the analysis cache's byte budget.
    size_t Bytes() const;
};

struct SegmentLayout {
    int64_t first = 0;
    int64_t last = -1;
    int32_t segmentLength = 120;
    int32_t overlap = 12;
    int32_t chainLength = 6;

    bool Valid() const;
    int64_t SegmentOf(int64_t frame) const;
    int64_t SegmentStart(int64_t segment) const;
    // First and last frame the segment analyses, clipped to the clip.
    std::pair<int64_t, int64_t> Window(int64_t segment) const;
    bool IsRestart(int64_t segment) const;
    int64_t ChainStart(int64_t segment) const;
};

struct TrackStrengthParameters {
    double fullStrengthDistance = 3.0;
    double fadeLength = 6.0;
};

struct SegmentSolveParameters {
    TrackerParameters tracker;
    CropTrackParameters crop;
};

struct SegmentSolution {
    int64_t segment = 0;
    int64_t windowStart = 0;
    int64_t windowEnd = -1;
    // Frame f at index f - windowStart + 1, for f from windowStart - 1 to windowEnd + 1.
    std::vector<std::shared_ptr<const FrameAnalysisRecord>> records;
    std::vector<FrameRecordKey> keys;
    // Entry f - windowStart: 1 when a shot cut lies between f - 1 and f.
    std::vector<uint8_t> shotStarts;
    std::vector<FaceTrack> tracks;            // frame indices count from windowStart
    std::vector<SmoothedCropTrack> smoothed;  // one per track; absolute frames

    const FrameAnalysisRecord* Record(int64_t frame) const;
    const FrameRecordKey* Key(int64_t frame) const;
    int64_t ShotStart(int64_t frame) const;
    int64_t ShotEnd(int64_t frame) const;
};

// Detects the faces of the frame inside the region and measures their colours; the signature is
// left to the caller. A frame without faces is a success with no candidates.
Status AnalyzeFrameForTracking(const FloatRgbFrame& frame, const NormalizedDetectionInsets& region,
                               YuNetFaceDetector& detector, FrameAnalysisRecord& record);

// The 203 refined landmarks of one detection, in frame pixels.
Status RefineTrackCandidate(const FloatRgbFrame& frame, const FaceDetection& detection, const LandmarkRefiner& refiner,
                            std::vector<Point2d>& landmarks);

// 120-frame segments, 12 frames of overlap, chains of 6; unusable times give the invalid (0, -1).
SegmentLayout ClipTrackingLayout(double firstTime, double lastTime);
int64_t ClampAnalysisFrame(double time, const SegmentLayout& layout);
// The source frames whose records the tracking of one time needs; (0, -1) for an invalid layout.
std::pair<int64_t, int64_t> TrackingFrameRange(double time, const SegmentLayout& layout);
double TrackEditStrength(double distance, const TrackStrengthParameters& parameters);

SegmentSolution SolveSegment(int64_t segment, const SegmentLayout& layout,
                             std::vector<std::shared_ptr<const FrameAnalysisRecord>> records,
                             std::vector<FrameRecordKey> keys, const SegmentSolveParameters& parameters);

}  // namespace velmora
