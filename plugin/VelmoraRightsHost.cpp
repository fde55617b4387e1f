// The rights state's view of its effect instance: the fifteen rights parameters by their handles,
// the host's services (sync request, overlays, messages, edit blocks, the Source clip), the
// once-per-process host qualification and the instance registry's dialog and main-queue work.

#include <stdexcept>

#include "plugin/HostQualificationInternal.h"
#include "plugin/RightsDialogTicketsInternal.h"
#include "plugin/VelmoraPluginAdaptersInternal.h"
#include "rights/RightsPrewarm.h"

namespace {

using velmora::rights::RightsIntParameter;
using velmora::rights::RightsTextParameter;

// The standard parameter-set property that asks the host for the sync-private-data action.
constexpr const char* kParamSetNeedsSyncing = "OfxPropParamSetNeedsSyncing";
// The property through which a host names the file behind the effect or a clip.
constexpr const char* kSourceFilePathProperty = "OfxImageEffectPropSrcFilePath";

}  // namespace

OFX::StringParam* VelmoraPlugin::RightsHost::TextParam(RightsTextParameter parameter) const {
    const RightsParams& r = plugin_.rightsParams_;
    // ReadText and WriteText both resolve their parameter here, so a new enumerator needs one case
    // and no change in either. There is no default case, which lets a compiler with switch
    // warnings point at a missing one.
    switch (parameter) {
        case RightsTextParameter::Status: return r.status;
        case RightsTextParameter::Receipt: return r.receipt;
        case RightsTextParameter::ReleaseAttachment: return r.releaseAttachment;
        case RightsTextParameter::SourceIdentity: return r.sourceIdentity;
        case RightsTextParameter::SourceLocator: return r.sourceLocator;
        case RightsTextParameter::InstanceIdentity: return r.instanceIdentity;
        case RightsTextParameter::DismissalBinding: return r.dismissalBinding;
    }
    // Reached when the enum holds a value without a case. Throwing matters because ReadText and
    // WriteText dereference the result at once.
    throw std::invalid_argument("unknown rights text parameter");
}

OFX::IntParam* VelmoraPlugin::RightsHost::IntParam(RightsIntParameter parameter) const {
    // Covers the decision and the epoch only. The two trigger integers have their own accessors
    // further down, because a write to them is meant to start the parameter change dispatch.
    switch (parameter) {
        case RightsIntParameter::Decision: return plugin_.rightsParams_.decision;
        case RightsIntParameter::Epoch: return plugin_.rightsParams_.epoch;
    }
    throw std::invalid_argument("unknown rights integer parameter");
}

std::string VelmoraPlugin::RightsHost::ReadText(RightsTextParameter parameter) {
    return TextParam(parameter)->getValue();
}

void VelmoraPlugin::RightsHost::WriteText(RightsTextParameter parameter, const std::string& value) {
    // Writes even when the parameter already holds the same text; there is no comparison here as
    // in WriteStatusText, so a caller that wants to avoid a needless write compares first.
    TextParam(parameter)->setValue(value);
}

int32_t VelmoraPlugin::RightsHost::ReadInt(RightsIntParameter parameter) { return IntParam(parameter)->getValue(); }

void VelmoraPlugin::RightsHost::WriteInt(RightsIntParameter parameter, int32_t value) {
    IntParam(parameter)->setValue(value);
}

void VelmoraPlugin::RightsHost::WriteCheckbox(bool value) { plugin_.rightsParams_.checkbox->setValue(value); }

void VelmoraPlugin::RightsHost::SetYesEnabled(bool enabled) { plugin_.rightsParams_.yes->setEnabled(enabled); }

void VelmoraPlugin::RightsHost::RequestParamSetSync() {
    // A host that does not know the property never syncs; the staged decision then waits for the
    // next synchronisation of the rights state.
    plugin_.getPropertySet().propSetInt(kParamSetNeedsSyncing, 1, 0, false);
}

void VelmoraPlugin::RightsHost::RedrawOverlays() { plugin_.redrawOverlays(); }

void VelmoraPlugin::RightsHost::PostWarningMessage(std::string_view messageId, std::string_view text) {
    // The message call takes strings, so both views are copied; a view need not end in a null
    // character.
    plugin_.sendMessage(OFX::Message::eMessageWarning, std::string(messageId), std::string(text));
}

std::string VelmoraPlugin::RightsHost::ClaimScopeSourceFilePath() {
    // On a host that is not qualified for the automatic prompt the answer is an empty path, and no
    // property is read at all.
    if (!velmora::QualifiedRightsAutomaticPromptHost()) return {};
    std::string path = plugin_.getPropertySet().propGetString(kSourceFilePathProperty, 0, false);
    // The effect's own property wins, and the clip is asked only when that came back empty. The
    // last argument, false, tells the support library not to throw on a failed read, so a host
    // that lacks the property leads to the fallback and not to an exception. An empty result
    // therefore means that no path was found, and callers have to expect it.
    if (path.empty() && plugin_.sourceClip_ != nullptr) {
        path = plugin_.sourceClip_->getPropertySet().propGetString(kSourceFilePathProperty, 0, false);
    }
    return path;
}

void VelmoraPlugin::RightsHost::RequestRuntimePrewarm() {
    // Backend and device are read at the moment of the call. If the user changes either
    // afterwards, the request already made still carries the old pair.
    velmora::rights::RequestRightsRuntimePrewarmFor(plugin_.params_.inferenceBackend->getValue(),
                                                    plugin_.params_.gpuDevice->getValue());
}

bool VelmoraPlugin::RightsHost::QualifiedRuntimeLoadingHost() { return velmora::QualifiedRuntimeLoadingHost(); }

bool VelmoraPlugin::RightsHost::QualifiedRightsNotificationHost() { return velmora::QualifiedRightsNotificationHost(); }

int VelmoraPlugin::RightsHost::QualifiedRightsAutomaticPromptHost() {
    // Turns the bool into 1 or 0 for the integer result. The same test decides whether
    // ClaimScopeSourceFilePath looks for a path.
    return velmora::QualifiedRightsAutomaticPromptHost() ? 1 : 0;
}

bool VelmoraPlugin::RightsHost::CanPresentAutomaticRightsCertificationDialog() {
    // The same test the dialog tickets apply before they show a waiting dialog.
    return CanPresentRightsCertificationDialogNow();
}

int32_t VelmoraPlugin::RightsHost::QueueRightsCertificationDialog(uint64_t sourceGeneration, std::string_view sourceKey,
                                                                  uint64_t requestId, RightsDialogTrigger trigger) {
    // Both the effect handle and the instance's address go along with the request, together with
    // the source generation and request id it was made for. The key is copied into a string, so
    // the caller's buffer need not outlive the call. The integer result is passed on unchanged,
    // whereas the deferred variants below report a bool.
    return QueueVelmoraRightsCertificationDialog(plugin_.effectHandle_, &plugin_, sourceGeneration,
                                                 std::string(sourceKey), requestId, trigger);
}

bool VelmoraPlugin::RightsHost::QueueDeferredRightsExplicitDialog(uint64_t sourceGeneration, std::string_view sourceKey,
                                                                  uint64_t requestId, RightsDialogTrigger trigger) {
    return QueueVelmoraDeferredRightsExplicitDialog(plugin_.effectHandle_, &plugin_, sourceGeneration,
                                                    std::string(sourceKey), requestId, trigger);
}

bool VelmoraPlugin::RightsHost::QueueDeferredRightsDialogDecision(
    uint64_t sourceGeneration, std::string_view claimScope, velmora::rights::RightsCertificationDecision decision,
    RightsDialogTrigger trigger, const velmora::rights::ReleaseAttachmentEdit& attachment) {
    // Carries a decision that has been made, together with its attachment edit, so it is bound to
    // the claim scope and source generation and takes no request id.
    return QueueVelmoraDeferredRightsDialogDecision(plugin_.effectHandle_, &plugin_, sourceGeneration,
                                                    std::string(claimScope), decision, trigger, attachment);
}

bool VelmoraPlugin::RightsHost::QueueDeferredRightsAutomaticDialog(uint64_t sourceGeneration,
                                                                   std::string_view claimScope) {
    // Neither a request id nor a trigger is passed here; the source generation and the claim scope
    // are all that tie the entry to its source.
    return QueueVelmoraDeferredRightsAutomaticDialog(plugin_.effectHandle_, &plugin_, sourceGeneration,
                                                     std::string(claimScope));
}

bool VelmoraPlugin::RightsHost::QueueDeferredRightsAutomaticCreationPulse() {
    // Only the effect handle is handed over, so the pulse carries no source generation and no
    // claim scope from the time of queueing.
    return QueueVelmoraDeferredRightsAutomaticCreationPulse(plugin_.effectHandle_);
}

// The trigger writes are made without the rights-UI update flag: the host calls the instance's
// parameter change dispatch from inside them, which hands the armed request to the rights state.
int32_t VelmoraPlugin::RightsHost::ReadAutomaticTrigger() { return plugin_.rightsParams_.autoTrigger->getValue(); }

void VelmoraPlugin::RightsHost::WriteAutomaticTrigger(int32_t value) {
    // Since the dispatch runs inside setValue, the state it will look at must be complete before
    // this call; anything stored after it comes too late for that dispatch.
    plugin_.rightsParams_.autoTrigger->setValue(value);
}

int32_t VelmoraPlugin::RightsHost::ReadAutomaticDecisionTrigger() {
    return plugin_.rightsParams_.autoDecisionTrigger->getValue();
}

void VelmoraPlugin::RightsHost::WriteAutomaticDecisionTrigger(int32_t value) {
    // A parameter of its own, so arming a decision leaves the value of the automatic trigger as it
    // was. The same rule of order applies: store first, then write.
    plugin_.rightsParams_.autoDecisionTrigger->setValue(value);
}

void VelmoraPlugin::RightsHost::BeginEditBlock(std::string_view name) { plugin_.beginEditBlock(std::string(name)); }

// The name is ignored because the host's end call takes none. Each call closes a block opened by
// BeginEditBlock, so the two have to stay paired on error paths as well.
void VelmoraPlugin::RightsHost::EndEditBlock(std::string_view) { plugin_.endEditBlock(); }

bool VelmoraPlugin::RightsHost::SourceClipConnected() {
    // A missing clip counts as not connected, and the null test must stay in front of the call.
    // Asking this first spares a caller the exception that SourceRegionOfDefinition throws for a
    // missing clip.
    return plugin_.sourceClip_ != nullptr && plugin_.sourceClip_->isConnected();
}

std::array<double, 4> VelmoraPlugin::RightsHost::SourceRegionOfDefinition(double time) {
    // Throws instead of returning four zeros, which a caller could not tell from a real empty
    // region.
    if (plugin_.sourceClip_ == nullptr) throw std::runtime_error("the Source clip is missing");
    const OfxRectD rod = plugin_.sourceClip_->getRegionOfDefinition(time);
    // The order is left, bottom, right, top in OFX canonical coordinates, where y grows upwards.
    // These are edges and not a size: a region from (100, 50) to (500, 350) gives {100, 50, 500,
    // 350}, which is 400 wide and 300 high.
    return {rod.x1, rod.y1, rod.x2, rod.y2};
}
