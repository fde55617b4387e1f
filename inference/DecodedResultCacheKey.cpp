#include "inference/DecodedResultCacheKey.h"

#include <bit>
#include <functional>
#include <utility>

namespace velmora::inference {
namespace {

// Folds field hashes into one value; every field that equality compares takes part, in a fixed order.
class HashFold {
public:
    void Add(uint64_t h) noexcept { seed_ ^= h + 0x9e3779b97f4a7c15ull + (seed_ << 6) + (seed_ >> 2); }
    void Add(int32_t value) noexcept { Add(static_cast<uint64_t>(static_cast<int64_t>(value))); }
    void Add(bool value) noexcept { Add(static_cast<uint64_t>(value ? 1 : 0)); }
    // Both zeros hash alike because they compare equal.
    void Add(double value) noexcept { Add(value == 0.0 ? uint64_t{0} : std::bit_cast<uint64_t>(value)); }
    void Add(const std::string& value) noexcept { Add(static_cast<uint64_t>(std::hash<std::string>{}(value))); }
    void AddBits(double value) noexcept { Add(std::bit_cast<uint64_t>(value)); }

    uint64_t Value() const noexcept { return seed_; }

private:
    uint64_t seed_ = 0;
};

void AddSource(HashFold& fold, const DecodedResultSourceIdentity& s) noexcept {
    fold.Add(s.cacheEpoch);
    fold.Add(s.contentIdentity);
    fold.Add(s.preparedSourceFingerprint);
    fold.Add(s.renderTime);
    fold.Add(s.renderScaleX);
    fold.Add(s.renderScaleY);
    for (int32_t edge : s.renderRect) fold.Add(edge);
    fold.Add(s.components);
    fold.Add(s.inputEncoding);
    fold.Add(s.providerBackend);
    fold.Add(s.providerDevice);
    fold.Add(s.pixelAspectRatio);
    fold.Add(s.temporalConsistency);
    fold.Add(s.temporalRadius);
    fold.Add(s.manifestFingerprint);
    fold.Add(s.temporalDigest);
}

void AddCompleted(HashFold& fold, const CompletedResultIdentity& c) noexcept {
    fold.Add(c.isCompleted);
    fold.Add(c.detailConsistency);
    fold.Add(c.detailConsistencyRadius);
    fold.Add(c.uhdDetailReprojection);
    fold.Add(c.uhdDetailTemporalDenoise);
    fold.Add(c.uhdDenoiseRadius);
    fold.Add(c.uhdDetailStrength);
    fold.Add(c.completionDigest);
    fold.Add(c.generatedFeatureDetail);
    fold.Add(c.generatedDetailIdentity);
    fold.Add(c.isGeneratedEnhancement);
    fold.Add(c.isGeneratedModel);
    fold.Add(c.isReference);
    fold.Add(c.uhdMouthPixels);
    fold.Add(c.uhdEyePixels);
    fold.Add(c.mouthMotionSmoothing);
    fold.Add(c.eyeMotionSmoothing);
    fold.Add(c.featureGeometryRadius);
    fold.Add(c.motionBlur);
    fold.Add(c.shutterFraction);
    fold.Add(c.keyframeShare);
    fold.Add(c.keyframeInterval);
    fold.Add(c.keyframeOffset);
    fold.Add(c.firstKeyframeOffset);
    fold.Add(c.lastKeyframeOffset);
    fold.Add(c.keyframeShareDigest);
    fold.Add(c.keyframeRegion);
    fold.Add(c.keyframeRegionExpand);
    fold.Add(c.keyframeRegionSoftness);
    fold.Add(c.referenceKind);
    fold.Add(c.automaticMouthSource);
    fold.Add(c.frameEdgeFill);
    fold.Add(c.plateGrainMix);
    fold.Add(c.automaticPlacementSoftness);
    fold.Add(c.temporalStabilize);
}

bool SameControlBits(const VelmoraParameters& a, const VelmoraParameters& b) noexcept {
    for (double VelmoraParameters::*member : kFaceControlMembers) {
        if (std::bit_cast<uint64_t>(a.*member) != std::bit_cast<uint64_t>(b.*member)) return false;
    }
    return true;
}

}  // namespace

bool DecodedResultCacheKey::operator==(const DecodedResultCacheKey& other) const noexcept {
    return source == other.source && keyVersion == other.keyVersion && publicDimension == other.publicDimension &&
           nativeDimension == other.nativeDimension && tier == other.tier && runtimeFamily == other.runtimeFamily &&
           graphIdentity == other.graphIdentity && runtimeSetIdentity == other.runtimeSetIdentity &&
           precision == other.precision && abi == other.abi && completed == other.completed &&
           SameControlBits(controls, other.controls);
}

std::size_t DecodedResultCacheKeyHash::operator()(const DecodedResultCacheKey& key) const noexcept {
    HashFold fold;
    AddSource(fold, key.source);
    fold.Add(key.keyVersion);
    fold.Add(key.publicDimension);
    fold.Add(key.nativeDimension);
    fold.Add(key.tier);
    fold.Add(key.runtimeFamily);
    fold.Add(key.graphIdentity);
    fold.Add(key.runtimeSetIdentity);
    fold.Add(key.precision);
    fold.Add(key.abi);
    AddCompleted(fold, key.completed);
    for (double VelmoraParameters::*member : kFaceControlMembers) fold.AddBits(key.controls.*member);
    return static_cast<std::size_t>(fold.Value() & mask);
}

Status MakeDecodedResultCacheKey(const DecodedResultSourceIdentity& source, const VelmoraParameters& controls,
                                 DecodedResultCacheKey& key) {
    VelmoraParameters canonical;
    Status status = CanonicalizeVelmoraParameters(controls, canonical);
    if (!status.ok()) return status;
    DecodedResultCacheKey made;
    made.source = source;
    made.controls = canonical;
    key = std::move(made);
    return Status::Success();
}

bool PreparedResultFastLookupMatches(const PreparedResultFastLookupIdentity& candidate,
                                     const PreparedResultFastLookupIdentity& probe) noexcept {
    // Temporal results depend on neighbouring frames that this identity does not name.
    if (candidate.temporalConsistency != 0 || candidate.temporalRadius != 0 || candidate.temporalDigest != 0) {
        return false;
    }
    if (candidate.contentIdentity.empty() || candidate.runtimeIdentity == 0) return false;
    return candidate == probe;
}

bool CanBypassRuntimeForDecodedHit(bool requestCurrent, double uhdDetailStrength) noexcept {
    return requestCurrent && uhdDetailStrength == 0.0;
}

DecodedResultPublicationRejection EvaluateDecodedResultPublication(
    const DecodedResultPublicationContext& context) noexcept {
    if (context.status == static_cast<uint32_t>(StatusCode::Cancelled))
        return DecodedResultPublicationRejection::Cancelled;
    if (context.status != 0) return DecodedResultPublicationRejection::Failed;
    if (context.provisional) return DecodedResultPublicationRejection::Provisional;
    if (!context.eligible) return DecodedResultPublicationRejection::Ineligible;
    if (!context.current) return DecodedResultPublicationRejection::Stale;
    return DecodedResultPublicationRejection::Published;
}

}  // namespace velmora::inference
