#pragma once

// While the user has the effect's controls open, the instance keeps the viewer honest: it tells
// the viewer banner when temporal detail is being calculated for the frame on screen, redraws the
// banner when that or the rights note changes, makes the host render again after a reduced
// "moving" preview was shown, and, when the user lets go of a face-control slider, writes back the
// value the user actually saw if the host stored a slightly different one. All of it runs from a
// poll on the main queue that opening the controls starts and that slows down when nothing
// happens.
//
// TemporalViewerFeedback holds the instance's part of this (the editor-open flag and what the
// poll remembers between runs) and implements the editor overrides and the poll on top of a
// TemporalViewerInstance, which the effect instance implements over its renderer and parameters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ofx/OfxApi.h"
#include "plugin/TemporalProcessingOverlayInternal.h"
#include "render/InteractiveCadence.h"
#include "render/InteractiveEditTracker.h"

namespace velmora {

class TemporalProcessingStatus;

// ---- Rules -----------------------------------------------------------------------------------

inline constexpr int32_t kViewerRefreshEpochMaximum = 2147483647;

// The next value of "viewer_refresh_epoch": one more, and 1 after the declared maximum.
int32_t NextViewerRefreshEpoch(int32_t current) noexcept;

inline constexpr uint32_t kViewerPollDragMs = 33;
inline constexpr uint32_t kViewerPollActiveMs = 150;
inline constexpr uint32_t kViewerPollIdleMs = 1000;
inline constexpr uint32_t kViewerPollIdleThreshold = 3;

// The delay before the next viewer poll of an open editor, counting idle polls: activity resets
// the count; the first three idle polls keep the short interval, later ones slow down to 1000 ms.
// An armed drag always polls after 33 ms.
uint32_t NextViewerPollDelay(bool activity, bool dragArmed, uint32_t& idlePolls) noexcept;

// The write-back decision of a drag release: the detail text and the reason it was skipped.
enum class DragSettleDecision {
    Settle,
    AlreadyShown,
    Keyframes,
    Far,
};
// Values within 3 display steps (3.000000001) of the shown value are written back; a control
// whose slider increment is below 0.1 counts its display steps in hundredths.
DragSettleDecision DecideDragSettle(double current, double shown, int keyCount, double sliderIncrement) noexcept;
// " from=<current> shown=<shown>", both fixed with six decimals.
std::string DragSettleDetail(double current, double shown);

// ---- The instance's side ---------------------------------------------------------------------

// What the edit-block logic needs of the effect instance. The instance implements it over its
// renderer base, its parameter handles and its host calls. Host calls may throw; the logic
// contains every failure as its steps describe.
class TemporalViewerInstance {
public:
    virtual ~TemporalViewerInstance() = default;

    // Renderer base.
    virtual TemporalProcessingStatus& TemporalStatus() = 0;
    virtual InteractiveEditTracker& EditTracker() = 0;
    virtual DragReleaseTracker& DragTracker() = 0;
    virtual MovingPreviewRefresh& MovingPreview() = 0;
    // True when the published rights admission exists, is approved and its source generation is
    // the renderer's current rights epoch.
    virtual bool PublishedAdmissionIsCurrent() const = 0;
    // The generation (epoch) of the renderer's analysis cache, read under its mutex.
    virtual uint64_t AnalysisCacheGeneration() const = 0;
    // When the renderer last started or ended a render; the epoch of the clock before the first.
    virtual SteadyTimePoint RendererActivityTime() const = 0;

    // Instance.
    virtual OfxImageEffectHandle EffectHandle() const = 0;
    virtual void SynchronizeMaskUi() = 0;
    virtual void RedrawOverlays() = 0;
    virtual bool RightsApprovalOverlayRequired() = 0;
    virtual int CurrentRightsHashWakeupState() = 0;
    // Sets the preset-UI update flag and returns its previous value (the own-write suppression of
    // the parameter change dispatch).
    virtual bool ExchangePresetUiUpdating(bool updating) = 0;

    // The face control of a schema index.
    virtual double FaceControlValueAt(uint64_t index, double time) = 0;
    virtual int FaceControlKeyCount(uint64_t index) = 0;
    virtual void SetFaceControlValue(uint64_t index, double value) = 0;

    // "viewer_refresh_epoch".
    virtual int32_t ViewerRefreshEpoch() = 0;
    virtual void SetViewerRefreshEpoch(int32_t value) = 0;
};

// Process facts and services the logic uses; every empty member means the real one.
struct TemporalViewerEnvironment {
    std::function<bool()> qualifiedRuntimeLoadingHost;               // QualifiedRuntimeLoadingHost
    std::function<InteractiveCadenceMode()> interactiveCadenceMode;  // HostInteractiveCadenceMode
    std::function<bool()> primaryPointerButtonDown;
    SteadyClockFunction now;
    std::function<bool(OfxImageEffectHandle)> queueViewerPoll;  // QueueVelmoraTemporalViewerPoll
    std::function<void(std::string_view)> log;                  // the diagnostic log
};

class TemporalViewerFeedback {
public:
    explicit TemporalViewerFeedback(TemporalViewerInstance& instance, TemporalViewerEnvironment environment = {});
    TemporalViewerFeedback(const TemporalViewerFeedback&) = delete;
    TemporalViewerFeedback& operator=(const TemporalViewerFeedback&) = delete;

    // The bodies of the instance's beginEdit and endEdit overrides.
    void BeginEdit();
    void EndEdit();
    bool EditorOpen() const noexcept { return editorOpen_.load(); }

    // The temporal work item to show: the newest item of the open editor whose analysis cache
    // generation and change generation are current, whose render time equals `time` (when given)
    // and which started at least 150 ms ago. Id 0 when there is none or the rights admission is
    // not current. Never throws.
    TemporalProcessingSnapshot Snapshot(std::optional<double> time) const;

    // One poll; returns the delay before the next one in milliseconds, 0 to stop.
    uint32_t Poll();
    void SettleDragRelease();
    void RefreshViewerAfterMovingPreview();

    uint64_t OverlayItemShown() const noexcept { return overlayItemShown_.load(); }
    bool RightsBannerShown() const noexcept { return rightsBannerShown_.load(); }
    uint32_t IdlePolls() const noexcept { return idlePolls_.load(); }
    // Set by the parameter change dispatch when it queues a poll for a change.
    void ResetIdlePolls() noexcept { idlePolls_.store(0); }

private:
    bool QualifiedHost() const;
    InteractiveCadenceMode CadenceMode() const;
    bool PointerDown() const;
    SteadyTimePoint Now() const;
    void Log(std::string_view line) const;
    bool StatusActive() const;

    TemporalViewerInstance& instance_;
    TemporalViewerEnvironment environment_;
    std::atomic<bool> editorOpen_{false};
    std::atomic<uint64_t> overlayItemShown_{0};
    std::atomic<bool> rightsBannerShown_{false};
    std::atomic<uint32_t> idlePolls_{0};
    std::atomic<uint64_t> lastBegunItemSeen_{0};
};

}  // namespace velmora
