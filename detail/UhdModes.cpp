/*
 * Turns a mode and a face size into the strengths, native crop side and denoise radius used by the
 * UHD detail path, and checks raw mode values, frame windows and crop sizes. Both strength
 * functions first ask CommonStrength for an answer that needs no ramp, and use their own ramp only
 * when it returns its negative marker. No state is kept between calls.
 */
#include "detail/UhdModes.h"

#include <algorithm>
#include <cmath>

#include "image/DecodedCropTransform.h"

namespace velmora {
namespace {

double Smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

Status Invalid(const char* message) { return Status(StatusCode::InvalidArgument, message); }

// Steps shared by activation and preservation: 0 for suppressed, Off, unusable sizes; 1 for Always;
// a negative value means "decide by the Auto rule".
double CommonStrength(UhdDetailReprojectionMode mode, double faceSize, bool suppressed) {
    if (suppressed || mode == UhdDetailReprojectionMode::Off || faceSize <= 0.0) return 0.0;
    // Positive infinity and NaN both pass the test above, so they end here as 0, even under
    // Always.
    if (!std::isfinite(faceSize)) return 0.0;
    if (mode == UhdDetailReprojectionMode::Always) return 1.0;
    return -1.0;
}

double AutoActivation(double faceSize) {
    if (faceSize <= 512.0) return 0.0;
    if (faceSize >= 768.0) return 1.0;
    // A 640-pixel face gives t = 0.5 and a strength of 0.5; 576 gives t = 0.25 and about 0.16.
    return Smoothstep((faceSize - 512.0) / 256.0);
}

}  // namespace

Status ValidateUhdDetailReprojectionMode(int value, UhdDetailReprojectionMode& mode) {
    // The unsigned cast turns a negative value into a very large one, so a single comparison
    // rejects both sides of the range. `mode` is untouched on failure.
    if (static_cast<unsigned>(value) > 2u) return Invalid("UHD detail reprojection mode must be Off, Auto, or Always.");
    mode = static_cast<UhdDetailReprojectionMode>(value);
    return Status();
}

Status ValidateUhdDetailTemporalDenoiseMode(int value, UhdDetailTemporalDenoiseMode& mode) {
    if (static_cast<unsigned>(value) > 3u) {
        return Invalid("UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
    }
    mode = static_cast<UhdDetailTemporalDenoiseMode>(value);
    return Status();
}

double UhdDetailActivationStrength(UhdDetailReprojectionMode mode, double faceSize, bool suppressed) {
    const double common = CommonStrength(mode, faceSize, suppressed);
    return common >= 0.0 ? common : AutoActivation(faceSize);
}

double UhdSourcePreservationStrength(UhdDetailReprojectionMode mode, double faceSize, bool suppressed) {
    const double common = CommonStrength(mode, faceSize, suppressed);
    if (common >= 0.0) return common;
    if (faceSize <= 512.0 || AutoActivation(faceSize) == 0.0) return 0.0;
    if (faceSize >= 576.0) return 1.0;
    // This ramp is four times shorter than the activation ramp: at 544 preservation is already 0.5
    // while activation is about 0.04.
    return Smoothstep((faceSize - 512.0) / 64.0);
}

int UhdDetailNativeDimension(double faceSize) {
    if (!std::isfinite(faceSize)) return 512;
    // Clamping happens on the double, before the cast, so a huge size cannot overflow the int.
    // 700.5 gives 701 and 300 gives 512.
    return static_cast<int>(std::clamp(std::round(faceSize), 512.0, 2048.0));
}

int UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode mode, bool suppressed) {
    if (suppressed || mode == UhdDetailTemporalDenoiseMode::Off) return 0;
    if (mode == UhdDetailTemporalDenoiseMode::Strong || mode == UhdDetailTemporalDenoiseMode::Robust) return 2;
    return 1;
}

Status ComputeCombinedTemporalFrameWindow(double centreA, double centreB, int radiusB, int radiusA, double rangeFirst,
                                          double rangeLast, CombinedTemporalFrameWindow& window) {
    window = {};
    if (!std::isfinite(centreA) || !std::isfinite(centreB) || !std::isfinite(rangeFirst) || !std::isfinite(rangeLast) ||
        rangeFirst > rangeLast || radiusA < 0 || radiusB < 0) {
        return Invalid("Combined temporal frame window is invalid.");
    }
    // The window spans both intervals and any gap between them. Centres 10 and 13 with radii 2 and
    // 1 give 8 to 14, which a range of 0 to 13 cuts to 8 to 13.
    double start = std::min(centreA - radiusA, centreB - radiusB);
    double end = std::max(centreA + radiusA, centreB + radiusB);
    start = std::max(start, rangeFirst);
    end = std::min(end, rangeLast);
    if (start > end) return Invalid("Combined temporal frame window is empty.");
    window = {start, end};
    return Status();
}

Status UhdDetailCropToOriginalMatrix(const CropTransform& crop, int size, std::array<double, 9>& matrix) {
    matrix.fill(0.0);
    if (size < 512 || size > 2048) return Invalid("UHD detail native paste-back transform is invalid.");
    return DecodedCropToOriginalMatrix(crop, size, matrix);
}

}  // namespace velmora
