/*
 * Runs optical flow and motion blur as compute passes on an abstract backend. A flow device is
 * used in a fixed order: Begin allocates nine scratch slots, Upload fills them, Run collects
 * passes in one pending batch, Download reads results, and End frees the slots. Host access to a
 * slot first submits and waits for the pending batch, so host and GPU do not touch the buffers at
 * the same time. Motion blur does all of this within a single call and keeps only its backend.
 * Both check memory headroom before allocating and report failures by throwing.
 */
#include "motion/GpuDeviceCoreInternal.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmora::gpu_device {
namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kHeadroomReserve = 256 * kMiB;
// The largest accepted size, 2048 x 2048, needs 480 MiB at 120 bytes per pixel and so stays within
// this cap.
constexpr uint64_t kLargestFlowScratch = 512 * kMiB;
constexpr int32_t kSmallestFlowSide = 32;
constexpr int32_t kLargestFlowSide = 2048;
constexpr uint64_t kFlowScratchBytesPerPixel = 120;
constexpr int32_t kFlowSlots = 9;
// The entries add up to 120, the per-pixel figure used for the headroom check; a change to a slot
// must change kFlowScratchBytesPerPixel too, or Begin checks a different amount than it allocates.
constexpr uint64_t kFlowSlotBytesPerPixel[kFlowSlots] = {4, 12, 20, 20, 20, 20, 8, 8, 8};
constexpr uint32_t kLargestThreadgroup = 256;

uint32_t ThreadsPerGroup(const ComputeBackend& backend, int32_t pipeline) {
    return std::min(kLargestThreadgroup, backend.MaxThreadsPerThreadgroup(pipeline));
}

// "<device> execute: <description>", or "unavailable" in place of a missing description.
std::string ExecutionFailure(const char* device, const BatchCompletion& completion) {
    // The device text must end in a space, as both callers' texts do, because none is added here.
    return std::string(device) + "execute: " + (completion.hasError ? completion.description : "unavailable");
}

class FlowDevice final : public flow_gpu::Device {
public:
    explicit FlowDevice(std::shared_ptr<ComputeBackend> backend) : backend_(std::move(backend)) {}
    // Passes encoded but not yet submitted are still run and waited for, so the buffers outlive
    // the work that uses them.
    ~FlowDevice() override {
        End();
        pending_.reset();
    }

    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }

    void Begin(int32_t width, int32_t height) override {
        const bool sized = width >= kSmallestFlowSide && width <= kLargestFlowSide && height >= kSmallestFlowSide &&
                           height <= kLargestFlowSide;
        const uint64_t scratch =
            sized ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kFlowScratchBytesPerPixel : 0;
        const uint64_t recommended = backend_->RecommendedWorkingSetBytes();
        // The test for allocated above recommended comes before the subtraction, which would
        // otherwise wrap around in unsigned arithmetic. A 1920 x 1080 flow needs about 237 MiB of
        // scratch, so with the reserve about 493 MiB must be free.
        const uint64_t allocated = backend_->CurrentAllocatedBytes();
        if (scratch == 0 || scratch > kLargestFlowScratch || allocated > recommended ||
            scratch + kHeadroomReserve > recommended - allocated)
            throw flow_gpu::HeadroomError("Insufficient Metal flow headroom");
        for (int32_t slot = 0; slot < kFlowSlots; ++slot) {
            buffers_[slot] = backend_->NewBuffer(static_cast<size_t>(FlowSlotBytes(slot, width, height)));
            // Slots allocated before the failing one stay in the table until End or the destructor
            // frees them.
            if (!buffers_[slot]) throw std::runtime_error("Metal flow scratch allocation failed");
        }
    }

    void End() override {
        try {
            Synchronize();
        } catch (...) {
            // A failed batch leaves nothing to wait for; the buffers go all the same.
        }
        for (auto& buffer : buffers_) buffer.reset();
    }

    void Upload(int32_t slot, const cv::Mat& matrix) override {
        const size_t bytes = matrix.total() * matrix.elemSize();
        if (slot < 0 || slot >= kFlowSlots || !buffers_[slot] || bytes > buffers_[slot]->Length())
            throw std::runtime_error("Metal flow upload exceeds scratch");
        // Passes encoded earlier may still need the slot's old content, while the copy below takes
        // effect at once; they have to finish first. A rejected request throws before this point
        // and leaves the batch pending.
        Synchronize();
        // A matrix with gaps between its rows is packed first, since the copy takes one unbroken
        // run of bytes.
        const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
        if (bytes > 0) std::memcpy(buffers_[slot]->Contents(), continuous.data, bytes);
    }

    void Download(int32_t slot, cv::Mat& matrix) override {
        const size_t bytes = matrix.total() * matrix.elemSize();
        // The caller allocates the matrix, and its size decides how much is read. It must be
        // continuous because the bytes are written straight into it as one run.
        if (slot < 0 || slot >= kFlowSlots || !buffers_[slot] || !matrix.isContinuous() ||
            bytes > buffers_[slot]->Length())
            throw std::runtime_error("Invalid Metal flow download");
        Synchronize();
        if (bytes > 0) std::memcpy(matrix.data, buffers_[slot]->Contents(), bytes);
    }

    void Run(flow_gpu::Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d,
             const flow_gpu::Params& params) override {
        // The batch is opened by the first pass after a synchronisation, and later passes join it;
        // nothing runs until Synchronize.
        if (!pending_) {
            pending_ = backend_->NewCommandBatch();
            if (!pending_) throw std::runtime_error("Metal flow command buffer unavailable");
        }
        const int32_t pipeline = static_cast<int32_t>(kernel);
        // A slot number outside 0 to 8 binds null instead of throwing. The four slots take indices
        // 0 to 3, which puts the parameters at index 4.
        const std::vector<ComputeBuffer*> bound = {Slot(a), Slot(b), Slot(c), Slot(d)};
        const uint64_t threads =
            static_cast<uint64_t>(std::max(params.width, 0)) * static_cast<uint64_t>(std::max(params.height, 0));
        if (!pending_->Encode(pipeline, bound, &params, sizeof(params), threads, ThreadsPerGroup(*backend_, pipeline)))
            throw std::runtime_error("Metal flow encoder unavailable");
    }

    void Swap(int32_t a, int32_t b) override {
        if (a < 0 || a >= kFlowSlots || b < 0 || b >= kFlowSlots) throw std::runtime_error("Invalid Metal flow swap");
        // Only ownership changes places, without copying or waiting. Passes already encoded keep
        // the buffers they were bound to; later calls see the exchange, including each buffer's
        // own length.
        std::swap(buffers_[a], buffers_[b]);
    }

    void Synchronize() override {
        if (!pending_) return;
        // The batch leaves pending_ before the wait, so a failure cannot cause it to be submitted
        // twice and the next Run opens a fresh one.
        std::unique_ptr<CommandBatch> batch = std::move(pending_);
        const BatchCompletion completion = batch->CommitAndWait();
        if (!completion.completed) throw std::runtime_error(ExecutionFailure("Metal flow ", completion));
    }

    // The scratch buffers are freed by End; nothing stays between leases.
    uint64_t RetainedBytes() const override { return 0; }
    void TrimRetained() override {}

private:
    ComputeBuffer* Slot(int32_t slot) const { return slot >= 0 && slot < kFlowSlots ? buffers_[slot].get() : nullptr; }

    std::shared_ptr<ComputeBackend> backend_;
    std::unique_ptr<ComputeBuffer> buffers_[kFlowSlots];
    std::unique_ptr<CommandBatch> pending_;
};

class MotionBlurDevice final : public motion_blur_gpu::Device {
public:
    explicit MotionBlurDevice(std::shared_ptr<ComputeBackend> backend) : backend_(std::move(backend)) {}

    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }

    void Blur(const cv::Mat& image, const cv::Mat& velocity, const motion_blur_gpu::Params& params,
              cv::Mat& output) override {
        const uint64_t imageBytes = image.total() * image.elemSize();
        const uint64_t velocityBytes = velocity.total() * velocity.elemSize();
        const uint64_t outputBytes = output.total() * output.elemSize();
        const bool sized = params.width >= 1 && params.width <= 65536 && params.height >= 1 && params.height <= 65536 &&
                           params.channels >= 1 && params.channels <= 4;
        // Counts image, output and two velocity components per pixel. For 1920 x 1080 with 3
        // channels that is 8 floats per pixel, or 66,355,200 bytes, matching 16,588,800 of
        // velocity plus twice 24,883,200 of image. The side limits are checked first so that the
        // product fits in 64 bits.
        const uint64_t floats = sized ? (2ull * params.channels + 2ull) * params.width * params.height : 0;
        if (!sized || floats > 268435456ull || floats * 4 != velocityBytes + 2 * imageBytes || !image.isContinuous() ||
            !velocity.isContinuous() || !output.isContinuous() || outputBytes != imageBytes)
            throw std::runtime_error("Invalid Metal motion blur request");

        const uint64_t recommended = backend_->RecommendedWorkingSetBytes();
        const uint64_t allocated = backend_->CurrentAllocatedBytes();
        if (allocated > recommended || floats * 4 + kHeadroomReserve > recommended - allocated ||
            imageBytes > backend_->MaxBufferLength())
            throw std::runtime_error("Insufficient Metal motion blur headroom");

        std::unique_ptr<ComputeBuffer> input = backend_->NewBufferWithBytes(image.data, imageBytes);
        std::unique_ptr<ComputeBuffer> motion = backend_->NewBufferWithBytes(velocity.data, velocityBytes);
        std::unique_ptr<ComputeBuffer> result = backend_->NewBuffer(imageBytes);
        if (!input || !motion || !result) throw std::runtime_error("Metal motion blur allocation failed");

        std::unique_ptr<CommandBatch> batch = backend_->NewCommandBatch();
        if (!batch) throw std::runtime_error("Metal motion blur command buffer unavailable");
        // One thread per pixel, numbered in a single dimension.
        const uint64_t threads = static_cast<uint64_t>(params.width) * params.height;
        if (!batch->Encode(0, {input.get(), motion.get(), result.get()}, &params, sizeof(params), threads,
                           ThreadsPerGroup(*backend_, 0)))
            throw std::runtime_error("Metal motion blur encoder unavailable");
        const BatchCompletion completion = batch->CommitAndWait();
        if (!completion.completed) throw std::runtime_error(ExecutionFailure("Metal motion blur ", completion));
        // Reached only after the batch has completed, so every failure above leaves the output
        // untouched.
        std::memcpy(output.data, result->Contents(), imageBytes);
    }

private:
    std::shared_ptr<ComputeBackend> backend_;
};

}  // namespace

// Widens to 64 bits before multiplying. Slot 1 at 64 x 32 takes 2048 x 12 = 24,576 bytes. The 32
// to 2048 side limits are enforced by Begin, not here.
uint64_t FlowSlotBytes(int32_t slot, int32_t width, int32_t height) noexcept {
    if (slot < 0 || slot >= kFlowSlots || width <= 0 || height <= 0) return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kFlowSlotBytesPerPixel[slot];
}

// The device shares ownership of the backend, so the backend lives at least as long as the device.
std::unique_ptr<flow_gpu::Device> MakeFlowDevice(std::shared_ptr<ComputeBackend> backend) {
    return std::make_unique<FlowDevice>(std::move(backend));
}

std::unique_ptr<motion_blur_gpu::Device> MakeMotionBlurDevice(std::shared_ptr<ComputeBackend> backend) {
    return std::make_unique<MotionBlurDevice>(std::move(backend));
}

}  // namespace velmora::gpu_device
