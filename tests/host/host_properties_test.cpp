/*
 * Runs an OFX plug-in compiled into the test itself, so no bundle is loaded, and checks which
 * properties the host knows on the objects it hands out. The test gives the host PluginCount and
 * PluginAt; the host then calls SetHost and MainEntry, and the handlers pass the property sets
 * they receive to Ask. OFX entry points are plain functions without a user pointer, so handlers
 * and test share results through namespace globals. Describe must run before the other handlers
 * because it fetches the suites they call through. The answers are judged only after the render
 * has returned.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/internal/Host.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

// A plug-in that, while it is described, begins a sequence, is asked for identity and renders, asks the host for the
// dimension of properties on each object it is handed and notes the status of every question.
struct Question {
    // host, effect descriptor, clip descriptor, instance, clip, sequence, identity or render arguments, image
    std::string where;
    std::string property;
    OfxStatus expected;
};

// The table drives both sides: Ask picks its rows by where, and the test later expects an answer
// for each row. A where text that matches no Ask call therefore fails as not asked. The two
// NoSuchThing rows expect kOfxStatErrUnknown, which shows that the host does not simply answer OK
// to every name.
const std::vector<Question> kQuestions = {
    {"host", "OfxPropName", kOfxStatOK},
    {"host", "OfxPropAPIVersion", kOfxStatOK},
    {"host", "OfxImageEffectHostPropNativeOrigin", kOfxStatOK},
    {"host", "OfxImageEffectPropMultipleClipDepths", kOfxStatOK},
    {"host", "OfxImageEffectPropSupportedPixelDepths", kOfxStatOK},
    {"host", "OfxImageEffectPropRenderQualityDraft", kOfxStatOK},
    {"host", "OfxPropHostOSHandle", kOfxStatOK},
    {"host", "OfxParamHostPropSupportsParametricAnimation", kOfxStatOK},
    {"host", "OfxParamHostPropSupportsStrChoice", kOfxStatOK},
    {"host", "OfxImageEffectPropCudaRenderSupported", kOfxStatOK},
    {"host", "OfxImageEffectPropMetalRenderSupported", kOfxStatOK},
    {"host", "OfxImageEffectInstancePropSequentialRender", kOfxStatOK},
    {"host", "OfxHostPropNoSuchThing", kOfxStatErrUnknown},
    {"effect descriptor", "OfxImageEffectPropSupportedPixelDepths", kOfxStatOK},
    {"effect descriptor", "OfxImageEffectPropNoSpatialAwareness", kOfxStatOK},
    {"effect descriptor", "OfxPluginPropFilePath", kOfxStatOK},
    {"effect descriptor", "OfxImageEffectInstancePropSequentialRender", kOfxStatOK},
    {"effect descriptor", "OfxPluginPropParamPageOrder", kOfxStatOK},
    {"clip descriptor", "OfxImageClipPropFieldExtraction", kOfxStatOK},
    {"clip descriptor", "OfxImageEffectPropSupportedComponents", kOfxStatOK},
    {"instance", "OfxImageEffectPropPluginHandle", kOfxStatOK},
    {"instance", "OfxImageEffectPropPixelAspectRatio", kOfxStatOK},
    {"instance", "OfxPropParamSetNeedsSyncing", kOfxStatOK},
    {"instance", "OfxImageEffectPropProjectSize", kOfxStatOK},
    {"instance", "OfxImageEffectInstancePropSequentialRender", kOfxStatOK},
    {"sequence arguments", "OfxImageEffectPropThumbnailRender", kOfxStatOK},
    {"sequence arguments", "OfxImageEffectPropSequentialRenderStatus", kOfxStatOK},
    {"identity arguments", "OfxImageEffectPropThumbnailRender", kOfxStatOK},
    {"identity arguments", "OfxImageEffectPropRenderScale", kOfxStatOK},
    {"clip", "OfxImageClipPropFieldExtraction", kOfxStatOK},
    {"clip", "OfxImageClipPropFieldOrder", kOfxStatOK},
    {"clip", "OfxImageEffectPropPixelDepth", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropFieldToRender", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropRenderQualityDraft", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropThumbnailRender", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropOpenGLEnabled", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropCudaEnabled", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropMetalEnabled", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropOpenCLEnabled", kOfxStatOK},
    {"render arguments", "OfxImageEffectPropNoSuchThing", kOfxStatErrUnknown},
    {"image", "OfxImagePropField", kOfxStatOK},
    {"image", "OfxImagePropRowBytes", kOfxStatOK},
};

// Set by SetHost and dereferenced by Describe without a check, so SetHost has to come first.
OfxHost* gHost = nullptr;
const OfxPropertySuiteV1* gProps = nullptr;
const OfxImageEffectSuiteV1* gEffects = nullptr;
const OfxParameterSuiteV1* gParams = nullptr;
// The key holds the place as well as the name because OfxImageEffectPropThumbnailRender, for one,
// is asked in three argument sets. Asking again overwrites, so the last status counts.
std::map<std::string, OfxStatus> gAnswers;           // "where|property" -> status
std::map<std::string, OfxStatus> gParamDefinitions;  // parameter type -> status
std::string gNativeOrigin;

// Goes through the rows of one place: Ask("host", ...) asks 13 questions and stores keys such as
// "host|OfxPropName". The dimension itself is dropped, since the status alone tells whether the
// set has the property.
void Ask(const std::string& where, OfxPropertySetHandle props) {
    for (const Question& question : kQuestions) {
        if (question.where != where) continue;
        int count = 0;
        gAnswers[where + "|" + question.property] = gProps->propGetDimension(props, question.property.c_str(), &count);
    }
}

void SetHost(OfxHost* host) { gHost = host; }

OfxStatus Describe(OfxImageEffectHandle effect) {
    gProps = static_cast<const OfxPropertySuiteV1*>(gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1));
    gEffects = static_cast<const OfxImageEffectSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1));
    gParams = static_cast<const OfxParameterSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1));
    Ask("host", gHost->host);
    // The origin is checked by value as well as by status. It is copied into a std::string because
    // the characters behind the pointer belong to the host.
    char* origin = nullptr;
    if (gProps->propGetString(gHost->host, "OfxImageEffectHostPropNativeOrigin", 0, &origin) == kOfxStatOK) {
        gNativeOrigin = origin;
    }
    OfxPropertySetHandle props = nullptr;
    gEffects->getPropertySet(effect, &props);
    gProps->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProps->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    Ask("effect descriptor", props);
    return kOfxStatOK;
}

OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    // An OFX filter must define clips with these two names. Only Source is asked about, so each
    // clip descriptor row gets its answer from one known clip.
    for (const char* name : {"Source", "Output"}) {
        OfxPropertySetHandle clip = nullptr;
        if (gEffects->clipDefine(effect, name, &clip) != kOfxStatOK) return kOfxStatFailed;
        gProps->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        if (std::strcmp(name, "Source") == 0) Ask("clip descriptor", clip);
    }
    OfxParamSetHandle params = nullptr;
    gEffects->getParamSet(effect, &params);
    // A refused type is recorded and not returned as an error, so describing still succeeds and an
    // instance can be created. Names differ by type, such as p_OfxParamTypeDouble, so no refusal
    // can come from a repeated name.
    for (const char* type :
         {"OfxParamTypeDouble", "OfxParamTypeParametric", "OfxParamTypeCustom", "OfxParamTypeRGBA"}) {
        OfxPropertySetHandle props = nullptr;
        gParamDefinitions[type] = gParams->paramDefine(params, type, (std::string("p_") + type).c_str(), &props);
    }
    return kOfxStatOK;
}

// Instance, clip and image questions are asked here because the describe actions see only
// descriptors. The output image is never fetched: the test looks at the statuses, not at pixels.
OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    OfxPropertySetHandle props = nullptr;
    gEffects->getPropertySet(effect, &props);
    Ask("instance", props);
    Ask("render arguments", inArgs);
    OfxImageClipHandle source = nullptr;
    OfxPropertySetHandle clipProps = nullptr;
    if (gEffects->clipGetHandle(effect, "Source", &source, &clipProps) != kOfxStatOK) return kOfxStatFailed;
    Ask("clip", clipProps);
    double time = 0.0;
    // The image is requested at the time the host is rendering; if the property cannot be read,
    // time stays 0.0.
    gProps->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    OfxPropertySetHandle image = nullptr;
    if (gEffects->clipGetImage(source, time, nullptr, &image) != kOfxStatOK) return kOfxStatFailed;
    Ask("image", image);
    // The image's property set is valid only until this release, so its questions come before it.
    // An early return above happens only when no image was obtained.
    gEffects->clipReleaseImage(image);
    return kOfxStatOK;
}

// Descriptors and instances arrive through the same untyped handle, and the action name tells
// which one it is.
OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
    auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    if (std::strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
    if (std::strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
    if (std::strcmp(action, kOfxImageEffectActionRender) == 0) return Render(effect, inArgs);
    // These two actions are only observed and then fall through to kOfxStatReplyDefault. For the
    // identity action that reply means "not an identity", so the host goes on to the render
    // action, where the remaining questions are asked.
    if (std::strcmp(action, kOfxImageEffectActionBeginSequenceRender) == 0) Ask("sequence arguments", inArgs);
    if (std::strcmp(action, kOfxImageEffectActionIsIdentity) == 0) Ask("identity arguments", inArgs);
    return kOfxStatReplyDefault;
}

// Has static storage, so the pointer PluginAt returns stays valid for as long as the host uses it.
OfxPlugin gPlugin{kOfxImageEffectPluginApi,
                  kOfxImageEffectPluginApiVersion,
                  "com.orrenby.test.PropertyReader",
                  1,
                  0,
                  SetHost,
                  MainEntry};

int PluginCount() { return 1; }

// Together with PluginCount this takes the place of the two functions a plug-in binary exports;
// index 0 is the only valid one.
OfxPlugin* PluginAt(int nth) { return nth == 0 ? &gPlugin : nullptr; }

TEST(HostProperties, APluginReadsTheStandardsPropertiesWhileDescribedAndRendering) {
    // The globals outlive a run of the test, so answers left from a repeated run in the same
    // process could hide a question that was no longer asked.
    gAnswers.clear();
    gParamDefinitions.clear();
    Host host;
    const Status loaded = host.LoadEntryPoints(PluginCount, PluginAt);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    InstanceSetup setup;
    setup.source = std::make_shared<MemoryFrameSource>(testing::OddFrames(1, 4, 3));
    Instance* instance = nullptr;
    ASSERT_TRUE(host.CreateInstance(instance, setup).ok());
    MemoryFrameSink sink;
    const Status rendered = instance->Render(0, 0, sink);
    ASSERT_TRUE(rendered.ok()) << rendered.message;

    for (const Question& question : kQuestions) {
        const auto answer = gAnswers.find(question.where + "|" + question.property);
        // Separates a question that never reached the host from one answered with the wrong
        // status, and keeps the next line from dereferencing end().
        ASSERT_NE(answer, gAnswers.end()) << question.where << " " << question.property << " was not asked";
        EXPECT_EQ(answer->second, question.expected) << question.where << " " << question.property;
    }
    // The value of the origin is the standard's, leading k and all.
    EXPECT_EQ(gNativeOrigin, "kOfxImageEffectHostPropNativeOriginBottomLeft");
    const std::map<std::string, OfxStatus> definitions = {{"OfxParamTypeDouble", kOfxStatOK},
                                                          {"OfxParamTypeParametric", kOfxStatErrUnsupported},
                                                          {"OfxParamTypeCustom", kOfxStatErrUnsupported},
                                                          {"OfxParamTypeRGBA", kOfxStatErrUnsupported}};
    // Comparing whole maps also fails when a type was not tried at all. The accepted double shows
    // that paramDefine works and that the refusals depend on the type.
    EXPECT_EQ(gParamDefinitions, definitions);
}

}  // namespace
}  // namespace velmora::host
