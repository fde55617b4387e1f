#pragma once

// The decode tier of the moving preview, decided once per change generation from the user's
// preview policy, the decoder tiers admitted for the frame (each with its passive and visible
// evidence) and the memory pressure noted since the last decision. A pure function: the effect
// instance owns the state and stores the returned next state.

#include <cstdint>
#include <span>

#include "inference/AdaptivePreviewPolicy.h"

namespace velmora::inference {

enum class PreviewPolicyMode : int32_t {
    Adaptive = 0,
    MaximumQuality = 1,
    MaximumResponsiveness = 2,
    Manual = 3,
};

enum class PreviewPolicyReason : int32_t {
    NoGenerationBoundary = 0,
    AlreadyEvaluated = 1,
    AdaptiveInitial = 2,
    AdaptiveUpgrade = 3,
    AdaptiveRetained = 4,
    AdaptiveCooldown = 5,
    LatencyDowngrade = 6,
    TailDowngrade = 7,
    VisibleLatencyDowngrade = 8,
    VisibleTailDowngrade = 9,
    PressureDowngrade = 10,
    OomDowngrade = 11,
    LowestRetained = 12,
    TierUnavailable = 13,
    MaximumQuality = 14,
    MaximumResponsiveness = 15,
    Manual = 16,
    ManualUnavailable = 17,
    ControlFullQuality = 18,
};

// "no-generation-boundary", "already-evaluated", ...; "unknown" out of range.
const char* ToString(PreviewPolicyReason reason) noexcept;

// One decoder tier offered to the decision.
struct PreviewCandidateAssessment {
    PreviewTier tier = PreviewTier::Preview;
    bool admitted = false;  // only admitted candidates count
    PreviewSampleStatistics passive;
    VisiblePreviewStatistics visible;
    bool generous_full_headroom = false;  // set only for the full tier, from free device memory
};

struct PreviewPolicyRequest {
    PreviewPolicyMode mode = PreviewPolicyMode::Adaptive;
    PreviewTier manual_tier = PreviewTier::Preview;
    bool control_requires_full_quality = false;  // a control being edited needs full quality while moving
};

// A note that the wanted moving tier could not be used.
struct MovingTierAvailability {
    bool recorded = false;
    MovingTierAvailabilityReason reason = MovingTierAvailabilityReason::Available;
    PreviewTier tier = PreviewTier::Preview;
    bool fallback_available = false;

    bool operator==(const MovingTierAvailability& other) const = default;
};

struct AdaptivePreviewPolicyState {
    bool initialized = false;
    PreviewTier preferred_tier = PreviewTier::Preview;
    PreviewTier current_tier = PreviewTier::Preview;
    uint64_t evaluated_generation = 0;
    uint64_t cooldown_until_generation = 0;
    uint64_t promotion_floor = 0;
    RuntimePressureSignal pressure = RuntimePressureSignal::None;
    MovingTierAvailability moving_tier;

    bool operator==(const AdaptivePreviewPolicyState& other) const = default;
};

struct PreviewPolicyDecision {
    AdaptivePreviewPolicyState next_state;
    bool has_tier = false;
    bool tier_changed = false;
    PreviewTier selected_tier = PreviewTier::Preview;
    bool requested = false;
    PreviewTier requested_tier = PreviewTier::Preview;
    bool requested_available = true;
    bool fell_back = false;
    MovingTierAvailability moving_tier;
    PreviewPolicyReason reason = PreviewPolicyReason::AdaptiveRetained;
};

PreviewPolicyDecision EvaluatePreviewPolicyAtGenerationBoundary(const PreviewPolicyRequest& request,
                                                                std::span<const PreviewCandidateAssessment> candidates,
                                                                uint64_t generation, bool at_generation_boundary,
                                                                RuntimePressureSignal signal,
                                                                const AdaptivePreviewPolicyState& state,
                                                                const AdaptivePreviewThresholds& thresholds);

// The policy fell upwards to a slower tier than the one wanted.
bool HasAdmittedMovingTierFallUp(const PreviewPolicyDecision& decision) noexcept;

// A candidate from a profile record: its tier and passive statistics, zero visible statistics.
PreviewCandidateAssessment AssessPreviewCandidate(const PreviewProfileRecord& record, bool admitted,
                                                  const AdaptivePreviewThresholds& thresholds);

}  // namespace velmora::inference
