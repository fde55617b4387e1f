/*
 * Pins the numeric limits, decision order and bookkeeping of the adaptive preview policy by
 * calling its free functions and comparing exact results. A classifier turns a sample into a
 * disposition, a recorder updates a record, database or table with it, and a statistics function
 * reduces the stored samples to percentiles, confidence and stall counts. The passive path keys
 * its records by profile identity and works on neural latency and headroom, while the visible path
 * keys them by workload and works on the time until a preview is visible. State built early in a
 * test is often reused by later blocks of it, so those blocks depend on their order.
 */
#include "inference/AdaptivePreviewPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PreviewTestSupport.h"

namespace velmora::inference {
namespace {

using preview_testing::AcceptedSample;
using preview_testing::RecordWithLatencies;
using preview_testing::ValidIdentity;

// Shared by the statistics tests, whose expected values rest on these defaults: a 600 ms stall
// floor, a window of five recent samples, and confidence steps at 3, 8 and 20 samples. Changing a
// default in the struct therefore changes results here. A const object without an initializer also
// needs the struct to give its members defaults or to have its own constructor.
const AdaptivePreviewThresholds kDefaults;

// Casts to numbers outside the enumerators check that ToString returns a fallback text and not a
// null pointer or a neighbour's name. The fallback differs by type: MovingTierAvailabilityReason
// and VisiblePreviewDisposition give "unknown", the others tested here give "invalid".
TEST(PreviewPolicyNames, EveryEnumerationHasItsTextAndFallback) {
    EXPECT_STREQ(ToString(PreviewTier::Economy), "economy");
    EXPECT_STREQ(ToString(PreviewTier::Full), "full");
    EXPECT_STREQ(ToString(static_cast<PreviewTier>(3)), "invalid");
    EXPECT_STREQ(ToString(ProfileConfidence::Provisional), "provisional");
    EXPECT_STREQ(ToString(ProfileConfidence::Mature), "mature");
    EXPECT_STREQ(ToString(static_cast<ProfileConfidence>(-1)), "invalid");
    EXPECT_STREQ(ToString(VisibleResolutionClass::UpTo2_5mp), "up-to-2.5mp");
    EXPECT_STREQ(ToString(VisibleResolutionClass::Over9mp), "over-9mp");
    EXPECT_STREQ(ToString(static_cast<VisibleResolutionClass>(4)), "invalid");
    EXPECT_STREQ(ToString(VisibleTransferClass::Nonlinear), "nonlinear");
    EXPECT_STREQ(ToString(static_cast<VisibleTransferClass>(2)), "invalid");
    EXPECT_STREQ(ToString(VisibleTemporalClass::Enabled), "enabled");
    EXPECT_STREQ(ToString(static_cast<VisibleTemporalClass>(2)), "invalid");
    EXPECT_STREQ(ToString(MovingTierAvailabilityReason::NoQualifiedMovingTier), "no-qualified-moving-tier");
    EXPECT_STREQ(ToString(static_cast<MovingTierAvailabilityReason>(3)), "unknown");
    EXPECT_STREQ(ToString(RuntimePressureSignal::MemoryPressure), "memory-pressure");
    EXPECT_STREQ(ToString(RuntimePressureSignal::OutOfMemory), "out-of-memory");
    EXPECT_STREQ(ToString(static_cast<RuntimePressureSignal>(3)), "invalid");
    EXPECT_STREQ(ToString(VisiblePreviewDisposition::ColdOrAnalysis), "cold-or-analysis");
    EXPECT_STREQ(ToString(static_cast<VisiblePreviewDisposition>(5)), "unknown");
    EXPECT_TRUE(IsValidPreviewTier(PreviewTier::Economy));
    // A negative value catches a check that compares against the upper end alone.
    EXPECT_FALSE(IsValidPreviewTier(static_cast<PreviewTier>(-1)));
}

TEST(ClassifyVisiblePreviewWorkload, PixelBoundsAreInclusive) {
    // Each limit belongs to the class below it, so 2,500,000 pixels is still UpTo2_5mp and one
    // pixel more moves to UpTo5mp. Zero pixels is not an error and lands in the smallest class.
    const std::pair<uint64_t, VisibleResolutionClass> cases[] = {
        {0, VisibleResolutionClass::UpTo2_5mp},     {2500000, VisibleResolutionClass::UpTo2_5mp},
        {2500001, VisibleResolutionClass::UpTo5mp}, {5000000, VisibleResolutionClass::UpTo5mp},
        {5000001, VisibleResolutionClass::UpTo9mp}, {9000000, VisibleResolutionClass::UpTo9mp},
        {9000001, VisibleResolutionClass::Over9mp},
    };
    for (const auto& [pixels, expected] : cases) {
        EXPECT_EQ(ClassifyVisiblePreviewWorkload(pixels, false, false).resolution, expected) << pixels;
    }
    // The two flags act independently of the pixel count: a single pixel still comes out as
    // Nonlinear and Enabled.
    const VisiblePreviewWorkload w = ClassifyVisiblePreviewWorkload(1, true, true);
    EXPECT_EQ(w.transfer, VisibleTransferClass::Nonlinear);
    EXPECT_EQ(w.temporal, VisibleTemporalClass::Enabled);
}

TEST(NextAdaptiveStableEvidenceFloor, AddsEightWithoutPassingTheJsonBound) {
    EXPECT_EQ(NextAdaptiveStableEvidenceFloor(0), 8u);
    EXPECT_EQ(NextAdaptiveStableEvidenceFloor(12), 20u);
    // Just under the cap the full step still applies: the bound minus 9, plus 8, is the bound
    // minus 1.
    EXPECT_EQ(NextAdaptiveStableEvidenceFloor(kMaxExactJsonInteger - 9), kMaxExactJsonInteger - 1);
    EXPECT_EQ(NextAdaptiveStableEvidenceFloor(kMaxExactJsonInteger), kMaxExactJsonInteger);
    // Adding 8 to the largest uint64_t would wrap round to 7, so the cap has to be decided without
    // relying on the plain sum. An input already above the bound is brought down to it.
    EXPECT_EQ(NextAdaptiveStableEvidenceFloor(std::numeric_limits<uint64_t>::max()), kMaxExactJsonInteger);
}

TEST(ValidatePreviewProfileIdentity, RefusesUnsafeLabelsWithTheFirstReason) {
    // Each case starts from a valid identity and damages it. A colon is refused as the second byte
    // after a letter ("C:gpu") but accepted further on ("gpu:0"). Slashes, backslashes, double
    // dots and control bytes are refused, while bytes above 0x7F pass, so UTF-8 labels work. The
    // driver label may be empty but is otherwise checked for unsafe content, with a message of its
    // own.
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing; a lambda with a
        // capture would not convert to this type.
        void (*change)(PreviewProfileIdentity&);
        const char* error;  // empty: valid
    } cases[] = {
        {"valid", [](PreviewProfileIdentity&) {}, ""},
        {"160 bytes", [](PreviewProfileIdentity& id) { id.cpu_identity = std::string(160, 'c'); }, ""},
        {"161 bytes", [](PreviewProfileIdentity& id) { id.cpu_identity = std::string(161, 'c'); },
         "unsafe or missing profile identity field: cpu_identity"},
        {"colon later", [](PreviewProfileIdentity& id) { id.device_identity = "gpu:0"; }, ""},
        {"letter then colon", [](PreviewProfileIdentity& id) { id.device_identity = "C:gpu"; },
         "unsafe or missing profile identity field: device_identity"},
        {"slash", [](PreviewProfileIdentity& id) { id.model_identity = "a/b"; },
         "unsafe or missing profile identity field: model_identity"},
        {"backslash", [](PreviewProfileIdentity& id) { id.precision = "a\\b"; },
         "unsafe or missing profile identity field: precision"},
        {"two dots", [](PreviewProfileIdentity& id) { id.runtime_identity = "a..b"; },
         "unsafe or missing profile identity field: runtime_identity"},
        {"tab", [](PreviewProfileIdentity& id) { id.provider = "a\tb"; },
         "unsafe or missing profile identity field: provider"},
        {"delete byte", [](PreviewProfileIdentity& id) { id.provider = "a\x7f"; },
         "unsafe or missing profile identity field: provider"},
        {"utf-8 passes", [](PreviewProfileIdentity& id) { id.cpu_identity = "Proc\xC3\xA9ssor"; }, ""},
        {"empty platform", [](PreviewProfileIdentity& id) { id.platform.clear(); },
         "unsafe or missing profile identity field: platform"},
        {"first failing field wins",
         [](PreviewProfileIdentity& id) {
             // Two fields are broken at once. The message names policy_version, so that field is
             // examined before device_memory_class, and validation reports the earliest failure in
             // its own order, not in the order of the damage.
             id.device_memory_class.clear();
             id.policy_version = "x/y";
         },
         "unsafe or missing profile identity field: policy_version"},
        {"empty driver", [](PreviewProfileIdentity& id) { id.driver_identity.clear(); }, ""},
        {"unsafe driver", [](PreviewProfileIdentity& id) { id.driver_identity = "a://b"; },
         "unsafe profile driver identity"},
        {"63-digit digest", [](PreviewProfileIdentity& id) { id.provider_artifact_sha256 = std::string(63, 'a'); },
         "provider identities must be empty or SHA-256 values"},
        {"non-hex digest", [](PreviewProfileIdentity& id) { id.provider_configuration_sha256 = std::string(64, 'g'); },
         "provider identities must be empty or SHA-256 values"},
        {"upper-case digest", [](PreviewProfileIdentity& id) { id.provider_artifact_sha256 = std::string(64, 'F'); },
         ""},
        {"tier 3", [](PreviewProfileIdentity& id) { id.tier = static_cast<PreviewTier>(3); },
         "preview profile tier is invalid"},
        {"tier -1", [](PreviewProfileIdentity& id) { id.tier = static_cast<PreviewTier>(-1); },
         "preview profile tier is invalid"},
        {"negative device", [](PreviewProfileIdentity& id) { id.device_id = -1; },
         "preview profile device index must be non-negative"},
    };
    for (const Case& c : cases) {
        PreviewProfileIdentity id = ValidIdentity();
        c.change(id);
        // The old text must disappear in either outcome: a valid identity has to clear the message
        // and an invalid one has to replace it. Starting from an empty string would hide a
        // validator that leaves the argument alone on success.
        std::string error = "stale";
        const bool valid = ValidatePreviewProfileIdentity(id, &error);
        // An empty expected message doubles as the flag for "valid", so result and message are
        // checked against the same entry and cannot disagree.
        EXPECT_EQ(valid, std::string(c.error).empty()) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }
}

// Several conditions can hold for one sample, and the result depends on which is tested first:
// pressure, then validity of the numbers, then cache hit, cold start and incompleteness. Headroom
// must lie between 0 and 1, with exactly -1 standing for unknown, so -0.5 is invalid. Negative
// zero is accepted as a latency because it compares equal to zero.
TEST(ClassifyPassivePreviewSample, DecidesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        PassivePreviewSample sample;
        PassivePreviewDisposition expected;
    };
    // Starts from a sample that would be accepted, so the change alone decides the result. The
    // parameter is generic because one of the lambdas passed in captures the NaN value and so
    // cannot be a function pointer.
    auto with = [](auto change) {
        PassivePreviewSample s = AcceptedSample(100.0);
        change(s);
        return s;
    };
    const Case cases[] = {
        {"accepted", AcceptedSample(100.0), PassivePreviewDisposition::Accepted},
        {"negative zero latency", AcceptedSample(-0.0), PassivePreviewDisposition::Accepted},
        {"unknown headroom", AcceptedSample(10.0, -1.0), PassivePreviewDisposition::Accepted},
        {"headroom -0.5", AcceptedSample(10.0, -0.5), PassivePreviewDisposition::Invalid},
        {"headroom 1.01", AcceptedSample(10.0, 1.01), PassivePreviewDisposition::Invalid},
        {"NaN latency", AcceptedSample(nan), PassivePreviewDisposition::Invalid},
        {"pressure beats bad timing", with([&](PassivePreviewSample& s) {
             // With a NaN latency this sample would be Invalid if timing were looked at first.
             // Testing pressure earlier keeps an out-of-memory event from being lost when the
             // failed run has no usable timing.
             s.neural_latency_ms = nan;
             s.pressure = RuntimePressureSignal::OutOfMemory;
         }),
         PassivePreviewDisposition::Pressure},
        {"unknown pressure", with([](PassivePreviewSample& s) { s.pressure = static_cast<RuntimePressureSignal>(3); }),
         PassivePreviewDisposition::Invalid},
        {"cache hit before cold", with([](PassivePreviewSample& s) { s.cache_hit = s.cold_start = true; }),
         PassivePreviewDisposition::CacheHit},
        {"cold before incomplete", with([](PassivePreviewSample& s) {
             // Both conditions hold here. ColdStart wins, so an unfinished cold run is counted as
             // a cold start and not as incomplete.
             s.cold_start = true;
             s.completed = false;
         }),
         PassivePreviewDisposition::ColdStart},
        {"not completed", with([](PassivePreviewSample& s) { s.completed = false; }),
         PassivePreviewDisposition::Incomplete},
        {"superseded", with([](PassivePreviewSample& s) { s.superseded = true; }),
         PassivePreviewDisposition::Incomplete},
        {"exclusion a", with([](PassivePreviewSample& s) { s.exclusion_a = true; }),
         PassivePreviewDisposition::Incomplete},
        {"exclusion b", with([](PassivePreviewSample& s) { s.exclusion_b = true; }),
         PassivePreviewDisposition::Incomplete},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyPassivePreviewSample(c.sample), c.expected) << c.label;
}

TEST(RecordPassivePreviewSample, RollsSamplesAndKeepsCounting) {
    PreviewProfileRecord record;
    record.identity = ValidIdentity();
    // Latencies 0 to 32 make 33 samples for a window of 32, so the sample with latency 0 drops off
    // the front and 1 becomes the oldest. The accepted count is a running total and reaches 33,
    // which is why it cannot be derived from samples.size().
    for (int i = 0; i < 33; ++i) {
        EXPECT_EQ(RecordPassivePreviewSample(record, AcceptedSample(i)), PassivePreviewDisposition::Accepted);
    }
    ASSERT_EQ(record.samples.size(), 32u);
    EXPECT_EQ(record.samples.front().neural_latency_ms, 1.0);
    EXPECT_EQ(record.samples.back().neural_latency_ms, 32.0);
    EXPECT_EQ(record.accepted_sample_count, 33u);

    PassivePreviewSample cached = AcceptedSample(5);
    cached.cache_hit = true;
    PassivePreviewSample cold = AcceptedSample(5);
    cold.cold_start = true;
    PassivePreviewSample partial = AcceptedSample(5);
    partial.completed = false;
    // Each of these three dispositions has a counter of its own and leaves the rolling samples and
    // the accepted total alone, so excluded runs never reach the percentiles.
    RecordPassivePreviewSample(record, cached);
    RecordPassivePreviewSample(record, cold);
    RecordPassivePreviewSample(record, partial);
    RecordPassivePreviewSample(record, AcceptedSample(5, 2.0));  // invalid: nothing changes
    EXPECT_EQ(record.cache_hits, 1u);
    EXPECT_EQ(record.cold_starts, 1u);
    EXPECT_EQ(record.incomplete, 1u);
    EXPECT_EQ(record.accepted_sample_count, 33u);
    EXPECT_EQ(record.samples.size(), 32u);

    // The count stops at the JSON bound.
    record.accepted_sample_count = kMaxExactJsonInteger;
    // Counting on would produce integers that a JSON number held as a double can no longer tell
    // apart.
    RecordPassivePreviewSample(record, AcceptedSample(1));
    EXPECT_EQ(record.accepted_sample_count, kMaxExactJsonInteger);
}

TEST(RecordPassivePreviewSample, PressureOnTheFullTierDemandsFreshEvidence) {
    // Latency 0 and unknown headroom serve as placeholders, since a pressure sample is counted as
    // an event and its numbers are not stored.
    PassivePreviewSample memory = AcceptedSample(0, -1);
    memory.pressure = RuntimePressureSignal::MemoryPressure;
    PassivePreviewSample oom = memory;
    oom.pressure = RuntimePressureSignal::OutOfMemory;

    PreviewProfileRecord full = RecordWithLatencies({100, 100, 100}, PreviewTier::Full);
    EXPECT_EQ(RecordPassivePreviewSample(full, memory), PassivePreviewDisposition::Pressure);
    EXPECT_EQ(full.memory_pressure, 1u);
    // Three accepted samples plus the step of 8 give a floor of 11: a full-tier profile under
    // pressure has to gather eight more accepted samples to reach it.
    EXPECT_EQ(full.promotion_not_before_accepted_sample_count, 11u);
    full.promotion_not_before_accepted_sample_count = 50;  // a higher floor is kept
    // The accepted count is still 3, so this event would again ask for 11. The floor moves to the
    // larger of the old and new values, so a later event cannot shorten a wait already imposed.
    RecordPassivePreviewSample(full, oom);
    EXPECT_EQ(full.out_of_memory, 1u);
    EXPECT_EQ(full.promotion_not_before_accepted_sample_count, 50u);
    EXPECT_EQ(full.samples.size(), 3u);

    // Below the full tier the event is counted but the floor stays at 0.
    PreviewProfileRecord preview = RecordWithLatencies({100}, PreviewTier::Preview);
    RecordPassivePreviewSample(preview, oom);
    EXPECT_EQ(preview.out_of_memory, 1u);
    EXPECT_EQ(preview.promotion_not_before_accepted_sample_count, 0u);
}

TEST(ComputePreviewSampleStatistics, EmptyRecordIsAllZero) {
    PreviewProfileRecord record;
    const PreviewSampleStatistics stats = ComputePreviewSampleStatistics(record, kDefaults);
    // Equality with a default-constructed struct would still hold if a default in the struct
    // changed, so the next two lines pin the confidence and headroom values by name.
    EXPECT_EQ(stats, PreviewSampleStatistics{});
    EXPECT_EQ(stats.confidence, ProfileConfidence::Unprofiled);
    EXPECT_FALSE(stats.headroom_known);
}

TEST(ComputePreviewSampleStatistics, IsolatedStallsAreRemovedAndClustersKept) {
    // The median is 100, three medians are 300, and the 600 ms floor is larger, so 600 is the
    // limit. The lone 2000 exceeds it and is left out, and the percentiles are taken from the four
    // remaining 100s.
    PreviewSampleStatistics stats =
        ComputePreviewSampleStatistics(RecordWithLatencies({100, 100, 100, 100, 2000}), kDefaults);
    EXPECT_EQ(stats.isolated_stalls_removed, 1u);
    EXPECT_EQ(stats.p50_ms, 100.0);
    EXPECT_EQ(stats.p90_ms, 100.0);
    EXPECT_EQ(stats.p95_ms, 100.0);
    EXPECT_EQ(stats.recent_stalls, 1u);  // the plain floor, not the filter

    // The median is again 100 and the limit 600, yet all three 900s stay. The first of them sits
    // between two fast samples, so isolation is not a matter of neighbours alone: repeated slow
    // samples are treated as real behaviour. With seven values the 90th percentile is rank 7,
    // which is 900.
    stats = ComputePreviewSampleStatistics(RecordWithLatencies({100, 900, 100, 900, 900, 100, 100}), kDefaults);
    EXPECT_EQ(stats.isolated_stalls_removed, 0u);
    EXPECT_EQ(stats.p90_ms, 900.0);
    EXPECT_EQ(stats.recent_stalls, 2u);  // the last five: 100 900 900 100 100

    // With one or two samples nothing is filtered.
    stats = ComputePreviewSampleStatistics(RecordWithLatencies({10, 5000}), kDefaults);
    // Two values give no majority to call either one an outlier, so 5000 stays. Rank 1 of 2 is the
    // median and rank 2 the 95th percentile.
    EXPECT_EQ(stats.isolated_stalls_removed, 0u);
    EXPECT_EQ(stats.p50_ms, 10.0);
    EXPECT_EQ(stats.p95_ms, 5000.0);

    // The limit is the larger of three medians and the floor.
    stats = ComputePreviewSampleStatistics(RecordWithLatencies({300, 300, 300, 300, 950}), kDefaults);
    EXPECT_EQ(stats.isolated_stalls_removed, 1u);
    // Three medians are 900 here. The 950 above was removed, but 850 stays although it is over the
    // 600 ms floor, so a profile that is slow throughout gets a proportionally wider limit.
    stats = ComputePreviewSampleStatistics(RecordWithLatencies({300, 300, 300, 300, 850}), kDefaults);
    EXPECT_EQ(stats.isolated_stalls_removed, 0u);
}

TEST(ComputePreviewSampleStatistics, NearestRankPercentilesConfidenceAndHeadroom) {
    // The latencies are deliberately out of order, since ranks only make sense on sorted values.
    // For ten samples the 95th percentile is 9.5, rounded up to rank 10, which is 100.
    PreviewProfileRecord record = RecordWithLatencies({50, 10, 40, 20, 30, 60, 70, 80, 90, 100});
    record.samples[3].headroom = 0.25;
    PreviewSampleStatistics stats = ComputePreviewSampleStatistics(record, kDefaults);
    EXPECT_EQ(stats.samples, 10u);
    EXPECT_EQ(stats.p50_ms, 50.0);  // rank 5 of 10
    EXPECT_EQ(stats.p90_ms, 90.0);  // rank 9
    EXPECT_EQ(stats.p95_ms, 100.0);
    EXPECT_EQ(stats.confidence, ProfileConfidence::Stable);
    EXPECT_TRUE(stats.headroom_known);
    EXPECT_EQ(stats.minimum_headroom, 0.25);

    // One sample with unknown headroom makes the minimum unknown for the whole record. The
    // reported minimum then falls back to 0, so the marker -1 does not leak out as if it were a
    // measurement; headroom_known tells the two meanings of 0 apart.
    record.samples[0].headroom = -1.0;
    stats = ComputePreviewSampleStatistics(record, kDefaults);
    EXPECT_FALSE(stats.headroom_known);
    EXPECT_EQ(stats.minimum_headroom, 0.0);

    // Pairs on both sides of each step: Provisional starts at 3 samples, Stable at 8 and Mature at
    // 20.
    const std::pair<size_t, ProfileConfidence> confidence[] = {
        {2, ProfileConfidence::Unprofiled}, {3, ProfileConfidence::Provisional}, {7, ProfileConfidence::Provisional},
        {8, ProfileConfidence::Stable},     {19, ProfileConfidence::Stable},     {20, ProfileConfidence::Mature}};
    for (const auto& [n, expected] : confidence) {
        // The identity is left at its default, which works because recording into a record
        // directly does not validate it. That check belongs to AddPassivePreviewSample.
        PreviewProfileRecord r;
        for (size_t i = 0; i < n; ++i) RecordPassivePreviewSample(r, AcceptedSample(10));
        EXPECT_EQ(ComputePreviewSampleStatistics(r, kDefaults).confidence, expected) << n;
    }

    // The accepted count reported is never below the stored samples.
    record.accepted_sample_count = 0;
    // The floor is passed through as stored, even though it is above the accepted count of 10.
    record.promotion_not_before_accepted_sample_count = 17;
    stats = ComputePreviewSampleStatistics(record, kDefaults);
    EXPECT_EQ(stats.accepted_sample_count, 10u);
    EXPECT_EQ(stats.promotion_not_before_accepted_sample_count, 17u);
}

// Builds a visible sample that is accepted as it stands. The fields not set here keep their struct
// defaults, so those defaults must themselves be acceptable to the classifier.
VisiblePreviewSample Visible(double visible_ms, double neural_ms, PreviewTier tier = PreviewTier::Preview,
                             VisiblePreviewWorkload workload = {}) {
    VisiblePreviewSample s;
    s.workload = workload;
    s.tier = tier;
    s.admitted_to_visible_ms = visible_ms;
    s.neural_ms = neural_ms;
    // These have to be true: the cases below show that clearing warm_path, generation_current or
    // completion_b gets the sample rejected.
    s.completion_a = s.completion_b = s.generation_current = s.warm_path = true;
    return s;
}

TEST(ClassifyVisiblePreviewSample, DecidesInOrder) {
    auto with = [](auto change) {
        VisiblePreviewSample s = Visible(100, 40);
        change(s);
        return s;
    };
    // The order tested is invalid numbers or tier, decoded cache hit, cold or not warm, then the
    // incomplete conditions. A sample that is both a cache hit and cold counts as a cache hit. A
    // change_to_visible_ms of 0 is a real measurement and passes, while -0.5 is invalid.
    const std::pair<VisiblePreviewSample, VisiblePreviewDisposition> cases[] = {
        {Visible(100, 40), VisiblePreviewDisposition::Accepted},
        {with([](VisiblePreviewSample& s) { s.change_to_visible_ms = 0; }), VisiblePreviewDisposition::Accepted},
        {with([](VisiblePreviewSample& s) { s.change_to_visible_ms = -0.5; }), VisiblePreviewDisposition::Invalid},
        {with([](VisiblePreviewSample& s) { s.tier = static_cast<PreviewTier>(3); }),
         VisiblePreviewDisposition::Invalid},
        {with([](VisiblePreviewSample& s) { s.neural_ms = -1; }), VisiblePreviewDisposition::Invalid},
        {with([](VisiblePreviewSample& s) { s.decoded_cache_hit = s.cold_start = true; }),
         VisiblePreviewDisposition::DecodedCacheHit},
        {with([](VisiblePreviewSample& s) { s.warm_path = false; }), VisiblePreviewDisposition::ColdOrAnalysis},
        {with([](VisiblePreviewSample& s) {
             // An excluded cold run is reported as cold, because that test comes before the
             // exclusions.
             s.cold_start = true;
             s.exclusion_a = true;
         }),
         VisiblePreviewDisposition::ColdOrAnalysis},
        {with([](VisiblePreviewSample& s) { s.pressure_or_fallback = true; }), VisiblePreviewDisposition::Incomplete},
        {with([](VisiblePreviewSample& s) { s.exclusion_c = true; }), VisiblePreviewDisposition::Incomplete},
        {with([](VisiblePreviewSample& s) { s.generation_current = false; }), VisiblePreviewDisposition::Incomplete},
        {with([](VisiblePreviewSample& s) { s.completion_b = false; }), VisiblePreviewDisposition::Incomplete},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ClassifyVisiblePreviewSample(cases[i].first), cases[i].second) << i;
    }
}

TEST(AddVisiblePreviewSample, RollsSamplesAndRenumbersAWrappedSequence) {
    VisiblePreviewProfileTable table;
    VisiblePreviewSample rejected = Visible(100, 40);
    rejected.warm_path = false;
    EXPECT_EQ(AddVisiblePreviewSample(table, rejected), VisiblePreviewDisposition::ColdOrAnalysis);
    // A rejected sample leaves no profile behind. The passive database differs: there a cache hit
    // does create a record.
    EXPECT_TRUE(table.profiles.empty());

    // Spreads 0 to 15 over four resolutions, two transfers and two temporal classes without
    // repeats; 13, for example, gives resolution 1, transfer 1 and temporal 1. These sixteen
    // combinations exactly fill the table, so nothing is evicted in this test.
    auto workload = [](int i) {
        return VisiblePreviewWorkload{static_cast<VisibleResolutionClass>(i % 4),
                                      static_cast<VisibleTransferClass>((i / 4) % 2),
                                      static_cast<VisibleTemporalClass>((i / 8) % 2)};
    };
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(AddVisiblePreviewSample(table, Visible(10, 5, PreviewTier::Preview, workload(i))),
                  VisiblePreviewDisposition::Accepted);
    }
    ASSERT_EQ(table.profiles.size(), 16u);
    EXPECT_EQ(table.next_sequence, 17u);

    table.next_sequence = 0;  // wrapped: renumber in table order, then continue
    AddVisiblePreviewSample(table, Visible(10, 5, PreviewTier::Preview, workload(3)));
    EXPECT_EQ(table.profiles[0].last_use, 1u);
    EXPECT_EQ(table.profiles[15].last_use, 16u);
    // Renumbering first gives this profile 4, its place in the table, and the new use then moves
    // it to 17. Numbering after the update would have lost that it was the latest one used.
    EXPECT_EQ(FindVisiblePreviewProfile(table, workload(3))->last_use, 17u);
    EXPECT_EQ(table.next_sequence, 18u);

    // Samples roll beyond 32 and keep the non-neural time, never below zero.
    for (int i = 0; i < 40; ++i) AddVisiblePreviewSample(table, Visible(100 + i, 150, PreviewTier::Full, workload(7)));
    // Forty samples run from 100 to 139 ms and the last 32 remain, so the oldest is 100 + 8 = 108.
    // The neural time of 150 exceeds each visible time, and the difference is held at 0 instead of
    // going negative.
    const VisiblePreviewProfile* profile = FindVisiblePreviewProfile(table, workload(7));
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->samples.size(), 32u);
    EXPECT_EQ(profile->samples.front().visible_ms, 108.0);
    EXPECT_EQ(profile->samples.back().non_neural_ms, 0.0);
    EXPECT_EQ(profile->samples.back().tier, PreviewTier::Full);
    AddVisiblePreviewSample(table, Visible(100, 40, PreviewTier::Preview, workload(7)));
    EXPECT_EQ(FindVisiblePreviewProfile(table, workload(7))->samples.back().non_neural_ms, 60.0);
}

TEST(AddVisiblePreviewSample, EvictsTheLeastRecentlyUsedProfile) {
    // Sixteen profiles under distinct (synthetic) resolution classes, profile 5 the oldest.
    VisiblePreviewProfileTable table;
    for (int i = 0; i < 16; ++i) {
        VisiblePreviewProfile profile;
        profile.workload.resolution = static_cast<VisibleResolutionClass>(i);
        // Profile 5 gets the lowest number; the others run from 10 to 25, all below the next
        // sequence of 40 set further down.
        profile.last_use = i == 5 ? 1 : 10 + i;
        table.profiles.push_back(profile);
    }
    table.profiles[9].last_use = 1;  // a tie: the first in table order goes
    table.next_sequence = 40;
    // Must differ from all sixteen workloads, or the call would update an existing profile and
    // evict nothing.
    const VisiblePreviewWorkload newcomer{VisibleResolutionClass::UpTo2_5mp, VisibleTransferClass::Nonlinear,
                                          VisibleTemporalClass::Enabled};
    // Copied before the call, because the eviction shifts later profiles down by one: afterwards
    // index 5 holds what was at index 6.
    const VisiblePreviewWorkload evicted = table.profiles[5].workload;
    const VisiblePreviewWorkload sixth = table.profiles[6].workload;
    ASSERT_EQ(AddVisiblePreviewSample(table, Visible(10, 5, PreviewTier::Preview, newcomer)),
              VisiblePreviewDisposition::Accepted);
    EXPECT_EQ(table.profiles.size(), 16u);
    EXPECT_EQ(FindVisiblePreviewProfile(table, evicted), nullptr);
    EXPECT_EQ(table.profiles[5].workload, sixth);  // the others keep their order
    EXPECT_EQ(table.profiles.back().workload, newcomer);
    EXPECT_EQ(table.profiles.back().last_use, 40u);
    EXPECT_EQ(table.next_sequence, 41u);
}

TEST(ComputeVisiblePreviewStatistics, ProjectsObservesAndFindsTails) {
    VisiblePreviewProfile profile;
    for (int i = 0; i < 8; ++i) profile.samples.push_back({PreviewTier::Full, 500.0, 200.0});
    for (int i = 0; i < 4; ++i) profile.samples.push_back({PreviewTier::Preview, 150.0, 50.0});
    // The projection adds the 90th percentile of non-neural time, 200, to the given neural time,
    // 300, which makes 500. The observed figure comes independently from the eight full-tier
    // samples. At 500 ms they are judged too slow yet remain under the 600 ms stall floor, hence
    // no recent stalls.
    VisiblePreviewStatistics stats = ComputeVisiblePreviewStatistics(profile, PreviewTier::Full, 300.0, kDefaults);
    EXPECT_EQ(stats.sample_count, 12u);
    EXPECT_EQ(stats.tier_sample_count, 8u);
    EXPECT_EQ(stats.confidence, ProfileConfidence::Stable);
    EXPECT_EQ(stats.non_neural_p90_ms, 200.0);
    EXPECT_EQ(stats.projected_tier_p90_ms, 500.0);
    EXPECT_EQ(stats.observed_tier_p90_ms, 500.0);
    EXPECT_TRUE(stats.projected_full_too_slow);
    EXPECT_TRUE(stats.observed_tier_too_slow);
    EXPECT_EQ(stats.recent_tier_stalls, 0u);
    EXPECT_FALSE(stats.recent_tier_tail);

    // The preview tier is never "projected too slow"; a negative neural p90 counts as 0.
    stats = ComputeVisiblePreviewStatistics(profile, PreviewTier::Preview, -5.0, kDefaults);
    // The preview samples alone would give 50 ms of non-neural time. The 200 shows that this
    // percentile is pooled over both tiers, whereas the observed figure uses just the samples of
    // the requested tier.
    EXPECT_EQ(stats.projected_tier_p90_ms, 200.0);
    EXPECT_FALSE(stats.projected_full_too_slow);
    EXPECT_FALSE(stats.observed_tier_too_slow);  // fewer than 8 tier samples

    // Three of the last five tier samples above 600 ms make a tail (and survive the filter).
    VisiblePreviewProfile tail;
    // The median of these five is 700, so the filter limit is 2100 and nothing is removed. The
    // stall count uses the plain 600 ms floor and finds three.
    for (double ms : {100.0, 700.0, 100.0, 700.0, 700.0}) tail.samples.push_back({PreviewTier::Preview, ms, 10.0});
    stats = ComputeVisiblePreviewStatistics(tail, PreviewTier::Preview, 50.0, kDefaults);
    EXPECT_EQ(stats.recent_tier_stalls, 3u);
    EXPECT_TRUE(stats.recent_tier_tail);
    EXPECT_EQ(stats.observed_tier_p90_ms, 700.0);
}

TEST(AddPassivePreviewSample, ValidatesBeforeTouchingTheDatabase) {
    PreviewProfileDatabase database;
    std::string error;
    PreviewProfileIdentity bad = ValidIdentity();
    bad.platform.clear();
    // The identity is checked along with the sample before any record is looked up or created, so
    // a refused call neither adds a profile nor uses up a sequence number. The comparison with an
    // empty database below covers all three refusals.
    EXPECT_EQ(AddPassivePreviewSample(database, bad, AcceptedSample(10), &error), PassivePreviewDisposition::Invalid);
    EXPECT_EQ(error, "unsafe or missing profile identity field: platform");
    EXPECT_EQ(AddPassivePreviewSample(database, ValidIdentity(), AcceptedSample(-1), &error),
              PassivePreviewDisposition::Invalid);
    EXPECT_EQ(error, "passive preview sample is invalid");
    PassivePreviewSample unknown = AcceptedSample(10);
    unknown.pressure = static_cast<RuntimePressureSignal>(7);
    EXPECT_EQ(AddPassivePreviewSample(database, ValidIdentity(), unknown, &error), PassivePreviewDisposition::Invalid);
    EXPECT_EQ(database, PreviewProfileDatabase{});

    // A cache hit still creates its record and takes a use sequence.
    PassivePreviewSample cached = AcceptedSample(10);
    cached.cache_hit = true;
    EXPECT_EQ(AddPassivePreviewSample(database, ValidIdentity(), cached, &error), PassivePreviewDisposition::CacheHit);
    // The message left by the earlier refusals is cleared even though the sample was not Accepted:
    // an excluded sample is an ordinary outcome, not an error.
    EXPECT_TRUE(error.empty());
    ASSERT_EQ(database.profiles.size(), 1u);
    EXPECT_EQ(database.profiles[0].use_sequence, 1u);
    EXPECT_EQ(database.profiles[0].cache_hits, 1u);
    EXPECT_EQ(database.next_use_sequence, 2u);
    // The result points at the element inside the database and is not a copy, so a later insertion
    // or eviction may leave it dangling.
    EXPECT_EQ(FindPreviewProfile(database, ValidIdentity()), &database.profiles[0]);
}

TEST(AddPassivePreviewSample, EvictsTheLeastRecentlyUsedAndRenumbers) {
    PreviewProfileDatabase database;
    // Changing just the device index is enough to make a different key.
    auto identity = [](int i) {
        PreviewProfileIdentity id = ValidIdentity();
        id.device_id = i;
        return id;
    };
    // These 32 uses take sequences 1 to 32. Using identity 0 again moves it from 1 to 33, which
    // leaves identity 1, at sequence 2, as the one to evict when identity 99 arrives and takes 34.
    for (int i = 0; i < 32; ++i) AddPassivePreviewSample(database, identity(i), AcceptedSample(10));
    AddPassivePreviewSample(database, identity(0), AcceptedSample(10));  // identity 1 is now the oldest
    AddPassivePreviewSample(database, identity(99), AcceptedSample(10));
    ASSERT_EQ(database.profiles.size(), 32u);
    EXPECT_EQ(FindPreviewProfile(database, identity(1)), nullptr);
    EXPECT_EQ(database.profiles[1].identity.device_id, 2);  // order kept
    EXPECT_EQ(database.profiles.back().identity.device_id, 99);
    EXPECT_EQ(database.profiles.back().use_sequence, 34u);

    // At the JSON bound the sequences are renumbered by their order of use (the records stay put).
    database.profiles[3].use_sequence = kMaxExactJsonInteger - 2;  // identity 4, the most recent
    database.next_use_sequence = kMaxExactJsonInteger;
    // Ranking by use gives identity 2 rank 1, identity 3 rank 2, identities 5 to 31 ranks 3 to 29,
    // then 0, 99 and 4 ranks 30, 31 and 32. The new use then moves identity 2 to 33. Numbering in
    // stored order would instead lose the record of which profile is oldest.
    AddPassivePreviewSample(database, identity(2), AcceptedSample(10));
    EXPECT_EQ(database.profiles[3].identity.device_id, 4);
    EXPECT_EQ(database.profiles[3].use_sequence, 32u);
    EXPECT_EQ(FindPreviewProfile(database, identity(0))->use_sequence, 30u);
    EXPECT_EQ(FindPreviewProfile(database, identity(99))->use_sequence, 31u);
    EXPECT_EQ(FindPreviewProfile(database, identity(3))->use_sequence, 2u);
    EXPECT_EQ(FindPreviewProfile(database, identity(2))->use_sequence, 33u);
    EXPECT_EQ(database.next_use_sequence, 34u);
}

}  // namespace
}  // namespace velmora::inference
