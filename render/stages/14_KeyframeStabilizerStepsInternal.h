#pragma once

// The records and the small pure steps of the keyframe stabilizer in the render attempt: a frame's
// face seen in its own 512 crop with its two reference decodes (neutral and with the render frame's
// controls), one keyframe generation per keyframe share, the motion check that decides whether a
// keyframe's footage can be carried to the render frame, and the plane and crop samplers. The
// stages that use them live in 14_KeyframeGenerations.cpp and 16_KeyframeApplication.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/FrameEdgeFillPlan.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdEditMotion.h"
#include "image/FaceRegionMask.h"
#include "inference/DecodedResultCache.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/LivePortraitRuntime.h"
#include "motion/DenseFlowExecution.h"
#include "motion/FaceDepth.h"
#include "motion/KeyframeFlowRegularisation.h"
#include "motion/KeyframePlacement.h"
#include "tracking/FaceAlignment.h"

namespace velmora::native {

// Why a neighbour is seen in its own crop; decides whether its detail crop is sampled and whether a
// newly prepared source is kept for later renders.
enum class CanonicalUse : int32_t {
    DetailConsistency = 0,  // no detail crop; a new prepared source is not kept
    Keyframe = 1,           // no detail crop; a new prepared source is kept
    FeatureDetail = 2,      // the detail crop too; a new prepared source is kept
};

struct CanonicalCrops {
    cv::Mat crop;        // 512 x 512 CV_32FC3 sRGB, the frame through its crop transform
    cv::Mat detailCrop;  // antialiased detail crop, only for FeatureDetail
};

// A frame's face in its own 512 crop with its neutral (raw) and edited (live) reference decodes.
struct CanonicalFeatureInput {
    CropTransform crop;
    cv::Mat detailCrop;
    std::vector<Point2d> cropLandmarks;
    std::vector<Point2d> alignedLandmarks;
    std::shared_ptr<const inference::ReferenceDecodeResult> raw;
    std::shared_ptr<const inference::ReferenceDecodeResult> live;
    inference::DecodedResultCacheKey key;  // the live reference's key
    double frameTime = 0.0;
    std::array<float, 3> ratios{0.0f, 0.0f, 0.0f};  // first eye, second eye, mouth openness
    bool controlsDiffer = false;

    CanonicalFeatureInput() {
        crop.imageToCrop = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        crop.cropToImage = crop.imageToCrop;
        crop.size = 512;
    }
};

// One keyframe share's generation, re-aimed at the render frame's crop.
struct KeyframeGeneration {
    int32_t offset = 0;  // keyframe frame minus render frame
    double weight = 0.0;
    std::shared_ptr<CanonicalFeatureInput> input = std::make_shared<CanonicalFeatureInput>();
    cv::Mat map;               // CV_32FC2: where each render-crop pixel samples the keyframe crop
    cv::Mat trust;             // CV_32FC1 or empty
    cv::Mat forwardEditFlow;   // CV_32FC2 or empty
    cv::Mat backwardEditFlow;  // CV_32FC2 or empty
    cv::Mat displacement;      // CV_32FC2 registration displacement or empty
};

// The counters of the attempt's "render feature_references" line.
struct FeatureReferenceCounters {
    uint32_t rawCacheHits = 0;
    uint32_t rawDecodes = 0;
    uint32_t liveReuses = 0;
    uint32_t sourcePrepares = 0;

    bool Any() const noexcept { return rawCacheHits + rawDecodes + liveReuses > 0; }
};

// Reference kinds stored beside the spatial decodes under the same key.
inline constexpr int32_t kSpatialReferenceKind = 0;
inline constexpr int32_t kEditFlowReferenceKind = 1;      // + refined-flow flag
inline constexpr int32_t kRegistrationReferenceKind = 3;  // + refined-flow flag
inline constexpr size_t kEditFlowPlaneFloats = 512u * 512u * 4u;
inline constexpr size_t kRegistrationPlaneFloats = 512u * 512u * 2u;
inline constexpr size_t kRgbPlaneFloats = 512u * 512u * 3u;
inline constexpr size_t kOcclusionPlaneFloats = 64u * 64u;

// All eight descriptor fields equal, compared exactly.
bool SameDecoderDescriptor(const inference::LivePortraitDecoderDescriptor& a,
                           const inference::LivePortraitDecoderDescriptor& b) noexcept;

// A reference decode that this attempt's decoder could have made: 512 output, the same decoder
// identity and planes of 786,432 and 4,096 floats.
bool ReferenceDecodeMatchesDecoder(const inference::LivePortraitDecodeResult& decode,
                                   const inference::LivePortraitDecoderDescriptor& descriptor) noexcept;

// Whether a plane vector holds exactly side x side x channels floats. Callers check this before
// PlaneAtWorkingSize, which trusts its pointer.
bool PlaneHoldsSquare(std::span<const float> plane, int32_t side, int32_t channels) noexcept;

// The side x side plane at `data` as a 512 x 512 matrix of `type`: shared when the side is 512,
// else a bilinear resize. The caller guarantees side x side elements.
cv::Mat PlaneAtWorkingSize(int32_t side, int type, float* data);

// Samples a three-channel float frame into its 512 crop: the antialiased detail crop when
// `antialias` is set, else a bilinear perspective warp with black outside the frame.
Status SampleNeighbourCrop(bool antialias, const CropTransform& crop, const cv::Mat& source, cv::Mat& destination);

// The content hash of a canonical crop with its landmarks (the live and raw keys' completion digest).
uint64_t CanonicalCropContentHash(uint64_t cropFingerprint, std::span<const Point2d> landmarks) noexcept;

// The keyframe generation summary: association, appearance, fit amount, mean footage trust and
// region support, six decimals each, joined by ":".
std::string FormatKeyframeGenerationDiagnostics(double association, double appearance,
                                                const KeyframeMotionDiagnostics& motion, double trust);

// The motion check of a keyframe against the render frame: refined flow, its confidence, the
// regularised motion and the footage trust. Returns the rejection reason, empty when accepted.
class MeasureKeyframeMotion {
public:
    MeasureKeyframeMotion(CancelCallback stop, const FaceDepth* depth) : stop_(std::move(stop)), depth_(depth) {}

    std::string operator()(const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& region,
                           cv::Mat& regularizedFlow, cv::Mat& reuseWeight, KeyframeMotionDiagnostics& diagnostics,
                           double& meanTrust) const;

private:
    CancelCallback stop_;
    const FaceDepth* depth_;
};

// The landmarks a generated face is aligned to the photograph by: all but the inner points 108 to
// 144, 197 and 198.
std::vector<Point2d> FaceAlignmentLandmarks(std::span<const Point2d> landmarks);

// What a neighbour frame's localization answers for the later stages: "cancelled", "localization",
// "face-unavailable", "landmarks" (fewer than 106) or "face-association" (no crop can be made from
// the landmarks), or empty with the neighbour's 512 crop filled in.
std::string LocalizedNeighbourReason(bool cancelled, const Status& localized, bool faceFound,
                                     std::span<const Point2d> landmarks, CropTransform& crop);

// The association membership of a keyframe crop against the render frame's crop.
double KeyframeCropAssociation(const CropTransform& render, const CropTransform& keyframe);

// The four planes the keyframes are blended into, in the order they are interpolated.
enum class KeyframePlane { EditedRgb = 0, EditedOcclusion = 1, NeutralRgb = 2, NeutralOcclusion = 3 };
int32_t KeyframePlaneSide(KeyframePlane plane) noexcept;
int32_t KeyframePlaneChannels(KeyframePlane plane) noexcept;
// The keyframe's own plane of a generation input, or an empty span when the reference is absent.
std::span<const float> KeyframePlaneOf(const CanonicalFeatureInput& input, KeyframePlane plane) noexcept;

// Code 7 "keyframe payload" unless the current plane and every accepted generation's plane hold
// exactly the plane's side x side x channels floats.
Status CheckKeyframePlanePayloads(std::span<const KeyframeGeneration> accepted, KeyframePlane plane,
                                  std::span<const float> current);

// The mask settings of the keyframe region: 0 whole face, 1 eyes, 2 mouth, 3 eyes and mouth.
FaceRegionMaskSettings KeyframeRegionMaskSettings(int32_t region, double expand, double softness);

// What neighbour acquisition leaves for one offset: the neighbour's converted frame and, once it
// was localized, its crop geometry, or the reason it could not be.
struct StoredNeighbourGeometry {
    cv::Mat frame;  // sRGB CV_32FC3
    CropTransform crop;
    std::vector<Point2d> landmarks;  // frame pixels
    std::shared_ptr<const FrameEdgeFillPlan> edgeFillPlan;
    std::string failure;  // empty when usable
};

// The keyframe stabilizer's share of the attempt state, from the generations to their application.
struct KeyframeStageState {
    // Filled by neighbour acquisition, per offset from the render frame.
    std::map<int32_t, StoredNeighbourGeometry> storedNeighbours;
    std::map<int32_t, std::shared_ptr<const FrameEdgeFillPlan>> edgeFillPlans;

    FeatureReferenceCounters counters;
    cv::Mat canonicalDetailCrop;  // memo of the render frame's antialiased detail crop

    bool ran = false;  // the generations stage ran, so the application runs and reports
    KeyframeShares shares;
    // The render frame's shot; the render frame alone until a shot index says more.
    int64_t shotFirst = 0;
    int64_t shotLast = 0;
    int32_t unknownBoundaries = 0;
    std::chrono::steady_clock::time_point start;
    Status status;
    std::vector<Point2d> cropLandmarks;  // the render frame's 203 landmarks in crop pixels
    bool editFlowWanted = false;
    bool registrationWanted = false;
    FaceDepth depth;
    DenseFlowOptions flowOptions;
    // The edit-flow estimate the workers run; a test puts a failing one in its place.
    Status (*estimateEditFlow)(const cv::Mat& edited, const cv::Mat& neutral, bool refined, cv::Mat& forward,
                               cv::Mat& backward, const CancelCallback& cancel) = EstimateUhdEditFlow;
    double strength = 0.0;  // x: size share times the stabilizer fraction

    // Per share, sized before any worker starts.
    std::vector<KeyframeGeneration> generations;
    std::vector<std::string> rejections;
    std::vector<std::string> generationDiagnostics;
    std::vector<std::string> workerDiagnostics;
    std::vector<double> buildMs;
    std::vector<uint32_t> workerFrameLocalReuses;
    std::vector<uint32_t> fallbackCounts;

    // For the application.
    std::vector<KeyframeGeneration> accepted;
    std::string rejected;
    std::string perKeyframe;
    double frameTrust = -1.0;

    // Read by the UHD stages.
    std::vector<float> editFlow;        // 512 x 512 x 4
    std::vector<float> editFlowAmount;  // 512 x 512
    double editFlowAmountMean = 0.0;
    std::vector<float> displacement;        // 512 x 512 x 2
    std::vector<float> displacementWeight;  // 512 x 512
    cv::Mat amountMap;
    std::array<double, 2> registrationOffset{0.0, 0.0};
    bool applied = false;
};

}  // namespace velmora::native
