#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Which flow backend a render asked for. Metal devices report Metal.
enum class DenseFlowBackend : int32_t {
    Cpu = 0,
    Auto = 1,
    Cuda = 2,
    Metal = 3,
};

// "cpu", "auto", "cuda" or "metal"; any other value is named "cpu".
const char* DenseFlowBackendName(DenseFlowBackend backend) noexcept;

struct DenseFlowOptions {
    DenseFlowBackend backend = DenseFlowBackend::Cpu;
    int32_t gpuDevice = 0;  // one device pool per index
};

// Opens a dense-flow execution scope on the calling thread: everything below it on this thread reads
// its options and adds its flow outcomes to its statistics. Scopes nest and must close in reverse
// order of opening; a scope is touched only by the thread that opened it. The owner reads the
// statistics before the scope is destroyed.
class ScopedDenseFlowExecution {
public:
    explicit ScopedDenseFlowExecution(DenseFlowOptions options) noexcept;
    ~ScopedDenseFlowExecution();
    ScopedDenseFlowExecution(const ScopedDenseFlowExecution&) = delete;
    ScopedDenseFlowExecution& operator=(const ScopedDenseFlowExecution&) = delete;

    DenseFlowOptions options;
    int32_t lastDevice = 0;                                // gpuDevice at the last recorded flow
    DenseFlowBackend lastBackend = DenseFlowBackend::Cpu;  // backend of the last recorded flow
    int32_t gpuEstimates = 0;
    int32_t cpuEstimates = 0;
    int32_t fallbacks = 0;          // recorded flows that carried a fallback reason
    uint64_t peakScratchBytes = 0;  // largest GPU scratch of any recorded flow
    double elapsedMs = 0.0;         // summed wall time of the recorded flows
    std::string reason;             // last non-empty fallback reason
    int32_t waits = 0;              // waits for a free GPU device slot
    double waitMs = 0.0;
    int32_t transientFallbacks = 0;  // GPU attempts abandoned for a transient reason, redone on the CPU
    ScopedDenseFlowExecution* previous = nullptr;
};

// The options of the thread's innermost open scope; the CPU backend and device 0 without one.
DenseFlowOptions CurrentDenseFlowOptions() noexcept;

// Adds one finished (not cancelled) flow estimate to the current scope; nothing without a scope.
void RecordDenseFlowResult(DenseFlowBackend backend, uint64_t scratchBytes, double elapsedMs,
                           const std::string& fallbackReason);

// Adds one wait for a GPU device slot to the current scope; nothing without a scope.
void RecordGpuSlotWait(double waitMs) noexcept;

// Counts one transient GPU fallback in the current scope; nothing without a scope.
void RecordGpuTransientFallback() noexcept;

}  // namespace velmora
