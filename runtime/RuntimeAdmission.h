#pragma once

// Whether native runtime work is admitted in this process. Loads, renders, prewarms and idle trims
// agree on it through two flags and an epoch that every open and close advances; the plug-in's
// load, unload and cache-purge actions change it. All of these objects are created on first use
// and never destroyed, so calls made while the process exits still find them.
//
// Lock order, outermost first: RuntimePressureOperationMutex, the load lifecycle mutex,
// RuntimeActivityMutex, the load coordinator's mutex, a flight's mutex, the registry pointer mutex,
// the registry's mutex, a runtime's semaphore permit, a runtime's mutex.
// The lifecycle mutex is only ever held for a few instructions and never while the activity mutex
// is being acquired: a prewarm request holds the activity mutex shared and then briefly takes the
// lifecycle mutex, which is safe only because nobody waits for the activity mutex while holding
// the lifecycle mutex. Keep it that way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/RuntimeLoadCoordinator.h"

namespace velmora::native::runtime {

// The runtime is being or has been shut down (set by the unload, cleared by the next open).
std::atomic<bool>& RuntimeShutdownRequested();
// Native runtime loads are admitted.
std::atomic<bool>& RuntimeNativeAdmissionOpen();
// Starts at 1 and advances by 1 every time admission opens or closes. A render attempt notes it
// when it starts and abandons the attempt when it (or either flag) has changed by the time it
// holds the activity mutex.
std::atomic<uint64_t>& RuntimeAdmissionEpoch();
// Held shared by render attempts, prewarm requests and idle trims; exclusively by the admission
// open, the memory-pressure release and the shutdown.
std::shared_mutex& RuntimeActivityMutex();
// Held by the plug-in's cache purge around the memory-pressure release and the reopen, and by the
// shutdown, so that the two never interleave.
std::mutex& RuntimePressureOperationMutex();

// The process-wide load coordinator, created on the first request after admission opened; empty
// while shutdown is requested or admission is closed.
std::shared_ptr<inference::RuntimeLoadCoordinator> RuntimeLoadCoordinatorInstance();

// Reopens admission after the host's cache purge unless shutdown is requested. The caller holds
// RuntimePressureOperationMutex.
void ReopenRuntimeNativeAdmissionAfterPressure();

}  // namespace velmora::native::runtime
