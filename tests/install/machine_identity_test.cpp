/*
 * Exercises the functions that describe the machine and the host process by putting fake platform
 * sources behind them and comparing what they return. A test installs a fake through a platform
 * setter, calls the function under test, which then reads that fake, and checks the result. The
 * sources are state shared by the whole process, so each test holds a guard that puts them back
 * when it ends. One test installs no fakes and reads the real machine, so it relies on the tests
 * before it having cleaned up.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/MachineIdentity.h"
#include "platform/HostProcess.h"
#include "platform/PointerButton.h"
#include "platform/SystemInfo.h"
#include "platform/SystemMemory.h"

namespace velmora {
namespace {

// Gives fixed answers for both memory questions, so a table row can state combinations that a real
// machine would not show, such as a footprint above the physical memory.
class FakeMemory final : public platform::MemorySource {
public:
    FakeMemory(std::uint64_t physical, platform::ProcessMemoryStatus status) : physical_(physical), status_(status) {}
    std::uint64_t PhysicalMemoryBytes() const override { return physical_; }
    platform::ProcessMemoryStatus ProcessMemory() const override { return status_; }

private:
    std::uint64_t physical_;
    platform::ProcessMemoryStatus status_;
};

// The fields are public and are read on each call, so a test may change them after handing the
// object over and the next query sees the change. An unset optional stands for a value the system
// could not supply.
class FakeSystemInfo final : public platform::SystemInfoSource {
public:
    std::optional<std::string> brand;
    std::optional<std::string> model;
    std::optional<platform::OperatingSystemRelease> os;
    // Makes the brand and operating system queries throw. The model query still answers, so a test
    // can tell whether one failing query discards the whole identity.
    bool throws = false;

    std::optional<std::string> ProcessorBrand() const override {
        if (throws) throw std::runtime_error("brand");
        return brand;
    }
    std::optional<std::string> MachineModel() const override { return model; }
    std::optional<platform::OperatingSystemRelease> OperatingSystem() const override {
        if (throws) throw std::runtime_error("uname");
        return os;
    }
};

// Returns the same facts on each call. They are fixed at construction, so a different host needs a
// new object.
class FakeHostProcess final : public platform::HostProcessSource {
public:
    explicit FakeHostProcess(platform::HostProcessFacts facts) : facts_(std::move(facts)) {}
    platform::HostProcessFacts Facts() const override { return facts_; }

private:
    platform::HostProcessFacts facts_;
};

// Restores every platform source to its Linux form when a test ends.
class PlatformSourcesGuard {
public:
    // Runs however the test body is left, so a fake cannot answer in a later test. The pointer
    // button goes back to released, not to the value it had before the test.
    ~PlatformSourcesGuard() {
        platform::SetMemorySource(nullptr);
        platform::SetSystemInfoSource(nullptr);
        platform::SetHostProcessSource(nullptr);
        platform::SetPrimaryPointerButtonState(false);
    }
};

// The status holds, in order, whether the query worked, the remaining limit and the footprint. A
// failed query gives 0 even though its row carries a 4 GiB limit. A limit other than zero wins, so
// 5 GiB is expected and not 16 - 2 = 14. A zero limit means none is set, and the footprint is then
// subtracted: 16 - 2 = 14 GiB.
TEST(AvailableMemoryBytes, LimitElseFootprintNeverWrapping) {
    PlatformSourcesGuard guard;
    struct Case {
        const char* what;
        std::uint64_t physical;
        platform::ProcessMemoryStatus status;
        std::uint64_t expected;
    };
    // The 64-bit literal matters once this is multiplied: 16 GiB does not fit in 32 bits. The rows
    // with a footprint at or above the physical size expect 0, where a plain unsigned subtraction
    // of 17 from 16 GiB would wrap to a huge number.
    const std::uint64_t gib = 1ull << 30;
    const std::vector<Case> cases = {
        {"query failed", 16 * gib, {false, 4 * gib, gib}, 0},
        {"remaining limit", 16 * gib, {true, 5 * gib, 2 * gib}, 5 * gib},
        {"no limit: physical minus footprint", 16 * gib, {true, 0, 2 * gib}, 14 * gib},
        {"footprint equals physical", 16 * gib, {true, 0, 16 * gib}, 0},
        {"footprint above physical", 16 * gib, {true, 0, 17 * gib}, 0},
        {"unknown physical", 0, {true, 0, gib}, 0},
    };
    for (const Case& c : cases) {
        platform::SetMemorySource(std::make_shared<FakeMemory>(c.physical, c.status));
        EXPECT_EQ(AvailableMemoryBytes(), c.expected) << c.what;
        // The physical size is reported unchanged in every row, also when the memory query failed
        // or the available amount is 0.
        EXPECT_EQ(PhysicalMemoryBytes(), c.physical) << c.what;
    }
}

// A text counts with its terminating zero, so 255 characters make 256 bytes and pass, while 256
// characters make 257 and are refused. Refused text becomes empty and is not cut to fit. Text that
// passes ends at its first NUL, so the four bytes of the "M1" row come back as two.
TEST(BoundedSystemText, SizeLimitsIncludeTheTerminatingZero) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},                                        // 1 byte with its zero
        {"A", "A"},                                      // 2 bytes
        {std::string(255, 'x'), std::string(255, 'x')},  // 256 bytes
        {std::string(256, 'x'), ""},                     // 257 bytes
        {std::string("M1\0\0", 4), "M1"},
        {std::string("\0", 1), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoundedSystemText(c.raw), c.expected) << c.raw.size();
    }
}

// Both parts are joined with " | " when present, and a single part stands alone without the
// separator. An empty model counts as missing, and so does a brand of 256 characters, which is
// over the size limit. When the brand query throws, the fallback is expected although the model
// was readable.
TEST(HardwarePerformanceIdentity, BrandAndModelOrFallback) {
    PlatformSourcesGuard guard;
    struct Case {
        std::optional<std::string> brand;
        std::optional<std::string> model;
        bool throws;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Example CPU 9", "Board 4", false, "Example CPU 9 | Board 4"},
        {"Example CPU 9", std::nullopt, false, "Example CPU 9"},
        {"Example CPU 9", "", false, "Example CPU 9"},
        {std::nullopt, "Board 4", false, "Board 4"},
        {std::string(256, 'b'), "Board 4", false, "Board 4"},
        {std::nullopt, std::nullopt, false, "unknown-apple-hardware"},
        {"Example CPU 9", "Board 4", true, "unknown-apple-hardware"},
    };
    for (const Case& c : cases) {
        auto info = std::make_shared<FakeSystemInfo>();
        info->brand = c.brand;
        info->model = c.model;
        info->throws = c.throws;
        // Installed after the fields are set, and replaced for each row, so no value carries over
        // from the row before.
        platform::SetSystemInfoSource(info);
        EXPECT_EQ(HardwarePerformanceIdentity(), c.expected);
    }
}

// The three kernel texts are joined by spaces behind a fixed prefix. No release, a
// default-constructed release and a throwing query all give the same fallback text.
TEST(PlatformRuntimeIdentity, KernelTextOrFallback) {
    PlatformSourcesGuard guard;
    auto info = std::make_shared<FakeSystemInfo>();
    info->os = platform::OperatingSystemRelease{"Linux", "6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1"};
    platform::SetSystemInfoSource(info);
    EXPECT_EQ(PlatformRuntimeIdentity(), "macos-Linux 6.1.0-18-amd64 #1 SMP Debian 6.1.76-1");

    info = std::make_shared<FakeSystemInfo>();
    platform::SetSystemInfoSource(info);
    EXPECT_EQ(PlatformRuntimeIdentity(), "macos-unknown-version");
    // The installed source is this same object, so changing it here is enough and no new call to
    // the setter is needed.
    info->os = platform::OperatingSystemRelease{};
    EXPECT_EQ(PlatformRuntimeIdentity(), "macos-unknown-version");
    info->throws = true;
    EXPECT_EQ(PlatformRuntimeIdentity(), "macos-unknown-version");
}

TEST(DottedVersionFromRelease, LeadingNumbersPadded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"6", "6.0.0"}, {"4.19.304.1", "4.19.304"},
        {"6.1-rc2", "6.1.0"},        {"6..1", "6.0.0"},  {"", "0.0.0"},  {"generic", "0.0.0"},
    };
    for (const auto& [release, expected] : cases) {
        EXPECT_EQ(DottedVersionFromRelease(release), expected) << release;
    }
}

// Leaves the architecture and the operating system fields alone, so the identity has to take those
// from the build and from the kernel source.
platform::HostProcessFacts CompleteHost() {
    platform::HostProcessFacts facts;
    facts.executablePath = "/opt/host/bin/Host";
    facts.bundleIdentifier = "org.example.host";
    facts.marketingVersion = "3.2";
    facts.bundleVersion = "3200";
    return facts;
}

std::shared_ptr<FakeSystemInfo> KernelInfo() {
    auto info = std::make_shared<FakeSystemInfo>();
    info->os = platform::OperatingSystemRelease{"Linux", "6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1"};
    return info;
}

TEST(CurrentMacosHostProcessIdentity, FillsFieldsFromHostAndKernel) {
    PlatformSourcesGuard guard;
    platform::SetSystemInfoSource(KernelInfo());
    platform::SetHostProcessSource(std::make_shared<FakeHostProcess>(CompleteHost()));

    const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
    EXPECT_EQ(identity.executablePath, "/opt/host/bin/Host");
    EXPECT_EQ(identity.executableFilename, "Host");
    EXPECT_EQ(identity.processArchitecture, std::string(platform::BuildArchitecture()));
    EXPECT_EQ(identity.operatingSystemVersion, "6.1.0");
    EXPECT_EQ(identity.operatingSystemBuild, "#1 SMP Debian 6.1.76-1");
    EXPECT_EQ(identity.bundleIdentifier, "org.example.host");
    EXPECT_EQ(identity.marketingVersion, "3.2");
    EXPECT_EQ(identity.bundleVersion, "3200");
    // The expectation follows the build: on an architecture that the platform layer names
    // "unknown", even a complete host is unavailable.
    EXPECT_EQ(identity.available, platform::BuildArchitecture() != "unknown");
}

// Each row spoils one thing in an otherwise complete host. "/" is a path that is not empty but
// yields no filename, and the 256-character kernel build is one character over what fits with its
// terminating zero.
TEST(CurrentMacosHostProcessIdentity, AnyMissingTextMakesItUnavailable) {
    PlatformSourcesGuard guard;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(platform::HostProcessFacts&, FakeSystemInfo&);
    };
    const std::vector<Case> cases = {
        {"no short version", [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.marketingVersion.clear(); }},
        {"no bundle version", [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.bundleVersion.clear(); }},
        {"no bundle identifier", [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.bundleIdentifier.clear(); }},
        {"no executable", [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.executablePath.clear(); }},
        {"executable without a name", [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.executablePath = "/"; }},
        {"kernel build too long",
         [](platform::HostProcessFacts&, FakeSystemInfo& i) { i.os->version.assign(256, 'v'); }},
        {"unknown architecture",
         [](platform::HostProcessFacts& f, FakeSystemInfo&) { f.processArchitecture = std::string("unknown"); }},
    };
    for (const Case& c : cases) {
        // Host facts and kernel data are built anew for each row, so one row's damage cannot be
        // the reason another row is unavailable.
        platform::HostProcessFacts facts = CompleteHost();
        auto info = KernelInfo();
        c.change(facts, *info);
        platform::SetSystemInfoSource(info);
        platform::SetHostProcessSource(std::make_shared<FakeHostProcess>(facts));
        const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
        EXPECT_FALSE(identity.available) << c.what;
        // Compared with the changed facts and not with CompleteHost(), because one row clears the
        // identifier and must then see it empty.
        EXPECT_EQ(identity.bundleIdentifier, facts.bundleIdentifier) << c.what;  // the rest stays filled
        // The version comes from the kernel release text, so the row that spoils the build text
        // still expects it intact.
        EXPECT_EQ(identity.operatingSystemVersion, "6.1.0") << c.what;
    }
}

// Without kernel data the version falls back to zeros while the build stays empty, and the fields
// taken from the host are still filled.
TEST(CurrentMacosHostProcessIdentity, KernelUnavailableGivesZeroVersion) {
    PlatformSourcesGuard guard;
    platform::SetSystemInfoSource(std::make_shared<FakeSystemInfo>());
    platform::SetHostProcessSource(std::make_shared<FakeHostProcess>(CompleteHost()));
    const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
    EXPECT_EQ(identity.operatingSystemVersion, "0.0.0");
    EXPECT_EQ(identity.operatingSystemBuild, "");
    EXPECT_FALSE(identity.available);
    EXPECT_EQ(identity.executableFilename, "Host");
}

// Values supplied by the host process take precedence over the build architecture and over the
// kernel source, which is installed here with different values to show it. The identity is then
// available whatever architecture the test was built for.
TEST(CurrentMacosHostProcessIdentity, PublishedReplacementsWin) {
    PlatformSourcesGuard guard;
    platform::SetSystemInfoSource(KernelInfo());
    platform::HostProcessFacts facts = CompleteHost();
    facts.processArchitecture = "arm64";
    facts.operatingSystemVersion = "15.1.0";
    facts.operatingSystemBuild = "24B83";
    platform::SetHostProcessSource(std::make_shared<FakeHostProcess>(facts));
    const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
    EXPECT_EQ(identity.processArchitecture, "arm64");
    EXPECT_EQ(identity.operatingSystemVersion, "15.1.0");
    EXPECT_EQ(identity.operatingSystemBuild, "24B83");
    EXPECT_TRUE(identity.available);
}

TEST(MachineIdentity, ReadsThisMachine) {
    PlatformSourcesGuard guard;
    EXPECT_GT(PhysicalMemoryBytes(), 0u);
    EXPECT_GT(AvailableMemoryBytes(), 0u);
    EXPECT_FALSE(HardwarePerformanceIdentity().empty());
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // test that needs a Linux kernel underneath.
    EXPECT_EQ(PlatformRuntimeIdentity().rfind("macos-Linux ", 0), 0u);
    const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
    EXPECT_FALSE(identity.executablePath.empty());
    EXPECT_FALSE(identity.operatingSystemBuild.empty());
    EXPECT_FALSE(identity.available);  // a test program publishes no bundle
}

TEST(PrimaryPointerButtonDown, FollowsThePlatformState) {
    PlatformSourcesGuard guard;
    EXPECT_FALSE(PrimaryPointerButtonDown());
    platform::SetPrimaryPointerButtonState(true);
    EXPECT_TRUE(PrimaryPointerButtonDown());
}

}  // namespace
}  // namespace velmora
