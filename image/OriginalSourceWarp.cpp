/*
 * Renders a rectangle of the plate as sRGB by fetching plate colours from places a crop-space
 * field points at, mixing them by the field's weights and adding its colour, a detail correction,
 * a temporal correction and grain. WarpOriginalSourceRoi validates its input first, because the
 * samplers index without checks, then builds masks showing where cheaper sampling gives the same
 * result. Each pixel is mapped into the crop, the field is sampled smoothly and sharply there, and
 * the offsets are mapped back to plate positions. The smooth result then limits the sharp one.
 * Rows may run in parallel, sharing read-only inputs and one stop flag.
 */
#include "image/OriginalSourceWarp.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "image/PasteBackViewsInternal.h"
#include "image/ResampleCubicInternal.h"

namespace velmora {
namespace {

constexpr int kSide = kWarpFieldSide;
// Compared with a strict less-than, so a 256 x 256 output already goes to the pool and a 255 x 256
// one does not.
constexpr int64_t kSerialBelowPixels = 65536;
// The photographic reference takes the plate pulls at the weight the field gives them, normalised,
// once they pull at least this much of the pixel; below it the pixel's own plate value makes up the
// rest. Normalising a pull of a few thousandths to the whole reference let a registration the
// detail barely takes (the blurred tail of a rejected one) carry whatever feature it points at onto
// the skin beside the edit, as a faint copy of that feature's edge.
constexpr float kReferencePullTrust = 0.1f;

Status LayoutError() { return Status::Error(StatusCode::InvalidLayout, "Invalid original-source warp ROI layout."); }
Status FieldError() {
    return Status::Error(StatusCode::InvalidArgument, "Invalid original-source warp field or transform.");
}
Status SampleError() { return Status::Error(StatusCode::InvalidArgument, "Nonfinite original-source warp sample."); }

// The floor of a value already known to lie in [0, INT_MAX]: there truncation is the floor, and
// much cheaper than std::floor on a baseline x86-64 build.
inline int NonNegativeFloor(double v) { return static_cast<int>(v); }

// Keys (a = -0.75) weights of the taps at -1, 0, +1, +2 around fraction f.
void KeysWeights(double f, double w[4]) {
    // a and b are the distances to the taps at -1 and +1; the tap at 0 is f away.
    const double a = 1.0 + f;
    const double b = 1.0 - f;
    w[0] = ((-0.75 * a + 3.75) * a - 6.0) * a + 3.0;
    w[1] = (1.25 * f - 2.25) * f * f + 1.0;
    w[2] = (1.25 * b - 2.25) * b * b + 1.0;
    // Taking the last weight as the remainder makes the four add up to 1, so a constant area keeps
    // its value. At f = 0.5 they are -0.09375, 0.59375, 0.59375 and -0.09375; at f = 0 they are 0,
    // 1, 0 and 0.
    w[3] = 1.0 - w[0] - w[1] - w[2];
}

// A row-major grid of `stride` interleaved floats per cell.
struct Grid {
    // Borrowed, not owned; it may be null for an absent correction, whose grid is then not
    // sampled.
    const float* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    // Does no bounds check: callers clamp x and y first. The index is computed in size_t, so large
    // grids do not overflow int.
    const float* Cell(int x, int y) const {
        return data + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * stride;
    }
};

// Bilinear sample of kCount channels starting at `first`; 0 outside [0, w-1] x [0, h-1].
template <int kCount>
void Bilinear(const Grid& grid, double u, double v, int first, float* out) {
    // The negated test also sends NaN to the zero result, before the conversion to int, which
    // would be undefined for it.
    if (!(u >= 0.0 && u <= grid.width - 1 && v >= 0.0 && v <= grid.height - 1)) {
        for (int k = 0; k < kCount; ++k) out[k] = 0.0f;
        return;
    }
    const int x0 = NonNegativeFloor(u);
    const int y0 = NonNegativeFloor(v);
    // On the last column x0 + 1 would leave the grid. There fx is 0, so repeating the column does
    // not alter the result.
    const int x1 = std::min(x0 + 1, grid.width - 1);
    const int y1 = std::min(y0 + 1, grid.height - 1);
    const double fx = u - x0;
    const double fy = v - y0;
    const float* s00 = grid.Cell(x0, y0) + first;
    const float* s10 = grid.Cell(x1, y0) + first;
    const float* s01 = grid.Cell(x0, y1) + first;
    const float* s11 = grid.Cell(x1, y1) + first;
    for (int k = 0; k < kCount; ++k) {
        out[k] = static_cast<float>((1.0 - fy) * ((1.0 - fx) * s00[k] + fx * s10[k]) +
                                    fy * ((1.0 - fx) * s01[k] + fx * s11[k]));
    }
}

// Where a bicubic (Keys) sample at (u, v) reads, taps clamped to the grid: the weights and the
// cells, shared by every channel of the sample.
struct BicubicTaps {
    // cells is row-major, 4 * row + column, and each pointer addresses channel 0 of its cell. The
    // pointers go into the grid's data and are valid as long as that is.
    double wx[4];
    double wy[4];
    const float* cells[16];
};

// Unlike Bilinear this has no range test: u and v must already lie inside the grid. The pixel loop
// ensures that with its crop range check.
void LocateBicubic(const Grid& grid, double u, double v, BicubicTaps& taps) {
    const int x0 = NonNegativeFloor(u);
    const int y0 = NonNegativeFloor(v);
    KeysWeights(u - x0, taps.wx);
    KeysWeights(v - y0, taps.wy);
    int columns[4];
    // Edge cells repeat: x0 = 0 reads columns 0, 0, 1, 2, and the last column of a 512 wide grid
    // reads 510, 511, 511, 511. The weights stay those of the unclamped positions.
    for (int c = 0; c < 4; ++c) columns[c] = std::clamp(x0 - 1 + c, 0, grid.width - 1);
    for (int r = 0; r < 4; ++r) {
        const int y = std::clamp(y0 - 1 + r, 0, grid.height - 1);
        for (int c = 0; c < 4; ++c) taps.cells[4 * r + c] = grid.Cell(columns[c], y);
    }
}

// The bicubic sample of kCount channels from `first`, each summed row by row as a lone channel is.
template <int kCount>
void Bicubic(const BicubicTaps& taps, int first, float* out) {
    // Sums are held in double and narrowed once at the end. The order of additions matters, since
    // the AVX2 form is meant to round identically.
    double sum[kCount] = {};
    for (int r = 0; r < 4; ++r) {
        double row[kCount] = {};
        for (int c = 0; c < 4; ++c) {
            const float* cell = taps.cells[4 * r + c] + first;
            for (int k = 0; k < kCount; ++k) row[k] += taps.wx[c] * cell[k];
        }
        for (int k = 0; k < kCount; ++k) sum[k] += taps.wy[r] * row[k];
    }
    for (int k = 0; k < kCount; ++k) out[k] = static_cast<float>(sum[k]);
}

#if defined(VELMORA_RESAMPLE_AVX2)
// Bicubic<4> with one lane per channel: the same products and sums in the same order.
VELMORA_AVX2 void BicubicFourAvx2(const BicubicTaps& taps, int first, float* out) {
    __m256d sum = _mm256_setzero_pd();
    for (int r = 0; r < 4; ++r) {
        __m256d row = _mm256_setzero_pd();
        for (int c = 0; c < 4; ++c) {
            // Loads exactly four floats, so first + 3 must still be inside the cell: channels 2 to
            // 5 just fit a six-channel record.
            const __m256d cell = _mm256_cvtps_pd(_mm_loadu_ps(taps.cells[4 * r + c] + first));
            // Multiply and add stay separate instructions; a fused one would round once instead of
            // twice and differ from the scalar path.
            row = _mm256_add_pd(row, _mm256_mul_pd(_mm256_set1_pd(taps.wx[c]), cell));
        }
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(taps.wy[r]), row));
    }
    _mm_storeu_ps(out, _mm256_cvtpd_ps(sum));
}
#endif

// The four appearance channels 2 to 5 of a field sample.
void BicubicAppearance(const BicubicTaps& taps, float* sharp) {
#if defined(VELMORA_RESAMPLE_AVX2)
    // Channels 0 and 1, the first offset, are left alone on both paths, so sharp keeps the smooth
    // offset there.
    if (resample_internal::HasAvx2()) {
        BicubicFourAvx2(taps, 2, sharp + 2);
        return;
    }
#endif
    Bicubic<4>(taps, 2, sharp + 2);
}

// Weight of a tap at signed distance t: 1 at 0, and 0 at distance 1 and from 2 on. At 0.5 it is
// 0.5625 and at 1.5 it is -0.0625, so four taps around a midpoint add up to 1.
double CatmullRom(double t) {
    const double a = std::fabs(t);
    if (a <= 1.0) return (1.5 * a - 2.5) * t * t + 1.0;
    if (a < 2.0) return ((-0.5 * a + 2.5) * a - 4.0) * a + 2.0;
    return 0.0;
}

#if defined(VELMORA_RESAMPLE_AVX2)
// CatmullRom(p - (whole + i - 1)) for the four taps i, one lane each, with CatmullRom's operations:
// ((1.5 a - 2.5) t) t + 1 up to 1, (((-0.5 a + 2.5) a - 4) a) + 2 below 2, 0 beyond.
VELMORA_AVX2 void CatmullRomTapsAvx2(double p, int whole, double weights[4]) {
    // Lanes hold the signed distances to the taps. For p = 10.25 and whole = 10 they are 1.25,
    // 0.25, -0.75 and -1.75.
    const __m256d t = _mm256_sub_pd(_mm256_set1_pd(p), _mm256_setr_pd(whole - 1, whole, whole + 1, whole + 2));
    // Clearing the sign bit is the absolute value.
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d nearValue = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(1.5), a), _mm256_set1_pd(2.5));
    nearValue = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(nearValue, t), t), one);
    __m256d farValue = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-0.5), a), _mm256_set1_pd(2.5));
    farValue = _mm256_sub_pd(_mm256_mul_pd(farValue, a), _mm256_set1_pd(4.0));
    farValue = _mm256_add_pd(_mm256_mul_pd(farValue, a), _mm256_set1_pd(2.0));
    // Both polynomials are computed for all lanes and picked by comparison; masking here turns
    // lanes at distance 2 or more into 0.
    const __m256d inFar = _mm256_and_pd(farValue, _mm256_cmp_pd(a, _mm256_set1_pd(2.0), _CMP_LT_OQ));
    _mm256_storeu_pd(weights, _mm256_blendv_pd(inFar, nearValue, _mm256_cmp_pd(a, one, _CMP_LE_OQ)));
}

// The 4 x 4 taps of an sRGB plate sample that lie inside the plate, one vector of channels per tap:
// each channel gets the scalar loop's sanitised taps, products and sums in its order, and its range
// over the taps of non-zero weight. A tap of zero weight adds a signed zero to a sum that started
// at +0 and so cannot be -0, which leaves it as it was. base is the tap at (-1, -1).
VELMORA_AVX2 void SampleOriginalSrgbInteriorAvx2(const float* base, int64_t rowStride, int channels, const double wx[4],
                                                 const double wy[4], float rgb[3]) {
    const __m128 infinity = _mm_set1_ps(HUGE_VALF);
    const __m128 largest = _mm_set1_ps(65504.0f);
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m256d zero = _mm256_setzero_pd();
    __m256d sum = zero;
    // Starting from opposite infinities lets the first counted tap set both ends of the range.
    __m256d lo = _mm256_set1_pd(HUGE_VAL);
    __m256d hi = _mm256_set1_pd(-HUGE_VAL);
    for (int r = 0; r < 4; ++r) {
        const float* p = base + r * rowStride;
        __m128 pixel[4];
        resample_internal::LoadFourPixelsAvx2(p, channels, pixel);
        for (int c = 0; c < 4; ++c) {
            // NaN -> 0, infinities -> +-65504.
            __m128 v = _mm_and_ps(pixel[c], _mm_cmp_ps(pixel[c], pixel[c], _CMP_ORD_Q));
            const __m128 magnitude = _mm_andnot_ps(signBit, v);
            const __m128 clipped = _mm_or_ps(largest, _mm_and_ps(signBit, v));
            v = _mm_blendv_ps(v, clipped, _mm_cmp_ps(magnitude, infinity, _CMP_EQ_OQ));
            const __m256d tap = _mm256_cvtps_pd(v);
            const __m256d w = _mm256_set1_pd(wy[r] * wx[c]);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(w, tap));
            const __m256d counts = _mm256_cmp_pd(w, zero, _CMP_NEQ_UQ);
            // min and max return their second operand on a tie, so the old bound is kept as
            // std::min(lo, tap) keeps it, and signed zeros come out alike. Taps of zero weight are
            // blended away because the scalar loop skips them.
            lo = _mm256_blendv_pd(lo, _mm256_min_pd(tap, lo), counts);
            hi = _mm256_blendv_pd(hi, _mm256_max_pd(tap, hi), counts);
        }
    }
    // std::clamp(sum, lo, hi): sum < lo ? lo : (hi < sum ? hi : sum).
    const __m256d upper = _mm256_blendv_pd(sum, hi, _mm256_cmp_pd(hi, sum, _CMP_LT_OQ));
    const __m256d clamped = _mm256_blendv_pd(upper, lo, _mm256_cmp_pd(sum, lo, _CMP_LT_OQ));
    // Four lanes are stored but three are returned; the last one is not part of the colour.
    alignas(16) float values[4];
    _mm_store_ps(values, _mm256_cvtpd_ps(clamped));
    rgb[0] = values[0];
    rgb[1] = values[1];
    rgb[2] = values[2];
}
#endif

// Catmull-Rom sample of the plate in sRGB, clamped to the range of the visited taps.
void SampleOriginalSrgb(const FloatImageView& plate, double x, double y, HostEncoding encoding, float rgb[3]) {
    // Positions beyond the plate take the nearest edge position, which also makes the truncating
    // floor valid.
    x = std::clamp(x, 0.0, static_cast<double>(plate.width - 1));
    y = std::clamp(y, 0.0, static_cast<double>(plate.height - 1));
    const int xi = NonNegativeFloor(x);
    const int yi = NonNegativeFloor(y);
    // On a whole pixel the kernel is 1 at that pixel and 0 at the other taps, so a single read
    // gives the answer.
    if (x == xi && y == yi) {
        ReadSrgb(plate, xi, yi, encoding, rgb);
        return;
    }
#if defined(VELMORA_RESAMPLE_AVX2)
    // The vector path cleans up non-finite values but converts no colours, so it is limited to the
    // two encodings listed. It also does no clamping, so the taps from -1 to +2 must all be
    // inside: in a plate 100 wide, xi runs from 1 to 97.
    if (resample_internal::HasAvx2() && (encoding == HostEncoding::Auto || encoding == HostEncoding::Srgb) && xi >= 1 &&
        xi + 2 < plate.width && yi >= 1 && yi + 2 < plate.height) {
        double wx[4];
        double wy[4];
        CatmullRomTapsAvx2(x, xi, wx);
        CatmullRomTapsAvx2(y, yi, wy);
        const float* base =
            plate.data + static_cast<int64_t>(yi - 1) * plate.rowStride + static_cast<int64_t>(xi - 1) * plate.channels;
        SampleOriginalSrgbInteriorAvx2(base, plate.rowStride, plate.channels, wx, wy, rgb);
        return;
    }
#endif
    // Every row of taps shares the column weights and columns.
    double wx[4];
    int columns[4];
    for (int c = 0; c < 4; ++c) {
        // The weight uses the true tap position and the column the clamped one, so a tap beyond
        // the edge repeats the edge pixel at its own weight.
        wx[c] = CatmullRom(x - (xi + (c - 1)));
        columns[c] = std::clamp(xi + (c - 1), 0, plate.width - 1);
    }
    double sum[3] = {};
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int r = -1; r <= 2; ++r) {
        const double wy = CatmullRom(y - (yi + r));
        // Skipping is more than a saving: a tap of zero weight must not widen the range that
        // limits the result. When y is whole, just one row takes part.
        if (wy == 0.0) continue;
        const int row = std::clamp(yi + r, 0, plate.height - 1);
        for (int c = 0; c < 4; ++c) {
            const double w = wy * wx[c];
            if (w == 0.0) continue;
            float tap[3];
            ReadSrgb(plate, columns[c], row, encoding, tap);
            for (int k = 0; k < 3; ++k) {
                sum[k] += w * tap[k];
                lo[k] = std::min(lo[k], static_cast<double>(tap[k]));
                hi[k] = std::max(hi[k], static_cast<double>(tap[k]));
            }
        }
    }
    // Negative weights can overshoot at edges. Along one axis, taps 0, 1, 1, 1 at the midpoint sum
    // to 1.0625, which is brought back to 1.
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<float>(std::clamp(sum[k], lo[k], hi[k]));
}

// 255 where any listed channel of the field is not constant over the 4 x 4 window around a pixel.
cv::Mat VaryingAppearanceFootprints(std::span<const float> field, int S) {
    cv::Mat mask(kSide, kSide, CV_8UC1, cv::Scalar(0));
    // With the anchor at (1, 1) the window reaches from -1 to +2 on both axes, the same cells
    // LocateBicubic reads for that floor cell.
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4, 4), cv::Point(1, 1));
    // Weights and colours only. The offsets in 0, 1, 6 and 7 are sampled bilinearly whatever the
    // mask says, so their variation is not looked at.
    for (int channel : {2, 3, 4, 5, 8, 9}) {
        if (channel >= S) break;
        cv::Mat plane(kSide, kSide, CV_32FC1);
        for (int y = 0; y < kSide; ++y) {
            float* row = plane.ptr<float>(y);
            const float* record = field.data() + static_cast<size_t>(y) * kSide * S;
            for (int x = 0; x < kSide; ++x) row[x] = record[static_cast<size_t>(x) * S + channel];
        }
        cv::Mat dilated;
        cv::Mat eroded;
        // The default border value keeps cells outside the field out of the maximum and minimum.
        // That agrees with clamped taps, which repeat cells already in the window.
        cv::dilate(plane, dilated, kernel, cv::Point(1, 1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        cv::erode(plane, eroded, kernel, cv::Point(1, 1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        cv::Mat differs;
        // Maximum equal to minimum means a constant window, where bilinear and bicubic sampling
        // both return that constant and the costlier one can be skipped.
        cv::compare(dilated, eroded, differs, cv::CMP_NE);
        mask.setTo(255, differs);
    }
    return mask;
}

// 1 where the detail correction is non-zero, dilated by the same 4 x 4 window.
cv::Mat NonzeroDetailFootprints(std::span<const float> detail, int n) {
    cv::Mat mask(n, n, CV_8UC1);
    // Each task writes its own mask rows and reads the detail, so no locking is needed.
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            uint8_t* row = mask.ptr<uint8_t>(y);
            const float* values = detail.data() + static_cast<size_t>(y) * n * 3;
            for (int x = 0; x < n; ++x) {
                const float* v = values + static_cast<size_t>(x) * 3;
                row[x] = (v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f) ? 1 : 0;
            }
        }
    });
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4, 4), cv::Point(1, 1));
    cv::Mat dilated;
    // A zero in the result means that all 16 bicubic taps are zero, so the bilinear sample, also
    // zero, can stand for the sharp one.
    cv::dilate(mask, dilated, kernel, cv::Point(1, 1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    return dilated;
}

// 1 at the crop cells where a sample of the field is exactly "keep the plate pixel": every cell of
// its bilinear footprint holds no offset, full weight on the first pull and no additive colour
// (bit for bit, so that no signed zero slips through), and its appearance does not vary, so the
// sharp sample is the smooth one. Without detail or temporal corrections such a pixel works out to
// the plate pixel plus +0 (see the pixel loop), whatever the grain.
cv::Mat PlateKeepingCells(std::span<const float> field, int S, const cv::Mat& varying) {
    constexpr uint32_t kZero = 0u;
    const uint32_t kOne = std::bit_cast<uint32_t>(1.0f);
    cv::Mat keeps(kSide, kSide, CV_8UC1);
    for (int y = 0; y < kSide; ++y) {
        uint8_t* row = keeps.ptr<uint8_t>(y);
        const float* record = field.data() + static_cast<size_t>(y) * kSide * S;
        for (int x = 0; x < kSide; ++x, record += S) {
            // Channel 2 is the weight of the first pull, so its bits must be those of exactly
            // 1.0f.
            bool keep = std::bit_cast<uint32_t>(record[2]) == kOne;
            for (int c : {0, 1, 3, 4, 5}) keep = keep && std::bit_cast<uint32_t>(record[c]) == kZero;
            if (S == 10) {
                // The second offset in 6 and 7 is not tested: with weight 8 at zero the second
                // pull is not read.
                keep =
                    keep && std::bit_cast<uint32_t>(record[8]) == kZero && std::bit_cast<uint32_t>(record[9]) == kZero;
            }
            row[x] = keep ? 1 : 0;
        }
    }
    cv::Mat footprints(kSide, kSide, CV_8UC1);
    for (int y = 0; y < kSide; ++y) {
        // Repeats the last row as Bilinear does, so the four cells combined here are those a
        // sample with this floor reads.
        const int y1 = std::min(y + 1, kSide - 1);
        const uint8_t* top = keeps.ptr<uint8_t>(y);
        const uint8_t* bottom = keeps.ptr<uint8_t>(y1);
        const uint8_t* varies = varying.ptr<uint8_t>(y);
        uint8_t* out = footprints.ptr<uint8_t>(y);
        for (int x = 0; x < kSide; ++x) {
            const int x1 = std::min(x + 1, kSide - 1);
            // The bicubic window is wider than these four cells, so the varying mask is needed
            // too; without it a nearby change could alter the sharp sample.
            out[x] = (top[x] & top[x1] & bottom[x] & bottom[x1]) != 0 && varies[x] == 0 ? 1 : 0;
        }
    }
    return footprints;
}

bool ValidField(std::span<const float> field, int S) {
    const size_t pixels = static_cast<size_t>(kSide) * kSide;
    for (size_t i = 0; i < pixels; ++i) {
        const float* r = field.data() + i * static_cast<size_t>(S);
        for (int c = 0; c < S; ++c) {
            if (!std::isfinite(r[c])) return false;
        }
        // Weights within 0 to 1 stay there under bilinear sampling. NaN fails both comparisons.
        auto inUnit = [](float w) { return w >= 0.0f && w <= 1.0f; };
        if (!inUnit(r[2])) return false;
        if (S == 10) {
            if (!inUnit(r[8]) || !inUnit(r[9])) return false;
            const float sum = r[2] + r[8] + r[9];
            // The small excess over 1 allows for float rounding in weights meant to add up to one.
            if (sum > 1.000001f) return false;
        }
    }
    return true;
}

// True for an empty span, so an absent temporal correction passes.
bool AllFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

struct GrainField {
    // Indexed from rect's corner, not the image's. An empty noise means that no grain is applied.
    cv::Mat noise;  // CV_32FC3 over rect
    cv::Rect rect;
};

// Synthesises grain over the part of the ROI that the field does not fully cover.
Status PrepareGrain(const SourcePullGrain& grain, std::span<const float> field, int S, const CropTransform& transform,
                    const cv::Rect& roiRect, GrainField& out) {
    // Builds the bounding box of the cells whose weights add up to less than 1. The inverted start
    // makes maxColumn < 0 mean that there is none.
    int minColumn = kSide, maxColumn = -1, minRow = kSide, maxRow = -1;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const float* r = field.data() + (static_cast<size_t>(y) * kSide + x) * S;
            const bool uncovered = S == 10 ? (r[8] + r[9] + r[2]) < 1.0f : r[2] < 1.0f;
            if (!uncovered) continue;
            minColumn = std::min(minColumn, x);
            maxColumn = std::max(maxColumn, x);
            minRow = std::min(minRow, y);
            maxRow = std::max(maxRow, y);
        }
    }
    // Success with out left empty: a fully covered field simply needs no grain.
    if (maxColumn < 0) return Status::Success();

    cv::Rect rect = roiRect;
    // One cell is added on each side because a bilinear sample up to a cell away still mixes in an
    // uncovered cell.
    const double corners[4][2] = {{minColumn - 1.0, minRow - 1.0},
                                  {minColumn - 1.0, maxRow + 1.0},
                                  {maxColumn + 1.0, minRow - 1.0},
                                  {maxColumn + 1.0, maxRow + 1.0}};
    double minX = HUGE_VAL, maxX = -HUGE_VAL, minY = HUGE_VAL, maxY = -HUGE_VAL;
    bool mapped = true;
    for (const auto& corner : corners) {
        Point2d p;
        // If a corner cannot be mapped, the box is unknown and rect stays the whole ROI, which
        // costs time but leaves no grain out.
        if (!MapPoint(transform.cropToImage, corner[0], corner[1], p)) {
            mapped = false;
            break;
        }
        // The clamp keeps the conversions to int below, and the width and height taken from them,
        // inside the int range.
        minX = std::min(minX, std::clamp(p.x, -1e9, 1e9));
        maxX = std::max(maxX, std::clamp(p.x, -1e9, 1e9));
        minY = std::min(minY, std::clamp(p.y, -1e9, 1e9));
        maxY = std::max(maxY, std::clamp(p.y, -1e9, 1e9));
    }
    if (mapped) {
        // Adds two pixels around the mapped box; the right and bottom ends are exclusive. A box
        // from 100.4 to 200.2 gives x1 = 98 and x2 = 204, thus columns 98 to 203, before the cut
        // to the ROI.
        const int x1 = static_cast<int>(std::floor(minX)) - 2;
        const int x2 = static_cast<int>(std::ceil(maxX)) + 3;
        const int y1 = static_cast<int>(std::floor(minY)) - 2;
        const int y2 = static_cast<int>(std::ceil(maxY)) + 3;
        rect = cv::Rect(x1, y1, x2 - x1, y2 - y1) & roiRect;
    }
    if (rect.width <= 0 || rect.height <= 0) return Status::Success();
    Status status = SynthesizePlateGrain(grain.seed, grain.model, rect, out.noise);
    if (!status.ok()) return status;
    out.rect = rect;
    return Status::Success();
}

}  // namespace

// Both paste-back transforms are the crop itself.
PasteBackTransforms SourceAnchoredPasteBackTransforms(const CropTransform& crop) { return {crop, crop}; }

// Output pixel (x, y) belongs to plate pixel (roiX + x, roiY + y). Arguments are checked before
// anything is written, but a sample that fails inside the loop leaves output and reference partly
// filled, so their content means nothing after an error.
Status WarpOriginalSourceRoi(const FloatImageView& plate, const CropTransform& transform, int roiX, int roiY,
                             std::span<const float> warpField, std::span<const float> temporalCorrection, int n,
                             HostEncoding encoding, const MutableFloatImageView& output,
                             std::span<const float> detailCorrection, const MutableFloatImageView* reference,
                             const SourcePullGrain* grain) {
    const ViewLayout plateLayout = LayoutOf(plate);
    const ViewLayout outputLayout = LayoutOf(output);
    // Widening to 64 bits keeps roiX + width from overflowing. Output must not share memory with
    // the plate, since a pull may read any plate pixel while other rows are being written.
    if (!ValidViewLayout(plateLayout) || (plate.channels != 3 && plate.channels != 4) ||
        !ValidViewLayout(outputLayout) || output.channels != 3 || roiX < 0 || roiY < 0 ||
        static_cast<int64_t>(roiX) + output.width > plate.width ||
        static_cast<int64_t>(roiY) + output.height > plate.height || !DisjointStorage(plateLayout, outputLayout)) {
        return LayoutError();
    }
    if (reference != nullptr) {
        const ViewLayout referenceLayout = LayoutOf(*reference);
        if (!ValidViewLayout(referenceLayout) || reference->channels != 3 || reference->width != output.width ||
            reference->height != output.height || !DisjointStorage(referenceLayout, plateLayout) ||
            !DisjointStorage(referenceLayout, outputLayout)) {
            return Status::Error(StatusCode::InvalidLayout, "Invalid photographic reference ROI layout.");
        }
    }
    // The field's length alone selects the record: six channels hold one pull, ten add a second
    // offset and two more weights. 0 marks an unusable length.
    const int S = warpField.size() == kWarpFieldSixChannels ? 6 : warpField.size() == kWarpFieldTenChannels ? 10 : 0;
    if (S == 0 || transform.size != kSide || !ValidProjectiveMatrix(transform.imageToCrop) ||
        !ValidProjectiveMatrix(transform.cropToImage) || !ValidHostEncoding(encoding)) {
        return FieldError();
    }
    // n matters only when a detail or temporal correction is given. From 512 on, the largest
    // scaled position, 511 * n / 512 = n - n / 512, is at most n - 1, so the unchecked detail
    // lookups stay in the grid.
    const bool nativeSizeOk = n >= 512 && n <= 2048;
    const size_t nativeLength = nativeSizeOk ? static_cast<size_t>(n) * n * 3 : 0;
    if (!temporalCorrection.empty() && (!nativeSizeOk || temporalCorrection.size() != nativeLength)) {
        return FieldError();
    }
    if (!detailCorrection.empty() &&
        (!nativeSizeOk || detailCorrection.size() != nativeLength || !AllFinite(detailCorrection))) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid generated detail correction.");
    }
    if (!ValidField(warpField, S)) {
        return Status::Error(StatusCode::InvalidArgument, "Nonfinite or unbounded original-source warp field.");
    }
    if (!AllFinite(temporalCorrection)) {
        return Status::Error(StatusCode::InvalidArgument, "Nonfinite native temporal correction.");
    }
    if (grain != nullptr && !grain->share.empty()) {
        // An empty share is allowed and means full grain; the comparisons also turn away NaN.
        const bool shareOk =
            grain->share.size() == static_cast<size_t>(kSide) * kSide &&
            std::all_of(grain->share.begin(), grain->share.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
        if (!shareOk) return Status::Error(StatusCode::InvalidArgument, "Invalid plate grain share.");
    }

    const cv::Rect roiRect(roiX, roiY, output.width, output.height);
    GrainField grainField;
    if (grain != nullptr && grain->model.valid) {
        const Status status = PrepareGrain(*grain, warpField, S, transform, roiRect, grainField);
        if (!status.ok()) return status;
    }
    const bool hasGrain = !grainField.noise.empty();

    try {
        const cv::Mat varying = VaryingAppearanceFootprints(warpField, S);
        const bool hasDetail = !detailCorrection.empty();
        const bool hasTemporal = !temporalCorrection.empty();
        const cv::Mat detailFootprint = hasDetail ? NonzeroDetailFootprints(detailCorrection, n) : cv::Mat();
        const Grid field{warpField.data(), kSide, kSide, S};
        const Grid detail{detailCorrection.data(), n, n, 3};
        const Grid temporal{temporalCorrection.data(), n, n, 3};
        const bool hasShare = grain != nullptr && !grain->share.empty();
        const Grid share{hasShare ? grain->share.data() : nullptr, kSide, kSide, 1};
        const bool subtractTemporal = grain != nullptr && grain->subtractTemporalCorrection && hasTemporal;
        // Converts crop coordinates to the corrections' own grid: n = 1024 gives 2, so crop x =
        // 100.5 reads column 201.
        const double scale = hasDetail || hasTemporal ? n / 512.0 : 1.0;
        // A detail or temporal correction could change a pixel the field itself would keep, so the
        // shortcut mask is left empty then.
        const cv::Mat keepsPlate = hasDetail || hasTemporal ? cv::Mat() : PlateKeepingCells(warpField, S, varying);
        // Set by whichever thread meets a failing pixel.
        std::atomic<bool> stop{false};

        auto pixelRow = [&](int y) {
            float* out = output.data + static_cast<int64_t>(y) * output.rowStride;
            float* ref =
                reference != nullptr ? reference->data + static_cast<int64_t>(y) * reference->rowStride : nullptr;
            for (int x = 0; x < output.width; ++x, out += 3) {
                const int px = roiX + x;
                const int py = roiY + y;
                Point2d c;
                if (!MapPoint(transform.imageToCrop, px, py, c)) {
                    stop = true;
                    return;
                }
                // Outside the crop the field has no say and the plate pixel goes through
                // unchanged. The negated test also catches NaN before the floor lookups below.
                if (!(c.x >= 0.0 && c.x <= 511.0 && c.y >= 0.0 && c.y <= 511.0)) {
                    float rgb[3];
                    ReadSrgb(plate, px, py, encoding, rgb);
                    for (int k = 0; k < 3; ++k) out[k] = rgb[k];
                    if (ref != nullptr) {
                        for (int k = 0; k < 3; ++k) ref[x * 3 + k] = rgb[k];
                    }
                    continue;
                }
                if (!keepsPlate.empty() && keepsPlate.at<uint8_t>(NonNegativeFloor(c.y), NonNegativeFloor(c.x)) != 0) {
                    // The smooth and sharp samples are +0 colour and offset and weight 1, so the sum
                    // below is ((((+0 + 1 (P + 0)) + 0) + 0) + 0) - 0 and the reference (P + 0) / 1 - 0:
                    // the plate pixel with -0 made +0. No grain: the field leaves nothing uncovered.
                    float rgb[3];
                    ReadSrgb(plate, px, py, encoding, rgb);
                    for (int k = 0; k < 3; ++k) out[k] = rgb[k] + 0.0f;
                    if (ref != nullptr) {
                        for (int k = 0; k < 3; ++k) ref[x * 3 + k] = rgb[k] + 0.0f;
                    }
                    continue;
                }

                // Starting from zero lets six-channel fields use the same formulas: the weights in
                // 8 and 9 stay 0, so those terms vanish.
                float smooth[10] = {};
                if (S == 10) {
                    Bilinear<10>(field, c.x, c.y, 0, smooth);
                } else {
                    Bilinear<6>(field, c.x, c.y, 0, smooth);
                }
                float sharp[10];
                // Sharp begins as a copy, so offsets and constant areas agree exactly and just the
                // weights and colours are replaced below.
                std::copy(smooth, smooth + 10, sharp);
                if (varying.at<uint8_t>(NonNegativeFloor(c.y), NonNegativeFloor(c.x)) != 0) {
                    BicubicTaps taps;
                    LocateBicubic(field, c.x, c.y, taps);
                    BicubicAppearance(taps, sharp);
                    if (S == 10) Bicubic<2>(taps, 8, sharp + 8);
                }

                float smoothD[3] = {};
                float sharpD[3] = {};
                if (hasDetail) {
                    const double u = c.x * scale;
                    const double v = c.y * scale;
                    Bilinear<3>(detail, u, v, 0, smoothD);
                    if (detailFootprint.at<uint8_t>(NonNegativeFloor(v), NonNegativeFloor(u)) != 0) {
                        BicubicTaps taps;
                        LocateBicubic(detail, u, v, taps);
                        Bicubic<3>(taps, 0, sharpD);
                    } else {
                        std::copy(smoothD, smoothD + 3, sharpD);
                    }
                }

                const float U = smooth[2] + smooth[8] + smooth[9];
                float P1[3] = {}, P2[3] = {}, P0[3] = {};
                float T1[3] = {}, T2[3] = {}, T0[3] = {}, Tdst[3] = {};
                // Either sample may be non-zero while the other is zero, so both are tested. When
                // a read is skipped both weights are 0 and the zero colour has no effect.
                const bool firstPull = sharp[2] != 0.0f || smooth[2] != 0.0f;
                const bool secondPull = sharp[8] != 0.0f || smooth[8] != 0.0f;
                // The reference may need the pixel's own plate value to fill up a weak pull even
                // if its weight in the field is zero.
                const bool destinationRead =
                    sharp[9] != 0.0f || smooth[9] != 0.0f || (ref != nullptr && U < kReferencePullTrust);
                auto pull = [&](float dx, float dy, float* P) {
                    // Without an offset the pixel is read directly. Going through both matrices
                    // could land a hair off the whole pixel and resample it.
                    if (dx == 0.0f && dy == 0.0f) {
                        ReadSrgb(plate, px, py, encoding, P);
                        return true;
                    }
                    Point2d source;
                    // Offsets are in crop units, so they are added before mapping back to the
                    // image.
                    if (!MapPoint(transform.cropToImage, c.x + dx, c.y + dy, source)) return false;
                    SampleOriginalSrgb(plate, source.x, source.y, encoding, P);
                    return true;
                };
                // Pulls follow the smooth offsets, and the colours fetched here serve both the
                // smooth and the sharp sum.
                if (firstPull && !pull(smooth[0], smooth[1], P1)) {
                    stop = true;
                    return;
                }
                if (secondPull && !pull(smooth[6], smooth[7], P2)) {
                    stop = true;
                    return;
                }
                if (destinationRead) ReadSrgb(plate, px, py, encoding, P0);
                if (hasTemporal) {
                    // The correction is taken where the colour came from, so it travels with the
                    // pull; a place outside the grid adds 0.
                    if (firstPull) Bilinear<3>(temporal, (c.x + smooth[0]) * scale, (c.y + smooth[1]) * scale, 0, T1);
                    if (secondPull) Bilinear<3>(temporal, (c.x + smooth[6]) * scale, (c.y + smooth[7]) * scale, 0, T2);
                    if (destinationRead) Bilinear<3>(temporal, c.x * scale, c.y * scale, 0, T0);
                    // The correction at the pixel itself is taken off the finished sum, so a pixel
                    // pulled from its own place at weight 1 ends up without it.
                    if (subtractTemporal) Bilinear<3>(temporal, c.x * scale, c.y * scale, 0, Tdst);
                }

                double smoothValue[3];
                double sharpValue[3];
                double refValue[3] = {};
                for (int k = 0; k < 3; ++k) {
                    const double pull1 = static_cast<double>(P1[k]) + T1[k];
                    const double pull2 = static_cast<double>(P2[k]) + T2[k];
                    const double pull0 = static_cast<double>(P0[k]) + T0[k];
                    // A weight of 0.75 on a plate value of 0.4 plus an added colour of 0.1 gives
                    // 0.4. This value picks the grain strength and limits the sharp one.
                    smoothValue[k] = smooth[3 + k] + smooth[2] * pull1 + smoothD[k] + smooth[8] * pull2 +
                                     smooth[9] * pull0 - Tdst[k];
                    sharpValue[k] =
                        sharp[3 + k] + sharp[2] * pull1 + sharpD[k] + sharp[8] * pull2 + sharp[9] * pull0 - Tdst[k];
                    if (ref == nullptr) continue;
                    const double pulled = smooth[2] * pull1 + smooth[8] * pull2 + smooth[9] * pull0;
                    // The reference leaves out added colour, detail and grain. With U = 0.05, a
                    // pull of 0.6 and an own value of 0.2 it is (0.03 + 0.05 * 0.2) / 0.1 = 0.4.
                    // At U = 0.1 both forms agree, so there is no step, and at U = 0 the own value
                    // remains.
                    refValue[k] = (U >= kReferencePullTrust
                                       ? pulled / U
                                       : (pulled + (kReferencePullTrust - U) * pull0) / kReferencePullTrust) -
                                  Tdst[k];
                }

                if (hasGrain && grainField.rect.contains(cv::Point(px, py))) {
                    float a = 1.0f;
                    // The share applies only alongside a temporal correction; otherwise a stays 1.
                    if (hasTemporal && hasShare) {
                        Bilinear<1>(share, c.x, c.y, 0, &a);
                        a = std::clamp(a, 0.0f, 1.0f);
                    }
                    // Grain fills in for what the pulls do not bring: full at U = 0, none at U =
                    // 1.
                    const float cover = std::clamp(1.0f - U, 0.0f, 1.0f);
                    if (cover > 0.0f && a > 0.0f) {
                        const float luma =
                            std::clamp(static_cast<float>(0.299 * smoothValue[0] + 0.587 * smoothValue[1] +
                                                          0.114 * smoothValue[2]),
                                       0.0f, 1.0f);
                        // The square root makes a act on the noise's variance: a share of 0.25
                        // halves the amplitude.
                        const float amplitude = grain->strength * cover * std::sqrt(a);
                        const float* noise = grainField.noise.ptr<float>(py - grainField.rect.y) +
                                             static_cast<size_t>(px - grainField.rect.x) * 3;
                        for (int k = 0; k < 3; ++k) {
                            const double g = PlateNoiseSigma(grain->model, k, luma) * amplitude * noise[k];
                            // Adding the same grain to both values leaves their difference alone,
                            // and the limits taken from the smooth value below include it.
                            smoothValue[k] += g;
                            sharpValue[k] += g;
                        }
                    }
                }

                for (int k = 0; k < 3; ++k) {
                    // Sharpening may not push past 0 to 1 unless the smooth value is already out
                    // there. Smooth 0.98 with sharp 1.03 gives 1, smooth 1.2 with sharp 1.3 gives
                    // 1.2, and smooth 1.2 with sharp 0.9 stays 0.9.
                    const double value =
                        std::clamp(sharpValue[k], std::min(smoothValue[k], 0.0), std::max(smoothValue[k], 1.0));
                    const float stored = static_cast<float>(value);
                    const float storedRef = static_cast<float>(refValue[k]);
                    // The smooth value needs its own test because a NaN limit would let a finite
                    // sharp value through the clamp. The others are tested after narrowing, where
                    // a large double can become infinite.
                    if (!std::isfinite(smoothValue[k]) || !std::isfinite(stored) ||
                        (ref != nullptr && !std::isfinite(storedRef))) {
                        stop = true;
                        return;
                    }
                    out[k] = stored;
                    if (ref != nullptr) ref[x * 3 + k] = storedRef;
                }
            }
        };

        auto rows = [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                // Relaxed order is enough, as the flag only ends work early and guards no other
                // data. Rows already started on other threads still finish.
                if (stop.load(std::memory_order_relaxed)) return;
                pixelRow(y);
            }
        };
        if (static_cast<int64_t>(output.width) * output.height < kSerialBelowPixels) {
            rows(0, output.height);
        } else {
            cv::parallel_for_(cv::Range(0, output.height),
                              [&](const cv::Range& range) { rows(range.start, range.end); });
        }
        // Read after the loop has finished, so a failure in any row turns the whole call into an
        // error.
        if (stop.load()) return SampleError();
        return Status::Success();
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Original-source warp failed: ") + error.what());
    }
}

}  // namespace velmora
