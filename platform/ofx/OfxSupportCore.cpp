/*
 * Wraps the host's C interface for the rest of the support layer: it keeps the host record, looks
 * up suites, turns failed property calls into exceptions and maps enumerations to and from the
 * standard's strings. Control starts with setHost, because fetchSuite and ReadHostDescription both
 * work from the stored record. gPropSuite has to be filled next, since PropertySet sends its reads
 * and writes through it and ReadHostDescription uses PropertySet. The suite pointers and the host
 * description are module-wide state that OfxSupportEffect.cpp reads as well.
 */
#include "platform/ofx/OfxSupportCore.h"
#include "platform/ofx/OfxStatusNames.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace OFX {

namespace Exception {

// An empty message is replaced by one built from the status, so what() has text even for
// throwSuiteStatusException, which passes only the code. For kOfxStatErrMemory it reads "OFX suite
// call failed with kOfxStatErrMemory".
Suite::Suite(OfxStatus status, std::string message) : status_(status), message_(std::move(message)) {
    if (message_.empty()) {
        message_ = std::string("OFX suite call failed with ") + mapStatusToString(status);
    }
}

}  // namespace Exception

// Reply codes such as kOfxStatReplyNo are not kOfxStatOK and throw as well, so a caller that
// expects a reply has to test for it first, as ImageEffect::progressUpdate does.
void throwSuiteStatusException(OfxStatus status) {
    if (status != kOfxStatOK) {
        throw Exception::Suite(status);
    }
}

const char* mapStatusToString(OfxStatus status) noexcept {
    const char* name = KnownStatusName(status);
    // The fallback keeps the result non-null: Exception::Suite appends it to a std::string, which
    // may not be given a null pointer.
    return name != nullptr ? name : "unknown OFX status";
}

namespace Private {

// Null until filled. PropertySuite() and EffectSuite() throw on a null pointer, whereas message
// and progress calls test for null themselves.
OfxPropertySuiteV1* gPropSuite = nullptr;
OfxImageEffectSuiteV1* gEffectSuite = nullptr;
OfxParameterSuiteV1* gParamSuite = nullptr;
OfxMessageSuiteV1* gMessageSuiteV1 = nullptr;
OfxMessageSuiteV2* gMessageSuiteV2 = nullptr;
OfxProgressSuiteV1* gProgressSuiteV1 = nullptr;
OfxProgressSuiteV2* gProgressSuiteV2 = nullptr;
OfxInteractSuiteV1* gInteractSuite = nullptr;

namespace {
// Atomic, so a thread in fetchSuite sees either the old or the new pointer while setHost stores
// another. Only the pointer is held; the record has to outlive its use here.
std::atomic<OfxHost*> gHost{nullptr};
}  // namespace

OfxHost* currentHost() noexcept { return gHost.load(); }

void setHost(OfxHost* host) { gHost.store(host); }

}  // namespace Private

namespace {

// Property access before the load action fetched the suite cannot reach the host.
OfxPropertySuiteV1& PropertySuite() {
    // This throw comes before CheckPropertyStatus runs, so it happens even when the caller passed
    // throwOnFailure as false. Code that must not throw, such as ImageEffect's destructor, still
    // needs its own catch.
    if (Private::gPropSuite == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host's property suite is not available");
    }
    return *Private::gPropSuite;
}

void CheckPropertyStatus(OfxStatus status, const char* property, bool throwOnFailure) {
    if (status == kOfxStatOK || !throwOnFailure) {
        return;
    }
    // The two statuses that concern the property itself get their own exception types, so a caller
    // can tell a missing property from other failures. Neither type derives from Suite, so a
    // handler for Suite alone does not catch them. Other statuses, kOfxStatErrBadIndex among them,
    // become Suite with the code kept.
    switch (status) {
        case kOfxStatErrUnknown: throw Exception::PropertyUnknownToHost(property);
        case kOfxStatErrValue: throw Exception::PropertyValueIllegalToHost(property);
        default: throw Exception::Suite(status, std::string("host property call failed for ") + property);
    }
}

}  // namespace

void PropertySet::propSetPointer(const char* property, void* value, int index, bool throwOnFailure) {
    CheckPropertyStatus(PropertySuite().propSetPointer(handle_, property, index, value), property, throwOnFailure);
}

void PropertySet::propSetString(const char* property, const std::string& value, int index, bool throwOnFailure) {
    CheckPropertyStatus(PropertySuite().propSetString(handle_, property, index, value.c_str()), property,
                        throwOnFailure);
}

void PropertySet::propSetDouble(const char* property, double value, int index, bool throwOnFailure) {
    CheckPropertyStatus(PropertySuite().propSetDouble(handle_, property, index, value), property, throwOnFailure);
}

void PropertySet::propSetInt(const char* property, int value, int index, bool throwOnFailure) {
    // The suite takes the index before the value, the wrapper the other way round so that the
    // index can default to 0. Both are int here, so swapping them would still compile.
    CheckPropertyStatus(PropertySuite().propSetInt(handle_, property, index, value), property, throwOnFailure);
}

void* PropertySet::propGetPointer(const char* property, int index, bool throwOnFailure) const {
    void* value = nullptr;
    const OfxStatus status = PropertySuite().propGetPointer(handle_, property, index, &value);
    CheckPropertyStatus(status, property, throwOnFailure);
    // The status is tested again for the quiet case, where CheckPropertyStatus returned despite a
    // failure: whatever the host may have left in value is then ignored. The other getters follow
    // the same pattern.
    return status == kOfxStatOK ? value : nullptr;
}

std::string PropertySet::propGetString(const char* property, int index, bool throwOnFailure) const {
    char* value = nullptr;
    const OfxStatus status = PropertySuite().propGetString(handle_, property, index, &value);
    CheckPropertyStatus(status, property, throwOnFailure);
    // The characters are copied at once, so the result does not depend on how long the host keeps
    // its buffer. A null pointer with an OK status is caught here because std::string cannot be
    // built from null.
    return status == kOfxStatOK && value != nullptr ? std::string(value) : std::string();
}

double PropertySet::propGetDouble(const char* property, int index, bool throwOnFailure) const {
    double value = 0.0;
    const OfxStatus status = PropertySuite().propGetDouble(handle_, property, index, &value);
    CheckPropertyStatus(status, property, throwOnFailure);
    return status == kOfxStatOK ? value : 0.0;
}

int PropertySet::propGetInt(const char* property, int index, bool throwOnFailure) const {
    int value = 0;
    const OfxStatus status = PropertySuite().propGetInt(handle_, property, index, &value);
    CheckPropertyStatus(status, property, throwOnFailure);
    return status == kOfxStatOK ? value : 0;
}

int PropertySet::propGetDimension(const char* property, bool throwOnFailure) const {
    int count = 0;
    const OfxStatus status = PropertySuite().propGetDimension(handle_, property, &count);
    CheckPropertyStatus(status, property, throwOnFailure);
    return status == kOfxStatOK ? count : 0;
}

void PropertySet::propReset(const char* property) {
    CheckPropertyStatus(PropertySuite().propReset(handle_, property), property, true);
}

namespace {
std::unique_ptr<ImageEffectHostDescription> gHostDescription;
}  // namespace

namespace Private {

// Called by the load action once the property suite is known.
void ReadHostDescription() {
    OfxHost* host = currentHost();
    // Without a host record the current description is left as it is.
    if (host == nullptr) {
        return;
    }
    PropertySet props(host->host);
    // The reads fill a fresh object that is published only at the end, so an exception on the way
    // leaves the earlier description in place. Each read passes false, so a property the host
    // lacks yields a neutral value instead of an exception.
    auto description = std::make_unique<ImageEffectHostDescription>();
    description->hostName = props.propGetString(kOfxPropName, 0, false);
    description->hostLabel = props.propGetString(kOfxPropLabel, 0, false);
    // The three version numbers share one property. A host that sets only 3 and 1 is recorded as
    // 3.1.0, because the read at index 2 fails and gives 0.
    description->versionMajor = props.propGetInt(kOfxPropVersion, 0, false);
    description->versionMinor = props.propGetInt(kOfxPropVersion, 1, false);
    description->versionMicro = props.propGetInt(kOfxPropVersion, 2, false);
    description->versionLabel = props.propGetString(kOfxPropVersionLabel, 0, false);
    description->hostIsBackground = props.propGetInt(kOfxImageEffectHostPropIsBackground, 0, false) != 0;
    description->supportsOverlays = props.propGetInt(kOfxImageEffectPropSupportsOverlays, 0, false) != 0;
    description->supportsMultiResolution = props.propGetInt(kOfxImageEffectPropSupportsMultiResolution, 0, false) != 0;
    description->supportsTiles = props.propGetInt(kOfxImageEffectPropSupportsTiles, 0, false) != 0;
    description->temporalClipAccess = props.propGetInt(kOfxImageEffectPropTemporalClipAccess, 0, false) != 0;
    description->supportsCustomInteract = props.propGetInt(kOfxParamHostPropSupportsCustomInteract, 0, false) != 0;
    // The assignment destroys the previous description, so a pointer taken earlier from
    // getImageEffectHostDescription must not be used after a second read.
    gHostDescription = std::move(description);
}

}  // namespace Private

ImageEffectHostDescription* getImageEffectHostDescription() { return gHostDescription.get(); }

void* fetchSuite(const char* suiteName, int suiteVersion, bool optional) {
    OfxHost* host = Private::currentHost();
    const void* suite = nullptr;
    // A missing host record, or one without a fetchSuite function, is handled like a missing
    // suite: null if optional, HostInadequate otherwise.
    if (host != nullptr && host->fetchSuite != nullptr) {
        suite = host->fetchSuite(host->host, suiteName, suiteVersion);
    }
    if (suite == nullptr && !optional) {
        throw Exception::HostInadequate(std::string("the host does not provide the suite ") + suiteName + " version " +
                                        std::to_string(suiteVersion));
    }
    // The host hands out const tables while the suite globals point to non-const types. The cast
    // only bridges that difference; the tables are not to be written to.
    return const_cast<void*>(suite);
}

const char* mapContextEnumToString(ContextEnum context) {
    switch (context) {
        case eContextFilter: return kOfxImageEffectContextFilter;
        case eContextGenerator: return kOfxImageEffectContextGenerator;
        case eContextGeneral: return kOfxImageEffectContextGeneral;
        // Listed by name instead of a default label, so a compiler can warn when a new enumerator
        // has no case.
        case eContextNone: break;
    }
    return "";
}

ContextEnum mapContextStringToEnum(const std::string& text) {
    if (text == kOfxImageEffectContextFilter) return eContextFilter;
    if (text == kOfxImageEffectContextGenerator) return eContextGenerator;
    if (text == kOfxImageEffectContextGeneral) return eContextGeneral;
    // A context other than these three becomes eContextNone, so mapping it back does not restore
    // the original text.
    return eContextNone;
}

const char* mapBitDepthEnumToString(BitDepthEnum depth) {
    switch (depth) {
        case eBitDepthUByte: return kOfxBitDepthByte;
        case eBitDepthUShort: return kOfxBitDepthShort;
        case eBitDepthHalf: return kOfxBitDepthHalf;
        case eBitDepthFloat: return kOfxBitDepthFloat;
        case eBitDepthNone:
        case eBitDepthCustom: break;
    }
    // Custom depths are written as none, so the two mappings are not symmetric: an unfamiliar
    // string comes in as eBitDepthCustom and would go out as kOfxBitDepthNone.
    return kOfxBitDepthNone;
}

BitDepthEnum mapBitDepthStringToEnum(const std::string& text) {
    if (text == kOfxBitDepthByte) return eBitDepthUByte;
    if (text == kOfxBitDepthShort) return eBitDepthUShort;
    if (text == kOfxBitDepthHalf) return eBitDepthHalf;
    if (text == kOfxBitDepthFloat) return eBitDepthFloat;
    // propGetString gives empty text when a quiet read fails, so that counts as no depth, while
    // unrecognised text is reported as custom.
    if (text == kOfxBitDepthNone || text.empty()) return eBitDepthNone;
    return eBitDepthCustom;
}

const char* mapPixelComponentEnumToString(PixelComponentEnum components) {
    switch (components) {
        case ePixelComponentRGBA: return kOfxImageComponentRGBA;
        case ePixelComponentRGB: return kOfxImageComponentRGB;
        case ePixelComponentAlpha: return kOfxImageComponentAlpha;
        case ePixelComponentNone:
        case ePixelComponentCustom: break;
    }
    return kOfxImageComponentNone;
}

PixelComponentEnum mapPixelComponentStringToEnum(const std::string& text) {
    if (text == kOfxImageComponentRGBA) return ePixelComponentRGBA;
    if (text == kOfxImageComponentRGB) return ePixelComponentRGB;
    if (text == kOfxImageComponentAlpha) return ePixelComponentAlpha;
    // Same split as for bit depths: missing text means none, unfamiliar text means custom.
    if (text == kOfxImageComponentNone || text.empty()) return ePixelComponentNone;
    return ePixelComponentCustom;
}

const char* mapPreMultiplicationEnumToString(PreMultiplicationEnum premultiplication) {
    switch (premultiplication) {
        case eImagePreMultiplied: return kOfxImagePreMultiplied;
        case eImageUnPreMultiplied: return kOfxImageUnPreMultiplied;
        case eImageOpaque: break;
    }
    return kOfxImageOpaque;
}

PreMultiplicationEnum mapPreMultiplicationStringToEnum(const std::string& text) {
    if (text == kOfxImagePreMultiplied) return eImagePreMultiplied;
    if (text == kOfxImageUnPreMultiplied) return eImageUnPreMultiplied;
    // Opaque is the fallback in both directions, so unfamiliar text cannot be told apart from a
    // real opaque setting.
    return eImageOpaque;
}

const char* mapMessageTypeEnumToString(Message::MessageTypeEnum type) {
    switch (type) {
        case Message::eMessageFatal: return kOfxMessageFatal;
        case Message::eMessageError: return kOfxMessageError;
        case Message::eMessageWarning: return kOfxMessageWarning;
        case Message::eMessageLog: return kOfxMessageLog;
        case Message::eMessageQuestion: return kOfxMessageQuestion;
        case Message::eMessageMessage: break;
    }
    return kOfxMessageMessage;
}

InstanceChangeReason mapInstanceChangedReasonStringToEnum(const std::string& text) {
    if (text == kOfxChangePluginEdited) return eChangePluginEdit;
    if (text == kOfxChangeTime) return eChangeTime;
    // Text other than the two exact strings above is taken as a user edit.
    return eChangeUserEdit;
}

}  // namespace OFX
