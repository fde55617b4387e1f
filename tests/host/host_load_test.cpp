/*
 * Takes a Host through loading, describing and unloading plug-in bundles and checks what it
 * reports at each stage: refusal messages, recorded descriptor calls, failed actions and the order
 * of the actions around an unload. Most tests call LoadBundle on the pass-through bundle and then
 * read the Host's records, while two go through Internals() to call the suites as a plug-in would.
 * Options must be set before the Host is constructed, and a fault must be injected before the call
 * it is meant to break.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "host/internal/Host.h"
#include "host/HostInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

using testing::PassThroughBundle;

TEST(HostLoadTest, BadBundlesAreRefusedWithTheReason) {
    const std::string folder = testing::MakeScratchFolder();
    // Contents stays empty, so this path gets past the existence and name checks and fails only
    // when the binary is looked for.
    std::filesystem::create_directories(folder + "/Hollow.ofx.bundle/Contents");
    std::filesystem::create_directories(folder + "/plain");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load tries to open the file.
    std::ofstream(folder + "/garbage.ofx") << "not a shared object";
    struct Case {
        std::string path;
        // Only the beginning is compared, because the scratch folder is made at run time and the
        // rest of the message can vary.
        std::string messageStart;
    };
    const Case cases[] = {
        {folder + "/missing.ofx.bundle", "plug-in bundle not found: "},
        {folder + "/plain", "not an OFX bundle (the folder name must end in .ofx.bundle): "},
        {folder + "/Hollow.ofx.bundle", "plug-in bundle has no Linux-x86-64 binary: "},
        {folder + "/garbage.ofx", "cannot load plug-in binary "},
        {VELMORA_EMPTY_BUNDLE, "plug-in binary "},
    };
    for (const Case& c : cases) {
        // A new host for each row, so no state from an earlier refusal can affect the next one.
        Host host;
        const Status loaded = host.LoadBundle(c.path);
        EXPECT_FALSE(loaded.ok()) << c.path;
        // With a start position of 0, rfind can match only at index 0: a result of 0 means the
        // message begins with the text, and npos means it does not.
        EXPECT_EQ(loaded.message.rfind(c.messageStart, 0), 0u) << loaded.message;
        EXPECT_EQ(loaded.message.find('\n'), std::string::npos);
        EXPECT_FALSE(host.Loaded());
    }
    Host host;
    // The table row for this bundle checks only the words "plug-in binary ", so a second load
    // checks that the message also names the export that was not found.
    EXPECT_NE(host.LoadBundle(VELMORA_EMPTY_BUNDLE).message.find("does not export OfxGetNumberOfPlugins"),
              std::string::npos);
}

TEST(HostLoadTest, DescriptorCallsAreRecordedInDeclarationOrder) {
    Host host;
    ASSERT_TRUE(host.LoadBundle(PassThroughBundle()).ok());
    EXPECT_EQ(std::string(host.Plugin()->pluginIdentifier), "com.orrenby.VelmoraPassThrough");
    const std::vector<DescriptorCall>& calls = host.DescriptorCalls();
    // A row holds the call or property, the object it was made on, the value as text and the
    // index. RGBA has index 1 because it is the second supported component, and the integer 0 is
    // recorded as "0".
    const std::vector<DescriptorCall> clipCalls = {
        {"clipDefine", "Source", "", 0},
        {kOfxImageEffectPropSupportedComponents, "Source", kOfxImageComponentRGB, 0},
        {kOfxImageEffectPropSupportedComponents, "Source", kOfxImageComponentRGBA, 1},
        {kOfxImageEffectPropSupportsTiles, "Source", "0", 0},
        {"clipDefine", "Output", "", 0},
    };
    // The block may begin anywhere in the record, but its rows must then follow one another with
    // no other call between them.
    auto start = std::find(calls.begin(), calls.end(), clipCalls[0]);
    ASSERT_NE(start, calls.end());
    // std::equal with three iterators reads clipCalls.size() elements from start without knowing
    // where calls ends, so the remaining length has to be checked first.
    ASSERT_GE(static_cast<size_t>(calls.end() - start), clipCalls.size());
    EXPECT_TRUE(std::equal(clipCalls.begin(), clipCalls.end(), start));

    // The last row is made on the page "Controls" with "gain" as its value, so adding the
    // parameter to its page is expected straight after the parameter's own properties.
    const std::vector<DescriptorCall> gainCalls = {
        {"paramDefine", "gain", kOfxParamTypeDouble, 0},
        {kOfxPropLabel, "gain", "Gain", 0},
        {kOfxPropShortLabel, "gain", "Gain", 0},
        {kOfxPropLongLabel, "gain", "Gain", 0},
        {kOfxParamPropDefault, "gain", "1", 0},
        {kOfxParamPropMin, "gain", "0", 0},
        {kOfxParamPropMax, "gain", "10", 0},
        {kOfxParamPropDisplayMin, "gain", "0", 0},
        {kOfxParamPropDisplayMax, "gain", "2", 0},
        {kOfxParamPropPageChild, "Controls", "gain", 0},
    };
    start = std::find(calls.begin(), calls.end(), gainCalls[0]);
    ASSERT_NE(start, calls.end());
    ASSERT_GE(static_cast<size_t>(calls.end() - start), gainCalls.size());
    EXPECT_TRUE(std::equal(gainCalls.begin(), gainCalls.end(), start));
    // The page "Controls" counts as a declared parameter too, and comparing vectors makes the
    // order part of the check.
    EXPECT_EQ(host.DeclaredParams(),
              (std::vector<std::string>{"Controls", "gain", "note", "identity", "fail_frame", "announce"}));
    EXPECT_EQ(host.ParamDescriptorProperties("note")->GetInt(kOfxParamPropSecret), 1);
}

TEST(HostLoadTest, PropertyTheHostDoesNotKnowFailsTheDescribe) {
    HostOptions options;
    options.unknownEffectProperties = {kOfxImageEffectPropSupportsTiles};
    Host host(options);
    const Status loaded = host.LoadBundle(PassThroughBundle());
    // The failure must surface as the status of the describe action, and a host whose describe
    // failed must not count as loaded.
    EXPECT_EQ(loaded.message, "the plug-in's describe action failed with kOfxStatFailed");
    EXPECT_FALSE(host.Loaded());
}

TEST(HostLoadTest, MissingRequiredSuiteFailsTheLoadAction) {
    Host host;
    // fetchSuite returns a pointer, not a status, so the injected kOfxStatFailed cannot reach the
    // plug-in as such. The status in the message below is the one the load action answered with.
    host.Faults().Inject("fetchSuite", SuiteFault::Status(kOfxStatFailed, kOfxParameterSuite));
    const Status loaded = host.LoadBundle(PassThroughBundle());
    EXPECT_EQ(loaded.message, "the plug-in's load action failed with kOfxStatErrMissingHostFeature");
}

TEST(HostLoadTest, HostDescriptionAndOptionalSuites) {
    HostOptions options;
    options.hostName = "uk.co.thefoundry.nuke";
    options.versionMajor = 14;
    options.dialogSuite = false;
    Host host(options);
    EXPECT_FALSE(host.EmulatesQualifiedHost());
    Host::Impl& impl = host.Internals();
    // A null pointer is how the host refuses a suite. Here the dialog suite is switched off by its
    // option, and the message suite is offered in version 2 but not in version 3.
    EXPECT_EQ(impl.ofxHost.fetchSuite(impl.ofxHost.host, kOfxDialogSuite, 1), nullptr);
    EXPECT_NE(impl.ofxHost.fetchSuite(impl.ofxHost.host, kOfxMessageSuite, 2), nullptr);
    EXPECT_EQ(impl.ofxHost.fetchSuite(impl.ofxHost.host, kOfxMessageSuite, 3), nullptr);
    EXPECT_EQ(impl.hostProps.GetString(kOfxPropName), "uk.co.thefoundry.nuke");
    EXPECT_EQ(impl.hostProps.GetInt(kOfxPropVersion, 0), 14);
    // The plug-in may not change what the host says about itself.
    int background = 1;
    EXPECT_EQ(PropertySet::Suite().propSetInt(impl.ofxHost.host, kOfxImageEffectHostPropIsBackground, 0, background),
              kOfxStatErrValue);
}

TEST(HostLoadTest, DialogRequestsAreAnsweredFromTheMainQueue) {
    platform::VirtualClock clock;
    // Declared before the host, which keeps a pointer to it, so the queue is destroyed after the
    // host.
    platform::PumpedMainQueue queue(clock);
    HostOptions options;
    options.mainQueue = &queue;
    Host host(options);
    ASSERT_TRUE(host.LoadBundle(PassThroughBundle()).ok());
    Host::Impl& impl = host.Internals();
    auto* dialogs =
        static_cast<const OfxDialogSuiteV1*>(impl.ofxHost.fetchSuite(impl.ofxHost.host, kOfxDialogSuite, 1));
    ASSERT_NE(dialogs, nullptr);
    // 42 is not an address but a marker passed as user data, and DialogRequests must give back the
    // same number.
    EXPECT_EQ(dialogs->RequestDialog(reinterpret_cast<void*>(uintptr_t{42})), kOfxStatOK);
    EXPECT_TRUE(host.DialogResults().empty());  // never inside the request
    host.PumpMainQueue();
    EXPECT_EQ(host.DialogRequests(), (std::vector<uintptr_t>{42}));
    // The pass-through plug-in does not answer the dialog action itself.
    EXPECT_EQ(host.DialogResults(), (std::vector<OfxStatus>{kOfxStatReplyDefault}));

    host.Faults().Inject("RequestDialog", SuiteFault::Status(kOfxStatFailed));
    EXPECT_EQ(dialogs->RequestDialog(reinterpret_cast<void*>(uintptr_t{43})), kOfxStatFailed);
    // A refused request must leave nothing queued; otherwise the plug-in would later get a dialog
    // action for a request it was told had failed.
    EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST(HostLoadTest, UnloadDestroysInstancesFirstAndTheBundleLoadsAgain) {
    Host host;
    ASSERT_TRUE(host.LoadBundle(PassThroughBundle()).ok());
    Instance* instance = nullptr;
    ASSERT_TRUE(host.CreateInstance(instance).ok());
    // The instance was created without a source, so its input clip must report that it is not
    // connected.
    EXPECT_EQ(instance->ClipProperties("Source")->GetInt(kOfxImageClipPropConnected), 0);
    // Unload destroys the instance, so the pointer must not be used again until the second
    // CreateInstance sets it.
    ASSERT_TRUE(host.Unload().ok());
    EXPECT_FALSE(host.Loaded());
    const auto actions = host.Actions();
    std::vector<std::string> names;
    for (const ActionRecord& record : actions) names.push_back(record.action);
    const auto destroy = std::find(names.begin(), names.end(), kOfxActionDestroyInstance);
    const auto unload = std::find(names.begin(), names.end(), kOfxActionUnload);
    ASSERT_NE(destroy, names.end());
    ASSERT_NE(unload, names.end());
    // Both iterators point at first occurrences in the same vector, so comparing them compares the
    // order in which the actions were sent.
    EXPECT_LT(destroy, unload);
    ASSERT_TRUE(host.LoadBundle(PassThroughBundle()).ok());
    ASSERT_TRUE(host.CreateInstance(instance).ok());
}

}  // namespace
}  // namespace velmora::host
