/*
 * Opens, prewarms, purges and shuts down the process's native runtimes. Opening sets the admission
 * flags that prewarm requests check before they queue a background load. The purge and the
 * shutdown both first close admission and stop the detached load coordinator, and only then take
 * the activity mutex exclusively and empty the registry; the purge leaves reopening to its caller,
 * while the shutdown also ends the trim worker and the inference environment. The entry points are
 * noexcept and swallow failures, so each stage is guarded separately where a later one must still
 * run.
 */
#include "runtime/RuntimeLifecycle.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/ModelIntegrity.h"
#include "runtime/InferenceTermination.h"
#include "runtime/OrtEnvironmentInternal.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeAdmissionInternal.h"
#include "runtime/RuntimeDiagnostics.h"
#include "runtime/RuntimeLoadOperations.h"
#include "runtime/RuntimeRegistry.h"
#include "runtime/RuntimeRegistryInternal.h"
#include "runtime/RuntimeSessions.h"

namespace velmora::native::runtime {

namespace {

void LogLine(const std::string& line) { inference::WriteRuntimeDiagnosticLine(line); }

// The generated-detail (upscaler) sessions are resident process-wide, outside the registry; the
// face generation library releases them through the bound runtime sessions.
void ReleaseGeneratedFeatureSessions() noexcept { ReleaseResidentRuntimeSessions(); }

// Closes admission and takes the coordinator out of its holder; queued loads complete as
// invalidated and loads in progress can no longer publish. No new coordinator can appear
// meanwhile: RuntimeLoadCoordinatorInstance takes the same mutex and refuses while admission is
// closed.
std::shared_ptr<inference::RuntimeLoadCoordinator> CloseAdmissionAndDetachRuntimeLoadCoordinator(bool shutdown) {
    std::lock_guard<std::mutex> lock(detail::RuntimeLoadLifecycleMutex());
    if (shutdown) RuntimeShutdownRequested().store(true);
    RuntimeNativeAdmissionOpen().store(false);
    // Catches attempts that span a close and a reopen: one that noted epoch 2 finds 4 after a
    // purge closed (3) and reopened (4), and gives up although both flags look the same as before.
    RuntimeAdmissionEpoch().fetch_add(1);
    std::shared_ptr<inference::RuntimeLoadCoordinator> detached = std::move(detail::RuntimeLoadCoordinatorPointer());
    detail::RuntimeLoadCoordinatorPointer().reset();
    if (detached) detached->InvalidateForPressure();
    return detached;
}

// Called once the lifecycle mutex has been released and before the activity mutex is taken, so
// stopping the coordinator holds up neither. A null coordinator means no load was requested since
// the last detach, and nothing is logged.
void JoinDetachedRuntimeLoadCoordinator(std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator,
                                        const char* reason) {
    if (!coordinator) return;
    coordinator->Shutdown();
    const inference::RuntimeLoadCoordinatorStatistics s = coordinator->Statistics();
    LogLine(std::string("runtime load coordinator stopped reason=") + reason + " accepted_foreground=" +
            std::to_string(s.accepted_foreground) + " accepted_background=" + std::to_string(s.accepted_background) +
            " coalesced_foreground=" + std::to_string(s.coalesced_foreground) + " promoted_background=" +
            std::to_string(s.promoted_background) + " builds_started=" + std::to_string(s.builds_started) +
            " published=" + std::to_string(s.published) + " superseded=" + std::to_string(s.superseded) +
            " late_rejected=" + std::to_string(s.late_rejected) + " failed=" + std::to_string(s.failed));
}

// Leaves stopping set, so later schedules are ignored until OpenRuntimeAdmission clears it. A pass
// already running is waited for.
void StopArenaTrimWorker() {
    detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopping = true;
        state.pending = false;
        ++state.generation;
        state.wake.notify_all();
        // Moving the handle out leaves the state's thread empty, which lets a schedule after the
        // next open start a new worker.
        worker = std::move(state.thread);
    }
    // Joined with no lock held: the worker takes its state's mutex on its way out.
    if (worker.joinable()) {
        try {
            worker.join();
        } catch (...) {
        }
    }
}

}  // namespace

void OpenRuntimeAdmission() noexcept {
    try {
        // Exclusive, so no render attempt, prewarm or trim runs while the flags and the epoch
        // change together.
        std::unique_lock<std::shared_mutex> activity(RuntimeActivityMutex());
        RuntimeShutdownRequested().store(false);
        RuntimeAdmissionEpoch().fetch_add(1);
        RuntimeNativeAdmissionOpen().store(true);
        LogLine("runtime load admission opened");
    } catch (...) {
    }
    // Guarded on its own, so a failure above does not leave the trim worker stopped.
    try {
        detail::ArenaTrimWorkerState& state = detail::ArenaTrimWorker();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopping = false;  // a worker stopped by an earlier shutdown may start again
    } catch (...) {
    }
}

void RequestConfiguredRuntimePrewarm(inference::ProviderConfiguration configuration) noexcept {
    try {
        // Held shared to the end, so the registry cannot be purged or torn down during the
        // request. Admission can still close meanwhile, since closing takes only the lifecycle
        // mutex; the coordinator then comes back empty below.
        std::shared_lock<std::shared_mutex> activity(RuntimeActivityMutex());
        if (RuntimeShutdownRequested().load()) {
            LogLine("runtime prewarm rejected reason=factory-unload");
            return;
        }
        std::filesystem::path modelDirectory;
        std::vector<inference::ValidationModelOverride> overrides;
        const Status configured = ConfigureLocalValidationModels(configuration, modelDirectory, overrides);
        if (!configured.ok()) {
            LogLine("runtime prewarm deferred reason=" + configured.message);
            return;
        }
        // Built before the directory and overrides are moved into the load operation; the same key
        // names both the load and its publication.
        const std::string key = RuntimeStateKey(configuration, modelDirectory, overrides);
        std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator = RuntimeLoadCoordinatorInstance();
        if (!coordinator) {
            LogLine("runtime prewarm rejected reason=admission-closed");
            return;
        }
        const bool accepted = coordinator->QueueBackground(
            key, MakeRuntimeLoadOperation(configuration, std::move(modelDirectory), std::move(overrides), true),
            MakeRuntimeLoadPublication(key));
        LogLine(std::string("runtime prewarm queued disposition=") +
                (accepted ? "accepted" : "deduplicated-or-stopping") + " key=" + key);
    } catch (...) {
        // Nothing was queued; the first render loads the runtime in the foreground.
    }
}

// Expects the caller to hold RuntimePressureOperationMutex, which keeps the purge and the shutdown
// apart.
void ReleaseNativeAccelerationForMemoryPressure() noexcept {
    try {
        // Comes before the registry is emptied; otherwise a load still in progress could publish a
        // runtime into it afterwards.
        JoinDetachedRuntimeLoadCoordinator(CloseAdmissionAndDetachRuntimeLoadCoordinator(false), "memory-pressure");
    } catch (...) {
    }
    try {
        // Waits for every render attempt, prewarm and trim in progress.
        std::unique_lock<std::shared_mutex> activity(RuntimeActivityMutex());
        std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
        if (detail::RuntimeRegistry* registry = detail::StatePointer()) {
            std::lock_guard<std::mutex> registryLock(registry->mutex);
            for (auto& [key, entry] : registry->entries) {
                if (!entry.state) continue;
                std::lock_guard<std::mutex> stateLock(entry.state->mutex);
                entry.state->sessions->ReleaseNativeAcceleration();
            }
            // States held elsewhere live on without their native acceleration.
            registry->entries.clear();
        }
        // Outside the registry check, because these sessions can exist when no registry does.
        ReleaseGeneratedFeatureSessions();
    } catch (...) {
        LogLine("runtime memory-pressure release failed");
    }
}

void ShutdownRuntimeOwnership() noexcept {
    try {
        // Must come before the activity mutex is taken: a trim pass locks that mutex shared, so
        // joining the worker while holding it exclusively could deadlock.
        StopArenaTrimWorker();
    } catch (...) {
    }
    try {
        // A purge in progress finishes first, and none starts.
        std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
        LogLine("runtime shutdown begin");
        // A failure here must not skip the teardown below.
        try {
            JoinDetachedRuntimeLoadCoordinator(CloseAdmissionAndDetachRuntimeLoadCoordinator(true), "factory-unload");
        } catch (...) {
        }
        std::unique_lock<std::shared_mutex> activity(RuntimeActivityMutex());
        std::unique_lock<std::mutex> pointerLock(detail::StatePointerMutex());
        // A reference to the shared pointer itself, so setting it to null is what later users see.
        // The registry's own mutex is destroyed with it and cannot be held here; the pointer mutex
        // keeps out those who look the registry up through it.
        detail::RuntimeRegistry*& registry = detail::StatePointer();
        delete registry;  // states still held elsewhere outlive it
        registry = nullptr;
        ReleaseGeneratedFeatureSessions();
        inference::ShutdownModelIntegrityVerification();
        inference::ShutdownInferenceWatcher();
        // Follows the release of the registry and the resident sessions, because ONNX Runtime
        // sessions rely on the environment they were created with.
        inference::ShutdownOrtEnvironment();
        LogLine("runtime shutdown complete");
        pointerLock.unlock();
        activity.unlock();
    } catch (...) {
    }
}

}  // namespace velmora::native::runtime
