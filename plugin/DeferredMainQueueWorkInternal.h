#pragma once

// Work the plug-in cannot do inside the host action that asks for it (showing the rights dialog,
// handing a dialog decision back, pulsing the automatic rights prompt after an instance was
// created, polling the viewer while the user edits) is deferred to the application's main queue
// as one-shot work tickets kept in the instance registry.
//
// A ticket names its instance by host handle, registration serial and module epoch, never by the
// pointer alone; the main-queue callback receives only a 64-bit work token, takes the ticket for
// it out of the registry (each ticket is dispatched at most once), checks that the registration is
// still current and only then calls the instance, inside a counted call that instance destruction
// and module unload wait for. Posted callbacks are never withdrawn: cancelling work means erasing
// its ticket, and a callback whose ticket is gone does nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ofx/OfxApi.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/RightsDialogTypesInternal.h"
#include "rights/ReleaseAttachment.h"

namespace velmora::rights {

// A main-queue callback: receives the token it was posted with and throws nothing.
using RightsMainQueueCallback = void (*)(uint64_t token) noexcept;

// Posts one call of callback(token) to the main queue, after delayMs (0: as soon as possible).
// False for token 0 or a null callback, when called off the main thread, when the plug-in image
// could not be pinned in memory, or when the queue refused the callback.
bool ScheduleRightsCallbackOnMainQueue(uint64_t token, RightsMainQueueCallback callback, uint32_t delayMs);
// The same posting, used for viewer polls, creation pulses and re-posted dialog work.
bool ScheduleLifecycleCallbackOnMainQueue(uint64_t token, RightsMainQueueCallback callback, uint32_t delayMs);

}  // namespace velmora::rights

// What deferred work calls on an effect instance, always inside a counted call. The effect
// instance implements it; none of the operations throws except rightsReleaseAttachmentSnapshot.
class DeferredRightsWorkInstance {
public:
    virtual ~DeferredRightsWorkInstance() = default;

    // The viewer poll: the delay in milliseconds before the next poll, 0 to stop.
    virtual uint32_t pollTemporalViewerFeedback() = 0;
    // The rights creation pulse: 4 source hashing not finished, 3 source unavailable, 2 the prompt
    // cannot be delivered yet, any other value done.
    virtual int deliverDeferredRightsAutomaticCreationPulse() = 0;

    // The dialog flow of the rights certification.
    virtual bool beginRightsCertificationDialog(uint64_t sourceGeneration, uint64_t requestNumber,
                                                RightsDialogTrigger trigger) = 0;
    virtual velmora::rights::ReleaseAttachmentEdit rightsReleaseAttachmentSnapshot(const std::string& claimScope) = 0;
    virtual OfxStatus completeRightsCertificationDialog(uint64_t sourceGeneration, const std::string& claimScope,
                                                        RightsDialogTrigger trigger,
                                                        velmora::rights::RightsCertificationDecision decision,
                                                        const velmora::rights::ReleaseAttachmentEdit& attachment) = 0;
    virtual void abandonRightsCertificationDialogRequest(uint64_t requestNumber) = 0;
    virtual bool armDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                                  const std::string& claimScope) = 0;
    // 0 show now, 1 not now, 2 no longer due; fills the armed claim scope on 0.
    virtual int prepareDeferredRightsAutomaticDialog(uint64_t workToken, uint64_t sourceGeneration,
                                                     std::string& armedClaimScope) = 0;
    virtual void deferDeferredRightsAutomaticDialog(uint64_t workToken) = 0;
    virtual void cancelDeferredRightsAutomaticDialog(uint64_t workToken) = 0;
    virtual bool armDeferredRightsDialogDecision(uint64_t workToken, uint64_t sourceGeneration,
                                                 const std::string& claimScope,
                                                 velmora::rights::RightsCertificationDecision decision,
                                                 RightsDialogTrigger trigger) = 0;
    // 0 delivered, 1 the source generation moved on, 2 not now, 3 refused.
    virtual int deliverDeferredRightsAutomaticDecision(uint64_t workToken, uint64_t sourceGeneration,
                                                       const std::string& claimScope,
                                                       velmora::rights::RightsCertificationDecision decision,
                                                       RightsDialogTrigger trigger,
                                                       const velmora::rights::ReleaseAttachmentEdit& attachment) = 0;
};

// How deferred work reaches the operations of a registered instance. The plug-in installs it when
// the module loads; without one (or when it answers null) no instance is called and the work ends.
using DeferredRightsWorkInstanceResolver = std::function<DeferredRightsWorkInstance*(VelmoraPlugin*)>;
// Installs the resolver; returns the one it replaces.
DeferredRightsWorkInstanceResolver InstallDeferredRightsWorkInstanceResolver(
    DeferredRightsWorkInstanceResolver resolver);
DeferredRightsWorkInstance* ResolveDeferredRightsWorkInstance(VelmoraPlugin* instance);

// Where the diagnostic lines of deferred work go; empty means the diagnostic log. Returns the
// function it replaces.
using DeferredRightsWorkLogFunction = std::function<void(std::string_view)>;
DeferredRightsWorkLogFunction InstallDeferredRightsWorkLog(DeferredRightsWorkLogFunction log);
void WriteDeferredRightsWorkLine(std::string_view line);

// ---- Scheduling ------------------------------------------------------------------------------

// Registers the ticket under a new work token and posts `dispatch` for it after delayMs. The
// ticket's registration must be current exactly (instance, serial, its epoch the current one).
bool PostDeferredRightsWork(DeferredRightsWorkTicket ticket, uint32_t delayMs,
                            velmora::rights::RightsMainQueueCallback dispatch);
// Takes the ticket of a posted token out of the registry (so that it is dispatched at most once);
// true when there was one and it belongs to the current module epoch of an open registry. Every
// main-queue callback of deferred work starts with it.
bool TakeDeferredRightsWorkTicket(uint64_t token, DeferredRightsWorkTicket& ticket) noexcept;
// The main-queue callback of viewer polls and creation pulses. The dialog kinds of work have their
// own (DispatchDeferredDialogWork, RightsDialogTicketsInternal.h).
void DispatchDeferredRightsWork(uint64_t token) noexcept;

// ---- Viewer poll -----------------------------------------------------------------------------

// Queues a viewer poll for the instance 150 ms from now, replacing an idle (1000 ms) poll; true
// when a poll is queued or one is already running at a short cadence.
bool QueueVelmoraTemporalViewerPoll(OfxImageEffectHandle handle);

// ---- Rights creation pulse -------------------------------------------------------------------

// Called by the instance on clip and parameter changes and after a certification was committed.
bool QueueVelmoraDeferredRightsAutomaticCreationPulse(OfxImageEffectHandle handle);
// Posts the creation pulse unless one is pending already (then true as well).
bool ScheduleDeferredRightsCreationPulse(OfxImageEffectHandle handle);

// ---- For the dialog work (the caller holds *gRightsRegistryMutex) ------------------------------

// The registry is open and the handle's registration is active, for exactly this instance and
// serial, and of this epoch, which is the current module epoch.
bool RegistrationExactlyCurrentLocked(OfxImageEffectHandle handle, const VelmoraPlugin* instance, uint64_t serial,
                                      uint64_t epoch);
// The next work token, or 0 when the tokens are exhausted.
uint64_t IssueDeferredRightsWorkTokenLocked() noexcept;
