/*
 * Runs one attempt at rendering a frame, from the rights check at entry to the report of whether
 * the render should be tried again. An attempt without a current approval copies the source to the
 * output and ends there. Otherwise Run takes the stages in a fixed order, and a stage that returns
 * false ends the attempt early. What must still happen to the output is left to scope guards that
 * Run fills as it goes, so early returns and exceptions take the same way out. The guards and
 * stages share the Attempt object, and the outcome travels in the telemetry's terminal
 * disposition, which the catch blocks and the guards set and which decides the restart at the end.
 */
#include "render/RenderAttemptInternal.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/RenderScratchPeaks.h"
#include "diagnostics/DiagnosticLog.h"
#include "image/HostEncoding.h"
#include "image/HostPixels.h"
#include "motion/DenseFlowExecution.h"
#include "presets/ParameterSchema.h"
#include "render/ProductionRenderer.h"
#include "render/SquarePixelsInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "rights/RightsCertification.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native {

namespace {

// Writes the hot-path summary when the attempt ends, whatever the way.
class ScopedRenderHotPathSummary {
public:
    explicit ScopedRenderHotPathSummary(RenderHotPathTelemetry& telemetry) : telemetry_(telemetry) {}
    ~ScopedRenderHotPathSummary() {
        try {
            // Finish receives the disposition already stored in the telemetry, so this object must
            // be destroyed after the code that sets it. It is declared right after the telemetry
            // in RenderAttempt and therefore outlives the attempt, the memory report and the log
            // batch.
            telemetry_.Finish(telemetry_.terminal_disposition(), std::chrono::steady_clock::now());
            WriteDiagnosticTerminalLine(FormatRenderHotPathSummary(telemetry_));
        } catch (...) {
            // the summary is lost; the render's outcome stands
        }
    }
    ScopedRenderHotPathSummary(const ScopedRenderHotPathSummary&) = delete;
    ScopedRenderHotPathSummary& operator=(const ScopedRenderHotPathSummary&) = delete;

private:
    RenderHotPathTelemetry& telemetry_;
};

// The dispositions after which another attempt is wanted. A failed one is not among them, so an
// error that was swallowed for an interactive render does not lead to a repeat.
bool RestartsAfter(RenderTerminalDisposition disposition) noexcept {
    return disposition == RenderTerminalDisposition::Partial || disposition == RenderTerminalDisposition::Cancelled ||
           disposition == RenderTerminalDisposition::Obsolete;
}

// An approval counts for the epoch it was given in. With a snapshot of generation 7 and an epoch
// that has moved on to 8, the answer is false even though the snapshot still says approved.
bool AdmissionApproved(const ProductionRenderer::RightsAdmissionSnapshot* snapshot, uint64_t epoch) noexcept {
    return snapshot != nullptr && snapshot->approved && snapshot->source_generation == epoch;
}

// The frame passes through unchanged until the source is certified. Nothing else of the attempt
// runs: no telemetry, no lines, no settings.
void PassThroughAtEntry(RenderExchange& exchange, const ProductionRenderArguments& args) {
    // The host images themselves, also for non-square pixels: a copy needs no resampling.
    std::unique_ptr<RenderImage> output = exchange.Image(RenderRequestKind::OutputImage, args.time);
    // Either request can throw when the exchange is cancelled or the host answers with an error.
    // RenderAttempt calls this function outside its try block, so such an exception goes straight
    // to its caller without a log line or a persistent message.
    std::unique_ptr<RenderImage> source = exchange.Image(RenderRequestKind::SourceImage, args.time);
    // The pointers are tested before they are read, because an answer from the host may carry no
    // image. Differing component counts are refused here rather than converted.
    if (!output || !source || !output->floatPixels || !source->floatPixels ||
        output->components != source->components || !IsSupportedComponentCount(source->components)) {
        throw std::runtime_error("The host did not provide compatible float source and output images.");
    }
    const ConstPixelBufferView from{source->pixels, source->rowBytes, source->bounds, source->components};
    const PixelBufferView to{output->pixels, output->rowBytes, output->bounds, output->components};
    // Since the host's own images are used here, a square-pixel session supplies the window that
    // belongs to them; args.renderWindow applies when there is no session.
    const RenderRect& w = args.squarePixels ? args.squarePixels->window : args.renderWindow;
    const PixelBounds window{w.x1, w.y1, w.x2, w.y2};
    if (!CopyFloatPixels(from, to, window)) throw std::runtime_error("The host render bounds are inaccessible.");
    // Both images are given back to the exchange before the decision is published.
    source.reset();
    output.reset();
    rights::PublishRenderApprovalDecision(false);
}

}  // namespace

// ---- The attempt --------------------------------------------------------------------------------

void ProductionRenderer::RenderAttempt(RenderExchange& exchange, const ProductionRenderArguments& args, bool& restart) {
    // The snapshot is loaded before the epoch. If the epoch advances between the two loads they
    // disagree, and the attempt passes the frame through instead of relying on an outdated
    // approval.
    const std::shared_ptr<const RightsAdmissionSnapshot> entrySnapshot = rights::LoadRightsAdmission(rightsAdmission);
    const uint64_t entryEpoch = rightsEpoch.load();
    if (!AdmissionApproved(entrySnapshot.get(), entryEpoch)) {
        PassThroughAtEntry(exchange, args);
        return;
    }

    // One time point serves both the telemetry and attempt.attemptStart, so durations measured
    // from either have the same origin.
    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, start);
    ScopedRenderHotPathSummary summary(telemetry);
    // Held in an optional so that the batch can be closed at a chosen point below. When an
    // exception leaves the function, reverse destruction gives the same order: attempt, memory
    // report, batch, summary.
    std::optional<ScopedDiagnosticBatch> batch;
    batch.emplace();
    // Cleared before the attempt starts, so that peaks recorded by earlier work do not count
    // towards this one.
    detail::RenderScratchThreadPeaks() = {};
    std::optional<RenderMemoryReport> memory;
    memory.emplace(References(), frameLocalReferences.get());
    // The attempt's frames are given back to the report before the report writes its line.
    std::optional<Attempt> held;
    held.emplace(*this, exchange, args, telemetry, entrySnapshot, entryEpoch, *memory);
    Attempt& attempt = *held;
    attempt.attemptStart = start;
    try {
        attempt.Run();
    } catch (const RenderAcquisitionError&) {
        // The exchange throws the same exception type for a cancellation and for an error reported
        // by the host, so the flag has to tell them apart. A cancellation ends here quietly.
        if (exchange.Cancelled()) {
            telemetry.SetTerminalDisposition(RenderTerminalDisposition::Cancelled);
            WriteDiagnosticLogLine("render cancelled while awaiting host or model data");
        } else {
            telemetry.SetTerminalDisposition(RenderTerminalDisposition::Failed);
            WriteDiagnosticLogLine("render OFX suite exception");
            // Rethrown even for an interactive render with the source already copied, unlike the
            // failures handled below.
            throw;
        }
    } catch (const RenderStatusError& error) {
        // Cancellation or supersession is not a failure: the frame stays as the attempt left it.
        if (error.code() == StatusCode::Cancelled) {
            telemetry.SetTerminalDisposition(RenderTerminalDisposition::Cancelled);
        } else {
            // RenderStatusError derives from std::runtime_error, so its handler has to stay ahead
            // of the one for std::exception; otherwise the status code would be lost and a
            // cancellation would be reported as a failure.
            telemetry.SetTerminalDisposition(RenderTerminalDisposition::Failed);
            std::string message = std::string("Velmora render failed: ") + error.what();
            if (error.code() == StatusCode::ModelUnavailable) message += " Repair or reinstall the Velmora model pack.";
            WriteDiagnosticLogLine(message);
            SetPersistentMessageBestEffort(exchange, message);
            // An interactive render whose source copy is already in the output swallows the error:
            // the user sees a frame and the message. In all other cases the error goes on to the
            // caller, and restart keeps the value the caller gave it.
            if (!(attempt.sourceCopied && args.interactive)) throw;
        }
    } catch (const std::exception& error) {
        telemetry.SetTerminalDisposition(RenderTerminalDisposition::Failed);
        const std::string message = std::string("Velmora render failed: ") + error.what();
        WriteDiagnosticLogLine(message);
        SetPersistentMessageBestEffort(exchange, message);
        if (!(attempt.sourceCopied && args.interactive)) throw;
    } catch (...) {
        telemetry.SetTerminalDisposition(RenderTerminalDisposition::Failed);
        const std::string message = "Velmora render failed with an unknown error.";
        WriteDiagnosticLogLine(message);
        SetPersistentMessageBestEffort(exchange, message);
        if (!(attempt.sourceCopied && args.interactive)) throw;
    }
    held.reset();
    memory.reset();  // its line belongs to the attempt's batch
    batch.reset();
    // Read after Run has returned, because a guard inside Run can still change the disposition to
    // Obsolete on its way out.
    restart = RestartsAfter(telemetry.terminal_disposition());
}

namespace {

// The optical-flow line of the attempt's own dense-flow scope, read just before the scope closes.
class FlowRenderDiagnostics {
public:
    // Keeps a reference, so the scope must outlive this object. Run declares the scope first,
    // which makes this one go first at the exit.
    explicit FlowRenderDiagnostics(const ScopedDenseFlowExecution& scope) : scope_(scope) {}
    ~FlowRenderDiagnostics() {
        try {
            const uint32_t estimates =
                static_cast<uint32_t>(scope_.gpuEstimates) + static_cast<uint32_t>(scope_.cpuEstimates);
            // An attempt that estimated no flow writes no line.
            if (estimates == 0) return;
            WriteDiagnosticLogLine(std::string("optical_flow backend=") + DenseFlowBackendName(scope_.lastBackend) +
                                   " device=" + std::to_string(scope_.lastDevice) +
                                   " gpu_estimates=" + std::to_string(scope_.gpuEstimates) +
                                   " cpu_estimates=" + std::to_string(scope_.cpuEstimates) +
                                   " fallbacks=" + std::to_string(scope_.fallbacks) + " peak_scratch_bytes=" +
                                   std::to_string(scope_.peakScratchBytes) + " elapsed_ms=" + Fixed6(scope_.elapsedMs) +
                                   " waits=" + std::to_string(scope_.waits) + " wait_ms=" + Fixed6(scope_.waitMs) +
                                   " transient_fallbacks=" + std::to_string(scope_.transientFallbacks) +
                                   " reason=" + scope_.reason);
        } catch (...) {
        }
    }
    FlowRenderDiagnostics(const FlowRenderDiagnostics&) = delete;
    FlowRenderDiagnostics& operator=(const FlowRenderDiagnostics&) = delete;

private:
    const ScopedDenseFlowExecution& scope_;
};

// Shows the last visible result again at the ordinary exit of a superseded attempt whose output
// still holds only the source; never while an exception unwinds.
class SupersededPresentation {
public:
    explicit SupersededPresentation(std::function<void()> callback)
        : callback_(std::move(callback)), exceptions_(std::uncaught_exceptions()) {}
    // Comparing with the count taken at construction, instead of testing for zero, keeps this
    // right when the object is made during another unwinding. Built at a count of 1, it still runs
    // its callback at 1 and skips it at 2.
    ~SupersededPresentation() {
        if (std::uncaught_exceptions() > exceptions_) return;
        try {
            callback_();
        } catch (...) {
        }
    }
    SupersededPresentation(const SupersededPresentation&) = delete;
    SupersededPresentation& operator=(const SupersededPresentation&) = delete;

private:
    std::function<void()> callback_;
    int exceptions_;
};

// Copies the source back over the window at exit when the rights changed while the attempt ran.
class RightsRenderOutputBackstop {
public:
    RightsRenderOutputBackstop(const ProductionRenderer::Attempt& attempt) : attempt_(attempt) {}
    ~RightsRenderOutputBackstop() {
        // The attempt's views are used here, so the window is args.renderWindow also with a
        // square-pixel session; the later commit then carries the restored pixels to the host
        // image.
        const RenderRect& w = attempt_.args.renderWindow;
        const PixelBounds window{w.x1, w.y1, w.x2, w.y2};
        try {
            // Asked at the exit, not when the guard is made, so a change of rights at any moment
            // in between is covered. An exception from the check falls through to the restore.
            if (attempt_.RightsStillApproved()) return;
        } catch (...) {
            // A failed check must not leave edited pixels behind: restore the source, best effort.
        }
        static_cast<void>(CopyFloatPixels(attempt_.sourceView, attempt_.outputView, window));  // best effort
        rights::PublishRenderApprovalDecision(false);
    }
    RightsRenderOutputBackstop(const RightsRenderOutputBackstop&) = delete;
    RightsRenderOutputBackstop& operator=(const RightsRenderOutputBackstop&) = delete;

private:
    const ProductionRenderer::Attempt& attempt_;
};

// Writes the processed square-pixel output back onto the host output when the attempt leaves, on
// every exit, after the guards that still change the output have run.
class SquarePixelCommitGuard {
public:
    explicit SquarePixelCommitGuard(const ProductionRenderer::Attempt& attempt) : attempt_(attempt) {}
    ~SquarePixelCommitGuard() {
        SquarePixelSession* session = attempt_.args.squarePixels;
        // Without a session the stages have written to the host image directly. With one, a
        // missing image means that acquisition did not get far enough for a commit.
        if (session == nullptr || !attempt_.sourceImage || !attempt_.outputImage) return;
        bool committed = false;
        try {
            // Needs both images alive, which is why Run declares the guard that releases them
            // before this one.
            committed = session->Commit(*attempt_.sourceImage, *attempt_.outputImage);
        } catch (...) {
        }
        if (committed) return;
        try {
            WriteDiagnosticLogLine("render square pixels: commit failed");
        } catch (...) {
        }
    }
    SquarePixelCommitGuard(const SquarePixelCommitGuard&) = delete;
    SquarePixelCommitGuard& operator=(const SquarePixelCommitGuard&) = delete;

private:
    const ProductionRenderer::Attempt& attempt_;
};

// Draws the guide at the exit, so it lies over whatever the attempt left in the output, including
// a result shown again by SupersededPresentation. The flag is read at that moment, not when the
// guard is made.
class DetectionRegionOverlayGuard {
public:
    explicit DetectionRegionOverlayGuard(const ProductionRenderer::Attempt& attempt) : attempt_(attempt) {}
    ~DetectionRegionOverlayGuard() {
        if (attempt_.showDetectionRegion) DrawDetectionRegionGuide(attempt_);
    }
    DetectionRegionOverlayGuard(const DetectionRegionOverlayGuard&) = delete;
    DetectionRegionOverlayGuard& operator=(const DetectionRegionOverlayGuard&) = delete;

private:
    const ProductionRenderer::Attempt& attempt_;
};

// Runs before the region guide and the rights backstop, so the guide is drawn over the matte and a
// restore of the source overwrites both.
class MatteOutputGuard {
public:
    explicit MatteOutputGuard(ProductionRenderer::Attempt& attempt) : attempt_(attempt) {}
    ~MatteOutputGuard() {
        if (attempt_.matteActive) ApplyMatteOutput(attempt_);
    }
    MatteOutputGuard(const MatteOutputGuard&) = delete;
    MatteOutputGuard& operator=(const MatteOutputGuard&) = delete;

private:
    ProductionRenderer::Attempt& attempt_;
};

}  // namespace

// Writes one line with the totals that the attempt gathered through its hostConversion pointer.
// Run creates the object after its first checks, so an attempt refused by those writes no such
// line, while later exits do.
HostConversionDiagnostics::~HostConversionDiagnostics() {
    try {
        WriteDiagnosticLogLine("render stage=host-conversion-summary primary_count=" + std::to_string(primaryCount) +
                               " primary_ms=" + Fixed6(primaryMs) + " temporal_count=" + std::to_string(temporalCount) +
                               " temporal_ms=" + Fixed6(temporalMs) +
                               " temporal_cache_hits=" + std::to_string(temporalCacheHits) +
                               " temporal_cache_misses=" + std::to_string(temporalCacheMisses) +
                               " temporal_cache_waits=" + std::to_string(temporalCacheWaits) +
                               " non_finite_primary=" + std::to_string(nonFinitePrimary) +
                               " non_finite_temporal=" + std::to_string(nonFiniteTemporal));
    } catch (...) {
        // without memory for the line the summary is dropped
    }
}

// The order of the calls is part of the contract: a stage relies on what earlier ones stored in
// the attempt, and the guards are filled at the points from which their work is due.
void ProductionRenderer::Attempt::Run() {
    StartBookkeeping();
    if (runtime::RuntimeShutdownRequested().load()) throw std::runtime_error("The Velmora runtime is shutting down");
    if (!renderer.analysisCache || !renderer.temporalCache || !renderer.decodedResults || !renderer.lastVisible ||
        !renderer.maskPreviews || !renderer.warpedMasks) {
        // A renderer whose caches were never made cannot edit; refusing is safer than guessing.
        throw std::runtime_error("The Velmora renderer is not initialized.");
    }
    HostConversionDiagnostics conversions;
    // Points at a local of Run and is valid only until Run returns.
    hostConversion = &conversions;
    // The epoch and the hardware count are read before the settings are sampled. A change that
    // arrives during the sampling then leaves an old number here, which a later comparison can
    // notice, instead of a new number beside old settings.
    maskPreviewEpoch = renderer.maskPreviews->Epoch();
    hardwareChangeSeen = renderer.hardwareChangeCount.load();
    SnapshotSettings();

    // Destroyed in reverse order at the exit: matte, region guide, rights backstop, the square-pixel
    // commit, then the images.
    std::unique_ptr<RenderImage>& output = outputImage;
    std::unique_ptr<RenderImage>& source = sourceImage;
    // The images are members of the attempt and would otherwise live until the attempt itself is
    // destroyed. Releasing them here returns the host handles at the end of Run, the source before
    // the output.
    struct ImageRelease {
        std::unique_ptr<RenderImage>& source;
        std::unique_ptr<RenderImage>& output;
        ~ImageRelease() {
            source.reset();
            output.reset();
        }
    } release{source, output};
    SquarePixelCommitGuard squareCommit(*this);

    // Declared empty here and filled later, because destruction follows the order of declaration,
    // not of filling. At a full exit the sequence is superseded result, flow line, flow scope,
    // activity lock, matte, guide, backstop. A return halfway skips those not yet filled.
    std::optional<RightsRenderOutputBackstop> backstop;
    std::optional<DetectionRegionOverlayGuard> regionGuide;
    std::optional<MatteOutputGuard> matte;
    std::optional<std::shared_lock<std::shared_mutex>> activity;
    std::optional<ScopedDenseFlowExecution> denseFlow;
    std::optional<FlowRenderDiagnostics> flowDiagnostics;
    std::optional<SupersededPresentation> superseded;

    if (!AcquireImagesAndCopy()) return;
    // The backstop copies between the attempt's source and output views, so it is armed only after
    // acquisition has succeeded.
    backstop.emplace(*this);
    rights::PublishRenderApprovalDecision(true);
    if (!EarlyValidation()) return;
    // An attempt refused by early validation gets neither guide nor matte. Both are armed before
    // the bypasses, so a frame that needs no edit still shows them when they are on.
    regionGuide.emplace(*this);
    matte.emplace(*this);
    if (!IdentityBypasses()) return;
    KeyframeCandidatesAndWindow();
    if (!MaskPreviewReplay()) return;

    if (!WaitForCadence()) return;
    // Taken after the cadence wait, so that a thread wanting the mutex exclusively is not held up
    // by an attempt that is merely waiting. It is then kept through the backend stage and the
    // superseded check.
    activity.emplace(runtime::RuntimeActivityMutex());
    if (!AfterCadence()) return;
    if (!FaceRegionAndIdentity()) return;

    ValidateBlend();
    // Requests other than Cpu and Cuda leave the choice of the flow backend open.
    const DenseFlowBackend flowBackend =
        backendRequest == inference::InferenceBackendRequest::Cpu    ? DenseFlowBackend::Cpu
        : backendRequest == inference::InferenceBackendRequest::Cuda ? DenseFlowBackend::Cuda
                                                                     : DenseFlowBackend::Auto;
    denseFlow.emplace(DenseFlowOptions{flowBackend, gpuDevice});
    // Points into the optional above, so it is valid until the exit of Run destroys the scope.
    flowScope = &*denseFlow;
    flowDiagnostics.emplace(*denseFlow);
    ValidateRemainingSettings();

    draftAtEditTime = DraftRenderAtEditTime();
    // Filled last and therefore run first, while the activity lock is still held and the matte,
    // guide and backstop can still work on what it presents.
    superseded.emplace([this] {
        // A differing paste count means the output holds more than the source. With a baseline of
        // 12 and one face pasted the count is 13, and the output is left alone. The count belongs
        // to the thread, so pastes by other renders do not disturb the comparison.
        if (args.sequential || presentedLastVisible || FacePastesOnThisThread() != facePasteBaseline ||
            exchange.Cancelled()) {
            return;
        }
        // If the analysis cache has moved to another epoch, nothing is shown again, even when the
        // attempt is obsolete.
        if (renderer.analysisCache->Epoch() != runtimeCacheGeneration) return;
        // Three signs of being superseded, tried in turn; a later one is consulted only while the
        // earlier ones have found nothing.
        bool obsolete = !renderer.editTracker.IsCurrentGeneration(admittedGeneration);
        if (!obsolete) obsolete = !SampledTemporalControlsUnchanged();
        if (!obsolete && renderer.temporalCache->CurrentGeneration() != temporalCacheGeneration) obsolete = true;
        if (!obsolete) return;
        const bool presented = PresentLastVisible();
        Log("render cancelled_exit stage=" + (stopStage.empty() ? std::string("other") : stopStage) +
            " presented_last_visible=" + Bool(presented));
        // Set only when something was really shown. Obsolete makes RestartsAfter ask for another
        // attempt; otherwise the earlier disposition stands.
        if (presented) SetDisposition(RenderTerminalDisposition::Obsolete);
    });
    static_cast<void>(BackendStage());  // every outcome of the loop ends the attempt here
}

}  // namespace velmora::native
