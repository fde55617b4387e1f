// Taking a per-frame localization out of the renderer's temporal cache, or reserving it for this
// attempt to compute, waiting when another attempt is computing the same frame.

#include "render/RenderAttempt.h"
#include "render/stages/AttemptState.h"

namespace velmora::native {

// Success means one of two things. With reserved false, value holds the cached localization; with
// reserved true, the caller has taken on computing and publishing it, and other attempts may be
// waiting for that. A Cancelled error leaves nothing reserved.
Status ProductionRenderer::Attempt::AcquireTemporalAnalysis(const TemporalKey& key, double time,
                                                            TemporalValuePointer& value, bool& reserved) {
    reserved = false;
    TemporalCache& cache = *renderer.temporalCache;
    // Handed to the wait so that it can end early when the host cancels or the analysis cache
    // moves to another epoch than the one this attempt runs under.
    const auto obsolete = [this] {
        if (exchange.Cancelled()) return true;
        return renderer.analysisCache->Epoch() != runtimeCacheGeneration;
    };
    // Loops because a wait can end without a result. When the other attempt releases its
    // reservation unpublished, the next pass looks again and may reserve the frame for this
    // attempt.
    for (;;) {
        const TelemetryTimePoint t0 = std::chrono::steady_clock::now();
        const ReservationOutcome outcome = cache.TryLookupOrReserve(key.generation, key, value);
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalLookup, t0, std::chrono::steady_clock::now());
        switch (outcome) {
            case ReservationOutcome::Stale:
                return Status::Error(StatusCode::Cancelled, "Temporal analysis generation is stale.");
            case ReservationOutcome::Reserved:
                ++hostConversion->temporalCacheMisses;
                Log("temporal analysis cache miss time=" + Fixed6(time));
                reserved = true;
                return Status::Success();
            case ReservationOutcome::Hit:
                ++hostConversion->temporalCacheHits;
                Log("temporal analysis cache hit time=" + Fixed6(time));
                return Status::Success();
            case ReservationOutcome::InFlight:
                break;
        }
        ++hostConversion->temporalCacheWaits;
        const TelemetryTimePoint t1 = std::chrono::steady_clock::now();
        const PublicationWaitOutcome waited = cache.WaitForPublication(key.generation, key, obsolete, value);
        telemetry.AccumulateStageInterval(RenderHotPathStage::TemporalLookup, t1, std::chrono::steady_clock::now());
        if (waited == PublicationWaitOutcome::Released) continue;
        if (waited != PublicationWaitOutcome::Published) {
            value.reset();
            return Status::Error(StatusCode::Cancelled, "Temporal analysis wait was cancelled.");
        }
        // A value can arrive just as the attempt becomes obsolete, so the condition is tested once
        // more and the value dropped rather than used.
        if (obsolete()) {
            value.reset();
            return Status::Error(StatusCode::Cancelled, "Temporal analysis wait became obsolete.");
        }
        ++hostConversion->temporalCacheHits;
        Log("temporal analysis cache hit-after-wait time=" + Fixed6(time));
        return Status::Success();
    }
}

}  // namespace velmora::native
