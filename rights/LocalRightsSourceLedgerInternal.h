#pragma once

// The per-user memory of certified media: for every media source the user certified, its
// identity and receipt keyed by the source's locator, so that the same media is recognised as
// certified in another project or after it moved. Only media-scoped receipts enter the ledger.
//
// Every ledger object of the process shares one parsed-file cache and one mutex, held for each
// whole operation; writers also hold an exclusive lock on the ledger path with ".lock" appended,
// so processes never replace the file at once. Readers take no file lock: the file is only ever
// replaced atomically and a read that raced a replacement is retried once. No operation throws.

#include "core/Cancellation.h"
#include "rights/SourceIdentityInternal.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::rights {

namespace internal {

// How a writer waits for another process's write lock.
struct LedgerLockTiming {
    std::chrono::milliseconds poll_interval{10};
    std::chrono::milliseconds timeout{3000};
};

}  // namespace internal

// The per-user ledger file, or an empty path when the platform names no user folder (every
// operation of a ledger on an empty path answers "invalid-argument").
std::filesystem::path DefaultRightsLedgerPath() noexcept;

class LocalRightsSourceLedger {
public:
    explicit LocalRightsSourceLedger(std::filesystem::path path = DefaultRightsLedgerPath());
    LocalRightsSourceLedger(std::filesystem::path path, internal::LedgerLockTiming timing);

    // The stored receipt for this locator, when it was made for this identity and still approves
    // it ("identity-mismatch" when the locator holds another identity).
    SourceLedgerStatus Find(std::string_view locator, std::string_view identity, std::string& receipt) const;
    // The identity stored for this locator, when its receipt was made for that identity. The
    // statement the receipt certifies is not checked: it still vouches for the file's identity.
    SourceLedgerStatus FindIdentityByLocator(std::string_view locator, std::string& identity) const;
    // A stored receipt that approves this identity under any locator (the smallest such key).
    SourceLedgerStatus FindByIdentity(std::string_view identity, std::string& receipt) const;
    // Records the certification durably under the locator. The predicate is asked only while
    // another process holds the write lock; it may be empty.
    SourceLedgerStatus Upsert(std::string_view locator, std::string_view identity, std::string_view receipt,
                              const CancelCallback& cancel);

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    internal::LedgerLockTiming timing_;
};

}  // namespace velmora::rights
