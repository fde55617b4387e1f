// The plug-in's OFX main entry. It answers the output-colourspace and dialog actions itself, wraps
// create-instance (the creation page, the automatic rights pulse) and render (the render-approval
// observation), and hands every other action unchanged to the support layer's dispatcher with the
// factory's unique id. It keeps no state and may run on several host threads at once.

#include <cstring>
#include <string>

#include "diagnostics/DiagnosticLog.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/HostQualificationInternal.h"
#include "plugin/RightsDialogTicketsInternal.h"
#include "plugin/VelmoraFactoryInternal.h"
#include "rights/RightsCertification.h"

// What the entry dispatches with belongs to the entry; the factory fills it in (the unique id when
// it is made, the property suite on load) and reads the creation page.
std::string gVelmoraFactoryUid;
OfxPropertySuiteV1* gPropertySuite = nullptr;
thread_local bool gRightsCreateOnResolveEditPage = false;

namespace {

OfxStatus Forward(const char* action, const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    return OFX::Private::mainEntryStr(action, handle, inArgs, outArgs, gVelmoraFactoryUid.c_str());
}

OfxStatus OutputColourspaceAction(OfxPropertySetHandle outArgs) {
    if (outArgs == nullptr || gPropertySuite == nullptr || gPropertySuite->propSetString == nullptr) {
        return kOfxStatErrBadHandle;
    }
    // The output is in the colourspace of the source.
    return gPropertySuite->propSetString(outArgs, kOfxImageClipPropColourspace, 0, kOfxColourspaceSource);
}

// The page the instance is created on: in the action's arguments where a host passes them there,
// else on the instance (a host that follows the standard passes no arguments to create-instance).
std::string CreationPage(const void* handle, OfxPropertySetHandle inArgs) {
    if (gPropertySuite == nullptr || gPropertySuite->propGetString == nullptr) return std::string();
    char* value = nullptr;
    if (inArgs != nullptr &&
        gPropertySuite->propGetString(inArgs, kOfxImageEffectPropResolvePage, 0, &value) == kOfxStatOK &&
        value != nullptr) {
        return value;
    }
    OfxImageEffectSuiteV1* effects = OFX::Private::gEffectSuite;
    OfxPropertySetHandle instance = nullptr;
    if (inArgs == nullptr && handle != nullptr && effects != nullptr && effects->getPropertySet != nullptr &&
        effects->getPropertySet(static_cast<OfxImageEffectHandle>(const_cast<void*>(handle)), &instance) ==
            kOfxStatOK &&
        instance != nullptr &&
        gPropertySuite->propGetString(instance, kOfxImageEffectPropResolvePage, 0, &value) == kOfxStatOK &&
        value != nullptr) {
        return value;
    }
    return std::string();
}

OfxStatus CreateInstanceAction(const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const std::string page = CreationPage(handle, inArgs);
    const bool editPage = page == "Edit";
    velmora::WriteDiagnosticLogLine(
        "rights create context resolve_page=" + (page.empty() ? std::string("unavailable") : page) +
        " edit_page=" + (editPage ? "true" : "false"));

    struct RestorePage {
        bool saved = gRightsCreateOnResolveEditPage;
        ~RestorePage() { gRightsCreateOnResolveEditPage = saved; }
    } restore;
    gRightsCreateOnResolveEditPage = editPage;
    const OfxStatus status = Forward(kOfxActionCreateInstance, handle, inArgs, outArgs);

    bool pulseScheduled = false;
    if (status == kOfxStatOK && VelmoraAutomaticRightsPromptHostQualified()) {
        pulseScheduled =
            ScheduleDeferredRightsCreationPulse(static_cast<OfxImageEffectHandle>(const_cast<void*>(handle)));
    }
    velmora::WriteDiagnosticLogLine(std::string("post-create deferred callbacks automatic_rights=") +
                                    (pulseScheduled ? "true" : "false"));
    return status;
}

}  // namespace

OfxStatus VelmoraMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
    if (action == nullptr) return Forward(action, handle, inArgs, outArgs);
    if (std::strcmp(action, kOfxImageEffectActionGetOutputColourspace) == 0) {
        return OutputColourspaceAction(outArgs);
    }
    if (std::strcmp(action, kOfxActionDialog) == 0) {
        return HandleRightsDialogAction(handle);
    }
    if (std::strcmp(action, kOfxActionCreateInstance) == 0) {
        return CreateInstanceAction(handle, inArgs, outArgs);
    }
    if (std::strcmp(action, kOfxImageEffectActionRender) == 0) {
        velmora::rights::ScopedRenderApprovalObservation observation;
        return Forward(action, handle, inArgs, outArgs);
    }
    return Forward(action, handle, inArgs, outArgs);
}
