/*
 * Validates image views and matrices before pixels are touched, tests whether two views share
 * memory, and reads one host pixel as sRGB. The layout checks build on each other, from stride to
 * full extent. Address arithmetic uses 128-bit integers so that extreme sizes cannot wrap and pass
 * a check.
 */
#include "image/PasteBackViewsInternal.h"

#include <cmath>
#include <limits>

#include "image/HostEncoding.h"

namespace velmora {
namespace {

// Multiplied by four bytes per float, this stays just below the largest int64_t.
constexpr int64_t kMaximumExtentFloats = (int64_t{1} << 61) - 1;

bool StrideUsable(const ViewLayout& v) {
    // The smallest int64_t has no positive counterpart, so negating it below would overflow.
    if (v.rowStride == std::numeric_limits<int64_t>::min()) return false;
    const int64_t magnitude = v.rowStride < 0 ? -v.rowStride : v.rowStride;
    return magnitude >= static_cast<int64_t>(v.width) * v.channels;
}

// Half-open range of byte addresses, end excluded.
struct ByteRange {
    __int128 begin = 0;
    __int128 end = 0;
};

bool RangeOf(const ViewLayout& v, ByteRange& range) {
    const __int128 base = static_cast<__int128>(reinterpret_cast<uintptr_t>(v.data));
    const __int128 magnitude = v.rowStride < 0 ? -static_cast<__int128>(v.rowStride) : v.rowStride;
    const __int128 rows = static_cast<__int128>(v.height > 0 ? v.height - 1 : 0) * magnitude;
    const __int128 row = static_cast<__int128>(v.width) * v.channels;
    const __int128 floatBytes = sizeof(float);
    if (v.rowStride >= 0) {
        range.begin = base;
        range.end = base + (rows + row) * floatBytes;
    } else {
        // With a negative stride, data points at the highest row and later rows lie below it. For
        // 4 x 3 pixels, 3 channels and stride -16, the range runs from base - 128 to base + 48
        // bytes.
        range.begin = base - rows * floatBytes;
        range.end = base + row * floatBytes;
    }
    const __int128 limit = static_cast<__int128>(std::numeric_limits<uintptr_t>::max());
    return range.begin >= 0 && range.end <= limit;
}

}  // namespace

bool ValidProjectiveMatrix(const std::array<double, 9>& m) noexcept {
    for (double v : m) {
        if (!std::isfinite(v)) return false;
    }
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[8] * m[3] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Finite entries can still overflow in the products, so the determinant is checked too. The
    // zero test is exact, so a nearly singular matrix passes.
    return std::isfinite(det) && det != 0.0;
}

bool ValidStrideLayout(const ViewLayout& view) noexcept {
    return view.data != nullptr && view.width > 0 && view.height > 0 && StrideUsable(view);
}

bool ValidViewLayout(const ViewLayout& view) noexcept {
    if (!ValidStrideLayout(view)) return false;
    // With a single row the stride is never stepped over, so its size does not matter.
    if (view.height > 1) {
        const __int128 magnitude = view.rowStride < 0 ? -static_cast<__int128>(view.rowStride) : view.rowStride;
        const __int128 extent =
            static_cast<__int128>(view.height - 1) * magnitude + static_cast<__int128>(view.width) * view.channels;
        if (extent > kMaximumExtentFloats) return false;
    }
    return true;
}

bool DisjointStorage(const ViewLayout& a, const ViewLayout& b) noexcept {
    ByteRange ra;
    ByteRange rb;
    // A range outside the address space counts as overlapping. So do side-by-side rectangles of
    // one image, since row gaps are included; ranges that only touch are disjoint.
    if (!RangeOf(a, ra) || !RangeOf(b, rb)) return false;
    return ra.end <= rb.begin || rb.end <= ra.begin;
}

void ReadEncodedAsSrgb(const FloatImageView& view, const float* pixel, HostEncoding encoding, float rgb[3]) noexcept {
    const float divisor = HostUnpremultiplyAlpha(pixel, view.channels, view.premultiplied, encoding);
    // Alpha is divided out before the conversion because the transfer curve is not linear;
    // sanitizing comes last to catch bad values from either step.
    const float unpremultiplied[3] = {pixel[0] / divisor, pixel[1] / divisor, pixel[2] / divisor};
    HostEncodedToSrgbPixel(unpremultiplied, rgb, encoding);
    for (int k = 0; k < 3; ++k) rgb[k] = SanitizedSrgb(rgb[k]);
}

}  // namespace velmora
