// The emulation switch makes the headless host present the qualified host application: its OFX
// identity, and its process identity through the record every loaded module's platform layer reads.
#include <gtest/gtest.h>

#include "host/internal/Host.h"
#include "host/QualifiedHostEmulationInternal.h"
#include "platform/HostProcess.h"

namespace velmora::host {
namespace {

// The identity is readable through a process-wide source, so it is checked before, during and
// after the life of an emulating host. The first check also fails if another test has left an
// identity published.
TEST(QualifiedHostEmulation, PublishesTheQualifiedIdentityOnlyWhileOn) {
    EXPECT_TRUE(platform::CurrentHostProcessSource()->Facts().bundleIdentifier.empty());
    {
        HostOptions options;
        options.emulateQualifiedHost = true;
        // Lives in an inner block so that its destructor has run before the check that the
        // identity is gone.
        Host host(options);
        EXPECT_TRUE(host.EmulatesQualifiedHost());
        const platform::HostProcessFacts facts = platform::CurrentHostProcessSource()->Facts();
        EXPECT_EQ(facts.bundleIdentifier, QualifiedHostIdentity::kBundleIdentifier);
        EXPECT_EQ(facts.marketingVersion, QualifiedHostIdentity::kMarketingVersion);
        EXPECT_EQ(facts.executablePath, QualifiedHostIdentity::kExecutablePath);
        // The architecture and system version are optional, so each is asserted to be present
        // before it is dereferenced.
        ASSERT_TRUE(facts.processArchitecture.has_value());
        EXPECT_EQ(*facts.processArchitecture, "arm64");
        ASSERT_TRUE(facts.operatingSystemVersion.has_value());
        EXPECT_EQ(*facts.operatingSystemVersion, "15.0.0");
    }
    EXPECT_TRUE(platform::CurrentHostProcessSource()->Facts().bundleIdentifier.empty()) << "withdrawn with the host";
    {
        // A host with default options must leave the record empty, which ties the identity to the
        // switch and not to having a host.
        Host plain{HostOptions{}};
        EXPECT_TRUE(platform::CurrentHostProcessSource()->Facts().bundleIdentifier.empty());
    }
}

TEST(QualifiedHostEmulation, HostOptionsBecomeTheQualifiedHostsName) {
    HostOptions options;
    options.emulateQualifiedHost = true;
    // Changes the options in place, and only when the switch is set; the second half compares
    // against a default HostOptions to show that the name is otherwise left alone.
    ApplyQualifiedHostOptions(options);
    EXPECT_EQ(options.hostName, "DaVinci Resolve");
    EXPECT_EQ(options.versionMajor, 21);
    HostOptions off;
    ApplyQualifiedHostOptions(off);
    EXPECT_EQ(off.hostName, HostOptions{}.hostName);
}

}  // namespace
}  // namespace velmora::host
