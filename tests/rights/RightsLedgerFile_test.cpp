/*
 * Pins down how a rights ledger is parsed from text, read from disk within a byte limit and
 * written back. The format tests feed hand-built strings to ParseLedger, varying one detail at a
 * time. The file tests call OpenBoundedFile first and pass its handle and state on to
 * ReadOpenedBoundedFile. The persist tests write maps with PersistLedger and then look at the
 * bytes, the mode and the directory's names, so that leftovers show up too.
 */
#include "rights/RightsLedgerFileInternal.h"

#include "LedgerTestSupport.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora::rights::internal {
namespace {

using namespace velmora::rights::testing;

const std::string kHeader = "VELMORA-RIGHTS-SOURCE-LEDGER/1\n";

// The receipt goes in as raw hex text, unlike in RecordLine, so a test can pass an odd number of
// digits or smuggle in an extra field.
std::string Line(uint64_t n, const std::string& receipt_hex) {
    return "record=" + LocatorFor(n) + "|" + IdentityFor(n) + "|" + receipt_hex + "\n";
}

// Parses under the normal limits into a fresh map and copies it to out whatever the status, so
// entries from an earlier call do not survive.
SourceLedgerStatus Parse(const std::string& text, LedgerRecordMap* out = nullptr) {
    LedgerRecordMap records;
    const SourceLedgerStatus status = ParseLedger(text, records, kLedgerMaxBytes, kLedgerMaxRecords);
    if (out != nullptr) *out = records;
    return status;
}

TEST(RightsLedgerFormatTest, ParsesRecordsInKeyOrder) {
    LedgerRecordMap records;
    // 0x68 and 0x69 spell "hi". The second receipt starts with a zero byte, so its expected string
    // needs an explicit length; the bare literal would give an empty string.
    ASSERT_EQ(Parse(kHeader + Line(1, "6869") + Line(2, "00ff"), &records), SourceLedgerStatus::Ok);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(LocatorFor(1)), (LedgerRecord{IdentityFor(1), "hi"}));
    EXPECT_EQ(records.at(LocatorFor(2)), (LedgerRecord{IdentityFor(2), std::string("\x00\xff", 2)}));

    ASSERT_EQ(Parse(kHeader, &records), SourceLedgerStatus::Ok);
    EXPECT_TRUE(records.empty());
}

TEST(RightsLedgerFormatTest, RejectsBrokenTexts) {
    std::string upper_key = Line(1, "6869");
    // The character before the first bar ends the locator and the one before the last bar ends the
    // identity. Each edit puts a capital letter there without changing the line's length.
    upper_key[upper_key.find('|') - 1] = 'A';
    std::string upper_identity = Line(1, "6869");
    upper_identity[upper_identity.rfind('|') - 1] = 'E';
    std::string crlf = kHeader + Line(1, "6869");
    crlf.insert(crlf.size() - 1, "\r");
    struct Case {
        const char* name;
        std::string text;
        SourceLedgerStatus expected;
    };
    // Receipts take two hex digits a byte: 1,024 digits make 512 bytes, the longest accepted, and
    // 1,026 make 513.
    const Case cases[] = {
        {"empty", "", SourceLedgerStatus::Malformed},
        {"header without LF", kHeader.substr(0, kHeader.size() - 1), SourceLedgerStatus::Malformed},
        {"other version", "VELMORA-RIGHTS-SOURCE-LEDGER/2\n", SourceLedgerStatus::Malformed},
        {"last line without LF", kHeader + Line(1, "6869").substr(0, Line(1, "6869").size() - 1),
         SourceLedgerStatus::Malformed},
        {"CRLF", crlf, SourceLedgerStatus::Malformed},
        {"NUL", kHeader + Line(1, "6869") + std::string(1, '\0') + "\n", SourceLedgerStatus::Malformed},
        {"upper-case key", kHeader + upper_key, SourceLedgerStatus::Malformed},
        {"upper-case identity", kHeader + upper_identity, SourceLedgerStatus::Malformed},
        {"upper-case receipt digit", kHeader + Line(1, "68A9"), SourceLedgerStatus::Malformed},
        {"fourth field", kHeader + Line(1, "6869|00"), SourceLedgerStatus::Malformed},
        {"odd digits", kHeader + Line(1, "686"), SourceLedgerStatus::Malformed},
        {"no receipt", kHeader + Line(1, ""), SourceLedgerStatus::Malformed},
        {"1024 digits", kHeader + Line(1, std::string(1024, 'a')), SourceLedgerStatus::Ok},
        {"1026 digits", kHeader + Line(1, std::string(1026, 'a')), SourceLedgerStatus::Malformed},
        {"duplicate key", kHeader + Line(1, "6869") + Line(1, "6869"), SourceLedgerStatus::Malformed},
        {"keys out of order", kHeader + Line(2, "6869") + Line(1, "6869"), SourceLedgerStatus::Malformed},
        {"empty line", kHeader + "\n", SourceLedgerStatus::Malformed},
        {"wrong prefix", kHeader + "recorD=" + Line(1, "6869").substr(7), SourceLedgerStatus::Malformed},
    };
    for (const Case& c : cases) {
        // The marker entry shows that a refused text leaves the caller's map as it was, even when
        // valid records precede the broken part, as with the duplicate key.
        LedgerRecordMap records{{"untouched", {}}};
        EXPECT_EQ(ParseLedger(c.text, records, kLedgerMaxBytes, kLedgerMaxRecords), c.expected) << c.name;
        if (c.expected != SourceLedgerStatus::Ok) {
            EXPECT_EQ(records.count("untouched"), 1u) << c.name;
        }
    }
}

TEST(RightsLedgerFormatTest, RecordAndByteLimits) {
    std::string full = kHeader;
    for (uint64_t n = 0; n < 4096; ++n) full += Line(n, "00");
    EXPECT_EQ(Parse(full), SourceLedgerStatus::Ok);
    EXPECT_EQ(Parse(full + Line(5000, "00")), SourceLedgerStatus::TooManyRecords);
    // This line is both broken and one too many; the status shows that the count is checked before
    // the line's contents.
    EXPECT_EQ(Parse(full + "broken line\n"), SourceLedgerStatus::TooManyRecords);

    // The header has an odd length and every record line an even one, so the largest valid text
    // is one byte under 4 MiB.
    std::string text = kHeader;
    uint64_t n = 0;
    // A line without a receipt takes 204 bytes, a full one 1,228. After the 31-byte header, 3,415
    // full lines leave 653 bytes; less 204 that is 449, rounded down to 448 digits. The text ends
    // at 4,194,303 bytes with 3,416 records, so the record limit plays no part.
    const std::size_t line_overhead = Line(0, "").size();
    while (text.size() + line_overhead + 1024 <= kLedgerMaxBytes) text += Line(n++, std::string(1024, 'b'));
    text += Line(n, std::string((kLedgerMaxBytes - text.size() - line_overhead) & ~std::size_t{1}, 'c'));
    ASSERT_EQ(text.size(), kLedgerMaxBytes - 1);
    EXPECT_EQ(Parse(text), SourceLedgerStatus::Ok);
    LedgerRecordMap records;
    // A limit one byte below the text's size is enough to refuse it, so TooLarge follows the limit
    // passed in.
    EXPECT_EQ(ParseLedger(text, records, text.size() - 1, kLedgerMaxRecords), SourceLedgerStatus::TooLarge);
    EXPECT_EQ(Parse(text + "xx"), SourceLedgerStatus::TooLarge);
    EXPECT_EQ(Parse(text + "x"), SourceLedgerStatus::Malformed);  // exactly 4 MiB is read, then refused
}

TEST(RightsLedgerFileTest, OpenRequiresAnExistingRegularFile) {
    TempDir dir;
    WriteBytes(dir / "file", "abc");
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        std::size_t max_bytes;
        SourceLedgerStatus expected;
    };
    // The limit is inclusive: 3 bytes pass under 3 and fail under 2. A path leading through a
    // regular file counts as NotFound, like a missing parent, while a directory itself is an
    // IoError.
    const Case cases[] = {
        {dir / "file", 3, SourceLedgerStatus::Ok},
        {dir / "file", 2, SourceLedgerStatus::TooLarge},
        {dir / "missing", 10, SourceLedgerStatus::NotFound},
        {dir / "missing-dir" / "file", 10, SourceLedgerStatus::NotFound},
        {dir / "file" / "child", 10, SourceLedgerStatus::NotFound},
        {dir / "folder", 10, SourceLedgerStatus::IoError},
    };
    for (const Case& c : cases) {
        NativeReadHandle handle;
        NativeFileState state;
        EXPECT_EQ(OpenBoundedFile(c.path, handle, state, c.max_bytes), c.expected) << c.path;
        // An oversized file stays open, so that its beginning can still be read.
        EXPECT_EQ(handle.fd >= 0, c.expected == SourceLedgerStatus::Ok || c.expected == SourceLedgerStatus::TooLarge);
    }
}

TEST(RightsLedgerFileTest, ReadDetectsAFileChangedWhileOpen) {
    TempDir dir;
    WriteBytes(dir / "file", "abc");
    {
        NativeReadHandle handle;
        NativeFileState state;
        ASSERT_EQ(OpenBoundedFile(dir / "file", handle, state, 100), SourceLedgerStatus::Ok);
        std::string out;
        ASSERT_EQ(ReadOpenedBoundedFile(handle, state, out, 100), SourceLedgerStatus::Ok);
        EXPECT_EQ(out, "abc");
    }
    {
        NativeReadHandle handle;
        NativeFileState state;
        ASSERT_EQ(OpenBoundedFile(dir / "file", handle, state, 100), SourceLedgerStatus::Ok);
        // The temporary stream is destroyed at the end of this statement, which flushes the bytes
        // before the read. The file now has 6 bytes, still under 100, so the failure comes from
        // the change since opening and not from the size.
        std::ofstream(dir / "file", std::ios::app) << "def";
        std::string out = "stale";
        EXPECT_EQ(ReadOpenedBoundedFile(handle, state, out, 100), SourceLedgerStatus::IoError);
        EXPECT_TRUE(out.empty());
    }
    {
        NativeReadHandle handle;
        NativeFileState state;
        ASSERT_EQ(OpenBoundedFile(dir / "file", handle, state, 100), SourceLedgerStatus::Ok);
        std::string out;
        // The file keeps its 6 bytes from the block above. That passes the opening limit of 100,
        // but the read applies its own limit of 5.
        EXPECT_EQ(ReadOpenedBoundedFile(handle, state, out, 5), SourceLedgerStatus::TooLarge);
    }
}

LedgerRecordMap SampleRecords(uint64_t count) {
    LedgerRecordMap records;
    for (uint64_t n = 0; n < count; ++n) records[LocatorFor(n)] = {IdentityFor(n), ReceiptFor(IdentityFor(n))};
    return records;
}

TEST(RightsLedgerPersistTest, WritesProvesAndReportsTheNewFile) {
    TempDir dir;
    // The folder "nested" does not exist yet, so PersistLedger has to create the parent directory.
    const fs::path path = dir / "nested" / "rights-ledger-v1.txt";
    const LedgerRecordMap records = SampleRecords(3);
    std::optional<NativeFileState> written;
    ASSERT_EQ(PersistLedger(path, records, &written), SourceLedgerStatus::Ok);

    std::string expected = kHeader;
    // The map iterates in key order, the same order the parser demands of the file.
    for (const auto& [key, record] : records) expected += RecordLine(key, record.identity, record.receipt);
    EXPECT_EQ(ReadBytes(path), expected);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(written.has_value());
    // The state handed back must equal a stat of the final path, so it describes the file now in
    // place.
    EXPECT_EQ(*written, NativeFileStateFrom(info));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"rights-ledger-v1.txt"});  // no temporary file remains

    // A second version replaces the first.
    ASSERT_EQ(PersistLedger(path, SampleRecords(1), &written), SourceLedgerStatus::Ok);
    LedgerRecordMap parsed;
    ASSERT_EQ(Parse(ReadBytes(path), &parsed), SourceLedgerStatus::Ok);
    EXPECT_EQ(parsed.size(), 1u);
}

TEST(RightsLedgerPersistTest, RefusedMapsCreateNoFile) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    // The writer keeps the parser's rules: a receipt of 1 to 512 bytes and a well-formed key, so
    // it refuses what could not be read back.
    LedgerRecordMap empty_receipt = SampleRecords(2);
    empty_receipt.begin()->second.receipt.clear();
    LedgerRecordMap long_receipt = SampleRecords(1);
    long_receipt.begin()->second.receipt.assign(513, 'r');
    LedgerRecordMap bad_key = SampleRecords(1);
    bad_key["velmora-source-locator:file-stat-v1:XYZ"] = {IdentityFor(9), "r"};
    struct Case {
        const char* name;
        LedgerRecordMap records;
        SourceLedgerStatus expected;
    };
    const Case cases[] = {
        {"4097 records", SampleRecords(4097), SourceLedgerStatus::TooManyRecords},
        {"empty receipt", empty_receipt, SourceLedgerStatus::Malformed},
        {"513-byte receipt", long_receipt, SourceLedgerStatus::Malformed},
        {"bad key", bad_key, SourceLedgerStatus::Malformed},
    };
    for (const Case& c : cases) {
        // Starts with a value, so that an empty optional afterwards proves the refusal reset it.
        std::optional<NativeFileState> written = NativeFileState{};
        EXPECT_EQ(PersistLedger(path, c.records, &written), c.expected) << c.name;
        EXPECT_FALSE(written.has_value()) << c.name;
        EXPECT_TRUE(dir.Names().empty()) << c.name;
    }
    EXPECT_EQ(PersistLedger(dir.path() / "", SampleRecords(1), nullptr), SourceLedgerStatus::InvalidArgument);
    EXPECT_EQ(PersistLedger("", SampleRecords(1), nullptr), SourceLedgerStatus::InvalidArgument);
}

// The first ledger is the witness: neither failure may change its bytes. The status tells how far
// the write came, IoError before a temporary file exists and DurabilityFailure once the rename
// fails.
TEST(RightsLedgerPersistTest, AFailedWriteLeavesThePreviousLedger) {
    TempDir dir;
    const fs::path path = dir / "rights-ledger-v1.txt";
    ASSERT_EQ(PersistLedger(path, SampleRecords(2), nullptr), SourceLedgerStatus::Ok);
    const std::string before = ReadBytes(path);
    // The ledger's parent is a file, so no temporary file can be created beside the ledger.
    EXPECT_EQ(PersistLedger(path / "inner", SampleRecords(1), nullptr), SourceLedgerStatus::IoError);
    // The target is a non-empty directory: the rename fails and the temporary file is removed.
    fs::create_directories(dir / "occupied" / "child");
    EXPECT_EQ(PersistLedger(dir / "occupied", SampleRecords(1), nullptr), SourceLedgerStatus::DurabilityFailure);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"occupied", "rights-ledger-v1.txt"}));
}

TEST(RightsLedgerFileTest, TemporaryCounterAdvances) {
    // The start value is read, not assumed, since other tests in the process may have advanced the
    // counter. The check relies on no other thread taking a number between the two calls.
    const uint64_t first = NextTemporaryFileCounter();
    EXPECT_EQ(NextTemporaryFileCounter(), first + 1);
}

}  // namespace
}  // namespace velmora::rights::internal
