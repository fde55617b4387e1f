/*
 * Checks the plugin factory from load to unload: its identity, the refusal of null and duplicate
 * handles, the registry's epochs and serials, the described properties and the log lines written
 * on the way. The plain tests call the factory with no host loaded, while the fixture tests go
 * through a test host that loads the plugin, creates instances and unloads it. Results are read
 * from the registry state, from the host's own records and from the diagnostic log. A LogReader
 * has to exist before Load for the lines of that load to be found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/BuildIdentity.h"
#include "plugin/SourceRevisionInternal.h"
#include "plugin/VelmoraFactoryInternal.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using FactoryLifecycleTest = VelmoraHostTest;

// Asks the OFX support library for the registered factories on each call instead of keeping a
// pointer. That lets the identity test compare two lookups and see whether both give the same
// object. The result is null when nothing is registered.
OFX::PluginFactory* Factory() {
    OFX::PluginFactoryArray ids;
    OFX::Plugin::getPluginIDs(ids);
    return ids.empty() ? nullptr : ids.front();
}

// Matches a whole line and gives the position of its first occurrence, or -1 when the line is
// absent. The order checks have to rule out that -1, since it compares as earlier than any real
// line.
ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto found = std::find(lines.begin(), lines.end(), line);
    return found == lines.end() ? -1 : found - lines.begin();
}

ptrdiff_t IndexOfPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the string, so this is a starts-with
    // test that does not search the rest of the line.
    auto found =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return found == lines.end() ? -1 : found - lines.begin();
}

TEST(VelmoraFactory, IdentityAndTheOneFactory) {
    OFX::PluginFactory* first = Factory();
    OFX::PluginFactory* second = Factory();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "the factory is constructed once";
    OFX::PluginFactoryArray ids;
    OFX::Plugin::getPluginIDs(ids);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(first->getID(), "com.orrenby.Velmora");
    // The support library forms the UID from the ID followed by the major and minor version, here
    // 0 and 136. A version change therefore changes this text and the two version checks below
    // together.
    EXPECT_EQ(first->getUID(), "com.orrenby.Velmora0136");
    EXPECT_EQ(gVelmoraFactoryUid, first->getUID());
    EXPECT_EQ(first->getMajorVersion(), 0u);
    EXPECT_EQ(first->getMinorVersion(), 136u);
    EXPECT_EQ(first->getMainEntry(), &VelmoraMainEntry);
}

TEST(VelmoraFactory, NullHandleIsRefusedBeforeAnythingIsBuilt) {
    // No host serves the suites here: constructing an instance would fail differently.
    try {
        Factory()->createInstance(nullptr, OFX::eContextFilter);
        FAIL() << "a null handle was accepted";
    } catch (const std::invalid_argument& error) {
        // Another exception type would pass this handler and fail the test, so both the type and
        // the text are pinned.
        EXPECT_STREQ(error.what(), "Velmora cannot register a null OFX instance");
    }
}

TEST(VelmoraFactory, SessionIdentityText) {
    // The identity and the revision differ from build to build, so the expected text is put
    // together from the same sources. The build number is written out and has to move with the
    // minor version.
    const std::string build = std::string("session plugin_build_identity=") + build::kBuildIdentity +
                              " build_number=136 source_revision=" + build::SourceRevision();
    EXPECT_EQ(DiagnosticSessionIdentity(nullptr), build);

    OFX::ImageEffectHostDescription host;
    host.hostName = "com.example.Host";
    host.versionLabel = "";
    // An empty version keeps its key with nothing after the equals sign. The host line is joined
    // by one newline and none follows it, so the caller has to end the text itself.
    EXPECT_EQ(DiagnosticSessionIdentity(&host), build + "\nsession host_name=com.example.Host host_version=");
    host.versionLabel = "21.0.1";
    EXPECT_EQ(DiagnosticSessionIdentity(&host), build + "\nsession host_name=com.example.Host host_version=21.0.1");
}

TEST_F(FactoryLifecycleTest, FullLifecycleShowsEpochsSerialsAndTheUnloadOrder) {
    // Created ahead of Load, because the checks below need the lines written while loading.
    LogReader log;
    ASSERT_TRUE(Load());
    const VelmoraRegistryState loaded = ReadVelmoraRegistryState();
    EXPECT_TRUE(loaded.open);
    EXPECT_TRUE(loaded.dialogSuite);

    host::Instance* a = Create();
    host::Instance* b = Create();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const auto recordA = FindRegisteredVelmoraInstance(a->Handle());
    const auto recordB = FindRegisteredVelmoraInstance(b->Handle());
    ASSERT_TRUE(recordA && recordB);
    // Serials are handed out one by one across instances, while the epoch belongs to the load:
    // both records carry the epoch read right after Load.
    EXPECT_EQ(recordB->registrationSerial, recordA->registrationSerial + 1);
    EXPECT_EQ(recordA->moduleEpoch, loaded.moduleEpoch);
    EXPECT_EQ(recordB->moduleEpoch, loaded.moduleEpoch);
    EXPECT_EQ(recordA->instance, PluginOf(a));

    host::MemoryFrameSink sink;
    // The frame range includes both ends, so 0 to 2 delivers three frames.
    ASSERT_TRUE(a->Render(0, 2, sink).ok());
    EXPECT_EQ(sink.Frames().size(), 3u);

    // Copied now because a is gone after DestroyInstance. From then on the handle serves only as a
    // lookup key.
    const OfxImageEffectHandle handleA = a->Handle();
    host_->DestroyInstance(a);
    EXPECT_FALSE(FindRegisteredVelmoraInstance(handleA).has_value());
    ASSERT_TRUE(host_->Unload().ok());  // destroys b first
    const VelmoraRegistryState unloaded = ReadVelmoraRegistryState();
    EXPECT_FALSE(unloaded.open);
    EXPECT_EQ(unloaded.registrations, 0u);
    EXPECT_FALSE(unloaded.dialogSuite);
    EXPECT_EQ(gPropertySuite, nullptr);

    // The log stopped last: what the unload steps wrote is there, a later line is not.
    WriteDiagnosticLogLine("line written after unload");
    // Read once, after the unload and the extra line, so a single snapshot serves both the order
    // checks and the check that logging has stopped.
    const std::vector<std::string> lines = log.LinesAfterOffset();
    const ptrdiff_t dialog = IndexOfPrefix(lines, "rights dialog suite available=");
    const ptrdiff_t capabilities = IndexOfPrefix(lines, "rights host UI capabilities background=");
    const ptrdiff_t admission = IndexOf(lines, "runtime load admission opened");
    const ptrdiff_t created = IndexOfPrefix(lines, "post-create deferred callbacks");
    const ptrdiff_t shutdown = IndexOf(lines, "runtime shutdown begin");
    // Only the first index needs its own check against -1. Each later one must be strictly greater
    // than the one before, so a missing line breaks the chain: with dialog at 0, capabilities must
    // be at least 1, and so on to the shutdown line.
    ASSERT_GE(dialog, 0);
    EXPECT_LT(dialog, capabilities);
    EXPECT_LT(capabilities, admission);
    EXPECT_LT(admission, created);
    EXPECT_LT(created, shutdown);
    EXPECT_EQ(IndexOf(lines, "line written after unload"), -1);

    // Loading again opens the next epoch; registration serials go on.
    ASSERT_TRUE(Load());
    EXPECT_EQ(ReadVelmoraRegistryState().moduleEpoch, loaded.moduleEpoch + 1);
    host::Instance* c = Create();
    ASSERT_NE(c, nullptr);
    const auto recordC = FindRegisteredVelmoraInstance(c->Handle());
    ASSERT_TRUE(recordC);
    EXPECT_EQ(recordC->moduleEpoch, loaded.moduleEpoch + 1);
    // Only growth is required here, whereas a and b had to be consecutive. What matters is that a
    // reload does not start the serials over, so a serial from before the unload cannot come up
    // again.
    EXPECT_GT(recordC->registrationSerial, recordB->registrationSerial);
}

TEST_F(FactoryLifecycleTest, CreationFailsWhileTheRegistryIsClosed) {
    ASSERT_TRUE(Load());
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsRegistryUnloading = false;
    }
    host::InstanceSetup setup;
    setup.source = OddSource();
    host::Instance* refused = nullptr;
    // Taken before the attempt, since instances that exist elsewhere would make a fixed number
    // unreliable. The same count afterwards shows that the refused instance gave back its share.
    const uint64_t budgets = native::ProductionRenderer::SharedCacheBudgetInstanceCount();
    EXPECT_FALSE(host_->CreateInstance(refused, setup).ok());
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(ReadVelmoraRegistryState().registrations, 0u);
    EXPECT_EQ(native::ProductionRenderer::SharedCacheBudgetInstanceCount(), budgets) << "the instance was destroyed";
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsRegistryUnloading = true;
    }
    EXPECT_NE(Create(), nullptr);
}

TEST_F(FactoryLifecycleTest, DuplicateHandleLeavesTheFirstRegistrationAlone) {
    ASSERT_TRUE(Load());
    host::Instance* first = Create();
    ASSERT_NE(first, nullptr);
    const auto before = FindRegisteredVelmoraInstance(first->Handle());
    // Kept to compare with later. The host finds the instance through this pointer, so a refused
    // second object must not replace it on construction or clear it on destruction.
    void* instanceData = first->Properties().GetPointer(kOfxPropInstanceData);
    try {
        // This goes straight to the factory, so the exception itself can be checked. The delete
        // matters only if the call returns after all, in which case the extra object is freed
        // before the failure is recorded.
        delete Factory()->createInstance(first->Handle(), OFX::eContextFilter);
        ADD_FAILURE() << "a duplicate handle was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Velmora received a duplicate OFX instance handle");
    }
    const auto after = FindRegisteredVelmoraInstance(first->Handle());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->instance, before->instance);
    EXPECT_EQ(after->registrationSerial, before->registrationSerial);
    EXPECT_TRUE(after->active);
    // The refused object neither rebound nor cleared the handle's instance data.
    EXPECT_EQ(first->Properties().GetPointer(kOfxPropInstanceData), instanceData);
}

TEST_F(FactoryLifecycleTest, AfterARefusedDuplicateCreateTheHostsDestroyReachesTheFirstInstance) {
    ASSERT_TRUE(Load());
    host::Instance* first = Create();
    ASSERT_NE(first, nullptr);
    const OfxImageEffectHandle handle = first->Handle();
    ASSERT_TRUE(FindRegisteredVelmoraInstance(handle));

    // The host asks for a second instance on a handle that already has one: refused.
    const OfxStatus refused =
        host_->RunAction(host_->Plugin()->mainEntry, kOfxActionCreateInstance, handle, nullptr, nullptr);
    // Through the plugin's main entry the refusal arrives as a status, because an exception must
    // not cross the C interface to the host. The registry still counts one instance, the first.
    EXPECT_EQ(refused, kOfxStatFailed);
    EXPECT_EQ(ReadVelmoraRegistryState().registrations, 1u);

    // The host's destroy still finds, destroys and unregisters the first instance.
    host_->DestroyInstance(first);
    EXPECT_FALSE(FindRegisteredVelmoraInstance(handle));
    EXPECT_EQ(ReadVelmoraRegistryState().registrations, 0u);
    // The host's own record confirms that the destroy action reached the plugin and was answered
    // with OK, not merely that the registry entry is gone.
    const std::vector<host::ActionRecord> actions = host_->Actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().action, kOfxActionDestroyInstance);
    EXPECT_EQ(actions.back().status, kOfxStatOK);
}

TEST_F(FactoryLifecycleTest, DescribeDeclaresTheEffect) {
    ASSERT_TRUE(Load());
    host::PropertySet* props = host_->EffectDescriptorProperties();
    ASSERT_NE(props, nullptr);
    // ValueText gives each property as text, so integer properties appear as "0" or "1". The
    // OpenCL, CUDA and Metal properties are strings in OFX and hold the word "false".
    const std::vector<std::pair<const char*, std::string>> expected = {
        {kOfxPropLabel, "Velmora"},
        {kOfxPropShortLabel, "Velmora"},
        {kOfxPropLongLabel, "Velmora"},
        {kOfxImageEffectPluginPropGrouping, "Orrenby"},
        {kOfxPropPluginDescription,
         "Timeline-keyframed native LivePortrait facial controls with commercial YuNet detection."},
        {kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter},
        {kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat},
        {kOfxImageEffectPluginPropSingleInstance, "0"},
        {kOfxImageEffectPluginPropHostFrameThreading, "0"},
        {kOfxImageEffectPropSupportsMultiResolution, "0"},
        {kOfxImageEffectPropSupportsTiles, "0"},
        {kOfxImageEffectPropTemporalClipAccess, "1"},
        {kOfxImageEffectPluginPropFieldRenderTwiceAlways, "0"},
        {kOfxImageEffectPropSupportsMultipleClipPARs, "0"},
        {kOfxImageEffectPropOpenCLRenderSupported, "false"},
        {kOfxImageEffectPropOpenCLSupported, "false"},
        {kOfxImageEffectPropCudaRenderSupported, "false"},
        {kOfxImageEffectPropCudaStreamSupported, "false"},
        {kOfxImageEffectPropMetalRenderSupported, "false"},
        {kOfxImageEffectPropColourManagementStyle, kOfxImageEffectColourManagementFull},
    };
    for (const auto& [property, value] : expected) {
        EXPECT_EQ(props->ValueText(property), value) << property;
    }
}

TEST_F(FactoryLifecycleTest, DescribeSkipsPropertiesTheHostDoesNotKnow) {
    host::HostOptions options;
    // These are the GPU and colour management properties, which a host may lack. Describe has to
    // carry on when the host rejects them: the label shows that the required ones were still set,
    // and the create shows that the descriptor is usable.
    options.unknownEffectProperties = {
        kOfxImageEffectPropOpenCLRenderSupported, kOfxImageEffectPropOpenCLSupported,
        kOfxImageEffectPropCudaRenderSupported,   kOfxImageEffectPropCudaStreamSupported,
        kOfxImageEffectPropMetalRenderSupported,  kOfxImageEffectPropColourManagementStyle};
    ASSERT_TRUE(Load(options));
    EXPECT_EQ(host_->EffectDescriptorProperties()->ValueText(kOfxPropLabel), "Velmora");
    EXPECT_NE(Create(), nullptr);
}

TEST_F(FactoryLifecycleTest, LoadReportsTheDialogSuiteAndHostCapabilities) {
    struct Case {
        bool dialogSuite;
        bool background;
        bool overlays;
        bool customInteract;
        std::string dialogLine;
        std::string capabilitiesLine;
    };
    // Each of the four flags is true in one case and false in the other, so a value that ignores
    // the host fails in one of them.
    const Case cases[] = {
        {true, false, true, false, "rights dialog suite available=true",
         "rights host UI capabilities background=false overlays=true custom_interact=false"},
        {false, true, false, true, "rights dialog suite available=false",
         "rights host UI capabilities background=true overlays=false custom_interact=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialogLine);
        host::HostOptions options;
        options.dialogSuite = c.dialogSuite;
        options.hostIsBackground = c.background;
        options.supportsOverlays = c.overlays;
        options.supportsCustomInteract = c.customInteract;
        LogReader log;
        ASSERT_TRUE(Load(options));
        EXPECT_EQ(ReadVelmoraRegistryState().dialogSuite, c.dialogSuite);
        EXPECT_TRUE(log.Contains(c.dialogLine));
        EXPECT_TRUE(log.Contains(c.capabilitiesLine));
        // Drops the host so that the next pass loads afresh with its own options and the dialog
        // suite state is read anew.
        host_.reset();
    }
}

}  // namespace
}  // namespace velmora::plugintest
