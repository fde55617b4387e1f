#pragma once

// Recently produced face results kept in memory so that a render can reuse them instead of running
// the face model or the compositing stages again: decoded faces, completed (composited) faces,
// generated-detail results, generated-model results and reference decodes. A byte-bounded
// least-recently-used cache keyed by DecodedResultCacheKey, with a second, smaller budget for the
// transient decodes of the moving-preview tiers, protection of the frames around the frame the user
// is looking at, a publication rule and a shape check for every payload, and statistics. Payloads
// are immutable and shared, so a render keeps using one after its entry is evicted. Nothing is
// written to disk.
//
// One mutex serialises every operation; payload checks and byte measurement of a publication run
// before it is taken, so long scans of large float vectors never block other renders.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "image/OriginalSourceWarp.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/GeneratedFeatureModelResultInternal.h"
#include "inference/LivePortraitRecords.h"
#include "tracking/FaceAlignment.h"

namespace velmora::inference {

struct DecodedResultCacheStats {
    uint64_t entries = 0;  // both lists
    uint64_t bytes = 0;
    uint64_t maxBytes = 0;
    uint64_t peakEntries = 0;
    uint64_t peakBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;
    uint64_t transientEntries = 0;
    uint64_t transientBytes = 0;
};

inline constexpr int kMaximumDecodedResultCacheMegabytes = 2048;
// The budget of transient (preview and economy tier) decodes never exceeds this, whatever the
// cache's own budget.
inline constexpr uint64_t kDecodedResultTransientMaxBytes = 16777216;
// Entries whose frame lies within this many frames of the focused frame are evicted last.
inline constexpr double kDecodedResultFocusProtectionFrames = 10.0;

// The "decoded_pixel_cache_mb" setting in bytes: 0 to 2048 MiB (compared as unsigned, so negative
// values fail) gives megabytes x 1,048,576 and code 0; anything else gives code 7 and leaves the
// output unchanged.
Status DecodedResultCacheBytesForMegabytes(int megabytes, uint64_t& bytes);

// A generated-detail payload: `dimension` x `dimension` interleaved RGB, or no pixels.
struct GeneratedDetailResult {
    std::vector<float> pixels;
    uint32_t dimension = 0;
};

// A reference decode: a decoded face and/or the maps measured on it. It begins as a decode result
// does (`rgb`, `occlusion` and the decode metadata), so that a decode is written straight into it.
struct ReferenceDecodeResult : LivePortraitDecodeResult {
    std::vector<Point2d> refinedLandmarks;  // 203 points found on the generated face, or empty
    std::vector<Point2d> cropLandmarks;     // the crop landmarks the reference was made for, or empty
    std::vector<float> featurePlane;        // 512 x 512 feature-coverage weights in 0..1, or empty
    std::vector<uint8_t> featureMask;       // 512 x 512 feature classes 0..4, or empty
    NeutralAlignmentResult alignment;       // the generated neutral face against its photograph
    std::vector<float> editFlowPair;        // 512 x 512 x 4: edit flow and its reverse (kinds 1 and 2)
    std::vector<float> registrationField;   // 512 x 512 x 2 (kinds 3 and 4)
};

// Plain values the renderer stores with a completed face; the cache moves them without reading them.
// The registration offset the face was pasted with (512 crop pixels).
struct CompletedFaceRendererValues {
    double registrationX = 0.0;
    double registrationY = 0.0;
};
// The grain the paste pulled from the source, when it used one.
struct CompletedFaceRendererTrailingValues {
    SourcePullGrain grain;
    bool hasGrain = false;
};

// A completed (composited) face.
struct CompletedFaceResult {
    LivePortraitDecodeResult decoded;  // its public dimension is the output edge, 512 to 2048
    std::vector<float> mask;           // 512 x 512 in 0..1, or empty
    std::vector<float> uhdSamples;     // 512 x 512 records of 10 or 6 floats, or empty
    std::vector<float> baseRgb;
    std::vector<float> generatedDetailRgb;
    bool uhdDetail = false;
    std::vector<float> blurVelocity;  // 512 x 512 x 2, or empty
    double blurShutterFraction = 0.0;
    std::vector<Point2d> landmarks;  // 203 points or empty
    CompletedFaceRendererValues rendererValues;
    std::vector<float> auxiliaryMask;
    CompletedFaceRendererTrailingValues rendererTrailingValues;
    bool hasAuxiliaryMask = false;
    std::vector<float> planeRgb512;  // 512 x 512 x 3, or empty
    double planeParamA = 0.0;
    double planeParamB = 0.0;
};

// Shape and value checks of the two face payloads that other stages also ask about.
bool IsDecodedResultCachePayloadValid(const DecodedResultCacheKey& key,
                                      const LivePortraitDecodeResult& result) noexcept;
bool IsCompletedResultCachePayloadValid(const DecodedResultCacheKey& key, const CompletedFaceResult& result) noexcept;

class DecodedResultCache {
public:
    // A completed face checked and measured outside any lock, ready for PublishCompleted.
    struct PreparedCompleted {
        DecodedResultCacheKey key;
        std::shared_ptr<const CompletedFaceResult> result;
        uint64_t bytes = 0;
        bool valid = false;
    };

    explicit DecodedResultCache(uint64_t maxBytes);
    // A mask other than all ones makes keys collide in the map (for tests of the collision path).
    DecodedResultCache(uint64_t maxBytes, uint64_t hashMask);
    ~DecodedResultCache();
    DecodedResultCache(const DecodedResultCache&) = delete;
    DecodedResultCache& operator=(const DecodedResultCache&) = delete;

    // Sets the budget and evicts down to it, frames near the focus last.
    void SetMaxBytes(uint64_t maxBytes);
    // A finite value sets the focused frame; anything else clears it.
    void SetFocusedFrame(std::optional<double> frame);
    // Drops every entry; counters, peaks, the budget and the focus stay.
    void Clear();
    DecodedResultCacheStats GetStats() const;

    // The payload of that kind stored under the key, or null; a hit becomes the most recent entry of
    // its list. An entry holding another kind counts as a miss.
    std::shared_ptr<const LivePortraitDecodeResult> Lookup(const DecodedResultCacheKey& key);
    std::shared_ptr<const CompletedFaceResult> LookupCompleted(const DecodedResultCacheKey& key);
    std::shared_ptr<const GeneratedDetailResult> LookupGenerated(const DecodedResultCacheKey& key);
    std::shared_ptr<const GeneratedFeatureModelResult> LookupGeneratedModel(const DecodedResultCacheKey& key);
    std::shared_ptr<const ReferenceDecodeResult> LookupReference(const DecodedResultCacheKey& key);

    // Each publication moves the payload into a shared object and returns it whether or not it was
    // retained. A payload refused by the publication rule, failing its check or not fitting counts
    // one rejection. `rejection` (optional) receives the rule's code, or InvalidPayload.
    std::shared_ptr<const LivePortraitDecodeResult> Publish(const DecodedResultCacheKey& key,
                                                            LivePortraitDecodeResult result,
                                                            const DecodedResultPublicationContext& context,
                                                            DecodedResultPublicationRejection* rejection = nullptr);
    // Copies the key, checks and measures the face without taking the lock.
    static PreparedCompleted PrepareCompleted(const DecodedResultCacheKey& key, CompletedFaceResult result);
    std::shared_ptr<const CompletedFaceResult> PublishCompleted(const PreparedCompleted& prepared,
                                                                const DecodedResultPublicationContext& context);
    std::shared_ptr<const CompletedFaceResult> PublishCompleted(const DecodedResultCacheKey& key,
                                                                CompletedFaceResult result,
                                                                const DecodedResultPublicationContext& context);
    std::shared_ptr<const GeneratedDetailResult> PublishGenerated(const DecodedResultCacheKey& key,
                                                                  GeneratedDetailResult result,
                                                                  const DecodedResultPublicationContext& context);
    std::shared_ptr<const GeneratedFeatureModelResult> PublishGeneratedModel(
        const DecodedResultCacheKey& key, GeneratedFeatureModelResult result,
        const DecodedResultPublicationContext& context);
    std::shared_ptr<const ReferenceDecodeResult> PublishReference(const DecodedResultCacheKey& key,
                                                                  ReferenceDecodeResult result,
                                                                  const DecodedResultPublicationContext& context);

    // Whether any completed face is stored under a key of that source identity, whatever its other
    // parts. Counts nothing and reorders nothing.
    bool HasCompletedFor(const DecodedResultSourceIdentity& source) const;

    // The bytes an entry of that key and decoded face costs.
    static uint64_t EntryBytes(const DecodedResultCacheKey& key, const LivePortraitDecodeResult& result) noexcept;

    bool ValidateInvariantsForTesting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::inference
