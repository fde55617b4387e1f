#pragma once

// Runtime loads run as flights of the process-wide load coordinator, never on the thread that
// needs them. The operation of a flight loads a fresh candidate state (and can warm its decoders
// up); its publication moves the loaded candidate into the registered state of its key, whose
// mutex, semaphore and identity stay, so that references and leases on it remain valid. The
// foreground load of the renderer replays a recorded failure with a hint for the user, or runs a
// flight and waits for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Status.h"
#include "runtime/FailureClassification.h"
#include "runtime/RuntimeLoadCoordinator.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {

// What a foreground load tells about a failure it returns. The caller initialises it to false,
// none and 0; it is written only for a replayed or a freshly recorded failure.
struct RuntimeLoadOutcome {
    bool replayed = false;  // the failure was replayed from the record without loading
    inference::FailureRecovery recovery = inference::FailureRecovery::None;
    int64_t retryAt = 0;  // steady-clock nanoseconds
};

// The operation of a flight for these settings. Its payload is the loaded NativeState (the
// registered one when that is already loaded); with warmUp it also warms the decoders up, giving
// way when a foreground caller starts waiting for the flight.
inference::RuntimeLoadOperation MakeRuntimeLoadOperation(inference::ProviderConfiguration configuration,
                                                         std::filesystem::path modelDirectory,
                                                         std::vector<inference::ValidationModelOverride> overrides,
                                                         bool warmUp);

// The publication of a flight for key: installs a loaded candidate unless the registered state is
// already loaded (then false).
inference::RuntimeLoadPublication MakeRuntimeLoadPublication(std::string key);

// Loads state, the registered state of key, through the coordinator and waits for it (progress
// may be empty; false gives up waiting). Code 1 "Runtime load admission is closed" while admission
// is closed; code 1 as well when the flight succeeded but state was replaced in the registry
// meanwhile, so that the caller fetches the state again. Do not hold the state's mutex or lease.
Status EnsureLoadedThroughCoordinator(NativeState& state, std::string key, const std::function<bool(double)>& progress,
                                      RuntimeLoadOutcome* outcome);

}  // namespace velmora::native::runtime
