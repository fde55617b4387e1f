/*
 * Exercises the decoded-result cache through its public interface: what it accepts, what an entry
 * costs, what it evicts and how it holds up under concurrent use. Helpers build a key and a
 * payload that agrees with it, so a test can spoil one detail or repeat a publication under
 * another key. Budget tests compute an entry's cost from a model of the cache's layout, then size
 * the cache in multiples of it. Outcomes are read through lookups and statistics, and since
 * lookups change both recency and hit counts, their order matters. No cache is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inference/DecodedResultCache.h"

namespace velmora::inference {
namespace {

// One value per pixel of a 512 x 512 plane, 262,144 in total; planes with several floats per pixel
// multiply it, such as by 3 for RGB.
constexpr std::size_t kPixels512 = 512 * 512;
// The context to which no publication rule objects, so a refusal under it comes from the key, the
// payload or the budget. In order the fields are a result code (0 passes, 1 is cancelled, 10 is
// failed), the provisional flag, the eligible flag and the flag that is false for a stale result.
constexpr DecodedResultPublicationContext kAccepting{0, false, true, true};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The key of a decoded 256 x 256 face of the full decoder, named by its content identity.
DecodedResultCacheKey DecodeKey(const std::string& name, double time = 0.0, int32_t tier = 0) {
    // Fields not set here keep their defaults, which DecodedFaceCheck shows to be valid with this
    // shape. Tier 0 gives an ordinary entry, while tiers 1 and 2 give transient ones, which have a
    // limit of their own and are evicted first.
    DecodedResultCacheKey key;
    key.source.contentIdentity = name;
    key.source.renderTime = time;
    key.publicDimension = 256;
    key.nativeDimension = 256;
    key.tier = tier;
    return key;
}

// A decoded face matching the key; `capacity` floats are reserved for the RGB so that an entry can
// be made to cost more than its pixels.
LivePortraitDecodeResult DecodeFor(const DecodedResultCacheKey& key, std::size_t capacity = 0) {
    // The identifying fields are copied from the key because the payload check compares the two; a
    // result left at its own defaults would be refused for a key with another tier or edge.
    LivePortraitDecodeResult result;
    const std::size_t floats = static_cast<std::size_t>(key.publicDimension) * key.publicDimension * 3;
    // Reserving before assigning matters: assign keeps a capacity that is already large enough, so
    // the surplus survives and is charged to the entry. With an edge of 256 the RGB needs 256 *
    // 256 * 3 = 196,608 floats, or 786,432 bytes, and a smaller `capacity`, such as the default 0,
    // has no effect.
    result.rgb.reserve(std::max(capacity, floats));
    result.rgb.assign(floats, 0.5f);
    result.occlusion.assign(kOcclusionValueCount, 1.0f);
    result.rgbDimension = static_cast<uint32_t>(key.publicDimension);
    result.nativeDimension = static_cast<uint32_t>(key.nativeDimension);
    result.kind = static_cast<uint32_t>(key.runtimeFamily);
    result.tier = static_cast<uint32_t>(key.tier);
    result.graphIdentity = key.graphIdentity;
    result.runtimeSetIdentity = key.runtimeSetIdentity;
    result.precision = static_cast<uint32_t>(key.precision);
    result.preprocessingAbi = static_cast<uint32_t>(key.abi);
    return result;
}

// An entry's record as the cache defines it: the key, the five payload holders (decoded,
// completed, generated, generated-model and reference face; one is set), the entry's byte count
// and its transient flag.
struct EntryRecord {
    // No object of this type is created; it exists for its size and as the list's element type.
    // Its members must follow the cache's own record, since a field added there or different
    // padding would shift the budgets computed from this sizeof.
    DecodedResultCacheKey key;
    std::shared_ptr<const void> payloads[5];
    uint64_t bytes = 0;
    bool transient = false;
};

// The fixed part of an entry: its list node (the record and two links), its index node (the key
// with the list position, the next link and the cached hash) and the control block of the
// payload's holder (a virtual table pointer and two reference counts).
constexpr uint64_t kListNodeBytes = sizeof(EntryRecord) + 2 * sizeof(void*);
// The pair with a const key mirrors the value type of a hash map node; the list iterator matters
// here just for its size.
constexpr uint64_t kIndexNodeBytes = sizeof(std::pair<const DecodedResultCacheKey, std::list<EntryRecord>::iterator>) +
                                     sizeof(void*) + sizeof(std::size_t);
// On a 64-bit platform this comes to 8 + 2 * 4 = 16 bytes.
constexpr uint64_t kHolderBytes = sizeof(void*) + 2 * sizeof(int32_t);
constexpr uint64_t kFixedEntryBytes = kListNodeBytes + kIndexNodeBytes + kHolderBytes;

// The variable part: the key is held twice (in the list node and in the index node), each copy
// owning the reserved capacity of both identity strings, and the decode owns its vectors'
// capacities.
uint64_t VariableBytes(const DecodedResultCacheKey& key, const LivePortraitDecodeResult& decoded) {
    // Capacity is charged rather than size because it is what the containers have reserved. A
    // short string reports the capacity of its inline buffer, so even an identity that was never
    // set can add bytes to the sum.
    return 2 * key.source.contentIdentity.capacity() + 2 * key.completed.generatedDetailIdentity.capacity() +
           (decoded.rgb.capacity() + decoded.occlusion.capacity()) * sizeof(float);
}

// Builds a whole payload just to read its vector capacities, so the result matches what Publish
// stores for the same arguments. Names in the budget tests fit the inline buffer of the common
// string implementations, so entries with equal RGB capacity cost the same whatever their name,
// and a budget of 3 * entry holds exactly three.
uint64_t EntryOf(const DecodedResultCacheKey& key, std::size_t capacity = 0) {
    return kFixedEntryBytes + VariableBytes(key, DecodeFor(key, capacity));
}

// Acceptance is inferred from the rejection counter, because the cache hands the payload back
// whether or not it was kept. Replacing an entry or evicting others still counts as success. A
// rejection caused by another thread between the two readings would be taken for this one, so use
// it from a single thread.
bool Publish(DecodedResultCache& cache, const DecodedResultCacheKey& key, std::size_t capacity = 0) {
    const uint64_t before = cache.GetStats().rejections;
    cache.Publish(key, DecodeFor(key, capacity), kAccepting);
    return cache.GetStats().rejections == before;
}

// Not a neutral probe: the lookup adds a hit or a miss and makes a found entry the most recently
// used. Some tests call it just to change the eviction order, so adding or moving a call can
// change what is evicted later.
bool Holds(DecodedResultCache& cache, const DecodedResultCacheKey& key) { return cache.Lookup(key) != nullptr; }

// The fields left at their defaults match those that Completed() leaves at theirs, so the pair
// passes the completed-face check as it stands.
DecodedResultCacheKey CompletedKey(const std::string& name) {
    DecodedResultCacheKey key;
    key.source.contentIdentity = name;
    key.completed.isCompleted = true;
    return key;
}

// A completed 512 face without UHD detail.
CompletedFaceResult Completed() {
    // The mask is optional, as CompletedFaceCheck shows, but filling it lets a test spoil a single
    // value in it.
    CompletedFaceResult result;
    result.decoded.rgb.assign(kPixels512 * 3, 0.5f);
    result.decoded.occlusion.assign(kOcclusionValueCount, 1.0f);
    result.mask.assign(kPixels512, 1.0f);
    return result;
}

// Starts from the 256-edge decode key so that a payload from DecodeFor fits it. The kind decides
// which planes the payload may carry.
DecodedResultCacheKey ReferenceKey(const std::string& name, int32_t kind) {
    DecodedResultCacheKey key = DecodeKey(name);
    key.completed.isReference = true;
    key.completed.referenceKind = kind;
    return key;
}

// Model and enhancement keys differ in a single marker: the conditional selects one of the two
// members and sets it, leaving the other at its default. Each publication path refuses a key that
// carries the other's marker.
DecodedResultCacheKey GeneratedKey(const std::string& name, bool model) {
    DecodedResultCacheKey key;
    key.source.contentIdentity = name;
    key.nativeDimension = 512;
    key.completed.generatedFeatureDetail = 1;
    key.completed.generatedDetailIdentity = "pack";
    (model ? key.completed.isGeneratedModel : key.completed.isGeneratedEnhancement) = true;
    return key;
}

// ---- Publication rule and payload checks --------------------------------------------------------

TEST(DecodedResultCache, PublicationOutcomesAndRejections) {
    struct Case {
        const char* name;
        DecodedResultPublicationContext context;
        bool corruptPayload;
        DecodedResultPublicationRejection expected;
    };
    // One reason is reported even when several apply. {1, true, true, true} is both cancelled and
    // provisional and must come back as Cancelled; a stale context with an infinite RGB value must
    // come back as Stale, so the context is judged before the payload.
    const Case cases[] = {
        {"accepted", kAccepting, false, DecodedResultPublicationRejection::Published},
        {"cancelled before provisional", {1, true, true, true}, false, DecodedResultPublicationRejection::Cancelled},
        {"failed", {10, false, true, true}, false, DecodedResultPublicationRejection::Failed},
        {"provisional", {0, true, true, true}, false, DecodedResultPublicationRejection::Provisional},
        {"ineligible", {0, false, false, true}, false, DecodedResultPublicationRejection::Ineligible},
        {"stale", {0, false, true, false}, false, DecodedResultPublicationRejection::Stale},
        {"rule first, then the payload", {0, false, true, false}, true, DecodedResultPublicationRejection::Stale},
        {"invalid payload", kAccepting, true, DecodedResultPublicationRejection::InvalidPayload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedResultCache cache(64u << 20);
        const DecodedResultCacheKey key = DecodeKey("face");
        LivePortraitDecodeResult payload = DecodeFor(key);
        if (c.corruptPayload) payload.rgb[7] = std::numeric_limits<float>::infinity();
        // Preset to an arbitrary value so that a Publish that left the outcome unwritten would not
        // match the expectation by chance.
        auto outcome = static_cast<DecodedResultPublicationRejection>(99);
        const auto shared = cache.Publish(key, std::move(payload), c.context, &outcome);
        ASSERT_NE(shared, nullptr) << "the caller always gets its payload back";
        EXPECT_EQ(shared->rgb.size(), 256u * 256u * 3u);
        EXPECT_EQ(outcome, c.expected);
        const bool published = c.expected == DecodedResultPublicationRejection::Published;
        const DecodedResultCacheStats stats = cache.GetStats();
        EXPECT_EQ(stats.entries, published ? 1u : 0u);
        // A refusal leaves no entry and counts once, whatever its reason.
        EXPECT_EQ(stats.rejections, published ? 0u : 1u);
        // A published payload is found as the very object that Publish returned, not as an equal
        // copy. After a refusal the lookup gives null, which differs from `shared` because that
        // was asserted to be non-null.
        EXPECT_EQ(cache.Lookup(key) == shared, published);
        EXPECT_TRUE(cache.ValidateInvariantsForTesting());
    }
}

TEST(DecodedResultCache, ApprovedDecoders) {
    struct Case {
        int32_t abi, precision, tier, family, native, publicDim;
        bool approved;
    };
    // Approval depends on the combination of columns, and several refused rows differ from an
    // accepted one in a single value. Contract 9 is accepted with tier 1 and refused with tier 2
    // at the same edges; contract 3 with tier 2 is accepted at native edge 128 and refused at 256;
    // contract 5 is refused once its precision goes from 0 to 1.
    const Case cases[] = {
        {1, 0, 0, 0, 512, 512, true},  {1, 1, 2, 1, 128, 256, true},  {1, 0, 1, 0, 256, 512, true},
        {1, 2, 0, 0, 512, 512, false}, {1, 0, 0, 0, 64, 256, false},  {2, 2, 1, 1, 256, 256, true},
        {6, 2, 1, 1, 256, 256, true},  {9, 2, 1, 1, 256, 256, true},  {9, 2, 2, 1, 256, 256, false},
        {3, 2, 2, 1, 128, 256, true},  {3, 2, 2, 1, 256, 256, false}, {4, 0, 1, 0, 256, 256, true},
        {8, 0, 1, 0, 256, 256, true},  {8, 0, 1, 1, 256, 256, false}, {5, 0, 2, 0, 128, 256, true},
        {5, 1, 2, 0, 128, 256, false}, {7, 0, 1, 0, 256, 256, false}, {0, 0, 0, 0, 512, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "abi " << c.abi << " precision " << c.precision << " tier " << c.tier
                                        << " family " << c.family << " native " << c.native << " public "
                                        << c.publicDim);
        DecodedResultCacheKey key = DecodeKey("face");
        key.abi = c.abi;
        key.precision = c.precision;
        key.tier = c.tier;
        key.runtimeFamily = c.family;
        key.nativeDimension = c.native;
        key.publicDimension = c.publicDim;
        // DecodeFor copies these columns from the key, so key and result agree in each row and the
        // verdict rests on the combination itself.
        EXPECT_EQ(IsDecodedResultCachePayloadValid(key, DecodeFor(key)), c.approved);
    }
}

TEST(DecodedResultCache, DecodedFaceCheck) {
    using Change = std::function<void(DecodedResultCacheKey&, LivePortraitDecodeResult&)>;
    // Each change breaks one rule of an otherwise valid pair. The entries named "result of another
    // ..." alter the result alone, so that it no longer matches its key.
    const std::pair<const char*, Change> failing[] = {
        {"completed marker", [](auto& k, auto&) { k.completed.isCompleted = true; }},
        {"reference marker", [](auto& k, auto&) { k.completed.isReference = true; }},
        {"key version", [](auto& k, auto&) { k.keyVersion = 2; }},
        {"no graph identity",
         [](auto& k, auto& r) {
             // Both sides are zeroed so that they still agree; the refusal then comes from the
             // zero identity itself and not from a mismatch.
             k.graphIdentity = 0;
             r.graphIdentity = 0;
         }},
        {"no runtime set",
         [](auto& k, auto& r) {
             // Zeroed on both sides for the same reason as the graph identity above.
             k.runtimeSetIdentity = 0;
             r.runtimeSetIdentity = 0;
         }},
        {"no content identity", [](auto& k, auto&) { k.source.contentIdentity.clear(); }},
        {"RGB one float short", [](auto&, auto& r) { r.rgb.pop_back(); }},
        {"occlusion one float long", [](auto&, auto& r) { r.occlusion.push_back(0.0f); }},
        {"result of another edge", [](auto&, auto& r) { r.rgbDimension = 512; }},
        {"result of another tier", [](auto&, auto& r) { r.tier = 1; }},
        {"result of another graph", [](auto&, auto& r) { r.graphIdentity = 9; }},
        {"result of another contract", [](auto&, auto& r) { r.preprocessingAbi = 2; }},
        {"NaN in the RGB", [](auto&, auto& r) { r.rgb.back() = std::nanf(""); }},
        {"infinity in the occlusion", [](auto&, auto& r) { r.occlusion[3] = -INFINITY; }},
    };
    const DecodedResultCacheKey baseKey = DecodeKey("face");
    // Without this baseline the refusals below would prove nothing, since a pair that was invalid
    // from the start would satisfy them too.
    ASSERT_TRUE(IsDecodedResultCachePayloadValid(baseKey, DecodeFor(baseKey)));
    for (const auto& [name, change] : failing) {
        SCOPED_TRACE(name);
        // Key and result are made afresh for each case, so one change cannot carry over into the
        // next.
        DecodedResultCacheKey key = baseKey;
        LivePortraitDecodeResult result = DecodeFor(key);
        change(key, result);
        EXPECT_FALSE(IsDecodedResultCachePayloadValid(key, result));
    }
}

TEST(DecodedResultCache, CompletedFaceCheck) {
    using Change = std::function<void(DecodedResultCacheKey&, CompletedFaceResult&)>;
    // Turns a plain face into one with UHD detail, which takes a change on both sides: the key
    // asks for reprojection, and the result has an edge of 1024 with its RGB replaced by `stride`
    // floats for each pixel of a 512 plane. Strides 6 and 10 are accepted, 8 is not. The fill of
    // 0.25 keeps the weights valid: the three weights of a 10-float sample sum to 0.75.
    const auto uhd = [](DecodedResultCacheKey& k, CompletedFaceResult& r, std::size_t stride) {
        k.completed.uhdDetailReprojection = 1;
        k.completed.uhdDetailStrength = 0.5;
        r.uhdDetail = true;
        r.decoded.rgbDimension = 1024;
        r.decoded.rgb.clear();
        r.uhdSamples.assign(kPixels512 * stride, 0.25f);
    };
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    // Cases that need several fields set them together, so that a refusal can be traced to the one
    // thing the case is named after.
    const Case cases[] = {
        {"plain 512 face", [](auto&, auto&) {}, true},
        {"no mask", [](auto&, auto& r) { r.mask.clear(); }, true},
        {"motion-blur velocity",
         [](auto&, auto& r) {
             // Velocity takes two floats per pixel and needs a shutter fraction above its default;
             // the next case supplies the same velocity without the fraction and is refused.
             r.blurVelocity.assign(kPixels512 * 2, 1.0f);
             r.blurShutterFraction = 0.5;
         },
         true},
        {"velocity with a closed shutter", [](auto&, auto& r) { r.blurVelocity.assign(kPixels512 * 2, 1.0f); }, false},
        {"203 landmarks",
         [](auto&, auto& r) {
             // The landmark list holds either nothing, as in the plain face, or exactly 203
             // points; 202 are refused below.
             r.landmarks.assign(203, Point2d{1.0, 2.0});
         },
         true},
        {"202 landmarks",
         [](auto&, auto& r) {
             r.landmarks.assign(202, Point2d{1.0, 2.0});
         },
         false},
        {"a NaN landmark",
         [](auto&, auto& r) {
             // The count is right here, so the refusal comes from the single NaN coordinate.
             r.landmarks.assign(203, Point2d{});
             r.landmarks[5].y = kNaN;
         },
         false},
        {"mask value above 1", [](auto&, auto& r) { r.mask[9] = 1.5f; }, false},
        {"tier-1 decode", [](auto&, auto& r) { r.decoded.tier = 1; }, false},
        {"moving-preview contract", [](auto& k, auto&) { k.abi = 2; }, false},
        {"decode of another graph", [](auto&, auto& r) { r.decoded.graphIdentity = 2; }, false},
        {"1024 edge without UHD detail",
         [](auto&, auto& r) {
             // The edge and the RGB size agree with each other, so what is refused is the 1024
             // edge on a face without UHD detail.
             r.decoded.rgbDimension = 1024;
             r.decoded.rgb.assign(1024 * 1024 * 3, 0.5f);
         },
         false},
        {"negative detail consistency", [](auto& k, auto&) { k.completed.detailConsistency = -1; }, false},
        {"NaN mouth smoothing", [](auto& k, auto&) { k.completed.mouthMotionSmoothing = kNaN; }, false},
        {"last keyframe before the first",
         [](auto& k, auto&) {
             // The offsets form a range whose first value may not exceed its last; here 3 > 2.
             k.completed.firstKeyframeOffset = 3;
             k.completed.lastKeyframeOffset = 2;
         },
         false},
        {"generated detail not applying", [](auto&, auto& r) { r.generatedDetailRgb.assign(kPixels512 * 3, 0.5f); },
         false},
        {"generated detail without pack identity", [](auto& k, auto&) { k.completed.generatedFeatureDetail = 1; },
         false},
        {"512 plane without UHD detail", [](auto&, auto& r) { r.planeRgb512.assign(kPixels512 * 3, 0.5f); }, false},
        {"auxiliary mask without UHD detail", [](auto&, auto& r) { r.hasAuxiliaryMask = true; }, false},
        {"UHD detail from 6-float samples", [&](auto& k, auto& r) { uhd(k, r, 6); }, true},
        {"UHD detail with a base and a plane",
         [&](auto& k, auto& r) {
             // The two optional images have different edges: the base follows the 1024 edge of the
             // face, while the plane stays at 512.
             uhd(k, r, 6);
             r.baseRgb.assign(1024 * 1024 * 3, 0.5f);
             r.planeRgb512.assign(kPixels512 * 3, 0.5f);
         },
         true},
        {"UHD detail without reprojection",
         [&](auto& k, auto& r) {
             // The result still carries its samples, but the key no longer asks for reprojection,
             // so the two disagree.
             uhd(k, r, 6);
             k.completed.uhdDetailReprojection = 0;
         },
         false},
        {"UHD detail and motion blur",
         [&](auto& k, auto& r) {
             // Velocity with an open shutter is valid on a plain face, as shown above; it is the
             // combination with UHD detail that is refused.
             uhd(k, r, 6);
             r.blurVelocity.assign(kPixels512 * 2, 1.0f);
             r.blurShutterFraction = 1.0;
         },
         false},
        {"base without samples", [](auto&, auto& r) { r.baseRgb.assign(kPixels512 * 3, 0.5f); }, false},
        {"10-float weights summing to the rounding limit",
         [&](auto& k, auto& r) {
             // In a 10-float sample the weights are the floats at 2, 8 and 9. Here they sum to 0.5
             // + 0.25 + 0.2500009 = 1.0000009, an excess small enough to pass as float rounding.
             uhd(k, r, 10);
             r.uhdSamples[2] = 0.5f;
             r.uhdSamples[8] = 0.25f;
             r.uhdSamples[9] = 0.2500009f;
         },
         true},
        {"10-float weights summing above 1",
         [&](auto& k, auto& r) {
             // The sum is now 0.5 + 0.5 + 0.01 = 1.01, too far above 1 to be rounding, although
             // each weight on its own lies between 0 and 1.
             uhd(k, r, 10);
             r.uhdSamples[2] = 0.5f;
             r.uhdSamples[8] = 0.5f;
             r.uhdSamples[9] = 0.01f;
         },
         false},
        {"sample weight below 0",
         [&](auto& k, auto& r) {
             // Float 2 is the weight of a 6-float sample; this is the one of the sample at index
             // 7, float 44 of the vector, so the check has to look past the first sample.
             uhd(k, r, 6);
             r.uhdSamples[6 * 7 + 2] = -0.1f;
         },
         false},
        {"samples of 8 floats", [&](auto& k, auto& r) { uhd(k, r, 8); }, false},
        {"auxiliary mask with UHD detail",
         [&](auto& k, auto& r) {
             // The flag and the 512 x 512 mask are set together, and the mask has one value per
             // pixel of the 512 plane even though the face has an edge of 1024.
             uhd(k, r, 6);
             r.hasAuxiliaryMask = true;
             r.auxiliaryMask.assign(kPixels512, 0.5f);
         },
         true},
        {"generated detail over UHD detail",
         [&](auto& k, auto& r) {
             // Generated detail needs three things that agree: the flag in the key, a pack
             // identity and pixels at the edge of the face, which is 1024 here because of the UHD
             // detail.
             uhd(k, r, 6);
             k.completed.generatedFeatureDetail = 1;
             k.completed.generatedDetailIdentity = "pack";
             r.generatedDetailRgb.assign(1024 * 1024 * 3, 0.5f);
         },
         true},
        {"no RGB and no samples", [](auto&, auto& r) { r.decoded.rgb.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedResultCacheKey key = CompletedKey("face");
        CompletedFaceResult result = Completed();
        c.change(key, result);
        EXPECT_EQ(IsCompletedResultCachePayloadValid(key, result), c.valid);
    }
}

TEST(DecodedResultCache, ReferenceGeneratedAndModelChecks) {
    // The budget is large enough for the payloads below to stay without evictions, so a failed
    // lookup means that the publication was refused.
    DecodedResultCache cache(256u << 20);
    // Takes the result by value, so the caller can go on changing its own copy. Each call uses a
    // name of its own; with a repeated name, an entry kept earlier could be confused with the
    // outcome of the current publication.
    const auto referenceKept = [&](const DecodedResultCacheKey& key, ReferenceDecodeResult result) {
        cache.PublishReference(key, std::move(result), kAccepting);
        return cache.LookupReference(key) != nullptr;
    };
    {
        ReferenceDecodeResult decoded;
        // Assigns just the decode part of the reference result and leaves the reference-specific
        // fields at their defaults. DecodedFaceCheck shows that the reference marker alone fails
        // the decode check, which is why the marker has to be left out when this part is checked.
        static_cast<LivePortraitDecodeResult&>(decoded) = DecodeFor(DecodeKey("r0"));
        EXPECT_TRUE(referenceKept(ReferenceKey("r0", 0), decoded)) << "a decode checked under a plain key";
        decoded.rgb[0] = std::nanf("");
        EXPECT_FALSE(referenceKept(ReferenceKey("r0b", 0), decoded));
        ReferenceDecodeResult empty;
        EXPECT_FALSE(referenceKept(ReferenceKey("r1", 0), empty)) << "nothing at all";
        // A reference result does not need a decoded face: 203 refined landmarks are enough. A NaN
        // in the alignment then spoils the same result.
        ReferenceDecodeResult landmarksOnly;
        landmarksOnly.refinedLandmarks.assign(203, Point2d{3.0, 4.0});
        EXPECT_TRUE(referenceKept(ReferenceKey("r2", 0), landmarksOnly));
        landmarksOnly.alignment.dy = kNaN;
        EXPECT_FALSE(referenceKept(ReferenceKey("r2b", 0), landmarksOnly));
        // Four floats per pixel belong to kind 2; the same payload is refused under kind 3.
        ReferenceDecodeResult plane4;
        plane4.editFlowPair.assign(kPixels512 * 4, 0.0f);
        EXPECT_TRUE(referenceKept(ReferenceKey("r3", 2), plane4));
        EXPECT_FALSE(referenceKept(ReferenceKey("r4", 3), plane4)) << "kind 3 carries the two-channel plane";
        // Kind 4 is accepted with a plane of two floats per pixel, with or without a feature mask.
        ReferenceDecodeResult plane2;
        plane2.registrationField.assign(kPixels512 * 2, 0.0f);
        EXPECT_TRUE(referenceKept(ReferenceKey("r5", 4), plane2));
        // The mask holds small labels of which 4 is still accepted; a single 5 among the 262,144
        // values is enough for a refusal.
        plane2.featureMask.assign(kPixels512, 4);
        EXPECT_TRUE(referenceKept(ReferenceKey("r6", 4), plane2));
        plane2.featureMask[11] = 5;
        EXPECT_FALSE(referenceKept(ReferenceKey("r7", 4), plane2));
        EXPECT_FALSE(referenceKept(ReferenceKey("r8", 5), landmarksOnly)) << "kind out of range";
    }
    const auto generatedKept = [&](const DecodedResultCacheKey& key, GeneratedDetailResult result) {
        cache.PublishGenerated(key, std::move(result), kAccepting);
        return cache.LookupGenerated(key) != nullptr;
    };
    // The dimension has to equal the native edge that GeneratedKey sets, which is 512.
    GeneratedDetailResult generated;
    generated.dimension = 512;
    generated.pixels.assign(kPixels512 * 3, 0.5f);
    EXPECT_TRUE(generatedKept(GeneratedKey("g0", false), generated));
    // A generated result without pixels is a valid entry of its own, provided that its dimension
    // still matches the key.
    GeneratedDetailResult noPixels;
    noPixels.dimension = 512;
    EXPECT_TRUE(generatedKept(GeneratedKey("g1", false), noPixels));
    noPixels.dimension = 1024;
    EXPECT_FALSE(generatedKept(GeneratedKey("g2", false), noPixels)) << "edge differs from the key's";
    EXPECT_FALSE(generatedKept(GeneratedKey("g3", true), generated)) << "a model key";
    // The marker and the pixels stay valid, so the refusal comes from the cleared pack identity.
    DecodedResultCacheKey noPack = GeneratedKey("g4", false);
    noPack.completed.generatedDetailIdentity.clear();
    EXPECT_FALSE(generatedKept(noPack, generated));

    const auto modelKept = [&](const DecodedResultCacheKey& key, GeneratedFeatureModelResult result) {
        cache.PublishGeneratedModel(key, std::move(result), kAccepting);
        return cache.LookupGeneratedModel(key) != nullptr;
    };
    // An empty model result is accepted, whereas a residual of three floats is refused below.
    EXPECT_TRUE(modelKept(GeneratedKey("m0", true), GeneratedFeatureModelResult{}));
    EXPECT_FALSE(modelKept(GeneratedKey("m1", false), GeneratedFeatureModelResult{}));
    GeneratedFeatureModelResult broken;
    broken.residual.assign(3, 0.0f);
    EXPECT_FALSE(modelKept(GeneratedKey("m2", true), broken));
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

// ---- Lookups and kinds ---------------------------------------------------------------------------

TEST(DecodedResultCache, EachKindIsFoundOnlyByItsOwnLookup) {
    DecodedResultCache cache(64u << 20);
    const DecodedResultCacheKey completedKey = CompletedKey("face");
    // The pointer is kept to show below that the matching lookup returns this same object.
    const auto shared = cache.PublishCompleted(completedKey, Completed(), kAccepting);
    EXPECT_EQ(cache.Lookup(completedKey), nullptr);
    EXPECT_EQ(cache.LookupGenerated(completedKey), nullptr);
    EXPECT_EQ(cache.LookupGeneratedModel(completedKey), nullptr);
    EXPECT_EQ(cache.LookupReference(completedKey), nullptr);
    EXPECT_EQ(cache.LookupCompleted(completedKey), shared);
    DecodedResultCacheStats stats = cache.GetStats();
    // The four lookups of other kinds each count as a miss although an entry with this key exists;
    // the matching one is the single hit.
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 4u);

    // A completed face of the same source under other controls still counts; another source does not.
    DecodedResultSourceIdentity source = completedKey.source;
    EXPECT_TRUE(cache.HasCompletedFor(source));
    // The render time is part of the source identity, so the same content at another time is
    // another source.
    source.renderTime = 1.0;
    EXPECT_FALSE(cache.HasCompletedFor(source));
    const DecodedResultCacheKey decodeKey = DecodeKey("other");
    Publish(cache, decodeKey);
    EXPECT_FALSE(cache.HasCompletedFor(decodeKey.source)) << "a decoded face is not a completed one";
    stats = cache.GetStats();
    EXPECT_EQ(stats.hits, 1u) << "HasCompletedFor counts nothing";
    EXPECT_EQ(stats.misses, 4u);

    // Prepared outside the lock, published later; a prepared face that failed its check is refused.
    DecodedResultCacheKey prepKey = CompletedKey("prepared");
    const DecodedResultCache::PreparedCompleted prepared = DecodedResultCache::PrepareCompleted(prepKey, Completed());
    EXPECT_TRUE(prepared.valid);
    // The RGB alone takes 262,144 * 3 * 4 = 3,145,728 bytes, and the mask, the occlusion and the
    // fixed part come on top.
    EXPECT_GT(prepared.bytes, kPixels512 * 3 * sizeof(float));
    // The prepared object is not used up by publishing: its `result` still points to the payload,
    // which the cache now shares.
    EXPECT_EQ(cache.PublishCompleted(prepared, kAccepting), prepared.result);
    EXPECT_EQ(cache.LookupCompleted(prepKey), prepared.result);
    CompletedFaceResult bad = Completed();
    bad.mask[0] = -1.0f;
    // A new name is needed because "prepared" is already held; under the old one the final lookup
    // would find the earlier entry.
    prepKey.source.contentIdentity = "bad";
    const DecodedResultCache::PreparedCompleted invalid = DecodedResultCache::PrepareCompleted(prepKey, std::move(bad));
    EXPECT_FALSE(invalid.valid);
    const uint64_t rejections = cache.GetStats().rejections;
    // A refused face is still handed back to the caller, and the refusal counts once, at
    // publication and not at preparation.
    EXPECT_NE(cache.PublishCompleted(invalid, kAccepting), nullptr);
    EXPECT_EQ(cache.GetStats().rejections, rejections + 1);
    EXPECT_EQ(cache.LookupCompleted(prepKey), nullptr);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, EntryBytesAreTheOverheadPlusTheCapacities) {
    struct Case {
        const char* name;
        std::string identity;
        std::size_t rgbCapacity;
    };
    // The 200-character identity costs its capacity twice, at least 400 bytes. The last case
    // reserves 197,608 floats for 196,608 values, which adds 4,000 bytes that a count by size
    // would miss.
    const Case cases[] = {
        {"short identity, tight vectors", "a", 0},
        {"long identity", std::string(200, 'x'), 0},
        {"reserved rgb beyond its size", "reserved", 256 * 256 * 3 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedResultCache cache(uint64_t{1} << 30);
        const DecodedResultCacheKey key = DecodeKey(c.identity);
        LivePortraitDecodeResult decoded = DecodeFor(key, c.rgbCapacity);
        // Must be computed before the move below, which hands the vectors and their capacities
        // over to the cache.
        const uint64_t expected = kFixedEntryBytes + VariableBytes(key, decoded);
        cache.Publish(key, std::move(decoded), kAccepting);
        EXPECT_EQ(cache.GetStats().bytes, expected);
        // The static EntryBytes has to agree with what the cache charged, here for a new payload
        // of the same capacity.
        EXPECT_EQ(DecodedResultCache::EntryBytes(key, DecodeFor(key, c.rgbCapacity)), expected);
    }
}

TEST(DecodedResultCache, LeastRecentlyUsedAndReplacement) {
    const uint64_t entry = EntryOf(DecodeKey("a"));
    // Room for exactly two ordinary entries, so the third publication has to evict one.
    DecodedResultCache cache(2 * entry);
    ASSERT_TRUE(Publish(cache, DecodeKey("a")));
    ASSERT_TRUE(Publish(cache, DecodeKey("b")));
    EXPECT_TRUE(Holds(cache, DecodeKey("a")));  // b is now the least recent
    ASSERT_TRUE(Publish(cache, DecodeKey("c")));
    EXPECT_FALSE(Holds(cache, DecodeKey("b")));
    EXPECT_TRUE(Holds(cache, DecodeKey("a")));
    EXPECT_EQ(cache.GetStats().evictions, 1u);

    // Republishing replaces the entry without counting an eviction.
    const auto replacement = cache.Publish(DecodeKey("a"), DecodeFor(DecodeKey("a")), kAccepting);
    // The lookup has to return the new object, which tells a real replacement from an old entry
    // left in place.
    EXPECT_EQ(cache.Lookup(DecodeKey("a")), replacement);
    EXPECT_EQ(cache.GetStats().entries, 2u);
    EXPECT_EQ(cache.GetStats().evictions, 1u);

    // A replacement too large for the budget leaves the key absent.
    EXPECT_FALSE(Publish(cache, DecodeKey("a"), 4 * 256 * 256 * 3));
    // The old entry under this key is gone too: a refused replacement does not bring it back, so
    // no outdated result can be found. The entry "c" is untouched, which leaves the bytes of one
    // entry.
    EXPECT_FALSE(Holds(cache, DecodeKey("a")));
    EXPECT_TRUE(Holds(cache, DecodeKey("c")));
    EXPECT_EQ(cache.GetStats().bytes, entry);

    // A payload outlives its entry.
    cache.Clear();
    // The cache dropped its share of this payload when the oversized publication displaced it; the
    // pointer held here keeps it alive.
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->rgb.size(), 256u * 256u * 3u);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, CollidingHashesStillFindTheirOwnEntries) {
    DecodedResultCache cache(64u << 20, 0);  // every key hashes to 0
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(Publish(cache, DecodeKey("face-" + std::to_string(i), i)));
    // The replacement has to pick the equal key among six with the same hash, and the count stays
    // at 6.
    ASSERT_TRUE(Publish(cache, DecodeKey("face-2", 2)));  // replaces
    EXPECT_EQ(cache.GetStats().entries, 6u);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Holds(cache, DecodeKey("face-" + std::to_string(i), i))) << i;
    // Same name as an existing entry but another render time: the hash is equal, the key is not,
    // so the lookup must miss.
    EXPECT_FALSE(Holds(cache, DecodeKey("face-2", 3)));
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
    // Four evictions now have to unlink the right nodes from a single chain of colliding keys.
    cache.SetMaxBytes(EntryOf(DecodeKey("face-0")) * 2);
    EXPECT_EQ(cache.GetStats().entries, 2u);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, KeyThatNeverEqualsItselfIsNotRetained) {
    DecodedResultCache cache(64u << 20);
    // NaN compares unequal to itself, so a key with this render time equals nothing, not even its
    // own copy. Once stored, it could not be found by a lookup nor matched by a replacement, so
    // the cache refuses it and counts a rejection.
    const DecodedResultCacheKey key = DecodeKey("face", kNaN);
    EXPECT_FALSE(Publish(cache, key));
    EXPECT_FALSE(Holds(cache, key));
    EXPECT_EQ(cache.GetStats().entries, 0u);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

// ---- Budgets -------------------------------------------------------------------------------------

TEST(DecodedResultCache, ZeroBudgetRefusesEverything) {
    DecodedResultCache cache(0);
    EXPECT_FALSE(Publish(cache, DecodeKey("a")));
    // Tier 1 makes this one transient, so the zero budget is tried on both classes of entry.
    EXPECT_FALSE(Publish(cache, DecodeKey("b", 0.0, 1)));
    cache.PublishCompleted(CompletedKey("c"), Completed(), kAccepting);
    EXPECT_FALSE(Holds(cache, DecodeKey("a")));
    EXPECT_EQ(cache.LookupCompleted(CompletedKey("c")), nullptr);
    const DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.rejections, 3u);
    EXPECT_EQ(stats.misses, 2u);
    EXPECT_EQ(stats.entries, 0u);
    // The peak stays at zero, which shows that nothing was inserted even for a moment before being
    // refused.
    EXPECT_EQ(stats.peakEntries, 0u);
}

TEST(DecodedResultCache, OrdinaryPayloadOfExactlyTheBudgetEvictsEverythingElse) {
    const uint64_t small = EntryOf(DecodeKey("a"));
    // Reserves four times the usual RGB floats, 786,432 in place of 196,608, so that one entry
    // outweighs the three small ones together.
    const uint64_t large = EntryOf(DecodeKey("big"), 4 * 256 * 256 * 3);
    DecodedResultCache cache(large);
    ASSERT_TRUE(Publish(cache, DecodeKey("a")));
    ASSERT_TRUE(Publish(cache, DecodeKey("b")));
    ASSERT_TRUE(Publish(cache, DecodeKey("t", 0.0, 1)));
    // Guards the premise: the three small entries fit side by side, so the evictions counted below
    // come from the large one alone.
    ASSERT_LT(3 * small, large);
    EXPECT_TRUE(Publish(cache, DecodeKey("big"), 4 * 256 * 256 * 3));
    const DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 1u);
    EXPECT_EQ(stats.bytes, large);
    EXPECT_EQ(stats.evictions, 3u);
    // Still 3 and not 4, so the old entries leave before the new one is counted.
    EXPECT_EQ(stats.peakEntries, 3u);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, TransientBudget) {
    // Preview decodes are transient: at most 16 MiB of them, whatever the cache's budget.
    const DecodedResultCacheKey huge = DecodeKey("huge", 0.0, 1);
    // 16 MiB hold 4,194,304 floats, so one more takes the RGB past the limit even before the other
    // costs are added.
    ASSERT_GT(EntryOf(huge, (kDecodedResultTransientMaxBytes / sizeof(float)) + 1), kDecodedResultTransientMaxBytes);
    DecodedResultCache cache(256u << 20);
    EXPECT_FALSE(Publish(cache, huge, (kDecodedResultTransientMaxBytes / sizeof(float)) + 1));
    EXPECT_TRUE(Publish(cache, DecodeKey("ordinary huge"), (kDecodedResultTransientMaxBytes / sizeof(float)) + 1));

    // The transient list evicts only its own entries once the 16 MiB are used.
    const uint64_t entry = EntryOf(DecodeKey("p0", 0.0, 1));
    // Rounded down to whole entries. The loop runs to `fit` inclusive and so publishes one more
    // than fits; the last publication evicts "p0", the oldest, and accounts for the single
    // eviction.
    const int fit = static_cast<int>(kDecodedResultTransientMaxBytes / entry);
    for (int i = 0; i <= fit; ++i) ASSERT_TRUE(Publish(cache, DecodeKey("p" + std::to_string(i), 0.0, 1))) << i;
    DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.transientEntries, static_cast<uint64_t>(fit));
    EXPECT_LE(stats.transientBytes, kDecodedResultTransientMaxBytes);
    EXPECT_EQ(stats.evictions, 1u);
    EXPECT_FALSE(Holds(cache, DecodeKey("p0", 0.0, 1)));
    // The total budget of 256 MiB was never short, so the ordinary entry has no reason to go.
    EXPECT_TRUE(Holds(cache, DecodeKey("ordinary huge")));
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, TransientNeverEvictsOrdinaryAndOrdinaryEvictsTransientFirst) {
    const uint64_t entry = EntryOf(DecodeKey("a"));
    // Three ordinary entries fill the budget to the byte, so a transient newcomer could get in
    // only by evicting one of them.
    DecodedResultCache cache(3 * entry);
    ASSERT_TRUE(Publish(cache, DecodeKey("a")));
    ASSERT_TRUE(Publish(cache, DecodeKey("b")));
    ASSERT_TRUE(Publish(cache, DecodeKey("c")));
    EXPECT_FALSE(Publish(cache, DecodeKey("t", 0.0, 2))) << "no transient entry to make room with";
    EXPECT_EQ(cache.GetStats().evictions, 0u);

    cache.SetMaxBytes(4 * entry);
    ASSERT_TRUE(Publish(cache, DecodeKey("t", 0.0, 2)));
    // Making it the most recent entry matters: by recency alone "a" would be the next to go, so
    // the eviction below shows that the class counts before recency.
    EXPECT_TRUE(Holds(cache, DecodeKey("t", 0.0, 2)));  // the most recent entry of all
    ASSERT_TRUE(Publish(cache, DecodeKey("d")));
    EXPECT_FALSE(Holds(cache, DecodeKey("t", 0.0, 2))) << "transient entries go first";
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(Holds(cache, DecodeKey(name))) << name;
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

// ---- Focus protection ----------------------------------------------------------------------------

TEST(DecodedResultCache, FocusProtectsFramesNearTheFocusedOne) {
    const uint64_t entry = EntryOf(DecodeKey("x"));
    // This is 294,912 floats, one and a half times the usual RGB. An entry of this size does not
    // fit into the room left by one evicted entry, so in a full cache it needs two evictions.
    const std::size_t oneAndAHalf = 256 * 256 * 3 * 3 / 2;
    const uint64_t newcomer = EntryOf(DecodeKey("x"), oneAndAHalf);
    ASSERT_GT(newcomer, entry);
    ASSERT_LT(newcomer, 2 * entry);
    DecodedResultCache cache(3 * entry);
    // With the focus at 50 the entries at 40 and 60 are exactly 10 frames away and protected,
    // while the ones at 200 and 100 are not.
    cache.SetFocusedFrame(50.0);
    ASSERT_TRUE(Publish(cache, DecodeKey("far", 200.0)));
    ASSERT_TRUE(Publish(cache, DecodeKey("p1", 40.0)));
    ASSERT_TRUE(Publish(cache, DecodeKey("p2", 60.0)));

    // An unprotected newcomer evicts the unprotected entry, then finds only protected ones: refused,
    // and the entry evicted for it stays evicted.
    EXPECT_FALSE(Publish(cache, DecodeKey("u", 100.0), oneAndAHalf));
    EXPECT_FALSE(Holds(cache, DecodeKey("far", 200.0)));
    EXPECT_TRUE(Holds(cache, DecodeKey("p1", 40.0)));
    EXPECT_TRUE(Holds(cache, DecodeKey("p2", 60.0)));
    // The eviction counts although the newcomer it was made for was refused.
    EXPECT_EQ(cache.GetStats().evictions, 1u);
    EXPECT_EQ(cache.GetStats().rejections, 1u);

    // A protected newcomer evicts the least recently used protected entry (p1, since p2 was looked
    // up after it).
    EXPECT_TRUE(Holds(cache, DecodeKey("p2", 60.0)));
    // One entry's worth of room is free after "far" left. Evicting "p1" makes it two, enough for
    // the larger newcomer, so "p2" can stay.
    EXPECT_TRUE(Publish(cache, DecodeKey("p3", 52.0), oneAndAHalf));
    EXPECT_FALSE(Holds(cache, DecodeKey("p1", 40.0)));
    EXPECT_TRUE(Holds(cache, DecodeKey("p2", 60.0)));
    EXPECT_TRUE(Holds(cache, DecodeKey("p3", 52.0)));

    // Without a focus (NaN clears it) the least recently used entry goes, protected or not.
    cache.SetFocusedFrame(kNaN);
    // "p2" and "p3" take about two and a half entries, so one has to go; the lookups above left
    // "p2" as the least recently used.
    EXPECT_TRUE(Publish(cache, DecodeKey("u", 100.0)));
    EXPECT_FALSE(Holds(cache, DecodeKey("p2", 60.0)));
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, FocusBoundaryAndInfinityClearsIt) {
    const uint64_t entry = EntryOf(DecodeKey("x"));
    // With room for a single entry, each new key has to displace the current one, so the result of
    // a publication shows whether that entry was protected from it.
    DecodedResultCache cache(entry);
    cache.SetFocusedFrame(0.0);
    ASSERT_TRUE(Publish(cache, DecodeKey("edge", 10.0)));  // exactly 10 frames away: protected
    // Half a frame past the limit makes the newcomer unprotected, and it may not displace a
    // protected entry.
    EXPECT_FALSE(Publish(cache, DecodeKey("outside", 10.5)));
    EXPECT_TRUE(Holds(cache, DecodeKey("edge", 10.0)));
    cache.SetFocusedFrame(std::numeric_limits<double>::infinity());
    EXPECT_TRUE(Publish(cache, DecodeKey("outside", 10.5)));
    cache.SetFocusedFrame(0.0);
    // The distance counts in both directions: -3 is 3 frames from the focus at 0 and protected,
    // while the current entry at 10.5 is not.
    EXPECT_TRUE(Publish(cache, DecodeKey("near", -3.0))) << "a protected newcomer evicts the unprotected entry";
    cache.SetFocusedFrame(std::nullopt);
    EXPECT_TRUE(Publish(cache, DecodeKey("again", 3.0)));
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, SetMaxBytesEvictsProtectedEntriesLast) {
    const uint64_t entry = EntryOf(DecodeKey("x"));
    DecodedResultCache cache(8 * entry);
    cache.SetFocusedFrame(50.0);
    ASSERT_TRUE(Publish(cache, DecodeKey("p", 50.0)));  // least recently used
    ASSERT_TRUE(Publish(cache, DecodeKey("u1", 100.0)));
    ASSERT_TRUE(Publish(cache, DecodeKey("t", 200.0, 1)));
    ASSERT_TRUE(Publish(cache, DecodeKey("u2", 100.0)));
    // By recency alone "p" would be the first to go and "u2" would remain. Protection reverses
    // that: the three others leave and "p" is the one entry left.
    cache.SetMaxBytes(entry);
    DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 1u);
    EXPECT_EQ(stats.evictions, 3u);
    EXPECT_TRUE(Holds(cache, DecodeKey("p", 50.0)));
    // Protection sets an order and no guarantee: when the budget demands it, the protected entry
    // goes as well.
    cache.SetMaxBytes(0);
    stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 0u) << "never stops above the budget";
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCache, ClearKeepsCountersPeaksBudgetAndFocus) {
    const uint64_t entry = EntryOf(DecodeKey("x"));
    DecodedResultCache cache(entry);
    cache.SetFocusedFrame(5.0);
    ASSERT_TRUE(Publish(cache, DecodeKey("a", 5.0)));
    EXPECT_TRUE(Holds(cache, DecodeKey("a", 5.0)));
    EXPECT_FALSE(Holds(cache, DecodeKey("b", 5.0)));
    // The cache is full with the protected "a", so an entry 95 frames from the focus is refused.
    // This supplies the one rejection expected after the clear.
    EXPECT_FALSE(Publish(cache, DecodeKey("far", 100.0)));
    cache.Clear();
    DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.transientBytes, 0u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.rejections, 1u);
    EXPECT_EQ(stats.peakEntries, 1u);
    EXPECT_EQ(stats.peakBytes, entry);
    EXPECT_EQ(stats.maxBytes, entry);
    // Puts a protected entry back first; into an empty cache "far" would simply be accepted, and
    // the focus would not be tested.
    ASSERT_TRUE(Publish(cache, DecodeKey("a", 5.0)));
    EXPECT_FALSE(Publish(cache, DecodeKey("far", 100.0))) << "the focus survived the clear";
}

// ---- Threads -------------------------------------------------------------------------------------

TEST(DecodedResultCache, ConcurrentUseKeepsTheInvariants) {
    const uint64_t entry = EntryOf(DecodeKey("x"));
    // Four threads share a cache that holds at most half of the twelve frames, so evictions,
    // replacements and lookups overlap.
    DecodedResultCache cache(6 * entry);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t, entry] {
            for (int i = 0; i < 24; ++i) {
                // The factor 7 staggers the threads, which start at frames 0, 7, 2 and 9 and walk
                // through the same twelve, so they meet on the same keys.
                const int frame = (t * 7 + i) % 12;
                const DecodedResultCacheKey key = DecodeKey("face-" + std::to_string(frame), frame, i % 3 == 0 ? 1 : 0);
                // The step picks the operation, and the key's tier follows from the same counter:
                // case 0 publishes transient entries and case 1 ordinary ones.
                switch (i % 6) {
                    case 0:
                    case 1: cache.Publish(key, DecodeFor(key), kAccepting); break;
                    case 2:
                        // Whether this hits depends on the timing, so a miss is no failure. On a
                        // hit the shared pointer keeps the payload alive even if another thread
                        // evicts the entry meanwhile.
                        if (auto hit = cache.Lookup(key)) {
                            EXPECT_EQ(hit->rgb.size(), 256u * 256u * 3u);
                        }
                        break;
                    case 3:
                        cache.SetFocusedFrame(static_cast<double>(frame));
                        (void)cache.HasCompletedFor(key.source);
                        break;
                    case 4: cache.SetMaxBytes((4 + (i % 3)) * entry); break;
                    default:
                        // Holds at any moment because the budget starts at six entries and case 4
                        // sets it no higher: i is 4, 10, 16 or 22 there, i % 3 is 1, and the
                        // budget becomes five entries.
                        EXPECT_LE(cache.GetStats().bytes, 6 * entry);
                        // A single clear in the middle of the run, by one thread, while the others
                        // may still be publishing and looking up.
                        if (t == 0 && i == 17) cache.Clear();
                        break;
                }
            }
        });
    }
    // The threads use the local cache by reference, so they must end before it is destroyed;
    // joining also lets the final check see a cache that nobody is changing.
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

}  // namespace
}  // namespace velmora::inference
