// The attempt's way into the shared per-frame localization: take a stored analysis, reserve the key
// and compute it, or wait for the render that is computing it.

#include <chrono>

#include "diagnostics/DiagnosticLog.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

void ProductionRenderer::Attempt::TemporalStatusRectangle(double (&rect)[4]) const {
    // The source's region of definition, or the source bounds without one, in the canonical
    // coordinates the viewer overlay draws in.
    const PixelBounds& definition = sourceImage->regionOfDefinition;
    const PixelBounds& r = definition.x2 > definition.x1 ? definition : sourceBounds;
    const double p = sourceImage->pixelAspectRatio;
    rect[0] = r.x1 * p / args.renderScaleX;
    rect[1] = r.y1 / args.renderScaleY;
    rect[2] = r.x2 * p / args.renderScaleX;
    rect[3] = r.y2 / args.renderScaleY;
}

Status ProductionRenderer::Attempt::AcquireTemporalAnalysis(const TemporalKey& key, double time,
                                                            std::shared_ptr<const TemporalValue>& out, bool& reserved) {
    reserved = false;
    TemporalCache& cache = *renderer.temporalCache;
    // The wait stops when the render is cancelled or the analysis it would feed is invalidated.
    const auto obsolete = [this] {
        if (exchange.Cancelled()) return true;
        return renderer.analysisCache->Epoch() != runtimeCacheGeneration;
    };
    for (;;) {
        const TelemetryTimePoint lookupStart = std::chrono::steady_clock::now();
        const ReservationOutcome outcome = cache.TryLookupOrReserve(key.generation, key, out);
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalLookup, lookupStart,
                                          std::chrono::steady_clock::now());
        switch (outcome) {
            case ReservationOutcome::Stale:
                return Status::Error(StatusCode::Cancelled, "Temporal analysis generation is stale.");
            case ReservationOutcome::Reserved:
                if (hostConversion) ++hostConversion->temporalCacheMisses;
                Log("temporal analysis cache miss time=" + Fixed6(time));
                reserved = true;
                return Status::Success();
            case ReservationOutcome::Hit:
                if (hostConversion) ++hostConversion->temporalCacheHits;
                Log("temporal analysis cache hit time=" + Fixed6(time));
                return Status::Success();
            case ReservationOutcome::InFlight: break;
        }
        if (hostConversion) ++hostConversion->temporalCacheWaits;
        const TelemetryTimePoint waitStart = std::chrono::steady_clock::now();
        const PublicationWaitOutcome waited = cache.WaitForPublication(key.generation, key, obsolete, out);
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalLookup, waitStart,
                                          std::chrono::steady_clock::now());
        switch (waited) {
            case PublicationWaitOutcome::Released: continue;  // the holder gave up: try to become the holder
            case PublicationWaitOutcome::Cancelled:
            case PublicationWaitOutcome::Stale:
                return Status::Error(StatusCode::Cancelled, "Temporal analysis wait was cancelled.");
            case PublicationWaitOutcome::Published:
                if (obsolete()) {
                    out.reset();
                    return Status::Error(StatusCode::Cancelled, "Temporal analysis wait became obsolete.");
                }
                if (hostConversion) ++hostConversion->temporalCacheHits;
                Log("temporal analysis cache hit-after-wait time=" + Fixed6(time));
                return Status::Success();
        }
    }
}

}  // namespace velmora::native
