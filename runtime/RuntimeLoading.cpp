/*
 * Takes a NativeState from its settings to usable sessions: check the installed runtime and the
 * model files, resolve a provider, create the sessions, then mark the state loaded. If session
 * creation fails, it can fall back to the production models and then, for an automatic request, to
 * the CPU. Failures other than cancellations enter the state's record, which holds off the next
 * attempt until its retry time. The CPU sessions for temporal localization are added to the state
 * in a separate, later step. The state's mutex is not taken here, so the caller must have the
 * state to itself.
 */
#include "runtime/RuntimeLoading.h"

#include <array>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "diagnostics/DiagnosticLog.h"
#include "install/ModelIntegrity.h"
#include "install/RuntimeIntegrityManifest.h"
#include "runtime/CudaPoison.h"
#include "runtime/FailureClassification.h"
#include "runtime/NativeRuntimeTextInternal.h"
#include "runtime/ProviderResolution.h"
#include "runtime/RuntimeDiagnostics.h"
#include "runtime/RuntimeRegistryInternal.h"

namespace velmora::native::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Prefetch and verification both walk this list. The progress fraction of the verification divides
// by a literal 9.0, which has to follow the length of the list.
constexpr std::array<const char*, 9> kRuntimeModelFilenames = {
    "face_detection_yunet_2026may.onnx",
    "landmark.onnx",
    "appearance_feature_extractor.onnx",
    "motion_extractor.onnx",
    "warping_module.onnx",
    "spade_generator.onnx",
    "stitching.onnx",
    "retarget_eye.onnx",
    "retarget_lip.onnx",
};
constexpr const char* kDetectorModel = "face_detection_yunet_2026may.onnx";
constexpr const char* kRefinerModel = "landmark.onnx";
constexpr const char* kModelManifest = "model-manifest.json";
constexpr const char* kCancelledMessage = "Runtime initialization was cancelled";
constexpr const char* kTemporalReason =
    "Temporal geometry is intentionally localized on CPU for deterministic cache rebuilds.";

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr size_t kManifestBlock = 16384;

void LogLine(const std::string& line) { inference::WriteRuntimeDiagnosticLine(line); }

Status CancelledStatus() { return Status(StatusCode::Cancelled, kCancelledMessage, FailureClass::Cancelled); }

// True while the load may go on.
bool Report(const RuntimeLoadProgressCallback& progress, double fraction) { return !progress || progress(fraction); }

// A cancellation callback for inner steps: asks progress with a fixed fraction.
CancelCallback CancelAt(const RuntimeLoadProgressCallback& progress, double fraction) {
    // The result is inverted, as progress returns true to go on and a cancel callback returns true
    // to stop. The callback keeps a reference, so it must not outlive the progress object.
    return [&progress, fraction] { return progress ? !progress(fraction) : false; };
}

double MillisecondsSince(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1000000.0;
}

// Applies to any status code, unlike ClassifiedRuntimeLoadFailure, which converts only two. It
// suits the integrity checks, where a failure without a class is still one of integrity or
// configuration.
Status WithIntegrityClass(Status status) {
    if (status.failureClass == FailureClass::Unclassified) status.failureClass = FailureClass::IntegrityOrConfiguration;
    return status;
}

// Allocated once and not deleted, so that it stays usable while other static objects are being
// destroyed.
std::mutex& RuntimeIntegrityCheckMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::function<Status()>& RuntimeIntegrityCheckOverride() {
    static auto* check = new std::function<Status()>();
    return *check;
}

Status CheckInstalledRuntime() {
    std::function<Status()> check;
    {
        // Copies the check under the lock and calls it afterwards, so a slow check does not block
        // the setter and a check that calls the setter does not deadlock.
        std::lock_guard<std::mutex> lock(RuntimeIntegrityCheckMutex());
        check = RuntimeIntegrityCheckOverride();
    }
    return check ? check() : inference::VerifyMacInstalledRuntimeIntegrity();
}

// The pointer refers into validationOverrides and dangles once that vector is cleared, as the
// fallback in EnsureLoaded does. With duplicate filenames the first entry wins.
const inference::ValidationModelOverride* OverrideFor(const NativeState& state, std::string_view name) {
    for (const inference::ValidationModelOverride& item : state.validationOverrides) {
        if (item.filename == name) return &item;
    }
    return nullptr;
}

// Hands every model file to the background hashing workers; returns how many were listed.
size_t PrefetchModelSet(const NativeState& state) {
    try {
        std::vector<inference::IntegrityExpectation> expectations;
        for (const char* name : kRuntimeModelFilenames) {
            if (const inference::ValidationModelOverride* item = OverrideFor(state, name)) {
                inference::IntegrityExpectation expectation;
                expectation.path = item->path;
                expectation.name = name;
                expectation.size = item->byteSize;
                expectation.sha256 = item->sha256;
                expectations.push_back(std::move(expectation));
                continue;
            }
            inference::IntegrityExpectation expectation;
            // A model without an approved expectation is left out rather than reported, so the
            // count can be below 9; the verification step decides whether that is an error.
            if (inference::ApprovedModelExpectation(state.modelDirectory / name, name, expectation)) {
                expectations.push_back(std::move(expectation));
            }
        }
        // Taken before the move, after which the vector's size can no longer be relied on.
        const size_t count = expectations.size();
        inference::PrefetchIntegrityVerification(std::move(expectations));
        return count;
    } catch (...) {
        return 0;  // the verification below hashes on its own
    }
}

Status VerifyRuntimeModelSetBeforeSessionConstruction(const NativeState& state,
                                                      const RuntimeLoadProgressCallback& progress) {
    // Polls inside a single file report the fixed fraction 0.04, whereas the loop reports per-file
    // steps, so the reported progress is not strictly rising.
    const CancelCallback cancel = CancelAt(progress, 0.04);
    for (size_t i = 0; i < kRuntimeModelFilenames.size(); ++i) {
        const char* name = kRuntimeModelFilenames[i];
        // The nine files share the range up to 0.04: the fifth, with i = 4, reports 4 * 0.04 / 9,
        // about 0.018.
        if (progress && !progress(static_cast<double>(i) * 0.04 / 9.0)) return CancelledStatus();
        Status status;
        if (const inference::ValidationModelOverride* item = OverrideFor(state, name)) {
            status = inference::VerifyModelWithExactIdentity(item->path, name, item->byteSize, item->sha256, cancel);
        } else {
            status = inference::VerifyApprovedModel(state.modelDirectory / name, name, cancel);
        }
        if (!status.ok()) return status;
    }
    return Status::Success();
}

// FNV-1a 64 of the installed model manifest, or 0 when it cannot be read to its end.
uint64_t ManifestFingerprint(const std::filesystem::path& modelDirectory) {
    // The manifest lies two levels above the model directory: for a/b/c it is
    // a/model-manifest.json.
    std::ifstream stream(modelDirectory.parent_path().parent_path() / kModelManifest, std::ios::binary);
    if (!stream.is_open()) return 0;
    uint64_t hash = kFnvOffsetBasis;
    std::vector<char> buffer(kManifestBlock);
    for (;;) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short and sets the fail bit, so its bytes are hashed before the
        // stream state is tested. A file of 20000 bytes gives blocks of 16384 and 3616.
        const std::streamsize count = stream.gcount();
        for (std::streamsize i = 0; i < count; ++i) {
            // Without the cast a byte above 127 could be sign-extended where char is signed and
            // would disturb the upper bits of the hash.
            hash ^= static_cast<unsigned char>(buffer[static_cast<size_t>(i)]);
            hash *= kFnvPrime;
        }
        if (stream.fail() || stream.bad()) break;
    }
    // A read error also ends the loop, but without the end-of-file bit, and so yields 0. An empty
    // file reaches its end and yields the offset basis, not 0.
    return stream.eof() ? hash : 0;
}

Status LoadSessions(NativeState& state, const inference::ProviderSelection& selection,
                    const RuntimeLoadProgressCallback& progress) {
    // One load can come here up to three times with the same state, so whatever an earlier attempt
    // left behind is dropped first.
    state.sessions->Clear();
    state.temporalLocalizationLoaded = false;
    state.temporalLocalizationFailure = Status();
    state.movingTierWarmedUp = false;

    if (!Report(progress, 0.05)) return CancelledStatus();
    Status status = state.sessions->LoadDetector(state.modelDirectory / kDetectorModel, selection);
    if (!status.ok()) return status;

    if (!Report(progress, 0.15)) return CancelledStatus();
    status = state.sessions->LoadRefiner(state.modelDirectory / kRefinerModel, selection);
    if (!status.ok()) return status;

    if (!Report(progress, 0.25)) return CancelledStatus();
    status = state.sessions->LoadFaceRuntime(state.modelDirectory, selection, state.validationOverrides,
                                             CancelAt(progress, 0.25));
    if (!status.ok()) return status;

    uint64_t fingerprint = ManifestFingerprint(state.modelDirectory);
    state.manifestFingerprint = fingerprint;
    // Zero stands for an unreadable manifest, so it has to be tested before the overrides are
    // mixed in and could turn it into another value.
    if (fingerprint == 0) {
        return Status(StatusCode::ModelUnavailable, "Unable to fingerprint the installed Velmora model manifest.");
    }
    // Mixing in the override hashes gives the same manifest a different fingerprint when other
    // model files are in use. The order of the overrides affects the value.
    for (const inference::ValidationModelOverride& item : state.validationOverrides) {
        for (unsigned char c : item.sha256) {
            fingerprint ^= c;
            fingerprint *= kFnvPrime;
        }
    }
    state.manifestFingerprint = fingerprint;

    if (!Report(progress, 0.95)) return CancelledStatus();
    return Status::Success();
}

// Decides by state.selection, so it has to run while that still names the CUDA provider whose
// sessions are held, and before LoadSessions clears them.
void LeakUnpublishedCudaSessionsIfPoisoned(NativeState& state) {
    if (state.selection.backend != inference::ResolvedInferenceBackend::Cuda || !inference::CudaPoisoned()) return;
    state.sessions->ParkIfCudaPoisoned();
    LogLine("runtime leaked unpublished cuda sessions after poisoning");
}

void AppendField(std::string& line, const char* key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
}

std::string BackendLine(const NativeState& state) {
    const inference::ProviderSelection& s = state.selection;
    const bool cuda = s.backend == inference::ResolvedInferenceBackend::Cuda;
    const auto number = [](auto value) { return std::to_string(value); };

    std::string line = "backend initialized";
    AppendField(line, "request", inference::ToString(s.request));
    AppendField(line, "resolved", inference::ToString(s.backend));
    AppendField(line, "provider", s.provider_name);
    AppendField(line, "device", number(s.device));
    for (const auto& [key, value] : state.sessions->BackendDecoderFields()) AppendField(line, key.c_str(), value);
    AppendField(line, "accelerated", s.accelerated ? "true" : "false");
    AppendField(line, "artifact_sha256", s.artifact_sha256);
    // Judged by the overrides that are left: after the static set has been given up they are
    // empty, and the line reports production-dynamic.
    AppendField(line, "model_variant",
                state.validationOverrides.empty() ? "production-dynamic" : "validation-static-mlprogram");
    AppendField(line, "fallback", s.fallback_reason);
    // These two fields appear only for a classified fallback, which is why EnsureLoaded does not
    // leave fallback_class unclassified on its CPU path.
    if (s.fallback_class != FailureClass::Unclassified) {
        AppendField(line, "fallback_class", inference::ToString(s.fallback_class));
        AppendField(line, "fallback_recovery", inference::ToString(inference::RecoveryForFailure(s.fallback_class)));
    }
    std::string capacity = "n/a";
    // A capacity source, when given, takes precedence over the wording derived from the flag.
    if (cuda)
        capacity = !s.capacity_source.empty() ? s.capacity_source : (s.cuda_only_capacity ? "cuda-only" : "cuda+nvml");
    AppendField(line, "capacity", capacity);
    AppendField(line, "cuda_admission", cuda ? "manifest" : "n/a");
    AppendField(line, "cuda_placement", cuda ? inference::ToString(s.cuda_placement) : "n/a");
    AppendField(line, "device_free_bytes", number(s.device_free_bytes));
    AppendField(line, "ort", Ort::GetVersionString());
    return line;
}

// The end of a failed load: unclassified codes 6 and 7 become integrity-or-configuration, and
// everything but a cancellation is recorded.
Status FailedLoad(NativeState& state, Status status) {
    // Recording classifies its own copy, so the status is classified here as well for the caller
    // to receive the same class.
    status = ClassifiedRuntimeLoadFailure(std::move(status));
    if (status.code != StatusCode::Cancelled) detail::RecordLoadFailure(state, status);
    return status;
}

}  // namespace

namespace detail {

void RecordLoadFailure(NativeState& state, const Status& failure) {
    // The identity seeds the jitter of the retry delay, and the configured backend decides whether
    // a retryable failure may be retried at all.
    RecordRuntimeLoadFailure(state.loadFailure, state.identity, state.configuration, failure, SteadyNowNanoseconds());
}

}  // namespace detail

// Returns at once for a loaded state and replays the stored failure while its retry time lies
// ahead. With a non-null backendLine the backend description goes to the caller instead of the
// log.
Status EnsureLoaded(NativeState& state, const RuntimeLoadProgressCallback& progress, std::string* backendLine,
                    RuntimeIntegrityScope scope) {
    if (state.loaded) return Status::Success();
    if (state.loadFailure.recorded && SteadyNowNanoseconds() < state.loadFailure.retryAt) {
        return state.loadFailure.status;
    }

    // A supplied body replaces verification, provider resolution and session creation, but its
    // result goes through the same failure record and loaded flag as a real load.
    if (const detail::RuntimeLoadBody body = detail::RuntimeLoadBodyOverride()) {
        Status status = body(state, progress);
        if (!status.ok()) return FailedLoad(state, std::move(status));
        state.loadFailure.Clear();
        state.loaded = true;
        return Status::Success();
    }

    const Clock::time_point start = Clock::now();
    // Started ahead of the runtime check, so that background hashing can overlap with it.
    const size_t prefetched = PrefetchModelSet(state);

    if (scope == RuntimeIntegrityScope::InstalledRuntimeAndModels) {
        Status installed = CheckInstalledRuntime();
        if (!installed.ok()) {
            installed = WithIntegrityClass(std::move(installed));
            detail::RecordLoadFailure(state, installed);
            return installed;
        }
    }

    Status verified = VerifyRuntimeModelSetBeforeSessionConstruction(state, progress);
    // Returned without a record, so a load that was only cancelled can start again immediately.
    if (verified.code == StatusCode::Cancelled) return verified;
    if (!verified.ok()) {
        verified = WithIntegrityClass(std::move(verified));
        detail::RecordLoadFailure(state, verified);
        return verified;
    }

    const double modelsVerifiedMs = MillisecondsSince(start);
    Status resolved = inference::ResolveProvider(state.configuration, state.selection, CancelAt(progress, 0.04));
    if (!resolved.ok()) return FailedLoad(state, std::move(resolved));

    const double providerResolvedMs = MillisecondsSince(start);
    Status result = LoadSessions(state, state.selection, progress);

    // A static validation model set that the provider cannot open: retry with the production
    // models in the dynamic format.
    if (result.codeValue() > 1 && !state.validationOverrides.empty()) {
        // Saved first, because both outcomes of the retry overwrite result.
        const std::string kept = result.message;
        state.validationOverrides.clear();
        state.configuration.coreml_model_format = "NeuralNetwork";
        state.configuration.coreml_require_static_shapes = false;
        // The model format and shape requirement have just changed, so the earlier selection no
        // longer matches the configuration.
        Status again = inference::ResolveProvider(state.configuration, state.selection, CancelAt(progress, 0.04));
        if (!again.ok()) {
            // Stored and not returned, so that the check for an automatic request below still gets
            // to see it.
            result = std::move(again);
        } else {
            // Set after resolution, which writes the selection and could overwrite the reason.
            state.selection.fallback_reason = "Static MLProgram validation fallback: " + kept;
            result = LoadSessions(state, state.selection, progress);
        }
    }

    // An automatic request whose accelerated sessions failed runs on the CPU instead.
    if (result.codeValue() > 1 && state.configuration.backend == inference::InferenceBackendRequest::Auto &&
        state.selection.accelerated) {
        const std::string kept = result.message;
        // Without a class of its own the failure counts as Other, so that the backend line still
        // shows the fallback class and recovery.
        const FailureClass keptClass =
            result.failureClass == FailureClass::Unclassified ? FailureClass::Other : result.failureClass;
        // Has to come before the selection is replaced: with the CPU selected the function would
        // return without parking anything.
        LeakUnpublishedCudaSessionsIfPoisoned(state);
        state.selection = inference::CpuProviderSelection(inference::InferenceBackendRequest::Auto, kept);
        state.selection.fallback_class = keptClass;
        result = LoadSessions(state, state.selection, progress);
    }

    // Cancellations get here as well. Their code is 1, so they skip both fallbacks, and FailedLoad
    // returns them unrecorded.
    if (!result.ok()) {
        LeakUnpublishedCudaSessionsIfPoisoned(state);
        return FailedLoad(state, std::move(result));
    }

    state.loadFailure.Clear();
    state.loaded = true;
    const double sessionsLoadedMs = MillisecondsSince(start);
    LogLine("runtime load timing prefetched=" + std::to_string(prefetched) + " models_verified_ms=" +
            detail::FixedSix(modelsVerifiedMs) + " provider_resolved_ms=" + detail::FixedSix(providerResolvedMs) +
            " sessions_loaded_ms=" + detail::FixedSix(sessionsLoadedMs));
    std::string line = BackendLine(state);
    // The log gets the line first, because it may be moved into the caller's string just below.
    velmora::SetDiagnosticLogSessionBackend(line);
    if (backendLine != nullptr) {
        *backendLine = std::move(line);
    } else {
        LogLine(line);
    }
    return Status::Success();
}

// Builds detector and refiner sessions on the CPU whichever provider the main sessions use. A
// failure here does not touch loadFailure or loaded, so the main sessions stay in use.
Status EnsureTemporalLocalizationLoaded(NativeState& state, std::string* message) {
    if (state.temporalLocalizationLoaded) return Status::Success();
    // A failure is remembered without a retry time; it is replayed until LoadSessions or a
    // publication resets it.
    if (!state.temporalLocalizationFailure.ok()) return state.temporalLocalizationFailure;

    const inference::ProviderSelection cpu = inference::CpuProviderSelection(state.selection.request, kTemporalReason);
    Status status = state.sessions->LoadTemporalDetector(state.modelDirectory / kDetectorModel, cpu);
    // The refiner is tried only after the detector has loaded, so status holds the first failure.
    if (status.ok()) status = state.sessions->LoadTemporalRefiner(state.modelDirectory / kRefinerModel, cpu);
    if (!status.ok()) {
        state.temporalLocalizationFailure = status;
        return status;
    }
    state.temporalLocalizationLoaded = true;
    std::string line =
        "temporal localization initialized provider=cpu neural_provider=" + state.selection.provider_name;
    if (message != nullptr) {
        *message = std::move(line);
    } else {
        LogLine(line);
    }
    return Status::Success();
}

void SetInstalledRuntimeIntegrityCheckForTesting(std::function<Status()> check) {
    // Setting an empty function brings back the built-in check, since CheckInstalledRuntime calls
    // the override only when it holds a target.
    std::lock_guard<std::mutex> lock(RuntimeIntegrityCheckMutex());
    RuntimeIntegrityCheckOverride() = std::move(check);
}

}  // namespace velmora::native::runtime
