#pragma once

// The one door through which the bridge reaches MLX: import an exported function, compile it,
// build and evaluate arrays, and read or set the allocator's limits and telemetry. The bridge's
// logic (argument checks, executor, caches, fallback, classification) never sees an MLX type.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::mlx_bridge {

class Array {
public:
    virtual ~Array() = default;
    virtual std::vector<int64_t> Shape() const = 0;
    virtual bool IsFloat32() const = 0;
    virtual bool RowContiguous() const = 0;
    // Evaluated host-visible values, or null when the array holds no data.
    virtual const float* Data() const = 0;
    virtual size_t Size() const = 0;
};

using ArrayPtr = std::shared_ptr<Array>;
using ArrayList = std::vector<ArrayPtr>;
using Function = std::function<ArrayList(const ArrayList&)>;

class Backend {
public:
    virtual ~Backend() = default;

    virtual bool GpuAvailable() = 0;
    virtual void UseGpuAsDefaultDevice() = 0;

    virtual uint64_t MemoryLimit() = 0;
    virtual void SetMemoryLimit(uint64_t bytes) = 0;
    virtual void SetCacheLimit(uint64_t bytes) = 0;
    virtual uint64_t ActiveMemory() = 0;
    virtual uint64_t PeakMemory() = 0;
    virtual uint64_t CacheMemory() = 0;
    virtual void ResetPeakMemory() = 0;
    virtual void ClearCache() = 0;

    virtual Function ImportFunction(const std::string& path) = 0;
    // Wraps a function in the graph compiler (shape-specialised).
    virtual Function Compile(Function function) = 0;

    virtual ArrayPtr Zeros(const std::vector<int64_t>& shape) = 0;
    virtual ArrayPtr FromBuffer(const float* values, const std::vector<int64_t>& shape) = 0;
    virtual ArrayPtr Transpose(const ArrayPtr& array, const std::vector<int>& axes) = 0;
    virtual ArrayPtr Contiguous(const ArrayPtr& array) = 0;
    virtual void Eval(const ArrayList& arrays) = 0;
    virtual ArrayPtr Detach(const ArrayPtr& array) = 0;
};

// The backend of this build is the only implementation on platforms without MLX: it reports no GPU
// device and refuses every other operation.
// Test seam: replaces the backend (null restores the build's own). Not exported from the library.
void SetBackendForTesting(std::shared_ptr<Backend> backend);

// Test seam: number of tasks waiting in the executor's queues.
size_t QueuedExecutorTasksForTesting();

// Test seam: stops the executor as process exit would (queued work drains, later calls are
// refused), or discards a stopped executor so that the next call starts a new one.
void StopExecutorForTesting();
void ResetExecutorForTesting();

}  // namespace velmora::mlx_bridge
