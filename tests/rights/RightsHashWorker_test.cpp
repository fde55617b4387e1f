/*
 * Tests the worker's state and the client mailbox without the manager. Enqueue stands in for the
 * manager's side by marking a request current and putting it into a flight, and ProcessNext then
 * serves the front flight on the test's own thread. Most checks can therefore read the completion,
 * the statistics and the memos straight after the call, with no waiting and no lock. The last test
 * runs the real loop on a thread, and there completions are awaited and shared state is read after
 * the join. The ledger is a real file in a temporary folder, which tests fill beforehand or block
 * by creating a folder at its path.
 */
#include "rights/RightsHashWorkerInternal.h"

#include "rights/LocalRightsSourceLedgerInternal.h"

#include "LedgerTestSupport.h"
#include "install/Sha256.h"
#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;

constexpr uint64_t kAcceptedAt = 1700000000;

// Works out the expected identity from the content itself, as the prefix followed by the SHA-256
// hex digest, so the worker's result is checked against a separate calculation.
std::string ContentIdentity(const std::string& content) {
    return std::string(kRightsSourceIdentityPrefix) + inference::Sha256Hex(content);
}

// The locator is captured from the file as it is now. Tests that edit or remove the file after
// this call get a request that no longer matches what is on disk.
RightsHashRequest ResolveRequest(uint64_t number, const fs::path& file, std::string receipt = {}) {
    RightsHashRequest request;
    request.purpose = RightsHashPurpose::ResolveExisting;
    request.request_number = number;
    // A fixed generation. Tests that advance a client by hand pass the same 3, so that the number
    // alone makes the queued request outdated.
    request.source_generation = 3;
    request.source_path = file;
    request.locator = LocatorOf(file);
    request.receipt = std::move(receipt);
    return request;
}

// Built on a resolve request without a receipt, which is why the gate reports ReceiptMissing even
// when the approval is prepared successfully.
RightsHashRequest PrepareRequest(uint64_t number, const fs::path& file) {
    RightsHashRequest request = ResolveRequest(number, file);
    request.purpose = RightsHashPurpose::PrepareApproval;
    request.checkbox = true;
    request.accepted_at_unix_seconds = kAcceptedAt;
    return request;
}

class RightsHashWorkerTest : public ::testing::Test {
protected:
    // The constructor body runs after the member initialisers, so ledger_path and state both exist
    // by now, although they are declared further down.
    RightsHashWorkerTest() { state.ledger_path = ledger_path; }

    static std::shared_ptr<RightsHashClientState> Client() { return std::make_shared<RightsHashClientState>(); }

    fs::path Media(const std::string& name, const std::string& content) const {
        const fs::path file = dir / name;
        WriteBytes(file, content);
        return file;
    }

    // Queues a request as the manager does: marks it current, then joins the open flight for the
    // same source or starts a new one.
    std::shared_ptr<HashFlight> Enqueue(const std::shared_ptr<RightsHashClientState>& client,
                                        RightsHashRequest request) {
        // Must come before the flight is queued. A running worker could otherwise pick the flight
        // up, find that its waiter is not current and cancel it.
        EXPECT_TRUE(client->MarkCurrent(request.request_number, request.source_generation));
        // A file is keyed by its locator. A sequence request arrives without one, so its key is
        // composed from the sequence description, and equal sequences meet in one flight.
        std::string key = request.locator;
        if (request.sequence) {
            EXPECT_EQ(ComposeSequenceObservationKey(*request.sequence, key), SourceLedgerStatus::Ok);
        }
        // Needed for the test that runs a worker thread, where flights and queue are used from
        // both sides.
        std::lock_guard<std::mutex> lock(state.state_mutex);
        const auto found = state.flights.find(key);
        // A flight that is no longer open has been served or given up, so a request that joined it
        // would never be answered.
        if (found != state.flights.end() && found->second->open) {
            found->second->waiters.push_back({client, std::move(request)});
            return found->second;
        }
        auto flight = std::make_shared<HashFlight>();
        // Path and sequence are copied out of the request before it is moved into the waiter list
        // below. Reading them afterwards would find a moved-from object.
        flight->source_path = request.source_path;
        flight->key = key;
        flight->sequence = request.sequence;
        flight->waiters.push_back({client, std::move(request)});
        // The flight goes into two places: the map lets later requests find and join it, and the
        // queue decides when it is served.
        state.flights.emplace(key, flight);
        state.queue.push_back(flight);
        state.wake.notify_one();
        return flight;
    }

    void ProcessNext() {
        // An ASSERT leaves only this helper, not the calling test, so the test goes on to its own
        // checks of the completion.
        ASSERT_FALSE(state.queue.empty());
        // Copies the pointer, which keeps the flight alive after it has been popped. No lock is
        // taken, so this must not be used while a worker thread is running.
        const std::shared_ptr<HashFlight> flight = state.queue.front();
        state.queue.pop_front();
        state.ProcessFlight(flight, state.ledger_path, stop.get_token());
    }

    TempDir dir{"worker"};
    fs::path ledger_path = dir / "support" / "rights-ledger-v1.txt";
    RightsHashWorkState state;
    std::stop_source stop;
};

// Preparing works out the identity and builds a receipt for it, but writes nothing: the outcome is
// ApprovalPrepared and the ledger file does not exist afterwards.
TEST_F(RightsHashWorkerTest, PrepareApprovalBuildsTheReceiptForTheHashedIdentity) {
    const std::string content = "frames of a clip";
    const fs::path file = Media("clip.mov", content);
    auto client = Client();
    const RightsHashRequest request = PrepareRequest(1, file);
    Enqueue(client, request);
    ProcessNext();

    const auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->purpose, RightsHashPurpose::PrepareApproval);
    EXPECT_EQ(completion->request_number, 1u);
    EXPECT_EQ(completion->source_generation, 3u);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::ApprovalPrepared);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::NewCommit);
    EXPECT_EQ(completion->source_status, SourceLedgerStatus::Ok);
    EXPECT_EQ(completion->receipt_status, ReceiptStatus::Ok);
    EXPECT_EQ(completion->gate_reason, GateReason::ReceiptMissing);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::NotFound);
    EXPECT_FALSE(completion->ledger_recorded);
    EXPECT_FALSE(completion->identity_reused);
    EXPECT_EQ(completion->locator, request.locator);
    EXPECT_EQ(completion->media_identity, ContentIdentity(content));
    // Captured again from the unchanged file, so the digest has to equal the one the worker put in
    // its answer.
    SourceReuseStamp stamp;
    ASSERT_EQ(CaptureSourceReuseStamp(file, request.locator, stamp), SourceLedgerStatus::Ok);
    EXPECT_EQ(completion->reuse_stamp, stamp.digest);
    EXPECT_EQ(completion->receipt, ReceiptFor(ContentIdentity(content), kAcceptedAt));
    // Feeds the receipt and identity from the answer back into the gate, which shows that a
    // prepared receipt would be accepted for this media later on.
    EXPECT_TRUE(EvaluateApprovalGate({completion->receipt, {completion->media_identity, {}}}).approved);
    EXPECT_FALSE(completion->sequence_frame_locators);

    EXPECT_EQ(state.statistics.file_hashes_started, 1u);
    EXPECT_EQ(state.statistics.file_identities_hashed, 1u);
    EXPECT_TRUE(state.flights.empty());
    EXPECT_FALSE(fs::exists(ledger_path));  // a fresh certification is recorded by its commit

    // A request the receipt cannot be built for is answered as failed.
    RightsHashRequest unchecked = PrepareRequest(2, file);
    // The manager refuses such a request in Submit. Queued directly, it shows that the worker does
    // not rely on that check and answers with a failure and an empty receipt.
    unchecked.checkbox = false;
    Enqueue(client, unchecked);
    ProcessNext();
    ASSERT_TRUE(client->completion());
    EXPECT_EQ(client->completion()->outcome, RightsHashOutcome::Failed);
    EXPECT_EQ(client->completion()->receipt_status, ReceiptStatus::CheckboxRequired);
    EXPECT_TRUE(client->completion()->receipt.empty());
}

// A receipt from the project that matches the hashed identity is enough for approval, and it is
// also written to the ledger, where other projects can find it.
TEST_F(RightsHashWorkerTest, ProjectReceiptApprovesAndIsRecorded) {
    const std::string content = "certified footage";
    const fs::path file = Media("clip.mov", content);
    const std::string receipt = ReceiptFor(ContentIdentity(content));
    auto client = Client();
    const RightsHashRequest request = ResolveRequest(1, file, receipt);
    Enqueue(client, request);
    ProcessNext();

    const auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Approved);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::ProjectReceipt);
    EXPECT_EQ(completion->gate_reason, GateReason::Approved);
    EXPECT_EQ(completion->receipt_status, ReceiptStatus::Ok);
    EXPECT_EQ(completion->receipt, receipt);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::Ok);
    EXPECT_TRUE(completion->ledger_recorded);
    std::string stored;
    // Looks the entry up through a new ledger object, so the receipt must have reached the file
    // and not just the worker's state.
    EXPECT_EQ(LocalRightsSourceLedger(ledger_path).Find(request.locator, ContentIdentity(content), stored),
              SourceLedgerStatus::Ok);
    EXPECT_EQ(stored, receipt);
}

TEST_F(RightsHashWorkerTest, ProjectApprovalStandsWhenTheLedgerCannotRecordIt) {
    const std::string content = "certified footage";
    const fs::path file = Media("clip.mov", content);
    fs::create_directories(ledger_path);  // the ledger path names a folder: unreadable, unwritable
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file, ReceiptFor(ContentIdentity(content))));
    ProcessNext();
    const auto completion = client->completion();
    ASSERT_TRUE(completion);
    // The matching receipt decides the outcome. The failed write shows only in ledger_status and
    // ledger_recorded, so a broken ledger does not take away an approval the project already has.
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Approved);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::ProjectReceipt);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::IoError);
    EXPECT_FALSE(completion->ledger_recorded);
}

// Covers the two ways the ledger can approve when the project's own receipt does not: by an entry
// under the same locator, and by the same identity stored under another one.
TEST_F(RightsHashWorkerTest, LedgerApprovesByLocatorAndByMovedIdentity) {
    const std::string content = "footage certified in another project";
    const std::string identity = ContentIdentity(content);
    // The receipt carries an acceptance time of its own, and both answers must return it
    // unchanged. Approving a moved file does not certify it anew.
    const std::string ledger_receipt = ReceiptFor(identity, 1600000000);
    const fs::path file = Media("clip.mov", content);
    const std::string locator = LocatorOf(file);
    ASSERT_EQ(LocalRightsSourceLedger(ledger_path).Upsert(locator, identity, ledger_receipt, {}),
              SourceLedgerStatus::Ok);

    // The project's receipt is for another source; the ledger knows this one under its locator.
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file, ReceiptFor(ContentIdentity("other media"))));
    ProcessNext();
    auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Approved);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::LedgerLocator);
    // The gate's verdict on the project's receipt stays visible although the ledger approved the
    // source. The second request brings no receipt at all, so there the reason is ReceiptMissing.
    EXPECT_EQ(completion->gate_reason, GateReason::SourceIdentityMismatch);
    EXPECT_EQ(completion->receipt, ledger_receipt);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::Ok);
    EXPECT_TRUE(completion->ledger_recorded);

    // The media moved: found by identity and recorded under the new locator.
    const fs::path moved = dir / "moved.mov";
    fs::rename(file, moved);
    // Built after the rename, so it carries the locator of the new path, under which the ledger
    // has no entry yet.
    const RightsHashRequest request = ResolveRequest(2, moved);
    Enqueue(client, request);
    ProcessNext();
    completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Approved);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::LedgerMovedSource);
    EXPECT_EQ(completion->gate_reason, GateReason::ReceiptMissing);
    // Ok although the request had no receipt, because the one found in the ledger takes its place.
    EXPECT_EQ(completion->receipt_status, ReceiptStatus::Ok);
    EXPECT_EQ(completion->receipt, ledger_receipt);
    EXPECT_TRUE(completion->ledger_recorded);
    std::string stored;
    EXPECT_EQ(LocalRightsSourceLedger(ledger_path).Find(request.locator, identity, stored), SourceLedgerStatus::Ok);
    // The entry under the old locator stays: recording the new place adds to the ledger and
    // replaces nothing.
    EXPECT_EQ(LocalRightsSourceLedger(ledger_path).Find(locator, identity, stored), SourceLedgerStatus::Ok);
}

// Tells two negative answers apart. With a ledger that can be searched and holds nothing, the user
// has to certify. With one that cannot be read, an approval may exist unseen, so the answer is
// Failed.
TEST_F(RightsHashWorkerTest, WithoutAnyApprovalCertificationIsRequiredOrTheLookupFailed) {
    const fs::path file = Media("clip.mov", "never certified");
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file));
    ProcessNext();
    auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::CertificationRequired);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::None);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::NotFound);
    EXPECT_EQ(completion->receipt_status, ReceiptStatus::Missing);
    EXPECT_TRUE(completion->receipt.empty());

    // This works because the first request left no ledger file behind. An existing regular file at
    // this path would make create_directories fail.
    fs::create_directories(ledger_path);
    Enqueue(client, ResolveRequest(2, file));
    ProcessNext();
    completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Failed);
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::IoError);
    // The media itself was identified, so the failure comes from the ledger alone.
    EXPECT_EQ(completion->source_status, SourceLedgerStatus::Ok);
}

// A replacement for the gate's statement digest that fails, which leaves the gate unable to judge
// any receipt.
ReceiptStatus StatementChanged(std::string& out) {
    out.clear();
    return ReceiptStatus::InvalidInput;
}

// Both the request and the ledger hold a receipt that would normally approve this file. When the
// gate cannot reach a verdict, neither is used and the outcome is Failed.
TEST_F(RightsHashWorkerTest, IndeterminateGateFailsWithoutAskingTheLedger) {
    const std::string content = "footage";
    const fs::path file = Media("clip.mov", content);
    const std::string receipt = ReceiptFor(ContentIdentity(content));
    ASSERT_EQ(LocalRightsSourceLedger(ledger_path).Upsert(LocatorOf(file), ContentIdentity(content), receipt, {}),
              SourceLedgerStatus::Ok);
    state.gate_environment.statement_sha256 = &StatementChanged;
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file, receipt));
    ProcessNext();
    const auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Failed);
    EXPECT_EQ(completion->gate_reason, GateReason::StatementDefinitionInvalid);
    EXPECT_EQ(completion->receipt_status, ReceiptStatus::Ok);
    // The entry stored above would have given Ok, so NotFound here means that no lookup for an
    // approval took place.
    EXPECT_EQ(completion->ledger_status, SourceLedgerStatus::NotFound);  // never looked up
    EXPECT_FALSE(completion->ledger_recorded);
}

// Flights are checked for current waiters before any media is read, so an abandoned source costs
// no hashing.
TEST_F(RightsHashWorkerTest, SupersededFlightIsCancelledBeforeHashing) {
    const fs::path file = Media("clip.mov", "abandoned");
    auto client = Client();
    const auto flight = Enqueue(client, ResolveRequest(1, file));
    // Advances the client without queueing anything, so the flight's only waiter is outdated when
    // it is served.
    ASSERT_TRUE(client->MarkCurrent(2, 3));  // the instance moved on
    ProcessNext();
    EXPECT_FALSE(client->completion());
    EXPECT_EQ(state.statistics.cancelled_flights, 1u);
    EXPECT_EQ(state.statistics.file_hashes_started, 0u);
    // Closing the flight and removing it from the map belong together: a later request for this
    // source then starts a new flight.
    EXPECT_FALSE(flight->open);
    EXPECT_TRUE(state.flights.empty());
}

// One outdated waiter does not cancel a flight that others still need. It is passed over, and the
// remaining two get answers built from the same identity but for their own purpose.
TEST_F(RightsHashWorkerTest, EachCurrentWaiterIsAnsweredForItsOwnPurpose) {
    const std::string content = "shared footage";
    const fs::path file = Media("clip.mov", content);
    auto superseded = Client();
    auto preparing = Client();
    auto resolving = Client();
    const auto flight = Enqueue(superseded, ResolveRequest(1, file));
    EXPECT_EQ(Enqueue(preparing, PrepareRequest(1, file)), flight);
    EXPECT_EQ(Enqueue(resolving, ResolveRequest(5, file)), flight);
    ASSERT_TRUE(superseded->MarkCurrent(2, 3));
    ProcessNext();

    EXPECT_FALSE(superseded->completion());
    ASSERT_TRUE(preparing->completion());
    EXPECT_EQ(preparing->completion()->outcome, RightsHashOutcome::ApprovalPrepared);
    ASSERT_TRUE(resolving->completion());
    EXPECT_EQ(resolving->completion()->outcome, RightsHashOutcome::CertificationRequired);
    // Numbers belong to a client, so waiters in one flight can have different ones, here 1 and 5,
    // and each answer repeats the number of its own request.
    EXPECT_EQ(resolving->completion()->request_number, 5u);
    EXPECT_EQ(preparing->completion()->media_identity, resolving->completion()->media_identity);
    EXPECT_EQ(state.statistics.file_hashes_started, 1u);  // computed once for all waiters
}

// The client is still current, so the stop token alone keeps it from being answered. The flight is
// closed and removed all the same, which leaves nothing behind that could be joined.
TEST_F(RightsHashWorkerTest, StopRequestAnswersNobody) {
    const fs::path file = Media("clip.mov", "footage");
    auto client = Client();
    const auto flight = Enqueue(client, ResolveRequest(1, file));
    stop.request_stop();
    ProcessNext();
    EXPECT_FALSE(client->completion());
    EXPECT_FALSE(flight->open);
    EXPECT_TRUE(state.flights.empty());
    EXPECT_EQ(state.statistics.file_hashes_started, 0u);
}

TEST_F(RightsHashWorkerTest, UnchangedFileIsReusedFromTheMemoAndHashedAgainAfterAChange) {
    const fs::path file = Media("clip.mov", "first version");
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file));
    ProcessNext();
    ASSERT_TRUE(client->completion());
    EXPECT_FALSE(client->completion()->identity_reused);

    Enqueue(client, ResolveRequest(2, file));
    ProcessNext();
    ASSERT_TRUE(client->completion());
    // The second answer comes from the memo, so the hash count below stays at 1 while the memo
    // hits go up to 1.
    EXPECT_TRUE(client->completion()->identity_reused);
    EXPECT_EQ(client->completion()->media_identity, ContentIdentity("first version"));
    EXPECT_EQ(state.statistics.file_identity_memo_hits, 1u);
    EXPECT_EQ(state.statistics.file_hashes_started, 1u);

    // The content grows from 13 to 22 bytes, so the change can be seen without depending on a new
    // modification time. The next request is built after the write and carries the locator of the
    // new state.
    WriteBytes(file, "second version, longer");
    Enqueue(client, ResolveRequest(3, file));
    ProcessNext();
    ASSERT_TRUE(client->completion());
    EXPECT_FALSE(client->completion()->identity_reused);
    EXPECT_EQ(client->completion()->media_identity, ContentIdentity("second version, longer"));
    // Requests 1 and 3 were hashed, and request 2 was not.
    EXPECT_EQ(state.statistics.file_hashes_started, 2u);
    EXPECT_EQ(state.statistics.file_identities_hashed, 2u);
}

TEST_F(RightsHashWorkerTest, LedgerIdentityForTheLocatorSparesHashing) {
    const fs::path file = Media("clip.mov", "footage");
    // The ledger vouches for an identity; the worker takes it without reading the media.
    const std::string vouched = IdentityFor(42);
    ASSERT_EQ(LocalRightsSourceLedger(ledger_path).Upsert(LocatorOf(file), vouched, ReceiptFor(vouched), {}),
              SourceLedgerStatus::Ok);
    auto client = Client();
    Enqueue(client, ResolveRequest(1, file));
    ProcessNext();
    const auto completion = client->completion();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->media_identity, vouched);
    EXPECT_TRUE(completion->identity_reused);
    EXPECT_EQ(completion->outcome, RightsHashOutcome::Approved);
    EXPECT_EQ(completion->origin, RightsApprovalOrigin::LedgerLocator);
    EXPECT_EQ(state.statistics.file_identity_ledger_hits, 1u);
    EXPECT_EQ(state.statistics.file_hashes_started, 0u);
    EXPECT_EQ(state.statistics.file_identities_hashed, 0u);
    // The identity taken from the ledger is remembered too, so the memo can answer the next
    // request for this locator.
    EXPECT_EQ(state.identity_memo.entries.at(LocatorOf(file)).media_identity, vouched);
}

TEST_F(RightsHashWorkerTest, IdentityFailuresReachEveryCurrentWaiter) {
    const fs::path file = Media("clip.mov", "footage");
    auto client = Client();
    const RightsHashRequest stale = ResolveRequest(1, file);
    // The request was built before this write, so its locator describes the 7 bytes of the old
    // content and the file now holds 14.
    WriteBytes(file, "edited footage");
    Enqueue(client, stale);
    ProcessNext();
    ASSERT_TRUE(client->completion());
    EXPECT_EQ(client->completion()->outcome, RightsHashOutcome::Failed);
    EXPECT_EQ(client->completion()->source_status, SourceLedgerStatus::FileChanged);
    // No identity is given for a file that does not match its locator, while the locator is still
    // returned so that the client can tell which source failed.
    EXPECT_TRUE(client->completion()->media_identity.empty());
    EXPECT_EQ(client->completion()->locator, stale.locator);

    // Again the request has to be built first, while there is a file to take the locator from.
    const RightsHashRequest gone = ResolveRequest(2, file);
    fs::remove(file);
    Enqueue(client, gone);
    ProcessNext();
    ASSERT_TRUE(client->completion());
    EXPECT_EQ(client->completion()->source_status, SourceLedgerStatus::NotRegularFile);
    // Neither failure counts as a hashed identity.
    EXPECT_EQ(state.statistics.file_identities_hashed, 0u);
}

// Follows one sequence through three levels: computed from its frames, answered by the sequence
// memo, and rebuilt from remembered frames after that memo is emptied.
TEST_F(RightsHashWorkerTest, SequenceFlightsShareTheirProofAndRememberFrames) {
    const fs::path f1 = Media("f1.exr", "frame one");
    const fs::path f3 = Media("f3.exr", "frame three");
    // The second frame is never written. A gap does not fail the sequence: it is counted as a
    // frame without a locator, so the three frames split into two hashed and one missing.
    auto sequence = std::make_shared<const RightsSequenceSource>(RightsSequenceSource{1, 3, {f1, dir / "f2.exr", f3}});
    const auto request_for = [&](uint64_t number, RightsHashPurpose purpose) {
        RightsHashRequest request;
        request.purpose = purpose;
        request.request_number = number;
        request.source_generation = 3;
        request.sequence = sequence;
        // Set for both purposes to keep the helper simple. Only preparing an approval needs the
        // checkbox and the time.
        request.checkbox = true;
        request.accepted_at_unix_seconds = kAcceptedAt;
        return request;
    };
    auto a = Client();
    auto b = Client();
    Enqueue(a, request_for(1, RightsHashPurpose::ResolveExisting));
    Enqueue(b, request_for(1, RightsHashPurpose::PrepareApproval));
    ProcessNext();

    std::string locator;
    std::vector<std::string> frames;
    // The expected locator, frame list and identity are computed directly from the same sequence,
    // outside the flight, for comparison with what the worker delivers.
    ASSERT_EQ(ResolveSequenceLocator(*sequence, locator, &frames, {}), SourceLedgerStatus::Ok);
    std::string identity;
    ASSERT_EQ(ComputeSequenceIdentity(*sequence, frames, identity, {}, {}), SourceLedgerStatus::Ok);
    for (const auto& client : {a, b}) {
        const auto completion = client->completion();
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->locator, locator);
        EXPECT_EQ(completion->media_identity, identity);
        EXPECT_EQ(completion->sequence_frame_count, 3u);
        EXPECT_EQ(completion->sequence_frames_without_locator, 1u);
        ASSERT_TRUE(completion->sequence_frame_locators);
        EXPECT_EQ(*completion->sequence_frame_locators, frames);
        // The reuse stamp belongs to single files, so a sequence answer leaves it empty.
        EXPECT_TRUE(completion->reuse_stamp.empty());
        EXPECT_FALSE(completion->identity_reused);
    }
    // Compares the pointers and not the contents: both answers refer to one frame list, which is
    // why it must not be changed through either of them.
    EXPECT_EQ(a->completion()->sequence_frame_locators, b->completion()->sequence_frame_locators);
    EXPECT_EQ(a->completion()->outcome, RightsHashOutcome::CertificationRequired);
    EXPECT_EQ(b->completion()->outcome, RightsHashOutcome::ApprovalPrepared);
    EXPECT_EQ(state.statistics.sequence_identities_computed, 1u);
    EXPECT_EQ(state.statistics.sequence_frames_hashed, 2u);

    // Asked again: the sequence memo answers.
    Enqueue(a, request_for(2, RightsHashPurpose::ResolveExisting));
    ProcessNext();
    ASSERT_TRUE(a->completion());
    EXPECT_TRUE(a->completion()->identity_reused);
    EXPECT_EQ(state.statistics.sequence_identity_memo_hits, 1u);

    // Without the sequence entry the remembered frames still spare all hashing.
    state.sequence_memo = {};
    Enqueue(a, request_for(3, RightsHashPurpose::ResolveExisting));
    ProcessNext();
    ASSERT_TRUE(a->completion());
    EXPECT_TRUE(a->completion()->identity_reused);
    EXPECT_EQ(a->completion()->media_identity, identity);
    // Both existing frames come from the file memo, so the hashed count stays at 2, while the
    // sequence identity is put together a second time. The answer still counts as reused because
    // no frame was read. The missing frame adds no hit.
    EXPECT_EQ(state.statistics.sequence_frame_memo_hits, 2u);
    EXPECT_EQ(state.statistics.sequence_frames_hashed, 2u);
    EXPECT_EQ(state.statistics.sequence_identities_computed, 2u);
}

TEST_F(RightsHashWorkerTest, MemosAreBoundedFirstInFirstOut) {
    // Methods whose names end in Locked take no lock themselves and expect the caller to hold
    // state_mutex.
    std::lock_guard<std::mutex> lock(state.state_mutex);
    state.RememberIdentityLocked(LocatorFor(0), IdentityFor(0), "");
    EXPECT_TRUE(state.identity_memo.entries.empty());  // nothing without a reuse stamp
    for (uint64_t n = 0; n < kFileIdentityMemoLimit; ++n)
        state.RememberIdentityLocked(LocatorFor(n), IdentityFor(n), "s");
    state.RememberIdentityLocked(LocatorFor(0), IdentityFor(9), "t");  // overwriting does not protect it
    // The overwrite changes the value but leaves the entry in its old place in the order, so it is
    // still the next one to be dropped.
    EXPECT_EQ(state.identity_memo.entries.at(LocatorFor(0)).media_identity, IdentityFor(9));
    state.RememberIdentityLocked(LocatorFor(kFileIdentityMemoLimit), IdentityFor(1), "s");
    EXPECT_EQ(state.identity_memo.entries.size(), kFileIdentityMemoLimit);
    // The order list must name each entry exactly once. If the overwrite had added a second
    // mention of entry 0, the list would be longer than the map and later evictions would go
    // wrong.
    EXPECT_EQ(state.identity_memo.order.size(), kFileIdentityMemoLimit);
    EXPECT_EQ(state.identity_memo.entries.count(LocatorFor(0)), 0u);
    EXPECT_EQ(state.identity_memo.entries.count(LocatorFor(1)), 1u);

    BoundedMemo<std::string> memo;
    // With a limit of 3, adding 0, 1, 2 and 3 pushes out 0, the oldest, and leaves 1, 2 and 3 in
    // order.
    for (int n = 0; n < 4; ++n) RightsHashWorkState::RememberLocked(memo, 3, std::to_string(n), "v");
    EXPECT_EQ(memo.entries.count("0"), 0u);
    EXPECT_EQ(memo.order, (std::deque<std::string>{"1", "2", "3"}));
}

// The cancel test is more than a query. When no current waiter is left, it also closes the flight,
// takes it out of the map and counts it. During shutdown it returns true and leaves the flight as
// it is.
TEST_F(RightsHashWorkerTest, FlightCancelTestSeesCurrentWaitersAndShutdown) {
    const fs::path file = Media("clip.mov", "footage");
    auto client = Client();
    const auto flight = Enqueue(client, ResolveRequest(1, file));
    EXPECT_FALSE(state.FlightShouldCancel(*flight, stop.get_token()));
    {
        std::lock_guard<std::mutex> lock(state.state_mutex);
        state.stopping = true;
    }
    EXPECT_TRUE(state.FlightShouldCancel(*flight, stop.get_token()));
    EXPECT_TRUE(flight->open);  // shutdown does not count as abandoned
    {
        std::lock_guard<std::mutex> lock(state.state_mutex);
        state.stopping = false;
    }
    // The waiter does not own the client, so dropping this reference destroys it and the flight
    // has nobody left to answer.
    client.reset();  // the instance is gone
    EXPECT_TRUE(state.FlightShouldCancel(*flight, stop.get_token()));
    EXPECT_FALSE(flight->open);
    EXPECT_TRUE(state.flights.empty());
    EXPECT_EQ(state.statistics.cancelled_flights, 1u);
}

TEST(RightsHashClientStateTest, OnlyTheCurrentRequestIsKept) {
    RightsHashClientState client;
    EXPECT_FALSE(client.MarkCurrent(0, 1));
    // A new mailbox must not treat zero as a current request, or an answer with unset numbers
    // could be published into it.
    EXPECT_FALSE(client.IsCurrent(0, 0));
    ASSERT_TRUE(client.MarkCurrent(5, 1));
    EXPECT_TRUE(client.IsCurrent(5, 1));
    EXPECT_FALSE(client.IsCurrent(5, 2));
    EXPECT_FALSE(client.MarkCurrent(5, 2));  // not newer: nothing changes, the generation neither
    EXPECT_FALSE(client.MarkCurrent(4, 2));
    EXPECT_TRUE(client.IsCurrent(5, 1));

    auto completion = std::make_shared<RightsHashCompletion>();
    completion->request_number = 5;
    // Number and generation must both match. The same object is offered twice with only the
    // generation changed, from 2 to 1, and is kept the second time.
    completion->source_generation = 2;
    client.PublishIfCurrent(completion);  // another source generation
    EXPECT_FALSE(client.completion());
    completion->source_generation = 1;
    client.PublishIfCurrent(completion);
    EXPECT_EQ(client.completion(), completion);
    // Publishing null is ignored and does not clear the mailbox. That is left to clear_completion
    // or to a newer request.
    client.PublishIfCurrent(nullptr);
    EXPECT_EQ(client.completion(), completion);
    client.clear_completion();
    EXPECT_FALSE(client.completion());

    // Puts an answer back, so that the next step has something to drop.
    client.PublishIfCurrent(completion);
    ASSERT_TRUE(client.MarkCurrent(6, 1));  // advancing drops the held completion
    EXPECT_FALSE(client.completion());
    // A late answer to request 5 is turned away once request 6 is current. This is what keeps slow
    // work from overwriting newer state.
    client.PublishIfCurrent(completion);
    EXPECT_FALSE(client.completion());
}

// Returns the very object that satisfied the test instead of fetching it again, since a newer
// request could have emptied the mailbox in between.
std::shared_ptr<const RightsHashCompletion> WaitForCompletion(const RightsHashClientState& client, uint64_t number) {
    std::shared_ptr<const RightsHashCompletion> found;
    const bool arrived = test_support::Eventually([&] {
        found = client.completion();
        return found && found->request_number == number;
    });
    // On a timeout found may still hold an answer to another request, so null is returned in its
    // place.
    return arrived ? found : nullptr;
}

TEST_F(RightsHashWorkerTest, WorkerThreadServesFlightsUntilStopped) {
    const std::string content = "footage";
    const fs::path file = Media("clip.mov", content);
    // If an ASSERT ends the test early, the destructor of jthread requests a stop and joins, so
    // the thread does not go on using the fixture's state.
    std::jthread worker([this](std::stop_token token) { state.Run(token); });

    auto client = Client();
    Enqueue(client, PrepareRequest(1, file));
    const auto prepared = WaitForCompletion(*client, 1);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->outcome, RightsHashOutcome::ApprovalPrepared);

    // Requests for several sources while another thread keeps superseding its own client.
    auto other = Client();
    std::thread superseder([&] {
        for (uint64_t n = 1; n <= 50; ++n) {
            other->MarkCurrent(n, 3);
            (void)other->completion();
        }
    });
    std::vector<std::shared_ptr<RightsHashClientState>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Client());
        // Each client asks for a file of its own, so four separate flights are queued while the
        // worker is already running.
        Enqueue(clients.back(),
                ResolveRequest(1, Media("clip" + std::to_string(i) + ".mov", "footage " + std::to_string(i))));
    }
    superseder.join();
    for (int i = 0; i < 4; ++i) {
        const auto completion = WaitForCompletion(*clients[i], 1);
        ASSERT_TRUE(completion) << i;
        EXPECT_EQ(completion->media_identity, ContentIdentity("footage " + std::to_string(i)));
    }

    {
        // The flag, the stop request and the wake-up are made under state_mutex, so a worker that
        // checks the flag under this lock cannot fall asleep between the change and the
        // notification.
        std::lock_guard<std::mutex> lock(state.state_mutex);
        state.stopping = true;
        worker.request_stop();
        state.wake.notify_all();
    }
    worker.join();
    // One for clip.mov and four for the numbered clips. Reading without the lock is fine here
    // because the join has ended the worker and made its writes visible.
    EXPECT_EQ(state.statistics.file_identities_hashed, 5u);
}

}  // namespace
}  // namespace velmora::rights
