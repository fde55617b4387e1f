#pragma once

// The identities under which decoded, completed, generated and reference faces are stored in and
// found in the decoded-result cache, the prepared-value cache's fast lookup of a prepared source,
// and the rule that decides whether a freshly produced result may be published. Plain values
// without locking: keys are built on the render worker that needs them and compared and hashed
// under the cache's lock. A key carries no pixels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Status.h"
#include "inference/FaceControls.h"

namespace velmora::inference {

// Which prepared source frame, under which render geometry, runtime and temporal settings.
struct DecodedResultSourceIdentity {
    uint64_t cacheEpoch = 0;                 // prepared-value cache epoch; other epochs never match
    std::string contentIdentity;             // content identity text of the source image
    uint64_t preparedSourceFingerprint = 0;  // PreparedDecoderSourceFingerprint of the prepared source
    double renderTime = 0.0;                 // host frame time; focus protection reads it
    double renderScaleX = 0.0;
    double renderScaleY = 0.0;
    std::array<int32_t, 4> renderRect{};  // x1, y1, x2, y2 of the render rectangle, upper edges exclusive
    int32_t components = 0;               // 3 or 4
    int32_t inputEncoding = 0;            // "input_encoding"
    int32_t providerBackend = 0;
    int32_t providerDevice = 0;
    double pixelAspectRatio = 0.0;
    int32_t temporalConsistency = 0;  // "temporal_consistency"
    int32_t temporalRadius = 0;
    uint64_t manifestFingerprint = 0;
    uint64_t temporalDigest = 0;  // 0 without temporal context

    // Doubles compare as IEEE values: -0 equals +0 and a NaN field never equals anything.
    bool operator==(const DecodedResultSourceIdentity&) const = default;
};

// The compositing settings of a completed face, or the marker of a generated or reference payload.
// At most one of the four kind flags is set; none set is an ordinary decoded face.
struct CompletedResultIdentity {
    bool isCompleted = false;
    int32_t detailConsistency = 0;
    int32_t detailConsistencyRadius = 0;
    int32_t uhdDetailReprojection = 0;
    int32_t uhdDetailTemporalDenoise = 0;
    int32_t uhdDenoiseRadius = 0;
    double uhdDetailStrength = 0.0;
    uint64_t completionDigest = 0;
    int32_t generatedFeatureDetail = 0;
    std::string generatedDetailIdentity;
    bool isGeneratedEnhancement = false;
    bool isGeneratedModel = false;
    bool isReference = false;
    int32_t uhdMouthPixels = 0;
    int32_t uhdEyePixels = 0;
    double mouthMotionSmoothing = 0.0;
    double eyeMotionSmoothing = 0.0;
    int32_t featureGeometryRadius = 0;
    int32_t motionBlur = 0;
    double shutterFraction = 0.0;
    double keyframeShare = 0.0;
    int32_t keyframeInterval = 0;
    int32_t keyframeOffset = 0;
    int32_t firstKeyframeOffset = 0;
    int32_t lastKeyframeOffset = 0;
    uint64_t keyframeShareDigest = 0;
    int32_t keyframeRegion = 0;
    double keyframeRegionExpand = 0.0;
    double keyframeRegionSoftness = 0.0;
    int32_t referenceKind = 0;
    int32_t automaticMouthSource = 0;
    int32_t frameEdgeFill = 0;
    double plateGrainMix = 0.0;
    double automaticPlacementSoftness = 0.0;
    int32_t temporalStabilize = 1;

    bool operator==(const CompletedResultIdentity&) const = default;
};

struct DecodedResultCacheKey {
    DecodedResultSourceIdentity source;
    int32_t keyVersion = 1;  // every payload check requires 1
    // A copy of the descriptor of the decoder that produced or will produce the face.
    int32_t publicDimension = 512;
    int32_t nativeDimension = 512;  // generated-detail keys store their output edge here
    int32_t tier = 0;               // 0 full, 1 preview, 2 economy
    int32_t runtimeFamily = 0;      // 0 ONNX Runtime, 1 MLX
    uint64_t graphIdentity = 1;
    uint64_t runtimeSetIdentity = 1;
    int32_t precision = 0;
    int32_t abi = 1;
    VelmoraParameters controls;  // canonical
    CompletedResultIdentity completed;

    // Source identity, key version and decoder fields, completed identity, then the controls. The
    // controls compare as bit patterns, which canonicalisation makes exact.
    bool operator==(const DecodedResultCacheKey& other) const noexcept;
};

// The hasher of the decoded-result cache's map. Equal keys hash alike; the value is ANDed with the
// mask (all ones unless a cache is built with another).
struct DecodedResultCacheKeyHash {
    uint64_t mask = ~uint64_t{0};

    std::size_t operator()(const DecodedResultCacheKey& key) const noexcept;
};

// What the prepared-value cache compares to find a prepared source frame without its full key.
struct PreparedResultFastLookupIdentity {
    uint64_t cacheEpoch = 0;
    std::string contentIdentity;
    double renderTime = 0.0;
    double renderScaleX = 0.0;
    double renderScaleY = 0.0;
    std::array<int32_t, 4> renderRect{};
    int32_t components = 0;
    int32_t inputEncoding = 0;
    double pixelAspectRatio = 0.0;
    int32_t temporalConsistency = 0;
    int32_t temporalRadius = 0;
    uint64_t temporalDigest = 0;
    uint64_t runtimeIdentity = 0;  // never 0 once a runtime exists

    bool operator==(const PreparedResultFastLookupIdentity&) const = default;
};

struct DecodedResultPublicationContext {
    uint32_t status = 0;       // StatusCode value of the operation that produced the payload
    bool provisional = false;  // produced for a provisional presentation
    bool eligible = false;     // the caller offers the payload to the cache
    bool current = false;      // the request that produced it is still current
};

enum class DecodedResultPublicationRejection : uint32_t {
    Published = 0,
    Cancelled = 1,  // status 1
    Failed = 2,     // any other non-zero status
    Provisional = 3,
    Ineligible = 4,
    Stale = 5,
    InvalidPayload = 6,  // the rule passed but the payload failed the cache's check
};

// Canonicalises the controls (a non-finite control returns that status and leaves `key` untouched)
// and assigns `key`: the source identity, the default decoder fields, the canonical controls and a
// default completed identity. Callers fill the decoder fields and the completed identity afterwards.
Status MakeDecodedResultCacheKey(const DecodedResultSourceIdentity& source, const VelmoraParameters& controls,
                                 DecodedResultCacheKey& key);

// Equal identities, and a candidate that is usable for the fast lookup: no temporal context, a
// content identity and a runtime.
bool PreparedResultFastLookupMatches(const PreparedResultFastLookupIdentity& candidate,
                                     const PreparedResultFastLookupIdentity& probe) noexcept;

// A decoded-result hit may be shown without the runtime only for a current request without UHD
// detail (strength exactly 0; -0 counts, NaN does not).
bool CanBypassRuntimeForDecodedHit(bool requestCurrent, double uhdDetailStrength) noexcept;

// Status first, then provisional, eligibility and currency; Published when none rejects.
DecodedResultPublicationRejection EvaluateDecodedResultPublication(
    const DecodedResultPublicationContext& context) noexcept;

}  // namespace velmora::inference
