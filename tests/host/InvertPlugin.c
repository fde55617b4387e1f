/* A small image effect written to the OFX C API alone (no support library): a Filter that inverts
 * red, green and blue and keeps alpha. Built as a bundle it takes 8-bit RGBA images only; linked
 * into a test program its supported depths and components can be chosen before it is loaded, and
 * it inverts in whichever of the standard's integer or float depths it is given.
 *
 * The bundle loaded with VELMORA_TEST_PLUGIN_LINK set to "PATH=TARGET" does, in its
 * begin-sequence-render action, what another program might while a host renders: it moves what is
 * at PATH aside to PATH.moved and makes PATH a symbolic link to TARGET. A host calls that action
 * after it has settled where the frames go and before it writes the first. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/ofx/OfxApi.h"

#ifdef VELMORA_INVERT_BUNDLE
#define INVERT_EXPORT __attribute__((visibility("default")))
#define INVERT_ENTRY(name) name
#else
#define INVERT_EXPORT
#define INVERT_ENTRY(name) VelmoraInvert##name
#endif

enum { kMaxDepths = 4 };

static OfxHost* gHost = NULL;
static const OfxPropertySuiteV1* gProps = NULL;
static const OfxImageEffectSuiteV1* gEffects = NULL;
static const char* gDepths[kMaxDepths] = {kOfxBitDepthByte};
static int gDepthCount = 1;
static const char* gComponents = kOfxImageComponentRGBA;

#ifndef VELMORA_INVERT_BUNDLE
/* What the next describe declares; the strings must outlive the plug-in's use. */
void VelmoraInvertDeclare(const char* const* depths, int depthCount, const char* components) {
    gDepthCount = depthCount < kMaxDepths ? depthCount : kMaxDepths;
    for (int i = 0; i < gDepthCount; ++i) gDepths[i] = depths[i];
    gComponents = components;
}
#endif

static void SetHost(OfxHost* host) { gHost = host; }

static OfxStatus Load(void) {
    if (gHost == NULL) return kOfxStatErrMissingHostFeature;
    gProps = (const OfxPropertySuiteV1*)gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1);
    gEffects = (const OfxImageEffectSuiteV1*)gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1);
    return gProps != NULL && gEffects != NULL ? kOfxStatOK : kOfxStatErrMissingHostFeature;
}

static OfxStatus Describe(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props;
    if (gEffects->getPropertySet(effect, &props) != kOfxStatOK) return kOfxStatErrBadHandle;
    gProps->propSetString(props, kOfxPropLabel, 0, "Invert");
    gProps->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    for (int i = 0; i < gDepthCount; ++i) {
        gProps->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, i, gDepths[i]);
    }
    gProps->propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
    return kOfxStatOK;
}

static OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    const char* clips[2] = {"Source", "Output"};
    for (int i = 0; i < 2; ++i) {
        OfxPropertySetHandle clip;
        if (gEffects->clipDefine(effect, clips[i], &clip) != kOfxStatOK) return kOfxStatFailed;
        gProps->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, gComponents);
    }
    return kOfxStatOK;
}

static int Declared(const char* depth) {
    for (int i = 0; i < gDepthCount; ++i) {
        if (strcmp(gDepths[i], depth) == 0) return 1;
    }
    return 0;
}

/* Inverts red, green and blue of a run of RGBA components; alpha (every fourth) is kept. */
static void InvertRow(const char* depth, const void* from, void* to, int count) {
    if (strcmp(depth, kOfxBitDepthByte) == 0) {
        const unsigned char* in = (const unsigned char*)from;
        unsigned char* out = (unsigned char*)to;
        for (int i = 0; i < count; ++i) out[i] = (unsigned char)(i % 4 == 3 ? in[i] : 255 - in[i]);
    } else if (strcmp(depth, kOfxBitDepthShort) == 0) {
        const unsigned short* in = (const unsigned short*)from;
        unsigned short* out = (unsigned short*)to;
        for (int i = 0; i < count; ++i) out[i] = (unsigned short)(i % 4 == 3 ? in[i] : 65535 - in[i]);
    } else {
        const float* in = (const float*)from;
        float* out = (float*)to;
        for (int i = 0; i < count; ++i) out[i] = i % 4 == 3 ? in[i] : 1.0f - in[i];
    }
}

static OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    OfxTime time = 0.0;
    OfxRectI window;
    gProps->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    gProps->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, &window.x1);

    OfxImageClipHandle sourceClip;
    OfxImageClipHandle outputClip;
    if (gEffects->clipGetHandle(effect, "Source", &sourceClip, NULL) != kOfxStatOK ||
        gEffects->clipGetHandle(effect, "Output", &outputClip, NULL) != kOfxStatOK) {
        return kOfxStatErrBadHandle;
    }
    OfxPropertySetHandle source = NULL;
    OfxPropertySetHandle output = NULL;
    OfxStatus status = kOfxStatOK;
    if (gEffects->clipGetImage(sourceClip, time, NULL, &source) != kOfxStatOK ||
        gEffects->clipGetImage(outputClip, time, NULL, &output) != kOfxStatOK) {
        status = kOfxStatFailed;
    }
    char* sourceDepth = NULL;
    char* outputDepth = NULL;
    char* sourceComponents = NULL;
    char* outputComponents = NULL;
    if (status == kOfxStatOK) {
        gProps->propGetString(source, kOfxImageEffectPropPixelDepth, 0, &sourceDepth);
        gProps->propGetString(output, kOfxImageEffectPropPixelDepth, 0, &outputDepth);
        gProps->propGetString(source, kOfxImageEffectPropComponents, 0, &sourceComponents);
        gProps->propGetString(output, kOfxImageEffectPropComponents, 0, &outputComponents);
        /* Images in anything but what was declared are refused, never misread. */
        if (sourceDepth == NULL || outputDepth == NULL || strcmp(sourceDepth, outputDepth) != 0 ||
            !Declared(sourceDepth) || sourceComponents == NULL || outputComponents == NULL ||
            strcmp(sourceComponents, kOfxImageComponentRGBA) != 0 ||
            strcmp(outputComponents, kOfxImageComponentRGBA) != 0) {
            status = kOfxStatErrImageFormat;
        }
    }
    if (status == kOfxStatOK) {
        void* sourceData = NULL;
        void* outputData = NULL;
        int sourceRowBytes = 0;
        int outputRowBytes = 0;
        OfxRectI sourceBounds;
        OfxRectI outputBounds;
        gProps->propGetPointer(source, kOfxImagePropData, 0, &sourceData);
        gProps->propGetPointer(output, kOfxImagePropData, 0, &outputData);
        gProps->propGetInt(source, kOfxImagePropRowBytes, 0, &sourceRowBytes);
        gProps->propGetInt(output, kOfxImagePropRowBytes, 0, &outputRowBytes);
        gProps->propGetIntN(source, kOfxImagePropBounds, 4, &sourceBounds.x1);
        gProps->propGetIntN(output, kOfxImagePropBounds, 4, &outputBounds.x1);
        const int componentBytes = strcmp(sourceDepth, kOfxBitDepthByte) == 0    ? 1
                                   : strcmp(sourceDepth, kOfxBitDepthShort) == 0 ? 2
                                                                                 : 4;
        for (int y = window.y1; y < window.y2; ++y) {
            if (y < sourceBounds.y1 || y >= sourceBounds.y2 || y < outputBounds.y1 || y >= outputBounds.y2) continue;
            const char* from = (const char*)sourceData + (long)(y - sourceBounds.y1) * sourceRowBytes +
                               (long)(window.x1 - sourceBounds.x1) * 4 * componentBytes;
            char* to = (char*)outputData + (long)(y - outputBounds.y1) * outputRowBytes +
                       (long)(window.x1 - outputBounds.x1) * 4 * componentBytes;
            InvertRow(sourceDepth, from, to, (window.x2 - window.x1) * 4);
        }
    }
    if (source != NULL) gEffects->clipReleaseImage(source);
    if (output != NULL) gEffects->clipReleaseImage(output);
    return status;
}

#ifdef VELMORA_INVERT_BUNDLE
static OfxStatus BeginSequenceRender(void) {
    const char* request = getenv("VELMORA_TEST_PLUGIN_LINK");
    if (request == NULL) return kOfxStatReplyDefault;
    const char* equals = strchr(request, '=');
    char path[4096];
    char moved[4096 + 8];
    if (equals == NULL || (size_t)(equals - request) >= sizeof path) return kOfxStatFailed;
    memcpy(path, request, (size_t)(equals - request));
    path[equals - request] = '\0';
    snprintf(moved, sizeof moved, "%s.moved", path);
    if (access(path, F_OK) == 0 && rename(path, moved) != 0) return kOfxStatFailed;
    return symlink(equals + 1, path) == 0 ? kOfxStatOK : kOfxStatFailed;
}
#endif

static OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
    (void)outArgs;
    OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
    if (strcmp(action, kOfxActionLoad) == 0) return Load();
    if (strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
    if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
    if (strcmp(action, kOfxImageEffectActionRender) == 0) return Render(effect, inArgs);
#ifdef VELMORA_INVERT_BUNDLE
    if (strcmp(action, kOfxImageEffectActionBeginSequenceRender) == 0) return BeginSequenceRender();
#endif
    return kOfxStatReplyDefault;
}

static OfxPlugin gPlugin = {
    kOfxImageEffectPluginApi, kOfxImageEffectPluginApiVersion, "com.orrenby.test.Invert", 1, 0, SetHost, MainEntry,
};

INVERT_EXPORT int INVERT_ENTRY(OfxGetNumberOfPlugins)(void) { return 1; }

INVERT_EXPORT OfxPlugin* INVERT_ENTRY(OfxGetPlugin)(int nth) { return nth == 0 ? &gPlugin : NULL; }
