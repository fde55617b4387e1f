/*
 * Keeps approved receipts by source locator in a ledger file and answers lookups by locator, by
 * identity or by both. A lookup takes the process-wide mutex and loads the file through one parsed
 * copy, which is reused while the file's state is unchanged. Stored receipts are checked against
 * their identity first, so a record whose receipt does not belong to it reads as not found. A
 * write also takes a cross-process lock, reads the file afresh, merges one record, evicts where
 * needed and persists the result before it refreshes the shared copy.
 */
#include "rights/LocalRightsSourceLedgerInternal.h"

#include "install/PlatformDirectories.h"
#include "platform/ExclusiveFileLock.h"
#include "rights/RightsCertification.h"
#include "rights/RightsLedgerFileInternal.h"
#include "rights/RightsLedgerRecoveryInternal.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::rights {

namespace {

namespace fs = std::filesystem;
using internal::LedgerRecord;
using internal::LedgerRecordMap;
using internal::LedgerUseStamps;
using internal::NativeFileState;
using internal::RecordRankMap;

// Limit on remembered uses; passing it drops the older half rather than single entries, so the
// trimming cost comes up rarely.
constexpr std::size_t kMaxUseStamps = 16384;

// The ranks computed by the last eviction, for the records that write stored.
struct RankMemo {
    fs::path path;
    // The ranks describe exactly this set of records, so the two are stored and handed on as a
    // pair.
    std::shared_ptr<const LedgerRecordMap> records;
    std::shared_ptr<const RecordRankMap> ranks;
};

// One per process, never destroyed; every member is touched only under `mutex`.
struct ProcessState {
    std::mutex mutex;
    bool cache_valid = false;
    fs::path cache_path;
    NativeFileState cache_state;
    // Result of parsing the cached file, which may be a failure. In that case the cache is valid
    // while its records are null.
    SourceLedgerStatus cache_status = SourceLedgerStatus::NotFound;
    std::shared_ptr<const LedgerRecordMap> cache_records;
    RankMemo memo;
    // Ledger that the use stamps belong to. They are dropped when another path is used.
    fs::path use_path;
    LedgerUseStamps use_stamps;
    // Only ever counts up, even across a change of path, so a larger stamp means a later use.
    uint64_t use_counter = 0;
};

// The state is allocated once and left alive, so calls made during static destruction still find a
// live mutex. The language makes the first initialisation thread-safe.
ProcessState& LedgerState() {
    static ProcessState* state = new ProcessState();
    return *state;
}

// Clearing the flag is enough to stop reuse, since the path and file state are only compared while
// it is set. The rank memo is kept.
void InvalidateLedgerCache(ProcessState& state) {
    state.cache_valid = false;
    state.cache_records.reset();
}

// Best effort: a failure only loses recency information.
void NoteLedgerUse(ProcessState& state, const fs::path& path, std::string_view key) noexcept {
    try {
        if (state.use_path != path) {
            state.use_stamps.clear();
            state.use_path = path;
        }
        state.use_stamps.insert_or_assign(std::string(key), ++state.use_counter);
        if (state.use_stamps.size() > kMaxUseStamps) {
            std::vector<uint64_t> stamps;
            stamps.reserve(state.use_stamps.size());
            for (const auto& entry : state.use_stamps) stamps.push_back(entry.second);
            // Stamps are distinct, so with 16385 entries the middle index is 8192: that many older
            // entries go and 8193 stay, among them the one just added.
            const auto middle = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() / 2);
            std::nth_element(stamps.begin(), middle, stamps.end());
            const uint64_t median = *middle;
            std::erase_if(state.use_stamps, [median](const auto& entry) { return entry.second < median; });
        }
    } catch (...) {
    }
}

// The caller must hold the state mutex. The output is non-null only when the result is Ok, and it
// points to an immutable map that stays valid after the cache moves on.
SourceLedgerStatus LoadLedger(ProcessState& state, const fs::path& path, std::shared_ptr<const LedgerRecordMap>& out,
                              bool use_cache) {
    out.reset();
    // One retry covers a file that another process replaces during the read. A second IoError is
    // returned as it is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool last = attempt == 1;
        internal::NativeReadHandle handle;
        NativeFileState file_state;
        SourceLedgerStatus status = internal::OpenBoundedFile(path, handle, file_state, internal::kLedgerMaxBytes);
        if (status == SourceLedgerStatus::IoError && !last) continue;  // replaced while opened
        if (status != SourceLedgerStatus::Ok) return status;
        // The file is opened even for a cache hit, because its current state decides whether the
        // parsed copy still applies. A missing ledger is therefore reported from the open, not
        // from the cache.
        if (use_cache && state.cache_valid && state.cache_path == path && state.cache_state == file_state) {
            out = state.cache_records;
            return state.cache_status;
        }
        std::string text;
        status = internal::ReadOpenedBoundedFile(handle, file_state, text, internal::kLedgerMaxBytes);
        if (status == SourceLedgerStatus::IoError && !last) continue;  // replaced while read
        if (status != SourceLedgerStatus::Ok) return status;

        LedgerRecordMap records;
        const SourceLedgerStatus parsed =
            internal::ParseLedger(text, records, internal::kLedgerMaxBytes, internal::kLedgerMaxRecords);
        InvalidateLedgerCache(state);
        state.cache_path = path;
        state.cache_state = file_state;
        // A parse failure is cached too, so a malformed ledger is not parsed again on each lookup
        // until its state changes.
        state.cache_status = parsed;
        if (parsed == SourceLedgerStatus::Ok)
            state.cache_records = std::make_shared<const LedgerRecordMap>(std::move(records));
        // Set last: if building the shared map throws, the cache stays invalid instead of pairing
        // the new file state with no records.
        state.cache_valid = true;
        out = state.cache_records;
        return parsed;
    }
    return SourceLedgerStatus::IoError;
}

// Proves that a receipt was made for this media identity, whatever statement it certifies.
SourceLedgerStatus ValidateReceiptBinding(std::string_view identity, std::string_view receipt) {
    if (!IsWellFormedIdentity(identity)) return SourceLedgerStatus::InvalidArgument;
    if (receipt.empty()) return SourceLedgerStatus::ReceiptMismatch;
    // The size limit is applied before parsing, so an oversized receipt costs no parse.
    if (receipt.size() > kMaxReceiptBytes) return SourceLedgerStatus::TooLarge;
    CertificationReceipt parsed;
    if (ParseCertificationReceipt(receipt, parsed) != ReceiptStatus::Ok ||
        parsed.source_scope != SourceIdentityScope::Media || !parsed.checkbox) {
        return SourceLedgerStatus::ReceiptMismatch;
    }
    // Preset to the scope that is not wanted, so that only a reported Media result passes the
    // check below.
    SourceIdentityScope scope = SourceIdentityScope::Instance;
    std::string digest;
    const ReceiptStatus status = CurrentSourceIdentitySha256({identity, {}}, scope, digest);
    if (status == ReceiptStatus::CryptographyUnavailable) return SourceLedgerStatus::CryptographyUnavailable;
    if (status != ReceiptStatus::Ok || scope != SourceIdentityScope::Media) return SourceLedgerStatus::ReceiptMismatch;
    return digest == parsed.source_identity_sha256 ? SourceLedgerStatus::Ok : SourceLedgerStatus::ReceiptMismatch;
}

// "ok" when approved; otherwise the status that an unapproved gate reason stands for, with
// `refused` for the reasons that are answers about the receipt.
SourceLedgerStatus GateStatus(std::string_view identity, std::string_view receipt, SourceLedgerStatus refused) {
    // The receipt is evaluated against the media identity alone; the instance part stays empty.
    const ApprovalGateResult gate = EvaluateApprovalGate({receipt, {identity, {}}});
    if (gate.approved) return SourceLedgerStatus::Ok;
    if (gate.reason == GateReason::CryptographyUnavailable) return SourceLedgerStatus::CryptographyUnavailable;
    // The gate could not decide, which must not be passed on as a refusal of the receipt.
    if (GateReasonIsIndeterminate(gate.reason)) return SourceLedgerStatus::InternalFailure;
    return refused;
}

// For a stored record, a receipt that fails its binding or is refused by the gate reads as
// NotFound, as if nothing were stored. Missing cryptography and an undecided gate keep their own
// status, since they say nothing about the record.
SourceLedgerStatus ClassifyStoredApproval(std::string_view identity, std::string_view receipt) {
    const SourceLedgerStatus binding = ValidateReceiptBinding(identity, receipt);
    if (binding == SourceLedgerStatus::CryptographyUnavailable) return binding;
    if (binding != SourceLedgerStatus::Ok) return SourceLedgerStatus::NotFound;
    return GateStatus(identity, receipt, SourceLedgerStatus::NotFound);
}

// A path that ends in a separator has no filename and is refused along with an empty one.
bool PathUsable(const fs::path& path) { return !path.empty() && path.has_filename(); }

// Takes the exclusive cross-process lock on the ledger's ".lock" companion.
SourceLedgerStatus AcquireWriteLock(platform::ExclusiveFileLock& lock, const fs::path& ledger_path,
                                    const internal::LedgerLockTiming& timing, const CancelCallback& cancel) {
    const platform::FileLockTiming waiting{timing.poll_interval, timing.timeout};
    // A timeout and a failed lock both end as IoError; only a cancelled wait is told apart.
    switch (lock.Acquire(platform::CompanionLockPath(ledger_path), waiting, cancel)) {
        case platform::FileLockResult::Acquired: return SourceLedgerStatus::Ok;
        case platform::FileLockResult::Cancelled: return SourceLedgerStatus::Cancelled;
        case platform::FileLockResult::Failed:
        case platform::FileLockResult::TimedOut: break;
    }
    return SourceLedgerStatus::IoError;
}

}  // namespace

// The empty path returned on failure is refused by PathUsable, so a ledger built on it answers
// InvalidArgument.
fs::path DefaultRightsLedgerPath() noexcept {
    try {
        return UserRightsLedgerFile();
    } catch (...) {
        return {};
    }
}

LocalRightsSourceLedger::LocalRightsSourceLedger(fs::path path) : path_(std::move(path)) {}

LocalRightsSourceLedger::LocalRightsSourceLedger(fs::path path, internal::LedgerLockTiming timing)
    : path_(std::move(path)), timing_(timing) {}

// Returns a receipt only if the locator is known, its record carries the same identity and the
// receipt is still approved now. The output stays empty on any other result.
SourceLedgerStatus LocalRightsSourceLedger::Find(std::string_view locator, std::string_view identity,
                                                 std::string& receipt) const {
    receipt.clear();
    try {
        if (!IsWellFormedLocator(locator) || !IsWellFormedIdentity(identity) || !PathUsable(path_)) {
            return SourceLedgerStatus::InvalidArgument;
        }
        ProcessState& state = LedgerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        std::shared_ptr<const LedgerRecordMap> records;
        const SourceLedgerStatus loaded = LoadLedger(state, path_, records, true);
        if (loaded != SourceLedgerStatus::Ok) return loaded;
        const auto found = records->find(locator);
        if (found == records->end()) return SourceLedgerStatus::NotFound;
        // Noted before the identity and approval checks, so a lookup that ends in a mismatch still
        // counts as a use of the record.
        NoteLedgerUse(state, path_, locator);
        if (found->second.identity != identity) return SourceLedgerStatus::IdentityMismatch;
        const SourceLedgerStatus verdict = ClassifyStoredApproval(identity, found->second.receipt);
        if (verdict != SourceLedgerStatus::Ok) return verdict;
        receipt = found->second.receipt;
        return SourceLedgerStatus::Ok;
    } catch (...) {
        receipt.clear();
        return SourceLedgerStatus::IoError;
    }
}

// Tells which identity was last stored for a locator. Only the binding between receipt and
// identity is proved and the approval gate is not asked, so an Ok here does not mean that the
// source is approved.
SourceLedgerStatus LocalRightsSourceLedger::FindIdentityByLocator(std::string_view locator,
                                                                  std::string& identity) const {
    identity.clear();
    try {
        if (!IsWellFormedLocator(locator) || !PathUsable(path_)) return SourceLedgerStatus::InvalidArgument;
        ProcessState& state = LedgerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        std::shared_ptr<const LedgerRecordMap> records;
        const SourceLedgerStatus loaded = LoadLedger(state, path_, records, true);
        if (loaded != SourceLedgerStatus::Ok) return loaded;
        const auto found = records->find(locator);
        if (found == records->end()) return SourceLedgerStatus::NotFound;
        const SourceLedgerStatus binding = ValidateReceiptBinding(found->second.identity, found->second.receipt);
        if (binding == SourceLedgerStatus::CryptographyUnavailable) return binding;
        if (binding != SourceLedgerStatus::Ok) return SourceLedgerStatus::NotFound;
        // Unlike in Find, the use is noted only once the record has proved valid.
        NoteLedgerUse(state, path_, locator);
        identity = found->second.identity;
        return SourceLedgerStatus::Ok;
    } catch (...) {
        identity.clear();
        return SourceLedgerStatus::IoError;
    }
}

SourceLedgerStatus LocalRightsSourceLedger::FindByIdentity(std::string_view identity, std::string& receipt) const {
    receipt.clear();
    try {
        if (!IsWellFormedIdentity(identity) || !PathUsable(path_)) return SourceLedgerStatus::InvalidArgument;
        ProcessState& state = LedgerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        std::shared_ptr<const LedgerRecordMap> records;
        const SourceLedgerStatus loaded = LoadLedger(state, path_, records, true);
        if (loaded != SourceLedgerStatus::Ok) return loaded;
        // Records are keyed by locator, so finding an identity takes a scan, and several locators
        // may share one. A record with an invalid or refused receipt is passed over in favour of
        // the next.
        for (const auto& [key, record] : *records) {
            if (record.identity != identity) continue;
            const SourceLedgerStatus binding = ValidateReceiptBinding(identity, record.receipt);
            if (binding == SourceLedgerStatus::CryptographyUnavailable) return binding;
            if (binding != SourceLedgerStatus::Ok) continue;
            const SourceLedgerStatus verdict = GateStatus(identity, record.receipt, SourceLedgerStatus::NotFound);
            if (verdict == SourceLedgerStatus::NotFound) continue;
            // An undecided gate or missing cryptography ends the scan, because NotFound would
            // claim an answer that was not reached.
            if (verdict != SourceLedgerStatus::Ok) return verdict;
            NoteLedgerUse(state, path_, key);
            receipt = record.receipt;
            return SourceLedgerStatus::Ok;
        }
        return SourceLedgerStatus::NotFound;
    } catch (...) {
        receipt.clear();
        return SourceLedgerStatus::IoError;
    }
}

// Stores or replaces the record of one locator. The receipt must pass the same binding and gate
// checks as in a lookup, and this happens before any lock is taken, so a refused receipt never
// touches the file.
SourceLedgerStatus LocalRightsSourceLedger::Upsert(std::string_view locator, std::string_view identity,
                                                   std::string_view receipt, const CancelCallback& cancel) {
    try {
        if (!IsWellFormedLocator(locator) || !PathUsable(path_)) return SourceLedgerStatus::InvalidArgument;
        SourceLedgerStatus status = ValidateReceiptBinding(identity, receipt);
        if (status != SourceLedgerStatus::Ok) return status;
        status = GateStatus(identity, receipt, SourceLedgerStatus::ReceiptMismatch);
        if (status != SourceLedgerStatus::Ok) return status;

        ProcessState& state = LedgerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Comes before the lock, whose path is derived from the ledger path.
        status = internal::EnsureLedgerParentDirectory(path_);
        if (status != SourceLedgerStatus::Ok) return status;
        // Declared after the mutex guard, so it is released before the mutex is.
        platform::ExclusiveFileLock write_lock;
        status = AcquireWriteLock(write_lock, path_, timing_, cancel);
        if (status != SourceLedgerStatus::Ok) return status;

        std::shared_ptr<const LedgerRecordMap> memo_records;
        std::shared_ptr<const RecordRankMap> memo_ranks;
        // Ranks are reused only for the same ledger. The copied pointers keep the old records and
        // ranks alive through the eviction.
        if (state.memo.path == path_) {
            memo_records = state.memo.records;
            memo_ranks = state.memo.ranks;
        }

        const LedgerRecord wanted{std::string(identity), std::string(receipt)};
        LedgerRecordMap records;
        {
            std::shared_ptr<const LedgerRecordMap> loaded;
            status = LoadLedger(state, path_, loaded, false);  // always afresh under the write lock
            if (status == SourceLedgerStatus::Ok) {
                const auto found = loaded->find(locator);
                // An identical record needs no rewrite of the file; only its recency is updated.
                if (found != loaded->end() && found->second == wanted) {
                    NoteLedgerUse(state, path_, locator);
                    return SourceLedgerStatus::Ok;
                }
                // Copied because the loaded map is shared with the cache and must not change. A
                // missing file instead leaves the map empty and starts a new ledger.
                records = *loaded;
            } else if (status != SourceLedgerStatus::NotFound) {
                InvalidateLedgerCache(state);
                // An unreadable or malformed ledger does not end the write at once: recovery
                // receives the load status and supplies the records to continue from, or a status
                // that stops the write.
                status = internal::RecoverLedgerForWrite(path_, status, records);
                if (status != SourceLedgerStatus::Ok) return status;
            }
        }

        records.insert_or_assign(std::string(locator), wanted);
        // Stamped before the eviction so that the new record ranks as the latest use.
        NoteLedgerUse(state, path_, locator);
        RecordRankMap ranks;
        const bool evicted = internal::EvictForInsertion(records, locator, memo_records.get(), memo_ranks.get(),
                                                         state.use_path == path_ ? &state.use_stamps : nullptr, ranks);
        // If eviction could not bring the map within the limit, the write stops here with the file
        // unchanged.
        if (records.size() > internal::kLedgerMaxRecords) return SourceLedgerStatus::TooManyRecords;

        // Dropped before the file is touched, so whatever way persisting fails, the next lookup
        // rereads the file.
        InvalidateLedgerCache(state);
        std::optional<NativeFileState> written;
        status = internal::PersistLedger(path_, records, &written);
        if (status != SourceLedgerStatus::Ok) return status;

        // The record is already on disk at this point, so a failure to build the snapshot only
        // discards cached data and the call still reports Ok.
        try {
            auto snapshot = std::make_shared<const LedgerRecordMap>(std::move(records));
            // Without a file state from the write there is nothing to compare later, so the cache
            // stays invalid and the next load parses the file.
            if (written) {
                state.cache_path = path_;
                state.cache_state = *written;
                state.cache_status = SourceLedgerStatus::Ok;
                state.cache_records = snapshot;
                state.cache_valid = true;
            }
            // Without an eviction the earlier memo stays, still paired with the records it was
            // computed for.
            if (evicted) {
                state.memo.path = path_;
                state.memo.records = snapshot;
                state.memo.ranks = std::make_shared<const RecordRankMap>(std::move(ranks));
            }
        } catch (...) {
            InvalidateLedgerCache(state);
            state.memo.records.reset();
            state.memo.ranks.reset();
        }
        return SourceLedgerStatus::Ok;
    } catch (...) {
        return SourceLedgerStatus::IoError;
    }
}

}  // namespace velmora::rights
