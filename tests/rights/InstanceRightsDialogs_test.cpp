// Certification dialog requests, their presentation and the hand-over of the decision through
// "rights_auto_decision_trigger". The host stand-in files tickets and arms deferred work the way
// the instance registry does; the tests play the presenter and the main-queue dispatcher.

#include "rights/InstanceRights.h"

#include "rights/RightsCertificationDialog.h"

#include "InstanceRightsFlowSupport.h"

#include <gtest/gtest.h>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;
using platform::RightsDialogInputKind;
using platform::ScriptedRightsDialogPresenter;

// The tick comes before the press on Yes, as a user would do it. A decline needs no tick.
const std::vector<platform::RightsDialogInput> kCertify = {{RightsDialogInputKind::ToggleCheckbox, {}},
                                                           {RightsDialogInputKind::PressYes, {}}};
const std::vector<platform::RightsDialogInput> kDecline = {{RightsDialogInputKind::PressNo, {}}};

// Plays the two parties outside the instance: Present stands for the host's dialog action and
// Deliver for the main-queue dispatcher. Between them the decision exists only as an armed record
// and a work item.
class RightsDialogFlowTest : public ::testing::Test {
protected:
    RightsDialogFlowTest() { a.host.logs.reserve(64); }
    // Runs after TearDown and, in AutomaticDecisionTest, after that class's own members are gone,
    // so nothing here may rely on its directory or scope.
    ~RightsDialogFlowTest() override { a.Destroy(); }
    void TearDown() override {
        EXPECT_EQ(a.host.unflagged_writes, 0);
        EXPECT_EQ(a.host.open_edit_blocks, 0) << "every edit block opened was closed";
    }

    // No media path or claim scope is set, so certifications made after this belong to the
    // instance and carry an empty key.
    void Open() {
        a.Construct();
        a->set_rights_flow_id("flow");
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
    }

    // True means that a dialog is on its way, not that a new ticket was filed: it is also the
    // answer while a request is pending or a dialog is open.
    bool Request(RightsDialogTrigger trigger = kRightsDialogTriggerExplicitLauncher) {
        RightsSourceResolutionScope scope(*a);
        return a->QueueRightsCertificationDialogIfNeeded(trigger);
    }

    // What the host's dialog action does with a filed ticket: begin, show, complete.
    int32_t Present(const FakeRightsHost::DialogTicket& ticket, ScriptedRightsDialogPresenter& presenter) {
        // A refused begin ends here with the default reply. Nothing was opened, so there is
        // nothing to show or to complete.
        if (!a->beginRightsCertificationDialog(ticket.source_generation, ticket.request, ticket.trigger)) {
            return kRightsDialogStatusReplyDefault;
        }
        ReleaseAttachmentEdit edit = a->rightsReleaseAttachmentSnapshot(ticket.key);
        const CertificationDialogTexts texts = CertificationStatementDialogTexts();
        const RightsCertificationDecision decision = RunRightsCertificationDialog(
            presenter, texts.title, texts.notice, texts.certification, texts.footer, &edit);
        // Completion must follow each successful begin, whatever the answer, since it is what
        // clears `dialog_open`. It queues the decision as work and does not record it.
        return a->completeRightsCertificationDialog(ticket.source_generation, ticket.key, ticket.trigger, decision,
                                                    edit);
    }

    // What the main-queue dispatcher does with a decision work item.
    int Deliver(const FakeRightsHost::DecisionWork& work) {
        // The values are handed back just as completion queued them; the token and generation tie
        // the delivery to the armed record.
        RightsSourceResolutionScope scope(*a);
        return a->deliverDeferredRightsAutomaticDecision(work.token, work.source_generation, work.scope, work.decision,
                                                         work.trigger, work.attachment);
    }

    // The manager is used without Initialize, so no ledger is opened in these tests.
    RightsHashManager manager{IdleWorker()};
    RightsInstance a{manager};
};

// Follows one certification through its stages: request, ticket, dialog, queued decision, then a
// pulse on the decision trigger whose callback writes the result. The checks after each stage show
// what has happened so far and what has not.
TEST_F(RightsDialogFlowTest, OpenLegalNoticeCertifiesThroughTheDecisionTrigger) {
    Open();
    ASSERT_TRUE(Request());
    ASSERT_EQ(a.host.suite_tickets.size(), 1u);
    const FakeRightsHost::DialogTicket ticket = a.host.suite_tickets[0];
    EXPECT_EQ(ticket.request, 1u);
    EXPECT_EQ(ticket.key, "") << "no source file: an instance-scoped certification";
    EXPECT_EQ(ticket.trigger, kRightsDialogTriggerExplicitLauncher);
    EXPECT_EQ(a->pending_dialog_request.load(), 1u);
    EXPECT_TRUE(a.host.HasLog("rights dialog request trigger=explicit-launcher editor_open=false"));
    EXPECT_TRUE(a.host.HasLog("rights dialog suite request queued"));

    ScriptedRightsDialogPresenter presenter(kCertify);
    EXPECT_EQ(Present(ticket, presenter), kRightsDialogStatusOk);
    EXPECT_FALSE(a->dialog_open.load());
    EXPECT_EQ(a->pending_dialog_request.load(), 0u) << "the request was consumed";
    EXPECT_TRUE(
        a.host.HasLog("rights dialog action received trigger=explicit-launcher editor_open=false flow_id=flow "
                      "source_id=unavailable phase=prepare"));
    EXPECT_TRUE(a.host.HasLog("rights dialog decision deferred decision=1 trigger=0 queued=true source_generation=0"));
    EXPECT_FALSE(a->rightsCertificationApproved()) << "nothing is written from inside the dialog";
    ASSERT_EQ(a.host.decision_work.size(), 1u);
    // The record and the queued work must carry the same token, or the delivery would not find its
    // decision.
    EXPECT_EQ(a->deferred_dialog().token, a.host.decision_work[0].token);

    EXPECT_EQ(Deliver(a.host.decision_work[0]), kRightsDecisionDelivered);
    // Delivery writes the next pulse value, here 1, and the host's callback does the recording
    // during that write, inside a single edit block.
    EXPECT_EQ(a.host.auto_decision_trigger, 1);
    EXPECT_EQ(a.host.edit_blocks,
              (std::vector<std::string>{"begin Record Velmora rights decision", "end Record Velmora rights decision"}));
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified);
    EXPECT_EQ(a.host.decision(), kRightsDecisionCertified);
    // The decision is in the host's parameters, but the persistent state is only staged, so a host
    // sync still has to follow.
    EXPECT_TRUE(a->pending_persistence()) << "staged for the host's next sync";
    EXPECT_FALSE(a->recording_rights_decision());
    const DeferredRightsDialog record = a->deferred_dialog();
    EXPECT_EQ(record.token, 0u) << "the callback emptied the record";
    // 1 marks a decision that the callback recorded; failed deliveries leave 2. The counter has
    // moved to 2 because the value 1 is used up.
    EXPECT_EQ(record.callback_result, 1);
    EXPECT_EQ(record.next_pulse, 2);
    EXPECT_TRUE(a.host.HasLog("rights deferred decision callback reason=1 observed=1 capability_match=true"));
    EXPECT_TRUE(
        a.host.HasLog("rights deferred decision callback consumed ticket_present=true decision=1 "
                      "record_result=committed edit_block_closed=true source_generation=0 trigger=0 "
                      "flow_id=flow source_id=unavailable"));
    EXPECT_TRUE(
        a.host.HasLog("rights deferred decision pulse delivered value=1 source_generation=0 trigger=0 "
                      "callback_result=1"));

    // The same change reported again finds nothing armed.
    a->HandleAutomaticDecisionTriggerChanged(kRightsChangeReasonPluginEdit);
    // The host value still reads 1, but the record is empty, so nothing matches. The two strings
    // in `edit_blocks` are still the begin and end of the first block.
    EXPECT_TRUE(a.host.HasLog("rights deferred decision callback reason=1 observed=1 capability_match=false"));
    EXPECT_EQ(a.host.edit_blocks.size(), 2u);
}

// A decline settles only the automatic prompt. The launcher can still open the dialog, and a later
// certification replaces the decline.
TEST_F(RightsDialogFlowTest, ADeclineIsRecordedAndTheReleaseEditTravelsWithACertification) {
    Open();
    ASSERT_TRUE(Request());
    ScriptedRightsDialogPresenter presenter(kDecline);
    EXPECT_EQ(Present(a.host.suite_tickets.back(), presenter), kRightsDialogStatusOk);
    EXPECT_EQ(Deliver(a.host.decision_work.back()), kRightsDecisionDelivered);
    EXPECT_EQ(a.host.decision(), kRightsDecisionDeclined);
    EXPECT_EQ(a.host.status(), kRightsStatusDeclined);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_TRUE(a->RightsDismissalMatchesCurrentSource());

    // The user changes their mind and certifies with a release attached.
    TempDir dir{"dialog-release"};
    WriteBytes(dir / "release.pdf", "%PDF-1.7 signed");
    ASSERT_TRUE(Request());
    ScriptedRightsDialogPresenter attach({{RightsDialogInputKind::AttachRelease, (dir / "release.pdf").string()},
                                          {RightsDialogInputKind::ToggleCheckbox, {}},
                                          {RightsDialogInputKind::PressYes, {}}});
    EXPECT_EQ(Present(a.host.suite_tickets.back(), attach), kRightsDialogStatusOk);
    // `changed` tells the delivery that the dialog altered the attachment. The edit's text is what
    // ends up in the host parameter.
    EXPECT_TRUE(a.host.decision_work.back().attachment.changed);
    EXPECT_EQ(Deliver(a.host.decision_work.back()), kRightsDecisionDelivered);
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.texts[RightsTextParameter::ReleaseAttachment], a.host.decision_work.back().attachment.text);
    EXPECT_EQ(a.host.auto_decision_trigger, 2) << "a fresh pulse value";
}

TEST_F(RightsDialogFlowTest, RequestsCollapseAndFallBack) {
    Open();
    ASSERT_TRUE(Request());
    // Collapsing keeps the first ticket usable: it carries id 1, and begin accepts only the
    // pending id.
    ASSERT_TRUE(Request()) << "a request is already pending";
    EXPECT_EQ(a.host.suite_tickets.size(), 1u);
    EXPECT_EQ(a->pending_dialog_request.load(), 1u) << "the pending id is not replaced";

    a->dialog_open = true;
    // The log count is taken before the call because an open dialog must end the request before it
    // logs or files anything.
    const std::size_t logs = a.host.logs.size();
    EXPECT_TRUE(Request()) << "a dialog of this instance is open";
    EXPECT_EQ(a.host.logs.size(), logs) << "nothing else happens";
    a->dialog_open = false;

    struct Case {
        const char* name;
        int32_t suite;
        bool fallback;
        bool requested;
        std::size_t explicit_tickets;
        const char* log;
    };
    // The fallback is for a missing suite, not for a refusal: "rejected" files no explicit ticket
    // although a fallback could be scheduled. In the last row the fallback is tried, hence one
    // ticket, but cannot be scheduled, so the request fails.
    const Case cases[] = {
        {"rejected", kRightsDialogRejected, true, false, 0, "rights dialog suite request rejected"},
        {"no suite, fallback", kRightsDialogSuiteUnavailable, true, true, 1,
         "rights dialog native fallback scheduled=true"},
        {"no suite, no fallback", kRightsDialogSuiteUnavailable, false, false, 1,
         "rights dialog native fallback scheduled=false"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, since a pending id from the row before would make the request
        // collapse and return true without reaching the suite.
        a->pending_dialog_request = 0;
        a.host.explicit_tickets.clear();
        a.host.dialog_suite_result = c.suite;
        a.host.explicit_fallback_scheduled = c.fallback;
        EXPECT_EQ(Request(), c.requested) << c.name;
        EXPECT_EQ(a.host.explicit_tickets.size(), c.explicit_tickets) << c.name;
        // The id stays pending exactly when the request succeeded. One left behind by a failure
        // would swallow every later request.
        EXPECT_EQ(a->pending_dialog_request.load() != 0, c.requested) << c.name;
        EXPECT_TRUE(a.host.HasLog(c.log)) << c.name;
    }

    a->pending_dialog_request = 0;
    a.host.runtime_loading_host = false;
    EXPECT_FALSE(Request()) << "the explicit launcher needs a host qualified for runtime loading";
    a.host.runtime_loading_host = true;
    a.host.dialog_suite_result = kRightsDialogQueued;
    // The largest id may still be used once. After it the counter must not wrap, because 0 means
    // that no request is pending and begin refuses it.
    a->next_dialog_request = std::numeric_limits<uint64_t>::max();
    EXPECT_TRUE(Request());
    EXPECT_EQ(a.host.suite_tickets.back().request, std::numeric_limits<uint64_t>::max());
    a->pending_dialog_request = 0;
    EXPECT_FALSE(Request()) << "request ids are exhausted";
    EXPECT_FALSE(Request()) << "and stay exhausted";
}

// Automatic triggers and the launcher share the request path but not its conditions: the former
// need a host qualified for the prompt and a source without a decision.
TEST_F(RightsDialogFlowTest, AutomaticRequestsStopForASettledSource) {
    Open();
    ASSERT_TRUE(Request(kRightsDialogTriggerInstanceCreationPulse));
    EXPECT_EQ(a.host.suite_tickets.back().trigger, kRightsDialogTriggerInstanceCreationPulse);
    a->pending_dialog_request = 0;

    // Only the host's qualification changes here; the request just before succeeded with the same
    // trigger and source.
    a.host.automatic_prompt_host = 0;
    EXPECT_FALSE(Request(kRightsDialogTriggerInstanceCreationPulse));
    a.host.automatic_prompt_host = 1;

    // Declined: the automatic prompt no longer asks, the launcher still opens the dialog.
    ScriptedRightsDialogPresenter presenter(kDecline);
    ASSERT_TRUE(Request());
    // The return values are left unchecked; the assertion on the dismissal below confirms that the
    // decline was recorded.
    Present(a.host.suite_tickets.back(), presenter);
    Deliver(a.host.decision_work.back());
    ASSERT_TRUE(a->RightsDismissalMatchesCurrentSource());
    const std::size_t tickets = a.host.suite_tickets.size();
    EXPECT_FALSE(Request(kRightsDialogTriggerQualifiedCreationPulse));
    EXPECT_FALSE(Request(kRightsDialogTriggerInstanceCreationPulse));
    EXPECT_EQ(a.host.suite_tickets.size(), tickets);
    EXPECT_TRUE(Request());
    EXPECT_EQ(a.host.suite_tickets.size(), tickets + 1);
}

// Begin is the gate and completion the release. Each check here also looks at `dialog_open`,
// because a flag left set would make later requests return true without showing anything.
TEST_F(RightsDialogFlowTest, BeginAndCompleteGuardTheRequestAndTheSource) {
    Open();
    ASSERT_TRUE(Request());
    const FakeRightsHost::DialogTicket ticket = a.host.suite_tickets.back();
    // Id 0 means "none" and can never name a request, and a wrong id must leave the pending one in
    // place for its rightful ticket.
    EXPECT_FALSE(a->beginRightsCertificationDialog(0, 0, ticket.trigger));
    EXPECT_FALSE(a->beginRightsCertificationDialog(0, ticket.request + 1, ticket.trigger)) << "not the pending id";
    EXPECT_FALSE(a->dialog_open.load());
    EXPECT_EQ(a->pending_dialog_request.load(), ticket.request) << "still pending";

    ASSERT_TRUE(a->beginRightsCertificationDialog(0, ticket.request, ticket.trigger));
    EXPECT_TRUE(a->dialog_open.load());
    EXPECT_FALSE(a->beginRightsCertificationDialog(0, ticket.request, ticket.trigger)) << "a dialog is open";
    // No decision means no work and the default reply, but the dialog still counts as closed
    // afterwards.
    EXPECT_EQ(a->completeRightsCertificationDialog(0, "", ticket.trigger, kRightsCertificationNone, {}),
              kRightsDialogStatusReplyDefault);
    EXPECT_FALSE(a->dialog_open.load());
    EXPECT_TRUE(a.host.decision_work.empty()) << "no decision, nothing queued";

    // The source changes while the request waits.
    ASSERT_TRUE(Request());
    // The ticket was filed for generation 0 and the source is now at 1, so begin refuses it.
    // Completion makes the same comparison, and even a certification is dropped.
    a->AdvanceSourceGeneration();
    EXPECT_FALSE(a->beginRightsCertificationDialog(0, a.host.suite_tickets.back().request, ticket.trigger));
    EXPECT_FALSE(a->dialog_open.load());
    EXPECT_EQ(a->completeRightsCertificationDialog(0, "", ticket.trigger, kRightsCertificationCertify, {}),
              kRightsDialogStatusReplyDefault);

    // Automatic dialogs also need a presentable application.
    ASSERT_TRUE(Request(kRightsDialogTriggerInstanceCreationPulse));
    a.host.can_present = false;
    // Generation 1 is the current one after the advance above, so staleness is not what refuses
    // this dialog.
    EXPECT_FALSE(a->beginRightsCertificationDialog(1, a.host.suite_tickets.back().request,
                                                   kRightsDialogTriggerInstanceCreationPulse));
    EXPECT_FALSE(a->dialog_open.load());

    // The launcher's request goes through although the application is still not presentable; that
    // condition is for the automatic triggers.
    ASSERT_TRUE(Request());
    // Abandoning names an id so that a late call for an old request cannot clear a newer one.
    a->abandonRightsCertificationDialogRequest(a->pending_dialog_request.load() + 1);
    EXPECT_NE(a->pending_dialog_request.load(), 0u);
    a->abandonRightsCertificationDialogRequest(a->pending_dialog_request.load());
    EXPECT_EQ(a->pending_dialog_request.load(), 0u);
    EXPECT_TRUE(a.host.HasLog("rights dialog request abandoned reason=not-presentable"));
}

// The instance has one deferred record, shared by armed dialogs and armed decisions. Arming fills
// it only when it is empty and the input is valid; otherwise it returns false.
TEST_F(RightsDialogFlowTest, ArmingTheRecordChecksTokenDecisionScopeAndHost) {
    Open();
    struct Case {
        const char* name;
        uint64_t token;
        uint64_t generation;
        std::string scope;
        RightsCertificationDecision decision;
        RightsDialogTrigger trigger;
        bool armed;
    };
    // Token 0 marks an empty record, so it cannot be armed. Of the three triggers only the
    // qualified creation pulse demands a scope; the instance pulse and the launcher may certify
    // without one.
    const Case cases[] = {
        {"zero token", 0, 0, "", kRightsCertificationCertify, kRightsDialogTriggerExplicitLauncher, false},
        {"no decision", 5, 0, "", kRightsCertificationNone, kRightsDialogTriggerExplicitLauncher, false},
        {"stale generation", 5, 1, "", kRightsCertificationCertify, kRightsDialogTriggerExplicitLauncher, false},
        {"qualified pulse without scope", 5, 0, "", kRightsCertificationCertify,
         kRightsDialogTriggerQualifiedCreationPulse, false},
        {"instance pulse without scope", 5, 0, "", kRightsCertificationCertify,
         kRightsDialogTriggerInstanceCreationPulse, true},
        {"qualified pulse with scope", 6, 0, "scope", kRightsCertificationDecline,
         kRightsDialogTriggerQualifiedCreationPulse, true},
        {"explicit", 7, 0, "", kRightsCertificationDecline, kRightsDialogTriggerExplicitLauncher, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a->armDeferredRightsDialogDecision(c.token, c.generation, c.scope, c.decision, c.trigger), c.armed)
            << c.name;
        if (!c.armed) continue;
        // The input is the valid one from above with another token, so only the occupied record
        // can be the reason for the refusal.
        EXPECT_FALSE(a->armDeferredRightsDialogDecision(c.token + 100, c.generation, c.scope, c.decision, c.trigger))
            << "occupied: " << c.name;
        // The other kind of arming is refused too, which shows that both use the same record.
        EXPECT_FALSE(a->armDeferredRightsAutomaticDialog(c.token + 100, c.generation, "scope")) << c.name;
        const DeferredRightsDialog record = a->deferred_dialog();
        EXPECT_EQ(record.token, c.token);
        EXPECT_EQ(record.decision, c.decision);
        EXPECT_EQ(record.trigger, c.trigger);
        a->cancelDeferredRightsAutomaticDialog(c.token + 1);
        EXPECT_EQ(a->deferred_dialog().token, c.token) << "another token's cancel does nothing";
        // This also empties the record for the next row, which could not be armed otherwise.
        a->cancelDeferredRightsAutomaticDialog(c.token);
        EXPECT_EQ(a->deferred_dialog().token, 0u);
    }
    // The launcher depends on runtime loading, while the prompt's triggers depend on
    // `automatic_prompt_host`.
    a.host.runtime_loading_host = false;
    EXPECT_FALSE(a->armDeferredRightsDialogDecision(8, 0, "", kRightsCertificationCertify,
                                                    kRightsDialogTriggerExplicitLauncher));
    a.host.automatic_prompt_host = 0;
    EXPECT_FALSE(a->armDeferredRightsDialogDecision(8, 0, "", kRightsCertificationCertify,
                                                    kRightsDialogTriggerInstanceCreationPulse));
}

// The dispatcher gets three answers: ShowNow, NotNow, which keeps the record for another try, and
// Drop for work that no longer applies.
TEST_F(RightsDialogFlowTest, AutomaticDialogPreparationDefersAndDrops) {
    Open();
    // Filled beforehand to show that preparation empties the output when it does not hand out a
    // scope.
    std::string scope = "stale";
    EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(1, 0, scope), kRightsAutomaticDialogDrop) << "nothing armed";
    EXPECT_TRUE(scope.empty());
    EXPECT_FALSE(a->armDeferredRightsAutomaticDialog(1, 0, "")) << "an automatic dialog needs a scope";
    ASSERT_TRUE(a->armDeferredRightsAutomaticDialog(1, 0, "scope"));

    a.host.can_present = false;
    EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(1, 0, scope), kRightsAutomaticDialogNotNow);
    a.host.can_present = true;
    // A drop for a foreign token leaves the armed record alone, as the successful preparation that
    // follows shows.
    EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(2, 0, scope), kRightsAutomaticDialogDrop) << "another token";
    ASSERT_EQ(a->prepareDeferredRightsAutomaticDialog(1, 0, scope), kRightsAutomaticDialogShowNow);
    EXPECT_EQ(scope, "scope");
    EXPECT_TRUE(a->deferred_dialog().presenting);
    // `presenting` guards against a second dialog for the same record. It stays set until the
    // decision is delivered or the dialog is deferred.
    EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(1, 0, scope), kRightsAutomaticDialogNotNow)
        << "already on screen";
    EXPECT_TRUE(scope.empty());
    EXPECT_EQ(a->PulseRightsAutomaticTriggerIfNeeded(), kRightsPulseRetry) << "a dialog is being shown";

    // While it is on screen an invalidation keeps the record for the delivery to find.
    a->InvalidateRightsCertification(true, false);
    EXPECT_EQ(a->deferred_dialog().token, 1u);
    // Deferring takes the dialog off screen but keeps it armed. The next invalidation then finds
    // nobody waiting for the record and clears it, unlike the one before.
    a->deferDeferredRightsAutomaticDialog(1);
    EXPECT_FALSE(a->deferred_dialog().presenting);
    a->InvalidateRightsCertification(true, false);
    EXPECT_EQ(a->deferred_dialog().token, 0u);

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> drops = {
        {"not eligible", [&] { a->set_automatic_prompt_eligible(false); }},
        {"unqualified host", [&] { a.host.automatic_prompt_host = 0; }},
        {"source changed", [&] { a->AdvanceSourceGeneration(); }},
    };
    // Each case takes a fresh token, 11, 12 and 13, through the increment in the loop.
    uint64_t token = 10;
    for (const Case& c : drops) {
        a->set_automatic_prompt_eligible(true);
        a.host.automatic_prompt_host = 1;
        // Read before `arrange`, so that in the last case the work item still names the generation
        // that has just passed.
        const uint64_t generation = a.generation.load();
        ASSERT_TRUE(a->armDeferredRightsAutomaticDialog(++token, generation, "scope")) << c.name;
        c.arrange();
        EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(token, generation, scope), kRightsAutomaticDialogDrop)
            << c.name;
        a->cancelDeferredRightsAutomaticDialog(token);
    }
}

// Starts where the dispatcher has already shown the dialog, so the tests can concentrate on
// delivering the answer. Each decision here belongs to a claim scope.
class AutomaticDecisionTest : public RightsDialogFlowTest {
protected:
    void SetUp() override {
        Open();
        a.host.claim_scope_path = (dir / "clip.mov").string();
        WriteBytes(a.host.claim_scope_path, "footage");
        RightsSourceResolutionScope resolution(*a);
        // Kept as the scope of the source the dialog was shown for. Deliveries go on using it even
        // if the file changes later.
        scope = a->CurrentRightsFallbackClaimScope();
        ASSERT_FALSE(scope.empty());
    }
    // An automatic dialog armed and shown for `scope`.
    uint64_t Shown() {
        // Taken from the host's own counter, so it cannot coincide with a token the host hands out
        // afterwards.
        const uint64_t token = ++a.host.last_work_token;
        EXPECT_TRUE(a->armDeferredRightsAutomaticDialog(token, a.generation.load(), scope));
        std::string prepared;
        EXPECT_EQ(a->prepareDeferredRightsAutomaticDialog(token, a.generation.load(), prepared),
                  kRightsAutomaticDialogShowNow);
        return token;
    }
    // The default 0 suits a fresh instance. A test that has moved the source on must pass the
    // generation it armed with. The empty edit means that no attachment was changed.
    int DeliverAutomatic(uint64_t token, RightsCertificationDecision decision, uint64_t generation = 0) {
        RightsSourceResolutionScope resolution(*a);
        return a->deliverDeferredRightsAutomaticDecision(token, generation, scope, decision,
                                                         kRightsDialogTriggerQualifiedCreationPulse, {});
    }

    TempDir dir{"automatic-decision"};
    std::string scope;
};

TEST_F(AutomaticDecisionTest, ACertificationFromTheAutomaticPromptIsRecordedForItsScope) {
    const uint64_t token = Shown();
    EXPECT_EQ(DeliverAutomatic(token, kRightsCertificationCertify), kRightsDecisionDelivered);
    EXPECT_TRUE(a->rightsCertificationApproved());
    // The scope is stored as the source locator, which ties the approval to this file and not just
    // to the instance.
    EXPECT_EQ(a.host.texts[RightsTextParameter::SourceLocator], scope);
    EXPECT_TRUE(
        a.host.HasLog("rights deferred decision callback consumed ticket_present=true decision=1 "
                      "record_result=committed edit_block_closed=true source_generation=0 trigger=1 flow_id=flow "
                      "source_id=" +
                      RightsDiagnosticSourceId(scope)));
    EXPECT_FALSE(a->deferred_dialog().presenting);
}

// Whatever the cause, a failed delivery must write no decision, take the record out of
// `presenting` and leave callback result 2. Only an empty answer keeps the record, so that the
// dialog can be offered again.
TEST_F(AutomaticDecisionTest, DeliveriesThatCannotBeRecordedCancelTheRecord) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RightsCertificationDecision decision;
        int result;
        bool record_kept;
    };
    const std::vector<Case> cases = {
        {"no decision: the presenter retries", [] {}, kRightsCertificationNone, kRightsDecisionNothingToDeliver, true},
        {"unqualified host", [&] { a.host.automatic_prompt_host = 0; }, kRightsCertificationCertify,
         kRightsDecisionNotDelivered, false},
        {"source generation moved on", [&] { a->AdvanceSourceGeneration(); }, kRightsCertificationCertify,
         kRightsDecisionSourceChanged, false},
        {"approved meanwhile",
         [&] {
             // Publishes an approval for the current generation behind the dialog's back. The late
             // answer is then refused instead of being recorded a second time.
             PublishRightsAdmission(a->admission_mutex(), {&a.slot, &a.generation}, true, a.generation.load(), "r", "",
                                    scope);
         },
         kRightsCertificationCertify, kRightsDecisionNotDelivered, false},
        {"no synchronous callback", [&] { a.host.synchronous_trigger_callbacks = false; }, kRightsCertificationCertify,
         kRightsDecisionNotDelivered, false},
        {"edit block refused", [&] { a.host.edit_block_begin_fails = true; }, kRightsCertificationCertify,
         kRightsDecisionNotDelivered, false},
    };
    for (const Case& c : cases) {
        const uint64_t token = Shown();
        // Taken before `arrange` moves the source on, so the delivery carries the old generation
        // and gets SourceChanged, a different result from the other refusals.
        const uint64_t generation = a.generation.load();
        c.arrange();
        EXPECT_EQ(DeliverAutomatic(token, c.decision, generation), c.result) << c.name;
        const DeferredRightsDialog record = a->deferred_dialog();
        EXPECT_EQ(record.token != 0, c.record_kept) << c.name;
        EXPECT_FALSE(record.presenting) << c.name;
        EXPECT_EQ(record.callback_result, 2) << c.name;
        EXPECT_EQ(a.host.decision(), kRightsDecisionNone) << "nothing recorded: " << c.name;
        // Back to a clean state for the next case.
        a->cancelDeferredRightsAutomaticDialog(token);
        a.host.automatic_prompt_host = 1;
        a.host.synchronous_trigger_callbacks = true;
        a.host.edit_block_begin_fails = false;
        // Takes back the approval one of the cases published, and the eligibility is set again
        // below, so the next Shown can arm and present its dialog.
        a->InvalidateRightsCertification(true, false);
        a->set_automatic_prompt_eligible(true);
    }
    EXPECT_TRUE(a.host.HasLog("rights deferred decision rejected reason=edit-block-begin"));
}

// The hardest failure, because the callback has already recorded the decision when the host
// refuses to close the block. All of it has to be undone: the approval, the staged revision 1 and
// the decision value. The source may then be prompted for again.
TEST_F(AutomaticDecisionTest, AClosingFailureRejectsTheRecordedDecision) {
    const uint64_t token = Shown();
    a.host.edit_block_end_fails = true;
    EXPECT_EQ(DeliverAutomatic(token, kRightsCertificationCertify), kRightsDecisionNotDelivered);
    EXPECT_TRUE(a.host.HasLog("rights deferred decision rejected reason=edit-block-end"));
    EXPECT_TRUE(
        a.host.HasLog("rights persistence discarded revision=1 reason=automatic-decision-transaction-rejected"));
    EXPECT_FALSE(a->rightsCertificationApproved()) << "the certification was invalidated";
    EXPECT_FALSE(a->pending_persistence());
    EXPECT_EQ(a.host.decision(), kRightsDecisionNone);
    EXPECT_TRUE(a->automatic_prompt_eligible());
}

TEST_F(AutomaticDecisionTest, ADecisionForASourceThatChangedUnderTheDialogIsNotRecorded) {
    const uint64_t token = Shown();
    // The path stays the same and only the content changes, so a comparison of paths would not
    // notice it.
    WriteBytes(a.host.claim_scope_path, "another clip, written over the first");
    // This is the current generation, so the delivery passes that check. The change comes to light
    // when the source is looked at again, and the result is NotDelivered, not SourceChanged.
    const uint64_t generation = a.generation.load();
    a.host.logs.clear();
    EXPECT_EQ(DeliverAutomatic(token, kRightsCertificationCertify, generation), kRightsDecisionNotDelivered);
    EXPECT_EQ(a.generation.load(), generation + 1) << "the source generation advanced";
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.decision(), kRightsDecisionNone);
    // The mismatch is found before anything is written, so unlike a failed close there is nothing
    // to roll back.
    EXPECT_EQ(a.host.edit_blocks.size(), 0u) << "no edit block was opened";
    {
        RightsSourceResolutionScope resolution(*a);
        // The instance has bound itself to the scope of the new content, so the next prompt asks
        // about the file as it is now.
        EXPECT_EQ(a->bound_claim_scope(), a->CurrentRightsFallbackClaimScope());
    }
    EXPECT_TRUE(a->automatic_prompt_eligible());
    // No pulse was left in the queue: the new prompt was scheduled within the delivery itself,
    // which is why one item of dialog work is already there.
    EXPECT_EQ(a.host.creation_pulses_queued, 0) << "the prompt re-armed itself at once";
    EXPECT_EQ(a.host.automatic_dialog_work.size(), 1u) << "for the new source";
}

// The function returns the value to write and moves the counter on in place. Values run from 1 to
// 2147483646 and then start again at 1.
TEST(RightsDecisionPulse, ValuesSkipZeroAndNegatives) {
    int32_t next = 1;
    EXPECT_EQ(TakeRightsDecisionPulse(next), 1);
    EXPECT_EQ(next, 2);
    next = kRightsMaximumPulseValue;
    EXPECT_EQ(TakeRightsDecisionPulse(next), 2147483646);
    EXPECT_EQ(TakeRightsDecisionPulse(next), 1);
    // Out-of-range counters are treated as 1, so each gives 1 and leaves 2. The last is the
    // largest int32 value, and adding one to it would overflow.
    for (int32_t bad : {0, -5, 2147483647}) {
        next = bad;
        EXPECT_EQ(TakeRightsDecisionPulse(next), 1) << bad;
        EXPECT_EQ(next, 2);
    }
}

}  // namespace
}  // namespace velmora::rights
