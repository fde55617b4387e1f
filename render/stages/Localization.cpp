// Tracking and localization (stage 9) on the main detector and landmark refiner of the loaded
// runtime, the host-to-sRGB conversion every stage uses, and the geometry-only exit for default
// controls.

#include <cmath>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "image/HostEncoding.h"
#include "image/HostPixels.h"
#include "inference/ExactContentFingerprint.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"
#include "tracking/FrameAnalysis.h"

namespace velmora::native {

namespace {

// Finds the face of the render frame: Localize builds a cache key, looks it up, and on a miss
// converts the source, looks again, then detects, selects and refines a face and computes its
// crop. It ends by continuing, leaving or asking for the next backend. The host conversion is
// shared with the neighbour and detail stages and fills a matrix only once. The attempt's members
// carry the results onward, above all cachedValue or newValue, convertedSource and decodedSource.
double MillisecondsSince(TelemetryTimePoint start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Hashes the shape and type before the pixels, so matrices with the same bytes but different
// dimensions feed different input. Rows are added one by one without their padding, so the row
// stride has no influence. The elements must be 32-bit floats, because the row length is computed
// with sizeof(float).
uint64_t DenseFloatFingerprint(const cv::Mat& matrix) {
    inference::ExactContentFingerprint64 fingerprint(0);
    fingerprint.AddField(1, std::string_view("dense-float-mat-xxh64-v1"));
    fingerprint.AddUnsignedField(2, static_cast<uint64_t>(matrix.rows));
    fingerprint.AddUnsignedField(3, static_cast<uint64_t>(matrix.cols));
    // The mask keeps the depth and channel bits; CV_32FC3, for example, gives 21.
    fingerprint.AddUnsignedField(4, static_cast<uint64_t>(matrix.type() & 0xfff));
    fingerprint.AddUnsignedField(5, static_cast<uint64_t>(matrix.channels()));
    // For a 256 pixel wide crop with three channels this is 3072 bytes.
    const size_t rowBytes = static_cast<size_t>(matrix.channels()) * static_cast<size_t>(matrix.cols) * sizeof(float);
    for (int i = 0; i < matrix.rows; ++i) {
        fingerprint.AddUnsignedField(10, static_cast<uint64_t>(i));
        fingerprint.AddField(11, std::span<const std::byte>(reinterpret_cast<const std::byte*>(matrix.ptr(i)), rowBytes));
    }
    const uint64_t value = fingerprint.Finish();
    // Zero is replaced by 1, so callers never receive a zero fingerprint.
    return value == 0 ? 1 : value;
}

// Divides the distance a-b by the distance c-d. With a-b going from (0,0) to (3,4) and c and d 10
// apart, the result is about 0.5. The small addend keeps the division finite when c and d
// coincide. The indices are not range-checked, so they must lie within points.
double DistanceRatio(const std::vector<Point2d>& points, int32_t a, int32_t b, int32_t c, int32_t d) {
    const Point2d& pa = points[static_cast<size_t>(a)];
    const Point2d& pb = points[static_cast<size_t>(b)];
    const Point2d& pc = points[static_cast<size_t>(c)];
    const Point2d& pd = points[static_cast<size_t>(d)];
    return std::hypot(pa.x - pb.x, pa.y - pb.y) / (std::hypot(pc.x - pd.x, pc.y - pd.y) + 0.000001);
}

// A matrix that already has pixels counts as converted: the call succeeds without touching the
// image, the counters or the cancellation test. Callers that want new pixels must pass an empty
// matrix. The primary flag only chooses which counters and telemetry stage receive the cost.
Status ProductionRenderer::Attempt::ConvertHostFrameToSrgb(const RenderImage& image, cv::Mat& frame, bool primary) {
    if (!frame.empty()) return Status::Success();
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    uint64_t nonFinite = 0;
    Status status;
    const int32_t c = image.components == 3 || image.components == 4 ? image.components : 0;
    const PixelBounds& b = image.bounds;
    if (!image.floatPixels) {
        status = Status::Error(StatusCode::InvalidArgument, "Temporal source image is not 32-bit float.");
    } else if (!IsSupportedComponentCount(c)) {
        status = Status::Error(StatusCode::InvalidArgument, "Temporal source image has unsupported components.");
    } else if (!(b.x1 < b.x2) || b.y2 - b.y1 <= 0) {
        status = Status::Error(StatusCode::InvalidLayout, "Temporal source image has invalid bounds.");
    } else {
        const int width = b.x2 - b.x1;
        const int height = b.y2 - b.y1;
        std::vector<const float*> rows(static_cast<size_t>(height));
        for (int i = 0; i < height && status.ok(); ++i) {
            // Host rows are addressed from the bottom up, while the matrix starts at the top. With
            // y1 = 0 and y2 = 1080, row 0 reads y = 1079 and row 1079 reads y = 0. A null row ends
            // the loop through the status.
            rows[static_cast<size_t>(i)] = image.getPixelAddress(b.x1, b.y2 - 1 - i);
            if (rows[static_cast<size_t>(i)] == nullptr) {
                status = Status::Error(StatusCode::InvalidLayout, "Temporal source image contains an inaccessible row.");
            }
        }
        if (status.ok()) {
            // Converted into a local matrix that is handed over only on success, so a failure
            // leaves frame empty and a later call can try again.
            cv::Mat converted(height, width, CV_32FC3);
            HostRowConversionOptions options;
            options.parallelMinimumPixels = 262144;
            options.nonFiniteCount = &nonFinite;
            options.premultiplied = image.alpha == static_cast<int32_t>(HostAlpha::Premultiplied);
            status = ConvertCapturedHostRowsToSrgb(rows, width, height, c, static_cast<HostEncoding>(inputEncoding),
                                                   converted.ptr<float>(), static_cast<int64_t>(converted.step1()),
                                                   options);
            if (status.ok()) frame = converted;
        }
    }
    // Time and non-finite counts are recorded before the status is examined, so failed conversions
    // are counted too.
    const double ms = MillisecondsSince(start);
    if (primary) {
        ++hostConversion->primaryCount;
        hostConversion->primaryMs += ms;
        hostConversion->nonFinitePrimary += nonFinite;
        telemetry.AddStageMilliseconds(RenderHotPathStage::HostConversion, ms);
    } else {
        ++hostConversion->temporalCount;
        hostConversion->temporalMs += ms;
        hostConversion->nonFiniteTemporal += nonFinite;
        telemetry.AddStageMilliseconds(RenderHotPathStage::TemporalConversion, ms);
    }
    if (!status.ok()) return status;
    // Both cache generations must still be those the attempt noted; otherwise the work belongs to
    // an obsolete state and is reported as cancelled, even though the conversion succeeded.
    if (exchange.Cancelled() || renderer.analysisCache->Epoch() != runtimeCacheGeneration ||
        renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration) {
        return Status::Error(StatusCode::Cancelled, "Host-frame conversion became obsolete.");
    }
    return Status::Success();
}

// A nonzero noFaceBehavior turns the missing face into an exception. With zero the attempt ends
// normally with the NoFace disposition, a matte flag where one is active, and a warning shown to
// the user.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::NoFaceFound(const std::string& message) {
    Log("render face unavailable reason=" + message);
    if (noFaceBehavior != 0) throw std::runtime_error(message);
    SetDisposition(RenderTerminalDisposition::NoFace);
    if (matteActive) matteNoFace = true;
    SetPersistentFaceSelectionWarningBestEffort(exchange, message);
    return Flow::Leave;
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PasteFaceGeometryOnly(const CropTransform& crop,
                                                                                   std::span<const Point2d> landmarks,
                                                                                   bool moving) {
    PasteOptions options;
    options.interactivePreview = moving;
    options.geometryOnly = true;
    options.matte = matteActive ? &matteGeometry : nullptr;
    // The pixel argument is empty because geometryOnly needs no decoded face; the crop and
    // landmarks alone describe where it lies.
    const Status pasted = PasteBackDecodedFace({}, 512, crop, landmarks, options);
    if (!pasted.ok()) throw RenderStatusError(pasted);
    Log("render default controls: face geometry only, no decode");
    renderer.lastVisible->ClearAt(args.time);
    SetDisposition(RenderTerminalDisposition::Completed);
    return Flow::Leave;
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::Localize() {
    // Every attempt localizes on the main detector and refiner of its runtime; frame-edge fill and
    // the shared temporal localization attach here once they exist.
    localizationIdentity = 0;
    const int32_t width = sourceBounds.x2 - sourceBounds.x1;
    const int32_t height = sourceBounds.y2 - sourceBounds.y1;

    // Starts from a fresh key, so nothing stays from an earlier backend's run. A setting that
    // changes the localization has to be part of the key, or a lookup could return geometry made
    // under other settings.
    cacheKey = Cache::Key{};
    cacheKey.epoch = runtimeCacheGeneration;
    cacheKey.sourceContentIdentity = sourceIdentity;
    cacheKey.time = args.time;
    cacheKey.renderScaleX = args.renderScaleX;
    cacheKey.renderScaleY = args.renderScaleY;
    cacheKey.sourceBounds = RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    cacheKey.sourceComponents = components;
    cacheKey.inputEncoding = inputEncoding;
    {
        // Backend, device and manifest fingerprint are copied under one lock, so they describe the
        // same state of the runtime.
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

    // Derived from the key, so it must come after the last key field is set. Neighbour decodes
    // later copy it as their template.
    decodedSource = DecodedResultSourceOf(cacheKey);

    const auto lookup = [this] {
        const TelemetryTimePoint t0 = std::chrono::steady_clock::now();
        cachedValue = renderer.analysisCache->Lookup(cacheKey);
        telemetry.AccumulateStageInterval(RenderHotPathStage::PreparedLookup, t0, std::chrono::steady_clock::now());
    };
    lookup();
    // Records the outcome of the first lookup only; a hit on the second one still counts as a miss
    // here.
    RenderHotPathWorkload workload = telemetry.workload();
    workload.preparedCache = cachedValue ? RenderCacheState::Hit : RenderCacheState::Miss;
    telemetry.SetWorkload(workload);
    // Only a miss pays for the conversion. The lookup is repeated because an entry may have been
    // stored while it ran, which then saves the detection. Cancellation leaves quietly, while
    // other errors are thrown.
    if (!cachedValue) {
        const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
        if (converted.code == StatusCode::Cancelled) return Flow::Leave;
        if (!converted.ok()) throw RenderStatusError(converted);
        lookup();
    }
    // Determined before the return below, so that it is also set on a cache hit. A hit continues
    // even with default controls; the geometry-only exit at the end serves freshly computed
    // geometry.
    nonDefaultControls = inference::HasNonDefaultVelmoraControl(params);
    if (cachedValue) return Flow::Continue;

    newValue = std::make_shared<Cache::Value>();
    const FloatRgbFrame frame{convertedSource.ptr<float>(), width, height,
                              static_cast<int64_t>(convertedSource.step1())};
    const bool cudaResolved = cacheKey.providerBackend == static_cast<int32_t>(inference::ResolvedInferenceBackend::Cuda);
    // Shared by detection and refinement. When the error code and the resolved backend permit a
    // CPU fallback, the fallback is latched and the caller moves to the next backend; otherwise
    // the error ends the attempt.
    const auto modelFailure = [&](const Status& status) {
        if (!DecideCpuFallbackAfterLoadFailure(status.code, cudaResolved)) throw RenderStatusError(status);
        LatchHardwareFallback(status.message);
        return Flow::NextBackend;
    };

    std::vector<FaceDetection> detections;
    YuNetDetectionTimings timings;
    Status detected;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        detected = DetectFacesInRegion(runtimeState->detector, frame, insets, detections, &timings);
    }
    // Negative timings are skipped. The others are recorded before the detection status is
    // examined, so they count for failed detections as well.
    if (timings.preprocessMs >= 0.0) {
        telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPreprocessing, timings.preprocessMs);
    }
    if (timings.inferenceMs >= 0.0) {
        telemetry.AddStageMilliseconds(RenderHotPathStage::LocalizationPrediction, timings.inferenceMs);
    }
    // Tested before the general failure, because NoFace is not ok either and would otherwise go
    // down the backend fallback path.
    if (detected.code == StatusCode::NoFace) {
        return NoFaceFound(FaceOrdinalUnavailableMessage(static_cast<uint64_t>(faceSelection), 0));
    }
    if (!detected.ok()) return modelFailure(detected);
    Log("render detections=" + std::to_string(detections.size()));

    uint64_t eligible = 0;
    const FaceDetection* selected = SelectFaceByOrdinal(detections, width, height, static_cast<uint64_t>(faceSelection),
                                                        FaceSelectionPolicy{0.6, 5000, 0.3}, &eligible);
    // Faces were detected, but none fits the requested ordinal under the policy. The message
    // therefore gets the number of eligible faces instead of zero.
    if (selected == nullptr) {
        return NoFaceFound(FaceOrdinalUnavailableMessage(static_cast<uint64_t>(faceSelection), eligible));
    }

    std::vector<Point2d> landmarks;
    Status refined;
    {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        refined = RefineTrackCandidate(frame, *selected, runtimeState->refiner, landmarks);
    }
    if (!refined.ok()) return modelFailure(refined);

    // The crop is derived from the refined landmarks, not from the detector's result, so it has to
    // follow the refinement.
    const Status cropped = ComputeLandmarkCropTransform(landmarks, newValue->crop, 512, 2.3, 0.0, -0.125);
    if (!cropped.ok()) throw RenderStatusError(cropped);
    // Copied by value, since newValue outlives the local detection list.
    newValue->detection = *selected;
    Log("render landmarks refined=" + std::to_string(landmarks.size()));

    // The local list is given away here, so the lines below read the landmarks from newValue.
    newValue->landmarks = std::move(landmarks);
    // Recorded before the exit for default controls, so the matte has its geometry on both paths.
    if (matteActive) matteGeometry.Record(newValue->crop, newValue->landmarks, {}, nullptr);
    if (!nonDefaultControls) {
        return PasteFaceGeometryOnly(newValue->crop, newValue->landmarks, InteractiveQualityGate(admittedGeneration).movingAllowed);
    }
    return Flow::Continue;
}

}  // namespace velmora::native
