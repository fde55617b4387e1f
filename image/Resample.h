#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// Mitchell-Netravali family parameters (B, C).
struct CubicShape {
    double b = 0.0;
    double c = 0.0;
};

inline constexpr CubicShape kCatmullRomShape{0.0, 0.5};
// The Keys cubic with a = -0.75, the kernel of OpenCV's bicubic interpolation.
inline constexpr CubicShape kDecodedCubicShape{0.0, 0.75};

// The widest prefilter a perspective warp accepts, in source pixels; a reduction that needs more
// (above about 128 source pixels per output pixel) is refused as invalid.
inline constexpr double kMaximumPrefilterSigma = 64.0;

enum class ResampleBorder : int32_t {
    Constant = 0,   // samples outside the image are 0
    Replicate = 1,  // coordinates outside take the nearest edge pixel
};

enum class ResampleClamp : int32_t {
    None = 0,
    UnitRange = 1,    // each channel clamped to [0, 1]
    SourceRange = 2,  // each channel clamped to the range of its contributing taps
};

struct ResampleOptions {
    CubicShape shape = kDecodedCubicShape;
    ResampleBorder border = ResampleBorder::Constant;
    ResampleClamp clamp = ResampleClamp::None;
    // Gaussian sigma in source pixels applied before sampling (perspective warp only); 0 = none.
    double prefilterSigma = 0.0;
    // True when the perspective matrix already maps output pixels to source pixels.
    bool inverseMap = false;
    CancelCallback cancel;
};

// Kernel shape for general warps: Mitchell at magnification <= 1, Keys from 1.25 up.
CubicShape ContinuousCubicShape(double magnification) noexcept;
// Kernel shape for crops of photographed footage: Catmull-Rom at <= 1, Mitchell from 1.25 up.
CubicShape PhotographCropShape(double magnification) noexcept;

double CubicKernel(const CubicShape& shape, double x) noexcept;
// Weights of the taps at offsets -1, 0, +1, +2 around a position at fraction t; they sum to 1.
void CubicTapWeights(const CubicShape& shape, double t, double out[4]) noexcept;
// Gaussian sigma that precedes a reduction by r source pixels per output pixel (0 when r <= 1).
double ReductionPrefilterSigma(double reduction) noexcept;
// Geometric-mean linear scale of the projective map m (row-major 3 x 3) at p; 0 when undefined.
double LocalMagnification(const std::array<double, 9>& m, const Point2d& p) noexcept;

// Samples a three-channel float image at (x, y); zeros for an empty or non-CV_32FC3 image.
std::array<float, 3> SampleCubic3(const cv::Mat& image, double x, double y, const CubicShape& shape,
                                  ResampleClamp clamp, ResampleBorder border) noexcept;

// Warps source by H (3 x 3 row-major) into an image of outputSize. H maps source to output unless
// options.inverseMap is set. The destination is released first.
Status ResamplePerspective(const cv::Mat& source, const std::array<double, 9>& H, cv::Size outputSize,
                           const ResampleOptions& options, cv::Mat& destination);
// As ResamplePerspective, but writes into destination, which must already be an image of the
// output size with the source's type (a header over caller memory, for instance) and must not be
// the source's memory. Only its pixels are written; after a failure they are unspecified.
Status ResamplePerspectiveInto(const cv::Mat& source, const std::array<double, 9>& H, const ResampleOptions& options,
                               cv::Mat& destination);

// Samples source at the CV_32FC2 map's positions; destination has the map's size.
Status ResampleRemap(const cv::Mat& source, const cv::Mat& map, const ResampleOptions& options, cv::Mat& destination);

// Separable resample of interleaved planes (1 to 8 channels): output pixel i of an axis looks at
// source position (i + 0.5) x scale + offset - 0.5. With alphaWeighted the last channel is alpha.
Status ResampleAxisAligned(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                           double scaleX, double offsetX, double scaleY, double offsetY, bool alphaWeighted);

// Area-aligned resize of source into destination (scale = source size / destination size).
Status ResizeSeparable(const FloatPlaneView& source, int channels, const MutableFloatPlaneView& destination,
                       bool alphaWeighted);

}  // namespace velmora
