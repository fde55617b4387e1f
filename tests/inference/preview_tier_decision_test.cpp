/*
 * Checks the preview tier policy: which tier it selects at a generation boundary, for what reason,
 * and what state it hands on. Small builders make candidates and policy states, starting from a
 * healthy profile and worsening it step by step, and a table test runs one separate decision per
 * row. Tests that span several generations feed next_state of one decision into the next, because
 * cooldown, promotion floor, stored pressure and the moving-tier note act on later decisions. The
 * closing tests pin the reason names and the conversion of a profile record into a candidate.
 */
#include "inference/PreviewTierDecision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PreviewTestSupport.h"

namespace velmora::inference {
namespace {

using preview_testing::RecordWithLatencies;

// Expected numbers in the tests follow from these default thresholds: a cooldown of 8 generations,
// 8 more accepted samples before a new promotion, and a tail downgrade at 3 recent stalls but not
// at 2. Changing a default means working out results such as 28, 36 and 38 again.
const AdaptivePreviewThresholds kDefaults;
// The tiers rank from E through P to F, and the fallback rows depend on that order. A manual
// request for E with P and F offered yields P, the nearest tier above, while a manual request for
// F with only E and P offered yields no tier.
constexpr PreviewTier E = PreviewTier::Economy;
constexpr PreviewTier P = PreviewTier::Preview;
constexpr PreviewTier F = PreviewTier::Full;
constexpr RuntimePressureSignal kNone = RuntimePressureSignal::None;
constexpr RuntimePressureSignal kMemory = RuntimePressureSignal::MemoryPressure;
constexpr RuntimePressureSignal kOom = RuntimePressureSignal::OutOfMemory;

// Candidates as the render path builds them.
PreviewCandidateAssessment Offer(PreviewTier tier) {
    // Fields not set here keep their defaults, so an offer brings no latency evidence. That is
    // enough for P to win a first adaptive decision; with P also on offer, F wins it through a
    // fast profile or generous headroom.
    PreviewCandidateAssessment c;
    c.tier = tier;
    c.admitted = true;
    return c;
}

// A mature, fast profile: p50 200, p90 300, p95 400 ms, no recent stalls, 30 accepted samples.
PreviewCandidateAssessment Fast(PreviewTier tier) {
    PreviewCandidateAssessment c = Offer(tier);
    c.passive.samples = 30;
    // The promotion floor is compared with this count. Pressure on a profile with 30 accepted
    // samples gives a floor of 30 + 8 = 38, the value several tests expect.
    c.passive.accepted_sample_count = 30;
    c.passive.confidence = ProfileConfidence::Mature;
    c.passive.p50_ms = 200;
    c.passive.p90_ms = 300;
    c.passive.p95_ms = 400;
    return c;
}

// A profiled tier whose p90 is above the full-tier limit.
PreviewCandidateAssessment Slow(PreviewTier tier) {
    // Starting from Fast keeps the 30 samples and Mature confidence, so the raised latencies count
    // as evidence. With Unprofiled confidence and no generous headroom the same p90 of 500 leaves
    // the tier unchanged.
    PreviewCandidateAssessment c = Fast(tier);
    c.passive.p50_ms = 350;
    c.passive.p90_ms = 500;
    c.passive.p95_ms = 600;
    return c;
}

// Every downgrade reason at once; the tests peel them off one by one.
PreviewCandidateAssessment Troubled(PreviewTier tier) {
    PreviewCandidateAssessment c = Slow(tier);
    // Three is just enough for a tail downgrade; the latency_only candidate has 2 and falls
    // through to the latency reason.
    c.passive.recent_stalls = 3;
    c.visible.recent_tier_tail = true;
    c.visible.observed_tier_too_slow = true;
    return c;
}

// The default evaluated generation of 10 makes generation 11 a new one, so the policy decides
// instead of answering AlreadyEvaluated. Preferred and current tier start out equal; a test that
// needs them apart changes the returned state. A cooldown end of 0 is already past at the
// generations used here, so it holds nothing back.
AdaptivePreviewPolicyState Current(PreviewTier tier, uint64_t evaluated = 10, uint64_t cooldown_until = 0) {
    AdaptivePreviewPolicyState state;
    state.initialized = true;
    state.current_tier = tier;
    state.preferred_tier = tier;
    state.evaluated_generation = evaluated;
    state.cooldown_until_generation = cooldown_until;
    return state;
}

// full_control outranks the mode. With it set, the rows for MaximumResponsiveness, Adaptive and
// Manual aim for the full tier, and without one on offer they report TierUnavailable with the
// highest tier offered: P from E and P, E from E alone.
PreviewPolicyRequest Mode(PreviewPolicyMode mode, PreviewTier manual = P, bool full_control = false) {
    return PreviewPolicyRequest{mode, manual, full_control};
}

const PreviewPolicyRequest kAdaptive = Mode(PreviewPolicyMode::Adaptive);

// Rows fill this by position, so the field order is part of the table. A new field in the middle
// shifts the later values of a row, and a row that stops before reason still compiles with a zero
// reason, since an aggregate value-initializes what is left out.
struct Case {
    const char* label;
    PreviewPolicyRequest request;
    // The order of candidates carries no meaning: some rows list F before P and expect the same
    // kind of choice as those that list P first.
    std::vector<PreviewCandidateAssessment> candidates;
    AdaptivePreviewPolicyState state;
    uint64_t generation = 11;
    RuntimePressureSignal signal = kNone;
    bool at_boundary = true;
    // Expected.
    PreviewPolicyReason reason;
    std::optional<PreviewTier> selected;  // empty: no tier
    // Compared with the current tier of the given state. A first decision that finds a tier counts
    // as a change, while a decision without a tier does not, even when the state held P before.
    bool tier_changed = false;
};

// The policy takes its arguments in another order than the fields of Case: the boundary flag comes
// before the signal, and the state follows both.
PreviewPolicyDecision Decide(const Case& c) {
    return EvaluatePreviewPolicyAtGenerationBoundary(c.request, c.candidates, c.generation, c.at_boundary, c.signal,
                                                     c.state, kDefaults);
}

// Rows check the reason, the tier and the change flag but not next_state; the tests further down
// cover what the policy stores.
TEST(PreviewTierDecision, DecisionTable) {
    // The next candidates peel off one downgrade reason at a time. Removing the visible tail
    // leaves visible latency as the strongest reason, and removing that as well leaves 3 passive
    // stalls and a p90 of 500. Since each copy builds on the one before, changing Troubled or an
    // early copy alters the later ones too.
    PreviewCandidateAssessment no_visible_tail = Troubled(F);
    no_visible_tail.visible.recent_tier_tail = false;
    PreviewCandidateAssessment passive_only = no_visible_tail;
    passive_only.visible.observed_tier_too_slow = false;
    PreviewCandidateAssessment latency_only = passive_only;
    // One stall below the limit, so the slow p90 of 500 is the only reason left.
    latency_only.passive.recent_stalls = 2;
    // Keeps the 3 stalls but has just 4 samples. The p90 is lowered to 300 as well, because
    // otherwise a latency downgrade could hide that the tail rule did not fire.
    PreviewCandidateAssessment few_stall_samples = passive_only;
    few_stall_samples.passive.samples = 4;
    few_stall_samples.passive.accepted_sample_count = 4;
    few_stall_samples.passive.confidence = ProfileConfidence::Provisional;
    few_stall_samples.passive.p90_ms = 300;
    // Two samples without a profile: a p90 of 500 does not move the tier down. The roomy copy
    // differs only in its headroom flag and does get a LatencyDowngrade, so the pair isolates that
    // flag.
    PreviewCandidateAssessment slow_unprofiled = Slow(F);
    slow_unprofiled.passive.confidence = ProfileConfidence::Unprofiled;
    slow_unprofiled.passive.samples = 2;
    PreviewCandidateAssessment slow_unprofiled_roomy = slow_unprofiled;
    slow_unprofiled_roomy.generous_full_headroom = true;
    // Generous headroom allows F as the first choice without any samples. The two copies below
    // each add one obstacle, a p90 of 400 from 2 samples or a projected full time that is too
    // slow, and both make the policy start on P.
    PreviewCandidateAssessment fresh_roomy_full = Offer(F);
    fresh_roomy_full.generous_full_headroom = true;
    PreviewCandidateAssessment roomy_but_slow_samples = fresh_roomy_full;
    roomy_but_slow_samples.passive.samples = 2;
    roomy_but_slow_samples.passive.p90_ms = 400;
    PreviewCandidateAssessment roomy_projected_slow = fresh_roomy_full;
    roomy_projected_slow.visible.projected_full_too_slow = true;
    // The profile alone would earn the upgrade, so the retained P in its row can come only from
    // the visible projection.
    PreviewCandidateAssessment fast_projected_slow = Fast(F);
    fast_projected_slow.visible.projected_full_too_slow = true;
    // Needs 31 accepted samples but has 30, one short of promotion.
    PreviewCandidateAssessment fast_short_of_floor = Fast(F);
    fast_short_of_floor.passive.promotion_not_before_accepted_sample_count = 31;
    // Good statistics do not help a candidate that is not admitted; the policy stays on P as if F
    // were not offered.
    PreviewCandidateAssessment unadmitted_full = Fast(F);
    unadmitted_full.admitted = false;

    // The state after a forced stay on F: P is preferred, and the note records that no qualified
    // moving tier was available. Once P is offered again the policy returns to it with
    // AdaptiveRetained, so this reason can come with tier_changed set to true.
    AdaptivePreviewPolicyState noted_preview = Current(F);
    noted_preview.preferred_tier = P;
    noted_preview.moving_tier = {true, MovingTierAvailabilityReason::NoQualifiedMovingTier, P, true};
    // The floor of 40 lies above the 30 accepted samples of Fast, so the state blocks the upgrade
    // although the profile itself sets no floor.
    AdaptivePreviewPolicyState floor_state = Current(P);
    floor_state.promotion_floor = 40;

    // Rows next to each other often differ in a single input, which shows what decides. The
    // cooldown pair runs at generation 11: an end of 11 allows the upgrade and an end of 12 holds
    // it, so the end itself no longer belongs to the cooldown. Adaptive and MaximumResponsiveness
    // give no tier when only E is offered, whereas MaximumQuality takes E and reports
    // TierUnavailable.
    const Case cases[] = {
        // Downgrade priority on the current full tier: oom > pressure > visible tail > visible
        // latency > tail > latency.
        {"oom first",
         kAdaptive,
         {Offer(P), Troubled(F)},
         Current(F),
         11,
         kOom,
         true,
         PreviewPolicyReason::OomDowngrade,
         P,
         true},
        {"then pressure",
         kAdaptive,
         {Offer(P), Troubled(F)},
         Current(F),
         11,
         kMemory,
         true,
         PreviewPolicyReason::PressureDowngrade,
         P,
         true},
        {"then visible tail",
         kAdaptive,
         {Offer(P), Troubled(F)},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::VisibleTailDowngrade,
         P,
         true},
        {"then visible latency",
         kAdaptive,
         {Offer(P), no_visible_tail},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::VisibleLatencyDowngrade,
         P,
         true},
        {"then passive tail",
         kAdaptive,
         {Offer(P), passive_only},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::TailDowngrade,
         P,
         true},
        {"tail needs a full window",
         kAdaptive,
         {Offer(P), few_stall_samples},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         F,
         false},
        {"then latency",
         kAdaptive,
         {Offer(P), latency_only},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::LatencyDowngrade,
         P,
         true},
        {"unprofiled latency is no evidence",
         kAdaptive,
         {Offer(P), slow_unprofiled},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         F,
         false},
        {"unless the headroom is generous",
         kAdaptive,
         {Offer(P), slow_unprofiled_roomy},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::LatencyDowngrade,
         P,
         true},
        {"pressure on the lowest tier",
         kAdaptive,
         {Offer(P)},
         Current(P),
         11,
         kMemory,
         true,
         PreviewPolicyReason::LowestRetained,
         P,
         false},
        {"economy never counts as lower",
         kAdaptive,
         {Offer(E), Troubled(P)},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::LowestRetained,
         P,
         false},
        {"stored pressure is consumed",
         kAdaptive,
         {Offer(P), Fast(F)},
         [] {
             AdaptivePreviewPolicyState s = Current(F);
             // Pressure left over from an earlier moment works like a fresh signal: the row passes
             // kNone and still expects the out-of-memory downgrade, although Fast gives no other
             // reason to leave F.
             s.pressure = kOom;
             return s;
         }(),
         11,
         kNone,
         true,
         PreviewPolicyReason::OomDowngrade,
         P,
         true},

        // Upgrades, cooldown and floors.
        {"upgrade once the cooldown passed",
         kAdaptive,
         {Offer(P), Fast(F)},
         Current(P, 10, 11),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveUpgrade,
         F,
         true},
        {"cooldown holds the upgrade",
         kAdaptive,
         {Offer(P), Fast(F)},
         Current(P, 10, 12),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveCooldown,
         P,
         false},
        {"promotion floor from the profile",
         kAdaptive,
         {Offer(P), fast_short_of_floor},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         P,
         false},
        {"promotion floor from the state",
         kAdaptive,
         {Offer(P), Fast(F)},
         floor_state,
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         P,
         false},
        {"projected visible time blocks promotion",
         kAdaptive,
         {Offer(P), fast_projected_slow},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         P,
         false},
        {"unadmitted candidates do not count",
         kAdaptive,
         {Offer(P), unadmitted_full},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         P,
         false},

        // First decisions.
        {"initial preview", kAdaptive, {Offer(P)}, {}, 1, kNone, true, PreviewPolicyReason::AdaptiveInitial, P, true},
        {"initial fast full",
         kAdaptive,
         {Fast(F), Offer(P)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         F,
         true},
        {"initial under pressure steps down",
         kAdaptive,
         {Offer(P), Fast(F)},
         {},
         1,
         kMemory,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         P,
         true},
        {"quick start without samples",
         kAdaptive,
         {Offer(P), fresh_roomy_full},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         F,
         true},
        {"quick start needs fast samples",
         kAdaptive,
         {Offer(P), roomy_but_slow_samples},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         P,
         true},
        {"quick start respects visible flags",
         kAdaptive,
         {Offer(P), roomy_projected_slow},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         P,
         true},
        {"only an unqualified full",
         kAdaptive,
         {Slow(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         F,
         true},
        {"only a qualified full",
         kAdaptive,
         {Fast(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveInitial,
         F,
         true},
        {"adaptive ignores economy",
         kAdaptive,
         {Offer(E)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         std::nullopt,
         false},
        {"nothing offered",
         kAdaptive,
         {},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         std::nullopt,
         false},

        // Lost and regained tiers.
        {"back to the preferred tier",
         kAdaptive,
         {Offer(P), Fast(F)},
         noted_preview,
         11,
         kNone,
         true,
         PreviewPolicyReason::AdaptiveRetained,
         P,
         true},
        {"current tier disappeared",
         kAdaptive,
         {Offer(P)},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         P,
         true},

        // Boundaries.
        {"off the boundary",
         kAdaptive,
         {Offer(P)},
         Current(P),
         11,
         kOom,
         false,
         PreviewPolicyReason::NoGenerationBoundary,
         P,
         false},
        {"same generation again",
         kAdaptive,
         {Offer(P)},
         Current(P, 11),
         11,
         kNone,
         true,
         PreviewPolicyReason::AlreadyEvaluated,
         P,
         false},
        {"an older generation",
         kAdaptive,
         {Offer(P)},
         Current(P, 11),
         3,
         kNone,
         true,
         PreviewPolicyReason::AlreadyEvaluated,
         P,
         false},

        // Fixed modes.
        {"maximum quality",
         Mode(PreviewPolicyMode::MaximumQuality),
         {Offer(P), Offer(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::MaximumQuality,
         F,
         true},
        {"maximum quality without full",
         Mode(PreviewPolicyMode::MaximumQuality),
         {Offer(E), Offer(P)},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         P,
         true},
        {"maximum quality on economy only",
         Mode(PreviewPolicyMode::MaximumQuality),
         {Offer(E)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         E,
         true},
        {"maximum quality without offers",
         Mode(PreviewPolicyMode::MaximumQuality),
         {},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         std::nullopt,
         false},
        {"maximum responsiveness",
         Mode(PreviewPolicyMode::MaximumResponsiveness),
         {Offer(F), Offer(P)},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::MaximumResponsiveness,
         P,
         false},
        {"maximum responsiveness falls up",
         Mode(PreviewPolicyMode::MaximumResponsiveness),
         {Offer(E), Offer(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         F,
         true},
        {"maximum responsiveness never uses economy",
         Mode(PreviewPolicyMode::MaximumResponsiveness),
         {Offer(E)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         std::nullopt,
         false},
        {"manual",
         Mode(PreviewPolicyMode::Manual, E),
         {Offer(E), Offer(P)},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::Manual,
         E,
         true},
        {"manual falls up",
         Mode(PreviewPolicyMode::Manual, E),
         {Offer(P), Offer(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::ManualUnavailable,
         P,
         true},
        {"manual never falls down",
         Mode(PreviewPolicyMode::Manual, F),
         {Offer(E), Offer(P)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::ManualUnavailable,
         std::nullopt,
         false},
        {"manual tier out of range",
         Mode(PreviewPolicyMode::Manual, static_cast<PreviewTier>(5)),
         {Offer(E), Offer(P), Offer(F)},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::ManualUnavailable,
         std::nullopt,
         false},
        {"pupil controls need full",
         Mode(PreviewPolicyMode::MaximumResponsiveness, P, true),
         {Offer(P), Offer(F)},
         Current(P),
         11,
         kNone,
         true,
         PreviewPolicyReason::ControlFullQuality,
         F,
         true},
        {"pupil controls without full",
         Mode(PreviewPolicyMode::Adaptive, P, true),
         {Offer(E), Offer(P)},
         Current(F),
         11,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         P,
         true},
        {"pupil controls on economy",
         Mode(PreviewPolicyMode::Manual, P, true),
         {Offer(E)},
         Current(E),
         11,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         E,
         false},
        {"pupil controls without offers",
         Mode(PreviewPolicyMode::Adaptive, P, true),
         {},
         {},
         1,
         kNone,
         true,
         PreviewPolicyReason::TierUnavailable,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        const PreviewPolicyDecision d = Decide(c);
        // Comparing names makes a failure readable. The std::string on one side forces a
        // comparison of text; two plain character pointers would be compared by address.
        EXPECT_EQ(ToString(d.reason), std::string(ToString(c.reason))) << c.label;
        EXPECT_EQ(d.has_tier, c.selected.has_value()) << c.label;
        // EXPECT_EQ does not stop the test, so a mismatch in has_tier still reaches this point.
        // Both sides are tested because dereferencing an empty optional is undefined behaviour.
        if (c.selected && d.has_tier) {
            EXPECT_EQ(ToString(d.selected_tier), std::string(ToString(*c.selected))) << c.label;
        }
        EXPECT_EQ(d.tier_changed, c.tier_changed) << c.label;
    }
}

TEST(PreviewTierDecision, CooldownCountsGenerationsFromTheChange) {
    // A downgrade at generation 20 starts a cooldown of eight generations.
    PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)}, 20,
                                                                        true, kMemory, Current(F), kDefaults);
    // ASSERT rather than EXPECT, because the remaining steps build on the state this downgrade
    // leaves behind.
    ASSERT_EQ(d.reason, PreviewPolicyReason::PressureDowngrade);
    EXPECT_EQ(d.next_state.cooldown_until_generation, 28u);
    // The signal was used up by this decision; if it stayed stored, the next boundary would react
    // to it a second time.
    EXPECT_EQ(d.next_state.pressure, kNone);
    // The full profile must show eight more accepted samples before it is promoted again.
    EXPECT_EQ(d.next_state.promotion_floor, 38u);

    PreviewCandidateAssessment fresh_evidence = Fast(F);
    // Meets the floor of 38 exactly, so in the next two decisions only the cooldown can hold the
    // upgrade back.
    fresh_evidence.passive.accepted_sample_count = 38;
    const std::vector candidates{Offer(P), fresh_evidence};
    AdaptivePreviewPolicyState state = d.next_state;
    // Generation 27 is the last one inside the cooldown that ends at 28.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, candidates, 27, true, kNone, state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AdaptiveCooldown);
    EXPECT_EQ(d.selected_tier, P);
    // Carries the state on from the held decision, which still has the cooldown end of 28 and the
    // floor of 38. It stays unchanged from here, so the final check can repeat generation 28 with
    // other evidence.
    state = d.next_state;
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, candidates, 28, true, kNone, state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AdaptiveUpgrade);
    EXPECT_EQ(d.selected_tier, F);
    EXPECT_TRUE(d.tier_changed);
    // An upgrade starts a cooldown too: 28 + 8 = 36.
    EXPECT_EQ(d.next_state.cooldown_until_generation, 36u);
    EXPECT_EQ(d.next_state.current_tier, F);
    EXPECT_EQ(d.next_state.preferred_tier, F);

    // Short of the floor the upgrade waits for evidence.
    fresh_evidence.passive.accepted_sample_count = 37;
    // Builds a new vector because candidates holds its own copy of the evidence with 38 samples.
    // With 37 against a floor of 38 the reason is AdaptiveRetained and not AdaptiveCooldown, since
    // the cooldown is over at 28.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), fresh_evidence}, 28, true, kNone,
                                                  state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AdaptiveRetained);
}

// Follows one signal through three calls: it is stored off the boundary, survives a repeated
// generation, and is consumed by the first real decision.
TEST(PreviewTierDecision, PressureOffTheBoundaryWaitsForTheNextDecision) {
    AdaptivePreviewPolicyState state = Current(F, 5);
    state.pressure = kMemory;
    PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)}, 6,
                                                                        false, kOom, state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::NoGenerationBoundary);
    EXPECT_EQ(d.next_state.pressure, kOom);  // the stronger one is kept
    // Must stay at 5: had the call off the boundary marked generation 6 as evaluated, the real
    // boundary of generation 6 would answer AlreadyEvaluated and the pressure would go unanswered.
    EXPECT_EQ(d.next_state.evaluated_generation, 5u);
    EXPECT_TRUE(d.has_tier);
    EXPECT_EQ(d.selected_tier, F);

    // Generation 5 was evaluated already, so no decision is made and the stored pressure has to
    // survive. Were the value 9 ranked by its number, it could replace the stronger signal.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)}, 5, true,
                                                  static_cast<RuntimePressureSignal>(9), d.next_state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AlreadyEvaluated);
    EXPECT_EQ(d.next_state.pressure, kOom);  // an unknown signal counts as none

    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)}, 6, true, kNone,
                                                  d.next_state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::OomDowngrade);
    EXPECT_EQ(d.next_state.pressure, kNone);
    EXPECT_EQ(d.next_state.evaluated_generation, 6u);
}

// On the lowest usable tier pressure cannot move the policy down, but it still delays the next
// promotion. Otherwise the fast full profile could bring an upgrade at the very next generation.
TEST(PreviewTierDecision, PressureRaisesTheFloorEvenWithoutADowngrade) {
    AdaptivePreviewPolicyState state = Current(P);
    const PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)},
                                                                              11, true, kMemory, state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::LowestRetained);
    EXPECT_EQ(d.next_state.promotion_floor, 38u);
    // Counted from this decision, 11 + 8 = 19, although the tier did not change.
    EXPECT_EQ(d.next_state.cooldown_until_generation, 19u);
    EXPECT_EQ(d.next_state.current_tier, P);
}

TEST(PreviewTierDecision, MovingTierNotesAndFallUps) {
    // Manual economy while only preview is offered: the policy falls up to a slower tier.
    PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(
        Mode(PreviewPolicyMode::Manual, E), std::vector{Offer(P)}, 1, true, kNone, {}, kDefaults);
    EXPECT_TRUE(d.requested);
    EXPECT_EQ(d.requested_tier, E);
    EXPECT_FALSE(d.requested_available);
    EXPECT_TRUE(d.fell_back);
    // The note names the tier that was wanted, E, not the P that was selected. It counts as a
    // fall-up because the selected tier ranks above the wanted one.
    EXPECT_EQ(d.moving_tier, (MovingTierAvailability{true, MovingTierAvailabilityReason::Available, E, true}));
    EXPECT_EQ(d.next_state.moving_tier, d.moving_tier);
    EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));

    // Only an unqualified full tier: preview was wanted, full is used.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Slow(F)}, 1, true, kNone, {}, kDefaults);
    EXPECT_EQ(d.moving_tier,
              (MovingTierAvailability{true, MovingTierAvailabilityReason::NoQualifiedMovingTier, P, true}));
    EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));

    // The first choice made full the preferred tier, so once preview is offered again the policy
    // keeps full; the slow full profile then moves it down on the next generation.
    EXPECT_EQ(d.next_state.preferred_tier, F);
    // The note from the previous decision is still in the state, so this decision only settles on
    // the preferred tier and clears the note. That is why the slow profile has no effect until
    // generation 3.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Slow(F)}, 2, true, kNone,
                                                  d.next_state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AdaptiveRetained);
    EXPECT_EQ(d.selected_tier, F);
    EXPECT_FALSE(d.tier_changed);
    EXPECT_FALSE(d.moving_tier.recorded);
    EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Slow(F)}, 3, true, kNone,
                                                  d.next_state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::LatencyDowngrade);
    EXPECT_EQ(d.selected_tier, P);

    // Nothing admitted at all.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector<PreviewCandidateAssessment>{}, 4, true, kNone,
                                                  d.next_state, kDefaults);
    // P was wanted and nothing could be selected, so the last field is false and there is no
    // fall-up.
    EXPECT_EQ(d.moving_tier,
              (MovingTierAvailability{true, MovingTierAvailabilityReason::NoAdmittedMovingDescriptor, P, false}));
    EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));

    // A lost current tier restarts from the preferred one and notes it.
    d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P)}, 12, true, kNone, Current(F),
                                                  kDefaults);
    // The preferred tier stays F while P becomes current, so the state still remembers where to
    // return once F is offered again.
    EXPECT_EQ(d.next_state.preferred_tier, F);
    EXPECT_EQ(d.next_state.current_tier, P);
    EXPECT_EQ(d.moving_tier, (MovingTierAvailability{true, MovingTierAvailabilityReason::Available, F, true}));
    // A change forced by a lost tier starts no cooldown, unlike a downgrade under pressure.
    EXPECT_EQ(d.next_state.cooldown_until_generation, 0u);  // kept
    // A note exists here as well, but F was wanted and P is used, which is a fall down.
    EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
}

// A full-quality request is a detour from the adaptive course: it selects a tier for this
// generation without rewriting what the adaptive policy has learned.
TEST(PreviewTierDecision, FullQualityControlLeavesTheStateTiersAlone) {
    AdaptivePreviewPolicyState state = Current(P, 10, 15);
    state.pressure = kMemory;
    const PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(
        Mode(PreviewPolicyMode::Adaptive, P, true), std::vector{Offer(E), Offer(P)}, 11, true, kNone, state, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::TierUnavailable);
    EXPECT_EQ(d.selected_tier, P);
    EXPECT_FALSE(d.tier_changed);
    EXPECT_TRUE(d.requested);
    EXPECT_EQ(d.requested_tier, F);
    EXPECT_FALSE(d.requested_available);
    EXPECT_TRUE(d.fell_back);
    EXPECT_EQ(d.next_state.current_tier, P);
    EXPECT_EQ(d.next_state.preferred_tier, P);
    EXPECT_EQ(d.next_state.cooldown_until_generation, 15u);
    // The stored pressure is left for a later adaptive decision to act on.
    EXPECT_EQ(d.next_state.pressure, kMemory);  // not consumed here
    // The generation still counts as evaluated, so asking again at 11 would not lead to a second
    // decision.
    EXPECT_EQ(d.next_state.evaluated_generation, 11u);
}

// The fast full profile would win a first decision without pressure. Here the choice steps down to
// P and also becomes the preferred tier, so the policy does not go back to F as if it were merely
// a lost tier.
TEST(PreviewTierDecision, InitialChoiceUnderPressureRemembersTheLowerTier) {
    const PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(kAdaptive, std::vector{Offer(P), Fast(F)},
                                                                              4, true, kOom, {}, kDefaults);
    EXPECT_EQ(d.reason, PreviewPolicyReason::AdaptiveInitial);
    EXPECT_EQ(d.selected_tier, P);
    EXPECT_EQ(d.next_state.preferred_tier, P);
    // The cooldown runs from the first decision, 4 + 8 = 12, and the floor is 30 + 8 = 38, the
    // same arithmetic as for a downgrade from F.
    EXPECT_EQ(d.next_state.cooldown_until_generation, 12u);
    EXPECT_EQ(d.next_state.promotion_floor, 38u);
    EXPECT_TRUE(d.next_state.initialized);
}

TEST(PreviewTierDecision, ReasonNames) {
    EXPECT_STREQ(ToString(PreviewPolicyReason::NoGenerationBoundary), "no-generation-boundary");
    EXPECT_STREQ(ToString(PreviewPolicyReason::VisibleLatencyDowngrade), "visible-latency-downgrade");
    EXPECT_STREQ(ToString(PreviewPolicyReason::OomDowngrade), "oom-downgrade");
    EXPECT_STREQ(ToString(PreviewPolicyReason::ControlFullQuality), "control-full-quality");
    // A value outside the named reasons must still give a printable string. Giving a new reason
    // the value 19 would break this check.
    EXPECT_STREQ(ToString(static_cast<PreviewPolicyReason>(19)), "unknown");
}

// The admitted flag is passed through as given, while tier and passive statistics come from the
// record.
TEST(AssessPreviewCandidate, CarriesTheRecordsTierAndStatistics) {
    const PreviewProfileRecord record = RecordWithLatencies({100, 110, 120, 130}, F);
    const PreviewCandidateAssessment c = AssessPreviewCandidate(record, true, kDefaults);
    EXPECT_EQ(c.tier, F);
    EXPECT_TRUE(c.admitted);
    EXPECT_EQ(c.passive, ComputePreviewSampleStatistics(record, kDefaults));
    // Visible statistics and headroom stay at their defaults, so a decision that should take them
    // into account needs them set on the result afterwards.
    EXPECT_EQ(c.visible, VisiblePreviewStatistics{});
    EXPECT_FALSE(c.generous_full_headroom);
    EXPECT_FALSE(AssessPreviewCandidate(record, false, kDefaults).admitted);
}

}  // namespace
}  // namespace velmora::inference
