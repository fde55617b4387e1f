#pragma once

// Compact descriptors for shot boundaries and for following one person: a whole-frame signature
// (colour histograms and a coarse luma grid) with its distance and cut test, and the hue/saturation
// colour of a detected face and of the band below it.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct ShotPixelView {
    const void* data = nullptr;
    int64_t rowBytes = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
    int32_t depth = 2;  // 0 u8, 1 u16, 2 float
};

struct ShotSignature {
    std::array<float, 32> lumaHistogram{};
    std::array<float, 8> blueDifferenceHistogram{};
    std::array<float, 8> redDifferenceHistogram{};
    std::array<float, 32 * 32> lumaGrid{};
    bool valid = false;
};

struct ShotBoundaryThresholds {
    double low = 0.2;
    double high = 0.45;
    double ratio = 2.0;
    double crossRatio = 0.5;
};

struct FaceColour {
    std::array<float, 64> face{};
    std::array<float, 64> below{};
    bool valid = false;
};

using ShotSignatureLookup = std::function<const ShotSignature*(int64_t frame)>;

Status ComputeShotSignature(const ShotPixelView& view, ShotSignature& signature);
double ShotSignatureDistance(const ShotSignature& p, const ShotSignature& q);
bool IsShotCut(const ShotSignature* before, const ShotSignature& a, const ShotSignature& b, const ShotSignature* after,
               const ShotBoundaryThresholds& thresholds);
std::pair<int64_t, int64_t> ShotAround(int64_t frame, int64_t lower, int64_t upper, int64_t clipFirst, int64_t clipLast,
                                       const ShotSignatureLookup& lookup, int* missing,
                                       const ShotBoundaryThresholds& thresholds);
FaceColour MeasureFaceColour(const FloatRgbFrame& frame, const FaceDetection& detection);
double FaceColourDistance(const FaceColour& p, const FaceColour& q);

}  // namespace velmora
