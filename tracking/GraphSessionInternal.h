#pragma once

// Helpers that the detector and the refiner share around their ONNX Runtime sessions.

#include <chrono>
#include <memory>

#include <onnxruntime_cxx_api.h>

#include "runtime/CudaPoison.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::tracking_internal {

// Releases a session, except one that ran on CUDA once CUDA is poisoned: freeing such a session
// can crash, so it is parked for the rest of the process instead.
inline void DisposeSession(std::unique_ptr<Ort::Session>& session,
                           inference::ResolvedInferenceBackend backend) noexcept {
    if (!session) return;
    if (backend == inference::ResolvedInferenceBackend::Cuda && inference::CudaPoisoned()) {
        Ort::Session* raw = session.release();
        try {
            inference::RetainForeverAfterCudaPoison(
                std::shared_ptr<void>(raw, [](void* p) { delete static_cast<Ort::Session*>(p); }));
        } catch (...) {
            // Without room to park it the session is leaked, never freed.
        }
        return;
    }
    session.reset();
}

inline Ort::MemoryInfo CpuTensorMemory() { return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault); }

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::tracking_internal
