#pragma once

// The frames of one render attempt as the face-track analysis cache sees them: identities,
// analyses and refined landmarks, pulled on demand. The cache never sees pixels and calls the
// source with none of its locks held, possibly from several render threads at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/FrameEdgeFillPlan.h"
#include "core/Status.h"
#include "core/Types.h"
#include "tracking/FrameAnalysis.h"

namespace velmora {

class TrackFrameSource {
public:
    virtual ~TrackFrameSource() = default;

    // Writes the identity of the source frame into a key reset to its defaults.
    virtual Status Key(int64_t frame, FrameRecordKey& key) = 0;
    // Fills a freshly value-initialised record: candidates and shot signature.
    virtual Status Analyze(int64_t frame, FrameAnalysisRecord& record) = 0;
    // The 203 refined landmarks of the detection, in frame pixels.
    virtual Status Refine(int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                          std::vector<Point2d>& landmarks) = 0;
    // Refines the plain landmarks again on a crop whose parts outside the frame were filled from
    // neighbouring frames, and writes the plan used (left empty when nothing needed filling).
    virtual Status RefineFilled(int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                                const std::vector<Point2d>& landmarks, std::vector<Point2d>& filled,
                                std::shared_ptr<const FrameEdgeFillPlan>& plan) = 0;
    // True when the render that owns the source no longer wants the result.
    virtual bool Cancelled() = 0;
};

}  // namespace velmora
