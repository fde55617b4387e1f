#pragma once

// Turns a runtime state that is not loaded into a loaded one: checks the installed runtime and the
// nine model files against their expected identities, resolves the execution provider, opens the
// face detector, the landmark refiner and the face generation runtime on it, fingerprints the
// installed model manifest, falls back to another Core ML model format or to the CPU when the
// sessions cannot be opened, and logs how long the load took and what was loaded. A failed load is
// recorded in the state with the time before which it is not tried again.

#include <cstdint>
#include <functional>
#include <string>

#include "core/Status.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {

enum class RuntimeIntegrityScope : uint8_t {
    InstalledRuntimeAndModels = 0,  // what every caller passes
    ModelFilesOnly = 1,             // skips the check of the installed runtime
};

// Receives load fractions in [0, 1]; false means stop. An empty callback never stops the load.
using RuntimeLoadProgressCallback = std::function<bool(double)>;

// Loads a candidate state that no other thread can reach. Returns success, code 1 "Runtime
// initialization was cancelled" or the failure (recorded in the state's loadFailure unless it is a
// cancellation). With backendLine set, the "backend initialized" line is moved there instead of
// being logged.
Status EnsureLoaded(NativeState& state, const RuntimeLoadProgressCallback& progress, std::string* backendLine,
                    RuntimeIntegrityScope scope);

// Loads the CPU-only detector and refiner pair for temporal localization once per session load.
// The caller holds the state's runtime lease. On the first success the "temporal localization
// initialized" line goes into message when it is set, else to the log. A failure stands until the
// sessions are reloaded.
Status EnsureTemporalLocalizationLoaded(NativeState& state, std::string* message);

// Test seam, without callers in the product: replaces the check of the installed runtime (which
// needs the signed bundle) by check; an empty function restores it.
void SetInstalledRuntimeIntegrityCheckForTesting(std::function<Status()> check);

}  // namespace velmora::native::runtime
