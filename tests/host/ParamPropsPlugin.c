/* A Filter written to the OFX C API alone that declares one parameter of every type the host
 * holds and, on each, first reads every descriptor property the standard defines for that type
 * (expecting the standard's default), then sets it to something else and reads it back. Whether a
 * parameter animates starts as the host declares it animates parameters of that type (numbers
 * always). Any difference fails describe-in-context after a message naming it. An instance checks
 * that its numbers keep the interpolation type their descriptors set and refuse to have it written
 * (the standard makes it read only there), else fails create-instance the same way. It renders the
 * source scaled by its "gain" parameter, alpha kept. */

#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/ofx/OfxApi.h"

#define EXPORT __attribute__((visibility("default")))

static OfxHost* gHost = NULL;
static const OfxPropertySuiteV1* gProps = NULL;
static const OfxImageEffectSuiteV1* gEffects = NULL;
static const OfxParameterSuiteV1* gParams = NULL;
static const OfxMessageSuiteV1* gMessages = NULL;
static int gData = 0; /* the address set as pointer properties */

enum Kind { kInt, kDouble, kString, kPointer };

/* One property: its type, the standard's default (count 0: a variable dimension that starts
 * empty) and the value this plug-in sets. Read-only properties are only read. */
typedef struct Property {
    const char* name;
    enum Kind kind;
    int count;
    int ints[2];
    double doubles[2];
    const char* strings[2];
    int setCount;
    int setInts[3];
    double setDoubles[2];
    const char* setStrings[3];
    int readOnly;
} Property;

/* Standard default text for labels and the script name: the parameter's own name. */
#define OWN_NAME "\x01"

static const Property kCommon[] = {
    {kOfxPropLabel, kString, 1, {0}, {0}, {OWN_NAME}, 1, {0}, {0}, {"A label"}, 0},
    {kOfxPropShortLabel, kString, 1, {0}, {0}, {OWN_NAME}, 1, {0}, {0}, {"Short"}, 0},
    {kOfxPropLongLabel, kString, 1, {0}, {0}, {OWN_NAME}, 1, {0}, {0}, {"A long label"}, 0},
    {kOfxPropIcon, kString, 2, {0}, {0}, {"", ""}, 2, {0}, {0}, {"icon.svg", "icon.png"}, 0},
    {kOfxParamPropSecret, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
    {kOfxParamPropHint, kString, 1, {0}, {0}, {""}, 1, {0}, {0}, {"A hint"}, 0},
    {kOfxParamPropScriptName, kString, 1, {0}, {0}, {OWN_NAME}, 1, {0}, {0}, {"script_name"}, 0},
    {kOfxParamPropEnabled, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropDataPtr, kPointer, 1, {0}, {0}, {0}, 1, {0}, {0}, {0}, 0},
};

static const Property kNonGroup[] = {
    {kOfxParamPropInteractV1, kPointer, 1, {0}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropInteractSize, kDouble, 2, {0}, {0.0, 0.0}, {0}, 0, {0}, {0}, {0}, 1},
    {kOfxParamPropInteractSizeAspect, kDouble, 1, {0}, {1.0}, {0}, 1, {0}, {2.5}, {0}, 0},
    {kOfxParamPropInteractMinimumSize, kDouble, 2, {0}, {10.0, 10.0}, {0}, 2, {0}, {20.0, 30.0}, {0}, 0},
    {kOfxParamPropInteractPreferedSize, kInt, 2, {10, 10}, {0}, {0}, 2, {40, 50}, {0}, {0}, 0},
    {kOfxParamPropHasHostOverlayHandle, kInt, 1, {0}, {0}, {0}, 0, {0}, {0}, {0}, 1},
    {kOfxParamPropUseHostOverlayHandle, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
};

static const Property kValue[] = {
    {kOfxParamPropParent, kString, 1, {0}, {0}, {""}, 1, {0}, {0}, {"group"}, 0},
    {kOfxParamPropIsAnimating, kInt, 1, {0}, {0}, {0}, 0, {0}, {0}, {0}, 1},
    {kOfxParamPropIsAutoKeying, kInt, 1, {0}, {0}, {0}, 0, {0}, {0}, {0}, 1},
    {kOfxParamPropPersistant, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropEvaluateOnChange, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropPluginMayWrite, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
    {kOfxParamPropCanUndo, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropCacheInvalidation,
     kString,
     1,
     {0},
     {0},
     {kOfxParamInvalidateValueChange},
     1,
     {0},
     {0},
     {kOfxParamInvalidateAll},
     0},
};

static const Property kDoubleProps[] = {
    {kOfxParamPropDefault, kDouble, 1, {0}, {0.0}, {0}, 1, {0}, {0.5}, {0}, 0},
    {kOfxParamPropMin, kDouble, 1, {0}, {-DBL_MAX}, {0}, 1, {0}, {-2.0}, {0}, 0},
    {kOfxParamPropMax, kDouble, 1, {0}, {DBL_MAX}, {0}, 1, {0}, {2.0}, {0}, 0},
    {kOfxParamPropDisplayMin, kDouble, 1, {0}, {-DBL_MAX}, {0}, 1, {0}, {0.0}, {0}, 0},
    {kOfxParamPropDisplayMax, kDouble, 1, {0}, {DBL_MAX}, {0}, 1, {0}, {1.0}, {0}, 0},
    {kOfxParamPropIncrement, kDouble, 1, {0}, {1.0}, {0}, 1, {0}, {0.25}, {0}, 0},
    {kOfxParamPropDigits, kInt, 1, {2}, {0}, {0}, 1, {3}, {0}, {0}, 0},
    {kOfxParamPropDoubleType,
     kString,
     1,
     {0},
     {0},
     {kOfxParamDoubleTypePlain},
     1,
     {0},
     {0},
     {kOfxParamDoubleTypeScale},
     0},
    {kOfxParamPropDefaultCoordinateSystem,
     kString,
     1,
     {0},
     {0},
     {kOfxParamCoordinatesCanonical},
     1,
     {0},
     {0},
     {kOfxParamCoordinatesNormalised},
     0},
    {kOfxParamPropShowTimeMarker, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
    {kOfxParamInterpType,
     kString,
     1,
     {0},
     {0},
     {"OfxParamInterpTypeLinear"},
     1,
     {0},
     {0},
     {kOfxParamInterpTypeSmooth},
     0},
};

static const Property kIntProps[] = {
    {kOfxParamPropDefault, kInt, 1, {0}, {0}, {0}, 1, {3}, {0}, {0}, 0},
    {kOfxParamPropMin, kInt, 1, {INT_MIN}, {0}, {0}, 1, {-5}, {0}, {0}, 0},
    {kOfxParamPropMax, kInt, 1, {INT_MAX}, {0}, {0}, 1, {9}, {0}, {0}, 0},
    {kOfxParamPropDisplayMin, kInt, 1, {INT_MIN}, {0}, {0}, 1, {0}, {0}, {0}, 0},
    {kOfxParamPropDisplayMax, kInt, 1, {INT_MAX}, {0}, {0}, 1, {5}, {0}, {0}, 0},
    {kOfxParamInterpType,
     kString,
     1,
     {0},
     {0},
     {"OfxParamInterpTypeLinear"},
     1,
     {0},
     {0},
     {kOfxParamInterpTypeConstantStep},
     0},
};

static const Property kBooleanProps[] = {
    {kOfxParamPropDefault, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
};

static const Property kChoiceProps[] = {
    {kOfxParamPropChoiceOption, kString, 0, {0}, {0}, {0}, 3, {0}, {0}, {"Low", "Middle", "High"}, 0},
    {kOfxParamPropChoiceOrder, kInt, 0, {0}, {0}, {0}, 3, {2, 0, 1}, {0}, {0}, 0},
    {kOfxParamPropDefault, kInt, 1, {0}, {0}, {0}, 1, {1}, {0}, {0}, 0},
};

static const Property kStringProps[] = {
    {kOfxParamPropDefault, kString, 1, {0}, {0}, {""}, 1, {0}, {0}, {"some text"}, 0},
    {kOfxParamPropStringMode,
     kString,
     1,
     {0},
     {0},
     {kOfxParamStringIsSingleLine},
     1,
     {0},
     {0},
     {kOfxParamStringIsMultiLine},
     0},
    {kOfxParamPropStringFilePathExists, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
};

static const Property kGroupProps[] = {
    {kOfxParamPropGroupOpen, kInt, 1, {1}, {0}, {0}, 1, {0}, {0}, {0}, 0},
};

static const Property kPageProps[] = {
    {kOfxParamPropPageChild, kString, 0, {0}, {0}, {0}, 3, {0}, {0}, {"gain", kOfxParamPageSkipRow, "count"}, 0},
};

typedef struct Table {
    const Property* properties;
    int count;
} Table;

#define TABLE(array) \
    { array, (int)(sizeof(array) / sizeof(array[0])) }

typedef struct Declared {
    const char* name;
    const char* type;
    Table tables[4];
} Declared;

/* Groups and pages first, so that the others can name them. */
static const Declared kDeclared[] = {
    {"group", kOfxParamTypeGroup, {TABLE(kCommon), TABLE(kGroupProps)}},
    {"page", kOfxParamTypePage, {TABLE(kCommon), TABLE(kPageProps)}},
    {"gain", kOfxParamTypeDouble, {TABLE(kCommon), TABLE(kNonGroup), TABLE(kValue), TABLE(kDoubleProps)}},
    {"count", kOfxParamTypeInteger, {TABLE(kCommon), TABLE(kNonGroup), TABLE(kValue), TABLE(kIntProps)}},
    {"flag", kOfxParamTypeBoolean, {TABLE(kCommon), TABLE(kNonGroup), TABLE(kValue), TABLE(kBooleanProps)}},
    {"level", kOfxParamTypeChoice, {TABLE(kCommon), TABLE(kNonGroup), TABLE(kValue), TABLE(kChoiceProps)}},
    {"note", kOfxParamTypeString, {TABLE(kCommon), TABLE(kNonGroup), TABLE(kValue), TABLE(kStringProps)}},
    {"press", kOfxParamTypePushButton, {TABLE(kCommon), TABLE(kNonGroup)}},
};

static char gMismatch[512];

static int Mismatch(const char* param, const char* property, const char* what) {
    if (gMismatch[0] == '\0') {
        snprintf(gMismatch, sizeof gMismatch, "parameter %s property %s: %s", param, property, what);
    }
    return 0;
}

/* Whether the property holds the values (count of them, exactly). */
static int Holds(OfxPropertySetHandle props, const char* param, const Property* p, int count, const int* ints,
                 const double* doubles, const char* const* strings, void* pointer) {
    int dimension = -1;
    if (gProps->propGetDimension(props, p->name, &dimension) != kOfxStatOK) {
        return Mismatch(param, p->name, "unknown to the host");
    }
    if (dimension != count) return Mismatch(param, p->name, "wrong dimension");
    for (int i = 0; i < count; ++i) {
        OfxStatus status = kOfxStatFailed;
        int same = 0;
        if (p->kind == kInt) {
            int value = 0;
            status = gProps->propGetInt(props, p->name, i, &value);
            same = value == ints[i];
        } else if (p->kind == kDouble) {
            double value = 0.0;
            status = gProps->propGetDouble(props, p->name, i, &value);
            same = value == doubles[i];
        } else if (p->kind == kString) {
            char* value = NULL;
            status = gProps->propGetString(props, p->name, i, &value);
            const char* expected = strcmp(strings[i], OWN_NAME) == 0 ? param : strings[i];
            same = value != NULL && strcmp(value, expected) == 0;
        } else {
            void* value = NULL;
            status = gProps->propGetPointer(props, p->name, i, &value);
            same = value == pointer;
        }
        if (status != kOfxStatOK) return Mismatch(param, p->name, "cannot be read");
        if (!same) return Mismatch(param, p->name, "holds another value");
    }
    return 1;
}

static int Check(OfxPropertySetHandle props, const char* param, const Property* p) {
    if (!Holds(props, param, p, p->count, p->ints, p->doubles, p->strings, NULL)) return 0;
    if (p->readOnly) return 1;
    for (int i = 0; i < p->setCount; ++i) {
        OfxStatus status = kOfxStatFailed;
        if (p->kind == kInt) status = gProps->propSetInt(props, p->name, i, p->setInts[i]);
        if (p->kind == kDouble) status = gProps->propSetDouble(props, p->name, i, p->setDoubles[i]);
        if (p->kind == kString) status = gProps->propSetString(props, p->name, i, p->setStrings[i]);
        if (p->kind == kPointer) status = gProps->propSetPointer(props, p->name, i, &gData);
        if (status != kOfxStatOK) return Mismatch(param, p->name, "cannot be set");
    }
    return Holds(props, param, p, p->setCount, p->setInts, p->setDoubles, p->setStrings, &gData);
}

/* The host property that declares whether parameters of the type animate; NULL for numbers, which
 * a host always animates. */
static const char* HostAnimationProperty(const char* type) {
    if (strcmp(type, kOfxParamTypeBoolean) == 0) return kOfxParamHostPropSupportsBooleanAnimation;
    if (strcmp(type, kOfxParamTypeChoice) == 0) return kOfxParamHostPropSupportsChoiceAnimation;
    if (strcmp(type, kOfxParamTypeString) == 0) return kOfxParamHostPropSupportsStringAnimation;
    return NULL;
}

/* A value parameter animates at first exactly when the host animates its type; the plug-in may
 * set it either way. */
static int CheckAnimates(OfxPropertySetHandle props, const Declared* declared) {
    const char* hostProperty = HostAnimationProperty(declared->type);
    int hostAnimates = 1;
    if (hostProperty != NULL && gProps->propGetInt(gHost->host, hostProperty, 0, &hostAnimates) != kOfxStatOK) {
        return Mismatch(declared->name, hostProperty, "not declared by the host");
    }
    const Property animates = {
        kOfxParamPropAnimates, kInt, 1, {hostAnimates != 0}, {0}, {0}, 1, {hostAnimates == 0}, {0}, {0}, 0};
    return Check(props, declared->name, &animates);
}

static OfxStatus DeclareParameters(OfxImageEffectHandle effect) {
    OfxParamSetHandle params = NULL;
    if (gEffects->getParamSet(effect, &params) != kOfxStatOK) return kOfxStatFailed;
    for (size_t d = 0; d < sizeof kDeclared / sizeof kDeclared[0]; ++d) {
        const Declared* declared = &kDeclared[d];
        OfxPropertySetHandle props = NULL;
        if (gParams->paramDefine(params, declared->type, declared->name, &props) != kOfxStatOK) {
            Mismatch(declared->name, declared->type, "cannot be defined");
            return kOfxStatFailed;
        }
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < declared->tables[t].count; ++i) {
                if (!Check(props, declared->name, &declared->tables[t].properties[i])) return kOfxStatFailed;
            }
            if (declared->tables[t].properties == kValue && !CheckAnimates(props, declared)) return kOfxStatFailed;
        }
    }
    return kOfxStatOK;
}

/* The interpolation type each number set on its descriptor, as the instance reads it; a write of
 * the default fails with the status of a read-only property and changes nothing. */
static OfxStatus CheckInstance(OfxImageEffectHandle effect) {
    OfxParamSetHandle params = NULL;
    if (gEffects->getParamSet(effect, &params) != kOfxStatOK) return kOfxStatFailed;
    gMismatch[0] = '\0';
    for (size_t d = 0; d < sizeof kDeclared / sizeof kDeclared[0]; ++d) {
        const Declared* declared = &kDeclared[d];
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < declared->tables[t].count; ++i) {
                const Property* p = &declared->tables[t].properties[i];
                if (strcmp(p->name, kOfxParamInterpType) != 0) continue;
                OfxParamHandle param = NULL;
                OfxPropertySetHandle props = NULL;
                int kept = gParams->paramGetHandle(params, declared->name, &param, &props) == kOfxStatOK;
                if (!kept) Mismatch(declared->name, p->name, "no instance parameter");
                kept = kept &&
                       Holds(props, declared->name, p, p->setCount, p->setInts, p->setDoubles, p->setStrings, NULL);
                if (kept && gProps->propSetString(props, p->name, 0, p->strings[0]) != kOfxStatErrValue) {
                    kept = Mismatch(declared->name, p->name, "written on the instance");
                }
                kept = kept &&
                       Holds(props, declared->name, p, p->setCount, p->setInts, p->setDoubles, p->setStrings, NULL);
                if (!kept) {
                    gMessages->message(effect, kOfxMessageError, "instance", "%s", gMismatch);
                    return kOfxStatFailed;
                }
            }
        }
    }
    return kOfxStatOK;
}

static void SetHost(OfxHost* host) { gHost = host; }

static OfxStatus Load(void) {
    if (gHost == NULL) return kOfxStatErrMissingHostFeature;
    gProps = (const OfxPropertySuiteV1*)gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1);
    gEffects = (const OfxImageEffectSuiteV1*)gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1);
    gParams = (const OfxParameterSuiteV1*)gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1);
    gMessages = (const OfxMessageSuiteV1*)gHost->fetchSuite(gHost->host, kOfxMessageSuite, 1);
    return gProps != NULL && gEffects != NULL && gParams != NULL && gMessages != NULL ? kOfxStatOK
                                                                                      : kOfxStatErrMissingHostFeature;
}

static OfxStatus Describe(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props;
    if (gEffects->getPropertySet(effect, &props) != kOfxStatOK) return kOfxStatErrBadHandle;
    gProps->propSetString(props, kOfxPropLabel, 0, "Parameter Properties");
    gProps->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    gProps->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    gProps->propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
    return kOfxStatOK;
}

static OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    const char* clips[2] = {"Source", "Output"};
    for (int i = 0; i < 2; ++i) {
        OfxPropertySetHandle clip;
        if (gEffects->clipDefine(effect, clips[i], &clip) != kOfxStatOK) return kOfxStatFailed;
        gProps->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
    }
    gMismatch[0] = '\0';
    const OfxStatus status = DeclareParameters(effect);
    if (status != kOfxStatOK) gMessages->message(effect, kOfxMessageError, "descriptor", "%s", gMismatch);
    return status;
}

static OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    OfxTime time = 0.0;
    OfxRectI window;
    gProps->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    gProps->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, &window.x1);
    OfxParamSetHandle params = NULL;
    OfxParamHandle gainParam = NULL;
    double gain = 0.0;
    if (gEffects->getParamSet(effect, &params) != kOfxStatOK ||
        gParams->paramGetHandle(params, "gain", &gainParam, NULL) != kOfxStatOK ||
        gParams->paramGetValueAtTime(gainParam, time, &gain) != kOfxStatOK) {
        return kOfxStatFailed;
    }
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
        for (int y = window.y1; y < window.y2; ++y) {
            if (y < sourceBounds.y1 || y >= sourceBounds.y2 || y < outputBounds.y1 || y >= outputBounds.y2) continue;
            const float* from = (const float*)((const char*)sourceData + (long)(y - sourceBounds.y1) * sourceRowBytes) +
                                (long)(window.x1 - sourceBounds.x1) * 4;
            float* to = (float*)((char*)outputData + (long)(y - outputBounds.y1) * outputRowBytes) +
                        (long)(window.x1 - outputBounds.x1) * 4;
            for (int i = 0; i < (window.x2 - window.x1) * 4; ++i) to[i] = i % 4 == 3 ? from[i] : from[i] * (float)gain;
        }
    }
    if (source != NULL) gEffects->clipReleaseImage(source);
    if (output != NULL) gEffects->clipReleaseImage(output);
    return status;
}

static OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
    (void)outArgs;
    OfxImageEffectHandle effect = (OfxImageEffectHandle)handle;
    if (strcmp(action, kOfxActionLoad) == 0) return Load();
    if (strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
    if (strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
    if (strcmp(action, kOfxActionCreateInstance) == 0) return CheckInstance(effect);
    if (strcmp(action, kOfxImageEffectActionRender) == 0) return Render(effect, inArgs);
    return kOfxStatReplyDefault;
}

static OfxPlugin gPlugin = {
    kOfxImageEffectPluginApi, kOfxImageEffectPluginApiVersion, "com.orrenby.test.ParamProps", 1, 0, SetHost, MainEntry,
};

EXPORT int OfxGetNumberOfPlugins(void) { return 1; }

EXPORT OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &gPlugin : NULL; }
