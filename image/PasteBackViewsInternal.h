#pragma once

// Geometry and view checks shared by the paste-back routines (original-source warp, decoded face
// warp, frame-edge carry, blend and compositor).

#include <array>
#include <cmath>
#include <cstdint>

#include "core/Types.h"

namespace velmora {

// All nine entries finite and the determinant finite and not zero.
bool ValidProjectiveMatrix(const std::array<double, 9>& m) noexcept;

// Projective map with division; false on a zero or non-finite divisor or a non-finite result.
// Inline: the warps map every pixel.
inline bool MapPoint(const std::array<double, 9>& m, double x, double y, Point2d& out) noexcept {
    const double w = m[6] * x + m[7] * y + m[8];
    if (w == 0.0 || !std::isfinite(w)) return false;
    const double u = (m[0] * x + m[1] * y + m[2]) / w;
    const double v = (m[3] * x + m[4] * y + m[5]) / w;
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    out = {u, v};
    return true;
}

// The layout of an interleaved float view, for range and extent checks.
struct ViewLayout {
    const float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int64_t rowStride = 0;
};

inline ViewLayout LayoutOf(const FloatImageView& v) { return {v.data, v.width, v.height, v.channels, v.rowStride}; }
inline ViewLayout LayoutOf(const MutableFloatImageView& v) {
    return {v.data, v.width, v.height, v.channels, v.rowStride};
}

// Non-null data, positive size, a usable stride (not the most negative value, |stride| >= width x
// channels) and, for several rows, an extent (height - 1) x |stride| + width x channels of at most
// 2^61 - 1 floats, so that byte addresses cannot overflow.
bool ValidViewLayout(const ViewLayout& view) noexcept;

// Non-null data, positive size and a usable stride, without the extent limit.
bool ValidStrideLayout(const ViewLayout& view) noexcept;

// True when the memory spans of the two views do not overlap; false when an address computation
// overflows.
bool DisjointStorage(const ViewLayout& a, const ViewLayout& b) noexcept;

// A sample made safe for arithmetic: NaN -> 0, infinities -> +-65504.
inline float SanitizedSrgb(float v) noexcept {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return v > 0.0f ? 65504.0f : -65504.0f;
    return v;
}

// ReadSrgb for the encodings that are not sRGB already: unpremultiplied, converted, sanitised.
void ReadEncodedAsSrgb(const FloatImageView& view, const float* pixel, HostEncoding encoding, float rgb[3]) noexcept;

// Pixel (x, y) of a host-encoded view as sanitised sRGB (NaN -> 0, infinities -> +-65504); for the
// non-sRGB encodings the pixel is unpremultiplied first. Inline: the warps read it per tap.
inline void ReadSrgb(const FloatImageView& view, int x, int y, HostEncoding encoding, float rgb[3]) noexcept {
    const float* pixel = view.data + static_cast<int64_t>(y) * view.rowStride + static_cast<int64_t>(x) * view.channels;
    if (encoding == HostEncoding::Auto || encoding == HostEncoding::Srgb) {
        for (int k = 0; k < 3; ++k) rgb[k] = SanitizedSrgb(pixel[k]);
        return;
    }
    ReadEncodedAsSrgb(view, pixel, encoding, rgb);
}

// Encoding values outside 0..5 (negatives included) are refused.
inline bool ValidHostEncoding(HostEncoding encoding) noexcept { return static_cast<uint32_t>(encoding) <= 5u; }

}  // namespace velmora
