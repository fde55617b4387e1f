/*
 * Tests the layer between the exported C functions and the C++ plug-in: the plug-in record, the
 * dispatch of actions, the host description and suites obtained at load, and the translation of
 * exceptions into statuses. The first test uses the exports without a host, the others call Load()
 * first, and the last one goes on to render through an instance. The dispatcher is also called
 * directly with null handles, to reach answers a normal host run would not show.
 */
#include <gtest/gtest.h>

#include "tests/platform_ofx/OfxLayerFixture.h"

extern "C" int OfxGetNumberOfPlugins(void);
extern "C" OfxPlugin* OfxGetPlugin(int nth);

namespace velmora::ofxtest {
namespace {

using FactoryTest = OfxLayerTest;

TEST_F(FactoryTest, ModuleExportsOneRecordBuiltFromTheFactory) {
    ASSERT_EQ(OfxGetNumberOfPlugins(), 1);
    ASSERT_EQ(OfxGetNumberOfPlugins(), 1);
    EXPECT_EQ(Script().pluginIdRequests, 1);  // asked once, however often the host counts
    const OfxPlugin* plugin = OfxGetPlugin(0);
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->pluginApi, kOfxImageEffectPluginApi);
    EXPECT_EQ(plugin->apiVersion, 1);
    EXPECT_STREQ(plugin->pluginIdentifier, "com.orrenby.OfxLayerTest");
    EXPECT_EQ(plugin->pluginVersionMajor, 0u);
    EXPECT_EQ(plugin->pluginVersionMinor, 136u);
    EXPECT_NE(plugin->setHost, nullptr);
    // With one plug-in, 0 is the only valid index; both neighbours give null.
    EXPECT_EQ(OfxGetPlugin(1), nullptr);
    EXPECT_EQ(OfxGetPlugin(-1), nullptr);
}

TEST_F(FactoryTest, DispatcherAnswersByUniqueIdAndAction) {
    ASSERT_TRUE(Load());
    OfxPluginEntryPoint* entry = OfxGetPlugin(0)->mainEntry;
    struct Case {
        const char* action;
        const char* uid;
        OfxStatus expected;
    };
    // The id is matched as identifier plus major plus minor, here 0 and 136, so the bare
    // identifier finds nothing. With a matching id, an action that is null or not handled gets the
    // default reply, while render needs an instance and rejects the null handle.
    const Case cases[] = {
        {nullptr, "com.orrenby.OfxLayerTest0136", kOfxStatReplyDefault},
        {kOfxActionDialog, "com.orrenby.OfxLayerTest0136", kOfxStatReplyDefault},
        {"OfxActionNoSuchThing", "com.orrenby.OfxLayerTest0136", kOfxStatReplyDefault},
        {kOfxImageEffectActionRender, "com.orrenby.OfxLayerTest0136", kOfxStatErrBadHandle},  // null instance
        {kOfxActionPurgeCaches, "com.orrenby.OfxLayerTest", kOfxStatErrUnknown},              // not the unique id
        {kOfxActionPurgeCaches, nullptr, kOfxStatErrUnknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OFX::Private::mainEntryStr(c.action, nullptr, nullptr, nullptr, c.uid), c.expected)
            << (c.action == nullptr ? "null" : c.action);
    }
    // The default main entry is the dispatcher with the factory's unique id.
    EXPECT_EQ(entry(kOfxActionDialog, nullptr, nullptr, nullptr), kOfxStatReplyDefault);
}

TEST_F(FactoryTest, LoadReadsTheHostDescriptionAndFetchesSuites) {
    bool requiredThrew = false;
    // Starts non-null, so the later check for null proves that the callback ran and stored a
    // result.
    void* optional = reinterpret_cast<void*>(1);
    void* dialogs = nullptr;
    Script().load = [&] {
        // The last argument marks the suite as optional: a missing one gives null. Left out, as in
        // the call further down, the same miss throws.
        optional = OFX::fetchSuite("OfxNoSuchSuite", 1, true);
        dialogs = OFX::fetchSuite(kOfxDialogSuite, 1, true);
        try {
            // Caught within the callback, so that loading itself still succeeds.
            OFX::fetchSuite("OfxNoSuchSuite", 1);
        } catch (const OFX::Exception::HostInadequate&) {
            requiredThrew = true;
        }
    };
    host::HostOptions options;
    options.hostName = "DaVinci Resolve";
    options.hostLabel = "Resolve";
    options.versionMajor = 21;
    options.versionMinor = 0;
    options.versionMicro = 3;
    options.versionLabel = "21.0.3b";
    options.hostIsBackground = true;
    options.supportsOverlays = false;
    options.supportsCustomInteract = true;
    // Makes a real suite absent, so the null covers a known name as well as an invented one.
    options.dialogSuite = false;
    ASSERT_TRUE(Load(options));
    EXPECT_EQ(optional, nullptr);
    EXPECT_EQ(dialogs, nullptr);
    EXPECT_TRUE(requiredThrew);
    const OFX::ImageEffectHostDescription* host = OFX::getImageEffectHostDescription();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->hostName, "DaVinci Resolve");
    EXPECT_EQ(host->hostLabel, "Resolve");
    EXPECT_EQ(host->versionMajor, 21);
    EXPECT_EQ(host->versionMicro, 3);
    EXPECT_EQ(host->versionLabel, "21.0.3b");
    EXPECT_TRUE(host->hostIsBackground);
    EXPECT_FALSE(host->supportsOverlays);
    EXPECT_TRUE(host->supportsCustomInteract);
}

TEST_F(FactoryTest, ExceptionsBecomeTheStandardStatuses) {
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    struct Case {
        std::function<void()> fail;
        // The whole message of the render status; an empty one means the render succeeded.
        std::string expected;
    };
    // Suite exceptions keep their own status and bad_alloc becomes the memory error. Other
    // exceptions, even a thrown int, become the general failure. Throwing with kOfxStatOK does
    // nothing, so that last case renders normally.
    const Case cases[] = {
        {[] { OFX::throwSuiteStatusException(kOfxStatErrMemory); }, "render of frame 0 failed with kOfxStatErrMemory"},
        {[] { OFX::throwSuiteStatusException(kOfxStatErrValue); }, "render of frame 0 failed with kOfxStatErrValue"},
        {[] { throw std::bad_alloc(); }, "render of frame 0 failed with kOfxStatErrMemory"},
        {[] { throw std::runtime_error("anything"); }, "render of frame 0 failed with kOfxStatFailed"},
        {[] { throw OFX::Exception::PropertyUnknownToHost("OfxSomething"); },
         "render of frame 0 failed with kOfxStatFailed"},
        {[] { throw 42; }, "render of frame 0 failed with kOfxStatFailed"},
        {[] { OFX::throwSuiteStatusException(kOfxStatOK); }, ""},
    };
    for (const Case& c : cases) {
        // One instance serves all cases, so the final success also shows that the earlier failures
        // did not make it unusable.
        Script().render = [&](ScriptedEffect&, const OFX::RenderArguments&) { c.fail(); };
        host::MemoryFrameSink sink;
        EXPECT_EQ(instance->Render(0, 0, sink).message, c.expected);
    }
}

}  // namespace
}  // namespace velmora::ofxtest
