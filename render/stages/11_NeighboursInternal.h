#pragma once

// What one render attempt knows about the frames around its render frame: which offsets it needs
// and for what, the neighbours it fetched and what it derived from them, the shot that holds the
// render frame, the identity of the whole neighbour window, and the reliability hold over the
// frames beside it. Everything here lives in the attempt and is used by its worker thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Types.h"
#include "detail/EnhancedDetailReferences.h"
#include "image/FaceRegionMask.h"
#include "inference/DecodedResultCacheKey.h"
#include "motion/KeyframePlacement.h"
#include "render/ProductionRenderer.h"
#include "render/RenderExchange.h"
#include "render/RendererCaches.h"
#include "render/caches/DetailFrameLedgerInternal.h"
#include "tracking/ShotSignature.h"

namespace velmora {

// One observation of a held quantity at an offset from -2 to +2.
struct HoldSample {
    int32_t offset = 0;
    bool present = false;
    bool usable = true;
    float value = 0.0f;
};

// Triangular 1-2-3-2-1 average around the centre; an outer sample counts only when the inner one
// of its side does. NaN without a centre; a later sample of an offset replaces an earlier one.
float HoldTriangular(std::span<const HoldSample> samples);

// The identity of the keyframe shares of a frame: their count, each keyframe's distance and
// weight (20 fractional bits), and the shot's reach around the frame.
uint64_t KeyframeShareHash(const KeyframeShares& shares, int64_t currentFrame, const KeyframeShot& shot);

// Folds the reliability hold into the window hash: the five slots' source fingerprints (-2 .. +2,
// 0 for an empty slot), the three held reliabilities and the held mask validity.
uint64_t FoldHoldIdentity(uint64_t windowHash, const std::array<uint64_t, 5>& fingerprints,
                          const std::array<float, 3>& held, float mask);

}  // namespace velmora

namespace velmora::native {

// A fetched neighbour: its host image while a later stage still needs it.
struct DetailHostSource {
    int32_t offset = 0;
    std::unique_ptr<RenderImage> image;
    std::string identity;
    int32_t components = 0;  // 3 or 4, any other count 0
};

struct EagerFrame {
    cv::Mat frame;  // sRGB floats, empty until converted
    Status status;
    bool unavailable = false;
};

// A neighbour converted by the reliability hold, reused by the detail stages.
struct ConvertedTemporalSource {
    double time = 0.0;
    PixelBounds bounds;
    int32_t components = 0;
    double pixelAspectRatio = 1.0;
    std::string identity;
    cv::Mat frame;
};

// A neighbour frame handed to localization.
struct DetailNeighborStorage {
    int32_t offset = 0;
    cv::Mat frame;  // sRGB floats
    std::string identity;
};

// What eager localization made of a feature-geometry neighbour that no stage keeps whole.
struct NeighbourGeometryProducts {
    Status status;
    std::string reason = "localization";  // empty once localized
    std::vector<Point2d> landmarks;       // frame pixels
    cv::Mat crop;                         // 512 x 512 edge-filled crop
    cv::Mat detailCrop;                   // antialiased detail crop, only with feature smoothing
    Status cropStatus;                    // of the detail crop
};

struct KeyframeNeighbourPlan {
    bool active = false;
    std::vector<int32_t> offsets;
    bool renderFrameIsKeyframe = false;
};

struct NeighbourWindow {
    // Plan.
    bool localizationWanted = false;
    int32_t detailConsistencyRadius = 0;
    int32_t featureGeometryRadius = 0;
    int32_t motionBlurNeed = 0;
    int32_t neighbourRadius = 0;
    int32_t acquisitionRadius = 0;
    double keyframeSizeShare = 0.0;
    KeyframeNeighbourPlan keyframes;
    std::vector<EnhancedDetailReference> references;
    int32_t maximumOffset = 0;
    int32_t scanFirst = 0;
    int32_t scanLast = 0;
    bool shotIndexWanted = false;
    bool eagerConversion = false;
    bool eagerLocalization = false;
    Status canonicalStatus;
    inference::VelmoraParameters canonicalControls;

    // Containers.
    std::vector<DetailHostSource> hostSources;  // increasing offsets
    std::map<int32_t, EagerFrame> eagerFrames;
    std::map<int32_t, NeighbourGeometryProducts> geometryProducts;
    // Whether a neighbour was rendered with other face controls: its edited references are then
    // frame-local (kept in the renderer's frame-local reference cache, never shared).
    std::map<int32_t, bool> controlsDiffer;
    std::map<int32_t, cv::Mat> detailCrops;
    std::set<int32_t> failedDetailCrops;
    // Signatures of the shot index: measured here or found in the renderer's signature cache.
    std::map<int64_t, std::shared_ptr<const ProductionRenderer::ShotSignatures::Value>> shotSignatures;
    std::vector<ConvertedTemporalSource> convertedSources;
    KeyframeShot renderShot;
    bool undeclaredFetch = false;
    uint64_t windowHash = 0;

    // The full frames the later stages read; counted in the attempt's memory report.
    DetailFrameLedger ledger;

    // Reliability hold and the completed result.
    std::array<float, 3> heldReliability{-1.0f, -1.0f, -1.0f};
    FaceRegionMaskTemporal maskTemporal;
    uint32_t holdFetches = 0;
    bool keyframesActive = false;
    KeyframeShares keyframeShares;
    uint64_t keyframeShareHash = 0;
    uint64_t denoiseWindowFingerprint = 0;

    // The attempt's entry in the temporal processing status, ended when the window goes.
    TemporalProcessingStatus* temporalStatus = nullptr;
    uint64_t temporalToken = 0;

    explicit NeighbourWindow(DetailFrameLedger::Statistics& fullFrames) noexcept : ledger(fullFrames) {}
    NeighbourWindow(const NeighbourWindow&) = delete;
    NeighbourWindow& operator=(const NeighbourWindow&) = delete;
    ~NeighbourWindow() { EndTemporalWork(); }
    void EndTemporalWork() noexcept {
        if (temporalStatus != nullptr && temporalToken != 0) temporalStatus->End(temporalToken);
        temporalToken = 0;
    }
    // Back to an empty window, for a backend attempt that starts over.
    void Reset();
};

// A host image's component count when the stages can read it (3 or 4), else 0.
int32_t UsableComponents(int32_t components) noexcept;

// The first held conversion of that neighbour time, identity, layout and bounds, or the end.
std::vector<ConvertedTemporalSource>::const_iterator FindConvertedTemporalSource(
    const std::vector<ConvertedTemporalSource>& sources, double time, const std::string& identity,
    const RenderImage& image, const PixelBounds& bounds);

}  // namespace velmora::native
