// Mask-preview replay: a render that differs from the last settled one only in its mask settings
// composites the remembered face again, and one whose inputs equal those of the last overlay
// composite restores its pixels outright, without tracking or decoding.

#include <algorithm>
#include <mutex>

#include "render/GeneratedFeaturePackReadsInternal.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

std::array<int32_t, 4> BoundsOf(const PixelBounds& b) { return {b.x1, b.y1, b.x2, b.y2}; }
std::array<int32_t, 4> BoundsOf(const RenderRect& r) { return {r.x1, r.y1, r.x2, r.y2}; }
double D(int64_t value) { return static_cast<double>(value); }

}  // namespace

MaskPreviewKey ProductionRenderer::Attempt::BuildMaskPreviewKey() {
    static_cast<void>(ReadGeneratedFeaturePackOnce());  // the key names the pack's model
    MaskPreviewKey key;
    key.cacheEpoch = maskPreviewEpoch;
    key.analysisEpoch = runtimeCacheGeneration;
    key.sourceIdentity = sourceIdentity;
    key.time = args.time;
    key.sourceBounds = BoundsOf(sourceBounds);
    key.renderWindow = BoundsOf(args.renderWindow);
    key.components = components;
    key.params = params;
    key.inference = {D(inferenceBackend), D(gpuDevice), D(cudaFailurePolicyIndex), D(inputEncoding)};
    key.mix = std::clamp(mix, 0.0, 1.0);
    key.consistency = {D(temporalConsistency), D(detailConsistency), D(uhdDetailReprojection),
                       D(uhdDetailTemporalDenoise)};
    key.uhdReprojectionBlend = uhdDetailReprojectionBlend;
    key.selection = {D(faceSelection), D(previewPolicy), D(manualPreviewTier)};
    key.detectionInsets = {insets.left, insets.right, insets.top, insets.bottom};
    key.motion = {D(motionBlur), motionBlurShutterAngle, keyframeStabilizer};
    key.keyframes = {D(keyframeInterval), D(keyframeOffset), D(keyframePlacement), D(keyframeRegion)};
    key.keyframeRegionExpand = keyframeRegionExpand;
    key.keyframeRegionSoftness = keyframeRegionSoftness;
    key.keyframeSmallFaces = D(keyframeSmallFaces);
    key.firstKeyframeOffset = keyframeOffsets.empty() ? 0.0 : D(keyframeOffsets.front());
    key.keyframeOffsetHash = static_cast<double>(keyframeOffsetsHash >> 11);
    key.generatedFeatureDetail = generatedFeatureDetail ? 1 : 0;
    key.generatedFeatureModel = generatedPack.identity;
    key.uhdMouthPixels = uhdMouthPixels;
    key.uhdEyePixels = uhdEyePixels;
    key.mouthMotionSmoothing = mouthMotionSmoothing;
    key.eyeMotionSmoothing = eyeMotionSmoothing;
    key.automaticMouthSource = automaticMouthSource;
    key.frameEdgeFill = frameEdgeFill;
    key.grainMix = plateGrainMix;
    key.placementSoftness = automaticPlacementSoftness;
    key.temporalStabilize = temporalStabilize;
    return key;
}

bool ProductionRenderer::Attempt::MaskPreviewReplay() {
    if (!maskOverlay || args.sequential || !ValidFaceRegionMaskSettings(maskSettings)) return true;
    static_cast<void>(ReadGeneratedFeaturePackOnce());  // the key names the pack's model
    const Status identified = ImageContentIdentity(
        *sourceImage, components, [] { return false; }, sourceIdentity);
    if (!identified.ok()) throw RenderStatusError(identified);
    const MaskPreviewKey key = BuildMaskPreviewKey();
    const std::shared_ptr<const MaskPreviewFace> face = renderer.maskPreviews->Lookup(key);
    const bool hit = face != nullptr && renderer.analysisCache->Epoch() == runtimeCacheGeneration;
    Log(std::string("render mask_preview lookup=") + (hit ? "hit" : "miss"));
    if (!hit) return true;

    if (matteActive) matteGeometry.Record(face->crop, face->landmarks, face->RegionLandmarks(), &face->temporal);

    const PixelBounds window{args.renderWindow.x1, args.renderWindow.y1, args.renderWindow.x2, args.renderWindow.y2};
    if (!renderer.editTracker.IsCurrentGeneration(settingsGeneration) || exchange.Cancelled()) {
        std::lock_guard<std::mutex> state(renderer.stateMutex);
        if (renderer.analysisCache->Epoch() == runtimeCacheGeneration &&
            renderer.maskPreviews->Restore(key, sourceView, outputView, window)) {
            CountFacePasteOnThisThread();
            SetDisposition(RenderTerminalDisposition::Provisional);
            return false;
        }
    }

    PixelBounds painted;
    PasteOptions options;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.support = face->support.empty() ? nullptr : &face->support;
    options.uhdDetail = face->supportFlag;  // the flag the settled paste gave with its support
    options.registration = {face->Registration().first, face->Registration().second};
    options.velocity = face->Velocity();
    options.shutterFraction = face->VelocityStrength();
    options.generatedLandmarks = face->RegionLandmarks();
    options.warpField = face->WarpSamples();
    options.temporalCorrection = face->BaseRgb();
    options.detailCorrection = face->DetailRgb();
    options.regionTemporal = &face->temporal;  // a face stored without one holds none (validity -1)
    options.grain = face->Grain();
    options.paintedBounds = &painted;
    options.geometryOnly = !face->nonDefaultControls;  // a neutral face keeps no pixels of its own
    options.photographicReference = true;
    const bool overlayWas = maskOverlay;
    maskOverlay = true;  // the replay always draws the overlay
    const Status pasted =
        PasteBackDecodedFace(face->DecodedRgb(), face->decodedSize, face->crop, face->landmarks, options);
    maskOverlay = overlayWas;
    if (!pasted.ok()) throw RenderStatusError(pasted);

    std::lock_guard<std::mutex> state(renderer.stateMutex);
    if (renderer.analysisCache->Epoch() != runtimeCacheGeneration || renderer.maskPreviews->Epoch() != key.cacheEpoch) {
        CopySourceToOutput();
        SetDisposition(RenderTerminalDisposition::Obsolete);
        return false;
    }
    // The overlay store may refuse (a newer generation or another face stored meanwhile); the
    // restore below then shows whatever frame the cache holds, or the composite stays.
    static_cast<void>(renderer.maskPreviews->StoreOverlay(key, settingsGeneration, face, outputView, painted));
    if (renderer.maskPreviews->Restore(key, sourceView, outputView, window)) {
        CountFacePasteOnThisThread();
        SetDisposition(RenderTerminalDisposition::Completed);
    } else if (renderer.maskPreviews->Epoch() == key.cacheEpoch) {
        SetDisposition(RenderTerminalDisposition::Completed);
    } else {
        CopySourceToOutput();
        SetDisposition(RenderTerminalDisposition::Obsolete);
    }
    return false;
}

void ProductionRenderer::Attempt::StoreSettledMaskPreview(
    std::span<const float> decoded, int decodedSize, const CropTransform& crop, std::span<const Point2d> landmarks,
    const PasteOptions& paste, std::shared_ptr<const inference::CompletedFaceResult> composite,
    const PixelBounds& painted, bool controlsKnownUnchanged) {
    if (!completedCacheFlag || args.sequential || maskSettings.mode == 0 || movingGate ||
        !(controlsKnownUnchanged || SampledTemporalControlsUnchanged())) {
        return;
    }
    const MaskPreviewKey key = BuildMaskPreviewKey();
    // Every input of the paste, so that a replay composites exactly what this render did.
    MaskPreviewCache::Settled settled;
    settled.decodedRgb = decoded;
    settled.decodedSize = decodedSize;
    settled.crop = crop;
    settled.landmarks = landmarks;
    settled.support = paste.support;
    settled.supportFlag = paste.uhdDetail;
    settled.warpSamples = paste.warpField;
    settled.baseRgb = paste.temporalCorrection;
    settled.detailRgb = paste.detailCorrection;
    settled.completed = std::move(composite);
    settled.registrationX = paste.registration[0];
    settled.registrationY = paste.registration[1];
    settled.velocity = paste.velocity;
    settled.velocityStrength = paste.shutterFraction;
    settled.regionLandmarks = paste.generatedLandmarks;
    settled.temporal = paste.regionTemporal;
    settled.grain = paste.grain;
    // Only an overlay composite is worth restoring pixel for pixel; otherwise the face alone is kept.
    const bool capture = maskOverlay && painted.x2 > painted.x1 && painted.y2 > painted.y1;
    // A refused store (stale epoch, newer generation, over the budget) only costs the next replay.
    static_cast<void>(
        renderer.maskPreviews->StoreSettled(key, admittedGeneration, settled, outputView, painted, capture));
}

}  // namespace velmora::native
