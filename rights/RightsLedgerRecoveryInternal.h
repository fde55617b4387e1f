#pragma once

// The two steps of a ledger write that decide which records survive: recovery of a ledger that
// failed to load (parse it under wider limits, or salvage its record lines and move the damaged
// file aside; a ledger of another format version is never touched), and eviction of records in a
// fixed order of worth until the map fits the limits. Internal to the rights ledger; they run
// only inside a write, under the process's ledger mutex and the cross-process write lock.

#include "rights/RightsLedgerFileInternal.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::rights::internal {

// What eviction knows about one record's receipt.
struct RecordRank {
    bool approved = false;                  // the receipt approves the record's identity now
    uint64_t accepted_at_unix_seconds = 0;  // 0 when the receipt does not parse

    bool operator==(const RecordRank&) const = default;
};

using RecordRankMap = std::map<std::string, RecordRank, std::less<>>;
// Per-key stamp of the last use in this process; larger is more recent.
using LedgerUseStamps = std::map<std::string, uint64_t, std::less<>>;

// True when the text begins with the header of a ledger format version other than 1.
bool StartsWithOtherVersionHeader(std::string_view text) noexcept;

// Given the failed status of a normal load, either hands back the records to continue with
// ("ok") or the status to fail the write with.
SourceLedgerStatus RecoverLedgerForWrite(const std::filesystem::path& path, SourceLedgerStatus load_status,
                                         LedgerRecordMap& out);
// Every well-formed record line of a damaged ledger text; a later line replaces an earlier one.
void SalvageLedgerRecords(std::string_view text, LedgerRecordMap& out);

// Trims `records` to the limits, never removing `protected_key`, and fills `ranks` for every
// remaining record but the protected one. Returns whether the map was over a limit on entry
// (false leaves `ranks` empty). The memo maps, from the previous eviction, may be absent;
// `use_stamps` is absent when the process's stamps belong to another ledger path.
bool EvictForInsertion(LedgerRecordMap& records, std::string_view protected_key, const LedgerRecordMap* memo_records,
                       const RecordRankMap* memo_ranks, const LedgerUseStamps* use_stamps, RecordRankMap& ranks);

// The size the map would have as a file.
uint64_t LedgerFileSize(const LedgerRecordMap& records) noexcept;

}  // namespace velmora::rights::internal
