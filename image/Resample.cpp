// The cubic kernel shapes a resample chooses from its magnification, the kernel and its tap
// weights, the prefilter of a reduction and the local magnification of a projective map.
#include "image/Resample.h"

#include <algorithm>
#include <cmath>

#include "image/ResampleCubicInternal.h"

namespace velmora {
namespace {

using resample_internal::CubicPolynomial;
using resample_internal::kMitchell;

// Eases from 0 at magnification 1 to 1 at 1.25; 1.125 gives t = 0.5 and a result of 0.5. NaN is
// caught first because clamp would pass it through.
double Smoothstep(double magnification) {
    if (std::isnan(magnification)) return 0.0;
    const double t = std::clamp(4.0 * (magnification - 1.0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

}  // namespace

// The end shapes are returned as constants because IsKeys compares exactly, and a rounded c would
// miss the Keys branch of TapWeights. Halfway, s = 0.5 gives B = 1/6 and C = 13/24.
CubicShape ContinuousCubicShape(double magnification) noexcept {
    const double s = Smoothstep(magnification);
    if (s == 0.0) return kMitchell;
    if (s == 1.0) return kDecodedCubicShape;
    return {1.0 / 3.0 - s / 3.0, 1.0 / 3.0 + 5.0 * s / 12.0};
}

// B + 2C stays 1 along the whole blend, for instance 1/6 + 2 x 5/12 at s = 0.5.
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
    // A reduction by 2 gives sqrt(3) / 2, about 0.87 source pixels.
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
    // Quotient rule on u / w and v / w. The determinant is the local area scale; its absolute
    // value admits mirrored maps, and stretches of 2 and 8 give sqrt(16) = 4.
    const double dudx = (M[0] * w - u * M[6]) / w2;
    const double dudy = (M[1] * w - u * M[7]) / w2;
    const double dvdx = (M[3] * w - v * M[6]) / w2;
    const double dvdy = (M[4] * w - v * M[7]) / w2;
    const double det = dudx * dvdy - dudy * dvdx;
    if (!std::isfinite(det)) return 0.0;
    return std::sqrt(std::fabs(det));
}

}  // namespace velmora
