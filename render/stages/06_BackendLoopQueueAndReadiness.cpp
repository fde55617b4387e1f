// The backend choice and its attempt loop (stage 6), and the runtime queue and readiness with the
// foreground load (stages 7 and 8).

#include <algorithm>
#include <atomic>
#include <cmath>

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/08_RuntimeLoadCallbacksInternal.h"
#include "runtime/CudaCapacity.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLoadOperations.h"
#include "runtime/RuntimeReset.h"

namespace velmora::native {

namespace {

// The answer can be out of date as soon as the lock is released, so a caller that acts on it must
// check again under the mutex, as PresentColdLoadingFrame does before it draws. A caller already
// holding state.mutex must read the field directly, because a std::mutex cannot be locked twice by
// one thread.
bool Loaded(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

}  // namespace

// ---- Stage 6 ------------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::BackendStage() {
    temporalAnalysisRadius = TemporalAnalysisRadius(temporalMode, false);
    // Both sides are widened to 64 bits before the multiplication, so the area is not limited to
    // 32 bits: 3840 by 2160 gives 8294400.
    const uint64_t pixels = static_cast<uint64_t>(sourceBounds.x2 - sourceBounds.x1) *
                            static_cast<uint64_t>(sourceBounds.y2 - sourceBounds.y1);
    // A choice outside the menu (a damaged project) is the default policy, never an unnamed mode.
    previewRequest.mode = previewPolicy >= 0 && previewPolicy <= 3
                              ? static_cast<inference::PreviewPolicyMode>(previewPolicy)
                              : inference::PreviewPolicyMode::Adaptive;
    previewRequest.manual_tier = ManualPreviewTierOf(manualPreviewTier);
    previewRequest.control_requires_full_quality = fullQualityRequested;
    visibleWorkload = inference::ClassifyVisiblePreviewWorkload(pixels, inputEncoding >= 2,
                                                                temporalMode != TemporalConsistencyMode::Off);
    const inference::VisiblePreviewWorkload& visible = visibleWorkload;
    RenderHotPathWorkload workload;
    // The three telemetry classes sit one above their inference counterparts, so a visible value
    // of 0 is recorded as class 1. The paired enums must keep the same order, since the cast
    // checks nothing.
    workload.resolution = static_cast<RenderResolutionClass>(static_cast<int32_t>(visible.resolution) + 1);
    workload.transfer = static_cast<RenderTransferClass>(static_cast<int32_t>(visible.transfer) + 1);
    workload.temporal = static_cast<RenderTemporalClass>(static_cast<int32_t>(visible.temporal) + 1);
    telemetry.SetWorkload(workload);

    requestedConfiguration = inference::ProviderConfiguration{};
    requestedConfiguration.backend = backendRequest;
    requestedConfiguration.device = gpuDevice;
    requestedConfiguration.gpu_memory_limit = args.gpuMemoryLimitBytes;
    requestedConfiguration.provider_directory = inference::DefaultProviderDirectory();
    // A latched hardware fallback replaces the backend only when the policy permits CPU and the
    // request could have led to the GPU. Under another policy the latch is not even read, and the
    // requested backend is tried again.
    if (cudaFailurePolicy == CudaFailurePolicy::FallBackToCpu &&
        (backendRequest == inference::InferenceBackendRequest::Auto ||
         backendRequest == inference::InferenceBackendRequest::Cuda)) {
        const HardwareFallbackReading latch = renderer.hardwareFallback.Read();
        if (latch.latched) {
            requestedConfiguration.backend = inference::InferenceBackendRequest::Cpu;
            fallbackReason = latch.reason;
        }
    }
    keyframeStabilizerFraction = keyframeStabilizer / 100.0;
    // With fallback permitted there are two passes, index 0 for the requested backend and index 1
    // for the retry. Otherwise there is one, and a stage that still asks for the next backend ends
    // in the exception at the top of the loop.
    attemptBound = cudaFailurePolicy == CudaFailurePolicy::FallBackToCpu ? 2 : 1;

    for (attemptIndex = 0;; ++attemptIndex) {
        if (attemptIndex >= attemptBound) throw std::runtime_error("CPU fallback retry did not complete");
        // Each pass starts from a fresh copy of requestedConfiguration, so a change of backend
        // meant for the next pass must be made there; one made in attemptConfiguration is
        // overwritten here.
        attemptConfiguration = requestedConfiguration;
        modelDirectory.clear();
        validationOverrides.clear();
        const Status configured =
            runtime::ConfigureLocalValidationModels(attemptConfiguration, modelDirectory, validationOverrides);
        if (!configured.ok()) throw RenderStatusError(configured);
        // The key is built from all three values, so it has to follow the call that fills them in.
        runtimeKey = runtime::RuntimeStateKey(attemptConfiguration, modelDirectory, validationOverrides);
        // Among concurrent renders that saw the same hardware change, one performs the reset. With
        // handled at 3 and hardwareChangeSeen at 5, the render whose exchange succeeds stores 5
        // and resets; for the others the failed exchange reloads handled as 5 and the loop ends. A
        // render that saw only 4 by then does nothing, so the counter does not move backwards
        // here. The weak exchange may fail without cause, which the loop absorbs.
        if (attemptIndex == 0) {
            uint64_t handled = renderer.hardwareChangeHandled.load();
            while (handled < hardwareChangeSeen) {
                if (renderer.hardwareChangeHandled.compare_exchange_weak(handled, hardwareChangeSeen)) {
                    runtime::ResetRuntimeLoadStateForUserChange(runtimeKey, attemptConfiguration);
                    break;
                }
            }
        }
        // The state is fetched after the possible reset, so this attempt does not carry on with a
        // state obtained before it.
        runtimeState = runtime::State(attemptConfiguration, modelDirectory, validationOverrides);
        // Continue from the fast path means that the decoded-result cache could not serve this
        // render, and only then does the attempt queue for the runtime.
        Flow flow = DecodedResultFastPath();
        if (flow == Flow::Continue) flow = BackendAttemptBody();
        // The flow is already saved, so the per-attempt members can be dropped before it is
        // examined. The next pass then begins without a sample, route or runtime reference from
        // the backend that was given up.
        pendingSample.reset();
        routeIdentity.clear();
        runtimeState.reset();
        runtimeKey.clear();
        validationOverrides.clear();
        modelDirectory.clear();
        if (flow != Flow::NextBackend) return flow;
    }
}

// Runs the stages in table order through member pointers and stops at the first that returns
// something other than Continue. The order is a dependency: RuntimeReadiness, for example, logs
// the queue wait and the generation that QueueAndControls settled. A new stage has to be placed
// after those whose members it reads.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::BackendAttemptBody() {
    for (Flow (Attempt::*stage)() :
         {&Attempt::QueueAndControls, &Attempt::RuntimeReadiness, &Attempt::Localize, &Attempt::PrepareSource,
          &Attempt::AcquireNeighbours, &Attempt::HoldAndCompletedReplay, &Attempt::CompleteNeighbourDetailFrames,
          &Attempt::NeutralDecode, &Attempt::EditedDecode, &Attempt::KeyframeGenerations, &Attempt::KeyframeApplication,
          &Attempt::DetailConsistency, &Attempt::AnchorsAndMotionVelocity, &Attempt::UhdApplication,
          &Attempt::PasteBackAndCommit, &Attempt::CompleteRender}) {
        const Flow flow = (this->*stage)();
        if (flow != Flow::Continue) return flow;
    }
    // Reached when the last stage also returned Continue. Leave ends the backend loop, whereas
    // NextBackend would start another pass.
    return Flow::Leave;
}

// ---- Stages 7 and 8 -----------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::QueueAndControls() {
    // The lease is released at its closing brace, so this measures the wait for the runtime
    // without keeping it. Later steps that need the runtime take a lease of their own.
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    { RuntimeLease lease = AcquireAttemptRuntimeLease(); }
    queueWaitMs = std::max(0.0, MillisecondsSince(start));
    requestGeneration = settingsGeneration;
    const Flow collapse = CollapseOrAbandonQueuedEdit();
    if (collapse != Flow::Continue) return collapse;
    if (exchange.Cancelled()) return Flow::Leave;
    return Flow::Continue;
}

// Edits may arrive while the attempt waits in the queue. This reads the settings again and either
// adopts the newer face controls in place, which saves a separate render, or leaves when something
// that shaped the earlier stages has changed. Continue means that the members now describe the
// edit to be rendered.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::CollapseOrAbandonQueuedEdit() {
    const InteractiveGenerationRefresh seen =
        RefreshInteractiveGeneration(admittedGeneration, renderer.editTracker.ChangeGeneration());
    if (!seen.advanced) return Flow::Continue;

    // The generation adopted below comes from the same snapshot as the values, not from the check
    // above, because another edit may land in between. If the check saw 7 and the snapshot carries
    // 8, the attempt takes the values of 8 and is labelled 8.
    const RenderSettings again = SettingsForRender(exchange, args, false);
    const inference::VelmoraParameters newParams = ReadParameters(again);
    const double newMix = again.Number("mix");
    const int32_t newNoFace = SettingInteger(again, "no_face_behavior");
    const FaceRegionMaskSettings newMask = ReadMaskSettings(again);
    const bool newOverlay = newMask.mode != 0 && again.Number("mask_overlay") != 0.0;
    const double newBlend = again.Number("uhd_detail_reprojection_blend");
    const uint64_t latest = again.editSnapshot.generation;
    const InteractiveGenerationRefresh refreshed = RefreshInteractiveGeneration(admittedGeneration, latest);
    telemetry.SetLatestGeneration(latest);
    const bool temporalUnchanged = SampledTemporalControlsUnchanged();

    // Everything but the face controls, Mix, No Face Behavior and the UHD blend must agree for the
    // queued attempt to adopt the newer edit.
    const auto integer = [&again](const char* name) { return SettingInteger(again, name); };
    const auto number = [&again](const char* name) { return again.Number(name); };
    // Numbers are compared exactly, so the smallest difference abandons the request. Generated
    // feature detail is compared as on or off: a change from 1 to 2 still counts as the same. A
    // new setting that earlier stages depend on must be added here, or a queued attempt would go
    // on with its old value.
    const bool same =
        integer("input_encoding") == inputEncoding && integer("inference_backend") == inferenceBackend &&
        integer("gpu_device") == gpuDevice && integer("cuda_failure_policy") == cudaFailurePolicyIndex &&
        integer("temporal_consistency") == temporalConsistency &&
        integer("uhd_detail_reprojection") == uhdDetailReprojection &&
        (integer("generated_feature_detail") > 0) == generatedFeatureDetail &&
        again.generatedDetailModelPack == generatedDetailPackPath && integer("uhd_mouth_pixels") == uhdMouthPixels &&
        integer("uhd_eye_pixels") == uhdEyePixels && integer("automatic_mouth_source") == automaticMouthSource &&
        number("plate_grain_mix") == plateGrainMix && integer("temporal_stabilize") == temporalStabilize &&
        number("automatic_placement_softness") == automaticPlacementSoftness &&
        integer("detail_consistency") == detailConsistency &&
        number("mouth_motion_smoothing") == mouthMotionSmoothing &&
        number("eye_motion_smoothing") == eyeMotionSmoothing && newMask == maskSettings &&
        integer("uhd_detail_temporal_denoise") == uhdDetailTemporalDenoise &&
        integer("face_selection") == faceSelection && integer("preview_policy") == previewPolicy &&
        number("face_detection_crop_left") == insets.left && number("face_detection_crop_right") == insets.right &&
        number("face_detection_crop_top") == insets.top && number("face_detection_crop_bottom") == insets.bottom &&
        newOverlay == maskOverlay && integer("manual_preview_tier") == manualPreviewTier && temporalUnchanged;
    if (!same) {
        Log("render abandoned queued request because a complete preset/runtime snapshot changed");
        if (!temporalUnchanged) static_cast<void>(PresentLastVisible());  // the source stays when nothing was shown
        return Flow::Leave;
    }

    Log("render collapsed queued generation from=" + std::to_string(admittedGeneration) +
        " to=" + std::to_string(refreshed.generation));
    // The change time moves only if the generation advanced again during the second reading;
    // otherwise the existing one stands.
    if (refreshed.advanced) changeTime = std::chrono::steady_clock::now();
    admittedGeneration = refreshed.generation;
    telemetry.SetAdmittedGeneration(admittedGeneration, latest);
    // Cleared first, so that when the tracker has no compatible start for the new generation, the
    // start of the old one does not remain.
    changeStart.reset();
    SteadyTimePoint start;
    if (renderer.editTracker.CompatibleChangeStart(admittedGeneration, compatibilityEpoch, start)) changeStart = start;
    // The test must come before the clamp, because std::clamp returns NaN unchanged. Infinity is
    // rejected too instead of becoming 1.
    if (!std::isfinite(newBlend)) throw std::runtime_error("UHD Detail Reprojection Blend must be finite.");
    params = newParams;
    noFaceBehavior = newNoFace;
    mix = std::clamp(newMix, 0.0, 1.0);
    uhdDetailReprojectionBlend = std::clamp(newBlend, 0.0, 1.0);
    nonDefaultControls = inference::HasNonDefaultVelmoraControl(params);
    attemptCollapsed = true;

    const bool matteRequested = maskSettings.mode != 0 && maskSettings.output == 1;
    // At zero Mix the source is left as it is, unless an overlay or a matte still has to be drawn.
    // The exact comparison works because mix was clamped: a setting of -0.2 arrives here as 0.0.
    if (mix == 0.0 && !maskOverlay && !matteRequested) {
        Log("render collapsed to Mix-zero identity");
        SetDisposition(RenderTerminalDisposition::Identity);
        return Flow::Leave;
    }
    return Flow::Continue;
}

// Draws a provisional frame while the runtime loads in the background. It passes the preview gate,
// joins or starts a load identified by a ticket, then checks the ticket again under lock before
// drawing. True ends the attempt; false sends RuntimeReadiness on to the foreground load, which
// can happen even after a background load was queued.
bool ProductionRenderer::Attempt::PresentColdLoadingFrame() {
    const std::shared_ptr<RuntimeLoadingUiState> ui = renderer.runtimeLoadingUi;
    const InteractiveEditSnapshot snapshot = renderer.editTracker.Snapshot(800.0);
    const double sinceChange =
        renderer.editTracker.MillisecondsSinceCompatibleChange(snapshot.generation, snapshot.compatibilityEpoch);
    const std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator = runtime::RuntimeLoadCoordinatorInstance();
    const RenderRect& w = args.renderWindow;
    const auto sameAsWindow = [&w](const PixelBounds& b) {
        return b.x1 == w.x1 && b.y1 == w.y1 && b.x2 == w.x2 && b.y2 == w.y2;
    };
    RuntimeLoadingPreviewGate gate;
    gate.sequentialRender = args.sequential;
    gate.enabled = true;
    gate.backgroundLoadingAvailable = coordinator != nullptr && args.backgroundRuntimeLoading;
    gate.firstAttempt = attemptIndex == 0;
    gate.faceControlChange = snapshot.faceControl;
    gate.currentGenerationWithTime = snapshot.generation == admittedGeneration && snapshot.hasTime;
    gate.sameTime = snapshot.hasTime && snapshot.time == args.time;
    gate.millisecondsSinceChange = sinceChange;
    gate.cadence = cadence.cadence;
    gate.fullFrameOutput =
        sameAsWindow(outputImage->regionOfDefinition) && sameAsWindow(sourceImage->regionOfDefinition);
    // Loaded stands last, so the state's mutex is taken only when every other condition already
    // allows the frame.
    if (SelectRuntimeLoadingPreviewPath(gate) != 1 || !coordinator || !ui || Loaded(*runtimeState)) return false;

    uint64_t ticket = 0;
    bool queue = false;
    {
        std::unique_lock<std::mutex> lock(ui->mutex);
        // A pending load for the same key is joined through its existing ticket. Otherwise the
        // ticket number goes up, say from 4 to 5, which makes ticket 4 stale: whatever still holds
        // it no longer matches loadGeneration.
        if (!ui->closed && ui->pending && ui->key == runtimeKey) {
            ticket = ui->loadGeneration;
        } else {
            if (ui->closed) return false;
            ui->key = runtimeKey;
            ticket = ++ui->loadGeneration;
            ui->pending = true;
            queue = true;
        }
    }
    // Clears the flag only while this ticket and key are still the current ones, so a render that
    // gives up late cannot erase the pending mark of a newer load.
    const auto clearPending = [&] {
        std::lock_guard<std::mutex> lock(ui->mutex);
        if (ui->loadGeneration == ticket && ui->key == runtimeKey) ui->pending = false;
    };
    if (queue) {
        // The runtime may have finished loading since the gate was evaluated. The pending mark has
        // to be withdrawn, or later renders would join a load that was never queued.
        if (Loaded(*runtimeState)) {
            clearPending();
            return false;
        }
        // The interface mutex is not held during this call. The completion receives the ticket and
        // key, which identify the load it belongs to.
        const bool queued = coordinator->QueueBackgroundObserved(
            runtimeKey,
            runtime::MakeRuntimeLoadOperation(attemptConfiguration, modelDirectory, validationOverrides, true),
            runtime::MakeRuntimeLoadPublication(runtimeKey),
            BackgroundLoadCompletion(ui, runtimeState, ticket, runtimeKey, std::chrono::steady_clock::now()));
        // A refused load also withdraws its pending mark, so the next render can try to queue
        // again instead of waiting on nothing.
        if (!queued) {
            clearPending();
            Log("runtime background loading rejected reason=admission-closed key=" + runtimeKey);
            return false;
        }
        Log("runtime background loading observed-or-queued key=" + runtimeKey);
    }

    {
        // The two mutexes are locked together, which avoids deadlock whatever order other code
        // uses. Both stay held while the frame is drawn, so the ticket and the loaded flag cannot
        // change under them between the check and the commit.
        std::scoped_lock both(ui->mutex, runtimeState->mutex);
        RuntimeLoadingFrameCommitGate commit;
        commit.requested = true;
        commit.frameReady = !ui->closed && ui->loadGeneration == ticket && ui->key == runtimeKey && ui->pending;
        // Generation 0 does not count as already shown. For any other, a second render of the same
        // generation finds its number in presentedGeneration and is marked as committed.
        commit.alreadyCommitted = admittedGeneration != 0 && admittedGeneration == ui->presentedGeneration;
        commit.runtimeLoaded = runtimeState->loaded;
        if (!ShouldCommitRuntimeLoadingFrame(commit) ||
            !ApplyColdRuntimeLoadingFrame(*outputImage, args, sourceImage->regionOfDefinition, components)) {
            return false;
        }
        ui->presentedGeneration = admittedGeneration;
    }
    SetDisposition(RenderTerminalDisposition::Provisional);
    Log("render provisional cold-loading frame key=" + runtimeKey);
    return true;
}

// Runs the warm-up at most once to its end for each runtime state, and not before
// g_final_face_decoded is set. The lease is held throughout the warm-up.
void ProductionRenderer::Attempt::MovingTierWarmUp() {
    if (!args.movingTierWarmup || exchange.Cancelled() || !g_final_face_decoded.load()) return;
    RuntimeLease lease = AcquireAttemptRuntimeLease();
    // Checked once the lease is held, because another render may have finished the warm-up while
    // this one waited.
    if (runtimeState->movingTierWarmedUp) return;
    inference::LivePortraitWarmUpTimings timings{};
    const Status warmed = runtimeState->runtime.WarmUp(&timings, [this] { return exchange.Cancelled(); });
    if (warmed.code != StatusCode::Cancelled) runtimeState->movingTierWarmedUp = true;  // a failure is not retried
    const char* outcome = warmed.ok() ? "completed" : warmed.code == StatusCode::Cancelled ? "cancelled" : "failed";
    Log(std::string("runtime moving-tier warm-up ") + outcome + " total_ms=" + Fixed6(timings.totalMs) +
        (warmed.ok() ? std::string() : " reason=" + warmed.message));
}

// Makes sure the runtime is loaded before any stage uses it. A cold start first tries the
// provisional frame, then falls back to a foreground load with a progress display. A failed load
// ends in an exception or in NextBackend, according to the fallback decision.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::RuntimeReadiness() {
    const bool alreadyLoaded = Loaded(*runtimeState);
    std::unique_ptr<ColdRuntimeProgress> progress;
    if (!alreadyLoaded) {
        bool skipIndicator = false;
        {
            // The failure record is read under a lease, which ends with this block and so is not
            // held while a frame is presented or the load runs. Until a recorded failure reaches
            // its retry time no indicator is shown: with retryAt at 5000 and the clock at 4000 it
            // is skipped, at 5000 it is not.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            const runtime::RuntimeLoadFailureRecord& record = runtimeState->loadFailure;
            skipIndicator =
                runtimeState->loaded || (record.recorded && runtime::SteadyNowNanoseconds() < record.retryAt);
        }
        if (!skipIndicator) {
            if (PresentColdLoadingFrame()) return Flow::Leave;
            progress =
                std::make_unique<ColdRuntimeProgress>(exchange, inference::ToString(requestedConfiguration.backend));
        }
        if (progress && (exchange.Cancelled() || !progress->Update(0.02))) return Flow::Leave;
    }

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    double lastPosted = -1.0;
    runtime::RuntimeLoadOutcome outcome;
    const Status loaded = runtime::EnsureLoadedThroughCoordinator(
        *runtimeState, runtimeKey, ForegroundLoadProgress(exchange, progress, lastPosted), &outcome);
    const double readinessMs = MillisecondsSince(start);
    telemetry.SetStageMilliseconds(RenderHotPathStage::RuntimeReadiness, readinessMs);

    Log("render stage=queue queue_wait_ms=" + Fixed6(queueWaitMs) + " request_generation=" +
        std::to_string(requestGeneration) + " admitted_generation=" + std::to_string(admittedGeneration) +
        " collapsed=" + Bool(requestGeneration != admittedGeneration) + " attempt_collapsed=" + Bool(attemptCollapsed) +
        " backend=" + inference::ToString(attemptConfiguration.backend) +
        " device=" + std::to_string(attemptConfiguration.device) + " attempt=" + std::to_string(attemptIndex));
    Log("render stage=runtime-readiness elapsed_ms=" + Fixed6(readinessMs) + " already_loaded=" + Bool(alreadyLoaded) +
        " ready=" + Bool(loaded.ok()));
    if (progress) {
        if (!exchange.Cancelled()) static_cast<void>(progress->Update(0.98));  // the loaded state decides below
        progress->Finish(loaded.ok());
    }
    // Cancellation is examined before the load status, so a cancelled render whose load also
    // failed neither throws nor triggers a backend fallback.
    if (exchange.Cancelled()) return Flow::Leave;
    if (loaded.code == StatusCode::Cancelled) {
        Log("runtime loading cancelled");
        return Flow::Leave;
    }
    if (!loaded.ok()) {
        const bool cuda = attemptConfiguration.backend == inference::InferenceBackendRequest::Cuda;
        if (!DecideCpuFallbackAfterLoadFailure(loaded.code, cuda)) throw RenderStatusError(loaded);
        // A retryable failure sends only this render to the fallback, while any other goes to the
        // latch. A replayed outcome posts no further warning, so the message is not repeated by
        // each render that meets the same recorded failure.
        if (outcome.recovery == inference::FailureRecovery::Retryable) {
            if (!outcome.replayed) {
                SetPersistentBackendWarningBestEffort(
                    exchange, "Velmora is using CPU for now because the GPU could not load: " + loaded.message +
                                  " Velmora will try the GPU again shortly.");
            }
            FallBackForThisRenderOnly(loaded.message);
        } else {
            LatchHardwareFallback(loaded.message);
        }
        return Flow::NextBackend;
    }
    MovingTierWarmUp();
    // The warm-up returns nothing and may have stopped because of cancellation, so it is tested
    // again before the next stage.
    if (exchange.Cancelled()) return Flow::Leave;
    return Flow::Continue;
}

}  // namespace velmora::native
