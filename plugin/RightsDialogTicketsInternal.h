#pragma once

// How the rights certification dialog reaches the screen. An explicit request goes first to the
// host: the plug-in files a dialog ticket under a 64-bit dialog token and calls the host's dialog
// suite; the host later calls the plug-in's main entry with the dialog action at a moment when a
// modal window may be shown. Without a dialog suite the request becomes explicit-dialog work on
// the main queue. The automatic prompt becomes automatic-dialog work, and a decision that cannot
// be handed over at once travels as dialog-decision work.
//
// At most one rights dialog is on screen in the process: every path claims the one-dialog flag
// before it shows the dialog and releases it after the decision was handed over. No counted call
// into the instance is held while the modal dialog is up, so an instance may be destroyed meanwhile;
// its decision is then dropped.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ofx/OfxApi.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/RightsDialogTypesInternal.h"
#include "rights/ReleaseAttachment.h"

// ---- The statement ---------------------------------------------------------------------------

inline constexpr std::string_view kRightsDialogTitle = "DIGITAL ALTERATION \xE2\x80\x94 RIGHTS CERTIFICATION";
inline constexpr std::string_view kRightsDialogBody =
    "This tool alters a real person's facial expression and head position.";
inline constexpr std::string_view kRightsDialogCertification =
    "I certify: everyone depicted was 18+ when recorded; written consent to digitally alter and distribute their "
    "facial performance has been obtained (by the employer, where a SAG-AFTRA or other CBA applies); I hold the "
    "rights in this media; and I will not create sexual, deceptive, defamatory, or false-endorsement depictions of "
    "a real person.";
// The footer is velmora::rights::kCertificationFooter.

// ---- The platform dialog ---------------------------------------------------------------------

// The modal certification dialog and its presentability test. The rights code installs them when
// the module loads. Without a dialog nothing is shown and the decision is none; without a
// presentability test the application counts as able to show a dialog when this is the main
// thread and the process has a dialog presenter that says it can present.
struct RightsDialogPlatform {
    using ShowFunction = velmora::rights::RightsCertificationDecision (*)(
        std::string_view title, std::string_view notice, std::string_view certification, std::string_view footer,
        velmora::rights::ReleaseAttachmentEdit* attachment);
    using CanPresentFunction = bool (*)();

    ShowFunction show = nullptr;
    CanPresentFunction canPresent = nullptr;
};
// Installs the dialog; returns the one it replaces.
RightsDialogPlatform InstallRightsDialogPlatform(RightsDialogPlatform platform);
// Shows the dialog with the four statement texts; the dialog may change the attachment edit.
velmora::rights::RightsCertificationDecision ShowRegisteredRightsCertificationDialog(
    velmora::rights::ReleaseAttachmentEdit& attachment);
bool CanPresentRightsCertificationDialogNow();

// ---- Requests (made by the instance's rights code) -------------------------------------------

inline constexpr int32_t kRightsDialogRequestWithHost = 0;
inline constexpr int32_t kRightsDialogRequestNoDialogSuite = 1;
inline constexpr int32_t kRightsDialogRequestRejected = 2;

// Hands the request to the host's dialog suite: 0 the request is with the host (new, or the same
// request number is pending already), 1 the host has no usable dialog suite (use the native path),
// 2 rejected. A newer request of the same instance marks its older pending tickets abandoned.
int32_t QueueVelmoraRightsCertificationDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              uint64_t requestNumber, RightsDialogTrigger trigger);
// The native path: true when an explicit-dialog work ticket is scheduled.
bool QueueVelmoraDeferredRightsExplicitDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              uint64_t requestNumber, RightsDialogTrigger trigger);
// True when the automatic dialog is armed in the instance and scheduled.
bool QueueVelmoraDeferredRightsAutomaticDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                               uint64_t sourceGeneration, const std::string& claimScope);
// True when the decision is armed in the instance and scheduled for delivery. A decision of none
// is never queued.
bool QueueVelmoraDeferredRightsDialogDecision(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              velmora::rights::RightsCertificationDecision decision,
                                              RightsDialogTrigger trigger,
                                              const velmora::rights::ReleaseAttachmentEdit& attachment);

// ---- Presentation ----------------------------------------------------------------------------

// Shows the dialog for a registered request and hands the decision back. Returns the OFX status:
// 0 when the decision was queued for delivery, 14 when nothing was shown or the decision was
// dropped; `anotherDialogOpen` is set when another rights dialog held the screen. A null or 0
// expectation is not checked.
OfxStatus PresentRegisteredRightsDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                        uint64_t registrationSerial, uint64_t moduleEpoch, uint64_t sourceGeneration,
                                        const std::string& claimScope, uint64_t requestNumber,
                                        RightsDialogTrigger trigger, bool& anotherDialogOpen);
// Tells the instance that the ticket's request will not be shown.
void AbandonRegisteredRightsDialogRequest(const DeferredRightsWorkTicket& ticket);

// The host's dialog action ("OfxActionDialog"): the handle is the dialog token the plug-in gave as
// user data. 9 for a null or unknown token, 14 for an abandoned ticket or while another rights
// dialog is open (the request then waits on the main queue), 1 on an exception, otherwise the
// presentation's status. A ticket is used once.
OfxStatus HandleRightsDialogAction(const void* handle) noexcept;

// ---- The dialog kinds of work ------------------------------------------------------------------

// PostDeferredRightsWork with DispatchDeferredDialogWork.
bool ScheduleDeferredRightsWork(DeferredRightsWorkTicket ticket, uint32_t delayMs);
// Puts a dispatched dialog ticket back under the same token and posts the dispatcher again after
// 150 ms; only explicit-dialog and automatic-dialog tickets are accepted.
bool RescheduleConsumedDeferredRightsWork(uint64_t token, const DeferredRightsWorkTicket& ticket);
// The main-queue callback of explicit-dialog, automatic-dialog and dialog-decision work.
void DispatchDeferredDialogWork(uint64_t token) noexcept;
