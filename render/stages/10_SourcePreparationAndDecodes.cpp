// Source preparation and the render decisions (stage 10), the neutral decode with the result-cache
// lookup (stage 13), and the edited decode and its commit (stage 15).

#include <atomic>
#include <cmath>

#include "diagnostics/DiagnosticLog.h"
#include "image/CropTransform.h"
#include "image/WorkingCrop.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/DecodedResultCache.h"
#include "inference/ExactContentFingerprint.h"
#include "motion/GpuFlowDevicePool.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/InferenceTermination.h"

namespace velmora::native {

namespace {

// Each part begins with a space so that the text can be appended to a log line. The native decoder
// time appears only if asked for: the edited decode asks for it, the neutral one does not.
std::string DecodeTimings(const inference::LivePortraitDecodeTimings& t, bool native) {
    std::string text = " controls_ms=" + Fixed6(t.stitchingMs) + " w_ms=" + Fixed6(t.decoderStageMs) +
                       " w_prediction_ms=" + Fixed6(t.decoderRunMs) +
                       " w_output_copy_ms=" + Fixed6(t.decoderOutputCopyMs) + " g_ms=" + Fixed6(t.generatorStageMs) +
                       " g_prediction_ms=" + Fixed6(t.generatorRunMs) +
                       " g_output_copy_ms=" + Fixed6(t.generatorOutputCopyMs);
    if (native) text += " native_decoder_ms=" + Fixed6(t.nativeDecodeMs);
    return text + " output_conversion_ms=" + Fixed6(t.conversionMs);
}

// The flags fit the text to the event: a cache hit shows hits and misses, a cache miss also shows
// skipped insertions, and a commit shows skipped insertions without the hit counts.
std::string CacheCounts(const inference::DecodedResultCacheStats& stats, bool hits, bool skipped) {
    std::string text = " entries=" + std::to_string(stats.entries) + " retained_bytes=" + std::to_string(stats.bytes) +
                       " max_bytes=" + std::to_string(stats.maxBytes);
    if (hits) text += " hits=" + std::to_string(stats.hits) + " misses=" + std::to_string(stats.misses);
    text += " evictions=" + std::to_string(stats.evictions);
    if (skipped) text += " skipped_insertions=" + std::to_string(stats.rejections);
    return text;
}

}  // namespace

// Turns the identity text into a 64-bit value. The fixed label hashed first separates it from
// other fingerprints made with the same hash, and a result of 0 is replaced by 1 as in
// DenseFloatFingerprint.
uint64_t SourceIdentityFingerprint(const std::string& identity) {
    inference::ExactContentFingerprint64 fingerprint;
    fingerprint.AddField(1, std::string_view("velmora-source-content-identity-v1"));
    fingerprint.AddField(2, std::string_view(identity));
    const uint64_t value = fingerprint.Finish();
    return value == 0 ? 1 : value;
}

// ---- Stage 10 -----------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PrepareSource() {
    // With a cached value, all sampling and neural preparation is skipped. Otherwise newValue,
    // with the crop and landmarks Localize gave it, is completed and stored. After this block
    // value is set in both cases, and the later stages work from it alone.
    if (cachedValue) {
        Log("render source prepared cache=hit");
        value = cachedValue;
    } else {
        cv::Mat working;
        if (newValue->edgeFillPlan) {
            // The part of the face outside the frame comes from the plan's reference frame.
            SampleCropWithEdgeFill(convertedSource, newValue->crop.imageToCrop, 512, newValue->edgeFillPlan.get(),
                                   working);
        } else {
            working = SampleWorkingCrop(convertedSource, newValue->crop);
        }
        // The fingerprint is taken from the model input itself, not from the host frame, so it
        // follows exactly the pixels that the preparation reads, including any edge fill.
        const cv::Mat crop256 = ModelInputOfWorkingCrop(working);
        newValue->contentFingerprint = DenseFloatFingerprint(crop256);
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        inference::LivePortraitPrepareTimings timings;
        Status prepared;
        {
            // The lease ends with the block, so the telemetry, the logging and the cache insertion
            // below run without holding the runtime.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            prepared = runtimeState->runtime.PrepareSource(crop256.ptr<float>(), newValue->prepared, {}, &timings);
        }
        telemetry.AddStageMilliseconds(RenderHotPathStage::NeuralPrediction,
                                       timings.appearanceRun.runMs + timings.motionRun.runMs);
        telemetry.AddStageMilliseconds(RenderHotPathStage::TensorCopy,
                                       timings.appearanceRun.conversionMs + timings.motionRun.conversionMs);
        telemetry.AddStageMilliseconds(RenderHotPathStage::TensorConversion, timings.conversionMs + timings.finalizeMs);
        Log("render stage=prepare_source tier=analysis elapsed_ms=" + Fixed6(MillisecondsSince(start)) +
            " input_conversion_ms=" + Fixed6(timings.conversionMs) +
            " input_values_scanned=" + std::to_string(timings.convertedValues) +
            " f_ms=" + Fixed6(timings.appearanceMs) + " f_prediction_ms=" + Fixed6(timings.appearanceRun.runMs) +
            " f_output_copy_ms=" + Fixed6(timings.appearanceRun.conversionMs) + " m_ms=" + Fixed6(timings.motionMs) +
            " m_prediction_ms=" + Fixed6(timings.motionRun.runMs) + " m_output_copy_ms=" +
            Fixed6(timings.motionRun.conversionMs) + " output_conversion_ms=" + Fixed6(timings.finalizeMs));
        // Cancellation is tested first, since it is no reason to throw or to move to another
        // backend.
        if (prepared.code == StatusCode::Cancelled) return Flow::Leave;
        if (!prepared.ok()) {
            const bool cuda =
                cacheKey.providerBackend == static_cast<int32_t>(inference::ResolvedInferenceBackend::Cuda);
            if (!DecideCpuFallbackAfterLoadFailure(prepared.code, cuda)) throw RenderStatusError(prepared);
            LatchHardwareFallback(prepared.message);
            return Flow::NextBackend;
        }
        const std::vector<Point2d>& l = newValue->landmarks;
        // The fixed indices are valid only for a complete landmark set, so another count leaves
        // the openness values as they were initialized. As an example, a distance of 4 between
        // points 6 and 18 and of 20 between points 0 and 12 gives an openness of about 0.2.
        if (l.size() == static_cast<size_t>(kLandmarkCount)) {
            newValue->firstEyeOpenness = static_cast<float>(DistanceRatio(l, 6, 18, 0, 12));
            newValue->secondEyeOpenness = static_cast<float>(DistanceRatio(l, 30, 42, 24, 36));
            newValue->mouthOpenness = static_cast<float>(DistanceRatio(l, 90, 102, 48, 66));
        }
        // Must follow the openness values, because it combines them with the content fingerprint.
        newValue->preparedSourceFingerprint =
            PreparedSourceFingerprint(newValue->contentFingerprint, newValue->firstEyeOpenness,
                                      newValue->secondEyeOpenness, newValue->mouthOpenness);
        Log("render paste-back alignment=source-anchored");
        // The last point at which a cancelled attempt can leave without storing anything. Once
        // inserted, the value can be found by other attempts, so its crop, landmarks and prepared
        // source have to be complete by now; decodes are added later through readiness.
        if (exchange.Cancelled()) return Flow::Leave;
        renderer.analysisCache->Insert(cacheKey, newValue);
        value = newValue;
        Log("render source prepared cache=miss");
    }

    if (matteActive) matteGeometry.Record(value->crop, value->landmarks, {}, nullptr);
    // The gate is read once and its answer kept in rapidSuppressed, so the choices of this stage
    // agree with each other even if the user starts or stops moving a control meanwhile.
    // NeutralDecode asks again before it dispatches.
    const InteractiveQualityGateDecision gate = InteractiveQualityGate(admittedGeneration);
    rapidSuppressed = gate.movingAllowed;
    gateName = gate.label;
    hostPreview = args.hostPreview && !args.sequential;
    // A change of timeline time makes the render rapid only while detail consistency is off. With
    // it on, stepping through frames still gets the full detail path, unless a control is moving
    // or the host wants a preview.
    const bool timelineChange = cadence.cadence == InteractiveChangeCadence::TimelineTimeChange;
    rapid = rapidSuppressed || hostPreview || (timelineChange && detailConsistency == 0);
    descriptor = AdmitMovingPreviewTier(admittedGeneration, rapidSuppressed);
    const bool fullDecoder = !IsReducedTier(descriptor);
    // Needs a settled render and the full decoder together; a reduced tier switches it off even
    // when nothing is moving.
    detailConsistencyActive = detailConsistency != 0 && !rapid && fullDecoder;
    const double footprint = value->crop.extent;
    // The blend scales the activation but not the preservation. With a blend of 0 the activation
    // is 0, yet uhdActive can still be true, because it depends on the preservation.
    uhdActivation = UhdDetailActivationStrength(uhdMode, footprint, rapid) * uhdDetailReprojectionBlend;
    uhdPreservation = UhdSourcePreservationStrength(uhdMode, footprint, rapid);
    uhdActive = !rapid && fullDecoder && uhdPreservation > 0.0;
    // Reached with default controls only on a cache hit, since Localize has already left on a
    // miss. It comes after the gate is read, because the paste needs to know whether a control is
    // moving.
    if (!nonDefaultControls) return PasteFaceGeometryOnly(value->crop, value->landmarks, rapidSuppressed);
    // Looser than the test for detail consistency: a mere change of timeline time does not switch
    // it off, while a moving control, a host preview or a reduced decoder does.
    featureSmoothingWanted = motionSmoothingActive && !rapidSuppressed && !hostPreview && fullDecoder;

    RenderHotPathWorkload workload = telemetry.workload();
    workload.selectedTier = TierLabelOf(descriptor);
    telemetry.SetWorkload(workload);
    const std::string decodeTier = inference::ToString(PreviewTierOf(descriptor));
    Log("render uhd_detail mode=" + std::to_string(uhdDetailReprojection) + " footprint=" + Fixed6(footprint) +
        " activation=" + Fixed6(uhdActivation) + " preservation=" + Fixed6(uhdPreservation) +
        " blend=" + Fixed6(uhdDetailReprojectionBlend) + " rapid_suppressed=" + Bool(rapidSuppressed) +
        " host_preview=" + Bool(hostPreview) + " timeline_time_change=" + Bool(timelineChange) +
        " detail_gate=" + gateName + " decode_tier=" + decodeTier);
    // Only settled full-tier renders qualify. NeutralDecode withdraws the flag if the feature
    // landmarks cannot be refined.
    completedCacheFlag = !rapid && fullDecoder;
    // Without any preservation there is no detail to denoise over time, so the radius is 0 and the
    // denoise mode is not consulted.
    uhdTemporalRadius = uhdPreservation > 0.0 ? UhdDetailTemporalDenoiseRadius(denoiseMode, rapid) : 0;
    neuralDecisionStart = std::chrono::steady_clock::now();
    memory.Enable("legacy");  // the temporal work is planned from here on
    Log("render tier=neural dimensions=" + std::to_string(sourceBounds.x2 - sourceBounds.x1) + "x" +
        std::to_string(sourceBounds.y2 - sourceBounds.y1) + " temporal_mode=" + std::to_string(temporalConsistency) +
        " temporal_radius=" + std::to_string(TemporalAnalysisRadius(temporalMode, false)) +
        " uhd_detail_temporal_mode=" + std::to_string(uhdDetailTemporalDenoise) +
        " uhd_detail_temporal_radius=" + std::to_string(uhdTemporalRadius) +
        " uhd_detail_acquisition_gate=" + gateName + " uhd_detail_activation=" + Fixed6(uhdActivation) +
        " uhd_detail_reprojection_blend=" + Fixed6(uhdDetailReprojectionBlend) +
        " plate_grain_mix=" + Fixed6(plateGrainMix) + " placement_softness=" + Fixed6(automaticPlacementSoftness) +
        " temporal_stabilize=" + std::to_string(temporalStabilize));
    return Flow::Continue;
}

// ---- Stage 13 -----------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::NeutralDecode() {
    // This method gets the neutral decode and its registration, adds feature landmarks where they
    // are wanted, prepares the UHD source, and then settles whether the edited decode may run or
    // is already cached. Continue with edited still empty means that EditedDecode has to make it.
    const bool fullTier = !IsReducedTier(descriptor);
    const bool temporalFeatureGeometryWanted =
        nonDefaultControls && motionSmoothingActive && !rapidSuppressed && fullTier;
    const bool featureLandmarksWanted = uhdPreservation > 0.0 || temporalFeatureGeometryWanted;
    // While a control moves, a neutral decode is made only for a draft render at the edit time. In
    // a settled render it follows the tier: full always needs it, and a reduced one only through
    // the two detail flags, which themselves require the full tier.
    const bool needed = uhdActive || detailConsistencyActive || (rapidSuppressed ? DraftRenderAtEditTime() : fullTier);
    // Both parts are taken in one snapshot, so the neutral and UHD data used here come from the
    // same load. A neutral found here is used even when this render would not have made one
    // itself.
    const Cache::Value::Readiness::Snapshot readiness = value->readiness.LoadBoth();
    neutral = readiness.first;
    uhdReadiness = readiness.second;

    if (!needed) {
        Log("render skipped neutral decode reason=non-default-no-uhd");
    } else if (!neutral) {
        inference::LivePortraitDecodeResult result;
        inference::LivePortraitDecodeTimings timings;
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        Status decoded;
        // The reference is shared and const, so its decode part is copied into result. The served
        // result then passes through the same cancellation, registration and publishing steps as a
        // fresh one.
        if (const auto reference = OwnReferenceDecode(true)) {
            // The frame was already decoded as a neighbour's reference, from this same source.
            result = static_cast<const inference::LivePortraitDecodeResult&>(*reference);
            Log("render neutral decode served=own-reference");
        } else {
            {
                RuntimeLease lease = AcquireAttemptRuntimeLease();
                // Decodes the prepared source with default controls at the full tier, whatever
                // tier the edit uses. The result is published on the shared value for other
                // renders, and the image views below rely on 512 by 512 pixels.
                decoded = runtimeState->runtime.ApplyControlsAndDecodeDetailed(
                    value->prepared, inference::VelmoraParameters{}, result, {}, &timings, nullptr,
                    inference::LivePortraitDecodeTier::Full, &operatingContext);
            }
            Log("render stage=decode tier=neutral elapsed_ms=" + Fixed6(MillisecondsSince(start)) +
                DecodeTimings(timings, false));
        }
        if (decoded.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        if (!decoded.ok()) {
            const bool cuda =
                cacheKey.providerBackend == static_cast<int32_t>(inference::ResolvedInferenceBackend::Cuda);
            if (!DecideCpuFallbackAfterLoadFailure(decoded.code, cuda)) throw RenderStatusError(decoded);
            // A full-load backoff moves only this render to the next backend; any other qualifying
            // failure latches the fallback.
            if (result.fullLoadBackoff) {
                FallBackForThisRenderOnly(decoded.message);
            } else {
                LatchHardwareFallback(decoded.message);
            }
            return Flow::NextBackend;
        }
        if (exchange.Cancelled()) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        // Needed here because a hit on the first cache lookup in Localize skips the conversion, so
        // convertedSource may not be filled yet.
        const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
        if (converted.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        if (!converted.ok()) throw RenderStatusError(converted);
        // Registered against the crop the face was prepared from: past the frame edge it holds the
        // fill, not black.
        cv::Mat photographed;
        SampleCropWithEdgeFill(convertedSource, value->crop.imageToCrop, 512, value->edgeFillPlan.get(), photographed);

        std::vector<Point2d> cropLandmarks;
        for (size_t i = 0; i < value->landmarks.size(); ++i) {
            // These 37 + 2 = 39 landmarks take no part in the registration; the others are moved
            // from frame to crop coordinates, the space in which both images are compared.
            if ((i >= 108 && i <= 144) || i == 197 || i == 198) continue;
            cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, value->landmarks[i]));
        }
        Cache::Value::NeutralReadiness made;
        // The decoded image is tightly packed, so its stride is 512 * 3 = 1536 floats. The sampled
        // matrix reports its own stride instead.
        const FloatImageView generatedView{result.rgb.data(), 512, 512, 3, 1536, false};
        const FloatImageView photographedView{
            photographed.ptr<float>(), 512, 512, 3, static_cast<int64_t>(photographed.step1()), false};
        const Status registered =
            EstimateGeneratedFaceAlignment(photographedView, generatedView, cropLandmarks, made.registration);
        if (!registered.ok()) throw RenderStatusError(registered);
        Log(std::string("render neural_registration accepted=") + (made.registration.accepted ? "1" : "0") +
            " dx=" + Fixed6(made.registration.dx) + " dy=" + Fixed6(made.registration.dy) + " response=" +
            Fixed6(made.registration.response) + " weight=" + Fixed6(FaceAlignmentWeight(made.registration.response)));
        made.decode = std::move(result);
        // made has been moved from, so neutral takes the entry that the call returns. When two
        // attempts decode the same value, the first one published is meant to stay.
        neutral = value->readiness.PublishFirstIfEmpty(std::move(made));
        // The value grew after it was inserted, so the cache has to count its size again;
        // otherwise its memory limit would work with the old figure.
        renderer.analysisCache->RefreshSize(cacheKey, value, "neutral");
        Log("render decoded lazy neutral");
    }

    // Feature landmarks are added in a second step, so a neutral published earlier without them
    // can still be completed by a render that wants them.
    if (featureLandmarksWanted && neutral && !neutral->featureLandmarksValid &&
        value->landmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        // A published entry may be in use by other renders and is not changed in place. The decode
        // and registration are copied, the landmarks are added to the copy, and the copy is
        // offered as a replacement.
        Cache::Value::NeutralReadiness copy;
        copy.decode = neutral->decode;
        copy.registration = neutral->registration;
        std::vector<Point2d> cropLandmarks;
        // Here every landmark is passed on, unlike in the registration above, which leaves some
        // out.
        for (const Point2d& p : value->landmarks) cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
        const TelemetryTimePoint start = std::chrono::steady_clock::now();
        Status refined;
        {
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            // Asked once the lease is held, because waiting for it can take long enough for the
            // request to become outdated. The same question after the refinement keeps an unwanted
            // result from being published.
            if (StageStopRequested("neutral-features")) {
                SetDisposition(RenderTerminalDisposition::Cancelled);
                return Flow::Leave;
            }
            refined =
                runtimeState->refiner.RefineGeneratedCrop(copy.decode.rgb.data(), cropLandmarks, copy.featureLandmarks);
        }
        if (StageStopRequested("neutral-features")) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        // A failed refinement does not fail the render. The copy is not published, so a later
        // render can try again, and this one is no longer marked as complete for caching.
        if (!refined.ok()) copy.featureLandmarks.clear();
        copy.featureLandmarksValid = refined.ok();
        Log("render uhd_feature_landmarks tier=neutral elapsed_ms=" + Fixed6(MillisecondsSince(start)) +
            " status=" + (refined.ok() ? std::string("ok") : refined.message));
        if (!refined.ok()) {
            completedCacheFlag = false;
        } else {
            // The condition is checked against the entry present at publishing time: a set of
            // valid landmarks that another render has added meanwhile is not replaced.
            neutral = value->readiness.PublishFirstIf(std::move(copy), [](const auto& present, const auto& candidate) {
                return !present.featureLandmarksValid && candidate.featureLandmarksValid;
            });
            renderer.analysisCache->RefreshSize(cacheKey, value, "neutral-features");
        }
    }

    if (const Flow uhd = PrepareLazyUhdDetailSource(); uhd != Flow::Continue) return uhd;
    neighbours.ledger.Done(UhdTemporalDenoise);
    Log("render controls smile=" + Fixed6(params.smile) + " yaw=" + Fixed6(params.rotateYaw));

    tierText = inference::ToString(PreviewTierOf(descriptor));
    // The gate and the generation are read again, because the neutral work may have taken long
    // enough for the user to start or stop moving a control. The tier admitted earlier is checked
    // against this newer state.
    const bool motionNow = InteractiveQualityGate(admittedGeneration).movingAllowed;
    retained = ShouldRetainAdmittedMovingPreview(rapidSuppressed, IsApprovedMovingDescriptor(descriptor));
    const bool current = renderer.editTracker.IsCurrentGeneration(admittedGeneration) || CommitsRegardless();
    // An outdated request is dropped before the expensive decode. The last visible result is shown
    // again if there is one, and the attempt still ends as Obsolete either way.
    if (!ShouldDispatchAdmittedInteractiveDecode(current, IsReducedTier(descriptor), motionNow, retained)) {
        Log("render stage=decode event=drop reason=dispatch-tier-or-generation-changed");
        SetDisposition(RenderTerminalDisposition::Obsolete);
        static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
        return Flow::Leave;
    }
    decodeKey = MakeRenderDecodedResultKey(descriptor);
    std::shared_ptr<const inference::LivePortraitDecodeResult> hit = renderer.decodedResults->Lookup(decodeKey);
    RenderHotPathWorkload workload = telemetry.workload();
    workload.decodedCache = hit ? RenderCacheState::Hit : RenderCacheState::Miss;
    telemetry.SetWorkload(workload);
    // A hit supplies both the image and its real descriptor and size; these are taken from the
    // stored result, not from the tier that was asked for.
    if (hit) {
        edited = hit;
        decodedEdited = hit;
        editedDescriptor = DescriptorOf(*hit);
        decodeSize = static_cast<int>(hit->rgbDimension);
        // Only a current request may go on to the normal composition with the cached decode. An
        // outdated one that was still let through can at most be shown as a moving preview.
        if (current) {
            Log("render stage=result-cache event=hit tier=" + tierText + " skipped_w=true skipped_g=true" +
                CacheCounts(renderer.decodedResults->GetStats(), true, false));
            if (exchange.Cancelled()) {
                SetDisposition(RenderTerminalDisposition::Cancelled);
                return Flow::Leave;
            }
            return Flow::Continue;
        }
        // The registration offset of the neutral decode goes along, so that the preview is placed
        // with the same correction. If the preview is refused, the hit is dropped and the last
        // visible result is tried.
        const auto [hitX, hitY] = NeutralRegistrationFor(*value);
        if (PresentCompatibleMovingPreview(value->crop, admittedGeneration, hit, DescriptorOf(*hit), hitX, hitY,
                                           value->landmarks)) {
            return Flow::Leave;
        }
        Log("render stage=result-cache event=drop reason=obsolete-request");
        SetDisposition(RenderTerminalDisposition::Obsolete);
        static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
        return Flow::Leave;
    }
    Log("render stage=result-cache event=miss tier=" + tierText +
        CacheCounts(renderer.decodedResults->GetStats(), true, true));
    editedDecodeStart = std::chrono::steady_clock::now();
    // A retained moving preview goes on despite cancellation, so that an image still appears while
    // the control moves; other renders stop before paying for the decode.
    if (exchange.Cancelled() && !retained) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    return Flow::Continue;
}

// ---- Stage 15 -----------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::EditedDecode() {
    // What follows decodes with the current controls or takes a reference, sorts out cancellation
    // and failure, and then publishes the result only if the request and the cache epoch are still
    // current.
    if (edited) return Flow::Continue;  // the result cache served it
    inference::LivePortraitDecodeResult result;
    inference::LivePortraitDecodeTimings timings;
    Status decoded;
    const std::shared_ptr<const inference::ReferenceDecodeResult> reference = OwnReferenceDecode(false);
    if (reference) {
        // The frame was already decoded with these controls as a neighbour's reference.
        result = static_cast<const inference::LivePortraitDecodeResult&>(*reference);
        Log("render edited decode served=own-reference tier=" + tierText);
    } else {
        {
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            // The same question is given to the termination object and to the decoder's own
            // callback, so a superseded decode can be stopped in both ways. Declared after the
            // lease, the object is destroyed before the lease is released.
            inference::ScopedInferenceTermination termination([this] { return EditedDecodeSuperseded(); });
            decoded = runtimeState->runtime.ApplyControlsAndDecodeDetailed(
                value->prepared, params, result, [this] { return EditedDecodeSuperseded(); }, &timings, nullptr,
                static_cast<inference::LivePortraitDecodeTier>(descriptor.tier), &operatingContext);
        }
        telemetry.AddStageMilliseconds(
            RenderHotPathStage::NeuralPrediction,
            timings.stitchingMs + timings.decoderRunMs + timings.generatorRunMs + timings.nativeDecodeMs);
        telemetry.AddStageMilliseconds(RenderHotPathStage::TensorValidation, timings.outputCheckMs);
        telemetry.AddStageMilliseconds(RenderHotPathStage::TensorCopy,
                                       timings.decoderOutputCopyMs + timings.generatorOutputCopyMs);
        telemetry.AddStageMilliseconds(RenderHotPathStage::TensorConversion, timings.conversionMs);
        Log("render stage=decode tier=" + tierText +
            "-edited elapsed_ms=" + Fixed6(MillisecondsSince(editedDecodeStart)) + DecodeTimings(timings, true));
    }
    if (decoded.ok() && args.sequential) g_final_face_decoded.store(true);
    if (decoded.code == StatusCode::Cancelled) {
        const bool cancelled = exchange.Cancelled();
        // The decoder reports Cancelled both when the host cancels and when a newer edit
        // supersedes this one. The exchange tells them apart, and only in the second case is the
        // last visible result shown again.
        SetDisposition(cancelled ? RenderTerminalDisposition::Cancelled : RenderTerminalDisposition::Obsolete);
        if (!cancelled) static_cast<void>(PresentLastVisible());  // the source stays when nothing was shown
        return Flow::Leave;
    }
    if (!decoded.ok()) {
        // A full-load backoff is logged but not recorded as running out of memory, so it adds no
        // evidence against the decoder to the preview profiles.
        if (result.fullLoadBackoff) {
            Log("render stage=decode event=full-load-backoff reason=" + decoded.message);
        } else if (decoded.code == StatusCode::GpuOutOfMemory) {
            RecordMovingOutOfMemory();
        }
        // The order matters: PresentLastVisible runs only when the moving decoder ran out of
        // memory. If it can show something, the render ends there and the backend is kept; if not,
        // the general fallback rules below decide.
        if (result.movingDecoderOutOfMemory && PresentLastVisible()) {
            Log("render stage=decode event=moving-oom presented=last-visible reason=" + decoded.message);
            SetDisposition(RenderTerminalDisposition::Fallback);
            return Flow::Leave;
        }
        const bool cuda = cacheKey.providerBackend == static_cast<int32_t>(inference::ResolvedInferenceBackend::Cuda);
        if (!DecideCpuFallbackAfterLoadFailure(decoded.code, cuda)) throw RenderStatusError(decoded);
        if (result.fullLoadBackoff) {
            FallBackForThisRenderOnly(decoded.message);
        } else {
            LatchHardwareFallback(decoded.message);
        }
        return Flow::NextBackend;
    }
    if (!reference) MakePendingAdaptiveSample(DescriptorOf(result), timings);  // a served decode timed nothing
    // A pending sample is marked as superseded when detection found no face, as it also is below
    // when the decode is not committed.
    if (pendingSample && detectionStatus.code == StatusCode::NoFace) pendingSample->passive.superseded = true;
    decodeSize = 512;
    if (exchange.Cancelled() && !retained) return Flow::Leave;
    // Judged by the tier that the result reports. A tier 1 result that arrives after the movement
    // has ended is dropped, so it does not stand in for the settled picture.
    if (result.tier == 1 && !InteractiveQualityGate(admittedGeneration).movingAllowed) {
        Log("render stage=decode event=drop reason=preview-no-longer-eligible");
        SetDisposition(RenderTerminalDisposition::Obsolete);
        static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
        return Flow::Leave;
    }
    editedDescriptor = DescriptorOf(result);
    decodeSize = static_cast<int>(result.rgbDimension);

    bool published = false;
    std::shared_ptr<const inference::LivePortraitDecodeResult> publishedResult;
    const auto publish = [&] {
        // The epoch is compared and the result published under one hold of the cache mutex, so an
        // epoch change made under that mutex cannot slip in between. With epoch 5 in the key and 6
        // in the cache, nothing is published and result is not moved from.
        std::lock_guard<std::mutex> lock(renderer.analysisCache->Mutex());
        published = renderer.analysisCache->EpochLocked() == cacheKey.epoch;
        if (published) {
            publishedResult = renderer.decodedResults->Publish(
                decodeKey, std::move(result), {static_cast<uint32_t>(decoded.code), false, true, true});
        }
    };
    bool trackerAnswer = true;
    // Renders that commit regardless skip the generation check but not the epoch check inside
    // publish. The others hand publish to the tracker, which ties publishing to the generation
    // still being current.
    if (CommitsRegardless()) {
        publish();
    } else {
        trackerAnswer = renderer.editTracker.CommitIfCurrentGeneration(admittedGeneration, publish);
    }
    const uint64_t latest = renderer.editTracker.ChangeGeneration();
    // Both conditions are needed: the request is still the current one, and the source epoch it
    // was prepared in is still valid. Only then does the decode go on to composition.
    if (trackerAnswer && published) {
        edited = publishedResult;
        decodedEdited = publishedResult;
        decodeSize = static_cast<int>(edited->rgbDimension);
        Log("render decoded neural controls tier=" + tierText + " generation=" + std::to_string(admittedGeneration));
        Log("render stage=commit tier=" + tierText + " admitted_generation=" + std::to_string(admittedGeneration) +
            " latest_generation=" + std::to_string(latest) + " accepted=true reason=current" +
            CacheCounts(renderer.decodedResults->GetStats(), false, true));
        return Flow::Continue;
    }
    if (pendingSample) pendingSample->passive.superseded = true;
    // The test of published must come first. publish moves result away when it succeeds, so only
    // an unpublished result still holds an image that can be shown provisionally.
    if (!published && PresentProvisionalEditedDecode(result)) return Flow::Leave;
    telemetry.SetLatestGeneration(latest);
    // The reason names the check that failed: obsolete-source when the tracker agreed but the
    // epoch had changed, obsolete-request when the generation was outdated.
    Log("render stage=commit tier=" + tierText + " admitted_generation=" + std::to_string(admittedGeneration) +
        " latest_generation=" + std::to_string(latest) +
        " accepted=false reason=" + (trackerAnswer ? "obsolete-source" : "obsolete-request"));
    static_cast<void>(PresentLastVisible());  // the frame keeps the source when nothing was shown before
    SetDisposition(RenderTerminalDisposition::Obsolete);
    return Flow::Leave;
}

// ---- Out of GPU memory in a decode ----------------------------------------------------------------

// The evidence the adaptive preview policy learns from: a pressure event, a failed sample for the
// decoder that ran out of memory, and a higher promotion floor for the full tier.
void ProductionRenderer::Attempt::RecordMovingOutOfMemory() {
    // The flow accelerator is released before the repository is looked up, so that this happens
    // even when there is no repository and nothing can be recorded.
    ReleaseDenseFlowAccelerator();
    inference::AdaptivePreviewRepository* found = AdaptiveRepository();
    if (found == nullptr) return;
    inference::AdaptivePreviewRepository& repository = *found;
    repository.ReportPressure(inference::RuntimePressureSignal::OutOfMemory);
    // Two identities are used here: this one names the decoder that was dispatched and takes the
    // failed sample, while the full-tier one below takes the higher promotion floor.
    const inference::PreviewProfileIdentity dispatched =
        MakePreviewProfileIdentity(*runtimeState, descriptor, operatingContext);
    inference::PassivePreviewSample sample;
    // The failed decode gives no usable timing, so the latency is entered as 0; the pressure field
    // is what says how the sample ended.
    sample.neural_latency_ms = 0.0;
    sample.headroom = -1.0;
    sample.completed = true;
    sample.pressure = inference::RuntimePressureSignal::OutOfMemory;
    Status recorded;
    static_cast<void>(repository.Record(dispatched, sample, &recorded));  // only its status is reported
    {
        // Asking the runtime for its preferred full decoder needs the lease. It is taken after the
        // failed sample is recorded and released before the final log lines.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        const inference::LivePortraitDecoderDescriptor full =
            runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Full);
        const inference::PreviewProfileIdentity fullIdentity =
            MakePreviewProfileIdentity(*runtimeState, full, operatingContext);
        const inference::PreviewSampleStatistics statistics = repository.Statistics(fullIdentity);
        // The new floor is worked out from the samples accepted so far for the full decoder, so
        // the evidence already collected decides how much more is asked for.
        const Status raised = repository.RaisePromotionFloor(
            fullIdentity, inference::NextAdaptiveStableEvidenceFloor(statistics.accepted_sample_count));
        // A refused raise is logged only when the full tier has accepted samples; with a count of
        // 0 it passes without a message.
        if (!raised.ok() && statistics.accepted_sample_count != 0) {
            Log("adaptive OOM promotion floor persistence failed reason=" + raised.message);
        }
    }
    if (!recorded.ok()) Log("adaptive OOM profile record rejected reason=" + recorded.message);
    Log(inference::FormatAdaptivePreviewDiagnostic(
        dispatched, repository.Statistics(dispatched), PreviewTierOf(descriptor), "sample-pressure", false,
        inference::PreviewTier::Preview, true, false, ProviderFellBack(fallbackReason, *runtimeState),
        inference::RuntimePressureSignal::OutOfMemory));
}

}  // namespace velmora::native
