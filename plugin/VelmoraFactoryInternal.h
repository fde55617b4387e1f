#pragma once

// The one image-effect plug-in of the bundle and its factory: identity, the module actions load and
// unload (which bracket every process-wide service), describe, describe-in-context and instance
// creation. The support layer reaches the plug-in only through this factory and the main entry.

#include <string>

#include "platform/ofx/OfxSupport.h"

inline constexpr const char* kVelmoraPluginIdentifier = "com.orrenby.Velmora";
inline constexpr unsigned int kVelmoraVersionMajor = 0;
inline constexpr unsigned int kVelmoraVersionMinor = 136;

class VelmoraPluginFactory : public OFX::PluginFactoryHelper<VelmoraPluginFactory> {
public:
    VelmoraPluginFactory();

    void load() override;
    void unload() override;
    void describe(OFX::ImageEffectDescriptor& descriptor) override;
    // Declares the clips and the parameter page (VelmoraParameterPage.cpp). The context is not used.
    void describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum context) override;
    OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum context) override;
    OfxPluginEntryPoint* getMainEntry() override;
};

// The main entry's dispatch state (MainEntry.cpp), filled in by the factory.
// The factory's unique id, passed to the support layer's dispatcher on every action.
extern std::string gVelmoraFactoryUid;
// The host's property suite: set by load, cleared by unload.
extern OfxPropertySuiteV1* gPropertySuite;
// Set by the main entry around the create-instance action: the host creates the instance on its
// Edit page.
extern thread_local bool gRightsCreateOnResolveEditPage;

// The diagnostic session header: the build line and, with a host description, the host line.
std::string DiagnosticSessionIdentity(const OFX::ImageEffectHostDescription* host);

// The plug-in's OFX main entry (MainEntry.cpp).
OfxStatus VelmoraMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs);
