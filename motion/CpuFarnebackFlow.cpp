#include "motion/CpuFarnebackFlow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

using flow_gpu::Params;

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

// ---------------------------------------------------------------------------------------------
// The row work of the passes. Each body is written once over vectors of N floats and compiled into
// one set of band functions per instruction set (see FLOW_ROW_PASSES below). A vector operation is
// the scalar operation on every lane, in the scalar order, so every instruction set computes the
// same floats; the file is built without contraction into fused multiply-adds.

// N floats, loaded from and stored to any float address; N lane masks; N doubles.
template <int N>
struct Lanes {
    typedef float V __attribute__((vector_size(N * sizeof(float)), aligned(alignof(float)), may_alias));
    typedef int32_t I __attribute__((vector_size(N * sizeof(int32_t))));
    typedef double D __attribute__((vector_size(N * sizeof(double))));
};

#define FLOW_INLINE [[gnu::always_inline]] inline

// out[i] = centre[i] g[0], then += (before[k][i] + after[k][i]) g[k] for k = 1 .. m in turn. The
// sums of a block of outputs stay in registers through all m steps.
template <int N>
FLOW_INLINE void SymmetricWindow(const float* centre, const float* const* before, const float* const* after,
                                 const float* g, int m, float* out, size_t count) {
    using V = typename Lanes<N>::V;
    constexpr int kBlock = 4;
    size_t i = 0;
    for (; i + kBlock * N <= count; i += kBlock * N) {
        V sums[kBlock];
        for (int u = 0; u < kBlock; ++u) sums[u] = reinterpret_cast<const V*>(centre + i)[u] * g[0];
        for (int k = 1; k <= m; ++k) {
            const float gk = g[k];
            const V* b = reinterpret_cast<const V*>(before[k] + i);
            const V* a = reinterpret_cast<const V*>(after[k] + i);
            for (int u = 0; u < kBlock; ++u) sums[u] += (b[u] + a[u]) * gk;
        }
        for (int u = 0; u < kBlock; ++u) reinterpret_cast<V*>(out + i)[u] = sums[u];
    }
    for (; i < count; ++i) {
        float sum = centre[i] * g[0];
        for (int k = 1; k <= m; ++k) sum += (before[k][i] + after[k][i]) * g[k];
        out[i] = sum;
    }
}

// Vertical half of the polynomial expansion: per pixel the sums of g, k g and k^2 g down the
// column. `sums` holds 3 w floats.
template <int N>
FLOW_INLINE void PolyExpandFirstRow(const float* image, const Params& p, int y, float* sums, float* o) {
    using V = typename Lanes<N>::V;
    const int w = p.width, h = p.height, n = p.radius;
    float* r0 = sums;
    float* r1 = r0 + w;
    float* r2 = r1 + w;
    const float* centre = &image[static_cast<size_t>(y) * w];
    const float* top[16];
    const float* bottom[16];
    float g[16], kg[16], kkg[16];
    for (int k = 1; k <= n; ++k) {
        top[k] = &image[static_cast<size_t>(ClampIndex(y - k, h)) * w];
        bottom[k] = &image[static_cast<size_t>(ClampIndex(y + k, h)) * w];
        g[k] = p.weights[k];
        kg[k] = static_cast<float>(k) * g[k];
        kkg[k] = static_cast<float>(k * k) * g[k];
    }
    int x = 0;
    for (; x + N <= w; x += N) {
        V s0 = *reinterpret_cast<const V*>(centre + x) * p.weights[0];
        V s1 = {};
        V s2 = {};
        for (int k = 1; k <= n; ++k) {
            const V t = *reinterpret_cast<const V*>(top[k] + x);
            const V b = *reinterpret_cast<const V*>(bottom[k] + x);
            const V sum = t + b;
            s0 += g[k] * sum;
            s1 += kg[k] * (b - t);
            s2 += kkg[k] * sum;
        }
        *reinterpret_cast<V*>(r0 + x) = s0;
        *reinterpret_cast<V*>(r1 + x) = s1;
        *reinterpret_cast<V*>(r2 + x) = s2;
    }
    for (; x < w; ++x) {
        float s0 = centre[x] * p.weights[0], s1 = 0.0f, s2 = 0.0f;
        for (int k = 1; k <= n; ++k) {
            const float sum = top[k][x] + bottom[k][x];
            s0 += g[k] * sum;
            s1 += kg[k] * (bottom[k][x] - top[k][x]);
            s2 += kkg[k] * sum;
        }
        r0[x] = s0;
        r1[x] = s1;
        r2[x] = s2;
    }
    for (x = 0; x < w; ++x) {
        o[x * 3] = r0[x];
        o[x * 3 + 1] = r1[x];
        o[x * 3 + 2] = r2[x];
    }
}

// Floats of scratch PolyExpandSecondRow needs.
size_t PolyExpandSecondScratch(const Params& p) {
    return (static_cast<size_t>(p.width) + 2 * p.radius) * 3 + static_cast<size_t>(p.width) * 6;
}

// Horizontal half: the five polynomial coefficients (two linear, two quadratic, one mixed).
template <int N>
FLOW_INLINE void PolyExpandSecondRow(const float* row, const Params& p, float* scratch, float* o,
                                     const float* const* planes = nullptr) {
    using V = typename Lanes<N>::V;
    const int w = p.width, n = p.radius;
    const size_t padded = static_cast<size_t>(w) + 2 * n;
    float* c[3] = {scratch, scratch + padded, scratch + 2 * padded};
    float* b[6];
    for (int i = 0; i < 6; ++i) b[i] = scratch + 3 * padded + static_cast<size_t>(i) * w;
    if (planes) {
        // The row's three channels apart already, as the first half summed them.
        for (int ch = 0; ch < 3; ++ch) {
            std::memcpy(c[ch] + n, planes[ch], static_cast<size_t>(w) * sizeof(float));
            for (int x = 0; x < n; ++x) {
                c[ch][x] = planes[ch][0];
                c[ch][w + n + x] = planes[ch][w - 1];
            }
        }
    } else {
        for (int x = -n; x < w + n; ++x) {
            const float* source = &row[ClampIndex(x, w) * 3];
            for (int ch = 0; ch < 3; ++ch) c[ch][x + n] = source[ch];
        }
    }
    const float g0 = p.weights[0];
    int x = 0;
    for (; x + N <= w; x += N) {
        V b0 = *reinterpret_cast<const V*>(c[0] + n + x) * g0;
        V b1 = {};
        V b2 = *reinterpret_cast<const V*>(c[1] + n + x) * g0;
        V b3 = {};
        V b4 = *reinterpret_cast<const V*>(c[2] + n + x) * g0;
        V b5 = {};
        for (int k = 1; k <= n; ++k) {
            const float g = p.weights[k];
            const float kg = static_cast<float>(k) * g;
            const float kkg = static_cast<float>(k * k) * g;
            const V l0 = *reinterpret_cast<const V*>(c[0] + n - k + x);
            const V r0 = *reinterpret_cast<const V*>(c[0] + n + k + x);
            const V l1 = *reinterpret_cast<const V*>(c[1] + n - k + x);
            const V r1 = *reinterpret_cast<const V*>(c[1] + n + k + x);
            const V l2 = *reinterpret_cast<const V*>(c[2] + n - k + x);
            const V r2 = *reinterpret_cast<const V*>(c[2] + n + k + x);
            const V tg = r0 + l0;
            b0 += tg * g;
            b3 += tg * kkg;
            b1 += (r0 - l0) * kg;
            b2 += (r1 + l1) * g;
            b5 += (r1 - l1) * kg;
            b4 += (r2 + l2) * g;
        }
        *reinterpret_cast<V*>(b[0] + x) = b0;
        *reinterpret_cast<V*>(b[1] + x) = b1;
        *reinterpret_cast<V*>(b[2] + x) = b2;
        *reinterpret_cast<V*>(b[3] + x) = b3;
        *reinterpret_cast<V*>(b[4] + x) = b4;
        *reinterpret_cast<V*>(b[5] + x) = b5;
    }
    for (; x < w; ++x) {
        float s0 = c[0][x + n] * g0, s1 = 0.0f, s2 = c[1][x + n] * g0, s3 = 0.0f, s4 = c[2][x + n] * g0, s5 = 0.0f;
        for (int k = 1; k <= n; ++k) {
            const float g = p.weights[k];
            const float kg = static_cast<float>(k) * g;
            const float kkg = static_cast<float>(k * k) * g;
            const float tg = c[0][x + n + k] + c[0][x + n - k];
            s0 += tg * g;
            s3 += tg * kkg;
            s1 += (c[0][x + n + k] - c[0][x + n - k]) * kg;
            s2 += (c[1][x + n + k] + c[1][x + n - k]) * g;
            s5 += (c[1][x + n + k] - c[1][x + n - k]) * kg;
            s4 += (c[2][x + n + k] + c[2][x + n - k]) * g;
        }
        b[0][x] = s0;
        b[1][x] = s1;
        b[2][x] = s2;
        b[3][x] = s3;
        b[4][x] = s4;
        b[5][x] = s5;
    }
    for (x = 0; x < w; ++x) {
        o[x * 5 + 1] = b[1][x] * p.ig11;
        o[x * 5 + 0] = b[2][x] * p.ig11;
        o[x * 5 + 3] = b[0][x] * p.ig03 + b[3][x] * p.ig33;
        o[x * 5 + 2] = b[0][x] * p.ig03 + b[4][x] * p.ig33;
        o[x * 5 + 4] = b[5][x] * p.ig55;
    }
}

// One pixel's flow-update matrix from the own and the other image's coefficients at the current
// flow. `Damped` pixels lie within five of the border and are scaled down towards it.
template <bool Damped>
FLOW_INLINE void UpdateMatricesPixel(const float* own, const float* other, const float* flow, float* out,
                                     const Params& p, int x, int y) {
    static constexpr float kBorder[5] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};
    const int w = p.width, h = p.height;
    const size_t i = static_cast<size_t>(y) * w + x;
    const float dx = flow[i * 2], dy = flow[i * 2 + 1];
    float fx = static_cast<float>(x) + dx, fy = static_cast<float>(y) + dy;
    const float floorX = std::floor(fx), floorY = std::floor(fy);
    fx -= floorX;
    fy -= floorY;
    const float* r0 = &own[i * 5];
    float r2, r3, r4, r5, r6;
    // Compared as floats: a wild flow must not overflow the integer conversion.
    if (floorX >= 0.0f && floorX < static_cast<float>(w - 1) && floorY >= 0.0f && floorY < static_cast<float>(h - 1)) {
        const int x1 = static_cast<int>(floorX), y1 = static_cast<int>(floorY);
        const float* q = &other[(static_cast<size_t>(y1) * w + x1) * 5];
        const size_t step = static_cast<size_t>(w) * 5;
        const float a00 = (1.f - fx) * (1.f - fy), a01 = fx * (1.f - fy), a10 = (1.f - fx) * fy, a11 = fx * fy;
        float r[5];
        for (int c = 0; c < 5; ++c) r[c] = a00 * q[c] + a01 * q[5 + c] + a10 * q[step + c] + a11 * q[step + 5 + c];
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
    if constexpr (Damped) {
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

// UpdateMatricesPixel<false> for the pixels [x, x + N) of row y, lane by lane: only the bilinear
// reads go pixel by pixel. A pixel whose flow leaves the image reads pixel 0 and discards it, as
// the scalar branch takes no neighbour at all.
template <int N>
FLOW_INLINE void UpdateMatricesLanes(const float* own, const float* other, const float* flow, float* out,
                                     const Params& p, int x, int y) {
    using V = typename Lanes<N>::V;
    using I = typename Lanes<N>::I;
    const int w = p.width, h = p.height;
    const size_t i = static_cast<size_t>(y) * w + x;
    V dx, dy, column;
    for (int j = 0; j < N; ++j) {
        dx[j] = flow[(i + j) * 2];
        dy[j] = flow[(i + j) * 2 + 1];
        column[j] = static_cast<float>(x + j);
    }
    const V zero = {};
    const V one = zero + 1.0f;
    // Positions beyond 2^23 in magnitude, infinities and NaNs are their own floor; the others are
    // truncated and stepped down where truncation rounded up. No position is -0: x and y are at
    // least 5 here.
    V f[2] = {column + dx, static_cast<float>(y) + dy};
    V floors[2];
    for (int t = 0; t < 2; ++t) {
        const I small = (f[t] < 8388608.0f) & (f[t] > -8388608.0f);
        const V bounded = small ? f[t] : zero;
        const V truncated = __builtin_convertvector(__builtin_convertvector(bounded, I), V);
        const V floored = truncated - (truncated > bounded ? one : zero);
        floors[t] = small ? floored : f[t];
    }
    const V fx = f[0] - floors[0], fy = f[1] - floors[1];
    const I inside = (floors[0] >= 0.0f) & (floors[0] < static_cast<float>(w - 1)) & (floors[1] >= 0.0f) &
                     (floors[1] < static_cast<float>(h - 1));
    const I x1 = __builtin_convertvector(inside ? floors[0] : zero, I);
    const I y1 = __builtin_convertvector(inside ? floors[1] : zero, I);
    const size_t step = static_cast<size_t>(w) * 5;
    const V a00 = (1.f - fx) * (1.f - fy), a01 = fx * (1.f - fy), a10 = (1.f - fx) * fy, a11 = fx * fy;
    V r[5], own5[5];
    for (int c = 0; c < 5; ++c) {
        V q00, q01, q10, q11;
        for (int j = 0; j < N; ++j) {
            const float* q = &other[(static_cast<size_t>(y1[j]) * w + static_cast<size_t>(x1[j])) * 5];
            q00[j] = q[c];
            q01[j] = q[5 + c];
            q10[j] = q[step + c];
            q11[j] = q[step + 5 + c];
            own5[c][j] = own[(i + j) * 5 + c];
        }
        r[c] = a00 * q00 + a01 * q01 + a10 * q10 + a11 * q11;
    }
    V r2 = inside ? r[0] : zero;
    V r3 = inside ? r[1] : zero;
    const V r4 = inside ? (own5[2] + r[2]) * 0.5f : own5[2];
    const V r5 = inside ? (own5[3] + r[3]) * 0.5f : own5[3];
    const V r6 = inside ? (own5[4] + r[4]) * 0.25f : own5[4] * 0.5f;
    r2 = (own5[0] - r2) * 0.5f;
    r3 = (own5[1] - r3) * 0.5f;
    r2 += r4 * dy + r6 * dx;
    r3 += r6 * dy + r5 * dx;
    const V m[5] = {r4 * r4 + r6 * r6, (r4 + r5) * r6, r5 * r5 + r6 * r6, r4 * r2 + r6 * r3, r6 * r2 + r5 * r3};
    for (int j = 0; j < N; ++j)
        for (int c = 0; c < 5; ++c) out[(i + j) * 5 + c] = m[c][j];
}

// The matrices of row y, damped towards the border.
template <int N>
FLOW_INLINE void UpdateMatricesRow(const float* own, const float* other, const float* flow, float* out, const Params& p,
                                   int y) {
    const int w = p.width, h = p.height;
    if (y < 5 || y >= h - 5) {
        for (int x = 0; x < w; ++x) UpdateMatricesPixel<true>(own, other, flow, out, p, x, y);
        return;
    }
    const int inner = std::min(5, w), outer = std::max(inner, w - 5);
    for (int x = 0; x < inner; ++x) UpdateMatricesPixel<true>(own, other, flow, out, p, x, y);
    int x = inner;
    for (; x + N <= outer; x += N) UpdateMatricesLanes<N>(own, other, flow, out, p, x, y);
    for (; x < outer; ++x) UpdateMatricesPixel<false>(own, other, flow, out, p, x, y);
    for (x = outer; x < w; ++x) UpdateMatricesPixel<true>(own, other, flow, out, p, x, y);
}

// The window down the columns of row y, over all five channels of the row at once.
template <int N>
FLOW_INLINE void BlurColumnsRow(const float* in, const Params& p, int y, float* o) {
    const int h = p.height, m = p.radius;
    const size_t rowFloats = static_cast<size_t>(p.width) * 5;
    const float* before[16];
    const float* after[16];
    for (int k = 1; k <= m; ++k) {
        before[k] = &in[static_cast<size_t>(ClampIndex(y - k, h)) * rowFloats];
        after[k] = &in[static_cast<size_t>(ClampIndex(y + k, h)) * rowFloats];
    }
    SymmetricWindow<N>(&in[static_cast<size_t>(y) * rowFloats], before, after, p.weights, m, o, rowFloats);
}

// The column window of rows y and y + 1 at once. The row one of them reads k rows away is one the
// other read at k - 1, so each step loads two rows for the two outputs where one row at a time
// loads four; every output keeps its own sum in the order of the one-row window.
template <int N>
FLOW_INLINE void BlurColumnsRowPair(const float* in, const Params& p, int y, float* o0, float* o1) {
    using V = typename Lanes<N>::V;
    const int h = p.height, m = p.radius;
    const float* g = p.weights;
    const size_t count = static_cast<size_t>(p.width) * 5;
    // up[k] is row y - k and down[k] row y + 1 + k, both clamped.
    const float* up[16];
    const float* down[16];
    for (int k = 0; k <= m; ++k) {
        up[k] = &in[static_cast<size_t>(ClampIndex(y - k, h)) * count];
        down[k] = &in[static_cast<size_t>(ClampIndex(y + 1 + k, h)) * count];
    }
    constexpr int kBlock = 2;
    size_t i = 0;
    for (; i + kBlock * N <= count; i += kBlock * N) {
        V s0[kBlock], s1[kBlock], low[kBlock], high[kBlock];
        for (int u = 0; u < kBlock; ++u) {
            low[u] = reinterpret_cast<const V*>(up[0] + i)[u];
            high[u] = reinterpret_cast<const V*>(down[0] + i)[u];
            s0[u] = low[u] * g[0];
            s1[u] = high[u] * g[0];
        }
        for (int k = 1; k <= m; ++k) {
            const float gk = g[k];
            for (int u = 0; u < kBlock; ++u) {
                const V above = reinterpret_cast<const V*>(up[k] + i)[u];
                const V below = reinterpret_cast<const V*>(down[k] + i)[u];
                s0[u] += (above + high[u]) * gk;
                s1[u] += (low[u] + below) * gk;
                low[u] = above;
                high[u] = below;
            }
        }
        for (int u = 0; u < kBlock; ++u) {
            reinterpret_cast<V*>(o0 + i)[u] = s0[u];
            reinterpret_cast<V*>(o1 + i)[u] = s1[u];
        }
    }
    for (; i < count; ++i) {
        float s0 = up[0][i] * g[0], s1 = down[0][i] * g[0];
        for (int k = 1; k <= m; ++k) {
            s0 += (up[k][i] + down[k - 1][i]) * g[k];
            s1 += (up[k - 1][i] + down[k][i]) * g[k];
        }
        o0[i] = s0;
        o1[i] = s1;
    }
}

// Floats of scratch BlurRowsRow needs.
size_t BlurRowsScratch(const Params& p) { return (static_cast<size_t>(p.width) + 2 * p.radius) * 5; }

// The window along one row, from a copy of it with its edge pixels repeated. With `inPlace` the
// row already sits in the middle of `padded`.
template <int N>
FLOW_INLINE void BlurRowsRow(const float* row, const Params& p, float* padded, float* o, bool inPlace = false) {
    const int w = p.width, m = p.radius;
    if (inPlace) {
        for (int x = -m; x < 0; ++x) std::memcpy(&padded[static_cast<size_t>(x + m) * 5], row, 5 * sizeof(float));
        for (int x = w; x < w + m; ++x)
            std::memcpy(&padded[static_cast<size_t>(x + m) * 5], &row[(w - 1) * 5], 5 * sizeof(float));
    } else {
        for (int x = -m; x < w + m; ++x)
            std::memcpy(&padded[static_cast<size_t>(x + m) * 5], &row[ClampIndex(x, w) * 5], 5 * sizeof(float));
    }
    const float* centre = padded + static_cast<size_t>(m) * 5;
    const float* before[16];
    const float* after[16];
    for (int k = 1; k <= m; ++k) {
        before[k] = centre - static_cast<ptrdiff_t>(k) * 5;
        after[k] = centre + static_cast<ptrdiff_t>(k) * 5;
    }
    SymmetricWindow<N>(centre, before, after, p.weights, m, o, static_cast<size_t>(w) * 5);
}

// The flow of each pixel from its blurred matrix. The determinant is taken in float and inverted in
// double, lane by lane as the scalar expression does.
template <int N>
FLOW_INLINE void UpdateFlowPixels(const float* matrices, float* flow, size_t count) {
    using V = typename Lanes<N>::V;
    using D = typename Lanes<N>::D;
    size_t i = 0;
    for (; i + N <= count; i += N) {
        V g11, g12, g22, h1, h2;
        for (int j = 0; j < N; ++j) {
            const float* m = &matrices[(i + j) * 5];
            g11[j] = m[0];
            g12[j] = m[1];
            g22[j] = m[2];
            h1[j] = m[3];
            h2[j] = m[4];
        }
        const D inverseDeterminant = 1.0 / (__builtin_convertvector(g11 * g22 - g12 * g12, D) + 1e-3);
        const V x = __builtin_convertvector(__builtin_convertvector(g11 * h2 - g12 * h1, D) * inverseDeterminant, V);
        const V y = __builtin_convertvector(__builtin_convertvector(g22 * h1 - g12 * h2, D) * inverseDeterminant, V);
        for (int j = 0; j < N; ++j) {
            flow[(i + j) * 2] = x[j];
            flow[(i + j) * 2 + 1] = y[j];
        }
    }
    for (; i < count; ++i) {
        const float* m = &matrices[i * 5];
        const float g11 = m[0], g12 = m[1], g22 = m[2], h1 = m[3], h2 = m[4];
        const double inverseDeterminant = 1.0 / (g11 * g22 - g12 * g12 + 1e-3);
        flow[i * 2] = static_cast<float>((g11 * h2 - g12 * h1) * inverseDeterminant);
        flow[i * 2 + 1] = static_cast<float>((g22 * h1 - g12 * h2) * inverseDeterminant);
    }
}

// Where each output column of the flow's upsampling reads: the two source columns and the weight of
// the second, the same for every row.
struct UpsampleColumns {
    std::vector<int> first, second;
    std::vector<double> weight;

    explicit UpsampleColumns(const Params& p)
        : first(static_cast<size_t>(p.width)), second(first.size()), weight(first.size()) {
        const double rx = static_cast<double>(p.sourceWidth) / p.width;
        for (int x = 0; x < p.width; ++x) {
            const double sx = std::max(0.0, (x + 0.5) * rx - 0.5);
            first[x] = std::min(static_cast<int>(sx), p.sourceWidth - 1);
            second[x] = std::min(first[x] + 1, p.sourceWidth - 1);
            weight[x] = std::min(sx - first[x], 1.0);
        }
    }
};

// Bilinear resampling of the coarse flow (pixel centres aligned), multiplied by the scale.
FLOW_INLINE void UpsampleFlowRow(const float* coarse, const Params& p, const UpsampleColumns& columns, int y,
                                 float* o) {
    const int w = p.width, h = p.height, sw = p.sourceWidth, sh = p.sourceHeight;
    const double ry = static_cast<double>(sh) / h;
    const float scales[2] = {p.scaleX, p.scaleY};
    const double sy = std::max(0.0, (y + 0.5) * ry - 0.5);
    const int y0 = std::min(static_cast<int>(sy), sh - 1);
    const int y1 = std::min(y0 + 1, sh - 1);
    const double ty = std::min(sy - y0, 1.0);
    const float* top = &coarse[static_cast<size_t>(y0) * sw * 2];
    const float* bottom = &coarse[static_cast<size_t>(y1) * sw * 2];
    for (int x = 0; x < w; ++x) {
        const int x0 = columns.first[x], x1 = columns.second[x];
        const double tx = columns.weight[x];
        for (int c = 0; c < 2; ++c) {
            const double upper = top[x0 * 2 + c] * (1 - tx) + top[x1 * 2 + c] * tx;
            const double lower = bottom[x0 * 2 + c] * (1 - tx) + bottom[x1 * 2 + c] * tx;
            o[x * 2 + c] = static_cast<float>((upper * (1 - ty) + lower * ty) * scales[c]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Band functions: the rows [begin, end) of one pass, or of passes run back to back per row.

// A pass from one slot into another.
struct PassIo {
    const float* in;
    float* out;
    const Params* params;
};

struct MatricesIo {
    const float* own;
    const float* other;
    const float* flow;
    float* out;
    const Params* params;
};

// Both halves of the polynomial expansion; the second reads only the row the first just wrote.
struct ExpansionIo {
    const float* image;
    float* expansion;
    float* coefficients;
    const Params* first;
    const Params* second;
};

// One iteration after its matrices: both blurs, the flow update and, when `next` is set, the next
// iteration's matrices. Every stage of a row reads only that row of the stage before, except the
// column blur, which reads the matrices that no stage writes. `blurred` receives the blurred
// matrices, or the next matrices over them.
struct IterationIo {
    const float* matrices;
    float* columns;
    float* blurred;
    float* flow;
    const Params* columnsParams;
    const Params* rowsParams;
    const Params* flowParams;
    const float* own;
    const float* other;
    const Params* next;
};

template <int N>
FLOW_INLINE void PolyExpandFirstBand(const PassIo& io, int begin, int end) {
    const Params& p = *io.params;
    std::vector<float> sums(static_cast<size_t>(p.width) * 3);
    for (int y = begin; y < end; ++y)
        PolyExpandFirstRow<N>(io.in, p, y, sums.data(), &io.out[static_cast<size_t>(y) * p.width * 3]);
}

template <int N>
FLOW_INLINE void PolyExpandSecondBand(const PassIo& io, int begin, int end) {
    const Params& p = *io.params;
    std::vector<float> scratch(PolyExpandSecondScratch(p));
    for (int y = begin; y < end; ++y) {
        PolyExpandSecondRow<N>(&io.in[static_cast<size_t>(y) * p.width * 3], p, scratch.data(),
                               &io.out[static_cast<size_t>(y) * p.width * 5]);
    }
}

template <int N>
FLOW_INLINE void ExpansionBand(const ExpansionIo& io, int begin, int end) {
    const Params& first = *io.first;
    const Params& second = *io.second;
    const size_t w = static_cast<size_t>(first.width);
    std::vector<float> scratch(w * 3 + PolyExpandSecondScratch(second));
    const float* const sums[3] = {scratch.data(), scratch.data() + w, scratch.data() + 2 * w};
    for (int y = begin; y < end; ++y) {
        float* expansion = &io.expansion[y * w * 3];
        PolyExpandFirstRow<N>(io.image, first, y, scratch.data(), expansion);
        PolyExpandSecondRow<N>(expansion, second, scratch.data() + w * 3, &io.coefficients[y * w * 5], sums);
    }
}

template <int N>
FLOW_INLINE void UpdateMatricesBand(const MatricesIo& io, int begin, int end) {
    for (int y = begin; y < end; ++y) UpdateMatricesRow<N>(io.own, io.other, io.flow, io.out, *io.params, y);
}

template <int N>
FLOW_INLINE void BlurColumnsBand(const PassIo& io, int begin, int end) {
    const size_t rowFloats = static_cast<size_t>(io.params->width) * 5;
    for (int y = begin; y < end; ++y) BlurColumnsRow<N>(io.in, *io.params, y, &io.out[y * rowFloats]);
}

template <int N>
FLOW_INLINE void BlurRowsBand(const PassIo& io, int begin, int end) {
    const Params& p = *io.params;
    const size_t rowFloats = static_cast<size_t>(p.width) * 5;
    std::vector<float> padded(BlurRowsScratch(p));
    for (int y = begin; y < end; ++y) BlurRowsRow<N>(&io.in[y * rowFloats], p, padded.data(), &io.out[y * rowFloats]);
}

template <int N>
FLOW_INLINE void UpdateFlowBand(const PassIo& io, int begin, int end) {
    const size_t w = static_cast<size_t>(io.params->width);
    UpdateFlowPixels<N>(&io.in[begin * w * 5], &io.out[begin * w * 2], (end - begin) * w);
}

FLOW_INLINE void UpsampleFlowBand(const PassIo& io, int begin, int end) {
    const Params& p = *io.params;
    const UpsampleColumns columns(p);
    for (int y = begin; y < end; ++y)
        UpsampleFlowRow(io.in, p, columns, y, &io.out[static_cast<size_t>(y) * p.width * 2]);
}

// The stages after the column window, for row y whose column sums sit in the middle of `padded`.
template <int N>
FLOW_INLINE void FinishIterationRow(const IterationIo& io, int y, float* padded) {
    const Params& rows = *io.rowsParams;
    const size_t w = static_cast<size_t>(rows.width);
    const size_t rowFloats = w * 5;
    const float* centre = padded + static_cast<size_t>(rows.radius) * 5;
    std::memcpy(&io.columns[y * rowFloats], centre, rowFloats * sizeof(float));
    float* blurred = &io.blurred[y * rowFloats];
    BlurRowsRow<N>(centre, rows, padded, blurred, true);
    UpdateFlowPixels<N>(blurred, &io.flow[y * w * 2], w);
    if (io.next) UpdateMatricesRow<N>(io.own, io.other, io.flow, io.blurred, *io.next, y);
}

template <int N>
FLOW_INLINE void IterationBand(const IterationIo& io, int begin, int end) {
    const Params& rows = *io.rowsParams;
    const size_t scratch = BlurRowsScratch(rows);
    const size_t offset = static_cast<size_t>(rows.radius) * 5;
    std::vector<float> padded(scratch * 2);
    float* first = padded.data();
    float* second = first + scratch;
    int y = begin;
    for (; y + 1 < end; y += 2) {
        BlurColumnsRowPair<N>(io.matrices, *io.columnsParams, y, first + offset, second + offset);
        FinishIterationRow<N>(io, y, first);
        FinishIterationRow<N>(io, y + 1, second);
    }
    if (y < end) {
        BlurColumnsRow<N>(io.matrices, *io.columnsParams, y, first + offset);
        FinishIterationRow<N>(io, y, first);
    }
}

// The band functions of one instruction set.
struct RowPasses {
    void (*polyExpandFirst)(const PassIo&, int, int);
    void (*polyExpandSecond)(const PassIo&, int, int);
    void (*expansion)(const ExpansionIo&, int, int);
    void (*updateMatrices)(const MatricesIo&, int, int);
    void (*blurColumns)(const PassIo&, int, int);
    void (*blurRows)(const PassIo&, int, int);
    void (*updateFlow)(const PassIo&, int, int);
    void (*upsampleFlow)(const PassIo&, int, int);
    void (*iteration)(const IterationIo&, int, int);
};

// Compiles the band functions for the instruction set of `attributes`, over vectors of `lanes`.
#define FLOW_ROW_PASSES(name, attributes, lanes)                                                                    \
    namespace name##_passes {                                                                                       \
        attributes void PolyExpandFirst(const PassIo& io, int b, int e) { PolyExpandFirstBand<lanes>(io, b, e); }   \
        attributes void PolyExpandSecond(const PassIo& io, int b, int e) { PolyExpandSecondBand<lanes>(io, b, e); } \
        attributes void Expansion(const ExpansionIo& io, int b, int e) { ExpansionBand<lanes>(io, b, e); }          \
        attributes void UpdateMatrices(const MatricesIo& io, int b, int e) { UpdateMatricesBand<lanes>(io, b, e); } \
        attributes void BlurColumns(const PassIo& io, int b, int e) { BlurColumnsBand<lanes>(io, b, e); }           \
        attributes void BlurRows(const PassIo& io, int b, int e) { BlurRowsBand<lanes>(io, b, e); }                 \
        attributes void UpdateFlow(const PassIo& io, int b, int e) { UpdateFlowBand<lanes>(io, b, e); }             \
        attributes void UpsampleFlow(const PassIo& io, int b, int e) { UpsampleFlowBand(io, b, e); }                \
        attributes void Iteration(const IterationIo& io, int b, int e) { IterationBand<lanes>(io, b, e); }          \
    }                                                                                                               \
    constexpr RowPasses name = {                                                                                    \
        &name##_passes::PolyExpandFirst, &name##_passes::PolyExpandSecond, &name##_passes::Expansion,               \
        &name##_passes::UpdateMatrices,  &name##_passes::BlurColumns,      &name##_passes::BlurRows,                \
        &name##_passes::UpdateFlow,      &name##_passes::UpsampleFlow,     &name##_passes::Iteration};

FLOW_ROW_PASSES(kBaselinePasses, , 4)
#if defined(__x86_64__) && defined(__GNUC__)
#define FLOW_WIDE_PASSES 1
FLOW_ROW_PASSES(kAvx2Passes, [[gnu::target("avx2")]], 8)
#endif

#undef FLOW_ROW_PASSES
#undef FLOW_INLINE

const RowPasses& PassesFor(cpu_flow::CpuFlowInstructions instructions) {
#ifdef FLOW_WIDE_PASSES
    if (instructions == cpu_flow::CpuFlowInstructions::Widest) {
        static const bool avx2 = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
        }();
        if (avx2) return kAvx2Passes;
    }
#else
    (void)instructions;
#endif
    return kBaselinePasses;
}

// ---------------------------------------------------------------------------------------------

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
//
// Each parallel pass ends with every pool thread waiting for the slowest band, and the threads spin
// between passes; a level of a flow pair runs over forty of them. So the device holds back a pass that a later
// one can join row by row (the first half of the expansion until the second, an iteration's blurs
// and flow update until the next iteration's matrices) and runs the group as one parallel pass,
// leaving every slot as the passes one by one would. Anything else that arrives first (another
// pass, an upload, a download, a swap, a synchronisation) runs what is held back on its own.
class CpuFlowDevice final : public flow_gpu::Device {
public:
    explicit CpuFlowDevice(const RowPasses& passes) : passes_(passes) {}

    DenseFlowBackend backend() const override { return DenseFlowBackend::Cpu; }

    void Begin(int32_t width, int32_t height) override {
        held_ = 0;
        pixels_ = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0));
        for (int slot = 0; slot < kSlotCount; ++slot) slots_[slot].Allocate(pixels_ * kSlotChannels[slot]);
        spare_.Allocate(pixels_ * 5);
    }
    void End() override {
        held_ = 0;
        for (auto& slot : slots_) slot.Allocate(0);
        spare_.Allocate(0);
        pixels_ = 0;
    }
    void Upload(int32_t slot, const cv::Mat& matrix) override {
        RunHeld();
        const cv::Mat continuous = matrix.isContinuous() ? matrix : matrix.clone();
        const size_t bytes = continuous.total() * continuous.elemSize();
        if (slot < 0 || slot >= kSlotCount || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("CPU flow upload exceeds its scratch");
        std::memcpy(slots_[slot].data(), continuous.data, bytes);
    }
    void Download(int32_t slot, cv::Mat& matrix) override {
        RunHeld();
        const size_t bytes = matrix.total() * matrix.elemSize();
        if (slot < 0 || slot >= kSlotCount || !matrix.isContinuous() || bytes > slots_[slot].size() * sizeof(float))
            throw std::runtime_error("Invalid CPU flow download");
        std::memcpy(matrix.data, slots_[slot].data(), bytes);
    }
    void Run(flow_gpu::Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d, const Params& params) override {
        Check(kernel, a, b, c, d, params);
        const Pass pass{kernel, {a, b, c, d}, params};
        if (Joins(pass)) {
            held_passes_[held_++] = pass;
            if (kernel == flow_gpu::Kernel::PolyExpandSecond || kernel == flow_gpu::Kernel::UpdateMatrices) RunHeld();
            return;
        }
        RunHeld();
        if (StartsGroup(pass)) {
            held_passes_[held_++] = pass;
            return;
        }
        RunAlone(pass);
    }
    void Swap(int32_t a, int32_t b) override {
        RunHeld();
        swap(Slot(a), Slot(b));
    }
    void Synchronize() override { RunHeld(); }
    uint64_t RetainedBytes() const override { return 0; }
    void TrimRetained() override {}

private:
    struct Pass {
        flow_gpu::Kernel kernel;
        int32_t slots[4];
        Params params;
    };

    static bool IsBlur(const Pass& pass, int32_t direction) {
        return pass.kernel == flow_gpu::Kernel::BlurMatrices && (pass.params.pass == 1) == (direction == 1);
    }

    SlotBuffer& Slot(int32_t slot) {
        if (slot < 0 || slot >= kSlotCount) throw std::runtime_error("Invalid CPU flow slot");
        return slots_[slot];
    }

    // Every pass works within the begun size, on slots that hold its channels, and no kernel is
    // wider than the weights it has.
    void Check(flow_gpu::Kernel kernel, int32_t a, int32_t b, int32_t c, int32_t d, const Params& p) {
        const auto fits = [&](int32_t width, int32_t height) {
            return width > 0 && height > 0 && static_cast<size_t>(width) * static_cast<size_t>(height) <= pixels_;
        };
        if (!fits(p.width, p.height) || p.radius < 0 || p.radius > 15 ||
            (kernel == flow_gpu::Kernel::UpsampleFlow && !fits(p.sourceWidth, p.sourceHeight))) {
            throw std::runtime_error("Invalid CPU flow pass");
        }
        // Floats per pixel the pass reads or writes in each of its slots a, b, c and d (0: unused).
        const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
        size_t channels[4] = {};
        switch (kernel) {
            case flow_gpu::Kernel::PolyExpandFirst: channels[0] = 1, channels[3] = 3; break;
            case flow_gpu::Kernel::PolyExpandSecond: channels[0] = 3, channels[3] = 5; break;
            case flow_gpu::Kernel::UpdateMatrices:
                channels[0] = channels[1] = 5, channels[2] = 2, channels[3] = 5;
                break;
            case flow_gpu::Kernel::BlurMatrices: channels[0] = channels[3] = 5; break;
            case flow_gpu::Kernel::UpdateFlow: channels[0] = 5, channels[3] = 2; break;
            case flow_gpu::Kernel::UpsampleFlow: channels[0] = channels[3] = 2; break;
        }
        const int32_t slots[4] = {a, b, c, d};
        for (int i = 0; i < 4; ++i) {
            const bool source = i == 0 && kernel == flow_gpu::Kernel::UpsampleFlow;
            const size_t count =
                source ? static_cast<size_t>(p.sourceWidth) * static_cast<size_t>(p.sourceHeight) : pixels;
            if (channels[i] > 0 && Slot(slots[i]).size() < count * channels[i])
                throw std::runtime_error("Invalid CPU flow pass");
        }
    }

    // Passes that open a group: the expansion's first half, an iteration's column blur.
    bool StartsGroup(const Pass& pass) const {
        return pass.kernel == flow_gpu::Kernel::PolyExpandFirst || IsBlur(pass, 1);
    }

    // Whether the pass continues the held group row by row: it reads the row the group wrote last
    // and writes none of what the group still reads.
    bool Joins(const Pass& pass) const {
        if (held_ == 0) return false;
        const Pass& first = held_passes_[0];
        const Pass& last = held_passes_[held_ - 1];
        if (pass.params.width != first.params.width || pass.params.height != first.params.height) return false;
        const int32_t a = pass.slots[0], b = pass.slots[1], c = pass.slots[2], d = pass.slots[3];
        if (first.kernel == flow_gpu::Kernel::PolyExpandFirst) {
            return held_ == 1 && pass.kernel == flow_gpu::Kernel::PolyExpandSecond && a == first.slots[3] && d != a &&
                   d != first.slots[0];
        }
        const int32_t matrices = first.slots[0], columns = first.slots[3];
        switch (held_) {
            case 1: return IsBlur(pass, 0) && a == columns && d == matrices && matrices != columns;
            case 2:
                return pass.kernel == flow_gpu::Kernel::UpdateFlow && a == last.slots[3] && d != matrices &&
                       d != columns;
            case 3: {
                const int32_t flow = last.slots[3];
                const auto apart = [&](int32_t slot) { return slot != matrices && slot != columns && slot != flow; };
                return pass.kernel == flow_gpu::Kernel::UpdateMatrices && c == flow && d == matrices && apart(a) &&
                       apart(b);
            }
            default: return false;
        }
    }

    void RunHeld() {
        const int held = held_;
        held_ = 0;
        if (held == 0) return;
        const Pass& first = held_passes_[0];
        if (first.kernel == flow_gpu::Kernel::PolyExpandFirst) {
            if (held == 1) {
                RunAlone(first);
                return;
            }
            const Pass& second = held_passes_[1];
            const ExpansionIo io{Slot(first.slots[0]).data(), Slot(first.slots[3]).data(), Slot(second.slots[3]).data(),
                                 &first.params, &second.params};
            ForRowBands(first.params.height, first.params.width,
                        [&](int begin, int end) { passes_.expansion(io, begin, end); });
            return;
        }
        if (held < 3) {
            for (int i = 0; i < held; ++i) RunAlone(held_passes_[i]);
            return;
        }
        const Pass& rows = held_passes_[1];
        const Pass& flow = held_passes_[2];
        const Pass* next = held == 4 ? &held_passes_[3] : nullptr;
        SlotBuffer& matrices = Slot(first.slots[0]);
        const IterationIo io{matrices.data(),
                             Slot(first.slots[3]).data(),
                             spare_.data(),
                             Slot(flow.slots[3]).data(),
                             &first.params,
                             &rows.params,
                             &flow.params,
                             next ? Slot(next->slots[0]).data() : nullptr,
                             next ? Slot(next->slots[1]).data() : nullptr,
                             next ? &next->params : nullptr};
        ForRowBands(first.params.height, first.params.width,
                    [&](int begin, int end) { passes_.iteration(io, begin, end); });
        // The blurred matrices, or the next ones written over them, are what the matrix slot holds
        // after the passes one by one.
        swap(matrices, spare_);
    }

    void RunAlone(const Pass& pass) {
        const Params& p = pass.params;
        const int32_t a = pass.slots[0], d = pass.slots[3];
        const auto run = [&](void (*band)(const PassIo&, int, int)) {
            const PassIo io{Slot(a).data(), Slot(d).data(), &p};
            ForRowBands(p.height, p.width, [&](int begin, int end) { band(io, begin, end); });
        };
        switch (pass.kernel) {
            case flow_gpu::Kernel::PolyExpandFirst: run(passes_.polyExpandFirst); break;
            case flow_gpu::Kernel::PolyExpandSecond: run(passes_.polyExpandSecond); break;
            case flow_gpu::Kernel::UpdateMatrices: {
                const MatricesIo io{Slot(a).data(), Slot(pass.slots[1]).data(), Slot(pass.slots[2]).data(),
                                    Slot(d).data(), &p};
                ForRowBands(p.height, p.width, [&](int begin, int end) { passes_.updateMatrices(io, begin, end); });
                break;
            }
            case flow_gpu::Kernel::BlurMatrices: run(p.pass == 1 ? passes_.blurColumns : passes_.blurRows); break;
            case flow_gpu::Kernel::UpdateFlow: run(passes_.updateFlow); break;
            case flow_gpu::Kernel::UpsampleFlow: run(passes_.upsampleFlow); break;
        }
    }

    const RowPasses& passes_;
    SlotBuffer slots_[kSlotCount];
    // Where a held iteration writes the matrix slot's next contents while it still reads the old.
    SlotBuffer spare_;
    size_t pixels_ = 0;
    Pass held_passes_[4];
    int held_ = 0;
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
    CpuFlowDevice device(PassesFor(cpu_flow::CpuFlowInstructions::Widest));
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

std::unique_ptr<flow_gpu::Device> MakeCpuFlowDevice(CpuFlowInstructions instructions) {
    return std::make_unique<CpuFlowDevice>(PassesFor(instructions));
}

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
