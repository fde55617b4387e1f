#pragma once

// A loaded model runtime (NativeState) and the process-wide registry that finds or creates one by
// a SHA-256 key of its provider configuration and model set. The registry keeps at most three
// states that nobody uses; states that renders, leases, loads or snapshots hold stay registered
// until they are let go.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Status.h"
#include "runtime/RuntimeLease.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLoadFailure.h"
#include "runtime/RuntimeSessions.h"
#include "runtime/ValidationModelOverride.h"

namespace velmora::native::runtime {

// The next identity of a runtime state: unique in the process, never 0 (the first is 1).
uint64_t AllocateNativeStateIdentity();

// One runtime for one provider configuration and model set. While it is shared, whoever reads or
// changes its fields holds mutex (a render's runtime lease holds it together with a permit of
// semaphore). Never copied. Its sessions come from the bound RuntimeSessions: constructing a state
// throws std::logic_error while nothing is bound.
struct NativeState {
    NativeState(inference::ProviderConfiguration configuration, std::filesystem::path modelDirectory,
                std::vector<inference::ValidationModelOverride> validationOverrides);
    NativeState(const NativeState&) = delete;
    NativeState& operator=(const NativeState&) = delete;

    std::mutex mutex;
    FairRuntimeSemaphore semaphore{1};
    uint64_t identity;    // seeds the retry jitter
    bool loaded = false;  // the sessions are loaded and published
    // The renderer ran the moving-tier warm-up on this state; cleared whenever the sessions load.
    bool movingTierWarmedUp = false;
    inference::ProviderConfiguration configuration;
    std::filesystem::path modelDirectory;
    std::vector<inference::ValidationModelOverride> validationOverrides;
    inference::ProviderSelection selection;  // what the last load resolved; a CPU selection at first
    // The holders of the sessions, for the life of the state: a load refills them and a publication
    // moves a candidate's into them, so the references below never dangle.
    const std::unique_ptr<RuntimeSessions> sessions;
    YuNetFaceDetector& detector;
    LandmarkRefiner& refiner;
    YuNetFaceDetector& temporalDetector;  // CPU-only pair for temporal localization
    LandmarkRefiner& temporalRefiner;
    bool temporalLocalizationLoaded = false;
    // The temporal pair's load failure, replayed until the sessions are reloaded.
    Status temporalLocalizationFailure;
    inference::LivePortraitRuntime& runtime;
    uint64_t manifestFingerprint = 0;  // of the installed model manifest, folded with the overrides
    RuntimeLoadFailureRecord loadFailure;
};

// The registry key: 64 lower-case hexadecimal digits of the SHA-256 of the configuration's
// instance key, the lexically normal model directory and the overrides (name, normal path and
// digest; their sizes are not part of it). Reads no global state.
std::string RuntimeStateKey(const inference::ProviderConfiguration& configuration,
                            const std::filesystem::path& modelDirectory,
                            const std::vector<inference::ValidationModelOverride>& overrides);

// The registered state for these settings, created unloaded when there is none; never empty.
// Marks it as the most recently used and evicts idle states beyond three.
std::shared_ptr<NativeState> State(const inference::ProviderConfiguration& configuration,
                                   const std::filesystem::path& modelDirectory,
                                   const std::vector<inference::ValidationModelOverride>& overrides);

// Points modelDirectory at the installed models and empties overrides; configuration is left as it
// is. Fails (code 6) only when the platform names no folder for the installed models.
Status ConfigureLocalValidationModels(inference::ProviderConfiguration& configuration,
                                      std::filesystem::path& modelDirectory,
                                      std::vector<inference::ValidationModelOverride>& overrides);

}  // namespace velmora::native::runtime
