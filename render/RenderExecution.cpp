// One host render on the renderer: the exchange's arguments, the square-pixel copies of a non-square
// clip, the attempts again after a purge or an admission change, and the status every failure
// becomes before the exchange finishes.
#include "render/ProductionRenderer.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>

#include "diagnostics/DiagnosticLog.h"
#include "render/RenderAttemptInternal.h"
#include "render/SquarePixelsInternal.h"
#include "rights/RightsCertification.h"
#include "runtime/ResidentArenaTrim.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native {

namespace {

// Closes the render's activity on every exit of Render.
class RenderActivity {
public:
    // The count behind inFlight must already be raised when this is constructed; the constructor
    // stores the reference and adds nothing.
    RenderActivity(std::atomic<int32_t>& inFlight, ProductionRenderer& renderer)
        : inFlight_(inFlight), renderer_(renderer) {}
    ~RenderActivity() {
        // fetch_sub returns the count before the subtraction, so taking one more off gives the
        // renders still running: with two in flight it returns 2 and the references are sized for
        // 1.
        renderer_.ResizeFrameLocalReferences(inFlight_.fetch_sub(1) - 1);
        renderer_.NoteRenderActivity();
    }
    RenderActivity(const RenderActivity&) = delete;
    RenderActivity& operator=(const RenderActivity&) = delete;

private:
    std::atomic<int32_t>& inFlight_;
    ProductionRenderer& renderer_;
};

// A snapshot of the counters that reveal a purge or admission change. A cache that does not exist
// leaves its field at 0, so it compares as unchanged between two snapshots.
struct RenderGenerations {
    uint64_t admission = 0;
    uint64_t analysis = 0;
    uint64_t temporal = 0;
};

const char* ChangedOrSame(bool changed) { return changed ? "changed" : "same"; }

}  // namespace

// Repeats RenderAttempt until one ends without asking for a restart, the render is overtaken or
// stopped, or the attempt limit is reached. Failures leave as exceptions, which Execute turns into
// a status, so this must not call Finish itself.
void ProductionRenderer::Render(RenderExchange& exchange, const ProductionRenderArguments& arguments) {
    // fetch_add returns the count before the addition, so the added 1 includes this render: the
    // first one sizes the references for 1.
    ResizeFrameLocalReferences(rendersInFlight.fetch_add(1) + 1);
    NoteRenderActivity();
    runtime::NoteRuntimeRenderArrival();
    RenderActivity activity(rendersInFlight, *this);

    // An empty identity leaves the remembered one alone, so the next named clip is still compared
    // with the last named one.
    if (!arguments.hostClipIdentity.empty()) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(hostClipMutex);
            // The first identity ever seen is not a change. Going from nothing to A only records
            // A, A to A does nothing, and A to B drops the per-clip analysis.
            changed = !hostClipIdentity.empty() && hostClipIdentity != arguments.hostClipIdentity;
            hostClipIdentity = arguments.hostClipIdentity;
        }
        // hostClipMutex is released before stateMutex is taken, so the two are not nested here and
        // impose no lock order.
        if (changed) {
            std::lock_guard<std::mutex> state(stateMutex);
            if (faceTracks) faceTracks->InvalidateSolutions();
            if (lastVisible) lastVisible->Clear();
            WriteDiagnosticLogLine("render host clip changed: per-clip analysis dropped");
        }
    }

    // Takes stateMutex because the cache pointers are read under it. The mutex is not recursive,
    // so a caller must not already hold it.
    const auto readGenerations = [this] {
        RenderGenerations g;
        std::lock_guard<std::mutex> state(stateMutex);
        g.admission = runtime::RuntimeAdmissionEpoch().load();
        if (analysisCache) g.analysis = analysisCache->Epoch();
        if (temporalCache) g.temporal = temporalCache->CurrentGeneration();
        return g;
    };

    // The limit counts all attempts, the first included: a sequential render gets two restarts, an
    // interactive one gets one.
    const int32_t limit = arguments.sequential ? 3 : 2;
    int32_t attempt = 1;
    bool cause = false;
    for (;;) {
        // The baseline has to be read before the attempt; read afterwards, a purge during the
        // attempt would look like no change.
        const RenderGenerations before = readGenerations();
        const bool openBefore = runtime::RuntimeNativeAdmissionOpen().load();
        const uint64_t generationBefore = editTracker.ChangeGeneration();

        bool restart = false;
        RenderAttempt(exchange, arguments, restart);
        if (!restart || exchange.Cancelled() || runtime::RuntimeShutdownRequested().load()) return;

        const uint64_t generationAfter = editTracker.ChangeGeneration();
        if (!arguments.sequential && generationAfter != generationBefore) return;  // a newer edit exists
        const RenderGenerations after = readGenerations();

        // Decides whether a purge or admission change, rather than an edit, caused the restart. A
        // moved admission epoch settles it at once. Otherwise an edit made while admission was
        // open counts as a purge only if admission is closed now. Only sequential renders reach
        // that edit branch, since interactive ones with a newer edit have already returned.
        bool purgeOrAdmission = true;
        if (after.admission == before.admission) {
            if (generationAfter == generationBefore && openBefore && after.analysis == before.analysis &&
                after.temporal == before.temporal) {
                // Nothing changed and admission is still open, so a further attempt would start
                // from the same state. If admission has closed meanwhile, the flag stays true and
                // the loop goes on to wait.
                if (runtime::RuntimeNativeAdmissionOpen().load()) return;
            } else if (generationAfter != generationBefore && openBefore) {
                purgeOrAdmission = !runtime::RuntimeNativeAdmissionOpen().load();
            }
        }
        // Sticky across attempts: a purge in the first and edits in the next two still end as a
        // purge, which makes a sequential render throw below instead of returning.
        cause = cause || purgeOrAdmission;

        if (attempt == limit) {
            WriteDiagnosticLogLine(std::string("render abandoned after repeated ") +
                                   (cause ? "purges or admission changes" : "edits") +
                                   " attempts=" + std::to_string(limit));
            if (cause && arguments.sequential) {
                SetPersistentMessageBestEffort(exchange,
                                               "Velmora could not finish this frame because its runtime was repeatedly "
                                               "purged or reloaded. Render it again.");
                throw std::runtime_error("Velmora runtime was repeatedly purged or reloaded.");
            }
            return;
        }

        // Polls for up to five seconds for admission to reopen. Running out of time is not an
        // error; the next attempt starts anyway and counts towards the limit.
        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!runtime::RuntimeNativeAdmissionOpen().load() && !runtime::RuntimeShutdownRequested().load() &&
               !exchange.Cancelled() && std::chrono::steady_clock::now() < waitUntil) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Read only for the log line, so changes during the wait show up too. The next pass takes
        // its own baseline.
        const RenderGenerations waited = readGenerations();
        ++attempt;
        WriteDiagnosticLogLine(
            "render restarting after a purge or admission change attempt=" + std::to_string(attempt) +
            " admission=" + ChangedOrSame(waited.admission != before.admission) +
            " prepared_cache=" + ChangedOrSame(waited.analysis != before.analysis) +
            " temporal_cache=" + ChangedOrSame(waited.temporal != before.temporal) + " generation=" +
            ChangedOrSame(generationAfter != generationBefore) + " open_before=" + (openBefore ? "1" : "0"));
    }
}

void ProductionRenderer::NoteFocusedTime(const ProductionRenderArguments& arguments) {
    std::optional<double> focused;
    if (arguments.hasFocusedTime) focused = arguments.focusedTime;
    // A NaN or infinite time becomes no focus for the analysis cache and the reference sources;
    // the three result stores below receive the value as it was given.
    const std::optional<double> finite = focused && std::isfinite(*focused) ? focused : std::nullopt;
    if (analysisCache) analysisCache->SetFocusedTime(finite);
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->focusedTime = finite;
    }
    if (decodedResults) decodedResults->SetFocusedFrame(focused);
    if (referenceResults) referenceResults->SetFocusedFrame(focused);
    if (frameLocalReferences) frameLocalReferences->SetFocusedFrame(focused);
}

// Being noexcept, this must turn every exception from the render into a status, because one that
// escaped would end the process. Each path then reaches the single Finish call below.
void ProductionRenderer::Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept {
    Status status;
    int32_t observed = -1;
    // Declared outside the try so the decision can still be read after a failure, but constructed
    // inside it so that a throwing constructor also becomes a status.
    std::optional<rights::ScopedRenderApprovalObservation> observation;
    try {
        observation.emplace();
        NoteFocusedTime(arguments);
        if (const std::optional<SquarePixelPlan> plan = PlanSquarePixels(arguments.pixelAspectRatio)) {
            // The attempt works on square-pixel copies; the session ends with this scope, returning
            // its host images before the exchange finishes.
            SquarePixelSession session(*plan, arguments.renderWindow);
            // The caller's arguments stay untouched. The copy points at the local session, so
            // nothing may keep that pointer after Render returns.
            ProductionRenderArguments square = arguments;
            square.renderWindow = session.square_window;
            square.pixelAspectRatio = 1.0;
            square.squarePixels = &session;
            // Shared by all renderers in the process. The exchange returns the previous ratio, so
            // a first 2.0 is logged, a repeated 2.0 is not, and a switch to another ratio is
            // logged again.
            static std::atomic<double> logged_ratio{1.0};
            const double previous = logged_ratio.exchange(plan->pixel_aspect_ratio);
            if (previous != plan->pixel_aspect_ratio) {
                WriteDiagnosticLogLine("render square pixels: pixel_aspect_ratio=" +
                                       std::to_string(plan->pixel_aspect_ratio));
            }
            Render(exchange, square);
        } else {
            Render(exchange, arguments);
        }
    } catch (const RenderStatusError& error) {
        status = Status::Error(error.code(), error.what());
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this handler must stand before the general
        // one or memory exhaustion would be reported as InferenceFailed.
        status = Status::Error(StatusCode::OutOfMemory, "Velmora ran out of memory.");
    } catch (const std::exception& error) {
        status = Status::Error(StatusCode::InferenceFailed, error.what());
    } catch (...) {
        status = Status::Error(StatusCode::InferenceFailed, "Velmora render failed.");
    }
    if (observation) {
        if (std::optional<bool> decision = observation->observed_approval()) observed = *decision ? 1 : 0;
    }
    // Stored before Finish, so a host thread that sees the exchange finished can already read the
    // observation. It stays -1 when no decision was observed.
    exchange.SetObservedApproval(observed);
    exchange.Finish(status);
    observation.reset();
}

}  // namespace velmora::native
