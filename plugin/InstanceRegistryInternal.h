#pragma once

// The process-wide record of live effect instances. Work deferred to the main queue names an
// instance by the host's handle together with the registration serial and the module epoch of the
// load that created it; the registry tells whether that registration is still current, counts the
// calls deferred work makes into an instance (RegisteredVelmoraCall) and makes instance destruction
// and module unload wait until those calls have ended. The same mutex guards the pending work and
// dialog tickets, so registration, ticket bookkeeping and the module's open state change together.
//
// The mutex, the condition and the three maps are heap objects that are never freed, so deferred
// work that runs while the process exits still finds them. No registry operation calls into an
// instance or the host while holding the mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ofx/OfxApi.h"
#include "plugin/RightsDialogTypesInternal.h"
#include "rights/ReleaseAttachment.h"

class VelmoraPlugin;

// ---- Records ------------------------------------------------------------------------------------

struct RegisteredVelmoraInstance {
    VelmoraPlugin* instance = nullptr;  // not owned
    uint64_t callsInFlight = 0;
    bool active = true;  // from registration until unregistration begins
    bool creationPulsePending = false;
    bool viewerPollPending = false;
    uint64_t viewerPollToken = 0;
    bool viewerPollIdle = false;  // the queued poll was scheduled 1000 ms or more ahead
    uint64_t registrationSerial = 0;
    uint64_t moduleEpoch = 0;
};

// One rights dialog request handed to the host's dialog suite, kept under its dialog token.
struct RightsDialogTicket {
    OfxImageEffectHandle instanceHandle = nullptr;
    VelmoraPlugin* instance = nullptr;
    uint64_t registrationSerial = 0;
    uint64_t moduleEpoch = 0;
    uint64_t sourceGeneration = 0;
    std::string claimScope;
    uint64_t requestNumber = 0;
    RightsDialogTrigger trigger = kRightsDialogTriggerExplicitLauncher;
    int32_t abandoned = 0;
};

enum class DeferredRightsWorkKind : int32_t {
    ViewerPoll = 0,
    CreationPulse = 1,
    ExplicitDialog = 2,
    DialogDecision = 3,
    AutomaticDialog = 4,
};

// One unit of main-queue work; copied and moved whole.
struct DeferredRightsWorkTicket {
    DeferredRightsWorkKind kind = DeferredRightsWorkKind::ViewerPoll;
    OfxImageEffectHandle instanceHandle = nullptr;
    VelmoraPlugin* instance = nullptr;
    uint64_t registrationSerial = 0;
    uint64_t moduleEpoch = 0;
    uint64_t sourceGeneration = 0;
    std::string claimScope;
    uint64_t requestNumber = 0;
    RightsDialogTrigger trigger = kRightsDialogTriggerQualifiedCreationPulse;
    velmora::rights::RightsCertificationDecision decision = velmora::rights::kRightsCertificationNone;
    uint32_t retryCount = 0;
    bool waitingMark = false;
    velmora::rights::ReleaseAttachmentEdit attachmentEdit;
};

namespace velmora::rights {

// An ordered map from work token to ticket. Called with the registry mutex held.
template <class Ticket>
class OpaqueOneShotWorkRegistry {
public:
    // Moves the ticket in; false (map unchanged) when the token is already present.
    bool Insert(uint64_t token, Ticket ticket) { return tickets_.emplace(token, std::move(ticket)).second; }
    // Token 0 and absent tokens are ignored.
    void Erase(uint64_t token) {
        if (token != 0) tickets_.erase(token);
    }
    Ticket* Find(uint64_t token) {
        auto found = tickets_.find(token);
        return found == tickets_.end() ? nullptr : &found->second;
    }
    // Erases every ticket the predicate accepts.
    template <class Predicate>
    void EraseIf(Predicate&& predicate) {
        for (auto it = tickets_.begin(); it != tickets_.end();) {
            it = predicate(it->second) ? tickets_.erase(it) : std::next(it);
        }
    }
    void Clear() { tickets_.clear(); }
    std::size_t Size() const noexcept { return tickets_.size(); }
    bool Empty() const noexcept { return tickets_.empty(); }

private:
    std::map<uint64_t, Ticket> tickets_;
};

}  // namespace velmora::rights

// ---- Registry state (everything guarded by *gRightsRegistryMutex) -------------------------------

using RegisteredVelmoraInstanceMap = std::map<OfxImageEffectHandle, RegisteredVelmoraInstance>;
using RightsDialogTicketMap = std::map<uint64_t, RightsDialogTicket>;
using DeferredRightsWorkRegistry = velmora::rights::OpaqueOneShotWorkRegistry<DeferredRightsWorkTicket>;

extern std::mutex* const gRightsRegistryMutex;
extern std::condition_variable* const gRightsRegistryCondition;
extern RegisteredVelmoraInstanceMap* const gRegisteredVelmoraInstances;
extern RightsDialogTicketMap* const gRightsDialogTickets;
extern DeferredRightsWorkRegistry* const gDeferredRightsWorkTickets;
// Despite its name: true while the registry is open (set by load, cleared by unload).
extern bool gRightsRegistryUnloading;
extern uint64_t gRightsRegistryModuleEpoch;
extern const OfxDialogSuiteV1* gRightsDialogSuite;
extern uint64_t gRightsSuiteCallsInFlight;
extern uint64_t gNextRightsRegistrationSerial;
extern uint64_t gNextDeferredRightsWorkToken;
extern uint64_t gNextRightsDialogToken;
extern bool gRightsDialogTokensExhausted;
// Outside the mutex: true while a rights dialog is on screen.
extern std::atomic<bool> gRightsAutomaticDialogPresenting;

// ---- Operations ---------------------------------------------------------------------------------

// Load: stores the dialog suite; advances the module epoch and opens the registry unless the epoch
// is already at its largest value (then the registry stays closed).
void OpenVelmoraInstanceRegistry(const OfxDialogSuiteV1* dialogSuite);

// Unload, first step: closes the registry, marks every dialog ticket abandoned, drops every work
// ticket and waits, without a time limit, until no dialog request and no counted call is in flight.
void CloseAndDrainVelmoraInstanceRegistry();

// Unload, after the services stopped: forgets the dialog suite and empties the three maps. When the
// mutex cannot be taken nothing changes.
void ClearVelmoraInstanceRegistry() noexcept;

// Registers a newly created instance. Throws std::runtime_error with the user-facing texts when the
// registry is closed, the serial or epoch is exhausted, or the handle is registered already; the
// serial taken is not given back.
void RegisterVelmoraPluginInstance(OfxImageEffectHandle handle, VelmoraPlugin* instance);

// Removes the registration (when it is this instance's) after waiting until no counted call into
// the instance is in flight. Called by the instance's destructor.
void UnregisterVelmoraPluginInstance(OfxImageEffectHandle handle, VelmoraPlugin* instance);

// The registration for the handle is current for the expectations (null or 0 means none). The
// caller holds the mutex.
bool RegistrationCurrentLocked(OfxImageEffectHandle handle, const VelmoraPlugin* expectedInstance,
                               uint64_t expectedSerial, uint64_t expectedEpoch);

// A counted call into a registered instance: holds the handle and instance and one count of the
// registration's calls in flight when the registration is current, else two nulls. The count is
// always given back, even after unregistration or unload began.
class RegisteredVelmoraCall {
public:
    RegisteredVelmoraCall(OfxImageEffectHandle handle, const VelmoraPlugin* expectedInstance = nullptr,
                          uint64_t expectedSerial = 0, uint64_t expectedEpoch = 0) noexcept;
    ~RegisteredVelmoraCall();
    RegisteredVelmoraCall(const RegisteredVelmoraCall&) = delete;
    RegisteredVelmoraCall& operator=(const RegisteredVelmoraCall&) = delete;

    VelmoraPlugin* instance() const noexcept { return instance_; }
    OfxImageEffectHandle handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return instance_ != nullptr; }

private:
    OfxImageEffectHandle handle_ = nullptr;
    VelmoraPlugin* instance_ = nullptr;
};

// Read-only views for diagnostics and tests; each takes the mutex.
struct VelmoraRegistryState {
    bool open = false;
    uint64_t moduleEpoch = 0;
    uint64_t nextRegistrationSerial = 0;
    std::size_t registrations = 0;
    std::size_t dialogTickets = 0;
    std::size_t workTickets = 0;
    bool dialogSuite = false;
};
VelmoraRegistryState ReadVelmoraRegistryState();
std::optional<RegisteredVelmoraInstance> FindRegisteredVelmoraInstance(OfxImageEffectHandle handle);
