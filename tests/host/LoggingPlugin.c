/* A Filter written to the OFX C API alone for what a plug-in does to the process around it. Loaded
 * with VELMORA_TEST_PLUGIN_LOG naming a file, it opens that file as a plug-in opens its log, writes
 * one line and keeps it open for the rest of the process. With VELMORA_TEST_PLUGIN_PARAM_TYPE naming
 * a parameter type, it declares a parameter "tint" of that type and fails to be described when the
 * host refuses it. It has no render of its own. */

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/ofx/OfxApi.h"

#define EXPORT __attribute__((visibility("default")))

static OfxHost* gHost = NULL;
static const OfxPropertySuiteV1* gProps = NULL;
static const OfxImageEffectSuiteV1* gEffects = NULL;
static const OfxParameterSuiteV1* gParams = NULL;
static int gLog = -1;

static void SetHost(OfxHost* host) { gHost = host; }

static OfxStatus Load(void) {
    if (gHost == NULL) return kOfxStatErrMissingHostFeature;
    gProps = (const OfxPropertySuiteV1*)gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1);
    gEffects = (const OfxImageEffectSuiteV1*)gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1);
    gParams = (const OfxParameterSuiteV1*)gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1);
    if (gProps == NULL || gEffects == NULL || gParams == NULL) return kOfxStatErrMissingHostFeature;
    const char* log = getenv("VELMORA_TEST_PLUGIN_LOG");
    if (log != NULL && gLog < 0) {
        gLog = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        static const char kLine[] = "logging plug-in loaded\n";
        if (gLog < 0 || write(gLog, kLine, sizeof kLine - 1) != (ssize_t)(sizeof kLine - 1)) return kOfxStatFailed;
    }
    return kOfxStatOK;
}

static OfxStatus Describe(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props;
    if (gEffects->getPropertySet(effect, &props) != kOfxStatOK) return kOfxStatErrBadHandle;
    gProps->propSetString(props, kOfxPropLabel, 0, "Logging");
    gProps->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProps->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    return kOfxStatOK;
}

static OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    const char* clips[2] = {"Source", "Output"};
    for (int i = 0; i < 2; ++i) {
        OfxPropertySetHandle clip;
        if (gEffects->clipDefine(effect, clips[i], &clip) != kOfxStatOK) return kOfxStatFailed;
        gProps->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
    }
    const char* type = getenv("VELMORA_TEST_PLUGIN_PARAM_TYPE");
    if (type != NULL) {
        OfxParamSetHandle params = NULL;
        OfxPropertySetHandle props = NULL;
        if (gEffects->getParamSet(effect, &params) != kOfxStatOK) return kOfxStatFailed;
        if (gParams->paramDefine(params, type, "tint", &props) != kOfxStatOK) return kOfxStatFailed;
    }
    return kOfxStatOK;
}

static OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
    (void)inArgs;
    (void)outArgs;
    OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
    if (strcmp(action, kOfxActionLoad) == 0) return Load();
    if (strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
    if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
    if (strcmp(action, kOfxImageEffectActionRender) == 0) return kOfxStatFailed;
    return kOfxStatReplyDefault;
}

static OfxPlugin gPlugin = {
    kOfxImageEffectPluginApi, kOfxImageEffectPluginApiVersion, "com.orrenby.test.Logging", 1, 0, SetHost, MainEntry,
};

EXPORT int OfxGetNumberOfPlugins(void) { return 1; }

EXPORT OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &gPlugin : NULL; }
