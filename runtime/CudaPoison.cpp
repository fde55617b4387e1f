/*
 * Keeps one process-wide flag for CUDA and gates GPU work on it. CudaPoisoned reads the flag
 * without a lock and is the test that refuses runs and stops arena shrinking, while
 * PoisonCudaForProcess sets it under the state's mutex. CheckCudaContextHealth gathers evidence
 * through a replaceable function and does not touch the flag itself; its caller decides whether to
 * poison. Apart from the test hook nothing here clears the flag.
 */
#include "runtime/CudaPoison.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "runtime/OrtEnvironmentInternal.h"

namespace velmora::inference {

namespace {

constexpr const char* kPoisonedMessage =
    "The GPU driver was reset or reported a fatal error. Velmora is using the CPU. Restart the host application to "
    "use the GPU again.";

struct PoisonState {
    std::atomic<bool> poisoned{false};
    std::mutex mutex;  // guards every write and the reading of context_check
    std::string reason;
    std::function<int(int)> context_check;  // CUDA error code of a device's context, 0 when healthy
};

// The state outlives static destruction, so threads and destructors that still run at process exit
// can query the flag.
PoisonState& CudaPoison() {
    static PoisonState* state = new PoisonState();  // never destroyed
    return *state;
}

// Shrinks through the allocator's own entry when the runtime's headers declare one; with headers
// that have none there is nothing to call.
template <typename Allocator>
void ShrinkIfOffered(Allocator* allocator) {
    // The test needs the template: for a dependent type a missing Shrink member makes the
    // condition false, where in an ordinary function it would be a compile error.
    if constexpr (requires { allocator->Shrink; }) {
        if (allocator->Shrink != nullptr) {
            // A non-null status belongs to the caller and has to be released; a failed shrink is
            // otherwise ignored.
            if (OrtStatus* status = allocator->Shrink(allocator)) Ort::GetApi().ReleaseStatus(status);
        }
    } else {
        (void)allocator;
    }
}

}  // namespace

bool CudaPoisoned() noexcept { return CudaPoison().poisoned.load(); }

std::string CudaPoisonedMessage() { return kPoisonedMessage; }

Status RefuseRunIfCudaPoisoned(ResolvedInferenceBackend backend) {
    if (backend == ResolvedInferenceBackend::Cuda && CudaPoisoned()) {
        return Status(StatusCode::OptionalUnavailable, kPoisonedMessage, FailureClass::FatalDevice);
    }
    return Status::Success();
}

Status CheckCudaContextHealth(int device, int& observed) {
    observed = 0;
    std::function<int(int)> check;
    {
        PoisonState& state = CudaPoison();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Copied out so that the check runs without the mutex: a slow check does not block
        // poisoning, and a check that calls a locking function of this namespace cannot deadlock
        // on it.
        check = state.context_check;
    }
    if (!check) {
        return Status(StatusCode::OptionalUnavailable, "The CUDA context check is available only on Windows",
                      FailureClass::Incompatible);
    }
    observed = check(device);
    return Status::Success();
}

void RetainForeverAfterCudaPoison(std::shared_ptr<void> object) noexcept {
    if (!object) return;
    try {
        static std::mutex* mutex = new std::mutex();
        static auto* retained = new std::vector<std::shared_ptr<void>>();
        std::lock_guard<std::mutex> lock(*mutex);
        // If growing the vector throws, object has not been moved from yet, so the handler still
        // has the reference to leak.
        retained->push_back(std::move(object));
    } catch (...) {
        // Never release a poisoned object: leak one reference instead.
        new (std::nothrow) std::shared_ptr<void>(std::move(object));
    }
}

void ShrinkSharedDeviceArena(const ProviderSelection& selection) noexcept {
    if (selection.backend != ResolvedInferenceBackend::Cuda || CudaPoisoned()) return;
    try {
        Ort::Env& environment = OrtEnvironment();
        const std::vector<Ort::ConstEpDevice> devices = environment.GetEpDevices();
        for (const Ort::ConstEpDevice& device : devices) {
            if (static_cast<const OrtEpDevice*>(device) == nullptr) continue;
            const char* name = device.EpName();
            if (name == nullptr || std::strlen(name) != selection.provider_name.size() ||
                std::memcmp(name, selection.provider_name.data(), selection.provider_name.size()) != 0) {
                continue;
            }
            Ort::ConstMemoryInfo memory = device.GetMemoryInfo(OrtDeviceMemoryType_DEFAULT);
            if (static_cast<const OrtMemoryInfo*>(memory) == nullptr) continue;
            // One provider can list several devices, so the id is compared as well and other GPUs
            // keep their arenas.
            if (memory.GetDeviceId() != selection.device) continue;
            Ort::UnownedAllocator allocator = environment.GetSharedAllocator(memory);
            OrtAllocator* raw = allocator;
            if (raw == nullptr) continue;
            ShrinkIfOffered(raw);
        }
    } catch (...) {
    }
}

bool PoisonCudaForProcess(std::string reason) {
    PoisonState& state = CudaPoison();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The first reason wins. Racing callers are serialised by the mutex and just one gets true,
    // which ConfirmedInferenceFailure uses to log the event once.
    if (state.poisoned.load()) return false;
    state.reason = std::move(reason);
    state.poisoned.store(true);
    return true;
}

void SetCudaContextCheckForTesting(std::function<int(int device)> check) {
    PoisonState& state = CudaPoison();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.context_check = std::move(check);
}

void ResetCudaPoisonForTesting() {
    PoisonState& state = CudaPoison();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.poisoned.store(false);
    state.reason.clear();
}

}  // namespace velmora::inference
