#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// Result of matching an OFX clip colourspace name; `known` is false (and the encoding auto) for any
// name that is not recognised.
struct HostEncodingMatch {
    HostEncoding encoding = HostEncoding::Auto;
    bool known = false;
};

struct HostRowConversionOptions {
    // Frames with fewer pixels (rows x width) are converted on the calling thread.
    int64_t parallelMinimumPixels = 0;
    // Receives the number of channel values replaced because they were not finite; may be null.
    uint64_t* nonFiniteCount = nullptr;
    // Four-component input carries premultiplied alpha.
    bool premultiplied = false;
};

// Row-major 3 x 3 matrix of doubles.
using GamutMatrix = std::array<double, 9>;

// Exact, case-sensitive match of the clip's "OfxImageClipPropColourspace" text.
HostEncodingMatch HostEncodingForOfxColourspace(std::string_view colourspace) noexcept;

// "auto", "srgb", ..., or "unknown" for values outside the enumeration.
const char* HostEncodingName(HostEncoding encoding) noexcept;

// Whole-pixel conversions between the host encoding and sRGB-encoded Rec.709, in double precision.
void HostEncodedToSrgbPixel(const float in[3], float out[3], HostEncoding encoding) noexcept;
void SrgbToHostEncodedPixel(const float in[3], float out[3], HostEncoding encoding) noexcept;

// out = in when the pixel converts to finite sRGB values; otherwise the pixel with NaN replaced by 0
// and infinities by +-65504 (through sRGB for the non-sRGB encodings).
void SanitizedHostPixel(const float in[3], float out[3], HostEncoding encoding) noexcept;

// Mixes an sRGB colour into a host pixel by amount, in the host encoding.
void MixEditedSrgbPixelInHostEncoding(const float host[3], const float edited[3], float amount, HostEncoding encoding,
                                      float out[3]) noexcept;

// The divisor to apply to RGB before an encoding conversion (1 when none applies).
float HostUnpremultiplyAlpha(const float* pixel, int components, bool premultiplied, HostEncoding encoding) noexcept;

// Converts captured host rows (one pointer per output row) into packed sRGB RGB rows at
// destination + i x destinationStride floats.
Status ConvertCapturedHostRowsToSrgb(std::span<const float* const> rows, int width, int height, int components,
                                     HostEncoding encoding, float* destination, int64_t destinationStride,
                                     const HostRowConversionOptions& options);

// Tints a host pixel toward pure red by amount (0..1), in the host encoding; alpha is kept.
void BlendDetectionRegionGuidePixel(float* pixel, int components, float amount, HostEncoding encoding,
                                    bool premultiplied) noexcept;

// Linear host gamut to linear Rec.709, and its inverse (identity for Rec.709 encodings).
GamutMatrix HostGamutToRec709(HostEncoding encoding) noexcept;
GamutMatrix Rec709ToHostGamut(HostEncoding encoding) noexcept;

// Single-channel forms: transfer curves only, no gamut change.
float HostEncodedToSrgb(float value, HostEncoding encoding) noexcept;
float SrgbToHostEncoded(float value, HostEncoding encoding) noexcept;
float SanitizedHostSample(float value, HostEncoding encoding) noexcept;
float MixEditedSrgbInHostEncoding(float host, float edited, float amount, HostEncoding encoding) noexcept;

}  // namespace velmora
