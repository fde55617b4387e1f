/*
 * Builds the two halves of a coordinated load and the foreground call that waits for one. The
 * operation loads a private candidate state without holding the registered state's mutex, and the
 * publication then moves the result into the registry under locks. Failures travel the other way:
 * they are written to the registered state's record, which both the operation and the foreground
 * call consult before loading again. A cancellation is returned but not recorded.
 */
#include "runtime/RuntimeLoadOperations.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/InferenceTermination.h"
#include "runtime/NativeRuntimeTextInternal.h"
#include "runtime/RuntimeDiagnostics.h"
#include "runtime/RuntimeLoading.h"
#include "runtime/RuntimeRegistryInternal.h"

namespace velmora::native::runtime {

namespace {

using inference::RuntimeLoadPhase;

constexpr const char* kCancelledMessage = "Runtime initialization was cancelled";

Status CancelledStatus() { return Status(StatusCode::Cancelled, kCancelledMessage, FailureClass::Cancelled); }

inference::RuntimeLoadBuildResult Result(Status status, std::shared_ptr<void> payload = nullptr) {
    return inference::RuntimeLoadBuildResult{std::move(status), std::move(payload)};
}

std::string PrewarmLine(const RuntimeSessions& sessions, double totalMs) {
    std::string line = "runtime prewarm completed total_ms=" + detail::FixedSix(totalMs);
    for (const auto& [key, value] : sessions.WarmDecoderFields()) line += " " + key + "=" + value;
    return line;
}

// The load of a candidate under a termination scope driven by the flight's cancellation.
Status LoadCandidate(NativeState& candidate, const inference::RuntimeLoadCancel& cancel,
                     const inference::RuntimeLoadProgress& progress) {
    // Translates the single fraction of EnsureLoaded into a phase. Verification and provider
    // resolution report at most 0.04 and session creation starts at 0.05, so a change to those
    // fractions has to keep this boundary. Returning false makes EnsureLoaded end as cancelled.
    const RuntimeLoadProgressCallback adapter = [&cancel, &progress](double fraction) {
        if (cancel()) return false;
        return progress(fraction <= 0.04 ? RuntimeLoadPhase::VerifyingModels : RuntimeLoadPhase::CreatingSessions,
                        fraction);
    };
    // Exceptions end here as Internal failures, so that the operation can record them like a
    // returned status.
    try {
        inference::ScopedInferenceTermination scope([&cancel] { return cancel(); });
        return EnsureLoaded(candidate, adapter, nullptr, RuntimeIntegrityScope::InstalledRuntimeAndModels);
    } catch (const std::exception& error) {
        return Status(StatusCode::Internal, std::string("Runtime load failed: ") + error.what(), FailureClass::Other);
    } catch (...) {
        return Status(StatusCode::Internal, "Runtime load failed", FailureClass::Other);
    }
}

inference::RuntimeLoadBuildResult WarmUpCandidate(const std::shared_ptr<NativeState>& candidate,
                                                  const inference::RuntimeLoadCancel& cancel,
                                                  const inference::RuntimeLoadProgress& progress) {
    // False from progress means either a cancelled flight or a caller that is waiting; only cancel
    // tells the two apart.
    if (!progress(RuntimeLoadPhase::WarmingUp, 0.97)) {
        if (cancel()) return Result(CancelledStatus());
        return Result(Status::Success(), candidate);  // a waiting render needs the sessions now
    }
    inference::ScopedInferenceTermination scope([&cancel] { return cancel(); });
    // WarmUp sees the same true for both reasons to stop, so this flag remembers that progress and
    // not cancel asked for it.
    std::atomic<bool> yielded{false};
    const CancelCallback warmCancel = [&] {
        if (cancel()) return true;
        if (progress(RuntimeLoadPhase::WarmingUp, 0.98)) return false;
        yielded.store(true);
        return true;
    };
    double totalMs = 0.0;
    const Status warmed = candidate->sessions->WarmUp(warmCancel, totalMs);
    // Checked before the status of WarmUp, because a warm-up stopped on purpose may report a
    // failure while the loaded sessions are still usable. The candidate then goes out with
    // movingTierWarmedUp not set here.
    if (yielded.load() && !cancel()) {
        inference::WriteRuntimeDiagnosticLine("runtime prewarm yielded to a foreground load");
        return Result(Status::Success(), candidate);
    }
    // A real warm-up failure fails the whole build: the result has no payload, so the loaded
    // candidate is not published.
    if (!warmed.ok()) return Result(warmed);
    if (cancel()) return Result(CancelledStatus());
    candidate->movingTierWarmedUp = true;
    inference::WriteRuntimeDiagnosticLine(PrewarmLine(*candidate->sessions, totalMs));
    progress(RuntimeLoadPhase::WarmingUp, 0.99);
    return Result(Status::Success(), candidate);
}

}  // namespace

inference::RuntimeLoadOperation MakeRuntimeLoadOperation(inference::ProviderConfiguration configuration,
                                                         std::filesystem::path modelDirectory,
                                                         std::vector<inference::ValidationModelOverride> overrides,
                                                         bool warmUp) {
    return [configuration = std::move(configuration), modelDirectory = std::move(modelDirectory),
            overrides = std::move(overrides),
            warmUp](const inference::RuntimeLoadCancel& cancel,
                    const inference::RuntimeLoadProgress& progress) -> inference::RuntimeLoadBuildResult {
        const std::shared_ptr<NativeState> registered = State(configuration, modelDirectory, overrides);
        {
            // The mutex covers only this check. The load itself runs on a separate object, so
            // users of the registered state are not blocked for its duration.
            std::lock_guard<std::mutex> lock(registered->mutex);
            // The payload is the registered state itself; the publication recognises the same
            // pointer and only refreshes its last use.
            if (registered->loaded) return Result(Status::Success(), registered);
            if (registered->loadFailure.recorded && SteadyNowNanoseconds() < registered->loadFailure.retryAt) {
                return Result(registered->loadFailure.status);
            }
        }

        // Until publication the candidate belongs to this flight alone, which is why EnsureLoaded
        // may change it without its mutex and why a failed attempt leaves the registered state's
        // sessions untouched.
        auto candidate = std::make_shared<NativeState>(configuration, modelDirectory, overrides);
        const Status status = LoadCandidate(*candidate, cancel, progress);
        if (status.code == StatusCode::Cancelled) return Result(status);
        if (!status.ok()) {
            std::lock_guard<std::mutex> lock(registered->mutex);
            // EnsureLoaded recorded the failure in the candidate, whose record is lost with it.
            // The registered state needs its own entry, or the back-off would not hold for the
            // next flight. If another load has filled it meanwhile, the failure no longer matters.
            if (!registered->loaded) detail::RecordLoadFailure(*registered, status);
            return Result(status);
        }
        if (cancel()) return Result(CancelledStatus());
        if (!warmUp) {
            progress(RuntimeLoadPhase::WarmingUp, 0.99);
            return Result(Status::Success(), candidate);
        }
        return WarmUpCandidate(candidate, cancel, progress);
    };
}

inference::RuntimeLoadPublication MakeRuntimeLoadPublication(std::string key) {
    return [key = std::move(key)](const std::shared_ptr<void>& payload) -> bool {
        if (!payload) return false;
        const std::shared_ptr<NativeState> candidate = std::static_pointer_cast<NativeState>(payload);
        // Only this worker thread writes the loaded flag of a state that is registered or about to be.
        if (!candidate->loaded) return false;

        // Locks are nested in the order pointer mutex, registry mutex, state mutex. Code that
        // takes more than one of them must keep this order or two threads can deadlock.
        std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
        detail::RuntimeRegistry*& registry = detail::StatePointer();
        if (registry == nullptr) registry = new detail::RuntimeRegistry();
        std::lock_guard<std::mutex> registryLock(registry->mutex);
        // An unknown key gets an empty entry here, which then takes the candidate as its state.
        detail::RuntimeRegistry::Entry& entry = registry->entries[key];
        if (!entry.state) {
            entry.state = candidate;
        } else if (entry.state != candidate) {
            NativeState& target = *entry.state;
            std::lock_guard<std::mutex> stateLock(target.mutex);
            if (target.loaded) return false;  // the candidate is dropped by its last owner
            target.configuration = std::move(candidate->configuration);
            target.modelDirectory = std::move(candidate->modelDirectory);
            target.validationOverrides = std::move(candidate->validationOverrides);
            target.selection = std::move(candidate->selection);
            target.sessions->TakeFrom(*candidate->sessions);
            target.temporalLocalizationLoaded = candidate->temporalLocalizationLoaded;
            target.temporalLocalizationFailure = std::move(candidate->temporalLocalizationFailure);
            target.manifestFingerprint = candidate->manifestFingerprint;
            // This also resets the failure count, so a later failure starts again at the 2 s
            // delay.
            target.loadFailure.Clear();
            target.movingTierWarmedUp = candidate->movingTierWarmedUp;
            // The fields and this flag change under one hold of the target's mutex, so a reader
            // that holds it sees either none or all of the load.
            target.loaded = true;
        }
        // The entry is stamped with the newest clock value before eviction looks for idle states.
        entry.lastUse = ++registry->useClock;
        detail::EvictIdleRuntimeStates(*registry, key);
        return true;
    };
}

Status EnsureLoadedThroughCoordinator(NativeState& state, std::string key, const std::function<bool(double)>& progress,
                                      RuntimeLoadOutcome* outcome) {
    // Serves twice: it is compared with retryAt now, and after the flight it separates a failure
    // recorded during this call from an older one.
    const int64_t start = SteadyNowNanoseconds();
    inference::ProviderConfiguration configuration;
    std::filesystem::path modelDirectory;
    std::vector<inference::ValidationModelOverride> overrides;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.loaded) return Status::Success();
        const RuntimeLoadFailureRecord& record = state.loadFailure;
        if (record.recorded && start < record.retryAt) {
            if (outcome != nullptr) {
                outcome->replayed = true;
                outcome->recovery = record.recovery;
                outcome->retryAt = record.retryAt;
            }
            // The hint goes onto a copy; appended to the record itself, it would pile up with each
            // replay.
            Status replay = record.status;
            if (record.recovery == inference::FailureRecovery::Retryable) {
                const int64_t remaining = record.retryAt - start;
                // Rounds up to whole seconds: 1.2 s left reads as 2 s, exactly 3 s as 3 s.
                int64_t seconds = remaining / 1000000000 + (remaining % 1000000000 != 0 ? 1 : 0);
                if (seconds < 1) seconds = 1;
                replay.message += " Velmora will try the GPU again in " + std::to_string(seconds) + " s.";
            } else if (record.recovery != inference::FailureRecovery::Poison) {
                replay.message += " Change Inference Backend, GPU Device or CUDA Failure Policy to try again.";
            }
            return replay;
        }
        // The settings are copied so that the mutex can be released before waiting. The operation
        // and the publication lock the same mutex for the flight, and holding it here would
        // deadlock.
        configuration = state.configuration;
        modelDirectory = state.modelDirectory;
        overrides = state.validationOverrides;
    }

    const std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator = RuntimeLoadCoordinatorInstance();
    if (!coordinator) return Status(StatusCode::Cancelled, "Runtime load admission is closed");

    const inference::RuntimeLoadResult result = coordinator->LoadForeground(
        key, MakeRuntimeLoadOperation(std::move(configuration), std::move(modelDirectory), std::move(overrides), false),
        MakeRuntimeLoadPublication(key), inference::RuntimeLoadCancel(),
        [&progress](RuntimeLoadPhase, double fraction) { return progress ? progress(fraction) : true; });
    if (result.waited_on_background_provider_call) {
        inference::WriteRuntimeDiagnosticLine("runtime load wait_class=active-background-provider-call key=" + key);
    }

    std::lock_guard<std::mutex> lock(state.mutex);
    // The state decides before the result does: if another load filled it, the call succeeds
    // whatever this flight returned.
    if (state.loaded) return Status::Success();
    if (result.status.ok()) {
        // The flight published into another state: this one left the registry while it ran.
        return Status(StatusCode::Cancelled, "Runtime state was replaced while it loaded");
    }
    // Code 1 is a cancellation, so it leaves both the record and outcome untouched.
    if (result.status.codeValue() > 1) {
        const RuntimeLoadFailureRecord& record = state.loadFailure;
        // The operation has usually recorded this failure already, with failedAt at or after
        // start. Recording it again would count one failure twice and turn a 2 s back-off into 4
        // s. An older or absent record means the failure did not reach this state, for instance
        // because publication failed, and it is added here.
        if (!record.recorded || record.failedAt < start) detail::RecordLoadFailure(state, result.status);
        if (outcome != nullptr) {
            outcome->replayed = false;
            outcome->recovery = record.recovery;
            outcome->retryAt = record.retryAt;
        }
    }
    return result.status;
}

}  // namespace velmora::native::runtime
