// Per-frame face localization on the runtime's CPU detector and refiner, shared by every attempt of
// the instance through the temporal cache: the plain analysis of a frame and, for a face that reaches
// the frame edge while frame-edge fill is allowed, its variant refined on the filled crop.

#include <opencv2/imgproc.hpp>

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "inference/ExactContentFingerprint.h"
#include "motion/FrameEdgeVisibility.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/RuntimeLoading.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FaceSelection.h"

namespace velmora::native {

namespace {

// Works out which face of a frame is selected and where its landmarks and working crop lie, and
// shares the answer through the temporal cache. A thread that is given a reservation computes the
// value and holds the key in a guard, which publishes the result or abandons the key on every
// other exit. LocalizeFrame first obtains the plain analysis; a localized face near the frame edge
// then goes through a second key, whose value starts as a copy of the plain one. In the plain
// analysis the detector and refiner run under short leases, with conversion and image work outside
// them.
constexpr int32_t kPlainAnalysis = 5;
// A kind of its own lets the plain and the filled result of one frame sit in the cache side by
// side.
constexpr int32_t kEdgeFilledAnalysis = 1005;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Ends a reservation of the temporal cache exactly once: by publication, or, when the holder leaves
// any other way (an error, an exception), by abandonment so that waiters take the work over.
class TemporalReservation {
public:
    TemporalReservation(ProductionRenderer::TemporalCache& cache, const ProductionRenderer::TemporalKey& key)
        : cache_(cache), key_(key) {}
    ~TemporalReservation() {
        if (open_) cache_.Abandon(key_);
    }
    TemporalReservation(const TemporalReservation&) = delete;
    TemporalReservation& operator=(const TemporalReservation&) = delete;

    void Publish(std::shared_ptr<const ProductionRenderer::TemporalValue> value) {
        // Cleared before the cache call, so the destructor cannot abandon a key that has just been
        // published.
        open_ = false;
        cache_.Publish(key_.generation, key_, std::move(value));
    }
    void Abandon() {
        open_ = false;
        cache_.Abandon(key_);
    }

private:
    ProductionRenderer::TemporalCache& cache_;
    // Held by reference, so the key must outlive the reservation; both users declare the key
    // first.
    const ProductionRenderer::TemporalKey& key_;
    bool open_ = true;
};

}  // namespace

Status ProductionRenderer::Attempt::EnsureAttemptTemporalLocalization() {
    // Only success is remembered, so after a failed load the next call tries again.
    if (temporalLocalizerLoaded) return Status::Success();
    std::string text;
    Status loaded;
    {
        // The lease covers the load alone; the text it produced is logged once the lease has
        // ended.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        loaded = runtime::EnsureTemporalLocalizationLoaded(*runtimeState, &text);
    }
    if (!text.empty()) Log(text);
    if (!loaded.ok()) {
        return Status::Error(loaded.code, "Deterministic temporal localization failed: " + loaded.message);
    }
    temporalLocalizerLoaded = true;
    return Status::Success();
}

// Gathers the inputs an analysis depends on. An input added to the analysis later must be added
// here too, or a value computed with its old setting would be returned as a hit.
ProductionRenderer::TemporalKey ProductionRenderer::Attempt::MakeTemporalKey(double time, const std::string& identity,
                                                                             const RenderRect& bounds,
                                                                             double pixelAspectRatio,
                                                                             int32_t analysisKind) const {
    TemporalKey key;
    key.generation = temporalCacheGeneration;
    key.time = time;
    key.sourceIdentity = identity;
    key.bounds = bounds;
    key.pixelAspectRatio = pixelAspectRatio;
    key.inputEncoding = inputEncoding;
    {
        // Backend, device and fingerprint are read under one lock so that they belong to the same
        // runtime selection.
        std::lock_guard<std::mutex> lock(runtimeState->mutex);
        key.providerBackend = static_cast<int32_t>(runtimeState->selection.backend);
        key.providerDevice = runtimeState->selection.device;
        key.manifestFingerprint = runtimeState->manifestFingerprint;
    }
    key.faceSelection = faceSelection;
    key.detectionInsets = insets;
    key.analysisKind = analysisKind;
    return key;
}

// Goes from the detection's keypoints to a refinement crop, refines landmarks there, maps them
// back to the frame and derives the working crop from them. An index outside the detections
// succeeds without touching the value. The localized flag is set last, so no error exit leaves it
// raised by this call.
Status ProductionRenderer::Attempt::LocalizeSelectedFace(const cv::Mat& frame, TemporalValue& value, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= value.detections.size()) return Status::Success();
    value.selectedIndex = index;
    value.selected = value.detections[static_cast<size_t>(index)];
    CropTransform refinement;
    const Status cropped = ComputeLandmarkRefinementCropTransform(value.selected.keypoints, refinement);
    if (!cropped.ok()) return cropped;
    cv::Mat patch;
    // Without the inverse-map flag OpenCV expects a source-to-destination matrix, which is why
    // imageToCrop is passed as it is. Crop areas outside the frame become black.
    cv::warpPerspective(frame, patch, cv::Matx33d(refinement.imageToCrop.data()), cv::Size(224, 224), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // The refiner receives a bare pointer with no row stride, so the rows must lie back to back.
    if (!patch.isContinuous()) patch = patch.clone();
    value.refinerLandmarks.clear();
    Status refined;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        refined = runtimeState->temporalRefiner.Refine(patch.ptr<float>(), value.refinerLandmarks);
    }
    if (!refined.ok()) return refined;
    value.landmarks.clear();
    value.landmarks.reserve(value.refinerLandmarks.size());
    for (const Point2d& point : value.refinerLandmarks) {
        // Moves each point from crop to frame coordinates; refinerLandmarks keeps the crop
        // coordinates.
        value.landmarks.push_back(TransformPoint(refinement.cropToImage, point));
    }
    CropTransform crop;
    const Status working = ComputeWorkingCropTransform(value.landmarks, crop);
    if (!working.ok()) return working;
    // Quantized so that equal frames give bit-identical crops in every attempt.
    value.crop = QuantizeTemporalCropGeometry(crop);
    value.confidence = GeometryConfidence(value.selected.score, 0.0, 0.0);
    value.localized = true;
    return Status::Success();
}

Status ProductionRenderer::Attempt::AnalyzeLocalizationFrame(double time, const RenderImage* image, cv::Mat& frame,
                                                             bool renderFrame, const std::string& identity,
                                                             const RenderRect& bounds, double pixelAspectRatio,
                                                             TemporalValuePointer& out) {
    out.reset();
    const Status ready = EnsureAttemptTemporalLocalization();
    if (!ready.ok()) return ready;
    const TemporalKey key = MakeTemporalKey(time, identity, bounds, pixelAspectRatio, kPlainAnalysis);
    bool reserved = false;
    const Status acquired = AcquireTemporalAnalysis(key, time, out, reserved);
    // A hit or a finished wait has already filled the output. Only success with a reservation
    // means this thread must do the work.
    if (!acquired.ok() || !reserved) return acquired;

    TemporalReservation reservation(*renderer.temporalCache, key);
    if (frame.empty() && image == nullptr) {
        reservation.Abandon();
        return Status::Error(StatusCode::InvalidArgument, "Temporal analysis has no frame.");
    }
    if (frame.empty()) {
        const Status converted = ConvertHostFrameToSrgb(*image, frame, renderFrame);
        if (!converted.ok()) return converted;
    }
    auto value = std::make_shared<TemporalValue>();
    value->time = time;
    value->bounds = bounds;
    value->pixelAspectRatio = pixelAspectRatio;

    cv::Mat thumbnail;
    // The histogram always comes from 64 x 36 = 2304 area-averaged pixels, whatever the frame
    // size.
    cv::resize(frame, thumbnail, cv::Size(64, 36), 0.0, 0.0, cv::INTER_AREA);
    if (!thumbnail.isContinuous()) thumbnail = thumbnail.clone();
    const LumaHistogram histogram = LumaHistogram32(FloatImageView{
        thumbnail.ptr<float>(), thumbnail.cols, thumbnail.rows, 3, static_cast<int64_t>(thumbnail.step1())});
    for (size_t i = 0; i < histogram.size(); ++i) value->lumaHistogram[i] = histogram[i];
    value->sourceFingerprint = SourceIdentityFingerprint(identity);

    const FloatRgbFrame view{frame.ptr<float>(), frame.cols, frame.rows, static_cast<int64_t>(frame.step1())};
    YuNetDetectionTimings timings;
    Status detected;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        detected = DetectFacesInRegion(runtimeState->temporalDetector, view, insets, value->detections, &timings);
    }
    // A negative time counts as no measurement and is left out of the telemetry.
    if (timings.preprocessMs >= 0.0) {
        telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPreprocessing, timings.preprocessMs);
    }
    if (timings.inferenceMs >= 0.0) {
        telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPrediction, timings.inferenceMs);
    }
    // No face in the region, or none for the ordinal, is an answer too: publishing it spares the
    // other attempts the analysis.
    if (detected.code == StatusCode::NoFace) {
        out = value;
        reservation.Publish(value);
        return Status::Success();
    }
    if (!detected.ok()) return detected;
    const FaceDetection* selected =
        SelectFaceByOrdinal(value->detections, frame.cols, frame.rows, static_cast<uint64_t>(faceSelection),
                            FaceSelectionPolicy{0.6, 5000, 0.3}, &value->eligibleFaces);
    if (selected != nullptr) {
        // The selected pointer points into the detections vector, so the subtraction yields its
        // index: the third entry gives 2. The vector must not change between selection and this
        // call. With no selection the value is published with its localized flag still false.
        const Status localized =
            LocalizeSelectedFace(frame, *value, static_cast<int32_t>(selected - value->detections.data()));
        if (!localized.ok()) return localized;
    }
    out = value;
    reservation.Publish(value);
    return Status::Success();
}

Status ProductionRenderer::Attempt::LocalizeFrame(double time, const RenderImage* image, cv::Mat& frame,
                                                  bool renderFrame, const std::string& identity,
                                                  const RenderRect& bounds, double pixelAspectRatio,
                                                  TemporalValuePointer& out) {
    const Status analysed =
        AnalyzeLocalizationFrame(time, image, frame, renderFrame, identity, bounds, pixelAspectRatio, out);
    const int32_t width = sourceBounds.x2 - sourceBounds.x1;
    const int32_t height = sourceBounds.y2 - sourceBounds.y1;
    // The order matters: the landmarks are read only once a value is known to exist and to be
    // localized.
    if (!analysed.ok() || !edgeFillActive || !out || !out->localized ||
        LandmarksClearOfFrameEdge(out->landmarks, width, height)) {
        return analysed;
    }

    // The plain value is already published, so the variant never waits on this thread.
    const TemporalValuePointer plain = out;
    const TemporalKey key = MakeTemporalKey(time, identity, bounds, pixelAspectRatio, kEdgeFilledAnalysis);
    bool reserved = false;
    // This lookup can overwrite the output, which is why the plain value was set aside first.
    const Status acquired = AcquireTemporalAnalysis(key, time, out, reserved);
    if (!acquired.ok() || !reserved) return acquired;

    TemporalReservation reservation(*renderer.temporalCache, key);
    // When the plain analysis came from the cache nothing was converted, so the pixels may be
    // needed here for the first time.
    if (image != nullptr && frame.empty()) {
        const Status converted = ConvertHostFrameToSrgb(*image, frame, renderFrame);
        if (!converted.ok()) return converted;
    }
    EdgeFillPlanPointer plan;
    const Status resolved = ResolveEdgeFillPlan(time, frame, plain->selected, plain->landmarks, plan);
    if (!resolved.ok()) return resolved;
    // Without a plan the plain value is stored under the variant's key as well, so other attempts
    // get that answer without resolving a plan again.
    if (!plan) {
        out = plain;
        reservation.Publish(plain);
        return Status::Success();
    }
    // Published values are shared and const, so the variant is built on a copy.
    auto variant = std::make_shared<TemporalValue>(*plain);
    Status refined = RefineLandmarksOnFilledCrop(frame, plain->selected, *plan, runtimeState->temporalRefiner,
                                                 variant->refinerLandmarks, variant->landmarks);
    // The working crop depends on the landmarks, so it is derived again from the refined ones.
    if (refined.ok()) {
        CropTransform crop;
        refined = ComputeWorkingCropTransform(variant->landmarks, crop);
        if (refined.ok()) variant->crop = QuantizeTemporalCropGeometry(crop);
    }
    // Cancellation says nothing about the frame, so nothing is published; the guard abandons the
    // key and a waiting render can take over.
    if (refined.code == StatusCode::Cancelled) return refined;
    if (!refined.ok()) {
        // Published under the variant's key, so the failure is not retried while the value is kept.
        Log("render frame_edge_fill time=" + Fixed6(time) + " reason=localization");
        out = plain;
        reservation.Publish(plain);
        return Status::Success();
    }
    variant->edgeFillPlan = plan;
    // Mixes the plan into the fingerprint with wrapping 64-bit arithmetic. For example, 5 and 3
    // give 5 ^ 3 = 6, and 6 times the prime is 6597069769266. The prime is odd, so for one plain
    // frame two different plan identities cannot end in the same fingerprint.
    variant->sourceFingerprint = (plain->sourceFingerprint ^ plan->identity) * kFnvPrime;
    out = variant;
    reservation.Publish(variant);
    return Status::Success();
}

}  // namespace velmora::native
