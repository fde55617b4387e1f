#pragma once

// The records that cross between a plug-in instance and the rights hashing worker: the request
// an instance submits, the immutable completion the worker makes for it, the per-instance
// mailbox that decides which completion is current, and the hashing counters.

#include "rights/RightsCertification.h"
#include "rights/SourceIdentityInternal.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::rights {

struct RightsHashRequest {
    RightsHashPurpose purpose = RightsHashPurpose::ResolveExisting;
    uint64_t request_number = 0;                           // increasing per instance; 0 is invalid
    uint64_t source_generation = 0;                        // the instance's source generation when asked
    std::filesystem::path source_path;                     // the media file; empty for a sequence
    std::string locator;                                   // the file locator; empty for a sequence
    std::shared_ptr<const RightsSequenceSource> sequence;  // empty for a file
    std::string receipt;                                   // resolve-existing: the project's receipt, possibly empty
    bool checkbox = false;                                 // prepare-approval: the dialog's checkbox
    uint64_t accepted_at_unix_seconds = 0;                 // prepare-approval: certification time
};

struct RightsHashCompletion {
    RightsHashPurpose purpose = RightsHashPurpose::ResolveExisting;
    uint64_t request_number = 0;
    uint64_t source_generation = 0;
    RightsHashOutcome outcome = RightsHashOutcome::Failed;
    RightsApprovalOrigin origin = RightsApprovalOrigin::None;
    SourceLedgerStatus source_status = SourceLedgerStatus::Ok;  // result of identifying the source
    ReceiptStatus receipt_status = ReceiptStatus::Missing;
    GateReason gate_reason = GateReason::ReceiptMissing;  // the gate's reason for the project receipt
    SourceLedgerStatus ledger_status = SourceLedgerStatus::NotFound;
    bool ledger_recorded = false;  // the ledger holds this approval under this source's locator
    bool identity_reused = false;  // the identity came from a memo or the ledger without hashing
    std::string reuse_stamp;       // the file's reuse stamp digest; empty for sequences
    std::string locator;           // the file locator, or the sequence locator
    std::string media_identity;    // when it was determined
    std::string receipt;           // the approving or prepared receipt text
    uint64_t sequence_frame_count = 0;
    uint64_t sequence_frames_without_locator = 0;
    std::shared_ptr<const std::vector<std::string>> sequence_frame_locators;  // shared by one flight
};

// One per plug-in instance. Only a completion that carries the current request number and source
// generation at the moment of publication is kept, so a superseded answer never shows.
class RightsHashClientState {
public:
    // Makes the pair current when the number is newer than the current one (and not 0), and
    // drops the held completion.
    bool MarkCurrent(uint64_t request_number, uint64_t source_generation) noexcept;
    bool IsCurrent(uint64_t request_number, uint64_t source_generation) const noexcept;
    void PublishIfCurrent(std::shared_ptr<const RightsHashCompletion> completion) noexcept;
    // Reads and resets of the held completion; they never wait for the client's mutex.
    std::shared_ptr<const RightsHashCompletion> completion() const noexcept;
    void clear_completion() noexcept;

private:
    // The completion slot: a shared reference loaded and replaced in one step under its own
    // short lock, taken after the client's mutex when both are held. (std::atomic<shared_ptr> of
    // libstdc++ 12 releases its internal lock with relaxed ordering after a load, which leaves a
    // load and a later store unordered.)
    class CompletionSlot {
    public:
        std::shared_ptr<const RightsHashCompletion> load() const noexcept {
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                return value_;
            } catch (...) {
                return nullptr;
            }
        }
        void store(std::shared_ptr<const RightsHashCompletion> value) noexcept {
            std::shared_ptr<const RightsHashCompletion> previous;  // released outside the lock
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                previous.swap(value_);
                value_ = std::move(value);
            } catch (...) {
            }
        }

    private:
        mutable std::mutex mutex_;
        std::shared_ptr<const RightsHashCompletion> value_;
    };

    mutable std::mutex mutex_;
    uint64_t current_request_number_ = 0;
    uint64_t current_source_generation_ = 0;
    CompletionSlot latest_completion_;
};

struct RightsHashStatistics {
    uint64_t file_hashes_started = 0;
    uint64_t file_identities_hashed = 0;
    uint64_t coalesced_requests = 0;
    uint64_t cancelled_flights = 0;
    uint64_t file_identity_memo_hits = 0;
    uint64_t file_identity_ledger_hits = 0;
    uint64_t sequence_identities_computed = 0;
    uint64_t sequence_frames_hashed = 0;
    uint64_t sequence_frame_memo_hits = 0;
    uint64_t sequence_identity_memo_hits = 0;
    uint64_t sequence_identity_ledger_hits = 0;

    bool operator==(const RightsHashStatistics&) const = default;
};

}  // namespace velmora::rights
