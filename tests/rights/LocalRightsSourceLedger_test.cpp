/*
 * Exercises a file-backed store of rights receipts, keyed by source locator, through its calls and
 * through the bytes, inodes and file names it leaves on disk. Each test but the last works in a
 * scratch folder of its own, so no ledger file is shared between tests. A ledger is filled either
 * through Upsert or by writing its text directly, which reaches states that Upsert refuses to
 * create. The tests expect Upsert to check its arguments before it touches the folder, then to
 * hold a lock file beside the ledger while it changes it. Lookups are expected to judge stored
 * receipts again rather than accept them because they are on disk.
 */
#include "rights/LocalRightsSourceLedgerInternal.h"

#include "install/PlatformDirectories.h"
#include "rights/RightsLedgerFileInternal.h"

#include "LedgerTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::rights {
namespace {

using namespace velmora::rights::testing;
using internal::LedgerRecord;
using internal::LedgerRecordMap;

constexpr SourceLedgerStatus kOk = SourceLedgerStatus::Ok;

// Parses the bytes on disk without a ledger object, so nothing a ledger remembers can hide what
// was really written. A parse failure is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value; the caller then goes on with whatever the map holds.
LedgerRecordMap ReadLedger(const fs::path& path) {
    LedgerRecordMap records;
    EXPECT_EQ(internal::ParseLedger(ReadBytes(path), records, internal::kLedgerMaxBytes, internal::kLedgerMaxRecords),
              kOk);
    return records;
}

TEST(LocalRightsSourceLedgerTest, RecordsAndFindsACertification) {
    TempDir dir;
    // The "support" folder does not exist yet, so the first Upsert has to create it.
    const fs::path path = dir / "support" / "rights-ledger-v1.txt";
    LocalRightsSourceLedger ledger(path);
    const std::string receipt = ReceiptFor(IdentityFor(1));

    // Starting from a non-empty string shows that a failed lookup clears its output instead of
    // leaving the old value there.
    std::string out = "stale";
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::NotFound);  // no file yet
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), receipt, {}), kOk);

    // The expected text comes from the test helpers, so this pins the file format byte for byte.
    EXPECT_EQ(ReadBytes(path), "VELMORA-RIGHTS-SOURCE-LEDGER/1\n" + RecordLine(LocatorFor(1), IdentityFor(1), receipt));
    // The lock file stays behind after Upsert returns, and its permission bits give access to the
    // owner alone.
    struct stat lock_info {};
    ASSERT_EQ(::stat((path.native() + ".lock").c_str(), &lock_info), 0);
    EXPECT_EQ(lock_info.st_mode & 0777, 0600u);

    ASSERT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), kOk);
    EXPECT_EQ(out, receipt);
    ASSERT_EQ(ledger.FindIdentityByLocator(LocatorFor(1), out), kOk);
    EXPECT_EQ(out, IdentityFor(1));
    ASSERT_EQ(ledger.FindByIdentity(IdentityFor(1), out), kOk);
    EXPECT_EQ(out, receipt);

    // Another ledger object on the same path sees the same records.
    EXPECT_EQ(LocalRightsSourceLedger(path).Find(LocatorFor(1), IdentityFor(1), out), kOk);
    // An unknown locator or identity is NotFound, while a known locator paired with another
    // identity is IdentityMismatch. The output is empty after the mismatch, so a caller cannot
    // pick up the receipt of the recorded identity.
    EXPECT_EQ(ledger.Find(LocatorFor(2), IdentityFor(1), out), SourceLedgerStatus::NotFound);
    EXPECT_EQ(ledger.FindByIdentity(IdentityFor(2), out), SourceLedgerStatus::NotFound);
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(2), out), SourceLedgerStatus::IdentityMismatch);
    EXPECT_TRUE(out.empty());
}

TEST(LocalRightsSourceLedgerTest, RefusesBadArgumentsAndReceipts) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    LocalRightsSourceLedger ledger(path);
    const std::string identity = IdentityFor(1);
    const std::string good = ReceiptFor(identity);
    // This receipt builds without error but names an instance instead of a source identity, so it
    // cannot vouch for any source.
    std::string instance_scoped;
    ASSERT_EQ(BuildCertificationReceipt({true, 1700000000, {{}, "velmora-instance:v1:abc"}}, instance_scoped),
              ReceiptStatus::Ok);
    // Both strings are 10 characters long, so the checkbox digit is the one thing that changes in
    // an otherwise good receipt.
    std::string unchecked = good;
    unchecked.replace(unchecked.find("checkbox=1"), 10, "checkbox=0");
    // The last digit goes from '1' to 'A', which is still hexadecimal and keeps the length; only
    // the letter case breaks the locator.
    std::string upper_locator = LocatorFor(1);
    upper_locator.back() = 'A';

    struct Case {
        const char* name;
        std::string locator;
        std::string identity;
        std::string receipt;
        SourceLedgerStatus expected;
    };
    // The 513-byte text is no valid receipt either, yet it must yield TooLarge and not
    // ReceiptMismatch, so size is judged before content.
    const Case cases[] = {
        {"upper-case locator", upper_locator, identity, good, SourceLedgerStatus::InvalidArgument},
        {"identity as locator", identity, identity, good, SourceLedgerStatus::InvalidArgument},
        {"malformed identity", LocatorFor(1), "velmora-source:file-sha256-v1:xyz", good,
         SourceLedgerStatus::InvalidArgument},
        {"empty receipt", LocatorFor(1), identity, "", SourceLedgerStatus::ReceiptMismatch},
        {"513-byte receipt", LocatorFor(1), identity, std::string(513, 'r'), SourceLedgerStatus::TooLarge},
        {"instance-scoped receipt", LocatorFor(1), identity, instance_scoped, SourceLedgerStatus::ReceiptMismatch},
        {"checkbox cleared", LocatorFor(1), identity, unchecked, SourceLedgerStatus::ReceiptMismatch},
        {"receipt for another identity", LocatorFor(1), identity, ReceiptFor(IdentityFor(2)),
         SourceLedgerStatus::ReceiptMismatch},
        {"older statement", LocatorFor(1), identity, ReceiptForOldStatement(identity),
         SourceLedgerStatus::ReceiptMismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ledger.Upsert(c.locator, c.identity, c.receipt, {}), c.expected) << c.name;
    }
    EXPECT_TRUE(dir.Names().empty());  // nothing was written, not even the lock file

    std::string out;
    // Neither path names a file: the first is empty, and appending "" to the folder leaves a
    // trailing separator with an empty filename.
    for (const fs::path& bad : {fs::path(), dir.path() / ""}) {
        LocalRightsSourceLedger unusable(bad);
        EXPECT_EQ(unusable.Upsert(LocatorFor(1), identity, good, {}), SourceLedgerStatus::InvalidArgument);
        EXPECT_EQ(unusable.Find(LocatorFor(1), identity, out), SourceLedgerStatus::InvalidArgument);
        EXPECT_EQ(unusable.FindIdentityByLocator(LocatorFor(1), out), SourceLedgerStatus::InvalidArgument);
        EXPECT_EQ(unusable.FindByIdentity(identity, out), SourceLedgerStatus::InvalidArgument);
    }
    // No ledger file exists at this point, so these results show that malformed arguments are told
    // apart from records that are merely absent.
    EXPECT_EQ(ledger.Find(LocatorFor(1), "bad", out), SourceLedgerStatus::InvalidArgument);
    EXPECT_EQ(ledger.FindByIdentity(upper_locator, out), SourceLedgerStatus::InvalidArgument);
    // A folder given without a trailing separator has a filename, so it passes as an argument and
    // fails only when it is read as a file.
    EXPECT_EQ(LocalRightsSourceLedger(dir.path()).Find(LocatorFor(1), identity, out), SourceLedgerStatus::IoError);
}

TEST(LocalRightsSourceLedgerTest, StoredReceiptsAreJudgedAgain) {
    TempDir dir;
    // The text is written directly because Upsert would refuse the first two records.
    const fs::path path = dir / "rights-ledger-v1.txt";
    const std::string shared = IdentityFor(7);
    // 1: an older statement; 2: a receipt bound to another identity; 3 and 4 both approve `shared`.
    WriteBytes(path, LedgerText({
                         {LocatorFor(1), {IdentityFor(1), ReceiptForOldStatement(IdentityFor(1))}},
                         {LocatorFor(2), {IdentityFor(2), ReceiptFor(IdentityFor(9))}},
                         {LocatorFor(3), {shared, ReceiptFor(shared, 300)}},
                         {LocatorFor(4), {shared, ReceiptFor(shared, 400)}},
                     }));
    LocalRightsSourceLedger ledger(path);
    std::string out;
    // Locator and identity both match the record, but a receipt for another statement text no
    // longer counts as a certification.
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::NotFound);
    // The identity a receipt vouches for survives a change of the statement text.
    ASSERT_EQ(ledger.FindIdentityByLocator(LocatorFor(1), out), kOk);
    EXPECT_EQ(out, IdentityFor(1));
    EXPECT_EQ(ledger.FindByIdentity(IdentityFor(1), out), SourceLedgerStatus::NotFound);

    // The receipt here vouches for identity 9, not 2, so even the locator lookup must not report
    // the recorded identity.
    EXPECT_EQ(ledger.Find(LocatorFor(2), IdentityFor(2), out), SourceLedgerStatus::NotFound);
    EXPECT_EQ(ledger.FindIdentityByLocator(LocatorFor(2), out), SourceLedgerStatus::NotFound);

    // Two approving records: the smaller key answers.
    ASSERT_EQ(ledger.FindByIdentity(shared, out), kOk);
    // The accepted times 300 and 400 make the two receipts differ, which reveals that locator 3
    // answered and that the later time did not win.
    EXPECT_EQ(out, ReceiptFor(shared, 300));
}

TEST(LocalRightsSourceLedgerTest, AnEqualRecordWritesNothing) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    LocalRightsSourceLedger ledger(path);
    const std::string receipt = ReceiptFor(IdentityFor(1));
    ASSERT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), receipt, {}), kOk);
    // The inode number serves as the witness for writes: it stays the same if the file is left
    // alone and changes when another file takes its place.
    const ino_t inode = InodeOf(path);
    ASSERT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), receipt, {}), kOk);
    EXPECT_EQ(InodeOf(path), inode);

    // A different receipt for the same locator replaces the record and the file.
    const std::string later = ReceiptFor(IdentityFor(1), 1800000000);
    ASSERT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), later, {}), kOk);
    EXPECT_NE(InodeOf(path), inode);
    EXPECT_EQ(ReadLedger(path).at(LocatorFor(1)), (LedgerRecord{IdentityFor(1), later}));
}

TEST(LocalRightsSourceLedgerTest, SeesChangesMadeByOthersAndAlternatesPaths) {
    TempDir dir;
    const fs::path a = dir / "a" / "rights-ledger-v1.txt";
    const fs::path b = dir / "b" / "rights-ledger-v1.txt";
    LocalRightsSourceLedger ledger_a(a);
    LocalRightsSourceLedger ledger_b(b);
    ASSERT_EQ(ledger_a.Upsert(LocatorFor(1), IdentityFor(1), ReceiptFor(IdentityFor(1)), {}), kOk);
    ASSERT_EQ(ledger_b.Upsert(LocatorFor(2), IdentityFor(2), ReceiptFor(IdentityFor(2)), {}), kOk);
    std::string out;
    // The second round runs after both ledgers have been read, so contents remembered for one path
    // would show up here if they were used for the other.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ledger_a.Find(LocatorFor(1), IdentityFor(1), out), kOk);
        EXPECT_EQ(ledger_b.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::NotFound);
        EXPECT_EQ(ledger_b.Find(LocatorFor(2), IdentityFor(2), out), kOk);
        EXPECT_EQ(ledger_a.Find(LocatorFor(2), IdentityFor(2), out), SourceLedgerStatus::NotFound);
    }

    // Another process replaces ledger A: the next lookup notices the new file.
    WriteBytes(a, LedgerText({{LocatorFor(3), {IdentityFor(3), ReceiptFor(IdentityFor(3))}}}));
    // WriteBytes truncates the file in place and keeps its inode, so the ledger cannot rely on the
    // inode number alone to notice the change.
    EXPECT_EQ(ledger_a.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::NotFound);
    EXPECT_EQ(ledger_a.Find(LocatorFor(3), IdentityFor(3), out), kOk);
}

TEST(LocalRightsSourceLedgerTest, DamagedLedgerIsQuarantinedAndSalvaged) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    // Ten whole records are followed by a line that breaks off without a newline, as an
    // interrupted write might leave it.
    std::string text = "VELMORA-RIGHTS-SOURCE-LEDGER/1\n";
    for (uint64_t n = 0; n < 10; ++n) text += RecordLine(LocatorFor(n), IdentityFor(n), ReceiptFor(IdentityFor(n)));
    text += "record=half-written";
    WriteBytes(path, text);
    LocalRightsSourceLedger ledger(path);

    std::string out;
    // Record 1 is intact, yet the lookup reports the whole file as Malformed; salvage is left to
    // Upsert, which may write.
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::Malformed);
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::Malformed);  // cached verdict
    ASSERT_EQ(ledger.Upsert(LocatorFor(20), IdentityFor(20), ReceiptFor(IdentityFor(20)), {}), kOk);

    const LedgerRecordMap records = ReadLedger(path);
    // Ten salvaged records plus the new one make 11; the broken line is dropped.
    EXPECT_EQ(records.size(), 11u);
    EXPECT_EQ(records.count(LocatorFor(20)), 1u);
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), kOk);
    std::vector<std::string> quarantined;
    for (const std::string& name : dir.Names()) {
        if (name.rfind("rights-ledger-v1.txt.quarantine-", 0) == 0) quarantined.push_back(name);
    }
    ASSERT_EQ(quarantined.size(), 1u);
    // The quarantined copy holds the damaged text in full, including the broken line that salvage
    // could not use.
    EXPECT_EQ(ReadBytes(dir / quarantined[0]), text);
}

TEST(LocalRightsSourceLedgerTest, NewerFormatVersionIsNeverTouched) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    // The header differs from the known one only in its version number. Salvaging such a file like
    // a damaged one would destroy records that this version cannot read.
    const std::string newer = "VELMORA-RIGHTS-SOURCE-LEDGER/2\nrecord=something-else\n";
    WriteBytes(path, newer);
    const ino_t inode = InodeOf(path);
    LocalRightsSourceLedger ledger(path);
    std::string out;
    EXPECT_EQ(ledger.Find(LocatorFor(1), IdentityFor(1), out), SourceLedgerStatus::Malformed);
    EXPECT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), ReceiptFor(IdentityFor(1)), {}),
              SourceLedgerStatus::Malformed);
    EXPECT_EQ(ReadBytes(path), newer);
    EXPECT_EQ(InodeOf(path), inode);
    // The lock file shows that Upsert took the lock before it refused, and the absence of any
    // other name shows that nothing was quarantined.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"rights-ledger-v1.txt", "rights-ledger-v1.txt.lock"}));
}

TEST(LocalRightsSourceLedgerTest, WaitsForTheWriteLockOfAnotherHolder) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    // Short times let the attempts against a held lock give up within milliseconds.
    const internal::LedgerLockTiming quick{std::chrono::milliseconds(1), std::chrono::milliseconds(20)};
    LocalRightsSourceLedger ledger(path, quick);
    const std::string receipt = ReceiptFor(IdentityFor(1));

    int asked = 0;
    // Returning false means keep waiting, and returning true means cancel.
    const CancelCallback count_asks = [&] {
        ++asked;
        return false;
    };
    ASSERT_EQ(ledger.Upsert(LocatorFor(1), IdentityFor(1), receipt, count_asks), kOk);
    EXPECT_EQ(asked, 0);  // a free lock never consults the predicate

    // A separate open file description conflicts like another process would.
    const int holder = ::open((path.native() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    // The first Upsert left the lock file in place, so it can be opened without O_CREAT.
    ASSERT_GE(holder, 0);
    // LOCK_NB turns an unexpected conflict into a failed assertion instead of a hang.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string other = ReceiptFor(IdentityFor(2));
    // The predicate is asked repeatedly during the wait, and running out of time is reported as
    // IoError, distinct from Cancelled.
    EXPECT_EQ(ledger.Upsert(LocatorFor(2), IdentityFor(2), other, count_asks), SourceLedgerStatus::IoError);
    EXPECT_GT(asked, 1);
    asked = 0;
    EXPECT_EQ(ledger.Upsert(LocatorFor(2), IdentityFor(2), other,
                            [&] {
                                ++asked;
                                return true;
                            }),
              SourceLedgerStatus::Cancelled);
    EXPECT_EQ(asked, 1);
    // A predicate that throws counts as a request to cancel, and the exception does not escape
    // from Upsert.
    EXPECT_EQ(ledger.Upsert(LocatorFor(2), IdentityFor(2), other, []() -> bool { throw 1; }),
              SourceLedgerStatus::Cancelled);
    // None of the three blocked attempts may have written, so the first record is still alone.
    EXPECT_EQ(ReadLedger(path).size(), 1u);

    ::close(holder);
    // Closing the only descriptor of that open file description released the flock, so the same
    // call now succeeds.
    EXPECT_EQ(ledger.Upsert(LocatorFor(2), IdentityFor(2), other, {}), kOk);
    EXPECT_EQ(ReadLedger(path).size(), 2u);
}

TEST(LocalRightsSourceLedgerTest, FullLedgerEvictsButKeepsRecentlyUsedRecords) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    std::map<std::string, Entry> full;
    // Accepted times rise with the record number, from 1000 for record 0 to 5095 for record 4095,
    // which fixes the expected order of eviction.
    for (uint64_t n = 0; n < 4096; ++n) full[LocatorFor(n)] = {IdentityFor(n), ReceiptFor(IdentityFor(n), 1000 + n)};
    WriteBytes(path, LedgerText(full));
    LocalRightsSourceLedger ledger(path);

    // Record 0 is the oldest certification, but a lookup marks it as used, even one that fails.
    std::string out;
    EXPECT_EQ(ledger.Find(LocatorFor(0), IdentityFor(77), out), SourceLedgerStatus::IdentityMismatch);
    // The ledger is full at 4096, so one record must go. Record 0 (time 1000) was just looked up
    // and is spared, so record 1 (time 1001) is evicted and the size stays the same.
    ASSERT_EQ(ledger.Upsert(LocatorFor(5000), IdentityFor(5000), ReceiptFor(IdentityFor(5000)), {}), kOk);
    LedgerRecordMap records = ReadLedger(path);
    EXPECT_EQ(records.size(), 4096u);
    EXPECT_EQ(records.count(LocatorFor(0)), 1u);
    EXPECT_EQ(records.count(LocatorFor(1)), 0u);
    EXPECT_EQ(records.count(LocatorFor(5000)), 1u);

    // The next insertion reuses the remembered ranks and goes on with the next oldest.
    ASSERT_EQ(ledger.Upsert(LocatorFor(5001), IdentityFor(5001), ReceiptFor(IdentityFor(5001)), {}), kOk);
    records = ReadLedger(path);
    EXPECT_EQ(records.size(), 4096u);
    // Record 2 (time 1002) is next in line, and a single eviction is enough, so record 3 survives.
    EXPECT_EQ(records.count(LocatorFor(2)), 0u);
    EXPECT_EQ(records.count(LocatorFor(3)), 1u);
}

TEST(LocalRightsSourceLedgerTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    constexpr int kPerProcess = 25;
    std::vector<std::string> receipts;
    // Receipts are built before the fork, so a failed expectation in the helper is reported by the
    // parent process.
    for (int n = 0; n < 2 * kPerProcess; ++n) receipts.push_back(ReceiptFor(IdentityFor(n)));

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            ::close(start[1]);
            // No byte is ever sent: read blocks until every write end of the pipe is closed and
            // then returns 0. The child therefore has to close its own copy first, or it would
            // wait forever. An interrupted read is retried.
            char byte;
            while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // What this checks is that no record is lost, not how long a writer waits: on a loaded
            // machine (or under a sanitizer) the other process's writes can hold the lock past the
            // product's few seconds, which would fail an upsert for a reason the test is not about.
            const internal::LedgerLockTiming patient{std::chrono::milliseconds(10), std::chrono::minutes(2)};
            LocalRightsSourceLedger ledger(path, patient);
            // Test failures recorded in a child would not reach the parent, so they are counted
            // and passed back as the exit status. Leaving through _exit also skips destructors and
            // exit handlers of objects copied from the parent.
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                // The ranges do not overlap: child 0 writes records 0 to 24 and child 1 writes 25
                // to 49.
                const int n = child * kPerProcess + i;
                if (ledger.Upsert(LocatorFor(n), IdentityFor(n), receipts[n], {}) != kOk) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    ::close(start[0]);
    ::close(start[1]);  // both writers start together
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status of its own, so WIFEXITED is checked first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const LedgerRecordMap records = ReadLedger(path);
    // If a writer saved records it had read before the other's last write, that write would vanish
    // and the count would fall below 50.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(2 * kPerProcess));
    for (int n = 0; n < 2 * kPerProcess; ++n) {
        EXPECT_EQ(records.at(LocatorFor(n)), (LedgerRecord{IdentityFor(n), receipts[n]})) << n;
    }
    // A leftover temporary name would mean that a write did not clean up after itself.
    for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST(LocalRightsSourceLedgerTest, DefaultsToTheUserLedgerFile) {
    // Stays empty if the lookup of the user's folder throws; the default path must then be empty
    // too, and the constructor must not throw.
    fs::path expected;
    try {
        expected = UserRightsLedgerFile();
    } catch (...) {
    }
    EXPECT_EQ(DefaultRightsLedgerPath(), expected);
    EXPECT_EQ(LocalRightsSourceLedger().path(), expected);
    if (!expected.empty()) {
        EXPECT_EQ(expected.filename(), "rights-ledger-v1.txt");
    }
}

}  // namespace
}  // namespace velmora::rights
