// The UHD application (stage 18, while no UHD detail source exists), the paste-back of the edited
// face with its commit (stage 19) and the end of the render (stage 20).

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"

namespace velmora::native {

namespace {

double MillisecondsBetween(TelemetryTimePoint from, TelemetryTimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The switch has no default, so an enum value outside the three named ones falls through to
// "invalid" instead of reading as a real backend in the log.
const char* ResolvedBackendName(inference::ResolvedInferenceBackend backend) noexcept {
    switch (backend) {
        case inference::ResolvedInferenceBackend::Cpu: return "cpu";
        case inference::ResolvedInferenceBackend::Cuda: return "cuda";
        case inference::ResolvedInferenceBackend::CoreMl: return "coreml";
    }
    return "invalid";
}

}  // namespace

// Settles how the frame will be pasted before any pixel work starts. On the Continue path
// uhdApplied is false and pasteDimension equals decodeSize, so PasteBackAndCommit pastes the plain
// decode and CompleteRender reports "base512". Leave means the paste stage must not follow.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::UhdApplication() {
    // A stop is polled here only when detail consistency or feature smoothing is in play; other
    // renders go on to the checks at the start of the paste stage.
    if ((detailConsistencyActive || featureSmoothingWanted) && StageStopRequested("detail-consistency")) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    const InteractiveQualityGateDecision gate = InteractiveQualityGate(admittedGeneration);
    movingGate = gate.movingAllowed;
    uhdGateName = gate.label;
    // The flag is only ever lowered in this stage, here for a moving preview and below for a
    // UHD-active frame, so a decision against it made earlier in the attempt survives.
    if (movingGate) completedCacheFlag = false;
    const double footprint = value->crop.extent;
    // The user's blend scales the activation: a strength of 0.8 with a blend of 0.5 gives 0.4. The
    // preservation strength on the next line is not scaled, so a blend of 0 zeroes the activation
    // but can still lead to the source-only exit below.
    appliedUhdActivation = UhdDetailActivationStrength(uhdMode, footprint, movingGate) * uhdDetailReprojectionBlend;
    const double preservation = UhdSourcePreservationStrength(uhdMode, footprint, movingGate);

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    uhdApplied = false;
    pasteDimension = decodeSize;
    // Reprojecting photographed detail needs a prepared UHD detail source; until one exists every
    // UHD-active frame is pasted from the 512 decode.
    if (uhdActive) {
        Log("render uhd_detail fallback reason=prepared detail unavailable");
        completedCacheFlag = false;
        // With both conditions met the untouched source becomes the output and the stage leaves at
        // once, before its elapsed time is added to the telemetry and before the stage line is
        // logged.
        if (preservation > 0.0 && uhdFeaturePixelPolicyActive) {
            CopySourceToOutput();
            Log("render uhd_detail source_only=true fallback=original-source");
            return Flow::Leave;
        }
    }
    const FeatureReferenceCounters& references = keyframes.counters;
    if (featureSmoothingWanted || references.Any()) {
        Log("render feature_references raw_cache_hits=" + std::to_string(references.rawCacheHits) +
            " raw_decodes=" + std::to_string(references.rawDecodes) + " live_reuses=" +
            std::to_string(references.liveReuses) + " source_prepares=" + std::to_string(references.sourcePrepares));
    }
    const double ms = MillisecondsBetween(start, std::chrono::steady_clock::now());
    telemetry.AddStageMilliseconds(RenderHotPathStage::UhdApplication, ms);
    Log("render stage=uhd-application elapsed_ms=" + Fixed6(ms) + " activation=" + Fixed6(appliedUhdActivation) +
        " applied=" + Bool(uhdApplied));
    return Flow::Continue;
}

// Works in three steps: reject a stale request before touching pixels, paste, then check again and
// commit. The commit records the presentation, stores the settled result and publishes to the
// caches, in that order, and only for a frame that passed both checks. The edited decode must
// exist here, as it is dereferenced without a test.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PasteBackAndCommit() {
    if (!SampledTemporalControlsUnchanged()) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        // An obsolete attempt still has to leave an image behind: the last visible one if it can
        // be presented, otherwise a copy of the source.
        if (!PresentLastVisible()) CopySourceToOutput();
        return Flow::Leave;
    }
    // The gate is asked again because the user may have stopped or started moving a control since
    // the UHD stage set movingGate.
    movingGate = InteractiveQualityGate(admittedGeneration).movingAllowed;
    const bool current = renderer.editTracker.IsCurrentGeneration(admittedGeneration) || CommitsRegardless();
    // Two separate grounds for dropping. An outdated generation is dropped unless
    // CommitsRegardless() holds. A reduced tier is dropped once the moving gate is closed, even if
    // its generation is still current, so a draft that finishes after the movement ended does not
    // land as the final picture.
    if (!current || (IsReducedTier(descriptor) && !movingGate)) {
        Log("render stage=paste-back event=drop reason=obsolete-request-or-tier");
        SetDisposition(RenderTerminalDisposition::Obsolete);
        static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
        return Flow::Leave;
    }

    // The registration of the neutral decode when it was made with this decoder (or a reduced tier
    // is pasted), else one settled at another render scale.
    pasteRegistration = {0.0, 0.0};
    registrationAvailable = false;
    // All three fields must match, since an offset measured on a decode of another graph or size
    // would not fit the pixels pasted here.
    const bool sameDecoder = neutral && neutral->decode.graphIdentity == descriptor.graphIdentity &&
                             neutral->decode.rgbDimension == descriptor.outputDimension &&
                             neutral->decode.nativeDimension == descriptor.nativeDimension;
    if (sameDecoder || IsReducedTier(descriptor)) {
        // The lookup at another scale runs only when there is no neutral decode at all, which in
        // this branch means a reduced tier. A neutral decode whose registration was not accepted
        // leaves the offset at (0, 0) and registrationAvailable false, which tells "none found"
        // apart from a measured zero.
        if (neutral) {
            if (neutral->registration.accepted) {
                pasteRegistration = {neutral->registration.dx, neutral->registration.dy};
                registrationAvailable = true;
            }
        } else if (auto settled = renderer.analysisCache->SettledRegistrationAtOtherScale(
                       runtimeCacheGeneration, args.time, args.renderScaleX, args.renderScaleY, faceSelection,
                       insets)) {
            pasteRegistration = {settled->first, settled->second};
            registrationAvailable = true;
        }
    }

    std::vector<Point2d> pasteLandmarks;
    // The refiner gets only a 512 by 512 decode with three values per pixel, 786432 in total, and
    // a complete landmark set. Any other size skips refinement and leaves pasteLandmarks empty.
    if (edited->rgb.size() == static_cast<size_t>(512) * 512 * 3 &&
        value->landmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        std::vector<Point2d> cropLandmarks;
        cropLandmarks.reserve(value->landmarks.size());
        for (const Point2d& p : value->landmarks) cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
        Status refined;
        {
            // The lease lives only in this inner block, so it is given back before the paste
            // begins.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            refined = runtimeState->refiner.RefineGeneratedCrop(edited->rgb.data(), cropLandmarks, pasteLandmarks);
        }
        // A failed refinement does not fail the render; the points are dropped and the paste goes
        // on without them.
        if (!refined.ok()) pasteLandmarks.clear();
    }
    // Refined points were found on the decode, so they are moved by the same offset the paste
    // receives: x = 200 with dx = 1.5 becomes 201.5. A set with the wrong number of points is
    // emptied, so later calls see either the full set or none.
    if (pasteLandmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        for (Point2d& p : pasteLandmarks) {
            p.x += pasteRegistration[0];
            p.y += pasteRegistration[1];
        }
    } else {
        pasteLandmarks.clear();
    }

    PresentedCompositeLayer layer;
    // The separate layer is asked for only in a non-sequential host preview with the one accepted
    // input encoding, and not while the mask overlay, the matte or the detection region is in use.
    const bool layerRequested = hostPreview && !args.sequential && inputEncoding == 1 && !maskOverlay &&
                                !matteActive && !showDetectionRegion;
    FaceCompositeDiagnostics diagnostics;
    PasteOptions options;
    options.interactivePreview = movingGate;
    // The options carry addresses of locals (diagnostics, layer, painted), which the paste fills
    // in. They must stay alive through the call, and the options must not be kept after it.
    options.diagnostics = &diagnostics;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.registration = pasteRegistration;
    options.shutterFraction = shutterFraction;
    options.generatedLandmarks = pasteLandmarks;
    options.layer = layerRequested ? &layer : nullptr;
    PixelBounds painted;
    options.paintedBounds = &painted;
    const TelemetryTimePoint pasteStart = std::chrono::steady_clock::now();
    const Status pasted = PasteBackDecodedFace(edited->rgb, decodeSize, value->crop, value->landmarks, options);
    // A failed paste leaves by exception, so nothing below can record or store a frame that was
    // not fully composited.
    if (!pasted.ok()) throw RenderStatusError(pasted);
    pasteDimension = decodeSize;
    // A layer with no width or height, such as x1 equal to x2, is not handed over. The buffers are
    // moved out, so layer must not be read after this block.
    if (layerRequested && layer.x1 < layer.x2 && layer.y1 < layer.y2) {
        PresentedLayer presented;
        presented.kind = 1;
        presented.bounds = PixelBounds{layer.x1, layer.y1, layer.x2, layer.y2};
        presented.firstBuffer = std::move(layer.weights);
        presented.secondBuffer = std::move(layer.colours);
        exchange.SetPresentedLayer(std::move(presented));
    }

    // Controls can change while the paste runs. Leaving here keeps the result out of the
    // presentation record, the settled store and the completed-result cache.
    if (!SampledTemporalControlsUnchanged()) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        return Flow::Leave;
    }
    // One time stamp serves the visible time, the presentation record and the paste duration, so
    // pasteMs covers the paste and the check after it but not the storing and publishing below.
    const TelemetryTimePoint commitTime = std::chrono::steady_clock::now();
    visibleCommitTime = commitTime;  // the adaptive sample's admitted-to-visible time ends here
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    const std::string runtimeFallback = RuntimeFallbackNote(*runtimeState);
    // One non-empty note among the three is enough to mark the frame as a fallback; CompleteRender
    // applies the same rule to the final disposition.
    const RenderTerminalDisposition disposition =
        !fallbackReason.empty() || !runtimeFallback.empty() || !previewFallbackMessage.empty()
            ? RenderTerminalDisposition::Fallback
            : RenderTerminalDisposition::Completed;
    // The generation may have moved on since the check at the top, so the record takes both the
    // admitted and the latest one and whether they agree.
    RecordVisiblePresentation(commitTime, disposition, TierLabelOf(editedDescriptor), movingGate,
                              snapshot.generation == admittedGeneration, admittedGeneration, snapshot.generation);
    if (movingGate || rapidSuppressed) renderer.movingPreviewRefresh.NotePreview(admittedGeneration, args.time);
    const double pasteMs = MillisecondsBetween(pasteStart, commitTime);
    static_cast<void>(renderer.lastVisible->StoreSettled(
        runtimeCacheGeneration, sourceIdentity, args.time,
        RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2}, value->crop,
        admittedGeneration, edited, value->landmarks, pasteRegistration[0], pasteRegistration[1],
        draftAtEditTime));  // a newer generation already shown for this frame stays
    PublishCompletedResultIfEligible(cv::Mat(), pasteLandmarks);
    StoreSettledMaskPreview(edited->rgb, decodeSize, value->crop, value->landmarks, pasteRegistration,
                            pasteLandmarks, painted);

    telemetry.AddStageMilliseconds(RenderHotPathStage::DecodedWarp, diagnostics.decoded_warp_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::MaskLookup, diagnostics.mask_lookup_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::MaskWarp, diagnostics.mask_warp_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::Blend, diagnostics.blend_ms);
    telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, pasteMs);
    Log("render stage=paste-back elapsed_ms=" + Fixed6(pasteMs) + " decoded_warp_ms=" +
        Fixed6(diagnostics.decoded_warp_ms) + " mask_lookup_ms=" + Fixed6(diagnostics.mask_lookup_ms) +
        " mask_warp_ms=" + Fixed6(diagnostics.mask_warp_ms) + " blend_ms=" + Fixed6(diagnostics.blend_ms) +
        " mask_cache_hit=" + Bool(diagnostics.mask_cache_hit) + " decoded_filter=" +
        (diagnostics.decoded_filter == DecodedWarpFilter::AdaptiveCubic ? "cubic" : "linear") +
        " decoded_dimension=" + std::to_string(pasteDimension));
    return Flow::Continue;
}

// Closes a render that got through the paste: it logs the summary, brings the persistent message
// in line with this render and sets the final disposition. It returns Leave on every normal path
// because no stage follows.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::CompleteRender() {
    RecordPendingAdaptiveSample();
    inference::ResolvedInferenceBackend backend;
    {
        // The backend is copied under the mutex and the lock is dropped at once, so building and
        // writing the log line does not hold up other users of the runtime.
        std::lock_guard<std::mutex> lock(runtimeState->mutex);
        backend = runtimeState->selection.backend;
    }
    const std::string runtimeFallback = RuntimeFallbackNote(*runtimeState);
    Log(std::string("render complete backend=") + ResolvedBackendName(backend) +
        " tier=" + inference::ToString(PreviewTierOf(editedDescriptor)) +
        " paste_back_alignment=source-anchored uhd_detail=" + (uhdApplied ? "enhanced" : "base512") +
        " uhd_activation=" + Fixed6(appliedUhdActivation) + " decode_gate=" + gateName +
        " uhd_detail_gate=" + uhdGateName + " uhd_native_dimension=" + std::to_string(pasteDimension) +
        " total_elapsed_ms=" + Fixed6(MillisecondsBetween(attemptStart, std::chrono::steady_clock::now())));

    // The attempt's own fallback reason wins over the runtime's note; only one of them reaches the
    // message.
    const std::string cpuReason = !fallbackReason.empty() ? fallbackReason : runtimeFallback;
    if (!cpuReason.empty()) {
        // With a CPU reason "A" and a preview message "B" the text ends in "failed: A. B"; without
        // a preview message it ends after "A".
        SetPersistentBackendWarningBestEffort(
            exchange, "Velmora is using CPU because CUDA initialization or inference failed: " + cpuReason +
                          (previewFallbackMessage.empty() ? std::string() : ". " + previewFallbackMessage));
    } else if (!previewFallbackMessage.empty()) {
        SetPersistentBackendWarningBestEffort(exchange, "Velmora preview fallback: " + previewFallbackMessage);
    } else {
        // Partial CPU placement is mentioned only when there is no fallback to report, and it does
        // not turn the disposition into Fallback. With nothing to say the message is cleared, so a
        // warning from an earlier render does not linger.
        const std::string placement = PartialCpuPlacementMessage(*runtimeState);
        if (!placement.empty()) {
            SetPersistentBackendWarningBestEffort(exchange, placement);
        } else {
            ClearPersistentMessageBestEffort(exchange);
        }
    }
    SetDisposition(!cpuReason.empty() || !previewFallbackMessage.empty() ? RenderTerminalDisposition::Fallback
                                                                         : RenderTerminalDisposition::Completed);
    return Flow::Leave;
}

}  // namespace velmora::native
