/*
 * Picks the decode tier for the moving preview once per generation from the candidates on offer,
 * the request mode, the latency evidence and any memory pressure.
 * EvaluatePreviewPolicyAtGenerationBoundary builds a short-lived Decider whose Run merges
 * pressure, checks the boundary, files admitted candidates by tier and hands over to one mode
 * method. The modes read the old state through state_ and write into d_, whose next_state begins
 * as a copy of it. Nothing is kept between calls, so the caller must pass next_state back in with
 * the next call, even after an early return, because pressure is carried there.
 */
#include "inference/PreviewTierDecision.h"

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::inference {

namespace {

using Offers = std::array<const PreviewCandidateAssessment*, 3>;

// The result indexes the three-slot Offers array, so a tier that comes from outside has to pass
// IsValidPreviewTier first.
int TierIndex(PreviewTier tier) noexcept { return static_cast<int>(tier); }

// The unsigned cast turns a negative value into a very large one, so a single comparison maps
// everything outside 0 to 2 to None.
RuntimePressureSignal Sanitized(RuntimePressureSignal signal) noexcept {
    return static_cast<uint32_t>(signal) > 2 ? RuntimePressureSignal::None : signal;
}

// Decides whether full has earned its place on measured evidence. The accepted sample count must
// reach the larger of the profile's own not-before count and the policy's floor: with 40 and 64, a
// profile holding 50 accepted samples still fails. An unprofiled candidate fails whatever its
// timings.
bool MeetsFullPromotionTarget(const PreviewCandidateAssessment& candidate, uint64_t floor,
                              const AdaptivePreviewThresholds& thresholds) {
    const PreviewSampleStatistics& passive = candidate.passive;
    return passive.confidence != ProfileConfidence::Unprofiled && passive.p50_ms <= thresholds.full_p50_limit_ms &&
           passive.p90_ms <= thresholds.full_p90_limit_ms && passive.p95_ms <= thresholds.full_p95_limit_ms &&
           passive.recent_stalls < thresholds.stall_cluster_count && !candidate.visible.projected_full_too_slow &&
           passive.accepted_sample_count >= std::max(passive.promotion_not_before_accepted_sample_count, floor);
}

// Lives for one evaluation. It holds references to the request, state and thresholds and pointers
// into the candidate span, so it must not outlive the call's arguments.
class Decider {
public:
    Decider(const PreviewPolicyRequest& request, std::span<const PreviewCandidateAssessment> candidates,
            uint64_t generation, bool at_boundary, RuntimePressureSignal signal,
            const AdaptivePreviewPolicyState& state, const AdaptivePreviewThresholds& thresholds)
        : request_(request),
          candidates_(candidates),
          generation_(generation),
          at_boundary_(at_boundary),
          signal_(signal),
          state_(state),
          thresholds_(thresholds) {}

    PreviewPolicyDecision Run() {
        // Start from the stored state, so that an early return reports the tier already in use and
        // leaves the state as it was, apart from the pressure.
        d_.next_state = state_;
        d_.has_tier = state_.initialized;
        d_.selected_tier = state_.current_tier;
        d_.moving_tier = state_.moving_tier;

        const RuntimePressureSignal incoming = Sanitized(signal_);
        const RuntimePressureSignal stored = Sanitized(state_.pressure);
        // The numerically larger signal wins, so a weaker report cannot overwrite a stronger one
        // still waiting. The result is stored before the boundary check, which lets pressure
        // reported between boundaries survive until a boundary acts on it.
        pressure_ = static_cast<int32_t>(incoming) > static_cast<int32_t>(stored) ? incoming : stored;
        d_.next_state.pressure = pressure_;

        if (!at_boundary_) {
            d_.reason = PreviewPolicyReason::NoGenerationBoundary;
            return d_;
        }
        // Once a tier has been chosen, generations must strictly increase: after 7, a second call
        // with 7 or an older 6 changes nothing but the pressure. Before the first choice, the same
        // generation may be evaluated again.
        if (state_.initialized && generation_ <= state_.evaluated_generation) {
            d_.reason = PreviewPolicyReason::AlreadyEvaluated;
            return d_;
        }
        d_.next_state.evaluated_generation = generation_;
        for (const PreviewCandidateAssessment& candidate : candidates_) {
            // An invalid tier must be dropped before it is used as an index. When several admitted
            // candidates share a tier, the first in the span is kept.
            if (!candidate.admitted || !IsValidPreviewTier(candidate.tier)) continue;
            const PreviewCandidateAssessment*& slot = offers_[TierIndex(candidate.tier)];
            if (slot == nullptr) slot = &candidate;
        }
        // The note describes one evaluation, so it is cleared here and the mode records a new one
        // if needed. The previous note stays readable in state_, and step 5 of AdaptiveMode
        // depends on it.
        d_.moving_tier = MovingTierAvailability{};
        d_.next_state.moving_tier = MovingTierAvailability{};

        // The control outranks every mode, including manual.
        if (request_.control_requires_full_quality) {
            FullQualityControl();
        } else {
            switch (request_.mode) {
                case PreviewPolicyMode::Manual: ManualMode(); break;
                case PreviewPolicyMode::MaximumQuality: MaximumQualityMode(); break;
                case PreviewPolicyMode::MaximumResponsiveness: MaximumResponsivenessMode(); break;
                // An unknown mode value is treated as adaptive.
                case PreviewPolicyMode::Adaptive:
                default: AdaptiveMode(); break;
            }
        }
        return d_;
    }

private:
    bool Offered(PreviewTier tier) const { return IsValidPreviewTier(tier) && offers_[TierIndex(tier)] != nullptr; }
    // In adaptive mode the economy tier is never offered.
    bool AdaptiveOffered(PreviewTier tier) const { return tier != PreviewTier::Economy && Offered(tier); }

    // Commits a tier as both current and preferred and uses up the pressure. The cooldown restarts
    // only on a real change: a change at generation 10 with a cooldown of 4 stores 14, so adaptive
    // upgrades wait through 11 to 13 and may happen at 14.
    void Select(PreviewTier tier, PreviewPolicyReason reason) {
        d_.has_tier = true;
        d_.selected_tier = tier;
        d_.tier_changed = !state_.initialized || state_.current_tier != tier;
        d_.next_state.initialized = true;
        d_.next_state.current_tier = tier;
        d_.next_state.preferred_tier = tier;
        if (d_.tier_changed) d_.next_state.cooldown_until_generation = generation_ + thresholds_.cooldown_generations;
        d_.next_state.pressure = RuntimePressureSignal::None;
        d_.reason = reason;
    }

    // Reports that nothing can be shown, but leaves the current and preferred tiers in next_state,
    // so a later evaluation still knows where the policy stood.
    void NoTier(PreviewPolicyReason reason) {
        d_.has_tier = false;
        d_.next_state.pressure = RuntimePressureSignal::None;
        d_.reason = reason;
    }

    // Written twice on purpose: the decision tells the caller, while the state copy tells the next
    // evaluation that a tier was missing.
    void Note(MovingTierAvailability note) {
        d_.moving_tier = note;
        d_.next_state.moving_tier = note;
    }

    // Preview when offered, else economy when offered.
    std::optional<PreviewTier> LowerFallback() const {
        if (Offered(PreviewTier::Preview)) return PreviewTier::Preview;
        if (Offered(PreviewTier::Economy)) return PreviewTier::Economy;
        return std::nullopt;
    }

    // A temporary override: it bypasses Select, so the current tier, preferred tier, cooldown and
    // pending pressure stay as they were and the chosen mode resumes from them afterwards. Because
    // the stored tier is not updated, tier_changed compares with the tier in use before the
    // control took over.
    void FullQualityControl() {
        d_.requested = true;
        d_.requested_tier = PreviewTier::Full;
        d_.requested_available = Offered(PreviewTier::Full);
        if (d_.requested_available) {
            d_.fell_back = false;
            d_.has_tier = true;
            d_.selected_tier = PreviewTier::Full;
        } else {
            const std::optional<PreviewTier> fallback = LowerFallback();
            d_.fell_back = fallback.has_value();
            Note({true, MovingTierAvailabilityReason::Available, PreviewTier::Full, fallback.has_value()});
            d_.has_tier = fallback.has_value();
            if (fallback.has_value()) d_.selected_tier = *fallback;
        }
        d_.tier_changed = d_.has_tier && (!state_.initialized || state_.current_tier != d_.selected_tier);
        d_.reason =
            d_.requested_available ? PreviewPolicyReason::ControlFullQuality : PreviewPolicyReason::TierUnavailable;
    }

    // A missing tier is replaced only by a higher one, never by a lower one. With economy wanted
    // and only full offered, the search passes the two empty slots and selects full; with full
    // wanted but missing, no tier results.
    void ManualMode() {
        const PreviewTier wanted = request_.manual_tier;
        d_.requested = true;
        d_.requested_tier = wanted;
        d_.requested_available = Offered(wanted);
        if (d_.requested_available) {
            d_.fell_back = false;
            Select(wanted, PreviewPolicyReason::Manual);
            return;
        }
        std::optional<PreviewTier> upward;
        // An out-of-range request skips the search, since its value would otherwise index the
        // offers, and ends without a tier.
        if (IsValidPreviewTier(wanted)) {
            for (int t = TierIndex(wanted); t <= TierIndex(PreviewTier::Full) && !upward; ++t) {
                if (offers_[t] != nullptr) upward = static_cast<PreviewTier>(t);
            }
        }
        d_.fell_back = upward.has_value();
        Note({true, MovingTierAvailabilityReason::Available, wanted, upward.has_value()});
        if (upward) {
            Select(*upward, PreviewPolicyReason::ManualUnavailable);
        } else {
            NoTier(PreviewPolicyReason::ManualUnavailable);
        }
    }

    // Falls downwards, to preview and then economy. Unlike FullQualityControl it commits the
    // result through Select, so the fallback also becomes the preferred tier.
    void MaximumQualityMode() {
        d_.requested = true;
        d_.requested_tier = PreviewTier::Full;
        d_.requested_available = Offered(PreviewTier::Full);
        if (d_.requested_available) {
            Select(PreviewTier::Full, PreviewPolicyReason::MaximumQuality);
            return;
        }
        const std::optional<PreviewTier> fallback = LowerFallback();
        Note({true, MovingTierAvailabilityReason::Available, PreviewTier::Full, fallback.has_value()});
        d_.fell_back = fallback.has_value();
        if (fallback.has_value()) {
            Select(*fallback, PreviewPolicyReason::TierUnavailable);
        } else {
            NoTier(PreviewPolicyReason::TierUnavailable);
        }
    }

    // Falls upwards to full when preview is missing; economy is not tried, even if it is offered.
    void MaximumResponsivenessMode() {
        d_.requested = true;
        d_.requested_tier = PreviewTier::Preview;
        if (Offered(PreviewTier::Preview)) {
            d_.requested_available = true;
            Select(PreviewTier::Preview, PreviewPolicyReason::MaximumResponsiveness);
            return;
        }
        d_.requested_available = false;
        const bool full = Offered(PreviewTier::Full);
        d_.fell_back = full;
        Note({true, MovingTierAvailabilityReason::Available, PreviewTier::Preview, full});
        if (full) {
            Select(PreviewTier::Full, PreviewPolicyReason::TierUnavailable);
        } else {
            NoTier(PreviewPolicyReason::TierUnavailable);
        }
    }

    // The next adaptive offer below `tier` (economy never counts).
    std::optional<PreviewTier> AdaptiveOfferBelow(PreviewTier tier) const {
        if (tier == PreviewTier::Full && AdaptiveOffered(PreviewTier::Preview)) return PreviewTier::Preview;
        return std::nullopt;
    }

    // The steps depend on their order: the floor is raised before the target is computed from it,
    // and the return to a preferred tier comes before the downgrade checks. Each branch from step
    // 5 on ends the evaluation, so step 7 runs only when no earlier step found a tier to keep or
    // return to.
    void AdaptiveMode() {
        const PreviewCandidateAssessment* preview = offers_[TierIndex(PreviewTier::Preview)];
        const PreviewCandidateAssessment* full = offers_[TierIndex(PreviewTier::Full)];

        // 1. Moving-tier note.
        bool noted = false;
        MovingTierAvailabilityReason noted_reason = MovingTierAvailabilityReason::Available;
        if (preview == nullptr && full == nullptr) {
            Note({true, MovingTierAvailabilityReason::NoAdmittedMovingDescriptor, PreviewTier::Preview, false});
            NoTier(PreviewPolicyReason::TierUnavailable);
            return;
        }
        // Full cannot be null here, because the check above has already returned when both were
        // missing. The stored floor is used, before step 2 may raise it.
        if (preview == nullptr && !MeetsFullPromotionTarget(*full, state_.promotion_floor, thresholds_)) {
            noted = true;
            noted_reason = MovingTierAvailabilityReason::NoQualifiedMovingTier;
            Note({true, noted_reason, PreviewTier::Preview, true});
        }

        // 2. Promotion floor.
        uint64_t floor = state_.promotion_floor;
        if (pressure_ != RuntimePressureSignal::None && full != nullptr) {
            // Pressure demands fresh evidence before full is promoted again. Both places that
            // write the floor take a maximum with the old value, so it does not fall in this
            // class.
            floor = std::max(floor, NextAdaptiveStableEvidenceFloor(full->passive.accepted_sample_count));
            d_.next_state.promotion_floor = floor;
        }

        // 3. Target tier.
        PreviewTier target = PreviewTier::Preview;
        if (full != nullptr) {
            const PreviewSampleStatistics& passive = full->passive;
            const VisiblePreviewStatistics& visible = full->visible;
            // Lets a machine with generous headroom begin at full before a profile exists. Any
            // nonzero floor closes this route, so full must then qualify through
            // MeetsFullPromotionTarget.
            const bool quick_start =
                floor == 0 && full->generous_full_headroom && passive.promotion_not_before_accepted_sample_count == 0 &&
                passive.confidence == ProfileConfidence::Unprofiled && !visible.projected_full_too_slow &&
                !visible.observed_tier_too_slow && !visible.recent_tier_tail;
            // With no samples there is nothing to contradict the headroom. Once some exist, even a
            // single recent stall or a p90 over the limit withdraws the quick start.
            const bool quick_full =
                quick_start && (passive.samples == 0 ||
                                (passive.p90_ms <= thresholds_.full_p90_limit_ms && passive.recent_stalls == 0));
            if (quick_full || MeetsFullPromotionTarget(*full, floor, thresholds_)) {
                target = PreviewTier::Full;
            } else {
                // Full remains the target without qualifying when preview is not offered, since
                // economy does not count in adaptive mode.
                target = preview != nullptr ? PreviewTier::Preview : PreviewTier::Full;
            }
        }

        // 4. The pressure is consumed from here on.
        d_.next_state.pressure = RuntimePressureSignal::None;

        // 5. Return to the preferred tier once it is offered again.
        if (state_.initialized && state_.moving_tier.recorded && AdaptiveOffered(state_.preferred_tier)) {
            d_.has_tier = true;
            d_.selected_tier = state_.preferred_tier;
            d_.tier_changed = state_.current_tier != state_.preferred_tier;
            d_.next_state.initialized = true;
            d_.next_state.current_tier = state_.preferred_tier;
            d_.reason = PreviewPolicyReason::AdaptiveRetained;
            return;
        }

        // 6. The current tier is still offered.
        if (state_.initialized && AdaptiveOffered(state_.current_tier)) {
            const PreviewCandidateAssessment& current = *offers_[TierIndex(state_.current_tier)];
            std::optional<PreviewPolicyReason> downgrade;
            const PreviewSampleStatistics& passive = current.passive;
            // The first match names the reason, so memory signals outrank latency, and latency
            // seen on screen outranks the passive samples.
            if (pressure_ == RuntimePressureSignal::OutOfMemory) {
                downgrade = PreviewPolicyReason::OomDowngrade;
            } else if (pressure_ == RuntimePressureSignal::MemoryPressure) {
                downgrade = PreviewPolicyReason::PressureDowngrade;
            } else if (current.visible.recent_tier_tail) {
                downgrade = PreviewPolicyReason::VisibleTailDowngrade;
            } else if (current.visible.observed_tier_too_slow) {
                downgrade = PreviewPolicyReason::VisibleLatencyDowngrade;
            } else if (passive.samples >= thresholds_.stall_window &&
                       passive.recent_stalls >= thresholds_.stall_cluster_count) {
                downgrade = PreviewPolicyReason::TailDowngrade;
            } else if ((passive.confidence != ProfileConfidence::Unprofiled ||
                        (passive.samples > 0 && current.generous_full_headroom)) &&
                       passive.p90_ms > thresholds_.full_p90_limit_ms) {
                downgrade = PreviewPolicyReason::LatencyDowngrade;
            }

            if (!downgrade) {
                // Missing the promotion target is not a reason to leave full. If p50 slips over
                // its limit while no downgrade condition holds, the target becomes preview but
                // full is retained, which prevents flapping around the limits.
                if (TierIndex(state_.current_tier) >= TierIndex(target)) {
                    d_.reason = PreviewPolicyReason::AdaptiveRetained;
                } else if (generation_ < state_.cooldown_until_generation) {
                    d_.reason = PreviewPolicyReason::AdaptiveCooldown;
                } else {
                    Select(target, PreviewPolicyReason::AdaptiveUpgrade);
                }
                return;
            }
            // This applies even when preview is the current tier: trouble there also postpones the
            // promotion to full.
            if (full != nullptr) {
                d_.next_state.promotion_floor =
                    std::max(NextAdaptiveStableEvidenceFloor(full->passive.accepted_sample_count), floor);
            }
            if (const std::optional<PreviewTier> lower = AdaptiveOfferBelow(state_.current_tier)) {
                Select(*lower, *downgrade);
            } else {
                // Nothing lower is offered, so the tier stays, but the cooldown restarts to delay
                // the next upgrade.
                d_.reason = PreviewPolicyReason::LowestRetained;
                d_.next_state.cooldown_until_generation = generation_ + thresholds_.cooldown_generations;
            }
            return;
        }

        // 7. First decision, or the current tier is no longer offered.
        PreviewTier start = target;
        if (state_.initialized) {
            // Manual or another mode may have left economy as the preferred tier; it is lifted to
            // preview because adaptive mode does not offer economy.
            start = std::max(state_.preferred_tier, PreviewTier::Preview);
            // Searches upwards from the preferred tier. If that is full and only preview is
            // offered, the loop finds nothing and the preview target from step 3 stands.
            for (int t = TierIndex(start); t <= TierIndex(PreviewTier::Full); ++t) {
                if (AdaptiveOffered(static_cast<PreviewTier>(t))) {
                    target = static_cast<PreviewTier>(t);
                    break;
                }
            }
        }
        // The preferred tier may differ from the one selected. With preview preferred and only
        // full offered, full becomes current while preview stays preferred, so step 5 can return
        // to it later.
        PreviewTier preferred = state_.initialized ? start : target;
        if (pressure_ != RuntimePressureSignal::None && target != PreviewTier::Economy) {
            if (const std::optional<PreviewTier> lower = AdaptiveOfferBelow(target)) target = *lower;
            // Under pressure the preference follows the lowered target; otherwise step 5 could
            // lead straight back to the tier just avoided.
            preferred = target;
        }
        d_.has_tier = true;
        d_.selected_tier = target;
        d_.tier_changed = !state_.initialized || state_.current_tier != target;
        d_.next_state.initialized = true;
        d_.next_state.current_tier = target;
        d_.next_state.preferred_tier = preferred;
        // A forced move later on keeps the old cooldown, since it was not a choice made on
        // performance.
        if (!state_.initialized)
            d_.next_state.cooldown_until_generation = generation_ + thresholds_.cooldown_generations;
        if (!state_.initialized) {
            d_.reason = noted ? PreviewPolicyReason::TierUnavailable : PreviewPolicyReason::AdaptiveInitial;
        } else {
            d_.reason = PreviewPolicyReason::TierUnavailable;
            // Records the missing preferred tier, which is what arms step 5 of the next
            // evaluation. A reason found in step 1 is kept.
            if (!AdaptiveOffered(preferred))
                Note({true, noted ? noted_reason : MovingTierAvailabilityReason::Available, preferred, true});
        }
    }

    const PreviewPolicyRequest& request_;
    std::span<const PreviewCandidateAssessment> candidates_;
    uint64_t generation_;
    bool at_boundary_;
    RuntimePressureSignal signal_;
    // Stays as passed in for the whole evaluation, so comparisons with the old tier remain valid
    // after next_state has been changed.
    const AdaptivePreviewPolicyState& state_;
    const AdaptivePreviewThresholds& thresholds_;
    PreviewPolicyDecision d_;
    RuntimePressureSignal pressure_ = RuntimePressureSignal::None;
    // Indexed by TierIndex; a null slot means that no admitted candidate has that tier.
    Offers offers_{};
};

}  // namespace

// The switch has no default, so compilers can warn about an enumerator without a text; a value
// outside the enumeration falls through to "unknown".
const char* ToString(PreviewPolicyReason reason) noexcept {
    switch (reason) {
        case PreviewPolicyReason::NoGenerationBoundary: return "no-generation-boundary";
        case PreviewPolicyReason::AlreadyEvaluated: return "already-evaluated";
        case PreviewPolicyReason::AdaptiveInitial: return "adaptive-initial";
        case PreviewPolicyReason::AdaptiveUpgrade: return "adaptive-upgrade";
        case PreviewPolicyReason::AdaptiveRetained: return "adaptive-retained";
        case PreviewPolicyReason::AdaptiveCooldown: return "adaptive-cooldown";
        case PreviewPolicyReason::LatencyDowngrade: return "latency-downgrade";
        case PreviewPolicyReason::TailDowngrade: return "tail-downgrade";
        case PreviewPolicyReason::VisibleLatencyDowngrade: return "visible-latency-downgrade";
        case PreviewPolicyReason::VisibleTailDowngrade: return "visible-tail-downgrade";
        case PreviewPolicyReason::PressureDowngrade: return "pressure-downgrade";
        case PreviewPolicyReason::OomDowngrade: return "oom-downgrade";
        case PreviewPolicyReason::LowestRetained: return "lowest-retained";
        case PreviewPolicyReason::TierUnavailable: return "tier-unavailable";
        case PreviewPolicyReason::MaximumQuality: return "maximum-quality";
        case PreviewPolicyReason::MaximumResponsiveness: return "maximum-responsiveness";
        case PreviewPolicyReason::Manual: return "manual";
        case PreviewPolicyReason::ManualUnavailable: return "manual-unavailable";
        case PreviewPolicyReason::ControlFullQuality: return "control-full-quality";
    }
    return "unknown";
}

PreviewPolicyDecision EvaluatePreviewPolicyAtGenerationBoundary(const PreviewPolicyRequest& request,
                                                                std::span<const PreviewCandidateAssessment> candidates,
                                                                uint64_t generation, bool at_generation_boundary,
                                                                RuntimePressureSignal signal,
                                                                const AdaptivePreviewPolicyState& state,
                                                                const AdaptivePreviewThresholds& thresholds) {
    return Decider(request, candidates, generation, at_generation_boundary, signal, state, thresholds).Run();
}

bool HasAdmittedMovingTierFallUp(const PreviewPolicyDecision& decision) noexcept {
    return decision.moving_tier.recorded && decision.moving_tier.fallback_available && decision.has_tier &&
           static_cast<int32_t>(decision.selected_tier) > static_cast<int32_t>(decision.moving_tier.tier);
}

// Fills in the tier, the admission and the passive statistics. The visible statistics and
// generous_full_headroom keep their defaults, so a caller that wants them considered must set them
// before the evaluation.
PreviewCandidateAssessment AssessPreviewCandidate(const PreviewProfileRecord& record, bool admitted,
                                                  const AdaptivePreviewThresholds& thresholds) {
    PreviewCandidateAssessment candidate;
    candidate.tier = record.identity.tier;
    candidate.admitted = admitted;
    candidate.passive = ComputePreviewSampleStatistics(record, thresholds);
    return candidate;
}

}  // namespace velmora::inference
