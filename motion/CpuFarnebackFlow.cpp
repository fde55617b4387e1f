#include "motion/CpuFarnebackFlow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/ParallelRows.h"
#include "motion/CpuFarnebackFlowInternal.h"
#include "motion/FlowDirections.h"
#include "motion/GpuFlowDevicePool.h"
#include "motion/internal/GpuFarnebackFlow.h"

namespace velmora {
namespace {

#ifdef VELMORA_OPENCV_CPU_FLOW
constexpr CpuDenseFlowMethod kDefaultMethod = CpuDenseFlowMethod::OpenCv;
#else
constexpr CpuDenseFlowMethod kDefaultMethod = CpuDenseFlowMethod::Parallel;
#endif

std::atomic<CpuDenseFlowMethod> cpuFlowMethod{kDefaultMethod};

constexpr int kSlotCount = 9;
constexpr int kSlotChannels[kSlotCount] = {1, 3, 5, 5, 5, 5, 2, 2, 2};

// Levels smaller than this run each pass on the calling thread: handing a 32 x 32 level to the pool
// costs more than the pass, and leaves the pool's threads spinning between calls.
constexpr int64_t kSerialBelowPixels = 128 * 128;

int ClampIndex(int value, int limit) { return std::min(std::max(value, 0), limit - 1); }

// body(rowBegin, rowEnd) over [0, rows) in four bands per pool thread.
template <typename Body>
void ForRowBands(int rows, int cols, const Body& body) {
    if (static_cast<int64_t>(rows) * cols < kSerialBelowPixels) {
        body(0, rows);
        return;
    }
    velmora::ForRowBands(rows, 4, body);
}

// A slot's floats, allocated without initialising them: a pass reads only what an upload or an
// earlier pass wrote, and clearing 120 bytes a pixel on the calling thread before every flow would
// be a serial pass of its own.
class SlotBuffer {
public:
    void Allocate(size_t count) {
        data_.reset(count > 0 ? new float[count] : nullptr);
        size_ = count;
    }
    size_t size() const { return size_; }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    float& operator[](size_t i) { return data_[i]; }
    const float& operator[](size_t i) const { return data_[i]; }
    friend void swap(SlotBuffer& a, SlotBuffer& b) noexcept {
        std::swap(a.data_, b.data_);
        std::swap(a.size_, b.size_);
    }

private:
    std::unique_ptr<float[]> data_;
    size_t size_ = 0;
};

// The flow passes on host memory. Slots are float buffers sized for the begun image; each pass
// reads and writes them with the current level's row length, as the GPU passes do. Borders repeat
// the edge pixel.
class CpuFlowDevice final : public flow_gpu::Device {
public:
    DenseFlowBackend backend() const override { return DenseFlowBackend::Cpu; }

    void Begin(int32_t width, int32_t height) override {
        pixels_ = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
        for (int slot = 0; slot < kSlotCount; ++slot) slots_[slot].Allocate(pixels_ * kSlotChannels[slot]);
    }
    void End() override {
        for (auto& slot : slots_) slot.Allocate(0);
        pixels_ = 0;
    }
    void Upload(int32_t slot, const cv::Mat& matrix) override {
        const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
        const size_t bytes = continuous.total() * continuous.elemSize();
        if (slot < 0 || slot >= kSlotCount || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("CPU flow upload exceeds its scratch");
        std::memcpy(slots_[slot].data(), continuous.data, bytes);
    }
    void Download(int32_t slot, cv::Mat& matrix) override {
        const size_t bytes = matrix.total() * matrix.elemSize();
        if (slot < 0 || slot >= kSlotCount || !matrix.isContinuous() || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("Invalid CPU flow download");
        std::memcpy(matrix.data, slots_[slot].data(), bytes);
    }
    void Run(flow_gpu::Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d,
             const flow_gpu::Params& params) override {
        // Every pass works within the begun size, and no kernel is wider than the weights it has.
        const auto fits = [&](int32_t width, int32_t height) {
            return width > 0 && height > 0 && static_cast<size_t>(width) * static_cast<size_t>(height) <= pixels_;
        };
        if (!fits(params.width, params.height) || params.radius < 0 || params.radius > 15 ||
            (kernel == flow_gpu::Kernel::UpsampleFlow && !fits(params.sourceWidth, params.sourceHeight))) {
            throw std::runtime_error("Invalid CPU flow pass");
        }
        switch (kernel) {
            case flow_gpu::Kernel::PolyExpandFirst: PolyExpandFirst(Slot(a), Slot(d), params); break;
            case flow_gpu::Kernel::PolyExpandSecond: PolyExpandSecond(Slot(a), Slot(d), params); break;
            case flow_gpu::Kernel::UpdateMatrices: UpdateMatrices(Slot(a), Slot(b), Slot(c), Slot(d), params); break;
            case flow_gpu::Kernel::BlurMatrices:
                if (params.pass == 1) {
                    BlurColumns(Slot(a), Slot(d), params);
                } else {
                    BlurRows(Slot(a), Slot(d), params);
                }
                break;
            case flow_gpu::Kernel::UpdateFlow: UpdateFlow(Slot(a), Slot(d), params); break;
            case flow_gpu::Kernel::UpsampleFlow: UpsampleFlow(Slot(a), Slot(d), params); break;
        }
    }
    void Swap(int32_t a, int32_t b) override { swap(Slot(a), Slot(b)); }
    void Synchronize() override {}
    uint64_t RetainedBytes() const override { return 0; }
    void TrimRetained() override {}

private:
    SlotBuffer& Slot(int32_t slot) {
        if (slot < 0 || slot >= kSlotCount) throw std::runtime_error("Invalid CPU flow slot");
        return slots_[slot];
    }

    // Vertical half of the polynomial expansion: per pixel the sums of g, k g and k^2 g down the column.
    static void PolyExpandFirst(const SlotBuffer& image, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, n = p.radius;
        ForRowBands(h, w, [&](int begin, int end) {
            std::vector<float> sums(static_cast<size_t>(w) * 3);
            float* r0 = sums.data();
            float* r1 = r0 + w;
            float* r2 = r1 + w;
            for (int y = begin; y < end; ++y) {
                const float* centre = &image[static_cast<size_t>(y) * w];
                for (int x = 0; x < w; ++x) {
                    r0[x] = centre[x] * p.weights[0];
                    r1[x] = 0.0f;
                    r2[x] = 0.0f;
                }
                for (int k = 1; k <= n; ++k) {
                    const float* top = &image[static_cast<size_t>(ClampIndex(y - k, h)) * w];
                    const float* bottom = &image[static_cast<size_t>(ClampIndex(y + k, h)) * w];
                    const float g = p.weights[k];
                    const float kg = static_cast<float>(k) * g;
                    const float kkg = static_cast<float>(k * k) * g;
                    for (int x = 0; x < w; ++x) {
                        const float sum = top[x] + bottom[x];
                        r0[x] += g * sum;
                        r1[x] += kg * (bottom[x] - top[x]);
                        r2[x] += kkg * sum;
                    }
                }
                float* o = &out[static_cast<size_t>(y) * w * 3];
                for (int x = 0; x < w; ++x) {
                    o[x * 3] = r0[x];
                    o[x * 3 + 1] = r1[x];
                    o[x * 3 + 2] = r2[x];
                }
            }
        });
    }

    // Horizontal half: the five polynomial coefficients (two linear, two quadratic, one mixed).
    static void PolyExpandSecond(const SlotBuffer& rows, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, n = p.radius;
        ForRowBands(h, w, [&](int begin, int end) {
            const size_t padded = static_cast<size_t>(w) + 2 * n;
            std::vector<float> scratch(padded * 3 + static_cast<size_t>(w) * 6);
            float* c[3] = {scratch.data(), scratch.data() + padded, scratch.data() + 2 * padded};
            float* b[6];
            for (int i = 0; i < 6; ++i) b[i] = scratch.data() + 3 * padded + static_cast<size_t>(i) * w;
            for (int y = begin; y < end; ++y) {
                const float* row = &rows[static_cast<size_t>(y) * w * 3];
                for (int x = -n; x < w + n; ++x) {
                    const float* source = &row[ClampIndex(x, w) * 3];
                    for (int ch = 0; ch < 3; ++ch) c[ch][x + n] = source[ch];
                }
                const float g0 = p.weights[0];
                for (int x = 0; x < w; ++x) {
                    b[0][x] = c[0][x + n] * g0;
                    b[1][x] = 0.0f;
                    b[2][x] = c[1][x + n] * g0;
                    b[3][x] = 0.0f;
                    b[4][x] = c[2][x + n] * g0;
                    b[5][x] = 0.0f;
                }
                for (int k = 1; k <= n; ++k) {
                    const float g = p.weights[k];
                    const float kg = static_cast<float>(k) * g;
                    const float kkg = static_cast<float>(k * k) * g;
                    const float* l0 = c[0] + n - k;
                    const float* r0 = c[0] + n + k;
                    const float* l1 = c[1] + n - k;
                    const float* r1 = c[1] + n + k;
                    const float* l2 = c[2] + n - k;
                    const float* r2 = c[2] + n + k;
                    for (int x = 0; x < w; ++x) {
                        const float tg = r0[x] + l0[x];
                        b[0][x] += tg * g;
                        b[3][x] += tg * kkg;
                        b[1][x] += (r0[x] - l0[x]) * kg;
                        b[2][x] += (r1[x] + l1[x]) * g;
                        b[5][x] += (r1[x] - l1[x]) * kg;
                        b[4][x] += (r2[x] + l2[x]) * g;
                    }
                }
                float* o = &out[static_cast<size_t>(y) * w * 5];
                for (int x = 0; x < w; ++x) {
                    o[x * 5 + 1] = b[1][x] * p.ig11;
                    o[x * 5 + 0] = b[2][x] * p.ig11;
                    o[x * 5 + 3] = b[0][x] * p.ig03 + b[3][x] * p.ig33;
                    o[x * 5 + 2] = b[0][x] * p.ig03 + b[4][x] * p.ig33;
                    o[x * 5 + 4] = b[5][x] * p.ig55;
                }
            }
        });
    }

    // The per-pixel flow-update matrices from the own and the other image's coefficients at the
    // current flow, damped towards the border.
    static void UpdateMatrices(const SlotBuffer& own, const SlotBuffer& other, const SlotBuffer& flow, SlotBuffer& out,
                               const flow_gpu::Params& p) {
        static constexpr float kBorder[5] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};
        const int w = p.width, h = p.height;
        ForRowBands(h, w, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                for (int x = 0; x < w; ++x) {
                    const size_t i = static_cast<size_t>(y) * w + x;
                    const float dx = flow[i * 2], dy = flow[i * 2 + 1];
                    float fx = static_cast<float>(x) + dx, fy = static_cast<float>(y) + dy;
                    const float floorX = std::floor(fx), floorY = std::floor(fy);
                    fx -= floorX;
                    fy -= floorY;
                    const float* r0 = &own[i * 5];
                    float r2, r3, r4, r5, r6;
                    // Compared as floats: a wild flow must not overflow the integer conversion.
                    if (floorX >= 0.0f && floorX < static_cast<float>(w - 1) && floorY >= 0.0f &&
                        floorY < static_cast<float>(h - 1)) {
                        const int x1 = static_cast<int>(floorX), y1 = static_cast<int>(floorY);
                        const float* q = &other[(static_cast<size_t>(y1) * w + x1) * 5];
                        const size_t step = static_cast<size_t>(w) * 5;
                        const float a00 = (1.f - fx) * (1.f - fy), a01 = fx * (1.f - fy), a10 = (1.f - fx) * fy,
                                    a11 = fx * fy;
                        float r[5];
                        for (int c = 0; c < 5; ++c)
                            r[c] = a00 * q[c] + a01 * q[5 + c] + a10 * q[step + c] + a11 * q[step + 5 + c];
                        r2 = r[0];
                        r3 = r[1];
                        r4 = (r0[2] + r[2]) * 0.5f;
                        r5 = (r0[3] + r[3]) * 0.5f;
                        r6 = (r0[4] + r[4]) * 0.25f;
                    } else {
                        r2 = r3 = 0.f;
                        r4 = r0[2];
                        r5 = r0[3];
                        r6 = r0[4] * 0.5f;
                    }
                    r2 = (r0[0] - r2) * 0.5f;
                    r3 = (r0[1] - r3) * 0.5f;
                    r2 += r4 * dy + r6 * dx;
                    r3 += r6 * dy + r5 * dx;
                    if (x < 5 || x >= w - 5 || y < 5 || y >= h - 5) {
                        const float scale = (x < 5 ? kBorder[x] : 1.f) * (x >= w - 5 ? kBorder[w - x - 1] : 1.f) *
                                            (y < 5 ? kBorder[y] : 1.f) * (y >= h - 5 ? kBorder[h - y - 1] : 1.f);
                        r2 *= scale;
                        r3 *= scale;
                        r4 *= scale;
                        r5 *= scale;
                        r6 *= scale;
                    }
                    float* m = &out[i * 5];
                    m[0] = r4 * r4 + r6 * r6;
                    m[1] = (r4 + r5) * r6;
                    m[2] = r5 * r5 + r6 * r6;
                    m[3] = r4 * r2 + r6 * r3;
                    m[4] = r6 * r2 + r5 * r3;
                }
            }
        });
    }

    // The window down the columns, over all five channels of a row at once.
    static void BlurColumns(const SlotBuffer& in, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, m = p.radius;
        const size_t rowFloats = static_cast<size_t>(w) * 5;
        ForRowBands(h, w, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float* __restrict centre = &in[static_cast<size_t>(y) * rowFloats];
                float* __restrict o = &out[static_cast<size_t>(y) * rowFloats];
                for (size_t i = 0; i < rowFloats; ++i) o[i] = centre[i] * p.weights[0];
                for (int k = 1; k <= m; ++k) {
                    const float* __restrict before = &in[static_cast<size_t>(ClampIndex(y - k, h)) * rowFloats];
                    const float* __restrict after = &in[static_cast<size_t>(ClampIndex(y + k, h)) * rowFloats];
                    const float g = p.weights[k];
                    for (size_t i = 0; i < rowFloats; ++i) o[i] += (before[i] + after[i]) * g;
                }
            }
        });
    }

    // The window along the rows, from a copy of each row with its edge pixels repeated.
    static void BlurRows(const SlotBuffer& in, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, m = p.radius;
        const size_t rowFloats = static_cast<size_t>(w) * 5;
        ForRowBands(h, w, [&](int begin, int end) {
            std::vector<float> padded((static_cast<size_t>(w) + 2 * m) * 5);
            for (int y = begin; y < end; ++y) {
                const float* row = &in[static_cast<size_t>(y) * rowFloats];
                for (int x = -m; x < w + m; ++x)
                    std::memcpy(&padded[static_cast<size_t>(x + m) * 5], &row[ClampIndex(x, w) * 5], 5 * sizeof(float));
                const float* __restrict centre = padded.data() + static_cast<size_t>(m) * 5;
                float* __restrict o = &out[static_cast<size_t>(y) * rowFloats];
                for (size_t i = 0; i < rowFloats; ++i) o[i] = centre[i] * p.weights[0];
                for (int k = 1; k <= m; ++k) {
                    const float* __restrict before = centre - static_cast<ptrdiff_t>(k) * 5;
                    const float* __restrict after = centre + static_cast<ptrdiff_t>(k) * 5;
                    const float g = p.weights[k];
                    for (size_t i = 0; i < rowFloats; ++i) o[i] += (before[i] + after[i]) * g;
                }
            }
        });
    }

    static void UpdateFlow(const SlotBuffer& matrices, SlotBuffer& flow, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height;
        ForRowBands(h, w, [&](int begin, int end) {
            for (size_t i = static_cast<size_t>(begin) * w; i < static_cast<size_t>(end) * w; ++i) {
                const float* m = &matrices[i * 5];
                const float g11 = m[0], g12 = m[1], g22 = m[2], h1 = m[3], h2 = m[4];
                const double inverseDeterminant = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
                flow[i * 2] = static_cast<float>((g11 * h2 - g12 * h1) * inverseDeterminant);
                flow[i * 2 + 1] = static_cast<float>((g22 * h1 - g12 * h2) * inverseDeterminant);
            }
        });
    }

    // Bilinear resampling of the coarse flow (pixel centres aligned), multiplied by the scale.
    static void UpsampleFlow(const SlotBuffer& coarse, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, sw = p.sourceWidth, sh = p.sourceHeight;
        const double rx = static_cast<double>(sw) / w, ry = static_cast<double>(sh) / h;
        const float scales[2] = {p.scaleX, p.scaleY};
        ForRowBands(h, w, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const double sy = std::max(0.0, (y + 0.5) * ry - 0.5);
                const int y0 = std::min(static_cast<int>(sy), sh - 1);
                const int y1 = std::min(y0 + 1, sh - 1);
                const double ty = std::min(sy - y0, 1.0);
                const float* top = &coarse[static_cast<size_t>(y0) * sw * 2];
                const float* bottom = &coarse[static_cast<size_t>(y1) * sw * 2];
                float* o = &out[static_cast<size_t>(y) * w * 2];
                for (int x = 0; x < w; ++x) {
                    const double sx = std::max(0.0, (x + 0.5) * rx - 0.5);
                    const int x0 = std::min(static_cast<int>(sx), sw - 1);
                    const int x1 = std::min(x0 + 1, sw - 1);
                    const double tx = std::min(sx - x0, 1.0);
                    for (int c = 0; c < 2; ++c) {
                        const double upper = top[x0 * 2 + c] * (1 - tx) + top[x1 * 2 + c] * tx;
                        const double lower = bottom[x0 * 2 + c] * (1 - tx) + bottom[x1 * 2 + c] * tx;
                        o[x * 2 + c] = static_cast<float>((upper * (1 - ty) + lower * ty) * scales[c]);
                    }
                }
            }
        });
    }

    SlotBuffer slots_[kSlotCount];
    size_t pixels_ = 0;
};

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Flow cancelled"); }

Status OpenCvFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat* backward, bool useInitialFlow,
                  const CancelCallback& cancel) {
    const int flags = cv::OPTFLOW_FARNEBACK_GAUSSIAN | (useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
    const int window = useInitialFlow ? 15 : 31;
    cv::Mat f = useInitialFlow ? forward.clone() : cv::Mat();
    cv::Mat b = useInitialFlow && backward ? backward->clone() : cv::Mat();
    const auto forwardRun = [&] { cv::calcOpticalFlowFarneback(first, second, f, 0.5, 4, window, 5, 7, 1.5, flags); };
    if (backward) {
        const bool both = RunFlowDirections(
            forwardRun, [&] { cv::calcOpticalFlowFarneback(second, first, b, 0.5, 4, window, 5, 7, 1.5, flags); },
            [&] { return CancelRequested(cancel); });
        if (!both) return Cancelled();
        *backward = std::move(b);
    } else {
        forwardRun();
    }
    forward = std::move(f);
    return Status::Success();
}

// One direction on the host device; the flow is written only on success.
Status ParallelFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& flow, bool useInitialFlow,
                    const CancelCallback& cancel) {
    CpuFlowDevice device;
    device.Begin(first.cols, first.rows);
    cv::Mat unusedBackward;
    bool failed = false;
    const Status status = flow_gpu::RunLeasedFlow(device, first.cols, first.rows, first, second, flow, unusedBackward,
                                                  useInitialFlow, false, cancel, failed);
    device.End();
    switch (status.code) {
        case StatusCode::Ok: return status;
        case StatusCode::Cancelled: return Cancelled();
        case StatusCode::InvalidArgument:
            return Status::Error(StatusCode::InvalidArgument, "Invalid dense flow inputs");
        case StatusCode::OptionalUnavailable: return Status::Error(StatusCode::Internal, status.message);
        default: return Status::Error(StatusCode::Internal, "Nonfinite dense flow");
    }
}

}  // namespace

namespace cpu_flow {

std::unique_ptr<flow_gpu::Device> MakeCpuFlowDevice() { return std::make_unique<CpuFlowDevice>(); }

}  // namespace cpu_flow

void SetCpuDenseFlowMethod(CpuDenseFlowMethod method) noexcept { cpuFlowMethod.store(method); }

CpuDenseFlowMethod CurrentCpuDenseFlowMethod() noexcept { return cpuFlowMethod.load(); }

Status ComputeCpuDenseFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat* backward,
                           bool useInitialFlow, const CancelCallback& cancel) {
    if (first.empty() || first.dims != 2 || first.type() != CV_32FC1 || second.type() != CV_32FC1 ||
        first.size() != second.size() || first.cols < 32 || first.rows < 32) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid dense flow inputs");
    }
    if (CancelRequested(cancel)) return Cancelled();
    try {
        if (CurrentCpuDenseFlowMethod() == CpuDenseFlowMethod::OpenCv)
            return OpenCvFlow(first, second, forward, backward, useInitialFlow, cancel);

        if (!backward) return ParallelFlow(first, second, forward, useInitialFlow, cancel);
        // The two directions at once, each on the cores: the serial parts of one (its pyramid, its
        // smallest levels) overlap the other's passes. A direction run alone computes exactly what
        // the pair's run would. Only the forward run asks the callback, on the calling thread.
        cv::Mat f = useInitialFlow ? forward : cv::Mat();
        cv::Mat b = useInitialFlow ? *backward : cv::Mat();
        Status forwardStatus;
        Status backwardStatus;
        const bool both =
            RunFlowDirections([&] { forwardStatus = ParallelFlow(first, second, f, useInitialFlow, cancel); },
                              [&] { backwardStatus = ParallelFlow(second, first, b, useInitialFlow, {}); },
                              [&] { return !forwardStatus.ok() || CancelRequested(cancel); });
        if (!forwardStatus.ok()) return forwardStatus;
        if (!both) return Cancelled();
        if (!backwardStatus.ok()) return backwardStatus;
        forward = std::move(f);
        *backward = std::move(b);
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, error.what());
    }
}

}  // namespace velmora
