/*
 * Converts colours between the host's encoding and sRGB, for single values, pixels and whole rows.
 * A pixel is decoded to linear light, moved to Rec.709 primaries by a matrix where the encoding
 * has its own gamut, then given the sRGB curve; the opposite direction runs the same steps
 * backwards. Auto and Srgb skip the curves and matrices. Row conversion adds alpha division and
 * replaces non-finite results, counting them. The only lasting state is the gamut matrices, each
 * built on first use and constant afterwards.
 */
#include "image/HostEncoding.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

namespace velmora {
namespace {

// Largest finite 16-bit half float. Repair substitutes it for infinity, so the result still fits a
// half-float image.
constexpr double kHalfFloatMax = 65504.0;

// A CIE xy coordinate. ChromaticityXyz divides by y, so y must not be zero.
struct Chromaticity {
    double x = 0.0;
    double y = 0.0;
};

// Both matrices are row-major and work on linear light. The defaults are identity with applies
// false, which lets callers skip the multiplication.
struct GamutMatrices {
    GamutMatrix toRec709{1, 0, 0, 0, 1, 0, 0, 0, 1};
    GamutMatrix fromRec709{1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool applies = false;
};

using Matrix3 = std::array<double, 9>;

// Row-major product a * b: applied to a column vector, b acts first and a second.
Matrix3 Multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += a[i * 3 + k] * b[k * 3 + j];
            r[i * 3 + j] = sum;
        }
    }
    return r;
}

std::array<double, 3> Apply(const Matrix3& m, const std::array<double, 3>& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Adjugate divided by the determinant. The matrix must be invertible, because a zero determinant
// is not checked for.
Matrix3 Inverse(const Matrix3& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    const double r = 1.0 / det;
    return {A * r, -(b * i - c * h) * r, (b * f - c * e) * r, B * r, (a * i - c * g) * r, -(a * f - c * d) * r,
            C * r, -(a * h - b * g) * r, (a * e - b * d) * r};
}

// Scales the colour to Y = 1. For D65 this gives about (0.9505, 1, 1.0891).
std::array<double, 3> ChromaticityXyz(const Chromaticity& c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

constexpr Chromaticity kD65{0.3127, 0.3290};

// XYZ to linear Rec.709 RGB (IEC 61966-2-1).
constexpr Matrix3 kXyzToRec709{3.2409699419045217,  -1.5373831775700935,  -0.4986107602930033,
                               -0.9692436362808798, 1.8759675015077206,   0.04155505740717561,
                               0.05563007969699361, -0.20397695888897657, 1.0569715142428786};

// Maps XYZ to the Bradford cone responses, the space in which MakeGamut scales one white point to
// another.
constexpr Matrix3 kBradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};

// Derives the linear RGB to Rec.709 matrix from the primaries and white point, then inverts it for
// the way back.
GamutMatrices MakeGamut(const Chromaticity& red, const Chromaticity& green, const Chromaticity& blue,
                        const Chromaticity& white) {
    const auto r = ChromaticityXyz(red);
    const auto g = ChromaticityXyz(green);
    const auto b = ChromaticityXyz(blue);
    const Matrix3 primaries{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    const auto whiteXyz = ChromaticityXyz(white);
    // Chromaticities fix only the direction of each primary. Solving for these scales makes RGB
    // (1, 1, 1) land exactly on the white point.
    const auto scale = Apply(Inverse(primaries), whiteXyz);
    Matrix3 toXyz{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) toXyz[row * 3 + col] = primaries[row * 3 + col] * scale[col];
    }
    // Rec.709 uses D65, so another white needs adapting or neutral greys would pick up a tint. The
    // exact comparison is enough because a D65 gamut passes kD65 itself.
    if (white.x != kD65.x || white.y != kD65.y) {
        const auto source = Apply(kBradford, whiteXyz);
        const auto target = Apply(kBradford, ChromaticityXyz(kD65));
        const Matrix3 gain{target[0] / source[0], 0, 0, 0, target[1] / source[1], 0, 0, 0, target[2] / source[2]};
        // Read right to left: to cone responses, scale each by target over source white, back to
        // XYZ.
        const Matrix3 adapt = Multiply(Inverse(kBradford), Multiply(gain, kBradford));
        toXyz = Multiply(adapt, toXyz);
    }
    GamutMatrices result;
    result.toRec709 = Multiply(kXyzToRec709, toXyz);
    // Inverting the finished matrix, adaptation included, keeps the two directions consistent with
    // each other.
    result.fromRec709 = Inverse(result.toRec709);
    result.applies = true;
    return result;
}

// Function-local statics are initialised once, even under concurrent first calls, so the parallel
// rows can share them. Encodings without their own primaries get the identity entry.
const GamutMatrices& GamutFor(HostEncoding encoding) {
    static const GamutMatrices rec709{};
    if (encoding == HostEncoding::DavinciIntermediateWideGamut) {
        static const GamutMatrices davinci = MakeGamut({0.8000, 0.3130}, {0.1682, 0.9877}, {0.0790, -0.1155}, kD65);
        return davinci;
    }
    if (encoding == HostEncoding::AcescctAp1) {
        static const GamutMatrices ap1 = MakeGamut({0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, {0.32168, 0.33767});
        return ap1;
    }
    return rec709;
}

double Sign(double v) { return v < 0.0 ? -1.0 : 1.0; }

// Negative values mirror the positive curve, so out-of-gamut colours survive. The linear segment
// keeps the sign by itself; the power segment needs Sign because pow of a negative base with
// exponent 2.4 is NaN. Example: 0.5 gives about 0.214, and -0.5 gives -0.214.
double SrgbToLinear(double v) {
    const double a = std::fabs(v);
    if (a <= 0.04045) return v / 12.92;
    return Sign(v) * std::pow((a + 0.055) / 1.055, 2.4);
}

double LinearToSrgb(double v) {
    const double a = std::fabs(v);
    if (a <= 0.0031308) return 12.92 * v;
    return Sign(v) * (1.055 * std::pow(a, 1.0 / 2.4) - 0.055);
}

// The two logarithmic curves need no sign handling, as their linear segment covers everything
// below the cut, negatives included. The default branch treats Auto and Srgb alike.
double DecodeToLinear(double v, HostEncoding encoding) {
    switch (encoding) {
        case HostEncoding::Rec709Gamma24: return Sign(v) * std::pow(std::fabs(v), 2.4);
        case HostEncoding::DavinciIntermediateWideGamut:
            if (v <= 0.02740668) return v / 10.44426855;
            return std::exp2(v / 0.07329248 - 7.0) - 0.0075;
        case HostEncoding::AcescctAp1:
            if (v <= 0.155251141552511) return (v - 0.0729055341958355) / 10.5402377416545;
            return std::exp2(v * 17.52 - 9.72);
        case HostEncoding::LinearRec709: return v;
        default: return SrgbToLinear(v);
    }
}

double EncodeFromLinear(double v, HostEncoding encoding) {
    switch (encoding) {
        case HostEncoding::Rec709Gamma24: return Sign(v) * std::pow(std::fabs(v), 1.0 / 2.4);
        case HostEncoding::DavinciIntermediateWideGamut:
            if (v <= 0.00262409) return v * 10.44426855;
            return (std::log2(v + 0.0075) + 7.0) * 0.07329248;
        case HostEncoding::AcescctAp1:
            if (v <= 0.0078125) return v * 10.5402377416545 + 0.0729055341958355;
            return (std::log2(v) + 9.72) / 17.52;
        case HostEncoding::LinearRec709: return v;
        default: return LinearToSrgb(v);
    }
}

bool IsDirect(HostEncoding encoding) { return encoding == HostEncoding::Auto || encoding == HostEncoding::Srgb; }

// NaN becomes 0 and infinity becomes 65504 with its sign kept. Finite values pass unchanged, even
// those beyond 65504.
float Repair(float v) {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return v > 0.0f ? static_cast<float>(kHalfFloatMax) : -static_cast<float>(kHalfFloatMax);
    return v;
}

bool AllFinite(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Repairs v in place and counts a replacement.
inline void RepairCounted(float& v, uint64_t& count) {
    if (!std::isfinite(v)) {
        v = Repair(v);
        ++count;
    }
}

// Writes width packed RGB triples and returns how many components, not pixels, were replaced.
// Alpha is never written to out.
uint64_t ConvertRow(const float* row, int width, int components, HostEncoding encoding, bool premultiplied,
                    float* out) {
    uint64_t replaced = 0;
    if (IsDirect(encoding) && components == 3) {
        std::memcpy(out, row, static_cast<size_t>(width) * 3 * sizeof(float));
        for (int i = 0; i < width * 3; ++i) RepairCounted(out[i], replaced);
        return replaced;
    }
    for (int x = 0; x < width; ++x) {
        const float* pixel = row + static_cast<int64_t>(x) * components;
        float* target = out + static_cast<int64_t>(x) * 3;
        if (IsDirect(encoding)) {
            for (int k = 0; k < 3; ++k) {
                target[k] = pixel[k];
                RepairCounted(target[k], replaced);
            }
            continue;
        }
        // The curves are not linear, so colour multiplied by alpha must be divided first. With
        // alpha 0.5, a stored 0.25 is decoded as 0.5.
        const float divisor = HostUnpremultiplyAlpha(pixel, components, premultiplied, encoding);
        const float rgb[3] = {pixel[0] / divisor, pixel[1] / divisor, pixel[2] / divisor};
        HostEncodedToSrgbPixel(rgb, target, encoding);
        // Repair follows conversion because the curves can overflow on finite input. With a gamut
        // matrix, one NaN input channel spreads to all three outputs and counts as 3.
        for (int k = 0; k < 3; ++k) RepairCounted(target[k], replaced);
    }
    return replaced;
}

}  // namespace

// The match is exact and case-sensitive. An unlisted name returns a default-constructed result.
HostEncodingMatch HostEncodingForOfxColourspace(std::string_view colourspace) noexcept {
    struct Entry {
        std::string_view name;
        HostEncoding encoding;
    };
    static constexpr Entry kEntries[] = {
        {"srgb_tx", HostEncoding::Srgb},
        {"srgb_display", HostEncoding::Srgb},
        {"g24_rec709_tx", HostEncoding::Rec709Gamma24},
        {"rec1886_rec709_display", HostEncoding::Rec709Gamma24},
        {"davinci_intermediate_widegamut", HostEncoding::DavinciIntermediateWideGamut},
        {"ACEScct", HostEncoding::AcescctAp1},
        {"lin_rec709_srgb", HostEncoding::LinearRec709},
    };
    for (const Entry& entry : kEntries) {
        if (entry.name == colourspace) return {entry.encoding, true};
    }
    return {};
}

const char* HostEncodingName(HostEncoding encoding) noexcept {
    switch (encoding) {
        case HostEncoding::Auto: return "auto";
        case HostEncoding::Srgb: return "srgb";
        case HostEncoding::Rec709Gamma24: return "rec709-gamma2.4";
        case HostEncoding::DavinciIntermediateWideGamut: return "davinci-intermediate-wide-gamut";
        case HostEncoding::AcescctAp1: return "acescct-ap1";
        case HostEncoding::LinearRec709: return "linear-rec709";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

// All three inputs are read into linear before out is written, so in and out may be the same
// array.
void HostEncodedToSrgbPixel(const float in[3], float out[3], HostEncoding encoding) noexcept {
    if (IsDirect(encoding)) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    std::array<double, 3> linear{DecodeToLinear(in[0], encoding), DecodeToLinear(in[1], encoding),
                                 DecodeToLinear(in[2], encoding)};
    const GamutMatrices& gamut = GamutFor(encoding);
    if (gamut.applies) linear = Apply(gamut.toRec709, linear);
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(LinearToSrgb(linear[k]));
}

void SrgbToHostEncodedPixel(const float in[3], float out[3], HostEncoding encoding) noexcept {
    if (IsDirect(encoding)) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    std::array<double, 3> linear{SrgbToLinear(in[0]), SrgbToLinear(in[1]), SrgbToLinear(in[2])};
    const GamutMatrices& gamut = GamutFor(encoding);
    // The matrix must come before the host curve, since it is valid only on linear light.
    if (gamut.applies) linear = Apply(gamut.fromRec709, linear);
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(EncodeFromLinear(linear[k], encoding));
}

// Returns the input untouched when its sRGB conversion is finite. Testing the converted value also
// catches finite input that overflows: ACEScct 60 decodes as 2 to the power 1041, beyond double
// range.
void SanitizedHostPixel(const float in[3], float out[3], HostEncoding encoding) noexcept {
    float srgb[3];
    HostEncodedToSrgbPixel(in, srgb, encoding);
    if (AllFinite(srgb)) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    if (IsDirect(encoding)) {
        for (int k = 0; k < 3; ++k) out[k] = Repair(in[k]);
        return;
    }
    for (float& v : srgb) v = Repair(v);
    SrgbToHostEncodedPixel(srgb, out, encoding);
    for (int k = 0; k < 3; ++k) out[k] = Repair(out[k]);
}

// Blends in the host encoding, not in sRGB. The early returns at both ends keep the unused side
// out of the sum, where NaN or infinity times zero would still give NaN.
void MixEditedSrgbPixelInHostEncoding(const float host[3], const float edited[3], float amount, HostEncoding encoding,
                                      float out[3]) noexcept {
    if (amount <= 0.0f) {
        out[0] = host[0];
        out[1] = host[1];
        out[2] = host[2];
        return;
    }
    float encoded[3];
    SrgbToHostEncodedPixel(edited, encoded, encoding);
    if (amount >= 1.0f) {
        out[0] = encoded[0];
        out[1] = encoded[1];
        out[2] = encoded[2];
        return;
    }
    for (int k = 0; k < 3; ++k) out[k] = host[k] * (1.0f - amount) + encoded[k] * amount;
}

// Returns the divisor that undoes premultiplication, or 1 when nothing should be divided. Alpha of
// zero, one, above one or NaN gives 1, so the result is never zero. The comparison with 2 relies
// on the numeric order of the enumerators.
float HostUnpremultiplyAlpha(const float* pixel, int components, bool premultiplied, HostEncoding encoding) noexcept {
    if (pixel == nullptr || components != 4 || !premultiplied || static_cast<int32_t>(encoding) < 2) return 1.0f;
    const float alpha = pixel[3];
    return (alpha > 0.0f && alpha < 1.0f) ? alpha : 1.0f;
}

// Checks every argument, including each row pointer, before writing anything. On an error, neither
// the destination nor the counter is touched.
Status ConvertCapturedHostRowsToSrgb(std::span<const float* const> rows, int width, int height, int components,
                                     HostEncoding encoding, float* destination, int64_t destinationStride,
                                     const HostRowConversionOptions& options) {
    if (width <= 0 || height <= 0) {
        return Status::Error(StatusCode::InvalidLayout, "Host row conversion dimensions must be positive.");
    }
    if (components != 3 && components != 4) {
        return Status::Error(StatusCode::InvalidArgument, "Host row conversion supports only RGB or RGBA.");
    }
    if (rows.size() != static_cast<size_t>(height) || destination == nullptr) {
        return Status::Error(StatusCode::InvalidArgument, "Host row conversion received incomplete storage.");
    }
    for (const float* row : rows) {
        if (row == nullptr) {
            return Status::Error(StatusCode::InvalidArgument, "Host row conversion received an inaccessible row.");
        }
    }
    const int64_t packed = 3 * static_cast<int64_t>(width);
    // The stride counts floats, not bytes, and may be negative for bottom-up storage. At width
    // 1920, 5760 and -5760 are accepted, while -5000 would make rows overlap.
    if (destinationStride > -packed && destinationStride < packed) {
        return Status::Error(StatusCode::InvalidArgument, "Host row conversion destination stride is too small.");
    }

    const bool premultiplied = options.premultiplied;
    auto convertRows = [&](int begin, int end) {
        uint64_t replaced = 0;
        for (int i = begin; i < end; ++i) {
            replaced += ConvertRow(rows[static_cast<size_t>(i)], width, components, encoding, premultiplied,
                                   destination + static_cast<int64_t>(i) * destinationStride);
        }
        return replaced;
    };

    uint64_t total = 0;
    const int64_t pixels = static_cast<int64_t>(height) * width;
    // Small images stay on the calling thread, and a single row cannot be split.
    if (height < 2 || pixels < options.parallelMinimumPixels) {
        total = convertRows(0, height);
    } else {
        std::atomic<uint64_t> shared{0};
        cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) {
            const uint64_t local = convertRows(range.start, range.end);
            // Each range adds its subtotal once. Relaxed order suffices because only the sum
            // matters and parallel_for_ returns after all ranges finish.
            shared.fetch_add(local, std::memory_order_relaxed);
        });
        total = shared.load();
    }
    if (options.nonFiniteCount != nullptr) *options.nonFiniteCount = total;
    return Status::Success();
}

// Tints a pixel towards pure red in place, leaving alpha alone. A non-finite amount changes
// nothing; others are clamped to 0..1.
void BlendDetectionRegionGuidePixel(float* pixel, int components, float amount, HostEncoding encoding,
                                    bool premultiplied) noexcept {
    if (pixel == nullptr || components < 3 || !std::isfinite(amount)) return;
    amount = std::fmin(std::fmax(amount, 0.0f), 1.0f);
    const float divisor = HostUnpremultiplyAlpha(pixel, components, premultiplied, encoding);
    float c[3] = {pixel[0] / divisor, pixel[1] / divisor, pixel[2] / divisor};
    if (amount > 0.0f) {
        const float pureRed[3] = {1.0f, 0.0f, 0.0f};
        float red[3];
        SrgbToHostEncodedPixel(pureRed, red, encoding);
        for (int k = 0; k < 3; ++k) c[k] = amount >= 1.0f ? red[k] : c[k] * (1.0f - amount) + red[k] * amount;
    }
    // Restores the premultiplication removed above, so the pixel keeps its original alpha
    // convention.
    for (int k = 0; k < 3; ++k) pixel[k] = c[k] * divisor;
}

GamutMatrix HostGamutToRec709(HostEncoding encoding) noexcept { return GamutFor(encoding).toRec709; }

GamutMatrix Rec709ToHostGamut(HostEncoding encoding) noexcept { return GamutFor(encoding).fromRec709; }

// Applies the curves only, as a gamut matrix needs all three channels. For encodings with their
// own primaries, coloured pixels therefore differ from HostEncodedToSrgbPixel.
float HostEncodedToSrgb(float value, HostEncoding encoding) noexcept {
    if (IsDirect(encoding)) return value;
    return static_cast<float>(LinearToSrgb(DecodeToLinear(value, encoding)));
}

float SrgbToHostEncoded(float value, HostEncoding encoding) noexcept {
    if (IsDirect(encoding)) return value;
    return static_cast<float>(EncodeFromLinear(SrgbToLinear(value), encoding));
}

// Single-value counterpart of SanitizedHostPixel. ACEScct 60 converts to infinity, is repaired to
// 65504 in sRGB, and encodes back to about 2.74.
float SanitizedHostSample(float value, HostEncoding encoding) noexcept {
    if (std::isfinite(HostEncodedToSrgb(value, encoding))) return value;
    if (IsDirect(encoding)) return Repair(value);
    return Repair(SrgbToHostEncoded(Repair(HostEncodedToSrgb(value, encoding)), encoding));
}

// Same end-point rules as the pixel version, but edited goes through the curve without a gamut
// change.
float MixEditedSrgbInHostEncoding(float host, float edited, float amount, HostEncoding encoding) noexcept {
    if (amount <= 0.0f) return host;
    const float encoded = SrgbToHostEncoded(edited, encoding);
    if (amount >= 1.0f) return encoded;
    return host * (1.0f - amount) + encoded * amount;
}

}  // namespace velmora
