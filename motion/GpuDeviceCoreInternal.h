#pragma once

// The platform-independent half of the GPU flow and motion-blur devices. A device core keeps the
// buffer table, the pending command batch, the headroom rules and every error text; the GPU API
// itself is reached through a small compute backend (the Metal binding on Apple silicon). Tests run
// the cores on a fake backend.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "motion/GpuFlowDevicePool.h"
#include "motion/GpuMotionBlurInternal.h"

namespace velmora::gpu_device {

// A GPU buffer in memory shared with the host.
class ComputeBuffer {
public:
    virtual ~ComputeBuffer() = default;
    virtual size_t Length() const = 0;
    virtual void* Contents() = 0;
};

// The outcome of a submitted batch.
struct BatchCompletion {
    bool completed = false;
    bool hasError = false;    // the batch carries an error object
    std::string description;  // its description
};

// Compute passes encoded into one command batch, submitted together.
class CommandBatch {
public:
    virtual ~CommandBatch() = default;
    // Opens an encoder, sets pipeline `pipeline`, binds `buffers` at indices 0.. and the parameter
    // bytes at the next index, dispatches `threads` threads in one dimension with `threadsPerGroup`
    // per group and ends the encoding. False when no encoder could be opened.
    virtual bool Encode(int32_t pipeline, const std::vector<ComputeBuffer*>& buffers, const void* parameters,
                        size_t parameterBytes, uint64_t threads, uint32_t threadsPerGroup) = 0;
    // Submits the batch and waits until it completes.
    virtual BatchCompletion CommitAndWait() = 0;
};

class ComputeBackend {
public:
    virtual ~ComputeBackend() = default;
    virtual uint64_t RecommendedWorkingSetBytes() const = 0;
    virtual uint64_t CurrentAllocatedBytes() const = 0;
    virtual uint64_t MaxBufferLength() const = 0;
    // Null when the buffer cannot be allocated.
    virtual std::unique_ptr<ComputeBuffer> NewBuffer(size_t length) = 0;
    virtual std::unique_ptr<ComputeBuffer> NewBufferWithBytes(const void* bytes, size_t length) = 0;
    // Null when the queue gives no command batch.
    virtual std::unique_ptr<CommandBatch> NewCommandBatch() = 0;
    virtual uint32_t MaxThreadsPerThreadgroup(int32_t pipeline) const = 0;
};

// A flow device over the backend (pipelines 0 to 5 are the flow kernels). It reports the Metal
// backend; its scratch buffers live from Begin to End.
std::unique_ptr<flow_gpu::Device> MakeFlowDevice(std::shared_ptr<ComputeBackend> backend);

// A motion-blur device over the backend (pipeline 0 is the blur pass). It reports the Metal backend.
std::unique_ptr<motion_blur_gpu::Device> MakeMotionBlurDevice(std::shared_ptr<ComputeBackend> backend);

// Scratch bytes of slot 0..8 for a flow device begun for width x height.
uint64_t FlowSlotBytes(int32_t slot, int32_t width, int32_t height) noexcept;

}  // namespace velmora::gpu_device
