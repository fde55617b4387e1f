// The pure steps of the keyframe stabilizer: decoder comparisons, plane and crop sampling, the
// keyframe motion check and its summary text.

#include "render/stages/14_KeyframeStabilizerStepsInternal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "image/CropTransform.h"
#include "image/WorkingCrop.h"
#include "motion/KeyframeFootageTrust.h"
#include "motion/KeyframePlacement.h"

namespace velmora::native {

bool SameDecoderDescriptor(const inference::LivePortraitDecoderDescriptor& a,
                           const inference::LivePortraitDecoderDescriptor& b) noexcept {
    return a.tier == b.tier && a.kind == b.kind && a.nativeDimension == b.nativeDimension &&
           a.outputDimension == b.outputDimension && a.graphIdentity == b.graphIdentity &&
           a.runtimeSetIdentity == b.runtimeSetIdentity && a.precision == b.precision &&
           a.preprocessingAbi == b.preprocessingAbi;
}

bool ReferenceDecodeMatchesDecoder(const inference::LivePortraitDecodeResult& decode,
                                   const inference::LivePortraitDecoderDescriptor& descriptor) noexcept {
    if (decode.rgbDimension != 512) return false;
    inference::LivePortraitDecoderDescriptor made;
    made.tier = decode.tier;
    made.kind = decode.kind;
    made.nativeDimension = decode.nativeDimension;
    made.outputDimension = decode.rgbDimension;
    made.graphIdentity = decode.graphIdentity;
    made.runtimeSetIdentity = decode.runtimeSetIdentity;
    made.precision = decode.precision;
    made.preprocessingAbi = decode.preprocessingAbi;
    return SameDecoderDescriptor(made, descriptor) && decode.rgb.size() == kRgbPlaneFloats &&
           decode.occlusion.size() == kOcclusionPlaneFloats;
}

bool PlaneHoldsSquare(std::span<const float> plane, int32_t side, int32_t channels) noexcept {
    if (side <= 0 || channels <= 0) return false;
    return plane.size() == static_cast<size_t>(side) * static_cast<size_t>(side) * static_cast<size_t>(channels);
}

cv::Mat PlaneAtWorkingSize(int32_t side, int type, float* data) {
    cv::Mat wrapped(side, side, type, data);
    if (side == 512) return wrapped;
    cv::Mat resized;
    cv::resize(wrapped, resized, cv::Size(512, 512), 0.0, 0.0, cv::INTER_LINEAR);
    return resized;
}

Status SampleNeighbourCrop(bool antialias, const CropTransform& crop, const cv::Mat& source, cv::Mat& destination) {
    if (antialias) {
        const FloatRgbFrame frame{source.ptr<float>(), source.cols, source.rows, static_cast<int64_t>(source.step1())};
        return SampleAntialiasedDetailCrop(frame, crop, 512, destination, DetailCropBorder::Zero,
                                           DetailCropKernel::Bilinear);
    }
    destination = SampleWorkingCrop(source, crop);
    return Status::Success();
}

uint64_t CanonicalCropContentHash(uint64_t cropFingerprint, std::span<const Point2d> landmarks) noexcept {
    constexpr uint64_t kPrime = 1099511628211ull;
    uint64_t h = cropFingerprint;
    for (const Point2d& p : landmarks) {
        h = ((h ^ std::bit_cast<uint64_t>(p.x)) * kPrime ^ std::bit_cast<uint64_t>(p.y)) * kPrime;
    }
    return h;
}

std::string FormatKeyframeGenerationDiagnostics(double association, double appearance,
                                                const KeyframeMotionDiagnostics& motion, double trust) {
    std::string text;
    for (double value : {association, appearance, motion.fitAmount, trust, motion.regionSupport}) {
        if (!text.empty()) text += ':';
        text += std::to_string(value);  // six digits after the point
    }
    return text;
}

namespace {

// The fit's weight of the rendered crop's samples: the region map times how much two-way structure
// the crop has around each pixel. On a flat patch (plain, compressed or out-of-focus skin) a flow
// has nothing to follow: it reports no motion there, and its round trip, colour and gradient all
// agree, so its confidence stays high; along a straight edge it measures only the motion across the
// edge. Such samples would pull the face's motion towards zero. The structure is the smaller
// eigenvalue of the grey crop's gradient products summed over a window of half the flow's own,
// read as a gradient per pixel: it counts nothing below a quarter of an 8-bit level per pixel and
// fully from one level.
cv::Mat MeasurableMotionRegion(const cv::Mat& current, const cv::Mat& region) {
    if (!region.empty() && (region.type() != CV_32FC1 || region.size() != current.size())) return region;
    constexpr int kWindow = 15;
    constexpr float kNothing = 0.25f / 255.0f;
    constexpr float kFull = 1.0f / 255.0f;
    cv::Mat grey;
    cv::cvtColor(current, grey, cv::COLOR_RGB2GRAY);
    cv::Mat eigenvalue;
    cv::cornerMinEigenVal(grey, eigenvalue, kWindow, 3, cv::BORDER_REPLICATE);
    cv::Mat weight(grey.size(), CV_32FC1);
    for (int y = 0; y < weight.rows; ++y) {
        const float* e = eigenvalue.ptr<float>(y);
        const float* r = region.empty() ? nullptr : region.ptr<float>(y);
        float* w = weight.ptr<float>(y);
        for (int x = 0; x < weight.cols; ++x) {
            // OpenCV scales the Sobel derivatives by 1 / (4 x window) and sums the window's
            // products: four times the mean squared per-pixel gradient.
            const float gradient = std::sqrt(std::max(e[x], 0.0f) / 4.0f);
            const float t = std::clamp((gradient - kNothing) / (kFull - kNothing), 0.0f, 1.0f);
            w[x] = t * t * (3.0f - 2.0f * t) * (r ? r[x] : 1.0f);
        }
    }
    return weight;
}

}  // namespace

std::string MeasureKeyframeMotion::operator()(const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& region,
                                              cv::Mat& regularizedFlow, cv::Mat& reuseWeight,
                                              KeyframeMotionDiagnostics& diagnostics, double& meanTrust) const {
    cv::Mat forward;
    cv::Mat backward;
    const Status estimated = EstimateRefinedDetailFlow(current, keyframe, forward, backward, stop_);
    if (estimated.code == StatusCode::Cancelled) return "cancelled";
    if (stop_ && stop_()) return "cancelled";
    if (!estimated.ok()) return "flow";
    const cv::Mat confidence = DetailFlowConfidence(current, keyframe, forward, backward);
    if (confidence.empty()) return "flow-confidence";
    KeyframeExecutionOptions options;
    options.serial = false;
    options.fullResolutionSmoothing = false;
    // A face with too little structure for the fit's minimum weight (a plain, still face) is fitted on
    // its region alone: there the flat samples are the only evidence, and the footage trust below
    // still refuses a keyframe whose carried features do not land on the current ones.
    const cv::Mat measurable = MeasurableMotionRegion(current, region);
    Status regularized = RegularizeKeyframeFlow(forward, confidence, measurable, regularizedFlow, reuseWeight,
                                                &diagnostics, options, depth_);
    if (regularized.code == StatusCode::OptionalUnavailable && measurable.data != region.data) {
        regularized = RegularizeKeyframeFlow(forward, confidence, region, regularizedFlow, reuseWeight, &diagnostics,
                                             options, depth_);
    }
    if (!regularized.ok()) return "motion-fit(\"" + regularized.message + "\")";
    cv::Mat trust;
    const KeyframeFootageTrustParameters parameters{1.5, 8.0, 0.0001, 10.0};
    const Status trusted =
        KeyframeFootageTrust(current, keyframe, regularizedFlow, trust, &meanTrust, parameters, options);
    if (!trusted.ok()) return "footage-trust";
    cv::multiply(reuseWeight, trust, reuseWeight, 1.0);
    return std::string();
}

std::vector<Point2d> FaceAlignmentLandmarks(std::span<const Point2d> landmarks) {
    std::vector<Point2d> kept;
    kept.reserve(landmarks.size());
    for (size_t i = 0; i < landmarks.size(); ++i) {
        if ((i >= 108 && i <= 144) || i == 197 || i == 198) continue;
        kept.push_back(landmarks[i]);
    }
    return kept;
}

std::string LocalizedNeighbourReason(bool cancelled, const Status& localized, bool faceFound,
                                     std::span<const Point2d> landmarks, CropTransform& crop) {
    if (cancelled || localized.code == StatusCode::Cancelled) return "cancelled";
    if (!localized.ok()) return "localization";
    if (!faceFound) return "face-unavailable";
    if (landmarks.size() < 106) return "landmarks";
    if (!ComputeWorkingCropTransform(landmarks, crop).ok()) return "face-association";
    return std::string();
}

double KeyframeCropAssociation(const CropTransform& render, const CropTransform& keyframe) {
    const double extent = render.extent;
    if (!(extent > 0.0)) return 0.0;
    const double distance = std::hypot(keyframe.centre.x - render.centre.x, keyframe.centre.y - render.centre.y);
    return KeyframeAssociationMembership(distance / extent, keyframe.extent / extent);
}

int32_t KeyframePlaneSide(KeyframePlane plane) noexcept {
    return plane == KeyframePlane::EditedRgb || plane == KeyframePlane::NeutralRgb ? 512 : 64;
}

int32_t KeyframePlaneChannels(KeyframePlane plane) noexcept {
    return plane == KeyframePlane::EditedRgb || plane == KeyframePlane::NeutralRgb ? 3 : 1;
}

std::span<const float> KeyframePlaneOf(const CanonicalFeatureInput& input, KeyframePlane plane) noexcept {
    const bool edited = plane == KeyframePlane::EditedRgb || plane == KeyframePlane::EditedOcclusion;
    const std::shared_ptr<const inference::ReferenceDecodeResult>& reference = edited ? input.live : input.raw;
    if (!reference) return {};
    const bool rgb = plane == KeyframePlane::EditedRgb || plane == KeyframePlane::NeutralRgb;
    return rgb ? std::span<const float>(reference->rgb) : std::span<const float>(reference->occlusion);
}

Status CheckKeyframePlanePayloads(std::span<const KeyframeGeneration> accepted, KeyframePlane plane,
                                  std::span<const float> current) {
    const int32_t side = KeyframePlaneSide(plane);
    const int32_t channels = KeyframePlaneChannels(plane);
    bool sized = PlaneHoldsSquare(current, side, channels);
    for (const KeyframeGeneration& g : accepted) {
        sized = sized && g.input && PlaneHoldsSquare(KeyframePlaneOf(*g.input, plane), side, channels);
    }
    return sized ? Status::Success() : Status::Error(StatusCode::InvalidArgument, "keyframe payload");
}

FaceRegionMaskSettings KeyframeRegionMaskSettings(int32_t region, double expand, double softness) {
    FaceRegionMaskSettings settings;
    settings.mode = region == 0 ? 1 : 2;
    settings.expand = expand;
    settings.feather = softness;
    const int32_t eyes = region == 1 || region == 3 ? 1 : 0;
    settings.eyeLeft = eyes;
    settings.eyeRight = eyes;
    settings.brows = 0;
    settings.nose = 0;
    settings.mouth = region == 2 || region == 3 ? 1 : 0;
    settings.cheeks = 0;
    settings.jaw = 0;
    settings.forehead = 0;
    settings.output = 0;
    return settings;
}

}  // namespace velmora::native
