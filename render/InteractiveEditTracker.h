#pragma once

// Small thread-safe objects through which the instance's UI thread, the render workers and the
// main-queue callbacks agree on what the user is doing while dragging a control. The renderer owns
// one of each.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "render/InteractiveCadence.h"

namespace velmora {

using SteadyTimePoint = std::chrono::steady_clock::time_point;
// Source of "now" for the edit tracker; empty means the steady clock. Tests inject their own.
using SteadyClockFunction = std::function<SteadyTimePoint()>;

struct InteractiveEditSnapshot {
    uint64_t generation = 0;
    uint64_t compatibilityEpoch = 0;
    bool faceControl = false;
    bool fullQualityPreview = false;
    bool quiet = false;    // no change for the requested duration, or no change at all
    bool hasTime = false;  // the last change carried a finite render time
    double time = 0.0;     // that time; 0 when absent
};

struct InteractiveCadenceResult {
    InteractiveChangeCadence cadence = InteractiveChangeCadence::None;
    uint64_t requestedGeneration = 0;
    uint64_t observedGeneration = 0;
    double waitMilliseconds = 0.0;
};

class InteractiveEditTracker {
public:
    explicit InteractiveEditTracker(SteadyClockFunction clock = {});
    InteractiveEditTracker(const InteractiveEditTracker&) = delete;
    InteractiveEditTracker& operator=(const InteractiveEditTracker&) = delete;

    // Host edit blocks of user edits; the depth never drops below 0.
    void Begin() noexcept;
    void End() noexcept;
    bool Active() const noexcept;
    int32_t Depth() const noexcept;

    // Records one user change and returns its generation. A change that is not compatible with a
    // moving preview waits for any moving-preview commit in progress and advances the epoch.
    uint64_t NotifyUserParameterChange(bool previewCompatible, bool fullQualityPreview, std::optional<double> time,
                                       bool faceControl);

    uint64_t PreviewCompatibilityEpoch() const;
    // Incompatible changes that found a moving-preview commit in progress and wait for it to end.
    // A change counted here cannot land before that commit lets go of the compatibility lock.
    std::size_t ChangesWaitingForCommit() const noexcept;
    uint64_t ChangeGeneration() const;
    bool IsCurrentGeneration(uint64_t generation) const;
    // For code that may run while the state mutex is held (inside a commit).
    bool IsCurrentGenerationLockFree(uint64_t generation) const noexcept;

    bool CompatibleChangeStart(uint64_t generation, uint64_t epoch, SteadyTimePoint& changeStart) const;
    double MillisecondsSinceCompatibleChange(uint64_t generation, uint64_t epoch) const;

    InteractiveEditSnapshot Snapshot(double quietMilliseconds) const;
    bool QuietFor(double quietMilliseconds) const;

    std::shared_lock<std::shared_mutex> AcquirePreviewCompatibilityLock() const;

    // Waits until the edits after `generation` settle, polling the callbacks at least every 16 ms
    // without holding the state mutex. Either callback may be empty.
    InteractiveCadenceResult WaitForChangeCadence(uint64_t generation, std::optional<double> time,
                                                  double settleMilliseconds, const std::function<bool()>& pointerHeld,
                                                  const std::function<bool()>& cancelled, InteractiveCadenceMode mode);

    // Runs `commit` under the state mutex when `generation` is still current, so that a commit and
    // a change never interleave. `commit` must not call the tracker's locking operations.
    template <class Commit>
    bool CommitIfCurrentGeneration(uint64_t generation, Commit&& commit) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (generation != changeGeneration_) return false;
        commit();
        return true;
    }

    // Holds the preview-compatibility lock shared for the whole commit, so that no incompatible
    // change can land in between. The commit receives the snapshot (it owns the quality check) and
    // runs only when enabled, the epoch still matches and the edits are not quiet. Returns what the
    // commit returned, or false when it did not run.
    template <class Commit>
    bool CommitIfMovingPreviewCompatible(uint64_t epoch, double settleMilliseconds, bool enabled, Commit&& commit) {
        std::shared_lock<std::shared_mutex> compatibility(previewCompatibilityMutex_);
        const InteractiveEditSnapshot snapshot = Snapshot(settleMilliseconds);
        if (!enabled || snapshot.compatibilityEpoch != epoch || snapshot.quiet) return false;
        return static_cast<bool>(commit(snapshot));
    }

private:
    SteadyTimePoint Now() const;

    SteadyClockFunction clock_;
    std::atomic<int32_t> editDepth_{0};
    mutable std::shared_mutex previewCompatibilityMutex_;
    std::atomic<std::size_t> changesWaitingForCommit_{0};
    mutable std::mutex stateMutex_;
    std::condition_variable changeSignal_;
    uint64_t changeGeneration_ = 0;
    std::atomic<uint64_t> generationMirror_{0};
    uint64_t compatibilityEpoch_ = 0;
    bool faceControl_ = false;
    bool fullQualityPreview_ = false;
    SteadyTimePoint lastChangeTime_{};
    bool hasChange_ = false;
    std::optional<double> changeTime_;
};

// Remembers that a reduced-quality moving preview is on screen and that the viewer owes the user
// a refresh with the full result.
class MovingPreviewRefresh {
public:
    void NotePreview(uint64_t generation, double time);
    void NoteFullResult(uint64_t generation, double time);
    bool Pending() const;
    bool TakeDue(bool pointerDown, bool quiet);

private:
    mutable std::mutex mutex_;
    bool pending_ = false;
    uint64_t generation_ = 0;
    double time_ = 0.0;
};

struct DragRelease {
    uint64_t parameterIndex = 0;
    double value = 0.0;
    double time = 0.0;
};

// Records the values of one dragged face control with their change generations, learns which of
// them became visible, and on release hands back the value that was seen.
class DragReleaseTracker {
public:
    static constexpr std::size_t kSampleCapacity = 128;

    void NoteChange(uint64_t parameterIndex, uint64_t generation, double value, double time, bool pointerDown);
    void NoteShown(uint64_t generation, double time);
    bool Armed() const;
    std::optional<DragRelease> TakeRelease(bool pointerDown);
    void Clear();

private:
    struct Sample {
        uint64_t generation = 0;
        double value = 0.0;
    };
    void RecordLocked(uint64_t generation, double value) noexcept;

    mutable std::mutex mutex_;
    std::array<Sample, kSampleCapacity> samples_{};
    uint64_t sampleCount_ = 0;
    bool armed_ = false;
    uint64_t parameterIndex_ = 0;
    double time_ = 0.0;
    std::optional<double> shownValue_;
};

struct HardwareFallbackReading {
    bool latched = false;
    std::string reason;
};

// Remembers that the renderer fell back from the GPU to the CPU, with the reason, until a hardware
// setting changes.
class HardwareFallbackLatch {
public:
    void Latch(std::string reason);
    void Clear();
    HardwareFallbackReading Read() const;

private:
    mutable std::mutex mutex_;
    bool latched_ = false;
    std::string reason_;
};

}  // namespace velmora
