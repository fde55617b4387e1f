#pragma once

// A GPU flow device emulated on the host, for tests only: the nine scratch slots and the six flow
// passes are the CPU flow's host device, behind a device that reports Metal, can be made to fail at
// every synchronisation and records every call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "motion/CpuFarnebackFlowInternal.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora::host_flow {

enum class Op { Begin, End, Upload, Download, Run, Swap, Synchronize };

struct Call {
    Op op = Op::Run;
    flow_gpu::Kernel kernel = flow_gpu::Kernel::PolyExpandFirst;
    int32_t slots[4] = {0, 0, 0, 0};
    flow_gpu::Params params;
    int32_t width = 0;  // Begin's size or the uploaded/downloaded matrix's
    int32_t height = 0;
};

// The calls of every device a factory made, in order.
struct CallLog {
    std::mutex mutex;
    std::vector<Call> calls;
    void Add(const Call& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<Call> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class HostFlowDevice final : public flow_gpu::Device {
public:
    explicit HostFlowDevice(std::shared_ptr<CallLog> log, std::string synchronizeFailure = {})
        : log_(std::move(log)), synchronizeFailure_(std::move(synchronizeFailure)) {}

    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }

    void Begin(int32_t width, int32_t height) override {
        Record(Op::Begin, width, height);
        passes_->Begin(width, height);
    }
    void End() override {
        Record(Op::End, 0, 0);
        passes_->End();
    }
    void Upload(int32_t slot, const cv::Mat& matrix) override {
        Record(Op::Upload, matrix.cols, matrix.rows, slot);
        Synchronize();
        passes_->Upload(slot, matrix);
    }
    void Download(int32_t slot, cv::Mat& matrix) override {
        Record(Op::Download, matrix.cols, matrix.rows, slot);
        Synchronize();
        passes_->Download(slot, matrix);
    }
    void Run(flow_gpu::Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d,
             const flow_gpu::Params& params) override {
        Call call;
        call.op = Op::Run;
        call.kernel = kernel;
        call.slots[0] = a;
        call.slots[1] = b;
        call.slots[2] = c;
        call.slots[3] = d;
        call.params = params;
        log_->Add(call);
        passes_->Run(kernel, a, b, c, d, params);
    }
    void Swap(int32_t a, int32_t b) override {
        Record(Op::Swap, 0, 0, a, b);
        passes_->Swap(a, b);
    }
    void Synchronize() override {
        Record(Op::Synchronize, 0, 0);
        if (!synchronizeFailure_.empty()) throw std::runtime_error(synchronizeFailure_);
    }
    uint64_t RetainedBytes() const override { return 0; }
    void TrimRetained() override {}

private:
    void Record(Op op, int32_t width, int32_t height, int32_t slotA = 0, int32_t slotB = 0) {
        Call call;
        call.op = op;
        call.width = width;
        call.height = height;
        call.slots[0] = slotA;
        call.slots[1] = slotB;
        log_->Add(call);
    }

    std::shared_ptr<CallLog> log_;
    std::string synchronizeFailure_;
    // The passes themselves are the CPU flow's, computed from the parameter block alone as a GPU
    // kernel would see it.
    std::unique_ptr<flow_gpu::Device> passes_ = cpu_flow::MakeCpuFlowDevice();
};

// Makes host flow devices that all record into one log; `synchronizeFailure`, when set, makes every
// synchronisation throw that text.
class HostFlowDeviceFactory final : public flow_gpu::DeviceFactory {
public:
    std::unique_ptr<flow_gpu::Device> Create(int32_t) override {
        created += 1;
        return std::make_unique<HostFlowDevice>(log, synchronizeFailure);
    }
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::string synchronizeFailure;
    int created = 0;
};

}  // namespace velmora::host_flow
