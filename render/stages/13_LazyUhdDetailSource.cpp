// The UHD detail source of the render frame, prepared lazily after the neutral decode when UHD
// source preservation is active and no source prepared for this request exists yet, and the
// request that tells whether a published source still fits the attempt.

#include "detail/UhdDetailSource.h"
#include "detail/UhdTemporalDiagnostics.h"
#include "diagnostics/DiagnosticLog.h"
#include "motion/DenseFlowExecution.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

using UhdReadiness = ProductionRenderer::Cache::Value::UhdDetailReadiness;

// Compares every setting that shapes a prepared source but not the source itself. A new field that
// changes the preparation has to be added here, or a source made with another value would be
// reused.
bool SameRequest(const UhdReadiness& a, const UhdReadiness& b) noexcept {
    return a.denoiseSetting == b.denoiseSetting && a.denoiseRadius == b.denoiseRadius &&
           a.windowFingerprint == b.windowFingerprint && a.detailConsistencyActive == b.detailConsistencyActive &&
           a.flowDenoise == b.flowDenoise && a.plateGrain == b.plateGrain;
}

// Wraps the matrix without copying, so it must outlive the view. The stride is counted in floats,
// not bytes: an unpadded three-channel row of 1920 pixels gives 5760.
FloatRgbFrame FrameOf(const cv::Mat& frame) {
    return FloatRgbFrame{frame.ptr<float>(), frame.cols, frame.rows, static_cast<int64_t>(frame.step1())};
}

}  // namespace

// Describes the detail source this attempt needs, leaving the source empty. With radius 0 the
// denoise setting is written as 0 and flow is off, so the setting alone cannot make a source look
// outdated.
ProductionRenderer::Cache::Value::UhdDetailReadiness ProductionRenderer::Attempt::UhdDetailRequest() const {
    UhdReadiness request;
    const int32_t radius = uhdTemporalRadius;
    request.denoiseSetting = radius > 0 ? uhdDetailTemporalDenoise : 0;
    request.denoiseRadius = radius;
    request.windowFingerprint = neighbours.denoiseWindowFingerprint;
    request.detailConsistencyActive = detailConsistencyActive;
    const int32_t mode = static_cast<int32_t>(denoiseMode);
    // On the CPU backend only modes 2 and 3 pass, since clearing the lowest bit maps both to 2;
    // any other backend accepts every non-zero mode.
    request.flowDenoise =
        radius > 0 && mode != 0 && (CurrentDenseFlowOptions().backend != DenseFlowBackend::Cpu || (mode & ~1) == 2);
    request.plateGrain = plateGrainMix > 0.0;
    return request;
}

bool ProductionRenderer::Attempt::UhdDetailReadinessMatches() const {
    return uhdReadiness && uhdReadiness->source.valid() && SameRequest(*uhdReadiness, UhdDetailRequest());
}

// Cancellation is the only result that leaves the attempt. A failed source conversion throws,
// while a failed preparation is logged and rendering goes on without a new source.
ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::PrepareLazyUhdDetailSource() {
    if (!uhdActive || !neutral || UhdDetailReadinessMatches()) return Flow::Continue;
    const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
    if (converted.code == StatusCode::Cancelled) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    if (!converted.ok()) throw RenderStatusError(converted);

    std::vector<UhdDetailTemporalFrame> frames;
    // The frames are views into the ledger's matrices, which must stay in place until the
    // preparation returns.
    for (const DetailFrameLedger::Frame* held : neighbours.ledger.FramesFor(UhdTemporalDenoise)) {
        if (held == nullptr || held->frame.empty()) continue;
        frames.push_back(UhdDetailTemporalFrame{held->offset, FrameOf(held->frame)});
    }
    // The request is captured before the work and the source is written into it, so a published
    // source carries the settings it was made for.
    UhdReadiness made = UhdDetailRequest();
    UhdDetailTemporalDiagnostics diagnostics;
    UhdDetailExecutionOptions options;
    options.cancel = [this] { return AttemptCancelled(); };
    options.serial = false;
    options.refineDetail = detailConsistencyActive;
    options.deferComposition = false;
    options.alignment = &neutral->registration;
    options.sourceAnchored = 1;
    options.refineNativeFlow = made.flowDenoise;
    options.estimatePlateNoise = made.plateGrain;
    const UhdDetailTemporalDenoiseMode mode = uhdTemporalRadius > 0 ? denoiseMode : UhdDetailTemporalDenoiseMode::Off;
    const Status prepared =
        PrepareTemporalUhdDetailSource(FrameOf(convertedSource), value->crop, value->landmarks, neutral->decode.rgb,
                                       mode, frames, made.source, &diagnostics, options);
    // Recorded before the status is examined, so cancelled and failed preparations count in the
    // stage time too.
    telemetry.AddStageMilliseconds(RenderHotPathStage::UhdPreparation, diagnostics.total_ms);
    Log(FormatUhdDetailTemporalTimings(diagnostics));
    if (prepared.code == StatusCode::Cancelled) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    if (!prepared.ok() || !made.source.valid()) {
        Log("render lazy uhd_detail preparation fallback reason=" + (prepared.ok() ? std::string() : prepared.message));
        return Flow::Continue;
    }
    Log("render lazy uhd_detail prepared after shared analysis cache hit elapsed_ms=" + Fixed6(diagnostics.total_ms));
    if (diagnostics.retryable_failure) {
        // A transient failure made this source worse than a full one: use it here, never share it.
        completedCacheFlag = false;
        uhdReadiness = std::make_shared<const UhdReadiness>(std::move(made));
        return Flow::Continue;
    }
    // The predicate replaces a present entry only if it has no valid source or was made for
    // another request, so a matching source that is already published is kept.
    uhdReadiness = value->readiness.PublishSecondIf(
        std::move(made), [](const UhdReadiness& present, const UhdReadiness& candidate) {
            return !present.source.valid() || !SameRequest(present, candidate);
        });
    // The cached value now carries a detail source as well, so the cache has to measure its size
    // again.
    renderer.analysisCache->RefreshSize(cacheKey, value, "uhd-detail");
    return Flow::Continue;
}

}  // namespace velmora::native
