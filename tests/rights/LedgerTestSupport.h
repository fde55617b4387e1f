#pragma once

// Fixtures shared by the rights ledger tests: scratch folders, well-formed locators, identities
// and receipts, and ledger texts written independently of the code under test.

#include "rights/RightsCertification.h"
#include "rights/SourceIdentityInternal.h"
#include "tests/common/ScratchDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::rights::testing {

namespace fs = std::filesystem;

class TempDir : public test_support::ScratchDirectory {
public:
    explicit TempDir(const char* name = "ledger") : test_support::ScratchDirectory(name) {}
    fs::path operator/(const std::string& name) const { return path() / name; }

    // The names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

inline std::string Hex64(uint64_t value, char fill = '0') {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(value));
    return std::string(48, fill) + tail;
}

inline std::string LocatorFor(uint64_t n) { return std::string(kRightsSourceLocatorPrefix) + Hex64(n); }
inline std::string IdentityFor(uint64_t n) { return std::string(kRightsSourceIdentityPrefix) + Hex64(n, 'e'); }

// The locator of a regular file as the ledger keys it; a failed resolution fails the test.
inline std::string LocatorOf(const fs::path& file) {
    std::string locator;
    EXPECT_EQ(ResolveRegularFileLocator(file, locator), SourceLedgerStatus::Ok) << file;
    return locator;
}

// A receipt that approves `identity` as a media source.
inline std::string ReceiptFor(const std::string& identity, uint64_t accepted_at = 1700000000) {
    std::string receipt;
    EXPECT_EQ(BuildCertificationReceipt({true, accepted_at, {identity, {}}}, receipt), ReceiptStatus::Ok);
    return receipt;
}

// A well-formed receipt bound to `identity` that certifies another statement text.
inline std::string ReceiptForOldStatement(const std::string& identity) {
    std::string receipt = ReceiptFor(identity);
    const std::string key = "statement-sha256=";
    const std::size_t at = receipt.find(key) + key.size();
    receipt.replace(at, 64, std::string(64, '1'));
    return receipt;
}

inline std::string HexBytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

inline std::string RecordLine(const std::string& locator, const std::string& identity, const std::string& receipt) {
    return "record=" + locator + "|" + identity + "|" + HexBytes(receipt) + "\n";
}

struct Entry {
    std::string identity;
    std::string receipt;
};

inline std::string LedgerText(const std::map<std::string, Entry>& records) {
    std::string text = "VELMORA-RIGHTS-SOURCE-LEDGER/1\n";
    for (const auto& [locator, entry] : records) text += RecordLine(locator, entry.identity, entry.receipt);
    return text;
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline ino_t InodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

}  // namespace velmora::rights::testing
