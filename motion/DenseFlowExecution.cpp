/*
 * Keeps a per-thread stack of flow scopes, linked through each scope's pointer to the one before
 * it. The constructor pushes, the destructor pops, and the free functions read options from or add
 * statistics to the innermost scope only, so an outer scope does not see what a nested one
 * recorded. The thread-local pointer means no locking is needed.
 */
#include "motion/DenseFlowExecution.h"

#include <algorithm>

namespace velmora {
namespace {

thread_local ScopedDenseFlowExecution* current_scope = nullptr;

}  // namespace

const char* DenseFlowBackendName(DenseFlowBackend backend) noexcept {
    switch (backend) {
        case DenseFlowBackend::Auto: return "auto";
        case DenseFlowBackend::Cuda: return "cuda";
        case DenseFlowBackend::Metal: return "metal";
        case DenseFlowBackend::Cpu: break;
    }
    return "cpu";
}

ScopedDenseFlowExecution::ScopedDenseFlowExecution(DenseFlowOptions scopeOptions) noexcept
    : options(scopeOptions), previous(current_scope) {
    current_scope = this;
}

// Closing scopes out of order would leave the thread pointing at a destroyed scope.
ScopedDenseFlowExecution::~ScopedDenseFlowExecution() { current_scope = previous; }

DenseFlowOptions CurrentDenseFlowOptions() noexcept {
    if (current_scope == nullptr) return DenseFlowOptions{};
    return current_scope->options;
}

void RecordDenseFlowResult(DenseFlowBackend backend, uint64_t scratchBytes, double elapsedMs,
                           const std::string& fallbackReason) {
    ScopedDenseFlowExecution* scope = current_scope;
    if (scope == nullptr) return;
    scope->lastBackend = backend;
    scope->lastDevice = scope->options.gpuDevice;
    if (backend != DenseFlowBackend::Cpu) {
        scope->gpuEstimates += 1;
    } else {
        scope->cpuEstimates += 1;
    }
    // Scratch is a maximum while time is a sum: flows of 100 and 60 bytes leave a peak of 100.
    scope->peakScratchBytes = std::max(scope->peakScratchBytes, scratchBytes);
    scope->elapsedMs += elapsedMs;
    if (!fallbackReason.empty()) {
        scope->fallbacks += 1;
        scope->reason = fallbackReason;
    }
}

void RecordGpuSlotWait(double waitMs) noexcept {
    ScopedDenseFlowExecution* scope = current_scope;
    if (scope == nullptr) return;
    scope->waits += 1;
    scope->waitMs += waitMs;
}

void RecordGpuTransientFallback() noexcept {
    ScopedDenseFlowExecution* scope = current_scope;
    if (scope == nullptr) return;
    scope->transientFallbacks += 1;
}

}  // namespace velmora
