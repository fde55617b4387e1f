// A small image-effect plug-in on the OFX support layer that copies its source to its output. It
// proves the headless host end to end: clips and images, parameters with a synchronous change
// notification, messages and progress, identity, frames needed, the overlay drawn into the host's
// sink and work deferred to the host's main queue.
//
// Parameters: "gain" scales red, green and blue (1 leaves the frame bit-exact); "note" is hidden
// persistent state the plug-in writes itself; "identity" makes every frame an identity of the
// source; "fail_frame" makes the render of that frame fail with a persistent error message;
// "announce" posts a warning, runs a progress bar, and asks for an overlay redraw from the main
// queue 150 ms later.

#include <cstring>
#include <memory>

#include "platform/ofx/OfxSupport.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/OverlaySink.h"

namespace {

const char* kPluginIdentifier = "com.orrenby.VelmoraPassThrough";

class PassThroughEffect : public OFX::ImageEffect {
public:
    explicit PassThroughEffect(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {
        source_ = fetchClip("Source");
        output_ = fetchClip("Output");
        gain_ = fetchDoubleParam("gain");
        note_ = fetchStringParam("note");
        identity_ = fetchBooleanParam("identity");
        failFrame_ = fetchIntParam("fail_frame");
    }

    void render(const OFX::RenderArguments& args) override {
        if (failFrame_->getValue() == static_cast<int>(args.time)) {
            setPersistentMessage(OFX::Message::eMessageError, "velmora.test",
                                 "frame " + std::to_string(static_cast<int>(args.time)) + " refused");
            OFX::throwSuiteStatusException(kOfxStatFailed);
        }
        std::unique_ptr<OFX::Image> source(source_->fetchImage(args.time));
        std::unique_ptr<OFX::Image> output(output_->fetchImage(args.time));
        if (!source || !output || source->getPixelDepth() != OFX::eBitDepthFloat ||
            output->getPixelDepth() != OFX::eBitDepthFloat ||
            source->getPixelComponentCount() != output->getPixelComponentCount()) {
            OFX::throwSuiteStatusException(kOfxStatFailed);
        }
        const float gain = static_cast<float>(gain_->getValueAtTime(args.time));
        const int components = output->getPixelComponentCount();
        const OfxRectI window = args.renderWindow;
        for (int y = window.y1; y < window.y2; ++y) {
            const auto* in = static_cast<const float*>(source->getPixelAddress(window.x1, y));
            auto* out = static_cast<float*>(output->getPixelAddress(window.x1, y));
            if (in == nullptr || out == nullptr) {
                continue;
            }
            const int count = (window.x2 - window.x1) * components;
            if (gain == 1.0f) {
                std::memcpy(out, in, static_cast<size_t>(count) * sizeof(float));
                continue;
            }
            for (int i = 0; i < count; ++i) {
                const bool alpha = components == 4 && i % 4 == 3;
                out[i] = alpha ? in[i] : in[i] * gain;
            }
        }
    }

    bool isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& identityClip, double& identityTime) override {
        if (!identity_->getValue()) {
            return false;
        }
        identityClip = source_;
        identityTime = args.time;
        return true;
    }

    void getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) override {
        setter.setFramesNeeded(*source_, OfxRangeD{args.time, args.time});
    }

    void changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) override {
        if (name == "gain" && args.reason == OFX::eChangeUserEdit) {
            // A write from inside the change handler: the host reports it before setValue returns.
            note_->setValue("gain edited to " + std::to_string(gain_->getValue()));
        } else if (name == "announce" && args.reason == OFX::eChangeUserEdit) {
            setPersistentMessage(OFX::Message::eMessageWarning, "velmora.test", "announced");
            progressStart("Announcing", "velmora.test");
            if (!progressUpdate(0.5)) {
                note_->setValue("progress stopped");
            }
            progressEnd();
            // The instance may be gone when the queue gets round to it.
            std::weak_ptr<int> alive = alive_;
            velmora::platform::PostAfter(150, [this, alive] {
                if (alive.lock()) redrawOverlays();
            });
        }
    }

private:
    OFX::Clip* source_ = nullptr;
    OFX::Clip* output_ = nullptr;
    OFX::DoubleParam* gain_ = nullptr;
    OFX::StringParam* note_ = nullptr;
    OFX::BooleanParam* identity_ = nullptr;
    OFX::IntParam* failFrame_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Draws one translucent quad over the frame into whatever sink the host made current.
class PassThroughOverlay : public OFX::OverlayInteract {
public:
    PassThroughOverlay(OfxInteractHandle handle, OFX::ImageEffect*) : OFX::OverlayInteract(handle) {}

    bool draw(const OFX::DrawArgs& args) override {
        velmora::platform::OverlayDrawingSink* sink = velmora::platform::CurrentOverlaySink();
        if (sink == nullptr || getEffect() == nullptr) {
            return false;
        }
        const double size = 10.0 * args.pixelScale.x;
        velmora::platform::OverlayQuad quad;
        quad.corners = {velmora::Point2d{0.0, 0.0}, velmora::Point2d{size, 0.0}, velmora::Point2d{size, size},
                        velmora::Point2d{0.0, size}};
        quad.colour = velmora::platform::OverlayColour{0.0f, 0.0f, 0.0f, 0.78f};
        sink->BeginQuads();
        sink->Quad(quad);
        sink->EndQuads();
        return true;
    }
};

class PassThroughOverlayDescriptor
    : public OFX::DefaultEffectOverlayDescriptor<PassThroughOverlayDescriptor, PassThroughOverlay> {};

class PassThroughFactory : public OFX::PluginFactoryHelper<PassThroughFactory> {
public:
    PassThroughFactory() : OFX::PluginFactoryHelper<PassThroughFactory>(kPluginIdentifier, 1, 0) {}

    void describe(OFX::ImageEffectDescriptor& descriptor) override {
        descriptor.setLabels("Velmora Pass-Through", "Pass-Through", "Velmora Pass-Through");
        descriptor.setPluginGrouping("Orrenby");
        descriptor.addSupportedContext(OFX::eContextFilter);
        descriptor.addSupportedBitDepth(OFX::eBitDepthFloat);
        descriptor.setSupportsTiles(false);
        descriptor.setSupportsMultiResolution(false);
        descriptor.setOverlayInteractDescriptor(new PassThroughOverlayDescriptor());
    }

    void describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) override {
        OFX::ClipDescriptor* source = descriptor.defineClip("Source");
        source->addSupportedComponent(OFX::ePixelComponentRGB);
        source->addSupportedComponent(OFX::ePixelComponentRGBA);
        source->setSupportsTiles(false);
        OFX::ClipDescriptor* output = descriptor.defineClip("Output");
        output->addSupportedComponent(OFX::ePixelComponentRGB);
        output->addSupportedComponent(OFX::ePixelComponentRGBA);
        output->setSupportsTiles(false);

        OFX::PageParamDescriptor* page = descriptor.definePageParam("Controls");
        OFX::DoubleParamDescriptor* gain = descriptor.defineDoubleParam("gain");
        gain->setLabels("Gain", "Gain", "Gain");
        gain->setDefault(1.0);
        gain->setRange(0.0, 10.0);
        gain->setDisplayRange(0.0, 2.0);
        page->addChild(*gain);
        OFX::StringParamDescriptor* note = descriptor.defineStringParam("note");
        note->setStringType(OFX::eStringTypeMultiLine);
        note->setIsSecret(true);
        note->setAnimates(false);
        note->setEvaluateOnChange(false);
        OFX::BooleanParamDescriptor* identity = descriptor.defineBooleanParam("identity");
        identity->setLabels("Identity", "Identity", "Identity");
        identity->setAnimates(false);
        page->addChild(*identity);
        OFX::IntParamDescriptor* failFrame = descriptor.defineIntParam("fail_frame");
        failFrame->setDefault(-1);
        failFrame->setIsSecret(true);
        failFrame->setAnimates(false);
        OFX::PushButtonParamDescriptor* announce = descriptor.definePushButtonParam("announce");
        announce->setLabels("Announce", "Announce", "Announce");
        page->addChild(*announce);
    }

    OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) override {
        return new PassThroughEffect(handle);
    }
};

}  // namespace

namespace OFX::Plugin {

void getPluginIDs(PluginFactoryArray& ids) {
    static PassThroughFactory factory;
    ids.push_back(&factory);
}

}  // namespace OFX::Plugin
