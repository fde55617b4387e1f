/*
 * Works on states that are already registered, either one state by its key or a sweep over the
 * whole registry. A settings change reads the state under its own mutex, lets go of it, asks the
 * CUDA precheck what would be admitted now, and erases the registry entry only if that improves on
 * what the state has. A quarantine instead holds the registry locks for the whole sweep and parks
 * what it took out after releasing them. Both take the pointer mutex before the registry mutex.
 * The replaceable load body and precheck sit behind a separate mutex.
 */
#include "runtime/RuntimeReset.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/RuntimeDiagnostics.h"
#include "runtime/RuntimeRegistryInternal.h"

namespace velmora::native::runtime {

namespace {

using Precheck =
    std::function<Status(const inference::ProviderConfiguration& configuration, inference::CudaPlacement& placement)>;

// Readers copy a function out under the mutex and call it after unlocking, so a replacement may
// run long or install another one without deadlock.
struct TestSeams {
    std::mutex mutex;  // the test seam mutex
    detail::RuntimeLoadBody loadBody;
    Precheck precheck;
};

TestSeams& RuntimeTestSeams() {
    static auto* seams = new TestSeams();  // never destroyed
    return *seams;
}

void LogLine(const std::string& line) { inference::WriteRuntimeDiagnosticLine(line); }

// The registered state of key, found without holding the registry's locks afterwards.
std::shared_ptr<NativeState> RegisteredState(const std::string& key) {
    std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
    detail::RuntimeRegistry* registry = detail::StatePointer();
    if (registry == nullptr) return nullptr;
    std::lock_guard<std::mutex> registryLock(registry->mutex);
    auto found = registry->entries.find(key);
    if (found == registry->entries.end()) return nullptr;
    return found->second.state;
}

// Erases the entry of key if it still holds state (a publication or eviction in between leaves a
// newer entry alone).
bool EraseIfStillRegistered(const std::string& key, const std::shared_ptr<NativeState>& state) {
    std::shared_ptr<NativeState> erased;  // destroyed after the locks are released
    {
        std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
        detail::RuntimeRegistry* registry = detail::StatePointer();
        if (registry == nullptr) return false;
        std::lock_guard<std::mutex> registryLock(registry->mutex);
        auto found = registry->entries.find(key);
        // The caller's shared_ptr keeps the old state alive, so its address cannot be reused and
        // equal pointers really mean the same state.
        if (found == registry->entries.end() || found->second.state != state) return false;
        erased = std::move(found->second.state);
        registry->entries.erase(found);
    }
    return true;
}

}  // namespace

namespace detail {

RuntimeLoadBody RuntimeLoadBodyOverride() {
    TestSeams& seams = RuntimeTestSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    return seams.loadBody;
}

}  // namespace detail

void ResetRuntimeLoadStateForUserChange(const std::string& key, const inference::ProviderConfiguration& configuration) {
    try {
        // The registry locks are already released here, so waiting below for a state that is busy
        // does not hold up lookups of other states.
        const std::shared_ptr<NativeState> state = RegisteredState(key);
        if (!state) return;

        bool automaticCpu = false;
        bool degradedCuda = false;
        int currentPlacement = 0;
        uint64_t admittedBudget = 0;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->loaded) {
                // An unloaded state has no placement to compare; forgetting the failure also drops
                // its retry time, so the next load need not wait for it.
                if (state->loadFailure.recorded) {
                    LogLine(std::string("runtime load failure cleared reason=hardware-setting-change class=") +
                            inference::ToString(state->loadFailure.status.failureClass) + " key=" + key);
                    state->loadFailure.Clear();
                }
                return;
            }
            const inference::ProviderSelection& selection = state->selection;
            const bool partlyOnCpu = state->sessions->DecodersPartlyOnCpu();
            // Only a CPU selection that came from an Auto request qualifies; a state whose
            // configuration asked for another backend is not dropped for running on the CPU.
            automaticCpu = selection.backend == inference::ResolvedInferenceBackend::Cpu &&
                           state->configuration.backend == inference::InferenceBackendRequest::Auto;
            degradedCuda = selection.backend == inference::ResolvedInferenceBackend::Cuda &&
                           (selection.cuda_placement != inference::CudaPlacement::All || partlyOnCpu);
            // A lower value counts as the better placement, and decoders partly on the CPU raise
            // the value to at least 2. Placement 1 with such decoders counts as 2: an admissible
            // placement of 1 then drops the state, while 2 keeps it.
            currentPlacement = std::max(static_cast<int>(selection.cuda_placement), partlyOnCpu ? 2 : 0);
            if (!automaticCpu && !degradedCuda) return;
            // Zero for an automatic CPU state; a degraded CUDA state passes the budget it was
            // admitted with on to the precheck.
            admittedBudget = degradedCuda ? selection.admitted_budget_bytes : 0;
        }

        // The state's mutex is free from here on, so the precheck does not block its users. The
        // registration may change meanwhile, which is why the erase checks it again.
        Precheck precheck;
        {
            TestSeams& seams = RuntimeTestSeams();
            std::lock_guard<std::mutex> lock(seams.mutex);
            precheck = seams.precheck;
        }
        inference::CudaPlacement admissible = inference::CudaPlacement::All;
        const Status admitted = precheck ? precheck(configuration, admissible)
                                         : inference::PrecheckCudaAdmission(configuration, &admissible, admittedBudget);

        if (!admitted.ok()) {
            LogLine(std::string(automaticCpu ? "runtime auto cpu kept" : "runtime cuda placement kept") +
                    " reason=hardware-setting-change precheck=" + admitted.message + " key=" + key);
            return;
        }
        // An automatic CPU state skips this comparison: for it, any admitted placement is reason
        // enough to drop the state.
        if (degradedCuda && currentPlacement <= static_cast<int>(admissible)) {
            LogLine(std::string("runtime cuda placement kept reason=hardware-setting-change placement=") +
                    inference::ToString(admissible) + " key=" + key);
            return;
        }
        // Dropping removes only the registry entry. Current holders finish on the old state, and
        // the next State call for this key creates a new, unloaded one.
        if (EraseIfStillRegistered(key, state)) {
            LogLine(std::string(automaticCpu ? "runtime auto cpu dropped" : "runtime cuda placement dropped") +
                    " reason=hardware-setting-change precheck=admissible placement=" + inference::ToString(admissible) +
                    " key=" + key);
        }
    } catch (...) {
        // The runtime stays as it is; the next change tries again.
    }
}

// Runs in two phases: collect under the locks, then park without them. It waits for each state's
// mutex in turn, and the registry stays locked during that wait. Unloaded states and loaded ones
// without acceleration remain registered.
uint64_t QuarantinePoisonedStates() {
    std::vector<std::shared_ptr<NativeState>> moved;
    try {
        std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
        detail::RuntimeRegistry* registry = detail::StatePointer();
        if (registry == nullptr) return 0;
        std::lock_guard<std::mutex> registryLock(registry->mutex);
        for (auto it = registry->entries.begin(); it != registry->entries.end();) {
            bool quarantine = false;
            if (it->second.state) {
                std::lock_guard<std::mutex> stateLock(it->second.state->mutex);
                quarantine = it->second.state->loaded && it->second.state->selection.accelerated;
            }
            if (quarantine) {
                // If the vector cannot grow, push_back throws before the pointer is moved, so the
                // entry keeps its state and the states collected earlier are still parked.
                moved.push_back(std::move(it->second.state));
                it = registry->entries.erase(it);
            } else {
                ++it;
            }
        }
    } catch (...) {
        // Whatever was taken out is still parked below.
    }
    const uint64_t count = moved.size();
    for (std::shared_ptr<NativeState>& state : moved) {
        // Sessions created on a poisoned context must never be destroyed.
        inference::RetainForeverAfterCudaPoison(std::move(state));
    }
    // Logged only after the parking, and with its own catch, so a failing log line changes neither
    // the quarantine nor the returned count.
    if (count > 0) {
        try {
            LogLine("runtime quarantined poisoned cuda states count=" + std::to_string(count));
        } catch (...) {
        }
    }
    return count;
}

void SetRuntimeLoadBodyForTesting(
    std::function<Status(NativeState& state, const std::function<bool(double)>& progress)> body) {
    TestSeams& seams = RuntimeTestSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    seams.loadBody = std::move(body);
}

void SetCudaAdmissionPrecheckForTesting(
    std::function<Status(const inference::ProviderConfiguration& configuration, inference::CudaPlacement& placement)>
        precheck) {
    TestSeams& seams = RuntimeTestSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    seams.precheck = std::move(precheck);
}

}  // namespace velmora::native::runtime
