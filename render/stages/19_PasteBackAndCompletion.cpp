// The paste-back of the edited face, with its UHD detail when the UHD application made it, and
// its commit (stage 19), and the end of the render (stage 20).

#include "detail/DetailConsistency.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "image/PlateGrain.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// Pastes the edited face into the output, commits it as the visible result, then closes the render
// with a log line, a host message and a disposition. The commit method drops obsolete requests,
// settles registration, landmarks, support and options, and retries with the 512 decode when a UHD
// paste fails. Only after a successful paste does it record the presentation, store the last
// visible face and offer the composite to the cache. The completion method has to follow, since it
// reports uhdApplied and pasteDimension as the paste left them.
double MillisecondsBetween(TelemetryTimePoint from, TelemetryTimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

const char* ResolvedBackendName(inference::ResolvedInferenceBackend backend) noexcept {
    switch (backend) {
        case inference::ResolvedInferenceBackend::Cpu: return "cpu";
        case inference::ResolvedInferenceBackend::Cuda: return "cuda";
        case inference::ResolvedInferenceBackend::CoreMl: return "coreml";
    }
    // Reached by a value that none of the cases names.
    return "invalid";
}

}  // namespace

// Needs value and edited to be set, and with uhdApplied also neutral and uhdReadiness, since all
// are dereferenced without a test. Returns Continue once the face is committed and Leave when the
// attempt ended early; a paste that fails for good is thrown as a RenderStatusError.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PasteBackAndCommit() {
    // The controls are compared again after the long stages before this one. If they changed, the
    // output gets the last visible face, or the source when there is none to present.
    if (!SampledTemporalControlsUnchanged()) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        if (!PresentLastVisible()) CopySourceToOutput();
        return Flow::Leave;
    }
    // The gate is taken anew, since the edit may have settled or gone on since stage 18. From here
    // on movingGate can differ from the value the UHD application used.
    movingGate = InteractiveQualityGate(admittedGeneration).movingAllowed;
    const bool current = renderer.editTracker.IsCurrentGeneration(admittedGeneration) || CommitsRegardless();
    // A reduced tier is good enough only while the edit moves. Once the gate is closed such a
    // decode is dropped even if its generation is still current.
    if (!current || (IsReducedTier(descriptor) && !movingGate)) {
        Log("render stage=paste-back event=drop reason=obsolete-request-or-tier");
        SetDisposition(RenderTerminalDisposition::Obsolete);
        static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
        return Flow::Leave;
    }

    // The registration of the neutral decode when it was made with this decoder (or a reduced tier
    // is pasted), else one settled at another render scale.
    const auto settledRegistrationForPaste = [this] {
        // Reset first, because the function can run a second time after a failed UHD paste and its
        // early return must not leave the UHD registration in place.
        pasteRegistration = {0.0, 0.0};
        registrationAvailable = false;
        // A shift measured on another graph or at another size need not fit this decode, so all
        // three properties have to agree.
        const bool sameDecoder = neutral && neutral->decode.graphIdentity == descriptor.graphIdentity &&
                                 neutral->decode.rgbDimension == descriptor.outputDimension &&
                                 neutral->decode.nativeDimension == descriptor.nativeDimension;
        if (!sameDecoder && !IsReducedTier(descriptor)) return;
        // A neutral decode whose registration was not accepted leaves the shift at zero, without
        // asking the cache. Without a neutral decode sameDecoder is false, so the cache lookup is
        // reached for a reduced tier only.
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
    };
    if (uhdApplied) {
        // The UHD result carries the registration the reprojection was anchored with.
        const UhdDetailSource& source = uhdReadiness->source;
        // The accepted neutral registration comes first, and the alignment stored with the UHD
        // source stands in when it was refused.
        pasteRegistration = neutral->registration.accepted
                                ? std::array<double, 2>{neutral->registration.dx, neutral->registration.dy}
                                : std::array<double, 2>{source.alignment_dx, source.alignment_dy};
        registrationAvailable = true;
    } else {
        settledRegistrationForPaste();
    }

    // The face to paste: the UHD result (its layers, and its pixels when they were composed) or the
    // edited decode.
    std::span<const float> pasteFace =
        uhdApplied ? std::span<const float>(uhdFace) : std::span<const float>(edited->rgb);
    // Face and dimension are chosen by the same flag and must change together, as the paste reads
    // the pixels with this size.
    pasteDimension = uhdApplied ? uhdReadiness->source.dimension : decodeSize;

    std::vector<Point2d> pasteLandmarks;
    // A full set of UHD landmarks is taken as it is. Otherwise the landmarks are refined on the
    // pasted pixels, which is done just for a face of 512 * 512 * 3 = 786432 floats.
    if (uhdApplied && uhdDetailLandmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        pasteLandmarks = uhdDetailLandmarks;
    } else if (pasteFace.size() == static_cast<size_t>(512) * 512 * 3 &&
               value->landmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        std::vector<Point2d> cropLandmarks;
        cropLandmarks.reserve(value->landmarks.size());
        // The refiner works on the crop, so the image landmarks are moved into crop coordinates
        // first.
        for (const Point2d& p : value->landmarks) cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
        Status refined;
        {
            // The inner block ends the lease as soon as the refinement returns, so it is not held
            // during the paste.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            refined = runtimeState->refiner.RefineGeneratedCrop(pasteFace.data(), cropLandmarks, pasteLandmarks);
        }
        // A failed refinement does not stop the paste, which then runs without generated
        // landmarks.
        if (!refined.ok()) pasteLandmarks.clear();
    }
    // The landmarks must move with the face they belong to: a registration of (1.5, -0.5) takes
    // the point (200, 240) to (201.5, 239.5).
    if (pasteLandmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        for (Point2d& p : pasteLandmarks) {
            p.x += pasteRegistration[0];
            p.y += pasteRegistration[1];
        }
    } else {
        // Later code gets either the full count or none, never a partial set.
        pasteLandmarks.clear();
    }

    // The support of the paste: the UHD result's, the preview support while moving, else the
    // standard edit support of a settled edit.
    uint64_t supportIdentity = 0;
    bool anatomicalSupport = false;
    // The identity belongs to the preview mask. The masks chosen in the other branch keep the
    // identity 0.
    if (!uhdApplied && movingGate) {
        auto [preview, identity] = UhdPreviewPasteSupportFor(value->crop, value->landmarks);
        supportMask = preview;
        supportIdentity = identity;
    } else if (!uhdApplied && (supportMask.empty() || detailConsistencySupport) && nonDefaultControls) {
        bool cancelled = false;
        cv::Mat standard = StandardEditSupportForPaste(cancelled);
        if (cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        if (supportMask.empty()) {
            supportMask = standard;
            anatomicalSupport = !supportMask.empty();
        } else if (!standard.empty()) {
            // The detail consistency's support holds the whole hull of the face's landmarks: alone
            // it would paste the decode over every feature the edit leaves, softer than the
            // photograph, and over the plate around the face. Where the edit acts is the standard
            // support's to say; the detail consistency's may only narrow it.
            cv::Mat combined = CombinedDetailPasteBackMask(standard, supportMask);
            // If the combination yields nothing, the detail consistency's mask stays in use and
            // anatomicalSupport stays false.
            if (!combined.empty()) {
                supportMask = std::move(combined);
                anatomicalSupport = true;
            }
        }
    }

    // The grain of the source pull, seeded by the footage and the frame.
    SourcePullGrain grain;
    bool grainPresent = false;
    // Grain needs both a pull field and a valid noise model; without them the paste gets a null
    // pointer.
    if (uhdApplied && !uhdPullField.empty() && uhdReadiness->source.noise_model.valid) {
        grain.model = uhdReadiness->source.noise_model;
        grain.share = uhdReadiness->source.grain_share;
        // Built from the source identity and the time, so rendering the same frame again gives the
        // same seed and not a new pattern.
        grain.seed = PlateGrainSeed(sourceIdentity, args.time);
        grain.strength = static_cast<float>(plateGrainMix);
        grainPresent = true;
    }
    PresentedCompositeLayer layer;
    // The layer is collected only for a host preview outside sequential rendering, and not while
    // an overlay, a matte or the detection region is shown.
    const bool layerRequested =
        hostPreview && !args.sequential && inputEncoding == 1 && !maskOverlay && !matteActive && !showDetectionRegion;
    FaceCompositeDiagnostics diagnostics;
    // The options point at locals of this method and at supportMask. They are read again after the
    // paste by the publication and the mask preview, so what they point at must outlive those
    // calls.
    PasteOptions options;
    options.interactivePreview = movingGate;
    options.uhdDetail = uhdApplied;
    options.diagnostics = &diagnostics;
    options.support = supportMask.empty() ? nullptr : &supportMask;
    options.supportIdentity = supportIdentity;
    options.matte = matteActive ? &matteGeometry : nullptr;
    options.registration = pasteRegistration;
    // The blur of the pasted face is the always-on mode only; mode 1 measures the velocity for the
    // UHD detail alone.
    if (motionBlur == 2) options.velocity = motionVelocity;
    options.shutterFraction = shutterFraction;
    options.generatedLandmarks = pasteLandmarks;
    options.regionTemporal = &neighbours.maskTemporal;
    options.layer = layerRequested ? &layer : nullptr;
    options.photographicReference = true;
    // These layers go with the UHD face alone; for the 512 decode they stay empty.
    if (uhdApplied) {
        options.warpField = uhdPullField;
        options.temporalCorrection = uhdTemporalDetail;
        options.detailCorrection = generatedDetailPlane;
        options.grain = grainPresent ? &grain : nullptr;
    }
    PixelBounds painted;
    // The area the paste reports here is handed to the settled mask preview at the end.
    options.paintedBounds = &painted;
    const TelemetryTimePoint pasteStart = std::chrono::steady_clock::now();
    Status pasted = PasteBackDecodedFace(pasteFace, pasteDimension, value->crop, value->landmarks, options);
    // Only a UHD paste gets a second try. A failed 512 paste goes straight to the throw below.
    if (!pasted.ok() && uhdApplied) {
        Log("render uhd_detail paste-back fallback reason=" + pasted.message);
        // The rule of the UHD application holds here too: when photographed pixels are required,
        // the source is shown rather than the decode.
        if (uhdAppliedPreservation > 0.0 && uhdFeaturePixelPolicyActive) {
            CopySourceToOutput();
            Log("render uhd_detail source_only=true fallback=original-source");
            SetDisposition(RenderTerminalDisposition::Fallback);
            return Flow::Leave;
        }
        // The standard paste of the 512 decode, with the best support there is.
        uhdApplied = false;
        completedCacheFlag = false;
        pasteDimension = decodeSize;
        // Taken before the mask can be replaced, so that the log can tell a mask that was already
        // there from one built here.
        const bool neuralSupport = !supportMask.empty();
        // The order is the mask at hand, then the standard edit support, then the preview support,
        // each tried only when the one before is empty.
        if (!neuralSupport && nonDefaultControls) {
            bool cancelled = false;
            supportMask = StandardEditSupportForPaste(cancelled);
            if (cancelled) {
                SetDisposition(RenderTerminalDisposition::Cancelled);
                return Flow::Leave;
            }
            anatomicalSupport = !supportMask.empty();
        }
        // An identity from the first try must not be paired with another mask; the preview branch
        // below sets its own.
        supportIdentity = 0;
        if (supportMask.empty()) {
            auto [preview, identity] = UhdPreviewPasteSupportFor(value->crop, value->landmarks);
            supportMask = preview;
            supportIdentity = identity;
        }
        Log(std::string("render uhd_detail paste-back fallback support=") + (neuralSupport       ? "neural"
                                                                             : anatomicalSupport ? "anatomical"
                                                                                                 : "standard"));
        // The registration so far was the UHD result's and may come from the source alignment, so
        // the one for the decode is worked out again.
        settledRegistrationForPaste();
        options.uhdDetail = false;
        options.support = supportMask.empty() ? nullptr : &supportMask;
        options.supportIdentity = supportIdentity;
        options.registration = pasteRegistration;
        // The fields and corrections were made for the UHD face and would distort the decode. The
        // velocity goes as well, so the fallback face is pasted without blur.
        options.velocity = {};
        options.warpField = {};
        options.temporalCorrection = {};
        options.detailCorrection = {};
        options.grain = nullptr;
        pasteFace = edited->rgb;
        pasted = PasteBackDecodedFace(pasteFace, decodeSize, value->crop, value->landmarks, options);
    }
    // Thrown before anything is recorded or stored, so a failed paste never becomes the last
    // visible face.
    if (!pasted.ok()) throw RenderStatusError(pasted);
    // Bounds that enclose no pixel mean there is nothing to present. The buffers are moved out, so
    // the layer must not be read after this block.
    if (layerRequested && layer.x1 < layer.x2 && layer.y1 < layer.y2) {
        PresentedLayer presented;
        presented.kind = 1;
        presented.bounds = PixelBounds{layer.x1, layer.y1, layer.x2, layer.y2};
        presented.firstBuffer = std::move(layer.weights);
        presented.secondBuffer = std::move(layer.colours);
        exchange.SetPresentedLayer(std::move(presented));
    }

    // The paste takes time, so the controls are compared once more. On a change the attempt leaves
    // before the commit, and the face is neither recorded nor cached.
    if (!SampledTemporalControlsUnchanged()) {
        SetDisposition(RenderTerminalDisposition::Obsolete);
        return Flow::Leave;
    }
    const TelemetryTimePoint commitTime = std::chrono::steady_clock::now();
    visibleCommitTime = commitTime;  // the adaptive sample's admitted-to-visible time ends here
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    const std::string runtimeFallback = RuntimeFallbackNote(*runtimeState);
    // Any one of the three notes is enough to mark the presentation as a fallback, even though a
    // face was pasted.
    const RenderTerminalDisposition disposition =
        !fallbackReason.empty() || !runtimeFallback.empty() || !previewFallbackMessage.empty()
            ? RenderTerminalDisposition::Fallback
            : RenderTerminalDisposition::Completed;
    // The generation now current is compared with the admitted one, so the record shows whether a
    // newer edit arrived during the render.
    RecordVisiblePresentation(commitTime, disposition, TierLabelOf(editedDescriptor), movingGate,
                              snapshot.generation == admittedGeneration, admittedGeneration, snapshot.generation);
    if (movingGate || rapidSuppressed) renderer.movingPreviewRefresh.NotePreview(admittedGeneration, args.time);
    // Counts from before the first paste to the commit, so a failed UHD paste and its retry are
    // both included.
    const double pasteMs = MillisecondsBetween(pasteStart, commitTime);
    // The last visible face is the pasted one: a 512 UHD face of its own when the reprojection
    // composed one, else the edited decode.
    std::shared_ptr<const inference::LivePortraitDecodeResult> visible = edited;
    // The decode is copied only when the UHD face is a 512 one with different pixels. With another
    // size, or equal pixels, the shared decode is stored and the copy is saved.
    if (uhdApplied && uhdFace.size() == static_cast<size_t>(512) * 512 * 3 && uhdFace != edited->rgb) {
        // The decode is shared and may be held elsewhere, so the pixels are replaced in a copy.
        auto own = std::make_shared<inference::LivePortraitDecodeResult>(*edited);
        own->rgb = uhdFace;
        own->rgbDimension = 512;
        visible = std::move(own);
    }
    static_cast<void>(renderer.lastVisible->StoreSettled(
        runtimeCacheGeneration, sourceIdentity, args.time,
        RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2}, value->crop, admittedGeneration,
        std::move(visible), value->landmarks, pasteRegistration[0], pasteRegistration[1],
        draftAtEditTime));  // a newer generation already shown for this frame stays
    // Passes options.grain rather than the local grain, because the fallback sets that pointer to
    // null. The result is null when the publication is refused, and the mask preview receives it
    // either way.
    const std::shared_ptr<const inference::CompletedFaceResult> composite =
        PublishCompletedResultIfEligible(supportMask, pasteLandmarks, options.grain);
    StoreSettledMaskPreview(pasteFace, pasteDimension, value->crop, value->landmarks, options, composite, painted,
                            false);

    telemetry.AddStageMilliseconds(RenderHotPathStage::DecodedWarp, diagnostics.decoded_warp_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::MaskLookup, diagnostics.mask_lookup_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::MaskWarp, diagnostics.mask_warp_ms);
    telemetry.AddStageMilliseconds(RenderHotPathStage::Blend, diagnostics.blend_ms);
    // The total is set while the parts above are added.
    telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, pasteMs);
    Log("render stage=paste-back elapsed_ms=" + Fixed6(pasteMs) +
        " decoded_warp_ms=" + Fixed6(diagnostics.decoded_warp_ms) +
        " mask_lookup_ms=" + Fixed6(diagnostics.mask_lookup_ms) + " mask_warp_ms=" + Fixed6(diagnostics.mask_warp_ms) +
        " blend_ms=" + Fixed6(diagnostics.blend_ms) + " mask_cache_hit=" + Bool(diagnostics.mask_cache_hit) +
        " decoded_filter=" + (diagnostics.decoded_filter == DecodedWarpFilter::AdaptiveCubic ? "cubic" : "linear") +
        " decoded_dimension=" + std::to_string(pasteDimension));
    return Flow::Continue;
}

// Runs after the commit and always returns Leave. It picks one message for the host by priority
// and then sets the final disposition, which does not follow the message in every case.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::CompleteRender() {
    RecordPendingAdaptiveSample();
    inference::ResolvedInferenceBackend backend;
    {
        // The lock covers just the read of the backend, so the logging below does not hold up
        // other users of the runtime.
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

    // The attempt's own reason outranks the runtime's note, and either one counts as a CPU
    // fallback below.
    const std::string cpuReason = !fallbackReason.empty() ? fallbackReason : runtimeFallback;
    // Without a CPU reason, the generated detail's note goes ahead of a preview fallback message,
    // which is then not shown.
    if (cpuReason.empty() && !generatedDetailFallback.empty()) {
        SetPersistentBackendWarningBestEffort(exchange, generatedDetailFallback);
    } else if (!cpuReason.empty()) {
        // Both notes share one message here: the reason "a" with the preview note "b" ends in
        // "failed: a. b".
        SetPersistentBackendWarningBestEffort(
            exchange, "Velmora is using CPU because CUDA initialization or inference failed: " + cpuReason +
                          (previewFallbackMessage.empty() ? std::string() : ". " + previewFallbackMessage));
    } else if (!previewFallbackMessage.empty()) {
        SetPersistentBackendWarningBestEffort(exchange, "Velmora preview fallback: " + previewFallbackMessage);
    } else {
        // Asked last, when no fallback has to be reported.
        const std::string placement = PartialCpuPlacementMessage(*runtimeState);
        if (!placement.empty()) {
            SetPersistentBackendWarningBestEffort(exchange, placement);
        } else {
            // The message is persistent, so a render with nothing to report has to remove one left
            // by an earlier render.
            ClearPersistentMessageBestEffort(exchange);
        }
    }
    // A generated detail note or a partial CPU placement alone still ends as Completed. A CPU
    // reason or a preview message makes it a Fallback, even when another message was shown.
    SetDisposition(!cpuReason.empty() || !previewFallbackMessage.empty() ? RenderTerminalDisposition::Fallback
                                                                         : RenderTerminalDisposition::Completed);
    return Flow::Leave;
}

}  // namespace velmora::native
