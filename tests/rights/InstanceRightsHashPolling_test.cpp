// The instance's source hash requests: the wake-up state, polling and adopting completions, and
// the ledger lookup that runs before the user is prompted. The manager's worker is held idle so
// that each completion is published by the test.

#include "rights/InstanceRights.h"

#include "InstanceRightsFlowSupport.h"
#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;

// Drives an instance's hash requests from the UI side: a lookup or a commit leaves a pending
// request, the test publishes a completion for it, and a poll adopts or rejects that completion.
// CompletionFor copies purpose, number and generation from the pending request, so a request has
// to be open before a completion is built. Because the fixture's worker is idle, nothing arrives
// between two steps unless the test publishes it. The last test uses the real worker instead and
// lets other threads read the wake-up state while one thread collects.
class HashPollingTest : public ::testing::Test {
protected:
    HashPollingTest() {
        EXPECT_TRUE(manager.Initialize(dir / "ledger.txt"));
        a.host.host_path = media.path.string();
    }
    // The instance goes first because it was built on the manager. The manager's shutdown then
    // ends the idle worker's wait, which has no other way to finish.
    ~HashPollingTest() override {
        a.Destroy();
        manager.Shutdown();
    }
    void TearDown() override { EXPECT_EQ(a.host.unflagged_writes, 0); }

    void Open() {
        a.Construct();
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
    }
    // A fresh certification of the media source, waiting for its content hash.
    void CommitMedia() {
        // Each helper opens a scope of its own. Source queries are cached for as long as a scope
        // lives, so a file or path changed between two helper calls is seen by the next one.
        RightsSourceResolutionScope scope(*a);
        ASSERT_TRUE(a->CommitRightsCertification(true, a.generation.load(), media.locator, nullptr));
    }
    bool Adopt() {
        RightsSourceResolutionScope scope(*a);
        // True means the automatic prompt is held back, for instance by a pending lookup or a
        // remembered failure. False lets the prompt through.
        return a->TryAdoptLocalRightsLedgerReceipt();
    }
    int Poll(bool allow_commit) {
        RightsSourceResolutionScope scope(*a);
        // With allow_commit false the poll may still adopt an existing approval or report a
        // negative result, but a prepared approval stays where it is until a poll that allows the
        // commit.
        return a->PollRightsHashCompletionOnUiThread(allow_commit);
    }
    // A receipt in the project makes the lookup go ahead without a ledger file.
    void StoreProjectReceipt() { a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(media.identity); }

    TempDir dir{"hash-polling"};
    MediaFile media{dir / "clip.mov"};
    RightsHashManager manager{IdleWorker()};
    RightsInstance a{manager};
};

TEST_F(HashPollingTest, WakeupStateFollowsThePendingRequestAndItsCompletion) {
    Open();
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone);
    StoreProjectReceipt();
    ASSERT_TRUE(Adopt());
    EXPECT_EQ(a.host.status(), kRightsStatusVerifying);
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupPending);

    // Published for the current number and generation, but about another file: not ours.
    auto other = CompletionFor(*a, media, RightsHashOutcome::Approved);
    // Number and generation still match the request, so a check of those two alone would report
    // this completion as arrived.
    other->locator = LocatorFor(9);
    Publish(*a, other);
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupPending);
    EXPECT_EQ(Poll(true), kRightsPollPending);

    // The foreign completion must have left the request pending, because this one takes its number
    // from that same request.
    Publish(*a, CompletionFor(*a, media, RightsHashOutcome::Approved));
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupArrived);
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupArrived) << "reading consumes nothing";
    EXPECT_EQ(Poll(false), kRightsPollApproved) << "an existing approval is adopted without a commit";
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone);
    EXPECT_EQ(Poll(false), kRightsPollNothingPending);
}

TEST_F(HashPollingTest, APreparedApprovalIsAdoptedOnlyWithCommit) {
    Open();
    CommitMedia();
    Publish(*a, CompletionFor(*a, media, RightsHashOutcome::ApprovalPrepared));
    // Pending, although the completion is there: recording a new approval writes parameters, which
    // this poll may not do. Nothing is consumed, so the committing poll below finds the same
    // completion.
    EXPECT_EQ(Poll(false), kRightsPollPending);
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupArrived) << "left for the commit";
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(a.host.decision(), kRightsDecisionNone);

    const int32_t epoch = a.host.epoch();
    EXPECT_EQ(Poll(true), kRightsPollApproved);
    EXPECT_TRUE(a->rightsCertificationApproved());
    const StoredRightsState stored = a.host.Stored();
    EXPECT_EQ(stored.source_identity, media.identity);
    EXPECT_EQ(stored.source_locator, media.locator);
    EXPECT_EQ(stored.receipt, ReceiptFor(media.identity));
    EXPECT_EQ(stored.decision, kRightsDecisionCertified);
    EXPECT_TRUE(stored.dismissal_binding.empty());
    EXPECT_EQ(a.host.status(), kRightsStatusCertified);
    EXPECT_FALSE(a.host.checkbox);
    EXPECT_FALSE(a.host.yes_enabled);
    const VerifiedRightsSource verified = a->verified_source();
    EXPECT_EQ(verified.identity, media.identity);
    EXPECT_EQ(verified.reuse_stamp, media.stamp);
    ASSERT_TRUE(a->pending_persistence());
    EXPECT_EQ(a->pending_persistence()->decision, kRightsDecisionCertified);
    EXPECT_FALSE(a->automatic_prompt_eligible());
    EXPECT_EQ(a.host.prewarms, 1);
    EXPECT_GT(a.host.epoch(), epoch);
    // The ledger fields in this line come from CompletionFor, which sets ledger_status to Ok and
    // ledger_recorded to true for approvals. The generation is 0 because the source does not
    // change in this test.
    EXPECT_TRUE(
        a.host.HasLog("rights approval record result=committed persistence_staged=true source_generation=0 "
                      "ledger_status=ok ledger_persisted=true identity_reused=false"));
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone);
}

TEST_F(HashPollingTest, CompletionsThatCannotBeAdoptedLeaveTheSourceUnapproved) {
    struct Case {
        const char* name;
        std::function<void(RightsHashCompletion&)> alter;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"file changed since it was hashed", [](RightsHashCompletion& c) { c.reuse_stamp = std::string(64, '0'); },
         "rights approval record result=rejected reason=source-changed source_generation=0"},
        {"no reuse stamp", [](RightsHashCompletion& c) { c.reuse_stamp.clear(); },
         "rights approval record result=rejected reason=source-changed source_generation=0"},
        {"receipt for another source", [](RightsHashCompletion& c) { c.receipt = ReceiptFor(IdentityFor(3)); }, ""},
    };
    Open();
    // Stored once for the whole loop, so a rejection has to leave it in place: with neither a
    // receipt nor a ledger file, the next Adopt would answer false.
    StoreProjectReceipt();
    for (const Case& test : cases) {
        // The first two cases expect the same log line. Without clearing, the second could pass on
        // the line the first one wrote.
        a.host.logs.clear();
        ASSERT_TRUE(Adopt()) << test.name;
        auto completion = CompletionFor(*a, media, RightsHashOutcome::Approved);
        test.alter(*completion);
        Publish(*a, completion);
        EXPECT_EQ(Poll(false), kRightsPollFailed) << test.name;
        EXPECT_FALSE(a->rightsCertificationApproved()) << test.name;
        EXPECT_EQ(a.host.decision(), kRightsDecisionNone) << test.name;
        EXPECT_TRUE(a->verified_source().identity.empty()) << test.name;
        if (*test.log != '\0') {
            EXPECT_TRUE(a.host.HasLog(test.log)) << test.name;
        }
        EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone) << "consumed: " << test.name;
    }
}

TEST_F(HashPollingTest, NegativeResultsResetOrKeepTheStoredDecision) {
    Open();
    // A stored certification whose source could not be verified.
    StoreProjectReceipt();
    a.host.texts[RightsTextParameter::SourceIdentity] = media.identity;
    a.host.texts[RightsTextParameter::SourceLocator] = media.locator;
    a.host.texts[RightsTextParameter::DismissalBinding] = "binding";
    a.host.ints[RightsIntParameter::Decision] = kRightsDecisionCertified;
    a.host.checkbox = true;

    ASSERT_TRUE(Adopt());
    auto failed = CompletionFor(*a, media, RightsHashOutcome::Failed);
    // CompletionFor fills in the ledger status for approvals alone, so the failure's reason is set
    // here; it comes back as io-error in the log line.
    failed->ledger_status = SourceLedgerStatus::IoError;
    Publish(*a, failed);
    const StoredRightsState before = a.host.Stored();
    EXPECT_EQ(Poll(false), kRightsPollFailed);
    EXPECT_EQ(a.host.status(), kRightsStatusVerificationFailed);
    EXPECT_EQ(a.host.Stored(), before) << "a failure changes only the status text";
    EXPECT_FALSE(a.host.checkbox);
    EXPECT_TRUE(a.host.HasLog("rights source resolution outcome=failed ledger_status=io-error source_generation=0"));

    a->InvalidateRightsHashRequests(0);  // forget the remembered failure
    a.host.texts[RightsTextParameter::Receipt] = ReceiptFor(media.identity);
    // Had the failure still been remembered, Adopt would also answer true, but with no new request
    // for the next completion to refer to.
    ASSERT_TRUE(Adopt());
    Publish(*a, CompletionFor(*a, media, RightsHashOutcome::CertificationRequired));
    EXPECT_EQ(Poll(false), kRightsPollCertificationRequired);
    const StoredRightsState cleared = a.host.Stored();
    EXPECT_TRUE(cleared.receipt.empty());
    EXPECT_TRUE(cleared.source_identity.empty());
    EXPECT_TRUE(cleared.source_locator.empty());
    EXPECT_TRUE(cleared.dismissal_binding.empty());
    EXPECT_EQ(cleared.decision, kRightsDecisionNone);
    EXPECT_EQ(a.host.status(), kRightsStatusRequired);
    EXPECT_TRUE(a.host.HasLog(
        "rights source resolution outcome=certification-required ledger_status=not-found source_generation=0"));
}

TEST_F(HashPollingTest, RememberedResolutionsHoldTheLookupBack) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        RightsHashOutcome outcome;
        SourceLedgerStatus source_status;
        bool stamp;
        bool prompt_suppressed;                // what the remembered result answers
        std::optional<seconds> retried_after;  // when a new lookup is made; none: never
    };
    const Case cases[] = {
        {"failed, file fine", RightsHashOutcome::Failed, SourceLedgerStatus::Ok, true, true, seconds(30)},
        {"failed, file fine, no stamp", RightsHashOutcome::Failed, SourceLedgerStatus::Ok, false, true, seconds(600)},
        {"failed reading the file", RightsHashOutcome::Failed, SourceLedgerStatus::IoError, true, true, std::nullopt},
        {"certification required", RightsHashOutcome::CertificationRequired, SourceLedgerStatus::Ok, true, false,
         std::nullopt},
    };
    Open();
    for (const Case& test : cases) {
        // Starts each case without a remembered result, and also drops the request that a previous
        // case's retry left pending. With that one still open, Adopt would make no new request.
        a->InvalidateRightsHashRequests(a.generation.load());
        StoreProjectReceipt();
        ASSERT_TRUE(Adopt()) << test.name;
        auto completion = CompletionFor(*a, media, test.outcome);
        completion->source_status = test.source_status;
        if (!test.stamp) completion->reuse_stamp.clear();
        Publish(*a, completion);
        Poll(false);
        StoreProjectReceipt();  // "certification required" cleared it
        // Read after the poll. The counter rises by one for a new request, so an unchanged value
        // proves that Adopt answered from memory.
        const uint64_t spent = RequestState(*a).last_hash_request_number;
        const auto resolved = a.host.steady_now;

        // Probes both sides of the limit: a wait of 30 seconds is tested at 29, where no lookup is
        // made, and at 30, where one is. Cases that are never retried are tested once, 100000
        // seconds later.
        const seconds last_quiet = test.retried_after ? *test.retried_after - seconds(1) : seconds(100000);
        a.host.steady_now = resolved + last_quiet;
        // The answer and the lookup are separate matters: after "certification required" Adopt
        // returns false, so the user is prompted, yet no request is made.
        EXPECT_EQ(Adopt(), test.prompt_suppressed) << test.name;
        EXPECT_EQ(RequestState(*a).last_hash_request_number, spent) << "no new lookup yet: " << test.name;
        if (test.retried_after) {
            a.host.steady_now = resolved + *test.retried_after;
            EXPECT_TRUE(Adopt()) << test.name;
            EXPECT_EQ(RequestState(*a).last_hash_request_number, spent + 1) << "looked up again: " << test.name;
        }
    }
}

TEST_F(HashPollingTest, TheLookupNeedsAMediaSourceAndAReceiptOrALedger) {
    Open();
    EXPECT_FALSE(Adopt()) << "no project receipt and no ledger file: prompt at once";
    EXPECT_EQ(RequestState(*a).last_hash_request_number, 0u);

    a.host.ledger_file = dir / "ledger-dir";
    fs::create_directories(a.host.ledger_file);
    EXPECT_FALSE(Adopt()) << "a ledger path that is no regular file";

    a.host.ledger_file = dir / "rights-ledger-v1.txt";
    // A header without a single entry is enough to start a lookup, even with no receipt in the
    // project.
    WriteBytes(a.host.ledger_file, "VELMORA-RIGHTS-SOURCE-LEDGER/1\n");
    EXPECT_TRUE(Adopt());
    const RightsHashRequestState state = RequestState(*a);
    EXPECT_EQ(state.pending_hash_request_purpose, RightsHashPurpose::ResolveExisting);
    EXPECT_EQ(state.pending_hash_request_locator, media.locator);
    EXPECT_EQ(a.host.status(), kRightsStatusVerifying);
    EXPECT_TRUE(Adopt()) << "pending: still no prompt";
    EXPECT_EQ(RequestState(*a).last_hash_request_number, state.last_hash_request_number);

    // Drops the pending request, which would otherwise answer the next Adopt. The ledger file
    // stays, so the missing path alone explains the refusal.
    a->InvalidateRightsHashRequests(0);
    a.host.host_path.clear();
    EXPECT_FALSE(Adopt()) << "an instance-scoped source has nothing to look up";
}

TEST_F(HashPollingTest, ACompletionForAnOlderSourceRevokesInsteadOfApproving) {
    Open();
    StoreProjectReceipt();
    ASSERT_TRUE(Adopt());
    Publish(*a, CompletionFor(*a, media, RightsHashOutcome::Approved));
    // The completion still matches its request in number and locator, so the generation it was
    // made for is what has to stop it.
    a->AdvanceSourceGeneration();  // the clip changed meanwhile
    EXPECT_EQ(Poll(false), kRightsPollFailed);
    EXPECT_FALSE(a->rightsCertificationApproved());
    EXPECT_EQ(RequestState(*a).pending_hash_request_number, 0u);
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone);
    EXPECT_EQ(a->hash_client()->completion(), nullptr) << "the invalidation discarded it";

    // The file itself changed: its locator is another one now.
    StoreProjectReceipt();
    ASSERT_TRUE(Adopt());
    Publish(*a, CompletionFor(*a, media, RightsHashOutcome::Approved));
    // No generation change is signalled here, so the poll has to notice the new content through
    // the file. The completion carries the locator resolved when the fixture was built, and Poll's
    // own scope resolves the path anew.
    WriteBytes(media.path, "rewritten with other frames of another length");
    EXPECT_EQ(Poll(false), kRightsPollFailed);
    EXPECT_FALSE(a->rightsCertificationApproved());
}

TEST_F(HashPollingTest, ARefusedLookupLetsThePromptThrough) {
    Open();
    // Path and receipt are in order, so the refusal comes from the manager. The fixture's
    // destructor calls Shutdown again, which must therefore tolerate a second call.
    manager.Shutdown();
    StoreProjectReceipt();
    EXPECT_FALSE(Adopt());
    EXPECT_EQ(a->CurrentRightsHashWakeupState(), kRightsHashWakeupNone);
    EXPECT_EQ(a.host.status(), kRightsStatusRequired) << "nothing is being verified";
}

// The real worker hashes and publishes while the viewer polls the banner and the wake-up state
// from other threads.
TEST(HashPollingThreads, TheWorkersCompletionIsCollectedWhileTheViewerPolls) {
    TempDir dir{"hash-polling-threads"};
    MediaFile media{dir / "clip.mov", std::string(1 << 20, 'f')};
    RightsHashManager manager;
    ASSERT_TRUE(manager.Initialize(dir / "ledger.txt"));
    RightsInstance a{manager};
    a.host.host_path = media.path.string();
    a.Construct();
    {
        RightsSourceResolutionScope scope(*a);
        a->PrepareRightsCertificationForForegroundAction();
        ASSERT_TRUE(a->CommitRightsCertification(true, 0, media.locator, nullptr));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.emplace_back([&] {
            while (!stop.load()) {
                (void)a->rightsApprovalOverlayRequired();
                (void)a->CurrentRightsHashWakeupState();
                polls.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(
        test_support::Eventually([&] { return a->CurrentRightsHashWakeupState() == kRightsHashWakeupArrived; }));
    // On a loaded machine the worker can finish before a viewer thread has run at all: let them
    // poll before the UI thread collects, so the collection really meets concurrent polls.
    ASSERT_TRUE(test_support::Eventually([&] { return polls.load() >= 3; }));
    int result = 0;
    {
        RightsSourceResolutionScope scope(*a);
        // The commit led to a prepared approval, so the poll needs allow_commit; without it the
        // result would be Pending.
        result = a->PollRightsHashCompletionOnUiThread(true);
    }
    // Stopping after the collection keeps the viewers reading throughout it, and joining them
    // before Destroy keeps them off an instance that is being taken down.
    stop.store(true);
    for (std::thread& viewer : viewers) viewer.join();

    EXPECT_EQ(result, kRightsPollApproved);
    EXPECT_TRUE(a->rightsCertificationApproved());
    EXPECT_FALSE(a->rightsApprovalOverlayRequired());
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(a.host.unflagged_writes, 0);
    a.Destroy();
    manager.Shutdown();
}

}  // namespace
}  // namespace velmora::rights
