/*
 * Drives runtime loads from a caller's request to the registered NativeState and checks what each
 * side sees afterwards. Most tests build a RenderSide, which registers an unloaded state under its
 * key, and then call EnsureLoadedThroughCoordinator; the load runs on a candidate state, whose
 * sessions publication moves into the registered one. Failures stay in that state's loadFailure
 * record and are replayed on later calls. Other tests call the publication and the load operation
 * directly, or replace the load body, to reach single steps without the whole path.
 */
#include "runtime/RuntimeLoadOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RuntimeRegistryTestSupport.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLifecycle.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {
namespace {

using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;
using inference::RuntimeLoadPhase;
using inference::testing::Configuration;
using inference::testing::DiagnosticCapture;
using inference::testing::LinesStartingWith;

constexpr int64_t kSecond = 1000000000;

// A prewarm publishes from the background while a test polls this flag, so it is read under the
// state's mutex.
bool Loaded(NativeState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.loaded;
}

// What the renderer does: settings to the installed models, the key, the registered state.
struct RenderSide {
    ProviderConfiguration configuration;
    std::filesystem::path directory;
    std::vector<inference::ValidationModelOverride> overrides;
    std::string key;
    std::shared_ptr<NativeState> state;

    // The order matters: the first call fills directory and overrides, and both the key and the
    // state are derived from them. State registers the entry that publication later finds through
    // the same key. EXPECT is used because a constructor cannot contain the fatal ASSERT macros,
    // which return from the function.
    explicit RenderSide(InferenceBackendRequest backend, int device = 0)
        : configuration(Configuration(backend, device)) {
        EXPECT_TRUE(ConfigureLocalValidationModels(configuration, directory, overrides).ok());
        key = RuntimeStateKey(configuration, directory, overrides);
        state = State(configuration, directory, overrides);
    }
};

class LoadOperations : public testing::RuntimeRegistryTest {
protected:
    // GoogleTest creates a new fixture object for each test, so this member is constructed anew
    // every time, before the test body runs.
    testing::InstalledSyntheticRuntime installed_;
};

TEST_F(LoadOperations, ARenderLoadsTheSyntheticRuntimeThroughTheCoordinator) {
    DiagnosticCapture capture;
    RenderSide render(InferenceBackendRequest::Cpu);
    const uint64_t identity = render.state->identity;
    std::vector<double> fractions;
    RuntimeLoadOutcome outcome;
    const Status loaded = EnsureLoadedThroughCoordinator(
        *render.state, render.key,
        [&](double f) {
            fractions.push_back(f);
            return true;
        },
        &outcome);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    EXPECT_TRUE(Loaded(*render.state));
    EXPECT_EQ(render.state->identity, identity) << "the loaded sessions moved into the registered state";
    // Looking the state up again must give the same pointer: publication filled the registered
    // object and did not put the candidate in its place, so pointers held by renderers stay valid.
    EXPECT_EQ(State(render.configuration, render.directory, {}), render.state);
    EXPECT_FALSE(outcome.replayed);
    EXPECT_EQ(outcome.recovery, FailureRecovery::None);
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(LinesStartingWith(capture, "backend initialized request=cpu resolved=cpu ").size(), 1u);

    const auto statistics = RuntimeLoadCoordinatorInstance()->Statistics();
    EXPECT_EQ(statistics.accepted_foreground, 1u);
    EXPECT_EQ(statistics.published, 1u);

    // Loaded: the next call does not go to the coordinator.
    EXPECT_TRUE(EnsureLoadedThroughCoordinator(*render.state, render.key, {}, nullptr).ok());
    // The count still covers only the first call, since a loaded state returns early. The empty
    // callback and the null outcome show that both arguments are optional.
    EXPECT_EQ(RuntimeLoadCoordinatorInstance()->Statistics().builds_started, 1u);
}

TEST_F(LoadOperations, AnAutomaticRequestEndsOnTheCpuWithItsFallbackReason) {
    DiagnosticCapture capture;
    RenderSide render(InferenceBackendRequest::Auto);
    ASSERT_TRUE(EnsureLoadedThroughCoordinator(*render.state, render.key, {}, nullptr).ok());
    std::lock_guard<std::mutex> lock(render.state->mutex);
    EXPECT_EQ(render.state->selection.backend, inference::ResolvedInferenceBackend::Cpu);
    EXPECT_FALSE(render.state->selection.fallback_reason.empty());
    const auto backend = LinesStartingWith(capture, "backend initialized request=auto resolved=cpu ");
    ASSERT_EQ(backend.size(), 1u);
    // Including the next field's name in the search pins the whole reason; a logged value that
    // merely began with it would not match.
    EXPECT_NE(backend[0].find(" fallback=" + render.state->selection.fallback_reason + " fallback_class="),
              std::string::npos);
}

TEST_F(LoadOperations, AFailedLoadIsRecordedOnceAndThenReplayedWithAHint) {
    std::string bytes = testing::ReadFile(installed_.ModelDirectory() / "motion_extractor.onnx");
    // Flipping one bit leaves the file present and at its usual length, so the load has to notice
    // the changed content. It is written before the render side is set up and the load starts.
    bytes[10] ^= 1;
    testing::WriteFile(installed_.ModelDirectory() / "motion_extractor.onnx", bytes);

    RenderSide render(InferenceBackendRequest::Cpu);
    RuntimeLoadOutcome outcome;
    const Status failed = EnsureLoadedThroughCoordinator(*render.state, render.key, {}, &outcome);
    EXPECT_EQ(failed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
    EXPECT_FALSE(outcome.replayed);
    EXPECT_EQ(outcome.recovery, FailureRecovery::Permanent);
    // A Cpu request has no GPU to wait for, so the failure is Permanent and carries the sentinel
    // instead of a due time.
    EXPECT_EQ(outcome.retryAt, kRuntimeLoadNeverRetry);
    {
        std::lock_guard<std::mutex> lock(render.state->mutex);
        EXPECT_EQ(render.state->loadFailure.failureCount, 1u) << "recorded by the operation, not again by the caller";
    }

    RuntimeLoadOutcome replayOutcome;
    const Status replay = EnsureLoadedThroughCoordinator(*render.state, render.key, {}, &replayOutcome);
    // The replay repeats the recorded message and appends what the user can change, because
    // waiting will not help with a permanent failure.
    EXPECT_EQ(replay.message,
              failed.message + " Change Inference Backend, GPU Device or CUDA Failure Policy to try again.");
    EXPECT_TRUE(replayOutcome.replayed);
    EXPECT_EQ(replayOutcome.recovery, FailureRecovery::Permanent);
    EXPECT_EQ(RuntimeLoadCoordinatorInstance()->Statistics().builds_started, 1u) << "a replay does not load";
}

TEST_F(LoadOperations, ReplayedGpuFailuresSayWhenTheGpuIsTriedAgain) {
    RenderSide render(InferenceBackendRequest::CoreMl);
    // The wait is rounded up to whole seconds: 4.2 s reads as 5 s, and 0.3 s as 1 s, never as 0 s.
    // A poisoned runtime gets no promise of a retry, even though its row has the same due time as
    // the first.
    struct Case {
        FailureRecovery recovery;
        int64_t dueIn;
        std::string suffix;
    } cases[] = {
        {FailureRecovery::Retryable, 4200000000, " Velmora will try the GPU again in 5 s."},
        {FailureRecovery::Retryable, 300000000, " Velmora will try the GPU again in 1 s."},
        {FailureRecovery::Poison, 4200000000, ""},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(render.state->mutex);
            // Writing the record by hand gives exact due times without running a CoreMl load. Each
            // row sets every field the replay checks depend on, so nothing carries over from the
            // row before.
            RuntimeLoadFailureRecord& record = render.state->loadFailure;
            record.status =
                Status(StatusCode::GpuOutOfMemory, "The GPU ran out of memory.", FailureClass::GpuOutOfMemory);
            record.recovery = c.recovery;
            record.recorded = true;
            record.failedAt = SteadyNowNanoseconds();
            // Some time passes before the call reads the clock again. With 4.2 s there are 200 ms
            // to spare before the rounded value would drop from 5 to 4.
            record.retryAt = record.failedAt + c.dueIn;
        }
        RuntimeLoadOutcome outcome;
        const Status replay = EnsureLoadedThroughCoordinator(*render.state, render.key, {}, &outcome);
        EXPECT_EQ(replay.code, StatusCode::GpuOutOfMemory);
        EXPECT_EQ(replay.failureClass, FailureClass::GpuOutOfMemory);
        EXPECT_EQ(replay.message, "The GPU ran out of memory." + c.suffix);
        EXPECT_TRUE(outcome.replayed);
        EXPECT_EQ(outcome.recovery, c.recovery);
    }
}

TEST_F(LoadOperations, NothingLoadsWhileAdmissionIsClosed) {
    RenderSide render(InferenceBackendRequest::Cpu);
    // Held from before the release until the end of the body, so closing admission, the refused
    // load and the reopening form one pressure operation.
    std::lock_guard<std::mutex> pressure(RuntimePressureOperationMutex());
    ReleaseNativeAccelerationForMemoryPressure();
    const Status closed = EnsureLoadedThroughCoordinator(*render.state, render.key, {}, nullptr);
    EXPECT_EQ(closed.code, StatusCode::Cancelled);
    EXPECT_EQ(closed.message, "Runtime load admission is closed");
    // A refusal is a cancellation and not a load failure; recording it would make later calls
    // replay an error although nothing was tried.
    EXPECT_FALSE(render.state->loadFailure.recorded);
    // Reopens admission while the pressure mutex is still held, as the guard is only released when
    // the body ends.
    ReopenRuntimeNativeAdmissionAfterPressure();
}

TEST_F(LoadOperations, AStateThatLeftTheRegistryIsReportedAsSuperseded) {
    // The replacement body succeeds at once without reading a model, which leaves only the
    // coordination and publication steps under test.
    SetRuntimeLoadBodyForTesting([](NativeState&, const std::function<bool(double)>&) { return Status::Success(); });
    RenderSide render(InferenceBackendRequest::Cpu);
    // Built directly and not through State, so the registry does not know this object although it
    // has the same settings as the registered one. The load runs for the key, succeeds, and still
    // leaves this caller with Cancelled, because its own state received no sessions.
    NativeState stale(render.configuration, render.directory, {});
    const Status superseded = EnsureLoadedThroughCoordinator(stale, render.key, {}, nullptr);
    EXPECT_EQ(superseded.code, StatusCode::Cancelled);
    EXPECT_FALSE(stale.loaded);
    EXPECT_TRUE(Loaded(*render.state)) << "the flight published into the registered state";
}

TEST_F(LoadOperations, AnExceptionInsideTheLoadBecomesARecordedFailure) {
    SetRuntimeLoadBodyForTesting(
        [](NativeState&, const std::function<bool(double)>&) -> Status { throw std::runtime_error("disk vanished"); });
    RenderSide render(InferenceBackendRequest::Cpu);
    const Status failed = EnsureLoadedThroughCoordinator(*render.state, render.key, {}, nullptr);
    // The exception must not escape to the renderer. It becomes a status with the text of what()
    // after a fixed prefix, and it is counted once like an ordinary failure.
    EXPECT_EQ(failed.code, StatusCode::Internal);
    EXPECT_EQ(failed.message, "Runtime load failed: disk vanished");
    EXPECT_EQ(failed.failureClass, FailureClass::Other);
    std::lock_guard<std::mutex> lock(render.state->mutex);
    EXPECT_TRUE(render.state->loadFailure.recorded);
    EXPECT_EQ(render.state->loadFailure.failureCount, 1u);
}

TEST_F(LoadOperations, PublicationInstallsOnlyIntoAnUnloadedState) {
    // The device numbers 5 and 6 give the two halves of this test different keys, so the second
    // half starts with an unloaded entry. No load runs here, so the directory only serves as part
    // of the key.
    const ProviderConfiguration configuration = Configuration(InferenceBackendRequest::Cpu, 5);
    const std::string key = RuntimeStateKey(configuration, "/m", {});
    const auto publish = MakeRuntimeLoadPublication(key);

    auto candidate =
        std::make_shared<NativeState>(configuration, "/m", std::vector<inference::ValidationModelOverride>{});
    EXPECT_FALSE(publish(nullptr));
    EXPECT_FALSE(publish(candidate)) << "an unloaded candidate is never published";

    // No state for the key yet: the candidate itself is registered.
    candidate->loaded = true;
    EXPECT_TRUE(publish(candidate));
    EXPECT_EQ(State(configuration, "/m", {}), candidate);
    EXPECT_TRUE(publish(candidate)) << "publishing the registered state itself changes nothing";

    // An unloaded registered state takes over the candidate's sessions and keeps its identity.
    const ProviderConfiguration other = Configuration(InferenceBackendRequest::Cpu, 6);
    const std::string otherKey = RuntimeStateKey(other, "/m", {});
    auto registered = State(other, "/m", {});
    const uint64_t identity = registered->identity;
    // Set by hand to prove that a successful publication also clears an earlier failure, which
    // would otherwise remain beside loaded sessions.
    registered->loadFailure.recorded = true;
    auto loaded = std::make_shared<NativeState>(other, "/m", std::vector<inference::ValidationModelOverride>{});
    loaded->loaded = true;
    // These three values differ from what a new state is expected to hold, so finding them in the
    // registered state later proves that they were moved over.
    loaded->movingTierWarmedUp = true;
    loaded->manifestFingerprint = 42;
    loaded->selection.provider_name = "moved";
    EXPECT_TRUE(MakeRuntimeLoadPublication(otherKey)(loaded));
    EXPECT_EQ(State(other, "/m", {}), registered);
    EXPECT_TRUE(registered->loaded);
    EXPECT_TRUE(registered->movingTierWarmedUp);
    EXPECT_EQ(registered->identity, identity);
    EXPECT_EQ(registered->manifestFingerprint, 42u);
    EXPECT_EQ(registered->selection.provider_name, "moved");
    EXPECT_FALSE(registered->loadFailure.recorded);

    // A loaded registered state refuses a second candidate and stays as it was.
    auto late = std::make_shared<NativeState>(other, "/m", std::vector<inference::ValidationModelOverride>{});
    late->loaded = true;
    // A value other than 42, so that a partial takeover by the refused candidate would be visible.
    late->manifestFingerprint = 7;
    EXPECT_FALSE(MakeRuntimeLoadPublication(otherKey)(late));
    EXPECT_EQ(registered->manifestFingerprint, 42u);
}

TEST_F(LoadOperations, APrewarmLoadsAndWarmsUpInTheBackground) {
    DiagnosticCapture capture;
    RequestConfiguredRuntimePrewarm(Configuration(InferenceBackendRequest::Cpu));
    // The prewarm may publish before or after this line. If it was first, State returns the
    // published candidate; if not, the entry registered here takes over the candidate's sessions.
    // Both orders end with a loaded state in render.
    RenderSide render(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(testing::Eventually([&] { return Loaded(*render.state); }));
    {
        std::lock_guard<std::mutex> lock(render.state->mutex);
        // Checked as soon as the state shows as loaded, so the warm-up has to be finished before
        // publication and not follow it.
        EXPECT_TRUE(render.state->movingTierWarmedUp);
    }
    const auto completed = LinesStartingWith(capture, "runtime prewarm completed total_ms=");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_NE(completed[0].find(" final_decoder=onnxruntime final_dimension=512 final_resident="), std::string::npos)
        << completed[0];
}

TEST_F(LoadOperations, AWarmUpGivesWayToAWaitingRender) {
    // The operation is called directly, without the coordinator, so the test itself supplies the
    // cancel check and the progress answers. The final true asks for the warm-up.
    const auto operation =
        MakeRuntimeLoadOperation(Configuration(InferenceBackendRequest::Cpu), installed_.ModelDirectory(), {}, true);
    DiagnosticCapture capture;
    const auto never = [] { return false; };
    // The coordinator answers false once a foreground caller waits for the flight.
    const auto yielding = [](RuntimeLoadPhase phase, double fraction) {
        // Refuses a single report, the one at 0.98 during warm-up, and accepts everything before
        // it, so the load itself completes. The comparison is exact: if the operation reported
        // another fraction, nothing would be refused and the warm-up check below would fail.
        return !(phase == RuntimeLoadPhase::WarmingUp && fraction == 0.98);
    };
    const auto result = operation(never, yielding);
    ASSERT_TRUE(result.status.ok()) << result.status.message;
    ASSERT_TRUE(result.payload);
    // The payload carries no type of its own and the cast checks nothing, so it must name the type
    // the operation stored. The result shares ownership with the payload.
    const auto candidate = std::static_pointer_cast<NativeState>(result.payload);
    EXPECT_TRUE(candidate->loaded);
    // Yielding costs only the warm-up: the loaded sessions are still handed over, so the waiting
    // render need not load them again.
    EXPECT_FALSE(candidate->movingTierWarmedUp);
    EXPECT_EQ(LinesStartingWith(capture, "runtime prewarm yielded to a foreground load").size(), 1u);

    // Skipped before it starts, the candidate is handed over without warm-up too.
    const auto skipped =
        operation(never, [](RuntimeLoadPhase phase, double) { return phase != RuntimeLoadPhase::WarmingUp; });
    ASSERT_TRUE(skipped.status.ok());
    EXPECT_TRUE(skipped.payload);
    // The shorter prefix also matches the line from the first run, so a total of 1 means that a
    // warm-up skipped at the start logs nothing.
    EXPECT_EQ(LinesStartingWith(capture, "runtime prewarm yielded").size(), 1u);

    // Cancelled instead: nothing to publish.
    const auto cancelled = operation([] { return true; }, [](RuntimeLoadPhase, double) { return true; });
    // Progress agrees to every step here, so the cancel check alone ends the operation. Unlike a
    // yield, this drops the candidate.
    EXPECT_EQ(cancelled.status.code, StatusCode::Cancelled);
    EXPECT_FALSE(cancelled.payload);
}

}  // namespace
}  // namespace velmora::native::runtime
