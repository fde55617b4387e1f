#pragma once

// Small containers the production renderer owns besides its caches with their own headers: the
// registry of in-flight temporal work the viewer overlay shows, and the one-entry cache of the mask
// preview overlay and its settled paste-back.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Types.h"
#include "image/FaceRegionMask.h"
#include "image/OriginalSourceWarp.h"
#include "inference/DecodedResultCache.h"
#include "presets/FaceControlValues.h"

namespace velmora {

namespace native {

// Pixel bounds of a host image; upper edges exclusive.
struct RenderRect {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    bool operator==(const RenderRect& other) const = default;
};

}  // namespace native

// Temporal work in flight, so that the viewer can say when a frame waits for its neighbours. Only
// collected while the host edits the effect (`enabled`).
class TemporalProcessingStatus {
public:
    struct Work {
        uint64_t id = 0;
        uint64_t cacheEpoch = 0;
        uint64_t editGeneration = 0;
        double time = 0.0;
        double rect[4] = {0.0, 0.0, 0.0, 0.0};  // x1, y1, x2, y2 in canonical coordinates
        std::chrono::steady_clock::time_point started{};
    };

    // A new work item; 0 when collecting is off, the ids are exhausted or anything fails.
    uint64_t Begin(uint64_t cacheEpoch, uint64_t editGeneration, double time, const double (&rect)[4],
                   std::chrono::steady_clock::time_point started) noexcept;
    // Removes the work item; id 0 does nothing.
    void End(uint64_t id) noexcept;

    // Guards every member below.
    std::mutex mutex;
    bool enabled = false;
    uint64_t nextId = 0;
    uint64_t lastId = 0;
    std::vector<Work> work;  // oldest first
};

// Everything a mask preview depends on apart from the mask settings themselves, so that a render that
// changes only the matte can reuse the face. Doubles compare with ==, so a NaN never matches.
struct MaskPreviewKey {
    uint64_t cacheEpoch = 0;     // the mask-preview cache's epoch when the attempt began
    uint64_t analysisEpoch = 0;  // the analysis cache's epoch
    std::string sourceIdentity;
    double time = 0.0;
    std::array<int32_t, 4> sourceBounds{};  // x1, y1, x2, y2
    std::array<int32_t, 4> renderWindow{};
    int32_t components = 0;
    inference::VelmoraParameters params;
    std::array<double, 4> inference{};  // backend, GPU device, CUDA failure policy, input encoding
    double mix = 0.0;
    std::array<double, 4> consistency{};  // temporal, detail, UHD reprojection, UHD temporal denoise
    double uhdReprojectionBlend = 0.0;
    std::array<double, 3> selection{};        // face selection, preview policy, manual preview tier
    std::array<double, 4> detectionInsets{};  // left, right, top, bottom
    std::array<double, 3> motion{};           // motion blur, shutter angle, keyframe stabilizer
    std::array<double, 4> keyframes{};        // interval, offset, placement, region
    double keyframeRegionExpand = 0.0;
    double keyframeRegionSoftness = 0.0;
    double keyframeSmallFaces = 0.0;
    double firstKeyframeOffset = 0.0;
    double keyframeOffsetHash = 0.0;  // the 64-bit offset hash shifted right by 11 bits
    int32_t generatedFeatureDetail = 0;
    std::string generatedFeatureModel;
    int32_t uhdMouthPixels = 0;
    int32_t uhdEyePixels = 0;
    double mouthMotionSmoothing = 0.0;
    double eyeMotionSmoothing = 0.0;
    int32_t automaticMouthSource = 0;
    int32_t frameEdgeFill = 0;
    double grainMix = 0.0;
    double placementSoftness = 0.0;
    int32_t temporalStabilize = 0;

    bool operator==(const MaskPreviewKey&) const = default;
};

// What the paste-back needs to composite a settled face again. Immutable once stored. When it
// refers to a completed result, the decoded RGB, the three planes, the registration, the velocity
// plane, the region landmarks and the grain are read from that result instead of being copied.
struct MaskPreviewFace {
    std::vector<float> decodedRgb;
    int32_t decodedSize = 0;
    CropTransform crop;
    std::vector<Point2d> landmarks;   // frame pixels
    cv::Mat support;                  // empty, or 512 x 512 CV_32FC1
    std::vector<float> warpSamples;   // 6 or 10 floats per crop pixel, or empty
    std::vector<float> baseRgb;       // decoded size squared x 3, or empty
    std::vector<float> detailRgb;     // decoded size squared x 3, or empty
    bool supportFlag = false;         // the flag given with the support mask
    bool nonDefaultControls = false;  // some face control is away from its default
    double registrationX = 0.0;
    double registrationY = 0.0;
    std::vector<float> velocity;  // 524,288 floats, or empty
    double velocityStrength = 0.0;
    std::vector<Point2d> regionLandmarks;  // 203 points or empty
    FaceRegionMaskTemporal temporal;       // validity -1 when none
    SourcePullGrain grain;
    bool hasGrain = false;
    std::shared_ptr<const inference::CompletedFaceResult> completed;

    std::span<const float> DecodedRgb() const noexcept;
    std::span<const float> WarpSamples() const noexcept;
    std::span<const float> BaseRgb() const noexcept;
    std::span<const float> DetailRgb() const noexcept;
    std::span<const float> Velocity() const noexcept;
    double VelocityStrength() const noexcept;
    std::pair<double, double> Registration() const noexcept;
    std::span<const Point2d> RegionLandmarks() const noexcept;
    const SourcePullGrain* Grain() const noexcept;
    // Allocated bytes of every array the face uses, its own or its completed result's.
    uint64_t Bytes() const noexcept;
};

// The last settled mask-preview face and the output pixels of its last overlay composite. It holds
// one entry; an epoch that every clear advances tells stale keys from current ones.
class MaskPreviewCache {
public:
    static constexpr uint64_t kDefaultBudgetBytes = 201326592;  // 192 MiB
    static constexpr size_t kVelocityFloats = 524288;           // 512 x 512 x 2
    static constexpr size_t kWarpTenFloats = 2621440;           // 10 per crop pixel
    static constexpr size_t kWarpSixFloats = 1572864;           // 6 per crop pixel

    // Captured output pixels of one region.
    struct Frame {
        PixelBounds bounds;
        int64_t rowBytes = 0;  // width x components x 4
        std::vector<float> pixels;
    };

    // A settled composite's inputs; empty spans are absent.
    struct Settled {
        std::span<const float> decodedRgb;
        int32_t decodedSize = 0;
        CropTransform crop;
        std::span<const Point2d> landmarks;
        const cv::Mat* support = nullptr;
        bool supportFlag = false;
        std::span<const float> warpSamples;
        std::span<const float> baseRgb;
        std::span<const float> detailRgb;
        std::shared_ptr<const inference::CompletedFaceResult> completed;
        double registrationX = 0.0;
        double registrationY = 0.0;
        std::span<const float> velocity;
        double velocityStrength = 0.0;
        std::span<const Point2d> regionLandmarks;
        const FaceRegionMaskTemporal* temporal = nullptr;
        const SourcePullGrain* grain = nullptr;
    };

    explicit MaskPreviewCache(uint64_t budgetBytes = kDefaultBudgetBytes) : budgetBytes_(budgetBytes) {}
    MaskPreviewCache(const MaskPreviewCache&) = delete;
    MaskPreviewCache& operator=(const MaskPreviewCache&) = delete;

    // Advances the epoch, releases the stored face and frame and forgets the settled generation.
    void Clear();
    // The stored face when the key is of the current epoch and equals the stored key.
    std::shared_ptr<const MaskPreviewFace> Lookup(const MaskPreviewKey& key) const;
    // Copies the source and then the stored frame over the window of the output; false (nothing
    // copied) unless the key is current, equals the stored key, a frame is stored and the
    // components agree.
    bool Restore(const MaskPreviewKey& key, const ConstPixelBufferView& source, const PixelBufferView& output,
                 const PixelBounds& window) const;
    // A copy of the view over its intersection with bounds; empty when nothing overlaps, the
    // components are not 3 or 4 or the region does not fit in the budget.
    static std::shared_ptr<const Frame> Capture(const PixelBufferView& view, const PixelBounds& bounds,
                                                uint64_t budgetBytes);
    // Replaces the stored frame of the stored face with a capture of the region; false when the key,
    // the face or the generation is no longer the stored one.
    bool StoreOverlay(const MaskPreviewKey& key, uint64_t generation,
                      const std::shared_ptr<const MaskPreviewFace>& face, const PixelBufferView& output,
                      const PixelBounds& region) noexcept;
    // Stores the face of a settled composite (and, with `capture`, the region of the output); false
    // when any input is malformed, over the budget, or the key or generation is stale.
    bool StoreSettled(const MaskPreviewKey& key, uint64_t generation, const Settled& settled,
                      const PixelBufferView& output, const PixelBounds& region, bool capture) noexcept;

    uint64_t Epoch() const;
    uint64_t SettledGeneration() const;
    uint64_t Bytes() const;
    std::shared_ptr<const MaskPreviewFace> StoredFace() const;
    std::shared_ptr<const Frame> StoredFrame() const;
    uint64_t BudgetBytes() const noexcept { return budgetBytes_; }

private:
    const uint64_t budgetBytes_;
    mutable std::mutex mutex_;
    uint64_t epoch_ = 1;
    uint64_t settledGeneration_ = 0;
    uint64_t bytes_ = 0;
    MaskPreviewKey key_;  // its epoch 0 never matches
    std::shared_ptr<const MaskPreviewFace> face_;
    std::shared_ptr<const Frame> frame_;
};

}  // namespace velmora
