/*
 * Loads a small plug-in, compiled into the test itself, into a Host and checks what the host
 * answers to it. Settings reach the plug-in through file-level variables that a test fills before
 * loading, and the plug-in's actions write what they saw into others that the test reads
 * afterwards. SetHost has to run before the load action, because Load fetches the suites through
 * the host pointer it keeps. The variables outlive each Host, so tests clear what they set or are
 * about to count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/HostInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

// A plug-in that notes what the host answers: paramDefine of each type it is given, the arguments
// of create-instance with the page they carry, whether the instance carries a page, the time line while rendering, and
// the order and threads of its renders.
OfxHost* gHost = nullptr;
// The suite pointers are fetched again on each load action, so they belong to the host loaded
// last. Tests also call through them directly, which works only after LoadEntryPoints has
// succeeded.
const OfxPropertySuiteV1* gProps = nullptr;
const OfxImageEffectSuiteV1* gEffects = nullptr;
const OfxParameterSuiteV1* gParams = nullptr;
const OfxTimeLineSuiteV1* gTimeLine = nullptr;

// Input of DescribeInContext: entry i becomes a parameter named "p" plus i. While it is empty the
// plug-in defines no parameters, which is what the tests about other topics rely on.
std::vector<std::string> gTypesToDefine;
// Answer i belongs to entry i of gTypesToDefine.
std::vector<OfxStatus> gDefineAnswers;
// Copied into the effect's descriptor by Describe, so a change after loading has no effect on a
// host that is already loaded.
int gSequentialRender = 0;
bool gCreateArgsNull = false;
std::optional<std::string> gCreatePage;
bool gInstanceHasPage = false;

// One render call as the plug-in saw it. The time-line fields start at -1, a value no frame in
// these tests has, so a field the host never wrote cannot pass for an answer.
struct RenderNote {
    double time = 0.0;
    double timeLine = -1.0;
    double first = -1.0;
    double last = -1.0;
    double afterGoto = -1.0;
    std::thread::id thread;
};
// Guards gRenders while renders run on several threads. The tests read the list without it, after
// Instance::Render has returned.
std::mutex gRenderMutex;
std::vector<RenderNote> gRenders;

void SetHost(OfxHost* host) { gHost = host; }

OfxStatus Load() {
    gProps = static_cast<const OfxPropertySuiteV1*>(gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1));
    gEffects = static_cast<const OfxImageEffectSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1));
    gParams = static_cast<const OfxParameterSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1));
    gTimeLine = static_cast<const OfxTimeLineSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxTimeLineSuite, 1));
    // The time-line suite is left out of this condition, so a host without it still loads the
    // plug-in. Render tests the pointer before use, and the time-line test asserts that it is
    // there.
    return gProps != nullptr && gEffects != nullptr && gParams != nullptr ? kOfxStatOK : kOfxStatErrMissingHostFeature;
}

// Declares the plug-in able to render on any number of threads at once. When frames still arrive
// in order on one thread, that comes from the sequential flag and not from a thread-safety limit.
OfxStatus Describe(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props = nullptr;
    gEffects->getPropertySet(effect, &props);
    gProps->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProps->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    gProps->propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
    return gProps->propSetInt(props, kOfxImageEffectInstancePropSequentialRender, 0, gSequentialRender);
}

OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    for (const char* name : {"Source", "Output"}) {
        OfxPropertySetHandle clip = nullptr;
        if (gEffects->clipDefine(effect, name, &clip) != kOfxStatOK) return kOfxStatFailed;
    }
    OfxParamSetHandle params = nullptr;
    gEffects->getParamSet(effect, &params);
    // Answers of an earlier load would shift the indices that tie answers to types.
    gDefineAnswers.clear();
    for (size_t i = 0; i < gTypesToDefine.size(); ++i) {
        OfxPropertySetHandle props = nullptr;
        const std::string name = "p" + std::to_string(i);
        // The status is stored, not returned. A refused type therefore does not fail the action,
        // the remaining types are still tried and the host finishes loading.
        gDefineAnswers.push_back(gParams->paramDefine(params, gTypesToDefine[i].c_str(), name.c_str(), &props));
    }
    return kOfxStatOK;
}

OfxStatus CreateInstance(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    gCreateArgsNull = inArgs == nullptr;
    char* page = nullptr;
    // Emptied first, so that a failed read or missing arguments end as no value and not as the
    // page of the instance before.
    gCreatePage.reset();
    // The null check comes first and keeps a null property set from reaching propGetString. The
    // page is then copied into a std::string, so the note does not depend on how long the host
    // keeps its text.
    if (inArgs != nullptr && gProps->propGetString(inArgs, kOfxImageEffectPropResolvePage, 0, &page) == kOfxStatOK &&
        page != nullptr) {
        gCreatePage = page;
    }
    OfxPropertySetHandle props = nullptr;
    gEffects->getPropertySet(effect, &props);
    int count = 0;
    // Asking for the dimension serves as a test of whether the property exists; the count itself
    // is not used.
    gInstanceHasPage = gProps->propGetDimension(props, kOfxImageEffectPropResolvePage, &count) == kOfxStatOK;
    return kOfxStatOK;
}

// Notes the time line before and after moving it. The first reading must precede gotoTime, or it
// would show the plug-in's own move instead of what the host set up for the frame.
OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    RenderNote note;
    note.thread = std::this_thread::get_id();
    gProps->propGetDouble(inArgs, kOfxPropTime, 0, &note.time);
    if (gTimeLine != nullptr) {
        gTimeLine->getTime(effect, &note.timeLine);
        gTimeLine->getTimeBounds(effect, &note.first, &note.last);
        // The target lies far outside the source's range: frame 11 goes to 111 while the bounds
        // are 10 to 14. The test thus also shows that the host does not clamp the move.
        gTimeLine->gotoTime(effect, note.time + 100.0);
        gTimeLine->getTime(effect, &note.afterGoto);
    }
    // Taken only for the append, so renders can overlap in everything above. The order of gRenders
    // is therefore the order in which renders reached this point, not the order in which they
    // began.
    std::lock_guard<std::mutex> lock(gRenderMutex);
    gRenders.push_back(note);
    return kOfxStatOK;
}

OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
    auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    if (std::strcmp(action, kOfxActionLoad) == 0) return Load();
    if (std::strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
    if (std::strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
    if (std::strcmp(action, kOfxActionCreateInstance) == 0) return CreateInstance(effect, inArgs);
    if (std::strcmp(action, kOfxImageEffectActionRender) == 0) return Render(effect, inArgs);
    // Actions without a handler above get the standard reply that leaves the default behaviour to
    // the host.
    return kOfxStatReplyDefault;
}

OfxPlugin gPlugin{kOfxImageEffectPluginApi,
                  kOfxImageEffectPluginApiVersion,
                  "com.orrenby.test.StandardAnswers",
                  1,
                  0,
                  SetHost,
                  MainEntry};

// PluginCount and PluginAt stand in for the two functions a plug-in binary exports.
// LoadEntryPoints takes them as function pointers, so no library file has to be built or found.
int PluginCount() { return 1; }

OfxPlugin* PluginAt(int nth) { return nth == 0 ? &gPlugin : nullptr; }

// Loading alone does the work: it runs DescribeInContext, which defines one parameter per listed
// type. The near misses in the list, such as a lower-case spelling, a trailing space or the
// macro's name in place of its value, show that types are matched exactly.
TEST(StandardAnswers, ParamDefineTellsUnknownTypesFromStandardTypesTheHostDoesNotHold) {
    struct Case {
        const char* type;
        OfxStatus expected;
    };
    const std::vector<Case> cases = {
        {"OfxParamTypeDouble", kOfxStatOK},
        {"OfxParamTypeInteger", kOfxStatOK},
        {"OfxParamTypeBoolean", kOfxStatOK},
        {"OfxParamTypeChoice", kOfxStatOK},
        {"OfxParamTypeString", kOfxStatOK},
        {"OfxParamTypePushButton", kOfxStatOK},
        {"OfxParamTypeGroup", kOfxStatOK},
        {"OfxParamTypePage", kOfxStatOK},
        {"OfxParamTypeRGB", kOfxStatErrUnsupported},
        {"OfxParamTypeRGBA", kOfxStatErrUnsupported},
        {"OfxParamTypeDouble2D", kOfxStatErrUnsupported},
        {"OfxParamTypeInteger3D", kOfxStatErrUnsupported},
        {"OfxParamTypeStrChoice", kOfxStatErrUnsupported},
        {"OfxParamTypeCustom", kOfxStatErrUnsupported},
        {"OfxParamTypeBytes", kOfxStatErrUnsupported},
        {"OfxParamTypeParametric", kOfxStatErrUnsupported},
        {"OfxParamTypeColour", kOfxStatErrUnknown},
        {"ofxparamtypedouble", kOfxStatErrUnknown},
        {"OfxParamTypeDouble ", kOfxStatErrUnknown},
        {"kOfxParamTypeDouble", kOfxStatErrUnknown},
        {"", kOfxStatErrUnknown},
    };
    gTypesToDefine.clear();
    for (const Case& c : cases) gTypesToDefine.push_back(c.type);
    Host host;
    const Status loaded = host.LoadEntryPoints(PluginCount, PluginAt);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(gDefineAnswers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(OfxStatusName(gDefineAnswers[i]), OfxStatusName(cases[i].expected)) << "'" << cases[i].type << "'";
    }
    gTypesToDefine.clear();
}

TEST(StandardAnswers, CreateInstanceGetsArgumentsOnlyFromTheQualifiedHostWithAPage) {
    struct Case {
        bool emulate;
        std::optional<std::string> page;
        bool argumentsPassed;
    };
    // The page alone and the qualified host alone both give null arguments; only the two together
    // pass any. Two different pages show that the text handed over is the one from the options.
    const std::vector<Case> cases = {
        {false, std::nullopt, false}, {false, "Edit", false}, {true, std::nullopt, false},
        {true, "Edit", true},         {true, "Color", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.emulate ? "qualified host, " : "plain host, ") + c.page.value_or("no page"));
        HostOptions options;
        options.emulateQualifiedHost = c.emulate;
        options.resolvePage = c.page;
        Host host(options);
        ASSERT_TRUE(host.LoadEntryPoints(PluginCount, PluginAt).ok());
        // The opposite of what is expected, so that an action that never ran cannot pass.
        gCreateArgsNull = c.argumentsPassed;
        // No case uses this text as a page, so it would show up in the comparison if the action
        // did not overwrite it.
        gCreatePage = "not read";
        gInstanceHasPage = true;
        Instance* instance = nullptr;
        ASSERT_TRUE(host.CreateInstance(instance).ok());
        EXPECT_EQ(gCreateArgsNull, !c.argumentsPassed);
        EXPECT_EQ(gCreatePage, c.argumentsPassed ? c.page : std::nullopt);
        EXPECT_FALSE(gInstanceHasPage) << "the page is no property of the instance";
    }
}

// During a render the time line is the frame being rendered and is private to that render. Outside
// one, the same suite functions read and move the host's current time.
TEST(StandardAnswers, TheTimeLineIsTheRenderedFrameInARenderAndTheHostsTimeOutside) {
    Host host;
    ASSERT_TRUE(host.LoadEntryPoints(PluginCount, PluginAt).ok());
    ASSERT_NE(gTimeLine, nullptr);
    InstanceSetup setup;
    // Five frames starting at frame 10 give the bounds 10 and 14 expected below.
    setup.source = std::make_shared<MemoryFrameSource>(testing::OddFrames(5, 4, 3), 10);
    Instance* instance = nullptr;
    ASSERT_TRUE(host.CreateInstance(instance, setup).ok());
    // The host's time differs from frames 11, 13 and 14, so a render that answered with it would
    // fail on those three.
    host.SetCurrentTime(12.0);
    gRenders.clear();
    MemoryFrameSink sink;
    RenderSettings settings;
    // Several threads let one render's gotoTime fall between another's calls, which would expose a
    // time line shared among them.
    settings.threads = 3;
    ASSERT_TRUE(instance->Render(11, 14, sink, settings).ok());
    ASSERT_EQ(gRenders.size(), 4u);
    for (const RenderNote& note : gRenders) {
        EXPECT_EQ(note.timeLine, note.time);
        EXPECT_EQ(note.first, 10.0);
        EXPECT_EQ(note.last, 14.0);
        EXPECT_EQ(note.afterGoto, note.time + 100.0);
    }
    // A render moving its time line moves neither the host's time nor the other renders'.
    EXPECT_EQ(host.CurrentTime(), 12.0);

    double time = 0.0;
    ASSERT_EQ(gTimeLine->getTime(instance->Handle(), &time), kOfxStatOK);
    EXPECT_EQ(time, 12.0);
    ASSERT_EQ(gTimeLine->gotoTime(instance->Handle(), 13.0), kOfxStatOK);
    EXPECT_EQ(host.CurrentTime(), 13.0);
    ASSERT_EQ(gTimeLine->getTime(instance->Handle(), &time), kOfxStatOK);
    EXPECT_EQ(time, 13.0);

    int notAnInstance = 0;
    double first = 0.0;
    double last = 0.0;
    // A null handle and a pointer to something that is no effect must both be refused with a
    // status, also for gotoTime, which may not move the host's time.
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&notAnInstance)}) {
        EXPECT_EQ(gTimeLine->getTime(handle, &time), kOfxStatErrBadHandle);
        EXPECT_EQ(gTimeLine->gotoTime(handle, 1.0), kOfxStatErrBadHandle);
        EXPECT_EQ(gTimeLine->getTimeBounds(handle, &first, &last), kOfxStatErrBadHandle);
    }
    EXPECT_EQ(host.CurrentTime(), 13.0);
}

TEST(StandardAnswers, APluginThatNeedsSequentialRenderingGetsItsFramesInOrderOnOneThread) {
    // Set before loading, because Describe reads it during the load.
    gSequentialRender = 1;
    Host host;
    ASSERT_TRUE(host.LoadEntryPoints(PluginCount, PluginAt).ok());
    int hostValue = -1;
    ASSERT_EQ(gProps->propGetInt(gHost->host, kOfxImageEffectInstancePropSequentialRender, 0, &hostValue), kOfxStatOK);
    EXPECT_EQ(hostValue, 1);
    InstanceSetup setup;
    setup.source = std::make_shared<MemoryFrameSource>(testing::OddFrames(8, 4, 3));
    Instance* instance = nullptr;
    ASSERT_TRUE(host.CreateInstance(instance, setup).ok());
    EXPECT_EQ(instance->Properties().GetInt(kOfxImageEffectInstancePropSequentialRender), 1);
    gRenders.clear();
    MemoryFrameSink sink;
    RenderSettings settings;
    // Four threads are requested on purpose: without the sequential flag the frames could spread
    // over them.
    settings.threads = 4;
    ASSERT_TRUE(instance->Render(0, 7, sink, settings).ok());
    // Put back as soon as rendering is done, before the ASSERT below can leave the test, since
    // later loads would read it.
    gSequentialRender = 0;
    ASSERT_EQ(gRenders.size(), 8u);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < gRenders.size(); ++i) {
        // Rendering starts at frame 0, so position in the list and frame time must be equal.
        EXPECT_EQ(gRenders[i].time, static_cast<double>(i));
        threads.insert(gRenders[i].thread);
    }
    EXPECT_EQ(threads.size(), 1u);
}

}  // namespace
}  // namespace velmora::host
