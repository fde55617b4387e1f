/*
 * Drives EnsureLoaded and EnsureTemporalLocalizationLoaded against a synthetic installed runtime
 * and checks what they leave in a NativeState, in the diagnostics and in the returned Status. A
 * test builds its state with Candidate, loads it, then reads selection, manifestFingerprint and
 * loadFailure. Broken installations are made by altering files below installed_ before the call
 * that is meant to notice them. A DiagnosticCapture has to exist before the load whose lines it
 * should hold. Order within a test matters, because a finished load or a recorded failure changes
 * what the next call on the same state does.
 */
#include "runtime/RuntimeLoading.h"

#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RuntimeRegistryTestSupport.h"
#include "runtime/CudaPoison.h"
#include "runtime/RuntimeRegistry.h"

namespace velmora::native::runtime {
namespace {

namespace fs = std::filesystem;
using inference::FailureRecovery;
using inference::InferenceBackendRequest;
using inference::ProviderConfiguration;
using inference::ValidationModelOverride;
using inference::testing::Configuration;
using inference::testing::DiagnosticCapture;
using inference::testing::LinesStartingWith;

// These are the standard 64-bit FNV-1a parameters. The basis is also the hash of zero bytes, which
// the empty-manifest test relies on.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// In nanoseconds, the unit in which retryAt and failedAt are compared.
constexpr int64_t kSecond = 1000000000;

// FNV-1a: the xor comes before the multiply, and unsigned overflow wraps as the hash needs.
// Passing an earlier result as hash continues it, so Fnv(b, Fnv(a)) equals Fnv(a + b); the
// override test uses this to fold a digest in after the manifest bytes.
uint64_t Fnv(const std::string& bytes, uint64_t hash = kFnvOffsetBasis) {
    // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended, which would
    // disturb the upper bits in the xor.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    return hash;
}

// The value of key in a line of blank-separated key=value fields whose values hold no blanks.
std::string Field(const std::string& line, const std::string& key) {
    // The leading blank keeps a key from matching the tail of a longer one: "dimension" does not
    // find "final_dimension=512". It also means that a field at the very start of the line is not
    // found.
    const std::string marker = " " + key + "=";
    const size_t at = line.find(marker);
    // A visible marker keeps a missing key apart from a key with an empty value, which gives "".
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + marker.size();
    const size_t end = line.find(' ', start);
    // The last field has no blank after it and runs to the end of the line. For " request=cpu
    // resolved=cpu" and the key request, start is 9 and end is 12, which gives "cpu".
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True when every key appears, in this order.
bool KeysInOrder(const std::string& line, const std::vector<std::string>& keys) {
    size_t from = 0;
    for (const std::string& key : keys) {
        const size_t at = line.find(" " + key + "=", from);
        if (at == std::string::npos) return false;
        // Resuming just past the previous match enforces the order but lets other fields stand in
        // between, so a line with the extra fallback fields still passes.
        from = at + 1;
    }
    return true;
}

// Expected order of the fields in the "backend initialized" line. Fields written only after a
// fallback, such as fallback_class, are left out so that the list fits lines with and without
// them.
const std::vector<std::string> kBackendKeys = {
    "request",
    "resolved",
    "provider",
    "device",
    "final_decoder",
    "final_dimension",
    "final_graph_identity",
    "final_runtime_set_identity",
    "preview_decoder",
    "preview_dimension",
    "preview_precision",
    "preview_graph_identity",
    "economy_decoder",
    "economy_native_dimension",
    "economy_public_dimension",
    "economy_precision",
    "economy_graph_identity",
    "accelerated",
    "artifact_sha256",
    "model_variant",
    "fallback",
    "capacity",
    "cuda_admission",
    "cuda_placement",
    "device_free_bytes",
    "ort",
};

class RuntimeLoading : public testing::RuntimeRegistryTest {
protected:
    // Builds the state directly instead of asking the registry, so two calls give two separate
    // states even for equal settings, and no earlier failure or load carries over.
    std::shared_ptr<NativeState> Candidate(InferenceBackendRequest backend,
                                           std::vector<ValidationModelOverride> overrides = {}) {
        return std::make_shared<NativeState>(Configuration(backend), installed_.ModelDirectory(), std::move(overrides));
    }
    // Uses the wider integrity scope, so these loads also run the installed runtime check. With a
    // null backendLine the backend line goes to the diagnostics instead of the caller.
    static Status Load(NativeState& state, const RuntimeLoadProgressCallback& progress = {},
                       std::string* backendLine = nullptr) {
        return EnsureLoaded(state, progress, backendLine, RuntimeIntegrityScope::InstalledRuntimeAndModels);
    }
    // Copies an installed model and describes the copy with its real size and digest, so
    // verification matches as it stands. A test can then spoil a single field and know which one
    // caused the failure.
    ValidationModelOverride OverrideOf(const std::string& name) {
        const fs::path copy = installed_.Root() / "validation" / name;
        const std::string bytes = testing::ReadFile(installed_.ModelDirectory() / name);
        testing::WriteFile(copy, bytes);
        ValidationModelOverride item;
        item.filename = name;
        item.path = copy;
        item.byteSize = bytes.size();
        item.sha256 = inference::Sha256Hex(bytes);
        return item;
    }
    // Changes one byte in the middle and keeps the length, so comparing sizes alone cannot notice
    // it. Xor with a nonzero value guarantees a different byte. The named file must hold at least
    // one byte.
    void Corrupt(const std::string& name) {
        std::string bytes = testing::ReadFile(installed_.ModelDirectory() / name);
        bytes[bytes.size() / 2] ^= 0x5A;
        testing::WriteFile(installed_.ModelDirectory() / name, bytes);
    }

    // As a member it is constructed after the base fixture and destroyed before it, and GoogleTest
    // creates a new fixture object for each test, so files changed by one test do not reach the
    // next.
    testing::InstalledSyntheticRuntime installed_;
};

TEST_F(RuntimeLoading, LoadsTheApprovedModelSetOnTheCpu) {
    DiagnosticCapture capture;
    auto state = Candidate(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(Load(*state).ok());
    EXPECT_TRUE(state->loaded);
    EXPECT_FALSE(state->loadFailure.recorded);
    // Without overrides the fingerprint is the plain hash of the manifest bytes.
    EXPECT_EQ(state->manifestFingerprint, Fnv(testing::ReadFile(installed_.ManifestPath())));
    EXPECT_EQ(state->selection.backend, inference::ResolvedInferenceBackend::Cpu);

    const auto timing = LinesStartingWith(capture, "runtime load timing ");
    // An assertion that ends the test is needed here, since timing[0] is read next.
    ASSERT_EQ(timing.size(), 1u);
    // regex_match has to cover the whole line, so an additional trailing field would fail here
    // too.
    EXPECT_TRUE(
        std::regex_match(timing[0], std::regex("runtime load timing prefetched=9 models_verified_ms=[0-9]+\\.[0-9]{6} "
                                               "provider_resolved_ms=[0-9]+\\.[0-9]{6} "
                                               "sessions_loaded_ms=[0-9]+\\.[0-9]{6}")))
        << timing[0];
    const auto backend = LinesStartingWith(capture, "backend initialized ");
    ASSERT_EQ(backend.size(), 1u);
    const std::string& line = backend[0];
    EXPECT_TRUE(KeysInOrder(line, kBackendKeys)) << line;
    EXPECT_EQ(line.find(" fallback_class="), std::string::npos) << "no fallback happened";
    EXPECT_EQ(Field(line, "request"), "cpu");
    EXPECT_EQ(Field(line, "resolved"), "cpu");
    EXPECT_EQ(Field(line, "provider"), "CPUExecutionProvider");
    EXPECT_EQ(Field(line, "device"), "0");
    EXPECT_EQ(Field(line, "final_decoder"), "onnx");
    EXPECT_EQ(Field(line, "final_dimension"), "512");
    EXPECT_EQ(Field(line, "accelerated"), "false");
    EXPECT_EQ(Field(line, "model_variant"), "production-dynamic");
    EXPECT_EQ(Field(line, "capacity"), "n/a");
    EXPECT_EQ(Field(line, "cuda_admission"), "n/a");
    EXPECT_EQ(Field(line, "cuda_placement"), "n/a");
    // Comparing the tail also proves that ort is the last field. The 5 is the length of " ort=",
    // so a version of 6 characters compares the last 11 characters of the line.
    EXPECT_EQ(line.substr(line.size() - (5 + Ort::GetVersionString().size())), " ort=" + Ort::GetVersionString());

    // A loaded state answers at once.
    EXPECT_TRUE(Load(*state).ok());
    EXPECT_EQ(LinesStartingWith(capture, "backend initialized ").size(), 1u);
}

TEST_F(RuntimeLoading, HandsTheBackendLineToTheCaller) {
    DiagnosticCapture capture;
    auto state = Candidate(InferenceBackendRequest::Cpu);
    std::string line;
    ASSERT_TRUE(Load(*state, {}, &line).ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind("backend initialized request=cpu resolved=cpu ", 0), 0u) << line;
    // The line goes to one place only: once the caller receives it, the diagnostics no longer do.
    // The timing line is still written there.
    EXPECT_TRUE(LinesStartingWith(capture, "backend initialized").empty());
    EXPECT_EQ(LinesStartingWith(capture, "runtime load timing ").size(), 1u);
}

TEST_F(RuntimeLoading, AutomaticRequestFallsBackToTheCpu) {
    DiagnosticCapture capture;
    auto state = Candidate(InferenceBackendRequest::Auto);
    ASSERT_TRUE(Load(*state).ok());
    // The request stays Auto while backend holds the outcome, so the two together tell a CPU that
    // was asked for from one reached by fallback.
    EXPECT_EQ(state->selection.request, InferenceBackendRequest::Auto);
    EXPECT_EQ(state->selection.backend, inference::ResolvedInferenceBackend::Cpu);
    EXPECT_FALSE(state->selection.accelerated);
    EXPECT_FALSE(state->selection.fallback_reason.empty());
    EXPECT_NE(state->selection.fallback_class, FailureClass::Unclassified);

    const auto backend = LinesStartingWith(capture, "backend initialized ");
    ASSERT_EQ(backend.size(), 1u);
    const std::string& line = backend[0];
    EXPECT_EQ(Field(line, "request"), "auto");
    EXPECT_EQ(Field(line, "resolved"), "cpu");
    EXPECT_EQ(Field(line, "accelerated"), "false");
    // Matched as one run because Field would cut a reason at its first blank. Including "
    // capacity=n/a" pins the class and the recovery between the reason and the capacity.
    EXPECT_NE(line.find(" fallback=" + state->selection.fallback_reason + " fallback_class=" +
                        inference::ToString(state->selection.fallback_class) + " fallback_recovery=" +
                        inference::ToString(inference::RecoveryForFailure(state->selection.fallback_class)) +
                        " capacity=n/a"),
              std::string::npos)
        << line;
}

TEST_F(RuntimeLoading, CoreMlRequestIsNotMovedToTheCpuAndBacksOff) {
    auto state = Candidate(InferenceBackendRequest::CoreMl);
    const Status first = Load(*state);
    ASSERT_GT(first.codeValue(), 1);
    EXPECT_FALSE(state->loaded);
    // An explicit request keeps its backend even in failure; only the automatic request may end on
    // the CPU.
    EXPECT_EQ(state->selection.backend, inference::ResolvedInferenceBackend::CoreMl);
    ASSERT_TRUE(state->loadFailure.recorded);
    EXPECT_EQ(state->loadFailure.recovery, FailureRecovery::Retryable);
    EXPECT_EQ(state->loadFailure.failureCount, 1u);
    const int64_t firstDelay = state->loadFailure.retryAt - state->loadFailure.failedAt;
    // The window is 1.6 s up to but not including 2.4 s, a fifth either side of 2 s, so the exact
    // delay may vary. Multiplying before dividing keeps the bounds whole.
    EXPECT_GE(firstDelay, 16 * kSecond / 10);
    EXPECT_LT(firstDelay, 24 * kSecond / 10);

    // Before the retry time the failure is replayed without loading.
    const Status replay = Load(*state);
    EXPECT_EQ(replay.code, first.code);
    EXPECT_EQ(replay.message, first.message);
    // An unchanged count is what shows that no second attempt was made.
    EXPECT_EQ(state->loadFailure.failureCount, 1u);

    // Once due, the next attempt fails again and waits twice as long.
    state->loadFailure.retryAt = 0;
    EXPECT_GT(Load(*state).codeValue(), 1);
    EXPECT_EQ(state->loadFailure.failureCount, 2u);
    const int64_t secondDelay = state->loadFailure.retryAt - state->loadFailure.failedAt;
    // From 3.2 s to just under 4.8 s. This does not overlap the first window, so a delay that
    // failed to grow would be caught.
    EXPECT_GE(secondDelay, 32 * kSecond / 10);
    EXPECT_LT(secondDelay, 48 * kSecond / 10);
}

TEST_F(RuntimeLoading, ACorruptModelFailsIntegrityAndStandsUntilCleared) {
    Corrupt("stitching.onnx");
    DiagnosticCapture capture;
    auto state = Candidate(InferenceBackendRequest::Cpu);
    const Status failed = Load(*state);
    EXPECT_EQ(failed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
    ASSERT_TRUE(state->loadFailure.recorded);
    EXPECT_EQ(state->loadFailure.recovery, FailureRecovery::Permanent);
    // A permanent failure carries this sentinel instead of a computed time, so subtracting
    // failedAt from it gives no meaningful delay.
    EXPECT_EQ(state->loadFailure.retryAt, kRuntimeLoadNeverRetry);
    EXPECT_EQ(state->loadFailure.status.message, failed.message);
    EXPECT_TRUE(LinesStartingWith(capture, "backend initialized").empty());

    const Status again = Load(*state);
    EXPECT_EQ(again.message, failed.message);
    EXPECT_EQ(state->loadFailure.failureCount, 1u) << "a standing failure is replayed, not retried";
}

TEST_F(RuntimeLoading, TheInstalledRuntimeIsCheckedFirst) {
    // The stub supplies only a code and a message, yet the returned failure must also carry a
    // failure class.
    SetInstalledRuntimeIntegrityCheckForTesting(
        [] { return Status(StatusCode::ModelUnavailable, "Velmora installation integrity failed: test."); });
    auto state = Candidate(InferenceBackendRequest::Cpu);
    const Status failed = Load(*state);
    EXPECT_EQ(failed.message, "Velmora installation integrity failed: test.");
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
    EXPECT_TRUE(state->loadFailure.recorded);

    // The other scope skips that check.
    auto models = Candidate(InferenceBackendRequest::Cpu);
    // The failing check is still installed, so success here shows that this scope does not depend
    // on it.
    EXPECT_TRUE(EnsureLoaded(*models, {}, nullptr, RuntimeIntegrityScope::ModelFilesOnly).ok());
}

TEST_F(RuntimeLoading, TheModelManifestMustBeReadable) {
    fs::remove(installed_.ManifestPath());
    auto missing = Candidate(InferenceBackendRequest::Cpu);
    const Status failed = Load(*missing);
    EXPECT_EQ(failed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(failed.message, "Unable to fingerprint the installed Velmora model manifest.");
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
    EXPECT_TRUE(missing->loadFailure.recorded);
    EXPECT_FALSE(missing->loaded);

    // An empty file can be read, unlike a missing one: no byte is hashed and the fingerprint stays
    // at the offset basis.
    testing::WriteFile(installed_.ManifestPath(), "");
    // A new state is needed, because the first one holds a recorded failure that would be
    // replayed.
    auto empty = Candidate(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(Load(*empty).ok()) << "an empty manifest still has a fingerprint";
    EXPECT_EQ(empty->manifestFingerprint, kFnvOffsetBasis);
}

TEST_F(RuntimeLoading, ReportsProgressAndStopsWhenAsked) {
    std::vector<double> fractions;
    auto state = Candidate(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(Load(*state, [&](double f) {
                    fractions.push_back(f);
                    return true;
                }).ok());
    // 0.04 and 0.25 are kept out of the exact comparison, so they may be reported any number of
    // times; 0.25 is required separately to occur at least once.
    std::vector<double> milestones;
    for (double f : fractions) {
        if (f != 0.04 && f != 0.25) milestones.push_back(f);
    }
    std::vector<double> expected;
    // Runs from 0 to 8 * 0.04 / 9, about 0.0356, so none of these equals the filtered 0.04. The
    // doubles are compared exactly, and regrouping this expression could change a last bit and
    // break the match.
    for (int i = 0; i < 9; ++i) expected.push_back(i * 0.04 / 9);
    expected.insert(expected.end(), {0.05, 0.15, 0.95});
    EXPECT_EQ(milestones, expected);
    EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.25), fractions.end());

    for (double stopAt : {0.0, 0.04, 0.05, 0.25, 0.95}) {
        auto stopped = Candidate(InferenceBackendRequest::Cpu);
        // Returning false asks the load to stop, which happens at the first fraction that is not
        // below stopAt. With 0.0 that is the very first report.
        const Status cancelled = Load(*stopped, [stopAt](double f) { return f < stopAt; });
        EXPECT_EQ(cancelled.code, StatusCode::Cancelled) << stopAt;
        if (stopAt != 0.04) {  // a verification stopped from inside reports in its own words
            EXPECT_EQ(cancelled.message, "Runtime initialization was cancelled") << stopAt;
            EXPECT_EQ(cancelled.failureClass, FailureClass::Cancelled) << stopAt;
        }
        // A cancelled load leaves no failure behind, so a later attempt is neither delayed nor
        // answered with the cancellation.
        EXPECT_FALSE(stopped->loadFailure.recorded) << stopAt;
        EXPECT_FALSE(stopped->loaded) << stopAt;
    }
}

TEST_F(RuntimeLoading, ValidationOverridesAreVerifiedExactly) {
    DiagnosticCapture capture;
    const ValidationModelOverride warping = OverrideOf("warping_module.onnx");
    auto state = Candidate(InferenceBackendRequest::Cpu, {warping});
    ASSERT_TRUE(Load(*state).ok());
    // The manifest hash is the starting value and the hex text of the override's digest is folded
    // in after it, so the same manifest with another override gives another fingerprint.
    EXPECT_EQ(state->manifestFingerprint, Fnv(warping.sha256, Fnv(testing::ReadFile(installed_.ManifestPath()))));
    const auto backend = LinesStartingWith(capture, "backend initialized ");
    ASSERT_EQ(backend.size(), 1u);
    EXPECT_EQ(Field(backend[0], "model_variant"), "validation-static-mlprogram");

    // Only the digest is changed; path and size still fit the copy, so the failure must come from
    // comparing digests. It is reported as an error and not turned into a fallback.
    ValidationModelOverride wrong = warping;
    wrong.sha256 = std::string(64, '0');
    auto mismatched = Candidate(InferenceBackendRequest::Cpu, {wrong});
    const Status failed = Load(*mismatched);
    EXPECT_EQ(failed.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
}

TEST_F(RuntimeLoading, RejectedValidationModelsFallBackToTheProductionSet) {
    // The face generation runtime accepts overrides only for its Full decoder graphs.
    auto state = Candidate(InferenceBackendRequest::Cpu, {OverrideOf("retarget_eye.onnx")});
    ASSERT_TRUE(Load(*state).ok());
    EXPECT_TRUE(state->validationOverrides.empty());
    // Only the prefix is fixed; the text after it may change.
    EXPECT_EQ(state->selection.fallback_reason.rfind("Static MLProgram validation fallback: ", 0), 0u)
        << state->selection.fallback_reason;
    // The fallback rewrites the state's own configuration and drops its overrides, which is why
    // the fingerprint below has no digest folded in.
    EXPECT_EQ(state->configuration.coreml_model_format, "NeuralNetwork");
    EXPECT_EQ(state->manifestFingerprint, Fnv(testing::ReadFile(installed_.ManifestPath())));
}

TEST_F(RuntimeLoading, TemporalLocalizationLoadsOnceOnTheCpu) {
    auto state = Candidate(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(Load(*state).ok());
    std::string message;
    ASSERT_TRUE(EnsureTemporalLocalizationLoaded(*state, &message).ok());
    EXPECT_EQ(message, "temporal localization initialized provider=cpu neural_provider=CPUExecutionProvider");
    EXPECT_TRUE(state->temporalLocalizationLoaded);

    // Capturing starts after the first success, so the empty check at the end covers the repeated
    // calls alone.
    DiagnosticCapture capture;
    std::string second;
    EXPECT_TRUE(EnsureTemporalLocalizationLoaded(*state, &second).ok());
    EXPECT_TRUE(second.empty()) << "only the first success reports";
    // A null message is accepted, and even then nothing is written to the diagnostics.
    EXPECT_TRUE(EnsureTemporalLocalizationLoaded(*state, nullptr).ok());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(RuntimeLoading, ATemporalLocalizationFailureStandsUntilTheSessionsReload) {
    auto state = Candidate(InferenceBackendRequest::Cpu);
    ASSERT_TRUE(Load(*state).ok());
    const std::string original = testing::ReadFile(installed_.ModelDirectory() / "landmark.onnx");
    // Damaged only after the main load has succeeded, so the failure belongs to the temporal
    // localization step.
    Corrupt("landmark.onnx");
    const Status failed = EnsureTemporalLocalizationLoaded(*state, nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(state->temporalLocalizationLoaded);

    testing::WriteFile(installed_.ModelDirectory() / "landmark.onnx", original);
    // The file is intact again, so an identical code and message show that the stored failure is
    // answered without a new try.
    const Status again = EnsureTemporalLocalizationLoaded(*state, nullptr);
    EXPECT_EQ(again.code, failed.code);
    EXPECT_EQ(again.message, failed.message);

    // A reload of the sessions clears it.
    state->loaded = false;
    ASSERT_TRUE(Load(*state).ok());
    EXPECT_TRUE(state->temporalLocalizationFailure.ok());
    EXPECT_TRUE(EnsureTemporalLocalizationLoaded(*state, nullptr).ok());
}

TEST_F(RuntimeLoading, ALoadBodyReplacementSkipsTheLinesButRecordsFailures) {
    SetRuntimeLoadBodyForTesting(
        [](NativeState&, const std::function<bool(double)>&) { return Status(StatusCode::InvalidArgument, "bad"); });
    DiagnosticCapture capture;
    auto failing = Candidate(InferenceBackendRequest::Cpu);
    const Status failed = Load(*failing);
    // The replacement body returns InvalidArgument without naming a class; the load still reports
    // and records one.
    EXPECT_EQ(failed.failureClass, FailureClass::IntegrityOrConfiguration);
    EXPECT_TRUE(failing->loadFailure.recorded);

    SetRuntimeLoadBodyForTesting([](NativeState&, const std::function<bool(double)>&) { return Status::Success(); });
    // The earlier state would replay its failure, so the successful body is tried on a new one.
    auto state = Candidate(InferenceBackendRequest::Cpu);
    EXPECT_TRUE(Load(*state).ok());
    // The replacement touches nothing in the state, so the flag is set by EnsureLoaded itself.
    EXPECT_TRUE(state->loaded);
    // The capture spans both loads, so neither the failed nor the successful one wrote a line.
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace velmora::native::runtime
