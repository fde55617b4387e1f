/*
 * Gathers the labels, generation numbers and stage timings of one render attempt and prints them
 * as a single key=value line. The constructor marks every stage unmeasured, the setters filter
 * what they are given, and FormatRenderHotPathSummary prints whatever is still unmeasured as "na".
 * Finish settles the outcome and the total, so it has to run before the line is formatted. A
 * separate tracker, guarded by its own mutex, remembers the last counted presentation and returns
 * gaps in the form RecordVisiblePresentation takes.
 */
#include "diagnostics/RenderHotPathTelemetry.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace velmora {
namespace {

// Indexed by the numeric value of RenderHotPathStage, so the order must follow the enum: Total is
// 22 and picks "total_ms". A key left out at the end would still compile and leave an empty name.
constexpr std::array<std::string_view, kRenderHotPathStageCount> kStageKeys = {
    "cadence_ms",
    "identity_ms",
    "prepared_lookup_ms",
    "host_conversion_ms",
    "temporal_lookup_ms",
    "temporal_fetch_ms",
    "temporal_conversion_ms",
    "localization_preprocessing_ms",
    "localization_prediction_ms",
    "runtime_queue_ms",
    "runtime_readiness_ms",
    "neural_prediction_ms",
    "tensor_validation_ms",
    "tensor_copy_ms",
    "tensor_conversion_ms",
    "uhd_preparation_ms",
    "uhd_application_ms",
    "decoded_warp_ms",
    "mask_lookup_ms",
    "mask_warp_ms",
    "blend_ms",
    "paste_ms",
    "total_ms",
    "compatible_change_to_visible_ms",
    "compatible_visible_gap_ms",
    "keyframe_stabilizer_ms",
    "temporal_detail_ms",
    "feature_trajectory_ms",
};

// NaN and both infinities fail the first test. Negative zero passes, since it compares equal to 0.
bool ValidTiming(double milliseconds) noexcept { return std::isfinite(milliseconds) && milliseconds >= 0.0; }

// Folds every unusable timing into the one marker -1, so readers need a single test for "not
// measured".
double Normalized(double milliseconds) noexcept { return ValidTiming(milliseconds) ? milliseconds : -1.0; }

// The result is signed: a later point that precedes the earlier one gives a negative number, which
// callers rule out beforehand or Normalized turns into -1. For example, 1,500,000 ns gives 1.5.
double IntervalMilliseconds(TelemetryTimePoint earlier, TelemetryTimePoint later) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
    return static_cast<double>(ns) / 1'000'000.0;
}

std::size_t StageIndex(RenderHotPathStage stage) noexcept { return static_cast<std::size_t>(stage); }

// An upper bound is enough because the enum's underlying type is unsigned. It stops values cast
// from 28 to 255 from indexing past the arrays.
bool InRange(RenderHotPathStage stage) noexcept { return StageIndex(stage) < kRenderHotPathStageCount; }

const char* Bool(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace

// There is no default label, so compilers can warn when a new enumerator has no case. The final
// return serves values cast from outside the enum; here 0 is a real state, "partial".
std::string_view ToString(RenderTerminalDisposition value) noexcept {
    switch (value) {
        case RenderTerminalDisposition::Partial: return "partial";
        case RenderTerminalDisposition::Completed: return "completed";
        case RenderTerminalDisposition::Identity: return "identity";
        case RenderTerminalDisposition::NoFace: return "no-face";
        case RenderTerminalDisposition::Provisional: return "provisional";
        case RenderTerminalDisposition::Cancelled: return "cancelled";
        case RenderTerminalDisposition::Obsolete: return "obsolete";
        case RenderTerminalDisposition::Fallback: return "fallback";
        case RenderTerminalDisposition::Failed: return "failed";
    }
    return "unknown";
}

// Unknown leaves the switch to share the final return with values outside the enum. The overloads
// below do the same.
std::string_view ToString(RenderResolutionClass value) noexcept {
    switch (value) {
        case RenderResolutionClass::Lte2p5Mp: return "lte-2p5mp";
        case RenderResolutionClass::Lte5Mp: return "lte-5mp";
        case RenderResolutionClass::Lte9Mp: return "lte-9mp";
        case RenderResolutionClass::Larger: return "larger";
        case RenderResolutionClass::Unknown: break;
    }
    return "unknown";
}

std::string_view ToString(RenderTransferClass value) noexcept {
    switch (value) {
        case RenderTransferClass::Identity: return "identity";
        case RenderTransferClass::Nonlinear: return "nonlinear";
        case RenderTransferClass::Unknown: break;
    }
    return "unknown";
}

std::string_view ToString(RenderTemporalClass value) noexcept {
    switch (value) {
        case RenderTemporalClass::Off: return "off";
        case RenderTemporalClass::Enabled: return "enabled";
        case RenderTemporalClass::Unknown: break;
    }
    return "unknown";
}

std::string_view ToString(RenderPreviewTierLabel value) noexcept {
    switch (value) {
        case RenderPreviewTierLabel::Economy: return "economy";
        case RenderPreviewTierLabel::Preview: return "preview";
        case RenderPreviewTierLabel::Full: return "full";
        case RenderPreviewTierLabel::Unknown: break;
    }
    return "unknown";
}

// "na" says that the cache plays no part in this attempt, while "unknown" says that its state was
// not determined.
std::string_view ToString(RenderCacheState value) noexcept {
    switch (value) {
        case RenderCacheState::NotApplicable: return "na";
        case RenderCacheState::Miss: return "miss";
        case RenderCacheState::Hit: return "hit";
        case RenderCacheState::Unknown: break;
    }
    return "unknown";
}

// Printed under the key "cold", so Warm reads as "false" and Cold as "true", with "unknown" as a
// third answer.
std::string_view ToString(RenderColdState value) noexcept {
    switch (value) {
        case RenderColdState::Warm: return "false";
        case RenderColdState::Cold: return "true";
        case RenderColdState::Unknown: break;
    }
    return "unknown";
}

// The returned view points at static text and stays valid for the life of the program.
std::string_view RenderHotPathStageKey(RenderHotPathStage stage) noexcept {
    return InRange(stage) ? kStageKeys[StageIndex(stage)] : std::string_view("unknown_ms");
}

// ---- RenderHotPathTelemetry ------------------------------------------------------------------

RenderHotPathTelemetry::RenderHotPathTelemetry(RenderHotPathWorkload workload, TelemetryTimePoint start) noexcept
    : workload_(workload), start_(start) {
    // The array has no initializer of its own, so without this its values would be indeterminate.
    // Zero would not do, as it counts as a measured time.
    stages_.fill(-1.0);
}

// The flag, not the numbers, tells the summary that generations are known, so a generation of 0
// can still be printed.
void RenderHotPathTelemetry::SetGenerationContext(uint64_t requested, uint64_t admitted, uint64_t latest) noexcept {
    requestedGeneration_ = requested;
    admittedGeneration_ = admitted;
    latestGeneration_ = latest;
    hasGenerationContext_ = true;
}

// Leaves the context flag alone: the numbers set here are printed only if SetGenerationContext has
// run as well.
void RenderHotPathTelemetry::SetAdmittedGeneration(uint64_t admitted, uint64_t latest) noexcept {
    admittedGeneration_ = admitted;
    latestGeneration_ = latest;
}

void RenderHotPathTelemetry::RecordVisiblePresentation(RenderTerminalDisposition disposition,
                                                       RenderPreviewTierLabel tier, bool moving, bool compatible,
                                                       uint64_t visibleGeneration, uint64_t latestGeneration,
                                                       double gapMilliseconds) noexcept {
    hasVisiblePresentation_ = true;
    visibleDisposition_ = disposition;
    visibleTier_ = tier;
    visibleMoving_ = moving;
    visibleCompatible_ = compatible;
    visibleGeneration_ = visibleGeneration;
    // Shares its field with the generation context, so a presentation also moves the latest
    // generation that the summary prints.
    latestGeneration_ = latestGeneration;
    // Only a compatible presentation in motion has a gap. Any other one clears the slot, even if
    // an earlier call had filled it.
    stages_[StageIndex(RenderHotPathStage::CompatibleVisibleGap)] =
        compatible && moving ? Normalized(gapMilliseconds) : -1.0;
}

double RenderHotPathTelemetry::StageMilliseconds(RenderHotPathStage stage) const noexcept {
    return InRange(stage) ? stages_[StageIndex(stage)] : -1.0;
}

// Overwrites the slot even with an unusable timing, which erases an earlier measurement.
// AddStageMilliseconds keeps the earlier value in that case.
void RenderHotPathTelemetry::SetStageMilliseconds(RenderHotPathStage stage, double milliseconds) noexcept {
    if (!InRange(stage)) return;
    stages_[StageIndex(stage)] = Normalized(milliseconds);
}

void RenderHotPathTelemetry::AddStageMilliseconds(RenderHotPathStage stage, double milliseconds) noexcept {
    if (!InRange(stage) || !ValidTiming(milliseconds)) return;
    double& slot = stages_[StageIndex(stage)];
    // An unmeasured slot holds -1 and must count as 0 here: adding 2.5 and then 1.5 gives 4.0,
    // where starting from -1 would give 3.0.
    const double base = ValidTiming(slot) ? slot : 0.0;
    // A sum that overflows to infinity becomes -1 instead of being stored.
    slot = Normalized(base + milliseconds);
}

void RenderHotPathTelemetry::RecordStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin,
                                                 TelemetryTimePoint end) noexcept {
    if (!InRange(stage)) return;
    // A reversed interval replaces the slot with -1, while equal points store a measured 0.
    stages_[StageIndex(stage)] = end < begin ? -1.0 : Normalized(IntervalMilliseconds(begin, end));
}

void RenderHotPathTelemetry::AccumulateStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin,
                                                     TelemetryTimePoint end) noexcept {
    // A reversed interval is skipped and the sum so far stays. The stage's range is checked by
    // AddStageMilliseconds.
    if (end < begin) return;
    AddStageMilliseconds(stage, IntervalMilliseconds(begin, end));
}

void RenderHotPathTelemetry::RecordCompatibleChangeToVisible(bool compatible, TelemetryTimePoint changeTime,
                                                             TelemetryTimePoint visibleTime) noexcept {
    // An incompatible change, or one stamped after it became visible, clears the slot.
    stages_[StageIndex(RenderHotPathStage::CompatibleChangeToVisible)] =
        compatible && !(visibleTime < changeTime) ? Normalized(IntervalMilliseconds(changeTime, visibleTime)) : -1.0;
}

// The disposition follows the latest call, but a valid total is kept, whether it came from an
// earlier Finish or from a stage setter. Calling it again therefore does not stretch the measured
// time.
void RenderHotPathTelemetry::Finish(RenderTerminalDisposition disposition, TelemetryTimePoint now) noexcept {
    disposition_ = disposition;
    double& total = stages_[StageIndex(RenderHotPathStage::Total)];
    if (ValidTiming(total)) return;
    total = now < start_ ? -1.0 : Normalized(IntervalMilliseconds(start_, now));
}

// ---- Summary line ----------------------------------------------------------------------------

std::string FormatRenderHotPathSummary(const RenderHotPathTelemetry& telemetry) {
    std::ostringstream out;
    // Keeps the decimal separator a point and the integers free of digit grouping, whatever the
    // global locale; 1.5 prints as "1.500".
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(3);
    out << "render_hot_path_summary schema=3";

    const RenderHotPathWorkload& workload = telemetry.workload();
    out << " disposition=" << ToString(telemetry.terminal_disposition());
    out << " resolution=" << ToString(workload.resolution);
    out << " transfer=" << ToString(workload.transfer);
    out << " temporal=" << ToString(workload.temporal);
    out << " selected_tier=" << ToString(workload.selectedTier);
    out << " prepared_cache=" << ToString(workload.preparedCache);
    out << " decoded_cache=" << ToString(workload.decodedCache);
    out << " cold=" << ToString(workload.cold);

    const bool visible = telemetry.has_visible_presentation();
    out << " visible_presentation=" << Bool(visible);
    if (visible) {
        out << " visible_disposition=" << ToString(telemetry.visible_disposition());
        out << " visible_tier=" << ToString(telemetry.visible_tier());
        out << " visible_moving=" << Bool(telemetry.visible_moving());
        out << " visible_compatible=" << Bool(telemetry.visible_compatible());
    } else {
        // The same keys appear in the same order as in the other branch, so every line has the
        // same fields.
        out << " visible_disposition=na visible_tier=na visible_moving=na visible_compatible=na";
    }

    const bool context = telemetry.has_generation_context();
    // Presence is decided by the flag passed in and not by the value, so a known generation 0
    // prints "0" and an absent one "na".
    const auto generation = [&](const char* key, bool present, uint64_t value) {
        out << ' ' << key << '=';
        if (present) {
            out << value;
        } else {
            out << "na";
        }
    };
    generation("requested_generation", context, telemetry.requested_generation());
    generation("admitted_generation", context, telemetry.admitted_generation());
    // Depends on a recorded presentation, unlike its neighbours, which depend on the generation
    // context.
    generation("visible_generation", visible, telemetry.visible_generation());
    generation("latest_generation", context, telemetry.latest_generation());

    for (std::size_t index = 0; index < kRenderHotPathStageCount; ++index) {
        const auto stage = static_cast<RenderHotPathStage>(index);
        const double ms = telemetry.StageMilliseconds(stage);
        out << ' ' << RenderHotPathStageKey(stage) << '=';
        if (ValidTiming(ms)) {
            // A negative zero is a valid timing but must not print a sign.
            out << (ms == 0.0 ? 0.0 : ms);
        } else {
            out << "na";
        }
    }
    return out.str();
}

// ---- CompatibleVisiblePresentationTracker ----------------------------------------------------

double CompatibleVisiblePresentationTracker::Record(bool compatible, uint64_t series, uint64_t generation,
                                                    TelemetryTimePoint now) {
    // Held to the end so that comparing with the stored presentation and replacing it are one step
    // among concurrent attempts.
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the run being followed: the next compatible presentation only sets a new starting point
    // and returns -1. Series 0 is never followed.
    if (!compatible || series == 0) {
        following_ = false;
        return -1.0;
    }
    double result = -1.0;
    if (following_ && series == series_) {
        // A repeated or older generation, or an earlier time, leaves the starting point untouched.
        // With generation 5 at 100 ms, generation 4 at 120 ms returns -1 and generation 6 at 150
        // ms returns 50.
        if (generation <= generation_ || now < time_) return -1.0;
        result = Normalized(IntervalMilliseconds(time_, now));
    }
    // Reached by the first presentation of a series too, which is stored while the result is still
    // -1.
    following_ = true;
    series_ = series;
    generation_ = generation;
    time_ = now;
    return result;
}

void CompatibleVisiblePresentationTracker::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // This alone makes the next Record start afresh, since the other fields are read only while a
    // run is followed.
    following_ = false;
    series_ = 0;
    generation_ = 0;
    time_ = TelemetryTimePoint{};
}

}  // namespace velmora
