/*
 * Collects preview timings and turns them into the statistics by which preview tiers can be
 * judged. Samples are first classified, and those accepted enter a bounded history: neural
 * latencies per profile identity, and end-to-end visible times per workload. Both tables drop
 * their least recently used profile when full, using sequence numbers that are renumbered when
 * they run out. The statistics functions read a history without changing it, filter isolated
 * stalls, and take percentiles of what is left. Nothing here locks, so callers that share a table
 * between threads must serialise access themselves.
 */
#include "inference/AdaptivePreviewPolicy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <new>
#include <string_view>

namespace velmora::inference {

namespace {

bool IsFiniteNonNegative(double value) noexcept { return std::isfinite(value) && value >= 0.0; }

// Headroom is a fraction from 0 to 1, with exactly -1 standing for unknown; the statistics below
// treat a negative value that way.
bool IsValidHeadroom(double value) noexcept {
    return value == -1.0 || (std::isfinite(value) && value >= 0.0 && value <= 1.0);
}

// Tested from the highest bound down, so the first match is the strongest level reached: 7 samples
// are Provisional, 8 are Stable and 20 are Mature.
ProfileConfidence ConfidenceFor(uint64_t samples) noexcept {
    if (samples >= 20) return ProfileConfidence::Mature;
    if (samples >= 8) return ProfileConfidence::Stable;
    if (samples >= 3) return ProfileConfidence::Provisional;
    return ProfileConfidence::Unprofiled;
}

// Accepts a label of at most 160 bytes that doesn't look like a path or URL and has no ASCII
// control characters. An empty label passes when it isn't required. Bytes from 0x80 up are let
// through, so UTF-8 text is allowed.
bool IsSafeIdentityLabel(std::string_view label, bool required) {
    if (label.size() > 160) return false;
    if (label.empty()) return !required;
    if (label.find('/') != std::string_view::npos || label.find('\\') != std::string_view::npos ||
        label.find("://") != std::string_view::npos || label.find("..") != std::string_view::npos) {
        return false;
    }
    // Catches a drive prefix such as "C:" that has no slash after it. The cast matters because
    // isalpha is undefined for negative char values.
    if (label.size() >= 2 && std::isalpha(static_cast<unsigned char>(label[0])) != 0 && label[1] == ':') return false;
    for (char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// Checks the form alone: 64 hex digits in either letter case, or nothing.
bool IsEmptyOrSha256(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Nearest-rank percentile of m values; 0 without values.
double NearestRankPercentile(const double* values, size_t m, double q) {
    if (m == 0) return 0.0;
    std::array<double, 32> sorted{};
    // The buffer holds 32 values, so a longer input is cut to its first 32; callers pass no more
    // than that.
    const size_t n = std::min<size_t>(m, sorted.size());
    std::copy(values, values + n, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    // Ranks count from 1. For 32 values and q = 0.9, 28.8 rounds up to rank 29, which is index 28.
    // For four values the median is rank 2, the lower of the middle pair.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
    if (rank == 0) return sorted[0];
    return sorted[std::min(rank, n) - 1];
}

// Removes single slow outliers and keeps clusters of slow values. Writes the kept values, in order,
// to `out` and returns how many there are.
size_t RetainWithoutIsolatedStalls(const double* values, size_t count, double floor,
                                   const AdaptivePreviewThresholds& thresholds, std::array<double, 32>& out) {
    // Skips the oldest values by moving the pointer, so the newest 32 are the ones examined.
    if (count > out.size()) {
        values += count - out.size();
        count = out.size();
    }
    // With two values the nearest-rank median is the smaller one, so the other would be judged
    // against a single sample. Such short inputs are kept whole.
    if (count <= 2) {
        std::copy(values, values + count, out.begin());
        return count;
    }
    const double median = NearestRankPercentile(values, count, 0.5);
    // The floor stops ordinary jitter in fast runs from counting as a stall. With a multiple of 3
    // and a floor of 50, a median of 20 gives a limit of 60, while a median of 10 gives 50 rather
    // than 30.
    const double limit = std::max(median * thresholds.stall_median_multiple, floor);
    std::array<bool, 32> stall{};
    for (size_t i = 0; i < count; ++i) stall[i] = values[i] > limit;
    // Capping the window at count keeps count - w below from wrapping around, and raising 0 to 1
    // makes a window hold at least the value itself.
    size_t w = static_cast<size_t>(std::min<uint64_t>(thresholds.stall_window, count));
    if (w == 0) w = 1;

    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        bool retain = !stall[i];
        if (!retain) {
            // first and last bound the starts of the full windows that contain i. With 10 values,
            // a window of 5 and i = 7, the starts run from 3 to 5, covering 3-7, 4-8 and 5-9.
            const size_t first = i + 1 >= w ? i + 1 - w : 0;
            const size_t last = std::min(i, count - w);
            for (size_t start = first; start <= last && !retain; ++start) {
                uint64_t stalls = 0;
                for (size_t j = start; j < start + w; ++j) stalls += stall[j] ? 1 : 0;
                // One window with enough stalls is enough to keep the value. With a window of 5
                // and a cluster count of 3, stalls at 2, 4 and 6 all survive through window 2-6,
                // while a lone stall is dropped. A cluster count of 0 or 1 disables the filter.
                retain = stalls >= thresholds.stall_cluster_count;
            }
        }
        if (retain) out[kept++] = values[i];
    }
    return kept;
}

}  // namespace

const char* ToString(PreviewTier value) noexcept {
    // There is no default case, so compilers that check enum switches can point out an enumerator
    // added without a name. A raw value outside the enum falls through to the final return.
    switch (value) {
        case PreviewTier::Economy: return "economy";
        case PreviewTier::Preview: return "preview";
        case PreviewTier::Full: return "full";
    }
    return "invalid";
}

const char* ToString(ProfileConfidence value) noexcept {
    switch (value) {
        case ProfileConfidence::Unprofiled: return "unprofiled";
        case ProfileConfidence::Provisional: return "provisional";
        case ProfileConfidence::Stable: return "stable";
        case ProfileConfidence::Mature: return "mature";
    }
    return "invalid";
}

const char* ToString(VisibleResolutionClass value) noexcept {
    switch (value) {
        case VisibleResolutionClass::UpTo2_5mp: return "up-to-2.5mp";
        case VisibleResolutionClass::UpTo5mp: return "up-to-5mp";
        case VisibleResolutionClass::UpTo9mp: return "up-to-9mp";
        case VisibleResolutionClass::Over9mp: return "over-9mp";
    }
    return "invalid";
}

const char* ToString(VisibleTransferClass value) noexcept {
    switch (value) {
        case VisibleTransferClass::Identity: return "identity";
        case VisibleTransferClass::Nonlinear: return "nonlinear";
    }
    return "invalid";
}

const char* ToString(VisibleTemporalClass value) noexcept {
    switch (value) {
        case VisibleTemporalClass::Off: return "off";
        case VisibleTemporalClass::Enabled: return "enabled";
    }
    return "invalid";
}

const char* ToString(MovingTierAvailabilityReason value) noexcept {
    switch (value) {
        case MovingTierAvailabilityReason::Available: return "available";
        case MovingTierAvailabilityReason::NoAdmittedMovingDescriptor: return "no-admitted-moving-descriptor";
        case MovingTierAvailabilityReason::NoQualifiedMovingTier: return "no-qualified-moving-tier";
    }
    return "unknown";
}

const char* ToString(RuntimePressureSignal value) noexcept {
    switch (value) {
        case RuntimePressureSignal::None: return "none";
        case RuntimePressureSignal::MemoryPressure: return "memory-pressure";
        case RuntimePressureSignal::OutOfMemory: return "out-of-memory";
    }
    return "invalid";
}

const char* ToString(VisiblePreviewDisposition value) noexcept {
    switch (value) {
        case VisiblePreviewDisposition::Accepted: return "accepted";
        case VisiblePreviewDisposition::DecodedCacheHit: return "decoded-cache-hit";
        case VisiblePreviewDisposition::ColdOrAnalysis: return "cold-or-analysis";
        case VisiblePreviewDisposition::Incomplete: return "incomplete";
        case VisiblePreviewDisposition::Invalid: return "invalid";
    }
    // Differs from the other fallbacks because "invalid" is already the name of a real disposition
    // here.
    return "unknown";
}

// Relies on Full being the enumerator with the largest value; a tier added above it would be
// rejected until this bound moves.
bool IsValidPreviewTier(PreviewTier tier) noexcept {
    return static_cast<uint32_t>(tier) <= static_cast<uint32_t>(PreviewTier::Full);
}

// Asks for 8 more accepted samples than there are now, so 12 gives 20. Taking the minimum before
// adding keeps the result at or below kMaxExactJsonInteger and rules out overflow.
uint64_t NextAdaptiveStableEvidenceFloor(uint64_t accepted_count) noexcept {
    return std::min<uint64_t>(accepted_count, kMaxExactJsonInteger - 8) + 8;
}

VisiblePreviewWorkload ClassifyVisiblePreviewWorkload(uint64_t pixel_count, bool nonlinear_transfer,
                                                      bool temporal_enabled) noexcept {
    VisiblePreviewWorkload workload;
    // Upper bounds are inclusive. 1920 x 1080 is 2073600 pixels and lands in the first class, 2560
    // x 1440 is 3686400 and lands in the second, and 3840 x 2160 is 8294400 and lands in the
    // third.
    if (pixel_count <= 2500000) {
        workload.resolution = VisibleResolutionClass::UpTo2_5mp;
    } else if (pixel_count <= 5000000) {
        workload.resolution = VisibleResolutionClass::UpTo5mp;
    } else if (pixel_count <= 9000000) {
        workload.resolution = VisibleResolutionClass::UpTo9mp;
    } else {
        workload.resolution = VisibleResolutionClass::Over9mp;
    }
    workload.transfer = nonlinear_transfer ? VisibleTransferClass::Nonlinear : VisibleTransferClass::Identity;
    workload.temporal = temporal_enabled ? VisibleTemporalClass::Enabled : VisibleTemporalClass::Off;
    return workload;
}

// Stops at the first problem and describes it in error, which may be null. On success error is
// left empty, so text from an earlier call doesn't linger.
bool ValidatePreviewProfileIdentity(const PreviewProfileIdentity& identity, std::string* error) {
    if (error != nullptr) error->clear();
    auto fail = [error](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    if (!IsValidPreviewTier(identity.tier)) return fail("preview profile tier is invalid");
    if (identity.device_id < 0) return fail("preview profile device index must be non-negative");
    // Pairs field names with pointers into identity, so one loop checks them and the message can
    // name the field without repeating its rejected content.
    const std::pair<const char*, const std::string*> required[] = {
        {"policy_version", &identity.policy_version},
        {"plugin_build_identity", &identity.plugin_build_identity},
        {"platform", &identity.platform},
        {"cpu_identity", &identity.cpu_identity},
        {"system_memory_class", &identity.system_memory_class},
        {"operating_context_identity", &identity.operating_context_identity},
        {"provider", &identity.provider},
        {"device_identity", &identity.device_identity},
        {"runtime_identity", &identity.runtime_identity},
        {"model_identity", &identity.model_identity},
        {"decoder_descriptor", &identity.decoder_descriptor},
        {"precision", &identity.precision},
        {"input_dimensions", &identity.input_dimensions},
        {"preprocessing_identity", &identity.preprocessing_identity},
        {"device_memory_class", &identity.device_memory_class},
    };
    for (const auto& [name, value] : required) {
        if (!IsSafeIdentityLabel(*value, true))
            return fail(std::string("unsafe or missing profile identity field: ") + name);
    }
    // The driver label may be empty, unlike the fields above, but a label that is present must
    // meet the same rules.
    if (!IsSafeIdentityLabel(identity.driver_identity, false)) return fail("unsafe profile driver identity");
    if (!IsEmptyOrSha256(identity.provider_artifact_sha256) ||
        !IsEmptyOrSha256(identity.provider_configuration_sha256)) {
        return fail("provider identities must be empty or SHA-256 values");
    }
    return true;
}

// The order of the tests decides which reason wins. Pressure comes before the timing checks
// because a run cut short by pressure may have no usable latency. A sample that is both a cache
// hit and a cold start counts as a cache hit.
PassivePreviewDisposition ClassifyPassivePreviewSample(const PassivePreviewSample& sample) noexcept {
    const auto pressure = static_cast<uint32_t>(sample.pressure);
    if (pressure > 2) return PassivePreviewDisposition::Invalid;
    if (pressure != 0) return PassivePreviewDisposition::Pressure;
    if (!IsFiniteNonNegative(sample.neural_latency_ms) || !IsValidHeadroom(sample.headroom)) {
        return PassivePreviewDisposition::Invalid;
    }
    if (sample.cache_hit) return PassivePreviewDisposition::CacheHit;
    if (sample.cold_start) return PassivePreviewDisposition::ColdStart;
    if (!sample.completed || sample.exclusion_a || sample.superseded || sample.exclusion_b) {
        return PassivePreviewDisposition::Incomplete;
    }
    return PassivePreviewDisposition::Accepted;
}

// Gives each disposition its own counter, except Invalid, which leaves the record unchanged.
// Latency and headroom are stored for accepted samples alone.
PassivePreviewDisposition RecordPassivePreviewSample(PreviewProfileRecord& record, const PassivePreviewSample& sample) {
    const PassivePreviewDisposition disposition = ClassifyPassivePreviewSample(sample);
    switch (disposition) {
        case PassivePreviewDisposition::Pressure:
            if (sample.pressure == RuntimePressureSignal::MemoryPressure) ++record.memory_pressure;
            if (sample.pressure == RuntimePressureSignal::OutOfMemory) ++record.out_of_memory;
            if (record.identity.tier == PreviewTier::Full) {
                const uint64_t evidence = std::max<uint64_t>(record.samples.size(), record.accepted_sample_count);
                // Pressure on the Full tier pushes the promotion floor 8 samples past the present
                // evidence. With 30 accepted the floor becomes 38, but a floor already at 40
                // stays, since the maximum keeps it from moving back.
                record.promotion_not_before_accepted_sample_count = std::max(
                    record.promotion_not_before_accepted_sample_count, NextAdaptiveStableEvidenceFloor(evidence));
            }
            break;
        case PassivePreviewDisposition::Invalid: break;
        case PassivePreviewDisposition::CacheHit: ++record.cache_hits; break;
        case PassivePreviewDisposition::ColdStart: ++record.cold_starts; break;
        case PassivePreviewDisposition::Incomplete: ++record.incomplete; break;
        case PassivePreviewDisposition::Accepted:
            // A count lower than the stored history is raised to match it before this sample is
            // added, so the total can't fall behind the samples held.
            record.accepted_sample_count = std::max<uint64_t>(record.accepted_sample_count, record.samples.size());
            if (record.samples.size() >= kMaxPreviewSamples) {
                // Removes enough old samples to leave one free slot: one when the history is
                // exactly full, four when it is three over the limit.
                record.samples.erase(record.samples.begin(),
                                     record.samples.begin() +
                                         static_cast<std::ptrdiff_t>(record.samples.size() - kMaxPreviewSamples + 1));
            }
            record.samples.push_back(ComparablePreviewSample{sample.neural_latency_ms, sample.headroom});
            // The total goes on growing after old samples are dropped, and stops at the cap
            // instead of passing it.
            if (record.accepted_sample_count < kMaxExactJsonInteger) ++record.accepted_sample_count;
            break;
    }
    return disposition;
}

// Percentiles come from the filtered latencies, while recent_stalls is counted on the raw ones, so
// a fresh stall that the filter removed is still reported.
PreviewSampleStatistics ComputePreviewSampleStatistics(const PreviewProfileRecord& record,
                                                       const AdaptivePreviewThresholds& thresholds) {
    PreviewSampleStatistics stats;
    const size_t n = record.samples.size();
    stats.samples = n;
    stats.accepted_sample_count = std::max<uint64_t>(n, record.accepted_sample_count);
    stats.promotion_not_before_accepted_sample_count = record.promotion_not_before_accepted_sample_count;
    // Confidence follows the samples held now, not the lifetime count, which can be larger.
    stats.confidence = ConfidenceFor(n);

    double minimum = 1.0;
    bool known = n > 0;
    for (const ComparablePreviewSample& sample : record.samples) {
        // A single sample with unknown headroom makes the whole minimum unknown, and it is then
        // reported as 0 with headroom_known false. The same holds for an empty record.
        if (sample.headroom < 0.0) known = false;
        minimum = std::min(minimum, sample.headroom);
    }
    stats.headroom_known = known;
    stats.minimum_headroom = known ? minimum : 0.0;

    // Only the newest 32 take part, as in the filter.
    const size_t considered = std::min(n, kMaxPreviewSamples);
    std::array<double, 32> latencies{};
    // Copies oldest first, because the stall filter depends on which samples are neighbours in
    // time.
    for (size_t i = 0; i < considered; ++i) latencies[i] = record.samples[n - considered + i].neural_latency_ms;
    std::array<double, 32> kept{};
    const size_t kept_count =
        RetainWithoutIsolatedStalls(latencies.data(), considered, thresholds.stall_floor_ms, thresholds, kept);
    stats.isolated_stalls_removed = considered - kept_count;
    stats.p50_ms = NearestRankPercentile(kept.data(), kept_count, 0.5);
    stats.p90_ms = NearestRankPercentile(kept.data(), kept_count, 0.9);
    stats.p95_ms = NearestRankPercentile(kept.data(), kept_count, 0.95);

    // Looks at no more than the newest 5 samples, fewer if the stall window or the history is
    // shorter. With 12 samples and a window of 4 it checks indexes 8 to 11.
    const size_t recent = static_cast<size_t>(std::min<uint64_t>({n, thresholds.stall_window, 5}));
    for (size_t i = n - recent; i < n; ++i) {
        if (record.samples[i].neural_latency_ms > thresholds.stall_floor_ms) ++stats.recent_stalls;
    }
    return stats;
}

VisiblePreviewDisposition ClassifyVisiblePreviewSample(const VisiblePreviewSample& sample) noexcept {
    // Exactly -1 means there was no change time to report; other negative or non-finite values
    // invalidate the sample.
    const bool change_valid = sample.change_to_visible_ms == -1.0 || IsFiniteNonNegative(sample.change_to_visible_ms);
    if (!IsValidPreviewTier(sample.tier) || !IsFiniteNonNegative(sample.admitted_to_visible_ms) ||
        !IsFiniteNonNegative(sample.neural_ms) || !change_valid) {
        return VisiblePreviewDisposition::Invalid;
    }
    if (sample.decoded_cache_hit) return VisiblePreviewDisposition::DecodedCacheHit;
    // A run that isn't marked warm is set aside just like a cold start, so the stored times
    // describe the warm path.
    if (sample.cold_start || !sample.warm_path) return VisiblePreviewDisposition::ColdOrAnalysis;
    if (sample.exclusion_a || sample.exclusion_b || sample.exclusion_c || sample.pressure_or_fallback ||
        !sample.completion_a || !sample.completion_b || !sample.generation_current) {
        return VisiblePreviewDisposition::Incomplete;
    }
    return VisiblePreviewDisposition::Accepted;
}

// Rejected samples return before the table is touched, so they neither create a profile nor
// refresh one's recency.
VisiblePreviewDisposition AddVisiblePreviewSample(VisiblePreviewProfileTable& table,
                                                  const VisiblePreviewSample& sample) {
    const VisiblePreviewDisposition disposition = ClassifyVisiblePreviewSample(sample);
    if (disposition != VisiblePreviewDisposition::Accepted) return disposition;
    try {
        // Space is reserved before a profile is evicted or added, so a failure here leaves the
        // existing profiles in place.
        table.profiles.reserve(kMaxVisiblePreviewProfiles);
        auto found = std::find_if(table.profiles.begin(), table.profiles.end(),
                                  [&](const VisiblePreviewProfile& p) { return p.workload == sample.workload; });
        if (found == table.profiles.end()) {
            if (table.profiles.size() >= kMaxVisiblePreviewProfiles) {
                // The table is full, so the profile with the lowest last_use makes room for the
                // new workload.
                auto oldest = std::min_element(table.profiles.begin(), table.profiles.end(),
                                               [](const VisiblePreviewProfile& a, const VisiblePreviewProfile& b) {
                                                   return a.last_use < b.last_use;
                                               });
                table.profiles.erase(oldest);
            }
            table.profiles.push_back(VisiblePreviewProfile{sample.workload, {}, 0});
            // Looked up again because the erase and push_back above can invalidate the earlier
            // iterator.
            found = table.profiles.end() - 1;
        }
        // A next_sequence of 0 means numbering has not begun or has wrapped. Three profiles get 1,
        // 2 and 3 in table order, and the one in use then takes 4 below.
        if (table.next_sequence == 0) {
            uint64_t sequence = 1;
            for (VisiblePreviewProfile& profile : table.profiles) profile.last_use = sequence++;
            table.next_sequence = sequence;
        }
        found->last_use = table.next_sequence++;
        if (found->samples.size() >= kMaxVisiblePreviewSamples) {
            found->samples.erase(found->samples.begin(),
                                 found->samples.begin() + static_cast<std::ptrdiff_t>(found->samples.size() -
                                                                                      kMaxVisiblePreviewSamples + 1));
        }
        found->samples.push_back(
            ComparableVisiblePreviewSample{sample.tier, sample.admitted_to_visible_ms,
                                           std::max(sample.admitted_to_visible_ms - sample.neural_ms, 0.0)});
        return VisiblePreviewDisposition::Accepted;
    } catch (const std::bad_alloc&) {
        return VisiblePreviewDisposition::Invalid;
    }
}

// Returns a pointer into the table, which adding a sample may invalidate, or null when the
// workload has no profile.
const VisiblePreviewProfile* FindVisiblePreviewProfile(const VisiblePreviewProfileTable& table,
                                                       const VisiblePreviewWorkload& workload) noexcept {
    for (const VisiblePreviewProfile& profile : table.profiles) {
        if (profile.workload == workload) return &profile;
    }
    return nullptr;
}

// Makes two estimates of the tier's p90: a projection from neural latency plus the other costs,
// and an observation from that tier's own samples. The projection works even for a tier that
// hasn't been shown yet.
VisiblePreviewStatistics ComputeVisiblePreviewStatistics(const VisiblePreviewProfile& profile, PreviewTier tier,
                                                         double neural_p90_ms,
                                                         const AdaptivePreviewThresholds& thresholds) {
    VisiblePreviewStatistics stats;
    const size_t count = profile.samples.size();
    const size_t n = std::min(count, kMaxVisiblePreviewSamples);
    stats.sample_count = n;
    stats.confidence = ConfidenceFor(count);
    const bool profiled = count >= 3;

    std::array<double, 32> non_neural{};
    std::array<double, 32> tier_visible{};
    size_t tier_count = 0;
    for (size_t i = count - n; i < count; ++i) {
        const ComparableVisiblePreviewSample& sample = profile.samples[i];
        // Samples of every tier contribute to the non-neural cost, while visible times are
        // compared within the requested tier. Subtracting count - n shifts the newest samples to
        // start at index 0.
        non_neural[i - (count - n)] = sample.non_neural_ms;
        if (sample.tier == tier) tier_visible[tier_count++] = sample.visible_ms;
    }
    stats.tier_sample_count = tier_count;

    std::array<double, 32> kept_non_neural{};
    std::array<double, 32> kept_tier{};
    const size_t kept_a = RetainWithoutIsolatedStalls(non_neural.data(), n, thresholds.visible_stall_floor_ms,
                                                      thresholds, kept_non_neural);
    const size_t kept_b = RetainWithoutIsolatedStalls(tier_visible.data(), tier_count,
                                                      thresholds.visible_stall_floor_ms, thresholds, kept_tier);
    stats.non_neural_p90_ms = NearestRankPercentile(kept_non_neural.data(), kept_a, 0.9);
    // A neural p90 of 40 ms with a non-neural p90 of 15 ms projects to 55 ms; a negative neural
    // value counts as 0.
    stats.projected_tier_p90_ms = std::max(neural_p90_ms, 0.0) + stats.non_neural_p90_ms;
    stats.observed_tier_p90_ms = NearestRankPercentile(kept_tier.data(), kept_b, 0.9);

    const uint64_t window = thresholds.visible_tail_window;
    // The tail is judged on a full window of unfiltered times, so too few samples of the tier
    // leave recent_tier_stalls at 0.
    if (window >= 1 && tier_count >= window) {
        for (size_t i = tier_count - static_cast<size_t>(window); i < tier_count; ++i) {
            if (tier_visible[i] > thresholds.visible_stall_floor_ms) ++stats.recent_tier_stalls;
        }
    }
    // Needs at least 3 samples of the workload, whatever their tier, and can be true for Full
    // alone. A projection equal to the limit still passes.
    stats.projected_full_too_slow = tier == PreviewTier::Full && profiled &&
                                    stats.projected_tier_p90_ms > thresholds.projected_full_visible_limit_ms;
    // The observed verdict asks for 8 samples of this very tier, since a p90 from fewer would rest
    // on one or two frames.
    stats.observed_tier_too_slow = stats.observed_tier_p90_ms > thresholds.observed_visible_limit_ms && tier_count >= 8;
    stats.recent_tier_tail = stats.recent_tier_stalls >= thresholds.visible_tail_count && tier_count >= window;
    return stats;
}

const PreviewProfileRecord* FindPreviewProfile(const PreviewProfileDatabase& database,
                                               const PreviewProfileIdentity& identity) noexcept {
    for (const PreviewProfileRecord& record : database.profiles) {
        if (record.identity == identity) return &record;
    }
    return nullptr;
}

// Writable twin of the lookup above. The pointer must not be kept across an insertion or eviction
// in database.profiles.
PreviewProfileRecord* FindPreviewProfile(PreviewProfileDatabase& database,
                                         const PreviewProfileIdentity& identity) noexcept {
    for (PreviewProfileRecord& record : database.profiles) {
        if (record.identity == identity) return &record;
    }
    return nullptr;
}

// Validates identity and sample before looking up a record, so bad input can't evict a good
// profile or leave an empty one behind.
PassivePreviewDisposition AddPassivePreviewSample(PreviewProfileDatabase& database,
                                                  const PreviewProfileIdentity& identity,
                                                  const PassivePreviewSample& sample, std::string* error) {
    if (error != nullptr) error->clear();
    if (!ValidatePreviewProfileIdentity(identity, error)) return PassivePreviewDisposition::Invalid;
    const auto pressure = static_cast<uint32_t>(sample.pressure);
    const bool timing_valid = IsFiniteNonNegative(sample.neural_latency_ms) && IsValidHeadroom(sample.headroom);
    // A pressure report is accepted without usable timing, matching the order of tests in
    // ClassifyPassivePreviewSample.
    if (pressure > 2 || (pressure == 0 && !timing_valid)) {
        if (error != nullptr) *error = "passive preview sample is invalid";
        return PassivePreviewDisposition::Invalid;
    }

    PreviewProfileRecord* record = FindPreviewProfile(database, identity);
    if (record == nullptr) {
        if (database.profiles.size() >= kMaxPreviewProfiles) {
            // Drops the record with the lowest use_sequence, the one that has gone longest without
            // a sample.
            auto oldest = std::min_element(database.profiles.begin(), database.profiles.end(),
                                           [](const PreviewProfileRecord& a, const PreviewProfileRecord& b) {
                                               return a.use_sequence < b.use_sequence;
                                           });
            database.profiles.erase(oldest);
        }
        PreviewProfileRecord fresh;
        fresh.identity = identity;
        database.profiles.push_back(std::move(fresh));
        record = &database.profiles.back();
    }
    // Zero means numbering has not begun, and the upper bound keeps the stored numbers within
    // kMaxExactJsonInteger.
    if (database.next_use_sequence == 0 || database.next_use_sequence >= kMaxExactJsonInteger) {
        // Renumber by rank of use, keeping the records where they are.
        std::vector<PreviewProfileRecord*> order;
        order.reserve(database.profiles.size());
        for (PreviewProfileRecord& r : database.profiles) order.push_back(&r);
        std::stable_sort(order.begin(), order.end(), [](const PreviewProfileRecord* a, const PreviewProfileRecord* b) {
            return a->use_sequence < b->use_sequence;
        });
        uint64_t sequence = 1;
        // Sequences 5, 900 and 70 become 1, 3 and 2, and the next number is 4. Ties keep their
        // table order because the sort is stable.
        for (PreviewProfileRecord* r : order) r->use_sequence = sequence++;
        database.next_use_sequence = database.profiles.size() + 1;
    }
    // Done for every sample that passed validation, including cache hits and pressure reports, so
    // these also protect a record from eviction.
    record->use_sequence = database.next_use_sequence++;
    return RecordPassivePreviewSample(*record, sample);
}

}  // namespace velmora::inference
