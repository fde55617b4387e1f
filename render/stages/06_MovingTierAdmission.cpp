// Which decoder a render uses: the full-quality one while the user is not moving a control,
// otherwise the tier the adaptive preview policy admits from the latency this machine measured.

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/PreviewTierDecision.h"
#include "install/Sha256.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "runtime/CudaCapacity.h"

namespace velmora::native {

namespace {

// Chooses the decoder descriptor for one render. A still render gets the runtime's preferred full
// decoder at once; a moving one also reads the preview and economy decoders, turns the usable ones
// into candidates with their recorded latencies, and lets the preview policy pick among them. The
// policy state, the visible profile table and the identities they belong to live on the renderer,
// so they are read and written under adaptivePreviewMutex. A changed identity resets that state
// before the policy runs. The decision is then mapped back to a descriptor, with full as the
// default.
bool Loaded(runtime::NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

// With shape set, dimensions, precision and preprocessing ABI follow the two identities, so a
// decoder of another shape gives another string. Graph 7 and runtime set 3 give ":7:3" without the
// shape.
std::string DescriptorFields(const inference::LivePortraitDecoderDescriptor& d, bool shape) {
    std::string text = ":" + std::to_string(d.graphIdentity) + ":" + std::to_string(d.runtimeSetIdentity);
    if (shape) {
        text += ":" + std::to_string(d.nativeDimension) + ":" + std::to_string(d.outputDimension) + ":" +
                std::to_string(d.precision) + ":" + std::to_string(d.preprocessingAbi);
    }
    return text;
}

}  // namespace

// Any choice other than 1 or 2, including 0 and negative values, counts as Preview, so an
// out-of-range setting still yields a valid tier.
inference::PreviewTier ManualPreviewTierOf(int32_t choice) noexcept {
    switch (choice) {
        case 1: return inference::PreviewTier::Full;
        case 2: return inference::PreviewTier::Economy;
        default: return inference::PreviewTier::Preview;
    }
}

// Joins what the stored figures depend on: provider, device, a hash of the performance
// configuration, and the three decoders. AdmitMovingPreviewTier starts afresh when this string
// differs from the one it stored.
std::string MovingRouteIdentity(const runtime::NativeState& state, const inference::LivePortraitDecoderDescriptor& full,
                                const inference::LivePortraitDecoderDescriptor& preview,
                                const inference::LivePortraitDecoderDescriptor& economy) {
    return state.selection.provider_name + ":" + std::to_string(state.selection.device) + ":" +
           inference::Sha256Hex(
               inference::ProviderPerformanceConfigurationIdentity(state.configuration, state.selection)) +
           DescriptorFields(full, false) + DescriptorFields(preview, true) + DescriptorFields(economy, true);
}

void ProductionRenderer::Attempt::AssessMovingTierCandidate(
    const inference::LivePortraitDecoderDescriptor& d, std::vector<inference::PreviewCandidateAssessment>& candidates) {
    // An unapproved descriptor drops out without a log line, so the policy may be handed an empty
    // list.
    if (!IsApprovedMovingDescriptor(d)) return;
    const inference::PreviewProfileIdentity identity = MakePreviewProfileIdentity(*runtimeState, d, operatingContext);
    Status status;
    inference::PreviewCandidateAssessment candidate;
    // Without a repository the passive statistics keep their defaults. A failed load is only
    // logged, and the tier is still offered as a candidate.
    if (inference::AdaptivePreviewRepository* repository = AdaptiveRepository()) {
        candidate.passive = repository->Statistics(identity, &status);
    }
    if (!status.ok()) Log("adaptive profile load fallback reason=" + status.message);
    candidate.tier = identity.tier;
    candidate.admitted = true;
    // The tier test comes first, so the headroom query is made for the full tier alone and lower
    // tiers get false.
    candidate.generous_full_headroom = candidate.tier == inference::PreviewTier::Full &&
                                       inference::HasGenerousCudaFullPreviewHeadroom(runtimeState->selection);
    candidates.push_back(candidate);
}

inference::LivePortraitDecoderDescriptor ProductionRenderer::Attempt::AdmitMovingPreviewTier(uint64_t generation,
                                                                                             bool moving) {
    inference::LivePortraitDecoderDescriptor full;
    inference::LivePortraitDecoderDescriptor preview;
    inference::LivePortraitDecoderDescriptor economy;
    // Shared by both branches below, which differ only in the lease. For a still render preview
    // and economy stay default-constructed, which is harmless because the method returns before
    // using them.
    const auto read = [&] {
        full = runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Full);
        if (!moving) return;
        preview = runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Preview);
        economy = runtimeState->runtime.PreferredDecoder(inference::LivePortraitDecodeTier::Economy);
    };
    // A loaded runtime is read directly; otherwise the attempt's runtime lease is held around the
    // reads and ends with the branch, before any policy work.
    if (Loaded(*runtimeState)) {
        read();
    } else {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        read();
    }
    if (!moving) return full;

    inference::AdaptivePreviewRepository* repository = AdaptiveRepository();
    std::vector<inference::PreviewCandidateAssessment> candidates;
    AssessMovingTierCandidate(full, candidates);
    // A preview with the graph and kind of the full decoder adds no choice when full already
    // outputs 256. If both have graph 7 and full outputs 512, the preview is still assessed on its
    // own.
    const bool previewIsFullAgain =
        preview.graphIdentity == full.graphIdentity && full.outputDimension == 256 && preview.kind == full.kind;
    if (IsPreviewShape(preview) && !previewIsFullAgain) AssessMovingTierCandidate(preview, candidates);
    if (IsEconomyShape(economy) && economy.graphIdentity != preview.graphIdentity) {
        AssessMovingTierCandidate(economy, candidates);
    }

    routeIdentity = MovingRouteIdentity(*runtimeState, full, preview, economy);
    // The tier state also depends on the policy and the manual tier, so changing either restarts
    // it, while the visible profiles depend on the route alone and survive. Policy 1 with manual
    // tier 2 gives "1:2:" and then the route.
    const std::string tierStateIdentity =
        std::to_string(previewPolicy) + ":" + std::to_string(manualPreviewTier) + ":" + routeIdentity;

    const inference::AdaptivePreviewThresholds thresholds;
    const inference::PreviewProfileIdentity fullIdentity =
        MakePreviewProfileIdentity(*runtimeState, full, operatingContext);
    inference::PreviewPolicyDecision decision;
    inference::RuntimePressureSignal pressure = inference::RuntimePressureSignal::None;
    {
        // Held from the identity checks until next_state is stored, so another attempt cannot
        // replace the state between the evaluation and the write-back.
        std::lock_guard<std::mutex> lock(renderer.adaptivePreviewMutex);
        if (renderer.tierProfileIdentity != tierStateIdentity) {
            renderer.tierProfileIdentity = tierStateIdentity;
            renderer.movingTierState = inference::AdaptivePreviewPolicyState{};
        }
        if (renderer.visibleProfileIdentity != routeIdentity) {
            renderer.visibleProfileIdentity = routeIdentity;
            renderer.visibleProfiles = inference::VisiblePreviewProfileTable{};
        }
        // When no profile matches this workload, the candidates keep their default visible
        // statistics and are judged without them.
        if (const inference::VisiblePreviewProfile* profile =
                inference::FindVisiblePreviewProfile(renderer.visibleProfiles, visibleWorkload)) {
            for (inference::PreviewCandidateAssessment& candidate : candidates) {
                candidate.visible = inference::ComputeVisiblePreviewStatistics(*profile, candidate.tier,
                                                                               candidate.passive.p90_ms, thresholds);
            }
        }
        // Without a repository the pressure stays None, which is why the branch below can use the
        // pointer without a null check.
        if (repository != nullptr) pressure = repository->PressureSince(renderer.pressureEpochSeen);
        if (pressure == inference::RuntimePressureSignal::MemoryPressure) {
            // Memory pressure is recorded against the full decoder's profile, whichever tier is
            // picked afterwards. The sample reports the pressure and no measured decode, hence the
            // zero latency.
            inference::PassivePreviewSample sample;
            sample.neural_latency_ms = 0.0;
            sample.headroom = -1.0;
            sample.completed = true;
            sample.pressure = inference::RuntimePressureSignal::MemoryPressure;
            Status status;
            static_cast<void>(repository->Record(fullIdentity, sample, &status));  // the class is the status here
            if (!status.ok()) Log("adaptive pressure profile persistence failed reason=" + status.message);
        }
        // Must be read before next_state replaces the state. With a floor of 3 here, a decision
        // carrying 3 writes nothing and one carrying 4 is persisted.
        const uint64_t floorBefore = renderer.movingTierState.promotion_floor;
        decision = inference::EvaluatePreviewPolicyAtGenerationBoundary(previewRequest, candidates, generation, true,
                                                                        pressure, renderer.movingTierState, thresholds);
        renderer.movingTierState = decision.next_state;
        // The decision raises the floor it carries; only a raised floor is worth persisting.
        if (repository != nullptr && decision.next_state.promotion_floor != 0 &&
            decision.next_state.promotion_floor > floorBefore) {
            const Status raised = repository->RaisePromotionFloor(fullIdentity, decision.next_state.promotion_floor);
            if (!raised.ok()) Log("adaptive promotion floor persistence failed reason=" + raised.message);
        }
    }

    // A refused tier ends the render only when no admitted tier can take its place; otherwise the
    // message is kept, logged and shown as a warning. The throw comes after the locked block, so
    // the new policy state is already stored.
    const bool unavailable = decision.moving_tier.recorded;
    if (unavailable) {
        std::string message = std::string("Requested moving preview tier '") +
                              inference::ToString(decision.moving_tier.tier) + "' is unavailable for provider '" +
                              runtimeState->selection.provider_name +
                              "' reason=" + inference::ToString(decision.moving_tier.reason);
        if (!inference::HasAdmittedMovingTierFallUp(decision)) {
            throw std::runtime_error(message + "; no admitted fallback tier is available.");
        }
        message += std::string("; using the admitted '") + inference::ToString(decision.selected_tier) +
                   "' tier on the already resolved provider.";
        previewFallbackMessage = message;
        Log("adaptive preview tier fallback reason=" + message);
        SetPersistentBackendWarningBestEffort(exchange, "Velmora preview fallback: " + message);
    }

    // Full is also the answer when the policy has no tier or picks one whose descriptor lacks the
    // expected shape.
    inference::LivePortraitDecoderDescriptor result = full;
    if (decision.has_tier) {
        if (decision.selected_tier == inference::PreviewTier::Preview && IsPreviewShape(preview)) result = preview;
        if (decision.selected_tier == inference::PreviewTier::Economy && IsEconomyShape(economy)) result = economy;
    }

    // The log describes the descriptor really returned, which can differ from
    // decision.selected_tier after the shape checks above.
    const inference::PreviewProfileIdentity identity =
        MakePreviewProfileIdentity(*runtimeState, result, operatingContext);
    const inference::PreviewSampleStatistics statistics =
        repository != nullptr ? repository->Statistics(identity) : inference::PreviewSampleStatistics{};
    Log(inference::FormatAdaptivePreviewDiagnostic(
        identity, statistics, PreviewTierOf(result), inference::ToString(decision.reason),
        unavailable || decision.requested, unavailable ? decision.moving_tier.tier : decision.requested_tier,
        !unavailable && decision.requested_available, decision.fell_back,
        ProviderFellBack(fallbackReason, *runtimeState), pressure));
    return result;
}

}  // namespace velmora::native
