/*
 * Serves the queued flights one after another: Run takes a flight, and ProcessFlight settles the
 * source's identity, closes the flight and then answers the waiters that are still current. An
 * identity comes from a memo, from the ledger or from fresh hashing, in that order. The queue,
 * flight map, memos and counters are shared with the submitting threads under state_mutex, which
 * is released for hashing, ledger access and publication. Requests can be superseded at any point,
 * so currency is tested again before costly or lasting steps.
 */
#include "rights/RightsHashWorkerInternal.h"

#include "rights/LocalRightsSourceLedgerInternal.h"

#include <utility>

namespace velmora::rights {

namespace {

namespace fs = std::filesystem;

using CompletionPtr = std::shared_ptr<RightsHashCompletion>;

// The outcome keeps its default, Failed, until an answer function sets another, so a failed
// identification can be published just as it is made here.
CompletionPtr MakeCompletion(const RightsHashRequest& request, SourceLedgerStatus status,
                             const std::string& media_identity, const SequenceProof* proof) {
    auto completion = std::make_shared<RightsHashCompletion>();
    completion->purpose = request.purpose;
    completion->request_number = request.request_number;
    completion->source_generation = request.source_generation;
    completion->source_status = status;
    completion->media_identity = media_identity;
    completion->locator = request.locator;
    // A sequence request has an empty locator of its own; the resolved one and the frame figures
    // come from the proof.
    if (proof != nullptr) {
        completion->locator = proof->locator;
        completion->sequence_frame_count = proof->frame_count;
        completion->sequence_frames_without_locator = proof->frames_without_locator;
        completion->sequence_frame_locators = proof->frame_locators;
    }
    return completion;
}

// The waiter does not keep its client alive, so the answer for an instance that has gone is
// dropped here. PublishIfCurrent repeats the currency test under the client's mutex, because an
// earlier RequestIsCurrent result may be outdated by now.
void Publish(const PendingRequest& waiter, CompletionPtr completion) {
    if (const std::shared_ptr<RightsHashClientState> client = waiter.client.lock()) {
        client->PublishIfCurrent(std::move(completion));
    }
}

// Lookup failures that mean "this source is not certified here" rather than trouble.
bool CertificationIsRequired(SourceLedgerStatus status) {
    switch (status) {
        case SourceLedgerStatus::NotFound:
        case SourceLedgerStatus::TooLarge:
        case SourceLedgerStatus::TooManyRecords:
        case SourceLedgerStatus::Malformed:
        case SourceLedgerStatus::IdentityMismatch:
        case SourceLedgerStatus::ReceiptMismatch: return true;
        // Other statuses, such as IoError, end as Failed, so that trouble with the ledger is not
        // taken for a missing certification.
        default: return false;
    }
}

// The answer for the user's fresh certification: a receipt for the settled identity. The ledger
// is not touched; the instance records the approval when it commits it.
void AnswerPrepareApproval(const PendingRequest& waiter, CompletionPtr completion) {
    const RightsHashRequest& request = waiter.request;
    std::string receipt;
    completion->receipt_status = BuildCertificationReceipt(
        {request.checkbox, request.accepted_at_unix_seconds, {completion->media_identity, {}}}, receipt);
    // The outcome is still Failed at this point; receipt_status tells the instance why no receipt
    // was built.
    if (completion->receipt_status != ReceiptStatus::Ok) {
        Publish(waiter, std::move(completion));
        return;
    }
    if (!RequestIsCurrent(waiter)) return;
    completion->outcome = RightsHashOutcome::ApprovalPrepared;
    completion->origin = RightsApprovalOrigin::NewCommit;
    completion->source_status = SourceLedgerStatus::Ok;
    completion->ledger_recorded = false;
    completion->receipt = std::move(receipt);
    Publish(waiter, std::move(completion));
}

// Looks for an existing approval: the project's receipt, then the ledger under the source's
// locator, then under its identity (the media moved). Approvals found are recorded in the ledger.
void AnswerResolveExisting(const PendingRequest& waiter, CompletionPtr completion, const std::string& ledger_locator,
                           const fs::path& ledger_path, const internal::GateEnvironment& gate_environment,
                           const std::stop_token& stop) {
    const RightsHashRequest& request = waiter.request;
    // Refers into the completion, so it must not be read once the completion has been moved into
    // Publish. Each path below returns right after that move.
    const std::string& identity = completion->media_identity;
    // A ledger write gives way only to the worker's stop. A request superseded while the write is
    // running does not interrupt it.
    const CancelCallback stop_only = [&stop] { return stop.stop_requested(); };
    LocalRightsSourceLedger ledger(ledger_path);

    if (!request.receipt.empty()) {
        CertificationReceipt parsed;
        completion->receipt_status = ParseCertificationReceipt(request.receipt, parsed);
        const ApprovalGateResult gate =
            internal::EvaluateApprovalGateIn({request.receipt, {identity, {}}}, gate_environment);
        completion->gate_reason = gate.reason;
        // An indeterminate gate result settles nothing: the ledger is not consulted and the
        // completion goes out as Failed with the gate's reason. Any other refusal falls through to
        // the ledger lookups.
        if (GateReasonIsIndeterminate(gate.reason)) {
            Publish(waiter, std::move(completion));
            return;
        }
        if (gate.approved) {
            completion->outcome = RightsHashOutcome::Approved;
            completion->origin = RightsApprovalOrigin::ProjectReceipt;
            completion->receipt_status = ReceiptStatus::Ok;
            completion->receipt = request.receipt;
            // Tested before the write, so that a request already superseded leaves no record in
            // the ledger.
            if (!RequestIsCurrent(waiter)) return;
            // The approval does not depend on this write. If it fails, the outcome stays Approved
            // and ledger_recorded is false.
            completion->ledger_status = ledger.Upsert(ledger_locator, identity, request.receipt, stop_only);
            completion->ledger_recorded = completion->ledger_status == SourceLedgerStatus::Ok;
            Publish(waiter, std::move(completion));
            return;
        }
    }

    if (!RequestIsCurrent(waiter)) return;
    std::string stored;
    SourceLedgerStatus status = ledger.Find(ledger_locator, identity, stored);
    if (status == SourceLedgerStatus::Ok) {
        completion->outcome = RightsHashOutcome::Approved;
        completion->origin = RightsApprovalOrigin::LedgerLocator;
        // Replaces the status left by a refused project receipt, since the completion now carries
        // the ledger's receipt. gate_reason is not touched and still describes the project
        // receipt.
        completion->receipt_status = ReceiptStatus::Ok;
        completion->ledger_status = SourceLedgerStatus::Ok;
        completion->ledger_recorded = true;
        completion->receipt = std::move(stored);
        Publish(waiter, std::move(completion));
        return;
    }
    // Only a locator without a record, or with a record for another identity, leads to the search
    // by identity. Malformed, for example, goes straight to the final answer.
    if (status == SourceLedgerStatus::NotFound || status == SourceLedgerStatus::IdentityMismatch) {
        if (!RequestIsCurrent(waiter)) return;
        // This result replaces the first one: IdentityMismatch under the locator followed by
        // NotFound here is reported as NotFound.
        status = ledger.FindByIdentity(identity, stored);
        if (status == SourceLedgerStatus::Ok) {
            if (!RequestIsCurrent(waiter)) return;
            // Records the receipt under the present locator, so that a later lookup there can
            // succeed without the search by identity. As above, a failed write does not withdraw
            // the approval.
            const SourceLedgerStatus recorded = ledger.Upsert(ledger_locator, identity, stored, stop_only);
            completion->outcome = RightsHashOutcome::Approved;
            completion->origin = RightsApprovalOrigin::LedgerMovedSource;
            completion->receipt_status = ReceiptStatus::Ok;
            completion->ledger_status = recorded;
            completion->ledger_recorded = recorded == SourceLedgerStatus::Ok;
            completion->receipt = std::move(stored);
            Publish(waiter, std::move(completion));
            return;
        }
    }

    // Reached with the status of the last lookup: NotFound asks for a certification, IoError gives
    // Failed.
    completion->origin = RightsApprovalOrigin::None;
    completion->ledger_status = status;
    completion->outcome =
        CertificationIsRequired(status) ? RightsHashOutcome::CertificationRequired : RightsHashOutcome::Failed;
    Publish(waiter, std::move(completion));
}

}  // namespace

// An expired client counts as not current. The client's mutex is released before this returns, so
// the answer can be overtaken at once and only saves work; publication decides for itself.
bool RequestIsCurrent(const PendingRequest& waiter) noexcept {
    const std::shared_ptr<RightsHashClientState> client = waiter.client.lock();
    return client && client->IsCurrent(waiter.request.request_number, waiter.request.source_generation);
}

// The cancel test handed to the hashing functions. It locks state_mutex and then each client's
// mutex, so the caller must hold neither. One current waiter is enough to keep the flight going:
// with A superseded and B current the result is false.
bool RightsHashWorkState::FlightShouldCancel(HashFlight& flight, const std::stop_token& stop) noexcept {
    try {
        std::lock_guard<std::mutex> lock(state_mutex);
        // A stop leaves the flight open and does not count it as cancelled; ProcessFlight closes
        // it in its second phase.
        if (stopping || stop.stop_requested()) return true;
        for (const PendingRequest& waiter : flight.waiters) {
            if (RequestIsCurrent(waiter)) return false;
        }
        // Closing under the same lock as the scan keeps Submit from joining a flight that is being
        // given up; the next request for the key starts a new one. The test of the open flag
        // limits the count to one per flight, however often this is called.
        if (flight.open) {
            flight.open = false;
            ++statistics.cancelled_flights;
            const auto entry = flights.find(flight.key);
            if (entry != flights.end() && entry->second.get() == &flight) flights.erase(entry);
        }
        return true;
    } catch (...) {
        return true;
    }
}

namespace {

// Evicts in order of first insertion; updating a key does not renew its place. With a limit of 2
// and the keys a, b and a again, adding c removes a. The caller holds state_mutex. A failure only
// means that the value is not remembered.
template <typename Value>
void RememberInMemo(BoundedMemo<Value>& memo, std::size_t limit, const std::string& key, Value value) noexcept {
    try {
        const auto found = memo.entries.find(key);
        if (found != memo.entries.end()) {
            found->second = std::move(value);
            return;
        }
        memo.entries.emplace(key, std::move(value));
        try {
            memo.order.push_back(key);
        } catch (...) {
            memo.entries.erase(key);  // memo and order always hold the same keys
            return;
        }
        while (memo.entries.size() > limit && !memo.order.empty()) {
            memo.entries.erase(memo.order.front());
            memo.order.pop_front();
        }
    } catch (...) {
    }
}

}  // namespace

void RightsHashWorkState::RememberIdentityLocked(const std::string& locator, const std::string& media_identity,
                                                 const std::string& reuse_stamp) noexcept {
    if (reuse_stamp.empty()) return;  // without a stamp the memo entry could never be proven again
    // Building the value copies strings before RememberInMemo's own try is entered, so that
    // exception has to be caught here.
    try {
        RememberInMemo(identity_memo, kFileIdentityMemoLimit, locator, RememberedIdentity{media_identity, reuse_stamp});
    } catch (...) {
    }
}

void RightsHashWorkState::RememberLocked(BoundedMemo<std::string>& memo, std::size_t limit, const std::string& key,
                                         const std::string& value) noexcept {
    try {
        RememberInMemo(memo, limit, key, std::string(value));
    } catch (...) {
    }
}

// Tries the sequence memo, then the ledger, then computes the identity from the frames. The proof
// is filled before the first of these, so a computation that fails later still reports the locator
// and frame counts. Call it without state_mutex, which it and its callbacks lock themselves.
SourceLedgerStatus RightsHashWorkState::ProveSequence(HashFlight& flight, const fs::path& ledger_path,
                                                      const std::stop_token& stop, SequenceProof& proof,
                                                      std::string& media_identity, bool& reused) {
    proof = SequenceProof{};
    media_identity.clear();
    reused = false;
    const CancelCallback flight_cancel = [this, &flight, &stop] { return FlightShouldCancel(flight, stop); };

    auto frames = std::make_shared<std::vector<std::string>>();
    std::string sequence_locator;
    SourceLedgerStatus status = ResolveSequenceLocator(*flight.sequence, sequence_locator, frames.get(), flight_cancel);
    if (status != SourceLedgerStatus::Ok) return status;
    proof.locator = sequence_locator;
    proof.frame_count = frames->size();
    // An empty entry is a frame without a locator: two filled entries and one empty one give a
    // frame count of 3 and 1 here.
    for (const std::string& frame : *frames) proof.frames_without_locator += frame.empty() ? 1 : 0;
    proof.frame_locators = frames;

    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Unlike a single file, a hit needs no comparison of stamps: the key is the locator
        // resolved anew for this flight.
        const auto found = sequence_memo.entries.find(sequence_locator);
        if (found != sequence_memo.entries.end()) {
            media_identity = found->second;
            ++statistics.sequence_identity_memo_hits;
            reused = true;
            return SourceLedgerStatus::Ok;
        }
    }
    if (!ledger_path.empty()) {
        std::string identity;
        if (LocalRightsSourceLedger(ledger_path).FindIdentityByLocator(sequence_locator, identity) ==
            SourceLedgerStatus::Ok) {
            std::lock_guard<std::mutex> lock(state_mutex);
            // Lets the next flight for this sequence skip the ledger.
            RememberLocked(sequence_memo, kSequenceIdentityMemoLimit, sequence_locator, identity);
            ++statistics.sequence_identity_ledger_hits;
            media_identity = std::move(identity);
            reused = true;
            return SourceLedgerStatus::Ok;
        }
    }

    uint64_t frame_hits = 0;
    const FrameIdentityLookup lookup = [this, &frame_hits](std::string_view frame_locator, std::string& identity) {
        // Locked for each lookup and not around the computation: the cancel test takes the same
        // mutex and would deadlock, and Submit would have to wait for the hashing.
        std::lock_guard<std::mutex> lock(state_mutex);
        const auto found = frame_memo.entries.find(std::string(frame_locator));
        if (found == frame_memo.entries.end()) return false;
        identity = found->second;
        ++frame_hits;
        return true;
    };
    std::vector<std::string> frame_identities;
    uint64_t frames_hashed = 0;
    std::string identity;
    status = ComputeSequenceIdentity(*flight.sequence, *frames, identity, flight_cancel, lookup, &frame_identities,
                                     &frames_hashed);
    std::lock_guard<std::mutex> lock(state_mutex);
    statistics.sequence_frames_hashed += frames_hashed;
    // Frames already hashed stay remembered for the next attempt, whatever became of this one.
    for (std::size_t i = 0; i < frame_identities.size() && i < frames->size(); ++i) {
        // An empty identity must not enter the memo, where the lookup would return it as a hit.
        if (!frame_identities[i].empty()) {
            RememberLocked(frame_memo, kFrameIdentityMemoLimit, (*frames)[i], frame_identities[i]);
        }
    }
    if (status != SourceLedgerStatus::Ok) return status;
    // Memo hits and computed identities count only for a finished sequence, while the hashed
    // frames above also count for a failed attempt.
    statistics.sequence_frame_memo_hits += frame_hits;
    ++statistics.sequence_identities_computed;
    RememberLocked(sequence_memo, kSequenceIdentityMemoLimit, sequence_locator, identity);
    // Reused means that this attempt hashed no frame: 0 gives true even though the identity was
    // computed anew, 1 gives false.
    reused = frames_hashed == 0;
    media_identity = std::move(identity);
    return SourceLedgerStatus::Ok;
}

// Runs on the worker thread without state_mutex held. The order of the phases matters: the flight
// leaves the map before its waiters are answered, so a request arriving during the ledger work
// gets a flight of its own instead of joining a list that is no longer read.
void RightsHashWorkState::ProcessFlight(const std::shared_ptr<HashFlight>& flight, const fs::path& ledger_path,
                                        const std::stop_token& stop) {
    // Phase 1: settle the identity.
    SourceLedgerStatus status = SourceLedgerStatus::IoError;
    std::string identity;
    std::string reuse_stamp;
    bool reused = false;
    std::optional<SequenceProof> proof;
    try {
        const CancelCallback flight_cancel = [this, &flight, &stop] { return FlightShouldCancel(*flight, stop); };
        // Catches a flight whose waiters were all superseded while it was queued, before the
        // source is touched.
        if (FlightShouldCancel(*flight, stop)) {
            status = SourceLedgerStatus::Cancelled;
        } else if (!flight->sequence) {
            bool settled = false;
            try {
                SourceReuseStamp stamp;
                if (CaptureSourceReuseStamp(flight->source_path, flight->key, stamp) == SourceLedgerStatus::Ok &&
                    !stamp.digest.empty()) {
                    {
                        std::lock_guard<std::mutex> lock(state_mutex);
                        const auto found = identity_memo.entries.find(flight->key);
                        // A remembered identity counts only while the stamp captured just now has
                        // the same digest. Otherwise the ledger and then hashing are tried.
                        if (found != identity_memo.entries.end() && found->second.reuse_stamp == stamp.digest) {
                            identity = found->second.media_identity;
                            reuse_stamp = stamp.digest;
                            ++statistics.file_identity_memo_hits;
                            settled = true;
                        }
                    }
                    // The ledger lookup goes by locator alone, with no earlier stamp to compare,
                    // so this way also asks for stamp.valid.
                    if (!settled && stamp.valid && !ledger_path.empty()) {
                        std::string stored;
                        if (LocalRightsSourceLedger(ledger_path).FindIdentityByLocator(flight->key, stored) ==
                            SourceLedgerStatus::Ok) {
                            std::lock_guard<std::mutex> lock(state_mutex);
                            RememberIdentityLocked(flight->key, stored, stamp.digest);
                            ++statistics.file_identity_ledger_hits;
                            identity = std::move(stored);
                            reuse_stamp = stamp.digest;
                            settled = true;
                        }
                    }
                }
            } catch (...) {
                // Reuse is a shortcut: an exception in it leads to hashing instead of failing the
                // flight.
                settled = false;
            }
            if (settled) {
                reused = true;
                status = SourceLedgerStatus::Ok;
            } else {
                // The shortcut may have thrown after filling one of these, so both start empty
                // again.
                identity.clear();
                reuse_stamp.clear();
                {
                    std::lock_guard<std::mutex> lock(state_mutex);
                    ++statistics.file_hashes_started;
                }
                SourceReuseStamp fresh;
                status = ComputeRegularFileIdentity(flight->source_path, flight->key, identity, flight_cancel, &fresh);
                // Taken from the hashing call and not from the capture above, which was made
                // before hashing began. If it is empty, the identity is not remembered.
                reuse_stamp = fresh.digest;
            }
        } else {
            proof.emplace();
            status = ProveSequence(*flight, ledger_path, stop, *proof, identity, reused);
        }
    } catch (...) {
        // An exception becomes an ordinary failure, so the flight is still closed below and its
        // current waiters get an answer.
        status = SourceLedgerStatus::IoError;
        identity.clear();
        reused = false;
    }

    // Phase 2: close the flight. Requests arriving from here on start a new one.
    std::vector<PendingRequest> waiters;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Only a freshly hashed file is counted and remembered here. Sequences did this in
        // ProveSequence, and a reused file identity is already in the memo or was offered to it.
        // Doing it under the lock that closes the flight lets the next flight for the file find
        // the entry.
        if (status == SourceLedgerStatus::Ok && !reused && !flight->sequence) {
            ++statistics.file_identities_hashed;
            RememberIdentityLocked(flight->key, identity, reuse_stamp);
        }
        flight->open = false;
        const auto entry = flights.find(flight->key);
        // After a cancellation a newer flight may already stand under this key, so only this
        // flight's own entry is removed.
        if (entry != flights.end() && entry->second == flight) flights.erase(entry);
        // Submit adds waiters only under this lock and only while the flight is open, so none can
        // be added after the swap.
        waiters.swap(flight->waiters);
    }

    // Phase 3: answer every waiter that is still current.
    if (stop.stop_requested()) return;
    const SequenceProof* proof_ptr = proof ? &*proof : nullptr;
    for (const PendingRequest& waiter : waiters) {
        try {
            if (!RequestIsCurrent(waiter)) continue;
            if (status == SourceLedgerStatus::Cancelled) continue;
            if (status != SourceLedgerStatus::Ok) {
                // Carries no identity; the outcome stays Failed and source_status gives the cause.
                Publish(waiter, MakeCompletion(waiter.request, status, std::string(), proof_ptr));
                continue;
            }
            // Each waiter gets its own record, since purpose and numbers differ between them; the
            // list of frame locators is shared.
            CompletionPtr completion = MakeCompletion(waiter.request, SourceLedgerStatus::Ok, identity, proof_ptr);
            completion->identity_reused = reused;
            completion->reuse_stamp = reuse_stamp;
            if (waiter.request.purpose == RightsHashPurpose::PrepareApproval) {
                AnswerPrepareApproval(waiter, std::move(completion));
            } else {
                const std::string& ledger_locator = proof_ptr != nullptr ? proof_ptr->locator : waiter.request.locator;
                AnswerResolveExisting(waiter, std::move(completion), ledger_locator, ledger_path, gate_environment,
                                      stop);
            }
        } catch (...) {
            try {
                // The first completion may already have been moved away, so a new one is made. The
                // exception stays with this waiter and the loop goes on to the next.
                Publish(waiter, MakeCompletion(waiter.request, SourceLedgerStatus::IoError, identity, proof_ptr));
            } catch (...) {
            }
        }
    }
}

void RightsHashWorkState::Run(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<HashFlight> flight;
        fs::path ledger;
        try {
            std::unique_lock<std::mutex> lock(state_mutex);
            // Both stop signs belong in the condition: the manager sets them under state_mutex and
            // then notifies, so a stop cannot be missed between the test and the wait.
            wake.wait(lock, [&] { return stopping || stop.stop_requested() || !queue.empty(); });
            // Tested before the queue is used, so a stop wins over flights still waiting.
            if (stopping || stop.stop_requested()) return;
            // The flight leaves the queue but stays in the flight map until it is closed, so
            // requests for the same source can still join it while it is worked on.
            flight = std::move(queue.front());
            queue.pop_front();
            // Copied under the lock, so the whole flight uses one path without holding
            // state_mutex.
            ledger = ledger_path;
        } catch (...) {
            return;  // queued flights wait until shutdown drops them
        }
        ProcessFlight(flight, ledger, stop);
    }
}

}  // namespace velmora::rights
