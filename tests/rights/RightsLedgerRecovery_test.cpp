/*
 * Checks what becomes of a ledger that cannot be read normally, and which records give way when a
 * new one does not fit. The recovery tests write a file, hand RecoverLedgerForWrite the status of
 * a failed read, and compare the records returned with what is left at the path and in quarantine.
 * The eviction tests stay in memory: they fill a map up to or past 4,096 records or 4 MiB, name
 * one protected key, and compare the map before and after EvictForInsertion.
 */
#include "rights/RightsLedgerRecoveryInternal.h"

#include "LedgerTestSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velmora::rights::internal {
namespace {

using namespace velmora::rights::testing;

const std::string kHeader = "VELMORA-RIGHTS-SOURCE-LEDGER/1\n";

std::string GoodLine(uint64_t n) { return RecordLine(LocatorFor(n), IdentityFor(n), ReceiptFor(IdentityFor(n))); }

std::vector<std::string> QuarantineNames(const TempDir& dir) {
    std::vector<std::string> names;
    for (const std::string& name : dir.Names()) {
        if (name.find(".quarantine-") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST(RightsLedgerSalvageTest, KeepsEveryWellFormedLineAndTheLastOfEachKey) {
    const std::string later = RecordLine(LocatorFor(1), IdentityFor(7), ReceiptFor(IdentityFor(7)));
    std::string crlf;
    for (const std::string& line : {kHeader, GoodLine(2), GoodLine(3)}) {
        // Swaps the LF for CR LF, on the header too, which gives a text that ParseLedger refuses
        // but salvage accepts.
        crlf += line.substr(0, line.size() - 1) + "\r\n";
    }
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint64_t> keys;
    };
    // Salvage judges line by line, so two of these texts carry no header at all. The line
    // "record=x|y|z" has the right prefix and three fields, but their contents are ill formed and
    // it is dropped.
    const Case cases[] = {
        {"empty", "", {}},
        {"broken lines skipped", kHeader + GoodLine(1) + "garbage\n\nrecord=x|y|z\n" + GoodLine(2), {1, 2}},
        {"order does not matter", GoodLine(3) + GoodLine(1), {1, 3}},
        {"last piece without LF", GoodLine(1) + GoodLine(2).substr(0, GoodLine(2).size() - 1), {1, 2}},
        {"CRLF line ends", crlf, {2, 3}},
    };
    for (const Case& c : cases) {
        LedgerRecordMap out{{"stale", {}}};
        SalvageLedgerRecords(c.text, out);
        std::vector<uint64_t> keys;
        // Turns the map back into record numbers. Only 0 to 9 are probed, so the size check below
        // catches anything else, such as the stale entry that salvage must clear.
        for (uint64_t n = 0; n < 10; ++n) {
            if (out.count(LocatorFor(n))) keys.push_back(n);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(out.size(), c.keys.size()) << c.name;
    }

    LedgerRecordMap out;
    // Where the strict parser refuses a duplicate key, salvage lets the later line win: identity 7
    // replaces identity 1.
    SalvageLedgerRecords(GoodLine(1) + later, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->second.identity, IdentityFor(7));
}

// Another version means a number other than 1, without a leading zero, closed by an LF. Nine
// digits pass and ten do not. A header that fails this test is treated as damage, and its ledger
// may be moved aside.
TEST(RightsLedgerRecoveryTest, OtherVersionHeaders) {
    const struct {
        const char* text;
        bool other;
    } cases[] = {
        {"VELMORA-RIGHTS-SOURCE-LEDGER/2\n", true},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/10\nrest", true},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/123456789\n", true},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/1\n", false},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/02\n", false},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/2a\n", false},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/1234567890\n", false},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/\n", false},
        {"VELMORA-RIGHTS-SOURCE-LEDGER/2", false},
        {"velmora-rights-source-ledger/2\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StartsWithOtherVersionHeader(c.text), c.other) << c.text;
}

TEST(RightsLedgerRecoveryTest, DamagedLedgerIsSalvagedAndMovedAside) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    std::string text = kHeader;
    for (uint64_t n = 0; n < 10; ++n) text += GoodLine(n);
    // Four lines past the header is the boundary between records 3 and 4, provided the lines for 0
    // to 3 are equally long. All ten records therefore stay whole.
    text.insert(kHeader.size() + GoodLine(0).size() * 4, "broken one\n");
    text += "record=torn|";  // a write cut short
    WriteBytes(path, text);

    LedgerRecordMap out;
    ASSERT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::Malformed, out), SourceLedgerStatus::Ok);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_FALSE(fs::exists(path));
    const std::vector<std::string> quarantined = QuarantineNames(dir);
    ASSERT_EQ(quarantined.size(), 1u);
    // The time goes down to seconds only, so the process id and the trailing number are what can
    // tell apart copies made within the same second.
    EXPECT_TRUE(std::regex_match(quarantined[0], std::regex(R"(rights-ledger-v1\.txt\.quarantine-\d{8}T\d{6}Z-)" +
                                                            std::to_string(::getpid()) + R"(-\d+)")))
        << quarantined[0];
    // The copy holds the old text byte for byte, so what salvage skipped can still be looked up.
    EXPECT_EQ(ReadBytes(dir / quarantined[0]), text);
}

TEST(RightsLedgerRecoveryTest, LeavesOtherVersionsAndWiderParsesInPlace) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";

    const std::string newer = "VELMORA-RIGHTS-SOURCE-LEDGER/2\nwhatever follows\n";
    WriteBytes(path, newer);
    LedgerRecordMap out;
    // Another version is not damage: the original status comes back, so the caller cannot take the
    // result for leave to overwrite the file.
    EXPECT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::Malformed, out), SourceLedgerStatus::Malformed);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ReadBytes(path), newer);

    // Too many records for normal reading, but well formed under the recovery limits.
    std::string many = kHeader;
    // One record over the normal limit. The receipt "r" approves nothing, yet the records are
    // kept: recovery asks only whether lines are well formed.
    for (uint64_t n = 0; n < 4097; ++n) many += RecordLine(LocatorFor(n), IdentityFor(n), "r");
    WriteBytes(path, many);
    ASSERT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::TooManyRecords, out), SourceLedgerStatus::Ok);
    EXPECT_EQ(out.size(), 4097u);
    EXPECT_EQ(ReadBytes(path), many);
    EXPECT_TRUE(QuarantineNames(dir).empty());

    // Statuses that are not about the file's contents are handed back.
    EXPECT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::IoError, out), SourceLedgerStatus::IoError);
    // The file vanished meanwhile: a new ledger starts.
    EXPECT_EQ(RecoverLedgerForWrite(dir / "gone.txt", SourceLedgerStatus::Malformed, out), SourceLedgerStatus::Ok);
    EXPECT_TRUE(out.empty());
}

TEST(RightsLedgerRecoveryTest, HugeLedgersAreMovedAsideWholeUnlessAnotherVersion) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    const std::size_t size = 40u << 20;

    std::string huge = kHeader + GoodLine(1);
    // Padding with LF keeps the good record a complete line, so the empty result below comes from
    // the size and not from a broken record.
    huge.resize(size, '\n');
    WriteBytes(path, huge);
    LedgerRecordMap out{{"stale", {}}};
    ASSERT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::TooLarge, out), SourceLedgerStatus::Ok);
    EXPECT_TRUE(out.empty());  // nothing is salvaged from a file this large
    ASSERT_EQ(QuarantineNames(dir).size(), 1u);
    EXPECT_EQ(fs::file_size(dir / QuarantineNames(dir)[0]), size);

    // The header is examined even in a 40 MiB file, before anything is moved. Version 3 stays at
    // the path, and the one quarantined file is still that of the first half.
    std::string newer = "VELMORA-RIGHTS-SOURCE-LEDGER/3\n";
    newer.resize(size, 'x');
    WriteBytes(path, newer);
    EXPECT_EQ(RecoverLedgerForWrite(path, SourceLedgerStatus::TooLarge, out), SourceLedgerStatus::TooLarge);
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(QuarantineNames(dir).size(), 1u);
}

// Records 0..count-1 with approving receipts certified at `base + n`.
LedgerRecordMap ApprovedRecords(uint64_t count, uint64_t base = 1000) {
    LedgerRecordMap records;
    for (uint64_t n = 0; n < count; ++n) {
        // Times grow with the record number, so a lower number means older. Starting at 1000
        // leaves smaller times free for records meant to be older still.
        records[LocatorFor(n)] = {IdentityFor(n), ReceiptFor(IdentityFor(n), base + n)};
    }
    return records;
}

// Lists the evicted keys in map order, so a comparison shows which records went but not in what
// sequence.
std::vector<std::string> Missing(const LedgerRecordMap& before, const LedgerRecordMap& after) {
    std::vector<std::string> missing;
    for (const auto& entry : before) {
        if (!after.count(entry.first)) missing.push_back(entry.first);
    }
    return missing;
}

TEST(RightsLedgerEvictionTest, NothingHappensWithinTheLimits) {
    LedgerRecordMap records = ApprovedRecords(4096);
    RecordRankMap ranks{{"stale", {}}};
    // Exactly 4,096 records still fit. The call returns false and also clears the ranks, so stale
    // ones cannot pass for current.
    EXPECT_FALSE(EvictForInsertion(records, LocatorFor(0), nullptr, nullptr, nullptr, ranks));
    EXPECT_EQ(records.size(), 4096u);
    EXPECT_TRUE(ranks.empty());
}

TEST(RightsLedgerEvictionTest, UnapprovedRecordsGoFirstOldestThenSmallerKey) {
    LedgerRecordMap records = ApprovedRecords(4094);
    const std::string protected_key = LocatorFor(9000);
    records[protected_key] = {IdentityFor(9000), ReceiptFor(IdentityFor(9000))};
    // Two receipts that no longer approve: one for an older statement, one that does not parse.
    records[LocatorFor(5000)] = {IdentityFor(5000), ReceiptForOldStatement(IdentityFor(5000))};
    // A receipt that does not parse ranks as time 0, older than record 5000 with 1,700,000,000.
    // The map now holds 4,097 records, so just one has to go.
    records[LocatorFor(5001)] = {IdentityFor(5001), "not a receipt"};
    const LedgerRecordMap before = records;

    RecordRankMap ranks;
    ASSERT_TRUE(EvictForInsertion(records, protected_key, nullptr, nullptr, nullptr, ranks));
    EXPECT_EQ(Missing(before, records), std::vector<std::string>{LocatorFor(5001)});  // time 0 first
    EXPECT_EQ(records.size(), 4096u);
    EXPECT_EQ(ranks.size(), 4095u);  // every remaining record but the protected one
    EXPECT_EQ(ranks.count(protected_key), 0u);
    EXPECT_FALSE(ranks.at(LocatorFor(5000)).approved);
    EXPECT_EQ(ranks.at(LocatorFor(5000)).accepted_at_unix_seconds, 1700000000u);
    EXPECT_TRUE(ranks.at(LocatorFor(7)).approved);
    EXPECT_EQ(ranks.at(LocatorFor(7)).accepted_at_unix_seconds, 1007u);
}

TEST(RightsLedgerEvictionTest, SharedIdentitiesGoBeforeSoleHoldersAndAreRequeued) {
    // These 4,093 records and the six added below make 4,099, three over the limit.
    LedgerRecordMap records = ApprovedRecords(4093, 1000);
    const std::string protected_key = LocatorFor(9000);
    const std::string moved = IdentityFor(9000);
    records[protected_key] = {moved, ReceiptFor(moved, 5000)};
    // The same media under its old locator, certified late: still the first to go.
    records[LocatorFor(8000)] = {moved, ReceiptFor(moved, 9999)};
    // A and B share an identity and are the oldest; after A goes, B is a sole holder.
    records[LocatorFor(8001)] = {IdentityFor(8001), ReceiptFor(IdentityFor(8001), 1)};
    records[LocatorFor(8002)] = {IdentityFor(8001), ReceiptFor(IdentityFor(8001), 2)};
    records[LocatorFor(8003)] = {IdentityFor(8003), ReceiptFor(IdentityFor(8003), 3)};
    records[LocatorFor(8004)] = {IdentityFor(8003), ReceiptFor(IdentityFor(8003), 4)};
    ASSERT_EQ(records.size(), 4099u);
    const LedgerRecordMap before = records;

    RecordRankMap ranks;
    // Once 8001 is gone, 8002 is the only holder of its identity. Its early time of 2 would make
    // it next if its standing were not worked out again; instead 8003 goes, and 8004 is spared in
    // the same way.
    ASSERT_TRUE(EvictForInsertion(records, protected_key, nullptr, nullptr, nullptr, ranks));
    // Records sharing an identity go first, oldest first: 8001, then 8003 (8002 and 8004 become
    // sole holders once their partners are gone and are re-queued), then 8000, which shares the
    // protected record's identity despite its late certification.
    EXPECT_EQ(Missing(before, records),
              (std::vector<std::string>{LocatorFor(8000), LocatorFor(8001), LocatorFor(8003)}));
    EXPECT_EQ(records.size(), 4096u);
}

TEST(RightsLedgerEvictionTest, RecentlyUsedRecordsGoLastLeastRecentFirst) {
    LedgerRecordMap records = ApprovedRecords(4098);
    LedgerUseStamps stamps;
    // Stamps fall from 9,999 for record 1 to 5,903 for record 4097 while certification times rise,
    // so the two orders pick different records. Two must go.
    for (uint64_t n = 1; n < 4098; ++n) stamps[LocatorFor(n)] = 10000 - n;  // record 4097 is used least recently
    RecordRankMap ranks;
    LedgerRecordMap with_stamps = records;
    ASSERT_TRUE(EvictForInsertion(with_stamps, LocatorFor(1), nullptr, nullptr, &stamps, ranks));
    // Record 0 has no stamp (tier 1); then the smallest stamp.
    EXPECT_EQ(Missing(records, with_stamps), (std::vector<std::string>{LocatorFor(0), LocatorFor(4097)}));

    // Stamps of another ledger path are not consulted: the oldest certifications go.
    LedgerRecordMap without_stamps = records;
    // Records 0 and 2 were certified at 1000 and 1002. Record 1, at 1001, lies between them but is
    // protected.
    ASSERT_TRUE(EvictForInsertion(without_stamps, LocatorFor(1), nullptr, nullptr, nullptr, ranks));
    EXPECT_EQ(Missing(records, without_stamps), (std::vector<std::string>{LocatorFor(0), LocatorFor(2)}));
}

TEST(RightsLedgerEvictionTest, SizeLimitEvictsExactlyWhatIsNeeded) {
    // Receipts of 512 bytes that do not parse: each line takes 1,228 bytes.
    LedgerRecordMap records;
    uint64_t n = 0;
    // 3,416 lines of 1,228 bytes make 4,194,848, the first total above 4,194,304. That is fewer
    // than 4,096 records, so only the size limit applies.
    while (LedgerFileSize(records) <= kLedgerMaxBytes) {
        records[LocatorFor(n)] = {IdentityFor(n), std::string(512, static_cast<char>('a' + n % 26))};
        ++n;
    }
    const LedgerRecordMap before = records;
    RecordRankMap ranks;
    // No receipt parses, so the records tie on approval and time and the smaller key decides.
    // Record 0 is protected, and dropping the 1,228 bytes of record 1 is enough.
    ASSERT_TRUE(EvictForInsertion(records, LocatorFor(0), nullptr, nullptr, nullptr, ranks));
    EXPECT_EQ(Missing(before, records), std::vector<std::string>{LocatorFor(1)});
    EXPECT_LE(LedgerFileSize(records), kLedgerMaxBytes);
}

TEST(RightsLedgerEvictionTest, MemoRanksAreReusedOnlyForUnchangedRecords) {
    LedgerRecordMap records = ApprovedRecords(4097);
    // The memo claims records 5 and 6 no longer approve; record 6 has changed since.
    LedgerRecordMap memo_records = records;
    memo_records[LocatorFor(6)].receipt = "changed since";
    // Record 5 approves by its real receipt, so only the remembered rank can get it evicted. If
    // the outdated rank of record 6 were used too, its time 1 would send it out before record 5
    // with 9. With no memo, record 1 would go as the oldest unprotected one.
    RecordRankMap memo_ranks{{LocatorFor(5), {false, 9}}, {LocatorFor(6), {false, 1}}};
    RecordRankMap ranks;
    const LedgerRecordMap before = records;
    ASSERT_TRUE(EvictForInsertion(records, LocatorFor(0), &memo_records, &memo_ranks, nullptr, ranks));
    EXPECT_EQ(Missing(before, records), std::vector<std::string>{LocatorFor(5)});
    EXPECT_TRUE(ranks.at(LocatorFor(6)).approved);
}

}  // namespace
}  // namespace velmora::rights::internal
