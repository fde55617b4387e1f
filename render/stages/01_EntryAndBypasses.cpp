// The attempt's entry: bookkeeping, the settings snapshot, the host images and the first copy of
// the source, the rights decision, the early validation, the identity bypasses, the keyframe
// candidates with the declared frame window, and the work of the exit guards.

#include <cmath>

#include <opencv2/core.hpp>

#include "diagnostics/DiagnosticLog.h"
#include "image/HostEncoding.h"
#include "image/HostPixels.h"
#include "image/PasteBackBlend.h"
#include "inference/DecodedResultCache.h"
#include "install/MachineIdentity.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/02_SourceFramePlanningInternal.h"
#include "rights/RightsCertification.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native {

// Copies both point lists into owned storage, because the spans point at memory the caller
// controls and ApplyMatteOutput rebuilds the mask from this record later on.
void MatteOutputGeometry::Record(const CropTransform& transform, std::span<const Point2d> faceLandmarks,
                                 std::span<const Point2d> region, const FaceRegionMaskTemporal* temporal) {
    recorded = true;
    crop = transform;
    landmarks.assign(faceLandmarks.begin(), faceLandmarks.end());
    regionLandmarks.assign(region.begin(), region.end());
    // A strength of -1 stands for no temporal data. ApplyMatteOutput passes temporal input to the
    // mask builder when strength is zero or more, so a validity of 0 still counts as present.
    strength = temporal ? temporal->validity : -1.0f;
    temporalPoints = temporal ? temporal->protectLandmarks : std::vector<Point2d>{};
}

// The snapshot and epoch taken here are the baseline that RightsStillApproved compares against for
// the rest of the attempt. The memory member and the neighbours member are both built from the
// same report.
ProductionRenderer::Attempt::Attempt(ProductionRenderer& r, RenderExchange& e, const ProductionRenderArguments& a,
                                     RenderHotPathTelemetry& t, RightsSnapshotPointer snapshot, uint64_t epoch,
                                     RenderMemoryReport& report)
    : renderer(r),
      exchange(e),
      args(a),
      telemetry(t),
      entrySnapshot(std::move(snapshot)),
      entryEpoch(epoch),
      memory(report),
      neighbours(report.fullFrames) {}

// Compares snapshot pointers, not contents, so a newly published snapshot ends the approval even
// if its fields are equal. The epoch is tested twice, once inside the snapshot and once on the
// renderer, so a bumped renderer epoch is enough to withdraw approval before a new snapshot
// arrives.
bool ProductionRenderer::Attempt::RightsStillApproved() const {
    const std::shared_ptr<const RightsAdmissionSnapshot> current =
        rights::LoadRightsAdmission(renderer.rightsAdmission);
    return current != nullptr && current == entrySnapshot && current->approved &&
           current->source_generation == entryEpoch && renderer.rightsEpoch.load() == entryEpoch;
}

// Puts the source pixels back over the render window, so the image views must already have been
// set by AcquireImagesAndCopy. The paste baseline is read again after the copy, and the presented
// layer is reset, so neither still describes the pixels just overwritten.
void ProductionRenderer::Attempt::CopySourceToOutput() {
    const RenderRect& w = args.renderWindow;
    static_cast<void>(CopyFloatPixels(sourceView, outputView, PixelBounds{w.x1, w.y1, w.x2, w.y2}));  // as before
    facePasteBaseline = FacePastesOnThisThread();
    exchange.SetPresentedLayer(PresentedLayer{});
}

// A render that is not a draft passes at once. A draft passes when the tracker has an edit time
// exactly equal to this render's time; there is no tolerance, so an edit at 24.0 does not match a
// draft at 24.5.
bool ProductionRenderer::Attempt::DraftRenderAtEditTime() const {
    if (!args.draft) return true;
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    return snapshot.hasTime && snapshot.time == args.time;
}

// The order of the tests decides the answer: a sequential render is final before any pointer or
// edit state is read, then a released pointer, then a quiet period. A true result carries the
// reason "moving"; each false result carries the reason why full quality may go ahead. The two
// settling cases also flush the pending edit diagnostic.
InteractiveQualityGateDecision ProductionRenderer::Attempt::InteractiveQualityGate(uint64_t generation) const {
    if (args.sequential) return {false, "sequential-final"};
    const bool pointer = PrimaryPointerButtonDown();
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    if (!pointer) {
        renderer.FlushUserEditDiagnostic("pointer-up");
        return {false, "mouse-release"};
    }
    if (snapshot.quiet) {
        renderer.FlushUserEditDiagnostic("quiet-800ms");
        return {false, "800ms-pause"};
    }
    // Reached while the pointer is down and edits are not quiet. If the tracker, the caller and
    // this attempt all hold the same generation, say 7, and the request is neither rapid,
    // interactive nor draft, then userEdit decides. Any mismatch, such as a tracker already at 8,
    // falls through to "moving".
    if (snapshot.generation == generation && cadence.cadence != InteractiveChangeCadence::Rapid &&
        generation == settingsGeneration && !args.interactive && !args.draft) {
        return userEdit ? InteractiveQualityGateDecision{true, "moving"}
                        : InteractiveQualityGateDecision{false, "non-interactive-final"};
    }
    return {true, "moving"};
}

// ---- Stage 1 ------------------------------------------------------------------------------------

void ProductionRenderer::Attempt::StartBookkeeping() {
    admissionEpoch = runtime::RuntimeAdmissionEpoch().load();
    operatingContext = inference::CurrentMlxOperatingContext();
}

// Copies what the later stages need out of a local settings object, so the whole attempt works
// from one reading even if the host values change meanwhile. It throws when the decoded cache size
// cannot be converted to bytes.
void ProductionRenderer::Attempt::SnapshotSettings() {
    RenderSettings settings = SettingsForRender(exchange, args, true);
    // The result holds a span over declaredFrames, so that vector must not be resized or
    // reassigned while declaredFrameSettings is in use.
    declaredFrameSettings = DeclaredFrameSettingsFromRender(settings, declaredFrames);
    params = ReadParameters(settings);
    mix = settings.Number("mix");
    inputEncoding = SettingInteger(settings, "input_encoding");
    inferenceBackend = SettingInteger(settings, "inference_backend");
    gpuDevice = SettingInteger(settings, "gpu_device");
    cudaFailurePolicyIndex = SettingInteger(settings, "cuda_failure_policy");
    noFaceBehavior = SettingInteger(settings, "no_face_behavior");
    temporalConsistency = SettingInteger(settings, "temporal_consistency");
    detailConsistency = SettingInteger(settings, "detail_consistency");
    mouthMotionSmoothing = settings.Number("mouth_motion_smoothing");
    eyeMotionSmoothing = settings.Number("eye_motion_smoothing");
    motionBlur = SettingInteger(settings, "motion_blur");
    motionBlurShutterAngle = settings.Number("motion_blur_shutter_angle");
    keyframeStabilizer = settings.Number("keyframe_stabilizer");
    keyframeInterval = SettingInteger(settings, "keyframe_interval");
    keyframeOffset = SettingInteger(settings, "keyframe_offset");
    keyframeSmallFaces = SettingInteger(settings, "keyframe_small_faces");
    keyframePlacement = SettingInteger(settings, "keyframe_placement");
    keyframeRegion = SettingInteger(settings, "keyframe_region");
    keyframeRegionExpand = settings.Number("keyframe_region_expand");
    keyframeRegionSoftness = settings.Number("keyframe_region_softness");
    manualKeyframes.clear();
    // Manual frames are taken for placement 1 with a stabilizer above zero, the same rule
    // DeclaredFrameSettingsFromRender applies. Changing one without the other would make the
    // keyframe candidates disagree with the declared window.
    if (keyframePlacement == 1 && keyframeStabilizer > 0.0) manualKeyframes = settings.manualKeyframes;
    temporalSample = TemporalControlSample(settings);
    maskSettings = ReadMaskSettings(settings);
    // The overlay needs an active mask mode as well as its own switch, so a leftover overlay
    // switch has no effect while the mode is 0.
    maskOverlay = maskSettings.mode != 0 && settings.Number("mask_overlay") != 0.0;
    uhdDetailReprojection = SettingInteger(settings, "uhd_detail_reprojection");
    generatedFeatureDetail = SettingInteger(settings, "generated_feature_detail") > 0;
    uhdMouthPixels = SettingInteger(settings, "uhd_mouth_pixels");
    automaticMouthSource = SettingInteger(settings, "automatic_mouth_source");
    frameEdgeFill = SettingInteger(settings, "frame_edge_fill");
    plateGrainMix = settings.Number("plate_grain_mix");
    automaticPlacementSoftness = settings.Number("automatic_placement_softness");
    temporalStabilize = SettingInteger(settings, "temporal_stabilize");
    uhdEyePixels = SettingInteger(settings, "uhd_eye_pixels");
    generatedDetailPackPath = settings.generatedDetailModelPack;
    uhdDetailTemporalDenoise = SettingInteger(settings, "uhd_detail_temporal_denoise");
    uhdDetailReprojectionBlend = settings.Number("uhd_detail_reprojection_blend");
    faceSelection = SettingInteger(settings, "face_selection");
    insets.left = settings.Number("face_detection_crop_left");
    insets.right = settings.Number("face_detection_crop_right");
    insets.top = settings.Number("face_detection_crop_top");
    insets.bottom = settings.Number("face_detection_crop_bottom");
    showFaceDetectableRegion = settings.Number("show_face_detectable_region");
    previewPolicy = SettingInteger(settings, "preview_policy");
    manualPreviewTier = SettingInteger(settings, "manual_preview_tier");

    uint64_t budget = 0;
    const Status budgetStatus =
        inference::DecodedResultCacheBytesForMegabytes(SettingInteger(settings, "decoded_pixel_cache_mb"), budget);
    if (!budgetStatus.ok()) throw std::runtime_error(budgetStatus.message);
    // The budget is set again only when it differs from the current limit, so renders with an
    // unchanged setting leave the cache alone.
    if (renderer.decodedResults && renderer.decodedResults->GetStats().maxBytes != budget) {
        renderer.SetDecodedResultBudget(budget);
    }

    settingsGeneration = settings.editSnapshot.generation;
    compatibilityEpoch = settings.editSnapshot.compatibilityEpoch;
    fullQualityRequested = settings.editSnapshot.fullQualityPreview;
    admittedGeneration = settingsGeneration;
    {
        // The cache generations are read under the one state mutex so that they belong together.
        // The analysis and temporal caches must exist here, while the shot signatures are optional
        // and leave their generation untouched when absent.
        std::lock_guard<std::mutex> state(renderer.stateMutex);
        runtimeCacheGeneration = renderer.analysisCache->Epoch();
        temporalCacheGeneration = renderer.temporalCache->CurrentGeneration();
        if (renderer.shotSignatures) shotSignatureGeneration = renderer.shotSignatures->CurrentGeneration();
    }
    telemetry.SetGenerationContext(settingsGeneration, settingsGeneration, settingsGeneration);
}

// ---- Stage 2 ------------------------------------------------------------------------------------

bool ProductionRenderer::Attempt::AcquireImagesAndCopy() {
    // Fetches both images, checks them, and copies the source before the rights decision is
    // tested. A false return therefore leaves plain source pixels in the render window, while
    // missing or unusable images throw.
    outputImage = AcquireHostImage(exchange, args, RenderRequestKind::OutputImage, args.time);
    sourceImage = AcquireHostImage(exchange, args, RenderRequestKind::SourceImage, args.time);
    if (!outputImage || !sourceImage) throw std::runtime_error("The host did not provide source and output images.");
    // The copy and the later pixel work treat both images as float data with one shared component
    // count, so a mismatch is refused before any view is built.
    if (!outputImage->floatPixels || !sourceImage->floatPixels || outputImage->components != sourceImage->components ||
        !IsSupportedComponentCount(sourceImage->components)) {
        throw std::runtime_error("The host supplied unsupported render data");
    }
    const RenderRect& w = args.renderWindow;
    const PixelBounds window{w.x1, w.y1, w.x2, w.y2};
    // True when both regions of definition equal the render window exactly; a tile or a partial
    // window makes it false.
    windowsMatch = outputImage->regionOfDefinition == window && sourceImage->regionOfDefinition == window;
    components = sourceImage->components;
    sourceBounds = sourceImage->bounds;
    sourceView = ConstPixelBufferView{sourceImage->pixels, sourceImage->rowBytes, sourceImage->bounds, components};
    outputView = PixelBufferView{outputImage->pixels, outputImage->rowBytes, outputImage->bounds, components};
    sourceCopied = CopyFloatPixels(sourceView, outputView, PixelBounds{w.x1, w.y1, w.x2, w.y2});
    if (!sourceCopied) throw std::runtime_error("Render window does not intersect valid images.");
    facePasteBaseline = FacePastesOnThisThread();
    // Tested after the copy, so a withdrawn approval is published as a refusal and the attempt
    // stops with the source already in the output.
    if (!RightsStillApproved()) {
        rights::PublishRenderApprovalDecision(false);
        return false;
    }
    return true;
}

bool ProductionRenderer::Attempt::EarlyValidation() {
    // Clamping has to come before IdentityBypasses, which compares mix with exactly 0.0: a value
    // of -0.5 becomes 0.0 here and then takes that bypass.
    mix = std::clamp(mix, 0.0, 1.0);
    const int32_t width = sourceBounds.x2 - sourceBounds.x1;
    const int32_t height = sourceBounds.y2 - sourceBounds.y1;
    if (width <= 0 || height <= 0) return false;
    // The unsigned cast covers both ends in one test. Indexes 0 to 3 pass, 4 is refused, and -1
    // turns into 4294967295 and is refused too.
    if (static_cast<uint32_t>(faceSelection) >= 4u) {
        throw RenderStatusError(
            Status::Error(StatusCode::InvalidArgument, "Face to Adjust must be between the 1st and 4th face."));
    }
    // A NoFace status is not an error at this point: it stays in detectionStatus for later stages
    // and the attempt goes on. Any other failure throws.
    detectionStatus = ResolveDetectionPixelRegion(insets, width, height, detectionRegion);
    if (!detectionStatus.ok() && detectionStatus.code != StatusCode::NoFace) throw RenderStatusError(detectionStatus);
    showDetectionRegion = ShouldDisplayDetectionRegionOverlay(showFaceDetectableRegion != 0.0, args.sequential);
    matteActive = maskSettings.mode != 0 && maskSettings.output == 1;
    return true;
}

bool ProductionRenderer::Attempt::IdentityBypasses() {
    // Returning false ends the attempt with the copied source as its result. A mask overlay or
    // matte output prevents this, because both have something to show even when no adjusted face
    // is mixed in.
    if (mix == 0.0 && !maskOverlay && !matteActive) {
        Log("render Mix-zero identity bypass: source pixels copied exactly");
        SetDisposition(RenderTerminalDisposition::Identity);
        return false;
    }
    // Covers a mix above zero where the parameters hold no control that differs from its default.
    // It also clears the last visible entry at this time, so an earlier result is not kept for a
    // frame that now shows the source.
    if (!maskOverlay && !matteActive && !inference::HasNonDefaultVelmoraControl(params)) {
        Log("render face-guide-only identity bypass: source pixels copied exactly before optional overlay");
        renderer.lastVisible->ClearAt(args.time);
        SetDisposition(RenderTerminalDisposition::Identity);
        return false;
    }
    return true;
}

void ProductionRenderer::Attempt::KeyframeCandidatesAndWindow() {
    constexpr double kFrameLimit = 9000000000000000.0;
    const double time = args.time;
    const double first = args.sourceFirstFrame;
    const double last = args.sourceLastFrame;
    // The magnitude limit keeps the conversion to a 64-bit integer in range. An unusable time
    // gives centre 0, and the same flag later keeps the candidate list empty, so that 0 is not
    // used as a real frame there.
    const bool timeUsable = std::isfinite(time) && std::fabs(time) < kFrameLimit;
    frameCenter = timeUsable ? static_cast<int64_t>(ClampedFrameCenter(time, first, last)) : 0;
    if (std::isfinite(first) && std::isfinite(last) && std::fabs(first) < kFrameLimit &&
        std::fabs(last) < kFrameLimit && last >= first) {
        // Rounds inwards so that the shot holds whole frames inside the source range: 1.2 to 99.7
        // becomes 2 to 99.
        shot = KeyframeShot{static_cast<int64_t>(std::ceil(first)), static_cast<int64_t>(std::floor(last))};
        shotUnbounded = false;
    } else {
        // The first frame lies after the last, which makes an empty range, and shotUnbounded
        // records that no usable limits were given.
        shot = KeyframeShot{1, 0};
        shotUnbounded = true;
    }
    KeyframePlacement placement;
    placement.manual = keyframePlacement == 1;
    placement.interval = static_cast<uint32_t>(keyframeInterval);
    placement.offset = keyframeOffset;
    placement.manualFrames = std::span<const int64_t>(manualKeyframes.data(), manualKeyframes.size());
    // With temporal consistency on and a range of 1 to 100, time 10.5 qualifies and 10.0 does not.
    // The range is widened by one frame at both ends, and a NaN limit makes the comparison false.
    subFrameTime = temporalConsistency != 0 && time >= first - 1.0 && time <= last + 1.0 && std::isfinite(time) &&
                   time != std::floor(time);

    keyframeOffsetsPresent = false;
    keyframeOffsets.clear();
    if (keyframeStabilizer > 0.0 && timeUsable) {
        std::vector<int64_t> frames;
        bool succeeded = false;
        // A time between frames asks for candidates at that exact time, while a whole time uses
        // the shares of the centre frame and keeps their frame numbers without the weights.
        if (subFrameTime) {
            succeeded = KeyframeCandidateFramesAtTime(time, placement, shot, frames);
        } else {
            KeyframeShares shares;
            succeeded = KeyframeCandidatesForFrame(frameCenter, placement, shot, shares);
            if (succeeded) {
                for (int32_t i = 0; i < shares.count; ++i)
                    frames.push_back(shares.shares[static_cast<size_t>(i)].frame);
            }
        }
        if (succeeded && !frames.empty()) {
            keyframeOffsetsPresent = true;
            uint64_t hash = 14695981039346656037ull;
            for (int64_t frame : frames) {
                // Offsets are relative to the centre, so frame 96 with centre 100 gives -4.
                // Subtracting as unsigned lets the arithmetic wrap without undefined behaviour,
                // and the result is exact while the distance fits in 32 bits.
                const int32_t offset =
                    static_cast<int32_t>(static_cast<uint32_t>(frame) - static_cast<uint32_t>(frameCenter));
                keyframeOffsets.push_back(offset);
                // The offset is sign-extended to 64 bits and folded in as one value, so the hash
                // depends on the order of the candidates as well as their distances. Two frames
                // with the same relative layout get the same hash.
                hash = (hash ^ static_cast<uint64_t>(static_cast<int64_t>(offset))) * 1099511628211ull;
            }
            keyframeOffsetsHash = hash;
        }
    }
    // If no window can be worked out, the declared range shrinks to the current time alone.
    if (!DeclaredFrameWindow(time, declaredFrameSettings, first, last, declaredWindow).ok()) {
        declaredWindow = DeclaredFrameRange{time, time};
    }
}

// ---- Exit guards --------------------------------------------------------------------------------

void DrawDetectionRegionGuide(const ProductionRenderer::Attempt& a) noexcept {
    // Blends the guide at half strength into pixels outside the detection region and leaves those
    // inside untouched. It draws on the finished output, so running it twice would blend twice.
    if (!a.outputImage || !a.sourceImage) return;
    const RenderRect& w = a.args.renderWindow;
    const PixelBounds& sb = a.sourceBounds;
    const PixelBounds& ob = a.outputImage->bounds;
    // The loop covers the overlap of source, render window and output. When they do not meet, the
    // lower limit reaches the upper one and nothing is drawn.
    const int32_t x1 = std::max({sb.x1, w.x1, ob.x1});
    const int32_t x2 = std::min({sb.x2, w.x2, ob.x2});
    const int32_t y1 = std::max({sb.y1, w.y1, ob.y1});
    const int32_t y2 = std::min({sb.y2, w.y2, ob.y2});
    const int32_t frameHeight = sb.y2 - sb.y1;
    const HostEncoding encoding = static_cast<HostEncoding>(a.inputEncoding);
    const bool premultiplied = a.outputImage->alpha == static_cast<int32_t>(HostAlpha::Premultiplied);
    for (int32_t y = y1; y < y2; ++y) {
        for (int32_t x = x1; x < x2; ++x) {
            // The region is measured from the source corner, so host coordinates are shifted
            // first: with a source starting at x 100, host pixel 130 is tested as column 30.
            if (DetectionRegionContainsHostPixel(a.detectionRegion, frameHeight, x - sb.x1, y - sb.y1)) continue;
            float* pixel = a.outputImage->getPixelAddress(x, y);
            if (pixel == nullptr) continue;
            BlendDetectionRegionGuidePixel(pixel, a.components, 0.5f, encoding, premultiplied);
        }
    }
}

void ApplyMatteOutput(ProductionRenderer::Attempt& a) noexcept {
    // The function is noexcept, so an exception from OpenCV or an allocation that got past this
    // block would end the process.
    try {
        if (!a.outputImage) return;
        const RenderRect& w = a.args.renderWindow;
        const int32_t width = w.x2 - w.x1;
        const int32_t height = w.y2 - w.y1;
        if (width < 1 || height < 1) return;
        // Starts fully transparent, so having no recorded geometry, or an empty mask, still gives
        // a valid matte of the window size.
        cv::Mat matte = cv::Mat::zeros(height, width, CV_32FC1);
        const MatteOutputGeometry& g = a.matteGeometry;
        if (g.recorded) {
            FaceRegionMask mask;
            FaceRegionMaskTemporal temporal;
            temporal.validity = g.strength;
            temporal.protectLandmarks = g.temporalPoints;
            Status built = BuildFaceRegionMask(a.maskSettings, g.landmarks, g.crop, mask, g.regionLandmarks,
                                               g.strength >= 0.0f ? &temporal : nullptr);
            if (built.ok() && !mask.matte.empty()) {
                cv::Mat translation = cv::Mat::eye(3, 3, CV_64F);
                // Moves top-down image coordinates into the render window, whose host y axis
                // points up. For a source of 1920 by 1080 at the origin and a window of x 100 to
                // 500, y 200 to 600, the shift is -100 and 600 - 1080 = -480, so image row 480
                // lands on matte row 0.
                translation.at<double>(0, 2) = static_cast<double>(a.sourceBounds.x1 - w.x1);
                translation.at<double>(1, 2) = static_cast<double>(w.y2 - a.sourceBounds.y2);
                // This matrix header borrows the crop's own array, which OpenCV does not copy, so
                // it must be read and not written through; the cast merely satisfies the
                // constructor.
                const cv::Mat cropToImage(3, 3, CV_64F, const_cast<double*>(g.crop.cropToImage.data()));
                const cv::Mat placement = translation * cropToImage;
                cv::Mat warped;
                built = WarpFaceRegionMask(mask, placement, cv::Size(width, height), warped);
                if (built.ok()) matte = warped;
            }
            if (!built.ok()) {
                WriteDiagnosticLogLine("render matte_output fallback=transparent reason=" + built.message);
                matte = cv::Mat::zeros(height, width, CV_32FC1);
            }
        } else if (!a.matteNoFace) {
            // Having no geometry is expected when matteNoFace is set, so the log line is kept for
            // the other cases.
            WriteDiagnosticLogLine("render matte_output fallback=transparent reason=no-geometry");
        }
        float* corner = a.outputImage->getPixelAddress(w.x1, w.y1);
        // The view below counts its stride in floats, so a row size that is not a multiple of 4
        // bytes cannot be expressed and the output is left as it is.
        if (corner == nullptr || a.outputImage->rowBytes % 4 != 0) return;
        // The matte view uses the width as its stride, which holds only when rows have no padding
        // between them; cloning packs them.
        if (!matte.isContinuous()) matte = matte.clone();
        const MutableFloatImageView view{corner, width, height, a.components, a.outputImage->rowBytes / 4};
        // Host rows run bottom up and matte rows top down, so the view starts at the last matte
        // row and steps backwards. In a window 400 high, host row 0 reads matte row 399.
        const FloatImageView matteView{matte.ptr<float>(height - 1), width, height, 1,
                                       -static_cast<int64_t>(width), false};
        const Status applied = ApplyPremultipliedMatteRoi(
            view, matteView, static_cast<HostAlpha>(a.sourceImage ? a.sourceImage->alpha : 0));
        if (!applied.ok()) {
            WriteDiagnosticLogLine("render matte_output failed reason=" + applied.message);
        } else {
            // The alpha label changes only after the matte has been applied, so a failed step does
            // not relabel pixels it did not convert.
            a.outputImage->alpha = static_cast<int32_t>(HostAlpha::Premultiplied);
        }
    } catch (...) {
        WriteDiagnosticLogLine("render matte_output skipped after host error");
    }
}

}  // namespace velmora::native
