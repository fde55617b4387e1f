// The backend choice and its attempt loop (stage 6), the runtime queue and readiness with the
// foreground load (stages 7 and 8), the decisions after a load or inference failure, and the
// decoder admission.

#include <cmath>

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"
#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/RuntimeLoadOperations.h"
#include "runtime/RuntimeReset.h"

namespace velmora::native {

namespace {

// Measured on the steady clock, so a change to the system's wall time cannot distort an elapsed
// value.
double MillisecondsSince(TelemetryTimePoint start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Locks state.mutex itself, so a caller that already holds that mutex must not call this. The
// answer is a snapshot: another thread may change it as soon as the lock is released.
bool Loaded(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

// The foreground loading indicator of one attempt: a persistent message and a progress bar on
// "velmora.loading" that always end with the attempt.
class ColdRuntimeProgress {
public:
    // Keeps a reference to the exchange, which must outlive this object because the destructor may
    // still post notices through it.
    ColdRuntimeProgress(RenderExchange& exchange, std::string backend)
        : exchange_(exchange), backend_(std::move(backend)), start_(std::chrono::steady_clock::now()) {
        const std::string message =
            "Velmora is loading " + backend_ + " models. The first render can take several seconds.";
        Post(kRenderNoticeMessage, message, 0.0);
        Post(kRenderNoticeProgressStart, message, 0.0);
        WriteDiagnosticLogLine("runtime loading start backend=" + backend_);
    }
    // Covers early returns and exceptions: an indicator not yet finished is ended and logged as
    // failed, and after an explicit Finish this does nothing. Exceptions are swallowed because one
    // escaping a destructor would terminate the process.
    ~ColdRuntimeProgress() {
        try {
            Finish(false);
        } catch (...) {
        }
    }
    // A copy would carry its own finished_ flag, so the same indicator would be ended twice.
    ColdRuntimeProgress(const ColdRuntimeProgress&) = delete;
    ColdRuntimeProgress& operator=(const ColdRuntimeProgress&) = delete;

    // Posts first and checks cancellation second, so the fraction is sent even when the result is
    // false, which tells the caller to stop.
    bool Update(double fraction) {
        Post(kRenderNoticeProgressUpdate, std::string(), fraction);
        return !exchange_.Cancelled();
    }

    void Finish(bool succeeded) {
        if (finished_) return;
        // Set before anything is posted, so if a notice throws part way, the destructor does not
        // run the sequence a second time.
        finished_ = true;
        // Only success fills the bar to 1.0; a failed load ends it at the last fraction posted.
        if (succeeded) Post(kRenderNoticeProgressUpdate, std::string(), 1.0);
        Post(kRenderNoticeProgressEnd, std::string(), 0.0);
        WriteDiagnosticLogLine(std::string("runtime loading ") + (succeeded ? "complete" : "failed") +
                               " backend=" + backend_ + " elapsed_ms=" + Fixed6(MillisecondsSince(start_)));
        RenderNotice clear;
        clear.kind = kRenderNoticeClearMessage;
        clear.channel = "velmora.render";
        exchange_.Notice(std::move(clear));
    }

private:
    void Post(int32_t kind, const std::string& text, double value) {
        RenderNotice notice;
        notice.kind = kind;
        notice.channel = "velmora.loading";
        notice.text = text;
        notice.value = value;
        exchange_.Notice(std::move(notice));
    }

    RenderExchange& exchange_;
    std::string backend_;
    TelemetryTimePoint start_;
    bool finished_ = false;
};

// The settings whose change makes a queued attempt's temporal work worthless, in comparison order;
// the integer ones compare truncated.
struct TemporalControl {
    const char* name;
    bool integer;
};
// The order here fixes the position of each value in TemporalControlSample. A control added to
// this table joins both the stored and the fresh sample without further code, as long as its name
// matches the setting's name.
constexpr TemporalControl kTemporalControls[] = {
    {"uhd_mouth_pixels", true},         {"uhd_eye_pixels", true},
    {"automatic_mouth_source", true},   {"frame_edge_fill", true},
    {"plate_grain_mix", false},         {"automatic_placement_softness", false},
    {"temporal_stabilize", true},       {"mouth_motion_smoothing", false},
    {"eye_motion_smoothing", false},    {"motion_blur", true},
    {"motion_blur_shutter_angle", false}, {"keyframe_stabilizer", false},
    {"keyframe_interval", true},        {"keyframe_offset", true},
    {"keyframe_small_faces", true},     {"keyframe_placement", true},
    {"keyframe_region", true},          {"keyframe_region_expand", false},
    {"keyframe_region_softness", false},
};

}  // namespace

// ---- Descriptor shapes --------------------------------------------------------------------------

bool IsEconomyShape(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    // All three values must match. Tier 2 with a native dimension of 256, for example, is not
    // economy and ends up as Full in PreviewTierOf and TierLabelOf.
    return d.tier == 2 && d.nativeDimension == 128 && d.outputDimension == 256;
}

bool IsPreviewShape(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    // The output dimension is 256 for economy as well, so only the tier and the native dimension
    // separate the two shapes.
    return d.tier == 1 && d.nativeDimension == 256 && d.outputDimension == 256;
}

// Looks at the tier alone, unlike the shape tests: a tier 1 descriptor with unexpected dimensions
// counts as reduced here while PreviewTierOf reports it as Full.
bool IsReducedTier(const inference::LivePortraitDecoderDescriptor& d) noexcept { return d.tier == 1 || d.tier == 2; }

inference::PreviewTier PreviewTierOf(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    if (IsEconomyShape(d)) return inference::PreviewTier::Economy;
    if (IsPreviewShape(d)) return inference::PreviewTier::Preview;
    // Full is the answer for whatever matches neither reduced shape, so it does not prove that the
    // descriptor is 512 by 512.
    return inference::PreviewTier::Full;
}

// Makes the same choice as PreviewTierOf but returns the telemetry label; a new shape has to be
// added to both or they will disagree.
RenderPreviewTierLabel TierLabelOf(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    if (IsEconomyShape(d)) return RenderPreviewTierLabel::Economy;
    if (IsPreviewShape(d)) return RenderPreviewTierLabel::Preview;
    return RenderPreviewTierLabel::Full;
}

// An allowlist: identities, shape, and then the combination of preprocessing ABI, kind and
// precision must all fit. For example, kind 1, precision 2 and the preview shape pass with ABI 6,
// but the same descriptor with ABI 3 is refused because that ABI requires the economy shape.
bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& d) noexcept {
    // Zero means an identity was not set, and a descriptor lacking either one is refused before
    // its shape is considered.
    if (d.graphIdentity == 0 || d.runtimeSetIdentity == 0) return false;
    const bool economy = IsEconomyShape(d);
    const bool preview = IsPreviewShape(d);
    const bool full = d.tier == 0 && d.nativeDimension == 512 && d.outputDimension == 512;
    if (!economy && !preview && !full) return false;
    constexpr uint32_t kOnnx = 0;
    constexpr uint32_t kMlx = 1;
    constexpr uint32_t kFp32 = 0;
    constexpr uint32_t kFp16 = 1;
    constexpr uint32_t kMixed = 2;
    switch (d.preprocessingAbi) {
        // The one ABI that accepts any of the three shapes and does not check the kind; mixed
        // precision is still refused.
        case 1: return d.precision == kFp32 || d.precision == kFp16;
        case 2:
        case 6:
        case 9: return d.kind == kMlx && d.precision == kMixed && preview;
        case 3: return d.kind == kMlx && d.precision == kMixed && economy;
        case 4:
        case 8: return d.kind == kOnnx && d.precision == kFp32 && preview;
        case 5: return d.kind == kOnnx && d.precision == kFp32 && economy;
        // An unknown ABI is refused, so a new one stays unusable for moving previews until it gets
        // a case here.
        default: return false;
    }
}

// ---- Runtime lease and control checks -----------------------------------------------------------

RuntimeLease ProductionRenderer::Attempt::AcquireAttemptRuntimeLease() {
    // Times the wait for the lease. An empty lease is turned into an exception, so callers can use
    // the result without testing it, and a wait that ends that way adds nothing to the queue
    // telemetry.
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    RuntimeLease lease = exchange.AcquireRuntimeLock(runtimeState->semaphore, runtimeState->mutex);
    if (!lease) throw RenderAcquisitionError("Render cancelled while awaiting model admission.");
    telemetry.AddStageMilliseconds(RenderHotPathStage::RuntimeQueue, MillisecondsSince(start));
    return lease;
}

std::vector<double> TemporalControlSample(const RenderSettings& settings) {
    std::vector<double> sample;
    sample.reserve(std::size(kTemporalControls));
    for (const TemporalControl& control : kTemporalControls) {
        sample.push_back(control.integer ? static_cast<double>(SettingInteger(settings, control.name))
                                         : settings.Number(control.name));
    }
    return sample;
}

// Reads the settings afresh and compares them with the stored temporalSample. The comparison is
// exact, without tolerance, so the smallest change in a non-integer control counts.
bool ProductionRenderer::Attempt::SampledTemporalControlsUnchanged() {
    const RenderSettings again = SettingsForRender(exchange, args, false);
    const std::vector<double> sample = TemporalControlSample(again);
    if (sample != temporalSample) return false;
    // The manual keyframe list is compared only when placement is 1 and the stabilizer is above
    // zero; in other modes a different list does not count as a change. Both controls are in the
    // sampled table, so a change to them has normally been caught already.
    const bool manual = SettingInteger(again, "keyframe_placement") == 1 && again.Number("keyframe_stabilizer") > 0.0;
    if (manual && again.manualKeyframes != manualKeyframes) return false;
    return true;
}

// ---- Decoder admission --------------------------------------------------------------------------

inference::LivePortraitDecoderDescriptor ProductionRenderer::Attempt::AdmitMovingPreviewTier(uint64_t generation,
                                                                                             bool moving) {
    static_cast<void>(generation);  // the generation boundary matters to the adaptive moving tiers only
    static_cast<void>(moving);      // moving tiers are admitted by the adaptive preview policy
    // A loaded runtime is asked without queueing. Otherwise the lease is awaited first, which
    // throws RenderAcquisitionError if the render is cancelled meanwhile. Both paths ask for the
    // Full tier.
    if (Loaded(*runtimeState)) return runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Full);
    RuntimeLease lease = AcquireAttemptRuntimeLease();
    return runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Full);
}

// ---- Failure decisions --------------------------------------------------------------------------

bool ProductionRenderer::Attempt::DecideCpuFallbackAfterLoadFailure(StatusCode code, bool cudaRequested) {
    // Without poisoning, or when the attempt was not on CUDA, the shared policy function decides
    // and attemptBound stays as BackendStage set it.
    if (!cudaRequested || !inference::CudaPoisoned()) {
        return ShouldFallbackToCpu(cudaFailurePolicy, code, cudaRequested, attemptIndex);
    }
    static_cast<void>(runtime::QuarantinePoisonedStates());  // the count only matters to the runtime's own lines
    // Under a policy other than FallBackToCpu, poisoning ends the render with an error, except
    // when the request is Auto, which may still move to the CPU.
    if (cudaFailurePolicy != CudaFailurePolicy::FallBackToCpu &&
        requestedConfiguration.backend != inference::InferenceBackendRequest::Auto) {
        throw RenderStatusError(Status::Error(StatusCode::OptionalUnavailable, inference::CudaPoisonedMessage()));
    }
    // Poisoning grants one fallback per attempt object; the second time the caller gets false and
    // throws the load error.
    if (cudaFallbackUsed) return false;
    cudaFallbackUsed = true;
    // Makes room for one more pass. With a starting bound of 1 and a failure at index 0, the bound
    // becomes max(1, 2) = 2, so index 1 passes the check in BackendStage instead of throwing.
    attemptBound = std::max(attemptBound, attemptIndex + 2);
    return true;
}

// Changes only this attempt's request, which the loop in BackendStage copies on its next pass. The
// renderer's latch is untouched, so a later render is not held on the CPU by this failure.
void ProductionRenderer::Attempt::FallBackForThisRenderOnly(const std::string& reason) {
    fallbackReason = reason;
    requestedConfiguration.backend = inference::InferenceBackendRequest::Cpu;
    Log("backend fallback for this render only reason=" + reason);
}

// Moves this render to the CPU and, if its generation is still current, also latches the reason in
// the renderer so that later renders start on the CPU.
void ProductionRenderer::Attempt::LatchHardwareFallback(const std::string& message) {
    const bool poisoned = inference::CudaPoisoned();
    const std::string reason = poisoned ? inference::CudaPoisonedMessage() : message;
    bool current = false;
    {
        // The generation check and the latch share one lock. If they were separate, the generation
        // could advance between them and an outdated failure would be latched for newer requests.
        std::lock_guard<std::mutex> state(renderer.stateMutex);
        current = renderer.editTracker.IsCurrentGeneration(admittedGeneration);
        if (current) renderer.hardwareFallback.Latch(reason);
    }
    // Done whether or not the latch was taken: an obsolete request still needs a CPU configuration
    // for its own next pass, but it posts no persistent warning.
    fallbackReason = reason;
    requestedConfiguration.backend = inference::InferenceBackendRequest::Cpu;
    if (!current) {
        Log("backend fallback not latched for obsolete request");
        return;
    }
    Log("backend fallback latched reason=" + reason);
    SetPersistentBackendWarningBestEffort(
        exchange, poisoned ? reason
                           : "Velmora is using CPU because CUDA failed: " + reason +
                                 ". Change CUDA Failure Policy to Fail Render to disable fallback.");
}

// ---- Stage 6 ------------------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::BackendStage() {
    temporalAnalysisRadius = TemporalAnalysisRadius(temporalMode, false);
    // Each side is widened before multiplying, so the product is formed in 64 bits: 1920 by 1080
    // gives 2073600. The bounds must be ordered, since a negative difference would wrap to a huge
    // value.
    const uint64_t pixels = static_cast<uint64_t>(sourceBounds.x2 - sourceBounds.x1) *
                            static_cast<uint64_t>(sourceBounds.y2 - sourceBounds.y1);
    const inference::VisiblePreviewWorkload visible = inference::ClassifyVisiblePreviewWorkload(
        pixels, inputEncoding >= 2, temporalMode != TemporalConsistencyMode::Off);
    RenderHotPathWorkload workload;
    // The telemetry classes sit one above the classifier's values, so classifier 0 becomes
    // telemetry 1. The casts depend on both enums keeping the same order.
    workload.resolution = static_cast<RenderResolutionClass>(static_cast<int32_t>(visible.resolution) + 1);
    workload.transfer = static_cast<RenderTransferClass>(static_cast<int32_t>(visible.transfer) + 1);
    workload.temporal = static_cast<RenderTemporalClass>(static_cast<int32_t>(visible.temporal) + 1);
    telemetry.SetWorkload(workload);

    requestedConfiguration = inference::ProviderConfiguration{};
    requestedConfiguration.backend = backendRequest;
    requestedConfiguration.device = gpuDevice;
    requestedConfiguration.gpu_memory_limit = args.gpuMemoryLimitBytes;
    requestedConfiguration.provider_directory = inference::DefaultProviderDirectory();
    // The latch counts only if the policy allows fallback and the request was Auto or CUDA. Then
    // the first attempt already starts on the CPU and carries the latched reason, rather than
    // repeating the failing load.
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
    // Two passes leave room for the requested backend and one CPU retry. Under other policies
    // there is one, unless the poisoned path raises the bound.
    attemptBound = cudaFailurePolicy == CudaFailurePolicy::FallBackToCpu ? 2 : 1;

    // The loop has no end condition of its own: it leaves through a return or an exception, and
    // goes round only when a stage answers NextBackend.
    for (attemptIndex = 0;; ++attemptIndex) {
        if (attemptIndex >= attemptBound) throw std::runtime_error("CPU fallback retry did not complete");
        // Each pass works on a copy, and this is where a backend changed by the fallback methods
        // takes effect.
        attemptConfiguration = requestedConfiguration;
        modelDirectory.clear();
        validationOverrides.clear();
        const Status configured =
            runtime::ConfigureLocalValidationModels(attemptConfiguration, modelDirectory, validationOverrides);
        if (!configured.ok()) throw RenderStatusError(configured);
        // Built after the model configuration step because the key includes the directory and
        // overrides that step fills in.
        runtimeKey = runtime::RuntimeStateKey(attemptConfiguration, modelDirectory, validationOverrides);
        if (attemptIndex == 0) {
            // Lets one render per hardware change do the reset. With handled at 3 and seen at 5,
            // the winner stores 5 and resets; a competing render's exchange fails, reloads 5 and
            // leaves the loop. The loop is also needed because the weak exchange may fail
            // spuriously.
            uint64_t handled = renderer.hardwareChangeHandled.load();
            while (handled < hardwareChangeSeen) {
                if (renderer.hardwareChangeHandled.compare_exchange_weak(handled, hardwareChangeSeen)) {
                    runtime::ResetRuntimeLoadStateForUserChange(runtimeKey, attemptConfiguration);
                    break;
                }
            }
        }
        runtimeState = runtime::State(attemptConfiguration, modelDirectory, validationOverrides);
        const Flow flow = BackendAttemptBody();
        // Per-pass state is dropped before the next backend is tried, so nothing from the failed
        // runtime carries over and this attempt no longer holds on to it.
        routeIdentity.clear();
        runtimeState.reset();
        runtimeKey.clear();
        validationOverrides.clear();
        modelDirectory.clear();
        if (flow != Flow::NextBackend) return flow;
    }
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::BackendAttemptBody() {
    // The list is the execution order. The first stage that returns something other than Continue
    // ends the pass, and its answer goes to the loop in BackendStage.
    for (Flow (Attempt::*stage)() : {&Attempt::QueueAndControls, &Attempt::RuntimeReadiness, &Attempt::Localize,
                                     &Attempt::PrepareSource, &Attempt::NeutralDecode, &Attempt::EditedDecode,
                                     &Attempt::DetailConsistency, &Attempt::AnchorsAndMotionVelocity,
                                     &Attempt::UhdApplication, &Attempt::PasteBackAndCommit,
                                     &Attempt::CompleteRender}) {
        const Flow flow = (this->*stage)();
        if (flow != Flow::Continue) return flow;
    }
    return Flow::Leave;
}

// ---- Stages 7 and 8 -----------------------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::QueueAndControls() {
    // The lease is released again at the closing brace: this stage only waits its turn and
    // measures the wait. Later stages cannot assume it is held and must acquire their own.
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    { RuntimeLease lease = AcquireAttemptRuntimeLease(); }
    queueWaitMs = std::max(0.0, MillisecondsSince(start));
    requestGeneration = admittedGeneration;
    if (exchange.Cancelled()) return Flow::Leave;
    return Flow::Continue;
}

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::RuntimeReadiness() {
    const bool alreadyLoaded = Loaded(*runtimeState);
    std::unique_ptr<ColdRuntimeProgress> progress;
    if (!alreadyLoaded) {
        bool skipIndicator = false;
        {
            // Looks again under the lease, because another render may have finished loading during
            // the wait. A recorded failure whose retry time has not come also suppresses the
            // indicator, which would otherwise appear for a load that is still being held back.
            RuntimeLease lease = AcquireAttemptRuntimeLease();
            const runtime::RuntimeLoadFailureRecord& record = runtimeState->loadFailure;
            skipIndicator = runtimeState->loaded ||
                            (record.recorded && runtime::SteadyNowNanoseconds() < record.retryAt);
        }
        // A provisional frame while the runtime loads in the background comes with the moving tiers;
        // every cold attempt loads in the foreground with progress for now.
        if (!skipIndicator) {
            progress = std::make_unique<ColdRuntimeProgress>(exchange, inference::ToString(attemptConfiguration.backend));
        }
        // Leaving here destroys the progress object, whose destructor ends the indicator.
        if (progress && (exchange.Cancelled() || !progress->Update(0.02))) return Flow::Leave;
    }

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    // Starts below zero so that a first report of 0.0 is forwarded.
    double lastPosted = -1.0;
    runtime::RuntimeLoadOutcome outcome;
    const Status loaded = runtime::EnsureLoadedThroughCoordinator(
        *runtimeState, runtimeKey,
        [&](double fraction) {
            // Returning false reports the cancellation to the loader. Reports that do not exceed
            // the last one forwarded are skipped: after 0.3, a report of 0.2 leaves the bar where
            // it is.
            if (exchange.Cancelled()) return false;
            if (progress && fraction > lastPosted) {
                lastPosted = fraction;
                RenderNotice notice;
                notice.kind = kRenderNoticeProgressUpdate;
                notice.channel = "velmora.loading";
                notice.value = fraction;
                exchange.Notice(std::move(notice));
                return !exchange.Cancelled();
            }
            return true;
        },
        &outcome);
    const double readinessMs = MillisecondsSince(start);
    telemetry.SetStageMilliseconds(RenderHotPathStage::RuntimeReadiness, readinessMs);

    Log("render stage=queue queue_wait_ms=" + Fixed6(queueWaitMs) + " request_generation=" +
        std::to_string(requestGeneration) + " admitted_generation=" + std::to_string(admittedGeneration) +
        " collapsed=" + Bool(requestGeneration != admittedGeneration) + " attempt_collapsed=false backend=" +
        inference::ToString(attemptConfiguration.backend) + " device=" + std::to_string(attemptConfiguration.device) +
        " attempt=" + std::to_string(attemptIndex));
    Log("render stage=runtime-readiness elapsed_ms=" + Fixed6(readinessMs) + " already_loaded=" +
        Bool(alreadyLoaded) + " ready=" + Bool(loaded.ok()));
    if (progress) {
        if (!exchange.Cancelled()) static_cast<void>(progress->Update(0.98));  // the loaded state decides below
        progress->Finish(loaded.ok());
    }
    // Cancellation is tested before the load status, so a render the host has abandoned neither
    // falls back nor latches a failure.
    if (exchange.Cancelled()) return Flow::Leave;
    if (loaded.code == StatusCode::Cancelled) {
        Log("runtime loading cancelled");
        return Flow::Leave;
    }
    if (!loaded.ok()) {
        const bool cuda = attemptConfiguration.backend == inference::InferenceBackendRequest::Cuda;
        if (!DecideCpuFallbackAfterLoadFailure(loaded.code, cuda)) throw RenderStatusError(loaded);
        // A retryable failure moves only this render to the CPU, with a warning unless the outcome
        // was replayed. Other failures go to the latch, which affects later renders too.
        if (outcome.recovery == inference::FailureRecovery::Retryable) {
            if (!outcome.replayed) {
                SetPersistentBackendWarningBestEffort(exchange,
                                                      "Velmora is using CPU for now because the GPU could not load: " +
                                                          loaded.message + " Velmora will try the GPU again shortly.");
            }
            FallBackForThisRenderOnly(loaded.message);
        } else {
            LatchHardwareFallback(loaded.message);
        }
        // Sends control back to the loop in BackendStage, which starts again from QueueAndControls
        // with the CPU configuration.
        return Flow::NextBackend;
    }
    if (exchange.Cancelled()) return Flow::Leave;
    return Flow::Continue;
}

// The string is copied while the mutex is held, so the caller's result stays valid if the state
// changes afterwards. An empty result means there is no fallback to report.
std::string RuntimeFallbackNote(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Auto may settle on the CPU when no accelerator is available; only a provider the user asked
    // for that fell back counts as a fallback.
    if (state.selection.request == inference::InferenceBackendRequest::Auto) return std::string();
    return state.selection.fallback_reason;
}

// Returns text only for a loaded CUDA runtime with decoders partly on the CPU; an empty string
// means there is nothing to report. It locks state.mutex itself, so the caller must not hold it.
std::string PartialCpuPlacementMessage(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.loaded || state.selection.backend != inference::ResolvedInferenceBackend::Cuda ||
        !state.runtime.DecodersPartlyOnCpu()) {
        return std::string();
    }
    std::string text = inference::CudaPlacementMessage(state.selection);
    // The general wording is used only when the selection supplies no message of its own, so a
    // partial placement is never reported as empty text.
    if (text.empty()) {
        text = "Velmora is using CPU for the full-quality decoder because the GPU ran out of memory. For full speed, "
               "close other applications that use the GPU, then restart the host or change Inference Backend.";
    }
    return text;
}

}  // namespace velmora::native
