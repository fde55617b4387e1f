// The media-scoped paths of an instance's rights state, through a host adapter that names the
// Source clip's file (no real host does), the source query cache, hash requests, and the release
// attachment commit.

#include "rights/InstanceRights.h"

#include "install/Sha256.h"

#include "InstanceRightsTestSupport.h"
#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;

using test_support::Eventually;

// Exercises an instance whose host names a real media file on disk, so the source is keyed by that
// file's locator, reuse stamp and content hash. A commit goes to the manager's worker and is
// recorded later, and approval then holds only while the stored parameters, the verified source
// and the file agree. The manager starts uninitialized, and tests that need hashing initialize it
// themselves. A second fixture derives from this one, clears the host path and covers release
// attachments, which are checked against their source, written, and rolled back when the host
// keeps less than was written.
class InstanceRightsMediaTest : public ::testing::Test {
protected:
    InstanceRightsMediaTest() {
        WriteBytes(clip, content);
        EXPECT_EQ(ResolveRegularFileLocator(clip, locator), SourceLedgerStatus::Ok);
        SourceReuseStamp captured;
        EXPECT_EQ(CaptureSourceReuseStamp(clip, locator, captured), SourceLedgerStatus::Ok);
        stamp = captured.digest;
        identity = std::string(kRightsSourceIdentityPrefix) + inference::Sha256Hex(content);
        a.host.host_path = clip.string();
    }
    ~InstanceRightsMediaTest() override {
        a.Destroy();
        manager.Shutdown();
    }
    void TearDown() override { EXPECT_EQ(a.host.unflagged_writes, 0); }

    void Open() {
        a.Construct();
        Prepare();
    }
    void Prepare() {
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
    }

    // The parameters and verification a completed media certification leaves behind.
    void StoreMediaCertification(const std::string& verified_stamp) {
        a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(identity);
        a.host.texts[RightsTextParameter::SourceIdentity] = identity;
        a.host.texts[RightsTextParameter::SourceLocator] = locator;
        a.host.ints[RightsIntParameter::Decision] = kRightsDecisionCertified;
        // The parameters alone do not approve a media source; the instance also needs this record
        // of a verified file. The stamp is the caller's, so a case can make it disagree with the
        // file.
        a->SetVerifiedSource({identity, locator, verified_stamp, a.generation.load()});
    }

    TempDir dir{"instance-media"};
    fs::path clip = dir / "clip.mov";
    std::string content = "the media file's frames";
    std::string locator;
    std::string stamp;
    std::string identity;
    RightsHashManager manager;
    RightsInstance a{manager};
};

TEST_F(InstanceRightsMediaTest, MediaCommitHandsTheCertificationToTheHashingWorker) {
    ASSERT_TRUE(manager.Initialize(dir / "ledger.txt"));
    Open();
    {
        RightsSourceResolutionScope scope(*a);
        EXPECT_EQ(a->CurrentHostSourceLocator(), locator);
        EXPECT_FALSE(a->CommitRightsCertification(true, 0, {}, nullptr)) << "the key is the host locator";
        EXPECT_EQ(a.host.status(),
                  std::string(kRightsStatusNotRecordedPrefix) + "The source changed while certification was open.");
        // Starts as true so that the false below must have been written by the commit.
        bool staged = true;
        ASSERT_TRUE(a->CommitRightsCertification(true, 0, locator, &staged));
        EXPECT_FALSE(staged) << "staged only when the completion is adopted";
    }
    EXPECT_EQ(a.host.status(), kRightsStatusRecording);
    EXPECT_EQ(a.host.wakeups, 1);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.decision(), 0) << "nothing is recorded before the completion";
    {
        // The worker may already have finished by now. The request nevertheless stays pending
        // until a poll collects the completion, so these checks do not depend on timing. Number 1
        // also shows that the refused commit above used none.
        std::lock_guard<std::mutex> lock(a->hash_request_mutex());
        const RightsHashRequestState& state = a->hash_request_state();
        EXPECT_EQ(state.pending_hash_request_number, 1u);
        EXPECT_EQ(state.pending_hash_request_locator, locator);
        EXPECT_EQ(state.pending_hash_request_purpose, RightsHashPurpose::PrepareApproval);
    }
    ASSERT_TRUE(Eventually([&] { return a->hash_client()->completion() != nullptr; }));
    const auto completion = a->hash_client()->completion();
    EXPECT_EQ(completion->outcome, RightsHashOutcome::ApprovalPrepared);
    EXPECT_EQ(completion->media_identity, identity);
    EXPECT_EQ(completion->locator, locator);
    EXPECT_TRUE(EvaluateApprovalGate({completion->receipt, {identity, {}}}).approved);
}

TEST_F(InstanceRightsMediaTest, MediaCommitFailures) {
    Open();
    const std::string prefix(kRightsStatusNotRecordedPrefix);
    {
        RightsSourceResolutionScope scope(*a);
        EXPECT_FALSE(a->CommitRightsCertification(true, 0, locator, nullptr));
    }
    EXPECT_EQ(a.host.status(), prefix + "The source certification service is unavailable.");

    ASSERT_TRUE(manager.Initialize(dir / "ledger.txt"));
    // Now the hash request can be queued and the step after it fails. Without a wakeup nothing
    // would tell the UI thread to collect the completion, so the commit must withdraw its request
    // again.
    a.host.wakeup_accepted = false;
    {
        RightsSourceResolutionScope scope(*a);
        EXPECT_FALSE(a->CommitRightsCertification(true, 0, locator, nullptr));
    }
    EXPECT_EQ(a.host.status(), prefix + "The source certification completion wakeup could not be queued.");
    {
        std::lock_guard<std::mutex> lock(a->hash_request_mutex());
        EXPECT_EQ(a->hash_request_state().pending_hash_request_number, 0u) << "the request is abandoned";
        EXPECT_EQ(a->hash_request_state().last_hash_request_number, 2u);
    }
    // The client has moved to number 2 along with the instance, so a completion the worker still
    // publishes under an older number is no longer current.
    EXPECT_TRUE(a->hash_client()->IsCurrent(2, 0));
}

TEST_F(InstanceRightsMediaTest, MediaApprovalHoldsOnlyForTheVerifiedUnchangedFile) {
    Open();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool approved;
    };
    // Every arrangement begins with StoreMediaCertification, which rewrites the parameters and the
    // verified source, so nothing carries over from the case before.
    const std::vector<Case> cases = {
        {"verified in this generation", [&] { StoreMediaCertification(stamp); }, true},
        {"verified with another stamp", [&] { StoreMediaCertification(std::string(64, '0')); }, false},
        {"verified without a stamp", [&] { StoreMediaCertification(""); }, false},
        {"verified in another generation",
         [&] {
             StoreMediaCertification(stamp);
             a->SetVerifiedSource({identity, locator, stamp, a.generation.load() + 1});
         },
         false},
        {"never verified",
         [&] {
             StoreMediaCertification(stamp);
             a->ClearVerifiedSource();
         },
         false},
        {"stored for another file",
         [&] {
             StoreMediaCertification(stamp);
             // Here the verified source is right and the stored locator is not, which shows that
             // both are compared.
             a.host.texts[RightsTextParameter::SourceLocator] = LocatorFor(5);
         },
         false},
    };
    for (const Case& test : cases) {
        test.arrange();
        RightsSourceResolutionScope scope(*a);
        a->SynchronizeRightsCertificationState(false);
        EXPECT_EQ(a->rightsCertificationApproved(), test.approved) << test.name;
        if (test.approved) {
            const RightsAdmissionPointer admission = LoadRightsAdmission(a.slot);
            EXPECT_EQ(admission->source_identity, identity);
            EXPECT_EQ(admission->source_locator, locator);
        }
    }
}

TEST_F(InstanceRightsMediaTest, SourceQueriesAreCachedForOneAction) {
    a.Construct();
    const int queries = a.host.host_path_queries;
    std::string first;
    {
        RightsSourceResolutionScope outer(*a);
        {
            RightsSourceResolutionScope inner(*a);
            first = a->CurrentHostSourceLocator();
            EXPECT_EQ(first, locator);
            EXPECT_EQ(a->CurrentHostSourceReuseStamp(), stamp);
        }
        WriteBytes(clip, "rewritten with other content");  // the file changes during the action
        EXPECT_EQ(a->CurrentHostSourceLocator(), first) << "the inner scope's end keeps the outer cache";
        EXPECT_EQ(a->CurrentHostSourceReuseStamp(), stamp);
        // Four lookups ran in the two scopes, two for the locator and two for the stamp, and
        // together they cost one query to the host.
        EXPECT_EQ(a.host.host_path_queries, queries + 1);
    }
    const std::string recomputed = a->CurrentHostSourceLocator();
    EXPECT_FALSE(recomputed.empty());
    EXPECT_NE(recomputed, first);
    EXPECT_NE(a->CurrentHostSourceReuseStamp(), stamp);

    a.host.host_path = (dir / "missing.mov").string();
    EXPECT_TRUE(a->CurrentHostSourceLocator().empty());
    EXPECT_TRUE(a->CurrentHostSourceReuseStamp().empty());
    // Only Construct has run in this test, and the identity is claimed by the preparation step, so
    // there is nothing to bind a dismissal to.
    EXPECT_EQ(a->CurrentRightsDismissalBinding(), "") << "no identity claimed and no source";
}

TEST_F(InstanceRightsMediaTest, HashRequestsCollapseAndInvalidate) {
    ASSERT_TRUE(manager.Initialize(dir / "ledger.txt"));
    a.Construct();
    // A request needs both a path and a locator. These two refusals take no number, which is why
    // the accepted request below is number 1.
    EXPECT_FALSE(a->SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, {}, locator, {}, false, 0));
    EXPECT_FALSE(a->SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, clip, {}, {}, false, 0));
    EXPECT_TRUE(a->SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, clip, locator, {}, false, 0));
    // An identical request is answered true and served by the one already pending. Taking a new
    // number would make the running request's result obsolete.
    EXPECT_TRUE(a->SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, clip, locator, {}, false, 0));
    {
        std::lock_guard<std::mutex> lock(a->hash_request_mutex());
        EXPECT_EQ(a->hash_request_state().last_hash_request_number, 1u) << "the duplicate made no request";
    }
    a->InvalidateRightsHashRequests(0);
    {
        std::lock_guard<std::mutex> lock(a->hash_request_mutex());
        RightsHashRequestState& state = a->hash_request_state();
        // Invalidating takes a number of its own: request 1 was pending, the counter goes to 2,
        // and a completion for 1 no longer matches.
        EXPECT_EQ(state.last_hash_request_number, 2u);
        EXPECT_EQ(state.pending_hash_request_number, 0u);
        EXPECT_TRUE(state.pending_hash_request_locator.empty());
        // Sets up the end of the number range by hand, with a made-up pending request and a
        // remembered result that the invalidation must still clear.
        state.last_hash_request_number = std::numeric_limits<uint64_t>::max();
        state.pending_hash_request_number = 7;
        state.last_resolution_noted = true;
        state.last_resolution_locator = locator;
    }
    EXPECT_TRUE(a->hash_client()->IsCurrent(2, 0));
    a->InvalidateRightsHashRequests(0);
    {
        std::lock_guard<std::mutex> lock(a->hash_request_mutex());
        const RightsHashRequestState& state = a->hash_request_state();
        // The counter stays put instead of wrapping to 0, the value that means no request is
        // pending, and then to numbers used before.
        EXPECT_EQ(state.last_hash_request_number, std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(state.pending_hash_request_number, 0u);
        EXPECT_FALSE(state.last_resolution_noted);
        EXPECT_TRUE(state.last_resolution_locator.empty());
    }
    EXPECT_TRUE(a->hash_client()->IsCurrent(2, 0)) << "no number is handed out at the largest value";
    // With no number left the submission is refused, since a reused number could match an old
    // completion.
    EXPECT_FALSE(a->SubmitRightsHashRequest(RightsHashPurpose::ResolveExisting, clip, locator, {}, false, 0));
}

// --- Release attachment ----------------------------------------------------------------------

class ReleaseAttachmentCommitTest : public InstanceRightsMediaTest {
protected:
    // The base constructor has already run and named the clip, so clearing the path here makes the
    // source instance-scoped. The attachment tests then bind to the scope they pass or to the
    // claimed identity.
    ReleaseAttachmentCommitTest() { a.host.host_path.clear(); }

    static std::string AttachmentFor(const std::string& binding_input,
                                     const std::string& pdf = "%PDF-1.7 signed release") {
        ReleaseAttachment attachment;
        attachment.file_name = "release.pdf";
        attachment.mime_type = "application/pdf";
        attachment.sha256 = inference::Sha256Hex(pdf);
        // The attachment holds the hash of the binding text, not the text itself, and so can be
        // compared with the hashed source_binding of the dialog's edit.
        attachment.source_binding = inference::Sha256Hex(binding_input);
        attachment.attached_at = "1700000000";
        attachment.content = pdf;
        std::string text;
        EXPECT_EQ(SerializeReleaseAttachment(attachment, text), "");
        return text;
    }

    static ReleaseAttachmentEdit Edit(std::string text, bool changed = true) { return {std::move(text), {}, changed}; }

    std::string Stored() { return a.host.texts[RightsTextParameter::ReleaseAttachment]; }

    const std::string warning =
        "com.orrenby.Velmora.releaseAttachment|The release attachment could not be saved. Reopen the notice and try a "
        "smaller PDF, JPG or PNG.";
};

TEST_F(ReleaseAttachmentCommitTest, BindingOfTheDialogsEdit) {
    a.Construct();
    // A given scope is used as it stands. Without one the binding falls back to the claimed
    // identity, which is empty until Prepare has run.
    EXPECT_EQ(a->ReleaseAttachmentSourceBinding("scope"), "scope");
    EXPECT_EQ(a->ReleaseAttachmentSourceBinding(""), "");
    const ReleaseAttachmentEdit unbound = a->rightsReleaseAttachmentSnapshot("");
    EXPECT_EQ(unbound.source_binding, inference::Sha256Hex(""));
    EXPECT_TRUE(unbound.text.empty());
    EXPECT_FALSE(unbound.changed);

    Prepare();
    const std::string claimed = a->claimed_instance_identity();
    EXPECT_EQ(a->ReleaseAttachmentSourceBinding(""), "instance:" + claimed);
    const std::string text = AttachmentFor("instance:" + claimed);
    a.host.texts[RightsTextParameter::ReleaseAttachment] = text;
    // The text was put straight into the host, past the commit that would have updated the
    // snapshot, so the snapshot has to be refreshed by hand.
    a->RefreshReleaseAttachmentSnapshot();
    const ReleaseAttachmentEdit edit = a->rightsReleaseAttachmentSnapshot("");
    EXPECT_EQ(edit.text, text);
    EXPECT_EQ(edit.source_binding, inference::Sha256Hex("instance:" + claimed));
}

TEST_F(ReleaseAttachmentCommitTest, StoresOnlyAReleaseMadeForThisSource) {
    Open();
    const std::string scope_a = LocatorFor(1);
    const std::string scope_b = LocatorFor(2);
    const std::string for_a = AttachmentFor(scope_a);

    // The text is not a valid attachment, yet the call succeeds: with the changed flag false, the
    // text is neither validated nor stored.
    EXPECT_TRUE(a->CommitReleaseAttachment(Edit("not an attachment", false), scope_a)) << "unchanged: nothing to do";
    EXPECT_EQ(a.host.text_writes[RightsTextParameter::ReleaseAttachment], 0);

    EXPECT_FALSE(a->CommitReleaseAttachment(Edit(for_a), scope_b));
    EXPECT_FALSE(a->CommitReleaseAttachment(Edit("VLRA1 damaged"), scope_a));
    EXPECT_EQ(a.host.text_writes[RightsTextParameter::ReleaseAttachment], 0) << "refused before any write";
    ASSERT_EQ(a.host.warnings.size(), 2u);
    EXPECT_EQ(a.host.warnings[0], warning);

    ASSERT_TRUE(a->CommitReleaseAttachment(Edit(for_a), scope_a));
    EXPECT_EQ(Stored(), for_a);
    EXPECT_EQ(*a->release_attachment_snapshot(), for_a);

    // Removing it needs no validation.
    ASSERT_TRUE(a->CommitReleaseAttachment(Edit(""), scope_b));
    EXPECT_EQ(Stored(), "");
    ASSERT_TRUE(a->release_attachment_snapshot());
    EXPECT_EQ(*a->release_attachment_snapshot(), "");
}

TEST_F(ReleaseAttachmentCommitTest, IncompleteStoreRestoresThePreviousRelease) {
    Open();
    const std::string scope = LocatorFor(1);
    const std::string first = AttachmentFor(scope);
    ASSERT_TRUE(a->CommitReleaseAttachment(Edit(first), scope));

    // The host keeps only the start of the next release.
    a.host.truncate_next_release_to = 100;
    // The truncation applies to the next write only, so the write that restores the old release is
    // stored whole.
    EXPECT_FALSE(a->CommitReleaseAttachment(Edit(AttachmentFor(scope, "%PDF-1.7 another release")), scope));
    EXPECT_EQ(a.host.warnings.back(), warning);
    // One write stored the first release, the second was cut to 100 characters, and the third put
    // the first release back.
    EXPECT_EQ(a.host.text_writes[RightsTextParameter::ReleaseAttachment], 3) << "the write and its rollback";
    EXPECT_EQ(Stored(), first);
    EXPECT_EQ(*a->release_attachment_snapshot(), first);

    // Now the write itself fails. A removal that did not reach the host must not empty the
    // snapshot either, or the two would disagree.
    a.host.failing_writes.insert(RightsTextParameter::ReleaseAttachment);
    EXPECT_FALSE(a->CommitReleaseAttachment(Edit(""), scope));
    EXPECT_EQ(Stored(), first);
    EXPECT_EQ(*a->release_attachment_snapshot(), first);
    // The marker for writes in progress has to be lowered on the failing path too, not just after
    // a successful commit.
    EXPECT_FALSE(a->writing_rights_parameters());
}

}  // namespace
}  // namespace velmora::rights
