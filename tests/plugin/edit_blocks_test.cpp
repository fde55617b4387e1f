/*
 * Checks the rules that steer the viewer while face controls are edited: how soon to poll again,
 * which temporal work item the overlay shows, whether a released drag is written back and when the
 * viewer epoch is bumped. The rule functions are called directly. The rest drives
 * TemporalViewerFeedback between a fake instance, which counts calls and throws on request, and an
 * environment whose lambdas read fixture fields, so a test changes a field and calls Poll by hand.
 * A poll answers 0 with the controls closed and no drag armed, so tests about the cadence call
 * BeginEdit first. The last test lets a host's main queue run the polls instead.
 */
#include "plugin/EditBlocksInternal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "render/RendererCaches.h"
#include "tests/plugin/RightsProbePlugin.h"

namespace velmora {
namespace {

constexpr uint64_t kAaa = 0;    // increment 1
constexpr uint64_t kSmile = 3;  // increment 0.01
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Rules --------------------------------------------------------------------------------------

TEST(ViewerRefreshEpoch, CountsUpAndWrapsFromItsDeclaredMaximumToOne) {
    // The largest int32 value steps to 1 rather than overflowing, which is undefined for a signed
    // type. The wrap also skips 0, so 0 is only ever a starting value here.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 2}, {2147483646, 2147483647}, {2147483647, 1}};
    for (const auto& [current, next] : cases) EXPECT_EQ(NextViewerRefreshEpoch(current), next) << current;
}

TEST(ViewerPollDelay, ThreeIdlePollsKeepTheShortIntervalThenItSlowsDown) {
    // The call takes whether anything was active, whether a drag is armed, and the idle count by
    // reference. Idle calls raise the count to 1, 2, 3 and 4: the first three answer 150, the
    // fourth passes the threshold and answers 1000. Activity sets the count back to 0, so the next
    // quiet spell gets its three short intervals again.
    uint32_t idle = 0;
    std::vector<uint32_t> delays;
    for (int i = 0; i < 6; ++i) delays.push_back(NextViewerPollDelay(false, false, idle));
    EXPECT_EQ(delays, (std::vector<uint32_t>{150, 150, 150, 1000, 1000, 1000}));
    EXPECT_EQ(idle, 4u);  // the count stops once above the threshold
    EXPECT_EQ(NextViewerPollDelay(true, false, idle), 150u);
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(NextViewerPollDelay(true, true, idle), 33u);
    idle = 9;
    EXPECT_EQ(NextViewerPollDelay(false, true, idle), 33u);  // an armed drag always polls quickly
}

// Equality is decided first, so a control that already holds the shown value reports AlreadyShown
// even when it has keyframes. Otherwise a single keyframe rules out the write-back, even one step
// away. Without keyframes the distance decides, with exactly three steps still settling.
TEST(DragSettle, WritesBackOnlyWithinThreeDisplayStepsOfTheShownValue) {
    struct Case {
        const char* what;
        double current;
        double shown;
        int keys;
        double increment;
        DragSettleDecision expected;
    };
    // In doubles 0.53 - 0.50 comes out slightly above 0.03, so a bare comparison with three steps
    // would make the first case Far; the rule has to absorb that rounding. With increment 0.1 the
    // step is a whole unit: 3.0 against 0.2 is 2.8 units and settles, although it would be 28
    // steps of 0.1. NaN makes every ordered comparison false, so the rule must not take a failed
    // "too far" test as near.
    const Case cases[] = {
        {"smile 0.53 after 0.50 is 3 steps", 0.53, 0.50, 0, 0.01, DragSettleDecision::Settle},
        {"smile 0.54 after 0.50 is 4 steps", 0.54, 0.50, 0, 0.01, DragSettleDecision::Far},
        {"aaa 3 units away", 13.0, 10.0, 0, 1.0, DragSettleDecision::Settle},
        {"aaa 3.5 units away", 13.5, 10.0, 0, 1.0, DragSettleDecision::Far},
        {"increment 0.1 counts whole units", 3.0, 0.2, 0, 0.1, DragSettleDecision::Settle},
        {"already the shown value", 0.5, 0.5, 0, 0.01, DragSettleDecision::AlreadyShown},
        {"already shown wins over keyframes", 0.5, 0.5, 2, 0.01, DragSettleDecision::AlreadyShown},
        {"any keyframe", 0.51, 0.5, 1, 0.01, DragSettleDecision::Keyframes},
        {"a host value that is not a number", kNaN, 0.5, 0, 0.01, DragSettleDecision::Far},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideDragSettle(c.current, c.shown, c.keys, c.increment), c.expected) << c.what;
    }
    // The text begins with a space because it is appended to a log line that already ends in a
    // parameter or a reason. Both numbers get six decimals whatever the control's increment is.
    EXPECT_EQ(DragSettleDetail(0.53, 0.5), " from=0.530000 shown=0.500000");
    EXPECT_EQ(DragSettleDetail(-12.25, 100.0), " from=-12.250000 shown=100.000000");
}

// ---- The instance side --------------------------------------------------------------------------

class FakeViewerInstance final : public TemporalViewerInstance {
public:
    TemporalProcessingStatus& TemporalStatus() override { return status; }
    InteractiveEditTracker& EditTracker() override { return tracker; }
    DragReleaseTracker& DragTracker() override { return drag; }
    MovingPreviewRefresh& MovingPreview() override { return moving; }
    bool PublishedAdmissionIsCurrent() const override { return admissionCurrent; }
    uint64_t AnalysisCacheGeneration() const override { return cacheGeneration; }
    SteadyTimePoint RendererActivityTime() const override { return activity; }
    OfxImageEffectHandle EffectHandle() const override { return handle; }
    void SynchronizeMaskUi() override { ++maskSyncs; }
    void RedrawOverlays() override {
        // Counted before the throw, so a test can see that a refused redraw was attempted.
        ++redraws;
        if (redrawThrows) throw std::runtime_error("redraw refused");
    }
    bool RightsApprovalOverlayRequired() override { return bannerRequired; }
    int CurrentRightsHashWakeupState() override { return hashWakeup; }
    // Hands back the previous flag, so a caller can restore what it found once its own write is
    // over.
    bool ExchangePresetUiUpdating(bool value) override { return std::exchange(presetUi, value); }
    double FaceControlValueAt(uint64_t index, double) override {
        if (valueThrows) throw std::runtime_error("value unreadable");
        return values[index];
    }
    int FaceControlKeyCount(uint64_t) override { return keys; }
    void SetFaceControlValue(uint64_t index, double value) override {
        // Recorded before any refusal, together with the flag as it stands at that moment, which
        // shows whether the write was made under it. The stored value changes only when the write
        // is accepted. Mode 2 throws an int, which a handler for std::exception does not catch.
        writes.push_back({index, value, presetUi});
        if (writeThrows == 1) throw std::runtime_error("host refused");
        if (writeThrows == 2) throw 7;
        values[index] = value;
    }
    int32_t ViewerRefreshEpoch() override { return epoch; }
    void SetViewerRefreshEpoch(int32_t value) override {
        epochWrites.push_back({value, presetUi});
        epoch = value;
    }

    struct Write {
        uint64_t index;
        double value;
        bool presetUiSet;
    };

    TemporalProcessingStatus status;
    // Starts at the same 100 s as the fixture's nowMs_ but is a separate clock: advancing nowMs_
    // does not move it. It is declared before tracker, so it already has its value should the
    // tracker read the clock while being built.
    SteadyTimePoint trackerNow{std::chrono::seconds(100)};
    InteractiveEditTracker tracker{[this] { return trackerNow; }};
    DragReleaseTracker drag;
    MovingPreviewRefresh moving;
    // A made-up address that the fixture only records and compares, so it must not be
    // dereferenced. The host test replaces it with the handle of a real effect.
    OfxImageEffectHandle handle = reinterpret_cast<OfxImageEffectHandle>(0x1234);
    bool admissionCurrent = true;
    uint64_t cacheGeneration = 1;
    SteadyTimePoint activity{};
    bool bannerRequired = false;
    int hashWakeup = 0;
    bool presetUi = false;
    bool redrawThrows = false;
    bool valueThrows = false;
    int writeThrows = 0;
    int keys = 0;
    int maskSyncs = 0;
    int redraws = 0;
    // The accessors index this array without a check, so a control index used in a test has to
    // stay below 25.
    double values[25] = {};
    std::vector<Write> writes;
    int32_t epoch = 0;
    std::vector<std::pair<int32_t, bool>> epochWrites;
};

class EditBlocksTest : public ::testing::Test {
protected:
    // Environment() runs while feedback_ is being built, and its lambdas keep the fixture pointer
    // and read the fields later. That is why feedback_ is declared last: what the lambdas read is
    // set up before it and destroyed after it.
    EditBlocksTest() : feedback_(instance_, Environment()) {}

    TemporalViewerEnvironment Environment() {
        TemporalViewerEnvironment environment;
        environment.qualifiedRuntimeLoadingHost = [this] { return qualified_; };
        environment.interactiveCadenceMode = [this] { return cadence_; };
        environment.primaryPointerButtonDown = [this] { return pointerDown_; };
        environment.now = [this] { return Now(); };
        environment.queueViewerPoll = [this](OfxImageEffectHandle handle) {
            // Only records the handle. No poll follows by itself, so in this fixture the cadence
            // is whatever the test's own Poll calls return.
            queued_.push_back(handle);
            return true;
        };
        environment.log = [this](std::string_view line) { lines_.emplace_back(line); };
        return environment;
    }

    SteadyTimePoint Now() const { return SteadyTimePoint(std::chrono::milliseconds(nowMs_)); }

    // A registered temporal work item of the current generations that began `ageMs` ago.
    uint64_t BeginWork(int64_t ageMs, double time = 0.0, uint64_t cacheGeneration = 1) {
        const double rect[4] = {10.0, 20.0, 110.0, 220.0};
        // The start lies ageMs before the fixture's clock, and a negative age puts it in the
        // future. The item is stamped with the change generation of this moment, so a later user
        // change makes it stale. Begin returns the item's id, or 0 when the status is not
        // collecting.
        return instance_.status.Begin(cacheGeneration, instance_.tracker.ChangeGeneration(), time, rect,
                                      SteadyTimePoint(std::chrono::milliseconds(nowMs_ - ageMs)));
    }

    // A drag of the face control that showed `shown` and left `stored` in the host.
    void DragTo(uint64_t index, double shown, double stored) {
        // The shown frame carries the same number and time as the first change, so that change's
        // value becomes the shown one. The second change has no frame, which leaves the host ahead
        // of the picture. DragTo(kSmile, 0.50, 0.53) thus leaves 0.53 stored and 0.50 on screen,
        // with the pointer already up.
        instance_.drag.NoteChange(index, 1, shown, 2.0, true);
        instance_.drag.NoteShown(1, 2.0);
        instance_.drag.NoteChange(index, 2, stored, 2.0, true);
        instance_.values[index] = stored;
        pointerDown_ = false;
    }

    FakeViewerInstance instance_;
    bool qualified_ = true;
    InteractiveCadenceMode cadence_ = InteractiveCadenceMode::ReportMoving;
    bool pointerDown_ = false;
    int64_t nowMs_ = 100000;
    std::vector<OfxImageEffectHandle> queued_;
    std::vector<std::string> lines_;
    TemporalViewerFeedback feedback_;
};

// ---- Editor overrides ---------------------------------------------------------------------------

TEST_F(EditBlocksTest, BeginEditStartsTheViewerPollOnlyOnAQualifyingHost) {
    qualified_ = false;
    feedback_.BeginEdit();
    EXPECT_TRUE(feedback_.EditorOpen());
    EXPECT_EQ(instance_.maskSyncs, 1);
    EXPECT_TRUE(queued_.empty());
    EXPECT_FALSE(instance_.status.enabled);
    EXPECT_EQ(feedback_.Poll(), 0u);  // without the status active there is nothing to poll for

    qualified_ = true;
    feedback_.BeginEdit();
    EXPECT_TRUE(instance_.status.enabled);
    EXPECT_EQ(queued_, (std::vector<OfxImageEffectHandle>{instance_.EffectHandle()}));
    EXPECT_EQ(feedback_.IdlePolls(), 0u);
}

TEST_F(EditBlocksTest, EndEditClearsTheTemporalStatusTheDragAndWhatTheOverlayShowed) {
    feedback_.BeginEdit();
    BeginWork(500);
    EXPECT_EQ(feedback_.Poll(), 150u);
    EXPECT_NE(feedback_.OverlayItemShown(), 0u);
    instance_.drag.NoteChange(kSmile, 1, 0.5, 0.0, true);
    instance_.redrawThrows = true;  // a failing redraw is swallowed

    feedback_.EndEdit();
    EXPECT_FALSE(feedback_.EditorOpen());
    EXPECT_FALSE(instance_.status.enabled);
    EXPECT_TRUE(instance_.status.work.empty());
    EXPECT_FALSE(instance_.drag.Armed());
    EXPECT_EQ(feedback_.OverlayItemShown(), 0u);
    EXPECT_FALSE(feedback_.RightsBannerShown());
    // One redraw comes from the poll that first showed the 500 ms old item, the other from
    // EndEdit, which the fake counts before it throws.
    EXPECT_EQ(instance_.redraws, 2);
    EXPECT_EQ(feedback_.Poll(), 0u);                                        // the next poll stops
    EXPECT_EQ(instance_.status.Begin(1, 0, 0.0, {0, 0, 1, 1}, Now()), 0u);  // nothing is collected any more
}

// ---- Temporal processing snapshot ---------------------------------------------------------------

TEST_F(EditBlocksTest, TheSnapshotShowsTheNewestCurrentItemOnlyOnceItIs150MillisecondsOld) {
    feedback_.BeginEdit();
    const uint64_t older = BeginWork(400, 5.0);
    const uint64_t young = BeginWork(149, 5.0);
    TemporalProcessingSnapshot snapshot = feedback_.Snapshot(std::nullopt);
    EXPECT_EQ(snapshot.id, older);  // the newest is too young
    EXPECT_EQ(snapshot.region, (std::array<double, 4>{10.0, 20.0, 110.0, 220.0}));
    nowMs_ += 1;
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, young);  // exactly 150 ms counts

    BeginWork(-10, 5.0);  // started in the future: never shown
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, young);
    BeginWork(1000, 5.0, 2);  // another analysis cache generation
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, young);

    // Given a time, the snapshot accepts only an item begun for that time: 5.0 matches and 6.0
    // does not. NaN equals nothing, itself included, so it finds no item. Without a time, items of
    // any time qualify.
    EXPECT_EQ(feedback_.Snapshot(5.0).id, young);
    EXPECT_EQ(feedback_.Snapshot(6.0).id, 0u);
    EXPECT_EQ(feedback_.Snapshot(kNaN).id, 0u);

    // Moves the change generation from 0 to 1. The items were begun under 0, so they all go stale
    // at once without being ended.
    instance_.tracker.NotifyUserParameterChange(true, false, 5.0, true);  // a new change generation
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, 0u);
}

TEST_F(EditBlocksTest, TheSnapshotIsEmptyWithoutACurrentAdmissionOrWithTheControlsClosed) {
    feedback_.BeginEdit();
    BeginWork(1000);
    // The two conditions are switched off one at a time, and the item is found again in between.
    // An empty snapshot therefore comes from the condition and not from the item's age or
    // generation.
    instance_.admissionCurrent = false;
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, 0u);
    instance_.admissionCurrent = true;
    ASSERT_NE(feedback_.Snapshot(std::nullopt).id, 0u);
    {
        std::lock_guard<std::mutex> lock(instance_.status.mutex);
        instance_.status.enabled = false;
    }
    EXPECT_EQ(feedback_.Snapshot(std::nullopt).id, 0u);
}

// ---- Poll ---------------------------------------------------------------------------------------

TEST_F(EditBlocksTest, EveryKindOfActivityBringsTheCadenceBackTo150) {
    struct Activity {
        const char* what;
        std::function<void()> start;
        std::function<void()> stop;
    };
    // The clock stands still during a pass, so a render end 1999 ms ago stays just inside the 2 s
    // window until stop moves it out. Work that both began and ended between two polls leaves no
    // item to show, yet it still has to count as activity.
    const Activity activities[] = {
        {"a render ended less than 2 s ago", [this] { instance_.activity = Now() - std::chrono::milliseconds(1999); },
         [this] { instance_.activity = Now() - std::chrono::seconds(3); }},
        {"a render time in the future", [this] { instance_.activity = Now() + std::chrono::seconds(5); },
         [this] { instance_.activity = {}; }},
        {"a moving preview is owed", [this] { instance_.moving.NotePreview(1, 0.0); },
         [this] { instance_.moving.NoteFullResult(2, 0.0); }},
        {"a content hash is outstanding", [this] { instance_.hashWakeup = 1; }, [this] { instance_.hashWakeup = 0; }},
        {"temporal work began and ended", [this] { instance_.status.End(BeginWork(0)); }, [] {}},
        {"the rights banner appeared", [this] { instance_.bannerRequired = true; }, [] {}},
    };
    // In this mode an owed preview stays pending across polls instead of leading to an epoch
    // write, so the stop step has to clear it with a full result.
    cadence_ = InteractiveCadenceMode::Settle;
    feedback_.BeginEdit();
    for (const Activity& activity : activities) {
        SCOPED_TRACE(activity.what);
        // Five polls reach the slow cadence even if the first still notices the previous activity
        // ending: that one resets the count, the next four raise it to 4, and the sixth then
        // answers 1000.
        for (int i = 0; i < 5; ++i) feedback_.Poll();
        ASSERT_EQ(feedback_.Poll(), 1000u);
        activity.start();
        EXPECT_EQ(feedback_.Poll(), 150u);
        EXPECT_EQ(feedback_.IdlePolls(), 0u);
        activity.stop();
    }
}

TEST_F(EditBlocksTest, TheOverlayIsRedrawnWhenItsItemOrTheRightsBannerChanges) {
    feedback_.BeginEdit();
    feedback_.Poll();
    EXPECT_EQ(instance_.redraws, 0);
    const uint64_t work = BeginWork(10);
    feedback_.Poll();  // too young: nothing to show yet
    EXPECT_EQ(instance_.redraws, 0);
    // 10 + 140 = 150 ms, the age at which the item may be shown. Redraws follow changes rather
    // than polls, so the next poll with the same item adds none.
    nowMs_ += 140;
    feedback_.Poll();
    EXPECT_EQ(instance_.redraws, 1);
    EXPECT_EQ(feedback_.OverlayItemShown(), work);
    feedback_.Poll();
    EXPECT_EQ(instance_.redraws, 1);
    instance_.bannerRequired = true;
    feedback_.Poll();
    EXPECT_EQ(instance_.redraws, 2);
    EXPECT_TRUE(feedback_.RightsBannerShown());
    instance_.status.End(work);
    feedback_.Poll();
    EXPECT_EQ(instance_.redraws, 3);
    EXPECT_EQ(feedback_.OverlayItemShown(), 0u);
}

TEST_F(EditBlocksTest, AFailingHostCallCostsOneShortIntervalWhileTheControlsAreOpen) {
    feedback_.BeginEdit();
    instance_.bannerRequired = true;
    instance_.redrawThrows = true;
    EXPECT_EQ(feedback_.Poll(), 150u);
    EXPECT_EQ(feedback_.Poll(), 150u);  // the banner was never stored as shown: it is tried again
    EXPECT_EQ(instance_.redraws, 2);
}

// ---- Drag release -------------------------------------------------------------------------------

TEST_F(EditBlocksTest, AReleasedDragWritesBackTheShownValueAsTheInstancesOwnWrite) {
    feedback_.BeginEdit();
    DragTo(kSmile, 0.50, 0.53);
    EXPECT_EQ(feedback_.Poll(), 150u);  // the drag was released: it is not armed any more
    ASSERT_EQ(instance_.writes.size(), 1u);
    EXPECT_EQ(instance_.writes[0].index, kSmile);
    EXPECT_EQ(instance_.writes[0].value, 0.50);
    EXPECT_TRUE(instance_.writes[0].presetUiSet);
    EXPECT_FALSE(instance_.presetUi);
    // The write-back counts as a change of its own: it moves the generation from 0 to 1, and the
    // log line reports the new number.
    EXPECT_EQ(instance_.tracker.ChangeGeneration(), 1u);
    EXPECT_EQ(
        lines_,
        (std::vector<std::string>{"drag release settled parameter=smile from=0.530000 shown=0.500000 generation=1"}));
}

TEST_F(EditBlocksTest, ReleasesThatAreNotWrittenBackSayWhy) {
    struct Case {
        const char* what;
        uint64_t index;
        double shown;
        double stored;
        int keys;
        const char* line;
    };
    const Case cases[] = {
        {"smile four steps away", kSmile, 0.50, 0.54, 0,
         "drag release settle skipped parameter=smile reason=far from=0.540000 shown=0.500000"},
        {"aaa 3.5 units away", kAaa, 10.0, 13.5, 0,
         "drag release settle skipped parameter=aaa reason=far from=13.500000 shown=10.000000"},
        {"keyframed", kSmile, 0.50, 0.51, 1,
         "drag release settle skipped parameter=smile reason=keyframes from=0.510000 shown=0.500000"},
        {"already shown", kAaa, 4.0, 4.0, 0,
         "drag release settle skipped parameter=aaa reason=already-shown from=4.000000 shown=4.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        instance_.keys = c.keys;
        DragTo(c.index, c.shown, c.stored);
        feedback_.SettleDragRelease();
        EXPECT_EQ(lines_, (std::vector<std::string>{c.line}));
        EXPECT_TRUE(instance_.writes.empty());
        // A release that is not written back is still used up. If the drag stayed armed, later
        // polls would keep running at 33 ms and take up the same release again.
        EXPECT_FALSE(instance_.drag.Armed());
    }
}

TEST_F(EditBlocksTest, ADragStillHeldIsLeftAloneAndPolledAt33Milliseconds) {
    // There is a change but no NoteShown, so no shown value exists to go back to. Once the pointer
    // is up, the release is dropped, and its log line names neither a parameter nor a distance.
    instance_.drag.NoteChange(kSmile, 1, 0.5, 2.0, true);
    pointerDown_ = true;
    EXPECT_EQ(feedback_.Poll(), 33u);  // even with the controls closed
    EXPECT_TRUE(instance_.drag.Armed());
    EXPECT_TRUE(lines_.empty());
    feedback_.BeginEdit();
    EXPECT_EQ(feedback_.Poll(), 33u);

    pointerDown_ = false;  // released without any frame of the drag shown
    EXPECT_EQ(feedback_.Poll(), 150u);
    EXPECT_EQ(lines_, (std::vector<std::string>{"drag release settle skipped reason=nothing-shown"}));
}

TEST_F(EditBlocksTest, AFailedWriteBackIsLoggedAndTheOwnWriteFlagRestored) {
    struct Case {
        const char* what;
        bool valueThrows;
        int writeThrows;
        const char* line;
    };
    // Two failures come from the write and one from reading the value. An int carries no what()
    // text, so its reason is logged as unknown. The handler has to be wider than std::exception,
    // or that throw would leave SettleDragRelease.
    const Case cases[] = {
        {"the host refuses the write", false, 1, "drag release settle failed parameter=smile reason=host refused"},
        {"something that is no exception class", false, 2, "drag release settle failed parameter=smile reason=unknown"},
        {"the value cannot be read", true, 0, "drag release settle failed parameter=smile reason=value unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        instance_.presetUi = false;
        instance_.valueThrows = c.valueThrows;
        instance_.writeThrows = c.writeThrows;
        DragTo(kSmile, 0.50, 0.52);
        feedback_.SettleDragRelease();
        EXPECT_EQ(lines_.back(), c.line);
        EXPECT_FALSE(instance_.presetUi);
    }
}

// ---- Viewer refresh after a moving preview ------------------------------------------------------

TEST_F(EditBlocksTest, AnOwedRefreshBumpsTheViewerEpochOnceThePointerIsUp) {
    feedback_.BeginEdit();
    instance_.epoch = 2147483647;
    // Brings the change generation to 1, the number the owed preview is noted under. The tracker's
    // clock does not move in this test, so the edit never turns quiet, and the pointer coming up
    // is what lets the refresh through.
    instance_.tracker.NotifyUserParameterChange(true, false, 1.0, true);
    instance_.moving.NotePreview(1, 1.0);
    pointerDown_ = true;
    feedback_.RefreshViewerAfterMovingPreview();  // still dragging and not quiet: not yet
    EXPECT_TRUE(instance_.epochWrites.empty());
    pointerDown_ = false;
    feedback_.RefreshViewerAfterMovingPreview();
    ASSERT_EQ(instance_.epochWrites.size(), 1u);
    EXPECT_EQ(instance_.epochWrites[0], std::make_pair(1, true));  // wrapped, written as an own write
    EXPECT_FALSE(instance_.presetUi);
    EXPECT_EQ(lines_, (std::vector<std::string>{"viewer refresh after moving preview value=1 generation=1"}));
    feedback_.RefreshViewerAfterMovingPreview();  // taken: nothing owed any more
    EXPECT_EQ(instance_.epochWrites.size(), 1u);
}

TEST_F(EditBlocksTest, OnAHostThatWaitsForEditsToSettleTheViewerEpochNeverChanges) {
    cadence_ = InteractiveCadenceMode::Settle;
    feedback_.BeginEdit();
    instance_.moving.NotePreview(4, 1.0);
    // The pointer is up for all five polls, which is enough to release the refresh in the
    // ReportMoving mode. Here the preview stays pending.
    for (int i = 0; i < 5; ++i) feedback_.Poll();
    EXPECT_TRUE(instance_.epochWrites.empty());
    EXPECT_TRUE(instance_.moving.Pending());
}

// ---- The poll on the host's main queue ----------------------------------------------------------

using EditorPollInHost = probe::RightsProbeTest;
using probe::RightsProbeEffect;

TEST_F(EditorPollInHost, TheEditorsPollSlowsDownWhenIdleSpeedsUpOnWorkAndStopsAfterEndEdit) {
    ASSERT_TRUE(Load());
    host::Instance* instance = nullptr;
    RightsProbeEffect* effect = Create(&instance);
    ASSERT_NE(effect, nullptr);
    // The fake answers for the instance, but the handle belongs to the probe effect, because the
    // pending poll is tracked in the registry under that handle.
    FakeViewerInstance rig;
    rig.handle = effect->getHandle();
    rig.cacheGeneration = 1;
    // Unlike the fixture, this leaves queueViewerPoll as constructed, so BeginEdit uses the
    // plugin's own queueing and the host runs the polls.
    TemporalViewerEnvironment environment;
    environment.qualifiedRuntimeLoadingHost = [] { return true; };
    environment.interactiveCadenceMode = [] { return InteractiveCadenceMode::Settle; };
    environment.primaryPointerButtonDown = [] { return false; };
    // Reads the clock that RunFor advances, so the age of a work item and the poll times are
    // measured on one scale.
    environment.now = [this] { return SteadyTimePoint(std::chrono::nanoseconds(clock_.NowNanoseconds())); };
    environment.log = [](std::string_view) {};
    TemporalViewerFeedback feedback(rig, environment);
    effect->script.beginEdit = [&] { feedback.BeginEdit(); };
    effect->script.poll = [&] { return feedback.Poll(); };

    ASSERT_EQ(instance->BeginEdit(), kOfxStatOK);
    RunFor(2700);
    // The polls at 150, 300 and 450 are the three idle ones that answer 150. The poll at 600 is
    // the fourth and answers 1000, which gives 1600 and 2600 and leaves the next poll due at 3600.
    EXPECT_EQ(effect->TimesOf("poll"), (std::vector<int64_t>{150, 300, 450, 600, 1600, 2600}));

    // Temporal work begins: the next poll sees it and the cadence is back at 150 ms.
    const double rect[4] = {0.0, 0.0, 100.0, 100.0};
    const SteadyTimePoint started(std::chrono::nanoseconds(clock_.NowNanoseconds()));
    const uint64_t work = rig.status.Begin(1, 0, 0.0, rect, started);
    ASSERT_NE(work, 0u);
    // The work begins at 2700, but new work does not bring the waiting poll forward. That poll
    // runs at 3600, finds an item 900 ms old, shows it and answers 150, so the next is due at
    // 3750.
    RunFor(1000);
    EXPECT_EQ(effect->TimesOf("poll").back(), 3600);
    rig.status.End(work);
    RunFor(100);
    EXPECT_EQ(effect->TimesOf("poll").back(), 3750);  // the overlay lost its item: still active

    feedback.EndEdit();
    // EndEdit at 3800 does not cancel the poll already due at 3900. That one still runs and
    // answers 0, and the long run shows that nothing is queued after it.
    RunFor(5000);
    EXPECT_EQ(effect->TimesOf("poll").back(), 3900);  // the poll after endEdit answers 0
    EXPECT_FALSE(FindRegisteredVelmoraInstance(effect->getHandle())->viewerPollPending);
    EXPECT_EQ(rig.redraws, 3);  // the item appeared, went away, and endEdit
    host_.reset();              // the scripts refer to this test's locals
}

}  // namespace
}  // namespace velmora
