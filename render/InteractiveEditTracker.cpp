/*
 * Numbers the user's changes under one state mutex so that a render can ask whether its change is
 * still the newest, wait for the edits to pause, or commit only while it is current.
 * NotifyUserParameterChange produces the generations and wakes WaitForChangeCadence through the
 * condition variable. Where both tracker mutexes are needed, the preview-compatibility mutex is
 * taken before the state mutex. The three smaller classes each keep their own state behind their
 * own mutex: a refresh still owed, the value last seen during a drag, and a latched reason.
 */
#include "render/InteractiveEditTracker.h"

#include <cmath>

#include "core/Cancellation.h"

namespace velmora {
namespace {

// Longest single sleep of the cadence wait. A pointer release or a cancellation does not signal
// the condition variable, so this bounds how long the wait sleeps before asking again.
constexpr std::chrono::nanoseconds kCadenceSlice = std::chrono::milliseconds(16);

double Milliseconds(std::chrono::nanoseconds interval) noexcept {
    return static_cast<double>(interval.count()) / 1'000'000.0;
}

// True when at least `milliseconds` have passed between `since` and `now`.
bool Elapsed(SteadyTimePoint since, SteadyTimePoint now, double milliseconds) noexcept {
    return Milliseconds(now - since) >= milliseconds;
}

}  // namespace

// ---- InteractiveEditTracker ------------------------------------------------------------------

InteractiveEditTracker::InteractiveEditTracker(SteadyClockFunction clock) : clock_(std::move(clock)) {}

// Some callers hold stateMutex_ here, so an injected clock must not call the tracker's locking
// operations.
SteadyTimePoint InteractiveEditTracker::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void InteractiveEditTracker::Begin() noexcept { editDepth_.fetch_add(1, std::memory_order_acq_rel); }

void InteractiveEditTracker::End() noexcept {
    // A failed exchange reloads depth, so the test against 0 is repeated on the fresh value. With
    // depth 1 and two concurrent calls, one takes it to 0 and the other then sees 0 and stops.
    int32_t depth = editDepth_.load(std::memory_order_acquire);
    while (depth > 0 && !editDepth_.compare_exchange_weak(depth, depth - 1, std::memory_order_acq_rel)) {
    }
}

bool InteractiveEditTracker::Active() const noexcept { return editDepth_.load(std::memory_order_acquire) != 0; }

int32_t InteractiveEditTracker::Depth() const noexcept { return editDepth_.load(std::memory_order_acquire); }

uint64_t InteractiveEditTracker::NotifyUserParameterChange(bool previewCompatible, bool fullQualityPreview,
                                                           std::optional<double> time, bool faceControl) {
    // Left unlocked for a compatible change, which may therefore land during a moving-preview
    // commit. An incompatible change holds the mutex exclusively until this method returns.
    std::unique_lock<std::shared_mutex> exclusive(previewCompatibilityMutex_, std::defer_lock);
    if (!previewCompatible && !exclusive.try_lock()) {
        // The count goes up before the blocking lock and comes down when this scope ends, even if
        // lock() throws. A change that gets the mutex at the first try is never counted.
        struct Waiting {
            std::atomic<std::size_t>& count;
            explicit Waiting(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
            ~Waiting() { count.fetch_sub(1); }
        } waiting(changesWaitingForCommit_);
        exclusive.lock();
    }
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The first change gets generation 1, so 0 stands for the state before any change.
        generation = ++changeGeneration_;
        if (!previewCompatible) ++compatibilityEpoch_;
        faceControl_ = faceControl;
        fullQualityPreview_ = fullQualityPreview;
        // NaN and infinity are stored as no time, so the cadence wait never compares against them.
        if (time && std::isfinite(*time)) {
            changeTime_ = *time;
        } else {
            changeTime_.reset();
        }
        lastChangeTime_ = Now();
        hasChange_ = true;
        // Stored while the state mutex is held, so the mirror follows the order of the changes and
        // never steps back.
        generationMirror_.store(generation, std::memory_order_release);
    }
    // Signalled after the state mutex is released, so a woken waiter does not block on it at once.
    // Several renders may be waiting, hence all of them are woken.
    changeSignal_.notify_all();
    return generation;
}

std::size_t InteractiveEditTracker::ChangesWaitingForCommit() const noexcept { return changesWaitingForCommit_.load(); }

uint64_t InteractiveEditTracker::PreviewCompatibilityEpoch() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return compatibilityEpoch_;
}

uint64_t InteractiveEditTracker::ChangeGeneration() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return changeGeneration_;
}

bool InteractiveEditTracker::IsCurrentGeneration(uint64_t generation) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return generation == changeGeneration_;
}

bool InteractiveEditTracker::IsCurrentGenerationLockFree(uint64_t generation) const noexcept {
    // Inside a commit that holds the state mutex the mirror equals changeGeneration_, because both
    // are written under that mutex. Elsewhere the answer can be outdated as soon as it is
    // returned.
    return generation == generationMirror_.load(std::memory_order_acquire);
}

bool InteractiveEditTracker::CompatibleChangeStart(uint64_t generation, uint64_t epoch,
                                                   SteadyTimePoint& changeStart) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // hasChange_ is tested too because generation 0 and epoch 0 would otherwise match before the
    // first change. On false, changeStart is left as the caller passed it.
    if (!hasChange_ || changeGeneration_ != generation || compatibilityEpoch_ != epoch) return false;
    changeStart = lastChangeTime_;
    return true;
}

double InteractiveEditTracker::MillisecondsSinceCompatibleChange(uint64_t generation, uint64_t epoch) const {
    SteadyTimePoint start;
    // Negative marks "no such change", which keeps it apart from a change made just now, reported
    // as about 0.
    if (!CompatibleChangeStart(generation, epoch, start)) return -1.0;
    return Milliseconds(Now() - start);
}

InteractiveEditSnapshot InteractiveEditTracker::Snapshot(double quietMilliseconds) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    InteractiveEditSnapshot snapshot;
    snapshot.generation = changeGeneration_;
    snapshot.compatibilityEpoch = compatibilityEpoch_;
    snapshot.faceControl = faceControl_;
    snapshot.fullQualityPreview = fullQualityPreview_;
    // The clock is read under the mutex that also guards lastChangeTime_, so both belong to the
    // same change.
    snapshot.quiet = !hasChange_ || Elapsed(lastChangeTime_, Now(), quietMilliseconds);
    snapshot.hasTime = changeTime_.has_value();
    snapshot.time = changeTime_.value_or(0.0);
    return snapshot;
}

bool InteractiveEditTracker::QuietFor(double quietMilliseconds) const { return Snapshot(quietMilliseconds).quiet; }

std::shared_lock<std::shared_mutex> InteractiveEditTracker::AcquirePreviewCompatibilityLock() const {
    // While the returned lock lives, incompatible changes block in NotifyUserParameterChange. The
    // thread that holds it must not report such a change itself, or it would wait for its own
    // lock.
    return std::shared_lock<std::shared_mutex>(previewCompatibilityMutex_);
}

InteractiveCadenceResult InteractiveEditTracker::WaitForChangeCadence(uint64_t generation, std::optional<double> time,
                                                                      double settleMilliseconds,
                                                                      const std::function<bool()>& pointerHeld,
                                                                      const std::function<bool()>& cancelled,
                                                                      InteractiveCadenceMode mode) {
    // Taken before the mutex, so the reported wait includes time spent blocked on it.
    const SteadyTimePoint start = Now();
    std::unique_lock<std::mutex> lock(stateMutex_);

    // Reads changeGeneration_, so the state mutex must be held at each call; this is why the
    // branches below lock again before deciding.
    const auto decide = [&](InteractiveChangeCadence cadence) {
        InteractiveCadenceResult result;
        result.cadence = cadence;
        result.requestedGeneration = generation;
        result.observedGeneration = changeGeneration_;
        result.waitMilliseconds = Milliseconds(Now() - start);
        return result;
    };

    if (!hasChange_) return decide(InteractiveChangeCadence::None);
    // A render asking for generation 5 when 6 is already recorded is superseded and gets its
    // answer without waiting.
    if (changeGeneration_ > generation) return decide(InteractiveChangeCadence::Rapid);
    const bool timeCounts = time.has_value() && std::isfinite(*time);
    // Written as a negation so that NaN also counts as no settle time, together with zero and
    // negative values.
    if (!(settleMilliseconds > 0.0)) return decide(InteractiveChangeCadence::Settled);

    const auto newer = [&] { return changeGeneration_ > generation; };
    for (;;) {
        // Edits that are already quiet return here without either callback being asked.
        if (Elapsed(lastChangeTime_, Now(), settleMilliseconds)) return decide(InteractiveChangeCadence::Settled);

        // The callbacks may be slow or take locks of their own: never call them under the state
        // mutex. Cancellation is asked first so that a cancelled render never reports a release.
        lock.unlock();
        if (cancelled && CancelRequested(cancelled)) {
            lock.lock();
            return decide(InteractiveChangeCadence::Cancelled);
        }
        if (pointerHeld && !pointerHeld()) {
            lock.lock();
            return decide(InteractiveChangeCadence::Released);
        }
        lock.lock();

        // A change may have landed while the mutex was free for the callbacks, so generation and
        // elapsed time are both checked again.
        if (newer()) return decide(InteractiveChangeCadence::Rapid);
        const SteadyTimePoint now = Now();
        if (Elapsed(lastChangeTime_, now, settleMilliseconds)) return decide(InteractiveChangeCadence::Settled);
        if (timeCounts && changeTime_ && *changeTime_ != *time) {
            return decide(InteractiveChangeCadence::TimelineTimeChange);
        }
        // Reached on the first pass when the edits are still moving, so this mode never sleeps on
        // the condition variable.
        if (mode == InteractiveCadenceMode::ReportMoving) return decide(InteractiveChangeCadence::Rapid);

        // Deadline: min(now + 16 ms, last change + S), expressed as a wait from now so that an
        // injected clock keeps its meaning. A notification with no newer generation waits again
        // until the same deadline.
        const double remainingMs = settleMilliseconds - Milliseconds(now - lastChangeTime_);
        std::chrono::nanoseconds slice = kCadenceSlice;
        // With a settle time of 100 ms and a last change 90 ms ago, 10 ms remain and the slice is
        // 10,000,000 ns; at 50 ms ago it stays 16 ms. Rounding up keeps a fraction of a nanosecond
        // from becoming a zero wait.
        if (remainingMs < Milliseconds(kCadenceSlice)) {
            slice = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(remainingMs * 1'000'000.0)));
        }
        if (slice.count() > 0 && changeSignal_.wait_for(lock, slice, newer)) {
            return decide(InteractiveChangeCadence::Rapid);
        }
        if (newer()) return decide(InteractiveChangeCadence::Rapid);
    }
}

// ---- MovingPreviewRefresh --------------------------------------------------------------------

void MovingPreviewRefresh::NotePreview(uint64_t generation, double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
    generation_ = generation;
    time_ = time;
}

void MovingPreviewRefresh::NoteFullResult(uint64_t generation, double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a preview of generation 7 at time 2.0, a full result of 7 at 2.0 or of 8 at any time
    // settles the debt. Generation 6, or 7 at time 3.0, leaves it pending.
    if (generation > generation_ || (generation == generation_ && time == time_)) pending_ = false;
}

bool MovingPreviewRefresh::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

bool MovingPreviewRefresh::TakeDue(bool pointerDown, bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing and clearing under one lock hands each owed refresh to a single caller. A pointer
    // held still long enough to be quiet also makes it due.
    const bool due = pending_ && (!pointerDown || quiet);
    if (due) pending_ = false;
    return due;
}

// ---- DragReleaseTracker ----------------------------------------------------------------------

void DragReleaseTracker::RecordLocked(uint64_t generation, double value) noexcept {
    // The samples form a ring: the 129th, with sampleCount_ at 128, overwrites slot 0.
    samples_[sampleCount_ % kSampleCapacity] = Sample{generation, value};
    ++sampleCount_;
}

void DragReleaseTracker::NoteChange(uint64_t parameterIndex, uint64_t generation, double value, double time,
                                    bool pointerDown) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Exact comparison on purpose: a NaN time never belongs to the armed drag.
    const bool sameDrag = armed_ && parameterIndex == parameterIndex_ && time == time_;
    if (pointerDown) {
        // Another control or another time starts a new drag, and what was recorded or shown for
        // the previous one must not leak into it.
        if (!sameDrag) {
            armed_ = true;
            parameterIndex_ = parameterIndex;
            time_ = time;
            sampleCount_ = 0;
            shownValue_.reset();
        }
        RecordLocked(generation, value);
        return;
    }
    // A late change of the same drag is still recorded after the pointer is up, so NoteShown can
    // match it. An unrelated change ends the drag without a release value.
    if (sameDrag) {
        RecordLocked(generation, value);
    } else if (armed_) {
        armed_ = false;
    }
}

void DragReleaseTracker::NoteShown(uint64_t generation, double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || time != time_) return;
    // Slots beyond the count may still hold samples of an earlier drag, since starting a drag
    // resets only the counter.
    const uint64_t recorded = sampleCount_ < kSampleCapacity ? sampleCount_ : kSampleCapacity;
    for (uint64_t slot = 0; slot < recorded; ++slot) {
        if (samples_[slot].generation == generation) {
            shownValue_ = samples_[slot].value;
            return;
        }
    }
}

bool DragReleaseTracker::Armed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
}

std::optional<DragRelease> DragReleaseTracker::TakeRelease(bool pointerDown) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pointerDown || !armed_) return std::nullopt;
    // Disarmed even when no value was ever shown, so a drag yields at most one release.
    armed_ = false;
    if (!shownValue_) return std::nullopt;
    return DragRelease{parameterIndex_, *shownValue_, time_};
}

void DragReleaseTracker::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    sampleCount_ = 0;
    shownValue_.reset();
}

// ---- HardwareFallbackLatch -------------------------------------------------------------------

void HardwareFallbackLatch::Latch(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    latched_ = true;
    reason_ = std::move(reason);
}

void HardwareFallbackLatch::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    latched_ = false;
    reason_.clear();
}

HardwareFallbackReading HardwareFallbackLatch::Read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flag and reason are copied under one lock, so a reader never pairs a flag with another
    // latch's text.
    return HardwareFallbackReading{latched_, reason_};
}

}  // namespace velmora
