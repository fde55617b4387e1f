/*
 * Runs work for registered plug-in instances later on the main queue. A callback carries just a
 * token; the matching ticket, kept in a table under gRightsRegistryMutex, names the instance, its
 * registration serial and the module epoch. Posting checks the registration, stores the ticket and
 * then schedules; dispatch removes the ticket and enters the instance through
 * RegisteredVelmoraCall, so a callback whose ticket is gone does nothing. Two kinds of work run
 * from here: a viewer poll that reschedules itself while the instance returns a delay, and a
 * creation pulse that retries according to its result code.
 */
#include "plugin/DeferredMainQueueWorkInternal.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "diagnostics/DiagnosticLog.h"
#include "platform/ui/MainQueue.h"

namespace {

constexpr uint64_t kLargestToken = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kViewerPollRequestDelayMs = 150;
constexpr uint32_t kViewerPollIdleDelayMs = 1000;
constexpr uint32_t kCreationPulseRetryMs = 150;
constexpr uint32_t kCreationPulseSlowRetryMs = 1000;
constexpr uint32_t kHashPendingFastRetries = 2400;
constexpr uint32_t kSourceUnavailableRetries = 3;
constexpr uint32_t kNotDeliverableRetries = 20;

// ---- Module pinning ------------------------------------------------------------------------------

struct SegmentSearch {
    uintptr_t address = 0;
    bool inMainProgram = false;
};

// The first object dl_iterate_phdr reports is the main program.
int FindInMainProgram(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<SegmentSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        // dlpi_addr is the load bias, so a segment starts in memory at the bias plus p_vaddr, and
        // its end is exclusive. With bias 0x5000, p_vaddr 0x1000 and p_memsz 0x200, addresses
        // 0x6000 to 0x61ff match.
        const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        if (search->address >= begin && search->address < begin + header.p_memsz) {
            search->inMainProgram = true;
            break;
        }
    }
    return 1;  // stop after the main program
}

// Keeps the image that holds this code mapped for the life of the process, so that callbacks
// still queued when the host unloads the plug-in can run. The handle is never closed. Code linked
// into the program itself is never unmapped and counts as pinned.
bool PinContainingModule() noexcept {
    void* const self = reinterpret_cast<void*>(&PinContainingModule);
    SegmentSearch search;
    search.address = reinterpret_cast<uintptr_t>(self);
    dl_iterate_phdr(&FindInMainProgram, &search);
    if (search.inMainProgram) return true;
    Dl_info info{};
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD loads nothing: it returns a handle, and adds a reference, only if the image is
    // already mapped. Leaving that reference unreleased is what keeps the image in place after the
    // host's own dlclose.
    return dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LOCAL | RTLD_NOW) != nullptr;
}

bool ModulePinned() noexcept {
    // Worked out once, on the first request. A failure is remembered too, and every later
    // scheduling attempt then returns false.
    static const bool pinned = PinContainingModule();
    return pinned;
}

// ---- Instance resolution -------------------------------------------------------------------------

std::mutex& ResolverMutex() {
    // Allocated once and never freed, so a callback that runs late in process exit does not meet a
    // destroyed mutex. The three accessors below do the same.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

DeferredRightsWorkInstanceResolver& Resolver() {
    static DeferredRightsWorkInstanceResolver* resolver = new DeferredRightsWorkInstanceResolver();
    return *resolver;
}

std::mutex& LogMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

DeferredRightsWorkLogFunction& LogFunction() {
    static DeferredRightsWorkLogFunction* log = new DeferredRightsWorkLogFunction();
    return *log;
}

// ---- Viewer poll ---------------------------------------------------------------------------------

void FinishTemporalViewerPoll(const DeferredRightsWorkTicket& ticket, uint64_t token) noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        auto found = gRegisteredVelmoraInstances->find(ticket.instanceHandle);
        if (found == gRegisteredVelmoraInstances->end()) return;
        RegisteredVelmoraInstance& record = found->second;
        // The token decides whether this caller still owns the poll state. If a newer poll has
        // been scheduled, the record holds that poll's token and an older callback must not clear
        // it.
        if (record.registrationSerial != ticket.registrationSerial || record.moduleEpoch != ticket.moduleEpoch ||
            record.viewerPollToken != token) {
            return;
        }
        record.viewerPollPending = false;
        record.viewerPollToken = 0;
        record.viewerPollIdle = false;
    } catch (...) {
    }
}

// Replaces the poll known by expectedToken with a new one, and gives up when the registration or
// that token is no longer current. The record is updated before scheduling, so it already
// describes the new ticket; if scheduling fails, the ticket is erased and the poll state cleared.
bool ScheduleTemporalViewerPoll(DeferredRightsWorkTicket ticket, uint32_t delayMs, uint64_t expectedToken) {
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        if (!RegistrationExactlyCurrentLocked(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                              ticket.moduleEpoch)) {
            return false;
        }
        RegisteredVelmoraInstance& record = gRegisteredVelmoraInstances->at(ticket.instanceHandle);
        if (record.viewerPollToken != expectedToken) return false;
        token = IssueDeferredRightsWorkTokenLocked();
        if (token == 0) return false;
        ticket.kind = DeferredRightsWorkKind::ViewerPoll;
        if (!gDeferredRightsWorkTickets->Insert(token, ticket)) return false;
        record.viewerPollPending = true;
        record.viewerPollToken = token;
        // Only a poll at least this slow may be replaced by a fresh request: a 150 ms delay gives
        // false, a 1000 ms delay true.
        record.viewerPollIdle = delayMs >= kViewerPollIdleDelayMs;
    }
    if (velmora::rights::ScheduleLifecycleCallbackOnMainQueue(token, &DispatchDeferredRightsWork, delayMs)) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gDeferredRightsWorkTickets->Erase(token);
    }
    FinishTemporalViewerPoll(ticket, token);
    return false;
}

void DispatchViewerPoll(uint64_t token, const DeferredRightsWorkTicket& ticket) noexcept {
    try {
        uint32_t delay = 0;
        {
            RegisteredVelmoraCall call(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                       ticket.moduleEpoch);
            if (call) {
                if (DeferredRightsWorkInstance* target = ResolveDeferredRightsWorkInstance(call.instance())) {
                    delay = target->pollTemporalViewerFeedback();
                }
            }
        }
        // The old token is passed as the expected one, so polling goes on only if no request has
        // replaced this poll in the meantime.
        if (delay > 0 && ScheduleTemporalViewerPoll(ticket, delay, token)) return;
    } catch (...) {
    }
    FinishTemporalViewerPoll(ticket, token);
}

// ---- Creation pulse ------------------------------------------------------------------------------

void FinishDeferredRightsCreationPulse(const DeferredRightsWorkTicket& ticket) noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        auto found = gRegisteredVelmoraInstances->find(ticket.instanceHandle);
        if (found == gRegisteredVelmoraInstances->end()) return;
        RegisteredVelmoraInstance& record = found->second;
        if (record.instance == ticket.instance && record.registrationSerial == ticket.registrationSerial &&
            record.moduleEpoch == ticket.moduleEpoch) {
            record.creationPulsePending = false;
        }
    } catch (...) {
    }
}

void WritePausedCreationPulse(uint32_t retries) {
    WriteDeferredRightsWorkLine("rights automatic creation retry paused reason=source-unavailable retries=" +
                                std::to_string(retries) + " wakeup=changed-clip");
}

// Delivers the pulse and picks the next step from its result: 4 retries without limit, 3 a few
// times and 2 up to twenty times, while any other result ends it. One retry count serves them all,
// so retries spent on one result also count against the limits of the others.
void DispatchCreationPulse(const DeferredRightsWorkTicket& ticket) noexcept {
    try {
        bool called = false;
        int result = 0;
        {
            RegisteredVelmoraCall call(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                       ticket.moduleEpoch);
            if (call) {
                if (DeferredRightsWorkInstance* target = ResolveDeferredRightsWorkInstance(call.instance())) {
                    result = target->deliverDeferredRightsAutomaticCreationPulse();
                    called = true;
                }
            }
        }
        if (called) {
            const uint32_t n = ticket.retryCount;
            bool retry = false;
            uint32_t delay = kCreationPulseRetryMs;
            if (result == 4) {
                retry = true;
                // Counts 0 to 2399 wait 150 ms each, about six minutes in total; from 2400 on the
                // wait is one second.
                delay = n < kHashPendingFastRetries ? kCreationPulseRetryMs : kCreationPulseSlowRetryMs;
            } else if (result == 3) {
                // Counts 0 to 3 retry, so a source that stays unavailable gets the first call and
                // four retries; the call with count 4 writes the paused line.
                if (n <= kSourceUnavailableRetries) {
                    retry = true;
                } else {
                    WritePausedCreationPulse(n);
                }
            } else if (result == 2) {
                retry = n < kNotDeliverableRetries;
            }
            if (retry) {
                DeferredRightsWorkTicket next = ticket;
                // Stops at 2400, so the count can neither overflow nor fall back to the fast
                // delay: 0 becomes 1, 2399 becomes 2400 and 2400 stays 2400.
                next.retryCount = std::min<uint32_t>(n, kHashPendingFastRetries - 1) + 1;
                if (PostDeferredRightsWork(next, delay, &DispatchDeferredRightsWork))
                    return;  // the pulse stays pending
                // Reached when posting failed. With n at 3 the next count is 4, past the limit, so
                // the pause is still logged; with a lower n nothing is written.
                if (result == 3 && next.retryCount > kSourceUnavailableRetries)
                    WritePausedCreationPulse(next.retryCount);
            }
        }
    } catch (...) {
    }
    FinishDeferredRightsCreationPulse(ticket);
}

bool RegistrationActiveLocked(OfxImageEffectHandle handle, RegisteredVelmoraInstance*& record) {
    record = nullptr;
    if (!gRightsRegistryUnloading || handle == nullptr) return false;
    auto found = gRegisteredVelmoraInstances->find(handle);
    if (found == gRegisteredVelmoraInstances->end() || !found->second.active) return false;
    record = &found->second;
    return true;
}

}  // namespace

namespace velmora::rights {

// Returns false without queuing anything unless it is called on the main thread with a nonzero
// token and a callback, and the module is pinned. The queued lambda holds only the function
// pointer and the token, so it keeps no pointer to an instance that may be gone by then.
bool ScheduleRightsCallbackOnMainQueue(uint64_t token, RightsMainQueueCallback callback, uint32_t delayMs) {
    if (token == 0 || callback == nullptr) return false;
    if (!platform::IsMainThread()) return false;
    if (!ModulePinned()) return false;
    try {
        auto call = [callback, token] { callback(token); };
        return delayMs == 0 ? platform::Post(call) : platform::PostAfter(delayMs, call);
    } catch (...) {
        return false;
    }
}

bool ScheduleLifecycleCallbackOnMainQueue(uint64_t token, RightsMainQueueCallback callback, uint32_t delayMs) {
    return ScheduleRightsCallbackOnMainQueue(token, callback, delayMs);
}

}  // namespace velmora::rights

DeferredRightsWorkInstanceResolver InstallDeferredRightsWorkInstanceResolver(
    DeferredRightsWorkInstanceResolver resolver) {
    std::lock_guard<std::mutex> lock(ResolverMutex());
    std::swap(Resolver(), resolver);
    return resolver;
}

DeferredRightsWorkLogFunction InstallDeferredRightsWorkLog(DeferredRightsWorkLogFunction log) {
    std::lock_guard<std::mutex> lock(LogMutex());
    std::swap(LogFunction(), log);
    return log;
}

void WriteDeferredRightsWorkLine(std::string_view line) {
    DeferredRightsWorkLogFunction log;
    try {
        {
            std::lock_guard<std::mutex> lock(LogMutex());
            // Copied so that the function runs without LogMutex held and may itself install
            // another log without deadlock. If it throws, the line is dropped and does not go to
            // the diagnostic log.
            log = LogFunction();
        }
        if (log) {
            log(line);
            return;
        }
    } catch (...) {
        return;
    }
    velmora::WriteDiagnosticLogLine(line);
}

DeferredRightsWorkInstance* ResolveDeferredRightsWorkInstance(VelmoraPlugin* instance) {
    if (instance == nullptr) return nullptr;
    DeferredRightsWorkInstanceResolver resolver;
    {
        std::lock_guard<std::mutex> lock(ResolverMutex());
        resolver = Resolver();
    }
    return resolver ? resolver(instance) : nullptr;
}

// The caller must hold gRightsRegistryMutex. Finding the handle is not enough, since it may have
// been registered anew; the instance, serial and epoch must all match the values stored when the
// ticket was made.
bool RegistrationExactlyCurrentLocked(OfxImageEffectHandle handle, const VelmoraPlugin* instance, uint64_t serial,
                                      uint64_t epoch) {
    if (!gRightsRegistryUnloading || handle == nullptr || instance == nullptr) return false;
    auto found = gRegisteredVelmoraInstances->find(handle);
    if (found == gRegisteredVelmoraInstances->end()) return false;
    const RegisteredVelmoraInstance& record = found->second;
    return record.active && record.instance == instance && record.registrationSerial == serial &&
           record.moduleEpoch == epoch && epoch == gRightsRegistryModuleEpoch;
}

uint64_t IssueDeferredRightsWorkTokenLocked() noexcept {
    const uint64_t token = gNextDeferredRightsWorkToken;
    // At the largest value the counter stays put and every later call returns 0, which callers
    // treat as failure. It therefore never wraps round to reuse a token.
    if (token == 0 || token == kLargestToken) return 0;
    gNextDeferredRightsWorkToken = token + 1;
    return token;
}

bool PostDeferredRightsWork(DeferredRightsWorkTicket ticket, uint32_t delayMs,
                            velmora::rights::RightsMainQueueCallback dispatch) {
    try {
        uint64_t token = 0;
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            if (!RegistrationExactlyCurrentLocked(ticket.instanceHandle, ticket.instance, ticket.registrationSerial,
                                                  ticket.moduleEpoch)) {
                return false;
            }
            token = IssueDeferredRightsWorkTokenLocked();
            // The ticket has to be in the table before the callback is scheduled, or dispatch
            // could find nothing to run.
            if (token == 0 || !gDeferredRightsWorkTickets->Insert(token, std::move(ticket))) return false;
        }
        if (velmora::rights::ScheduleRightsCallbackOnMainQueue(token, dispatch, delayMs)) return true;
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        gDeferredRightsWorkTickets->Erase(token);
    } catch (...) {
    }
    return false;
}

bool TakeDeferredRightsWorkTicket(uint64_t token, DeferredRightsWorkTicket& ticket) noexcept {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        if (token == 0) return false;
        DeferredRightsWorkTicket* found = gDeferredRightsWorkTickets->Find(token);
        if (found == nullptr) return false;
        ticket = std::move(*found);
        gDeferredRightsWorkTickets->Erase(token);  // dispatched at most once; a re-post puts a copy back
        return gRightsRegistryUnloading && ticket.moduleEpoch == gRightsRegistryModuleEpoch;
    } catch (...) {
        return false;
    }
}

void DispatchDeferredRightsWork(uint64_t token) noexcept {
    DeferredRightsWorkTicket ticket;
    if (!TakeDeferredRightsWorkTicket(token, ticket)) return;
    switch (ticket.kind) {
        case DeferredRightsWorkKind::ViewerPoll: DispatchViewerPoll(token, ticket); break;
        case DeferredRightsWorkKind::CreationPulse: DispatchCreationPulse(ticket); break;
        // Posted with the dialog work's own dispatcher (RightsDialogTicketsInternal.h), never with this one.
        case DeferredRightsWorkKind::ExplicitDialog:
        case DeferredRightsWorkKind::AutomaticDialog:
        case DeferredRightsWorkKind::DialogDecision: break;
    }
}

// Asks for a poll in 150 ms unless a quick one is already pending. An idle poll, which may be a
// second or more away, is withdrawn and replaced, so a new request does not wait for it.
bool QueueVelmoraTemporalViewerPoll(OfxImageEffectHandle handle) {
    DeferredRightsWorkTicket ticket;
    uint64_t expectedToken = 0;
    try {
        {
            std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
            RegisteredVelmoraInstance* record = nullptr;
            if (!RegistrationActiveLocked(handle, record)) return false;
            if (record->viewerPollPending) {
                if (!record->viewerPollIdle) return true;  // the running poll comes soon enough
                const uint64_t idleToken = record->viewerPollToken;
                if (idleToken == 0 || gDeferredRightsWorkTickets->Find(idleToken) == nullptr) {
                    return true;  // being dispatched right now
                }
                gDeferredRightsWorkTickets->Erase(idleToken);  // its callback will find nothing
                // The record still holds the withdrawn token, and ScheduleTemporalViewerPoll goes
                // ahead only if it is still there once the mutex is taken again.
                expectedToken = idleToken;
            }
            ticket.kind = DeferredRightsWorkKind::ViewerPoll;
            ticket.instanceHandle = handle;
            ticket.instance = record->instance;
            ticket.registrationSerial = record->registrationSerial;
            ticket.moduleEpoch = record->moduleEpoch;
        }
        if (ScheduleTemporalViewerPoll(ticket, kViewerPollRequestDelayMs, expectedToken)) return true;
    } catch (...) {
    }
    // When a withdrawn idle poll could not be replaced, its token may still be in the record;
    // clearing it lets a later request start over.
    FinishTemporalViewerPoll(ticket, expectedToken);
    return false;
}

bool QueueVelmoraDeferredRightsAutomaticCreationPulse(OfxImageEffectHandle handle) {
    return ScheduleDeferredRightsCreationPulse(handle);
}

bool ScheduleDeferredRightsCreationPulse(OfxImageEffectHandle handle) {
    try {
        std::lock_guard<std::mutex> lock(*gRightsRegistryMutex);
        RegisteredVelmoraInstance* record = nullptr;
        if (!RegistrationActiveLocked(handle, record)) return false;
        // One pulse at a time is enough. The flag stays set while a pulse is waiting to retry, so
        // requests made in between add no second ticket.
        if (record->creationPulsePending) return true;
        DeferredRightsWorkTicket ticket;
        ticket.kind = DeferredRightsWorkKind::CreationPulse;
        ticket.instanceHandle = handle;
        ticket.instance = record->instance;
        ticket.registrationSerial = record->registrationSerial;
        ticket.moduleEpoch = record->moduleEpoch;
        const uint64_t token = IssueDeferredRightsWorkTokenLocked();
        if (token == 0 || !gDeferredRightsWorkTickets->Insert(token, std::move(ticket))) return false;
        // Posting never runs the callback, so it may happen under the registry mutex.
        if (velmora::rights::ScheduleLifecycleCallbackOnMainQueue(token, &DispatchDeferredRightsWork, 0)) {
            // Set before the mutex is released. Dispatch needs the same mutex to take the ticket,
            // so it cannot clear the flag before it is set.
            record->creationPulsePending = true;
            return true;
        }
        gDeferredRightsWorkTickets->Erase(token);
    } catch (...) {
    }
    return false;
}
