/*
 * Tests how live edits are tracked while previews of them are rendered. Each parameter change gets
 * a new generation number, and an incompatible change also advances an epoch. Callers keep these
 * numbers and later ask whether a result may still be committed or whether the edit has settled.
 * The exact timing cases inject a clock that the test moves, so a limit such as 800 ms can be hit
 * to the millisecond, while the cases with threads use the real clock and atomic flags to fix the
 * order of events. The refresh and drag trackers near the end take generations and times as plain
 * arguments.
 */
#include "render/InteractiveEditTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/Eventually.h"

namespace velmora {
namespace {

using test_support::Eventually;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
// Compares unequal to everything, itself included, so it probes the rules that match times by
// equality.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A steady clock moved by the test. Reads are atomic so worker threads may read it too.
class FakeClock {
public:
    // The returned function holds its own reference to the counter, so it stays valid if the
    // FakeClock is destroyed first, and later advances are seen through its copies too.
    SteadyClockFunction Function() {
        return [state = state_] { return SteadyTimePoint(nanoseconds(state->load())); };
    }
    void Advance(milliseconds ms) { state_->fetch_add(nanoseconds(ms).count()); }
    void AdvanceNs(int64_t ns) { state_->fetch_add(ns); }

private:
    // The counter starts at 10 s in nanoseconds, so a reading differs from a default
    // SteadyTimePoint, which the timing test uses as its "not written" value.
    std::shared_ptr<std::atomic<int64_t>> state_ = std::make_shared<std::atomic<int64_t>>(10'000'000'000LL);
};

// Records a compatible change without full quality preview and returns its generation. The last
// argument, true, leaves the epoch alone, so on a new tracker callers can go on using epoch 0.
uint64_t FaceChange(InteractiveEditTracker& tracker, std::optional<double> time = std::nullopt) {
    return tracker.NotifyUserParameterChange(true, false, time, true);
}

TEST(InteractiveEditTrackerTest, EditDepthNeverGoesBelowZero) {
    InteractiveEditTracker tracker;
    // An unmatched End is dropped, not carried as a debt: if the depth went to -1 here, the two
    // Begin calls below would only bring it to 1 instead of 2.
    tracker.End();
    EXPECT_EQ(tracker.Depth(), 0);
    EXPECT_FALSE(tracker.Active());
    tracker.Begin();
    tracker.Begin();
    EXPECT_EQ(tracker.Depth(), 2);
    EXPECT_TRUE(tracker.Active());
    tracker.End();
    tracker.End();
    tracker.End();
    EXPECT_EQ(tracker.Depth(), 0);
    EXPECT_FALSE(tracker.Active());
}

TEST(InteractiveEditTrackerTest, ChangesAdvanceGenerationAndEpoch) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    EXPECT_EQ(tracker.ChangeGeneration(), 0u);
    InteractiveEditSnapshot snapshot = tracker.Snapshot(800);
    EXPECT_TRUE(snapshot.quiet) << "no change at all counts as quiet";
    EXPECT_FALSE(snapshot.hasTime);

    EXPECT_EQ(tracker.NotifyUserParameterChange(true, true, 12.0, true), 1u);
    // Of the three changes only this one passes false as its last argument, so the generation ends
    // at 3 but the epoch at 1.
    EXPECT_EQ(tracker.NotifyUserParameterChange(false, false, std::nullopt, false), 2u);
    EXPECT_EQ(tracker.NotifyUserParameterChange(true, false, 3.0, true), 3u);
    EXPECT_EQ(tracker.ChangeGeneration(), 3u);
    EXPECT_EQ(tracker.PreviewCompatibilityEpoch(), 1u);
    EXPECT_TRUE(tracker.IsCurrentGeneration(3));
    EXPECT_FALSE(tracker.IsCurrentGeneration(2));
    EXPECT_TRUE(tracker.IsCurrentGenerationLockFree(3));
    EXPECT_FALSE(tracker.IsCurrentGenerationLockFree(2));

    // The snapshot describes the latest change alone: the time is 3.0, not the earlier 12.0, and
    // the full quality flag of the first change is gone.
    snapshot = tracker.Snapshot(800);
    EXPECT_EQ(snapshot.generation, 3u);
    EXPECT_EQ(snapshot.compatibilityEpoch, 1u);
    EXPECT_TRUE(snapshot.faceControl);
    EXPECT_FALSE(snapshot.fullQualityPreview);
    EXPECT_FALSE(snapshot.quiet);
    EXPECT_TRUE(snapshot.hasTime);
    EXPECT_EQ(snapshot.time, 3.0);

    // The quiet limit is inclusive: 799 ms after the last change is still too early, 800 ms is
    // enough.
    clock.Advance(milliseconds(799));
    EXPECT_FALSE(tracker.QuietFor(800));
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(tracker.QuietFor(800));
}

TEST(InteractiveEditTrackerTest, NonFiniteTimeIsStoredAsAbsent) {
    InteractiveEditTracker tracker;
    for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        // The finite time goes in first, so the 0.0 expected below shows that the non-finite
        // change clears the stored 4.0 and does not leave it in place.
        FaceChange(tracker, 4.0);
        FaceChange(tracker, bad);
        const InteractiveEditSnapshot snapshot = tracker.Snapshot(800);
        EXPECT_FALSE(snapshot.hasTime) << bad;
        EXPECT_EQ(snapshot.time, 0.0);
    }
}

TEST(InteractiveEditTrackerTest, CompatibleChangeTimingMatchesGenerationAndEpoch) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    SteadyTimePoint start{};
    // Generation 0 and epoch 0 do match a new tracker, but there is no change to measure from, so
    // the answers are false and -1.
    EXPECT_FALSE(tracker.CompatibleChangeStart(0, 0, start));
    EXPECT_EQ(tracker.MillisecondsSinceCompatibleChange(0, 0), -1.0);

    const uint64_t generation = FaceChange(tracker);
    const SteadyTimePoint changedAt = clock.Function()();
    // 12'500'000 ns is 12.5 ms, so the result must keep fractions of a millisecond; 12.5 is exact
    // in binary, which allows a plain equality check.
    clock.AdvanceNs(12'500'000);
    EXPECT_TRUE(tracker.CompatibleChangeStart(generation, 0, start));
    EXPECT_EQ(start, changedAt);
    EXPECT_EQ(tracker.MillisecondsSinceCompatibleChange(generation, 0), 12.5);

    // The output is written on success only. A caller that ignores the return value would go on
    // with whatever its variable held before.
    SteadyTimePoint untouched{};
    EXPECT_FALSE(tracker.CompatibleChangeStart(generation, 1, untouched));
    EXPECT_FALSE(tracker.CompatibleChangeStart(generation + 1, 0, untouched));
    EXPECT_EQ(untouched, SteadyTimePoint{});
    EXPECT_EQ(tracker.MillisecondsSinceCompatibleChange(generation, 1), -1.0);

    // This moves the tracker to generation 2 and epoch 1, so the pair that gave 12.5 ms above no
    // longer matches.
    tracker.NotifyUserParameterChange(false, false, std::nullopt, false);
    EXPECT_EQ(tracker.MillisecondsSinceCompatibleChange(generation, 0), -1.0);
}

// One row describes the whole situation at the moment of the question. The fake clock stands still
// during the call, so the row must be decidable from these values alone; one that has to wait for
// time to pass would never finish.
struct CadenceCase {
    const char* what;
    InteractiveCadenceMode mode;
    // Use 0 or 1 only: the loop makes at most one extra change, and the observed generation is
    // checked against this number.
    uint64_t generationDelta;  // how much older than the current generation the caller asks
    // Left empty, it never differs from a render time: empty against 13.0 gives Rapid, while 12.0
    // against 13.0 gives TimelineTimeChange.
    std::optional<double> changeTime;
    std::optional<double> renderTime;
    double sinceChangeMs;
    // Zero or a negative value counts as settled at once, even for a change made 0 ms ago.
    double settleMs;
    bool pointerHeld;
    bool cancelled;
    InteractiveChangeCadence expected;
};

TEST(InteractiveEditTrackerTest, CadenceDecidedWithoutWaiting) {
    const auto settle = InteractiveCadenceMode::Settle;
    const auto report = InteractiveCadenceMode::ReportMoving;
    // Several rows fix the order of the checks: a cancelled request with the pointer up is
    // Cancelled, not Released, and a change 800 ms old with an 800 ms limit is already Settled.
    // The modes part where the pointer is held, the times agree and the change is recent:
    // ReportMoving answers Rapid at once, while Settle keeps waiting, so that situation appears
    // here for ReportMoving only.
    const CadenceCase cases[] = {
        {"older generation", settle, 1, {}, {}, 0, 800, true, false, InteractiveChangeCadence::Rapid},
        {"old change", settle, 0, {}, {}, 900, 800, true, false, InteractiveChangeCadence::Settled},
        {"exactly settled", settle, 0, {}, {}, 800, 800, true, false, InteractiveChangeCadence::Settled},
        {"no settle time", settle, 0, {}, {}, 0, 0, true, false, InteractiveChangeCadence::Settled},
        {"negative settle", settle, 0, {}, {}, 0, -5, true, false, InteractiveChangeCadence::Settled},
        {"released", settle, 0, {}, {}, 100, 800, false, false, InteractiveChangeCadence::Released},
        {"cancelled", settle, 0, {}, {}, 100, 800, true, true, InteractiveChangeCadence::Cancelled},
        {"cancel asked first", settle, 0, {}, {}, 100, 800, false, true, InteractiveChangeCadence::Cancelled},
        {"time change", settle, 0, 12.0, 13.0, 100, 800, true, false, InteractiveChangeCadence::TimelineTimeChange},
        {"NaN render time never counts", report, 0, 12.0, kNaN, 100, 800, true, false, InteractiveChangeCadence::Rapid},
        {"change without time never differs",
         report,
         0,
         {},
         13.0,
         100,
         800,
         true,
         false,
         InteractiveChangeCadence::Rapid},
        {"mode 1 moving", report, 0, 12.0, 12.0, 100, 800, true, false, InteractiveChangeCadence::Rapid},
        {"mode 1 released", report, 0, {}, {}, 100, 800, false, false, InteractiveChangeCadence::Released},
        {"mode 1 cancelled", report, 0, {}, {}, 100, 800, true, true, InteractiveChangeCadence::Cancelled},
        {"mode 1 other time", report, 0, 12.0, 13.0, 100, 800, true, false,
         InteractiveChangeCadence::TimelineTimeChange},
        {"mode 1 settled", report, 0, {}, {}, 900, 800, true, false, InteractiveChangeCadence::Settled},
    };
    for (const CadenceCase& c : cases) {
        FakeClock clock;
        InteractiveEditTracker tracker(clock.Function());
        const uint64_t generation = FaceChange(tracker, c.changeTime);
        if (c.generationDelta) FaceChange(tracker, c.changeTime);
        // The cast drops fractions, so ages in the table have to be whole milliseconds.
        clock.Advance(milliseconds(static_cast<int64_t>(c.sinceChangeMs)));
        int pointerCalls = 0;
        const InteractiveCadenceResult result = tracker.WaitForChangeCadence(
            generation, c.renderTime, c.settleMs,
            [&] {
                ++pointerCalls;
                return c.pointerHeld;
            },
            [&] { return c.cancelled; }, c.mode);
        EXPECT_EQ(result.cadence, c.expected) << c.what;
        EXPECT_EQ(result.requestedGeneration, generation) << c.what;
        // The result names both generations, which tells a caller that its own change was
        // overtaken: the row with a delta of 1 asks about 1 and observes 2.
        EXPECT_EQ(result.observedGeneration, generation + c.generationDelta) << c.what;
        EXPECT_EQ(result.waitMilliseconds, 0.0) << c.what;
        if (c.cancelled) {
            EXPECT_EQ(pointerCalls, 0) << c.what << ": cancellation must be asked first";
        }
    }
}

TEST(InteractiveEditTrackerTest, CadenceBeforeAnyChangeIsNone) {
    InteractiveEditTracker tracker;
    // The callbacks report a released pointer and a cancelled request, yet the answer is None:
    // with no change recorded, neither of them decides the result.
    const InteractiveCadenceResult result = tracker.WaitForChangeCadence(
        0, 1.0, 800, [] { return false; }, [] { return true; }, InteractiveCadenceMode::Settle);
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::None);
    EXPECT_EQ(result.observedGeneration, 0u);
}

TEST(InteractiveEditTrackerTest, ThrowingCancelCallbackCancels) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    const uint64_t generation = FaceChange(tracker);
    // The exception does not reach the caller but is taken as a cancellation. If it were taken as
    // "not cancelled", the wait could not end, because the pointer is held and the clock never
    // moves.
    const auto result = tracker.WaitForChangeCadence(
        generation, std::nullopt, 800, [] { return true; }, []() -> bool { throw 1; }, InteractiveCadenceMode::Settle);
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::Cancelled);
}

TEST(InteractiveEditTrackerTest, EmptyCallbacksNeitherCancelNorRelease) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    const uint64_t generation = FaceChange(tracker);
    clock.Advance(milliseconds(100));
    // A missing pointer callback counts as held, otherwise this would be Released. ReportMoving is
    // needed here, since Settle would wait on a clock that nobody advances.
    const auto result =
        tracker.WaitForChangeCadence(generation, std::nullopt, 800, {}, {}, InteractiveCadenceMode::ReportMoving);
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::Rapid);
}

// The pointer callback drives the clock: each poll moves time forward, so the wait settles after a
// few slices without sleeping for the settle time.
TEST(InteractiveEditTrackerTest, HeldPointerWaitsUntilSettled) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    const uint64_t generation = FaceChange(tracker, 5.0);
    clock.Advance(milliseconds(100));
    int polls = 0;
    const auto result = tracker.WaitForChangeCadence(
        generation, 5.0, 800,
        [&] {
            ++polls;
            clock.Advance(milliseconds(250));
            return true;
        },
        [] { return false; }, InteractiveCadenceMode::Settle);
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::Settled);
    EXPECT_EQ(polls, 3);  // 100 -> 350 -> 600 -> 850 ms after the change
    // Waiting time is counted on the injected clock from the start of the call, not from the
    // change: 850 - 100 = 750 ms.
    EXPECT_EQ(result.waitMilliseconds, 750.0);
    EXPECT_EQ(result.observedGeneration, generation);
}

TEST(InteractiveEditTrackerTest, CallbacksRunWithoutTheStateMutex) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    const uint64_t generation = FaceChange(tracker);
    // Recording a change needs the state mutex; doing it from the callback would deadlock if the
    // wait held it. The change then makes the wait report "rapid".
    const auto result = tracker.WaitForChangeCadence(
        generation, std::nullopt, 800,
        [&] {
            FaceChange(tracker);
            return true;
        },
        [&] { return tracker.ChangeGeneration() == 0; }, InteractiveCadenceMode::Settle);
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::Rapid);
    // Exactly one above the request, so the pointer was polled once and the new change was noticed
    // before a second poll could add another.
    EXPECT_EQ(result.observedGeneration, generation + 1);
}

TEST(InteractiveEditTrackerTest, ChangeFromAnotherThreadDuringWaitIsRapid) {
    InteractiveEditTracker tracker;  // real clock: the wait sleeps in 16 ms slices
    const uint64_t generation = FaceChange(tracker);
    std::atomic<bool> polled{false};
    InteractiveCadenceResult result;
    std::thread waiter([&] {
        // A settle time of 1e9 ms is more than eleven days, so on the real clock only the newer
        // change can end this wait.
        result = tracker.WaitForChangeCadence(
            generation, std::nullopt, 1e9,
            [&] {
                polled.store(true);
                return true;
            },
            [] { return false; }, InteractiveCadenceMode::Settle);
    });
    // The first poll proves that the wait is under way. A change made before it would also give
    // Rapid, but without testing that a running wait notices it.
    ASSERT_TRUE(Eventually([&] { return polled.load(); }));
    const uint64_t newer = FaceChange(tracker);
    // The result is a plain object written by the waiter thread, so it may be read only after the
    // join.
    waiter.join();
    EXPECT_EQ(result.cadence, InteractiveChangeCadence::Rapid);
    EXPECT_EQ(result.requestedGeneration, generation);
    EXPECT_EQ(result.observedGeneration, newer);
}

TEST(InteractiveEditTrackerTest, CommitIfCurrentGeneration) {
    InteractiveEditTracker tracker;
    const uint64_t generation = FaceChange(tracker);
    int commits = 0;
    // The callback runs inside the call, and the generation it was started for still reads as
    // current there.
    EXPECT_TRUE(tracker.CommitIfCurrentGeneration(generation, [&] {
        ++commits;
        EXPECT_TRUE(tracker.IsCurrentGenerationLockFree(generation));
    }));
    FaceChange(tracker);
    // The second change has made this generation old, so the call returns false and never runs the
    // callback; the count stays at 1.
    EXPECT_FALSE(tracker.CommitIfCurrentGeneration(generation, [&] { ++commits; }));
    EXPECT_EQ(commits, 1);
}

TEST(InteractiveEditTrackerTest, CommitIfMovingPreviewCompatible) {
    FakeClock clock;
    InteractiveEditTracker tracker(clock.Function());
    tracker.NotifyUserParameterChange(true, true, 2.0, true);
    const uint64_t epoch = tracker.PreviewCompatibilityEpoch();
    int commits = 0;
    const auto commit = [&](const InteractiveEditSnapshot& snapshot) {
        ++commits;
        EXPECT_TRUE(snapshot.fullQualityPreview);
        return true;
    };
    // Accepted because the epoch matches, the change is 0 ms old and so not yet quiet, and the
    // third argument is true. The calls below each break one condition, and a refused call does
    // not run the callback.
    EXPECT_TRUE(tracker.CommitIfMovingPreviewCompatible(epoch, 800, true, commit));
    EXPECT_FALSE(tracker.CommitIfMovingPreviewCompatible(epoch, 800, false, commit));
    EXPECT_FALSE(tracker.CommitIfMovingPreviewCompatible(epoch + 1, 800, true, commit));
    // All conditions hold here, so the callback does run, but its own false becomes the result. A
    // caller therefore can't tell a refusal from a callback that declined.
    EXPECT_FALSE(tracker.CommitIfMovingPreviewCompatible(epoch, 800, true,
                                                         [](const InteractiveEditSnapshot&) { return false; }));
    clock.Advance(milliseconds(800));
    EXPECT_FALSE(tracker.CommitIfMovingPreviewCompatible(epoch, 800, true, commit)) << "quiet edits";
    EXPECT_EQ(commits, 1);
}

TEST(InteractiveEditTrackerTest, IncompatibleChangeWaitsForAMovingPreviewCommit) {
    InteractiveEditTracker tracker;
    FaceChange(tracker);
    std::atomic<bool> inCommit{false};
    std::atomic<bool> releaseCommit{false};
    std::atomic<bool> changeDone{false};
    std::atomic<bool> changeLandedDuringCommit{false};
    std::atomic<bool> released{false};
    std::thread committer([&] {
        // Epoch 0 is still right, because the change above was a compatible one. That change must
        // also be less than 800 ms old on the real clock when this call checks it.
        tracker.CommitIfMovingPreviewCompatible(0, 800, true, [&](const InteractiveEditSnapshot&) {
            inCommit.store(true);
            // Keeps the outcome of the wait, so a commit that gave up waiting is not mistaken for
            // one that was released in order.
            released.store(Eventually([&] { return releaseCommit.load(); }));
            // Sampled before the callback returns, while the commit still holds off incompatible
            // changes. Read any later, the flag could be true without the lock having failed.
            changeLandedDuringCommit.store(changeDone.load());
            return true;
        });
    });
    ASSERT_TRUE(Eventually([&] { return inCommit.load(); }));
    std::thread changer([&] {
        tracker.NotifyUserParameterChange(false, false, std::nullopt, false);
        changeDone.store(true);
    });
    // The commit goes on only once the incompatible change waits for it, so only the lock can keep
    // that change from landing during the commit.
    ASSERT_TRUE(Eventually([&] { return tracker.ChangesWaitingForCommit() == 1; }));
    // A compatible change does not take the lock exclusively and is not held up.
    FaceChange(tracker);
    // Reached only once the compatible change above has returned. Had that change been held up,
    // the commit would not be released and the check on released would fail.
    releaseCommit.store(true);
    committer.join();
    changer.join();
    ASSERT_TRUE(released.load());
    EXPECT_FALSE(changeLandedDuringCommit.load());
    EXPECT_EQ(tracker.ChangesWaitingForCommit(), 0u);
    EXPECT_EQ(tracker.PreviewCompatibilityEpoch(), 1u);
    // The first change, the compatible one and the incompatible one make 3. The sum does not
    // depend on which of the last two was numbered first.
    EXPECT_EQ(tracker.ChangeGeneration(), 3u);
}

TEST(MovingPreviewRefreshTest, PendingUntilMatchingFullResultOrDue) {
    MovingPreviewRefresh refresh;
    EXPECT_FALSE(refresh.Pending());
    EXPECT_FALSE(refresh.TakeDue(false, true));

    refresh.NotePreview(5, 2.0);
    EXPECT_TRUE(refresh.Pending());
    // A full result settles the pending preview if its generation is newer, or if both generation
    // and time are equal. With preview (5, 2.0), neither (4, 2.0) nor (5, 3.0) is enough, but (5,
    // 2.0) is.
    refresh.NoteFullResult(4, 2.0);
    EXPECT_TRUE(refresh.Pending()) << "older generation";
    refresh.NoteFullResult(5, 3.0);
    EXPECT_TRUE(refresh.Pending()) << "same generation, other time";
    refresh.NoteFullResult(5, 2.0);
    EXPECT_FALSE(refresh.Pending());

    refresh.NotePreview(6, 2.0);
    refresh.NoteFullResult(7, 9.0);
    EXPECT_FALSE(refresh.Pending()) << "newer generation at any time";

    // Since NaN never equals NaN, a full result of the same generation can't clear this preview;
    // here it takes TakeDue to do so.
    refresh.NotePreview(8, kNaN);
    refresh.NoteFullResult(8, kNaN);
    EXPECT_TRUE(refresh.Pending()) << "a NaN time never matches";

    // Of the argument pairs tried with a preview pending, only true followed by false is refused,
    // and a refusal leaves the preview pending. A granted call consumes it, so asking again
    // returns false until another preview is noted.
    EXPECT_FALSE(refresh.TakeDue(true, false));
    EXPECT_TRUE(refresh.Pending());
    EXPECT_TRUE(refresh.TakeDue(true, true));
    EXPECT_FALSE(refresh.Pending());
    refresh.NotePreview(9, 1.0);
    EXPECT_TRUE(refresh.TakeDue(false, false));
    EXPECT_FALSE(refresh.TakeDue(false, false));
}

TEST(DragReleaseTrackerTest, ReleaseReturnsTheValueThatWasShown) {
    DragReleaseTracker drag;
    drag.NoteChange(3, 10, 0.1, 4.0, true);
    drag.NoteChange(3, 11, 0.2, 4.0, true);
    drag.NoteChange(3, 12, 0.3, 4.0, true);
    EXPECT_TRUE(drag.Armed());
    // Generation 12 is the newest change, but it is only reported as shown at time 5.0, which does
    // not match the drag. The release therefore returns 0.2 from generation 11, not the latest
    // value 0.3.
    drag.NoteShown(11, 4.0);
    drag.NoteShown(12, 5.0);  // another time: ignored
    drag.NoteShown(99, 4.0);  // unknown generation: ignored

    EXPECT_FALSE(drag.TakeRelease(true).has_value());
    EXPECT_TRUE(drag.Armed()) << "pointer still down";

    const auto release = drag.TakeRelease(false);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->parameterIndex, 3u);
    EXPECT_EQ(release->value, 0.2);
    EXPECT_EQ(release->time, 4.0);
    EXPECT_FALSE(drag.Armed());
    // A release is handed out once; taking it disarms the tracker.
    EXPECT_FALSE(drag.TakeRelease(false).has_value());
}

TEST(DragReleaseTrackerTest, ReleaseWithoutShownValueDisarms) {
    DragReleaseTracker drag;
    drag.NoteChange(1, 1, 0.5, 0.0, true);
    // The change was recorded but never reported as shown, so there is no value to return. The
    // drag still ends here, and a late NoteShown can't bring it back.
    EXPECT_FALSE(drag.TakeRelease(false).has_value());
    EXPECT_FALSE(drag.Armed());
}

TEST(DragReleaseTrackerTest, ArmingRules) {
    DragReleaseTracker drag;
    drag.NoteChange(2, 1, 0.5, 1.0, false);
    EXPECT_FALSE(drag.Armed()) << "pointer-up change on a disarmed tracker records nothing";
    drag.NoteShown(1, 1.0);
    EXPECT_FALSE(drag.TakeRelease(false).has_value());

    drag.NoteChange(2, 2, 0.5, 1.0, true);
    drag.NoteChange(2, 3, 0.6, 1.0, false);  // same drag, pointer up: recorded
    drag.NoteShown(3, 1.0);
    auto release = drag.TakeRelease(false);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->value, 0.6);

    // Another control or time re-arms and forgets the shown value.
    drag.NoteChange(2, 4, 0.7, 1.0, true);
    drag.NoteShown(4, 1.0);
    // The value 0.7 of control 2 was already shown. If it survived the switch to control 5, the
    // release would return a value for a control that is no longer being dragged.
    drag.NoteChange(5, 5, 0.9, 1.0, true);
    release = drag.TakeRelease(false);
    EXPECT_FALSE(release.has_value());

    drag.NoteChange(2, 6, 0.7, 1.0, true);
    drag.NoteChange(2, 7, 0.7, 2.0, false);  // pointer up for another time: disarms
    EXPECT_FALSE(drag.Armed());

    drag.NoteChange(2, 8, 0.1, kNaN, true);
    // Each NaN change starts a new drag. Generation 8 then fails to match on two counts: its
    // sample went with the old drag, and its time does not equal the armed one.
    drag.NoteChange(2, 9, 0.2, kNaN, true);  // NaN never equals the armed time: re-armed
    drag.NoteShown(8, kNaN);
    EXPECT_FALSE(drag.TakeRelease(false).has_value());

    drag.NoteChange(2, 10, 0.3, 1.0, true);
    drag.NoteShown(10, 1.0);
    // The shown value goes as well: without the Clear, generation 10 would be released with 0.3.
    drag.Clear();
    EXPECT_FALSE(drag.Armed());
    EXPECT_FALSE(drag.TakeRelease(false).has_value());
}

TEST(DragReleaseTrackerTest, OnlyTheLatest128SamplesSurvive) {
    DragReleaseTracker drag;
    // 130 changes against room for 128 push out generations 1 and 2, so 3 to 130 can still be
    // matched.
    for (uint64_t generation = 1; generation <= 130; ++generation) {
        drag.NoteChange(0, generation, static_cast<double>(generation), 7.0, true);
    }
    // The values equal their generations, so the 50.0 below says directly which sample was taken
    // and that the two lost ones changed nothing.
    drag.NoteShown(50, 7.0);
    drag.NoteShown(1, 7.0);  // overwritten: leaves the shown value as it was
    drag.NoteShown(2, 7.0);
    auto release = drag.TakeRelease(false);
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->value, 50.0);

    // The new drag has the same control and time 7.0 as the last one, so generations 129 and 130
    // would still match if the old samples were searched.
    drag.NoteChange(0, 200, 1.0, 7.0, true);
    for (uint64_t generation = 129; generation <= 130; ++generation) {
        drag.NoteShown(generation, 7.0);  // from the previous drag: the count restarted
    }
    EXPECT_FALSE(drag.TakeRelease(false).has_value());
}

TEST(HardwareFallbackLatchTest, LatchesUntilCleared) {
    HardwareFallbackLatch latch;
    EXPECT_FALSE(latch.Read().latched);
    latch.Latch("GPU out of memory");
    HardwareFallbackReading reading = latch.Read();
    EXPECT_TRUE(reading.latched);
    EXPECT_EQ(reading.reason, "GPU out of memory");
    // Latching again without a Clear replaces the reason, so a reader sees the latest failure and
    // not the first one.
    latch.Latch("device lost");
    EXPECT_EQ(latch.Read().reason, "device lost");
    latch.Clear();
    reading = latch.Read();
    // Clear removes the reason together with the flag, so no old text is left beside an unlatched
    // reading.
    EXPECT_FALSE(reading.latched);
    EXPECT_TRUE(reading.reason.empty());
}

}  // namespace
}  // namespace velmora
