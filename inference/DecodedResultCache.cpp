/*
 * Keeps decoder output and results derived from it in memory under a byte budget, with least
 * recently used entries leaving first. Each entry sits in one of two recency lists, ordinary or
 * transient, and one index finds it by key; a single mutex guards all of that state. Publishing
 * wraps the payload in a shared const pointer, checks and measures it without the lock, then takes
 * the lock to make room and insert it. The caller gets its payload back even when the cache
 * refuses it. Lookups hand out shared pointers, so eviction never destroys a payload that a reader
 * still holds. A focused frame shields entries of nearby render times from newcomers that lie
 * further away.
 */
#include "inference/DecodedResultCache.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::inference {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr std::size_t kGrid = 512;
// 512 * 512 = 262144, the pixel count on which the masks, flows and sample records below are
// sized.
constexpr std::size_t kGridPixels = kGrid * kGrid;
// A landmark list has exactly this many points or is empty.
constexpr std::size_t kLandmarkPoints = 203;
// The float eight units in the last place above 1: the weights of one UHD sample record may sum to
// this much after rounding.
constexpr float kSampleWeightSumLimit = 1.0000009536743164f;

// Clamps instead of wrapping: with b = 10 and a = kMaxU64 - 3 the sum is kMaxU64. A wrapped size
// would look small and slip past the budget.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Measures capacity, not size, because spare capacity occupies memory too. A float vector of size
// 10 and capacity 16 counts 64 bytes.
template <class T>
uint64_t CapacityBytes(const std::vector<T>& values) noexcept {
    const uint64_t capacity = values.capacity();
    return capacity > kMaxU64 / sizeof(T) ? kMaxU64 : capacity * sizeof(T);
}

uint64_t CapacitiesBytes(std::initializer_list<uint64_t> parts) noexcept {
    uint64_t total = 0;
    for (uint64_t part : parts) total = SaturatingAdd(total, part);
    return total;
}

// Integer bounds are unsigned, so negative values fail them.
bool AtMost(int32_t value, uint32_t limit) noexcept { return static_cast<uint32_t>(value) <= limit; }
// NaN and infinity fail, and both bounds are included.
bool FiniteIn(double value, double low, double high) noexcept {
    return std::isfinite(value) && value >= low && value <= high;
}

// True for an empty vector, so presence and length have to be tested separately.
bool AllFinite(const std::vector<float>& values) noexcept {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}
// NaN fails both comparisons, so no separate finite test is needed. An empty vector passes.
bool AllUnit(const std::vector<float>& values) noexcept {
    return std::all_of(values.begin(), values.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}
// Empty means that there are no landmarks, which is allowed; a partial list is not.
bool LandmarksValid(const std::vector<Point2d>& points) noexcept {
    if (points.empty()) return true;
    if (points.size() != kLandmarkPoints) return false;
    return std::all_of(points.begin(), points.end(),
                       [](const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}
bool UnitMaskValid(const std::vector<float>& mask) noexcept {
    return mask.empty() || (mask.size() == kGridPixels && AllUnit(mask));
}

// Three floats per pixel of a square image: 512 gives 786432 and 2048 gives 12582912.
std::size_t RgbFloats(uint64_t dimension) noexcept { return static_cast<std::size_t>(dimension * dimension * 3); }

// A key without markers belongs to a plain decode. The other payload kinds each require exactly
// one marker, so one kind cannot be published under another's key.
bool NoMarkers(const CompletedResultIdentity& c) noexcept {
    return !c.isCompleted && !c.isGeneratedEnhancement && !c.isGeneratedModel && !c.isReference;
}

// ABI 1 accepts any mix of its listed values, while each other known ABI accepts a single
// combination: ABI 3 needs precision 2, tier 2, family 1, native 128 and public 256. An ABI that
// is not listed is refused, so results of a new decoder stay out of the cache until it gets a case
// here.
bool ApprovedDecoder(const DecodedResultCacheKey& k) noexcept {
    const auto oneOf = [](int32_t v, std::initializer_list<int32_t> values) {
        return std::find(values.begin(), values.end(), v) != values.end();
    };
    const auto exactly = [&](int32_t precision, int32_t tier, int32_t family, int32_t native, int32_t publicDim) {
        return k.precision == precision && k.tier == tier && k.runtimeFamily == family && k.nativeDimension == native &&
               k.publicDimension == publicDim;
    };
    switch (k.abi) {
        case 1:
            return oneOf(k.precision, {0, 1}) && oneOf(k.tier, {0, 1, 2}) && oneOf(k.runtimeFamily, {0, 1}) &&
                   oneOf(k.nativeDimension, {128, 256, 512}) && oneOf(k.publicDimension, {256, 512});
        case 2:
        case 6:
        case 9: return exactly(2, 1, 1, 256, 256);
        case 3: return exactly(2, 2, 1, 128, 256);
        case 4:
        case 8: return exactly(0, 1, 0, 256, 256);
        case 5: return exactly(0, 2, 0, 128, 256);
        default: return false;
    }
}

// Checks the settings recorded in the key, not the pixels. The keyframe offsets must also be in
// order: first -3 and last 2 pass, first 2 and last -3 fail. NaN fails wherever FiniteIn is used.
bool CompletedIdentityInRange(const CompletedResultIdentity& c) noexcept {
    return AtMost(c.detailConsistency, 2) && AtMost(c.uhdDetailReprojection, 2) &&
           AtMost(c.uhdDetailTemporalDenoise, 3) && AtMost(c.generatedFeatureDetail, 1) &&
           AtMost(c.uhdMouthPixels, 1) && AtMost(c.uhdEyePixels, 1) && FiniteIn(c.mouthMotionSmoothing, 0.0, 100.0) &&
           FiniteIn(c.eyeMotionSmoothing, 0.0, 100.0) && AtMost(c.featureGeometryRadius, 4) &&
           AtMost(c.motionBlur, 2) && FiniteIn(c.keyframeShare, 0.0, 1.0) && AtMost(c.keyframeInterval, 12) &&
           AtMost(c.keyframeOffset, 11) && c.firstKeyframeOffset >= -48 && c.firstKeyframeOffset <= 48 &&
           c.lastKeyframeOffset >= c.firstKeyframeOffset && c.lastKeyframeOffset <= 48 && AtMost(c.keyframeRegion, 3) &&
           FiniteIn(c.keyframeRegionExpand, 0.0, 50.0) && FiniteIn(c.keyframeRegionSoftness, 0.0, 25.0) &&
           FiniteIn(c.plateGrainMix, 0.0, 1.0) && FiniteIn(c.automaticPlacementSoftness, 0.0, 8.0) &&
           FiniteIn(c.shutterFraction, 0.0, 1.0) && c.detailConsistencyRadius >= 0 && c.uhdDenoiseRadius >= 0 &&
           FiniteIn(c.uhdDetailStrength, 0.0, 1.0);
}

// The record length is deduced from the total: 2621440 floats mean ten per pixel, 1572864 mean
// six, and another size is refused. Only the weights are checked here; the caller tests the
// remaining values for being finite.
bool UhdSamplesValid(const std::vector<float>& samples) noexcept {
    std::size_t stride = 0;
    if (samples.size() == kGridPixels * 10) {
        stride = 10;
    } else if (samples.size() == kGridPixels * 6) {
        stride = 6;
    } else {
        return false;
    }
    const auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    for (std::size_t i = 0; i < samples.size(); i += stride) {
        // Index 2 holds the weight in both layouts. The longer record has two more at 8 and 9, and
        // the three together may not exceed one beyond rounding: 0.5, 0.25 and 0.25 pass, 0.5, 0.5
        // and 0.25 fail.
        const float weight = samples[i + 2];
        if (!unit(weight)) return false;
        if (stride == 10) {
            const float a = samples[i + 8];
            const float b = samples[i + 9];
            if (!unit(a) || !unit(b) || weight + a + b > kSampleWeightSumLimit) return false;
        }
    }
    return true;
}

// The payload's edge must match the key's native dimension, which the generated-detail key uses
// for the output size. Empty pixels are valid.
bool GeneratedDetailValid(const DecodedResultCacheKey& key, const GeneratedDetailResult& result) noexcept {
    const CompletedResultIdentity& c = key.completed;
    if (!c.isGeneratedEnhancement || c.isCompleted || c.isGeneratedModel || c.isReference) return false;
    if (c.generatedFeatureDetail != 1 || c.generatedDetailIdentity.empty() || key.source.contentIdentity.empty()) {
        return false;
    }
    if (result.dimension < 512 || result.dimension > 2048) return false;
    if (static_cast<int64_t>(result.dimension) != static_cast<int64_t>(key.nativeDimension)) return false;
    return result.pixels.empty() || (result.pixels.size() == RgbFloats(result.dimension) && AllFinite(result.pixels));
}

// Checks the key's side here and leaves the buffers to IsGeneratedFeatureModelResultValid.
bool GeneratedModelValid(const DecodedResultCacheKey& key, const GeneratedFeatureModelResult& result) noexcept {
    const CompletedResultIdentity& c = key.completed;
    if (!c.isGeneratedModel || c.isCompleted || c.isGeneratedEnhancement || c.isReference) return false;
    if (c.generatedFeatureDetail != 1 || c.generatedDetailIdentity.empty() || key.source.contentIdentity.empty()) {
        return false;
    }
    return IsGeneratedFeatureModelResultValid(result);
}

// A reference either carries a full decode, held to the same checks as a plain one, or has no RGB
// and carries at least one side product. The kind then decides which flow or field must be
// present.
bool ReferenceValid(const DecodedResultCacheKey& key, const ReferenceDecodeResult& result) noexcept {
    const CompletedResultIdentity& c = key.completed;
    if (!c.isReference || c.isCompleted || c.isGeneratedEnhancement || c.isGeneratedModel) return false;
    if (!AtMost(c.uhdMouthPixels, 1) || !AtMost(c.uhdEyePixels, 1) || !FiniteIn(c.mouthMotionSmoothing, 0.0, 100.0) ||
        !FiniteIn(c.eyeMotionSmoothing, 0.0, 100.0) || !AtMost(c.featureGeometryRadius, 4) ||
        !AtMost(c.referenceKind, 4) || key.source.contentIdentity.empty()) {
        return false;
    }
    const bool noRgb = result.rgb.empty();
    if (noRgb) {
        // Occlusion comes with a decode, so it may not appear without RGB.
        if (!result.occlusion.empty()) return false;
        // With none of these buffers there is nothing worth retaining. The alignment alone does
        // not count.
        if (result.refinedLandmarks.empty() && result.cropLandmarks.empty() && result.featurePlane.empty() &&
            result.featureMask.empty() && result.editFlowPair.empty() && result.registrationField.empty()) {
            return false;
        }
    } else {
        // The plain decode check refuses keys with a marker, so it gets a copy whose completed
        // part is reset.
        DecodedResultCacheKey plain = key;
        plain.completed = CompletedResultIdentity{};
        if (!IsDecodedResultCachePayloadValid(plain, result)) return false;
    }
    const int32_t kind = c.referenceKind;
    // Kinds 1 and 2 need four floats per grid pixel, 1048576 in all, and no RGB. For the other
    // kinds the pair must be empty.
    if (kind == 1 || kind == 2) {
        if (!noRgb || result.editFlowPair.size() != kGridPixels * 4 || !AllFinite(result.editFlowPair)) return false;
    } else if (!result.editFlowPair.empty()) {
        return false;
    }
    // Kinds 3 and 4 need two floats per grid pixel, 524288 in all. Kind 0 therefore carries
    // neither this field nor the flow pair.
    if (kind == 3 || kind == 4) {
        if (!noRgb || result.registrationField.size() != kGridPixels * 2 || !AllFinite(result.registrationField))
            return false;
    } else if (!result.registrationField.empty()) {
        return false;
    }
    if (!LandmarksValid(result.refinedLandmarks) || !LandmarksValid(result.cropLandmarks)) return false;
    if (!UnitMaskValid(result.featurePlane)) return false;
    if (!result.featureMask.empty()) {
        if (result.featureMask.size() != kGridPixels) return false;
        // The mask holds small labels from 0 to 4, not weights.
        if (!std::all_of(result.featureMask.begin(), result.featureMask.end(), [](uint8_t v) { return v <= 4; })) {
            return false;
        }
    }
    return std::isfinite(result.alignment.dx) && std::isfinite(result.alignment.dy) &&
           std::isfinite(result.alignment.response);
}

}  // namespace

Status DecodedResultCacheBytesForMegabytes(int megabytes, uint64_t& bytes) {
    // The cast turns a negative number into a huge one, so a single comparison covers both ends:
    // -1 becomes 4294967295 and is refused. `bytes` is not written then.
    if (static_cast<unsigned>(megabytes) > static_cast<unsigned>(kMaximumDecodedResultCacheMegabytes)) {
        return Status::Error(StatusCode::InvalidArgument, "Decoded result cache must be between 0 and 2048 MiB");
    }
    // The product is formed in 64 bits; 2048 MiB is 2147483648 bytes, which a signed 32-bit
    // integer cannot hold. Zero is accepted and gives a cache that retains nothing.
    bytes = static_cast<uint64_t>(megabytes) * 1048576ull;
    return Status::Success();
}

// The key is checked by itself first, then the payload's own description against the key, and the
// scans over the buffers come last because they cost the most.
bool IsDecodedResultCachePayloadValid(const DecodedResultCacheKey& key,
                                      const LivePortraitDecodeResult& result) noexcept {
    if (!NoMarkers(key.completed) || key.keyVersion != 1) return false;
    if (key.publicDimension != 512 && key.publicDimension != 256) return false;
    if (key.nativeDimension != 128 && key.nativeDimension != 256 && key.nativeDimension != 512) return false;
    if (!AtMost(key.tier, 2) || !AtMost(key.runtimeFamily, 1)) return false;
    if (key.graphIdentity == 0 || key.runtimeSetIdentity == 0 || !ApprovedDecoder(key)) return false;
    if (key.source.contentIdentity.empty()) return false;
    // The public dimension is known to be 256 or 512 by now, so the conversion to unsigned cannot
    // turn a negative value into a large size.
    if (result.rgb.size() != RgbFloats(static_cast<uint64_t>(key.publicDimension))) return false;
    if (result.occlusion.size() != kOcclusionValueCount) return false;
    // Both sides are widened to 64 bits, so an expected -1 does not match 4294967295 as it would
    // after conversion to unsigned.
    const auto same = [](uint32_t value, int32_t expected) {
        return static_cast<int64_t>(value) == static_cast<int64_t>(expected);
    };
    if (!same(result.rgbDimension, key.publicDimension) || !same(result.nativeDimension, key.nativeDimension) ||
        !same(result.kind, key.runtimeFamily) || !same(result.tier, key.tier) ||
        result.graphIdentity != key.graphIdentity || result.runtimeSetIdentity != key.runtimeSetIdentity ||
        !same(result.precision, key.precision) || !same(result.preprocessingAbi, key.abi)) {
        return false;
    }
    return AllFinite(result.rgb) && AllFinite(result.occlusion);
}

// Beyond buffer sizes this checks that the parts fit together: which buffers may occur depends on
// the UHD flag, the presence of UHD samples and the settings in the key. The numbered steps can be
// read on their own, except that values such as the mask's are tested only in the last one.
bool IsCompletedResultCachePayloadValid(const DecodedResultCacheKey& key, const CompletedFaceResult& r) noexcept {
    const CompletedResultIdentity& c = key.completed;
    // Completed results are accepted only from the full 512 decoder at tier 0, so results of the
    // smaller tiers never enter this level.
    if (key.keyVersion != 1 || key.publicDimension != 512 || key.nativeDimension != 512 || key.tier != 0) return false;
    if (!c.isCompleted || c.isGeneratedEnhancement || c.isGeneratedModel || c.isReference) return false;
    if (key.source.contentIdentity.empty() || !AtMost(key.runtimeFamily, 1) || key.abi != 1 ||
        !AtMost(key.precision, 1)) {
        return false;
    }
    if (!CompletedIdentityInRange(c)) return false;

    const LivePortraitDecodeResult& d = r.decoded;
    // The output edge may exceed 512 with UHD detail, so RGB, base and generated buffers are sized
    // by it, while masks and samples stay on the 512 grid.
    const uint64_t dimension = d.rgbDimension;
    // 1. Motion-blur velocities only without UHD detail and with a usable shutter.
    if (!r.blurVelocity.empty()) {
        if (r.blurVelocity.size() != kGridPixels * 2 || r.uhdDetail || !std::isfinite(r.blurShutterFraction) ||
            r.blurShutterFraction <= 0.0 || r.blurShutterFraction > 1.0) {
            return false;
        }
    }
    // 2.
    if (!LandmarksValid(r.landmarks)) return false;
    // 3. The 512 plane belongs to UHD detail.
    if (!r.planeRgb512.empty()) {
        if (r.planeRgb512.size() != kGridPixels * 3 || !AllFinite(r.planeRgb512) || !r.uhdDetail ||
            !std::isfinite(r.planeParamA) || !std::isfinite(r.planeParamB)) {
            return false;
        }
    }
    // 4.
    if (r.hasAuxiliaryMask) {
        // The flag alone is allowed: an empty mask passes, but the UHD samples must exist.
        if (!r.uhdDetail || r.uhdSamples.empty()) return false;
        if (!r.auxiliaryMask.empty() && (r.auxiliaryMask.size() != kGridPixels || !AllUnit(r.auxiliaryMask))) {
            return false;
        }
    }
    // 5. Generated detail only where the key says it applies.
    if (c.generatedFeatureDetail == 0) {
        // A key that says no generated detail was applied must not lead to a face that contains
        // some.
        if (!r.generatedDetailRgb.empty()) return false;
    } else {
        // The pack identity is required even if the result holds no detail, since the key has to
        // tell packs apart.
        if (c.generatedDetailIdentity.empty()) return false;
        if (!r.generatedDetailRgb.empty() &&
            (r.uhdSamples.empty() || r.generatedDetailRgb.size() != RgbFloats(dimension))) {
            return false;
        }
    }
    // 6. Output edge and UHD detail.
    if (dimension < 512 || dimension > 2048) return false;
    if (r.uhdDetail) {
        // UHD detail needs reprojection switched on, and at strength 0 it needs samples to justify
        // the entry. Without UHD detail the edge must be 512 and the strength 0, so a plain result
        // of edge 1024 is refused.
        if (c.uhdDetailReprojection == 0) return false;
        if (c.uhdDetailStrength == 0.0 && r.uhdSamples.empty()) return false;
    } else if (dimension != 512 || c.uhdDetailStrength != 0.0) {
        return false;
    }
    if (d.nativeDimension != 512) return false;
    // 7. The decoder that produced the face is the key's full decoder.
    if (d.tier != 0 || static_cast<int64_t>(d.kind) != static_cast<int64_t>(key.runtimeFamily) ||
        d.graphIdentity == 0 || d.runtimeSetIdentity == 0 || d.graphIdentity != key.graphIdentity ||
        d.runtimeSetIdentity != key.runtimeSetIdentity ||
        static_cast<int64_t>(d.precision) != static_cast<int64_t>(key.precision) || d.preprocessingAbi != 1) {
        return false;
    }
    // 8.
    if (d.rgb.size() != RgbFloats(dimension) && !(d.rgb.empty() && !r.uhdSamples.empty())) return false;
    // Occlusion is required in every case, although the decoded RGB may be missing when UHD
    // samples are present.
    if (d.occlusion.size() != kOcclusionValueCount) return false;
    if (!r.mask.empty() && r.mask.size() != kGridPixels) return false;
    // 9.
    if (!r.uhdSamples.empty()) {
        if (!r.uhdDetail || !UhdSamplesValid(r.uhdSamples)) return false;
        // The base image is optional and may accompany UHD samples only.
        if (!r.baseRgb.empty() && r.baseRgb.size() != RgbFloats(dimension)) return false;
    } else if (!r.baseRgb.empty()) {
        return false;
    }
    // 10.
    return AllFinite(d.rgb) && AllFinite(d.occlusion) && AllFinite(r.uhdSamples) && AllFinite(r.baseRgb) &&
           AllFinite(r.generatedDetailRgb) && AllFinite(r.blurVelocity) && AllUnit(r.mask);
}

// ---- The cache ---------------------------------------------------------------------------------

struct DecodedResultCache::Impl {
    // Exactly one of the five payload pointers is set, and the others stay null. That lets a
    // single list and index serve all payload kinds.
    struct Entry {
        DecodedResultCacheKey key;
        std::shared_ptr<const LivePortraitDecodeResult> decoded;
        std::shared_ptr<const CompletedFaceResult> completed;
        std::shared_ptr<const GeneratedDetailResult> generated;
        std::shared_ptr<const GeneratedFeatureModelResult> generatedModel;
        std::shared_ptr<const ReferenceDecodeResult> reference;
        // The size charged on insertion. Erase subtracts this stored value, so it must not change
        // while the entry is listed.
        uint64_t bytes = 0;
        // Names the list that owns the entry. Erase and Find choose the list by it, so it has to
        // stay as set on insertion.
        bool transient = false;
    };
    using List = std::list<Entry>;
    using Index = std::unordered_map<DecodedResultCacheKey, List::iterator, DecodedResultCacheKeyHash>;

    // The list node, the index node and the payload's shared holder (its control block: a virtual
    // table pointer and two reference counts).
    static constexpr uint64_t kEntryOverheadBytes = (sizeof(Entry) + 2 * sizeof(void*)) +
                                                    (sizeof(Index::value_type) + sizeof(void*) + sizeof(std::size_t)) +
                                                    (sizeof(void*) + 2 * sizeof(int32_t));

    explicit Impl(uint64_t hashMask) : index(0, DecodedResultCacheKeyHash{hashMask}) { index.max_load_factor(1.0f); }

    // Find and Publish take this lock themselves; the other members expect it to be held. It is
    // not recursive, so code that holds it must not call those two.
    mutable std::mutex mutex;
    List ordinary;    // most recently used first
    List transients;  // most recently used first
    std::optional<double> focus;
    // Stores list iterators, which stay valid when other entries are erased and when the entry
    // itself is moved to the front.
    Index index;
    uint64_t maxBytes = 0;
    // Covers both lists; transientBytes is the part of it that belongs to the transient list.
    uint64_t bytes = 0;
    uint64_t transientBytes = 0;
    // Peaks and the counters below survive Clear.
    uint64_t peakEntries = 0;
    uint64_t peakBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t rejections = 0;

    // The strings count twice because the key is stored in the list entry and again in the index.
    // A content identity of capacity 31 adds 62 bytes.
    static uint64_t KeyBytes(const DecodedResultCacheKey& key) noexcept {
        return CapacitiesBytes({kEntryOverheadBytes, 2 * static_cast<uint64_t>(key.source.contentIdentity.capacity()),
                                2 * static_cast<uint64_t>(key.completed.generatedDetailIdentity.capacity())});
    }

    // The distance limit is inclusive. Without a focus, or for a render time that is not finite,
    // nothing is protected.
    bool Protected(double renderTime) const noexcept {
        return focus.has_value() && std::isfinite(renderTime) &&
               std::fabs(renderTime - *focus) <= kDecodedResultFocusProtectionFrames;
    }

    // The index entry goes first, while the key in the list node still exists. Not counted as an
    // eviction here, because replacing an entry uses this too.
    void Erase(List::iterator entry) {
        bytes -= entry->bytes;
        if (entry->transient) transientBytes -= entry->bytes;
        index.erase(entry->key);
        (entry->transient ? transients : ordinary).erase(entry);
    }

    // The least recently used entry of the list that may go for a newcomer, or the list's end when
    // the newcomer must be refused instead.
    List::iterator ChooseVictim(List& list, bool newcomerProtected) {
        // Without a focus this is plain least-recently-used order. The list must not be empty, or
        // there would be no last element to return.
        if (!focus.has_value()) return std::prev(list.end());
        // Walks from the least recently used end and skips protected entries.
        for (auto it = list.end(); it != list.begin();) {
            --it;
            if (!Protected(it->key.source.renderTime)) return it;
        }
        // Everything in the list is protected. A newcomer near the focus may still displace the
        // oldest entry, but one further away may not.
        return newcomerProtected ? std::prev(list.end()) : list.end();
    }

    // Evicts one entry of the list; false when the newcomer is refused instead.
    bool EvictFrom(List& list, bool newcomerProtected) {
        const List::iterator victim = ChooseVictim(list, newcomerProtected);
        if (victim == list.end()) return false;
        Erase(victim);
        ++evictions;
        return true;
    }

    void Reject() { ++rejections; }

    // Retains a checked and measured entry, evicting for it; counts a rejection when it does not fit.
    void Retain(Entry entry) {
        // A key that does not equal itself (a NaN in its source) could never be found or replaced.
        if (!(entry.key == entry.key)) return Reject();
        // An entry with the same key is replaced, so its bytes are released before room is
        // computed. It is gone even if the newcomer is refused afterwards.
        const auto existing = index.find(entry.key);
        if (existing != index.end()) Erase(existing->second);

        const uint64_t m = maxBytes;
        const uint64_t t = std::min(m, kDecodedResultTransientMaxBytes);
        const uint64_t b = entry.bytes;
        const bool newcomerProtected = Protected(entry.key.source.renderTime);
        if (entry.transient) {
            // An entry larger than its limit is refused before anything is evicted. The test also
            // keeps the subtractions t - b and m - b below from wrapping, since t is at most m.
            if (m == 0 || b > t) return Reject();
            // Comparing with the limit minus b avoids an overflowing sum: for m = 100, b = 30 and
            // 80 bytes in use, 80 > 70 asks for an eviction. A transient newcomer evicts other
            // transients only.
            while (!transients.empty() && (transientBytes > t - b || bytes > m - b)) {
                if (!EvictFrom(transients, newcomerProtected)) return Reject();
            }
            // The transient list is empty and ordinary entries still take too much room. They are
            // not evicted for a transient, so it is refused.
            if (bytes > m - b) return Reject();
        } else {
            if (m == 0 || b > m) return Reject();
            // Transients go before any ordinary entry does. If the transient list refuses to give
            // one up, the newcomer is refused without a look at the ordinary list; entries evicted
            // up to then stay evicted.
            while ((!ordinary.empty() || !transients.empty()) && bytes > m - b) {
                if (!EvictFrom(transients.empty() ? ordinary : transients, newcomerProtected)) return Reject();
            }
        }
        Insert(std::move(entry));
    }

    // The key must not be in the index yet, which Retain sees to. Otherwise emplace would insert
    // nothing and the new list node would have no index entry.
    void Insert(Entry entry) {
        List& list = entry.transient ? transients : ordinary;
        list.push_front(std::move(entry));
        // Growing the index may throw. Taking the node out again keeps list and index in step, and
        // the byte totals have not been touched at that point.
        try {
            index.emplace(list.front().key, list.begin());
        } catch (...) {
            list.pop_front();
            throw;
        }
        const Entry& inserted = list.front();
        bytes += inserted.bytes;
        if (inserted.transient) transientBytes += inserted.bytes;
        peakEntries = std::max<uint64_t>(peakEntries, ordinary.size() + transients.size());
        peakBytes = std::max(peakBytes, bytes);
    }

    // The slot selects the payload kind. A hit makes the entry the most recently used of its own
    // list.
    template <class T>
    std::shared_ptr<const T> Find(const DecodedResultCacheKey& key, std::shared_ptr<const T> Entry::*slot) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = index.find(key);
        // An entry that exists but holds another payload kind counts as a miss.
        if (found == index.end() || !((*found->second).*slot)) {
            ++misses;
            return nullptr;
        }
        const List::iterator entry = found->second;
        // Copied under the lock, so the payload outlives an eviction that follows right after.
        std::shared_ptr<const T> payload = (*entry).*slot;
        List& list = entry->transient ? transients : ordinary;
        // Splicing relinks the node without copying it, so the iterator stored in the index stays
        // good.
        list.splice(list.begin(), list, entry);
        ++hits;
        return payload;
    }

    // Applies the publication rule, then the payload's check, then retains it.
    template <class T>
    void Publish(const DecodedResultCacheKey& key, const std::shared_ptr<const T>& payload,
                 std::shared_ptr<const T> Entry::*slot, const DecodedResultPublicationContext& context, bool valid,
                 uint64_t payloadBytes, bool transient, DecodedResultPublicationRejection* outcome) {
        // The publication rule takes precedence: if it refuses, its code is reported and not
        // InvalidPayload, even though `valid` is false as well.
        DecodedResultPublicationRejection code = EvaluateDecodedResultPublication(context);
        if (code == DecodedResultPublicationRejection::Published && !valid) {
            code = DecodedResultPublicationRejection::InvalidPayload;
        }
        // Tells whether the payload was fit to publish, not whether it was kept. Retain may still
        // refuse it for lack of room, and this value stays Published.
        if (outcome != nullptr) *outcome = code;
        if (code != DecodedResultPublicationRejection::Published) {
            std::lock_guard<std::mutex> lock(mutex);
            Reject();
            return;
        }
        // The entry, with its copy of the key, is built before the lock is taken, which keeps
        // other threads waiting for less time.
        Entry entry;
        entry.key = key;
        entry.*slot = payload;
        entry.bytes = SaturatingAdd(KeyBytes(key), payloadBytes);
        entry.transient = transient;
        std::lock_guard<std::mutex> lock(mutex);
        Retain(std::move(entry));
    }
};

namespace {

// Counts heap buffers only. The functions below add the size of their enclosing type, which
// already contains the decode struct itself.
uint64_t DecodedBytes(const LivePortraitDecodeResult& r) noexcept {
    return CapacitiesBytes({CapacityBytes(r.rgb), CapacityBytes(r.occlusion)});
}

uint64_t CompletedBytes(const CompletedFaceResult& r) noexcept {
    return CapacitiesBytes({sizeof(CompletedFaceResult), DecodedBytes(r.decoded), CapacityBytes(r.mask),
                            CapacityBytes(r.uhdSamples), CapacityBytes(r.baseRgb), CapacityBytes(r.generatedDetailRgb),
                            CapacityBytes(r.blurVelocity), CapacityBytes(r.landmarks), CapacityBytes(r.auxiliaryMask),
                            CapacityBytes(r.planeRgb512)});
}

uint64_t GeneratedBytes(const GeneratedDetailResult& r) noexcept {
    return SaturatingAdd(sizeof(GeneratedDetailResult), CapacityBytes(r.pixels));
}

uint64_t GeneratedModelBytes(const GeneratedFeatureModelResult& r) noexcept {
    return CapacitiesBytes(
        {sizeof(GeneratedFeatureModelResult), CapacityBytes(r.residual), CapacityBytes(r.tileCoverage)});
}

uint64_t ReferenceBytes(const ReferenceDecodeResult& r) noexcept {
    return CapacitiesBytes({sizeof(ReferenceDecodeResult), DecodedBytes(r), CapacityBytes(r.refinedLandmarks),
                            CapacityBytes(r.cropLandmarks), CapacityBytes(r.featurePlane), CapacityBytes(r.featureMask),
                            CapacityBytes(r.editFlowPair), CapacityBytes(r.registrationField)});
}

}  // namespace

// An all-ones mask; the other constructor lets the caller choose it.
DecodedResultCache::DecodedResultCache(uint64_t maxBytes) : DecodedResultCache(maxBytes, ~uint64_t{0}) {}

DecodedResultCache::DecodedResultCache(uint64_t maxBytes, uint64_t hashMask) : impl_(std::make_unique<Impl>(hashMask)) {
    impl_->maxBytes = maxBytes;
}

DecodedResultCache::~DecodedResultCache() = default;

// Uses the same formula as Publish, so a caller can predict the charge for a decode.
uint64_t DecodedResultCache::EntryBytes(const DecodedResultCacheKey& key,
                                        const LivePortraitDecodeResult& result) noexcept {
    return SaturatingAdd(Impl::KeyBytes(key), DecodedBytes(result));
}

// Shrinks at once to the new budget; raising it evicts nothing.
void DecodedResultCache::SetMaxBytes(uint64_t maxBytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& s = *impl_;
    s.maxBytes = maxBytes;
    // The transient share has its own ceiling, so it is trimmed first, and the total after it.
    const uint64_t transientLimit = std::min(maxBytes, kDecodedResultTransientMaxBytes);
    while (!s.transients.empty() && s.transientBytes > transientLimit) s.EvictFrom(s.transients, true);
    // Passing true lets protected entries go as well. With false, a list full of protected entries
    // would refuse each time and the loop would not end.
    while ((!s.ordinary.empty() || !s.transients.empty()) && s.bytes > maxBytes) {
        s.EvictFrom(s.transients.empty() ? s.ordinary : s.transients, true);
    }
}

// Affects later evictions only and moves no entry. A value that is not finite clears the focus.
void DecodedResultCache::SetFocusedFrame(std::optional<double> frame) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (frame.has_value() && std::isfinite(*frame)) {
        impl_->focus = frame;
    } else {
        impl_->focus.reset();
    }
}

// Budget, focus, peaks and counters are kept. Payloads held by readers stay alive until those
// readers let go.
void DecodedResultCache::Clear() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->index.clear();
    impl_->ordinary.clear();
    impl_->transients.clear();
    impl_->bytes = 0;
    impl_->transientBytes = 0;
}

// The values are read under one lock and so belong to the same moment.
DecodedResultCacheStats DecodedResultCache::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Impl& s = *impl_;
    DecodedResultCacheStats stats;
    stats.entries = s.ordinary.size() + s.transients.size();
    stats.bytes = s.bytes;
    stats.maxBytes = s.maxBytes;
    stats.peakEntries = s.peakEntries;
    stats.peakBytes = s.peakBytes;
    stats.hits = s.hits;
    stats.misses = s.misses;
    stats.evictions = s.evictions;
    stats.rejections = s.rejections;
    stats.transientEntries = s.transients.size();
    stats.transientBytes = s.transientBytes;
    return stats;
}

std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Lookup(const DecodedResultCacheKey& key) {
    return impl_->Find(key, &Impl::Entry::decoded);
}

std::shared_ptr<const CompletedFaceResult> DecodedResultCache::LookupCompleted(const DecodedResultCacheKey& key) {
    return impl_->Find(key, &Impl::Entry::completed);
}

std::shared_ptr<const GeneratedDetailResult> DecodedResultCache::LookupGenerated(const DecodedResultCacheKey& key) {
    return impl_->Find(key, &Impl::Entry::generated);
}

std::shared_ptr<const GeneratedFeatureModelResult> DecodedResultCache::LookupGeneratedModel(
    const DecodedResultCacheKey& key) {
    return impl_->Find(key, &Impl::Entry::generatedModel);
}

std::shared_ptr<const ReferenceDecodeResult> DecodedResultCache::LookupReference(const DecodedResultCacheKey& key) {
    return impl_->Find(key, &Impl::Entry::reference);
}

std::shared_ptr<const LivePortraitDecodeResult> DecodedResultCache::Publish(
    const DecodedResultCacheKey& key, LivePortraitDecodeResult result, const DecodedResultPublicationContext& context,
    DecodedResultPublicationRejection* rejection) {
    auto shared = std::make_shared<const LivePortraitDecodeResult>(std::move(result));
    // The rule is evaluated before the payload check to spare the scan over all pixels for a
    // result that would be refused anyway. Impl::Publish evaluates it again to obtain the code.
    const bool ruleOk = EvaluateDecodedResultPublication(context) == DecodedResultPublicationRejection::Published;
    const bool valid = ruleOk && IsDecodedResultCachePayloadValid(key, *shared);
    // Tiers other than 0 go to the transient list, with its smaller ceiling and earlier eviction.
    // The 0 bytes given for an invalid payload are never charged.
    impl_->Publish(key, shared, &Impl::Entry::decoded, context, valid, valid ? DecodedBytes(*shared) : 0, key.tier != 0,
                   rejection);
    return shared;
}

// Does the costly check and measurement without the lock, so the result can be published later at
// little cost. An invalid result is still returned, with `valid` false, and is refused on
// publication.
DecodedResultCache::PreparedCompleted DecodedResultCache::PrepareCompleted(const DecodedResultCacheKey& key,
                                                                           CompletedFaceResult result) {
    PreparedCompleted prepared;
    prepared.key = key;
    prepared.result = std::make_shared<const CompletedFaceResult>(std::move(result));
    prepared.valid = IsCompletedResultCachePayloadValid(prepared.key, *prepared.result);
    prepared.bytes = CompletedBytes(*prepared.result);
    return prepared;
}

std::shared_ptr<const CompletedFaceResult> DecodedResultCache::PublishCompleted(
    const PreparedCompleted& prepared, const DecodedResultPublicationContext& context) {
    // An empty prepared value is counted as a rejection, and the caller gets null back.
    const bool valid = prepared.valid && prepared.result != nullptr;
    impl_->Publish(prepared.key, prepared.result, &Impl::Entry::completed, context, valid, prepared.bytes, false,
                   nullptr);
    return prepared.result;
}

std::shared_ptr<const CompletedFaceResult> DecodedResultCache::PublishCompleted(
    const DecodedResultCacheKey& key, CompletedFaceResult result, const DecodedResultPublicationContext& context) {
    const PreparedCompleted prepared = PrepareCompleted(key, std::move(result));
    return PublishCompleted(prepared, context);
}

std::shared_ptr<const GeneratedDetailResult> DecodedResultCache::PublishGenerated(
    const DecodedResultCacheKey& key, GeneratedDetailResult result, const DecodedResultPublicationContext& context) {
    auto shared = std::make_shared<const GeneratedDetailResult>(std::move(result));
    const bool ruleOk = EvaluateDecodedResultPublication(context) == DecodedResultPublicationRejection::Published;
    // Short-circuiting skips the scan when the rule already refuses. The entry is ordinary, so it
    // outlasts transients under pressure.
    const bool valid = ruleOk && GeneratedDetailValid(key, *shared);
    impl_->Publish(key, shared, &Impl::Entry::generated, context, valid, valid ? GeneratedBytes(*shared) : 0, false,
                   nullptr);
    return shared;
}

std::shared_ptr<const GeneratedFeatureModelResult> DecodedResultCache::PublishGeneratedModel(
    const DecodedResultCacheKey& key, GeneratedFeatureModelResult result,
    const DecodedResultPublicationContext& context) {
    auto shared = std::make_shared<const GeneratedFeatureModelResult>(std::move(result));
    const bool ruleOk = EvaluateDecodedResultPublication(context) == DecodedResultPublicationRejection::Published;
    // The model result is checked against the marker of its own key kind, so publishing it under
    // the composed delta's key is refused.
    const bool valid = ruleOk && GeneratedModelValid(key, *shared);
    impl_->Publish(key, shared, &Impl::Entry::generatedModel, context, valid, valid ? GeneratedModelBytes(*shared) : 0,
                   false, nullptr);
    return shared;
}

std::shared_ptr<const ReferenceDecodeResult> DecodedResultCache::PublishReference(
    const DecodedResultCacheKey& key, ReferenceDecodeResult result, const DecodedResultPublicationContext& context) {
    auto shared = std::make_shared<const ReferenceDecodeResult>(std::move(result));
    const bool ruleOk = EvaluateDecodedResultPublication(context) == DecodedResultPublicationRejection::Published;
    const bool valid = ruleOk && ReferenceValid(key, *shared);
    // References are ordinary entries whatever the key's tier, unlike plain decodes.
    impl_->Publish(key, shared, &Impl::Entry::reference, context, valid, valid ? ReferenceBytes(*shared) : 0, false,
                   nullptr);
    return shared;
}

// The index needs a full key, so this walks both lists and compares the source part alone; a match
// with other completed settings counts too. Recency and the hit counters do not change.
bool DecodedResultCache::HasCompletedFor(const DecodedResultSourceIdentity& source) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const Impl::List* list : {&impl_->ordinary, &impl_->transients}) {
        for (const Impl::Entry& entry : *list) {
            if (entry.completed && entry.key.source == source) return true;
        }
    }
    return false;
}

bool DecodedResultCache::ValidateInvariantsForTesting() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Impl& s = *impl_;
    // Equal counts, together with the lookup of each entry below, also rule out index entries that
    // point to nothing.
    if (s.index.size() != s.ordinary.size() + s.transients.size()) return false;
    uint64_t total = 0;
    uint64_t transientTotal = 0;
    for (const Impl::List* list : {&s.ordinary, &s.transients}) {
        const bool transient = list == &s.transients;
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->transient != transient) return false;
            const int filled = (it->decoded ? 1 : 0) + (it->completed ? 1 : 0) + (it->generated ? 1 : 0) +
                               (it->generatedModel ? 1 : 0) + (it->reference ? 1 : 0);
            if (filled != 1) return false;
            const auto found = s.index.find(it->key);
            // Addresses are compared because iterators of two different lists may not be compared
            // with each other.
            if (found == s.index.end() || &*found->second != &*it) return false;
            total += it->bytes;
            if (transient) transientTotal += it->bytes;
        }
    }
    const uint64_t entries = s.ordinary.size() + s.transients.size();
    // The recounted sums must match the running totals, which must respect both limits, and a peak
    // may never lie below the current value.
    return total == s.bytes && transientTotal == s.transientBytes && s.bytes <= s.maxBytes &&
           s.transientBytes <= std::min(s.maxBytes, kDecodedResultTransientMaxBytes) && s.peakEntries >= entries &&
           s.peakBytes >= s.bytes;
}

}  // namespace velmora::inference
