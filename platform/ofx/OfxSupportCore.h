#pragma once

// Base of the OFX support layer: the enumerations shared by descriptors and instances, the
// exceptions that host failures become, the property-set wrapper, suite access and the host
// description. Everything stands in namespace OFX, whose names the plug-in code is written against.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ofx/OfxApi.h"

namespace OFX {

enum ContextEnum {
    eContextNone,
    eContextFilter,
    eContextGenerator,
    eContextGeneral,
};

enum BitDepthEnum {
    eBitDepthNone,
    eBitDepthUByte,
    eBitDepthUShort,
    eBitDepthHalf,
    eBitDepthFloat,
    eBitDepthCustom,
};

enum PixelComponentEnum {
    ePixelComponentNone,
    ePixelComponentRGBA,
    ePixelComponentRGB,
    ePixelComponentAlpha,
    ePixelComponentCustom,
};

enum PreMultiplicationEnum {
    eImageOpaque,
    eImagePreMultiplied,
    eImageUnPreMultiplied,
};

// 0 the user edited, 1 the plug-in itself set the value, 2 the time changed.
enum InstanceChangeReason {
    eChangeUserEdit,
    eChangePluginEdit,
    eChangeTime,
};

namespace Message {
enum MessageTypeEnum {
    eMessageFatal,
    eMessageError,
    eMessageMessage,
    eMessageWarning,
    eMessageLog,
    eMessageQuestion,
};
enum MessageReplyEnum {
    eMessageReplyOK,
    eMessageReplyYes,
    eMessageReplyNo,
    eMessageReplyFailed,
};
}  // namespace Message

namespace Exception {

// A host suite call returned a status other than OK.
class Suite : public std::exception {
public:
    explicit Suite(OfxStatus status, std::string message = std::string());
    OfxStatus status() const noexcept { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    OfxStatus status_;
    std::string message_;
};

// The host does not know a property; what() is the property name.
class PropertyUnknownToHost : public std::runtime_error {
public:
    explicit PropertyUnknownToHost(const std::string& property) : std::runtime_error(property) {}
};

// The host refused a property value; what() is the property name.
class PropertyValueIllegalToHost : public std::runtime_error {
public:
    explicit PropertyValueIllegalToHost(const std::string& property) : std::runtime_error(property) {}
};

// A required suite or feature is missing from the host.
class HostInadequate : public std::runtime_error {
public:
    explicit HostInadequate(const std::string& what) : std::runtime_error(what) {}
};

// A parameter was fetched as a kind it is not.
class TypeRequest : public std::runtime_error {
public:
    explicit TypeRequest(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace Exception

// Throws Exception::Suite unless the status is kOfxStatOK.
void throwSuiteStatusException(OfxStatus status);

// The standard's name of a status ("kOfxStatFailed", ...); "unknown OFX status" for others.
const char* mapStatusToString(OfxStatus status) noexcept;

// A host property set. Setters and getters throw on failure unless throwOnFailure is false (then a
// failed getter returns 0, an empty string or null).
class PropertySet {
public:
    PropertySet() = default;
    explicit PropertySet(OfxPropertySetHandle handle) : handle_(handle) {}

    OfxPropertySetHandle propSetHandle() const noexcept { return handle_; }
    void propSetHandle(OfxPropertySetHandle handle) noexcept { handle_ = handle; }

    void propSetPointer(const char* property, void* value, int index = 0, bool throwOnFailure = true);
    void propSetString(const char* property, const std::string& value, int index = 0, bool throwOnFailure = true);
    void propSetDouble(const char* property, double value, int index = 0, bool throwOnFailure = true);
    void propSetInt(const char* property, int value, int index = 0, bool throwOnFailure = true);

    void* propGetPointer(const char* property, int index = 0, bool throwOnFailure = true) const;
    std::string propGetString(const char* property, int index = 0, bool throwOnFailure = true) const;
    double propGetDouble(const char* property, int index = 0, bool throwOnFailure = true) const;
    int propGetInt(const char* property, int index = 0, bool throwOnFailure = true) const;

    int propGetDimension(const char* property, bool throwOnFailure = true) const;
    void propReset(const char* property);

private:
    OfxPropertySetHandle handle_ = nullptr;
};

// What the host said about itself, read at the load action.
struct ImageEffectHostDescription {
    std::string hostName;
    std::string hostLabel;
    int versionMajor = 0;
    int versionMinor = 0;
    int versionMicro = 0;
    std::string versionLabel;
    bool hostIsBackground = false;
    bool supportsOverlays = false;
    bool supportsMultiResolution = false;
    bool supportsTiles = false;
    bool temporalClipAccess = false;
    bool supportsCustomInteract = false;
};

// Null before the first load action of the module.
ImageEffectHostDescription* getImageEffectHostDescription();

// The host's suite of that name and version. A missing required suite throws
// Exception::HostInadequate; a missing optional one gives null.
void* fetchSuite(const char* suiteName, int suiteVersion, bool optional = false);

namespace Private {

// The host record given to setHost; null before.
OfxHost* currentHost() noexcept;
void setHost(OfxHost* host);

// Reads the host description from the host record (done by the load action).
void ReadHostDescription();

// Suites fetched at load.
extern OfxPropertySuiteV1* gPropSuite;
extern OfxImageEffectSuiteV1* gEffectSuite;
extern OfxParameterSuiteV1* gParamSuite;
extern OfxMessageSuiteV1* gMessageSuiteV1;
extern OfxMessageSuiteV2* gMessageSuiteV2;
extern OfxProgressSuiteV1* gProgressSuiteV1;
extern OfxProgressSuiteV2* gProgressSuiteV2;
extern OfxInteractSuiteV1* gInteractSuite;

// The action dispatcher of the image-effect plug-ins of this module; plugname is the unique id of
// the factory that the action is for.
OfxStatus mainEntryStr(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle outArgs, const char* plugname);

}  // namespace Private

// Text forms of the enumerations as the standard spells them.
const char* mapContextEnumToString(ContextEnum context);
ContextEnum mapContextStringToEnum(const std::string& text);
const char* mapBitDepthEnumToString(BitDepthEnum depth);
BitDepthEnum mapBitDepthStringToEnum(const std::string& text);
const char* mapPixelComponentEnumToString(PixelComponentEnum components);
PixelComponentEnum mapPixelComponentStringToEnum(const std::string& text);
const char* mapPreMultiplicationEnumToString(PreMultiplicationEnum premultiplication);
PreMultiplicationEnum mapPreMultiplicationStringToEnum(const std::string& text);
const char* mapMessageTypeEnumToString(Message::MessageTypeEnum type);
InstanceChangeReason mapInstanceChangedReasonStringToEnum(const std::string& text);

}  // namespace OFX
