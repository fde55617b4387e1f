#pragma once

#include <array>
#include <cstdint>

namespace velmora {

struct Point2d {
    double x = 0.0;
    double y = 0.0;
};

// A similarity crop of the frame: both matrices are row-major 3 x 3 and affine.
struct CropTransform {
    std::array<double, 9> imageToCrop{};
    std::array<double, 9> cropToImage{};
    Point2d centre;
    double extent = 0.0;
    double angle = 0.0;
    int32_t size = 512;
};

// Interleaved float images. rowStride is in floats and may be negative.
struct FloatImageView {
    const float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int64_t rowStride = 0;
    bool premultiplied = false;
};

struct MutableFloatImageView {
    float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int64_t rowStride = 0;
};

// Single-plane float images; interleaved channels are passed beside the view where needed.
struct FloatPlaneView {
    const float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t rowStride = 0;
};

struct MutableFloatPlaneView {
    float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t rowStride = 0;
};

// A read-only interleaved RGB frame, nominally 0..1 sRGB, rows top-down.
struct FloatRgbFrame {
    const float* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t rowStride = 0;
};

// Host rectangle; upper edges exclusive, y grows upward (row y1 is the bottom row).
struct PixelBounds {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;
    bool operator==(const PixelBounds&) const = default;
};

struct PixelBufferView {
    float* data = nullptr;
    int64_t rowBytes = 0;
    PixelBounds bounds;
    int32_t components = 0;
};

struct ConstPixelBufferView {
    const float* data = nullptr;
    int64_t rowBytes = 0;
    PixelBounds bounds;
    int32_t components = 0;
};

enum class HostEncoding : int32_t {
    Auto = 0,
    Srgb = 1,
    Rec709Gamma24 = 2,
    DavinciIntermediateWideGamut = 3,
    AcescctAp1 = 4,
    LinearRec709 = 5,
};

enum class HostAlpha : int32_t {
    Opaque = 0,
    Straight = 1,
    Premultiplied = 2,
};

struct FaceDetection {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    double score = 0.0;
    std::array<Point2d, 5> keypoints{};
    double letterboxScale = 1.0;
    double padX = 0.0;
    double padY = 0.0;
    int32_t inputWidth = 640;
    int32_t inputHeight = 640;
};

// The Face Detectable Region as fractions of the frame.
struct NormalizedDetectionInsets {
    double left = 0.0;
    double right = 0.0;
    double top = 0.0;
    double bottom = 0.0;
};

// Working sizes.
inline constexpr int32_t kWorkingCropSize = 512;
inline constexpr int32_t kLandmarkCropSize = 224;
inline constexpr int32_t kDetectorInputSize = 640;
inline constexpr int32_t kLandmarkCount = 203;

}  // namespace velmora
