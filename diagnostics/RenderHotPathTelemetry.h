#pragma once

// Per-attempt record of what a render was, how it ended and how long each stage of the hot path
// took, formatted into one "render_hot_path_summary" line when the attempt ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

using TelemetryTimePoint = std::chrono::steady_clock::time_point;

// Milliseconds from `start` until now, for the elapsed fields of the render's lines.
inline double MillisecondsSince(TelemetryTimePoint start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

enum class RenderTerminalDisposition : uint8_t {
    Partial = 0,
    Completed = 1,
    Identity = 2,
    NoFace = 3,
    Provisional = 4,
    Cancelled = 5,
    Obsolete = 6,
    Fallback = 7,
    Failed = 8,
};

// Value 0 of the classes below means "not determined" and prints "unknown".
enum class RenderResolutionClass : uint8_t { Unknown = 0, Lte2p5Mp = 1, Lte5Mp = 2, Lte9Mp = 3, Larger = 4 };
enum class RenderTransferClass : uint8_t { Unknown = 0, Identity = 1, Nonlinear = 2 };
enum class RenderTemporalClass : uint8_t { Unknown = 0, Off = 1, Enabled = 2 };
enum class RenderPreviewTierLabel : uint8_t { Unknown = 0, Economy = 1, Preview = 2, Full = 3 };
enum class RenderCacheState : uint8_t { Unknown = 0, NotApplicable = 1, Miss = 2, Hit = 3 };
enum class RenderColdState : uint8_t { Unknown = 0, Warm = 1, Cold = 2 };  // "false", "true"

std::string_view ToString(RenderTerminalDisposition value) noexcept;
std::string_view ToString(RenderResolutionClass value) noexcept;
std::string_view ToString(RenderTransferClass value) noexcept;
std::string_view ToString(RenderTemporalClass value) noexcept;
std::string_view ToString(RenderPreviewTierLabel value) noexcept;
std::string_view ToString(RenderCacheState value) noexcept;
std::string_view ToString(RenderColdState value) noexcept;

struct RenderHotPathWorkload {
    RenderResolutionClass resolution = RenderResolutionClass::Unknown;
    RenderTransferClass transfer = RenderTransferClass::Unknown;
    RenderTemporalClass temporal = RenderTemporalClass::Unknown;
    RenderPreviewTierLabel selectedTier = RenderPreviewTierLabel::Unknown;
    RenderCacheState preparedCache = RenderCacheState::Unknown;
    RenderCacheState decodedCache = RenderCacheState::Unknown;
    RenderColdState cold = RenderColdState::Unknown;
};

enum class RenderHotPathStage : uint8_t {
    Cadence = 0,
    Identity = 1,
    PreparedLookup = 2,
    HostConversion = 3,
    TemporalLookup = 4,
    TemporalFetch = 5,
    TemporalConversion = 6,
    LocalizationPreprocessing = 7,
    LocalizationPrediction = 8,
    RuntimeQueue = 9,
    RuntimeReadiness = 10,
    NeuralPrediction = 11,
    TensorValidation = 12,
    TensorCopy = 13,
    TensorConversion = 14,
    UhdPreparation = 15,
    UhdApplication = 16,
    DecodedWarp = 17,
    MaskLookup = 18,
    MaskWarp = 19,
    Blend = 20,
    Paste = 21,
    Total = 22,
    CompatibleChangeToVisible = 23,
    CompatibleVisibleGap = 24,
    KeyframeStabilizer = 25,
    TemporalDetail = 26,
    FeatureTrajectory = 27,
};

inline constexpr std::size_t kRenderHotPathStageCount = 28;

// The stage's summary key ("cadence_ms", ...), or "unknown_ms" for an index above 27.
std::string_view RenderHotPathStageKey(RenderHotPathStage stage) noexcept;

// Owned by one render attempt and used by its thread only. Timings are milliseconds; every
// setter stores either a finite value >= 0 or exactly -1 ("not measured").
class RenderHotPathTelemetry {
public:
    RenderHotPathTelemetry(RenderHotPathWorkload workload, TelemetryTimePoint start) noexcept;

    void SetWorkload(RenderHotPathWorkload workload) noexcept { workload_ = workload; }
    void SetTerminalDisposition(RenderTerminalDisposition disposition) noexcept { disposition_ = disposition; }
    void SetGenerationContext(uint64_t requested, uint64_t admitted, uint64_t latest) noexcept;
    void SetAdmittedGeneration(uint64_t admitted, uint64_t latest) noexcept;
    void SetLatestGeneration(uint64_t latest) noexcept { latestGeneration_ = latest; }
    void RecordVisiblePresentation(RenderTerminalDisposition disposition, RenderPreviewTierLabel tier, bool moving,
                                   bool compatible, uint64_t visibleGeneration, uint64_t latestGeneration,
                                   double gapMilliseconds) noexcept;

    double StageMilliseconds(RenderHotPathStage stage) const noexcept;
    void SetStageMilliseconds(RenderHotPathStage stage, double milliseconds) noexcept;
    void AddStageMilliseconds(RenderHotPathStage stage, double milliseconds) noexcept;
    void RecordStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin, TelemetryTimePoint end) noexcept;
    void AccumulateStageInterval(RenderHotPathStage stage, TelemetryTimePoint begin, TelemetryTimePoint end) noexcept;
    void RecordCompatibleChangeToVisible(bool compatible, TelemetryTimePoint changeTime,
                                         TelemetryTimePoint visibleTime) noexcept;
    void Finish(RenderTerminalDisposition disposition, TelemetryTimePoint now) noexcept;

    const RenderHotPathWorkload& workload() const noexcept { return workload_; }
    RenderTerminalDisposition terminal_disposition() const noexcept { return disposition_; }
    bool has_generation_context() const noexcept { return hasGenerationContext_; }
    bool has_visible_presentation() const noexcept { return hasVisiblePresentation_; }
    RenderTerminalDisposition visible_disposition() const noexcept { return visibleDisposition_; }
    RenderPreviewTierLabel visible_tier() const noexcept { return visibleTier_; }
    bool visible_moving() const noexcept { return visibleMoving_; }
    bool visible_compatible() const noexcept { return visibleCompatible_; }
    uint64_t requested_generation() const noexcept { return requestedGeneration_; }
    uint64_t admitted_generation() const noexcept { return admittedGeneration_; }
    uint64_t visible_generation() const noexcept { return visibleGeneration_; }
    uint64_t latest_generation() const noexcept { return latestGeneration_; }
    TelemetryTimePoint start() const noexcept { return start_; }

private:
    RenderHotPathWorkload workload_;
    RenderTerminalDisposition disposition_ = RenderTerminalDisposition::Partial;
    bool hasGenerationContext_ = false;
    bool hasVisiblePresentation_ = false;
    RenderTerminalDisposition visibleDisposition_ = RenderTerminalDisposition::Partial;
    RenderPreviewTierLabel visibleTier_ = RenderPreviewTierLabel::Unknown;
    bool visibleMoving_ = false;
    bool visibleCompatible_ = false;
    uint64_t requestedGeneration_ = 0;
    uint64_t admittedGeneration_ = 0;
    uint64_t visibleGeneration_ = 0;
    uint64_t latestGeneration_ = 0;
    std::array<double, kRenderHotPathStageCount> stages_;
    TelemetryTimePoint start_;
};

// The summary line "render_hot_path_summary schema=3 ..." without a newline, printed in the
// classic locale whatever the process locale is.
std::string FormatRenderHotPathSummary(const RenderHotPathTelemetry& telemetry);

// Measures the gap between successive compatible moving previews of one run of edits. One per
// renderer, shared by its concurrent attempts.
class CompatibleVisiblePresentationTracker {
public:
    // Milliseconds since the previous counted presentation of the same series, or -1.
    double Record(bool compatible, uint64_t series, uint64_t generation, TelemetryTimePoint now);
    void Reset();

private:
    std::mutex mutex_;
    bool following_ = false;
    uint64_t series_ = 0;
    uint64_t generation_ = 0;
    TelemetryTimePoint time_{};
};

}  // namespace velmora
