/*
 * Drives the plugin's deferred main-queue work on a virtual clock, so delays are checked to the
 * millisecond without waiting. A request files a ticket in the instance registry and posts a
 * callback to the main queue; when the clock reaches its time, the callback looks its ticket up,
 * calls the instance's scripted answer, and the answer decides whether another round is queued.
 * Posted callbacks are not withdrawn when a ticket goes away, so several tests run the clock past
 * that point to show that such a callback does nothing. The sections build on each other: bare
 * posting, viewer polls, creation pulses, then tickets that outlive a module load.
 */
#include "plugin/DeferredMainQueueWorkInternal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/plugin/RightsProbePlugin.h"

namespace velmora::probe {
namespace {

// ---- Posting ------------------------------------------------------------------------------------

std::vector<uint64_t>& Delivered() {
    // Callbacks are plain function pointers that receive just a token, so there is no context to
    // carry a result list. The static vector stands in for one and lasts for the whole process,
    // which is why the test clears it before use.
    static std::vector<uint64_t> tokens;
    return tokens;
}

void Record(uint64_t token) noexcept { Delivered().push_back(token); }

TEST(RightsMainQueuePosting, PostsOnlyFromTheMainThreadAndHonoursTheDelay) {
    platform::VirtualClock clock;
    platform::PumpedMainQueue queue(clock);
    platform::ScopedMainQueue installed(queue);
    Delivered().clear();

    // A token of 0 and a null callback are refused even on the main thread, so the worker's
    // refusal below is a separate rule.
    EXPECT_FALSE(rights::ScheduleRightsCallbackOnMainQueue(0, &Record, 0));
    EXPECT_FALSE(rights::ScheduleRightsCallbackOnMainQueue(1, nullptr, 0));
    // Starts as true so that the later check fails unless the worker really stored a refusal. The
    // join comes before the read, so the two threads never touch the variable at once.
    bool fromWorker = true;
    std::thread worker([&] { fromWorker = rights::ScheduleLifecycleCallbackOnMainQueue(5, &Record, 0); });
    worker.join();
    EXPECT_FALSE(fromWorker);
    EXPECT_EQ(queue.PendingCount(), 0u);

    // Token 7 is posted first but is due at 150 ms, while 8 is due at once, so delivery follows
    // due time and not posting order. Stopping at 149 ms and then adding 1 pins the exact
    // boundary.
    ASSERT_TRUE(rights::ScheduleRightsCallbackOnMainQueue(7, &Record, 150));
    ASSERT_TRUE(rights::ScheduleLifecycleCallbackOnMainQueue(8, &Record, 0));
    queue.RunDue();
    EXPECT_EQ(Delivered(), (std::vector<uint64_t>{8}));
    clock.AdvanceMilliseconds(149);
    queue.RunDue();
    EXPECT_EQ(Delivered().size(), 1u);
    clock.AdvanceMilliseconds(1);
    queue.RunDue();
    EXPECT_EQ(Delivered(), (std::vector<uint64_t>{8, 7}));
}

// ---- Viewer poll --------------------------------------------------------------------------------

using DeferredWorkTest = RightsProbeTest;

TEST_F(DeferredWorkTest, ASecondRequestWhileAShortPollIsPendingQueuesNothing) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // The poll's answer is the delay in milliseconds until the next poll. At 150 the waiting poll
    // counts as pending but not idle, so a new request leaves it alone.
    effect->script.poll = [] { return 150u; };
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    RunFor(10);
    EXPECT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 1u);
    // The clock ends at 510 ms. Polls at 150, 300 and 450 belong to the first request; had the
    // request at 10 ms queued its own, extra times such as 160 would appear.
    RunFor(500);
    EXPECT_EQ(effect->TimesOf("poll"), (std::vector<int64_t>{150, 300, 450}));
    const auto record = FindRegisteredVelmoraInstance(effect->getHandle());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->viewerPollPending);
    EXPECT_FALSE(record->viewerPollIdle);
}

TEST_F(DeferredWorkTest, ARequestReplacesAnIdlePollWithOneAt150Milliseconds) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    effect->script.poll = [] { return 1000u; };
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    RunFor(400);  // polled at 150, next one idle at 1150
    ASSERT_TRUE(FindRegisteredVelmoraInstance(effect->getHandle())->viewerPollIdle);
    // At 400 ms the waiting poll is idle, so it is replaced by one due at 400 + 150 = 550, which
    // again answers 1000 and leads to 1550. The ticket count stays at 1 because the old ticket
    // goes when the new one is filed.
    EXPECT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 1u);
    RunFor(1200);
    // The replaced poll's callback fired at 1150 and found nothing.
    EXPECT_EQ(effect->TimesOf("poll"), (std::vector<int64_t>{150, 550, 1550}));
}

TEST_F(DeferredWorkTest, APollThatAnswersZeroStopsAndFreesTheInstancesPollSlot) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    RunFor(2000);
    EXPECT_EQ(effect->TimesOf("poll"), (std::vector<int64_t>{150}));
    auto record = FindRegisteredVelmoraInstance(effect->getHandle());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->viewerPollPending);
    // Token 0 means that no poll is filed, which fits the posting rule that refuses 0 as a token.
    EXPECT_EQ(record->viewerPollToken, 0u);
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);

    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));  // a new request starts a new poll
    RunFor(200);
    EXPECT_EQ(effect->TimesOf("poll"), (std::vector<int64_t>{150, 2150}));
}

TEST_F(DeferredWorkTest, RequestsFromABackgroundThreadLeaveNothingBehind) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    const OfxImageEffectHandle handle = effect->getHandle();
    // Both start as true, so the checks after the join prove that the worker stored two refusals.
    bool poll = true;
    bool pulse = true;
    std::thread worker([&] {
        poll = QueueVelmoraTemporalViewerPoll(handle);
        pulse = ScheduleDeferredRightsCreationPulse(handle);
    });
    worker.join();
    EXPECT_FALSE(poll);
    EXPECT_FALSE(pulse);
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
    const auto record = FindRegisteredVelmoraInstance(handle);
    ASSERT_TRUE(record);
    // A refused post must also take back the pending marks. One left set without a ticket would
    // make the next request look already queued, and nothing would ever run.
    EXPECT_FALSE(record->viewerPollPending);
    EXPECT_FALSE(record->creationPulsePending);
    RunFor(1000);
    EXPECT_TRUE(effect->calls.empty());
}

TEST_F(DeferredWorkTest, RequestsForUnknownOrDestroyedInstancesAreRefused) {
    ASSERT_TRUE(Load());
    host::Instance* instance = nullptr;
    RightsProbeEffect* effect = Create(&instance);
    ASSERT_NE(effect, nullptr);
    // The handle is copied out now because the effect must not be used once the host has destroyed
    // the instance.
    const OfxImageEffectHandle handle = effect->getHandle();
    EXPECT_FALSE(QueueVelmoraTemporalViewerPoll(nullptr));
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(handle));
    ASSERT_TRUE(ScheduleDeferredRightsCreationPulse(handle));
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 2u);
    host_->DestroyInstance(instance);  // unregistration drops its tickets; the callbacks stay queued
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
    EXPECT_FALSE(QueueVelmoraTemporalViewerPoll(handle));
    EXPECT_FALSE(ScheduleDeferredRightsCreationPulse(handle));
    // Runs the callbacks left over from the destroyed instance. They must find no ticket and so
    // never reach the effect.
    RunFor(1000);
}

// ---- Creation pulse -----------------------------------------------------------------------------

struct PulseCase {
    int result;
    size_t deliveries;  // before the pulse ends (or within the observed time when it does not)
    bool endsPending;
};

TEST_F(DeferredWorkTest, CreationPulsesRetryPerTheirDeliveryResult) {
    const PulseCase cases[] = {
        {0, 1, true},   // delivered
        {1, 1, true},   // nothing to do
        {2, 21, true},  // 20 retries at 150 ms, then it ends
        {3, 5, true},   // 4 retries at 150 ms, then it pauses
    };
    for (const PulseCase& c : cases) {
        SCOPED_TRACE(c.result);
        // The fixture's log lines outlive a loop pass, so they are cleared to count the pause
        // message for this case alone.
        lines_.clear();
        ASSERT_TRUE(Load());
        RightsProbeEffect* effect = Create();
        ASSERT_NE(effect, nullptr);
        const int result = c.result;
        effect->script.pulse = [result] { return result; };
        // Earlier cases have already moved the clock on, so pulse times are compared with this
        // start and not with 0.
        const int64_t start = NowMs();
        ASSERT_TRUE(ScheduleDeferredRightsCreationPulse(effect->getHandle()));
        EXPECT_TRUE(ScheduleDeferredRightsCreationPulse(effect->getHandle()));  // pending: nothing new
        EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 1u);
        RunFor(10000);
        const std::vector<int64_t> times = effect->TimesOf("pulse");
        ASSERT_EQ(times.size(), c.deliveries);
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], start + 150 * static_cast<int64_t>(i));
        EXPECT_FALSE(FindRegisteredVelmoraInstance(effect->getHandle())->creationPulsePending);
        EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
        const std::string paused =
            "rights automatic creation retry paused reason=source-unavailable retries=4 wakeup=changed-clip";
        EXPECT_EQ(CountLines(paused), c.result == 3 ? 1u : 0u);
        host_.reset();
    }
}

TEST_F(DeferredWorkTest, APausedPulseStartsAgainWithACountOfZero) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    effect->script.pulse = [] { return 3; };
    ASSERT_TRUE(QueueVelmoraDeferredRightsAutomaticCreationPulse(effect->getHandle()));
    RunFor(5000);
    ASSERT_EQ(effect->TimesOf("pulse").size(), 5u);
    ASSERT_TRUE(QueueVelmoraDeferredRightsAutomaticCreationPulse(effect->getHandle()));  // the source clip changed
    // Five more calls show that the retry count was reset. Had it stayed at 4, the restarted pulse
    // would have paused again after a single call.
    RunFor(5000);
    EXPECT_EQ(effect->TimesOf("pulse").size(), 10u);
    EXPECT_EQ(lines_,
              (std::vector<std::string>(2,
                                        "rights automatic creation retry paused reason=source-unavailable retries=4 "
                                        "wakeup=changed-clip")));
}

TEST_F(DeferredWorkTest, APulseWaitingForHashingRetriesWithoutEnd) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    effect->script.pulse = [] { return 4; };
    ASSERT_TRUE(ScheduleDeferredRightsCreationPulse(effect->getHandle()));
    // Pulses run at 0, 150 and so on up to 360000 ms, which is 2401 calls. The interval then grows
    // to 1000 ms, and the remaining 3500 ms hold three more, at 361000, 362000 and 363000.
    RunFor(2400 * 150 + 3500);
    const std::vector<int64_t> times = effect->TimesOf("pulse");
    ASSERT_EQ(times.size(), 2401u + 3u);
    for (size_t i = 1; i <= 2400; ++i) ASSERT_EQ(times[i] - times[i - 1], 150) << i;
    for (size_t i = 2401; i < times.size(); ++i) ASSERT_EQ(times[i] - times[i - 1], 1000) << i;
    EXPECT_TRUE(FindRegisteredVelmoraInstance(effect->getHandle())->creationPulsePending);
    EXPECT_TRUE(lines_.empty());
}

// ---- Module epochs ------------------------------------------------------------------------------

TEST_F(DeferredWorkTest, CallbacksQueuedAcrossAReloadFindNothingAndCallNobody) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // Answer 2 keeps a retry outstanding, so both a pulse and a poll are still queued when the
    // module is unloaded.
    effect->script.pulse = [] { return 2; };
    effect->script.poll = [] { return 1000u; };
    ASSERT_TRUE(ScheduleDeferredRightsCreationPulse(effect->getHandle()));
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    RunFor(0);  // the pulse ran once and queued its retry for 150 ms
    ASSERT_EQ(effect->TimesOf("pulse").size(), 1u);
    const uint64_t epoch = ReadVelmoraRegistryState().moduleEpoch;

    ASSERT_TRUE(host_->Unload().ok());  // destroys the instance; the retry and the poll stay queued
    EXPECT_GE(queue_.PendingCount(), 2u);
    ASSERT_TRUE(host_->LoadEntryPoints(&ProbeCount, &ProbeGet).ok());
    EXPECT_EQ(ReadVelmoraRegistryState().moduleEpoch, epoch + 1);
    RightsProbeEffect* reloaded = Create();
    ASSERT_NE(reloaded, nullptr);
    // Both old callbacks were due by 150 ms, so they have run by now. An empty call list shows
    // that their work was not passed on to the new instance.
    RunFor(2000);
    EXPECT_TRUE(reloaded->calls.empty());
    EXPECT_EQ(queue_.FailedCallbackCount(), 0u);
}

TEST_F(DeferredWorkTest, ATicketOfAnOlderModuleEpochIsDroppedWhenDispatched) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    effect->script.poll = [] { return 150u; };
    ASSERT_TRUE(QueueVelmoraTemporalViewerPoll(effect->getHandle()));
    ASSERT_TRUE(ScheduleDeferredRightsCreationPulse(effect->getHandle()));
    ASSERT_EQ(ReadVelmoraRegistryState().workTickets, 2u);
    // A newer load of the module while the tickets are still filed under the old epoch.
    OpenVelmoraInstanceRegistry(gRightsDialogSuite);
    // Here the callbacks still find their tickets, unlike after an unload, but the epoch no longer
    // matches. The tickets are removed without a call to the instance, although both were due
    // within this time.
    RunFor(500);
    EXPECT_TRUE(effect->calls.empty());
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
    // The registration itself belongs to the old epoch: new work for it is refused.
    EXPECT_FALSE(QueueVelmoraDeferredRightsExplicitDialog(effect->getHandle(), effect->AsPlugin(), 1, "scope", 1,
                                                          kRightsDialogTriggerExplicitLauncher));
}

}  // namespace
}  // namespace velmora::probe
