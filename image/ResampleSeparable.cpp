// The separable resampler: axis-aligned resamples and area-aligned resizes of interleaved float
// planes, as a horizontal and a vertical pass over precomputed tap tables, with AVX2 forms of the
// four-channel and vertical filters.
#include "image/Resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/ResampleCubicInternal.h"

namespace velmora {
namespace {

using resample_internal::CubicPolynomial;
using resample_internal::HasAvx2;
using resample_internal::kMitchell;

// One axis of the separable resampler.
struct ResampleAxis {
    std::vector<int32_t> start;
    std::vector<int32_t> count;
    std::vector<double> weights;
    int32_t tapStride = 0;
    bool reducing = false;
};

ResampleAxis BuildAxis(int outputCount, double scale, double offset) {
    const CubicPolynomial keys(kDecodedCubicShape);
    const CubicPolynomial mitchell(kMitchell);
    ResampleAxis axis;
    axis.reducing = scale > 1.0;
    const double support = axis.reducing ? 2.0 * scale : 2.0;
    const double stride = 2.0 * std::ceil(support) + 2.0;
    if (stride * outputCount > static_cast<double>(1 << 28)) throw std::length_error("resample footprint too large");
    axis.tapStride = static_cast<int32_t>(stride);
    axis.start.assign(static_cast<size_t>(outputCount), 0);
    axis.count.assign(static_cast<size_t>(outputCount), 0);
    axis.weights.assign(static_cast<size_t>(outputCount) * static_cast<size_t>(axis.tapStride), 0.0);
    for (int i = 0; i < outputCount; ++i) {
        // Far positions only ever reach the replicated edge taps; bounding them keeps indices small.
        const double c = std::clamp((i + 0.5) * scale + offset - 0.5, -1e9, 1e9);
        double* w = axis.weights.data() + static_cast<size_t>(i) * static_cast<size_t>(axis.tapStride);
        if (!axis.reducing) {
            const double f = std::floor(c);
            axis.start[static_cast<size_t>(i)] = static_cast<int32_t>(f) - 1;
            axis.count[static_cast<size_t>(i)] = 4;
            keys.TapWeights(c - f, w);
            continue;
        }
        const int32_t first = static_cast<int32_t>(std::floor(c - support)) + 1;
        const double last = std::ceil(c + support);
        int32_t n = 0;
        double sum = 0.0;
        for (int32_t index = first; index < last && n < axis.tapStride; ++index, ++n) {
            w[n] = mitchell.Kernel(std::fabs((index - c) / scale));
            sum += w[n];
        }
        if (sum != 0.0) {
            for (int32_t k = 0; k < n; ++k) w[k] /= sum;
        }
        axis.start[static_cast<size_t>(i)] = first;
        axis.count[static_cast<size_t>(i)] = n;
    }
    return axis;
}

// Source index of every tap of an axis, limited to [0, limit - 1] (the edge is replicated).
std::vector<int32_t> TapIndices(const ResampleAxis& axis, int limit) {
    std::vector<int32_t> indices(axis.weights.size(), 0);
    const size_t outputs = axis.start.size();
    for (size_t i = 0; i < outputs; ++i) {
        for (int32_t t = 0; t < axis.count[i]; ++t) {
            indices[i * static_cast<size_t>(axis.tapStride) + static_cast<size_t>(t)] =
                std::clamp(axis.start[i] + t, 0, limit - 1);
        }
    }
    return indices;
}

// Per-thread work memory of the separable resampler. It is kept between calls, so that once the
// worker threads have run a resize of some size, later resizes of that size allocate nothing; it is
// never cleared, because every element read was written by the same call first.
struct SeparableScratch {
    std::unique_ptr<float[]> prepared;
    size_t preparedSize = 0;
    std::unique_ptr<float[]> window;
    size_t windowSize = 0;

    static float* Grow(std::unique_ptr<float[]>& buffer, size_t& size, size_t needed) {
        if (size < needed) {
            buffer.reset();
            size = 0;
            buffer.reset(new float[needed]);
            size = needed;
        }
        return buffer.get();
    }
    // A window larger than this is handed back to the allocator when its chunk is done.
    static constexpr size_t kKeptWindowFloats = size_t{4} << 20;
};

thread_local SeparableScratch gSeparableScratch;

// The overshoot bounds of the enlarging filters compare as std::min, std::max and std::clamp do.
inline double Lower(double bound, double v) { return v < bound ? v : bound; }
inline double Upper(double bound, double v) { return bound < v ? v : bound; }
inline double Bounded(double v, double lo, double hi) { return v < lo ? lo : (hi < v ? hi : v); }

// v, or 0 when v is not finite. The test on the exponent bits is what std::isfinite decides, written
// so that loops over it run as vector loops.
inline float FiniteOrZero(float v) { return (std::bit_cast<uint32_t>(v) & 0x7f800000u) != 0x7f800000u ? v : 0.0f; }

// Copies count floats, non-finite values replaced by 0.
void SanitizeFloats(const float* __restrict in, size_t count, float* __restrict out) {
    constexpr size_t kSpan = 16;
    size_t i = 0;
    for (; i + kSpan <= count; i += kSpan) {
        for (size_t e = 0; e < kSpan; ++e) out[i + e] = FiniteOrZero(in[i + e]);
    }
    for (; i < count; ++i) out[i] = FiniteOrZero(in[i]);
}

// Horizontal pass over one prepared source row of N interleaved channels. Taps is the fixed tap
// count of an enlarging axis (4), or 0 for the variable footprints of a reducing one.
template <int N, int Taps>
inline void FilterRow(const ResampleAxis& axis, const int32_t* indices, const float* row, float* out) {
    const size_t outputs = axis.start.size();
    const size_t stride = static_cast<size_t>(axis.tapStride);
    constexpr bool bounded = Taps != 0;
    for (size_t i = 0; i < outputs; ++i, out += N) {
        const double* w = axis.weights.data() + i * stride;
        const int32_t* index = indices + i * stride;
        const int32_t n = bounded ? Taps : axis.count[i];
        double sum[N];
        double lo[N];
        double hi[N];
        for (int k = 0; k < N; ++k) {
            sum[k] = 0.0;
            lo[k] = std::numeric_limits<double>::infinity();
            hi[k] = -std::numeric_limits<double>::infinity();
        }
        for (int32_t t = 0; t < n; ++t) {
            const float* v = row + static_cast<size_t>(index[t]) * N;
            const double weight = w[t];
            for (int k = 0; k < N; ++k) sum[k] += weight * v[k];
            if (bounded && weight != 0.0) {
                for (int k = 0; k < N; ++k) {
                    lo[k] = Lower(lo[k], static_cast<double>(v[k]));
                    hi[k] = Upper(hi[k], static_cast<double>(v[k]));
                }
            }
        }
        for (int k = 0; k < N; ++k) {
            double v = sum[k];
            // Overshoot control of sharp (enlarging) filters: stay within the taps' values.
            if (bounded && lo[k] <= hi[k]) v = Bounded(v, lo[k], hi[k]);
            out[k] = static_cast<float>(v);
        }
    }
}

// Vertical pass over M elements of one destination row: element e of the output is the weighted
// sum of element e of the n tap rows, in tap order.
template <bool Clamped, size_t M>
inline void FilterColumnSpan(const float* const* rows, size_t begin, const double* weights, int32_t n, float* out) {
    double sum[M];
    double lo[M];
    double hi[M];
    for (size_t e = 0; e < M; ++e) {
        sum[e] = 0.0;
        lo[e] = std::numeric_limits<double>::infinity();
        hi[e] = -std::numeric_limits<double>::infinity();
    }
    for (int32_t t = 0; t < n; ++t) {
        const float* tap = rows[t] + begin;
        const double weight = weights[t];
        for (size_t e = 0; e < M; ++e) sum[e] += weight * tap[e];
        if (Clamped && weight != 0.0) {
            for (size_t e = 0; e < M; ++e) {
                lo[e] = Lower(lo[e], static_cast<double>(tap[e]));
                hi[e] = Upper(hi[e], static_cast<double>(tap[e]));
            }
        }
    }
    for (size_t e = 0; e < M; ++e) {
        double v = sum[e];
        if (Clamped && lo[e] <= hi[e]) v = Bounded(v, lo[e], hi[e]);
        out[begin + e] = static_cast<float>(v);
    }
}

// Elements begin .. length - 1 of one destination row.
template <bool Clamped>
void FilterColumnsFrom(const float* const* rows, size_t begin, const double* weights, int32_t n, size_t length,
                       float* out) {
    for (; begin + 8 <= length; begin += 8) FilterColumnSpan<Clamped, 8>(rows, begin, weights, n, out);
    for (; begin < length; ++begin) FilterColumnSpan<Clamped, 1>(rows, begin, weights, n, out);
}

#if defined(VELMORA_RESAMPLE_AVX2)
// AVX2 forms of the four-channel horizontal filter and of the vertical filter. Every lane does what
// the scalar code does to one value: the same products and sums in the same order (AVX2 alone has
// no fused multiply-add), min and max as std::min and std::max, and the same clamp.

VELMORA_AVX2 inline __m256d BoundedWhereSet(__m256d v, __m256d lo, __m256d hi) {
    const __m256d upper = _mm256_min_pd(hi, v);                                             // hi < v ? hi : v
    const __m256d bounded = _mm256_blendv_pd(upper, lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));  // v < lo ? lo : ...
    return _mm256_blendv_pd(v, bounded, _mm256_cmp_pd(lo, hi, _CMP_LE_OQ));                 // only where lo <= hi
}

// G neighbouring outputs of R four-channel rows with n taps each, one vector per pixel and G x R
// independent chains of additions; the rows share the loads of the weights. Inside, every tap
// lies in the row, so that tap t of an output is pixel start + t and the index table need not be
// read.
template <bool Clamped, int G, bool Inside, int R>
VELMORA_AVX2 inline void FourChannelOutputsAvx2(const ResampleAxis& axis, const int32_t* indices, size_t first,
                                                int32_t n, const float* const* rows, float* const* outs) {
    const size_t stride = static_cast<size_t>(axis.tapStride);
    const double* w = axis.weights.data() + first * stride;
    const int32_t* index = indices + first * stride;
    const int32_t* start = axis.start.data() + first;
    const __m256d zero = _mm256_setzero_pd();
    __m256d sum[R][G];
    __m256d lo[R][G];
    __m256d hi[R][G];
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            sum[r][g] = zero;
            lo[r][g] = _mm256_set1_pd(std::numeric_limits<double>::infinity());
            hi[r][g] = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
        }
    }
    for (int32_t t = 0; t < n; ++t) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const size_t tap = static_cast<size_t>(g) * stride + static_cast<size_t>(t);
            const size_t pixel = Inside ? static_cast<size_t>(start[g] + t) : static_cast<size_t>(index[tap]);
            const __m256d weight = _mm256_set1_pd(w[tap]);
#pragma GCC unroll 2
            for (int r = 0; r < R; ++r) {
                const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(rows[r] + pixel * 4));
                sum[r][g] = _mm256_add_pd(sum[r][g], _mm256_mul_pd(weight, v));
                if (Clamped) {
                    // Only taps with a non-zero weight bound the result.
                    const __m256d counts = _mm256_cmp_pd(weight, zero, _CMP_NEQ_UQ);
                    lo[r][g] = _mm256_blendv_pd(lo[r][g], _mm256_min_pd(v, lo[r][g]), counts);
                    hi[r][g] = _mm256_blendv_pd(hi[r][g], _mm256_max_pd(v, hi[r][g]), counts);
                }
            }
        }
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const __m256d result = Clamped ? BoundedWhereSet(sum[r][g], lo[r][g], hi[r][g]) : sum[r][g];
            _mm_storeu_ps(outs[r] + (first + static_cast<size_t>(g)) * 4, _mm256_cvtpd_ps(result));
        }
    }
}

// Output i of R four-channel rows on its own.
template <bool Clamped, int R>
VELMORA_AVX2 inline void FourChannelOutputAvx2(const ResampleAxis& axis, const int32_t* indices, int width, size_t i,
                                               const float* const* rows, float* const* outs) {
    const int32_t n = Clamped ? 4 : axis.count[i];
    const int32_t start = axis.start[i];
    if (start >= 0 && start + n <= width) {
        FourChannelOutputsAvx2<Clamped, 1, true, R>(axis, indices, i, n, rows, outs);
    } else {
        FourChannelOutputsAvx2<Clamped, 1, false, R>(axis, indices, i, n, rows, outs);
    }
}

// R four-channel rows. Groups of four outputs go together when their footprints have the same
// length (an enlarging axis always has 4 taps); the others go one by one.
template <bool Clamped, int R>
VELMORA_AVX2 void FourChannelRowsAvx2(const ResampleAxis& axis, const int32_t* indices, int width,
                                      const float* const* rows, float* const* outs) {
    const size_t outputs = axis.start.size();
    const int32_t* count = axis.count.data();
    const int32_t* start = axis.start.data();
    size_t i = 0;
    for (; i + 4 <= outputs; i += 4) {
        const int32_t n = Clamped ? 4 : count[i];
        const bool sameLength = Clamped || (n == count[i + 1] && n == count[i + 2] && n == count[i + 3]);
        // Footprint starts grow with the output, so the first and the last bound the group.
        if (sameLength && start[i] >= 0 && start[i + 3] + n <= width) {
            FourChannelOutputsAvx2<Clamped, 4, true, R>(axis, indices, i, n, rows, outs);
        } else if (sameLength) {
            FourChannelOutputsAvx2<Clamped, 4, false, R>(axis, indices, i, n, rows, outs);
        } else {
            for (size_t g = i; g < i + 4; ++g) FourChannelOutputAvx2<Clamped, R>(axis, indices, width, g, rows, outs);
        }
    }
    for (; i < outputs; ++i) FourChannelOutputAvx2<Clamped, R>(axis, indices, width, i, rows, outs);
}

// Two four-channel source rows of a reducing axis at once.
VELMORA_AVX2 void FilterReducingFourChannelRowPairAvx2(const ResampleAxis& axis, const int32_t* indices, int width,
                                                       const float* const* rows, float* const* outs) {
    FourChannelRowsAvx2<false, 2>(axis, indices, width, rows, outs);
}

// Q x 4 elements of one destination row: element e is the weighted sum of element e of the n tap
// rows, in tap order.
template <bool Clamped, int Q>
VELMORA_AVX2 inline void ColumnSpanAvx2(const float* const* rows, size_t begin, const double* weights, int32_t n,
                                        float* out) {
    __m256d sum[Q];
    __m256d lo[Q];
    __m256d hi[Q];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
        sum[q] = _mm256_setzero_pd();
        lo[q] = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        hi[q] = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    }
    for (int32_t t = 0; t < n; ++t) {
        const float* tap = rows[t] + begin;
        const double scalarWeight = weights[t];
        const __m256d weight = _mm256_set1_pd(scalarWeight);
        const bool counts = Clamped && scalarWeight != 0.0;
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
            const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(tap + q * 4));
            sum[q] = _mm256_add_pd(sum[q], _mm256_mul_pd(weight, v));
            if (counts) {
                lo[q] = _mm256_min_pd(v, lo[q]);
                hi[q] = _mm256_max_pd(v, hi[q]);
            }
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
        const __m256d result = Clamped ? BoundedWhereSet(sum[q], lo[q], hi[q]) : sum[q];
        _mm_storeu_ps(out + begin + static_cast<size_t>(q) * 4, _mm256_cvtpd_ps(result));
    }
}

template <bool Clamped>
VELMORA_AVX2 void ColumnsAvx2(const float* const* rows, const double* weights, int32_t n, size_t length, float* out) {
    constexpr int kVectors = Clamped ? 2 : 4;
    constexpr size_t kSpan = kVectors * 4;
    size_t begin = 0;
    for (; begin + kSpan <= length; begin += kSpan) ColumnSpanAvx2<Clamped, kVectors>(rows, begin, weights, n, out);
    for (; begin + 4 <= length; begin += 4) ColumnSpanAvx2<Clamped, 1>(rows, begin, weights, n, out);
    // The last few elements take the scalar path, which computes the same values.
    if (begin < length) FilterColumnsFrom<Clamped>(rows, begin, weights, n, length, out);
}
#endif

void FilterDestinationRow(bool clamped, const float* const* rows, const double* weights, int32_t n, size_t length,
                          float* out) {
#if defined(VELMORA_RESAMPLE_AVX2)
    if (HasAvx2()) {
        clamped ? ColumnsAvx2<true>(rows, weights, n, length, out) : ColumnsAvx2<false>(rows, weights, n, length, out);
        return;
    }
#endif
    clamped ? FilterColumnsFrom<true>(rows, 0, weights, n, length, out)
            : FilterColumnsFrom<false>(rows, 0, weights, n, length, out);
}

// Horizontal pass of one source row with `channels` interleaved channels (1 to 8).
void FilterSourceRow(int channels, const ResampleAxis& axis, const int32_t* indices, int width, const float* row,
                     float* out) {
    const bool reducing = axis.reducing;
    switch (channels) {
        case 1: reducing ? FilterRow<1, 0>(axis, indices, row, out) : FilterRow<1, 4>(axis, indices, row, out); break;
        case 2: reducing ? FilterRow<2, 0>(axis, indices, row, out) : FilterRow<2, 4>(axis, indices, row, out); break;
        case 3: reducing ? FilterRow<3, 0>(axis, indices, row, out) : FilterRow<3, 4>(axis, indices, row, out); break;
        case 4:
#if defined(VELMORA_RESAMPLE_AVX2)
            if (HasAvx2()) {
                reducing ? FourChannelRowsAvx2<false, 1>(axis, indices, width, &row, &out)
                         : FourChannelRowsAvx2<true, 1>(axis, indices, width, &row, &out);
                break;
            }
#endif
            reducing ? FilterRow<4, 0>(axis, indices, row, out) : FilterRow<4, 4>(axis, indices, row, out);
            break;
        case 5: reducing ? FilterRow<5, 0>(axis, indices, row, out) : FilterRow<5, 4>(axis, indices, row, out); break;
        case 6: reducing ? FilterRow<6, 0>(axis, indices, row, out) : FilterRow<6, 4>(axis, indices, row, out); break;
        case 7: reducing ? FilterRow<7, 0>(axis, indices, row, out) : FilterRow<7, 4>(axis, indices, row, out); break;
        default: reducing ? FilterRow<8, 0>(axis, indices, row, out) : FilterRow<8, 4>(axis, indices, row, out); break;
    }
}

// Both passes of the separable resample for N interleaved channels. Destination rows are split into
// contiguous chunks; each chunk slides a window of horizontally filtered source rows down the
// image, so every intermediate row is filtered once per chunk and read back while still in cache.
template <int N>
void ResampleAxisAlignedPasses(const FloatPlaneView& source, const MutableFloatPlaneView& destination,
                               const ResampleAxis& ax, const ResampleAxis& ay, bool alphaWeighted) {
    const int srcW = source.width;
    const int srcH = source.height;
    const int dstH = destination.height;
    const size_t rowLength = static_cast<size_t>(destination.width) * N;
    const std::vector<int32_t> xIndices = TapIndices(ax, srcW);
    const std::vector<int32_t> yIndices = TapIndices(ay, srcH);
    const size_t yStride = static_cast<size_t>(ay.tapStride);
    constexpr int alphaChannel = N - 1;

    // The source rows of destination row j are yIndices[j][0 .. count - 1], non-decreasing in both
    // the tap and j; the window must hold the widest such span.
    size_t windowRows = 1;
    for (int j = 0; j < dstH; ++j) {
        const int32_t n = ay.count[static_cast<size_t>(j)];
        if (n <= 0) continue;
        const int32_t* index = yIndices.data() + static_cast<size_t>(j) * yStride;
        windowRows = std::max(windowRows, static_cast<size_t>(index[n - 1] - index[0] + 1));
    }
    const size_t windowFloats = windowRows * rowLength;

    // Two chunks per worker balance the load; fewer when the windows would hold much more memory
    // than one intermediate image of the whole source.
    const int threads = std::max(1, cv::getNumThreads());
    const size_t wholeIntermediate = static_cast<size_t>(srcH) * rowLength;
    const size_t affordable = std::max<size_t>(1, (wholeIntermediate + (size_t{16} << 20)) / windowFloats);
    const int chunks =
        static_cast<int>(std::min<size_t>({static_cast<size_t>(dstH), static_cast<size_t>(2 * threads), affordable}));

    auto prepareRow = [&](int y, float* out) {
        const float* row = source.data + static_cast<int64_t>(y) * source.rowStride;
        SanitizeFloats(row, static_cast<size_t>(srcW) * N, out);
        if (alphaWeighted) {
            for (int x = 0; x < srcW; ++x) {
                float* p = out + static_cast<size_t>(x) * N;
                for (int k = 0; k < alphaChannel; ++k) p[k] *= p[alphaChannel];
            }
        }
    };

    // Four-channel rows of a reducing horizontal axis are filtered in pairs.
    const bool pairs = N == 4 && ax.reducing && HasAvx2();

    // OpenCV's parallel loop hands exceptions of its workers back to this thread.
    cv::parallel_for_(
        cv::Range(0, chunks),
        [&](const cv::Range& range) {
            SeparableScratch& scratch = gSeparableScratch;
            float* prepared =
                SeparableScratch::Grow(scratch.prepared, scratch.preparedSize, static_cast<size_t>(srcW) * N * 2);
            float* window = SeparableScratch::Grow(scratch.window, scratch.windowSize, windowFloats);
            std::vector<const float*> tapRows(yStride);
            for (int chunk = range.start; chunk < range.end; ++chunk) {
                const int begin = static_cast<int>(static_cast<int64_t>(dstH) * chunk / chunks);
                const int end = static_cast<int>(static_cast<int64_t>(dstH) * (chunk + 1) / chunks);
                int32_t next = 0;  // first source row not yet filtered into the window
                bool started = false;
                for (int j = begin; j < end; ++j) {
                    const int32_t n = ay.count[static_cast<size_t>(j)];
                    const double* w = ay.weights.data() + static_cast<size_t>(j) * yStride;
                    const int32_t* index = yIndices.data() + static_cast<size_t>(j) * yStride;
                    float* out = destination.data + static_cast<int64_t>(j) * destination.rowStride;
                    if (n > 0) {
                        if (!started || next < index[0]) next = index[0];
                        started = true;
                        for (; next <= index[n - 1]; ++next) {
                            float* slot = window + (static_cast<size_t>(next) % windowRows) * rowLength;
#if defined(VELMORA_RESAMPLE_AVX2)
                            if (pairs && next + 1 <= index[n - 1]) {
                                // Two rows share one pass over the weights.
                                float* second = prepared + static_cast<size_t>(srcW) * N;
                                prepareRow(next, prepared);
                                prepareRow(next + 1, second);
                                // The following pair is fetched into the second-level cache while this
                                // one is filtered.
                                for (int ahead = next + 2; ahead <= std::min(next + 3, srcH - 1); ++ahead) {
                                    const char* bytes = reinterpret_cast<const char*>(
                                        source.data + static_cast<int64_t>(ahead) * source.rowStride);
                                    for (size_t offset = 0; offset < static_cast<size_t>(srcW) * N * sizeof(float);
                                         offset += 64) {
                                        __builtin_prefetch(bytes + offset, 0, 2);
                                    }
                                }
                                const float* rows[2] = {prepared, second};
                                float* outs[2] = {slot,
                                                  window + (static_cast<size_t>(next + 1) % windowRows) * rowLength};
                                FilterReducingFourChannelRowPairAvx2(ax, xIndices.data(), srcW, rows, outs);
                                ++next;
                                continue;
                            }
#endif
                            prepareRow(next, prepared);
                            FilterSourceRow(N, ax, xIndices.data(), srcW, prepared, slot);
                        }
                        for (int32_t t = 0; t < n; ++t) {
                            tapRows[static_cast<size_t>(t)] =
                                window + (static_cast<size_t>(index[t]) % windowRows) * rowLength;
                        }
                    }
                    FilterDestinationRow(!ay.reducing, tapRows.data(), w, n, rowLength, out);
                    if (alphaWeighted) {
                        for (size_t p = 0; p < rowLength; p += N) {
                            const float alpha = out[p + alphaChannel];
                            for (int k = 0; k < alphaChannel; ++k)
                                out[p + k] = alpha < 0.0001f ? 0.0f : out[p + k] / alpha;
                        }
                    }
                }
            }
            if (scratch.windowSize > SeparableScratch::kKeptWindowFloats) {
                scratch.window.reset();
                scratch.windowSize = 0;
            }
        },
        chunks);
}

}  // namespace

Status ResampleAxisAligned(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                           double scaleX, double offsetX, double scaleY, double offsetY, bool alphaWeighted) {
    auto strideOk = [channels](int64_t stride, int32_t width) {
        return stride != std::numeric_limits<int64_t>::min() &&
               (stride < 0 ? -stride : stride) >= static_cast<int64_t>(channels) * width;
    };
    const bool valid = source.data != nullptr && destination.data != nullptr && channels >= 1 && channels <= 8 &&
                       source.width > 0 && source.height > 0 && destination.width > 0 && destination.height > 0 &&
                       strideOk(source.rowStride, source.width) && strideOk(destination.rowStride, destination.width) &&
                       std::isfinite(scaleX) && scaleX > 0.0 && std::isfinite(scaleY) && scaleY > 0.0 &&
                       std::isfinite(offsetX) && std::isfinite(offsetY) && (!alphaWeighted || channels >= 2);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid axis-aligned resample.");
    try {
        const ResampleAxis ax = BuildAxis(destination.width, scaleX, offsetX);
        const ResampleAxis ay = BuildAxis(destination.height, scaleY, offsetY);
        switch (channels) {
            case 1: ResampleAxisAlignedPasses<1>(source, destination, ax, ay, alphaWeighted); break;
            case 2: ResampleAxisAlignedPasses<2>(source, destination, ax, ay, alphaWeighted); break;
            case 3: ResampleAxisAlignedPasses<3>(source, destination, ax, ay, alphaWeighted); break;
            case 4: ResampleAxisAlignedPasses<4>(source, destination, ax, ay, alphaWeighted); break;
            case 5: ResampleAxisAlignedPasses<5>(source, destination, ax, ay, alphaWeighted); break;
            case 6: ResampleAxisAlignedPasses<6>(source, destination, ax, ay, alphaWeighted); break;
            case 7: ResampleAxisAlignedPasses<7>(source, destination, ax, ay, alphaWeighted); break;
            default: ResampleAxisAlignedPasses<8>(source, destination, ax, ay, alphaWeighted); break;
        }
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

Status ResizeSeparable(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                       bool alphaWeighted) {
    if (source.width <= 0 || source.height <= 0 || destination.width <= 0 || destination.height <= 0) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid separable resize.");
    }
    return ResampleAxisAligned(source, channels, destination, static_cast<double>(source.width) / destination.width,
                               0.0, static_cast<double>(source.height) / destination.height, 0.0, alphaWeighted);
}

}  // namespace velmora
