#pragma once

// The per-user rights ledger file "rights-ledger-v1.txt": its records, grammar and limits, the
// bounded change-detecting read, and the durable replacement through which every new version is
// written. Internal to the rights ledger; nothing here locks or logs.

#include "rights/NativeFileInternal.h"
#include "rights/SourceIdentityInternal.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rights::internal {

inline constexpr std::string_view kLedgerHeader = "VELMORA-RIGHTS-SOURCE-LEDGER/1";
inline constexpr std::string_view kLedgerVersionPrefix = "VELMORA-RIGHTS-SOURCE-LEDGER/";
inline constexpr std::string_view kLedgerRecordPrefix = "record=";
inline constexpr std::size_t kLedgerMaxBytes = 4194304;  // 4 MiB
inline constexpr std::size_t kLedgerMaxRecords = 4096;
inline constexpr std::size_t kLedgerRecoveryMaxBytes = 33554432;  // 32 MiB
inline constexpr std::size_t kLedgerRecoveryMaxRecords = 65536;
inline constexpr std::size_t kLedgerMaxReceiptBytes = 512;

// The value stored for one locator.
struct LedgerRecord {
    std::string identity;
    std::string receipt;

    bool operator==(const LedgerRecord&) const = default;
};

// Keyed by locator, in byte-wise order, with lookup by string view.
using LedgerRecordMap = std::map<std::string, LedgerRecord, std::less<>>;

// Opens a regular file for reading and captures its state. Once opened, the descriptor stays in
// the handle whatever the result ("too-large" included, so the beginning can still be read).
SourceLedgerStatus OpenBoundedFile(const std::filesystem::path& path, NativeReadHandle& handle, NativeFileState& state,
                                   std::size_t max_bytes);
// Reads the whole file opened by OpenBoundedFile and proves it did not change meanwhile; a file
// changed or replaced while read gives "io-error".
SourceLedgerStatus ReadOpenedBoundedFile(const NativeReadHandle& handle, const NativeFileState& state, std::string& out,
                                         std::size_t max_bytes);
// Parses a whole ledger text; `out` is replaced only on "ok".
SourceLedgerStatus ParseLedger(std::string_view text, LedgerRecordMap& out, std::size_t max_bytes,
                               std::size_t max_records);
// One record line without its LF; `key` views the key inside `line`.
bool ParseRecordLine(std::string_view line, std::string_view& key, LedgerRecord& record);
bool HexDecode(std::string_view text, std::string& out);
// The file text of a record map, validating every record.
SourceLedgerStatus SerializeLedger(const LedgerRecordMap& records, std::string& out);

// Writes a new version of the ledger durably: exclusive 0600 sibling temporary file, write,
// flush, close, read back and parse, atomic rename, directory flush. When it can prove that the
// file now at `path` is the one it wrote, it reports that file's state in `written_state`.
SourceLedgerStatus PersistLedger(const std::filesystem::path& path, const LedgerRecordMap& records,
                                 std::optional<NativeFileState>* written_state);
SourceLedgerStatus EnsureLedgerParentDirectory(const std::filesystem::path& path);
SourceLedgerStatus AtomicReplace(const std::filesystem::path& from, const std::filesystem::path& to);
SourceLedgerStatus SynchronizeParentDirectory(const std::filesystem::path& path);

// Shared by temporary and quarantine names: each call returns the next value, starting at 0.
uint64_t NextTemporaryFileCounter() noexcept;

}  // namespace velmora::rights::internal
