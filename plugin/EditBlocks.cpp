/*
 * Runs the feedback loop of an open editor. In a qualified host BeginEdit switches the status on
 * and queues a poll; each Poll settles a finished slider drag, has the viewer refreshed after a
 * moving preview, redraws the overlays when what they should show has changed, and returns the
 * delay to the next poll. EndEdit switches the status off, which lets the loop run out. The
 * enabled flag and the work items are shared through TemporalProcessingStatus under its mutex,
 * which is not held during calls into the instance; what the poll remembers between runs sits in
 * atomics.
 */
#include "plugin/EditBlocksInternal.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include "diagnostics/DiagnosticLog.h"
#include "install/MachineIdentity.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/HostQualificationInternal.h"
#include "presets/ParameterSchema.h"
#include "render/RendererCaches.h"

namespace velmora {

namespace {

constexpr double kEditQuietMilliseconds = 800.0;
constexpr auto kTemporalItemMinimumAge = std::chrono::nanoseconds(150000000);
// A render that started or ended less than 2 s ago counts as activity in Poll and so keeps the
// idle count at zero.
constexpr auto kRendererActivityWindow = std::chrono::nanoseconds(2000000000);
// Slightly above 3, so that ordinary rounding in the scaled difference does not turn a gap of
// exactly three steps into Far.
constexpr double kDragSettleStepLimit = 3.000000001;

// The buffer bounds the result: a value too long for it is cut to 63 characters, never written
// past the end.
std::string FixedSix(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Sets the preset-UI update flag for one write and restores the previous value on every exit.
class PresetUiUpdateScope {
public:
    // Keeps the value it replaced instead of assuming false, so a scope opened while the flag is
    // already set leaves it set.
    explicit PresetUiUpdateScope(TemporalViewerInstance& instance)
        : instance_(instance), previous_(instance.ExchangePresetUiUpdating(true)) {}
    ~PresetUiUpdateScope() { Restore(); }
    PresetUiUpdateScope(const PresetUiUpdateScope&) = delete;
    PresetUiUpdateScope& operator=(const PresetUiUpdateScope&) = delete;

    // Runs at most once: an error handler may call it early and the destructor then does nothing.
    // The mark is set before the exchange, so a failed exchange is not tried again, and nothing
    // may escape because this also runs during destruction.
    void Restore() noexcept {
        if (restored_) return;
        restored_ = true;
        try {
            instance_.ExchangePresetUiUpdating(previous_);
        } catch (...) {
        }
    }

private:
    TemporalViewerInstance& instance_;
    bool previous_;
    bool restored_ = false;
};

}  // namespace

int32_t NextViewerRefreshEpoch(int32_t current) noexcept {
    // Testing with >= before adding avoids signed overflow: 2147483646 gives 2147483647, and that
    // gives 1.
    if (current >= kViewerRefreshEpochMaximum) return 1;
    return current + 1;
}

uint32_t NextViewerPollDelay(bool activity, bool dragArmed, uint32_t& idlePolls) noexcept {
    if (activity) {
        idlePolls = 0;
        return dragArmed ? kViewerPollDragMs : kViewerPollActiveMs;
    }
    // The count stops at 4 and cannot overflow. Starting from 0, successive idle polls without a
    // drag return 150, 150, 150 and 1000 ms while the count goes 1, 2, 3, 4; from then on this
    // branch answers 1000.
    if (idlePolls > kViewerPollIdleThreshold) {
        return dragArmed ? kViewerPollDragMs : kViewerPollIdleMs;
    }
    const uint32_t before = idlePolls;
    idlePolls = before + 1;
    if (dragArmed) return kViewerPollDragMs;
    return before == kViewerPollIdleThreshold ? kViewerPollIdleMs : kViewerPollActiveMs;
}

DragSettleDecision DecideDragSettle(double current, double shown, int keyCount, double sliderIncrement) noexcept {
    // Equality is tested first, so an unchanged value is reported as already shown even on a
    // control with keyframes.
    if (current == shown) return DragSettleDecision::AlreadyShown;
    if (keyCount != 0) return DragSettleDecision::Keyframes;
    // With an increment of 0.01, current 0.52 against shown 0.50 is 52 against 50, two steps, and
    // settles; 0.55 is five steps and is Far. With an increment of 1 the values are compared
    // unscaled.
    const double scale = sliderIncrement < 0.1 ? 100.0 : 1.0;
    // NaN compares false, so a non-number never counts as near.
    if (!(std::fabs(current * scale - shown * scale) <= kDragSettleStepLimit)) return DragSettleDecision::Far;
    return DragSettleDecision::Settle;
}

std::string DragSettleDetail(double current, double shown) {
    return " from=" + FixedSix(current) + " shown=" + FixedSix(shown);
}

// Only a reference to the instance is kept, so the instance must outlive this object.
TemporalViewerFeedback::TemporalViewerFeedback(TemporalViewerInstance& instance, TemporalViewerEnvironment environment)
    : instance_(instance), environment_(std::move(environment)) {}

bool TemporalViewerFeedback::QualifiedHost() const {
    return environment_.qualifiedRuntimeLoadingHost ? environment_.qualifiedRuntimeLoadingHost()
                                                    : QualifiedRuntimeLoadingHost();
}

InteractiveCadenceMode TemporalViewerFeedback::CadenceMode() const {
    return environment_.interactiveCadenceMode ? environment_.interactiveCadenceMode() : HostInteractiveCadenceMode();
}

bool TemporalViewerFeedback::PointerDown() const {
    return environment_.primaryPointerButtonDown ? environment_.primaryPointerButtonDown() : PrimaryPointerButtonDown();
}

SteadyTimePoint TemporalViewerFeedback::Now() const {
    return environment_.now ? environment_.now() : std::chrono::steady_clock::now();
}

void TemporalViewerFeedback::Log(std::string_view line) const {
    if (environment_.log) {
        environment_.log(line);
    } else {
        WriteDiagnosticLogLine(line);
    }
}

// Takes the status mutex, which is not recursive, so it must not be called with that mutex held.
bool TemporalViewerFeedback::StatusActive() const {
    TemporalProcessingStatus& status = instance_.TemporalStatus();
    std::lock_guard<std::mutex> lock(status.mutex);
    return status.enabled;
}

void TemporalViewerFeedback::BeginEdit() {
    instance_.SynchronizeMaskUi();
    // Set before the host test: EditorOpen() is true in an unqualified host too, although no
    // status is enabled and no poll queued there.
    editorOpen_.store(true);
    if (!QualifiedHost()) return;
    {
        TemporalProcessingStatus& status = instance_.TemporalStatus();
        std::lock_guard<std::mutex> lock(status.mutex);
        // Must be on before the poll is queued; a poll that found it off, with no drag armed,
        // would return 0 and end the loop at once.
        status.enabled = true;
    }
    idlePolls_.store(0);
    const OfxImageEffectHandle handle = instance_.EffectHandle();
    if (environment_.queueViewerPoll) {
        environment_.queueViewerPoll(handle);
    } else {
        ::QueueVelmoraTemporalViewerPoll(handle);
    }
}

void TemporalViewerFeedback::EndEdit() {
    editorOpen_.store(false);
    {
        TemporalProcessingStatus& status = instance_.TemporalStatus();
        std::lock_guard<std::mutex> lock(status.mutex);
        status.enabled = false;
        status.work.clear();
    }
    // Poll goes on at 33 ms while a drag is armed, even with the status off, so the drag has to be
    // dropped here as well.
    instance_.DragTracker().Clear();
    overlayItemShown_.store(0);
    rightsBannerShown_.store(false);
    // The redraw comes after the status is off, so a Snapshot taken during it has id 0. A failed
    // redraw must not keep the editor from closing.
    try {
        instance_.RedrawOverlays();
    } catch (...) {
    }
}

TemporalProcessingSnapshot TemporalViewerFeedback::Snapshot(std::optional<double> time) const {
    try {
        if (!instance_.PublishedAdmissionIsCurrent()) return {};
        // Both generations and the time are read before the status mutex is taken, so no other
        // lock is acquired under it.
        const uint64_t changeGeneration = instance_.EditTracker().Snapshot(kEditQuietMilliseconds).generation;
        const uint64_t cacheGeneration = instance_.AnalysisCacheGeneration();
        const SteadyTimePoint now = Now();
        TemporalProcessingStatus& status = instance_.TemporalStatus();
        std::lock_guard<std::mutex> lock(status.mutex);
        if (!status.enabled) return {};
        // Walks from the back of the list. A rejected item does not end the search: if the last
        // one started 100 ms ago, an earlier one that is current and 400 ms old is still returned.
        for (auto item = status.work.rbegin(); item != status.work.rend(); ++item) {
            if (item->cacheEpoch != cacheGeneration || item->editGeneration != changeGeneration) continue;
            if (time && !(item->time == *time)) continue;
            // The first test covers an item that began after `now` was read, while this thread was
            // waiting for the mutex.
            if (item->started > now || now - item->started < kTemporalItemMinimumAge) continue;
            TemporalProcessingSnapshot snapshot;
            snapshot.id = item->id;
            snapshot.region = {item->rect[0], item->rect[1], item->rect[2], item->rect[3]};
            return snapshot;
        }
    } catch (...) {
    }
    return {};
}

void TemporalViewerFeedback::SettleDragRelease() {
    DragReleaseTracker& tracker = instance_.DragTracker();
    // Read before TakeRelease so that the log line below tells the state this poll found; an
    // ordinary poll with no drag stays silent.
    const bool armed = tracker.Armed();
    const bool pointerDown = PointerDown();
    const std::optional<DragRelease> release = tracker.TakeRelease(pointerDown);
    if (!release) {
        if (armed && !pointerDown) Log("drag release settle skipped reason=nothing-shown");
        return;
    }

    const FaceParameterTable& schema = FaceParameterSchema();
    if (release->parameterIndex >= schema.size()) {
        Log("drag release settle failed parameter=unknown reason=face control index " +
            std::to_string(release->parameterIndex) + " out of range");
        return;
    }
    const FaceParameterSpec& control = schema[release->parameterIndex];
    const std::string identifier = control.id;
    // Declared outside the try so that the handlers can put the flag back before they log. It
    // stays empty on the skipped paths, which therefore never touch the flag.
    std::optional<PresetUiUpdateScope> ownWrite;
    try {
        const double current = instance_.FaceControlValueAt(release->parameterIndex, release->time);
        const double shown = release->value;
        const std::string detail = DragSettleDetail(current, shown);
        const bool sameValue = current == shown;
        // The host is asked for the key count only when the values differ, since equality already
        // decides the outcome.
        const int keys = sameValue ? 0 : instance_.FaceControlKeyCount(release->parameterIndex);
        switch (DecideDragSettle(current, shown, keys, control.increment)) {
            case DragSettleDecision::AlreadyShown:
                Log("drag release settle skipped parameter=" + identifier + " reason=already-shown" + detail);
                return;
            case DragSettleDecision::Keyframes:
                Log("drag release settle skipped parameter=" + identifier + " reason=keyframes" + detail);
                return;
            case DragSettleDecision::Far:
                Log("drag release settle skipped parameter=" + identifier + " reason=far" + detail);
                return;
            case DragSettleDecision::Settle: break;
        }
        // The flag raised below marks the write as the plug-in's own, so the edit is reported to
        // the tracker by hand. NoteFullResult needs the generation this call returns, which fixes
        // the order.
        const uint64_t generation = instance_.EditTracker().NotifyUserParameterChange(true, false, release->time, true);
        instance_.MovingPreview().NoteFullResult(generation, release->time);
        Log("drag release settled parameter=" + identifier + detail + " generation=" + std::to_string(generation));
        ownWrite.emplace(instance_);
        instance_.SetFaceControlValue(release->parameterIndex, shown);
    } catch (const std::exception& error) {
        if (ownWrite) ownWrite->Restore();
        Log("drag release settle failed parameter=" + identifier + " reason=" + error.what());
    } catch (...) {
        if (ownWrite) ownWrite->Restore();
        Log("drag release settle failed parameter=" + identifier + " reason=unknown");
    }
}

void TemporalViewerFeedback::RefreshViewerAfterMovingPreview() {
    // Hosts in Settle mode leave here, before any tracker is asked.
    if (CadenceMode() != InteractiveCadenceMode::ReportMoving) return;
    MovingPreviewRefresh& refresh = instance_.MovingPreview();
    if (!refresh.Pending()) return;
    const InteractiveEditSnapshot snapshot = instance_.EditTracker().Snapshot(kEditQuietMilliseconds);
    const bool pointerDown = PointerDown();
    if (!refresh.TakeDue(pointerDown, snapshot.quiet)) return;
    const int32_t value = NextViewerRefreshEpoch(instance_.ViewerRefreshEpoch());
    Log("viewer refresh after moving preview value=" + std::to_string(value) +
        " generation=" + std::to_string(snapshot.generation));
    // Covers just the write and clears up even if it throws; the exception then ends in Poll's
    // handler.
    PresetUiUpdateScope ownWrite(instance_);
    instance_.SetViewerRefreshEpoch(value);
}

uint32_t TemporalViewerFeedback::Poll() {
    try {
        // Runs before the status test so that a release is handled even when the status is off,
        // and before Armed() is read so that the answer reflects the release just taken.
        SettleDragRelease();
        const bool dragArmed = instance_.DragTracker().Armed();
        if (!StatusActive()) return dragArmed ? kViewerPollDragMs : 0;

        RefreshViewerAfterMovingPreview();

        bool active = false;
        bool hasItems = false;
        uint64_t lastBegun = 0;
        {
            TemporalProcessingStatus& status = instance_.TemporalStatus();
            // The values are copied out and the lock dropped because Snapshot below locks the same
            // mutex.
            std::lock_guard<std::mutex> lock(status.mutex);
            active = status.enabled;
            hasItems = !status.work.empty();
            lastBegun = status.lastId;
        }
        bool redrawn = false;
        if (active) {
            const uint64_t item = hasItems ? Snapshot(std::nullopt).id : 0;
            const bool banner = instance_.RightsApprovalOverlayRequired();
            if (item != overlayItemShown_.load() || banner != rightsBannerShown_.load()) {
                instance_.RedrawOverlays();
                // Stored only after the redraw succeeded; if it throws, the difference remains and
                // the next poll tries again.
                overlayItemShown_.store(item);
                rightsBannerShown_.store(banner);
                redrawn = true;
            }
        }

        const SteadyTimePoint now = Now();
        const SteadyTimePoint rendered = instance_.RendererActivityTime();
        // A zero time point means nothing has been rendered yet. A render stamped after `now` was
        // read counts as recent.
        const bool recentRender =
            rendered.time_since_epoch().count() != 0 && (rendered > now || now - rendered < kRendererActivityWindow);
        // Comparing the last id catches an item that began and was gone again between two polls,
        // when hasItems alone would miss it.
        const bool activity = lastBegun != lastBegunItemSeen_.load() || hasItems || redrawn || recentRender ||
                              dragArmed || instance_.MovingPreview().Pending() ||
                              instance_.CurrentRightsHashWakeupState() != 0;
        lastBegunItemSeen_.store(lastBegun);

        uint32_t idle = idlePolls_.load();
        const uint32_t delay = NextViewerPollDelay(activity, dragArmed, idle);
        idlePolls_.store(idle);
        return delay;
    } catch (...) {
        // One failed step does not end the loop while the editor is open: polling goes on after
        // 150 ms. Reading the status can itself throw, and then the loop stops.
        try {
            return StatusActive() ? kViewerPollActiveMs : 0;
        } catch (...) {
            return 0;
        }
    }
}

}  // namespace velmora
