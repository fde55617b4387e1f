// Tracking and localization (stage 9): the face track, the shared per-frame localization or the main
// detector and landmark refiner of the loaded runtime, the analysis-cache key and lookup with the
// frame-edge fill of the frame, and the geometry-only exit for default controls.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "image/Resample.h"
#include "inference/ExactContentFingerprint.h"
#include "motion/FrameEdgeVisibility.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "tracking/FrameAnalysis.h"

namespace velmora::native {

namespace {

// Folds an edge-fill plan's identity into a localization identity: xor first, then multiply. The
// product wraps modulo 2^64, which unsigned arithmetic allows, and the multiply spreads the xored
// bits, so applying the same plan twice does not cancel out as a bare xor would.
constexpr uint64_t kFnvPrime = 1099511628211ull;
// "shareloc" and "trackloc" in ASCII: where the face of a per-frame localization came from.
constexpr uint64_t kSharedLocalizationTag = 0x73686172656c6f63ull;
constexpr uint64_t kTrackLocalizationTag = 0x747261636b6c6f63ull;

// Whether a decode (never wider than the crop's size) can be pasted back over the crop: a crop of
// fewer than about 4 frame pixels would need a wider prefilter than the warp accepts.
bool FaceLargeEnoughToEdit(const CropTransform& crop) {
    // The extent test has to come first, because it keeps a zero or negative extent out of the
    // division. With size 512 and extent 256 the reduction handed to the sigma function is 2; at
    // extent 8 it is 64, so smaller faces ask for a wider prefilter.
    return crop.extent > 0.0 && ReductionPrefilterSigma(crop.size / crop.extent) <= kMaximumPrefilterSigma;
}

}  // namespace

// Hashes the shape and then the pixels row by row, so equal bytes in a different layout give
// different input to the hash. The matrix must hold 32-bit floats, since the row length is
// computed with sizeof(float) whatever the type says.
uint64_t DenseFloatFingerprint(const cv::Mat& matrix) {
    inference::ExactContentFingerprint64 fingerprint(0);
    fingerprint.AddField(1, std::string_view("dense-float-mat-xxh64-v1"));
    fingerprint.AddUnsignedField(2, static_cast<uint64_t>(matrix.rows));
    fingerprint.AddUnsignedField(3, static_cast<uint64_t>(matrix.cols));
    fingerprint.AddUnsignedField(4, static_cast<uint64_t>(matrix.type() & 0xfff));
    fingerprint.AddUnsignedField(5, static_cast<uint64_t>(matrix.channels()));
    const size_t rowBytes = static_cast<size_t>(matrix.channels()) * static_cast<size_t>(matrix.cols) * sizeof(float);
    // Reading through ptr(i) leaves out any padding between rows, so a cropped view and a compact
    // copy of the same pixels hash alike. The row index is hashed with each row.
    for (int i = 0; i < matrix.rows; ++i) {
        fingerprint.AddUnsignedField(10, static_cast<uint64_t>(i));
        fingerprint.AddField(11,
                             std::span<const std::byte>(reinterpret_cast<const std::byte*>(matrix.ptr(i)), rowBytes));
    }
    const uint64_t value = fingerprint.Finish();
    // Zero is never returned, so a caller can tell a computed fingerprint from a field that is
    // still zero.
    return value == 0 ? 1 : value;
}

// Distance a-b divided by distance c-d. Points (0,0) and (3,4) over points (0,0) and (0,10) give 5
// / 10, about 0.5. The small term in the divisor keeps coinciding c and d from dividing by zero.
// The indices are not checked, so the caller must make sure that the landmark list is long enough.
double DistanceRatio(const std::vector<Point2d>& points, int32_t a, int32_t b, int32_t c, int32_t d) {
    const Point2d& pa = points[static_cast<size_t>(a)];
    const Point2d& pb = points[static_cast<size_t>(b)];
    const Point2d& pc = points[static_cast<size_t>(c)];
    const Point2d& pd = points[static_cast<size_t>(d)];
    return std::hypot(pa.x - pb.x, pa.y - pb.y) / (std::hypot(pc.x - pd.x, pc.y - pd.y) + 0.000001);
}

// The exit for a frame without a usable face. A nonzero noFaceBehavior turns it into an exception,
// and then neither the disposition nor the matte flag nor the warning is set. With zero the render
// ends normally as NoFace, and the returned Leave stops the later stages.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::NoFaceFound(const std::string& message) {
    Log("render face unavailable reason=" + message);
    if (noFaceBehavior != 0) throw std::runtime_error(message);
    SetDisposition(RenderTerminalDisposition::NoFace);
    if (matteActive) matteNoFace = true;
    SetPersistentFaceSelectionWarningBestEffort(exchange, message);
    return Flow::Leave;
}

// Runs the normal paste-back with an empty image and geometryOnly set, so the crop and landmarks
// are processed without a decode. The matte pointer is passed only when a matte is wanted. A
// failed paste throws before lastVisible is cleared or the attempt is marked Completed.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PasteFaceGeometryOnly(const CropTransform& crop,
                                                                                     std::span<const Point2d> landmarks,
                                                                                     bool moving) {
    PasteOptions options;
    options.interactivePreview = moving;
    options.geometryOnly = true;
    options.matte = matteActive ? &matteGeometry : nullptr;
    const Status pasted = PasteBackDecodedFace({}, 512, crop, landmarks, options);
    if (!pasted.ok()) throw RenderStatusError(pasted);
    Log("render default controls: face geometry only, no decode");
    renderer.lastVisible->ClearAt(args.time);
    SetDisposition(RenderTerminalDisposition::Completed);
    return Flow::Leave;
}

// Smoothstep fade of the mix over the first quarter of the strength range. Strength 0.125 scales
// to s = 0.5, and (3 - 1) * 0.25 gives half the mix; from strength 0.25 upward s is 1 and the mix
// is returned unchanged. Negative strength gives 0.
double TrackFadeMix(double mix, double strength) noexcept {
    const double scaled = 4.0 * strength;
    const double s = scaled < 0.0 ? 0.0 : std::min(1.0, scaled);
    return mix * (3.0 - 2.0 * s) * s * s;
}

// Applies the same rules as NoFaceFound for a face that the tracker or the per-frame localization
// could not supply, with the count of eligible faces in the message. It returns nothing, so each
// caller must leave the attempt itself.
void ProductionRenderer::Attempt::ReportUnavailableFace(uint64_t eligible) {
    const std::string message = FaceOrdinalUnavailableMessage(static_cast<uint64_t>(faceSelection), eligible);
    Log("temporal current analysis unavailable reason=" + message);
    if (noFaceBehavior != 0) throw std::runtime_error(message);
    SetDisposition(RenderTerminalDisposition::NoFace);
    if (matteActive) matteNoFace = true;
    SetPersistentFaceSelectionWarningBestEffort(exchange, message);
}

// Asks the shared face tracks for the selected face at one time. With analysisAllowed false, as
// during a drag, the tracker is told not to analyse frames for the answer. Success alone does not
// mean that a face was found: the caller still has to test tracked, chain and cropValid in the
// result.
Status ProductionRenderer::Attempt::TrackGeometryAtTime(double time, bool analysisAllowed, FrameGeometry& out) {
    // One frame of slack is accepted at both ends: for a clip from 10 to 20, times 9 to 21 pass.
    // The comparisons are written negated so that a NaN time fails them and is rejected too.
    if (!trackingLayout.Valid() || !(time >= args.sourceFirstFrame - 1.0) || !(time <= args.sourceLastFrame + 1.0)) {
        return Status::Error(StatusCode::InvalidArgument, "Face tracking needs a time inside the clip.");
    }
    FrameRecordKey key;
    const FrameRecordKey* known = nullptr;
    // The record key of the current frame is handed over only when the requested time is the
    // render time and lies exactly on a frame. For other times known stays null.
    if (renderTimeIsFrame && time == args.time) {
        const Status keyed = FrameRecordKeyForFrame(frameCenter, key);
        if (!keyed.ok()) return keyed;
        known = &key;
    }
    Status status;
    try {
        status = renderer.faceTracks->Geometry(time, trackingLayout, static_cast<size_t>(faceSelection), temporalMode,
                                               *trackFrameSource, out, analysisAllowed, known, edgeFillActive);
    } catch (...) {
        // trackingImage is dropped on the throwing path as well as on the normal one, so the
        // attempt does not hold on to it after the call.
        trackingImage.reset();
        throw;
    }
    trackingImage.reset();
    return status;
}

bool ProductionRenderer::Attempt::NeedsFrameEdgeFill(const FrameGeometry& g) const {
    // Measured frames got their plan inside the tracker; only interpolated landmarks are filled here.
    return edgeFillActive && !g.measured && !g.edgeFillPlan && g.cropValid &&
           !LandmarksClearOfFrameEdge(g.landmarks, sourceBounds.x2 - sourceBounds.x1,
                                      sourceBounds.y2 - sourceBounds.y1);
}

Status ProductionRenderer::Attempt::FillEdgeFromLandmarks(double time, const cv::Mat& frame, FrameGeometry& g) {
    // No detector ran for interpolated landmarks, so the detection that the plan needs is built
    // from the landmarks themselves. Success with a null plan is a valid outcome, and the caller
    // tests the plan before using it.
    const FaceDetection detection = EdgeFillDetectionFromLandmarks(g.landmarks);
    return ResolveEdgeFillPlan(time, frame, detection, g.landmarks, g.edgeFillPlan);
}

// Adds an edge-fill plan to a detector-based value. Success has three outcomes: no plan or a
// failed refinement leaves everything unfilled, a stored value with the same plan lands in
// cachedValue, or fresh and landmarks receive the filled result. Callers tell them apart by
// looking at cachedValue and at fresh.edgeFillPlan.
Status ProductionRenderer::Attempt::FillEdgeForAnalysisValue(Cache::Value& fresh, const cv::Mat& frame,
                                                             const FaceDetection& detection,
                                                             std::vector<Point2d>& landmarks) {
    EdgeFillPlanPointer plan;
    const Status resolved = ResolveEdgeFillPlan(args.time, frame, detection, landmarks, plan);
    if (!resolved.ok() || !plan) return resolved;
    const uint64_t remembered = cacheKey.localizationIdentity;
    // The plan becomes part of the cache key before the lookup, so filled and unfilled analyses of
    // one frame are separate entries. The changed key stays in place on success, because
    // PrepareSource later inserts the new value under it.
    cacheKey.localizationIdentity = (cacheKey.localizationIdentity ^ plan->identity) * kFnvPrime;
    // A value an earlier attempt filled with the same plan is reused as a hit.
    if (std::shared_ptr<const Cache::Value> stored = renderer.analysisCache->Lookup(cacheKey)) {
        cachedValue = std::move(stored);
        return Status::Success();
    }
    std::vector<Point2d> points;
    std::vector<Point2d> refined;
    // The landmarks are refined again on the filled crop, and the working crop is then computed
    // from those refined points, so crop and landmarks belong together. Neither output is touched
    // until both steps have succeeded.
    Status status = RefineLandmarksOnFilledCrop(frame, detection, *plan, runtimeState->refiner, points, refined);
    CropTransform crop;
    if (status.ok()) status = ComputeWorkingCropTransform(refined, crop);
    if (status.code == StatusCode::Cancelled) return status;
    if (!status.ok()) {
        Log("render frame_edge_fill time=" + Fixed6(args.time) + " reason=localization");
        // A failed refinement is not an error: the frame goes on unfilled. The old identity must
        // come back first, otherwise the unfilled value would be stored under the key of a filled
        // one.
        cacheKey.localizationIdentity = remembered;
        return Status::Success();
    }
    fresh.edgeFillPlan = std::move(plan);
    fresh.crop = crop;
    landmarks = std::move(refined);
    return Status::Success();
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::Localize() {
    const int32_t width = sourceBounds.x2 - sourceBounds.x1;
    const int32_t height = sourceBounds.y2 - sourceBounds.y1;
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    // The backend is read once under the runtime mutex and kept, so every failure decision in this
    // method judges the same backend.
    const bool cudaResolved = [&] {
        std::lock_guard<std::mutex> lock(runtimeState->mutex);
        return runtimeState->selection.backend == inference::ResolvedInferenceBackend::Cuda;
    }();
    const auto modelFailure = [&](const Status& status) {
        // Either the failure does not qualify for the CPU and is thrown, or the fallback is
        // latched and the caller is told to go on with the next backend.
        if (!DecideCpuFallbackAfterLoadFailure(status.code, cudaResolved)) throw RenderStatusError(status);
        LatchHardwareFallback(status.message);
        return Flow::NextBackend;
    };
    // The converted source, made once when a step first needs pixels; false: the attempt is over.
    const auto ensureConverted = [this] {
        const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
        // Cancellation is split from failure: it ends the attempt quietly through the false
        // return, while any other error is thrown.
        if (converted.code == StatusCode::Cancelled) return false;
        if (!converted.ok()) throw RenderStatusError(converted);
        return true;
    };

    if (temporalConsistency != 0 || temporalAnalysisNeeded) {
        const Status ready = EnsureAttemptTemporalLocalization();
        if (!ready.ok()) throw RenderStatusError(ready);
    }
    trackingLayout = ClipTrackingLayout(args.sourceFirstFrame, args.sourceLastFrame);
    // An exact comparison: frame 12 at time 12.0 is true, at time 12.5 it is false.
    // TrackGeometryAtTime hands out the frame's record key only when this holds.
    renderTimeIsFrame = static_cast<double>(frameCenter) == args.time;
    // Frame-edge fill only for a settled full-quality edit of a clip with a usable frame range.
    edgeFillActive = frameEdgeFill == 0 && !shotUnbounded && inference::HasNonDefaultVelmoraControl(params) &&
                     !InteractiveQualityGate(admittedGeneration).movingAllowed &&
                     !IsReducedTier(AdmitMovingPreviewTier(admittedGeneration, false));
    BindFrameAdapters();
    // A drag exists only with temporal consistency switched on. It takes away the tracker's
    // permission to analyse, so a time the tracks cannot answer yet falls through to the per-frame
    // localization below.
    drag = temporalConsistency != 0 && InteractiveQualityGate(admittedGeneration).movingAllowed;
    // The results of localization are cleared before a branch fills them, because later code
    // decides by whether localizedValue, its plan or the tracked geometry is present.
    geometry = FrameGeometry{};
    geometry.crop.size = 512;
    geometry.track = -1;

    localizationIdentity = 0;
    perFrameFallback = false;
    localizedValue.reset();
    const bool trackingMode = temporalMode != TemporalConsistencyMode::Off;
    // A face too small to take an edited decode leaves the frame as one without a face, as No Face
    // Behavior says. With every face control at its default nothing decoded is pasted (the face
    // geometry alone, for the mask overlay or the matte), so any face size goes on.
    const auto editable = [&](const CropTransform& crop) {
        // nonDefaultControls is read when the lambda runs, not when it is made. Each call
        // therefore has to come after the flag is computed from the final, possibly faded,
        // controls further down.
        if (!nonDefaultControls || FaceLargeEnoughToEdit(crop)) return Flow::Continue;
        // faceSelection counts from zero, so the message adds one: selection 0 is shown as Face 1.
        return NoFaceFound("Face " + std::to_string(faceSelection + 1) +
                           " is too small to edit. Render at a higher resolution or select a larger face.");
    };
    const auto localizePerFrame = [&]() -> Status {
        return LocalizeFrame(args.time, sourceImage.get(), convertedSource, true, sourceIdentity, bounds,
                             sourceImage->pixelAspectRatio, localizedValue);
    };
    if (!trackingMode) {
        // With tracking off and no temporal analysis needed, nothing is localized here. The
        // identity stays 0, and on a cache miss the main detector finds the face.
        if (temporalAnalysisNeeded) {
            const Status localized = localizePerFrame();
            if (localized.code == StatusCode::Cancelled) return Flow::Leave;
            if (!localized.ok()) return modelFailure(localized);
            // A null value and an unlocalized value are different cases: the first has no face
            // count and reports 0, the second knows how many eligible faces there were.
            if (!localizedValue) {
                ReportUnavailableFace(0);
                return Flow::Leave;
            }
            if (!localizedValue->localized) {
                ReportUnavailableFace(localizedValue->eligibleFaces);
                return Flow::Leave;
            }
            // The tag keeps values made from the shared localization apart in the cache from those
            // of the main detector, whose identity is 0.
            localizationIdentity = kSharedLocalizationTag;
        }
    } else {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        uint64_t work = 0;
        // Status is announced only for interactive renders that may analyse frames. In the other
        // cases work stays 0, and End is still called with it on both the normal and the throwing
        // path.
        if (args.backgroundRuntimeLoading && !args.sequential && !drag) {
            double rect[4];
            TemporalStatusRectangle(rect);
            work = renderer.temporalStatus.Begin(runtimeCacheGeneration, admittedGeneration, args.time, rect, start);
        }
        Status tracked;
        try {
            tracked = TrackGeometryAtTime(args.time, !drag, geometry);
        } catch (...) {
            renderer.temporalStatus.End(work);
            throw;
        }
        renderer.temporalStatus.End(work);
        // The line is left out only when the host itself cancelled. A Cancelled status from
        // elsewhere is still logged, with its message.
        if (!(tracked.code == StatusCode::Cancelled && exchange.Cancelled())) {
            const FaceTrackAnalysisStatistics statistics = renderer.faceTracks->Statistics();
            const auto bit = [](bool b) { return b ? "1" : "0"; };
            std::string line =
                "render tracking time=" + Fixed6(args.time) + " mode=" + std::to_string(temporalConsistency) +
                " provenance=" + (tracked.ok() && geometry.tracked ? "settled" : "local") + " drag=" + bit(drag) +
                " chain=" + bit(geometry.chain) + " measured=" + bit(geometry.measured) +
                " strength=" + Fixed6(geometry.strength) + " track=" + std::to_string(geometry.track) +
                " anchor=" + std::to_string(geometry.anchor) + " eligible=" + std::to_string(geometry.eligible) +
                " restart_switched=" + bit(geometry.restart_switched) + " fetched=" + std::to_string(trackingFetched) +
                " analysed=" + std::to_string(trackingAnalysed) + " refined=" + std::to_string(trackingRefined) +
                " fetch_ms=" + Fixed6(trackingFetchMs) + " analyse_ms=" + Fixed6(trackingAnalyseMs) +
                " refine_ms=" + Fixed6(trackingRefineMs) + " records=" + std::to_string(statistics.recordsAnalysed) +
                " solves=" + std::to_string(statistics.segmentsSolved) +
                " elapsed_ms=" + Fixed6(MillisecondsSince(start));
            if (!tracked.ok()) line += " error=" + tracked.message;
            Log(line);
        }
        // Any failed or unsettled tracking answer is replaced by a localization of this frame
        // alone, including a time outside the clip range. Its own errors are thrown instead of
        // going through modelFailure, so they do not switch the backend.
        if (!tracked.ok() || !geometry.tracked) {
            const Status localized = localizePerFrame();
            if (localized.code == StatusCode::Cancelled) return Flow::Leave;
            if (!localized.ok()) throw RenderStatusError(localized);
            if (!localizedValue) {
                ReportUnavailableFace(0);
                return Flow::Leave;
            }
            perFrameFallback = true;
            localizationIdentity = kTrackLocalizationTag;
            if (!localizedValue->localized) {
                ReportUnavailableFace(localizedValue->eligibleFaces);
                return Flow::Leave;
            }
        } else {
            // The tracker has settled but has no chain for the selected face at this time, so the
            // face counts as unavailable and no per-frame localization is tried.
            if (!geometry.chain) {
                ReportUnavailableFace(geometry.eligible);
                return Flow::Leave;
            }
            // The chain exists but gives no crop here, which is treated as a fully faded edit: the
            // attempt ends as Identity, without the warning or exception of a missing face.
            if (!geometry.cropValid) {
                Log("render tracking faded strength=0 geometry=none");
                if (matteActive) matteNoFace = true;
                SetDisposition(RenderTerminalDisposition::Identity);
                return Flow::Leave;
            }
            localizationIdentity = geometry.identity;
            if (NeedsFrameEdgeFill(geometry)) {
                if (!ensureConverted()) return Flow::Leave;
                const Status filled = FillEdgeFromLandmarks(args.time, convertedSource, geometry);
                if (filled.code == StatusCode::Cancelled) return Flow::Leave;
                if (!filled.ok()) throw RenderStatusError(filled);
                if (geometry.edgeFillPlan) {
                    // Mixing in the plan keeps a filled interpolated crop from sharing a cache
                    // entry with the unfilled one of the same track geometry.
                    localizationIdentity = (localizationIdentity ^ geometry.edgeFillPlan->identity) * kFnvPrime;
                }
            }
            // Near the ends of a track the edit is weakened in two ways. At strength 0.5 the
            // controls are scaled but the mix is unchanged; only below 0.25 does the mix fade as
            // well. Both happen before the controls are tested for being at default.
            if (geometry.strength < 1.0) {
                params = inference::ScaleVelmoraEdit(params, geometry.strength);
                mix = TrackFadeMix(mix, geometry.strength);
            }
        }
    }
    if (localizedValue && localizedValue->edgeFillPlan) {
        localizationIdentity = (localizationIdentity ^ localizedValue->edgeFillPlan->identity) * kFnvPrime;
    }

    // The key is built from scratch out of the source, time, scale, bounds, backend, model and
    // face settings, so a change in one of them misses the cache. The backend, device and manifest
    // are read under one lock so that they describe the same runtime state.
    cacheKey = Cache::Key{};
    cacheKey.epoch = runtimeCacheGeneration;
    cacheKey.sourceContentIdentity = sourceIdentity;
    cacheKey.time = args.time;
    cacheKey.renderScaleX = args.renderScaleX;
    cacheKey.renderScaleY = args.renderScaleY;
    cacheKey.sourceBounds = bounds;
    cacheKey.sourceComponents = components;
    cacheKey.inputEncoding = inputEncoding;
    {
        std::lock_guard<std::mutex> lock(runtimeState->mutex);
        cacheKey.providerBackend = static_cast<int32_t>(runtimeState->selection.backend);
        cacheKey.providerDevice = runtimeState->selection.device;
        cacheKey.modelManifestFingerprint = runtimeState->manifestFingerprint;
    }
    cacheKey.sourcePixelAspectRatio = sourceImage->pixelAspectRatio;
    cacheKey.temporalConsistency = temporalConsistency;
    cacheKey.temporalAnalysisRadius = temporalAnalysisRadius;
    cacheKey.localizationIdentity = localizationIdentity;
    cacheKey.runtimeIdentity = runtimeState->identity;
    cacheKey.faceSelection = faceSelection;
    cacheKey.detectionInsets = insets;

    decodedSource = DecodedResultSourceOf(cacheKey);

    const auto lookup = [this] {
        const TelemetryTimePoint t0 = std::chrono::steady_clock::now();
        cachedValue = renderer.analysisCache->Lookup(cacheKey);
        telemetry.AccumulateStageInterval(RenderHotPathStage::PreparedLookup, t0, std::chrono::steady_clock::now());
    };
    lookup();
    RenderHotPathWorkload workload = telemetry.workload();
    workload.preparedCache = cachedValue ? RenderCacheState::Hit : RenderCacheState::Miss;
    telemetry.SetWorkload(workload);
    // Conversion takes time in which another attempt may have stored this value, so the cache is
    // asked again afterwards. The workload keeps the result of the first lookup: a value found
    // only the second time is still counted there as a miss.
    if (!cachedValue) {
        if (!ensureConverted()) return Flow::Leave;
        lookup();
    }
    // Tested again here because the track fade may have changed params since the attempt began.
    nonDefaultControls = inference::HasNonDefaultVelmoraControl(params);

    // The stored value came from an attempt without edge fill, but its landmarks were marked as
    // too close to the frame edge. The fill is made now from the stored detection, without running
    // the detector again.
    if (cachedValue && edgeFillActive && cachedValue->needsEdgeFill && !cachedValue->edgeFillPlan) {
        if (!ensureConverted()) return Flow::Leave;
        // The cached value is shared and const, so the fill goes into a separate value with its
        // own copy of the landmarks. If no plan results, cachedValue is used as it stands, or as
        // FillEdgeForAnalysisValue replaced it.
        auto fresh = std::make_shared<Cache::Value>();
        std::vector<Point2d> landmarks = cachedValue->landmarks;
        const Status filled = FillEdgeForAnalysisValue(*fresh, convertedSource, cachedValue->detection, landmarks);
        if (filled.code == StatusCode::Cancelled) return Flow::Leave;
        if (!filled.ok()) throw RenderStatusError(filled);
        if (fresh->edgeFillPlan) {
            // Goes to the miss path: the value is prepared from the filled crop and stored under the
            // key that now carries the plan.
            fresh->landmarks = std::move(landmarks);
            newValue = std::move(fresh);
            cachedValue.reset();
            return editable(newValue->crop);
        }
    }
    if (cachedValue) return editable(cachedValue->crop);

    newValue = std::make_shared<Cache::Value>();
    std::vector<Point2d> landmarks;
    // A miss takes the landmarks from one of three places: the per-frame localization, the tracked
    // geometry, or the detector and refiner. The first two bring their edge-fill plan along, while
    // the last has to resolve its own.
    const bool perFrameUsed = !trackingMode || perFrameFallback;
    if (perFrameUsed && temporalAnalysisNeeded) {
        landmarks = localizedValue->landmarks;
        const Status cropped = ComputeWorkingCropTransform(landmarks, newValue->crop);
        if (!cropped.ok()) throw RenderStatusError(cropped);
        newValue->edgeFillPlan = localizedValue->edgeFillPlan;
        Log("render landmarks shared_localization=cpu refined=" + std::to_string(landmarks.size()));
    } else if (trackingMode && !perFrameFallback) {
        newValue->crop = geometry.crop;
        newValue->edgeFillPlan = geometry.edgeFillPlan;
        landmarks = geometry.landmarks;
        Log("render using tracked crop measured=" + std::string(geometry.measured ? "1" : "0") +
            " strength=" + Fixed6(geometry.strength));
    } else {
        // The stride is given in float elements, not bytes, which is what step1 returns; it covers
        // row padding if the matrix has any.
        const FloatRgbFrame frame{convertedSource.ptr<float>(), width, height,
                                  static_cast<int64_t>(convertedSource.step1())};
        std::vector<FaceDetection> detections;
        YuNetDetectionTimings timings;
        Status detected;
        {
            // The lease covers the detector run only. Face selection and telemetry follow after it
            // is released, and the refiner takes a new one.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            detected = DetectFacesInRegion(runtimeState->detector, frame, insets, detections, &timings);
        }
        if (timings.preprocessMs >= 0.0) {
            telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPreprocessing, timings.preprocessMs);
        }
        if (timings.inferenceMs >= 0.0) {
            telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPrediction, timings.inferenceMs);
        }
        // Finding no face is an ordinary result and must be tested before the general error check,
        // which could otherwise throw or change the backend because of it.
        if (detected.code == StatusCode::NoFace) {
            return NoFaceFound(FaceOrdinalUnavailableMessage(static_cast<uint64_t>(faceSelection), 0));
        }
        if (!detected.ok()) return modelFailure(detected);
        Log("render detections=" + std::to_string(detections.size()));

        uint64_t eligible = 0;
        const FaceDetection* selected =
            SelectFaceByOrdinal(detections, width, height, static_cast<uint64_t>(faceSelection),
                                FaceSelectionPolicy{0.6, 5000, 0.3}, &eligible);
        if (selected == nullptr) {
            return NoFaceFound(FaceOrdinalUnavailableMessage(static_cast<uint64_t>(faceSelection), eligible));
        }
        Status refined;
        {
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            refined = RefineTrackCandidate(frame, *selected, runtimeState->refiner, landmarks);
        }
        if (!refined.ok()) return modelFailure(refined);

        const Status cropped = ComputeWorkingCropTransform(landmarks, newValue->crop);
        if (!cropped.ok()) throw RenderStatusError(cropped);
        // Stored even when edge fill is inactive, for example during a drag. A later settled
        // render that hits this value then knows that it still has to make the fill.
        newValue->needsEdgeFill = !LandmarksClearOfFrameEdge(landmarks, width, height);
        // The detection is kept by value, because that later fill starts from the cached entry,
        // when the local list of detections is long gone.
        newValue->detection = *selected;
        Log("render landmarks refined=" + std::to_string(landmarks.size()));
        if (edgeFillActive && newValue->needsEdgeFill) {
            const Status filled = FillEdgeForAnalysisValue(*newValue, convertedSource, *selected, landmarks);
            if (filled.code == StatusCode::Cancelled) return Flow::Leave;
            if (!filled.ok()) throw RenderStatusError(filled);
            if (cachedValue) {
                // An earlier attempt stored the value filled with the same plan.
                newValue.reset();
                return editable(cachedValue->crop);
            }
        }
    }

    // The size test comes before the landmarks are stored and before any neural work, so a face
    // that is too small costs no preparation.
    if (const Flow flow = editable(newValue->crop); flow != Flow::Continue) return flow;
    newValue->landmarks = std::move(landmarks);
    // A cache hit returned earlier without recording this; PrepareSource records the geometry for
    // both cases.
    if (matteActive) matteGeometry.Record(newValue->crop, newValue->landmarks, {}, nullptr);
    // Default controls leave here on a miss, so no source is prepared and nothing is inserted. On
    // a hit the same exit is taken in PrepareSource.
    if (!nonDefaultControls) {
        return PasteFaceGeometryOnly(newValue->crop, newValue->landmarks,
                                     InteractiveQualityGate(admittedGeneration).movingAllowed);
    }
    return Flow::Continue;
}

}  // namespace velmora::native
