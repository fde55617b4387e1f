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

// The page the instance is created on, from the action's arguments. A host that passes none (the
// standard's create-instance has no arguments) leaves it unavailable.
std::string CreationPage(OfxPropertySetHandle inArgs) {
    if (inArgs == nullptr || gPropertySuite == nullptr || gPropertySuite->propGetString == nullptr) {
        return std::string();
    }
    char* value = nullptr;
    if (gPropertySuite->propGetString(inArgs, kOfxImageEffectPropResolvePage, 0, &value) != kOfxStatOK ||
        value == nullptr) {
        return std::string();
    }
    return value;
}

OfxStatus CreateInstanceAction(const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const std::string page = CreationPage(inArgs);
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
