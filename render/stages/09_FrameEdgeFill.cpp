// Frame-edge fill in the render attempt: the reference frame and its plan, host frames with their
// content identities, the converted reference images kept by the renderer, crops filled from a
// reference, landmarks refined on such crops, and the shot signatures of the frames the reference
// search looks at, through the signature cache.

#include <opencv2/imgproc.hpp>

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "motion/EdgeFillPlan.h"
#include "motion/FrameEdgeFilledCrop.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {}  // namespace

// Supplies the frame-edge fill with pixels, content identities and shot signatures.
// AcquireFrameImage is the base: it yields the render's own source image or a fetched neighbour,
// together with its identity. ResolveEdgeFillPlan runs the reference search, checks the found
// frame against its recorded identity and builds the plan; SampleCropWithEdgeFill later finds that
// plan's reference again by frame and identity, through the renderer's reference cache. Signatures
// have two levels, the attempt's own records and the renderer's shared cache, and the shared one
// is no longer read once staleRecordsChecked is set.
Status ProductionRenderer::Attempt::AcquireFrameImage(int64_t frame, std::unique_ptr<RenderImage>& owned,
                                                      const RenderImage*& image, std::string& identity,
                                                      int32_t& frameComponents) {
    image = nullptr;
    // The render frame is borrowed from sourceImage and owned is left alone. For a neighbour,
    // image points into owned, so the caller must keep owned alive while it uses image. On failure
    // image stays null.
    if (renderTimeIsFrame && frame == frameCenter) {
        image = sourceImage.get();
        identity = sourceIdentity;
        frameComponents = components;
        return Status::Success();
    }
    owned.reset();
    try {
        // Only RenderAcquisitionError counts as a missing frame; other exceptions pass on to the
        // caller.
        owned = FetchNeighborSource(static_cast<double>(frame));
    } catch (const RenderAcquisitionError&) {
        owned.reset();
    }
    // Zero stands for both a missing frame and an unsupported component count, so a two-component
    // image fails the check below.
    frameComponents = owned && (owned->components == 3 || owned->components == 4) ? owned->components : 0;
    // Neighbours must match the source geometry exactly, because reference sizes and signature
    // keys are taken from sourceBounds for whatever frame is asked for. A frame one pixel narrower
    // is refused.
    const bool usable = owned && owned->floatPixels && frameComponents != 0 &&
                        owned->pixelAspectRatio == sourceImage->pixelAspectRatio &&
                        owned->bounds.x1 == sourceBounds.x1 && owned->bounds.y1 == sourceBounds.y1 &&
                        owned->bounds.x2 == sourceBounds.x2 && owned->bounds.y2 == sourceBounds.y2;
    if (!usable) {
        return Status::Error(StatusCode::NoFrame,
                             "The host did not supply frame " + std::to_string(frame) + " for the frame-edge fill.");
    }
    memory.identities += 1;
    const Status hashed = ImageContentIdentity(
        *owned, frameComponents, [this] { return exchange.Cancelled(); }, identity);
    // A cancelled or failed hash leaves image null even though owned holds the frame.
    if (!hashed.ok()) return hashed;
    image = owned.get();
    return Status::Success();
}

std::shared_ptr<const cv::Mat> ProductionRenderer::Attempt::LoadEdgeFillReference(int64_t frame,
                                                                                  const std::string& identity) {
    const int32_t width = sourceBounds.x2 - sourceBounds.x1;
    const int32_t height = sourceBounds.y2 - sourceBounds.y1;
    // The result is an image held through the cache, so without a cache there is no reference and
    // the crop falls back to the plain one.
    if (!renderer.edgeFillReferences) return {};
    // The key holds the content identity and not the frame number, so two frames with equal
    // content share one entry. The encoding belongs to it because the converted pixels depend on
    // it.
    const EdgeFillReferenceCache::Key key{identity, inputEncoding, width, height};
    if (std::shared_ptr<const cv::Mat> hit = renderer.edgeFillReferences->Lookup(key)) return hit;

    std::unique_ptr<RenderImage> owned;
    const RenderImage* image = nullptr;
    std::string acquired;
    int32_t frameComponents = 0;
    // If the host now supplies other content for this frame, no reference is returned, since the
    // plan was made for the pixels of the old identity.
    if (!AcquireFrameImage(frame, owned, image, acquired, frameComponents).ok() || acquired != identity) return {};
    cv::Mat converted;
    if (image == sourceImage.get()) {
        if (!ConvertHostFrameToSrgb(*image, convertedSource, true).ok()) return {};
        // Copying a cv::Mat shares its pixels. The clone keeps the cached image apart from
        // convertedSource, which the attempt goes on using; a neighbour is converted into a local
        // Mat and can simply be moved.
        converted = convertedSource.clone();
    } else if (!ConvertHostFrameToSrgb(*image, converted, false).ok()) {
        return {};
    }
    if (converted.cols != width || converted.rows != height) return {};
    return renderer.edgeFillReferences->Insert(key, std::move(converted));
}

void ProductionRenderer::Attempt::SampleCropWithEdgeFill(const cv::Mat& frame, const std::array<double, 9>& imageToCrop,
                                                         int32_t size, const FrameEdgeFillPlan* plan, cv::Mat& out) {
    // The cv::Mat constructor wants a non-const pointer and does not copy, hence the const_cast;
    // the clone gives the matrix its own data.
    const cv::Mat matrix = cv::Mat(3, 3, CV_64F, const_cast<double*>(imageToCrop.data())).clone();
    if (plan != nullptr) {
        if (std::shared_ptr<const cv::Mat> reference = LoadEdgeFillReference(plan->frame, plan->frameKey)) {
            SampleFrameEdgeFilledCrop(frame, *reference, *plan, matrix, size, out);
            return;
        }
    }
    // Without a reference the crop is the plain one, black outside the frame.
    cv::warpPerspective(frame, out, matrix, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
}

Status ProductionRenderer::Attempt::RefineLandmarksOnFilledCrop(const cv::Mat& frame, const FaceDetection& detection,
                                                                const FrameEdgeFillPlan& plan,
                                                                const LandmarkRefiner& refiner,
                                                                std::vector<Point2d>& points,
                                                                std::vector<Point2d>& landmarks) {
    CropTransform crop;
    const Status cropped = ComputeLandmarkRefinementCropTransform(detection.keypoints, crop);
    if (!cropped.ok()) return cropped;
    cv::Mat patch;
    SampleCropWithEdgeFill(frame, crop.imageToCrop, 224, &plan, patch);
    // The refiner receives a bare float pointer and no row stride, so the rows must lie without
    // gaps.
    if (!patch.isContinuous()) patch = patch.clone();
    points.clear();
    Status refined;
    {
        // The lease covers only the inference. Sampling the crop, which may fetch and convert a
        // host frame, is done before it is taken.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        refined = refiner.Refine(patch.ptr<float>(), points);
    }
    if (!refined.ok()) return refined;
    // The caller gets both forms: points in crop coordinates and landmarks mapped back to the
    // image. A failed refinement returns earlier and leaves landmarks as they were.
    landmarks.clear();
    landmarks.reserve(points.size());
    for (const Point2d& point : points) landmarks.push_back(TransformPoint(crop.cropToImage, point));
    return Status::Success();
}

Status ProductionRenderer::Attempt::ResolveEdgeFillPlan(double time, const cv::Mat& frame,
                                                        const FaceDetection& detection,
                                                        std::span<const Point2d> landmarks, EdgeFillPlanPointer& plan) {
    // Success with an empty plan is a normal result, meaning that no reference was found or its
    // image could not be loaded. An error comes from the search or from cancellation.
    plan.reset();
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    EdgeFillRequest request;
    request.time = time;
    request.firstFrame = args.sourceFirstFrame;
    request.lastFrame = args.sourceLastFrame;
    request.width = sourceBounds.x2 - sourceBounds.x1;
    request.height = sourceBounds.y2 - sourceBounds.y1;
    request.detection = detection;
    request.landmarks = landmarks;
    EdgeFillReference reference;
    Status status = ResolveFrameEdgeReference(request, *edgeFillFrames, reference);
    // The check compares the host's current pixels with the identity the search relied on. The
    // second result is not checked again, so a call searches at most twice.
    if (status.ok() && reference.found && !staleRecordsChecked) {
        std::unique_ptr<RenderImage> owned;
        const RenderImage* image = nullptr;
        std::string identity;
        int32_t frameComponents = 0;
        if (AcquireFrameImage(reference.frame, owned, image, identity, frameComponents).ok() &&
            identity != reference.frameKey) {
            // The host's frame changed since its records were gathered: search again on fresh ones.
            Log("render frame_edge_fill stale_records frame=" + std::to_string(reference.frame));
            // Set before the second search, because FindShotSignature then skips the shared cache.
            // With the attempt's records cleared as well, signatures are computed from newly
            // acquired frames.
            staleRecordsChecked = true;
            shotSignatureRecords.clear();
            owned.reset();
            status = ResolveFrameEdgeReference(request, *edgeFillFrames, reference);
        }
    }
    // A changed analysis epoch or temporal generation means the caches moved on while the search
    // ran, so its result is dropped just as for a cancelled render.
    if (status.ok() && (exchange.Cancelled() || renderer.analysisCache->Epoch() != runtimeCacheGeneration ||
                        renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration)) {
        status = Status::Error(StatusCode::Cancelled, "The frame-edge fill was cancelled.");
    }
    if (!status.ok()) return status;
    std::string reason = reference.reason;
    if (reference.found) {
        if (std::shared_ptr<const cv::Mat> image = LoadEdgeFillReference(reference.frame, reference.frameKey)) {
            // The gains are measured on the reference pixels themselves, so a reference that was
            // found but cannot be loaded yields no plan.
            const std::array<float, 3> gains =
                MeasureEdgeFillGain(frame, *image, reference.referenceToCurrent, landmarks);
            plan = MakeFrameEdgeFillPlan(reference, gains);
        } else {
            reason = "reference-unavailable";
        }
    }
    Log("render frame_edge_fill time=" + Fixed6(time) + " filled=" + (plan ? "1" : "0") +
        " reference=" + std::to_string(reference.frame) + " distance=" + std::to_string(reference.distance) +
        " strength=" + Fixed6(reference.strength) + " residual=" + Fixed6(reference.residual) + " pose_frames=" +
        std::to_string(reference.poseFrames) + " reason=" + reason + " elapsed_ms=" + Fixed6(MillisecondsSince(start)));
    return Status::Success();
}

// ---- The frames of the reference search -----------------------------------------------------------

ProductionRenderer::ShotSignatures::Key ProductionRenderer::Attempt::ShotSignatureKeyFor(int64_t frame) const {
    // The source's bounds and pixel aspect ratio serve for neighbours too, since AcquireFrameImage
    // refuses frames that differ in either.
    ShotSignatures::Key key;
    key.generation = shotSignatureGeneration;
    key.frame = frame;
    key.bounds = RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    key.pixelAspectRatio = sourceImage->pixelAspectRatio;
    return key;
}

std::shared_ptr<const ProductionRenderer::ShotSignatures::Value> ProductionRenderer::Attempt::FindShotSignature(
    int64_t frame) {
    const auto held = shotSignatureRecords.find(frame);
    if (held != shotSignatureRecords.end()) return held->second;
    // Once a record was found stale the shared cache may hold more of them.
    if (staleRecordsChecked || !renderer.shotSignatures) return {};
    std::shared_ptr<const ShotSignatures::Value> found = renderer.shotSignatures->Lookup(ShotSignatureKeyFor(frame));
    // Keeping the shared pointer in the attempt's records keeps the signature alive even if the
    // shared cache drops its entry.
    if (found) shotSignatureRecords[frame] = found;
    return found;
}

void ProductionRenderer::Attempt::PublishShotSignature(int64_t frame, const RenderImage& image, int32_t imageComponents,
                                                       const std::string& identity) {
    auto value = std::make_shared<ShotSignatures::Value>();
    const ShotPixelView view{image.pixels,
                             image.rowBytes,
                             image.bounds.x2 - image.bounds.x1,
                             image.bounds.y2 - image.bounds.y1,
                             imageComponents,
                             2};
    // A failed signature publishes nothing, so the lookup that follows in ShotSignatureForFrame
    // ends in null.
    if (!ComputeShotSignature(view, value->signature).ok()) return;
    value->contentIdentity = identity;
    const bool renderFrame = renderTimeIsFrame && frame == frameCenter;
    // A host that answers every time with the render frame would otherwise teach the cache a wrong
    // signature for the neighbour.
    if (renderer.shotSignatures && (renderFrame || identity != sourceIdentity)) {
        {
            const ShotSignatures::Key key = ShotSignatureKeyFor(frame);
            renderer.shotSignatures->Publish(key.generation, key, value);
        }
    }
    // The attempt keeps the value even when it was not shared. If frame 41 comes back with the
    // identity of render frame 40, this render uses the signature but the cache does not receive
    // it.
    shotSignatureRecords[frame] = std::move(value);
}

// The pointer is borrowed from shotSignatureRecords: it holds until the entry is replaced or the
// stale-record path clears the map, so callers must not keep it across a new search.
const ShotSignature* ProductionRenderer::Attempt::ShotSignatureForFrame(int64_t frame) {
    if (std::shared_ptr<const ShotSignatures::Value> found = FindShotSignature(frame)) return &found->signature;
    std::unique_ptr<RenderImage> owned;
    const RenderImage* image = nullptr;
    std::string identity;
    int32_t frameComponents = 0;
    if (AcquireFrameImage(frame, owned, image, identity, frameComponents).ok()) {
        PublishShotSignature(frame, *image, frameComponents, identity);
    }
    // Picks up what was just published; null tells the search that the frame could not be acquired
    // or has no signature.
    std::shared_ptr<const ShotSignatures::Value> found = FindShotSignature(frame);
    return found ? &found->signature : nullptr;
}

}  // namespace velmora::native
