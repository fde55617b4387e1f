#pragma once

// Vocabulary and evidence of the adaptive preview policy: passive samples (warm decode latency with
// a memory-headroom reading) kept per machine and runtime in profile records, visible samples
// (admission to visible frame) kept per effect instance by workload class, and their statistics
// (nearest-rank percentiles after isolated stalls are removed). Plain computation on caller-owned
// data: no files, locks or threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inference/PreviewProfileIdentity.h"

namespace velmora::inference {

// The largest integer a JSON number carries exactly (2^53 - 1); counters and sequences stay within it.
inline constexpr uint64_t kMaxExactJsonInteger = 9007199254740991ull;
inline constexpr size_t kMaxPreviewProfiles = 32;
inline constexpr size_t kMaxPreviewSamples = 32;
inline constexpr size_t kMaxVisiblePreviewProfiles = 16;
inline constexpr size_t kMaxVisiblePreviewSamples = 32;

enum class ProfileConfidence : int32_t { Unprofiled = 0, Provisional = 1, Stable = 2, Mature = 3 };
enum class VisibleResolutionClass : int32_t { UpTo2_5mp = 0, UpTo5mp = 1, UpTo9mp = 2, Over9mp = 3 };
enum class VisibleTransferClass : int32_t { Identity = 0, Nonlinear = 1 };
enum class VisibleTemporalClass : int32_t { Off = 0, Enabled = 1 };
enum class MovingTierAvailabilityReason : int32_t {
    Available = 0,
    NoAdmittedMovingDescriptor = 1,
    NoQualifiedMovingTier = 2,
};
enum class RuntimePressureSignal : int32_t { None = 0, MemoryPressure = 1, OutOfMemory = 2 };

// What became of a passive sample.
enum class PassivePreviewDisposition : int32_t {
    Accepted = 0,
    CacheHit = 1,
    ColdStart = 2,
    Pressure = 3,
    Incomplete = 4,
    Invalid = 5,
};

// What became of a visible sample.
enum class VisiblePreviewDisposition : int32_t {
    Accepted = 0,
    DecodedCacheHit = 1,
    ColdOrAnalysis = 2,
    Incomplete = 3,
    Invalid = 4,
};

// Text names; an out-of-range value gives "invalid" ("unknown" for the availability reason and the
// visible disposition).
const char* ToString(PreviewTier value) noexcept;
const char* ToString(ProfileConfidence value) noexcept;
const char* ToString(VisibleResolutionClass value) noexcept;
const char* ToString(VisibleTransferClass value) noexcept;
const char* ToString(VisibleTemporalClass value) noexcept;
const char* ToString(MovingTierAvailabilityReason value) noexcept;
const char* ToString(RuntimePressureSignal value) noexcept;  // "none", "memory-pressure", "out-of-memory"
const char* ToString(VisiblePreviewDisposition value) noexcept;

bool IsValidPreviewTier(PreviewTier tier) noexcept;

struct ComparablePreviewSample {
    double neural_latency_ms = 0.0;
    double headroom = -1.0;

    bool operator==(const ComparablePreviewSample& other) const = default;
};

struct PreviewProfileRecord {
    PreviewProfileIdentity identity;
    std::vector<ComparablePreviewSample> samples;  // at most 32, oldest first
    uint64_t cache_hits = 0;
    uint64_t cold_starts = 0;
    uint64_t incomplete = 0;
    uint64_t memory_pressure = 0;
    uint64_t out_of_memory = 0;
    uint64_t accepted_sample_count = 0;  // never less than the number of stored samples
    uint64_t promotion_not_before_accepted_sample_count = 0;
    uint64_t use_sequence = 0;

    bool operator==(const PreviewProfileRecord& other) const = default;
};

struct PreviewProfileDatabase {
    std::vector<PreviewProfileRecord> profiles;  // at most 32
    uint64_t next_use_sequence = 1;              // above every profile's use sequence

    bool operator==(const PreviewProfileDatabase& other) const = default;
};

struct PassivePreviewSample {
    double neural_latency_ms = 0.0;  // finite and not negative
    double headroom = -1.0;          // 0 to 1, or exactly -1 when unknown
    bool completed = false;
    bool cache_hit = false;
    bool cold_start = false;
    bool exclusion_a = false;
    bool superseded = false;
    bool exclusion_b = false;
    RuntimePressureSignal pressure = RuntimePressureSignal::None;
};

struct PreviewSampleStatistics {
    uint64_t samples = 0;
    uint64_t accepted_sample_count = 0;
    uint64_t promotion_not_before_accepted_sample_count = 0;
    ProfileConfidence confidence = ProfileConfidence::Unprofiled;
    double p50_ms = 0.0;
    double p90_ms = 0.0;
    double p95_ms = 0.0;
    uint64_t recent_stalls = 0;
    bool headroom_known = false;
    double minimum_headroom = 0.0;
    uint64_t isolated_stalls_removed = 0;

    bool operator==(const PreviewSampleStatistics& other) const = default;
};

struct VisiblePreviewWorkload {
    VisibleResolutionClass resolution = VisibleResolutionClass::UpTo2_5mp;
    VisibleTransferClass transfer = VisibleTransferClass::Identity;
    VisibleTemporalClass temporal = VisibleTemporalClass::Off;

    bool operator==(const VisiblePreviewWorkload& other) const = default;
};

struct VisiblePreviewSample {
    VisiblePreviewWorkload workload;
    PreviewTier tier = PreviewTier::Preview;
    double admitted_to_visible_ms = 0.0;
    double change_to_visible_ms = -1.0;  // -1 when unknown
    double neural_ms = 0.0;
    bool completion_a = false;
    bool completion_b = false;
    bool generation_current = false;
    bool warm_path = false;
    bool decoded_cache_hit = false;
    bool cold_start = false;
    bool exclusion_a = false;
    bool exclusion_b = false;
    bool exclusion_c = false;
    bool pressure_or_fallback = false;
};

struct ComparableVisiblePreviewSample {
    PreviewTier tier = PreviewTier::Preview;
    double visible_ms = 0.0;
    double non_neural_ms = 0.0;

    bool operator==(const ComparableVisiblePreviewSample& other) const = default;
};

struct VisiblePreviewProfile {
    VisiblePreviewWorkload workload;
    std::vector<ComparableVisiblePreviewSample> samples;  // at most 32, oldest first
    uint64_t last_use = 0;
};

// The visible profiles of one effect instance.
struct VisiblePreviewProfileTable {
    std::vector<VisiblePreviewProfile> profiles;  // at most 16
    uint64_t next_sequence = 1;
};

struct VisiblePreviewStatistics {
    uint64_t sample_count = 0;
    uint64_t tier_sample_count = 0;
    ProfileConfidence confidence = ProfileConfidence::Unprofiled;
    double non_neural_p90_ms = 0.0;
    double projected_tier_p90_ms = 0.0;
    double observed_tier_p90_ms = 0.0;
    uint64_t recent_tier_stalls = 0;
    bool projected_full_too_slow = false;
    bool observed_tier_too_slow = false;
    bool recent_tier_tail = false;

    bool operator==(const VisiblePreviewStatistics& other) const = default;
};

// Fixed settings of the policy; every creator uses the defaults.
struct AdaptivePreviewThresholds {
    double reserved_latency_ms = 300.0;  // carried, read by no operation
    double full_p95_limit_ms = 450.0;
    double full_p50_limit_ms = 240.0;
    double full_p90_limit_ms = 375.0;
    double stall_median_multiple = 3.0;
    double stall_floor_ms = 450.0;
    uint64_t stall_cluster_count = 3;
    uint64_t stall_window = 5;
    double projected_full_visible_limit_ms = 450.0;
    double observed_visible_limit_ms = 450.0;
    double visible_stall_floor_ms = 600.0;
    uint64_t visible_tail_count = 3;
    uint64_t visible_tail_window = 5;
    uint64_t cooldown_generations = 8;
};

// min(count, 2^53 - 9) + 8: the accepted-sample count the full tier must reach again after trouble.
uint64_t NextAdaptiveStableEvidenceFloor(uint64_t accepted_count) noexcept;

VisiblePreviewWorkload ClassifyVisiblePreviewWorkload(uint64_t pixel_count, bool nonlinear_transfer,
                                                      bool temporal_enabled) noexcept;

// Guards every identity that is stored or written. On failure returns false and, when `error` is
// given, the reason (it is cleared on entry).
bool ValidatePreviewProfileIdentity(const PreviewProfileIdentity& identity, std::string* error = nullptr);

PassivePreviewDisposition ClassifyPassivePreviewSample(const PassivePreviewSample& sample) noexcept;

// Classifies the sample and applies it to the record (counters, rolling samples, promotion floor).
PassivePreviewDisposition RecordPassivePreviewSample(PreviewProfileRecord& record, const PassivePreviewSample& sample);

PreviewSampleStatistics ComputePreviewSampleStatistics(const PreviewProfileRecord& record,
                                                       const AdaptivePreviewThresholds& thresholds);

VisiblePreviewDisposition ClassifyVisiblePreviewSample(const VisiblePreviewSample& sample) noexcept;

// Adds an accepted sample to the profile of its workload (evicting the least recently used profile
// beyond 16); any other disposition leaves the table untouched.
VisiblePreviewDisposition AddVisiblePreviewSample(VisiblePreviewProfileTable& table,
                                                  const VisiblePreviewSample& sample);

const VisiblePreviewProfile* FindVisiblePreviewProfile(const VisiblePreviewProfileTable& table,
                                                       const VisiblePreviewWorkload& workload) noexcept;

// Statistics of one visible profile for one tier; `neural_p90_ms` is that tier's passive p90.
VisiblePreviewStatistics ComputeVisiblePreviewStatistics(const VisiblePreviewProfile& profile, PreviewTier tier,
                                                         double neural_p90_ms,
                                                         const AdaptivePreviewThresholds& thresholds);

// The first record with an equal identity, or null.
const PreviewProfileRecord* FindPreviewProfile(const PreviewProfileDatabase& database,
                                               const PreviewProfileIdentity& identity) noexcept;
PreviewProfileRecord* FindPreviewProfile(PreviewProfileDatabase& database,
                                         const PreviewProfileIdentity& identity) noexcept;

// Validates identity and sample, finds or creates the identity's record (evicting the least
// recently used beyond 32), refreshes its place in the use order and records the sample. An invalid
// identity or sample leaves the database untouched.
PassivePreviewDisposition AddPassivePreviewSample(PreviewProfileDatabase& database,
                                                  const PreviewProfileIdentity& identity,
                                                  const PassivePreviewSample& sample, std::string* error = nullptr);

}  // namespace velmora::inference
