#pragma once

// What the cubic resamplers share: the AVX2 switch of their hottest loops and the cubic kernel of
// one shape with its coefficients worked out once.

#include <cmath>

#include "image/Resample.h"

// On x86-64 the resamplers' hottest loops also have AVX2 forms, chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_RESAMPLE_AVX2 1
#include <immintrin.h>
#define VELMORA_AVX2 __attribute__((target("avx2")))
#endif

namespace velmora::resample_internal {

inline constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};

#if defined(VELMORA_RESAMPLE_AVX2)
inline bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
constexpr bool HasAvx2() { return false; }
#endif

#if defined(VELMORA_RESAMPLE_AVX2)
// Four adjacent pixels of one row, of 3 or 4 float channels, one vector a pixel (a three-channel
// pixel's fourth lane holds the next pixel's first channel). Three-channel rows are read as three
// vectors so that nothing past the fourth pixel is read.
VELMORA_AVX2 inline void LoadFourPixelsAvx2(const float* p, int channels, __m128 pixel[4]) {
    if (channels == 4) {
        for (int c = 0; c < 4; ++c) pixel[c] = _mm_loadu_ps(p + 4 * c);
        return;
    }
    const __m128i a = _mm_castps_si128(_mm_loadu_ps(p));
    const __m128i b = _mm_castps_si128(_mm_loadu_ps(p + 4));
    const __m128i c = _mm_castps_si128(_mm_loadu_ps(p + 8));
    pixel[0] = _mm_castsi128_ps(a);
    pixel[1] = _mm_castsi128_ps(_mm_alignr_epi8(b, a, 12));
    pixel[2] = _mm_castsi128_ps(_mm_alignr_epi8(c, b, 8));
    pixel[3] = _mm_castsi128_ps(_mm_alignr_epi8(c, c, 4));
}
#endif

inline bool IsKeys(const CubicShape& shape) { return shape.b == 0.0 && shape.c == 0.75; }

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

}  // namespace velmora::resample_internal
