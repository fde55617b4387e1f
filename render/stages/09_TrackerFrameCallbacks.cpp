// The frames of the clip as the face tracker pulls them from a render attempt: identities, analyses
// on the CPU localization detector, refined landmarks and their edge-filled variant, and the
// candidate faces the frame-edge fill's reference search looks at (through the temporal cache).
// Consecutive questions about one neighbour frame share one fetch, one content identity and one
// conversion.

#include "diagnostics/DiagnosticLog.h"
#include "motion/FrameEdgeVisibility.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// Answers questions about clip frames, asked by frame number, through callbacks bound to the
// attempt. The tracking calls go through AcquireTrackingFrame, which serves the render frame from
// the attempt's own image and any other from a single slot holding the latest neighbour. They
// convert the pixels on first need and then run the detector or refiner on them. The record key
// carries the frame's content identity, and the refining calls compare it before they work on a
// frame. The edge fill's face lookup goes through the temporal cache instead, and skips the fetch
// when a stored analysis can be found.
FloatRgbFrame ViewOf(const cv::Mat& frame) {
    return FloatRgbFrame{frame.ptr<float>(), frame.cols, frame.rows, static_cast<int64_t>(frame.step1())};
}

// Uses the same code as a frame the host did not supply, so a caller sees both as NoFrame.
Status ChangedDuringTracking(int64_t frame) {
    return Status::Error(StatusCode::NoFrame, "Frame " + std::to_string(frame) + " changed during face tracking.");
}

}  // namespace

bool ProductionRenderer::Attempt::TrackSourceCancelled() const {
    // Edits do not stop tracking: its records serve the next render too.
    if (exchange.Cancelled()) return true;
    // A runtime or temporal cache generation other than the one this attempt recorded also counts
    // as cancellation.
    if (renderer.analysisCache->Epoch() != runtimeCacheGeneration) return true;
    return renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration;
}

// The callbacks capture the attempt by plain pointer, so the adapters must not be called after it
// is gone. Calling this again replaces both adapters.
void ProductionRenderer::Attempt::BindFrameAdapters() {
    edgeFillFrames = std::make_unique<RenderEdgeFillFrames>();
    edgeFillFrames->analysis = [this](int64_t frame, EdgeFillFace& face) {
        return EdgeFillAnalysisForFrame(frame, face);
    };
    edgeFillFrames->signature = [this](int64_t frame) { return ShotSignatureForFrame(frame); };
    trackFrameSource = std::make_unique<RenderTrackFrameSource>();
    trackFrameSource->key = [this](int64_t frame, FrameRecordKey& key) { return FrameRecordKeyForFrame(frame, key); };
    trackFrameSource->analyze = [this](int64_t frame, FrameAnalysisRecord& record) {
        return AnalyzeTrackingFrame(frame, record);
    };
    trackFrameSource->refine = [this](int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                                      std::vector<Point2d>& landmarks) {
        return RefineTrackingLandmarks(frame, key, detection, landmarks);
    };
    trackFrameSource->refineFilled = [this](int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                                            const std::vector<Point2d>& landmarks, std::vector<Point2d>& filled,
                                            EdgeFillPlanPointer& plan) {
        return RefineTrackingLandmarksFilled(frame, key, detection, landmarks, filled, plan);
    };
    trackFrameSource->cancelled = [this] { return TrackSourceCancelled(); };
}

// Tries the cache first and fetches the frame only when that yields no value. A frame without a
// localized face is still a success: the key is filled in and the face fields stay as the caller
// passed them.
Status ProductionRenderer::Attempt::EdgeFillAnalysisForFrame(int64_t frame, EdgeFillFace& face) {
    const double time = static_cast<double>(frame);
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    const double aspect = sourceImage->pixelAspectRatio;
    std::string identity;
    TemporalValuePointer value;
    // A known shot signature already carries the content identity, which is enough to build the
    // cache key without asking the host for the frame.
    if (std::shared_ptr<const ShotSignatures::Value> known = FindShotSignature(frame)) {
        identity = known->contentIdentity;
        // The literal 5 must stay equal to kPlainAnalysis in the localization code, or this peek
        // would miss the values published there.
        const TemporalKey key = MakeTemporalKey(time, identity, bounds, aspect, 5);
        TemporalCache& cache = *renderer.temporalCache;
        // A peek: a reservation handed to it is withdrawn at once, so no other render waits for it.
        if (cache.TryLookupOrReserve(key.generation, key, value) == ReservationOutcome::Reserved) cache.Abandon(key);
    }
    // Also reached when another render is still computing the key; the analysis below then waits
    // for that result.
    if (!value) {
        std::unique_ptr<RenderImage> owned;
        const RenderImage* image = nullptr;
        int32_t frameComponents = 0;
        const Status acquired = AcquireFrameImage(frame, owned, image, identity, frameComponents);
        if (!acquired.ok()) return acquired;
        if (shotSignatureRecords.find(frame) == shotSignatureRecords.end()) {
            PublishShotSignature(frame, *image, frameComponents, identity);
        }
        // Pointer equality tells whether the render's own source came back. If so, its conversion
        // lands in the attempt's matrix and is shared with later stages; a neighbour's matrix ends
        // with this call.
        const bool renderFrame = image == sourceImage.get();
        cv::Mat fresh;
        cv::Mat& matrix = renderFrame ? convertedSource : fresh;
        const Status analysed =
            AnalyzeLocalizationFrame(time, image, matrix, renderFrame, identity, bounds, aspect, value);
        if (!analysed.ok()) return analysed;
    }
    face.key = identity;
    if (value && value->localized) {
        face.detections = value->detections;
        face.selected = value->selectedIndex;
        face.landmarks = value->landmarks;
    }
    return Status::Success();
}

// The result only borrows from the attempt. Its pointers to a neighbour stay valid until a
// different neighbour is requested, because that request empties the slot.
Status ProductionRenderer::Attempt::AcquireTrackingFrame(int64_t frame, TrackingFrame& out) {
    out = TrackingFrame{};
    // When renderTimeIsFrame is false, even frameCenter is fetched like a neighbour.
    if (renderTimeIsFrame && frame == frameCenter) {
        out = TrackingFrame{sourceImage.get(), &sourceIdentity, &convertedSource, true};
        return Status::Success();
    }
    if (trackingImage && trackingImage->frame == frame) {
        out = TrackingFrame{trackingImage->image.get(), &trackingImage->identity, &trackingImage->srgb, false};
        return Status::Success();
    }
    // Done before the fetch, so this slot never holds two neighbours at once and a failed fetch
    // leaves no old frame behind to be matched.
    trackingImage.reset();  // releases the previous neighbour's host image

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    std::unique_ptr<RenderImage> image;
    try {
        image = FetchNeighborSource(static_cast<double>(frame));
    } catch (const RenderAcquisitionError&) {
        image.reset();
    }
    const TelemetryTimePoint end = std::chrono::steady_clock::now();
    telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalFetch, start, end);
    // Time and count include fetches that brought no image.
    trackingFetchMs += std::chrono::duration<double, std::milli>(end - start).count();
    ++trackingFetched;
    if (!image) {
        return Status::Error(StatusCode::NoFrame,
                             "The host did not supply frame " + std::to_string(frame) + " for face tracking.");
    }
    // Sizes are compared, not positions: x from 100 to 2020 matches x from 0 to 1920, as both are
    // 1920 wide. Components may differ from the render frame's as long as there are 3 or 4.
    const PixelBounds& b = image->bounds;
    if (!image->floatPixels || (image->components != 3 && image->components != 4) ||
        b.x2 - b.x1 != sourceBounds.x2 - sourceBounds.x1 || b.y2 - b.y1 != sourceBounds.y2 - sourceBounds.y1 ||
        image->pixelAspectRatio != sourceImage->pixelAspectRatio) {
        return Status::Error(StatusCode::NoFrame,
                             "Frame " + std::to_string(frame) + " differs in format from the rendered frame.");
    }
    memory.identities += 1;
    std::string identity;
    const Status hashed = ImageContentIdentity(
        *image, image->components, [this] { return exchange.Cancelled(); }, identity);
    // The slot is filled only after this, so a cancelled or failed hash leaves it empty and the
    // next request fetches again.
    if (!hashed.ok()) return hashed;
    trackingImage.emplace();
    trackingImage->frame = frame;
    trackingImage->image = std::move(image);
    trackingImage->identity = std::move(identity);
    out = TrackingFrame{trackingImage->image.get(), &trackingImage->identity, &trackingImage->srgb, false};
    return Status::Success();
}

// The render frame uses the attempt's own insets. A neighbour's are read from the settings once
// and then remembered by frame number, so the key and the analysis of one frame see the same
// region.
NormalizedDetectionInsets ProductionRenderer::Attempt::FrameInsets(int64_t frame) {
    if (renderTimeIsFrame && frame == frameCenter) return insets;
    const auto known = frameInsets.find(frame);
    if (known != frameInsets.end()) return known->second;
    // The Face Detectable Region may be animated, so a neighbour's is sampled at its own time.
    const RenderSettings sampled = exchange.Settings(static_cast<double>(frame));
    // Starts as a copy, so whatever the four sides below do not replace keeps the render frame's
    // value.
    NormalizedDetectionInsets region = insets;
    region.left = sampled.Number("face_detection_crop_left");
    region.right = sampled.Number("face_detection_crop_right");
    region.top = sampled.Number("face_detection_crop_top");
    region.bottom = sampled.Number("face_detection_crop_bottom");
    frameInsets[frame] = region;
    return region;
}

// The frame number is not put in the key, so two frames with equal content, format and insets get
// equal values here.
Status ProductionRenderer::Attempt::FrameRecordKeyForFrame(int64_t frame, FrameRecordKey& key) {
    TrackingFrame tracked;
    const Status acquired = AcquireTrackingFrame(frame, tracked);
    if (!acquired.ok()) return acquired;
    key = FrameRecordKey{};
    key.sourceIdentity = *tracked.identity;
    key.width = tracked.image->bounds.x2 - tracked.image->bounds.x1;
    key.height = tracked.image->bounds.y2 - tracked.image->bounds.y1;
    key.pixelAspectRatio = tracked.image->pixelAspectRatio;
    key.inputEncoding = inputEncoding;
    {
        // The fingerprint is shared runtime state, so it is copied under the runtime's mutex.
        std::lock_guard<std::mutex> lock(runtimeState->mutex);
        key.modelFingerprint = runtimeState->manifestFingerprint;
    }
    key.detectionInsets = FrameInsets(frame);
    return Status::Success();
}

Status ProductionRenderer::Attempt::AnalyzeTrackingFrame(int64_t frame, FrameAnalysisRecord& record) {
    TrackingFrame tracked;
    const Status acquired = AcquireTrackingFrame(frame, tracked);
    if (!acquired.ok()) return acquired;
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    Status status = ConvertHostFrameToSrgb(*tracked.image, *tracked.srgb, tracked.renderFrame);
    // Loading takes a lease of its own, so it comes before the lease for the detector is
    // requested.
    if (status.ok()) status = EnsureAttemptTemporalLocalization();
    if (!status.ok()) return status;
    const NormalizedDetectionInsets region = FrameInsets(frame);
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        status = AnalyzeFrameForTracking(ViewOf(*tracked.srgb), region, runtimeState->temporalDetector, record);
    }
    if (!status.ok()) return status;
    const RenderImage& image = *tracked.image;
    // The signature is taken from the host's own pixels, not from the converted sRGB matrix.
    const ShotPixelView view{image.pixels,
                             image.rowBytes,
                             image.bounds.x2 - image.bounds.x1,
                             image.bounds.y2 - image.bounds.y1,
                             image.components,
                             2};
    // A signature that cannot be computed reads as invalid, which the shot test treats as a cut.
    if (!ComputeShotSignature(view, record.signature).ok()) record.signature = ShotSignature{};
    // Reached only on success, so neither the count nor the time includes failed analyses.
    ++trackingAnalysed;
    trackingAnalyseMs += MillisecondsSince(start);
    return Status::Success();
}

Status ProductionRenderer::Attempt::RefineTrackingLandmarks(int64_t frame, const FrameRecordKey& key,
                                                            const FaceDetection& detection,
                                                            std::vector<Point2d>& landmarks) {
    TrackingFrame tracked;
    const Status acquired = AcquireTrackingFrame(frame, tracked);
    if (!acquired.ok()) return acquired;
    // The frame may have been fetched again since its key was made. Different content would put
    // landmarks of one picture into the record of another, so the call stops here.
    if (*tracked.identity != key.sourceIdentity) return ChangedDuringTracking(frame);
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    Status status = ConvertHostFrameToSrgb(*tracked.image, *tracked.srgb, tracked.renderFrame);
    if (status.ok()) status = EnsureAttemptTemporalLocalization();
    if (!status.ok()) return status;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        status = RefineTrackCandidate(ViewOf(*tracked.srgb), detection, runtimeState->temporalRefiner, landmarks);
    }
    // The count covers successes only, while the time below also includes failed refinements.
    if (status.ok()) ++trackingRefined;
    trackingRefineMs += MillisecondsSince(start);
    return status;
}

Status ProductionRenderer::Attempt::RefineTrackingLandmarksFilled(int64_t frame, const FrameRecordKey& key,
                                                                  const FaceDetection& detection,
                                                                  const std::vector<Point2d>& landmarks,
                                                                  std::vector<Point2d>& filled,
                                                                  EdgeFillPlanPointer& plan) {
    // Cleared first because a null plan together with success is how the caller learns that there
    // is no filled variant.
    plan.reset();
    // These tests need no pixels, so a face clear of the edge costs no fetch or conversion.
    if (!edgeFillActive ||
        LandmarksClearOfFrameEdge(landmarks, sourceBounds.x2 - sourceBounds.x1, sourceBounds.y2 - sourceBounds.y1)) {
        return Status::Success();
    }
    TrackingFrame tracked;
    const Status acquired = AcquireTrackingFrame(frame, tracked);
    if (!acquired.ok()) return acquired;
    if (*tracked.identity != key.sourceIdentity) return ChangedDuringTracking(frame);
    Status status = ConvertHostFrameToSrgb(*tracked.image, *tracked.srgb, tracked.renderFrame);
    if (status.ok()) status = EnsureAttemptTemporalLocalization();
    if (!status.ok()) return status;
    // The reference search may fetch other frames; the tracking image is held through the matrix copy.
    const cv::Mat srgb = *tracked.srgb;
    // Once this has run, the pointers in tracked may refer to a slot that now holds another frame.
    // Use the local matrix from here on; its copied header shares the pixels and keeps them alive.
    status = ResolveEdgeFillPlan(static_cast<double>(frame), srgb, detection, landmarks, plan);
    if (!status.ok() || !plan) return status;
    // Takes the refiner's first output, which is dropped here; the tracker receives the second one
    // in filled.
    std::vector<Point2d> points;
    status = RefineLandmarksOnFilledCrop(srgb, detection, *plan, runtimeState->temporalRefiner, points, filled);
    // Cancellation must reach the caller as it is. Any other failure is logged and turned into
    // success without a plan, so tracking goes on with the plain landmarks.
    if (status.ok() || status.code == StatusCode::Cancelled) return status;
    Log("render frame_edge_fill time=" + std::to_string(frame) + " reason=localization");
    // The plan was resolved before the refinement failed. Left set, it would present filled as a
    // valid result.
    plan.reset();
    return Status::Success();
}

}  // namespace velmora::native
