/*
 * Wraps the C handles of the OFX image effect API in C++ objects for a plug-in to fill in or
 * derive from. The host calls the static main entry of a factory helper, which adds its unique id
 * and passes the action to Private::mainEntryStr. Describe actions then reach the factory with a
 * descriptor to fill, and create-instance asks it for an ImageEffect. Later actions arrive as
 * virtual calls on that effect, with inputs in the argument structs and some answers going back
 * through the setter classes. Clip objects stay with the descriptor or effect that holds them,
 * while a fetched image belongs to the caller.
 */
#pragma once

// Image effects in the OFX support layer: clip and effect descriptors, clips and images, the
// effect instance base class with its overridable actions, and the plug-in factories.

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ofx/OfxSupportCore.h"
#include "platform/ofx/OfxSupportParamsInternal.h"

namespace OFX {

class EffectOverlayDescriptor;
class OverlayInteract;

// ---- Clips ------------------------------------------------------------------------------------

class ClipDescriptor {
public:
    ClipDescriptor(const std::string& name, OfxPropertySetHandle props);
    ClipDescriptor(const ClipDescriptor&) = delete;
    ClipDescriptor& operator=(const ClipDescriptor&) = delete;

    const std::string& getName() const noexcept { return name_; }
    PropertySet& getPropertySet() noexcept { return props_; }

    void addSupportedComponent(PixelComponentEnum components);
    void setTemporalClipAccess(bool enabled);
    void setSupportsTiles(bool enabled);
    void setIsMask(bool mask);
    void setOptional(bool optional);

private:
    std::string name_;
    PropertySet props_;
};

// One image fetched from a clip. Rows run bottom-up: row bounds.y1 is the first in memory. The
// destructor hands the image back to the host.
class Image {
public:
    explicit Image(OfxPropertySetHandle props);
    ~Image();
    // A copy would refer to the same host image, and its destructor would hand that image back a
    // second time.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    PropertySet& getPropertySet() noexcept { return props_; }
    // Points at the first pixel of row bounds.y1. Row y starts (y - bounds.y1) * getRowBytes()
    // bytes further on: with bounds.y1 = 10 and 400 bytes per row, row 12 starts at byte 800.
    void* getPixelData() const noexcept { return data_; }
    // Step from row to row with this value and not with width times pixel size, because OFX lets a
    // host pad its rows.
    int getRowBytes() const noexcept { return rowBytes_; }
    // The pixels really in memory, with x2 and y2 exclusive: x1 = 0 and x2 = 100 means columns 0
    // to 99. A host may deliver less than the region of definition, so loops must be clipped to
    // these bounds.
    OfxRectI getBounds() const noexcept { return bounds_; }
    OfxRectI getRegionOfDefinition() const noexcept { return regionOfDefinition_; }
    PixelComponentEnum getPixelComponents() const noexcept { return components_; }
    int getPixelComponentCount() const noexcept;
    BitDepthEnum getPixelDepth() const noexcept { return depth_; }
    PreMultiplicationEnum getPreMultiplication() const noexcept { return premultiplication_; }
    double getPixelAspectRatio() const noexcept { return pixelAspectRatio_; }
    OfxPointD getRenderScale() const noexcept { return renderScale_; }
    const std::string& getUniqueIdentifier() const noexcept { return uniqueIdentifier_; }
    // Address of pixel (x, y); null outside the bounds.
    void* getPixelAddress(int x, int y) const noexcept;

private:
    PropertySet props_;
    void* data_ = nullptr;
    int rowBytes_ = 0;
    OfxRectI bounds_{};
    OfxRectI regionOfDefinition_{};
    PixelComponentEnum components_ = ePixelComponentNone;
    BitDepthEnum depth_ = eBitDepthNone;
    PreMultiplicationEnum premultiplication_ = eImageOpaque;
    double pixelAspectRatio_ = 1.0;
    OfxPointD renderScale_{1.0, 1.0};
    std::string uniqueIdentifier_;
};

class Clip {
public:
    Clip(const std::string& name, OfxImageClipHandle handle, OfxPropertySetHandle props);
    Clip(const Clip&) = delete;
    Clip& operator=(const Clip&) = delete;

    const std::string& name() const noexcept { return name_; }
    const std::string& getName() const noexcept { return name_; }
    OfxImageClipHandle getHandle() const noexcept { return handle_; }
    PropertySet& getPropertySet() noexcept { return props_; }

    bool isConnected() const;
    OfxRangeD getFrameRange() const;
    double getFrameRate() const;
    double getPixelAspectRatio() const;
    PixelComponentEnum getPixelComponents() const;
    BitDepthEnum getPixelDepth() const;
    PreMultiplicationEnum getPreMultiplication() const;
    OfxRectD getRegionOfDefinition(double time) const;
    // The image at the time, owned by the caller; null when the host has none.
    Image* fetchImage(double time) const;

private:
    std::string name_;
    OfxImageClipHandle handle_;
    // Mutable so that the const queries above can use it as a non-const PropertySet.
    mutable PropertySet props_;
};

// ---- Action arguments ---------------------------------------------------------------------------

struct RenderArguments {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    // In pixels at renderScale, x2 and y2 exclusive. An effect must write only inside this window,
    // since a host may have other windows of the same frame rendered by other threads.
    OfxRectI renderWindow{};
    bool sequentialRenderStatus = false;
    bool interactiveRenderStatus = false;
    bool renderQualityDraft = false;
};

// Carries the window as well as the time, because an effect may leave one part of a frame
// unchanged and alter another.
struct IsIdentityArguments {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    OfxRectI renderWindow{};
};

struct FramesNeededArguments {
    double time = 0.0;
};

struct RegionOfDefinitionArguments {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
};

struct RegionsOfInterestArguments {
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
    // In canonical coordinates, hence doubles, whereas renderWindow counts whole pixels. With
    // square pixels and a renderScale of 0.5, a region from 0 to 1920 covers pixel columns 0 up to
    // 960.
    OfxRectD regionOfInterest{};
};

struct BeginSequenceRenderArguments {
    OfxRangeD frameRange{};
    double frameStep = 1.0;
    bool isInteractive = false;
    OfxPointD renderScale{1.0, 1.0};
    bool sequentialRenderStatus = false;
    bool interactiveRenderStatus = false;
};

// Keeps the same member names as BeginSequenceRenderArguments, because one template in the
// dispatcher fills both structs by name. A member renamed in just one of them stops that template
// from compiling.
struct EndSequenceRenderArguments {
    OfxRangeD frameRange{};
    double frameStep = 1.0;
    bool isInteractive = false;
    OfxPointD renderScale{1.0, 1.0};
    bool sequentialRenderStatus = false;
    bool interactiveRenderStatus = false;
};

// The reason lets changedParam tell a user's edit from a change that the plug-in made itself by
// setting a parameter. An effect that sets parameters in response should look at it, or its own
// changes can set off further ones.
struct InstanceChangedArgs {
    InstanceChangeReason reason = eChangeUserEdit;
    double time = 0.0;
    OfxPointD renderScale{1.0, 1.0};
};

// Gathers ranges while ImageEffect::getFramesNeeded runs. The dispatcher calls commit() once that
// returns, so an effect only has to call setFramesNeeded.
class FramesNeededSetter {
public:
    explicit FramesNeededSetter(OfxPropertySetHandle outArgs) : outArgs_(outArgs) {}
    // Adds a range of source frames the clip needs; may be called several times per clip.
    void setFramesNeeded(const Clip& clip, const OfxRangeD& range);
    // Writes what was set into the out-arguments; false when nothing was set.
    bool commit();

private:
    PropertySet outArgs_;
    // Keyed by clip name, with a list per clip because the needed frames need not be adjacent: an
    // effect at time 10 that reads only its neighbours asks for {9, 9} and {11, 11}.
    std::map<std::string, std::vector<OfxRangeD>> ranges_;
};

// Has no commit step, unlike FramesNeededSetter: after the effect returns, the dispatcher looks
// only at changed() to choose between an OK reply and the host's default regions.
class RegionOfInterestSetter {
public:
    explicit RegionOfInterestSetter(OfxPropertySetHandle outArgs) : outArgs_(outArgs) {}
    void setRegionOfInterest(const Clip& clip, const OfxRectD& region);
    bool changed() const noexcept { return changed_; }

private:
    PropertySet outArgs_;
    bool changed_ = false;
};

// Answers the clip preferences action. When changed() is still false after the effect returns, the
// dispatcher replies with the default status and the host keeps its own choice of formats.
class ClipPreferencesSetter {
public:
    explicit ClipPreferencesSetter(OfxPropertySetHandle outArgs) : outArgs_(outArgs) {}
    void setClipComponents(const Clip& clip, PixelComponentEnum components);
    void setClipBitDepth(const Clip& clip, BitDepthEnum depth);
    void setPixelAspectRatio(const Clip& clip, double pixelAspectRatio);
    void setOutputPremultiplication(PreMultiplicationEnum premultiplication);
    void setOutputFrameVarying(bool varying);
    bool changed() const noexcept { return changed_; }

private:
    PropertySet outArgs_;
    bool changed_ = false;
};

// ---- Effect descriptor --------------------------------------------------------------------------

class ImageEffectDescriptor : public ParamSetDescriptor {
public:
    // The dispatcher keeps one descriptor per handle. If describe and describe-in-context come
    // with different handles, they fill different objects, so clips and parameters must be defined
    // on the descriptor passed to describeInContext.
    explicit ImageEffectDescriptor(OfxImageEffectHandle handle);
    // Must be defined in a source file that sees the whole EffectOverlayDescriptor type: overlay_
    // is a unique_ptr to a class that is only declared here, and deleting it needs the full
    // definition.
    ~ImageEffectDescriptor() override;

    OfxImageEffectHandle getHandle() const noexcept { return handle_; }
    PropertySet& getPropertySet() noexcept { return props_; }

    void setLabel(const std::string& label);
    void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
    void setPluginGrouping(const std::string& grouping);
    void setPluginDescription(const std::string& description);
    void addSupportedContext(ContextEnum context);
    void addSupportedBitDepth(BitDepthEnum depth);
    void setSingleInstance(bool single);
    void setHostFrameThreading(bool hostThreading);
    void setSupportsMultiResolution(bool supported);
    void setSupportsTiles(bool supported);
    void setTemporalClipAccess(bool enabled);
    void setRenderTwiceAlways(bool always);
    void setSupportsMultipleClipPARs(bool supported);
    void setSupportsMultipleClipDepths(bool supported);
    void setSupportsOpenCLBuffersRender(bool supported);
    void setSupportsOpenCLImagesRender(bool supported);
    void setSupportsCudaRender(bool supported);
    void setSupportsCudaStream(bool supported);
    void setSupportsMetalRender(bool supported);
    // Takes ownership. On a host with overlays the version-1 overlay entry is set to the
    // descriptor's main entry.
    void setOverlayInteractDescriptor(EffectOverlayDescriptor* descriptor);
    void addClipPreferencesSlaveParam(ParamDescriptor& param);

    // The returned pointer is for setting up the clip and must not be deleted, as clips_ holds the
    // descriptors in unique_ptrs.
    ClipDescriptor* defineClip(const std::string& name);

private:
    OfxImageEffectHandle handle_;
    PropertySet props_;
    std::map<std::string, std::unique_ptr<ClipDescriptor>> clips_;
    std::unique_ptr<EffectOverlayDescriptor> overlay_;
};

// ---- Effect instance ----------------------------------------------------------------------------

class ImageEffect : public ParamSet {
public:
    explicit ImageEffect(OfxImageEffectHandle handle);
    // Virtual through the base, and reached by the destroy-instance action, which deletes the
    // effect through an ImageEffect pointer.
    ~ImageEffect() override;

    OfxImageEffectHandle getHandle() const noexcept { return handle_; }
    PropertySet& getPropertySet() noexcept { return props_; }
    ContextEnum getContext() const noexcept { return context_; }

    // The effect owns its clips through clips_, so the pointer must not be deleted and must not
    // outlive the effect.
    Clip* fetchClip(const std::string& name);

    // Host services.
    void setPersistentMessage(Message::MessageTypeEnum type, const std::string& id, const std::string& message);
    void clearPersistentMessage();
    Message::MessageReplyEnum sendMessage(Message::MessageTypeEnum type, const std::string& id,
                                          const std::string& message);
    void progressStart(const std::string& message, const std::string& messageId = std::string());
    // False when the host answers that the user wants the work to stop.
    bool progressUpdate(double progress);
    void progressEnd();
    bool abort() const;
    void redrawOverlays();

    // Actions; the defaults do nothing or decline.
    virtual void purgeCaches() {}
    virtual void syncPrivateData() {}
    // The dispatcher holds no lock while this runs, so anything that render shares between calls
    // needs its own protection if the host renders on several threads.
    virtual void render(const RenderArguments& args) = 0;
    virtual void beginSequenceRender(const BeginSequenceRenderArguments&) {}
    virtual void endSequenceRender(const EndSequenceRenderArguments&) {}
    // True together with a non-null identityClip tells the host to use that clip's frame at
    // identityTime in place of a render. identityTime comes in as args.time, so it needs setting
    // only to pick another frame.
    virtual bool isIdentity(const IsIdentityArguments& args, Clip*& identityClip, double& identityTime);
    // True sends rod to the host. False leaves rod unused and lets the host work out the region by
    // its own default rule.
    virtual bool getRegionOfDefinition(const RegionOfDefinitionArguments& args, OfxRectD& rod);
    virtual void getRegionsOfInterest(const RegionsOfInterestArguments& args, RegionOfInterestSetter& setter);
    virtual void getFramesNeeded(const FramesNeededArguments& args, FramesNeededSetter& setter);
    virtual void getClipPreferences(ClipPreferencesSetter& setter);
    virtual void beginEdit() {}
    virtual void endEdit() {}
    virtual void beginChanged(InstanceChangeReason) {}
    virtual void changedParam(const InstanceChangedArgs& args, const std::string& paramName);
    virtual void changedClip(const InstanceChangedArgs& args, const std::string& clipName);
    virtual void endChanged(InstanceChangeReason) {}
    // Follows the same convention as getRegionOfDefinition: range reaches the host only when the
    // result is true.
    virtual bool getTimeDomain(OfxRangeD& range);

    // Called by the overlay interacts bound to this effect.
    void addOverlayInteract(OverlayInteract* interact);
    void removeOverlayInteract(OverlayInteract* interact);

private:
    OfxImageEffectHandle handle_;
    PropertySet props_;
    ContextEnum context_ = eContextNone;
    std::map<std::string, std::unique_ptr<Clip>> clips_;
    std::mutex stateMutex_;
    // Not owned. An interact has to take itself out with removeOverlayInteract before it is
    // destroyed, or a dangling pointer stays here.
    std::vector<OverlayInteract*> overlays_;
};

// ---- Factories ----------------------------------------------------------------------------------

// The plug-in's side of one image-effect plug-in. Factories are static objects, never deleted
// through this base.
class PluginFactory {
public:
    // Runs after the host suites have been fetched and the host description read, so an override
    // may use them.
    virtual void load() {}
    virtual void unload() {}
    virtual void describe(ImageEffectDescriptor& descriptor) = 0;
    virtual void describeInContext(ImageEffectDescriptor& descriptor, ContextEnum context) = 0;
    // The effect must be created with new, because the destroy-instance action deletes it. Null is
    // reported to the host as a failed action.
    virtual ImageEffect* createInstance(OfxImageEffectHandle handle, ContextEnum context) = 0;
    virtual const std::string& getID() const = 0;
    virtual const std::string& getUID() const = 0;
    virtual unsigned int getMajorVersion() const = 0;
    virtual unsigned int getMinorVersion() const = 0;
    virtual OfxPluginEntryPoint* getMainEntry() = 0;

protected:
    // Protected and non-virtual, which makes a delete through a PluginFactory pointer a compile
    // error.
    ~PluginFactory() = default;
};

using PluginFactoryArray = std::vector<PluginFactory*>;

// Supplies the default main entry, which dispatches to the factory with the class-wide unique id.
template <class FACTORY>
class FactoryMainEntryHelper {
protected:
    // An OFX entry point is a plain function pointer with no room for user data. One copy of this
    // function per FACTORY type, each with its own _uid, is how a call finds its way back to the
    // right factory.
    static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                               OfxPropertySetHandle outArgs) {
        return Private::mainEntryStr(action, handle, inArgs, outArgs, _uid.c_str());
    }
    // Shared by all objects of one FACTORY type, so there should be one factory object per type:
    // constructing a second one replaces the id that the entry point passes on.
    static std::string _uid;

    ~FactoryMainEntryHelper() = default;
};

template <class FACTORY>
std::string FactoryMainEntryHelper<FACTORY>::_uid;

template <class FACTORY>
class PluginFactoryHelper : public PluginFactory, public FactoryMainEntryHelper<FACTORY> {
public:
    PluginFactoryHelper(const std::string& id, unsigned int versionMajor, unsigned int versionMinor)
        : id_(id), versionMajor_(versionMajor), versionMinor_(versionMinor) {
        std::ostringstream major;
        major << versionMajor;
        std::ostringstream minor;
        minor << versionMinor;
        // The id and both version numbers run together: "blur" with version 2.1 gives "blur21".
        // The class prefix is required because names from a base that depends on a template
        // parameter are not found unqualified.
        FactoryMainEntryHelper<FACTORY>::_uid = id + major.str() + minor.str();
    }

    const std::string& getID() const override { return id_; }
    // Returns the very string that mainEntry passes on. The factory is registered under this
    // value, so the two must stay equal for the lookup to succeed.
    const std::string& getUID() const override { return FactoryMainEntryHelper<FACTORY>::_uid; }
    unsigned int getMajorVersion() const override { return versionMajor_; }
    unsigned int getMinorVersion() const override { return versionMinor_; }
    OfxPluginEntryPoint* getMainEntry() override { return &FactoryMainEntryHelper<FACTORY>::mainEntry; }

protected:
    ~PluginFactoryHelper() = default;

private:
    std::string id_;
    unsigned int versionMajor_;
    unsigned int versionMinor_;
};

namespace Plugin {
// Defined by the plug-in: appends its factories. Called once, the first time the host asks for
// the plug-ins of the module.
void getPluginIDs(PluginFactoryArray& ids);
}  // namespace Plugin

}  // namespace OFX
