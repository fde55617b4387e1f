#include "plugin/RightsDialogTicketsInternal.h"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ui/MainQueue.h"
#include "platform/ui/RightsDialogPresenter.h"
#include "rights/RightsCertification.h"

namespace {

using velmora::rights::kRightsCertificationNone;
using velmora::rights::RightsCertificationDecision;

constexpr uint64_t kLargestToken = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kExplicitForegroundRetries = 400;
constexpr uint32_t kAutomaticRetries = 20;
constexpr uint32_t kRedispatchDelayMs = 150;

// ---- The platform dialog -------------------------------------------------------------------------

std::mutex& PlatformMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

RightsDialogPlatform& Platform() {
    static RightsDialogPlatform* platform = new RightsDialogPlatform();
    return *platform;
}

RightsDialogPlatform CurrentPlatform() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return Platform();
}

// ---- Counted calls -------------------------------------------------------------------------------

// A counted call into a registered instance together with its deferred-work operations; empty when
// the registration is not current or the instance cannot be reached.
class InstanceCall {
public:
    InstanceCall(OfxImageEffectHandle handle, const VelmoraPlugin* instance, uint64_t serial, uint64_t epoch) noexcept
        : call_(handle, instance, serial, epoch),
          target_(call_ ? ResolveDeferredRightsWorkInstance(call_.instance()) : nullptr) {}
    explicit InstanceCall(const DeferredRightsWorkTicket& ticket) noexcept
        : InstanceCall(ticket.instanceHandle, ticket.instance, ticket.registrationSerial, ticket.moduleEpoch) {}

    explicit operator bool() const noexcept { return target_ != nullptr; }
    DeferredRightsWorkInstance* operator->() const noexcept { return target_; }

private:
    RegisteredVelmoraCall call_;
    DeferredRightsWorkInstance* target_;
};

void Log(std::string_view line) { WriteDeferredRightsWorkLine(line); }

// Claims the process's one-dialog flag; false when another rights dialog holds it.
bool ClaimDialogScreen() noexcept {
    bool expected = false;
    return gRightsAutomaticDialogPresenting.compare_exchange_strong(expected, true);
}

void ReleaseDialogScreen() noexcept { gRightsAutomaticDialogPresenting.store(false); }

// The next dialog token, or 0 when none may be issued. The largest value is still used once.
uint64_t IssueDialogTokenLocked() noexcept {
    if (gRightsDialogTokensExhausted) return 0;
    const uint64_t token = gNextRightsDialogToken;
    if (token == 0) return 0;
    if (token == kLargestToken) {
        gRightsDialogTokensExhausted = true;
    } else {
        gNextRightsDialogToken = token + 1;
    }
    return token;
}

// The registry is open and the handle's registration is active, for this instance and of the
// current module epoch. Fills the registration's serial and epoch.
bool RegistrationOfCurrentEpochLocked(OfxImageEffectHandle handle, const VelmoraPlugin* instance, uint64_t& serial,
                                      uint64_t& epoch) {
    if (!gRightsRegistryUnloading || handle == nullptr || instance == nullptr) return false;
    auto found = gRegisteredVelmoraInstances->find(handle);
    if (found == gRegisteredVelmoraInstances->end()) return false;
    const RegisteredVelmoraInstance& record = found->second;
    if (!record.active || record.instance != instance || record.moduleEpoch != gRightsRegistryModuleEpoch) return false;
    serial = record.registrationSerial;
    epoch = record.moduleEpoch;
    return true;
}

DeferredRightsWorkTicket MakeDialogTicket(DeferredRightsWorkKind kind, OfxImageEffectHandle handle,
                                          VelmoraPlugin* instance, uint64_t serial, uint64_t epoch,
                                          uint64_t sourceGeneration, const std::string& claimScope) {
    DeferredRightsWorkTicket ticket;
    ticket.kind = kind;
    ticket.instanceHandle = handle;
    ticket.instance = instance;
    ticket.registrationSerial = serial;
    ticket.moduleEpoch = epoch;
    ticket.sourceGeneration = sourceGeneration;
    ticket.claimScope = claimScope;
    return ticket;
}

void EraseWorkTicket(uint64_t token) noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gDeferredRightsWorkTickets->Erase(token);
    } catch (...) {
    }
}

void CancelAutomaticDialog(const DeferredRightsWorkTicket& ticket, uint64_t token) noexcept {
    InstanceCall call(ticket);
    if (call) call->cancelDeferredRightsAutomaticDialog(token);
}

}  // namespace

RightsDialogPlatform InstallRightsDialogPlatform(RightsDialogPlatform platform) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    std::swap(Platform(), platform);
    return platform;
}

RightsCertificationDecision ShowRegisteredRightsCertificationDialog(
    velmora::rights::ReleaseAttachmentEdit& attachment) {
    const RightsDialogPlatform platform = CurrentPlatform();
    if (platform.show == nullptr) return kRightsCertificationNone;
    return platform.show(kRightsDialogTitle, kRightsDialogBody, kRightsDialogCertification,
                         velmora::rights::kCertificationFooter, &attachment);
}

bool CanPresentRightsCertificationDialogNow() {
    const RightsDialogPlatform platform = CurrentPlatform();
    if (platform.canPresent != nullptr) return platform.canPresent();
    if (!velmora::platform::IsMainThread()) return false;
    velmora::platform::RightsDialogPresenter* presenter = velmora::platform::ProcessRightsDialogPresenter();
    return presenter != nullptr && presenter->CanPresent();
}

// ---- Scheduling ---------------------------------------------------------------------------------

bool ScheduleDeferredRightsWork(DeferredRightsWorkTicket ticket, uint32_t delayMs) {
    return PostDeferredRightsWork(std::move(ticket), delayMs, &DispatchDeferredDialogWork);
}

bool RescheduleConsumedDeferredRightsWork(uint64_t token, const DeferredRightsWorkTicket& ticket) {
    if (token == 0) return false;
    if (ticket.kind != DeferredRightsWorkKind::ExplicitDialog &&
        ticket.kind != DeferredRightsWorkKind::AutomaticDialog) {
        return false;
    }
    try {
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            if (!RegistrationExactlyCurrentLocked(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                                  ticket.moduleEpoch)) {
                return false;
            }
            if (!gDeferredRightsWorkTickets->Insert(token, ticket)) return false;
        }
        if (velmora::rights::ScheduleLifecycleCallbackOnMainQueue(token, &DispatchDeferredDialogWork,
                                                                  kRedispatchDelayMs)) {
            return true;
        }
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gDeferredRightsWorkTickets->Erase(token);
    } catch (...) {
    }
    return false;
}

// ---- Requests -----------------------------------------------------------------------------------

int32_t QueueVelmoraRightsCertificationDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              uint64_t requestNumber, RightsDialogTrigger trigger) {
    uint64_t token = 0;
    OfxStatus (*request)(void*) = nullptr;
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        if (requestNumber == 0 || !gRightsRegistryUnloading) return kRightsDialogRequestRejected;
        if (gRightsDialogSuite == nullptr || gRightsDialogSuite->RequestDialog == nullptr) {
            return kRightsDialogRequestNoDialogSuite;
        }
        auto found = gRegisteredVelmoraInstances->find(handle);
        if (handle == nullptr || instance == nullptr || found == gRegisteredVelmoraInstances->end() ||
            !found->second.active || found->second.instance != instance) {
            return kRightsDialogRequestRejected;
        }
        for (auto& [pendingToken, pending] : *gRightsDialogTickets) {
            if (pending.abandoned != 0 || pending.instanceHandle != handle || pending.instance != instance) continue;
            if (pending.requestNumber == requestNumber) return kRightsDialogRequestWithHost;  // already with the host
            pending.abandoned = 1;  // superseded by the newer request
        }
        RightsDialogTicket ticket;
        ticket.instanceHandle = handle;
        ticket.instance = instance;
        ticket.registrationSerial = found->second.registrationSerial;
        ticket.moduleEpoch = found->second.moduleEpoch;
        ticket.sourceGeneration = sourceGeneration;
        ticket.claimScope = claimScope;
        ticket.requestNumber = requestNumber;
        ticket.trigger = trigger;
        token = IssueDialogTokenLocked();
        if (token == 0) return kRightsDialogRequestRejected;
        if (!gRightsDialogTickets->emplace(token, std::move(ticket)).second) return kRightsDialogRequestRejected;
        request = gRightsDialogSuite->RequestDialog;
        ++gRightsSuiteCallsInFlight;
    } catch (...) {
        return kRightsDialogRequestRejected;
    }

    bool accepted = false;
    try {
        accepted = request(reinterpret_cast<void*>(static_cast<uintptr_t>(token))) == kOfxStatOK;
    } catch (...) {
        accepted = false;
    }

    try {
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            if (gRightsSuiteCallsInFlight > 0) --gRightsSuiteCallsInFlight;
            if (!accepted) gRightsDialogTickets->erase(token);
        }
        gRightsRegistryCondition->notify_all();
    } catch (...) {
        return kRightsDialogRequestRejected;
    }
    return accepted ? kRightsDialogRequestWithHost : kRightsDialogRequestRejected;
}

bool QueueVelmoraDeferredRightsExplicitDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              uint64_t requestNumber, RightsDialogTrigger trigger) {
    try {
        if (requestNumber == 0) return false;
        uint64_t serial = 0;
        uint64_t epoch = 0;
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            if (!RegistrationOfCurrentEpochLocked(handle, instance, serial, epoch)) return false;
        }
        DeferredRightsWorkTicket ticket = MakeDialogTicket(DeferredRightsWorkKind::ExplicitDialog, handle, instance,
                                                           serial, epoch, sourceGeneration, claimScope);
        ticket.requestNumber = requestNumber;
        ticket.trigger = trigger;
        return ScheduleDeferredRightsWork(std::move(ticket), 0);
    } catch (...) {
        return false;
    }
}

bool QueueVelmoraDeferredRightsAutomaticDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                               uint64_t sourceGeneration, const std::string& claimScope) {
    if (claimScope.empty()) return false;
    DeferredRightsWorkTicket ticket;
    uint64_t token = 0;
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        uint64_t serial = 0;
        uint64_t epoch = 0;
        if (!RegistrationOfCurrentEpochLocked(handle, instance, serial, epoch)) return false;
        token = IssueDeferredRightsWorkTokenLocked();
        if (token == 0) return false;
        ticket = MakeDialogTicket(DeferredRightsWorkKind::AutomaticDialog, handle, instance, serial, epoch,
                                  sourceGeneration, claimScope);
        if (!gDeferredRightsWorkTickets->Insert(token, ticket)) return false;
    } catch (...) {
        return false;
    }

    bool armed = false;
    {
        InstanceCall call(ticket);
        if (call) armed = call->armDeferredRightsAutomaticDialog(token, sourceGeneration, claimScope);
    }
    const bool posted =
        armed && velmora::rights::ScheduleRightsCallbackOnMainQueue(token, &DispatchDeferredDialogWork, 0);
    if (posted) return true;
    EraseWorkTicket(token);
    if (armed) CancelAutomaticDialog(ticket, token);
    return false;
}

bool QueueVelmoraDeferredRightsDialogDecision(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                              uint64_t sourceGeneration, const std::string& claimScope,
                                              RightsCertificationDecision decision, RightsDialogTrigger trigger,
                                              const velmora::rights::ReleaseAttachmentEdit& attachment) {
    DeferredRightsWorkTicket ticket;
    uint64_t token = 0;
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        if (decision == kRightsCertificationNone) return false;
        uint64_t serial = 0;
        uint64_t epoch = 0;
        if (!RegistrationOfCurrentEpochLocked(handle, instance, serial, epoch)) return false;
        token = IssueDeferredRightsWorkTokenLocked();
        if (token == 0) return false;
        ticket = MakeDialogTicket(DeferredRightsWorkKind::DialogDecision, handle, instance, serial, epoch,
                                  sourceGeneration, claimScope);
        ticket.trigger = trigger;
        ticket.decision = decision;
        ticket.attachmentEdit = attachment;
        if (!gDeferredRightsWorkTickets->Insert(token, ticket)) return false;
    } catch (...) {
        return false;
    }

    bool armed = false;
    {
        InstanceCall call(ticket);
        if (call) armed = call->armDeferredRightsDialogDecision(token, sourceGeneration, claimScope, decision, trigger);
    }
    const bool posted =
        armed && velmora::rights::ScheduleRightsCallbackOnMainQueue(token, &DispatchDeferredDialogWork, 0);
    if (posted) return true;
    EraseWorkTicket(token);
    if (armed) CancelAutomaticDialog(ticket, token);
    return false;
}

// ---- Presentation -------------------------------------------------------------------------------

OfxStatus PresentRegisteredRightsDialog(OfxImageEffectHandle handle, VelmoraPlugin* instance,
                                        uint64_t registrationSerial, uint64_t moduleEpoch, uint64_t sourceGeneration,
                                        const std::string& claimScope, uint64_t requestNumber,
                                        RightsDialogTrigger trigger, bool& anotherDialogOpen) {
    anotherDialogOpen = false;
    if (!ClaimDialogScreen()) {
        anotherDialogOpen = true;
        return kOfxStatReplyDefault;
    }
    OfxStatus result = kOfxStatReplyDefault;
    try {
        velmora::rights::ReleaseAttachmentEdit attachment;
        bool accepted = false;
        bool show = false;
        {
            InstanceCall call(handle, instance, registrationSerial, moduleEpoch);
            if (call && call->beginRightsCertificationDialog(sourceGeneration, requestNumber, trigger)) {
                accepted = true;
                try {
                    attachment = call->rightsReleaseAttachmentSnapshot(claimScope);
                    show = true;
                } catch (...) {
                    show = false;  // nothing is shown; the request completes with the decision none
                }
            }
        }  // no count is held while the modal dialog is on screen
        if (accepted) {
            const RightsCertificationDecision decision =
                show ? ShowRegisteredRightsCertificationDialog(attachment) : kRightsCertificationNone;
            InstanceCall again(handle, instance, registrationSerial, moduleEpoch);
            if (again) {
                result = again->completeRightsCertificationDialog(sourceGeneration, claimScope, trigger, decision,
                                                                  attachment);
            }
        }
    } catch (...) {
        result = kOfxStatFailed;
    }
    ReleaseDialogScreen();
    return result;
}

void AbandonRegisteredRightsDialogRequest(const DeferredRightsWorkTicket& ticket) {
    InstanceCall call(ticket);
    if (call) call->abandonRightsCertificationDialogRequest(ticket.requestNumber);
}

OfxStatus HandleRightsDialogAction(const void* handle) noexcept {
    try {
        RightsDialogTicket ticket;
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            if (handle == nullptr) return kOfxStatErrBadHandle;
            auto found = gRightsDialogTickets->find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
            if (found == gRightsDialogTickets->end()) return kOfxStatErrBadHandle;
            ticket = std::move(found->second);
            gRightsDialogTickets->erase(found);  // a dialog ticket is used once
        }
        if (ticket.abandoned != 0) return kOfxStatReplyDefault;

        bool anotherDialogOpen = false;
        const OfxStatus status = PresentRegisteredRightsDialog(
            ticket.instanceHandle, ticket.instance, ticket.registrationSerial, ticket.moduleEpoch,
            ticket.sourceGeneration, ticket.claimScope, ticket.requestNumber, ticket.trigger, anotherDialogOpen);
        if (!anotherDialogOpen) return status;

        // Nothing was shown: the request waits on the main queue for the other dialog to close.
        DeferredRightsWorkTicket work =
            MakeDialogTicket(DeferredRightsWorkKind::ExplicitDialog, ticket.instanceHandle, ticket.instance,
                             ticket.registrationSerial, ticket.moduleEpoch, ticket.sourceGeneration, ticket.claimScope);
        work.requestNumber = ticket.requestNumber;
        work.trigger = ticket.trigger;
        work.waitingMark = true;
        work.retryCount = 0;
        Log("rights dialog waiting reason=another-notice-open path=dialog-suite");
        if (!ScheduleDeferredRightsWork(work, 150)) {
            Log("rights dialog wait abandoned reason=schedule-failed");
            AbandonRegisteredRightsDialogRequest(work);
        }
        return kOfxStatReplyDefault;
    } catch (...) {
        return kOfxStatFailed;
    }
}

// ---- Dispatch -----------------------------------------------------------------------------------

namespace {

void DispatchExplicitDialogWork(uint64_t token, DeferredRightsWorkTicket ticket) noexcept {
    try {
        if (ticket.waitingMark && !CanPresentRightsCertificationDialogNow()) {
            if (ticket.retryCount < kExplicitForegroundRetries) {
                ++ticket.retryCount;
                if (RescheduleConsumedDeferredRightsWork(token, ticket)) return;
            }
            Log("rights dialog wait abandoned reason=not-foreground retries=" + std::to_string(ticket.retryCount));
            AbandonRegisteredRightsDialogRequest(ticket);
            return;
        }
        bool anotherDialogOpen = false;
        PresentRegisteredRightsDialog(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                      ticket.moduleEpoch, ticket.sourceGeneration, ticket.claimScope,
                                      ticket.requestNumber, ticket.trigger, anotherDialogOpen);
        if (!anotherDialogOpen) return;  // the presentation has done everything
        if (!ticket.waitingMark) Log("rights dialog waiting reason=another-notice-open");
        ticket.waitingMark = true;
        ticket.retryCount = 0;
        if (!RescheduleConsumedDeferredRightsWork(token, ticket)) {
            Log("rights dialog wait abandoned reason=schedule-failed");
            AbandonRegisteredRightsDialogRequest(ticket);
        }
    } catch (...) {
    }
}

void DispatchAutomaticDialogWork(uint64_t token, DeferredRightsWorkTicket ticket) noexcept {
    bool screenClaimed = false;
    try {
        std::optional<InstanceCall> call;
        call.emplace(ticket);
        if (!*call) return;

        std::string armedScope;
        const int prepared = (*call)->prepareDeferredRightsAutomaticDialog(token, ticket.sourceGeneration, armedScope);
        if (prepared == 1) {  // not now
            (*call)->deferDeferredRightsAutomaticDialog(token);
            if (ticket.retryCount < kAutomaticRetries) {
                ++ticket.retryCount;
                if (RescheduleConsumedDeferredRightsWork(token, ticket)) return;
            }
            (*call)->cancelDeferredRightsAutomaticDialog(token);
            return;
        }
        if (prepared != 0) {  // no longer due
            (*call)->cancelDeferredRightsAutomaticDialog(token);
            return;
        }
        if (armedScope != ticket.claimScope) {
            (*call)->cancelDeferredRightsAutomaticDialog(token);
            return;
        }
        velmora::rights::ReleaseAttachmentEdit attachment;
        try {
            attachment = (*call)->rightsReleaseAttachmentSnapshot(armedScope);
        } catch (...) {
            call.reset();
            CancelAutomaticDialog(ticket, token);
            return;
        }
        if (!ClaimDialogScreen()) {
            (*call)->deferDeferredRightsAutomaticDialog(token);
            if (!ticket.waitingMark) Log("rights automatic dialog waiting reason=another-notice-open");
            ticket.waitingMark = true;
            if (!RescheduleConsumedDeferredRightsWork(token, ticket)) {
                Log("rights automatic dialog wait abandoned reason=schedule-failed");
                (*call)->cancelDeferredRightsAutomaticDialog(token);
            }
            return;
        }
        screenClaimed = true;

        call.reset();  // no count is held while the modal dialog is on screen
        const RightsCertificationDecision decision = ShowRegisteredRightsCertificationDialog(attachment);
        call.emplace(ticket);
        if (*call) {
            const int delivered =
                (*call)->deliverDeferredRightsAutomaticDecision(token, ticket.sourceGeneration, armedScope, decision,
                                                                kRightsDialogTriggerQualifiedCreationPulse, attachment);
            if (delivered == 1) {
                ScheduleDeferredRightsCreationPulse(ticket.instanceHandle);  // re-evaluates the instance
            } else if (delivered == 2) {
                bool again = false;
                if (ticket.retryCount < kAutomaticRetries) {
                    ++ticket.retryCount;
                    again = RescheduleConsumedDeferredRightsWork(token, ticket);
                }
                if (!again) (*call)->cancelDeferredRightsAutomaticDialog(token);
            }
        }
        call.reset();
    } catch (...) {
    }
    if (screenClaimed) ReleaseDialogScreen();
}

void DispatchDialogDecisionWork(uint64_t token, const DeferredRightsWorkTicket& ticket) noexcept {
    try {
        InstanceCall call(ticket);
        if (!call) return;
        const int delivered = call->deliverDeferredRightsAutomaticDecision(
            token, ticket.sourceGeneration, ticket.claimScope, ticket.decision, ticket.trigger, ticket.attachmentEdit);
        if (delivered == 1 && ticket.trigger != kRightsDialogTriggerExplicitLauncher) {
            ScheduleDeferredRightsCreationPulse(ticket.instanceHandle);
        }
    } catch (...) {
    }
}

}  // namespace

void DispatchDeferredDialogWork(uint64_t token) noexcept {
    DeferredRightsWorkTicket ticket;
    if (!TakeDeferredRightsWorkTicket(token, ticket)) return;
    switch (ticket.kind) {
        case DeferredRightsWorkKind::ExplicitDialog: DispatchExplicitDialogWork(token, std::move(ticket)); break;
        case DeferredRightsWorkKind::AutomaticDialog: DispatchAutomaticDialogWork(token, std::move(ticket)); break;
        case DeferredRightsWorkKind::DialogDecision: DispatchDialogDecisionWork(token, ticket); break;
        // Posted with DispatchDeferredRightsWork, never with this one.
        case DeferredRightsWorkKind::ViewerPoll:
        case DeferredRightsWorkKind::CreationPulse: break;
    }
}
