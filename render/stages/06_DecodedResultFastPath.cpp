// The decoded-result fast path: an interactive render whose edited face is already in the
// decoded-result cache is composited at once, without queueing for the runtime, tracking or
// decoding, so a slider that returns to an earlier value is shown immediately.

#include <algorithm>

#include "diagnostics/DiagnosticLog.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// The fast path relies on this brief lock instead of a runtime lease, since waiting for a lease is
// the queueing it exists to avoid.
bool Loaded(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

}  // namespace

// Copies into the decoded-result identity those parts of the analysis key that tell one source
// frame from another. The prepared-source fingerprint is not in the key and must be set by the
// caller. A field dropped here would let faces from different sources share a cache entry.
inference::DecodedResultSourceIdentity DecodedResultSourceOf(const ProductionRenderer::Cache::Key& key) {
    inference::DecodedResultSourceIdentity source;
    source.cacheEpoch = key.epoch;
    source.contentIdentity = key.sourceContentIdentity;
    source.renderTime = key.time;
    source.renderScaleX = key.renderScaleX;
    source.renderScaleY = key.renderScaleY;
    source.renderRect = {key.sourceBounds.x1, key.sourceBounds.y1, key.sourceBounds.x2, key.sourceBounds.y2};
    source.components = key.sourceComponents;
    source.inputEncoding = key.inputEncoding;
    source.providerBackend = key.providerBackend;
    source.providerDevice = key.providerDevice;
    source.pixelAspectRatio = key.sourcePixelAspectRatio;
    source.temporalConsistency = key.temporalConsistency;
    source.temporalRadius = key.temporalAnalysisRadius;
    source.manifestFingerprint = key.modelManifestFingerprint;
    return source;
}

// A current render that is no longer moving drops a reduced-tier face but presents a full one. For
// a superseded render the tier's size plays no part: approved and moving gives
// CompatibleMovingPreview, and if either is false the face is dropped.
DecodedHitOutcome DecideDecodedHitPresentation(bool currentOrCommitting, bool moving, bool reducedTier,
                                               bool approved) noexcept {
    if (currentOrCommitting) {
        // A reduced tier is a moving preview only: once the user stopped moving it is not shown.
        return !moving && reducedTier ? DecodedHitOutcome::Drop : DecodedHitOutcome::Present;
    }
    return approved && moving ? DecodedHitOutcome::CompatibleMovingPreview : DecodedHitOutcome::Drop;
}

// Until a cached face is found, each condition that is not met returns Continue and the normal
// stages take over. Once one is found the attempt ends here: the face is presented, shown
// provisionally or dropped, and decoding does not follow.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::DecodedResultFastPath() {
    const uint64_t generation = admittedGeneration;
    const bool regardless = CommitsRegardless();
    if (temporalConsistency != 0 || !inference::HasNonDefaultVelmoraControl(params)) return Flow::Continue;
    // A superseded request goes on to the queue, where CollapseOrAbandonQueuedEdit can adopt the
    // newer edit. Only a render that commits regardless of newer edits continues here.
    if (!renderer.editTracker.IsCurrentGeneration(generation) && !regardless) return Flow::Continue;

    const InteractiveQualityGateDecision gate = InteractiveQualityGate(generation);
    const auto [foundKey, found] = renderer.analysisCache->LookupFastCandidate(
        runtimeCacheGeneration, args, RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2},
        components, sourceImage->pixelAspectRatio, sourceIdentity, inputEncoding, runtimeState->identity, faceSelection,
        insets);
    if (!found || !Loaded(*runtimeState) || !gate.movingAllowed) return Flow::Continue;
    // The clamped blend scales the strength, so a strength of 0.6 with a blend of 0.5 gives 0.3,
    // and a blend of 0 gives 0 whatever the strength.
    const double activation = UhdDetailActivationStrength(uhdMode, found->crop.extent, gate.movingAllowed) *
                              std::clamp(uhdDetailReprojectionBlend, 0.0, 1.0);
    if (!inference::CanBypassRuntimeForDecodedHit(true, activation)) return Flow::Continue;

    inference::DecodedResultSourceIdentity source = DecodedResultSourceOf(foundKey);
    // Has to be set before the key is made, because the key is derived from this identity.
    source.preparedSourceFingerprint = found->preparedSourceFingerprint;
    inference::DecodedResultCacheKey key;
    const Status made = inference::MakeDecodedResultCacheKey(source, params, key);
    if (!made.ok()) throw RenderStatusError(made);
    const inference::LivePortraitDecoderDescriptor d = AdmitMovingPreviewTier(generation, true);
    // The same controls can be decoded at different tiers, so the decoder descriptor becomes part
    // of the key before the lookup. Without it a hit could return a face of another tier than the
    // one admitted.
    StampDecoderDescriptor(key, d);
    const std::shared_ptr<const inference::LivePortraitDecodeResult> face = renderer.decodedResults->Lookup(key);
    if (!face) return Flow::Continue;

    const bool approved = IsApprovedMovingDescriptor(d);
    // An approved moving face survives cancellation, because it may still serve as a provisional
    // preview further down.
    if (exchange.Cancelled() && !approved) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // Starts from the workload BackendStage recorded, so its resolution, transfer and temporal
    // classes are kept while the tier and cache states are added.
    RenderHotPathWorkload workload = telemetry.workload();
    workload.selectedTier = TierLabelOf(d);
    workload.preparedCache = RenderCacheState::Hit;
    workload.decodedCache = RenderCacheState::Hit;
    telemetry.SetWorkload(workload);

    // Currency and the quality gate are read a second time, since the user may have made another
    // edit or stopped moving during the lookup. The outcome must rest on these values and not on
    // those from the start.
    const bool current = renderer.editTracker.IsCurrentGeneration(generation);
    const InteractiveQualityGateDecision again = InteractiveQualityGate(generation);
    const DecodedHitOutcome outcome =
        DecideDecodedHitPresentation(current || regardless, again.movingAllowed, IsReducedTier(d), approved);
    if (outcome == DecodedHitOutcome::Present) {
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        const auto [dx, dy] = NeutralRegistrationFor(*found);
        FaceCompositeDiagnostics diagnostics;
        // The options hold plain pointers to the local diagnostics and to matteGeometry, so both
        // must outlive the paste call.
        PasteOptions options;
        options.interactivePreview = true;
        options.diagnostics = &diagnostics;
        options.matte = matteActive ? &matteGeometry : nullptr;
        options.registration = {dx, dy};
        const Status pasted = PasteBackDecodedFace(face->rgb, static_cast<int>(face->rgbDimension), found->crop,
                                                   found->landmarks, options);
        if (!pasted.ok()) throw std::runtime_error(pasted.message);
        // Taken directly after the paste, so the recorded presentation time does not include the
        // bookkeeping that follows.
        const TelemetryTimePoint presented = std::chrono::steady_clock::now();
        const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
        RecordVisiblePresentation(presented, RenderTerminalDisposition::Completed, TierLabelOf(d), true,
                                  snapshot.compatibilityEpoch == compatibilityEpoch, generation, snapshot.generation);
        // Stored under the cache generation, source identity, time and bounds that
        // PasteAndStoreMovingPreviewLocked later uses to find what is already shown.
        static_cast<void>(renderer.lastVisible->StoreSettled(
            runtimeCacheGeneration, sourceIdentity, args.time,
            RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2}, found->crop, generation,
            face, found->landmarks, dx, dy, draftAtEditTime));  // a newer generation already shown stays
        const double pasteMs = MillisecondsSince(start);
        telemetry.SetStageMilliseconds(RenderHotPathStage::DecodedWarp, diagnostics.decoded_warp_ms);
        telemetry.SetStageMilliseconds(RenderHotPathStage::MaskLookup, diagnostics.mask_lookup_ms);
        telemetry.SetStageMilliseconds(RenderHotPathStage::MaskWarp, diagnostics.mask_warp_ms);
        telemetry.SetStageMilliseconds(RenderHotPathStage::Blend, diagnostics.blend_ms);
        telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, pasteMs);
        const inference::DecodedResultCacheStats stats = renderer.decodedResults->GetStats();
        Log(std::string("render stage=result-cache event=hit queue_bypassed=true tier=") +
            inference::ToString(PreviewTierOf(d)) + " skipped_w=true skipped_g=true entries=" +
            std::to_string(stats.entries) + " retained_bytes=" + std::to_string(stats.bytes) +
            " max_bytes=" + std::to_string(stats.maxBytes) + " hits=" + std::to_string(stats.hits) +
            " misses=" + std::to_string(stats.misses) + " evictions=" + std::to_string(stats.evictions) +
            " completion_generation_current=true paste_back_ms=" + Fixed6(pasteMs) +
            " total_elapsed_ms=" + Fixed6(MillisecondsSince(attemptStart)));
        SetDisposition(RenderTerminalDisposition::Completed);
        return Flow::Leave;
    }
    // A request that is current yet failed the tier rule does not try the preview. For a
    // superseded one, PresentCompatibleMovingPreview makes its own checks under the compatibility
    // lock, so the outcome computed above is not relied on here.
    if (!current && !regardless) {
        // A superseded generation may still stand in while the drag goes on compatibly.
        const auto [dx, dy] = NeutralRegistrationFor(*found);
        if (PresentCompatibleMovingPreview(found->crop, generation, face, d, dx, dy, found->landmarks)) {
            return Flow::Leave;
        }
    }
    Log("render stage=result-cache event=drop queue_bypassed=true reason=obsolete-request-or-tier");
    // The disposition is set whether or not an earlier face could be put back, so the attempt
    // counts as obsolete in both cases.
    SetDisposition(RenderTerminalDisposition::Obsolete);
    static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
    return Flow::Leave;
}

}  // namespace velmora::native
