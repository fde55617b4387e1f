#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"
#include "image/DecodedFaceWarpInternal.h"
#include "image/FaceRegionMask.h"
#include "image/OriginalSourceWarp.h"
#include "image/WarpedMaskCache.h"

namespace velmora::native {

// A copy of what the compositor blended: the rectangle (source-view pixels, upper edges exclusive),
// one weight per pixel and three premultiplied colour values per pixel, row-major.
struct PresentedCompositeLayer {
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    std::vector<float> weights;
    std::vector<float> colours;
};

// Where the output view lies inside the source view (upper edges exclusive).
struct CompositeWindow {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
};

// The two refinements of the paste-back that belong to higher folders, supplied by the caller: the
// product of two soft masks and the blur of the face layer along the footage's motion.
class FaceCompositeRefinements {
public:
    virtual ~FaceCompositeRefinements() = default;

    // Element-wise product of two single-channel float masks of the same size; an empty Mat when
    // they cannot be combined (a empty, types or sizes differ, a value not finite).
    virtual cv::Mat CombineMasks(const cv::Mat& a, const cv::Mat& b) const = 0;

    // Blurs the premultiplied RGBA face layer along a CV_32FC2 velocity image (frame pixels per
    // frame) scaled by the shutter fraction, without cancellation.
    virtual Status BlurAlongVelocity(const cv::Mat& layer, const cv::Mat& velocity, double shutterFraction,
                                     cv::Mat& blurred) const = 0;
};

// One paste-back of a decoded face (or an original-source warp field) into the output window.
// Every member is borrowed for the duration of the call.
struct FaceCompositeRequest {
    std::span<const float> decoded;  // n x n RGB, sRGB-encoded; may be empty with a warp field or geometryOnly
    int decodedSize = 512;           // n
    CropTransform crop;              // the 512 working crop, in source pixels
    FloatImageView source;           // the plate in the host encoding, rows top-down
    MutableFloatImageView output;    // the output window, same channel count
    CompositeWindow outputWindow;
    double amount = 1.0;
    HostEncoding encoding = HostEncoding::Auto;
    bool interactivePreview = false;
    bool uhdDetail = false;
    const cv::Mat* detailEditSupport = nullptr;  // 512 x 512 CV_32FC1
    bool photographicReference = false;
    uint64_t detailSupportIdentity = 0;
    FaceRegionMaskSettings regionMask;
    std::span<const Point2d> landmarks;  // source face, 203 points in source pixels
    bool maskOverlay = false;
    std::span<const float> warpField;
    std::span<const float> temporalCorrection;
    std::span<const float> detailCorrection;
    bool geometryOnly = false;
    std::array<double, 2> registration{0.0, 0.0};
    std::span<const float> velocity;  // 512 x 512 (vx, vy) crop pixels per frame, or anything else for none
    double motionBlur = 0.0;          // shutter fraction; 0 turns motion blur off
    std::span<const Point2d> generatedLandmarks;
    const FaceRegionMaskTemporal* regionTemporal = nullptr;
    const SourcePullGrain* grain = nullptr;
    PresentedCompositeLayer* presentedLayer = nullptr;
    // Needed whenever a mask is combined (detail edit support, region mask) or motion blur applies;
    // without it those composites fail with StatusCode::InvalidArgument.
    const FaceCompositeRefinements* refinements = nullptr;
};

// Timings in milliseconds, named after the keys of the paste-back stage's log line.
struct FaceCompositeDiagnostics {
    double decoded_warp_ms = 0.0;
    double mask_lookup_ms = 0.0;
    double mask_warp_ms = 0.0;
    double blend_ms = 0.0;
    bool mask_cache_hit = false;
    DecodedWarpFilter decoded_filter = DecodedWarpFilter::Bilinear;
};

inline constexpr size_t kCompositeVelocityFloats = size_t{512} * 512 * 2;

// Composites the edited face into the output window through the feathered paste-back mask and the
// optional refinements. bounds (if given) receives the blended rectangle in source-view pixels.
Status CompositeDecodedFace(const FaceCompositeRequest& request, WarpedMaskCache& maskCache,
                            FaceCompositeDiagnostics* diagnostics = nullptr, PixelBounds* bounds = nullptr);

// The paste-back mask as the composite blends it, over `window` of the frame: LivePortraitPasteBackMask512
// warped through cropToImage (512 crop pixels to frame pixels), bilinear, 0 past the crop.
cv::Mat WarpPasteBackMask(const std::array<double, 9>& cropToImage, const cv::Rect& window);

}  // namespace velmora::native
