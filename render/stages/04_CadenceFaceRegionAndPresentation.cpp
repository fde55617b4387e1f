// Interactive cadence and the face region (stages 4 and 5), the settings validation, and the
// presentation steps every later stage shares: the paste-back adapter, the last-visible
// presentation and the record of a visible presentation.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "detail/CompositeRefinements.h"
#include "detail/UhdFaceSupport.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/FaceCompositor.h"
#include "image/HostPixels.h"
#include "inference/ExactContentFingerprint.h"
#include "install/MachineIdentity.h"
#include "motion/MotionBlurShutter.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native {

namespace {

RenderRect AsRect(const PixelBounds& b) { return RenderRect{b.x1, b.y1, b.x2, b.y2}; }

// Widening goes through int64_t, so -1 becomes 0xFFFFFFFFFFFFFFFF. A negative bound therefore has
// its own 64-bit field value and cannot match that of a non-negative one.
uint64_t SignExtended(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

}  // namespace

// Hashes the numbered fields in a fixed order. Time enters as its raw bits, so two times match
// only when they are bit for bit equal, and 0.0 and -0.0 give different fields. A hash of 0 is
// returned as 1, so callers never receive 0.
uint64_t VisiblePresentationContextFingerprint(uint64_t cacheEpoch, const std::string& identity, double time,
                                               const PixelBounds& bounds, uint64_t compatibilityEpoch) {
    inference::ExactContentFingerprint64 fingerprint;
    fingerprint.AddField(1, std::string_view("velmora-compatible-visible-context-v1"));
    fingerprint.AddUnsignedField(2, cacheEpoch);
    fingerprint.AddField(3, std::string_view(identity));
    fingerprint.AddUnsignedField(4, std::bit_cast<uint64_t>(time));
    fingerprint.AddUnsignedField(5, SignExtended(bounds.x1));
    fingerprint.AddUnsignedField(6, SignExtended(bounds.y1));
    fingerprint.AddUnsignedField(7, SignExtended(bounds.x2));
    fingerprint.AddUnsignedField(8, SignExtended(bounds.y2));
    fingerprint.AddUnsignedField(9, compatibilityEpoch);
    const uint64_t value = fingerprint.Finish();
    return value == 0 ? 1 : value;
}

// A non-empty identifier on the image is taken as it stands, without reading a pixel. Otherwise
// the rows are hashed, and that hash is combined with the bounds and component count. On an error
// or a cancelled hash, identity keeps its earlier value, so the caller must look at the status
// first.
Status ImageContentIdentity(const RenderImage& image, int32_t components, const CancelCallback& cancel,
                            std::string& identity) {
    if (!image.contentIdentifier.empty()) {
        identity = image.contentIdentifier;
        return Status::Success();
    }
    const PixelBounds& b = image.bounds;
    // Runs before the unsigned casts below, which would turn a negative width, height or component
    // count into a huge size. Equal edges pass, so an empty image still gets an identity from its
    // bounds and component count.
    if (components <= 0 || b.x2 < b.x1 || b.y2 < b.y1) {
        return Status::Error(StatusCode::InvalidLayout, "Fallback image identity requires valid bounds and components");
    }
    uint64_t rows = 0;
    // Bytes of pixel data in one row, at 4 bytes per float: 1920 pixels of 4 components give
    // 30720. The image's own row stride is passed separately to the hash, because rows may be
    // padded or run the other way.
    const uint64_t rowBytes = static_cast<uint64_t>(components) * static_cast<uint64_t>(b.x2 - b.x1) * 4u;
    Status hashed = inference::ExactContentFingerprintRows(image.getPixelAddress(b.x1, b.y1),
                                                           static_cast<uint64_t>(b.y2 - b.y1), rowBytes, image.rowBytes,
                                                           static_cast<uint64_t>(components), cancel, rows);
    if (!hashed.ok()) return hashed;
    inference::ExactContentFingerprint64 fingerprint;
    fingerprint.AddField(1, std::string_view("float-content-xxh64-v2"));
    // The row hash covers only pixel data, so the bounds and component count are added here. The
    // same pixels at another position then get another identity.
    fingerprint.AddUnsignedField(2, SignExtended(b.x1));
    fingerprint.AddUnsignedField(3, SignExtended(b.y1));
    fingerprint.AddUnsignedField(4, SignExtended(b.x2));
    fingerprint.AddUnsignedField(5, SignExtended(b.y2));
    fingerprint.AddUnsignedField(6, static_cast<uint64_t>(components));
    fingerprint.AddUnsignedField(7, rows);
    uint64_t value = fingerprint.Finish();
    if (value == 0) value = 1;  // 0 always means "no identity"
    // A 64-bit value needs at most 16 hex digits. std::to_chars writes neither a terminator nor
    // leading zeros, so the string is built from the range up to end; 255 gives "ff".
    char hex[17];
    const auto end = std::to_chars(hex, hex + sizeof(hex), value, 16).ptr;
    identity = "float-content-xxh64-v2:" + std::string(hex, end);
    return Status::Success();
}

// ---- Paste-back and presentations ---------------------------------------------------------------

Status ProductionRenderer::Attempt::PasteBackDecodedFace(std::span<const float> decoded, int decodedSize,
                                                         const CropTransform& crop, std::span<const Point2d> landmarks,
                                                         const PasteOptions& options) {
    // Recorded ahead of the early returns below, so the matte has the face geometry even when the
    // render window misses the image and nothing is pasted.
    if (options.matte != nullptr && maskSettings.mode != 0 && maskSettings.output == 1) {
        options.matte->Record(crop, landmarks, options.generatedLandmarks, options.regionTemporal);
    }
    const RenderRect& w = args.renderWindow;
    const PixelBounds& sb = sourceBounds;
    const PixelBounds& ob = outputImage->bounds;
    // The paste area is the overlap of the render window, the source and the output. With x ranges
    // 0..1920, 0..1920 and 100..2000 it is 100..1920.
    const int32_t px1 = std::max({w.x1, sb.x1, ob.x1});
    const int32_t px2 = std::min({w.x2, sb.x2, ob.x2});
    const int32_t py1 = std::max({w.y1, sb.y1, ob.y1});
    const int32_t py2 = std::min({w.y2, sb.y2, ob.y2});
    // No overlap counts as success. This return comes before paintedBounds is reset, so the
    // caller's value stays as it was, and the paste is not counted.
    if (px2 <= px1 || py2 <= py1) return Status::Success();
    // The views below take strides in floats, found by dividing the byte stride by 4. A stride
    // that is not a multiple of 4 would be truncated, and each further row would start at a wrong
    // address.
    if (sourceImage->rowBytes % 4 != 0 || outputImage->rowBytes % 4 != 0) {
        return Status::Error(StatusCode::InvalidLayout, "Host paste-back rows are inaccessible.");
    }
    // Host rows are addressed with y growing upwards, while the compositor's views start at the
    // top row. Both pointers therefore begin at the highest row, y2 - 1, and the views step with a
    // negated stride.
    const float* sourceTop = sourceImage->getPixelAddress(sb.x1, sb.y2 - 1);
    float* outputTop = outputImage->getPixelAddress(px1, py2 - 1);
    if (sourceTop == nullptr || outputTop == nullptr) {
        return Status::Error(StatusCode::InvalidLayout, "Host paste-back rows are inaccessible.");
    }
    FaceCompositeRequest request;
    request.decoded = decoded;
    request.decodedSize = decodedSize;
    request.crop = crop;
    // The source view spans the whole source bounds, whereas the output view spans only the
    // overlap. The outputWindow below ties the two together.
    request.source = FloatImageView{sourceTop,
                                    sb.x2 - sb.x1,
                                    sb.y2 - sb.y1,
                                    components,
                                    -sourceImage->rowBytes / 4,
                                    sourceImage->alpha == static_cast<int32_t>(HostAlpha::Premultiplied)};
    request.output = MutableFloatImageView{outputTop, px2 - px1, py2 - py1, components, -outputImage->rowBytes / 4};
    // The overlap in the source view's coordinates, with y counted down from sb.y2. With sb.y2 =
    // 1080, py1 = 100 and py2 = 300, it covers rows 780 to 980, which is the output view's height
    // of 200.
    request.outputWindow = CompositeWindow{px1 - sb.x1, sb.y2 - py2, px2 - sb.x1, sb.y2 - py1};
    request.amount = mix;
    request.encoding = static_cast<HostEncoding>(inputEncoding);
    request.interactivePreview = options.interactivePreview;
    request.uhdDetail = options.uhdDetail;
    request.detailEditSupport = options.support;
    request.detailSupportIdentity = options.supportIdentity;
    request.photographicReference = options.photographicReference;
    request.regionMask = maskSettings;
    request.landmarks = landmarks;
    request.maskOverlay = maskOverlay;
    request.geometryOnly = options.geometryOnly;
    request.registration = options.registration;
    request.velocity = options.velocity;
    request.motionBlur = options.shutterFraction;
    request.generatedLandmarks = options.generatedLandmarks;
    request.presentedLayer = options.layer;
    request.warpField = options.warpField;
    request.temporalCorrection = options.temporalCorrection;
    request.detailCorrection = options.detailCorrection;
    request.regionTemporal = options.regionTemporal;
    request.grain = options.grain;
    request.refinements = &DetailCompositeRefinements();
    // Reset before compositing, so a failed or empty composite does not leave the bounds of an
    // earlier paste behind.
    if (options.paintedBounds != nullptr) *options.paintedBounds = PixelBounds{};
    PixelBounds painted;
    Status composited = CompositeDecodedFace(request, *renderer.warpedMasks, options.diagnostics,
                                             options.paintedBounds != nullptr ? &painted : nullptr);
    if (!composited.ok()) return composited;
    // Reached only after a successful composite; an empty overlap or an error returns before it.
    CountFacePasteOnThisThread();
    // Turns the painted area back into host coordinates. The flip swaps the vertical edges: with
    // sb.y2 = 1080, rows 780 to 980 become y 100 to 300. An empty area is not converted, so the
    // reset value stands.
    if (options.paintedBounds != nullptr && painted.x2 > painted.x1 && painted.y2 > painted.y1) {
        *options.paintedBounds =
            PixelBounds{painted.x1 + sb.x1, sb.y2 - painted.y2, painted.x2 + sb.x1, sb.y2 - painted.y1};
    }
    return Status::Success();
}

// Pastes the remembered decode for this cache generation, source identity, time and bounds onto
// the current source. True means pixels were written and presentedLastVisible is set; false means
// there was no usable slot or the paste failed, and the caller must choose another result. The
// lookup needs sourceIdentity to be filled already.
bool ProductionRenderer::Attempt::PresentLastVisible() {
    const std::optional<LastVisible::Slot> slot =
        renderer.lastVisible->Lookup(runtimeCacheGeneration, sourceIdentity, args.time, AsRect(sourceBounds));
    // A slot can exist without a decode; it counts as a miss because there is nothing to paste.
    if (!slot || !slot->decoded) return false;
    // The remembered decode under the preview support, whatever planes its own paste had.
    const auto [support, supportIdentity] = UhdPreviewPasteSupportFor(slot->crop, slot->landmarks);
    PasteOptions options;
    options.interactivePreview = true;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.registration = {slot->registrationX, slot->registrationY};
    // The options hold only the address of this local mask, so it has to outlive the paste call
    // below. An empty mask is passed as null, meaning no support.
    options.support = support.empty() ? nullptr : &support;
    options.supportIdentity = supportIdentity;
    const Status pasted = PasteBackDecodedFace(slot->decoded->rgb, static_cast<int>(slot->decoded->rgbDimension),
                                               slot->crop, slot->landmarks, options);
    // A failure is logged rather than thrown, since this paste is only a fallback and the attempt
    // can go on without it.
    if (!pasted.ok()) {
        Log("last-visible paste fallback failed reason=" + pasted.message);
        return false;
    }
    Log("render preserved last-visible decoded pixels while newer generation completes");
    presentedLastVisible = true;
    exchange.SetPresentedLayer(PresentedLayer{});
    return true;
}

// Feeds one shown frame to the trackers and then to the telemetry. The trackers come first because
// the gap reported at the end is what compatibleVisibleTracker returns for this very frame,
// matched by contextFingerprint.
void ProductionRenderer::Attempt::RecordVisiblePresentation(TelemetryTimePoint when,
                                                            RenderTerminalDisposition disposition,
                                                            RenderPreviewTierLabel tier, bool moving, bool compatible,
                                                            uint64_t visibleGeneration, uint64_t latestGeneration) {
    renderer.dragReleaseTracker.NoteShown(visibleGeneration, args.time);
    if (moving) {
        renderer.movingPreviewRefresh.NotePreview(visibleGeneration, args.time);
    } else {
        renderer.movingPreviewRefresh.NoteFullResult(visibleGeneration, args.time);
    }
    // changeStart is set by AfterCadence only when the edit tracker knows a compatible change.
    // Without it, or for an incompatible frame, the interval is reported as false with equal start
    // and end, so it has no length.
    if (compatible && changeStart) {
        telemetry.RecordCompatibleChangeToVisible(true, *changeStart, when);
    } else {
        telemetry.RecordCompatibleChangeToVisible(false, when, when);
    }
    const double gap =
        renderer.compatibleVisibleTracker.Record(moving && compatible, contextFingerprint, visibleGeneration, when);
    telemetry.RecordVisiblePresentation(disposition, tier, moving, compatible, visibleGeneration, latestGeneration,
                                        gap);
}

// Tries three sources in order: the registration settled for this value, one settled at another
// render scale for the same time, face selection and insets, and finally no shift at all.
std::pair<double, double> ProductionRenderer::Attempt::NeutralRegistrationFor(const Cache::Value& v) const {
    const Cache::Value::Readiness::Snapshot snapshot = v.readiness.LoadBoth();
    if (snapshot.first) {
        // A settled but rejected registration ends the search with a zero shift. Only a value that
        // has not settled yet goes on to the other scales.
        if (!snapshot.first->registration.accepted) return {0.0, 0.0};
        return {snapshot.first->registration.dx, snapshot.first->registration.dy};
    }
    if (auto other = renderer.analysisCache->SettledRegistrationAtOtherScale(
            runtimeCacheGeneration, args.time, args.renderScaleX, args.renderScaleY, faceSelection, insets)) {
        return *other;
    }
    return {0.0, 0.0};
}

// Builds the detail mask for a preview paste. An empty matrix with identity 0 means the paste goes
// ahead without support; that is the answer when the preservation strength is 0, when every
// control is at its default, when there is no anatomical support, or when a step fails.
std::pair<cv::Mat, uint64_t> ProductionRenderer::Attempt::UhdPreviewPasteSupportFor(
    const CropTransform& crop, std::span<const Point2d> landmarks) {
    const double strength = UhdSourcePreservationStrength(uhdMode, crop.extent, false);
    if (strength <= 0.0 || !inference::HasNonDefaultVelmoraControl(params) || !renderer.uhdAnatomicalSupport) {
        return {cv::Mat(), 0};
    }
    const double coverage = inference::HeadPoseCoverageStrength(params);
    std::shared_ptr<const cv::Mat> anatomical;
    Status status = renderer.uhdAnatomicalSupport->Lookup(crop, landmarks, anatomical);
    cv::Mat mask;
    // Runs only when the lookup succeeded and gave a mask. A successful lookup with no mask leaves
    // the result empty without a log line, while an error from either step is logged below.
    if (status.ok() && anatomical) status = UhdPreviewPasteSupport(*anatomical, coverage, strength, mask);
    if (!status.ok()) {
        Log("render drag_preview_support skipped reason=" + status.message);
        return {cv::Mat(), 0};
    }
    if (mask.empty()) return {cv::Mat(), 0};
    // The identity comes from the same crop, landmarks, coverage and strength that shaped the
    // mask, so it changes with them without hashing the mask's pixels.
    return {mask, UhdPreviewPasteSupportIdentity(crop, landmarks, coverage, strength)};
}

// ---- Stage 4 ------------------------------------------------------------------------------------

bool ProductionRenderer::Attempt::WaitForCadence() {
    // Read before the wait, so it tells whether an edit was active when this stage began, not when
    // the wait ended.
    userEdit = renderer.editTracker.Active();
    if (!args.sequential) {
        // May block until the tracker settles on a cadence. The callbacks let it watch the pointer
        // button and the cancel request while it waits. Sequential renders skip the wait
        // altogether.
        cadence = renderer.editTracker.WaitForChangeCadence(
            settingsGeneration, args.time, 800.0, [] { return PrimaryPointerButtonDown(); },
            [this] { return exchange.Cancelled(); }, args.cadenceMode);
        // The time spent waiting is recorded here too, because this return skips the recording at
        // the end.
        if (cadence.cadence == InteractiveChangeCadence::Cancelled) {
            telemetry.SetStageMilliseconds(RenderHotPathStage::Cadence, cadence.waitMilliseconds);
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return false;
        }
    } else {
        // Resets the cadence to its default result, since AfterCadence logs its fields for
        // sequential renders as well.
        cadence = InteractiveCadenceResult{};
    }
    telemetry.SetStageMilliseconds(RenderHotPathStage::Cadence, args.sequential ? 0.0 : cadence.waitMilliseconds);
    return true;
}

// Checks again whatever may have changed during the wait: the runtime's admission, both cache
// generations and the cancel request. False means the disposition is set and the attempt must stop
// before any face work. The order matters: a render that is both outdated and cancelled is
// reported as Obsolete.
bool ProductionRenderer::Attempt::AfterCadence() {
    // Loaded once, so the value logged below is the one that was compared.
    const uint64_t admitted = runtime::RuntimeAdmissionEpoch().load();
    if (runtime::RuntimeShutdownRequested().load() || !runtime::RuntimeNativeAdmissionOpen().load() ||
        admitted != admissionEpoch) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        Log("render abandoned after cadence because runtime admission epoch changed requested=" +
            std::to_string(admissionEpoch) + " admitted=" + std::to_string(admitted));
        return false;
    }
    telemetry.SetLatestGeneration(renderer.editTracker.Snapshot(800.0).generation);
    bool changed = false;
    {
        // Both generations are read under one lock, so a change made under the same lock is not
        // seen half done. The lock is released before logging.
        std::lock_guard<std::mutex> state(renderer.stateMutex);
        changed = renderer.analysisCache->Epoch() != runtimeCacheGeneration ||
                  renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration;
    }
    if (changed) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        Log("render abandoned after cadence because a source/cache epoch changed");
        return false;
    }
    SteadyTimePoint start;
    // changeStart is assigned only when the tracker finds a start; otherwise it stays as it was,
    // and RecordVisiblePresentation tests it.
    if (renderer.editTracker.CompatibleChangeStart(settingsGeneration, compatibilityEpoch, start)) changeStart = start;
    Log("render begin time=" + Fixed6(args.time) + " interactive=" + Bool(args.interactive) +
        " draft=" + Bool(args.draft) + " sequential=" + Bool(args.sequential) + " user_edit=" + Bool(userEdit) +
        " change_cadence=" + std::string(ToString(cadence.cadence)) +
        " cadence_observed_generation=" + std::to_string(cadence.observedGeneration) +
        " cadence_wait_ms=" + Fixed6(args.sequential ? 0.0 : cadence.waitMilliseconds) +
        " change_generation=" + std::to_string(settingsGeneration));
    if (exchange.Cancelled()) {
        Log("render cancelled before localization");
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return false;
    }
    return true;
}

// ---- Stage 5 ------------------------------------------------------------------------------------

bool ProductionRenderer::Attempt::FaceRegionAndIdentity() {
    // Only the NoFace code is handled here. With noFaceBehavior 0 the attempt ends quietly with a
    // disposition and a warning; any other value makes the missing face a render error.
    if (detectionStatus.code == StatusCode::NoFace) {
        Log("render face region unavailable reason=" + detectionStatus.message);
        if (noFaceBehavior != 0) throw RenderStatusError(detectionStatus);
        SetDisposition(RenderTerminalDisposition::NoFace);
        if (matteActive) matteNoFace = true;
        SetPersistentFaceSelectionWarningBestEffort(exchange, detectionStatus.message);
        return false;
    }
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    // The identity may already be known, for example from MaskPreviewReplay, and then the pixels
    // are not hashed a second time.
    if (sourceIdentity.empty()) {
        const Status identified = ImageContentIdentity(
            *sourceImage, components, [this] { return exchange.Cancelled(); }, sourceIdentity);
        // Recorded before the status is examined, so cancelled and failed hashing shows up in the
        // timings too.
        telemetry.RecordStageInterval(RenderHotPathStage::Identity, start, std::chrono::steady_clock::now());
        if (identified.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return false;
        }
        if (!identified.ok()) throw RenderStatusError(identified);
    } else {
        telemetry.RecordStageInterval(RenderHotPathStage::Identity, start, std::chrono::steady_clock::now());
    }
    // Has to follow the identity step, because sourceIdentity is one of its fields.
    // RecordVisiblePresentation later passes the result to its tracker.
    contextFingerprint = VisiblePresentationContextFingerprint(runtimeCacheGeneration, sourceIdentity, args.time,
                                                               sourceBounds, compatibilityEpoch);
    return true;
}

// ---- Settings validation ------------------------------------------------------------------------

void ProductionRenderer::Attempt::ValidateBlend() {
    // Tested before the clamp, since std::clamp would let a NaN through. A finite value out of
    // range is corrected rather than refused: 1.7 becomes 1.0.
    if (!std::isfinite(uhdDetailReprojectionBlend)) {
        throw std::runtime_error("UHD Detail Reprojection Blend must be finite.");
    }
    uhdDetailReprojectionBlend = std::clamp(uhdDetailReprojectionBlend, 0.0, 1.0);
    const Status backend = inference::ValidateBackendChoiceIndex(inferenceBackend, backendRequest);
    if (!backend.ok()) throw RenderStatusError(backend);
}

// Throws at the first setting that is out of range and fills the derived fields along the way.
// Those fields are complete only when it returns normally, so nothing should use them after a
// throw.
void ProductionRenderer::Attempt::ValidateRemainingSettings() {
    const auto within = [](double value, double low, double high) {
        return std::isfinite(value) && value >= low && value <= high;
    };
    // The cast turns a negative value into a large unsigned one, -1 into 4294967295, so a single
    // comparison rejects both ends of the range.
    const auto upTo = [](int32_t value, uint32_t high) { return static_cast<uint32_t>(value) <= high; };
    // Auto was resolved to the host's encoding with the snapshot; what is left must be one the
    // conversions know. Checked only here, after the identity bypasses: a frame that passes through
    // converts nothing, whatever encoding a project stored.
    if (inputEncoding < static_cast<int32_t>(HostEncoding::Srgb) ||
        inputEncoding > static_cast<int32_t>(HostEncoding::LinearRec709)) {
        throw RenderStatusError(Status::Error(StatusCode::InvalidArgument, "Input Encoding is out of range."));
    }
    const Status uhd = ValidateUhdDetailReprojectionMode(uhdDetailReprojection, uhdMode);
    if (!uhd.ok()) throw RenderStatusError(uhd);
    const Status denoise = ValidateUhdDetailTemporalDenoiseMode(uhdDetailTemporalDenoise, denoiseMode);
    if (!denoise.ok()) throw RenderStatusError(denoise);
    // Automatic mouth source 2 selects policy 2 only while the pixel setting is 0; a non-zero
    // pixel setting wins. Source 2 with pixels 1 gives policy 1.
    const int32_t mouthPolicy = automaticMouthSource == 2 && uhdMouthPixels == 0 ? 2 : uhdMouthPixels;
    const int32_t eyePolicy = uhdEyePixels;
    uhdMouthPolicy = mouthPolicy;
    if (!upTo(eyePolicy, 1) || !upTo(mouthPolicy, 2))
        throw std::runtime_error("UHD feature pixel policy is out of range.");
    // Eye policy 1 makes it active whatever the mouth policy is. With eye policy 0, mouth policy 2
    // turns it off, policy 1 turns it on, and policy 0 leaves it to automaticMouthSource: source 1
    // is active, source 0 is not.
    uhdFeaturePixelPolicyActive =
        !(eyePolicy != 1 && mouthPolicy == 2) && (eyePolicy == 1 || automaticMouthSource != 0 || mouthPolicy != 0);
    if (!within(mouthMotionSmoothing, 0.0, 100.0) || !within(eyeMotionSmoothing, 0.0, 100.0)) {
        throw std::runtime_error("Feature motion smoothing is out of range.");
    }
    // Percentages become fractions, so 35 gives 0.35. The range check above keeps both results
    // within 0 to 1.
    mouthSmoothingFraction = mouthMotionSmoothing / 100.0;
    eyeSmoothingFraction = eyeMotionSmoothing / 100.0;
    if (!upTo(motionBlur, 2) || !within(motionBlurShutterAngle, 0.0, 360.0)) {
        throw std::runtime_error("Motion blur is out of range.");
    }
    if (!within(keyframeStabilizer, 0.0, 100.0) || keyframeInterval < 2 || keyframeInterval > 12 ||
        !upTo(keyframeOffset, 11) || !upTo(keyframePlacement, 1) || !upTo(keyframeRegion, 3) ||
        !within(keyframeRegionExpand, 0.0, 50.0) || !within(keyframeRegionSoftness, 0.0, 25.0)) {
        throw std::runtime_error("Keyframe stabilizer is out of range.");
    }
    if (!within(plateGrainMix, 0.0, 1.0) || !within(automaticPlacementSoftness, 0.0, 8.0)) {
        throw std::runtime_error("Grain Mix or Detail Placement Softness is out of range.");
    }
    // Comes after the motion blur check, so the mode is 0 to 2 and the angle a finite 0 to 360
    // degrees here.
    shutterFraction = MotionBlurShutterFraction(motionBlur, motionBlurShutterAngle);
    const Status policy = ValidateCudaFailurePolicy(cudaFailurePolicyIndex, cudaFailurePolicy);
    if (!policy.ok()) throw RenderStatusError(policy);
    const Status temporal = ValidateTemporalConsistencyMode(temporalConsistency, temporalMode);
    if (!temporal.ok()) throw RenderStatusError(temporal);
    motionSmoothingActive = mouthSmoothingFraction > 0.0 || eyeSmoothingFraction > 0.0;
    // Needs temporalMode, which the validation just above fills in, and motionSmoothingActive from
    // the line before. One active feature is enough to require the analysis.
    temporalAnalysisNeeded =
        detailConsistency != 0 || temporalMode != TemporalConsistencyMode::Off || motionSmoothingActive;
    if (!ValidFaceRegionMaskSettings(maskSettings)) throw std::runtime_error("Invalid face mask settings.");
    if (!upTo(detailConsistency, 2)) throw std::runtime_error("Detail Consistency is out of range.");
    if (!upTo(previewPolicy, 3) || !upTo(manualPreviewTier, 2)) {
        throw std::runtime_error("Preview Policy or Manual Preview Tier is out of range.");
    }
}

}  // namespace velmora::native
