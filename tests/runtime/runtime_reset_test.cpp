/*
 * Exercises ResetRuntimeLoadStateForUserChange and QuarantinePoisonedStates on states planted in
 * the registry, without loading a model. Register writes the loaded flag and backend selection by
 * hand, the call under test runs, and the tests then compare the captured diagnostic lines and ask
 * the registry whether it still returns the same state. Where the outcome depends on CUDA being
 * admissible, a test installs a precheck callback that chooses the placement reported.
 */
#include "runtime/RuntimeReset.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RuntimeRegistryTestSupport.h"
#include "runtime/CudaPoison.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {
namespace {

using inference::CudaPlacement;
using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;
using inference::ResolvedInferenceBackend;
using inference::testing::Configuration;
using inference::testing::DiagnosticCapture;

// Holds a strong reference, so a state the registry drops stays alive here and its address cannot
// be reused by a replacement. That is what makes the pointer comparison in StillRegistered
// reliable.
struct Registered {
    std::shared_ptr<NativeState> state;
    std::string key;
};

// A registered state put into the condition a load would have left it in.
Registered Register(const ProviderConfiguration& configuration, bool loaded, ResolvedInferenceBackend backend,
                    CudaPlacement placement = CudaPlacement::All) {
    // The key is built from the same three arguments as the state, so it names the entry that
    // State has just returned.
    Registered out{State(configuration, "/m", {}), RuntimeStateKey(configuration, "/m", {})};
    std::lock_guard<std::mutex> lock(out.state->mutex);
    out.state->loaded = loaded;
    out.state->selection.request = configuration.backend;
    out.state->selection.backend = backend;
    // Derived from the backend: Cpu gives false, while CoreMl and Cuda give true. The quarantine
    // test relies on this to tell its loaded CPU state from its loaded CoreMl ones.
    out.state->selection.accelerated = backend != ResolvedInferenceBackend::Cpu;
    out.state->selection.cuda_placement = placement;
    return out;
}

// State registers a new state when the key has no entry, so a dropped state shows up as a
// different pointer. A false answer therefore leaves a replacement behind in the registry; ask
// only after the reset under test has run.
bool StillRegistered(const Registered& registered) {
    return State(registered.state->configuration, "/m", {}) == registered.state;
}

class RuntimeReset : public testing::RuntimeRegistryTest {};

// No precheck callback is installed here, so the expected text holds for a build whose own
// precheck reports CUDA as unavailable. With that answer the CPU runtime stays, and the reason is
// logged.
TEST_F(RuntimeReset, KeepsAnAutomaticCpuRuntimeWhenCudaIsUnavailable) {
    const Registered cpu = Register(Configuration(InferenceBackendRequest::Auto), true, ResolvedInferenceBackend::Cpu);
    DiagnosticCapture capture;
    ResetRuntimeLoadStateForUserChange(cpu.key, cpu.state->configuration);
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"runtime auto cpu kept reason=hardware-setting-change precheck=CUDA is "
                                       "unavailable on this platform build key=" +
                                       cpu.key});
    EXPECT_TRUE(StillRegistered(cpu));
}

TEST_F(RuntimeReset, ForgetsARecordedFailureSoTheNextRenderLoads) {
    const Registered failed =
        Register(Configuration(InferenceBackendRequest::CoreMl), false, ResolvedInferenceBackend::CoreMl);
    {
        // The block gives the mutex back before the reset works on the same state. std::mutex is
        // not recursive, so code that locks it again on this thread must not run while this guard
        // lives.
        std::lock_guard<std::mutex> lock(failed.state->mutex);
        RecordRuntimeLoadFailure(failed.state->loadFailure, failed.state->identity, failed.state->configuration,
                                 Status(StatusCode::GpuOutOfMemory, "oom", FailureClass::GpuOutOfMemory),
                                 SteadyNowNanoseconds());
        ASSERT_TRUE(failed.state->loadFailure.recorded);
    }
    DiagnosticCapture capture;
    ResetRuntimeLoadStateForUserChange(failed.key, failed.state->configuration);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"runtime load failure cleared reason=hardware-setting-change "
                                                        "class=gpu-out-of-memory key=" +
                                                        failed.key});
    std::lock_guard<std::mutex> lock(failed.state->mutex);
    // Both the flag and the count have to go back: a leftover count would carry the old failure
    // into the next one recorded.
    EXPECT_FALSE(failed.state->loadFailure.recorded);
    EXPECT_EQ(failed.state->loadFailure.failureCount, 0u);
}

TEST_F(RuntimeReset, LeavesEverythingElseAlone) {
    // Each state misses a reset for its own reason: this one is loaded on CoreMl, the next was
    // asked to use the CPU, and the idle one has neither loaded nor recorded a failure.
    const Registered coreml =
        Register(Configuration(InferenceBackendRequest::CoreMl), true, ResolvedInferenceBackend::CoreMl);
    const Registered cpu =
        Register(Configuration(InferenceBackendRequest::Cpu, 1), true, ResolvedInferenceBackend::Cpu);
    const Registered idle =
        Register(Configuration(InferenceBackendRequest::Auto, 2), false, ResolvedInferenceBackend::Cpu);
    DiagnosticCapture capture;
    for (const Registered* r : {&coreml, &cpu, &idle})
        ResetRuntimeLoadStateForUserChange(r->key, r->state->configuration);
    // A key that was not taken from any of the registered states must be passed over just as
    // silently.
    ResetRuntimeLoadStateForUserChange(std::string(64, '0'), Configuration(InferenceBackendRequest::Auto));
    EXPECT_TRUE(capture.Lines().empty());
    for (const Registered* r : {&coreml, &cpu, &idle}) EXPECT_TRUE(StillRegistered(*r));
}

TEST_F(RuntimeReset, DropsRuntimesThatSettledForLessThanIsNowAdmissible) {
    SetCudaAdmissionPrecheckForTesting([](const ProviderConfiguration&, CudaPlacement& placement) {
        placement = CudaPlacement::All;
        return Status::Success();
    });
    // Loaded with less than the precheck now offers: MovingDecoder against All. The automatic
    // state below is the other such case, having settled on the CPU while CUDA is admissible.
    const Registered degraded = Register(Configuration(InferenceBackendRequest::Cuda), true,
                                         ResolvedInferenceBackend::Cuda, CudaPlacement::MovingDecoder);
    const Registered whole =
        Register(Configuration(InferenceBackendRequest::Cuda, 1), true, ResolvedInferenceBackend::Cuda);
    const Registered automatic =
        Register(Configuration(InferenceBackendRequest::Auto, 2), true, ResolvedInferenceBackend::Cpu);
    DiagnosticCapture capture;
    for (const Registered* r : {&degraded, &whole, &automatic}) {
        ResetRuntimeLoadStateForUserChange(r->key, r->state->configuration);
    }
    // Three resets give two lines, in call order, because the whole runtime is passed over without
    // one. The extra parentheses keep the preprocessor from splitting the braced list at its
    // comma.
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{
                  "runtime cuda placement dropped reason=hardware-setting-change precheck=admissible placement=all "
                  "key=" +
                      degraded.key,
                  "runtime auto cpu dropped reason=hardware-setting-change precheck=admissible placement=all key=" +
                      automatic.key}));
    EXPECT_FALSE(StillRegistered(degraded));
    EXPECT_TRUE(StillRegistered(whole)) << "a CUDA runtime with everything on the GPU is left alone";
    EXPECT_FALSE(StillRegistered(automatic));
}

TEST_F(RuntimeReset, KeepsADegradedPlacementThatIsAllThatIsAdmissible) {
    SetCudaAdmissionPrecheckForTesting([](const ProviderConfiguration&, CudaPlacement& placement) {
        // Differs from the state's MovingDecoder but is still not All, so a mere difference in
        // placement must not cause a drop. The line expected below prints this reported placement,
        // not the one the state holds.
        placement = CudaPlacement::Preparation;
        return Status::Success();
    });
    const Registered degraded = Register(Configuration(InferenceBackendRequest::Cuda), true,
                                         ResolvedInferenceBackend::Cuda, CudaPlacement::MovingDecoder);
    DiagnosticCapture capture;
    ResetRuntimeLoadStateForUserChange(degraded.key, degraded.state->configuration);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"runtime cuda placement kept reason=hardware-setting-change "
                                                        "placement=preparation key=" +
                                                        degraded.key});
    EXPECT_TRUE(StillRegistered(degraded));
}

TEST_F(RuntimeReset, ADropNeverErasesANewerState) {
    const Registered first =
        Register(Configuration(InferenceBackendRequest::Auto), true, ResolvedInferenceBackend::Cpu);
    // While the reset runs its precheck the entry is replaced: a purge empties the registry and the
    // next render registers a new state for the key.
    std::shared_ptr<NativeState> newer;
    // Runs inside the reset, after the reset was called for the first state and before it can act
    // on the answer, which makes the race repeatable on one thread.
    SetCudaAdmissionPrecheckForTesting([&](const ProviderConfiguration&, CudaPlacement& placement) {
        {
            // The purge and the reopening run as a pair under the pressure mutex, which is
            // released before State registers the replacement.
            std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
            ReleaseNativeAccelerationForMemoryPressure();
            ReopenRuntimeNativeAdmissionAfterPressure();
        }
        newer = State(first.state->configuration, "/m", {});
        placement = CudaPlacement::All;
        return Status::Success();
    });
    DiagnosticCapture capture;
    ResetRuntimeLoadStateForUserChange(first.key, first.state->configuration);
    // Only lines with this prefix are counted, so other diagnostics written meanwhile do not
    // matter.
    EXPECT_EQ(capture.CountStartingWith("runtime auto cpu dropped"), 0u);
    // Proves that the precheck ran and the entry was replaced; a reset that returned early would
    // leave this null.
    ASSERT_TRUE(newer);
    // A drop that went by the key alone would have erased the newer state, and State would return
    // a third one here.
    EXPECT_EQ(State(first.state->configuration, "/m", {}), newer);
}

TEST_F(RuntimeReset, QuarantineParksLoadedAcceleratedStates) {
    const Registered cpu = Register(Configuration(InferenceBackendRequest::Cpu), true, ResolvedInferenceBackend::Cpu);
    DiagnosticCapture capture;
    // The CPU state is loaded but not accelerated, so nothing is parked and nothing is logged.
    EXPECT_EQ(QuarantinePoisonedStates(), 0u);
    EXPECT_TRUE(capture.Lines().empty());

    Registered coreml1 =
        Register(Configuration(InferenceBackendRequest::CoreMl, 1), true, ResolvedInferenceBackend::CoreMl);
    Registered coreml2 =
        Register(Configuration(InferenceBackendRequest::CoreMl, 2), true, ResolvedInferenceBackend::CoreMl);
    const Registered unloaded =
        Register(Configuration(InferenceBackendRequest::CoreMl, 3), false, ResolvedInferenceBackend::CoreMl);
    // Weak references watch the two states without keeping them alive.
    const std::weak_ptr<NativeState> first = coreml1.state;
    const std::weak_ptr<NativeState> second = coreml2.state;
    // Two of the four states qualify: the CPU one is not accelerated and the last CoreMl one is
    // not loaded.
    EXPECT_EQ(QuarantinePoisonedStates(), 2u);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"runtime quarantined poisoned cuda states count=2"});
    // With the test's own references gone, a state that has not expired must be owned elsewhere.
    coreml1.state.reset();
    coreml2.state.reset();
    EXPECT_FALSE(first.expired()) << "quarantined states are never destroyed";
    EXPECT_FALSE(second.expired());
    // The parked state has left the registry, so the same configuration gets a fresh one. An
    // expired pointer would lock to null and pass here as well, which is why the expiry checks
    // come first.
    EXPECT_NE(State(Configuration(InferenceBackendRequest::CoreMl, 1), "/m", {}), first.lock());
    EXPECT_TRUE(StillRegistered(unloaded));
    EXPECT_TRUE(StillRegistered(cpu));
}

}  // namespace
}  // namespace velmora::native::runtime
