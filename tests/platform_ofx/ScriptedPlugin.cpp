/*
 * Forwards plug-in actions to the callbacks held in one process-wide EffectScript, so a test
 * changes behaviour by assigning functions. The host enters through the entry points passed by
 * LoadScripted; the factory registered in getPluginIDs then answers load and describe and builds a
 * ScriptedEffect for an instance. The script is consulted at the moment of the call, so a callback
 * may be swapped while an instance lives. An empty describe callback falls back to the default
 * declarations, while other empty callbacks do nothing or answer false.
 */
#include "tests/platform_ofx/ScriptedPlugin.h"

extern "C" int OfxGetNumberOfPlugins(void);
extern "C" OfxPlugin* OfxGetPlugin(int nth);

namespace velmora::ofxtest {

EffectScript& Script() {
    static EffectScript script;
    return script;
}

ScriptedEffect::ScriptedEffect(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {
    // Runs inside the constructor, but the base class is already built, so the callback can fetch
    // parameters and clips.
    if (Script().created) Script().created(*this);
}

void ScriptedEffect::render(const OFX::RenderArguments& args) {
    if (Script().render) Script().render(*this, args);
}

void ScriptedEffect::changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) {
    // The two entries bracket the callback: a change it causes itself is logged between them, and
    // an exception leaves out the second.
    log.push_back("changed " + name + " reason=" + std::to_string(static_cast<int>(args.reason)));
    if (Script().changedParam) Script().changedParam(*this, args, name);
    log.push_back("handled " + name);
}

bool ScriptedEffect::isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& clip, double& time) {
    // Without a callback the answer is false, with clip and time left untouched.
    return Script().isIdentity ? Script().isIdentity(*this, args, clip, time) : false;
}

void ScriptedEffect::getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) {
    if (Script().framesNeeded) Script().framesNeeded(*this, args, setter);
}

void ScriptedEffect::getClipPreferences(OFX::ClipPreferencesSetter& setter) {
    if (Script().clipPreferences) Script().clipPreferences(*this, setter);
}

namespace {

class ScriptedOverlay : public OFX::OverlayInteract {
public:
    ScriptedOverlay(OfxInteractHandle handle, OFX::ImageEffect* effect)
        : OFX::OverlayInteract(handle), boundEffect_(effect) {}
    bool draw(const OFX::DrawArgs& args) override { return Script().draw ? Script().draw(args, boundEffect_) : false; }

private:
    OFX::ImageEffect* boundEffect_;
};

class ScriptedOverlayDescriptor
    : public OFX::DefaultEffectOverlayDescriptor<ScriptedOverlayDescriptor, ScriptedOverlay> {};

class ScriptedFactory : public OFX::PluginFactoryHelper<ScriptedFactory> {
public:
    // Major 0 and minor 136 also end the unique id used for dispatch, which is the identifier
    // followed by 0136.
    ScriptedFactory() : OFX::PluginFactoryHelper<ScriptedFactory>("com.orrenby.OfxLayerTest", 0, 136) {}
    void load() override {
        if (Script().load) Script().load();
    }
    void describe(OFX::ImageEffectDescriptor& descriptor) override {
        // A test's callback replaces the defaults; to extend them it has to call DefaultDescribe
        // itself.
        if (Script().describe) {
            Script().describe(descriptor);
        } else {
            DefaultDescribe(descriptor);
        }
    }
    void describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum context) override {
        if (Script().describeInContext) {
            Script().describeInContext(descriptor, context);
        } else {
            DefaultDescribeInContext(descriptor, context);
        }
    }
    OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) override {
        return new ScriptedEffect(handle);
    }
};

}  // namespace

void DefaultDescribe(OFX::ImageEffectDescriptor& descriptor) {
    descriptor.setLabels("Layer Test", "Layer Test", "Layer Test");
    descriptor.addSupportedContext(OFX::eContextFilter);
    descriptor.addSupportedBitDepth(OFX::eBitDepthFloat);
    descriptor.setOverlayInteractDescriptor(new ScriptedOverlayDescriptor());
}

void DefaultDescribeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) {
    descriptor.defineClip("Source")->addSupportedComponent(OFX::ePixelComponentRGBA);
    descriptor.defineClip("Output")->addSupportedComponent(OFX::ePixelComponentRGBA);
    // Animation is left at its default here, unlike count, flag and label, because the key tests
    // set keys on this parameter.
    OFX::DoubleParamDescriptor* amount = descriptor.defineDoubleParam("amount");
    amount->setDefault(0.5);
    amount->setRange(-10.0, 10.0);
    descriptor.defineIntParam("count")->setAnimates(false);
    descriptor.defineBooleanParam("flag")->setAnimates(false);
    OFX::ChoiceParamDescriptor* mode = descriptor.defineChoiceParam("mode");
    mode->appendOption("A");
    mode->appendOption("B");
    descriptor.defineStringParam("label")->setAnimates(false);
    descriptor.definePushButtonParam("press");
}

Status LoadScripted(host::Host& host) { return host.LoadEntryPoints(&OfxGetNumberOfPlugins, &OfxGetPlugin); }

ScriptedEffect* EffectOf(host::Instance& instance) {
    // The cast is unchecked, so the instance must come from the scripted plug-in.
    return static_cast<ScriptedEffect*>(instance.Properties().GetPointer(kOfxPropInstanceData));
}

}  // namespace velmora::ofxtest

namespace OFX::Plugin {

void getPluginIDs(PluginFactoryArray& ids) {
    // Static, because ids keeps only a pointer that has to outlive this call.
    static velmora::ofxtest::ScriptedFactory factory;
    ++velmora::ofxtest::Script().pluginIdRequests;
    ids.push_back(&factory);
}

}  // namespace OFX::Plugin
