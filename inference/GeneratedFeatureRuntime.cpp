/*
 * Runs the pack's detail model over tiles of a decoded face and composes the result into a delta,
 * with one run at a time in the process. A run takes the timed mutex, finds or claims one of two
 * session slots by key, and decides from current memory whether its session may stay loaded. It
 * then gives GenerateFeatureModelResult a callback that loads the session on the first tile and
 * runs the model once per tile. A session that may not stay lives in a local of the run and goes
 * before the lock does. Slots, probe state and test seams are shared and are used only under that
 * mutex.
 */
#include "inference/internal/GeneratedFeatureRuntime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "diagnostics/DiagnosticLog.h"
#include "inference/internal/GeneratedFeatureEnhancement.h"
#include "inference/GeneratedFeatureResidencyInternal.h"
#include "inference/GeneratedFeatureRuntimeInternal.h"
#include "install/MachineIdentity.h"
#include "install/ModelIntegrity.h"
#include "runtime/CudaCapacity.h"
#include "runtime/CudaPoison.h"
#include "runtime/CudaSessionRetention.h"
#include "runtime/FailureClassification.h"
#include "runtime/InferenceSession.h"
#include "runtime/InferenceTermination.h"

namespace velmora::inference {

namespace {

// Two seconds. Runs that follow each other closely reuse the slot's last decision instead of
// querying memory each time.
constexpr int64_t kResidencyDecisionNanoseconds = 2'000'000'000;
// Thirty seconds without CUDA memory probes once failures have piled up.
constexpr int64_t kProbeBackOffNanoseconds = 30'000'000'000;
constexpr uint32_t kProbeFailuresBeforeBackOff = 3;
// Waiting in short slices lets a queued run notice cancellation about every 20 ms.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

// Guards every use of the generated-detail sessions, the resident slots and the seams.
std::timed_mutex optional_inference_mutex;
// Counts load attempts, including those that fail verification. Atomic because the testing
// accessor reads it without the mutex.
std::atomic<uint64_t> upscaler_loads{0};

// A slot can hold a key and a decision without a session: a model that may not stay loaded still
// keeps its place, so its decision can be reused by the next run.
struct ResidentSession {
    std::string key;
    std::unique_ptr<Ort::Session> session;
    int64_t decidedAt = 0;  // steady nanoseconds of the last residency decision; 0: never
    bool resident = false;
    // A copy of the provider choice the session was created with, since a release can happen when
    // no run, and so no caller's selection, is at hand. It stays set when only the session is
    // dropped.
    std::unique_ptr<ProviderSelection> selection;
    // The useCounter value of the latest run on this slot. An unused slot has 0 and so is claimed
    // before a used one.
    uint64_t lastUse = 0;
};

struct ResidentSessions {
    std::array<ResidentSession, 2> slots;
    uint64_t useCounter = 0;
    // The monitor can be neither copied nor moved: a reset makes a new one.
    std::unique_ptr<CudaDeviceMemoryMonitor> monitor = std::make_unique<CudaDeviceMemoryMonitor>();
    // Consecutive failed CUDA probes, counted across both slots and all devices. One success sets
    // it back to 0.
    uint32_t probeFailures = 0;
    int64_t backOffUntil = 0;
};

// Created on first use under the lock and never destroyed, so that unload ordering cannot matter.
ResidentSessions& Resident() {
    static ResidentSessions* sessions = new ResidentSessions();
    return *sessions;
}

// The test replacements for clock, memory and device queries. An empty member means the real query
// is used.
GeneratedFeatureRuntimeSeams& Seams() {
    static GeneratedFeatureRuntimeSeams* seams = new GeneratedFeatureRuntimeSeams();
    return *seams;
}

int64_t SteadyNanoseconds() {
    if (Seams().steadyNanoseconds) return Seams().steadyNanoseconds();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One slice of the wait for the lock. ThreadSanitizer does not see a timed lock on the steady clock
// (pthread_mutex_clocklock) and then reports every unlock as foreign; its builds wait on the system
// clock instead, which it does see.
bool TryLockForOneSlice(std::unique_lock<std::timed_mutex>& lock) {
#if defined(__SANITIZE_THREAD__)
    return lock.try_lock_until(std::chrono::system_clock::now() + kLockSlice);
#else
    return lock.try_lock_until(std::chrono::steady_clock::now() + kLockSlice);
#endif
}

bool IsCuda(const ProviderSelection& selection) { return selection.backend == ResolvedInferenceBackend::Cuda; }

// Two runs share a session only when model digest, provider, device, backend and provider artifact
// digest all agree. The model's path is left out, so the same model in another folder finds the
// same slot.
std::string SessionKey(const GeneratedFeaturePack& pack, const ProviderSelection& selection) {
    return pack.realesrgan.sha256 + "|" + selection.provider_name + "|" + std::to_string(selection.device) + "|" +
           std::to_string(static_cast<int32_t>(selection.backend)) + "|" + selection.artifact_sha256;
}

// Empties a slot for reuse. The caller must hold the mutex. The selection goes last because it
// decides both how the session is let go and which arena is shrunk.
void ReleaseResidentSlot(ResidentSession& slot) {
    if (slot.selection && IsCuda(*slot.selection) && CudaPoisoned()) {
        // This must come before the reset, which would otherwise run the session's destructor on a
        // poisoned device. The arena is left alone on this branch.
        static_cast<void>(LeakIfCudaPoisoned(slot.session, true));
        slot.session.reset();
        slot.selection.reset();
    } else {
        slot.session.reset();
        if (slot.selection) {
            // The session is destroyed first, so that the memory it held is back in the arena when
            // the arena is shrunk.
            ShrinkSharedDeviceArena(*slot.selection);
            slot.selection.reset();
        }
    }
    // An empty key matches no run, because SessionKey's result contains its separators in every
    // case.
    slot.key.clear();
    slot.decidedAt = 0;
    slot.resident = false;
    slot.lastUse = 0;
}

Status ObserveDevice(ResidentSessions& sessions, int32_t device, uint64_t& total, uint64_t& free) {
    if (Seams().observeDevice) return Seams().observeDevice(device, total, free);
    return sessions.monitor->Observe(device, total, free);
}

// Answers whether the slot's session may stay loaded. CUDA is judged by the device's total and
// free memory, other backends by the machine's physical and available memory. Every path except
// the reuse of a recent answer stamps decidedAt.
bool DecideResidency(ResidentSessions& sessions, ResidentSession& slot, const ProviderSelection& selection) {
    const int64_t now = SteadyNanoseconds();
    // With a decision at 10.0 s, a run at 11.5 s reuses it, while one at 12.0 s decides again
    // because the difference is no longer below the limit.
    if (slot.decidedAt != 0 && now - slot.decidedAt < kResidencyDecisionNanoseconds) return slot.resident;
    if (!IsCuda(selection)) {
        const uint64_t physical = Seams().physicalMemoryBytes ? Seams().physicalMemoryBytes() : PhysicalMemoryBytes();
        const uint64_t available =
            Seams().availableMemoryBytes ? Seams().availableMemoryBytes() : AvailableMemoryBytes();
        // Needs 16 GiB physical and 4 GiB available: a 32 GiB machine with 3 GiB available keeps
        // nothing loaded.
        slot.resident = ResidentEnhancementSessionsAllowed(physical, available, false);
        slot.decidedAt = now;
        return slot.resident;
    }
    // Both conditions are needed. When the time has passed, probing resumes with the count still
    // at 3 or more, so a single further failure starts another 30 seconds, while a success clears
    // the count.
    if (sessions.probeFailures >= kProbeFailuresBeforeBackOff && now < sessions.backOffUntil) {
        slot.resident = false;
        slot.decidedAt = now;
        return false;
    }
    uint64_t total = 0;
    uint64_t free = 0;
    const Status observed = ObserveDevice(sessions, selection.device, total, free);
    const std::string device = std::to_string(selection.device);
    if (observed.ok()) {
        if (sessions.probeFailures != 0) {
            WriteDiagnosticLogLine("generated detail residency probe recovered device=" + device +
                                   " after=" + std::to_string(sessions.probeFailures));
            sessions.probeFailures = 0;
        }
        // Needs 6 GiB in total and 2 GiB free on the device, so an 8 GiB device with 1.5 GiB free
        // is refused.
        slot.resident = ResidentEnhancementSessionsAllowed(total, free, true);
        slot.decidedAt = now;
        return slot.resident;
    }
    const uint32_t before = sessions.probeFailures;
    // Stops at the maximum, since wrapping to 0 would look like a recovered probe.
    if (sessions.probeFailures != std::numeric_limits<uint32_t>::max()) ++sessions.probeFailures;
    // The first two failures leave the slot's previous answer standing, so a brief probe error
    // does not unload a session. For a newly claimed slot that answer is false.
    const char* decision = "keep-previous";
    // The count before this failure is compared with 2: values 0 and 1 keep the previous answer,
    // and 2, the third failure in a row, gives up residency and starts the back-off.
    if (before >= kProbeFailuresBeforeBackOff - 1) {
        sessions.backOffUntil = now + kProbeBackOffNanoseconds;
        slot.resident = false;
        decision = "release-and-back-off";
    }
    WriteDiagnosticLogLine("generated detail residency probe failed device=" + device +
                           " consecutive=" + std::to_string(sessions.probeFailures) + " decision=" + decision +
                           " reason=" + observed.message);
    // A failure is stamped too, so this slot does not probe again within the next two seconds.
    slot.decidedAt = now;
    return slot.resident;
}

// Verifies the pack's model file and creates its session from the very bytes that were hashed, so a
// file renamed over the path after the check is never loaded.
Status LoadGeneratedDetailSession(const FeatureModelArtifact& artifact, const ProviderSelection& selection,
                                  std::unique_ptr<Ort::Session>& session, const CancelCallback& cancel) {
    upscaler_loads.fetch_add(1);
    VerifiedModelBytes model;
    Status verified = ReadModelWithExactIdentity(artifact.path, artifact.path.filename().string(), artifact.bytes,
                                                 artifact.sha256, cancel, model);
    if (!verified.ok()) return verified;
    return CreateInferenceSession(model, selection, session);
}

// True for a float tensor of exactly this shape. The four-iterator std::equal compares lengths as
// well, so another rank fails without reading past the array. A dynamic dimension, which ONNX
// Runtime reports as -1, fails too.
bool PortIs(const Ort::TypeInfo& type, const std::array<int64_t, 4>& shape) {
    if (type.GetONNXType() != ONNX_TYPE_TENSOR) return false;
    const auto info = type.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return false;
    const std::vector<int64_t> declared = info.GetShape();
    return std::equal(declared.begin(), declared.end(), shape.begin(), shape.end());
}

// Dimension order is batch, channel, height, width, which is why tiles are converted between
// interleaved and planar layouts.
constexpr std::array<int64_t, 4> kInputShape{1, 3, kGeneratedFeatureModelInputSide, kGeneratedFeatureModelInputSide};
constexpr std::array<int64_t, 4> kOutputShape{1, 3, kGeneratedFeatureModelOutputSide, kGeneratedFeatureModelOutputSide};

// Checked before a new session is used or put in a slot, so a model with other ports never becomes
// resident. The names matter because RunTile passes "input" and "output" literally.
Status CheckContract(Ort::Session& session) {
    if (session.GetInputCount() != 1 || session.GetOutputCount() != 1) {
        return Status::Error(StatusCode::ModelUnavailable, "Optional model must have one RGB input and output.");
    }
    // The name strings are freed through this allocator, so it is declared before them and
    // outlives them.
    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::AllocatedStringPtr input = session.GetInputNameAllocated(0, allocator);
    const Ort::AllocatedStringPtr output = session.GetOutputNameAllocated(0, allocator);
    if (input == nullptr || output == nullptr || std::string(input.get()) != "input" ||
        std::string(output.get()) != "output" || !PortIs(session.GetInputTypeInfo(0), kInputShape) ||
        !PortIs(session.GetOutputTypeInfo(0), kOutputShape)) {
        return Status::Error(StatusCode::ModelUnavailable,
                             "Optional model RGB contract does not match the prepared pack.");
    }
    return Status::Success();
}

Status DetailCancelled() { return Status::Error(StatusCode::Cancelled, "Generated detail cancelled."); }

// The planar [1, 3, 768, 768] run result as an interleaved image, checked and clamped.
Status PlanarOutput(std::vector<Ort::Value>& values, cv::Mat& output) {
    const auto wrongShape = [] {
        return Status::Error(StatusCode::ModelUnavailable, "Optional inference returned the wrong shape.");
    };
    if (values.size() != 1 || !values[0].IsTensor()) return wrongShape();
    const auto info = values[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    // The loops below read a fixed number of floats from the raw buffer, so the actual result must
    // be shown to have that size first.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        !std::equal(shape.begin(), shape.end(), kOutputShape.begin(), kOutputShape.end())) {
        return wrongShape();
    }
    const int side = kGeneratedFeatureModelOutputSide;
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    const float* data = values[0].GetTensorData<float>();
    cv::Mat image(side, side, CV_32FC3);
    for (int y = 0; y < side; ++y) {
        float* row = image.ptr<float>(y);
        for (int x = 0; x < side; ++x) {
            for (int c = 0; c < 3; ++c) {
                // For side 768 a plane has 589824 values: channel 1 at y = 2, x = 5 is read from
                // 589824 + 1536 + 5 = 591365 and written to element 16 of row 2.
                const float v = data[c * plane + static_cast<std::size_t>(y) * side + x];
                // Tested before clamping, which would turn an infinity into a plausible 0 or 1 and
                // let a NaN through.
                if (!std::isfinite(v)) {
                    return Status::Error(StatusCode::ModelUnavailable, "Optional model returned nonfinite RGB.");
                }
                row[3 * x + c] = std::clamp(v, 0.0f, 1.0f);
            }
        }
    }
    // Assigned only after every value has passed, so a failure leaves the caller's image
    // untouched.
    output = std::move(image);
    return Status::Success();
}

// Runs one tile through the session. The tile must hold three interleaved floats per pixel.
// Exceptions become a classified status here, and terminated carries what RunWatched reported to
// that classification.
Status RunTile(Ort::Session& session, const ProviderSelection& selection, const cv::Mat& tile, cv::Mat& output,
               bool& terminated, const CancelCallback& cancel) {
    Status status;
    try {
        const int rows = tile.rows;
        const int columns = tile.cols;
        const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
        std::vector<float> planar(3 * plane);
        for (int y = 0; y < rows; ++y) {
            const float* row = tile.ptr<float>(y);
            for (int x = 0; x < columns; ++x) {
                for (int c = 0; c < 3; ++c) {
                    planar[c * plane + static_cast<std::size_t>(y) * columns + x] =
                        std::clamp(row[3 * x + c], 0.0f, 1.0f);
                }
            }
        }
        const std::array<int64_t, 4> shape{1, 3, rows, columns};
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The tensor refers to the planar buffer without copying it, so the buffer must live until
        // the run has returned.
        const Ort::Value input =
            Ort::Value::CreateTensor<float>(memory, planar.data(), planar.size(), shape.data(), shape.size());
        const char* inputNames[] = {"input"};
        const char* outputNames[] = {"output"};
        std::vector<Ort::Value> values =
            RunWatched(session, nullptr, inputNames, &input, 1, outputNames, 1, terminated);
        status = PlanarOutput(values, output);
    } catch (const std::exception& error) {
        return ConfirmedInferenceFailure(std::string("Generated detail inference failed: ") + error.what(),
                                         selection.backend, selection.device, terminated);
    }
    // A cancel takes precedence over the output's status, even an error, but an exception has
    // already returned its own failure above.
    if (CancelRequested(cancel)) return DetailCancelled();
    return status;
}

}  // namespace

// Mode 0 resets the result without touching the lock or the device. Otherwise the lock is held
// until return, across loading and all tiles, since the callback works directly on the slot.
Status RunGeneratedFeatureModels(const GeneratedFeaturePack& pack, int mode, const ProviderSelection& selection,
                                 const cv::Mat& decodedFace, const cv::Mat& coverage,
                                 GeneratedFeatureModelResult& result, const CancelCallback& cancel) {
    if (mode == 0) {
        result = GeneratedFeatureModelResult{};
        return Status::Success();
    }
    Status refused = RefuseRunIfCudaPoisoned(selection.backend);
    if (!refused.ok()) return refused;

    // Declared before the local session, so on every way out that session is destroyed while the
    // lock is still held.
    std::unique_lock<std::timed_mutex> lock(optional_inference_mutex, std::defer_lock);
    // A session created by this run that no slot keeps; it must outlive a failure's classification,
    // which may find the device poisoned.
    std::unique_ptr<Ort::Session> local;
    bool terminated = false;
    const auto dropLocal = [&] {
        static_cast<void>(LeakIfCudaPoisoned(local, IsCuda(selection)));
        local.reset();
    };
    try {
        // Cancel is polled only after a slice fails. A lock that is free at once is taken without
        // the check, and the model callback makes it before each tile.
        while (!TryLockForOneSlice(lock)) {
            if (CancelRequested(cancel)) {
                return Status::Error(StatusCode::Cancelled, "Generated detail cancelled while waiting.");
            }
        }
        ResidentSessions& sessions = Resident();
        const std::string key = SessionKey(pack, selection);
        ResidentSession* slot = nullptr;
        if (sessions.slots[0].key == key) {
            slot = &sessions.slots[0];
        } else if (sessions.slots[1].key == key) {
            slot = &sessions.slots[1];
        } else {
            // Evicts the less recently used slot, slot 0 on a tie. From empty, model A takes slot
            // 0 (use 1) and B takes slot 1 (use 2); a third model C then finds 2 < 1 false and
            // replaces A.
            slot = sessions.slots[1].lastUse < sessions.slots[0].lastUse ? &sessions.slots[1] : &sessions.slots[0];
            ReleaseResidentSlot(*slot);
            slot->key = key;
        }
        slot->lastUse = ++sessions.useCounter;
        // Decided once per run, so all tiles of the run follow the same answer.
        const bool resident = DecideResidency(sessions, *slot, selection);
        bool shrink = false;
        // A session that may no longer stay is dropped before this run loads its own, so the two
        // are not in memory together. The arena is shrunk only at the end of the run.
        if (!resident && slot->session) {
            static_cast<void>(LeakIfCudaPoisoned(slot->session, IsCuda(selection)));
            slot->session.reset();
            shrink = true;
        }

        Ort::Session* session = nullptr;
        // Called for each tile. The session is loaded on the first call, so a run that asks for no
        // tile loads no model, and later calls reuse the pointer.
        const GeneratedFeatureModel model = [&](const cv::Mat& tile, cv::Mat& output) -> Status {
            if (CancelRequested(cancel)) return DetailCancelled();
            if (session == nullptr) {
                if (slot->session) {
                    session = slot->session.get();
                } else {
                    // Set before loading, so the arena is also shrunk when the load or the
                    // contract check returns an error.
                    if (!resident) shrink = true;
                    Status loaded = LoadGeneratedDetailSession(pack.realesrgan, selection, local, cancel);
                    if (!loaded.ok()) return loaded;
                    Status contract = CheckContract(*local);
                    if (!contract.ok()) return contract;
                    if (resident) {
                        // Ownership moves to the slot only after the contract check. Until then
                        // the session belongs to the run, which drops it on failure.
                        slot->session = std::move(local);
                        slot->selection = std::make_unique<ProviderSelection>(selection);
                        session = slot->session.get();
                    } else {
                        session = local.get();
                    }
                }
            }
            return RunTile(*session, selection, tile, output, terminated, cancel);
        };
        Status status = GenerateFeatureModelResult(mode, decodedFace, coverage, model, result, cancel);
        dropLocal();
        // Comes after the local session is gone, so that its memory can be given back, and is
        // skipped on a poisoned CUDA device.
        if (shrink && !(IsCuda(selection) && CudaPoisoned())) ShrinkSharedDeviceArena(selection);
        return status;
    } catch (const std::exception& error) {
        Status failed = ConfirmedInferenceFailure(std::string("Generated detail inference failed: ") + error.what(),
                                                  selection.backend, selection.device, terminated);
        dropLocal();
        return failed;
    } catch (...) {
        Status failed = ConfirmedInferenceFailure("Generated detail inference failed: unknown error", selection.backend,
                                                  selection.device, terminated);
        dropLocal();
        return failed;
    }
}

// Runs the models, then composes the delta. Composition happens after the model run has given up
// the mutex, so it does not hold up another run.
Status RunGeneratedFeatureEnhancement(const GeneratedFeaturePack& pack, int mode, const ProviderSelection& selection,
                                      const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize,
                                      Point2d offset, std::vector<float>& delta, const CancelCallback& cancel) {
    if (mode == 0) {
        delta.clear();
        return Status::Success();
    }
    // Checked before any model work, so bad geometry costs no inference. Both size limits are
    // themselves allowed. Mode 0 returns earlier and clears the delta without this check.
    if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || outputSize < kGeneratedFeatureCoverageDimension ||
        outputSize > kGeneratedFeatureModelSpace) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid enhancement sampling geometry");
    }
    GeneratedFeatureModelResult result;
    Status status = RunGeneratedFeatureModels(pack, mode, selection, decodedFace, coverage, result, cancel);
    if (!status.ok()) return status;
    return ComposeGeneratedFeatureDelta(result, decodedFace, coverage, outputSize, offset, delta, cancel);
}

// Waits without a time limit for a run in progress, then empties both slots and forgets the probe
// history. It must not be called from a callback of a run, since that thread already holds the
// mutex.
void ReleaseResidentGeneratedFeatureSessions() noexcept {
    try {
        std::lock_guard<std::timed_mutex> lock(optional_inference_mutex);
        ResidentSessions& sessions = Resident();
        for (ResidentSession& slot : sessions.slots) ReleaseResidentSlot(slot);
        // Can restart at 0 because both slots' lastUse values were just cleared, so their order
        // stays consistent.
        sessions.useCounter = 0;
        sessions.probeFailures = 0;
        sessions.backOffUntil = 0;
        sessions.monitor = std::make_unique<CudaDeviceMemoryMonitor>();
    } catch (...) {
        // Unload and memory pressure go on without the release; the lock is released on the way out.
    }
}

uint64_t GeneratedFeatureUpscalerLoadsForTesting() noexcept { return upscaler_loads.load(); }

// Takes the mutex, so the seams cannot change during a run. Slots are kept: a residency decision
// made under the old seams can still be reused until it expires or the sessions are released.
void SetGeneratedFeatureRuntimeSeamsForTesting(GeneratedFeatureRuntimeSeams seams) {
    std::lock_guard<std::timed_mutex> lock(optional_inference_mutex);
    Seams() = std::move(seams);
}

}  // namespace velmora::inference
