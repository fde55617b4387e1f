#pragma once

// A CUDA context that met a sticky fault cannot be used again in the same process, and even freeing
// memory that belongs to it can crash. Once such a fault is confirmed CUDA stays poisoned for the
// rest of the process: CUDA runs are refused, CUDA-backed objects are parked instead of destroyed,
// and device memory is no longer handed back to the driver.

#include <functional>
#include <memory>
#include <string>

#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

bool CudaPoisoned() noexcept;

// "The GPU driver was reset or reported a fatal error. Velmora is using the CPU. Restart the host
// application to use the GPU again."
std::string CudaPoisonedMessage();

// Code 8 with the poisoned message (fatal-device) for a CUDA run once CUDA is poisoned; success
// otherwise, and always for other backends.
Status RefuseRunIfCudaPoisoned(ResolvedInferenceBackend backend);

// Asks the installed context check about device: success with observed set to the CUDA error code
// the context reports (0 when healthy). Without a check (this platform) code 8, observed 0.
Status CheckCudaContextHealth(int device, int& observed);

// Keeps object alive until the process ends (callers park CUDA-backed objects once CUDA is
// poisoned). Never fails towards the caller.
void RetainForeverAfterCudaPoison(std::shared_ptr<void> object) noexcept;

// Asks ONNX Runtime to shrink the shared memory arena of the selection's CUDA device, where the
// runtime's allocator offers a shrink entry. Does nothing for other backends or once CUDA is
// poisoned. Never fails.
void ShrinkSharedDeviceArena(const ProviderSelection& selection) noexcept;

// Records reason and poisons CUDA unless it already is; true when this call poisoned it. Used by
// the confirmation of inference failures.
bool PoisonCudaForProcess(std::string reason);

// Test hooks, without callers in the product: install (or, with an empty function, remove) the
// CUDA context check, and clear the poison.
void SetCudaContextCheckForTesting(std::function<int(int device)> check);
void ResetCudaPoisonForTesting();

}  // namespace velmora::inference
