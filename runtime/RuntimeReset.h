#pragma once

// Renderer-driven operations on single registered runtimes: after a change of the hardware
// settings, forget a recorded load failure and drop a loaded runtime that settled for less than
// the hardware may now allow; after a CUDA poisoning, take every loaded accelerated runtime out of
// the registry and keep it alive for the rest of the process.

#include <cstdint>
#include <functional>
#include <string>

#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {

// key is RuntimeStateKey of the new settings, configuration their provider configuration.
void ResetRuntimeLoadStateForUserChange(const std::string& key, const inference::ProviderConfiguration& configuration);

// Returns how many states were quarantined. Takes each registered state's mutex briefly, so the
// caller must not hold a runtime lease.
uint64_t QuarantinePoisonedStates();

// Test seams, without callers in the product; an empty function removes the replacement.
// The load of a runtime state runs body instead of its verification and sessions: its failure is
// recorded like a failed load, its success marks the state loaded.
void SetRuntimeLoadBodyForTesting(
    std::function<Status(NativeState& state, const std::function<bool(double)>& progress)> body);
// The reset calls precheck instead of the CUDA admission precheck.
void SetCudaAdmissionPrecheckForTesting(
    std::function<Status(const inference::ProviderConfiguration& configuration, inference::CudaPlacement& placement)>
        precheck);

}  // namespace velmora::native::runtime
