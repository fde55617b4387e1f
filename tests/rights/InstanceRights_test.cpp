#include "rights/InstanceRights.h"

#include "rights/RightsIdentityClaims.h"

#include "InstanceRightsTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;

bool IsInstanceBinding(const std::string& binding) {
    return binding.size() == 9 + 64 && binding.compare(0, 9, "instance:") == 0 &&
           binding.find_first_not_of("0123456789abcdef", 9) == std::string::npos;
}

class InstanceRightsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (RightsInstance* instance : {&a, &b}) {
            EXPECT_EQ(instance->host.unflagged_writes, 0) << "a rights parameter was written without the writing flag";
        }
    }

    // Construction, then the user's first foreground action (which creates the identity).
    static void Open(RightsInstance& instance) {
        instance.Construct();
        RightsSourceResolutionScope scope(*instance);
        instance->PrepareRightsCertificationForForegroundAction();
    }

    static bool Commit(RightsInstance& instance, std::string_view claim_scope = {}, bool* staged = nullptr) {
        RightsSourceResolutionScope scope(*instance);
        return instance->CommitRightsCertification(true, instance.generation.load(), claim_scope, staged);
    }

    static bool Decline(RightsInstance& instance, std::string_view claim_scope = {}) {
        RightsSourceResolutionScope scope(*instance);
        return instance->RecordRightsDecline(instance.generation.load(), claim_scope);
    }

    fs::path SourceFile(const std::string& name, const std::string& content = "footage") const {
        const fs::path file = dir / name;
        WriteBytes(file, content);
        return file;
    }

    TempDir dir{"instance-rights"};
    RightsHashManager manager;
    RightsInstance a{manager};
    RightsInstance b{manager};
};

TEST_F(InstanceRightsTest, NewInstancePassesThroughUntilCertified) {
    a.Construct();
    EXPECT_FALSE(a->rightsCertificationApproved());
    const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
    ASSERT_TRUE(admission) << "construction publishes the first admission";
    EXPECT_FALSE(admission->approved);
    EXPECT_TRUE(a->automatic_prompt_eligible());
    EXPECT_EQ(a.host.status(), kRightsStatusRequired);
    EXPECT_TRUE(a.host.HasLog("rights restore identity_present=false source_scope_available=false claim=2"));
    EXPECT_TRUE(a->claimed_instance_identity().empty());
    ASSERT_TRUE(a->release_attachment_snapshot());
    EXPECT_TRUE(a->release_attachment_snapshot()->empty());
}

TEST_F(InstanceRightsTest, InstanceScopedCertificationIsCommittedStagedAndConfirmed) {
    Open(a);
    const std::string identity = a.host.texts[RightsTextParameter::InstanceIdentity];
    EXPECT_EQ(identity.compare(0, 20, "velmora-instance:v1:"), 0);
    EXPECT_EQ(a->claimed_instance_identity(), identity);
    const int32_t epoch_before = a.host.epoch();

    bool staged = false;
    ASSERT_TRUE(Commit(a, {}, &staged));
    EXPECT_TRUE(staged);
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified);
    EXPECT_EQ(a.host.decision(), kRightsDecisionCertified);
    EXPECT_TRUE(a.host.texts[RightsTextParameter::SourceIdentity].empty());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::SourceLocator].empty());
    CertificationReceipt receipt;
    ASSERT_EQ(ParseCertificationReceipt(a.host.texts[RightsTextParameter::Receipt], receipt), ReceiptStatus::Ok);
    EXPECT_EQ(receipt.source_scope, SourceIdentityScope::Instance);
    EXPECT_TRUE(receipt.checkbox);
    EXPECT_FALSE(a.host.checkbox);
    EXPECT_FALSE(a.host.yes_enabled);
    EXPECT_EQ(a.host.epoch(), epoch_before + 1) << "one step, after staging";
    EXPECT_EQ(a.host.prewarms, 1);
    EXPECT_EQ(a.host.sync_requests, 1);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_TRUE(a.host.HasLog("rights persistence staged revision=1 decision=1 source_generation=0"));
    EXPECT_TRUE(a.host.HasLog("rights approval record result=committed persistence_staged=true source_generation=0"));

    const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->receipt, a.host.texts[RightsTextParameter::Receipt]);
    EXPECT_TRUE(admission->source_identity.empty());
    EXPECT_TRUE(admission->source_locator.empty());

    EXPECT_NO_THROW(a->SyncPrivateData());
    EXPECT_TRUE(a.host.HasLog("rights persistence sync confirmed revision=1 decision=1 source_generation=0"));
    EXPECT_FALSE(a->pending_persistence());
    EXPECT_TRUE(a->rightsCertificationApproved());
    // Nothing pending: the next synchronisation succeeds silently.
    const std::size_t lines = a.host.logs.size();
    EXPECT_TRUE(a->FlushPendingRightsPersistence());
    EXPECT_EQ(a.host.logs.size(), lines);

    // Reopening the project restores the certification.
    const auto saved = a.host.texts;
    const auto saved_ints = a.host.ints;
    a.Destroy();
    b.host.texts = saved;
    b.host.ints = saved_ints;
    b.Construct();
    EXPECT_TRUE(b->rightsCertificationApproved());
    EXPECT_FALSE(b->automatic_prompt_eligible());
}

TEST_F(InstanceRightsTest, RefusedCommitsChangeNothing) {
    Open(a);
    const StoredRightsState before = a.host.Stored();
    const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
    const std::size_t writes = a.host.text_writes[RightsTextParameter::Status];
    EXPECT_FALSE(a->CommitRightsCertification(false, 0, {}, nullptr));
    bool staged = true;
    EXPECT_FALSE(a->CommitRightsCertification(true, 7, {}, &staged));
    EXPECT_FALSE(staged);
    EXPECT_EQ(a.host.Stored(), before);
    EXPECT_EQ(LoadRightsAdmission(a.slot), admission) << "not even republished";
    EXPECT_EQ(a.host.text_writes[RightsTextParameter::Status], static_cast<int>(writes));
}

TEST_F(InstanceRightsTest, FailedCommitsReportTheirReason) {
    const fs::path clip = SourceFile("clip.mov");
    struct Case {
        const char* name;
        std::function<void(RightsInstance&)> arrange;
        std::string claim_scope;
        bool open;
        std::string status;
    };
    const std::string prefix(kRightsStatusNotRecordedPrefix);
    const std::vector<Case> cases = {
        {"dialog made for a source file the instance no longer sees", [](RightsInstance&) {}, LocatorFor(3), true,
         prefix + "The source changed while certification was open."},
        {"clock before 1970", [](RightsInstance& i) { i.host.now = std::chrono::system_clock::time_point{}; }, "", true,
         prefix + "The certification timestamp is unavailable."},
        {"no identity claimed yet", [](RightsInstance&) {}, "", false,
         prefix + "The instance certification identity is unavailable."},
        {"identity replaced behind the instance's back",
         [](RightsInstance& i) { i.host.texts[RightsTextParameter::InstanceIdentity] = "velmora-instance:v1:other"; },
         "", true, prefix + "The instance certification identity is unavailable."},
        {"host failure", [](RightsInstance& i) { i.host.failing_reads.insert(RightsTextParameter::InstanceIdentity); },
         "", true, prefix + "host refused the read"},
        {"host failure without a message",
         [](RightsInstance& i) {
             i.host.failing_reads.insert(RightsTextParameter::InstanceIdentity);
             i.host.failures_are_not_standard = true;
         },
         "", true, std::string(kRightsStatusNotRecorded)},
    };
    for (const Case& test : cases) {
        RightsInstance instance(manager);
        if (test.open) {
            Open(instance);
        } else {
            instance.Construct();
        }
        test.arrange(instance);
        EXPECT_FALSE(Commit(instance, test.claim_scope)) << test.name;
        EXPECT_EQ(instance.host.status(), test.status) << test.name;
        EXPECT_FALSE(instance->rightsCertificationApproved()) << test.name;
        EXPECT_NE(instance.host.decision(), kRightsDecisionCertified) << test.name;
        EXPECT_FALSE(instance->pending_persistence()) << test.name;
        EXPECT_EQ(instance.host.unflagged_writes, 0) << test.name;
    }
}

TEST_F(InstanceRightsTest, UndoBeforeSynchronisationSupersedesTheStagedRecord) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    // The host undoes the commit's edit block before it saves.
    a.host.texts[RightsTextParameter::Receipt].clear();
    a.host.ints[RightsIntParameter::Decision] = 0;
    EXPECT_NO_THROW(a->SyncPrivateData());
    EXPECT_TRUE(a.host.HasLog(
        "rights persistence sync superseded reason=parameter-state-changed revision=1 decision=0 source_generation=0"));
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_FALSE(a->pending_persistence());
    EXPECT_EQ(a.host.decision(), 0) << "the parameters are never rewritten here";
}

TEST_F(InstanceRightsTest, OtherEditsBeforeSynchronisationKeepTheSameApprovedReceipt) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    a.host.texts[RightsTextParameter::SourceLocator] = "edited elsewhere";
    EXPECT_TRUE(a->FlushPendingRightsPersistence());
    EXPECT_EQ(a.host.CountLogs("rights persistence sync superseded"), 1u);
    EXPECT_TRUE(a->rightsCertificationApproved());

    // With the same receipt but no longer the certified decision, the admission is withdrawn.
    a.host.texts[RightsTextParameter::SourceLocator].clear();
    ASSERT_TRUE(a->StageRightsPersistence(0, {}, kRightsDecisionCertified));
    a.host.ints[RightsIntParameter::Decision] = kRightsDecisionNone;
    EXPECT_TRUE(a->FlushPendingRightsPersistence());
    EXPECT_EQ(a.host.CountLogs("rights persistence sync superseded"), 2u);
    EXPECT_FALSE(a->rightsCertificationApproved());
}

TEST_F(InstanceRightsTest, SourceChangeBeforeSynchronisationFailsTheAction) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    a->AdvanceSourceGeneration();
    try {
        a->SyncPrivateData();
        ADD_FAILURE() << "the action must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Velmora rights state could not be synchronized.");
    }
    EXPECT_TRUE(
        a.host.HasLog("rights persistence sync rejected reason=source-mismatch revision=1 source_generation=0"));
    EXPECT_FALSE(a->rightsCertificationApproved());
    const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->source_generation, 1u);
    EXPECT_FALSE(a->pending_persistence());
}

TEST_F(InstanceRightsTest, StagingChecksDecisionGenerationAndReadback) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const uint64_t revision = a->pending_persistence()->revision;
    EXPECT_FALSE(a->StageRightsPersistence(0, {}, 0));
    EXPECT_FALSE(a->StageRightsPersistence(0, {}, 3));
    EXPECT_EQ(a.host.CountLogs("rights persistence stage rejected reason=decision"), 2u);
    EXPECT_EQ(a->pending_persistence()->revision, revision) << "a rejected staging leaves the record alone";

    EXPECT_FALSE(a->StageRightsPersistence(0, {}, 2)) << "a decline staged while approved";
    EXPECT_TRUE(a.host.HasLog(
        "rights persistence stage rejected reason=readback decision=1 expected_decision=2 instance_match=true "
        "locator_match=true"));

    EXPECT_TRUE(a->StageRightsPersistence(0, {}, 1));
    EXPECT_EQ(a->pending_persistence()->revision, revision + 1) << "the newer staging replaces the older";
    EXPECT_TRUE(a->FlushPendingRightsPersistence());
    EXPECT_TRUE(a.host.HasLog("rights persistence sync confirmed revision=" + std::to_string(revision + 1) +
                              " decision=1 source_generation=0"));

    a->AdvanceSourceGeneration();
    EXPECT_FALSE(a->StageRightsPersistence(0, {}, 1));
    EXPECT_TRUE(a.host.HasLog("rights persistence stage rejected reason=generation"));
    a.host.failing_reads.insert(RightsTextParameter::DismissalBinding);
    EXPECT_FALSE(a->StageRightsPersistence(1, {}, 1));
    EXPECT_TRUE(a.host.HasLog("rights persistence stage rejected reason=exception"));
}

TEST_F(InstanceRightsTest, DeclineIsRecordedForTheInstanceAndStaged) {
    Open(a);
    a->pending_dialog_request = 5;
    const int32_t epoch = a.host.epoch();
    ASSERT_TRUE(Decline(a));
    EXPECT_EQ(a->pending_dialog_request.load(), 0u);
    EXPECT_EQ(a.host.decision(), kRightsDecisionDeclined);
    EXPECT_TRUE(IsInstanceBinding(a.host.texts[RightsTextParameter::DismissalBinding]));
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
    EXPECT_EQ(a.host.status(), kRightsStatusDeclined);
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_TRUE(a->RightsDismissalMatchesCurrentSource());
    EXPECT_TRUE(a.host.HasLog(
        "rights decline record result=committed readback_decision=2 dismissal_match=true persistence_staged=true "
        "source_generation=0"));
    ASSERT_TRUE(a->pending_persistence());
    EXPECT_EQ(a->pending_persistence()->decision, kRightsDecisionDeclined);
    EXPECT_TRUE(a->FlushPendingRightsPersistence());
    EXPECT_EQ(a.host.CountLogs("rights persistence sync confirmed"), 1u);

    // A foreground action leaves a matching decline alone.
    {
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
    }
    EXPECT_EQ(a.host.decision(), kRightsDecisionDeclined);
}

TEST_F(InstanceRightsTest, DecliningACertifiedInstanceAdvancesTheEpochOnce) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const int32_t epoch = a.host.epoch();
    ASSERT_TRUE(Decline(a));
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
}

TEST_F(InstanceRightsTest, RefusedDeclines) {
    Open(a);
    a->pending_dialog_request = 9;
    EXPECT_FALSE(a->RecordRightsDecline(3, {}));
    EXPECT_EQ(a->pending_dialog_request.load(), 0u) << "cleared even for a stale generation";
    EXPECT_TRUE(a.host.HasLog("rights decline rejected reason=generation"));

    EXPECT_FALSE(Decline(a, LocatorFor(1)));
    EXPECT_TRUE(
        a.host.HasLog("rights decline rejected reason=source-binding locator_match=false binding_available=true"));

    RightsInstance fresh(manager);
    fresh.Construct();  // no identity yet: nothing to bind a decline to
    EXPECT_FALSE(Decline(fresh));
    EXPECT_TRUE(
        fresh.host.HasLog("rights decline rejected reason=source-binding locator_match=true binding_available=false"));
    EXPECT_EQ(fresh.host.decision(), 0);

    a.host.failing_int_writes.insert(RightsIntParameter::Decision);
    EXPECT_FALSE(Decline(a));
    EXPECT_TRUE(a.host.HasLog("rights decline rejected reason=exception"));
    EXPECT_FALSE(a->writing_rights_parameters());
}

TEST_F(InstanceRightsTest, DeclineForASourceFileIsBoundToItsLocator) {
    const fs::path clip = SourceFile("clip.mov");
    std::string locator;
    ASSERT_EQ(ResolveRegularFileLocator(clip, locator), SourceLedgerStatus::Ok);
    a.host.claim_scope_path = clip.string();
    Open(a);
    EXPECT_EQ(a->bound_claim_scope(), locator);
    EXPECT_FALSE(Decline(a, {})) << "a decline must name the source it was made for";
    ASSERT_TRUE(Decline(a, locator));
    EXPECT_EQ(a.host.texts[RightsTextParameter::DismissalBinding], "locator:" + locator);
    EXPECT_TRUE(a->FlushPendingRightsPersistence());

    // The same effect now looks at another file: the stale decline is cleared at the next
    // evaluation with UI update.
    a.host.claim_scope_path = SourceFile("other.mov", "other footage").string();
    EXPECT_FALSE(a->RightsDismissalMatchesCurrentSource());
    a->SynchronizeRightsCertificationState(true);
    EXPECT_EQ(a.host.decision(), 0);
    EXPECT_TRUE(a.host.texts[RightsTextParameter::DismissalBinding].empty());
    EXPECT_EQ(a.host.status(), kRightsStatusRequired);
}

TEST_F(InstanceRightsTest, CertificationForASourceFileNeedsThatFile) {
    const fs::path clip = SourceFile("clip.mov");
    std::string locator;
    ASSERT_EQ(ResolveRegularFileLocator(clip, locator), SourceLedgerStatus::Ok);
    a.host.claim_scope_path = clip.string();
    Open(a);
    ASSERT_TRUE(Commit(a, locator));
    EXPECT_EQ(a.host.texts[RightsTextParameter::SourceLocator], locator);
    EXPECT_EQ(LoadRightsAdmission(a.slot)->source_locator, locator);
    EXPECT_TRUE(a->FlushPendingRightsPersistence());

    // Another file behind the same effect: the certification no longer applies.
    a.host.claim_scope_path = SourceFile("other.mov", "different").string();
    a->SynchronizeRightsCertificationState(false);
    EXPECT_FALSE(a->rightsCertificationApproved());
    a.host.claim_scope_path = clip.string();
    a->SynchronizeRightsCertificationState(false);
    EXPECT_TRUE(a->rightsCertificationApproved());
}

TEST_F(InstanceRightsTest, PastedCopyOfACertifiedInstanceLosesTheCertification) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    ASSERT_TRUE(a->FlushPendingRightsPersistence());
    b.host.texts = a.host.texts;
    b.host.ints = a.host.ints;
    b.Construct();
    EXPECT_TRUE(b.host.HasLog("rights restore identity_present=true source_scope_available=false claim=2"));
    EXPECT_FALSE(b->rightsCertificationApproved());
    EXPECT_TRUE(b->automatic_prompt_eligible());

    {
        RightsSourceResolutionScope scope(*b);
        b->PrepareRightsCertificationForForegroundAction();
    }
    const StoredRightsState copied = b.host.Stored();
    EXPECT_NE(copied.instance_identity, a.host.texts[RightsTextParameter::InstanceIdentity]);
    EXPECT_EQ(b->claimed_instance_identity(), copied.instance_identity);
    EXPECT_TRUE(copied.receipt.empty());
    EXPECT_TRUE(copied.source_identity.empty());
    EXPECT_TRUE(copied.source_locator.empty());
    EXPECT_TRUE(copied.dismissal_binding.empty());
    EXPECT_EQ(copied.decision, 0);
    EXPECT_FALSE(b->rightsCertificationApproved());
    EXPECT_EQ(b.host.status(), kRightsStatusRequired);

    a->SynchronizeRightsCertificationState(true);
    EXPECT_TRUE(a->rightsCertificationApproved()) << "the original keeps everything";

    // Once the original is gone its identity is free again.
    const std::string original = a.host.texts[RightsTextParameter::InstanceIdentity];
    a.Destroy();
    internal::RightsFallbackIdentityClaimView view;
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim(original, view));
}

TEST_F(InstanceRightsTest, CopiesThatSeeTheSameSourceFileShareTheCertification) {
    const fs::path clip = SourceFile("clip.mov");
    std::string locator;
    ASSERT_EQ(ResolveRegularFileLocator(clip, locator), SourceLedgerStatus::Ok);
    a.host.claim_scope_path = clip.string();
    Open(a);
    ASSERT_TRUE(Commit(a, locator));
    b.host.texts = a.host.texts;
    b.host.ints = a.host.ints;
    b.host.claim_scope_path = clip.string();
    b.Construct();
    EXPECT_TRUE(b.host.HasLog("rights restore identity_present=true source_scope_available=true claim=1"));
    EXPECT_TRUE(b->rightsCertificationApproved());
}

TEST_F(InstanceRightsTest, ProjectCarryingAnotherIdentityClearsTheCertification) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const std::string held = a->claimed_instance_identity();
    const int32_t epoch = a.host.epoch();
    // An undo put an older identity (with this instance's receipt) back into the project.
    const std::string older = "velmora-instance:v1:" + std::string(64, '7');
    a.host.texts[RightsTextParameter::InstanceIdentity] = older;
    a->EnsureUniqueRightsInstanceIdentity(false);
    EXPECT_EQ(a->claimed_instance_identity(), older);
    internal::RightsFallbackIdentityClaimView view;
    EXPECT_FALSE(internal::LookUpRightsFallbackIdentityClaim(held, view)) << "the old claim is released";
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
    EXPECT_EQ(a.host.decision(), 0);
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_TRUE(a->automatic_prompt_eligible());
}

TEST_F(InstanceRightsTest, ForcedNewIdentityLeavesTheEpochToTheCaller) {
    a.Construct();
    const int32_t epoch = a.host.epoch();
    a.host.texts[RightsTextParameter::Receipt] = "stale";
    a.host.ints[RightsIntParameter::Decision] = 2;
    a->EnsureUniqueRightsInstanceIdentity(true);
    EXPECT_FALSE(a->claimed_instance_identity().empty());
    EXPECT_EQ(a.host.texts[RightsTextParameter::InstanceIdentity], a->claimed_instance_identity());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
    EXPECT_EQ(a.host.decision(), 0);
    EXPECT_EQ(a.host.epoch(), epoch);

    // Identities that cannot be made or claimed leave everything but the admission alone.
    const std::string before = a->claimed_instance_identity();
    a.host.identity_generation_fails = true;
    a->EnsureUniqueRightsInstanceIdentity(true);
    EXPECT_EQ(a->claimed_instance_identity(), before);
    a.host.identity_generation_fails = false;
    // Every fresh identity is one another instance already holds.
    b.Construct();
    {
        RightsSourceResolutionScope scope(*b);
        b->PrepareRightsCertificationForForegroundAction();
    }
    for (int i = 0; i < 8; ++i) a.host.scripted_identities.push_back(b->claimed_instance_identity());
    const int generated = a.host.identities_generated;
    a->EnsureUniqueRightsInstanceIdentity(true);
    EXPECT_EQ(a.host.identities_generated - generated, 8);
    EXPECT_EQ(a->claimed_instance_identity(), before);
}

TEST_F(InstanceRightsTest, HostChangesRefreshTheStatus) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const int32_t epoch = a.host.epoch();
    const int redraws = a.host.redraws;
    a.host.texts[RightsTextParameter::Receipt].clear();  // an undo removed the receipt
    a->RefreshRightsUiFromHostChange();
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_EQ(a.host.status(), kRightsStatusRequired);
    EXPECT_TRUE(a.host.HasLog("rights host change refreshed approved=false"));
    EXPECT_EQ(a.host.redraws, redraws + 1);

    // A transient text of another operation stays while the approval does not change.
    a.host.texts[RightsTextParameter::Status] = std::string(kRightsStatusVerifying);
    a->RefreshRightsUiFromHostChange();
    EXPECT_EQ(a.host.status(), kRightsStatusVerifying);
    EXPECT_EQ(a.host.epoch(), epoch + 1);
}

TEST_F(InstanceRightsTest, RedoOfACertificationApprovesAgain) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const std::string receipt = a.host.texts[RightsTextParameter::Receipt];
    a.host.texts[RightsTextParameter::Receipt].clear();
    a->RefreshRightsUiFromHostChange();
    a.host.texts[RightsTextParameter::Status] = std::string(kRightsStatusVerificationFailed);
    const int32_t epoch = a.host.epoch();
    a.host.texts[RightsTextParameter::Receipt] = receipt;
    a->RefreshRightsUiFromHostChange();
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified);
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_TRUE(a.host.HasLog("rights host change refreshed approved=true"));
}

TEST_F(InstanceRightsTest, InvalidationClearsTheCertificationOnce) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    a.host.ints[RightsIntParameter::Decision] = 1;
    a.host.texts[RightsTextParameter::DismissalBinding] = "kept";
    a->pending_dialog_request = 4;
    a->armed_automatic_trigger = 7;
    ASSERT_TRUE(a->armDeferredRightsAutomaticDialog(3, a.generation.load(), "scope"));
    const int32_t epoch = a.host.epoch();
    a->InvalidateRightsCertification(false, false);
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::SourceIdentity].empty());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::SourceLocator].empty());
    EXPECT_EQ(a.host.decision(), 1) << "the decision stays without clear_decision";
    EXPECT_EQ(a.host.texts[RightsTextParameter::DismissalBinding], "kept");
    EXPECT_EQ(a.host.status(), kRightsStatusRequired);
    EXPECT_EQ(a.host.epoch(), epoch + 1);
    EXPECT_EQ(a->pending_dialog_request.load(), 0u);
    EXPECT_EQ(a->armed_automatic_trigger.load(), 0);
    EXPECT_EQ(a->automatic_trigger_result(), kRightsPulseRetry);
    EXPECT_EQ(a->deferred_dialog().token, 0u) << "the armed dialog is dropped";
    EXPECT_TRUE(a.host.HasLog("rights persistence discarded revision=1 reason=certification-invalidated"));
    EXPECT_FALSE(a->pending_persistence());

    // Nothing approved any more: the epoch still moves exactly once.
    const std::string identity = a->claimed_instance_identity();
    a->InvalidateRightsCertification(true, true);
    EXPECT_EQ(a.host.epoch(), epoch + 2);
    EXPECT_EQ(a.host.decision(), 0);
    EXPECT_TRUE(a.host.texts[RightsTextParameter::DismissalBinding].empty());
    EXPECT_NE(a->claimed_instance_identity(), identity) << "a new identity was asked for";
    EXPECT_TRUE(a->automatic_prompt_eligible());
    EXPECT_EQ(a.host.CountLogs("rights persistence discarded"), 1u) << "nothing was pending the second time";
}

TEST_F(InstanceRightsTest, CommitWhoseStagingFailsIsUndone) {
    Open(a);
    // The read-back after the commit's writes fails.
    a.host.failing_reads.insert(RightsTextParameter::DismissalBinding);
    bool staged = true;
    EXPECT_FALSE(Commit(a, {}, &staged));
    EXPECT_FALSE(staged);
    EXPECT_TRUE(a.host.HasLog("rights persistence stage rejected reason=exception"));
    EXPECT_TRUE(a.host.HasLog("rights approval record result=rejected reason=persistence-stage source_generation=0"));
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_TRUE(a.host.texts[RightsTextParameter::Receipt].empty());
    EXPECT_EQ(a.host.decision(), 0);
    EXPECT_EQ(a.host.prewarms, 0);
}

TEST_F(InstanceRightsTest, EvaluationTable) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    const StoredRightsState certified = a.host.Stored();
    struct Case {
        const char* name;
        std::function<void(StoredRightsState&)> change;
        bool approved;
    };
    const std::vector<Case> cases = {
        {"certified", [](StoredRightsState&) {}, true},
        {"valid receipt without decision", [](StoredRightsState& s) { s.decision = 0; }, false},
        {"declined with a receipt", [](StoredRightsState& s) { s.decision = 2; }, false},
        {"stored locator without a claim scope", [](StoredRightsState& s) { s.source_locator = LocatorFor(4); }, false},
        {"another instance's receipt",
         [](StoredRightsState& s) {
             std::string other;
             EXPECT_EQ(BuildCertificationReceipt(
                           {true, 1700000000, {{}, "velmora-instance:v1:" + std::string(64, '2')}}, other),
                       ReceiptStatus::Ok);
             s.receipt = other;
         },
         false},
        {"media receipt without a host source", [](StoredRightsState& s) { s.receipt = ReceiptFor(IdentityFor(1)); },
         false},
        {"damaged receipt", [](StoredRightsState& s) { s.receipt += "x"; }, false},
    };
    for (const Case& test : cases) {
        StoredRightsState state = certified;
        test.change(state);
        a.host.texts[RightsTextParameter::Receipt] = state.receipt;
        a.host.texts[RightsTextParameter::SourceLocator] = state.source_locator;
        a.host.ints[RightsIntParameter::Decision] = state.decision;
        a->SynchronizeRightsCertificationState(false);
        EXPECT_EQ(a->rightsCertificationApproved(), test.approved) << test.name;
        const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
        ASSERT_TRUE(admission);
        if (!test.approved) {
            EXPECT_TRUE(admission->receipt.empty()) << test.name;
        }
    }
}

TEST_F(InstanceRightsTest, EvaluationFailureDeniesRendering) {
    Open(a);
    ASSERT_TRUE(Commit(a));
    a.host.failing_reads.insert(RightsTextParameter::SourceLocator);
    a->SynchronizeRightsCertificationState(false);
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified) << "no UI update asked for";
    a.host.failing_reads.clear();
    a->SynchronizeRightsCertificationState(true);
    EXPECT_TRUE(a->rightsCertificationApproved());
    a.host.failing_reads.insert(RightsTextParameter::SourceLocator);
    const int32_t epoch = a.host.epoch();
    a->SynchronizeRightsCertificationState(true);
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.status(), kRightsStatusUnavailable);
    EXPECT_EQ(a.host.epoch(), epoch + 1);
}

TEST_F(InstanceRightsTest, EpochAdvancesAndWraps) {
    a.Construct();
    a.host.ints[RightsIntParameter::Epoch] = 2147483647;
    a->AdvanceRightsEpoch();
    EXPECT_EQ(a.host.epoch(), 0);
    EXPECT_TRUE(a.host.HasLog("rights viewer image refresh approved=false source_generation=0"));
    a.host.failing_int_writes.insert(RightsIntParameter::Epoch);
    const std::size_t lines = a.host.logs.size();
    a->AdvanceRightsEpoch();
    EXPECT_EQ(a.host.logs.size(), lines) << "a failed write ends the step silently";
    EXPECT_FALSE(a->writing_rights_parameters());
}

TEST_F(InstanceRightsTest, DismissalBindingOfAnInstanceWithoutSource) {
    a.Construct();
    EXPECT_TRUE(a->CurrentRightsDismissalBinding().empty()) << "no identity claimed";
    {
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
    }
    EXPECT_TRUE(IsInstanceBinding(a->CurrentRightsDismissalBinding()));
    a.host.texts[RightsTextParameter::InstanceIdentity] = "velmora-instance:v1:" + std::string(64, '9');
    EXPECT_TRUE(a->CurrentRightsDismissalBinding().empty()) << "the stored identity is not the claimed one";
}

TEST_F(InstanceRightsTest, PrewarmOnlyForAnApprovedSource) {
    Open(a);
    a->RequestRightsRuntimePrewarm();
    EXPECT_EQ(a.host.prewarms, 0);
    ASSERT_TRUE(Commit(a));
    EXPECT_EQ(a.host.prewarms, 1);
    a->RequestRightsRuntimePrewarm();
    EXPECT_EQ(a.host.prewarms, 2);
}

// Render threads read the admission while the UI thread commits, invalidates and moves the source
// (run under ThreadSanitizer).
TEST_F(InstanceRightsTest, RenderThreadsReadTheAdmissionWhileTheUiChangesIt) {
    Open(a);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> approved_reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const RightsAdmissionPointer snapshot = LoadRightsAdmission(a.slot);
                const uint64_t generation = a.generation.load();
                if (AdmissionApprovedFor(snapshot.get(), generation)) {
                    EXPECT_FALSE(snapshot->receipt.empty());
                    approved_reads.fetch_add(1);
                }
                (void)a->rightsCertificationApproved();
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
        EXPECT_TRUE(a->CommitRightsCertification(true, a.generation.load(), {}, nullptr));
        EXPECT_TRUE(a->FlushPendingRightsPersistence());
        if (round % 2 == 0) {
            a->InvalidateRightsCertification(true, false);
        } else {
            a->AdvanceSourceGeneration();
            a->InvalidateRightsCertification(true, true);
        }
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(a->rightsCertificationApproved());
}

}  // namespace
}  // namespace velmora::rights
