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

// On x86-64 the separable resampler's hottest loops also have AVX2 forms, chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_RESAMPLE_AVX2 1
#include <immintrin.h>
#endif

namespace velmora {
namespace {

constexpr int kRowBlock = 64;
// Prefilter regions of fewer pixels are blurred on the calling thread.
constexpr int64_t kBlurBandPixels = 65536;
constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};

#if defined(VELMORA_RESAMPLE_AVX2)
#define VELMORA_AVX2 __attribute__((target("avx2")))

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
constexpr bool HasAvx2() { return false; }
#endif

bool IsKeys(const CubicShape& shape) { return shape.b == 0.0 && shape.c == 0.75; }

double Smoothstep(double magnification) {
    if (std::isnan(magnification)) return 0.0;
    const double t = std::clamp(4.0 * (magnification - 1.0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A float image addressed by rows of `step` floats.
struct SampleImage {
    const float* data = nullptr;
    int rows = 0;
    int cols = 0;
    size_t step = 0;
};

SampleImage ViewOf(const cv::Mat& m) { return SampleImage{m.ptr<float>(0), m.rows, m.cols, m.step[0] / sizeof(float)}; }

// The cubic of one shape, its coefficients worked out once. Each value is the kernel formula
// evaluated term by term, ((12 - 9B - 6C) a^3 + (-18 + 12B + 6C) a^2 + (6 - 2B)) / 6 below 1 and
// ((-B - 6C) a^3 + (6B + 30C) a^2 + (-12B - 48C) a + (8B + 24C)) / 6 below 2.
struct CubicPolynomial {
    explicit CubicPolynomial(const CubicShape& shape)
        : keys(IsKeys(shape)),
          near3(12.0 - 9.0 * shape.b - 6.0 * shape.c),
          near2(-18.0 + 12.0 * shape.b + 6.0 * shape.c),
          near0(6.0 - 2.0 * shape.b),
          far3(-shape.b - 6.0 * shape.c),
          far2(6.0 * shape.b + 30.0 * shape.c),
          far1(-12.0 * shape.b - 48.0 * shape.c),
          far0(8.0 * shape.b + 24.0 * shape.c) {}

    double Kernel(double x) const {
        const double a = std::fabs(x);
        if (a < 1.0) return (near3 * a * a * a + near2 * a * a + near0) / 6.0;
        if (a < 2.0) return (far3 * a * a * a + far2 * a * a + far1 * a + far0) / 6.0;
        return 0.0;
    }

    // Weights of the taps at -1, 0, +1, +2 around fraction t; the last is 1 minus the others.
    inline __attribute__((always_inline)) void TapWeights(double t, double out[4]) const {
        if (keys) {
            // The Keys polynomials with a = -0.75, evaluated as OpenCV's bicubic interpolation does.
            const double a = 1.0 + t;
            const double b = 1.0 - t;
            out[0] = ((-0.75 * a + 3.75) * a - 6.0) * a + 3.0;
            out[1] = (1.25 * t - 2.25) * t * t + 1.0;
            out[2] = (1.25 * b - 2.25) * b * b + 1.0;
        } else {
            out[0] = Kernel(1.0 + t);
            out[1] = Kernel(t);
            out[2] = Kernel(1.0 - t);
        }
        out[3] = 1.0 - out[0] - out[1] - out[2];
    }

    bool keys;
    double near3, near2, near0;
    double far3, far2, far1, far0;
};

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

#if defined(VELMORA_RESAMPLE_AVX2)
// The 4 x 4 neighbourhood of a three- or four-channel sample whose taps all lie inside the image,
// one vector of channels per pixel: each channel gets the scalar sampler's products and sums in
// its order, and its clamp (none, or to [0, 1]). base is the tap at (-1, -1).
template <int N>
VELMORA_AVX2 void SampleInteriorAvx2(const float* base, size_t step, const double wx[4], const double wy[4],
                                     bool unitRange, float* out) {
    const __m256d w0 = _mm256_set1_pd(wx[0]);
    const __m256d w1 = _mm256_set1_pd(wx[1]);
    const __m256d w2 = _mm256_set1_pd(wx[2]);
    const __m256d w3 = _mm256_set1_pd(wx[3]);
    __m256d result = _mm256_setzero_pd();
    for (int r = 0; r < 4; ++r) {
        const float* p = base + static_cast<size_t>(r) * step;
        __m128 pixel[4];
        if constexpr (N == 4) {
            for (int c = 0; c < 4; ++c) pixel[c] = _mm_loadu_ps(p + 4 * c);
        } else {
            // Twelve floats, read as three vectors so that nothing past the fourth pixel is read.
            const __m128i a = _mm_castps_si128(_mm_loadu_ps(p));
            const __m128i b = _mm_castps_si128(_mm_loadu_ps(p + 4));
            const __m128i c = _mm_castps_si128(_mm_loadu_ps(p + 8));
            pixel[0] = _mm_castsi128_ps(a);
            pixel[1] = _mm_castsi128_ps(_mm_alignr_epi8(b, a, 12));
            pixel[2] = _mm_castsi128_ps(_mm_alignr_epi8(c, b, 8));
            pixel[3] = _mm_castsi128_ps(_mm_alignr_epi8(c, c, 4));
        }
        __m256d rowSum = _mm256_mul_pd(w0, _mm256_cvtps_pd(pixel[0]));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w1, _mm256_cvtps_pd(pixel[1])));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w2, _mm256_cvtps_pd(pixel[2])));
        rowSum = _mm256_add_pd(rowSum, _mm256_mul_pd(w3, _mm256_cvtps_pd(pixel[3])));
        result = _mm256_add_pd(result, _mm256_mul_pd(_mm256_set1_pd(wy[r]), rowSum));
    }
    if (unitRange) {
        // std::clamp(v, 0, 1): v < 0 ? 0 : (1 < v ? 1 : v).
        const __m256d zero = _mm256_setzero_pd();
        const __m256d upper = _mm256_min_pd(_mm256_set1_pd(1.0), result);
        result = _mm256_blendv_pd(upper, zero, _mm256_cmp_pd(result, zero, _CMP_LT_OQ));
    }
    const __m128 narrow = _mm256_cvtpd_ps(result);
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
// The kernel at four positions, each lane evaluated as CubicPolynomial::Kernel evaluates it.
// The numerator is picked per lane before the one division by 6; dividing the picked numerator is
// dividing the formula's own, and +0 / 6 is the +0 beyond the support.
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

    for (int r = 0; r < 4; ++r) {
        int row = iy - 1 + r;
        bool rowInside = row >= 0 && row < R;
        if (!constant) {
            row = std::clamp(row, 0, R - 1);
            rowInside = true;
        }
        double rowSum[N] = {};
        for (int c = 0; c < 4; ++c) {
            int col = ix - 1 + c;
            bool inside = rowInside && col >= 0 && col < K;
            if (!constant) {
                col = std::clamp(col, 0, K - 1);
                inside = true;
            }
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
            for (int q = 0; q < 4; ++q) {
                float* pixel = out + q * channels;
                if (!located[q]) {
                    for (int k = 0; k < channels; ++k) pixel[k] = 0.0f;
                } else if (channels == 3) {
                    SampleWithWeights<3>(sampling, spots[q].fx, spots[q].fy, wx[q], wy[q], params, pixel);
                } else {
                    SampleWithWeights<4>(sampling, spots[q].fx, spots[q].fy, wx[q], wy[q], params, pixel);
                }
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

CubicShape ContinuousCubicShape(double magnification) noexcept {
    const double s = Smoothstep(magnification);
    if (s == 0.0) return kMitchell;
    if (s == 1.0) return kDecodedCubicShape;
    return {1.0 / 3.0 - s / 3.0, 1.0 / 3.0 + 5.0 * s / 12.0};
}

CubicShape PhotographCropShape(double magnification) noexcept {
    const double s = Smoothstep(magnification);
    if (s == 0.0) return kCatmullRomShape;
    if (s == 1.0) return kMitchell;
    return {s / 3.0, 0.5 - s / 6.0};
}

double CubicKernel(const CubicShape& shape, double x) noexcept { return CubicPolynomial(shape).Kernel(x); }

void CubicTapWeights(const CubicShape& shape, double t, double out[4]) noexcept {
    CubicPolynomial(shape).TapWeights(t, out);
}

double ReductionPrefilterSigma(double reduction) noexcept {
    if (!std::isfinite(reduction) || reduction <= 1.0) return 0.0;
    return std::sqrt(reduction * reduction - 1.0) / 2.0;
}

double LocalMagnification(const std::array<double, 9>& M, const Point2d& p) noexcept {
    const double x = p.x;
    const double y = p.y;
    const double w = M[6] * x + M[7] * y + M[8];
    if (w == 0.0 || !std::isfinite(w)) return 0.0;
    const double u = M[0] * x + M[1] * y + M[2];
    const double v = M[3] * x + M[4] * y + M[5];
    const double w2 = w * w;
    const double dudx = (M[0] * w - u * M[6]) / w2;
    const double dudy = (M[1] * w - u * M[7]) / w2;
    const double dvdx = (M[3] * w - v * M[6]) / w2;
    const double dvdy = (M[4] * w - v * M[7]) / w2;
    const double det = dudx * dvdy - dudy * dvdx;
    if (!std::isfinite(det)) return 0.0;
    return std::sqrt(std::fabs(det));
}

std::array<float, 3> SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape,
                                  ResampleClamp clamp, ResampleBorder border) noexcept {
    std::array<float, 3> out{0.0f, 0.0f, 0.0f};
    if (image.empty() || image.type() != CV_32FC3 || image.dims != 2) return out;
    SampleAt<3>(ViewOf(image), x, y, SampleParams{shape, border, clamp}, out.data());
    return out;
}

namespace {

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
