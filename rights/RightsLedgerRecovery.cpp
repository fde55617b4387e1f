/*
 * Settles which records a ledger write continues with. RecoverLedgerForWrite turns a failed load
 * into a record map, either by parsing again under the recovery limits or by collecting the lines
 * that still parse and moving the damaged file aside. That map may exceed the normal limits, so
 * EvictForInsertion has to trim it afterwards, erasing from the least worthy end of a priority
 * queue. The ranks from one eviction can be passed to the next as its memo.
 */
#include "rights/RightsLedgerRecoveryInternal.h"

#include "rights/RightsCertification.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace velmora::rights::internal {

namespace {

namespace fs = std::filesystem;

// The longest header line StartsWithOtherVersionHeader accepts is 29 prefix bytes, 9 digits and an
// LF, 39 bytes in all, so this probe holds it whole.
constexpr std::size_t kVersionProbeBytes = 256;
constexpr int kQuarantineAttempts = 16;
constexpr std::size_t kMaxVersionDigits = 9;

std::string QuarantineStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm calendar{};
    char text[32];
    if (::gmtime_r(&now, &calendar) != nullptr && std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &calendar) > 0) {
        return text;
    }
    return std::to_string(static_cast<long long>(now));
}

// Errors after which a rename may still work. ENOTSUP and EOPNOTSUPP are equal on some platforms,
// which this chain allows and a switch with both labels would not.
bool LinkUnsupported(int error) noexcept {
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

// Moves the damaged ledger aside under a fresh quarantine name.
SourceLedgerStatus QuarantineLedger(const fs::path& path) {
    const std::string stamp = QuarantineStamp();
    const std::string pid = std::to_string(::getpid());
    for (int attempt = 0; attempt < kQuarantineAttempts; ++attempt) {
        const std::string name =
            path.native() + ".quarantine-" + stamp + "-" + pid + "-" + std::to_string(NextTemporaryFileCounter());
        // link fails with EEXIST when the name is taken, where rename would replace that file, so
        // an earlier quarantine file is kept and the next counter value is tried.
        if (::link(path.c_str(), name.c_str()) == 0) {
            // Both names now refer to the same file. ENOENT means the ledger name is already gone,
            // which is the wanted result; on another error the new name is removed again and the
            // ledger keeps its place.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT) return SynchronizeParentDirectory(path);
            ::unlink(name.c_str());
            return SourceLedgerStatus::DurabilityFailure;
        }
        const int error = errno;
        if (error == EEXIST) continue;
        if (error == ENOENT) return SourceLedgerStatus::Ok;
        if (LinkUnsupported(error)) {
            if (::rename(path.c_str(), name.c_str()) == 0) return SynchronizeParentDirectory(path);
            return errno == ENOENT ? SourceLedgerStatus::Ok : SourceLedgerStatus::DurabilityFailure;
        }
        return SourceLedgerStatus::DurabilityFailure;
    }
    return SourceLedgerStatus::DurabilityFailure;
}

// Reads up to the first 256 bytes of an open file.
SourceLedgerStatus ReadPrefix(int fd, std::string& out) {
    out.clear();
    char buffer[kVersionProbeBytes];
    std::size_t total = 0;
    while (total < sizeof buffer) {
        const ssize_t count = ::pread(fd, buffer + total, sizeof buffer - total, static_cast<off_t>(total));
        if (count < 0) {
            if (errno == EINTR) continue;
            return SourceLedgerStatus::IoError;
        }
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
    }
    out.assign(buffer, total);
    return SourceLedgerStatus::Ok;
}

// Used both to build the total and to subtract evicted records, so EvictForInsertion needs no
// recount. Receipt bytes count twice: a key of 20, an identity of 64 and a receipt of 100 bytes
// give 20 + 64 + 200 + 10 = 294.
uint64_t RecordFileSize(std::string_view key, const LedgerRecord& record) noexcept {
    return key.size() + record.identity.size() + 2 * record.receipt.size() + 10;
}

// The verdict the approval gate gives for this receipt and media identity, with the statement
// digest computed at most once per eviction run.
class RankComputer {
public:
    RecordRank Compute(const LedgerRecord& record) {
        RecordRank rank;
        CertificationReceipt receipt;
        if (ParseCertificationReceipt(record.receipt, receipt) != ReceiptStatus::Ok) return rank;
        // Set before the approval checks, so a receipt that parses but is rejected still sorts by
        // age among the unapproved records.
        rank.accepted_at_unix_seconds = receipt.accepted_at_unix_seconds;
        const std::string* statement = StatementDigest();
        if (statement == nullptr || !receipt.checkbox || receipt.statement_id != kCertificationStatementId ||
            receipt.statement_version != kCertificationStatementVersion || receipt.statement_sha256 != *statement ||
            receipt.source_scope != SourceIdentityScope::Media || !IsWellFormedIdentity(record.identity)) {
            return rank;
        }
        SourceIdentityScope scope = SourceIdentityScope::Instance;
        std::string digest;
        rank.approved = CurrentSourceIdentitySha256({record.identity, {}}, scope, digest) == ReceiptStatus::Ok &&
                        scope == SourceIdentityScope::Media && digest == receipt.source_identity_sha256;
        return rank;
    }

private:
    // A failed attempt is remembered as well; the null result then leaves every record computed in
    // this run unapproved.
    const std::string* StatementDigest() {
        if (!statement_tried_) {
            statement_tried_ = true;
            std::string digest;
            if (CurrentCertificationStatementSha256(digest) == ReceiptStatus::Ok) statement_ = std::move(digest);
        }
        return statement_ ? &*statement_ : nullptr;
    }

    bool statement_tried_ = false;
    std::optional<std::string> statement_;
};

// Eviction takes the smallest key first. Tier 0 is an unapproved record, 1 an approved one without
// a use stamp, 2 an approved one with a stamp. Within a tier the older use goes first, then a
// record whose identity is shared, then the earlier acceptance. The locator settles ties, so the
// order is fully determined.
struct Candidate {
    uint64_t tier = 0;
    uint64_t last_use = 0;
    uint64_t sole_identity = 0;
    uint64_t accepted_at_unix_seconds = 0;
    // Stays valid while other records are erased, since std::map invalidates only iterators to the
    // erased element.
    LedgerRecordMap::iterator record;

    auto Key() const { return std::tie(tier, last_use, sole_identity, accepted_at_unix_seconds, record->first); }
    // Ordered so that the priority queue yields the smallest candidate first.
    bool operator>(const Candidate& other) const { return Key() > other.Key(); }
};

}  // namespace

// Version 2 gives true; 1, 02, 2x, a ten-digit number or a first line without its LF gives false,
// and RecoverLedgerForWrite then goes on to parse or replace the file.
bool StartsWithOtherVersionHeader(std::string_view text) noexcept {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, lf);
    if (line == kLedgerHeader || line.substr(0, kLedgerVersionPrefix.size()) != kLedgerVersionPrefix) return false;
    const std::string_view digits = line.substr(kLedgerVersionPrefix.size());
    if (digits.empty() || digits.size() > kMaxVersionDigits || digits.front() == '0') return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void SalvageLedgerRecords(std::string_view text, LedgerRecordMap& out) {
    out.clear();
    std::size_t offset = 0;
    while (offset < text.size() && out.size() < kLedgerRecoveryMaxRecords) {
        std::size_t lf = text.find('\n', offset);
        // A last line without its LF is still tried; the offset then becomes size + 1 and ends the
        // loop.
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view piece = text.substr(offset, lf - offset);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        std::string_view key;
        LedgerRecord record;
        if (ParseRecordLine(piece, key, record)) out.insert_or_assign(std::string(key), std::move(record));
        offset = lf + 1;
    }
}

SourceLedgerStatus RecoverLedgerForWrite(const fs::path& path, SourceLedgerStatus load_status, LedgerRecordMap& out) {
    out.clear();
    // These three statuses concern the content, which can be recovered. Others go straight back,
    // so a call with Ok would return Ok with an empty map.
    if (load_status != SourceLedgerStatus::TooLarge && load_status != SourceLedgerStatus::TooManyRecords &&
        load_status != SourceLedgerStatus::Malformed) {
        return load_status;
    }

    LedgerRecordMap salvaged;
    {
        NativeReadHandle handle;
        NativeFileState state;
        const SourceLedgerStatus opened = OpenBoundedFile(path, handle, state, kLedgerRecoveryMaxBytes);
        if (opened == SourceLedgerStatus::NotFound) return SourceLedgerStatus::Ok;  // a new ledger starts
        if (opened == SourceLedgerStatus::TooLarge) {
            std::string prefix;
            const SourceLedgerStatus read = ReadPrefix(handle.fd, prefix);
            if (read != SourceLedgerStatus::Ok) return read;
            if (StartsWithOtherVersionHeader(prefix)) return load_status;
            // Too large to salvage: the whole file goes aside.
        } else if (opened != SourceLedgerStatus::Ok) {
            return opened;
        } else {
            std::string text;
            const SourceLedgerStatus read = ReadOpenedBoundedFile(handle, state, text, kLedgerRecoveryMaxBytes);
            if (read != SourceLedgerStatus::Ok) return read;
            if (StartsWithOtherVersionHeader(text)) return load_status;
            LedgerRecordMap parsed;
            // A ledger of 5000 records fails the normal limit of 4096 but parses here, and the
            // file keeps its place on disk.
            if (ParseLedger(text, parsed, kLedgerRecoveryMaxBytes, kLedgerRecoveryMaxRecords) ==
                SourceLedgerStatus::Ok) {
                out = std::move(parsed);  // eviction brings it back within the normal limits
                return SourceLedgerStatus::Ok;
            }
            SalvageLedgerRecords(text, salvaged);
        }
    }

    // The damaged file has to be out of the way before records are handed back; if this step
    // fails, `out` stays empty and the salvaged records are dropped. After TooLarge the salvaged
    // map is empty, so the write starts from no records.
    const SourceLedgerStatus moved = QuarantineLedger(path);
    if (moved != SourceLedgerStatus::Ok) return moved;
    out = std::move(salvaged);
    return SourceLedgerStatus::Ok;
}

uint64_t LedgerFileSize(const LedgerRecordMap& records) noexcept {
    uint64_t size = kLedgerHeader.size() + 1;
    for (const auto& [key, record] : records) size += RecordFileSize(key, record);
    return size;
}

bool EvictForInsertion(LedgerRecordMap& records, std::string_view protected_key, const LedgerRecordMap* memo_records,
                       const RecordRankMap* memo_ranks, const LedgerUseStamps* use_stamps, RecordRankMap& ranks) {
    ranks.clear();
    uint64_t size = LedgerFileSize(records);
    const auto over_limit = [&] { return records.size() > kLedgerMaxRecords || size > kLedgerMaxBytes; };
    if (!over_limit()) return false;

    std::unordered_map<std::string, uint64_t> identity_counts;  // owns its keys: records are erased below
    for (const auto& entry : records) ++identity_counts[entry.second.identity];

    RankComputer computer;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->first == protected_key) continue;
        std::optional<RecordRank> rank;
        if (memo_records != nullptr && memo_ranks != nullptr) {
            const auto remembered = memo_records->find(it->first);
            const auto remembered_rank = memo_ranks->find(it->first);
            // A remembered rank is reused only while identity and receipt are both unchanged,
            // which saves parsing and hashing.
            if (remembered != memo_records->end() && remembered->second == it->second &&
                remembered_rank != memo_ranks->end()) {
                rank = remembered_rank->second;
            }
        }
        if (!rank) rank = computer.Compute(it->second);
        ranks.insert_or_assign(it->first, *rank);

        Candidate candidate;
        candidate.record = it;
        candidate.accepted_at_unix_seconds = rank->accepted_at_unix_seconds;
        if (rank->approved) {
            candidate.tier = 1;
            if (use_stamps != nullptr) {
                const auto stamp = use_stamps->find(it->first);
                if (stamp != use_stamps->end()) {
                    candidate.tier = 2;
                    candidate.last_use = stamp->second;
                }
            }
            candidate.sole_identity = identity_counts[it->second.identity] < 2 ? 1 : 0;
        }
        queue.push(candidate);
    }

    // An empty queue ends the loop even above a limit: no record but the protected one is left
    // then.
    while (over_limit() && !queue.empty()) {
        Candidate candidate = queue.top();
        queue.pop();
        if (candidate.tier != 0) {
            // An eviction can leave another record as the last of its identity while its queued
            // key still says shared. If A and B share one, erasing A drops the count to 1, so B
            // comes up with 0, is set to 1 and goes back behind shared records of equal tier and
            // use. Counts only fall here, so a record is requeued at most once and the loop ends.
            const uint64_t sole = identity_counts[candidate.record->second.identity] < 2 ? 1 : 0;
            if (sole != candidate.sole_identity) {
                candidate.sole_identity = sole;
                queue.push(candidate);
                continue;
            }
        }
        // Count, size and rank are updated through the iterator, so the erase has to come last.
        --identity_counts[candidate.record->second.identity];
        size -= RecordFileSize(candidate.record->first, candidate.record->second);
        ranks.erase(candidate.record->first);
        records.erase(candidate.record);
    }
    return true;
}

}  // namespace velmora::rights::internal
