/*
 * Implements the plug-in-facing effect objects on top of the host's image-effect suite.
 * Descriptors write what a plug-in supports into host property sets; an ImageEffect instance binds
 * itself to its host handle and hands out Clip objects, whose fetchImage yields Image objects that
 * give pixel addresses and release the host image when destroyed. The setter classes carry a
 * plug-in's answers into an action's output arguments. Failed host calls generally surface as
 * exceptions, and the suite pointers have to be filled before a descriptor or instance is built.
 * An instance's clip table and overlay list share one mutex.
 */
#include "platform/ofx/OfxSupportEffectInternal.h"

#include <algorithm>

#include "platform/ofx/OfxSupportInteractInternal.h"

namespace OFX {

namespace {

// Descriptor and instance constructors come through here, so building one before the suite is
// fetched fails with kOfxStatErrMissingHostFeature instead of dereferencing null.
OfxImageEffectSuiteV1& EffectSuite() {
    if (Private::gEffectSuite == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host's image-effect suite is not available");
    }
    return *Private::gEffectSuite;
}

int BytesPerComponent(BitDepthEnum depth) {
    switch (depth) {
        case eBitDepthUByte: return 1;
        case eBitDepthUShort:
        case eBitDepthHalf: return 2;
        case eBitDepthFloat: return 4;
        case eBitDepthNone:
        case eBitDepthCustom: break;
    }
    // Zero stands for a depth with no size known here: none or custom.
    return 0;
}

OfxRectI ReadRectI(const PropertySet& props, const char* property) {
    // Each read throws on failure, so a returned rectangle holds four values from the host and not
    // a mix of real coordinates and zeros. The index order x1, y1, x2, y2 must be kept.
    OfxRectI rect{};
    rect.x1 = props.propGetInt(property, 0);
    rect.y1 = props.propGetInt(property, 1);
    rect.x2 = props.propGetInt(property, 2);
    rect.y2 = props.propGetInt(property, 3);
    return rect;
}

void AppendString(PropertySet& props, const char* property, const std::string& value) {
    // The current dimension is also the index just past the last value: with two strings stored it
    // is 2, and the new one goes to index 2. Duplicates are not filtered, so adding the same value
    // twice takes two slots.
    const int count = props.propGetDimension(property);
    props.propSetString(property, value, count);
}

}  // namespace

// ---- Clip descriptor --------------------------------------------------------------------------

ClipDescriptor::ClipDescriptor(const std::string& name, OfxPropertySetHandle props) : name_(name), props_(props) {}

void ClipDescriptor::addSupportedComponent(PixelComponentEnum components) {
    AppendString(props_, kOfxImageEffectPropSupportedComponents, mapPixelComponentEnumToString(components));
}

void ClipDescriptor::setTemporalClipAccess(bool enabled) {
    props_.propSetInt(kOfxImageEffectPropTemporalClipAccess, enabled ? 1 : 0);
}

void ClipDescriptor::setSupportsTiles(bool enabled) {
    props_.propSetInt(kOfxImageEffectPropSupportsTiles, enabled ? 1 : 0);
}

void ClipDescriptor::setIsMask(bool mask) { props_.propSetInt(kOfxImageClipPropIsMask, mask ? 1 : 0); }

void ClipDescriptor::setOptional(bool optional) { props_.propSetInt(kOfxImageClipPropOptional, optional ? 1 : 0); }

// ---- Image --------------------------------------------------------------------------------------

Image::Image(OfxPropertySetHandle props) : props_(props) {
    // The properties are read once, and the pixel accessors then work from members without further
    // host calls. Reads that leave throwOnFailure at its default are required and throw when the
    // host cannot answer.
    data_ = props_.propGetPointer(kOfxImagePropData);
    rowBytes_ = props_.propGetInt(kOfxImagePropRowBytes);
    bounds_ = ReadRectI(props_, kOfxImagePropBounds);
    regionOfDefinition_ = ReadRectI(props_, kOfxImagePropRegionOfDefinition);
    components_ = mapPixelComponentStringToEnum(props_.propGetString(kOfxImageEffectPropComponents));
    depth_ = mapBitDepthStringToEnum(props_.propGetString(kOfxImageEffectPropPixelDepth));
    premultiplication_ = mapPreMultiplicationStringToEnum(props_.propGetString(kOfxImageEffectPropPreMultiplication));
    pixelAspectRatio_ = props_.propGetDouble(kOfxImagePropPixelAspectRatio);
    // Render scale and identifier may be missing: a failed read leaves 0 for the scale and no text
    // for the identifier.
    renderScale_.x = props_.propGetDouble(kOfxImageEffectPropRenderScale, 0, false);
    renderScale_.y = props_.propGetDouble(kOfxImageEffectPropRenderScale, 1, false);
    uniqueIdentifier_ = props_.propGetString(kOfxImagePropUniqueIdentifier, 0, false);
}

Image::~Image() {
    // The global is tested directly because EffectSuite() throws, and an exception leaving a
    // destructor ends the program. The release balances clipGetImage in Clip::fetchImage, so
    // addresses obtained from getPixelAddress must not be used once the Image is gone.
    if (Private::gEffectSuite != nullptr && props_.propSetHandle() != nullptr) {
        Private::gEffectSuite->clipReleaseImage(props_.propSetHandle());
    }
}

int Image::getPixelComponentCount() const noexcept {
    switch (components_) {
        case ePixelComponentRGBA: return 4;
        case ePixelComponentRGB: return 3;
        case ePixelComponentAlpha: return 1;
        case ePixelComponentNone:
        case ePixelComponentCustom: break;
    }
    // Zero stands for a layout with no component count known here.
    return 0;
}

void* Image::getPixelAddress(int x, int y) const noexcept {
    // Bounds are half-open: with x1 = 0 and x2 = 1920, x may run from 0 to 1919. Coordinates are
    // in the image's own space and need not start at 0, so a position outside the bounds gives
    // null, as does an image without data.
    if (data_ == nullptr || x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2) {
        return nullptr;
    }
    // The arithmetic is done in 64 bits because a large frame exceeds int: 8192 rows of 262144
    // bytes make 2147483648, one more than a 32-bit int can hold.
    const long long pixelBytes = static_cast<long long>(getPixelComponentCount()) * BytesPerComponent(depth_);
    // Rows are stepped by rowBytes_, not by width times pixel size, because rows may be padded;
    // being signed, the offset also works for a negative stride. With bounds starting at (10, 20),
    // float RGBA and 16000 bytes per row, pixel (12, 21) lies at 1 * 16000 + 2 * 16 = 16032.
    const long long offset = static_cast<long long>(y - bounds_.y1) * rowBytes_ + (x - bounds_.x1) * pixelBytes;
    return static_cast<unsigned char*>(data_) + offset;
}

// ---- Clip ---------------------------------------------------------------------------------------

Clip::Clip(const std::string& name, OfxImageClipHandle handle, OfxPropertySetHandle props)
    : name_(name), handle_(handle), props_(props) {}

// The Clip getters ask the host on each call and cache nothing, so they follow a connection or
// format that changes during the life of the instance.
bool Clip::isConnected() const { return props_.propGetInt(kOfxImageClipPropConnected) != 0; }

OfxRangeD Clip::getFrameRange() const {
    OfxRangeD range{};
    range.min = props_.propGetDouble(kOfxImageEffectPropFrameRange, 0);
    range.max = props_.propGetDouble(kOfxImageEffectPropFrameRange, 1);
    return range;
}

double Clip::getFrameRate() const { return props_.propGetDouble(kOfxImageEffectPropFrameRate); }

double Clip::getPixelAspectRatio() const { return props_.propGetDouble(kOfxImagePropPixelAspectRatio); }

PixelComponentEnum Clip::getPixelComponents() const {
    return mapPixelComponentStringToEnum(props_.propGetString(kOfxImageEffectPropComponents));
}

BitDepthEnum Clip::getPixelDepth() const {
    return mapBitDepthStringToEnum(props_.propGetString(kOfxImageEffectPropPixelDepth));
}

PreMultiplicationEnum Clip::getPreMultiplication() const {
    return mapPreMultiplicationStringToEnum(props_.propGetString(kOfxImageEffectPropPreMultiplication));
}

OfxRectD Clip::getRegionOfDefinition(double time) const {
    OfxRectD rod{};
    throwSuiteStatusException(EffectSuite().clipGetRegionOfDefinition(handle_, time, &rod));
    return rod;
}

Image* Clip::fetchImage(double time) const {
    OfxPropertySetHandle imageProps = nullptr;
    // The null region leaves the choice of image area to the host, so callers have to go by the
    // bounds of the returned Image.
    const OfxStatus status = EffectSuite().clipGetImage(handle_, time, nullptr, &imageProps);
    // This status is the host's ordinary answer when there is no image at that time, so it becomes
    // null and not an exception. Other failures throw below; callers have to be ready for both.
    if (status == kOfxStatFailed) {
        return nullptr;
    }
    throwSuiteStatusException(status);
    // An OK status without a property set is treated as no image too, since Image could not read
    // anything from it.
    if (imageProps == nullptr) {
        return nullptr;
    }
    // The caller owns the Image and has to delete it; that is what gives the host image back.
    return new Image(imageProps);
}

// ---- Setters ------------------------------------------------------------------------------------

void FramesNeededSetter::setFramesNeeded(const Clip& clip, const OfxRangeD& range) {
    // Ranges are only collected here, because one clip may need several and each needs its own
    // index in the host property. Nothing reaches the host until commit().
    ranges_[clip.getName()].push_back(range);
}

bool FramesNeededSetter::commit() {
    for (const auto& [clip, ranges] : ranges_) {
        const std::string property = kOfxImageClipPropFrameRangePrefix + clip;
        // The index counts doubles, not ranges, and restarts for each clip. Ranges 1 to 3 and 7 to
        // 7 are stored as 1, 3, 7, 7 at indices 0 to 3.
        int index = 0;
        for (const OfxRangeD& range : ranges) {
            outArgs_.propSetDouble(property.c_str(), range.min, index++);
            outArgs_.propSetDouble(property.c_str(), range.max, index++);
        }
    }
    // False means that no range was requested and nothing was written, which lets the caller tell
    // a silent plug-in from one that answered.
    return !ranges_.empty();
}

void RegionOfInterestSetter::setRegionOfInterest(const Clip& clip, const OfxRectD& region) {
    // The clip's name is part of the property name, so each clip has its own four values. They are
    // written at once, unlike frame ranges, so a second call for the same clip overwrites the
    // first region.
    const std::string property = kOfxImageClipPropRoIPrefix + clip.getName();
    outArgs_.propSetDouble(property.c_str(), region.x1, 0);
    outArgs_.propSetDouble(property.c_str(), region.y1, 1);
    outArgs_.propSetDouble(property.c_str(), region.x2, 2);
    outArgs_.propSetDouble(property.c_str(), region.y2, 3);
    // Reached only if the four writes above succeeded, since each of them throws on failure.
    changed_ = true;
}

void ClipPreferencesSetter::setClipComponents(const Clip& clip, PixelComponentEnum components) {
    const std::string property = kOfxImageClipPropComponentsPrefix + clip.getName();
    outArgs_.propSetString(property.c_str(), mapPixelComponentEnumToString(components));
    changed_ = true;
}

void ClipPreferencesSetter::setClipBitDepth(const Clip& clip, BitDepthEnum depth) {
    const std::string property = kOfxImageClipPropDepthPrefix + clip.getName();
    // eBitDepthCustom has no string of its own and is sent as kOfxBitDepthNone; custom components
    // are likewise sent as none in setClipComponents.
    outArgs_.propSetString(property.c_str(), mapBitDepthEnumToString(depth));
    changed_ = true;
}

void ClipPreferencesSetter::setPixelAspectRatio(const Clip& clip, double pixelAspectRatio) {
    const std::string property = kOfxImageClipPropPARPrefix + clip.getName();
    outArgs_.propSetDouble(property.c_str(), pixelAspectRatio);
    changed_ = true;
}

void ClipPreferencesSetter::setOutputPremultiplication(PreMultiplicationEnum premultiplication) {
    // The property name carries no clip name, because this setting and the frame-varying flag
    // describe the effect's output and not one input.
    outArgs_.propSetString(kOfxImageEffectPropPreMultiplication, mapPreMultiplicationEnumToString(premultiplication));
    changed_ = true;
}

void ClipPreferencesSetter::setOutputFrameVarying(bool varying) {
    outArgs_.propSetInt(kOfxImageEffectFrameVarying, varying ? 1 : 0);
    changed_ = true;
}

// ---- Effect descriptor --------------------------------------------------------------------------

ImageEffectDescriptor::ImageEffectDescriptor(OfxImageEffectHandle handle) : handle_(handle) {
    OfxPropertySetHandle props = nullptr;
    // The property set comes first because the setters below write through props_. A failure
    // throws out of the constructor, so a descriptor without its two host handles does not come
    // into being.
    throwSuiteStatusException(EffectSuite().getPropertySet(handle, &props));
    props_.propSetHandle(props);
    OfxParamSetHandle paramSet = nullptr;
    throwSuiteStatusException(EffectSuite().getParamSet(handle, &paramSet));
    // Hands the parameter set to the parameter side of the object, which needs it before
    // parameters can be defined.
    setParamSetHandle(paramSet);
}

ImageEffectDescriptor::~ImageEffectDescriptor() = default;

void ImageEffectDescriptor::setLabel(const std::string& label) { props_.propSetString(kOfxPropLabel, label); }

void ImageEffectDescriptor::setLabels(const std::string& label, const std::string& shortLabel,
                                      const std::string& longLabel) {
    props_.propSetString(kOfxPropLabel, label);
    props_.propSetString(kOfxPropShortLabel, shortLabel);
    props_.propSetString(kOfxPropLongLabel, longLabel);
}

void ImageEffectDescriptor::setPluginGrouping(const std::string& grouping) {
    props_.propSetString(kOfxImageEffectPluginPropGrouping, grouping);
}

void ImageEffectDescriptor::setPluginDescription(const std::string& description) {
    props_.propSetString(kOfxPropPluginDescription, description);
}

void ImageEffectDescriptor::addSupportedContext(ContextEnum context) {
    // Contexts accumulate in call order. A value that was added cannot be taken back through this
    // class.
    AppendString(props_, kOfxImageEffectPropSupportedContexts, mapContextEnumToString(context));
}

void ImageEffectDescriptor::addSupportedBitDepth(BitDepthEnum depth) {
    AppendString(props_, kOfxImageEffectPropSupportedPixelDepths, mapBitDepthEnumToString(depth));
}

void ImageEffectDescriptor::setSingleInstance(bool single) {
    props_.propSetInt(kOfxImageEffectPluginPropSingleInstance, single ? 1 : 0);
}

void ImageEffectDescriptor::setHostFrameThreading(bool hostThreading) {
    props_.propSetInt(kOfxImageEffectPluginPropHostFrameThreading, hostThreading ? 1 : 0);
}

void ImageEffectDescriptor::setSupportsMultiResolution(bool supported) {
    props_.propSetInt(kOfxImageEffectPropSupportsMultiResolution, supported ? 1 : 0);
}

void ImageEffectDescriptor::setSupportsTiles(bool supported) {
    props_.propSetInt(kOfxImageEffectPropSupportsTiles, supported ? 1 : 0);
}

void ImageEffectDescriptor::setTemporalClipAccess(bool enabled) {
    props_.propSetInt(kOfxImageEffectPropTemporalClipAccess, enabled ? 1 : 0);
}

void ImageEffectDescriptor::setRenderTwiceAlways(bool always) {
    props_.propSetInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, always ? 1 : 0);
}

void ImageEffectDescriptor::setSupportsMultipleClipPARs(bool supported) {
    props_.propSetInt(kOfxImageEffectPropSupportsMultipleClipPARs, supported ? 1 : 0);
}

void ImageEffectDescriptor::setSupportsMultipleClipDepths(bool supported) {
    props_.propSetInt(kOfxImageEffectPropSupportsMultipleClipDepths, supported ? 1 : 0);
}

void ImageEffectDescriptor::setSupportsOpenCLBuffersRender(bool supported) {
    // The GPU capabilities are declared as the strings "true" and "false", unlike the integer
    // flags above; an integer write would go to a property of the wrong type.
    props_.propSetString(kOfxImageEffectPropOpenCLRenderSupported, supported ? "true" : "false");
}

void ImageEffectDescriptor::setSupportsOpenCLImagesRender(bool supported) {
    // OpenCL images have a property separate from OpenCL buffers, so supporting both takes both
    // calls.
    props_.propSetString(kOfxImageEffectPropOpenCLSupported, supported ? "true" : "false");
}

void ImageEffectDescriptor::setSupportsCudaRender(bool supported) {
    props_.propSetString(kOfxImageEffectPropCudaRenderSupported, supported ? "true" : "false");
}

void ImageEffectDescriptor::setSupportsCudaStream(bool supported) {
    props_.propSetString(kOfxImageEffectPropCudaStreamSupported, supported ? "true" : "false");
}

void ImageEffectDescriptor::setSupportsMetalRender(bool supported) {
    props_.propSetString(kOfxImageEffectPropMetalRenderSupported, supported ? "true" : "false");
}

void ImageEffectDescriptor::setOverlayInteractDescriptor(EffectOverlayDescriptor* descriptor) {
    // Ownership passes here at once, even if the host is not told of the overlay below, so the
    // caller must not delete the descriptor. A later call destroys the earlier one.
    overlay_.reset(descriptor);
    const ImageEffectHostDescription* host = getImageEffectHostDescription();
    // The entry point is announced only to a host that declared overlay support. That answer comes
    // from ReadHostDescription, so before it has run the description is null and no overlay is
    // announced.
    if (descriptor != nullptr && host != nullptr && host->supportsOverlays && descriptor->getMainEntry() != nullptr) {
        props_.propSetPointer(kOfxImageEffectPluginPropOverlayInteractV1,
                              reinterpret_cast<void*>(descriptor->getMainEntry()));
    }
}

void ImageEffectDescriptor::addClipPreferencesSlaveParam(ParamDescriptor& param) {
    AppendString(props_, kOfxImageEffectPropClipPreferencesSlaveParam, param.getName());
}

ClipDescriptor* ImageEffectDescriptor::defineClip(const std::string& name) {
    // A repeated name returns the first descriptor and does not call clipDefine again, so several
    // parts of a plug-in can configure the same clip.
    auto existing = clips_.find(name);
    if (existing != clips_.end()) {
        return existing->second.get();
    }
    OfxPropertySetHandle props = nullptr;
    throwSuiteStatusException(EffectSuite().clipDefine(handle_, name.c_str(), &props));
    auto clip = std::make_unique<ClipDescriptor>(name, props);
    // Taken before the move, which leaves the local pointer empty. The table keeps ownership, so
    // callers must not delete the result.
    ClipDescriptor* result = clip.get();
    clips_.emplace(name, std::move(clip));
    return result;
}

// ---- Effect instance ----------------------------------------------------------------------------

ImageEffect::ImageEffect(OfxImageEffectHandle handle) : handle_(handle) {
    OfxPropertySetHandle props = nullptr;
    // The same two handles as for a descriptor, here of a live instance; clip, message and
    // progress calls later use handle_ directly.
    throwSuiteStatusException(EffectSuite().getPropertySet(handle, &props));
    props_.propSetHandle(props);
    OfxParamSetHandle paramSet = nullptr;
    throwSuiteStatusException(EffectSuite().getParamSet(handle, &paramSet));
    setParamSetHandle(paramSet);
    // A context the host does not report, or one that is not mapped, gives eContextNone instead of
    // failing the construction.
    context_ = mapContextStringToEnum(props_.propGetString(kOfxImageEffectPropContext, 0, false));
    // The dispatcher finds the instance again through this property. A handle that already
    // carries a live instance keeps it: the object being built is a duplicate that the plug-in
    // refuses, and rebinding the handle would orphan the instance the host still owns.
    if (props_.propGetPointer(kOfxPropInstanceData, 0, false) == nullptr) {
        // Bound last, so a failure in the steps above leaves no pointer to a half-built object in
        // the host. If a derived constructor throws afterwards, the base destructor runs and
        // removes the binding.
        props_.propSetPointer(kOfxPropInstanceData, this);
    }
}

ImageEffect::~ImageEffect() {
    // The quiet read can still throw when the property suite is gone, and a destructor must not
    // let that escape.
    try {
        // Only this instance's own binding is undone; a refused duplicate leaves the first alone.
        if (props_.propGetPointer(kOfxPropInstanceData, 0, false) == this) {
            // Cleared so that the host handle does not keep the address of a destroyed object. A
            // failure status is ignored, as nothing more can be done at this point.
            props_.propSetPointer(kOfxPropInstanceData, nullptr, 0, false);
        }
    } catch (...) {
        // the host is already gone; nothing refers to the instance any more
    }
}

Clip* ImageEffect::fetchClip(const std::string& name) {
    // Held across lookup, host call and insertion, so two threads asking for the same name get one
    // wrapper. The mutex is not recursive: code running under it must not call fetchClip or the
    // overlay methods of this instance.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto existing = clips_.find(name);
    if (existing != clips_.end()) {
        return existing->second.get();
    }
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle props = nullptr;
    const OfxStatus status = EffectSuite().clipGetHandle(handle_, name.c_str(), &clip, &props);
    if (status != kOfxStatOK) {
        // Nothing has been stored at this point, so a later call with the same name asks the host
        // again.
        throw Exception::Suite(status, "the host has no clip named " + name);
    }
    auto wrapper = std::make_unique<Clip>(name, clip, props);
    // The instance owns the wrapper and returns the same pointer for the same name. Callers may
    // keep it while the instance lives but must not delete it.
    Clip* result = wrapper.get();
    clips_.emplace(name, std::move(wrapper));
    return result;
}

void ImageEffect::setPersistentMessage(Message::MessageTypeEnum type, const std::string& id,
                                       const std::string& message) {
    OfxMessageSuiteV2* suite = Private::gMessageSuiteV2;
    // Persistent messages exist only in the V2 suite, so there is no older form to fall back on
    // and the call throws.
    if (suite == nullptr || suite->setPersistentMessage == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host does not take persistent messages");
    }
    // The text goes in as the argument of a fixed "%s" format, because the suite function is
    // printf-like: a message such as "50% done" would otherwise have its percent sign read as a
    // conversion.
    throwSuiteStatusException(
        suite->setPersistentMessage(handle_, mapMessageTypeEnumToString(type), id.c_str(), "%s", message.c_str()));
}

void ImageEffect::clearPersistentMessage() {
    OfxMessageSuiteV2* suite = Private::gMessageSuiteV2;
    if (suite == nullptr || suite->clearPersistentMessage == nullptr) {
        throw Exception::Suite(kOfxStatErrMissingHostFeature, "the host does not take persistent messages");
    }
    throwSuiteStatusException(suite->clearPersistentMessage(handle_));
}

Message::MessageReplyEnum ImageEffect::sendMessage(Message::MessageTypeEnum type, const std::string& id,
                                                   const std::string& message) {
    // Starts as failed, so a host without a usable message suite yields eMessageReplyFailed.
    // Unlike the persistent calls, this one reports failure through its reply and does not throw
    // for it.
    OfxStatus status = kOfxStatFailed;
    if (Private::gMessageSuiteV2 != nullptr && Private::gMessageSuiteV2->message != nullptr) {
        status = Private::gMessageSuiteV2->message(handle_, mapMessageTypeEnumToString(type), id.c_str(), "%s",
                                                   message.c_str());
    } else if (Private::gMessageSuiteV1 != nullptr && Private::gMessageSuiteV1->message != nullptr) {
        // V1 is used when V2 is absent or lacks its message function; the arguments are the same.
        status = Private::gMessageSuiteV1->message(handle_, mapMessageTypeEnumToString(type), id.c_str(), "%s",
                                                   message.c_str());
    }
    switch (status) {
        case kOfxStatOK: return Message::eMessageReplyOK;
        case kOfxStatReplyYes: return Message::eMessageReplyYes;
        case kOfxStatReplyNo: return Message::eMessageReplyNo;
        default: return Message::eMessageReplyFailed;
    }
}

void ImageEffect::progressStart(const std::string& message, const std::string& messageId) {
    // Progress is optional: with neither suite the three progress calls do nothing. All three
    // choose V2 before V1 in the same way, so a start and its end go to the same suite.
    if (Private::gProgressSuiteV2 != nullptr) {
        throwSuiteStatusException(
            Private::gProgressSuiteV2->progressStart(handle_, message.c_str(), messageId.c_str()));
    } else if (Private::gProgressSuiteV1 != nullptr) {
        // The V1 call has no place for a message id, so messageId is dropped.
        throwSuiteStatusException(Private::gProgressSuiteV1->progressStart(handle_, message.c_str()));
    }
}

bool ImageEffect::progressUpdate(double progress) {
    // The initial OK makes a host without progress suites look like one that wants to go on, and
    // the method returns true.
    OfxStatus status = kOfxStatOK;
    if (Private::gProgressSuiteV2 != nullptr) {
        status = Private::gProgressSuiteV2->progressUpdate(handle_, progress);
    } else if (Private::gProgressSuiteV1 != nullptr) {
        status = Private::gProgressSuiteV1->progressUpdate(handle_, progress);
    }
    // The host's reply to cancel has to be taken out before throwSuiteStatusException, which would
    // turn it into an exception. False therefore means stop, while real failures throw.
    if (status == kOfxStatReplyNo) {
        return false;
    }
    throwSuiteStatusException(status);
    return true;
}

void ImageEffect::progressEnd() {
    if (Private::gProgressSuiteV2 != nullptr) {
        throwSuiteStatusException(Private::gProgressSuiteV2->progressEnd(handle_));
    } else if (Private::gProgressSuiteV1 != nullptr) {
        throwSuiteStatusException(Private::gProgressSuiteV1->progressEnd(handle_));
    }
}

// The suite returns a plain flag here, not a status, so it is compared with 0 and not passed to
// throwSuiteStatusException. Long renders have to poll it themselves.
bool ImageEffect::abort() const { return EffectSuite().abort(handle_) != 0; }

// The base version answers false and leaves the clip and time references untouched, so they carry
// no meaning unless an override returns true.
bool ImageEffect::isIdentity(const IsIdentityArguments&, Clip*&, double&) { return false; }

// False means that no region was supplied; the rectangle is not written.
bool ImageEffect::getRegionOfDefinition(const RegionOfDefinitionArguments&, OfxRectD&) { return false; }

// Doing nothing leaves the setter without entries, so the host's output arguments keep what they
// held. The same goes for frames needed, where commit() then returns false, and for clip
// preferences.
void ImageEffect::getRegionsOfInterest(const RegionsOfInterestArguments&, RegionOfInterestSetter&) {}

void ImageEffect::getFramesNeeded(const FramesNeededArguments&, FramesNeededSetter&) {}

void ImageEffect::getClipPreferences(ClipPreferencesSetter&) {}

void ImageEffect::changedParam(const InstanceChangedArgs&, const std::string&) {}

void ImageEffect::changedClip(const InstanceChangedArgs&, const std::string&) {}

// False again means no answer, with the range left as the caller passed it.
bool ImageEffect::getTimeDomain(OfxRangeD&) { return false; }

void ImageEffect::addOverlayInteract(OverlayInteract* interact) {
    // Shares the mutex with fetchClip, since interacts may come and go while another thread works
    // on the instance. The list only refers to the interact, so it has to be removed before it is
    // destroyed.
    std::lock_guard<std::mutex> lock(stateMutex_);
    overlays_.push_back(interact);
}

void ImageEffect::removeOverlayInteract(OverlayInteract* interact) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // std::remove moves the other entries forward and erase cuts off the tail, so an interact
    // registered twice is removed in both places, and one that is not listed changes nothing. The
    // interact itself is not deleted.
    overlays_.erase(std::remove(overlays_.begin(), overlays_.end(), interact), overlays_.end());
}

}  // namespace OFX
