/*
 * Tests the key under which decoded results are cached, and the small rules that decide when such
 * a result may be reused or published. Most tests start from SampleKey, which goes through
 * MakeDecodedResultCacheKey and so holds canonical controls, then change fields directly to see
 * how equality and the hash respond. The later tests cover the fast lookup of prepared results,
 * the runtime bypass and the order of the publication checks. They are tables of cases, with a
 * trace naming the row that failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/DecodedResultCacheKey.h"
#include "presets/ParameterSchema.h"

namespace velmora::inference {
namespace {

// Compares unequal to everything, itself included, which the tests on NaN fields below rely on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The starting values for the table of single-field changes below. A new value here must not
// coincide with the changed value in that table: a render scale Y of 1.0, for example, would turn
// its row into no change at all.
DecodedResultSourceIdentity SampleSource() {
    DecodedResultSourceIdentity s;
    s.cacheEpoch = 3;
    s.contentIdentity = "float-content-xxh64-v2:1f2e3d";
    s.preparedSourceFingerprint = 0x1234;
    s.renderTime = 12.0;
    s.renderScaleX = 1.0;
    s.renderScaleY = 0.5;
    s.renderRect = {0, 0, 1920, 1080};
    s.components = 4;
    s.inputEncoding = 1;
    s.providerBackend = 2;
    s.providerDevice = 0;
    s.pixelAspectRatio = 1.0;
    s.temporalConsistency = 1;
    s.temporalRadius = 2;
    s.manifestFingerprint = 0xABCD;
    s.temporalDigest = 77;
    return s;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
// function that returns a key.
DecodedResultCacheKey SampleKey() {
    VelmoraParameters controls;
    controls.smile = 10.0;
    DecodedResultCacheKey key;
    EXPECT_TRUE(MakeDecodedResultCacheKey(SampleSource(), controls, key).ok());
    return key;
}

// Hashes with the default mask, which HashIsMasked shows to keep all 64 bits.
uint64_t Hash(const DecodedResultCacheKey& key) { return DecodedResultCacheKeyHash{}(key); }

// Making a key must give the same result whatever the key held before, and must bring equivalent
// controls to one form. Otherwise the same picture could end up under two keys, or a leftover flag
// could lead to the wrong entry.
TEST(DecodedResultCacheKey, MakeCanonicalisesControlsAndResetsTheRest) {
    const FaceParameterTable& schema = FaceParameterSchema();
    VelmoraParameters controls;
    controls.aaa = schema[0].hardMax * 10.0;  // beyond its hard range
    // Controls are compared bit for bit, so a negative zero left in place would give a second key
    // for the same setting.
    controls.eee = -0.0;
    controls.smile = 12.5;

    // Filled with leftovers that differ from the defaults, so a field that isn't reset shows up in
    // the checks below.
    DecodedResultCacheKey key;
    key.tier = 2;
    key.graphIdentity = 99;
    key.completed.isReference = true;
    key.completed.temporalStabilize = 0;
    key.completed.generatedDetailIdentity = "stale";
    const DecodedResultSourceIdentity source = SampleSource();
    const Status status = MakeDecodedResultCacheKey(source, controls, key);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status.message.empty());

    EXPECT_EQ(key.source, source);
    EXPECT_EQ(key.keyVersion, 1);
    EXPECT_EQ(key.publicDimension, 512);
    EXPECT_EQ(key.nativeDimension, 512);
    EXPECT_EQ(key.tier, 0);
    EXPECT_EQ(key.runtimeFamily, 0);
    EXPECT_EQ(key.graphIdentity, 1u);
    EXPECT_EQ(key.runtimeSetIdentity, 1u);
    EXPECT_EQ(key.precision, 0);
    EXPECT_EQ(key.abi, 1);
    EXPECT_EQ(key.completed, CompletedResultIdentity{});
    // The comparison above would still pass if the default itself changed, since both sides would
    // change together. These lines pin the default values as such.
    EXPECT_EQ(key.completed.temporalStabilize, 1);
    EXPECT_FALSE(key.completed.isReference);
    EXPECT_TRUE(key.completed.generatedDetailIdentity.empty());

    // Ten times the upper limit is clamped to the limit, not rejected; only values that aren't
    // finite are an error.
    EXPECT_EQ(key.controls.aaa, schema[0].hardMax);
    EXPECT_EQ(key.controls.eee, 0.0);
    // The check for 0.0 above would also accept -0.0, since the two compare equal, so the sign has
    // to be tested separately.
    EXPECT_FALSE(std::signbit(key.controls.eee));
    EXPECT_EQ(key.controls.smile, 12.5);
    // Never set in this test: the default of 1.0 comes through unchanged.
    EXPECT_EQ(key.controls.mouthMix, 1.0);
}

// A failed call must leave the key as it was, not half filled. The control that is tested is the
// last one, so a check that stopped early or wrote the key while still walking through the
// controls would be noticed.
TEST(DecodedResultCacheKey, MakeRejectsNonFiniteControlsAndLeavesTheKey) {
    const std::vector<double> bad = {kNaN, std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
    for (double value : bad) {
        SCOPED_TRACE(value);
        VelmoraParameters controls;
        controls.mouthMix = value;
        DecodedResultCacheKey key;
        // Two marks, one in the key itself and one in its source, that any partial write would be
        // likely to disturb.
        key.tier = 2;
        key.source.contentIdentity = "before";
        const Status status = MakeDecodedResultCacheKey(SampleSource(), controls, key);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument);
        EXPECT_EQ(status.message, "A control contains NaN or infinity");
        EXPECT_EQ(key.tier, 2);
        EXPECT_EQ(key.source.contentIdentity, "before");
    }
}

// Each row changes one field and expects both equality and the hash to notice. A field added to
// the key needs a row of its own here, because nothing in this test would reveal that the
// comparison or the hasher leaves it out. Leaving one out of the comparison would let a result
// made with other settings be returned.
TEST(DecodedResultCacheKey, EveryFieldTakesPartInEqualityAndHash) {
    using Change = std::function<void(DecodedResultCacheKey&)>;
    struct Case {
        const char* field;
        Change change;
    };
    // Each new value must differ from the one in SampleKey. That is why temporalStabilize goes to
    // 0, as its default is 1, and why the rectangle's last edge goes from 1080 to 1081. The
    // controls are sampled at the start, in the middle and at the end, which would expose a loop
    // that stops short at either end.
    const std::vector<Case> cases = {
        {"cacheEpoch", [](DecodedResultCacheKey& k) { k.source.cacheEpoch += 1; }},
        {"contentIdentity", [](DecodedResultCacheKey& k) { k.source.contentIdentity += "0"; }},
        {"preparedSourceFingerprint", [](DecodedResultCacheKey& k) { k.source.preparedSourceFingerprint += 1; }},
        {"renderTime", [](DecodedResultCacheKey& k) { k.source.renderTime = 13.0; }},
        {"renderScaleX", [](DecodedResultCacheKey& k) { k.source.renderScaleX = 0.5; }},
        {"renderScaleY", [](DecodedResultCacheKey& k) { k.source.renderScaleY = 1.0; }},
        {"renderRect x1", [](DecodedResultCacheKey& k) { k.source.renderRect[0] = -1; }},
        {"renderRect y1", [](DecodedResultCacheKey& k) { k.source.renderRect[1] = 1; }},
        {"renderRect x2", [](DecodedResultCacheKey& k) { k.source.renderRect[2] = 1919; }},
        {"renderRect y2", [](DecodedResultCacheKey& k) { k.source.renderRect[3] = 1081; }},
        {"components", [](DecodedResultCacheKey& k) { k.source.components = 3; }},
        {"inputEncoding", [](DecodedResultCacheKey& k) { k.source.inputEncoding = 0; }},
        {"providerBackend", [](DecodedResultCacheKey& k) { k.source.providerBackend = 1; }},
        {"providerDevice", [](DecodedResultCacheKey& k) { k.source.providerDevice = 1; }},
        {"pixelAspectRatio", [](DecodedResultCacheKey& k) { k.source.pixelAspectRatio = 2.0; }},
        {"temporalConsistency", [](DecodedResultCacheKey& k) { k.source.temporalConsistency = 0; }},
        {"temporalRadius", [](DecodedResultCacheKey& k) { k.source.temporalRadius = 1; }},
        {"manifestFingerprint", [](DecodedResultCacheKey& k) { k.source.manifestFingerprint = 0; }},
        {"temporalDigest", [](DecodedResultCacheKey& k) { k.source.temporalDigest = 0; }},
        {"keyVersion", [](DecodedResultCacheKey& k) { k.keyVersion = 2; }},
        {"publicDimension", [](DecodedResultCacheKey& k) { k.publicDimension = 256; }},
        {"nativeDimension", [](DecodedResultCacheKey& k) { k.nativeDimension = 128; }},
        {"tier", [](DecodedResultCacheKey& k) { k.tier = 1; }},
        {"runtimeFamily", [](DecodedResultCacheKey& k) { k.runtimeFamily = 1; }},
        {"graphIdentity", [](DecodedResultCacheKey& k) { k.graphIdentity = 2; }},
        {"runtimeSetIdentity", [](DecodedResultCacheKey& k) { k.runtimeSetIdentity = 2; }},
        {"precision", [](DecodedResultCacheKey& k) { k.precision = 1; }},
        {"abi", [](DecodedResultCacheKey& k) { k.abi = 2; }},
        {"isCompleted", [](DecodedResultCacheKey& k) { k.completed.isCompleted = true; }},
        {"detailConsistency", [](DecodedResultCacheKey& k) { k.completed.detailConsistency = 1; }},
        {"detailConsistencyRadius", [](DecodedResultCacheKey& k) { k.completed.detailConsistencyRadius = 1; }},
        {"uhdDetailReprojection", [](DecodedResultCacheKey& k) { k.completed.uhdDetailReprojection = 1; }},
        {"uhdDetailTemporalDenoise", [](DecodedResultCacheKey& k) { k.completed.uhdDetailTemporalDenoise = 1; }},
        {"uhdDenoiseRadius", [](DecodedResultCacheKey& k) { k.completed.uhdDenoiseRadius = 1; }},
        {"uhdDetailStrength", [](DecodedResultCacheKey& k) { k.completed.uhdDetailStrength = 0.5; }},
        {"completionDigest", [](DecodedResultCacheKey& k) { k.completed.completionDigest = 1; }},
        {"generatedFeatureDetail", [](DecodedResultCacheKey& k) { k.completed.generatedFeatureDetail = 1; }},
        {"generatedDetailIdentity", [](DecodedResultCacheKey& k) { k.completed.generatedDetailIdentity = "pack"; }},
        {"isGeneratedEnhancement", [](DecodedResultCacheKey& k) { k.completed.isGeneratedEnhancement = true; }},
        {"isGeneratedModel", [](DecodedResultCacheKey& k) { k.completed.isGeneratedModel = true; }},
        {"isReference", [](DecodedResultCacheKey& k) { k.completed.isReference = true; }},
        {"uhdMouthPixels", [](DecodedResultCacheKey& k) { k.completed.uhdMouthPixels = 1; }},
        {"uhdEyePixels", [](DecodedResultCacheKey& k) { k.completed.uhdEyePixels = 1; }},
        {"mouthMotionSmoothing", [](DecodedResultCacheKey& k) { k.completed.mouthMotionSmoothing = 50.0; }},
        {"eyeMotionSmoothing", [](DecodedResultCacheKey& k) { k.completed.eyeMotionSmoothing = 50.0; }},
        {"featureGeometryRadius", [](DecodedResultCacheKey& k) { k.completed.featureGeometryRadius = 2; }},
        {"motionBlur", [](DecodedResultCacheKey& k) { k.completed.motionBlur = 1; }},
        {"shutterFraction", [](DecodedResultCacheKey& k) { k.completed.shutterFraction = 0.5; }},
        {"keyframeShare", [](DecodedResultCacheKey& k) { k.completed.keyframeShare = 0.5; }},
        {"keyframeInterval", [](DecodedResultCacheKey& k) { k.completed.keyframeInterval = 12; }},
        {"keyframeOffset", [](DecodedResultCacheKey& k) { k.completed.keyframeOffset = 3; }},
        {"firstKeyframeOffset", [](DecodedResultCacheKey& k) { k.completed.firstKeyframeOffset = -4; }},
        {"lastKeyframeOffset", [](DecodedResultCacheKey& k) { k.completed.lastKeyframeOffset = 4; }},
        {"keyframeShareDigest", [](DecodedResultCacheKey& k) { k.completed.keyframeShareDigest = 5; }},
        {"keyframeRegion", [](DecodedResultCacheKey& k) { k.completed.keyframeRegion = 2; }},
        {"keyframeRegionExpand", [](DecodedResultCacheKey& k) { k.completed.keyframeRegionExpand = 10.0; }},
        {"keyframeRegionSoftness", [](DecodedResultCacheKey& k) { k.completed.keyframeRegionSoftness = 5.0; }},
        {"referenceKind", [](DecodedResultCacheKey& k) { k.completed.referenceKind = 3; }},
        {"automaticMouthSource", [](DecodedResultCacheKey& k) { k.completed.automaticMouthSource = 1; }},
        {"frameEdgeFill", [](DecodedResultCacheKey& k) { k.completed.frameEdgeFill = 1; }},
        {"plateGrainMix", [](DecodedResultCacheKey& k) { k.completed.plateGrainMix = 0.25; }},
        {"automaticPlacementSoftness", [](DecodedResultCacheKey& k) { k.completed.automaticPlacementSoftness = 2.0; }},
        {"temporalStabilize", [](DecodedResultCacheKey& k) { k.completed.temporalStabilize = 0; }},
        {"first control", [](DecodedResultCacheKey& k) { k.controls.aaa = 1.0; }},
        {"a middle control", [](DecodedResultCacheKey& k) { k.controls.rotateYaw = 1.0; }},
        {"last control", [](DecodedResultCacheKey& k) { k.controls.mouthMix = 0.5; }},
    };
    const DecodedResultCacheKey base = SampleKey();
    // Shows first that two keys built alike are equal. Without this, a comparison that always
    // answered false would pass every row below.
    ASSERT_EQ(base, SampleKey());
    ASSERT_EQ(Hash(base), Hash(SampleKey()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // A new copy for each row, so that changes don't add up and each row tests its own field
        // alone.
        DecodedResultCacheKey changed = base;
        c.change(changed);
        // Checked in both directions, since equality has to be symmetric for the map to work.
        EXPECT_FALSE(changed == base);
        EXPECT_FALSE(base == changed);
        // A map would work even if two different keys had the same hash. The stricter check is
        // there to show that the field reaches the hasher at all; with 64 bits, a chance match
        // between two keys is very unlikely.
        EXPECT_NE(Hash(changed), Hash(base));
    }

    // As the hasher of a map: a key built again finds its entry; a changed one does not.
    std::unordered_map<DecodedResultCacheKey, int, DecodedResultCacheKeyHash> map;
    // The lookup uses a key built anew, not the stored one, so it depends on equal contents giving
    // equal hashes.
    map.emplace(base, 1);
    EXPECT_EQ(map.count(SampleKey()), 1u);
    DecodedResultCacheKey other = base;
    other.tier = 1;
    EXPECT_EQ(map.count(other), 0u);
}

// The identity fields and the controls follow different rules for doubles, and the hasher has to
// follow the same rules as the comparison. If two equal keys hashed differently, a lookup could
// miss an entry that is there.
TEST(DecodedResultCacheKey, DoublesCompareAsValuesAndControlsAsBitPatterns) {
    const DecodedResultCacheKey base = SampleKey();
    {
        // -0 and +0 in the identities are the same key, and hash alike.
        DecodedResultCacheKey a = base;
        DecodedResultCacheKey b = base;
        // The two zeros differ in their sign bit, so hashing the raw bytes would separate keys
        // that compare equal. The hasher has to bring them to one form first.
        a.source.renderTime = 0.0;
        b.source.renderTime = -0.0;
        a.completed.uhdDetailStrength = 0.0;
        b.completed.uhdDetailStrength = -0.0;
        EXPECT_TRUE(a == b);
        EXPECT_EQ(Hash(a), Hash(b));
    }
    {
        // A NaN field never equals anything, not even its own key.
        DecodedResultCacheKey nan = base;
        // Set directly on a finished key. The check for finite values that
        // MakeDecodedResultCacheKey makes on the controls is not involved here.
        nan.source.renderTime = kNaN;
        EXPECT_FALSE(nan == nan);
        DecodedResultCacheKey nanCompleted = base;
        nanCompleted.completed.plateGrainMix = kNaN;
        EXPECT_FALSE(nanCompleted == nanCompleted);
        std::unordered_map<DecodedResultCacheKey, int, DecodedResultCacheKeyHash> map;
        map.emplace(nan, 1);
        // The entry goes into the map but can't be found again, because a lookup needs one
        // comparison that answers true. A NaN in an identity therefore leads to a miss, never to a
        // wrong result.
        EXPECT_EQ(map.count(nan), 0u);
    }
    {
        // Controls compare bit for bit (canonical keys never hold -0).
        DecodedResultCacheKey a = base;
        DecodedResultCacheKey b = base;
        // Written past MakeDecodedResultCacheKey, which would have turned -0.0 into 0.0. Among
        // keys made by that function the bitwise comparison can't separate two equal settings.
        a.controls.blink = 0.0;
        b.controls.blink = -0.0;
        EXPECT_FALSE(a == b);
        EXPECT_NE(Hash(a), Hash(b));
    }
}

// The mask is applied to the finished hash: 0xFFFF keeps the low 16 bits, and 0 gives every key
// the hash 0. With such a mask unequal keys collide, and only the comparison still tells them
// apart.
TEST(DecodedResultCacheKey, HashIsMasked) {
    const DecodedResultCacheKey key = SampleKey();
    const uint64_t full = DecodedResultCacheKeyHash{}(key);
    EXPECT_EQ(DecodedResultCacheKeyHash{0xFFFF}(key), full & 0xFFFF);
    EXPECT_EQ(DecodedResultCacheKeyHash{0}(key), 0u);
    EXPECT_EQ(DecodedResultCacheKeyHash{~uint64_t{0}}(key), full);
}

// A match needs two things: both identities are equal, and they are of a kind that this shortcut
// may serve. Rows that change one side test the first condition; rows that make the same change on
// both sides mostly test the second.
TEST(PreparedResultFastLookup, MatchesOnlyUsableEqualCandidates) {
    // Usable as it stands: it has a content identity and a runtime that isn't zero, and the
    // temporal fields keep their defaults. The row without changes confirms this, so each mismatch
    // below comes from its own change.
    PreparedResultFastLookupIdentity probe;
    probe.cacheEpoch = 4;
    probe.contentIdentity = "float-content-xxh64-v2:abc";
    probe.renderTime = 8.0;
    probe.renderScaleX = 1.0;
    probe.renderScaleY = 1.0;
    probe.renderRect = {0, 0, 3840, 2160};
    probe.components = 4;
    probe.inputEncoding = 2;
    probe.pixelAspectRatio = 1.0;
    probe.runtimeIdentity = 9;

    using Change = std::function<void(PreparedResultFastLookupIdentity&)>;
    struct Case {
        const char* name;
        Change candidateChange;
        Change probeChange;
        bool matches;
    };
    const Change none = [](PreparedResultFastLookupIdentity&) {};
    // A missing content identity or a runtime of 0 must not match even its own copy, since two
    // unknowns say nothing about being the same picture. Any temporal setting also rules the
    // shortcut out, even when both sides agree on it. Negative zero again equals zero, and NaN
    // again equals nothing.
    const std::vector<Case> cases = {
        {"identical", none, none, true},
        {"time -0 against +0", [](auto& c) { c.renderTime = 0.0; }, [](auto& p) { p.renderTime = -0.0; }, true},
        {"another epoch", [](auto& c) { c.cacheEpoch = 5; }, none, false},
        {"another frame", [](auto& c) { c.renderTime = 9.0; }, none, false},
        {"another rectangle", [](auto& c) { c.renderRect[2] = 1920; }, none, false},
        {"another aspect ratio", [](auto& c) { c.pixelAspectRatio = 2.0; }, none, false},
        {"another runtime", [](auto& c) { c.runtimeIdentity = 10; }, none, false},
        {"NaN time", [](auto& c) { c.renderTime = kNaN; }, [](auto& p) { p.renderTime = kNaN; }, false},
        {"empty content identity, even when identical", [](auto& c) { c.contentIdentity.clear(); },
         [](auto& p) { p.contentIdentity.clear(); }, false},
        {"no runtime, even when identical", [](auto& c) { c.runtimeIdentity = 0; },
         [](auto& p) { p.runtimeIdentity = 0; }, false},
        {"temporal consistency", [](auto& c) { c.temporalConsistency = 1; }, [](auto& p) { p.temporalConsistency = 1; },
         false},
        {"temporal radius", [](auto& c) { c.temporalRadius = 2; }, [](auto& p) { p.temporalRadius = 2; }, false},
        {"temporal digest", [](auto& c) { c.temporalDigest = 3; }, [](auto& p) { p.temporalDigest = 3; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides start as copies of the probe, so a row describes the complete difference
        // between them.
        PreparedResultFastLookupIdentity candidate = probe;
        PreparedResultFastLookupIdentity request = probe;
        c.candidateChange(candidate);
        c.probeChange(request);
        EXPECT_EQ(PreparedResultFastLookupMatches(candidate, request), c.matches);
    }
}

// The runtime may be skipped only for a current request whose detail strength is exactly zero.
// There is no tolerance: 1e-12 of either sign already needs the runtime, while -0.0 counts as
// zero. NaN isn't equal to zero, so it doesn't allow the bypass either.
TEST(DecodedResultPublication, RuntimeBypassNeedsACurrentRequestWithoutUhdDetail) {
    struct Case {
        bool current;
        double strength;
        bool bypass;
    };
    const Case cases[] = {
        {true, 0.0, true},   {true, -0.0, true},  {true, 1e-12, false}, {true, -1e-12, false},
        {true, kNaN, false}, {false, 0.0, false}, {true, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " " << c.strength);
        EXPECT_EQ(CanBypassRuntimeForDecodedHit(c.current, c.strength), c.bypass);
    }
}

// The rules are tried in a fixed order: status, provisional, eligible, current. The reason that is
// reported is the first that applies, even when several do.
TEST(DecodedResultPublication, FirstRejectingRuleWins) {
    using R = DecodedResultPublicationRejection;
    struct Case {
        DecodedResultPublicationContext context;
        R expected;
    };
    // The values stand for status, provisional, eligible and current. Status 0 goes on to the next
    // rules, 1 means cancelled, and any other tested value up to 0xFFFFFFFF counts as a failure.
    // The row with 0, true, false, false breaks three rules and reports the first of them,
    // Provisional; with provisional off, the same row reports Ineligible before Stale.
    const Case cases[] = {
        {{0, false, true, true}, R::Published},    {{1, true, false, false}, R::Cancelled},  // the status comes first
        {{1, false, true, true}, R::Cancelled},    {{7, true, true, true}, R::Failed},
        {{11, false, true, true}, R::Failed},      {{0xFFFFFFFFu, false, true, true}, R::Failed},
        {{0, true, false, false}, R::Provisional}, {{0, false, false, false}, R::Ineligible},
        {{0, false, true, false}, R::Stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.context.status << " provisional " << c.context.provisional
                                        << " eligible " << c.context.eligible << " current " << c.context.current);
        EXPECT_EQ(EvaluateDecodedResultPublication(c.context), c.expected);
    }
    // None of the rows above yields this value, so only its number is pinned. Adding or moving an
    // enumerator ahead of it would shift the number and fail here.
    EXPECT_EQ(static_cast<uint32_t>(R::InvalidPayload), 6u);
}

}  // namespace
}  // namespace velmora::inference
