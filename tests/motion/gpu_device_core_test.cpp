/*
 * Tests the flow and motion-blur device cores against a fake compute backend that keeps its
 * buffers in host memory and records every committed pass. Each test sets limits or failures on a
 * FakeBackend, makes a device from it and then looks at the error text, the recorded passes and
 * the count of live buffers. The flow device keeps its scratch buffers from Begin to End and
 * gathers passes into one batch until something has to wait for them. The motion-blur device
 * allocates and releases its buffers within a single call.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/GpuDeviceCoreInternal.h"

namespace velmora {
namespace {

using gpu_device::BatchCompletion;
using gpu_device::CommandBatch;
using gpu_device::ComputeBackend;
using gpu_device::ComputeBuffer;

constexpr uint64_t kMiB = 1024ull * 1024ull;

// Host memory standing in for shared GPU buffers; the memory is taken on first use, so a large
// buffer that is never written costs nothing.
class FakeBuffer final : public ComputeBuffer {
public:
    // The counter belongs to the FakeBackend that made the buffer and is held by reference, so the
    // backend has to outlive its buffers. The tests hold their own shared_ptr to it, which lets
    // them read the count after the device is gone.
    FakeBuffer(size_t length, int& alive) : length_(length), alive_(alive) { ++alive_; }
    ~FakeBuffer() override { --alive_; }
    size_t Length() const override { return length_; }
    void* Contents() override {
        // A length of zero still reserves one byte. The memory is not initialised, so a test may
        // rely only on bytes that were uploaded or written by a pass.
        if (!bytes_) bytes_.reset(new unsigned char[length_ > 0 ? length_ : 1]);
        return bytes_.get();
    }

private:
    size_t length_;
    int& alive_;
    std::unique_ptr<unsigned char[]> bytes_;
};

// The lengths are copied when the pass is encoded because tests read the record after the batch
// has run, when a device may have released the buffers and the pointers no longer point to
// anything.
struct Encoded {
    int32_t pipeline = 0;
    std::vector<ComputeBuffer*> buffers;  // valid only while the batch runs
    std::vector<size_t> lengths;          // of those buffers
    std::vector<unsigned char> parameters;
    uint64_t threads = 0;
    uint32_t threadsPerGroup = 0;
};

class FakeBackend;

// Encode only notes the pass; nothing is executed before CommitAndWait. Both are defined further
// down because they use members of FakeBackend, which is only declared at this point.
class FakeBatch final : public CommandBatch {
public:
    explicit FakeBatch(FakeBackend& backend) : backend_(backend) {}
    bool Encode(int32_t pipeline, const std::vector<ComputeBuffer*>& buffers, const void* parameters,
                size_t parameterBytes, uint64_t threads, uint32_t threadsPerGroup) override;
    BatchCompletion CommitAndWait() override;
    std::vector<Encoded> passes;

private:
    FakeBackend& backend_;
};

class FakeBackend final : public ComputeBackend {
public:
    uint64_t RecommendedWorkingSetBytes() const override { return recommended; }
    uint64_t CurrentAllocatedBytes() const override { return allocated; }
    uint64_t MaxBufferLength() const override { return maxBufferLength; }
    std::unique_ptr<ComputeBuffer> NewBuffer(size_t length) override {
        // The counter goes up before the comparison, so a failing request is counted as well, and
        // the default failAllocation of 0 matches none. Lengths are kept for successful
        // allocations only.
        if (++allocations == failAllocation) return nullptr;
        lengths.push_back(length);
        return std::make_unique<FakeBuffer>(length, aliveBuffers);
    }
    std::unique_ptr<ComputeBuffer> NewBufferWithBytes(const void* bytes, size_t length) override {
        // Going through NewBuffer puts these allocations under the same counter, length list and
        // planned failure. The copy is skipped when that failure strikes.
        auto buffer = NewBuffer(length);
        if (buffer && length > 0) std::memcpy(buffer->Contents(), bytes, length);
        return buffer;
    }
    std::unique_ptr<CommandBatch> NewCommandBatch() override {
        if (!batchesAvailable) return nullptr;
        // Counts batches handed out, whereas submitted grows only on commit. The difference
        // between the two shows work that is still pending.
        ++batches;
        return std::make_unique<FakeBatch>(*this);
    }
    uint32_t MaxThreadsPerThreadgroup(int32_t) const override { return maxThreads; }

    uint64_t recommended = 4096 * kMiB;
    uint64_t allocated = 0;
    uint64_t maxBufferLength = 1024 * kMiB;
    int failAllocation = 0;  // the allocation (counted from 1) that returns nothing
    int allocations = 0;
    int aliveBuffers = 0;
    std::vector<size_t> lengths;
    uint32_t maxThreads = 512;
    bool batchesAvailable = true;
    bool encodersAvailable = true;
    int batches = 0;
    BatchCompletion completion{true, false, ""};
    std::vector<std::vector<Encoded>> submitted;  // passes of each committed batch
    std::function<void(const Encoded&)> execute;  // what a pass does when its batch runs
};

bool FakeBatch::Encode(int32_t pipeline, const std::vector<ComputeBuffer*>& buffers, const void* parameters,
                       size_t parameterBytes, uint64_t threads, uint32_t threadsPerGroup) {
    if (!backend_.encodersAvailable) return false;
    Encoded pass;
    pass.pipeline = pipeline;
    pass.buffers = buffers;
    for (ComputeBuffer* buffer : buffers) pass.lengths.push_back(buffer ? buffer->Length() : 0);
    const auto* bytes = static_cast<const unsigned char*>(parameters);
    // The parameters are copied at once, since the caller's pointer need not be valid any longer
    // when the batch is committed.
    pass.parameters.assign(bytes, bytes + parameterBytes);
    pass.threads = threads;
    pass.threadsPerGroup = threadsPerGroup;
    passes.push_back(std::move(pass));
    return true;
}

BatchCompletion FakeBatch::CommitAndWait() {
    // The passes are recorded before the outcome is looked at, so a failed batch appears in
    // submitted too. The execute hook runs only for a batch that completes, so a failed one leaves
    // the buffers as they were.
    backend_.submitted.push_back(passes);
    if (backend_.completion.completed && backend_.execute)
        for (const Encoded& pass : passes) backend_.execute(pass);
    return backend_.completion;
}

// The returned text makes a missing exception fail the comparison like a wrong message does, and
// the failure output then says which of the two happened.
std::string ThrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// ---------------------------------------------------------------------------------------------
// Flow device

TEST(GpuFlowDeviceCore, BeginChecksHeadroomBeforeAllocating) {
    struct Case {
        int32_t width, height;
        uint64_t recommended, allocated;
        bool succeeds;
    };
    // A pixel needs 120 bytes of scratch, so 2048 x 2048 comes to 480 MiB, and with the reserve to
    // 736 MiB: too much for 700, but not for 800. In the last case more is allocated than
    // recommended, where an unsigned subtraction would wrap round to a huge headroom.
    const Case cases[] = {
        {2048, 2048, 700 * kMiB, 0, false},  // 480 MiB scratch + 256 MiB reserve > 700 MiB
        {2048, 2048, 800 * kMiB, 0, true},
        {2048, 2048, 1800 * kMiB, 1000 * kMiB, true},  // 800 MiB of headroom left
        {16, 16, 4096 * kMiB, 0, false},               // below the smallest side: no scratch
        {64, 4096, 4096 * kMiB, 0, false},             // above the largest side
        {64, 64, 100 * kMiB, 200 * kMiB, false},       // already past the working set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.recommended / kMiB) + " MiB");
        auto backend = std::make_shared<FakeBackend>();
        backend->recommended = c.recommended;
        backend->allocated = c.allocated;
        auto device = gpu_device::MakeFlowDevice(backend);
        if (c.succeeds) {
            ASSERT_NO_THROW(device->Begin(c.width, c.height));
            ASSERT_EQ(backend->lengths.size(), 9u);
            const uint64_t pixels = static_cast<uint64_t>(c.width) * c.height;
            // Bytes per pixel of slots 0 to 8 in the order of allocation. Slot 0 fits one float a
            // pixel, slots 6 to 8 fit two and slots 2 to 5 fit five; together they make the 120
            // checked below.
            const uint64_t perPixel[9] = {4, 12, 20, 20, 20, 20, 8, 8, 8};
            uint64_t total = 0;
            for (int slot = 0; slot < 9; ++slot) {
                EXPECT_EQ(backend->lengths[slot], pixels * perPixel[slot]) << slot;
                total += backend->lengths[slot];
            }
            EXPECT_EQ(total, pixels * 120);
        } else {
            try {
                device->Begin(c.width, c.height);
                // Only HeadroomError is caught, so the type counts as well as the text. An
                // exception of another type would leave the block and fail the test.
                ADD_FAILURE() << "Begin succeeded";
            } catch (const flow_gpu::HeadroomError& error) {
                EXPECT_STREQ(error.what(), "Insufficient Metal flow headroom");
            }
            // A refusal must come before the first allocation. Otherwise the device would add to
            // the very shortage it reports.
            EXPECT_EQ(backend->allocations, 0);
        }
    }
}

TEST(GpuFlowDeviceCore, FailedScratchAllocationThrows) {
    auto backend = std::make_shared<FakeBackend>();
    // Four of the nine buffers exist when the fifth fails. They must be gone once the device is
    // destroyed, although Begin never finished.
    backend->failAllocation = 5;
    auto device = gpu_device::MakeFlowDevice(backend);
    EXPECT_EQ(ThrownText([&] { device->Begin(64, 64); }), "Metal flow scratch allocation failed");
    device.reset();
    EXPECT_EQ(backend->aliveBuffers, 0);
}

TEST(GpuFlowDeviceCore, UploadAndDownloadBounds) {
    auto backend = std::make_shared<FakeBackend>();
    auto device = gpu_device::MakeFlowDevice(backend);
    // At this size slot 0 holds 256 * 256 * 4 = 262,144 bytes, while the 512 x 512 float image
    // needs four times as much. Slots -1 and 9 lie just outside the range 0 to 8 and are reported
    // with the same text as an upload that is too large.
    device->Begin(256, 256);
    const cv::Mat large(512, 512, CV_32FC1, cv::Scalar(1.0f));
    EXPECT_EQ(ThrownText([&] { device->Upload(0, large); }), "Metal flow upload exceeds scratch");
    EXPECT_EQ(ThrownText([&] { device->Upload(9, cv::Mat(4, 4, CV_32FC1)); }), "Metal flow upload exceeds scratch");
    EXPECT_EQ(ThrownText([&] { device->Upload(-1, cv::Mat(4, 4, CV_32FC1)); }), "Metal flow upload exceeds scratch");

    cv::Mat wide(64, 128, CV_32FC2, cv::Scalar::all(0.0));
    // Half the width of a larger matrix has gaps between its rows, so one block copy would write
    // into the neighbouring columns. An upload may make a continuous copy first, but a download
    // has to write into the caller's own memory and refuses instead.
    cv::Mat notContinuous = wide(cv::Rect(0, 0, 64, 64));
    EXPECT_EQ(ThrownText([&] { device->Download(6, notContinuous); }), "Invalid Metal flow download");
    cv::Mat tooLarge(512, 512, CV_32FC2);
    EXPECT_EQ(ThrownText([&] { device->Download(6, tooLarge); }), "Invalid Metal flow download");
    cv::Mat fine(64, 64, CV_32FC2);
    EXPECT_EQ(ThrownText([&] { device->Download(12, fine); }), "Invalid Metal flow download");
}

TEST(GpuFlowDeviceCore, SwappedSlotsCarryTheirContents) {
    auto backend = std::make_shared<FakeBackend>();
    auto device = gpu_device::MakeFlowDevice(backend);
    device->Begin(64, 64);
    cv::Mat written(64, 64, CV_32FC2);
    cv::randu(written, cv::Scalar::all(-5.0), cv::Scalar::all(5.0));
    // A region of a larger matrix: the upload makes it continuous first.
    cv::Mat holder(64, 80, CV_32FC2, cv::Scalar::all(9.0));
    // The surrounding columns hold 9.0, outside the range of the random values. If the upload
    // ignored the row step, those values would turn up in the comparison.
    written.copyTo(holder(cv::Rect(8, 0, 64, 64)));
    device->Upload(7, holder(cv::Rect(8, 0, 64, 64)));
    device->Upload(6, cv::Mat(64, 64, CV_32FC2, cv::Scalar::all(0.0)));
    // After the swap slot 6 must give what was uploaded to slot 7. The zeros uploaded to slot 6
    // beforehand make a swap without effect visible.
    device->Swap(6, 7);
    cv::Mat read(64, 64, CV_32FC2);
    device->Download(6, read);
    EXPECT_EQ(cv::norm(read, written, cv::NORM_INF), 0.0);
}

TEST(GpuFlowDeviceCore, RunsCollectInOneBatchUntilSynchronised) {
    auto backend = std::make_shared<FakeBackend>();
    backend->maxThreads = 1024;
    auto device = gpu_device::MakeFlowDevice(backend);
    device->Begin(64, 48);
    // The size is deliberately smaller than the 64 x 48 of Begin: the passes must cover the 40 *
    // 30 = 1,200 pixels of the parameters, while the buffers keep their full scratch size.
    flow_gpu::Params params;
    params.width = 40;
    params.height = 30;
    params.radius = 7;
    device->Run(flow_gpu::Kernel::PolyExpandFirst, 0, 0, 0, 1, params);
    device->Run(flow_gpu::Kernel::UpdateMatrices, 2, 3, 6, 4, params);
    // Two runs share one batch and nothing has been committed yet. The work reaches the backend
    // with Synchronize, in the order in which it was encoded.
    EXPECT_EQ(backend->batches, 1);
    EXPECT_TRUE(backend->submitted.empty());
    device->Synchronize();
    ASSERT_EQ(backend->submitted.size(), 1u);
    const std::vector<Encoded>& passes = backend->submitted[0];
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1].pipeline, 2);
    EXPECT_EQ(passes[1].threads, 1200u);
    // The group size is 256 although the pipeline would allow 1,024. Further down, a limit of 64
    // wins instead, so the result is the smaller of the two.
    EXPECT_EQ(passes[1].threadsPerGroup, 256u);
    ASSERT_EQ(passes[1].parameters.size(), 120u);
    flow_gpu::Params sent;
    std::memcpy(&sent, passes[1].parameters.data(), sizeof(sent));
    EXPECT_EQ(sent.width, 40);
    EXPECT_EQ(sent.radius, 7);
    // The buffers are bound in the order of the slot arguments, so position 2 is slot 6 with 8
    // bytes a pixel, between slots with 20.
    ASSERT_EQ(passes[1].lengths.size(), 4u);
    // Slots 2, 3, 6 and 4 are buffers of 20, 20, 8 and 20 bytes a pixel.
    EXPECT_EQ(passes[1].lengths[0], 64u * 48u * 20u);
    EXPECT_EQ(passes[1].lengths[2], 64u * 48u * 8u);
    device->Synchronize();  // nothing pending: no second batch
    EXPECT_EQ(backend->submitted.size(), 1u);

    // Lowering the limit after Begin still takes effect, so the device must ask the backend when
    // it runs a pass and not keep the value from the start.
    backend->maxThreads = 64;
    device->Run(flow_gpu::Kernel::UpdateFlow, 4, 0, 0, 6, params);
    device->Synchronize();
    EXPECT_EQ(backend->submitted.back()[0].threadsPerGroup, 64u);
}

TEST(GpuFlowDeviceCore, RunAndSynchronizeFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeBackend&)> setUp;
        const char* text;
    };
    const Case cases[] = {
        {"no batch", [](FakeBackend& b) { b.batchesAvailable = false; }, "Metal flow command buffer unavailable"},
        {"no encoder", [](FakeBackend& b) { b.encodersAvailable = false; }, "Metal flow encoder unavailable"},
        {"failed with error",
         [](FakeBackend& b) {
             b.completion = {false, true, "GPU hang"};
         },
         "Metal flow execute: GPU hang"},
        {"failed without error",
         [](FakeBackend& b) {
             b.completion = {false, false, ""};
         },
         "Metal flow execute: unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeBackend>();
        auto device = gpu_device::MakeFlowDevice(backend);
        device->Begin(32, 32);
        // The failure is set up after Begin, so that the scratch exists and the error can come
        // only from the run or from the wait that follows it.
        c.setUp(*backend);
        flow_gpu::Params params;
        params.width = 32;
        params.height = 32;
        // Both calls sit in one action because the failures surface at different points: a missing
        // batch or encoder stops the encoding, while a failed execution is known only after the
        // commit. If the backend gives no error of its own, the text ends in "unavailable".
        const std::string text = ThrownText([&] {
            device->Run(flow_gpu::Kernel::BlurMatrices, 4, 0, 0, 5, params);
            // An upload waits for the pending passes first, so their failure reaches it.
            device->Upload(0, cv::Mat(32, 32, CV_32FC1, cv::Scalar(0.0f)));
        });
        EXPECT_EQ(text, c.text);
    }
}

TEST(GpuFlowDeviceCore, EndAfterAFailedBatchIsQuietAndFreesTheBuffers) {
    auto backend = std::make_shared<FakeBackend>();
    auto device = gpu_device::MakeFlowDevice(backend);
    device->Begin(64, 64);
    EXPECT_EQ(backend->aliveBuffers, 9);
    backend->completion = {false, true, "lost"};
    flow_gpu::Params params;
    params.width = 64;
    params.height = 64;
    device->Run(flow_gpu::Kernel::UpdateFlow, 4, 0, 0, 6, params);
    // End has to clean up even if the pending batch fails. It keeps that failure to itself and
    // still releases all nine buffers, so it can be called while another error is being handled.
    EXPECT_NO_THROW(device->End());
    EXPECT_EQ(backend->aliveBuffers, 0);
    EXPECT_EQ(device->RetainedBytes(), 0u);
    EXPECT_EQ(device->backend(), DenseFlowBackend::Metal);
    // A begun device destroyed without End frees its buffers too.
    backend->completion = {true, false, ""};
    // A device that went through a failed batch and End can begin again; the earlier failure does
    // not stick to it.
    device->Begin(64, 64);
    device.reset();
    EXPECT_EQ(backend->aliveBuffers, 0);
}

// ---------------------------------------------------------------------------------------------
// Motion-blur device

struct BlurRequest {
    cv::Mat image;
    cv::Mat velocity;
    motion_blur_gpu::Params params;
    cv::Mat output;
};

BlurRequest ValidRequest(int width, int height, int channels) {
    BlurRequest request;
    request.image = cv::Mat(height, width, CV_32FC(channels));
    cv::randu(request.image, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    // Two floats a pixel for the velocity, whatever the number of image channels. All matrices
    // made here are continuous and agree with the parameters, so each spoiled case breaks exactly
    // one condition.
    request.velocity = cv::Mat(height, width, CV_32FC2, cv::Scalar::all(1.0));
    request.params = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(channels), 8,
                      1.0f};
    // The output starts at zero, a known content against which a failed call can be shown to have
    // written nothing.
    request.output = cv::Mat(height, width, CV_32FC(channels), cv::Scalar::all(0.0));
    return request;
}

TEST(GpuMotionBlurDeviceCore, RunsOnePassAndCopiesItsOutput) {
    auto backend = std::make_shared<FakeBackend>();
    // The pass writes twice the input into the output buffer.
    backend->execute = [](const Encoded& pass) {
        // The binding order is image, velocity, output. Doubling the input proves that the image
        // reached the first buffer and that the result was copied back from the third.
        const auto* in = static_cast<const float*>(pass.buffers[0]->Contents());
        auto* out = static_cast<float*>(pass.buffers[2]->Contents());
        for (size_t i = 0; i < pass.buffers[2]->Length() / sizeof(float); ++i) out[i] = 2.0f * in[i];
    };
    auto device = gpu_device::MakeMotionBlurDevice(backend);
    BlurRequest request = ValidRequest(20, 10, 3);
    device->Blur(request.image, request.velocity, request.params, request.output);
    EXPECT_EQ(cv::norm(request.output, request.image * 2.0, cv::NORM_INF), 0.0);
    ASSERT_EQ(backend->submitted.size(), 1u);
    const Encoded& pass = backend->submitted[0][0];
    EXPECT_EQ(pass.pipeline, 0);
    // One thread for each of the 20 * 10 pixels, not for each channel value.
    EXPECT_EQ(pass.threads, 200u);
    EXPECT_EQ(pass.parameters.size(), 20u);
    // The lengths are read instead of the buffers, which have already been released here. The
    // velocity takes 8 bytes a pixel, 1,600 in all.
    ASSERT_EQ(pass.lengths.size(), 3u);
    EXPECT_EQ(pass.lengths[1], 20u * 10u * 8u);
    EXPECT_EQ(backend->aliveBuffers, 0);  // the request's buffers are released
    EXPECT_EQ(device->backend(), DenseFlowBackend::Metal);
}

TEST(GpuMotionBlurDeviceCore, RequestChecks) {
    struct Case {
        const char* name;
        std::function<void(BlurRequest&)> spoil;
    };
    const Case cases[] = {
        {"zero width", [](BlurRequest& r) { r.params.width = 0; }},
        {"width above 65536", [](BlurRequest& r) { r.params.width = 65537; }},
        {"five channels", [](BlurRequest& r) { r.params.channels = 5; }},
        {"sizes disagree with the image", [](BlurRequest& r) { r.params.height = 11; }},
        {"velocity of one channel", [](BlurRequest& r) { r.velocity = cv::Mat(10, 20, CV_32FC1, cv::Scalar(0.0f)); }},
        {"output of another size", [](BlurRequest& r) { r.output = cv::Mat(10, 19, CV_32FC3); }},
        {"image not continuous",
         [](BlurRequest& r) {
             cv::Mat wide(10, 30, CV_32FC3, cv::Scalar::all(0.0));
             r.image = wide(cv::Rect(0, 0, 20, 10));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeBackend>();
        auto device = gpu_device::MakeMotionBlurDevice(backend);
        BlurRequest request = ValidRequest(20, 10, 3);
        c.spoil(request);
        // Every spoiled request gives the same text, and the allocation count below shows that it
        // was refused before any GPU memory was taken.
        EXPECT_EQ(ThrownText([&] { device->Blur(request.image, request.velocity, request.params, request.output); }),
                  "Invalid Metal motion blur request");
        EXPECT_EQ(backend->allocations, 0);
    }
}

TEST(GpuMotionBlurDeviceCore, HeadroomAllocationAndExecutionFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeBackend&)> setUp;
        const char* text;
    };
    // The 20 x 10 request of three channels needs 8 floats a pixel: 6,400 bytes.
    const Case cases[] = {
        {"past the working set", [](FakeBackend& b) { b.allocated = b.recommended + 1; },
         "Insufficient Metal motion blur headroom"},
        {"reserve not left", [](FakeBackend& b) { b.recommended = 256 * kMiB + 6399; },
         "Insufficient Metal motion blur headroom"},
        {"image above the largest buffer", [](FakeBackend& b) { b.maxBufferLength = 2399; },
         "Insufficient Metal motion blur headroom"},
        {"allocation", [](FakeBackend& b) { b.failAllocation = 3; }, "Metal motion blur allocation failed"},
        {"no batch", [](FakeBackend& b) { b.batchesAvailable = false; },
         "Metal motion blur command buffer unavailable"},
        {"no encoder", [](FakeBackend& b) { b.encodersAvailable = false; }, "Metal motion blur encoder unavailable"},
        {"failed with error",
         [](FakeBackend& b) {
             b.completion = {false, true, "timeout"};
         },
         "Metal motion blur execute: timeout"},
        {"failed without error",
         [](FakeBackend& b) {
             b.completion = {false, false, ""};
         },
         "Metal motion blur execute: unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeBackend>();
        c.setUp(*backend);
        auto device = gpu_device::MakeMotionBlurDevice(backend);
        BlurRequest request = ValidRequest(20, 10, 3);
        const cv::Mat before = request.output.clone();
        EXPECT_EQ(ThrownText([&] { device->Blur(request.image, request.velocity, request.params, request.output); }),
                  c.text);
        // Whatever the step that fails, the caller's output keeps its content and no buffer stays
        // alive, including the two that exist when the third allocation fails.
        EXPECT_EQ(cv::norm(request.output, before, cv::NORM_INF), 0.0);
        EXPECT_EQ(backend->aliveBuffers, 0);
    }
    // Exactly the reserve plus the request fits.
    auto backend = std::make_shared<FakeBackend>();
    // The counterpart to the cases that are one byte short: both limits are inclusive. No execute
    // hook is set, so only the absence of an exception is checked and not the content of the
    // output.
    backend->recommended = 256 * kMiB + 6400;
    backend->maxBufferLength = 2400;
    auto device = gpu_device::MakeMotionBlurDevice(backend);
    BlurRequest request = ValidRequest(20, 10, 3);
    EXPECT_NO_THROW(device->Blur(request.image, request.velocity, request.params, request.output));
}

}  // namespace
}  // namespace velmora
