/*
 * Follows a rights dialog from request to decision along two routes: through the host's dialog
 * suite, and through the plugin's own main-queue path. A request files a ticket, the ticket's
 * token comes back in a later callback, and the instance is then asked to begin, supply its
 * attachment snapshot and take the decision. The routes share one presenting flag, so a second
 * dialog waits and retries while another is open. The probe effect logs its calls as strings and
 * the fake screen records what was shown, so the tests can check order, timing and cleanup of
 * tickets and flags.
 */
#include "plugin/RightsDialogTicketsInternal.h"
#include "rights/RightsCertificationDialog.h"  // both sides' dialog types in one file

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "rights/RightsCertification.h"
#include "tests/plugin/RightsProbePlugin.h"

namespace velmora::probe {
namespace {

using velmora::rights::kRightsCertificationCertify;
using velmora::rights::kRightsCertificationDecline;
using velmora::rights::kRightsCertificationNone;

// The suite passes an opaque pointer, but its value is the ticket's number and not an address, so
// it must be looked up and never dereferenced.
void* TokenHandle(uintptr_t token) { return reinterpret_cast<void*>(token); }

TEST(RightsDialogStatement, TheFourTextsAreTheCertifiedStatementLineByLine) {
    std::string joined;
    // A newline is added after each text, the last one included, so the full statement must also
    // end in one. Changing a line on one side alone breaks the comparison.
    for (std::string_view line :
         {kRightsDialogTitle, kRightsDialogBody, kRightsDialogCertification, velmora::rights::kCertificationFooter}) {
        joined.append(line);
        joined.push_back('\n');
    }
    EXPECT_EQ(joined, velmora::rights::kCertificationStatement);
    EXPECT_EQ(kRightsDialogTitle, "DIGITAL ALTERATION \xE2\x80\x94 RIGHTS CERTIFICATION");
}

using DialogTicketsTest = RightsProbeTest;

// ---- Through the host's dialog suite ------------------------------------------------------------

TEST_F(DialogTicketsTest, AHostRequestIsShownFromTheHostsDialogActionAndCompleted) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    const OfxImageEffectHandle handle = effect->getHandle();
    EXPECT_EQ(QueueVelmoraRightsCertificationDialog(handle, effect->AsPlugin(), 7, "scope-a", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    // The same request again is already with the host: nothing new is filed.
    EXPECT_EQ(QueueVelmoraRightsCertificationDialog(handle, effect->AsPlugin(), 7, "scope-a", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    ASSERT_EQ(host_->DialogRequests().size(), 1u);
    EXPECT_EQ(ReadVelmoraRegistryState().dialogTickets, 1u);
    // Calls into the host's suite are counted while they run. The count has to be back at 0 once
    // the request returns, because unloading waits for it to drain.
    EXPECT_EQ(gRightsSuiteCallsInFlight, 0u);

    RunFor(0);  // the host shows dialogs from its main loop
    ASSERT_EQ(screen_.shown.size(), 1u);
    EXPECT_EQ(screen_.shown[0].title, kRightsDialogTitle);
    EXPECT_EQ(screen_.shown[0].notice, kRightsDialogBody);
    EXPECT_EQ(screen_.shown[0].certification, kRightsDialogCertification);
    EXPECT_EQ(screen_.shown[0].footer, velmora::rights::kCertificationFooter);
    EXPECT_EQ(screen_.shown[0].attachment, "scope-a");  // the instance's attachment snapshot was shown
    // The number before the trailing space is the decision: 1 for certify, 0 for decline, 2 when
    // none was taken. The attachment text follows it and is empty here, which leaves the space at
    // the end.
    EXPECT_EQ(effect->Names(), (std::vector<std::string>{"begin 7 1 explicit-launcher", "snapshot scope-a",
                                                         "complete 7 scope-a explicit-launcher 1 "}));
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatOK}));
    EXPECT_EQ(ReadVelmoraRegistryState().dialogTickets, 0u);
    EXPECT_FALSE(gRightsAutomaticDialogPresenting.load());

    // A ticket is used once; unknown and null handles are bad handles.
    EXPECT_EQ(HandleRightsDialogAction(TokenHandle(host_->DialogRequests()[0])), kOfxStatErrBadHandle);
    EXPECT_EQ(HandleRightsDialogAction(nullptr), kOfxStatErrBadHandle);
    EXPECT_EQ(HandleRightsDialogAction(TokenHandle(999999)), kOfxStatErrBadHandle);
}

TEST_F(DialogTicketsTest, ANewerRequestAbandonsTheOlderOneWhichThenShowsNothing) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // Both requests are for the same instance and differ only in their request number, 1 and then
    // 2. Each gets its own token, so the host holds two separate dialog actions.
    for (uint64_t request : {1, 2}) {
        ASSERT_EQ(QueueVelmoraRightsCertificationDialog(effect->getHandle(), effect->AsPlugin(), 3, "s", request,
                                                        kRightsDialogTriggerExplicitLauncher),
                  kRightsDialogRequestWithHost);
    }
    ASSERT_EQ(host_->DialogRequests().size(), 2u);
    EXPECT_NE(host_->DialogRequests()[0], host_->DialogRequests()[1]);
    RunFor(0);
    // The host still runs the older action. It answers with the default reply and without a begin
    // call, while a ticket that has been used up or never existed gives a bad handle instead.
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatReplyDefault, kOfxStatOK}));
    ASSERT_EQ(screen_.shown.size(), 1u);
    EXPECT_EQ(effect->TimesOf("begin 3 2 explicit-launcher").size(), 1u);
    EXPECT_TRUE(effect->TimesOf("begin 3 1 explicit-launcher").empty());
}

TEST_F(DialogTicketsTest, RejectedRequestsFileNothingAndDoNotHoldUpUnload) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    const OfxImageEffectHandle handle = effect->getHandle();
    EXPECT_EQ(QueueVelmoraRightsCertificationDialog(handle, effect->AsPlugin(), 1, "s", 0,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestRejected);  // request number 0
    // The address of a local int serves as a foreign plugin pointer. The request has to be
    // rejected by comparing pointers, since there is no plugin object behind this one to read.
    int other = 0;
    EXPECT_EQ(QueueVelmoraRightsCertificationDialog(handle, reinterpret_cast<VelmoraPlugin*>(&other), 1, "s", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestRejected);  // another instance than the registered one

    // The suite call can fail by returning a status or by throwing. Either way the ticket filed
    // before the call must be taken back and the in-flight count lowered.
    for (const host::SuiteFault& fault : {host::SuiteFault::Status(kOfxStatFailed), host::SuiteFault::Throw()}) {
        host_->Faults().Inject("RequestDialog", fault);
        EXPECT_EQ(QueueVelmoraRightsCertificationDialog(handle, effect->AsPlugin(), 1, "s", 5,
                                                        kRightsDialogTriggerExplicitLauncher),
                  kRightsDialogRequestRejected);
        // Removes this fault so that the next pass meets only its own.
        host_->Faults().Clear();
        EXPECT_EQ(ReadVelmoraRegistryState().dialogTickets, 0u);
        EXPECT_EQ(gRightsSuiteCallsInFlight, 0u);
    }
    ASSERT_TRUE(host_->Unload().ok());  // the drain returns at once
    EXPECT_TRUE(screen_.shown.empty());
}

TEST_F(DialogTicketsTest, ADialogActionAfterUnloadShowsNothing) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(QueueVelmoraRightsCertificationDialog(effect->getHandle(), effect->AsPlugin(), 1, "s", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    ASSERT_TRUE(host_->Unload().ok());  // the host's queued dialog action runs after the unload
    // No RunFor is needed, since the result is already recorded when Unload returns. The ticket
    // went with the unload, so the late action gets a bad handle.
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatErrBadHandle}));
    EXPECT_TRUE(screen_.shown.empty());
}

TEST_F(DialogTicketsTest, WithoutADialogSuiteTheNativePathShowsTheDialogFromTheMainQueue) {
    host::HostOptions options;
    options.dialogSuite = false;
    ASSERT_TRUE(Load(options));
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // Without a suite the request is not rerouted by itself. This result tells the caller to queue
    // the native dialog, which the test then does with the same arguments.
    EXPECT_EQ(QueueVelmoraRightsCertificationDialog(effect->getHandle(), effect->AsPlugin(), 2, "s", 4,
                                                    kRightsDialogTriggerInstanceCreationPulse),
              kRightsDialogRequestNoDialogSuite);
    // Request number 0 is refused on the native path too, just as it is on the suite path.
    EXPECT_FALSE(QueueVelmoraDeferredRightsExplicitDialog(effect->getHandle(), effect->AsPlugin(), 2, "s", 0,
                                                          kRightsDialogTriggerInstanceCreationPulse));
    ASSERT_TRUE(QueueVelmoraDeferredRightsExplicitDialog(effect->getHandle(), effect->AsPlugin(), 2, "s", 4,
                                                         kRightsDialogTriggerInstanceCreationPulse));
    RunFor(0);
    ASSERT_EQ(screen_.shown.size(), 1u);
    // The trigger given with the request travels through the queued ticket and comes back in the
    // completion.
    EXPECT_EQ(effect->Names().back(), "complete 2 s instance-creation-pulse 1 ");
}

TEST_F(DialogTicketsTest, ASecondDialogWaits150MillisecondsAndIsShownAfterTheFirstCloses) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* first = Create();
    RightsProbeEffect* second = Create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(QueueVelmoraRightsCertificationDialog(first->getHandle(), first->AsPlugin(), 1, "a", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    ASSERT_EQ(QueueVelmoraRightsCertificationDialog(second->getHandle(), second->AsPlugin(), 1, "b", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    // The first dialog runs a nested event loop for 300 ms, in which the host's second dialog
    // action and the main queue's retries run.
    bool nested = false;
    screen_.answer = [&](ReleaseAttachmentEdit*) {
        // The guard lets just the first dialog run the nested loop; the second one uses the same
        // answer function and must close at once.
        if (!nested) {
            nested = true;
            RunFor(300);
        }
        return kRightsCertificationDecline;
    };
    RunFor(0);
    ASSERT_EQ(screen_.shown.size(), 1u);  // the second waited while the first was open
    // Results are listed in the order the actions finish. The second action returns its default
    // reply inside the nested loop, before the first dialog has closed with OK.
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatReplyDefault, kOfxStatOK}));
    EXPECT_EQ(CountLines("rights dialog waiting reason=another-notice-open path=dialog-suite"), 1u);
    // The second dialog's retries run on the main queue, but the wait was already logged on the
    // suite path and is not logged again. The count compares whole lines, or the longer message
    // above would match here as well.
    EXPECT_EQ(CountLines("rights dialog waiting reason=another-notice-open"), 0u);
    EXPECT_TRUE(second->TimesOf("begin 1 1 explicit-launcher").empty());

    // The retries at 150 and 300 ms still found the first dialog open. The clock stands at 300
    // now, so this step reaches the retry at 450.
    RunFor(150);
    ASSERT_EQ(screen_.shown.size(), 2u);
    EXPECT_EQ(screen_.shown[1].atMs, 450);  // the first retry after the first dialog closed at 300
    EXPECT_EQ(second->Names().back(), "complete 1 b explicit-launcher 0 ");
    EXPECT_FALSE(gRightsAutomaticDialogPresenting.load());
}

TEST_F(DialogTicketsTest, AWaitingExplicitDialogGivesUpAfter400ChecksForTheForeground) {
    host::HostOptions options;
    options.dialogSuite = false;
    ASSERT_TRUE(Load(options));
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // The flag is set by hand with no real dialog behind it, so the test also has to clear it.
    gRightsAutomaticDialogPresenting.store(true);  // another rights dialog is open
    screen_.canPresent = false;                    // and the application stays in the background
    ASSERT_TRUE(QueueVelmoraDeferredRightsExplicitDialog(effect->getHandle(), effect->AsPlugin(), 1, "s", 9,
                                                         kRightsDialogTriggerExplicitLauncher));
    RunFor(0);
    EXPECT_EQ(CountLines("rights dialog waiting reason=another-notice-open"), 1u);
    gRightsAutomaticDialogPresenting.store(false);
    // 400 checks 150 ms apart put the request back; the next one gives up.
    RunFor(401 * 150 - 1);
    EXPECT_EQ(CountLines("rights dialog wait abandoned reason=not-foreground retries=400"), 0u);
    RunFor(1);
    EXPECT_EQ(CountLines("rights dialog wait abandoned reason=not-foreground retries=400"), 1u);
    // The instance is told which request was given up, by its number 9. It never saw a begin call,
    // because that comes only when the dialog is about to be shown.
    EXPECT_EQ(effect->Names(), (std::vector<std::string>{"abandon 9"}));
    EXPECT_TRUE(screen_.shown.empty());
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
}

TEST_F(DialogTicketsTest, AWaitingExplicitDialogIsShownOnceTheApplicationCanShowDialogs) {
    host::HostOptions options;
    options.dialogSuite = false;
    ASSERT_TRUE(Load(options));
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    gRightsAutomaticDialogPresenting.store(true);
    screen_.canPresent = false;
    ASSERT_TRUE(QueueVelmoraDeferredRightsExplicitDialog(effect->getHandle(), effect->AsPlugin(), 1, "s", 9,
                                                         kRightsDialogTriggerExplicitLauncher));
    RunFor(0);
    gRightsAutomaticDialogPresenting.store(false);
    RunFor(1000);
    EXPECT_TRUE(screen_.shown.empty());
    // Nothing is notified of this change; the next check has to notice it. Checks fall on
    // multiples of 150 ms, so after 1000 the next is at 1050.
    screen_.canPresent = true;
    RunFor(150);
    ASSERT_EQ(screen_.shown.size(), 1u);
    EXPECT_EQ(screen_.shown[0].atMs, 1050);
}

TEST_F(DialogTicketsTest, AnInstanceDestroyedWhileItsDialogIsOpenLosesTheDecision) {
    ASSERT_TRUE(Load());
    host::Instance* instance = nullptr;
    RightsProbeEffect* effect = Create(&instance);
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(QueueVelmoraRightsCertificationDialog(effect->getHandle(), effect->AsPlugin(), 1, "s", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    screen_.answer = [&](ReleaseAttachmentEdit*) {
        host_->DestroyInstance(instance);  // no counted call is held while the dialog is up
        return kRightsCertificationCertify;
    };
    RunFor(0);
    ASSERT_EQ(screen_.shown.size(), 1u);
    // The user certified, but the instance is gone when the dialog closes, so the action gives the
    // default reply. The effect pointer is dangling by now, so only the host and the screen are
    // examined.
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatReplyDefault}));
    // The flag must be cleared on this path too, because one left set would keep later dialogs
    // waiting.
    EXPECT_FALSE(gRightsAutomaticDialogPresenting.load());
}

TEST_F(DialogTicketsTest, AFailingAttachmentSnapshotCompletesTheRequestWithoutADecision) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    effect->script.snapshot = [](const std::string&) -> ReleaseAttachmentEdit { throw std::runtime_error("broken"); };
    effect->script.complete = [](RightsCertificationDecision) { return kOfxStatReplyDefault; };
    ASSERT_EQ(QueueVelmoraRightsCertificationDialog(effect->getHandle(), effect->AsPlugin(), 1, "s", 1,
                                                    kRightsDialogTriggerExplicitLauncher),
              kRightsDialogRequestWithHost);
    RunFor(0);
    EXPECT_TRUE(screen_.shown.empty());
    // Completion is still called, with 2 for no decision, so the instance learns that its request
    // is over although nothing was shown.
    EXPECT_EQ(effect->Names().back(), "complete 1 s explicit-launcher 2 ");
    EXPECT_EQ(host_->DialogResults(), (std::vector<OfxStatus>{kOfxStatReplyDefault}));
}

// ---- Automatic dialogs --------------------------------------------------------------------------

TEST_F(DialogTicketsTest, AnAutomaticDialogWaitsForAnotherDialogAndShowsAtTheFirstRetryAfterIt) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    // Prepare is asked before an automatic dialog is shown. It returns 0 to go ahead and writes
    // the scope the instance is armed for, which must equal the requested one.
    effect->script.prepare = [](std::string& scope) {
        scope = "clip";
        return 0;
    };
    gRightsAutomaticDialogPresenting.store(true);
    ASSERT_TRUE(QueueVelmoraDeferredRightsAutomaticDialog(effect->getHandle(), effect->AsPlugin(), 4, "clip"));
    RunFor(400);
    // The instance is told of each postponed try, at 0, 150 and 300 ms, while the log line is
    // written once for the whole wait.
    EXPECT_EQ(effect->TimesOf("defer"), (std::vector<int64_t>{0, 150, 300}));
    EXPECT_EQ(CountLines("rights automatic dialog waiting reason=another-notice-open"), 1u);
    gRightsAutomaticDialogPresenting.store(false);
    RunFor(100);
    ASSERT_EQ(screen_.shown.size(), 1u);
    EXPECT_EQ(screen_.shown[0].atMs, 450);
    // Automatic dialogs hand their decision over through deliver, with a trigger of their own, and
    // not through complete as requested dialogs do.
    EXPECT_EQ(effect->Names().back(), "deliver 4 clip 1 qualified-creation-pulse ");
    EXPECT_EQ(effect->TimesOf("cancel").size(), 0u);
    EXPECT_FALSE(gRightsAutomaticDialogPresenting.load());
}

// A scripted instance and the number of calls expected within 10 seconds. The counts of prepares
// and shows include the first try, so 20 retries give 21.
struct AutomaticCase {
    const char* what;
    std::function<void(RightsProbeEffect::Script&)> script;
    size_t prepares;
    size_t shows;
    size_t cancels;
    size_t pulses;
};

TEST_F(DialogTicketsTest, AutomaticDialogsRetryOrCancelPerTheInstancesAnswers) {
    const auto showNow = [](std::string& scope) {
        scope = "clip";
        return 0;
    };
    const AutomaticCase cases[] = {
        {"not now: 20 retries, then cancelled", [](auto& s) { s.prepare = [](std::string&) { return 1; }; }, 21, 0, 1,
         0},
        {"no longer due", [](auto& s) { s.prepare = [](std::string&) { return 2; }; }, 1, 0, 1, 0},
        {"armed for another scope",
         [](auto& s) {
             // Prepare agrees to show but names another scope than the requested clip, so the
             // request is cancelled without a dialog or a retry.
             s.prepare = [](std::string& scope) {
                 scope = "other";
                 return 0;
             };
         },
         1, 0, 1, 0},
        {"snapshot throws",
         [showNow](auto& s) {
             // A snapshot that throws is final: the request is cancelled at once and not retried,
             // and the exception must not leave the callback.
             s.prepare = showNow;
             s.snapshot = [](const std::string&) -> ReleaseAttachmentEdit { throw std::runtime_error("x"); };
         },
         1, 0, 1, 0},
        {"delivered", [showNow](auto& s) { s.prepare = showNow; }, 1, 1, 0, 0},
        {"source generation moved on: a new creation pulse",
         [showNow](auto& s) {
             // A delivery answer of 1 means the decision came too late for the current source. The
             // request ends without a cancel, and a new creation pulse starts the process over.
             s.prepare = showNow;
             s.deliver = [](RightsCertificationDecision) { return 1; };
         },
         1, 1, 0, 1},
        {"not deliverable: shown again 20 times, then cancelled",
         [showNow](auto& s) {
             // A delivery answer of 2 goes back to the start of the try, so prepare and the dialog
             // both run again: 21 of each before the single cancel.
             s.prepare = showNow;
             s.deliver = [](RightsCertificationDecision) { return 2; };
         },
         21, 21, 1, 0},
    };
    for (const AutomaticCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The screen outlives the host of each case, so its list is emptied to count this case's
        // dialogs alone.
        screen_.shown.clear();
        ASSERT_TRUE(Load());
        RightsProbeEffect* effect = Create();
        ASSERT_NE(effect, nullptr);
        c.script(effect->script);
        ASSERT_TRUE(QueueVelmoraDeferredRightsAutomaticDialog(effect->getHandle(), effect->AsPlugin(), 4, "clip"));
        RunFor(10000);
        EXPECT_EQ(effect->TimesOf("prepare").size(), c.prepares);
        EXPECT_EQ(screen_.shown.size(), c.shows);
        EXPECT_EQ(effect->TimesOf("cancel").size(), c.cancels);
        EXPECT_EQ(effect->TimesOf("pulse").size(), c.pulses);
        // However a case ends, delivered, cancelled or replaced by a pulse, no ticket may remain
        // and the presenting flag must be clear.
        EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
        EXPECT_FALSE(gRightsAutomaticDialogPresenting.load());
        host_.reset();
    }
}

TEST_F(DialogTicketsTest, AnAutomaticRequestNeedsAScopeAndAnArmedInstance) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    EXPECT_FALSE(QueueVelmoraDeferredRightsAutomaticDialog(effect->getHandle(), effect->AsPlugin(), 1, ""));
    effect->script.armAutomatic = [] { return false; };
    EXPECT_FALSE(QueueVelmoraDeferredRightsAutomaticDialog(effect->getHandle(), effect->AsPlugin(), 1, "clip"));
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
    // The single entry comes from the second request. The one with an empty scope was refused
    // before the instance was asked to arm.
    EXPECT_EQ(effect->Names(), (std::vector<std::string>{"arm-automatic 1 clip"}));  // not armed: nothing to cancel
}

// ---- Decisions ----------------------------------------------------------------------------------

TEST_F(DialogTicketsTest, DecisionsAreDeliveredOnceAndASourceChangeBringsANewPulseExceptForTheLauncher) {
    ASSERT_TRUE(Load());
    RightsProbeEffect* effect = Create();
    ASSERT_NE(effect, nullptr);
    ReleaseAttachmentEdit attachment;
    attachment.text = "VLRA1-text";
    EXPECT_FALSE(QueueVelmoraDeferredRightsDialogDecision(effect->getHandle(), effect->AsPlugin(), 2, "s",
                                                          kRightsCertificationNone,
                                                          kRightsDialogTriggerQualifiedCreationPulse, attachment));
    EXPECT_TRUE(effect->calls.empty());  // a decision of none is never queued

    // An answer of 1 reports a changed source. The decision came from a creation pulse, so a new
    // pulse follows the delivery within the same RunFor(0).
    effect->script.deliver = [](RightsCertificationDecision) { return 1; };
    ASSERT_TRUE(QueueVelmoraDeferredRightsDialogDecision(effect->getHandle(), effect->AsPlugin(), 2, "s",
                                                         kRightsCertificationCertify,
                                                         kRightsDialogTriggerInstanceCreationPulse, attachment));
    RunFor(0);
    EXPECT_EQ(effect->Names(), (std::vector<std::string>{"arm-decision 2 s 1 instance-creation-pulse",
                                                         "deliver 2 s 1 instance-creation-pulse VLRA1-text", "pulse"}));

    // Emptied so that the next comparison covers the launcher's decision alone.
    effect->calls.clear();
    ASSERT_TRUE(QueueVelmoraDeferredRightsDialogDecision(effect->getHandle(), effect->AsPlugin(), 2, "s",
                                                         kRightsCertificationDecline,
                                                         kRightsDialogTriggerExplicitLauncher, attachment));
    // Runs well past the point where a pulse would have come, to show that a launcher decision
    // brings none even though the delivery answer is still 1.
    RunFor(1000);
    EXPECT_EQ(effect->Names(), (std::vector<std::string>{"arm-decision 2 s 0 explicit-launcher",
                                                         "deliver 2 s 0 explicit-launcher VLRA1-text"}));

    effect->calls.clear();
    // An instance that declines to arm makes the request fail, and no ticket may stay behind for a
    // decision it never accepted.
    effect->script.armDecision = [] { return false; };
    EXPECT_FALSE(QueueVelmoraDeferredRightsDialogDecision(effect->getHandle(), effect->AsPlugin(), 2, "s",
                                                          kRightsCertificationCertify,
                                                          kRightsDialogTriggerExplicitLauncher, attachment));
    EXPECT_EQ(ReadVelmoraRegistryState().workTickets, 0u);
}

}  // namespace
}  // namespace velmora::probe
