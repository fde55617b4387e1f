/*
 * Turns clip times into a segment layout and the range of source frames a time needs, turns one
 * frame into face candidates, and solves a segment's frame records into tracks. The layout
 * functions are plain arithmetic on frame numbers and share no state. AnalyzeFrameForTracking
 * fills a record's candidates, and SolveSegment takes such records for a whole window, marks the
 * shot cuts first, then tracks faces across the frames, then smooths one crop track per face.
 * Later stages address faces by their index in a record's candidates, so that order has to stay
 * fixed from detection to smoothing.
 */
#include "tracking/FrameAnalysis.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "image/CropTransform.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FaceSelection.h"

namespace velmora {
namespace {

// A flat charge per record, so even a record without faces has a cost in the byte budget.
constexpr size_t kRecordOverheadBytes = 4320;
// Lies just below 2^53, so whole frame numbers under it are exact as doubles and fit an int64_t.
constexpr double kLargestClipTime = 9e15;

bool InsetsEqual(const NormalizedDetectionInsets& a, const NormalizedDetectionInsets& b) {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// The pair of frames (v, next) that a time falls between, inside a valid layout.
struct TimeFrames {
    // The whole frame at or before the time.
    int64_t frame = 0;
    // The frame after it, or the same frame when the time is whole or at the end of the clip.
    int64_t next = 0;
};

// Non-finite times fall back to the first frame and others are clamped to the clip. In a clip of
// frames 0 to 100, time 12.4 gives (12, 13), 12.0 gives (12, 12) and 250 gives (100, 100).
TimeFrames FramesOfTime(double time, const SegmentLayout& layout) {
    const double first = static_cast<double>(layout.first);
    const double last = static_cast<double>(layout.last);
    const double r = std::isfinite(time) ? std::clamp(time, first, last) : first;
    const double floored = std::floor(r);
    const int64_t v = std::clamp(static_cast<int64_t>(floored), layout.first, layout.last);
    const int64_t next = r == floored ? v : std::min(v + 1, layout.last);
    return {v, next};
}

// Whether frame lies within the overlap on either side of the start of segment s, which must exist.
bool NearSegmentStart(const SegmentLayout& layout, int64_t segment, int64_t frame) {
    // With a segment start at 720 and an overlap of 12, frames 708 to 731 are near. A start past
    // the last frame means the segment does not exist, so nothing is near it.
    const int64_t b = layout.SegmentStart(segment);
    return b <= layout.last && b - layout.overlap <= frame && frame < b + layout.overlap;
}

}  // namespace

bool FrameRecordKey::operator==(const FrameRecordKey& other) const {
    return sourceIdentity == other.sourceIdentity && width == other.width && height == other.height &&
           pixelAspectRatio == other.pixelAspectRatio && inputEncoding == other.inputEncoding &&
           modelFingerprint == other.modelFingerprint && InsetsEqual(detectionInsets, other.detectionInsets) &&
           revision == other.revision;
}

// Counts capacity rather than size, because reserved but unused slots occupy memory too.
size_t FrameAnalysisRecord::Bytes() const {
    return candidates.capacity() * sizeof(TrackCandidate) + kRecordOverheadBytes;
}

// ---- Layout -----------------------------------------------------------------------------------

bool SegmentLayout::Valid() const { return last >= first && segmentLength > 0 && overlap >= 0 && chainLength > 0; }

// Needs a positive segmentLength. The inner max keeps the clamp bounds in order for an empty
// layout, where last is below first. With first 10 and length 120, frame 249 gives 239 / 120, so
// segment 1.
int64_t SegmentLayout::SegmentOf(int64_t frame) const {
    const int64_t f = std::clamp(frame, first, std::max(first, last));
    return (f - first) / segmentLength;
}

// Does not clamp: the start may lie past the last frame, and callers that care compare it with
// last.
int64_t SegmentLayout::SegmentStart(int64_t segment) const { return first + segment * segmentLength; }

// Both ends are inclusive. In a clip of frames 0 to 999, segment 2 starts at 240 and its window is
// 228 to 371. For a segment far past the end the second value falls below the first, which
// SolveSegment handles as an empty window.
std::pair<int64_t, int64_t> SegmentLayout::Window(int64_t segment) const {
    const int64_t start = SegmentStart(segment);
    return {std::max(first, start - overlap), std::min(last, start + segmentLength + overlap - 1)};
}

// Segment 0 counts as a restart as well, so code that looks at the preceding chain must also test
// that the segment is above 0.
bool SegmentLayout::IsRestart(int64_t segment) const { return segment % chainLength == 0; }

// With chains of 6, segment 8 belongs to the chain that starts at segment 6.
int64_t SegmentLayout::ChainStart(int64_t segment) const { return segment - segment % chainLength; }

SegmentLayout ClipTrackingLayout(double firstTime, double lastTime) {
    SegmentLayout layout;
    layout.segmentLength = 120;
    layout.overlap = 12;
    layout.chainLength = 6;
    // The range check comes before the casts because converting a double that does not fit an
    // int64_t is undefined behaviour.
    if (std::isfinite(firstTime) && std::isfinite(lastTime) && std::fabs(firstTime) < kLargestClipTime &&
        std::fabs(lastTime) < kLargestClipTime && firstTime <= lastTime) {
        // Rounding inwards keeps whole frames inside the range. A range of 3.2 to 3.8 holds none
        // and gives first 4 and last 3, which Valid rejects.
        layout.first = static_cast<int64_t>(std::ceil(firstTime));
        layout.last = static_cast<int64_t>(std::floor(lastTime));
    } else {
        layout.first = 0;
        layout.last = -1;
    }
    return layout;
}

// Compares as doubles and casts last, so a huge finite time ends at a clip edge instead of
// overflowing the cast.
int64_t ClampAnalysisFrame(double time, const SegmentLayout& layout) {
    if (!std::isfinite(time)) return layout.first;
    const double f = std::floor(time);
    if (f <= static_cast<double>(layout.first)) return layout.first;
    if (f >= static_cast<double>(layout.last)) return layout.last;
    return static_cast<int64_t>(f);
}

// Finds the lowest segment c and the highest segment e that the time depends on, then returns
// their outer window edges. In a clip of frames 0 to 1999, time 800 needs segment 6 alone and
// gives (707, 852). Time 715 lies within 12 frames of the restart at 720, so it needs segments 0
// to 6 and gives (0, 852).
std::pair<int64_t, int64_t> TrackingFrameRange(double time, const SegmentLayout& layout) {
    if (!layout.Valid()) return {0, -1};
    const TimeFrames frames = FramesOfTime(time, layout);
    const int64_t v = frames.frame;
    const int64_t m = frames.next;
    const int64_t w = layout.SegmentOf(v);
    // Geometry solves every segment from the start of the chain onwards, so the range has to begin
    // there and not at w.
    int64_t c = layout.ChainStart(w);
    int64_t e = w;
    // Just after a restart the previous chain is needed too, because the cross-fade compares the
    // restarted selection with the continued one.
    if (w > 0 && layout.IsRestart(w) && NearSegmentStart(layout, w, v)) c = std::min(c, layout.ChainStart(w - 1));
    if (layout.IsRestart(w + 1) && NearSegmentStart(layout, w + 1, v)) e = w + 1;
    // The next frame can lie in another segment: time 719.5 has v in segment 5 and m in segment 6.
    // The same two tests are therefore repeated for it, and c and e only ever widen.
    const int64_t n = layout.SegmentOf(m);
    if (n > 0 && layout.IsRestart(n) && NearSegmentStart(layout, n, m)) {
        e = std::max(e, n);
        c = std::min(c, layout.ChainStart(n - 1));
    }
    if (layout.IsRestart(n + 1) && NearSegmentStart(layout, n + 1, m)) {
        e = std::max(e, n + 1);
        c = std::min(c, layout.ChainStart(n));
    }
    // One extra frame on each side matches the record slots of SolveSegment, whose cut test also
    // looks at a neighbour beyond the pair it compares.
    return {std::max(layout.first, layout.Window(c).first - 1), std::min(layout.last, layout.Window(e).second + 1)};
}

// Full strength up to fullStrengthDistance, then a smooth fall to 0 over fadeLength. With the
// defaults 3 and 6, distance 3 gives 1, distance 4.5 gives 0.84375, distance 6 gives 0.5 and
// distance 9 gives 0.
double TrackEditStrength(double distance, const TrackStrengthParameters& parameters) {
    const double d = std::fabs(distance);
    if (!std::isfinite(d)) return 0.0;
    const double full = parameters.fullStrengthDistance;
    if (d <= full) return 1.0;
    const double end = full + parameters.fadeLength;
    // Without a positive fade length the division below would be by zero or reversed, so the
    // strength drops from 1 to 0 in one step past the full distance.
    if (!(end > full)) return d >= end ? 0.0 : 1.0;
    const double x = std::clamp((d - full) / (end - full), 0.0, 1.0);
    return 1.0 - x * x * (3.0 - 2.0 * x);
}

// ---- Solution lookups -------------------------------------------------------------------------

const FrameAnalysisRecord* SegmentSolution::Record(int64_t frame) const {
    // Slot 0 holds the frame before the window, hence the + 1. Null means either a frame outside
    // the slots or a slot without a record.
    const int64_t i = frame - windowStart + 1;
    if (i < 0 || i >= static_cast<int64_t>(records.size())) return nullptr;
    return records[static_cast<size_t>(i)].get();
}

// The pointer refers into keys, so it lasts only as long as that vector is left unchanged.
const FrameRecordKey* SegmentSolution::Key(int64_t frame) const {
    const int64_t i = frame - windowStart + 1;
    if (i < 0 || i >= static_cast<int64_t>(keys.size())) return nullptr;
    return &keys[static_cast<size_t>(i)];
}

int64_t SegmentSolution::ShotStart(int64_t frame) const {
    if (shotStarts.empty() || windowEnd < windowStart) return windowStart;
    // The walk stops at the window's edge, so a shot that began earlier is reported as starting at
    // windowStart.
    int64_t g = std::clamp(frame, windowStart, windowEnd);
    while (g > windowStart && shotStarts[static_cast<size_t>(g - windowStart)] == 0) --g;
    return g;
}

int64_t SegmentSolution::ShotEnd(int64_t frame) const {
    if (shotStarts.empty() || windowEnd < windowStart) return windowEnd;
    const int64_t g = std::clamp(frame, windowStart, windowEnd);
    // An entry marks a cut before its frame, so the shot ends at i when entry i + 1 is set. With a
    // single cut marked at frame 4 of a window from 0 to 10, ShotEnd(2) is 3 and ShotStart(6) is
    // 4.
    for (int64_t i = g; i < windowEnd; ++i) {
        if (shotStarts[static_cast<size_t>(i + 1 - windowStart)] != 0) return i;
    }
    return windowEnd;
}

// ---- Frame analysis ---------------------------------------------------------------------------

Status AnalyzeFrameForTracking(const FloatRgbFrame& frame, const NormalizedDetectionInsets& region,
                               YuNetFaceDetector& detector, FrameAnalysisRecord& record) {
    // Cleared first, so a reused record holds no old faces when detection fails.
    record.candidates.clear();
    std::vector<FaceDetection> detections;
    Status detected = DetectFacesInRegion(detector, frame, region, detections, nullptr);
    if (detected.code == StatusCode::NoFace) {
        detections.clear();
    } else if (!detected.ok()) {
        return detected;
    }
    record.candidates.reserve(detections.size());
    // Detection order is kept, because TrackObservation::detection later indexes this list.
    for (const FaceDetection& d : detections) record.candidates.push_back({d, MeasureFaceColour(frame, d)});
    return Status::Success();
}

Status RefineTrackCandidate(const FloatRgbFrame& frame, const FaceDetection& detection, const LandmarkRefiner& refiner,
                            std::vector<Point2d>& landmarks) {
    // Cleared up front and filled only at the end, so every failure leaves the output empty.
    landmarks.clear();
    CropTransform crop;
    Status computed = ComputeLandmarkRefinementCropTransform(detection.keypoints, crop);
    if (!computed.ok()) return computed;
    // The stride counts floats, three per pixel. A shorter one would make the matrix below read
    // across row ends.
    if (frame.pixels == nullptr || frame.width < 1 || frame.height < 1 ||
        frame.rowStride < 3 * static_cast<int64_t>(frame.width)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid RGB frame");
    }
    std::vector<Point2d> refined;
    try {
        // Wraps the caller's pixels without copying. The const_cast is needed by the cv::Mat
        // constructor, and the image is only read.
        const cv::Mat source(frame.height, frame.width, CV_32FC3, const_cast<float*>(frame.pixels),
                             static_cast<size_t>(frame.rowStride) * sizeof(float));
        cv::Mat warped;
        // OpenCV inverts the matrix itself when WARP_INVERSE_MAP is not given, so the forward
        // image-to-crop transform is the right one to pass. Crop pixels outside the frame become
        // 0.
        cv::warpPerspective(source, warped, cv::Matx33d(crop.imageToCrop.data()),
                            cv::Size(kLandmarkCropSize, kLandmarkCropSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        // Refine receives a bare pointer without a stride, so the rows must follow each other
        // without gaps.
        if (!warped.isContinuous()) warped = warped.clone();
        Status status = refiner.Refine(warped.ptr<float>(), refined);
        if (!status.ok()) return status;
    } catch (const cv::Exception& e) {
        return Status::Error(StatusCode::InferenceFailed, e.what());
    }
    // The refiner's points are in crop pixels and are mapped back to frame pixels here.
    for (Point2d& p : refined) p = TransformPoint(crop.cropToImage, p);
    landmarks = std::move(refined);
    return Status::Success();
}

// ---- Segment solving --------------------------------------------------------------------------

SegmentSolution SolveSegment(int64_t segment, const SegmentLayout& layout,
                             std::vector<std::shared_ptr<const FrameAnalysisRecord>> records,
                             std::vector<FrameRecordKey> keys, const SegmentSolveParameters& parameters) {
    SegmentSolution solution;
    solution.segment = segment;
    const auto [windowStart, windowEnd] = layout.Window(segment);
    solution.windowStart = windowStart;
    solution.windowEnd = windowEnd;
    const int64_t n = windowEnd - windowStart;
    // The window has n + 1 frames, plus one slot on each side. Resizing pads short input with null
    // records and default keys, so Record and Key index consistently.
    const size_t slots = static_cast<size_t>(std::max<int64_t>(0, n + 3));
    records.resize(slots);
    keys.resize(slots);
    solution.records = std::move(records);
    solution.keys = std::move(keys);
    if (n < 0) return solution;

    solution.shotStarts.assign(static_cast<size_t>(n + 1), 0);
    // A frame counts towards cut detection only if it is in the clip, has a record and that
    // record's signature is valid.
    auto counted = [&](int64_t frame) -> const ShotSignature* {
        if (frame < layout.first || frame > layout.last) return nullptr;
        const FrameAnalysisRecord* record = solution.Record(frame);
        return record != nullptr && record->signature.valid ? &record->signature : nullptr;
    };
    const ShotBoundaryThresholds thresholds{0.2, 0.45, 2.0, 0.5};
    for (int64_t i = windowStart; i < windowEnd; ++i) {
        const ShotSignature* a = counted(i);
        const ShotSignature* b = counted(i + 1);
        // A missing signature on either side counts as a cut, so no track runs across a gap in the
        // analysis.
        bool cut = true;
        if (a != nullptr && b != nullptr) {
            // The outer neighbours are optional context and are null at the ends of the clip.
            const ShotSignature* before = i > layout.first ? counted(i - 1) : nullptr;
            const ShotSignature* after = i + 2 <= layout.last ? counted(i + 2) : nullptr;
            cut = IsShotCut(before, *a, *b, after, thresholds);
        }
        // The mark goes on the later frame of the pair. Entry 0 stays 0, since no pair inside the
        // window ends there.
        solution.shotStarts[static_cast<size_t>(i + 1 - windowStart)] = cut ? 1 : 0;
    }

    // Holds the window's frames without the padding slots, so the tracker's frame 0 is
    // windowStart. Frames without a record stay in place with no detections, which keeps the
    // numbering intact.
    std::vector<TrackerFrame> frames(static_cast<size_t>(n + 1));
    for (int64_t f = windowStart; f <= windowEnd; ++f) {
        TrackerFrame& frame = frames[static_cast<size_t>(f - windowStart)];
        frame.shotCut = solution.shotStarts[static_cast<size_t>(f - windowStart)] != 0;
        if (const FrameAnalysisRecord* record = solution.Record(f)) {
            frame.detections.reserve(record->candidates.size());
            frame.colours.reserve(record->candidates.size());
            for (const TrackCandidate& candidate : record->candidates) {
                frame.detections.push_back(candidate.detection);
                frame.colours.push_back(candidate.colour);
            }
        }
    }
    solution.tracks = TrackFaces(frames, parameters.tracker);

    solution.smoothed.reserve(solution.tracks.size());
    for (const FaceTrack& track : solution.tracks) {
        std::vector<CropMeasurement> measurements(track.observations.size());
        for (size_t j = 0; j < track.observations.size(); ++j) {
            const TrackObservation& observation = track.observations[j];
            if (observation.detection < 0) continue;
            // With windowStart 228, a track starting at frame 5 and j equal to 3, the observation
            // belongs to frame 236.
            const int64_t frame = windowStart + track.firstFrame + static_cast<int64_t>(j);
            const FrameAnalysisRecord* record = solution.Record(frame);
            if (record == nullptr || static_cast<size_t>(observation.detection) >= record->candidates.size()) continue;
            const FaceDetection& d = record->candidates[static_cast<size_t>(observation.detection)].detection;
            CropMeasurement& m = measurements[j];
            m.measured = true;
            // The crop is centred on the box, and its extent is the geometric mean of the sides: a
            // 40 by 90 box gives 60.
            m.crop = CropTransformFromGeometry({d.x + 0.5 * d.width, d.y + 0.5 * d.height},
                                               std::sqrt(d.width * d.height), 0.0, kWorkingCropSize);
            m.confidence = GeometryConfidence(d.score, observation.shapeResidual, observation.cost);
        }
        // Pushed for every track, even one without a measurement, so that smoothed and tracks
        // share their indices.
        solution.smoothed.push_back(SmoothCropTrack(windowStart + track.firstFrame, measurements, parameters.crop));
    }
    return solution;
}

}  // namespace velmora
