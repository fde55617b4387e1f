// The start of stage 18: the moving gate and the motion of the face between the previous, current
// and next frames, which the paste-back blurs along with the shutter fraction.

#include <opencv2/imgproc.hpp>

#include "detail/DetailConsistency.h"
#include "detail/RefinedDetailFlow.h"
#include "diagnostics/DiagnosticLog.h"
#include "motion/CropMotionVelocity.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {}  // namespace

// Warps the reference frames of neighbouring offsets into 512 crops, sets the moving gate, then
// measures a velocity field over the crop from the previous, current and next detail crops. The
// first method calls the second and returns its Flow, so a cancellation in either one leaves the
// attempt. The gate has to be set first, because the measurement is skipped while it is open. Both
// read frames through the shared neighbour ledger and tell it when a use is finished. An open gate
// or an unusable velocity clears completedCacheFlag, and the later publication then refuses the
// result.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::AnchorsAndMotionVelocity() {
    if ((detailConsistencyActive || featureSmoothingWanted) && StageStopRequested("detail-consistency")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // Anchor crops of the enhanced-detail references the neighbours matched.
    anchorCrops.clear();
    for (const EnhancedDetailReference& reference : neighbours.references) {
        // Offset 0 is the frame being rendered, which needs no anchor to itself.
        if (reference.offset == 0) continue;
        const EnhancedNeighborInput* input = nullptr;
        for (const EnhancedNeighborInput& candidate : enhancedNeighbors) {
            if (candidate.offset == reference.offset) input = &candidate;
        }
        // Without a matching input no entry is made for the offset, so a reader of anchorCrops
        // finds it absent rather than invalid.
        if (input == nullptr || !input->controlsMatch) continue;
        const DetailFrameLedger::Entry* entry = neighbours.ledger.Find(reference.offset, EnhancedDetailAnchors);
        if (entry == nullptr) {
            // The ledger can hold a frame at this offset and still give no entry for the anchor
            // use. The result then lacks an anchor, so it must not be cached as complete. An
            // offset the ledger does not hold leaves the flag alone.
            if (neighbours.ledger.Holds(reference.offset)) completedCacheFlag = false;
            continue;
        }
        const DetailFrameLedger::Frame* held = &entry->frame;
        AnchorCrops& anchor = anchorCrops[reference.offset];
        anchor.frameSize = held->frame.size();
        // Stays true unless the detail crop sampling below fails.
        anchor.valid = true;
        if (!input->canonical) {
            // Without the inverse-map flag, OpenCV takes the matrix as source to destination,
            // which is the direction of imageToCrop. Crop pixels that fall outside the frame
            // become black.
            cv::warpPerspective(held->frame, anchor.crop, cv::Matx33d(input->crop.imageToCrop.data()),
                                cv::Size(512, 512), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        }
        // The reference's enhanced detail is built on its detail crop, which a canonical input the
        // detail stage prepared for its own use does not carry.
        if (!input->canonical || input->canonical->detailCrop.empty()) {
            // A view of the held pixels, not a copy. The stride is step1(), counted in floats and
            // not in bytes.
            const FloatRgbFrame frame{held->frame.ptr<float>(), held->frame.cols, held->frame.rows,
                                      static_cast<int64_t>(held->frame.step1())};
            anchor.status = SampleAntialiasedDetailCrop(frame, input->crop, 512, anchor.detailCrop,
                                                        DetailCropBorder::Replicate, DetailCropKernel::PhotographCubic);
            // After a failure the entry stays in the map, with valid false and the reason in
            // status.
            anchor.valid = anchor.status.ok();
        }
        memory.productBytes += DetailFrameLedger::Bytes(anchor.crop) + DetailFrameLedger::Bytes(anchor.detailCrop);
    }
    // The loop reads frames through pointers into ledger entries, so both uses are declared
    // finished only after it.
    neighbours.ledger.Done(DetailConsistencyNeighbors);
    neighbours.ledger.Done(EnhancedDetailAnchors);

    const InteractiveQualityGateDecision gate = InteractiveQualityGate(admittedGeneration);
    movingGate = gate.movingAllowed;
    uhdGateName = gate.label;
    if (movingGate) completedCacheFlag = false;

    // Cleared before the measurement, so that each early return there leaves an empty field, which
    // the UHD application turns into no velocity and a blur amount of 0.
    motionVelocity.clear();
    const Flow flow = MeasureMotionVelocity();
    neighbours.ledger.Done(OnDemandDetailCrop);
    return flow;
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::MeasureMotionVelocity() {
    if (neighbours.motionBlurNeed <= 0 || movingGate) return Flow::Continue;

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    const CancelCallback cancel = [this] { return AttemptCancelled(); };
    cv::Mat previous, current, next;
    // Each step runs only if the one before succeeded. A failure here skips the neighbours and the
    // estimate and ends in the branch that clears completedCacheFlag.
    Status status = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
    if (status.ok()) status = CanonicalSourceDetailCrop(current);
    if (status.ok()) {
        for (const int32_t offset : {-1, 1}) {
            cv::Mat& crop = offset < 0 ? previous : next;
            // The neighbour's detail crop as the neighbour work keeps it for the motion blur: made
            // already, or made now from its held frame; a frame released before this stage stays
            // missing, and a neighbour the acquisition never stored is fetched here.
            if (NeighborDetailCrop(offset, nullptr, crop) || neighbours.ledger.Holds(offset)) continue;
            DetailNeighborStorage storage;
            storage.offset = offset;
            try {
                if (!FetchDetailNeighbor(storage)) continue;
            } catch (const RenderStatusError& error) {
                // A cancelled fetch ends the attempt quietly; other errors go on to the caller.
                if (error.code() != StatusCode::Cancelled) throw;
                SetDisposition(RenderTerminalDisposition::Cancelled);
                return Flow::Leave;
            }
            // An empty crop is the sign of a missing neighbour, so a failed one must not keep
            // partial pixels.
            if (!NeighborDetailCrop(offset, &storage.frame, crop)) crop.release();
        }
    }

    // Slot 0 is the previous frame and slot 1 the next. A slot without a flow at offset -1 or 1
    // stays default-constructed.
    std::array<CropMotionFlow, 2> flows;
    for (const DetailSourceFlow& flow : detailSourceFlows) {
        if (flow.offset == -1) flows[0] = CropMotionFlow{flow.forward, flow.backward};
        if (flow.offset == 1) flows[1] = CropMotionFlow{flow.forward, flow.backward};
    }
    cv::Mat velocity;
    if (status.ok()) {
        CropMotionServices services;
        services.sourcesMayMatch = [](const cv::Mat& a, const cv::Mat& b) { return DetailSourcesMayMatch(a, b); };
        services.refineFlow = [](const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward,
                                 const CancelCallback& stop) {
            return EstimateRefinedDetailFlow(a, b, forward, backward, stop);
        };
        services.flowConfidence = [](const cv::Mat& a, const cv::Mat& b, const cv::Mat& forward,
                                     const cv::Mat& backward) { return DetailFlowConfidence(a, b, forward, backward); };
        status = EstimateCropMotionVelocity(services, previous, current, next, velocity, cancel, &flows);
    }
    // The stop request is asked again because the estimate can return ok although a stop came in
    // meanwhile.
    if (status.code == StatusCode::Cancelled || StageStopRequested("motion-velocity")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // The copy below reads 512 * 512 * 2 = 524288 floats from one pointer, so type, size and
    // continuity must all hold. An empty Mat fails the test too.
    if (status.ok() && velocity.type() == CV_32FC2 && velocity.isContinuous() && velocity.rows == 512 &&
        velocity.cols == 512) {
        motionVelocity.assign(velocity.ptr<float>(), velocity.ptr<float>() + static_cast<size_t>(512) * 512 * 2);
    } else {
        // The render goes on without a velocity, but a replay from the cache would repeat that
        // lack of blur.
        completedCacheFlag = false;
    }
    Log("render motion_blur mode=" + std::to_string(motionBlur) + " shutter_angle=" + Fixed6(motionBlurShutterAngle) +
        " previous=" + (previous.empty() ? "0" : "1") + " next=" + (next.empty() ? "0" : "1") + " velocity_ms=" +
        Fixed6(MillisecondsSince(start)) + " status=" + (status.ok() ? std::string("ok") : status.message));
    return Flow::Continue;
}

}  // namespace velmora::native
