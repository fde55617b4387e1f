/*
 * Blends a warped sRGB face into host pixels, and separately scales a finished rectangle by a
 * matte. Both entry points check every view's layout and size before writing a pixel, then hand a
 * row-range lambda to a shared runner that works serially or in OpenCV stripes. Blending reads
 * plate, warped face and mask at the same coordinates and writes colour from them. The matte step
 * overwrites its output in place, so running it twice applies the matte twice.
 */
#include "image/PasteBackBlend.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "image/HostEncoding.h"
#include "image/PasteBackViewsInternal.h"

namespace velmora {
namespace {

constexpr float kOverlayTint[3] = {0.05f, 1.0f, 0.3f};
constexpr float kOverlayWeight = 0.45f;

// Calls rows with half-open ranges that together cover [0, height). Parallel stripes run at the
// same time, so the callable may write only to rows in its own range.
template <typename Rows>
void RunRows(int height, bool parallel, const Rows& rows) {
    if (parallel) {
        cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) { rows(range.start, range.end); });
    } else {
        rows(0, height);
    }
}

// NaN and both infinities become 0, so a broken matte value hides the pixel rather than showing
// it. Finite values above 1 become 1, so 1.7 gives 1.
float ClampedMatte(float m) {
    if (!std::isfinite(m) || m < 0.0f) return 0.0f;
    return std::min(m, 1.0f);
}

}  // namespace

Status BlendWarpedPasteBackRoi(const FloatImageView& plate, const FloatImageView& warped, const FloatImageView& mask,
                               const MutableFloatImageView& output, const WarpedPasteBackBlendOptions& options,
                               WarpedPasteBackBlendDiagnostics* diagnostics) {
    // Cleared before validation so that an early error return does not leave a stale value from a
    // previous call.
    if (diagnostics != nullptr) diagnostics->parallel = false;
    const bool layout = ValidStrideLayout(LayoutOf(plate)) && (plate.channels == 3 || plate.channels == 4) &&
                        ValidStrideLayout(LayoutOf(warped)) && warped.channels == 3 &&
                        ValidStrideLayout(LayoutOf(mask)) && mask.channels == 1 &&
                        ValidStrideLayout(LayoutOf(output)) && output.channels == plate.channels &&
                        warped.width == plate.width && mask.width == plate.width && output.width == plate.width &&
                        warped.height == plate.height && mask.height == plate.height && output.height == plate.height;
    if (!layout) return Status::Error(StatusCode::InvalidLayout, "Invalid warped paste-back ROI layout.");
    // The finite check has to come before the clamp below, because std::clamp passes NaN through.
    if (!std::isfinite(options.amount) || !ValidHostEncoding(options.encoding)) {
        return Status::Error(StatusCode::InvalidArgument, "Invalid warped paste-back blend options.");
    }
    const float a = static_cast<float>(std::clamp(options.amount, 0.0, 1.0));
    const HostEncoding encoding = options.encoding;
    const bool direct = encoding == HostEncoding::Auto || encoding == HostEncoding::Srgb;
    const int channels = plate.channels;
    // The product is widened to 64 bits so large sizes cannot overflow int. A 256 x 256 ROI has
    // 65536 pixels and runs in parallel; 255 x 257 has 65535 and stays serial.
    const bool parallel = !options.serial && static_cast<int64_t>(plate.width) * plate.height > 65535;
    if (diagnostics != nullptr) diagnostics->parallel = parallel;

    auto rows = [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            // Strides count floats, not bytes, and may be negative, so each row start is computed
            // from y in 64-bit arithmetic.
            const float* P = plate.data + static_cast<int64_t>(y) * plate.rowStride;
            const float* Q = warped.data + static_cast<int64_t>(y) * warped.rowStride;
            const float* G = mask.data + static_cast<int64_t>(y) * mask.rowStride;
            float* O = output.data + static_cast<int64_t>(y) * output.rowStride;
            for (int x = 0; x < plate.width; ++x, P += channels, Q += 3, O += channels) {
                const bool inPlace = static_cast<const float*>(O) == P;
                const float g = G[x];
                const bool positive = std::isfinite(g) && g > 0.0f;
                // A NaN mask value survives std::min and reaches c, but the positive test comes
                // first in the condition below and diverts that pixel.
                const float gm = std::min(g, 1.0f);
                const float c = a * gm;
                // Pixels without any effect keep their exact plate values, alpha included, and
                // skip the encoding round trip. With the overlay on, a zero amount still goes on,
                // because the tint must be drawn wherever the mask is positive.
                if (!positive || (a <= 0.0f && !options.maskOverlay) || (c <= 0.0f && !options.maskOverlay)) {
                    if (!inPlace) std::copy(P, P + channels, O);
                    continue;
                }
                if (channels == 4 && !inPlace) O[3] = P[3];
                // Colour is taken into locals before O is written, which is what lets output and
                // plate share memory. Only pixels with a non-finite channel are sanitized; the
                // rest enter the mix unchanged.
                float colour[3] = {P[0], P[1], P[2]};
                if (!std::isfinite(colour[0]) || !std::isfinite(colour[1]) || !std::isfinite(colour[2])) {
                    const float raw[3] = {P[0], P[1], P[2]};
                    SanitizedHostPixel(raw, colour, encoding);
                }
                float u = 1.0f;
                float result[3];
                if (direct) {
                    if (c >= 1.0f) {
                        std::copy(Q, Q + 3, result);
                    } else {
                        // With amount 0.5 and mask 0.5, c is 0.25, so plate 0.2 and face 0.6 give
                        // 0.2 * 0.75 + 0.6 * 0.25 = 0.3.
                        for (int k = 0; k < 3; ++k) result[k] = colour[k] * (1.0f - c) + Q[k] * c;
                    }
                } else {
                    // The mix works on colour divided by u, and the result is multiplied by u
                    // again to return to the plate's alpha convention. With u = 0.5, a stored 0.3
                    // is mixed as 0.6 and then halved.
                    u = HostUnpremultiplyAlpha(P, channels, plate.premultiplied, encoding);
                    const float unpremultiplied[3] = {colour[0] / u, colour[1] / u, colour[2] / u};
                    MixEditedSrgbPixelInHostEncoding(unpremultiplied, Q, c, encoding, result);
                    for (float& v : result) v *= u;
                }
                // The tint weight follows the mask alone and not the amount, so a full mask gets
                // 45% tint even at amount 0. The blended result is copied to base first, since
                // result is also the destination.
                if (options.maskOverlay) {
                    const float base[3] = {result[0] / u, result[1] / u, result[2] / u};
                    MixEditedSrgbPixelInHostEncoding(base, kOverlayTint, kOverlayWeight * gm, encoding, result);
                    for (float& v : result) v *= u;
                }
                O[0] = result[0];
                O[1] = result[1];
                O[2] = result[2];
            }
        }
    };
    try {
        RunRows(plate.height, parallel, rows);
    } catch (const std::exception& error) {
        // Rows finished before the exception stay written, so the output may be partly blended
        // when this error is returned.
        return Status::Error(StatusCode::Internal, std::string("Warped paste-back blend failed: ") + error.what());
    }
    return Status::Success();
}

Status ApplyPremultipliedMatteRoi(const MutableFloatImageView& output, const FloatImageView& matte, HostAlpha alpha) {
    const bool layout = ValidStrideLayout(LayoutOf(output)) && (output.channels == 3 || output.channels == 4) &&
                        ValidStrideLayout(LayoutOf(matte)) && matte.channels == 1 && matte.width == output.width &&
                        matte.height == output.height && static_cast<uint32_t>(alpha) <= 2u;
    if (!layout) return Status::Error(StatusCode::InvalidLayout, "Invalid matte output ROI layout.");
    const int channels = output.channels;
    const bool parallel = static_cast<int64_t>(output.width) * output.height >= 65536;
    auto rows = [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* O = output.data + static_cast<int64_t>(y) * output.rowStride;
            const float* M = matte.data + static_cast<int64_t>(y) * matte.rowStride;
            for (int x = 0; x < output.width; ++x, O += channels) {
                const float m = ClampedMatte(M[x]);
                if (channels == 3) {
                    for (int k = 0; k < 3; ++k) O[k] *= m;
                } else if (alpha == HostAlpha::Opaque) {
                    // The stored alpha is ignored for opaque hosts and replaced by the matte.
                    for (int k = 0; k < 3; ++k) O[k] *= m;
                    O[3] = m;
                } else {
                    const float pixelAlpha = ClampedMatte(O[3]);
                    // Straight colour still needs its own alpha multiplied in, while other colour
                    // already carries it. With alpha 0.5 and matte 0.5, straight 0.8 and
                    // premultiplied 0.4 both end at 0.2, with alpha 0.25.
                    const float colourScale = alpha == HostAlpha::Straight ? pixelAlpha * m : m;
                    for (int k = 0; k < 3; ++k) O[k] *= colourScale;
                    O[3] = pixelAlpha * m;
                }
            }
        }
    };
    try {
        RunRows(output.height, parallel, rows);
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Matte output failed: ") + error.what());
    }
    return Status::Success();
}

}  // namespace velmora
