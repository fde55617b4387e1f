// The runtime-load callbacks of the render attempt and the provisional cold-loading frame.

#include "render/stages/08_RuntimeLoadCallbacksInternal.h"

#include "diagnostics/DiagnosticLog.h"
#include "image/HostPixels.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/RuntimeLoadFailure.h"

namespace velmora::native {

namespace {

// Reports the loading of a runtime to the host and the diagnostic log. For a foreground load,
// ColdRuntimeProgress opens a message and a progress bar in its constructor and ends the bar in
// Finish, while ForegroundLoadProgress feeds it rising fractions and passes cancellation back as
// false. A background load ends in BackgroundLoadCompletion, which first records a failure on the
// runtime state and then clears the pending flag of the loading UI, each only if that object still
// exists. ApplyColdRuntimeLoadingFrame draws the banner for the provisional frame.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void PostLoadingProgress(RenderExchange& exchange, double fraction) {
    RenderNotice notice;
    notice.kind = kRenderNoticeProgressUpdate;
    notice.channel = "velmora.loading";
    notice.value = fraction;
    exchange.Notice(std::move(notice));
}

}  // namespace

// ---- Foreground indicator ---------------------------------------------------------------------------

ColdRuntimeProgress::ColdRuntimeProgress(RenderExchange& exchange, std::string backend)
    : exchange_(exchange), backend_(std::move(backend)), start_(std::chrono::steady_clock::now()) {
    const std::string message =
        "Velmora is loading " + backend_ + " models. The first render can take several seconds.";
    Post(kRenderNoticeMessage, message, 0.0);
    Post(kRenderNoticeProgressStart, message, 0.0);
    WriteDiagnosticLogLine("runtime loading start backend=" + backend_);
}

ColdRuntimeProgress::~ColdRuntimeProgress() {
    // An exception leaving a destructor would terminate the process. After an explicit Finish this
    // call does nothing, so a load counts as failed here only if nobody reported its end.
    try {
        Finish(false);
    } catch (...) {
        // the host's progress bar ends with the exchange anyway
    }
}

bool ColdRuntimeProgress::Update(double fraction) {
    Post(kRenderNoticeProgressUpdate, std::string(), fraction);
    return !exchange_.Cancelled();
}

void ColdRuntimeProgress::Finish(bool succeeded) {
    if (finished_) return;
    // Set before anything is posted, so a Finish that throws halfway is not run again by the
    // destructor.
    finished_ = true;
    if (succeeded) Post(kRenderNoticeProgressUpdate, std::string(), 1.0);
    Post(kRenderNoticeProgressEnd, std::string(), 0.0);
    WriteDiagnosticLogLine(std::string("runtime loading ") + (succeeded ? "complete" : "failed") +
                           " backend=" + backend_ + " elapsed_ms=" + Fixed6(MillisecondsSince(start_)));
    RenderNotice clear;
    clear.kind = kRenderNoticeClearMessage;
    clear.channel = "velmora.render";
    exchange_.Notice(std::move(clear));
}

void ColdRuntimeProgress::Post(int32_t kind, const std::string& text, double value) {
    RenderNotice notice;
    notice.kind = kind;
    notice.channel = "velmora.loading";
    notice.text = text;
    notice.value = value;
    exchange_.Notice(std::move(notice));
}

bool ForegroundLoadProgress::operator()(double fraction) const {
    if (exchange_.Cancelled()) return false;
    // Without an indicator the load goes on and nothing is posted.
    if (!progress_) return true;
    // The negated comparison drops NaN as well as repeated or falling values. Starting from -1,
    // the fractions 0.0, 0.4, 0.3, 0.7 post 0.0, 0.4 and 0.7.
    if (!(fraction > lastPosted_)) return true;
    lastPosted_ = fraction;
    RenderExchange& target = progress_->Exchange();
    PostLoadingProgress(target, fraction);
    return !target.Cancelled();
}

// ---- Background completion --------------------------------------------------------------------------

void BackgroundLoadCompletion::operator()(const inference::RuntimeLoadResult& result) const {
    const Status& status = result.status;
    // Codes below 2 leave no failure record. The test rests on the numeric order of StatusCode, so
    // renumbering it changes what is recorded.
    if (static_cast<int32_t>(status.code) >= 2) {
        if (const std::shared_ptr<runtime::NativeState> state = state_.lock()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const int64_t queued =
                std::chrono::duration_cast<std::chrono::nanoseconds>(queuedAt_.time_since_epoch()).count();
            const runtime::RuntimeLoadFailureRecord& record = state->loadFailure;
            // A failure stamped at or after the queue time is kept. For a load queued at 500, a
            // record from 700 stays and one from 400 is replaced, unless the runtime has loaded
            // meanwhile.
            const bool newerFailure = record.recorded && record.failedAt >= queued;
            if (!state->loaded && !newerFailure) {
                runtime::RecordRuntimeLoadFailure(state->loadFailure, state->identity, state->configuration, status,
                                                  runtime::SteadyNowNanoseconds());
            }
        }
    }
    const std::shared_ptr<ProductionRenderer::RuntimeLoadingUiState> ui = ui_.lock();
    if (!ui) return;
    {
        // The runtime's mutex is already released here, so the two locks never nest. A load that
        // no longer owns the state leaves without a completion line.
        std::lock_guard<std::mutex> lock(ui->mutex);
        if (ui->closed || ui->loadGeneration != ticket_ || ui->key != key_) return;  // a newer load owns it
        ui->pending = false;
    }
    WriteDiagnosticLogLine(std::string("runtime background loading ") + (status.ok() ? "complete" : "failed") +
                           " key=" + key_ + " elapsed_ms=" + Fixed6(MillisecondsSince(queuedAt_)));
}

// ---- Provisional frame ------------------------------------------------------------------------------

bool ApplyColdRuntimeLoadingFrame(RenderImage& output, const ProductionRenderArguments& arguments,
                                  const PixelBounds& region, int32_t components) noexcept {
    try {
        const RenderRect& w = arguments.renderWindow;
        const PixelBounds window{w.x1, w.y1, w.x2, w.y2};
        if (window != region || window != output.regionOfDefinition) {
            WriteDiagnosticLogLine("runtime loading provisional frame skipped reason=partial-render-window");
            return false;
        }
        // Too few components or an empty window is refused without a log line, unlike the other
        // two refusals.
        if (components < 3 || window.x2 <= window.x1 || window.y2 <= window.y1) return false;
        const PixelBufferView view{output.pixels, output.rowBytes, output.bounds, components};
        if (!CompositeColdRuntimeLoadingNotification(view, window, output.regionOfDefinition, region)) {
            WriteDiagnosticLogLine("runtime loading provisional frame banner skipped reason=invalid-or-clipped-buffer");
            return false;
        }
        return true;
    } catch (...) {
        // The function is noexcept, so a throw from logging inside this handler would end the
        // process without a try of its own.
        try {
            WriteDiagnosticLogLine("runtime loading provisional frame banner failed");
        } catch (...) {
            // without memory for the line the banner is only skipped
        }
        return false;
    }
}

}  // namespace velmora::native
