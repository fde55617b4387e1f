// The automatic certification prompt (creation pulses, the "rights_auto_trigger" pulse and its
// callback) and the viewer banner's answers.

#include "rights/InstanceRights.h"

#include "rights/RightsCertificationDialog.h"

#include "InstanceRightsFlowSupport.h"

#include <gtest/gtest.h>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;
using platform::RightsDialogInputKind;

class AutomaticPromptTest : public ::testing::Test {
protected:
    // EXPECT and not ASSERT, because a fatal assertion returns from the enclosing function and
    // GoogleTest does not allow that in a constructor.
    AutomaticPromptTest() { EXPECT_TRUE(manager.Initialize(dir / "ledger.txt")); }
    // The instance was built on the manager, so it has to go before the manager shuts down.
    // GoogleTest runs TearDown ahead of this destructor, so the counters checked there do not
    // cover what Destroy does.
    ~AutomaticPromptTest() override {
        a.Destroy();
        manager.Shutdown();
    }
    void TearDown() override {
        EXPECT_EQ(a.host.unflagged_writes, 0);
        // Blocks must balance even in the test where the host refuses to close one.
        EXPECT_EQ(a.host.open_edit_blocks, 0);
    }

    // A new instance whose Source clip names a file, so that it has a claim scope.
    void OpenWithClaimScope() {
        a.host.claim_scope_path = clip.path.string();
        a.Construct();
        a->set_rights_flow_id("flow");
        // The claim scope is read, and pulses and decisions are delivered, while one of these is
        // alive; this one lasts until the helper returns.
        RightsSourceResolutionScope resolution(*a);
        scope = a->CurrentRightsFallbackClaimScope();
        // A fatal failure leaves only this helper. When SetUp made the call, GoogleTest then skips
        // the test body, but a test that calls the helper directly runs on with an empty scope.
        ASSERT_FALSE(scope.empty());
    }
    int CreationPulse() {
        RightsSourceResolutionScope resolution(*a);
        return a->deliverDeferredRightsAutomaticCreationPulse();
    }
    // The main-queue dispatcher showing the armed automatic dialog.
    int ShowAutomaticDialog(const std::vector<platform::RightsDialogInput>& answers) {
        // A copy, so that work posted during the delivery cannot move the item away underneath.
        // The list must not be empty, hence a pulse that scheduled a dialog has to come first.
        const FakeRightsHost::AutomaticDialogWork work = a.host.automatic_dialog_work.back();
        std::string armed;
        // Preparation checks the token and generation against the armed record, hands back its
        // scope in `armed` and marks the record as presenting. The -1 stands for a dialog that was
        // not to be shown.
        if (a->prepareDeferredRightsAutomaticDialog(work.token, work.source_generation, armed) !=
            kRightsAutomaticDialogShowNow) {
            return -1;
        }
        EXPECT_EQ(armed, work.scope);
        // The edit starts from the attachment stored for this scope. The dialog changes it through
        // the pointer, and the same object then goes on to the delivery, so a release attached in
        // the dialog is not lost.
        ReleaseAttachmentEdit edit = a->rightsReleaseAttachmentSnapshot(armed);
        platform::ScriptedRightsDialogPresenter presenter(answers);
        const CertificationDialogTexts texts = CertificationStatementDialogTexts();
        const RightsCertificationDecision decision = RunRightsCertificationDialog(
            presenter, texts.title, texts.notice, texts.certification, texts.footer, &edit);
        // Opened for the delivery alone, once the dialog has been answered; preparation and
        // presentation run without it.
        RightsSourceResolutionScope resolution(*a);
        return a->deliverDeferredRightsAutomaticDecision(work.token, work.source_generation, armed, decision,
                                                         kRightsDialogTriggerQualifiedCreationPulse, edit);
    }

    // Declaration order matters: `clip` and the ledger live under `dir`, and `a` takes the
    // manager. Members are built from top to bottom and destroyed in reverse.
    TempDir dir{"automatic-prompt"};
    MediaFile clip{dir / "clip.mov"};
    RightsHashManager manager{IdleWorker()};
    RightsInstance a{manager};
    std::string scope;
};

// The whole path in one test: the pulse arms a value and writes it to the host, the host reports
// the change while the write is still running, and the callback schedules the dialog. Only the
// answer to that dialog, delivered separately, certifies the source.
TEST_F(AutomaticPromptTest, ACreationPulseOnAQualifiedHostPromptsAndCertifies) {
    OpenWithClaimScope();
    EXPECT_TRUE(a->automatic_prompt_eligible());
    a->setRightsAutomaticCreationContext(true);
    EXPECT_TRUE(a.host.HasLog("rights automatic creation context edit_page=true eligible=true deferred=true"));

    EXPECT_EQ(CreationPulse(), kRightsPulseDone);
    // The first value written is 1. That the armed value is back at 0 below shows that the
    // callback ran before the pulse returned.
    EXPECT_EQ(a.host.auto_trigger, 1);
    EXPECT_EQ(a->armed_automatic_trigger.load(), 0) << "the callback took the value";
    EXPECT_EQ(a->automatic_trigger_result(), kRightsPulseDone);
    ASSERT_EQ(a.host.automatic_dialog_work.size(), 1u);
    EXPECT_EQ(a.host.automatic_dialog_work[0].scope, scope);
    EXPECT_EQ(a->bound_claim_scope(), scope);
    EXPECT_TRUE(a.host.HasLog("rights automatic trigger arming value=1 source_generation=0 flow_id=flow source_id=" +
                              RightsDiagnosticSourceId(scope)));
    EXPECT_TRUE(a.host.HasLog("rights automatic trigger delivered value=1 source_generation=0"));
    EXPECT_TRUE(a.host.HasLog("rights automatic deferred creation wakeup=1"));
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry) << "the dialog is armed";

    EXPECT_EQ(ShowAutomaticDialog({{RightsDialogInputKind::ToggleCheckbox, {}}, {RightsDialogInputKind::PressYes, {}}}),
              kRightsDecisionDelivered);
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_EQ(CreationPulse(), kRightsPulseNothingToDo) << "approved: no more prompts";
    // Three pulses but one write: the second was held by the armed dialog and the third by the
    // approval, both before they reached the trigger.
    EXPECT_EQ(a.host.auto_trigger_writes, 1);
}

// A decline is held in two ways, by the eligibility flag and by the recorded decision. The pulse
// stops at the first; the second half of the test sets the flag again to reach the second.
TEST_F(AutomaticPromptTest, ADeclinedPromptIsNotOfferedAgain) {
    OpenWithClaimScope();
    ASSERT_EQ(CreationPulse(), kRightsPulseDone);
    // Closing the window without an answer counts as a decline, not as "no decision", so it is
    // delivered and recorded like a press on No.
    EXPECT_EQ(ShowAutomaticDialog({{RightsDialogInputKind::CloseWindow, {}}}), kRightsDecisionDelivered);
    EXPECT_TRUE(a->RightsDismissalMatchesCurrentSource());
    EXPECT_EQ(a.host.status(), kRightsStatusDeclined);
    EXPECT_EQ(CreationPulse(), kRightsPulseNothingToDo);

    // Should the instance still be marked eligible, the callback finds the durable decline.
    a->set_automatic_prompt_eligible(true);
    // Done means here that the callback dealt with the value, not that a dialog was scheduled: the
    // list of dialog work still holds the single item from the first pulse.
    EXPECT_EQ(CreationPulse(), kRightsPulseDone);
    EXPECT_TRUE(a.host.HasLog("rights automatic trigger suppressed by durable state flow_id=flow source_id=" +
                              RightsDiagnosticSourceId(scope)));
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_EQ(a.host.automatic_dialog_work.size(), 1u);
}

// Two kinds of refusal: NothingToDo where the prompt does not apply, Retry where the obstacle may
// pass. In both the pulse must return before the write, as the write counter shows.
TEST_F(AutomaticPromptTest, ThePulseWaitsOrStopsWithoutWritingTheTrigger) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
    };
    // The table is built before the instance is. The lambdas capture by reference and touch `a`
    // only when the loop runs them, after OpenWithClaimScope.
    const std::vector<Case> cases = {
        {"not a notification host", [&] { a.host.notification_host = false; }, kRightsPulseNothingToDo},
        {"no longer eligible", [&] { a->set_automatic_prompt_eligible(false); }, kRightsPulseNothingToDo},
        {"interface not presentable", [&] { a.host.can_present = false; }, kRightsPulseRetry},
        {"a dialog of the instance is open", [&] { a->dialog_open = true; }, kRightsPulseRetry},
        {"a dialog request is pending", [&] { a->pending_dialog_request = 3; }, kRightsPulseRetry},
        {"an earlier value awaits its callback", [&] { a->armed_automatic_trigger = 9; }, kRightsPulseRetry},
        {"a decision is armed",
         [&] {
             // Token 4 is what the cancel at the end of the loop names. In the other cases no
             // record carries it, and the cancel changes nothing.
             a->armDeferredRightsDialogDecision(4, 0, "", kRightsCertificationCertify,
                                                kRightsDialogTriggerExplicitLauncher);
         },
         kRightsPulseRetry},
    };
    OpenWithClaimScope();
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(CreationPulse(), c.result) << c.name;
        EXPECT_EQ(a.host.auto_trigger_writes, 0) << c.name;
        // Each condition is put back after each case, so a result can come only from the obstacle
        // its own case set up. A new case that changes something else needs its reset here too.
        a.host.notification_host = true;
        a.host.can_present = true;
        a->set_automatic_prompt_eligible(true);
        a->dialog_open = false;
        a->pending_dialog_request = 0;
        a->armed_automatic_trigger = 0;
        a->cancelDeferredRightsAutomaticDialog(4);
    }
    EXPECT_EQ(CreationPulse(), kRightsPulseDone) << "and goes ahead once nothing holds it back";
}

// The pulse returns what the callback stored, so each failure inside the callback needs its own
// code: SourceUnavailable for a missing source or claim scope, Retry for a callback that did not
// come or a dialog that could not be posted.
TEST_F(AutomaticPromptTest, TheCallbacksResultSteersTheRetries) {
    OpenWithClaimScope();
    a.host.source_connected = false;
    EXPECT_EQ(CreationPulse(), kRightsPulseSourceUnavailable);
    EXPECT_TRUE(
        a.host.HasLog("rights automatic trigger deferred source_ready=false ui_ready=true retry=bounded-source"));
    a.host.source_connected = true;

    a.host.claim_scope_path.clear();
    EXPECT_EQ(CreationPulse(), kRightsPulseSourceUnavailable) << "a connected clip without a claim scope";

    a.host.claim_scope_path = clip.path.string();
    // The value is written, but no callback arrives during the write. The pulse then disarms it
    // itself; left armed, it would hold back later pulses as a value awaiting its callback.
    a.host.synchronous_trigger_callbacks = false;
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry);
    EXPECT_TRUE(a.host.HasLog("rights automatic trigger retired reason=missing-synchronous-callback"));
    EXPECT_EQ(a->armed_automatic_trigger.load(), 0);
    a.host.synchronous_trigger_callbacks = true;

    // The dialog could not be scheduled: the status says so, and the pulse tries again later.
    a.host.automatic_dialog_posting_works = false;
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry);
    EXPECT_EQ(a.host.status(), kRightsStatusDialogUnavailable);
    // The record must be empty again after the failed post. An armed record makes the next pulse
    // answer Retry, and the final pulse here could not succeed.
    EXPECT_EQ(a->deferred_dialog().token, 0u);
    a.host.automatic_dialog_posting_works = true;
    EXPECT_EQ(CreationPulse(), kRightsPulseDone);
}

// With the host's own callbacks off, the test calls the handler by hand. To lead to a dialog, a
// change must match the armed value, come from a plug-in edit and belong to the current source
// generation.
TEST_F(AutomaticPromptTest, AnUnsynchronousOrUserChangeOfTheTriggerIsNotActedOn) {
    OpenWithClaimScope();
    a.host.synchronous_trigger_callbacks = false;
    a->armed_automatic_trigger = 0;
    // Arm by hand as the pulse does, then report the change the way a host's undo would.
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry);  // retires the value it wrote
    // The host still holds 1 from the retired pulse, so arming 1 makes the value match. The
    // generations are both 0, which leaves the user-edit reason as the one thing that stops the
    // prompt.
    a->armed_automatic_trigger = a.host.auto_trigger;
    a->HandleAutomaticTriggerChanged(kRightsChangeReasonUserEdit);
    EXPECT_EQ(a->armed_automatic_trigger.load(), 0) << "taken";
    EXPECT_EQ(a->automatic_trigger_result(), kRightsPulseRetry);
    EXPECT_TRUE(
        a.host.HasLog("rights automatic trigger consumed for retry reason=0 observed=1 armed_generation=0 "
                      "current_generation=0"));
    EXPECT_TRUE(a.host.automatic_dialog_work.empty());

    // Delivered twice: the second finds nothing armed.
    a->HandleAutomaticTriggerChanged(kRightsChangeReasonPluginEdit);
    EXPECT_TRUE(a.host.HasLog("rights automatic trigger ignored reason=1 observed=1 armed=0"));

    // Armed for a source generation that has passed.
    a->armed_automatic_trigger = a.host.auto_trigger;
    // The value was armed under generation 0 and the source is now at 1. The value matches and the
    // reason is right, yet it is used up for a retry and no dialog is scheduled.
    a->AdvanceSourceGeneration();
    a->HandleAutomaticTriggerChanged(kRightsChangeReasonPluginEdit);
    EXPECT_TRUE(
        a.host.HasLog("rights automatic trigger consumed for retry reason=1 observed=1 armed_generation=0 "
                      "current_generation=1"));
    EXPECT_TRUE(a.host.automatic_dialog_work.empty());

    a.host.trigger_reads_fail = true;
    // The 5 differs from the host's 1, but the handler cannot read that. It clears the armed value
    // all the same, so a failed read does not block later pulses.
    a->armed_automatic_trigger = 5;
    a->HandleAutomaticTriggerChanged(kRightsChangeReasonPluginEdit);
    EXPECT_EQ(a->armed_automatic_trigger.load(), 0) << "an unreadable trigger disarms";
    EXPECT_EQ(a->automatic_trigger_result(), kRightsPulseRetry);
}

TEST_F(AutomaticPromptTest, TriggerValuesSkipZeroAndNegatives) {
    OpenWithClaimScope();
    a.host.source_connected = false;  // every pulse ends with "source unavailable" and arms anew
    // The first pulse uses 2147483646 and the counter wraps instead of going on to the largest
    // int32 value. The second therefore writes 1 and leaves 2 as the next value.
    a->next_automatic_trigger = 2147483646;
    EXPECT_EQ(CreationPulse(), kRightsPulseSourceUnavailable);
    EXPECT_EQ(a.host.auto_trigger, 2147483646);
    EXPECT_EQ(CreationPulse(), kRightsPulseSourceUnavailable);
    EXPECT_EQ(a.host.auto_trigger, 1);
    EXPECT_EQ(a->next_automatic_trigger.load(), 2);
    // A counter that is out of range starts over: -7 gives 1, and 2 comes next.
    a->next_automatic_trigger = -7;
    CreationPulse();
    EXPECT_EQ(a.host.auto_trigger, 1);
    EXPECT_EQ(a->next_automatic_trigger.load(), 2);
}

// Adds a media path to the claim scope, so the instance has a file to hash and a pulse can start
// or wait for a verification.
class AutomaticPromptMediaTest : public AutomaticPromptTest {
protected:
    void SetUp() override {
        // Set before OpenWithClaimScope, because that call constructs the instance.
        a.host.host_path = clip.path.string();
        OpenWithClaimScope();
    }
};

TEST_F(AutomaticPromptMediaTest, APendingHashRequestHoldsTheCreationPulse) {
    // A stored receipt is what gives the pulse something to verify: it starts a request and
    // answers VerificationPending instead of prompting.
    a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(clip.identity);
    EXPECT_EQ(CreationPulse(), kRightsPulseVerificationPending) << "the ledger lookup started";
    EXPECT_TRUE(a.host.HasLog("rights automatic restore verification pending=true flow_id=flow source_id=" +
                              RightsDiagnosticSourceId(scope)));
    const int writes = a.host.auto_trigger_writes;
    a.host.logs.clear();
    EXPECT_EQ(CreationPulse(), kRightsPulseVerificationPending);
    EXPECT_EQ(a.host.auto_trigger_writes, writes) << "nothing written while the request is pending";
    EXPECT_TRUE(a.host.logs.empty()) << "and nothing logged";
    // The inner pulse, called directly, gives the same answer as the creation pulse that wraps it.
    EXPECT_EQ(a->PulseRightsAutomaticTriggerIfNeeded(), kRightsPulseVerificationPending);
}

TEST_F(AutomaticPromptMediaTest, AnArrivedCompletionIsAppliedEvenWhenNoDialogCouldBeShown) {
    a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(clip.identity);
    ASSERT_EQ(CreationPulse(), kRightsPulseVerificationPending);
    Publish(*a, CompletionFor(*a, clip, RightsHashOutcome::Approved));
    // Either setting alone would stop a prompt, with NothingToDo or Retry. Done therefore shows
    // that the pulse applies a waiting completion before it looks at whether it may prompt.
    a->set_automatic_prompt_eligible(false);
    a.host.can_present = false;
    a.host.edit_blocks.clear();
    EXPECT_EQ(CreationPulse(), kRightsPulseDone);
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.edit_blocks, (std::vector<std::string>{"begin Complete Velmora source certification",
                                                            "end Complete Velmora source certification"}));
    EXPECT_EQ(CreationPulse(), kRightsPulseNothingToDo);
}

TEST_F(AutomaticPromptMediaTest, AFreshCertificationIsCompletedInsideTheHostEditBlock) {
    {
        // The braces end this resolution scope before the pulse opens its own.
        RightsSourceResolutionScope resolution(*a);
        a->PrepareRightsCertificationForForegroundAction();
        ASSERT_TRUE(a->CommitRightsCertification(true, 0, clip.locator, nullptr));
    }
    Publish(*a, CompletionFor(*a, clip, RightsHashOutcome::ApprovalPrepared));
    // The completion is applied inside the edit block, and the failure comes at its end. What was
    // staged as revision 1 has to be discarded, and the pulse asks for a retry.
    a.host.edit_block_end_fails = true;
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry);
    EXPECT_FALSE(a->rightsCertificationApproved()) << "a block the host refused to close records nothing";
    EXPECT_TRUE(
        a.host.HasLog("rights persistence discarded revision=1 reason=source-content-completion-edit-block-rejected"));
}

TEST_F(AutomaticPromptMediaTest, AFailedVerificationShowsTheBannerAgain) {
    a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(clip.identity);
    EXPECT_TRUE(a->rightsApprovalOverlayRequired());
    ASSERT_EQ(CreationPulse(), kRightsPulseVerificationPending);
    EXPECT_FALSE(a->rightsApprovalOverlayRequired()) << "hidden while the source is hashed";
    // Values no region would give, so a write to `bounds` would be noticed.
    std::array<double, 4> bounds{-1.0, -1.0, -1.0, -1.0};
    EXPECT_FALSE(a->rightsApprovalOverlayBounds(3.0, bounds));

    // A failed hash ends the wait without an approval, so the banner's condition holds again and
    // the bounds are given once more.
    Publish(*a, CompletionFor(*a, clip, RightsHashOutcome::Failed));
    EXPECT_EQ(CreationPulse(), kRightsPulseRetry);
    EXPECT_EQ(a.host.status(), kRightsStatusVerificationFailed);
    EXPECT_TRUE(a->rightsApprovalOverlayRequired());
    ASSERT_TRUE(a->rightsApprovalOverlayBounds(3.0, bounds));
    EXPECT_EQ(bounds, (std::array<double, 4>{0.0, 0.0, 1920.0, 1080.0}));
}

TEST_F(AutomaticPromptTest, TheBannerAsksForTheSourceRegionOnlyOnARuntimeLoadingHost) {
    OpenWithClaimScope();
    std::array<double, 4> bounds{-1.0, -1.0, -1.0, -1.0};
    ASSERT_TRUE(a->rightsApprovalOverlayBounds(12.5, bounds));
    EXPECT_EQ(bounds, (std::array<double, 4>{0.0, 0.0, 1920.0, 1080.0})) << "the 1920 x 1080 Source region";
    EXPECT_EQ(a.host.region_times, std::vector<double>{12.5});

    const std::array<double, 4> untouched{-1.0, -1.0, -1.0, -1.0};
    bounds = untouched;
    a.host.region_fails = true;
    EXPECT_FALSE(a->rightsApprovalOverlayBounds(12.5, bounds)) << "a host failure hides the banner";
    EXPECT_EQ(bounds, untouched);
    a.host.region_fails = false;

    a.host.runtime_loading_host = false;
    EXPECT_TRUE(a->rightsApprovalOverlayRequired());
    EXPECT_FALSE(a->rightsApprovalOverlayBounds(12.5, bounds)) << "no banner, although it is required";
    EXPECT_EQ(bounds, untouched);
    // One request succeeded and one failed. The call on the other kind of host added none, so the
    // host type is checked before the region is asked for.
    EXPECT_EQ(a.host.region_times.size(), 2u);
    a.host.runtime_loading_host = true;

    ASSERT_EQ(CreationPulse(), kRightsPulseDone);
    ASSERT_EQ(ShowAutomaticDialog({{RightsDialogInputKind::ToggleCheckbox, {}}, {RightsDialogInputKind::PressYes, {}}}),
              kRightsDecisionDelivered);
    EXPECT_FALSE(a->rightsApprovalOverlayRequired());
    EXPECT_FALSE(a->rightsApprovalOverlayBounds(12.5, bounds));
    // The approval itself is left alone; only the generation moves on. The banner compares the
    // two, so an old approval stops counting without being erased.
    a->AdvanceSourceGeneration();
    EXPECT_TRUE(a->rightsApprovalOverlayRequired()) << "an approval for another source generation does not count";
}

}  // namespace
}  // namespace velmora::rights
