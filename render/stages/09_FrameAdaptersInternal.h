#pragma once

// The two frame interfaces a render attempt lends to the components it calls: the face tracker pulls
// frame identities, analyses and refined landmarks through a TrackFrameSource, and the frame-edge
// fill's reference search pulls candidate faces and shot signatures through EdgeFillFrames. Each
// operation forwards to a callback that the attempt binds to its own state; an unbound callback
// raises std::bad_function_call. The adapters live no longer than the attempt.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/FrameEdgeFillPlan.h"
#include "core/Status.h"
#include "core/Types.h"
#include "motion/FrameEdgeReference.h"
#include "tracking/TrackFrameSource.h"

namespace velmora::native {

class RenderTrackFrameSource final : public TrackFrameSource {
public:
    std::function<Status(int64_t, FrameRecordKey&)> key;
    std::function<Status(int64_t, FrameAnalysisRecord&)> analyze;
    std::function<Status(int64_t, const FrameRecordKey&, const FaceDetection&, std::vector<Point2d>&)> refine;
    std::function<Status(int64_t, const FrameRecordKey&, const FaceDetection&, const std::vector<Point2d>&,
                         std::vector<Point2d>&, std::shared_ptr<const FrameEdgeFillPlan>&)>
        refineFilled;
    std::function<bool()> cancelled;

    Status Key(int64_t frame, FrameRecordKey& out) override { return key(frame, out); }
    Status Analyze(int64_t frame, FrameAnalysisRecord& record) override { return analyze(frame, record); }
    Status Refine(int64_t frame, const FrameRecordKey& k, const FaceDetection& detection,
                  std::vector<Point2d>& landmarks) override {
        return refine(frame, k, detection, landmarks);
    }
    Status RefineFilled(int64_t frame, const FrameRecordKey& k, const FaceDetection& detection,
                        const std::vector<Point2d>& landmarks, std::vector<Point2d>& filled,
                        std::shared_ptr<const FrameEdgeFillPlan>& plan) override {
        return refineFilled(frame, k, detection, landmarks, filled, plan);
    }
    bool Cancelled() override { return cancelled(); }
};

class RenderEdgeFillFrames final : public EdgeFillFrames {
public:
    std::function<Status(int64_t, EdgeFillFace&)> analysis;
    std::function<const ShotSignature*(int64_t)> signature;

    Status Analysis(int64_t frame, EdgeFillFace& face) override { return analysis(frame, face); }
    const ShotSignature* Signature(int64_t frame) override { return signature(frame); }
};

}  // namespace velmora::native
