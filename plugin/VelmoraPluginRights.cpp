// The instance's rights members: they forward to its velmora::rights::InstanceRights, and the
// parameter change dispatch hands every change here first (the rights pre-step) and every change
// of a "rights_" parameter for the whole of its handling.
//
// Main-queue work may not change parameters, so the dialog decision and the automatic prompt come
// back through the hidden integer parameters "rights_auto_decision_trigger" and
// "rights_auto_trigger": the rights state arms a value and writes it, and the host's synchronous
// change event for that write arrives here as a plug-in edit, where the armed request is consumed
// at most once.

#include <string_view>

#include "diagnostics/DiagnosticLog.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/HostQualificationInternal.h"
#include "plugin/VelmoraPluginAdaptersInternal.h"
#include "rights/RightsAdmission.h"

namespace {

using velmora::rights::InstanceRights;
namespace rights = velmora::rights;

bool StartsWith(std::string_view text, std::string_view prefix) {
    // The length is checked first, so "rights" does not match the prefix "rights_": 6 characters
    // against 7.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

int32_t ChangeReason(OFX::InstanceChangeReason reason) {
    switch (reason) {
        case OFX::eChangeUserEdit: return rights::kRightsChangeReasonUserEdit;
        case OFX::eChangePluginEdit: return rights::kRightsChangeReasonPluginEdit;
        case OFX::eChangeTime: return rights::kRightsChangeReasonTime;
    }
    // A reason outside the known three counts as a user edit.
    return rights::kRightsChangeReasonUserEdit;
}

// The parameters whose stored values describe a decision: a change the host makes to them by
// itself is an undo, a redo or a project load.
bool IsStoredDecisionParameter(std::string_view name) {
    // The triggers, the checkbox and the notice control are not listed, because
    // HandleRightsParameterChange deals with them by name before it asks this question.
    return name == rights::kRightsParamDecision || name == rights::kRightsParamReceipt ||
           name == rights::kRightsParamSourceIdentity || name == rights::kRightsParamSourceLocator ||
           name == rights::kRightsParamInstanceIdentity || name == rights::kRightsParamDismissalBinding;
}

}  // namespace

// Binds the scope to the plug-in's rights object, which must already exist and must outlive the
// scope.
VelmoraPlugin::RightsSourceResolutionScope::RightsSourceResolutionScope(const VelmoraPlugin& plugin) noexcept
    : scope_(*plugin.rights_) {}

VelmoraPlugin::RightsSourceResolutionScope::~RightsSourceResolutionScope() = default;

void VelmoraPlugin::RestoreRightsStateAtConstruction() {
    // The flow id is set before the restore, so the id is already in place for whatever the
    // restore does.
    rights_->set_rights_flow_id(flowId_);
    rights_->RestoreRightsStateAtConstruction();
    // These are read after the restore, so the log line shows the restored state and not the
    // initial one.
    const bool approved = rights_->rightsCertificationApproved();
    const bool dismissed = rights_->RightsDismissalMatchesCurrentSource();
    velmora::WriteDiagnosticLogLine(
        std::string("rights restore state approved=") + (approved ? "true" : "false") +
        " dismissed=" + (dismissed ? "true" : "false") +
        " eligible=" + (rights_->automatic_prompt_eligible() ? "true" : "false") + " flow_id=" + flowId_ +
        " source_id=" + rights::RightsDiagnosticSourceId(rights_->CurrentRightsFallbackClaimScope()));
}

// ---- Forwarding ---------------------------------------------------------------------------------

void VelmoraPlugin::setRightsAutomaticCreationContext(bool editPage) {
    rights_->setRightsAutomaticCreationContext(editPage);
}

// The noexcept members of this section accept a null rights_ and answer with a neutral value, here
// "not approved". The other forwards dereference it and need the rights object to be in place.
bool VelmoraPlugin::rightsCertificationApproved() const noexcept {
    return rights_ != nullptr && rights_->rightsCertificationApproved();
}

bool VelmoraPlugin::AutomaticPromptNeeded() const noexcept {
    return rights_ != nullptr && rights_->automatic_prompt_eligible();
}

void VelmoraPlugin::SetAutomaticPromptNeeded(bool needed) noexcept {
    // Without a rights object the value is dropped, and AutomaticPromptNeeded keeps answering
    // false.
    if (rights_ != nullptr) rights_->set_automatic_prompt_eligible(needed);
}

// True while the rights state writes its own parameters. The change handler asks the same question
// to tell the echo of such a write from an outside change.
bool VelmoraPlugin::RightsUiUpdating() const noexcept {
    return rights_ != nullptr && rights_->writing_rights_parameters();
}

// True while a decision is being recorded. In that time, changes to the stored decision parameters
// are not taken for an undo, redo or project load.
bool VelmoraPlugin::RightsEditTransaction() const noexcept {
    return rights_ != nullptr && rights_->recording_rights_decision();
}

std::string VelmoraPlugin::CurrentRightsFallbackClaimScope() const {
    return rights_->CurrentRightsFallbackClaimScope();
}

std::string VelmoraPlugin::CurrentHostSourceLocator() const { return rights_->CurrentHostSourceLocator(); }

std::string VelmoraPlugin::RightsClaimScope() const { return rights_->bound_claim_scope(); }

void VelmoraPlugin::SetRightsClaimScope(std::string scope) { rights_->SetBoundClaimScope(std::move(scope)); }

void VelmoraPlugin::SynchronizeRightsCertificationState(bool updateUi) {
    rights_->SynchronizeRightsCertificationState(updateUi);
}

void VelmoraPlugin::PrepareRightsCertificationForForegroundAction() {
    rights_->PrepareRightsCertificationForForegroundAction();
}

void VelmoraPlugin::InvalidateRightsCertification(bool clearDecision, bool newIdentity) {
    rights_->InvalidateRightsCertification(clearDecision, newIdentity);
}

int VelmoraPlugin::PulseRightsAutomaticTriggerIfNeeded() { return rights_->PulseRightsAutomaticTriggerIfNeeded(); }

void VelmoraPlugin::EnsureUniqueRightsInstanceIdentity(bool forceNew) {
    rights_->EnsureUniqueRightsInstanceIdentity(forceNew);
}

bool VelmoraPlugin::RightsDismissalMatchesCurrentSource() const {
    return rights_->RightsDismissalMatchesCurrentSource();
}

void VelmoraPlugin::RequestRightsRuntimePrewarm() { rights_->RequestRightsRuntimePrewarm(); }

int VelmoraPlugin::CurrentRightsHashWakeupState() const noexcept {
    // A missing rights object reads as "no wakeup", so a caller has nothing to wait for.
    return rights_ == nullptr ? rights::kRightsHashWakeupNone : rights_->CurrentRightsHashWakeupState();
}

bool VelmoraPlugin::rightsApprovalOverlayRequired() const noexcept {
    return rights_ != nullptr && rights_->rightsApprovalOverlayRequired();
}

// OFX hosts call this before they save or copy an instance, so state held outside the parameters
// has to be written back here.
void VelmoraPlugin::syncPrivateData() { rights_->SyncPrivateData(); }

void VelmoraPlugin::RefreshReleaseAttachmentSnapshot() { rights_->RefreshReleaseAttachmentSnapshot(); }

// ---- Deferred main-queue work -------------------------------------------------------------------

int VelmoraPlugin::deliverDeferredRightsAutomaticCreationPulse() {
    return rights_->deliverDeferredRightsAutomaticCreationPulse();
}

bool VelmoraPlugin::beginRightsCertificationDialog(uint64_t sourceGeneration, uint64_t requestNumber,
                                                   RightsDialogTrigger trigger) {
    return rights_->beginRightsCertificationDialog(sourceGeneration, requestNumber, trigger);
}

velmora::rights::ReleaseAttachmentEdit VelmoraPlugin::rightsReleaseAttachmentSnapshot(const std::string& claimScope) {
    return rights_->rightsReleaseAttachmentSnapshot(claimScope);
}

OfxStatus VelmoraPlugin::completeRightsCertificationDialog(uint64_t sourceGeneration, const std::string& claimScope,
                                                           RightsDialogTrigger trigger,
                                                           velmora::rights::RightsCertificationDecision decision,
                                                           const velmora::rights::ReleaseAttachmentEdit& attachment) {
    // The rights state answers with the OFX values themselves: 0 queued, 14 reply default.
    return rights_->completeRightsCertificationDialog(sourceGeneration, claimScope, trigger, decision, attachment);
}

void VelmoraPlugin::abandonRightsCertificationDialogRequest(uint64_t requestNumber) {
    rights_->abandonRightsCertificationDialogRequest(requestNumber);
}

// The work token names one deferred request. The prepare, defer and cancel calls below take the
// same token, so work that runs late can be matched with the request that armed it.
bool VelmoraPlugin::armDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                                     const std::string& claimScope) {
    return rights_->armDeferredRightsAutomaticDialog(workToken, sourceGeneration, claimScope);
}

// armedClaimScope is passed by reference, so the rights state can hand the scope back to the
// caller along with the result code.
int VelmoraPlugin::prepareDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                                        std::string& armedClaimScope) {
    return rights_->prepareDeferredRightsAutomaticDialog(workToken, sourceGeneration, armedClaimScope);
}

void VelmoraPlugin::deferDeferredRightsAutomaticDialog(uint64_t workToken) {
    rights_->deferDeferredRightsAutomaticDialog(workToken);
}

void VelmoraPlugin::cancelDeferredRightsAutomaticDialog(uint64_t workToken) {
    rights_->cancelDeferredRightsAutomaticDialog(workToken);
}

// Arming takes the same token, generation, scope, decision and trigger as
// deliverDeferredRightsAutomaticDecision. The delivery adds the attachment edit.
bool VelmoraPlugin::armDeferredRightsDialogDecision(uint64_t workToken, uint64_t sourceGeneration,
                                                    const std::string& claimScope,
                                                    velmora::rights::RightsCertificationDecision decision,
                                                    RightsDialogTrigger trigger) {
    return rights_->armDeferredRightsDialogDecision(workToken, sourceGeneration, claimScope, decision, trigger);
}

int VelmoraPlugin::deliverDeferredRightsAutomaticDecision(uint64_t workToken, uint64_t sourceGeneration,
                                                          const std::string& claimScope,
                                                          velmora::rights::RightsCertificationDecision decision,
                                                          RightsDialogTrigger trigger,
                                                          const velmora::rights::ReleaseAttachmentEdit& attachment) {
    return rights_->deliverDeferredRightsAutomaticDecision(workToken, sourceGeneration, claimScope, decision, trigger,
                                                           attachment);
}

// ---- The rights parameter hand-off --------------------------------------------------------------

void VelmoraPlugin::HandleRightsParameterChange(const OFX::InstanceChangedArgs& args, const std::string& paramName) {
    // The order of the cases below matters. The pre-step comes first, then the two triggers, then
    // the check for the instance's own writes, and after that the parameters a user or the host
    // can change.
    InstanceRights& r = *rights_;
    const int32_t reason = ChangeReason(args.reason);
    const bool rightsParameter = StartsWith(paramName, "rights_");

    // Pre-step, for every change: a user acting on the controls first collects a finished source
    // hash and brings the rights state up to date.
    bool openNotice = false;
    bool editOpen = false;
    // Changes made by a preset update, by the plug-in or by the rights state itself skip this
    // step. openNotice then stays false even when the notice parameter is the one that changed,
    // and the branch for it below depends on that.
    if (!presetUiUpdating_ && reason == rights::kRightsChangeReasonUserEdit && !r.writing_rights_parameters()) {
        openNotice = paramName == rights::kRightsParamOpenNotice;
        editOpen = EditorOpen();
        if (openNotice || editOpen) {
            // A hash that is still pending on a qualified host queues a pulse on the main queue,
            // so the state is looked at again without another user edit.
            if (r.PollRightsHashCompletionOnUiThread(false) == rights::kRightsPollPending &&
                velmora::QualifiedRightsAutomaticPromptHost()) {
                QueueVelmoraDeferredRightsAutomaticCreationPulse(effectHandle_);
            }
        }
    }
    // With the editor open, moving "mix" prepares the rights state, while ticking a "rights_"
    // checkbox does not, since its own branch below synchronizes. Opening the notice prepares it
    // in either case.
    if (openNotice || (editOpen && !rightsParameter)) r.PrepareRightsCertificationForForegroundAction();
    if (!rightsParameter) return;

    // Both triggers are handled before the writing_rights_parameters() check. Their events arrive
    // while the instance is writing them, so that check would swallow the armed request. The
    // reason is passed on so the rights state can tell a plug-in edit from others.
    if (paramName == rights::kRightsParamAutoDecisionTrigger) {
        r.HandleAutomaticDecisionTriggerChanged(reason);
        return;
    }
    if (paramName == rights::kRightsParamAutoTrigger) {
        r.HandleAutomaticTriggerChanged(reason);
        return;
    }

    // The instance's own writes of its rights parameters change nothing further.
    if (r.writing_rights_parameters()) return;

    if (paramName == rights::kRightsParamOpenNotice) {
        // The notice parameter changed without a user pressing it, for instance during a preset
        // update. The display is brought up to date and no dialog is queued.
        if (!openNotice) {
            r.SynchronizeRightsCertificationState(true);
            return;
        }
        const bool queued = r.QueueRightsCertificationDialogIfNeeded(rights::kRightsDialogTriggerExplicitLauncher);
        // The guard has to live until both writes below are done, so that the change events the
        // host sends for them end at the check above instead of being handled as new changes.
        InstanceRights::ParameterWrite write(r);
        rightsHost_->SetYesEnabled(false);
        // If no dialog could be queued, the status text says so; otherwise the press would seem to
        // do nothing.
        if (!queued) {
            rightsHost_->WriteText(rights::RightsTextParameter::Status,
                                   std::string(rights::kRightsStatusDialogUnavailable));
        }
        return;
    }

    if (paramName == rights::kRightsParamCheckbox) {
        // Certification is given only through the dialog: a ticked box is undone at once.
        if (rightsParams_.checkbox->getValue()) {
            // The guard lives in this inner block, so it is gone before the synchronization below
            // starts.
            InstanceRights::ParameterWrite write(r);
            rightsHost_->WriteCheckbox(false);
            rightsHost_->SetYesEnabled(false);
        }
        // Runs for a ticked and for a cleared box, so the controls end up showing the recorded
        // state in both cases.
        r.SynchronizeRightsCertificationState(true);
        return;
    }

    if (IsStoredDecisionParameter(paramName)) {
        // An undo arrives with a reason other than plug-in edit and outside a recording. Writes
        // still pending are then dropped, because they could overwrite the values the host has
        // just restored. The plug-in's own edits keep them.
        if (reason != rights::kRightsChangeReasonPluginEdit && !r.recording_rights_decision()) {
            r.DiscardPendingRightsPersistence("host-rights-parameter-replay");
        }
        // The controls are refreshed whether or not pending writes were dropped, since the stored
        // values have changed either way.
        r.RefreshRightsUiFromHostChange();
        return;
    }

    // Reached by the remaining "rights_" parameters, which carry no decision and need no more than
    // a refresh of the controls.
    r.RefreshRightsUiFromHostChange();
}
