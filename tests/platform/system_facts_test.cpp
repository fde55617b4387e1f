/*
 * Checks how facts about the machine and the host process are read, mostly from made-up file
 * contents. The parsers and the Linux sources get their text through a reader function, so tests
 * can supply /proc and DMI files or leave them out. A few tests run against the real machine and
 * use loose bounds, since its values are not known beforehand. The host process tests merge the
 * system's executable path with a published record whose fields may be null or cut off by its
 * stated size.
 */
#include <unistd.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/HostProcess.h"
#include "platform/PointerButton.h"
#include "platform/SystemInfo.h"
#include "platform/SystemMemory.h"

namespace velmora::platform {
namespace {

TextFileReader FakeFiles(std::map<std::string, std::string> files) {
    // The reader holds its own copy of the map, so it stays usable after FakeFiles returns. A path
    // that is not in the map gives no value, which stands for a file that cannot be read.
    return [files](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        if (it == files.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

TEST(ParseProcKilobytes, ReadsKilobyteFields) {
    const std::string meminfo =
        "MemTotal:       32795236 kB\n"
        "MemFree:         1234567 kB\n"
        "MemAvailable:   20000000 kB\n"
        "HugePages_Total:       7\n";
    struct Case {
        std::string_view text;
        std::string_view key;
        std::optional<std::uint64_t> expected;
    };
    // Values in kB come back in bytes (5120 kB gives 5242880), while a number without a unit is
    // returned as it stands. Another unit, a missing number or an overflow gives no value: 2^54 *
    // 1024 is 2^64, one more than 64 bits can hold.
    const std::vector<Case> cases = {
        {meminfo, "MemAvailable", 20000000ull * 1024},
        {meminfo, "MemTotal", 32795236ull * 1024},
        {meminfo, "HugePages_Total", 7},
        {meminfo, "Mem", std::nullopt},  // a prefix of a key is not the key
        {meminfo, "SwapTotal", std::nullopt},
        {"VmRSS:\t  5120 kB\r\n", "VmRSS", 5120ull * 1024},
        {"VmRSS:\t  kB\n", "VmRSS", std::nullopt},
        {"VmRSS:   12 MB\n", "VmRSS", std::nullopt},
        {"VmRSS:   18014398509481984 kB\n", "VmRSS", std::nullopt},  // 2^54 kB does not fit in bytes
        {"VmRSS:   99999999999999999999999 kB\n", "VmRSS", std::nullopt},
        {"", "VmRSS", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseProcKilobytes(c.text, c.key), c.expected) << c.key << " in " << c.text;
    }
}

TEST(LinuxMemorySource, ProcessMemoryFromProcFiles) {
    const std::string meminfo = "MemTotal: 100 kB\nMemAvailable: 60 kB\n";
    const std::string status = "Name: host\nVmRSS: 10 kB\n";

    ProcessMemoryStatus both =
        LinuxMemorySource(FakeFiles({{"/proc/meminfo", meminfo}, {"/proc/self/status", status}})).ProcessMemory();
    EXPECT_TRUE(both.reported);
    // The remaining bytes come from MemAvailable (60 kB), not from MemTotal (100 kB).
    EXPECT_EQ(both.remainingLimitBytes, 60u * 1024);
    EXPECT_EQ(both.footprintBytes, 10u * 1024);

    // One readable file is enough for a report. The remaining bytes are then 0, so a 0 there can
    // mean that the figure was not found rather than that memory has run out.
    ProcessMemoryStatus footprintOnly = LinuxMemorySource(FakeFiles({{"/proc/self/status", status}})).ProcessMemory();
    EXPECT_TRUE(footprintOnly.reported);
    EXPECT_EQ(footprintOnly.remainingLimitBytes, 0u);
    EXPECT_EQ(footprintOnly.footprintBytes, 10u * 1024);

    // Neither figure can be found here: the first file has no usable line and the status file is
    // absent.
    ProcessMemoryStatus unreadable = LinuxMemorySource(FakeFiles({{"/proc/meminfo", "garbage"}})).ProcessMemory();
    EXPECT_FALSE(unreadable.reported);
}

TEST(LinuxMemorySource, ReadsThisMachine) {
    const LinuxMemorySource source;
    // 64 << 20 is 64 MiB, a floor low enough for a real machine yet high enough to catch a kB
    // figure that was not scaled properly on a small one.
    EXPECT_GT(source.PhysicalMemoryBytes(), 64ull << 20);
    const ProcessMemoryStatus status = source.ProcessMemory();
    EXPECT_TRUE(status.reported);
    EXPECT_GT(status.footprintBytes, 0u);
    EXPECT_LT(status.footprintBytes, source.PhysicalMemoryBytes());
}

TEST(ParseCpuinfoModelName, TakesTheFirstModelName) {
    // The first of the two names wins, and the spaces after it are trimmed.
    EXPECT_EQ(ParseCpuinfoModelName("processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz  \nprocessor\t: 1\n"
                                    "model name\t: Other\n"),
              std::optional<std::string>("Example CPU @ 3.0GHz"));
    // A line with the key "model" must not be taken for "model name".
    EXPECT_EQ(ParseCpuinfoModelName("processor : 0\nmodel\t: 1\nBogoMIPS : 50\n"), std::nullopt);
    // A key with nothing after it gives an empty string, which is distinct from no value, the
    // answer when the key is absent.
    EXPECT_EQ(ParseCpuinfoModelName("model name\t:\n"), std::optional<std::string>(""));
}

TEST(LinuxSystemInfoSource, MachineModelPrefersDmiThenDeviceTree) {
    const std::string dmi = "/sys/devices/virtual/dmi/id/product_name";
    const std::string tree = "/proc/device-tree/model";
    EXPECT_EQ(
        LinuxSystemInfoSource(FakeFiles({{dmi, "Workstation X\n"}, {tree, std::string("Board\0", 6)}})).MachineModel(),
        std::optional<std::string>("Workstation X"));
    // A DMI file holding just a newline counts as empty, so the device tree is asked next. Its
    // text ends in a NUL byte, which the explicit length 8 keeps in the fake file and which must
    // not appear in the answer.
    EXPECT_EQ(LinuxSystemInfoSource(FakeFiles({{dmi, "\n"}, {tree, std::string("Board 4\0", 8)}})).MachineModel(),
              std::optional<std::string>("Board 4"));
    EXPECT_EQ(LinuxSystemInfoSource(FakeFiles({})).MachineModel(), std::nullopt);
    EXPECT_EQ(LinuxSystemInfoSource(FakeFiles({})).ProcessorBrand(), std::nullopt);
}

TEST(LinuxSystemInfoSource, ReadsTheKernel) {
    const std::optional<OperatingSystemRelease> os = LinuxSystemInfoSource().OperatingSystem();
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(os->name, "Linux");
    EXPECT_FALSE(os->release.empty());
    EXPECT_FALSE(os->version.empty());
}

TEST(PrimaryPointerButtonState, IsUpUntilSet) {
    EXPECT_FALSE(PrimaryPointerButtonState());
    SetPrimaryPointerButtonState(true);
    EXPECT_TRUE(PrimaryPointerButtonState());
    // The state outlives the test because it belongs to the process, so it is put back for any
    // test that runs later and expects the button up.
    SetPrimaryPointerButtonState(false);
    EXPECT_FALSE(PrimaryPointerButtonState());
}

TEST(HostProcessFactsFrom, CombinesSystemPathAndPublishedRecord) {
    const HostProcessFacts none = HostProcessFactsFrom("/usr/bin/host", nullptr);
    EXPECT_EQ(none.executablePath, "/usr/bin/host");
    EXPECT_TRUE(none.bundleIdentifier.empty());
    EXPECT_FALSE(none.processArchitecture.has_value());

    // Null pointers stand for fields the publisher does not supply: the system's path is then
    // kept, and the optional fields stay without a value.
    VelmoraHostBundleInfoRecordV1 bundleOnly{
        sizeof(VelmoraHostBundleInfoRecordV1), "org.example.host", "2.1", "2100", nullptr, nullptr, nullptr, nullptr};
    const HostProcessFacts plain = HostProcessFactsFrom("/usr/bin/host", &bundleOnly);
    EXPECT_EQ(plain.executablePath, "/usr/bin/host");
    EXPECT_EQ(plain.bundleIdentifier, "org.example.host");
    EXPECT_EQ(plain.marketingVersion, "2.1");
    EXPECT_EQ(plain.bundleVersion, "2100");
    EXPECT_FALSE(plain.processArchitecture.has_value());
    EXPECT_FALSE(plain.operatingSystemVersion.has_value());
    EXPECT_FALSE(plain.operatingSystemBuild.has_value());

    VelmoraHostBundleInfoRecordV1 emulating{sizeof(VelmoraHostBundleInfoRecordV1),
                                            "org.example.host",
                                            nullptr,
                                            "7",
                                            "/Apps/Host",
                                            "arm64",
                                            "15.1.0",
                                            "24B83"};
    const HostProcessFacts emulated = HostProcessFactsFrom("/usr/bin/host", &emulating);
    // A path in the record takes precedence over the one from the system.
    EXPECT_EQ(emulated.executablePath, "/Apps/Host");
    // The marketing version is null in this record and comes out as an empty string, since that
    // field is not optional.
    EXPECT_EQ(emulated.marketingVersion, "");
    EXPECT_EQ(emulated.processArchitecture, std::optional<std::string>("arm64"));
    EXPECT_EQ(emulated.operatingSystemVersion, std::optional<std::string>("15.1.0"));
    EXPECT_EQ(emulated.operatingSystemBuild, std::optional<std::string>("24B83"));

    // An older publisher whose record ends after the bundle version: the fields beyond it are not read.
    VelmoraHostBundleInfoRecordV1 shortRecord = emulating;
    // The stated size now ends just before executablePath, though the memory behind it still holds
    // "/Apps/Host" and "arm64". Reading past the size would therefore show up in the checks below.
    shortRecord.structSize = static_cast<std::uint32_t>(offsetof(VelmoraHostBundleInfoRecordV1, executablePath));
    const HostProcessFacts older = HostProcessFactsFrom("/usr/bin/host", &shortRecord);
    EXPECT_EQ(older.executablePath, "/usr/bin/host");
    EXPECT_EQ(older.bundleVersion, "7");
    EXPECT_FALSE(older.processArchitecture.has_value());
}

TEST(LinuxHostProcessSource, ReportsThisExecutableAndNoBundle) {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    const HostProcessFacts facts = LinuxHostProcessSource().Facts();
    // readlink does not add a terminating NUL, so the string is built from the returned length.
    EXPECT_EQ(facts.executablePath, std::string(buffer, static_cast<size_t>(length)));
    // This test program publishes no bundle record.
    EXPECT_TRUE(facts.bundleIdentifier.empty());
    EXPECT_TRUE(facts.bundleVersion.empty());
}

}  // namespace
}  // namespace velmora::platform
