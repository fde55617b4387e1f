/*
 * Brings the plug-in up and down and tells the host what it can do. The support layer collects the
 * single factory through getPluginIDs, and the factory's constructor publishes its unique id for
 * the main entry. The load action fetches the host suites, opens the instance registry and then
 * starts the log, the rights hashing and the runtime. The unload action takes these down again,
 * beginning with the registry. Between the two, describe states the effect's fixed capabilities,
 * and createInstance registers every new instance under its host handle.
 */
#include "plugin/VelmoraFactoryInternal.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "core/BuildIdentity.h"
#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewRepository.h"
#include "install/PlatformDirectories.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/RightsDialogTicketsInternal.h"
#include "plugin/SourceRevisionInternal.h"
#include "plugin/TemporalProcessingOverlayInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "rights/RightsCertificationDialog.h"
#include "rights/RightsHashManager.h"

// The GPU devices of dense flow and motion blur. They are pooled by the motion code; when that code
// is not linked into the bundle there is nothing to release.
namespace velmora {
// A weak function without a definition has a null address, so the bundle still links, and unload
// must test the address before each call.
void ReleaseDenseFlowAccelerator() noexcept __attribute__((weak));
void ClearGpuCreationBackoff() noexcept __attribute__((weak));
}  // namespace velmora

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Swallows just the exception for a property the host does not know; anything else the setter
// throws still leaves describe.
template <class Setter>
void IgnoringUnknownProperty(Setter&& setter) {
    try {
        setter();
    } catch (const OFX::Exception::PropertyUnknownToHost&) {
        // hosts that do not know the property have nothing to switch off
    }
}

}  // namespace

std::string DiagnosticSessionIdentity(const OFX::ImageEffectHostDescription* host) {
    std::string text = std::string("session plugin_build_identity=") + velmora::build::kBuildIdentity +
                       " build_number=" + velmora::build::kBuildNumber +
                       " source_revision=" + velmora::build::SourceRevision();
    // Without a host description the result is the build line alone. With one, a second line
    // follows after a newline, and there is no trailing newline.
    if (host != nullptr) {
        text += "\nsession host_name=" + host->hostName + " host_version=" + host->versionLabel;
    }
    return text;
}

VelmoraPluginFactory::VelmoraPluginFactory()
    : OFX::PluginFactoryHelper<VelmoraPluginFactory>(kVelmoraPluginIdentifier, kVelmoraVersionMajor,
                                                     kVelmoraVersionMinor) {
    // The base class must be built first, because getUID works from the identifier and version
    // handed to it.
    gVelmoraFactoryUid = getUID();
}

OfxPluginEntryPoint* VelmoraPluginFactory::getMainEntry() { return &VelmoraMainEntry; }

void VelmoraPluginFactory::load() {
    gPropertySuite = static_cast<OfxPropertySuiteV1*>(OFX::fetchSuite(kOfxPropertySuite, 1));
    // The third argument marks the dialog suite as optional: a host without it yields null and
    // load carries on, so later uses have to allow for null.
    const auto* dialogSuite = static_cast<const OfxDialogSuiteV1*>(OFX::fetchSuite(kOfxDialogSuite, 1, true));
    OpenVelmoraInstanceRegistry(dialogSuite);
    // Deferred work calls registered instances through their deferred-work side, and shows the
    // certification dialog through the process's dialog presenter.
    InstallDeferredRightsWorkInstanceResolver(
        [](VelmoraPlugin* instance) -> DeferredRightsWorkInstance* { return instance; });
    InstallRightsDialogPlatform({&velmora::rights::ShowRightsCertificationDialog,
                                 &velmora::rights::CanPresentAutomaticRightsCertificationDialog});
    // The log is restarted before the header is set and before the lines below are written, so
    // they land in the new session.
    velmora::RestartDiagnosticLog();
    const OFX::ImageEffectHostDescription* host = OFX::getImageEffectHostDescription();
    try {
        velmora::SetDiagnosticLogSessionHeader(DiagnosticSessionIdentity(host));
    } catch (...) {
        // the header stays as it was
    }
    // The suite counts as available only when the pointer and its RequestDialog entry are both
    // present.
    velmora::WriteDiagnosticLogLine(std::string("rights dialog suite available=") +
                                    Bool(dialogSuite != nullptr && dialogSuite->RequestDialog != nullptr));
    if (host != nullptr) {
        velmora::WriteDiagnosticLogLine(std::string("rights host UI capabilities background=") +
                                        Bool(host->hostIsBackground) + " overlays=" + Bool(host->supportsOverlays) +
                                        " custom_interact=" + Bool(host->supportsCustomInteract));
    }
    try {
        velmora::rights::RightsHashManager::Instance().Initialize(velmora::UserRightsLedgerFile());
    } catch (...) {
        // rights hashing stays off for this load; certification reports the failure when it is used
    }
    InitializeVelmoraRuntime();
}

void VelmoraPluginFactory::unload() {
    // Instances are closed off and drained before any service they may use goes down. The registry
    // is cleared only after those services have stopped, and the log closes last so that it is
    // still open during the earlier steps.
    CloseAndDrainVelmoraInstanceRegistry();
    velmora::rights::RightsHashManager::Instance().Shutdown();
    ShutdownVelmoraRuntime();
    if (&velmora::ReleaseDenseFlowAccelerator != nullptr) velmora::ReleaseDenseFlowAccelerator();
    if (&velmora::ClearGpuCreationBackoff != nullptr) velmora::ClearGpuCreationBackoff();
    velmora::inference::ShutdownGlobalAdaptivePreviewRepository();
    ClearVelmoraInstanceRegistry();
    gPropertySuite = nullptr;
    velmora::ShutdownDiagnosticLog();
}

void VelmoraPluginFactory::describe(OFX::ImageEffectDescriptor& descriptor) {
    descriptor.setLabels("Velmora", "Velmora", "Velmora");
    descriptor.setPluginGrouping("Orrenby");
    descriptor.setPluginDescription(
        "Timeline-keyframed native LivePortrait facial controls with commercial YuNet detection.");
    descriptor.addSupportedContext(OFX::eContextFilter);
    descriptor.addSupportedBitDepth(OFX::eBitDepthFloat);
    descriptor.setSingleInstance(false);
    descriptor.setHostFrameThreading(false);
    descriptor.setSupportsMultiResolution(false);
    descriptor.setSupportsTiles(false);
    // Needed to fetch frames at other times than the one rendered; the Source clip declares the
    // same.
    descriptor.setTemporalClipAccess(true);
    velmora::ConfigureTemporalProcessingOverlay(descriptor);
    descriptor.setRenderTwiceAlways(false);
    descriptor.setSupportsMultipleClipPARs(false);
    // Each switch has its own guard, so one unknown property does not skip the ones after it.
    IgnoringUnknownProperty([&] { descriptor.setSupportsOpenCLBuffersRender(false); });
    IgnoringUnknownProperty([&] { descriptor.setSupportsOpenCLImagesRender(false); });
    IgnoringUnknownProperty([&] { descriptor.setSupportsCudaRender(false); });
    IgnoringUnknownProperty([&] { descriptor.setSupportsCudaStream(false); });
    IgnoringUnknownProperty([&] { descriptor.setSupportsMetalRender(false); });
    IgnoringUnknownProperty([&] {
        descriptor.getPropertySet().propSetString(kOfxImageEffectPropColourManagementStyle,
                                                  kOfxImageEffectColourManagementFull);
    });
}

OFX::ImageEffect* VelmoraPluginFactory::createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) {
    // Construction would use the handle, so a null one is refused before anything is built.
    if (handle == nullptr) {
        throw std::invalid_argument("Velmora cannot register a null OFX instance");
    }
    // The owning pointer destroys the instance if registration throws. After release the returned
    // raw pointer belongs to the caller.
    auto instance = std::make_unique<VelmoraPlugin>(handle);
    RegisterVelmoraPluginInstance(handle, instance.get());
    VelmoraPlugin* created = instance.release();
    // The flag is thread-local and set around the create action, so it has to be read here, on the
    // calling thread.
    created->setRightsAutomaticCreationContext(gRightsCreateOnResolveEditPage);
    return created;
}

void OFX::Plugin::getPluginIDs(OFX::PluginFactoryArray& ids) {
    // Built on the first call and kept for the process, so the address handed out stays valid.
    static VelmoraPluginFactory factory;
    ids.push_back(&factory);
}
