#pragma once

// The process-wide operations that open and close native runtime admission and tear runtimes
// down: opening admission when the host loads the plug-in, queueing a background prewarm load,
// releasing native acceleration and the registered runtimes when the host purges its caches, and
// the ordered shutdown of everything the runtime management owns when the host unloads the
// plug-in. None of them reports to its caller; their outcomes are diagnostic lines.

#include "runtime/ProviderConfiguration.h"

namespace velmora::native::runtime {

// Clears the shutdown request, opens admission (the epoch advances) and lets the idle trim worker
// start again. Waits for every render attempt, prewarm and trim in progress.
void OpenRuntimeAdmission() noexcept;

// Queues a background load with warm-up of the installed models for configuration.
void RequestConfiguredRuntimePrewarm(inference::ProviderConfiguration configuration) noexcept;

// Closes admission, stops the load coordinator, releases the native acceleration of every
// registered runtime and empties the registry. The caller holds RuntimePressureOperationMutex
// across this call and the later ReopenRuntimeNativeAdmissionAfterPressure.
void ReleaseNativeAccelerationForMemoryPressure() noexcept;

// Stops the idle trim worker, closes admission for good, stops the load coordinator, destroys the
// registry and shuts down the integrity verification, the inference watcher and the ONNX Runtime
// environment. Called once per unload, when no instance call is in flight any more.
void ShutdownRuntimeOwnership() noexcept;

}  // namespace velmora::native::runtime
