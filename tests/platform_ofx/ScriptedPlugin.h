#pragma once

// An image-effect plug-in linked into the test program, whose every action runs what the current
// test put into Script(). Tests load it into the headless host through its entry points.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/internal/Host.h"
#include "platform/ofx/OfxSupport.h"

namespace velmora::ofxtest {

class ScriptedEffect;

struct EffectScript {
    std::function<void()> load;
    std::function<void(OFX::ImageEffectDescriptor&)> describe;
    std::function<void(OFX::ImageEffectDescriptor&, OFX::ContextEnum)> describeInContext;
    std::function<void(ScriptedEffect&)> created;
    std::function<void(ScriptedEffect&, const OFX::RenderArguments&)> render;
    std::function<void(ScriptedEffect&, const OFX::InstanceChangedArgs&, const std::string&)> changedParam;
    std::function<bool(ScriptedEffect&, const OFX::IsIdentityArguments&, OFX::Clip*&, double&)> isIdentity;
    std::function<void(ScriptedEffect&, const OFX::FramesNeededArguments&, OFX::FramesNeededSetter&)> framesNeeded;
    std::function<void(ScriptedEffect&, OFX::ClipPreferencesSetter&)> clipPreferences;
    std::function<bool(const OFX::DrawArgs&, OFX::ImageEffect*)> draw;
    int pluginIdRequests = 0;
};

// Reset by every test fixture.
EffectScript& Script();

class ScriptedEffect : public OFX::ImageEffect {
public:
    explicit ScriptedEffect(OfxImageEffectHandle handle);
    void render(const OFX::RenderArguments& args) override;
    void changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) override;
    bool isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& clip, double& time) override;
    void getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) override;
    void getClipPreferences(OFX::ClipPreferencesSetter& setter) override;

    std::vector<std::string> log;  // what the actions saw, for the tests to read
};

// The default declarations: labels, the Filter context, float pixels, clips "Source" and
// "Output", and the parameters "amount" (double), "count" (integer), "flag" (boolean), "mode"
// (choice "A", "B"), "label" (string) and "press" (push button).
void DefaultDescribe(OFX::ImageEffectDescriptor& descriptor);
void DefaultDescribeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum context);

// Loads the scripted plug-in into the host.
Status LoadScripted(host::Host& host);

// The instance object behind a host instance.
ScriptedEffect* EffectOf(host::Instance& instance);

}  // namespace velmora::ofxtest
