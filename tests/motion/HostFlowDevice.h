#pragma once

// A GPU flow device emulated on the host, for tests only: the nine scratch slots are host float
// buffers sized for the begun image size, and the six flow passes are computed on the CPU from the
// parameter block alone, the way a GPU kernel would see them. Every call is recorded.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

inline constexpr int32_t kSlotChannels[9] = {1, 3, 5, 5, 5, 5, 2, 2, 2};

// A slot's floats; allocated without initialising them.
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

class HostFlowDevice final : public flow_gpu::Device {
public:
    explicit HostFlowDevice(std::shared_ptr<CallLog> log, std::string synchronizeFailure = {})
        : log_(std::move(log)), synchronizeFailure_(std::move(synchronizeFailure)) {}

    DenseFlowBackend backend() const override { return DenseFlowBackend::Metal; }

    void Begin(int32_t width, int32_t height) override {
        Record(Op::Begin, width, height);
        // Left uninitialised, like device memory: a pass reads only what an upload or an earlier
        // pass wrote, and untouched pages of a large lease cost nothing.
        for (int slot = 0; slot < 9; ++slot)
            slots_[slot].Allocate(static_cast<size_t>(width) * height * kSlotChannels[slot]);
    }
    void End() override {
        Record(Op::End, 0, 0);
        for (auto& slot : slots_) slot.Allocate(0);
    }
    void Upload(int32_t slot, const cv::Mat& matrix) override {
        Record(Op::Upload, matrix.cols, matrix.rows, slot);
        Synchronize();
        const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
        const size_t bytes = continuous.total() * continuous.elemSize();
        if (slot < 0 || slot > 8 || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("host flow upload exceeds scratch");
        std::memcpy(slots_[slot].data(), continuous.data, bytes);
    }
    void Download(int32_t slot, cv::Mat& matrix) override {
        Record(Op::Download, matrix.cols, matrix.rows, slot);
        Synchronize();
        const size_t bytes = matrix.total() * matrix.elemSize();
        if (slot < 0 || slot > 8 || !matrix.isContinuous() || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("invalid host flow download");
        std::memcpy(matrix.data, slots_[slot].data(), bytes);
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
        switch (kernel) {
            case flow_gpu::Kernel::PolyExpandFirst: PolyExpandFirst(slots_[a], slots_[d], params); break;
            case flow_gpu::Kernel::PolyExpandSecond: PolyExpandSecond(slots_[a], slots_[d], params); break;
            case flow_gpu::Kernel::UpdateMatrices:
                UpdateMatrices(slots_[a], slots_[b], slots_[c], slots_[d], params);
                break;
            case flow_gpu::Kernel::BlurMatrices: BlurMatrices(slots_[a], slots_[d], params); break;
            case flow_gpu::Kernel::UpdateFlow: UpdateFlow(slots_[a], slots_[d], params); break;
            case flow_gpu::Kernel::UpsampleFlow: UpsampleFlow(slots_[a], slots_[d], params); break;
        }
    }
    void Swap(int32_t a, int32_t b) override {
        Record(Op::Swap, 0, 0, a, b);
        swap(slots_[a], slots_[b]);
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

    static int Clamp(int value, int limit) { return std::min(std::max(value, 0), limit - 1); }

    // Vertical part of the polynomial expansion: per pixel the sums of g, x g and x^2 g along the column.
    static void PolyExpandFirst(const SlotBuffer& image, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, n = p.radius;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                float r0 = image[static_cast<size_t>(y) * w + x] * p.weights[0];
                float r1 = 0.0f, r2 = 0.0f;
                for (int k = 1; k <= n; ++k) {
                    const float top = image[static_cast<size_t>(Clamp(y - k, h)) * w + x];
                    const float bottom = image[static_cast<size_t>(Clamp(y + k, h)) * w + x];
                    const float g = p.weights[k];
                    r0 += g * (top + bottom);
                    r1 += static_cast<float>(k) * g * (bottom - top);
                    r2 += static_cast<float>(k * k) * g * (top + bottom);
                }
                float* o = &out[(static_cast<size_t>(y) * w + x) * 3];
                o[0] = r0;
                o[1] = r1;
                o[2] = r2;
            }
        }
    }

    // Horizontal part: the five polynomial coefficients (r2, r3 linear; r4, r5 quadratic; r6 mixed).
    static void PolyExpandSecond(const SlotBuffer& rows, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, n = p.radius;
        for (int y = 0; y < h; ++y) {
            const float* row = &rows[static_cast<size_t>(y) * w * 3];
            for (int x = 0; x < w; ++x) {
                const float g0 = p.weights[0];
                double b1 = row[x * 3] * g0, b2 = 0.0, b3 = row[x * 3 + 1] * g0;
                double b4 = 0.0, b5 = row[x * 3 + 2] * g0, b6 = 0.0;
                for (int k = 1; k <= n; ++k) {
                    const float* left = &row[Clamp(x - k, w) * 3];
                    const float* right = &row[Clamp(x + k, w) * 3];
                    const float g = p.weights[k];
                    const float xg = static_cast<float>(k) * g;
                    const float xxg = static_cast<float>(k * k) * g;
                    const double tg = right[0] + left[0];
                    b1 += tg * g;
                    b4 += tg * xxg;
                    b2 += (right[0] - left[0]) * xg;
                    b3 += (right[1] + left[1]) * g;
                    b6 += (right[1] - left[1]) * xg;
                    b5 += (right[2] + left[2]) * g;
                }
                float* o = &out[(static_cast<size_t>(y) * w + x) * 5];
                o[1] = static_cast<float>(b2 * p.ig11);
                o[0] = static_cast<float>(b3 * p.ig11);
                o[3] = static_cast<float>(b1 * p.ig03 + b4 * p.ig33);
                o[2] = static_cast<float>(b1 * p.ig03 + b5 * p.ig33);
                o[4] = static_cast<float>(b6 * p.ig55);
            }
        }
    }

    // The per-pixel flow-update matrices from the own and the other image's coefficients at the
    // current flow, damped towards the border.
    static void UpdateMatrices(const SlotBuffer& own, const SlotBuffer& other, const SlotBuffer& flow, SlotBuffer& out,
                               const flow_gpu::Params& p) {
        static const float border[5] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};
        const int w = p.width, h = p.height;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                const float dx = flow[i * 2], dy = flow[i * 2 + 1];
                float fx = x + dx, fy = y + dy;
                const int x1 = static_cast<int>(std::floor(fx)), y1 = static_cast<int>(std::floor(fy));
                fx -= x1;
                fy -= y1;
                const float* r0 = &own[i * 5];
                float r2, r3, r4, r5, r6;
                if (x1 >= 0 && x1 < w - 1 && y1 >= 0 && y1 < h - 1) {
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
                    const float scale = (x < 5 ? border[x] : 1.f) * (x >= w - 5 ? border[w - x - 1] : 1.f) *
                                        (y < 5 ? border[y] : 1.f) * (y >= h - 5 ? border[h - y - 1] : 1.f);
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
    }

    // One separable pass of the window over the five matrix channels: down the columns when `pass`
    // is 1, along the rows otherwise.
    static void BlurMatrices(const SlotBuffer& in, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, m = p.radius;
        const bool vertical = p.pass == 1;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum[5];
                const float* centre = &in[(static_cast<size_t>(y) * w + x) * 5];
                for (int c = 0; c < 5; ++c) sum[c] = centre[c] * p.weights[0];
                for (int k = 1; k <= m; ++k) {
                    const float* before = vertical ? &in[(static_cast<size_t>(Clamp(y - k, h)) * w + x) * 5]
                                                   : &in[(static_cast<size_t>(y) * w + Clamp(x - k, w)) * 5];
                    const float* after = vertical ? &in[(static_cast<size_t>(Clamp(y + k, h)) * w + x) * 5]
                                                  : &in[(static_cast<size_t>(y) * w + Clamp(x + k, w)) * 5];
                    for (int c = 0; c < 5; ++c) sum[c] += (before[c] + after[c]) * p.weights[k];
                }
                float* o = &out[(static_cast<size_t>(y) * w + x) * 5];
                for (int c = 0; c < 5; ++c) o[c] = static_cast<float>(sum[c]);
            }
        }
    }

    static void UpdateFlow(const SlotBuffer& matrices, SlotBuffer& flow, const flow_gpu::Params& p) {
        const size_t pixels = static_cast<size_t>(p.width) * p.height;
        for (size_t i = 0; i < pixels; ++i) {
            const float* m = &matrices[i * 5];
            const float g11 = m[0], g12 = m[1], g22 = m[2], h1 = m[3], h2 = m[4];
            const double inverseDeterminant = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
            flow[i * 2] = static_cast<float>((g11 * h2 - g12 * h1) * inverseDeterminant);
            flow[i * 2 + 1] = static_cast<float>((g22 * h1 - g12 * h2) * inverseDeterminant);
        }
    }

    // Bilinear resampling of the coarse flow (pixel centres aligned), multiplied by the scale.
    static void UpsampleFlow(const SlotBuffer& coarse, SlotBuffer& out, const flow_gpu::Params& p) {
        const int w = p.width, h = p.height, sw = p.sourceWidth, sh = p.sourceHeight;
        const double rx = static_cast<double>(sw) / w, ry = static_cast<double>(sh) / h;
        for (int y = 0; y < h; ++y) {
            const double sy = std::max(0.0, (y + 0.5) * ry - 0.5);
            const int y0 = std::min(static_cast<int>(sy), sh - 1);
            const int y1 = std::min(y0 + 1, sh - 1);
            const double ty = std::min(sy - y0, 1.0);
            for (int x = 0; x < w; ++x) {
                const double sx = std::max(0.0, (x + 0.5) * rx - 0.5);
                const int x0 = std::min(static_cast<int>(sx), sw - 1);
                const int x1 = std::min(x0 + 1, sw - 1);
                const double tx = std::min(sx - x0, 1.0);
                for (int c = 0; c < 2; ++c) {
                    auto at = [&](int yy, int xx) { return coarse[(static_cast<size_t>(yy) * sw + xx) * 2 + c]; };
                    const double top = at(y0, x0) * (1 - tx) + at(y0, x1) * tx;
                    const double bottom = at(y1, x0) * (1 - tx) + at(y1, x1) * tx;
                    const double value = top * (1 - ty) + bottom * ty;
                    out[(static_cast<size_t>(y) * w + x) * 2 + c] =
                        static_cast<float>(value * (c == 0 ? p.scaleX : p.scaleY));
                }
            }
        }
    }

    std::shared_ptr<CallLog> log_;
    std::string synchronizeFailure_;
    SlotBuffer slots_[9];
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
