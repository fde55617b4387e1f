// Resampling at arbitrary positions: the cubic point sampler (with AVX2 forms of its interior
// taps), the perspective warp with its reduction prefilter, the remap through a position map and
// the single-sample read.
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
using resample_internal::IsKeys;

constexpr int kRowBlock = 64;
// Prefilter regions of fewer pixels are blurred on the calling thread.
constexpr int64_t kBlurBandPixels = 65536;

// A float image addressed by rows of `step` floats.
struct SampleImage {
    const float* data = nullptr;
    int rows = 0;
    int cols = 0;
    size_t step = 0;
};

SampleImage ViewOf(const cv::Mat& m) { return SampleImage{m.ptr<float>(0), m.rows, m.cols, m.step[0] / sizeof(float)}; }

// Precomputed sampling parameters shared by every pixel of one resample.
struct SampleParams {
    SampleParams(const CubicShape& shape, ResampleBorder border, ResampleClamp clamp)
        : cubic(shape), border(border), clamp(clamp), avx2(HasAvx2()) {}

    CubicPolynomial cubic;
    ResampleBorder border = ResampleBorder::Constant;
    ResampleClamp clamp = ResampleClamp::None;
    bool avx2 = false;
};

SampleParams ParamsOf(const ResampleOptions& options) { return {options.shape, options.border, options.clamp}; }

// Finishes one sample: applies the clamp rule and stores the channels as floats.
template <int N>
inline void StoreSample(const double* result, const double* lo, const double* hi, ResampleClamp clamp, float* out) {
    for (int k = 0; k < N; ++k) {
        double v = result[k];
        if (clamp == ResampleClamp::SourceRange) {
            if (lo[k] <= hi[k]) v = std::clamp(v, lo[k], hi[k]);
        } else if (clamp == ResampleClamp::UnitRange) {
            v = std::clamp(v, 0.0, 1.0);
        }
        out[k] = static_cast<float>(v);
    }
}

// The tap at `index` of an axis of `limit` pixels: clamped to the edge, or, outside a constant
// border, left where it is and flagged as outside.
inline int BorderTap(int index, int limit, bool constant, bool& inside) {
    if (!constant) {
        inside = true;
        return std::clamp(index, 0, limit - 1);
    }
    inside = index >= 0 && index < limit;
    return index;
}

#if defined(VELMORA_RESAMPLE_AVX2)
// std::clamp(v, 0, 1) of each lane: v < 0 ? 0 : (1 < v ? 1 : v).
VELMORA_AVX2 inline __m256d ClampUnitAvx2(__m256d v) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d upper = _mm256_min_pd(_mm256_set1_pd(1.0), v);
    return _mm256_blendv_pd(upper, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
}

// The first N (3 or 4) lanes, narrowed to float, written to out.
template <int N>
VELMORA_AVX2 inline void StoreChannelsAvx2(__m256d v, float* out) {
    const __m128 narrow = _mm256_cvtpd_ps(v);
    if constexpr (N == 4) {
        _mm_storeu_ps(out, narrow);
    } else {
        alignas(16) float values[4];
        _mm_store_ps(values, narrow);
        out[0] = values[0];
        out[1] = values[1];
        out[2] = values[2];
    }
}
#endif

#if defined(VELMORA_RESAMPLE_AVX2)
// The 4 x 4 neighbourhood of a three- or four-channel sample whose taps all lie inside the image,
// one vector of channels per pixel: each channel gets the scalar sampler's products and sums in
// its order, and its clamp (none, or to [0, 1]). base is the tap at (-1, -1).
template <int N>
VELMORA_AVX2 inline void SampleInteriorAvx2(const float* base, size_t step, const double wx[4], const double wy[4],
                                            bool unitRange, float* out) {
    const __m256d w0 = _mm256_set1_pd(wx[0]);
    const __m256d w1 = _mm256_set1_pd(wx[1]);
    const __m256d w2 = _mm256_set1_pd(wx[2]);
    const __m256d w3 = _mm256_set1_pd(wx[3]);
    __m256d result = _mm256_setzero_pd();
    for (int r = 0; r < 4; ++r) {
        const float* p = base + static_cast<size_t>(r) * step;
        __m128 pixel[4];
        resample_internal::LoadFourPixelsAvx2(p, N, pixel);
        __m256d rowSum = _mm256_mul_pd(w0, _mm256_cvtps_pd(pixel[0]));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w1, _mm256_cvtps_pd(pixel[1])));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w2, _mm256_cvtps_pd(pixel[2])));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w3, _mm256_cvtps_pd(pixel[3])));
        result = _mm256_add_pd(result, _mm256_mul_pd(_mm256_set1_pd(wy[r]), rowSum));
    }
    if (unitRange) result = ClampUnitAvx2(result);
    StoreChannelsAvx2<N>(result, out);
}
#endif

#if defined(VELMORA_RESAMPLE_AVX2)
// SampleInteriorAvx2 with the source-range clamp: each channel is also clamped to its range over
// the taps of non-zero weight in both axes, as the scalar sampler ranges and clamps it.
template <int N>
VELMORA_AVX2 inline void SampleInteriorInRangeAvx2(const float* base, size_t step, const double wx[4],
                                                   const double wy[4], float* out) {
    const __m256d w0 = _mm256_set1_pd(wx[0]);
    const __m256d w1 = _mm256_set1_pd(wx[1]);
    const __m256d w2 = _mm256_set1_pd(wx[2]);
    const __m256d w3 = _mm256_set1_pd(wx[3]);
    const bool columnCounts[4] = {wx[0] != 0.0, wx[1] != 0.0, wx[2] != 0.0, wx[3] != 0.0};
    __m256d result = _mm256_setzero_pd();
    __m256d lo = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d hi = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    for (int r = 0; r < 4; ++r) {
        const float* p = base + static_cast<size_t>(r) * step;
        __m128 pixel[4];
        resample_internal::LoadFourPixelsAvx2(p, N, pixel);
        const __m256d v0 = _mm256_cvtps_pd(pixel[0]);
        const __m256d v1 = _mm256_cvtps_pd(pixel[1]);
        const __m256d v2 = _mm256_cvtps_pd(pixel[2]);
        const __m256d v3 = _mm256_cvtps_pd(pixel[3]);
        __m256d rowSum = _mm256_mul_pd(w0, v0);
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w1, v1));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w2, v2));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w3, v3));
        result = _mm256_add_pd(result, _mm256_mul_pd(_mm256_set1_pd(wy[r]), rowSum));
        if (wy[r] == 0.0) continue;
        const __m256d values[4] = {v0, v1, v2, v3};
        for (int c = 0; c < 4; ++c) {
            if (!columnCounts[c]) continue;
            // std::min(lo, v) and std::max(hi, v).
            lo = _mm256_min_pd(values[c], lo);
            hi = _mm256_max_pd(values[c], hi);
        }
    }
    // Where the range is not empty, std::clamp(v, lo, hi): v < lo ? lo : (hi < v ? hi : v).
    const __m256d upper = _mm256_blendv_pd(result, hi, _mm256_cmp_pd(hi, result, _CMP_LT_OQ));
    const __m256d clamped = _mm256_blendv_pd(upper, lo, _mm256_cmp_pd(result, lo, _CMP_LT_OQ));
    result = _mm256_blendv_pd(result, clamped, _mm256_cmp_pd(lo, hi, _CMP_LE_OQ));
    StoreChannelsAvx2<N>(result, out);
}

// The scalar sampler's border loop for three or four channels, one vector of channels per tap:
// taps clamped to the edge (replicate) or left out and ranged as 0 (constant), each row summed from
// +0 as there, then clamped by the same rule.
template <int N>
VELMORA_AVX2 void SampleBorderAvx2(const SampleImage& image, int ix, int iy, const double wx[4], const double wy[4],
                                   const SampleParams& params, float* out) {
    const int K = image.cols;
    const int R = image.rows;
    const bool constant = params.border == ResampleBorder::Constant;
    const bool sourceRange = params.clamp == ResampleClamp::SourceRange;
    const __m128i firstThree = _mm_setr_epi32(-1, -1, -1, 0);
    const __m256d zero = _mm256_setzero_pd();
    __m256d result = zero;
    __m256d lo = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d hi = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    for (int r = 0; r < 4; ++r) {
        bool rowInside = false;
        const int row = BorderTap(iy - 1 + r, R, constant, rowInside);
        __m256d rowSum = zero;
        for (int c = 0; c < 4; ++c) {
            bool colInside = false;
            const int col = BorderTap(ix - 1 + c, K, constant, colInside);
            const bool inside = rowInside && colInside;
            const bool counts = sourceRange && wy[r] != 0.0 && wx[c] != 0.0;
            if (!inside) {
                if (counts) {
                    lo = _mm256_min_pd(zero, lo);
                    hi = _mm256_max_pd(zero, hi);
                }
                continue;
            }
            const float* pixel = image.data + static_cast<size_t>(row) * image.step + static_cast<size_t>(col) * N;
            __m128 narrow;
            if constexpr (N == 4) {
                narrow = _mm_loadu_ps(pixel);
            } else {
                narrow = _mm_maskload_ps(pixel, firstThree);
            }
            const __m256d v = _mm256_cvtps_pd(narrow);
            rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(_mm256_set1_pd(wx[c]), v));
            if (counts) {
                lo = _mm256_min_pd(v, lo);
                hi = _mm256_max_pd(v, hi);
            }
        }
        result = _mm256_add_pd(result, _mm256_mul_pd(_mm256_set1_pd(wy[r]), rowSum));
    }
    if (sourceRange) {
        const __m256d upper = _mm256_blendv_pd(result, hi, _mm256_cmp_pd(hi, result, _CMP_LT_OQ));
        const __m256d clamped = _mm256_blendv_pd(upper, lo, _mm256_cmp_pd(result, lo, _CMP_LT_OQ));
        result = _mm256_blendv_pd(result, clamped, _mm256_cmp_pd(lo, hi, _CMP_LE_OQ));
    } else if (params.clamp == ResampleClamp::UnitRange) {
        result = ClampUnitAvx2(result);
    }
    StoreChannelsAvx2<N>(result, out);
}

// The kernel at four positions// The kernel at four positions, each lane evaluated as CubicPolynomial::Kernel evaluates
// it. The numerator is picked per lane before the one division by 6; dividing the picked numerator is dividing the
// formula's own, and +0 / 6 is the +0 beyond the support.
VELMORA_AVX2 inline __m256d CubicKernelAvx2(const CubicPolynomial& cubic, __m256d x) {
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    // (near3 a) a) a + (near2 a) a + near0.
    __m256d nearValue = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(cubic.near3), a), a), a);
    nearValue = _mm256_add_pd(nearValue, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(cubic.near2), a), a));
    nearValue = _mm256_add_pd(nearValue, _mm256_set1_pd(cubic.near0));
    // ((far3 a) a) a + (far2 a) a + far1 a + far0.
    __m256d farValue = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(cubic.far3), a), a), a);
    farValue = _mm256_add_pd(farValue, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(cubic.far2), a), a));
    farValue = _mm256_add_pd(farValue, _mm256_mul_pd(_mm256_set1_pd(cubic.far1), a));
    farValue = _mm256_add_pd(farValue, _mm256_set1_pd(cubic.far0));
    const __m256d inFar = _mm256_and_pd(farValue, _mm256_cmp_pd(a, _mm256_set1_pd(2.0), _CMP_LT_OQ));
    const __m256d numerator = _mm256_blendv_pd(inFar, nearValue, _mm256_cmp_pd(a, _mm256_set1_pd(1.0), _CMP_LT_OQ));
    return _mm256_div_pd(numerator, _mm256_set1_pd(6.0));
}

// Both axes' tap weights of a general (not Keys) shape at once, as TapWeights computes them.
VELMORA_AVX2 void TapWeightPairAvx2(const CubicPolynomial& cubic, double tx, double ty, double wx[4], double wy[4]) {
    alignas(32) double first[4];
    alignas(32) double second[4];
    _mm256_store_pd(first, CubicKernelAvx2(cubic, _mm256_setr_pd(1.0 + tx, tx, 1.0 - tx, 1.0 + ty)));
    _mm256_store_pd(second, CubicKernelAvx2(cubic, _mm256_setr_pd(ty, 1.0 - ty, 0.0, 0.0)));
    wx[0] = first[0];
    wx[1] = first[1];
    wx[2] = first[2];
    wy[0] = first[3];
    wy[1] = second[0];
    wy[2] = second[1];
    wx[3] = 1.0 - wx[0] - wx[1] - wx[2];
    wy[3] = 1.0 - wy[0] - wy[1] - wy[2];
}

// The tap weights of four samples at once, one sample per lane, as TapWeights computes them:
// weights[p][k] is tap k of sample p along the axis whose fractions are t.
VELMORA_AVX2 void TapWeightsOfFourAvx2(const CubicPolynomial& cubic, const double t[4], double weights[4][4]) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d fraction = _mm256_loadu_pd(t);
    const __m256d w0 = CubicKernelAvx2(cubic, _mm256_add_pd(one, fraction));
    const __m256d w1 = CubicKernelAvx2(cubic, fraction);
    const __m256d w2 = CubicKernelAvx2(cubic, _mm256_sub_pd(one, fraction));
    const __m256d w3 = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(one, w0), w1), w2);
    alignas(32) double taps[4][4];
    _mm256_store_pd(taps[0], w0);
    _mm256_store_pd(taps[1], w1);
    _mm256_store_pd(taps[2], w2);
    _mm256_store_pd(taps[3], w3);
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 4; ++k) weights[p][k] = taps[k][p];
}

// Four points (x .. x + 3, y) through the projective map m, each lane as the scalar projection:
// ((m0 x + m1 y) + m2) / w and ((m3 x + m4 y) + m5) / w with w = (m6 x + m7 y) + m8.
VELMORA_AVX2 void ProjectFourAvx2(const std::array<double, 9>& m, int x, int y, double u[4], double v[4]) {
    const __m256d X = _mm256_setr_pd(x, x + 1.0, x + 2.0, x + 3.0);
    const __m256d Y = _mm256_set1_pd(static_cast<double>(y));
    __m256d rows[3];
    for (int r = 0; r < 3; ++r) {
        rows[r] = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[3 * r]), X), _mm256_mul_pd(_mm256_set1_pd(m[3 * r + 1]), Y)),
            _mm256_set1_pd(m[3 * r + 2]));
    }
    _mm256_storeu_pd(u, _mm256_div_pd(rows[0], rows[2]));
    _mm256_storeu_pd(v, _mm256_div_pd(rows[1], rows[2]));
}
#endif

template <int N>
void SampleWithWeights(const SampleImage& image, double fx, double fy, const double wx[4], const double wy[4],
                       const SampleParams& params, float* out);

// Where a sample at (x, y) reads: its whole-pixel position and the fractions of the taps. False when
// the sample is 0 without reading the image (a non-finite position, or far outside a constant
// border).
struct SampleSpot {
    double fx = 0.0;
    double fy = 0.0;
    double tx = 0.0;
    double ty = 0.0;
};

inline bool Locate(const SampleImage& image, double x, double y, const SampleParams& params, SampleSpot& spot) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    spot.fx = std::floor(x);
    spot.fy = std::floor(y);
    const bool constant = params.border == ResampleBorder::Constant;
    if (constant && (spot.fx < -3.0 || spot.fy < -3.0 || spot.fx > image.cols + 2.0 || spot.fy > image.rows + 2.0)) {
        return false;
    }
    spot.tx = std::clamp(x - spot.fx, 0.0, 1.0);
    spot.ty = std::clamp(y - spot.fy, 0.0, 1.0);
    return true;
}

template <int N>
void SampleAt(const SampleImage& image, double x, double y, const SampleParams& params, float* out) {
    SampleSpot spot;
    if (!Locate(image, x, y, params, spot)) {
        for (int k = 0; k < N; ++k) out[k] = 0.0f;
        return;
    }
    double wx[4];
    double wy[4];
#if defined(VELMORA_RESAMPLE_AVX2)
    if (params.avx2 && !params.cubic.keys) {
        TapWeightPairAvx2(params.cubic, spot.tx, spot.ty, wx, wy);
    } else
#endif
    {
        params.cubic.TapWeights(spot.tx, wx);
        params.cubic.TapWeights(spot.ty, wy);
    }
    SampleWithWeights<N>(image, spot.fx, spot.fy, wx, wy, params, out);
}

// The sample at whole-pixel position (fx, fy) from its tap weights.
template <int N>
void SampleWithWeights(const SampleImage& image, double fx, double fy, const double wx[4], const double wy[4],
                       const SampleParams& params, float* out) {
    const int K = image.cols;
    const int R = image.rows;
    const bool constant = params.border == ResampleBorder::Constant;
    const int ix = static_cast<int>(std::clamp(fx, -4.0, K + 3.0));
    const int iy = static_cast<int>(std::clamp(fy, -4.0, R + 3.0));

    double result[N] = {};
    double lo[N];
    double hi[N];
    for (int k = 0; k < N; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    const bool sourceRange = params.clamp == ResampleClamp::SourceRange;

    if (ix >= 1 && ix + 2 < K && iy >= 1 && iy + 2 < R) {
        // Every tap lies inside the image: no border handling per tap.
        const float* base = image.data + static_cast<size_t>(iy - 1) * image.step + static_cast<size_t>(ix - 1) * N;
#if defined(VELMORA_RESAMPLE_AVX2)
        if constexpr (N == 3 || N == 4) {
            if (params.avx2 && !sourceRange) {
                SampleInteriorAvx2<N>(base, image.step, wx, wy, params.clamp == ResampleClamp::UnitRange, out);
                return;
            }
            if (params.avx2) {
                SampleInteriorInRangeAvx2<N>(base, image.step, wx, wy, out);
                return;
            }
        }
#endif
        for (int r = 0; r < 4; ++r) {
            const float* p = base + static_cast<size_t>(r) * image.step;
            double rowSum[N];
            for (int k = 0; k < N; ++k) {
                rowSum[k] = wx[0] * p[k] + wx[1] * p[N + k] + wx[2] * p[2 * N + k] + wx[3] * p[3 * N + k];
                result[k] += wy[r] * rowSum[k];
            }
            if (sourceRange && wy[r] != 0.0) {
                for (int c = 0; c < 4; ++c) {
                    if (wx[c] == 0.0) continue;
                    for (int k = 0; k < N; ++k) {
                        const double v = p[c * N + k];
                        lo[k] = std::min(lo[k], v);
                        hi[k] = std::max(hi[k], v);
                    }
                }
            }
        }
        StoreSample<N>(result, lo, hi, params.clamp, out);
        return;
    }
#if defined(VELMORA_RESAMPLE_AVX2)
    if constexpr (N == 3 || N == 4) {
        if (params.avx2) {
            SampleBorderAvx2<N>(image, ix, iy, wx, wy, params, out);
            return;
        }
    }
#endif

    for (int r = 0; r < 4; ++r) {
        bool rowInside = false;
        const int row = BorderTap(iy - 1 + r, R, constant, rowInside);
        double rowSum[N] = {};
        for (int c = 0; c < 4; ++c) {
            bool colInside = false;
            const int col = BorderTap(ix - 1 + c, K, constant, colInside);
            const bool inside = rowInside && colInside;
            const bool counts = sourceRange && wy[r] != 0.0 && wx[c] != 0.0;
            if (!inside) {
                // Outside a constant border the tap is 0: it adds nothing but joins the range.
                if (counts) {
                    for (int k = 0; k < N; ++k) {
                        lo[k] = std::min(lo[k], 0.0);
                        hi[k] = std::max(hi[k], 0.0);
                    }
                }
                continue;
            }
            const float* pixel = image.data + static_cast<size_t>(row) * image.step + static_cast<size_t>(col) * N;
            for (int k = 0; k < N; ++k) {
                const double v = pixel[k];
                rowSum[k] += wx[c] * v;
                if (counts) {
                    lo[k] = std::min(lo[k], v);
                    hi[k] = std::max(hi[k], v);
                }
            }
        }
        for (int k = 0; k < N; ++k) result[k] += wy[r] * rowSum[k];
    }
    StoreSample<N>(result, lo, hi, params.clamp, out);
}

#if defined(VELMORA_RESAMPLE_AVX2)
// Four located samples of one row from their tap weights: SampleWithWeights for each, with the
// interior taps of the common cases worked here rather than through two calls per sample.
template <int N>
VELMORA_AVX2 void SampleFourWithWeightsAvx2(const SampleImage& image, const SampleSpot spots[4], const bool located[4],
                                            const double wx[4][4], const double wy[4][4], const SampleParams& params,
                                            float* out) {
    const int K = image.cols;
    const int R = image.rows;
    for (int q = 0; q < 4; ++q) {
        float* pixel = out + q * N;
        if (!located[q]) {
            for (int k = 0; k < N; ++k) pixel[k] = 0.0f;
            continue;
        }
        const int ix = static_cast<int>(std::clamp(spots[q].fx, -4.0, K + 3.0));
        const int iy = static_cast<int>(std::clamp(spots[q].fy, -4.0, R + 3.0));
        if (ix >= 1 && ix + 2 < K && iy >= 1 && iy + 2 < R) {
            const float* base = image.data + static_cast<size_t>(iy - 1) * image.step + static_cast<size_t>(ix - 1) * N;
            if (params.clamp == ResampleClamp::SourceRange) {
                SampleInteriorInRangeAvx2<N>(base, image.step, wx[q], wy[q], pixel);
            } else {
                SampleInteriorAvx2<N>(base, image.step, wx[q], wy[q], params.clamp == ResampleClamp::UnitRange, pixel);
            }
            continue;
        }
        SampleWithWeights<N>(image, spots[q].fx, spots[q].fy, wx[q], wy[q], params, pixel);
    }
}
#endif

void SamplePixel(int channels, const SampleImage& image, double x, double y, const SampleParams& params, float* out) {
    switch (channels) {
        case 1: SampleAt<1>(image, x, y, params, out); break;
        case 2: SampleAt<2>(image, x, y, params, out); break;
        case 3: SampleAt<3>(image, x, y, params, out); break;
        default: SampleAt<4>(image, x, y, params, out); break;
    }
}

// Runs rows in blocks of 64 with a cancellation check before every block; false when cancelled.
// Without a callback there is nothing to check between blocks, and all rows share one parallel
// loop, which saves the wait for the slowest worker at the end of every block.
template <typename Body>
bool ForRowBlocks(const CancelCallback& cancel, int rows, const Body& body) {
    if (!cancel) {
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
            for (int row = range.start; row < range.end; ++row) body(row);
        });
        return true;
    }
    for (int begin = 0; begin < rows; begin += kRowBlock) {
        if (CancelRequested(cancel)) return false;
        const int end = std::min(rows, begin + kRowBlock);
        cv::parallel_for_(cv::Range(begin, end), [&](const cv::Range& range) {
            for (int row = range.start; row < range.end; ++row) body(row);
        });
    }
    return true;
}

bool ValidSigma(double sigma) {
    return sigma == 0.0 || (std::isfinite(sigma) && sigma > 0.0 && sigma <= kMaximumPrefilterSigma);
}

bool ValidFloatImage(const cv::Mat& m) {
    return !m.empty() && m.depth() == CV_32F && m.channels() >= 1 && m.channels() <= 4 && m.dims == 2;
}

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Resampling cancelled."); }

struct ProjectedPoint {
    double u = 0.0;
    double v = 0.0;
};

inline ProjectedPoint Project(const std::array<double, 9>& m, double x, double y) {
    const double w = m[6] * x + m[7] * y + m[8];
    return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

int ClampToInt(double v, int lo, int hi) {
    if (std::isnan(v)) return lo;
    return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// The OpenCV bicubic warp for the common sharp case.
Status FastPerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                       const ResampleOptions& options, cv::Mat& destination) {
    const cv::Mat matrix(3, 3, CV_64F, const_cast<double*>(H.data()));
    int flags = cv::INTER_CUBIC;
    if (options.inverseMap) flags |= cv::WARP_INVERSE_MAP;
    const int border = options.border == ResampleBorder::Replicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
    cv::warpPerspective(source, destination, matrix, outputSize, flags, border, cv::Scalar::all(0));
    if (options.clamp == ResampleClamp::UnitRange) {
        cv::max(destination, 0.0, destination);
        cv::min(destination, 1.0, destination);
    }
    // The warped image stays in place: a caller that ignores the cancellation may still use it.
    if (CancelRequested(options.cancel)) return Cancelled();
    return Status::Success();
}

// The Gaussian blur of `region` on its own (edges replicated, nothing outside it read). OpenCV
// blurs on one thread; a large region is blurred in bands of rows on the pool instead. Each band is
// a part of a header that ends where the region ends, so the blur reads the band's neighbouring
// rows from the region and replicates only at the region's own edges: every pixel gets the same
// taps in the same order as in one whole blur, and the same value.
void BlurIsolated(const cv::Mat& region, int kernel, double sigma, cv::Mat& blurred) {
    const cv::Size size(kernel, kernel);
    constexpr int kBandRows = 32;
    if (static_cast<int64_t>(region.rows) * region.cols < kBlurBandPixels || region.rows < 2 * kBandRows) {
        cv::GaussianBlur(region, blurred, size, sigma, sigma, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
        return;
    }
    const cv::Mat whole(region.rows, region.cols, region.type(), region.data, region.step[0]);
    blurred.create(region.size(), region.type());
    const int bands = (region.rows + kBandRows - 1) / kBandRows;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band) {
            const int top = band * kBandRows;
            const int bottom = std::min(region.rows, top + kBandRows);
            cv::Mat out = blurred.rowRange(top, bottom);
            cv::GaussianBlur(whole.rowRange(top, bottom), out, size, sigma, sigma, cv::BORDER_REPLICATE);
        }
    });
}

Status SampledPerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                          const ResampleOptions& options, cv::Mat& destination) {
    std::array<double, 9> M = H;
    if (!options.inverseMap) {
        const cv::Matx33d h(H.data());
        const double det = cv::determinant(h);
        if (!std::isfinite(det) || det == 0.0) {
            return Status::Error(StatusCode::InvalidArgument, "Singular resample map.");
        }
        cv::Matx33d inverse;
        if (cv::invert(h, inverse, cv::DECOMP_LU) == 0.0) {
            return Status::Error(StatusCode::InvalidArgument, "Singular resample map.");
        }
        for (int i = 0; i < 9; ++i) M[i] = inverse.val[i];
    }

    const int K = source.cols;
    const int R = source.rows;
    const double sigma = options.prefilterSigma;
    cv::Mat blurred;
    SampleImage sampling = ViewOf(source);
    double offsetX = 0.0;
    double offsetY = 0.0;
    if (sigma > 0.0) {
        const double wd = outputSize.width - 1.0;
        const double hd = outputSize.height - 1.0;
        const ProjectedPoint corners[4] = {Project(M, 0, 0), Project(M, wd, 0), Project(M, 0, hd), Project(M, wd, hd)};
        double minU = std::numeric_limits<double>::infinity(), maxU = -minU, minV = minU, maxV = -minU;
        for (const ProjectedPoint& p : corners) {
            if (!std::isfinite(p.u) || !std::isfinite(p.v)) {
                return Status::Error(StatusCode::InvalidArgument, "Unbounded resample map.");
            }
            minU = std::min(minU, p.u);
            maxU = std::max(maxU, p.u);
            minV = std::min(minV, p.v);
            maxV = std::max(maxV, p.v);
        }
        const int kernel = static_cast<int>(std::lround(8.0 * sigma + 1.0)) | 1;
        const int half = (kernel - 1) / 2;
        const int margin = half + 3;
        auto axis = [&](double minC, double maxC, int size, int& lo, int& hi) {
            lo = ClampToInt(std::floor(minC) - margin, 0, size);
            hi = ClampToInt(std::ceil(maxC) + margin + 1.0, 0, size);
            lo = std::min(lo, std::max(size - half - 4, 0));
            hi = std::max(hi, std::min(size, half + 4));
        };
        int loX = 0, hiX = 0, loY = 0, hiY = 0;
        axis(minU, maxU, K, loX, hiX);
        axis(minV, maxV, R, loY, hiY);
        const cv::Mat region = source(cv::Rect(loX, loY, hiX - loX, hiY - loY));
        BlurIsolated(region, kernel, sigma, blurred);
        sampling = ViewOf(blurred);
        offsetX = loX;
        offsetY = loY;
    }

    destination.create(outputSize, source.type());
    const int channels = source.channels();
    const SampleParams params = ParamsOf(options);
    const bool zeroFar = sigma > 0.0 && options.border == ResampleBorder::Constant;
    // General shapes spend most of a sample on the kernel weights; with AVX2, four neighbouring
    // samples of three or four channels get theirs together.
    const bool batched = params.avx2 && !params.cubic.keys && (channels == 3 || channels == 4);
    const bool finished = ForRowBlocks(options.cancel, outputSize.height, [&](int y) {
        float* out = destination.ptr<float>(y);
        int x = 0;
#if defined(VELMORA_RESAMPLE_AVX2)
        for (; batched && x + 4 <= outputSize.width; x += 4, out += 4 * channels) {
            SampleSpot spots[4];
            bool located[4];
            double tx[4];
            double ty[4];
            double pu[4];
            double pv[4];
            ProjectFourAvx2(M, x, y, pu, pv);
            for (int q = 0; q < 4; ++q) {
                const ProjectedPoint p{pu[q], pv[q]};
                located[q] = !(zeroFar && !(p.u > -2.0 && p.u < K + 1.0 && p.v > -2.0 && p.v < R + 1.0)) &&
                             Locate(sampling, p.u - offsetX, p.v - offsetY, params, spots[q]);
                tx[q] = located[q] ? spots[q].tx : 0.0;
                ty[q] = located[q] ? spots[q].ty : 0.0;
            }
            double wx[4][4];
            double wy[4][4];
            TapWeightsOfFourAvx2(params.cubic, tx, wx);
            TapWeightsOfFourAvx2(params.cubic, ty, wy);
            if (channels == 3) {
                SampleFourWithWeightsAvx2<3>(sampling, spots, located, wx, wy, params, out);
            } else {
                SampleFourWithWeightsAvx2<4>(sampling, spots, located, wx, wy, params, out);
            }
        }
#endif
        for (; x < outputSize.width; ++x, out += channels) {
            const ProjectedPoint p = Project(M, x, y);
            if (zeroFar && !(p.u > -2.0 && p.u < K + 1.0 && p.v > -2.0 && p.v < R + 1.0)) {
                for (int k = 0; k < channels; ++k) out[k] = 0.0f;
                continue;
            }
            SamplePixel(channels, sampling, p.u - offsetX, p.v - offsetY, params, out);
        }
    });
    if (!finished) {
        destination.release();
        return Cancelled();
    }
    return Status::Success();
}

// The perspective warp into a destination that is empty or already an image of outputSize with
// the source's type (which then keeps its memory).
Status WarpPerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                       const ResampleOptions& options, cv::Mat& destination) {
    bool valid = ValidFloatImage(source) && outputSize.width > 0 && outputSize.height > 0 &&
                 std::isfinite(options.shape.b) && std::isfinite(options.shape.c) && ValidSigma(options.prefilterSigma);
    for (double v : H) valid = valid && std::isfinite(v);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Invalid perspective resample.");
    if (CancelRequested(options.cancel)) return Cancelled();
    try {
        if (IsKeys(options.shape) && options.prefilterSigma == 0.0 && options.clamp != ResampleClamp::SourceRange) {
            return FastPerspective(source, H, outputSize, options, destination);
        }
        return SampledPerspective(source, H, outputSize, options, destination);
    } catch (const std::bad_alloc&) {
        destination.release();
        return Status::Error(StatusCode::Internal, "Resampling ran out of memory.");
    } catch (const std::exception& error) {
        destination.release();
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

}  // namespace

std::array<float, 3> SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape,
                                  ResampleClamp clamp, ResampleBorder border) noexcept {
    std::array<float, 3> out{0.0f, 0.0f, 0.0f};
    if (image.empty() || image.type() != CV_32FC3 || image.dims != 2) return out;
    SampleAt<3>(ViewOf(image), x, y, SampleParams{shape, border, clamp}, out.data());
    return out;
}

Status ResamplePerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                           const ResampleOptions& options, cv::Mat& destination) {
    destination.release();
    return WarpPerspective(source, H, outputSize, options, destination);
}

Status ResamplePerspectiveInto(const cv::Mat& source, const std::array<double, 9>& H, const ResampleOptions& options,
                               cv::Mat& destination) {
    if (destination.empty() || destination.dims != 2 || destination.type() != source.type() ||
        (source.data != nullptr && destination.data == source.data)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid perspective resample.");
    }
    return WarpPerspective(source, H, destination.size(), options, destination);
}

Status ResampleRemap(const cv::Mat& source, const cv::Mat& map, const ResampleOptions& options, cv::Mat& destination) {
    destination.release();
    if (!ValidFloatImage(source) || map.empty() || map.type() != CV_32FC2 || map.dims != 2 ||
        !std::isfinite(options.shape.b) || !std::isfinite(options.shape.c) || !ValidSigma(options.prefilterSigma)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid remap resample.");
    }
    try {
        destination.create(map.rows, map.cols, source.type());
        const SampleImage image = ViewOf(source);
        const SampleParams params = ParamsOf(options);
        const int channels = source.channels();
        const bool finished = ForRowBlocks(options.cancel, map.rows, [&](int row) {
            const cv::Vec2f* positions = map.ptr<cv::Vec2f>(row);
            float* out = destination.ptr<float>(row);
            for (int col = 0; col < map.cols; ++col, out += channels) {
                SamplePixel(channels, image, positions[col][0], positions[col][1], params, out);
            }
        });
        if (!finished) {
            destination.release();
            return Cancelled();
        }
        return Status::Success();
    } catch (const std::bad_alloc&) {
        destination.release();
        return Status::Error(StatusCode::Internal, "Resampling ran out of memory.");
    } catch (const std::exception& error) {
        destination.release();
        return Status::Error(StatusCode::Internal, std::string("Resampling failed: ") + error.what());
    }
}

}  // namespace velmora
