/*
 * Keeps the handle-to-instance registrations and the pending tickets under one mutex, and uses
 * call counts to hold back destruction and unload. Opening advances the epoch and admits
 * registrations; a counted call checks the registration before raising its count. Unregistering
 * and closing both shut out new calls first, then deal with the tickets, then sleep on the
 * condition until the counts they depend on are zero. The expected order is open, register and
 * unregister, close and drain, then clear.
 */
#include "plugin/InstanceRegistryInternal.h"

#include <limits>
#include <stdexcept>

// Created by static initialisation when the bundle is loaded and never destroyed.
std::mutex* const gRightsRegistryMutex = new std::mutex();
std::condition_variable* const gRightsRegistryCondition = new std::condition_variable();
RegisteredVelmoraInstanceMap* const gRegisteredVelmoraInstances = new RegisteredVelmoraInstanceMap();
RightsDialogTicketMap* const gRightsDialogTickets = new RightsDialogTicketMap();
DeferredRightsWorkRegistry* const gDeferredRightsWorkTickets = new DeferredRightsWorkRegistry();
bool gRightsRegistryUnloading = false;
// Zero means the registry has not been opened yet; the first open makes it 1.
uint64_t gRightsRegistryModuleEpoch = 0;
const OfxDialogSuiteV1* gRightsDialogSuite = nullptr;
uint64_t gRightsSuiteCallsInFlight = 0;
// Starts at 1 because a serial of 0 means "no expectation" in RegistrationCurrentLocked.
uint64_t gNextRightsRegistrationSerial = 1;
uint64_t gNextDeferredRightsWorkToken = 1;
uint64_t gNextRightsDialogToken = 1;
bool gRightsDialogTokensExhausted = false;
std::atomic<bool> gRightsAutomaticDialogPresenting{false};

namespace {

constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

bool AnyCallInFlightLocked() {
    for (const auto& [handle, record] : *gRegisteredVelmoraInstances) {
        if (record.callsInFlight > 0) return true;
    }
    return false;
}

}  // namespace

const char* RightsDialogTriggerName(RightsDialogTrigger trigger) noexcept { return velmora::rights::ToString(trigger); }

void OpenVelmoraInstanceRegistry(const OfxDialogSuiteV1* dialogSuite) {
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    gRightsDialogSuite = dialogSuite;
    // Incrementing the largest value would wrap to 0, which the currency check reads as "any
    // epoch", so the registry is left unopened instead.
    if (gRightsRegistryModuleEpoch < kLargest) {
        ++gRightsRegistryModuleEpoch;
        gRightsRegistryUnloading = true;
    }
}

void CloseAndDrainVelmoraInstanceRegistry() {
    std::unique_lock<std::mutex> lock(*gRightsRegistryMutex);
    // This must come before the wait: RegistrationCurrentLocked now fails, so callsInFlight can
    // only fall.
    gRightsRegistryUnloading = false;
    for (auto& [token, ticket] : *gRightsDialogTickets) {
        ticket.abandoned = 1;  // a late dialog action is answered without showing anything
    }
    gDeferredRightsWorkTickets->Clear();  // callbacks already posted find no ticket
    // The wait releases the mutex while it sleeps, so that ending calls can lower their counts. A
    // thread that itself holds a RegisteredVelmoraCall must not come here, as it would wait for
    // its own count.
    gRightsRegistryCondition->wait(lock, [] { return gRightsSuiteCallsInFlight == 0 && !AnyCallInFlightLocked(); });
}

void ClearVelmoraInstanceRegistry() noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gRightsDialogSuite = nullptr;
        gRightsDialogTickets->clear();
        gDeferredRightsWorkTickets->Clear();
        gRegisteredVelmoraInstances->clear();
    } catch (...) {
        // the maps stay as they are; unload goes on
    }
}

void RegisterVelmoraPluginInstance(OfxImageEffectHandle handle, VelmoraPlugin* instance) {
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    // True means open, so this refuses instances both before the first open and after closing.
    if (!gRightsRegistryUnloading) {
        throw std::runtime_error("Velmora instance creation attempted during module unload");
    }
    const uint64_t serial = gNextRightsRegistrationSerial;
    if (serial == 0 || serial == kLargest || gRightsRegistryModuleEpoch == 0) {
        throw std::runtime_error("Velmora rights registration identity exhausted");
    }
    // Advanced before the duplicate check: if serial 5 is refused for a duplicate handle, the next
    // attempt gets 6.
    ++gNextRightsRegistrationSerial;
    if (gRegisteredVelmoraInstances->count(handle) != 0) {
        throw std::runtime_error("Velmora received a duplicate OFX instance handle");
    }
    RegisteredVelmoraInstance record;
    record.instance = instance;
    // A later registration may reuse the same handle and even the same address; the serial still
    // tells old deferred work apart from it.
    record.registrationSerial = serial;
    record.moduleEpoch = gRightsRegistryModuleEpoch;
    gRegisteredVelmoraInstances->emplace(handle, record);
}

void UnregisterVelmoraPluginInstance(OfxImageEffectHandle handle, VelmoraPlugin* instance) {
    std::unique_lock<std::mutex> lock(*gRightsRegistryMutex);
    auto found = gRegisteredVelmoraInstances->find(handle);
    // Comparing the instance as well keeps one that was refused for a duplicate handle from
    // removing the first owner's record.
    if (found == gRegisteredVelmoraInstances->end() || found->second.instance != instance) {
        return;
    }
    found->second.active = false;  // no new counted call, ticket or dialog request from now on
    for (auto it = gRightsDialogTickets->begin(); it != gRightsDialogTickets->end();) {
        const bool ours = it->second.instanceHandle == handle && it->second.instance == instance;
        it = ours ? gRightsDialogTickets->erase(it) : std::next(it);
    }
    gDeferredRightsWorkTickets->EraseIf([&](const DeferredRightsWorkTicket& ticket) {
        return ticket.instanceHandle == handle && ticket.instance == instance;
    });
    gRightsRegistryCondition->wait(lock, [&] {
        // The record is looked up afresh on each wake-up, because the mutex was released during
        // the sleep and another thread may have erased it, which would leave the earlier iterator
        // dangling.
        auto record = gRegisteredVelmoraInstances->find(handle);
        return record == gRegisteredVelmoraInstances->end() || record->second.instance != instance ||
               record->second.callsInFlight == 0;
    });
    auto record = gRegisteredVelmoraInstances->find(handle);
    if (record != gRegisteredVelmoraInstances->end() && record->second.instance == instance) {
        gRegisteredVelmoraInstances->erase(record);
    }
    // Removing the record can itself satisfy another waiter, since the condition above accepts a
    // missing record.
    gRightsRegistryCondition->notify_all();
}

bool RegistrationCurrentLocked(OfxImageEffectHandle handle, const VelmoraPlugin* expectedInstance,
                               uint64_t expectedSerial, uint64_t expectedEpoch) {
    auto found = gRegisteredVelmoraInstances->find(handle);
    if (found == gRegisteredVelmoraInstances->end() || !gRightsRegistryUnloading) return false;
    const RegisteredVelmoraInstance& record = found->second;
    // Work that expects serial 7 fails against a record with serial 9 even when handle and
    // instance match; an expected serial of 0 skips that comparison.
    return record.active && (expectedInstance == nullptr || record.instance == expectedInstance) &&
           (expectedSerial == 0 || record.registrationSerial == expectedSerial) &&
           (expectedEpoch == 0 || record.moduleEpoch == expectedEpoch);
}

RegisteredVelmoraCall::RegisteredVelmoraCall(OfxImageEffectHandle handle, const VelmoraPlugin* expectedInstance,
                                             uint64_t expectedSerial, uint64_t expectedEpoch) noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        if (!RegistrationCurrentLocked(handle, expectedInstance, expectedSerial, expectedEpoch)) return;
        RegisteredVelmoraInstance& record = gRegisteredVelmoraInstances->at(handle);
        // The count goes up under the same lock as the check, so unregistration cannot slip in
        // between. instance_ is set only afterwards, and the destructor gives back a count only
        // when it is set, so a refused call owes nothing.
        ++record.callsInFlight;
        handle_ = handle;
        instance_ = record.instance;
    } catch (...) {
        handle_ = nullptr;
        instance_ = nullptr;
    }
}

RegisteredVelmoraCall::~RegisteredVelmoraCall() {
    if (instance_ == nullptr) return;
    try {
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            auto found = gRegisteredVelmoraInstances->find(handle_);
            // The record may have been cleared, or the handle registered to another instance,
            // since this call began; the comparison avoids lowering a count that belongs to
            // someone else. The test for more than zero keeps the unsigned count from wrapping.
            if (found != gRegisteredVelmoraInstances->end() && found->second.instance == instance_ &&
                found->second.callsInFlight > 0) {
                --found->second.callsInFlight;
            }
        }
        // Notifying after the inner block has released the mutex lets a woken waiter take it at
        // once. The condition object is never freed, so it is still there even if that waiter goes
        // on to finish the unload.
        gRightsRegistryCondition->notify_all();
    } catch (...) {
        // the mutex could not be taken: nothing is given back
    }
}

VelmoraRegistryState ReadVelmoraRegistryState() {
    // One lock covers all the reads, so the fields describe the same moment.
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    VelmoraRegistryState state;
    state.open = gRightsRegistryUnloading;
    state.moduleEpoch = gRightsRegistryModuleEpoch;
    state.nextRegistrationSerial = gNextRightsRegistrationSerial;
    state.registrations = gRegisteredVelmoraInstances->size();
    state.dialogTickets = gRightsDialogTickets->size();
    state.workTickets = gDeferredRightsWorkTickets->Size();
    state.dialogSuite = gRightsDialogSuite != nullptr;
    return state;
}

std::optional<RegisteredVelmoraInstance> FindRegisteredVelmoraInstance(OfxImageEffectHandle handle) {
    std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
    auto found = gRegisteredVelmoraInstances->find(handle);
    if (found == gRegisteredVelmoraInstances->end()) return std::nullopt;
    // Returns a copy that stays readable after the lock is gone, but it raises no count: the
    // instance pointer in it does not delay destruction. Use RegisteredVelmoraCall to call into
    // the instance.
    return found->second;
}
