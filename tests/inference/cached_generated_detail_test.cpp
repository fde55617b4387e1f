/*
 * Tests the two cache levels behind RunCachedGeneratedFeatureDetail: the composed delta, keyed by
 * content, output size and offset, and below it the model residual, keyed by content alone. A run
 * looks for the delta first, then for the residual, and calls the builder only when both are
 * missing. Fixture counts those builder calls, so the tests can tell a reused result from a new
 * one. The remaining tests cover the off mode, rejected inputs, a failing builder and cancellation
 * at several points of a run.
 */
#include "inference/CachedGeneratedDetail.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "inference/ExactContentFingerprint.h"
#include "inference/internal/GeneratedFeatureEnhancement.h"
#include "tests/inference/GeneratedFeatureTestSupport.h"

namespace velmora::inference {
namespace {

using generatedtest::CheckerModel;
using generatedtest::CoverageAt;
using generatedtest::SmoothFace;

// A decode key with distinctive values, so that the key test can see which of them reach the
// derived keys. The epoch, backend, manifest fingerprint, tier, graph identity and controls carry
// over. The content identity is replaced, the scales of 0.5 and the aspect ratio of 2.0 become
// 1.0, and the render time, rectangle and temporal fields fall back to their defaults.
DecodedResultCacheKey DecodeKey() {
    DecodedResultCacheKey key;
    key.source.cacheEpoch = 41;
    key.source.contentIdentity = "source-frame";
    key.source.preparedSourceFingerprint = 0x1234;
    key.source.renderTime = 17.0;
    key.source.renderScaleX = 0.5;
    key.source.renderScaleY = 0.5;
    key.source.renderRect = {1, 2, 3, 4};
    key.source.components = 4;
    key.source.inputEncoding = 2;
    key.source.providerBackend = 1;
    key.source.providerDevice = 0;
    key.source.pixelAspectRatio = 2.0;
    key.source.temporalConsistency = 1;
    key.source.temporalRadius = 2;
    key.source.manifestFingerprint = 0xabcdef;
    key.source.temporalDigest = 99;
    key.tier = 1;
    key.graphIdentity = 77;
    key.controls.smile = 0.25;
    key.completed.isCompleted = true;
    key.completed.uhdDetailStrength = 0.5;
    return key;
}

// Only the identity is set, since that is what goes into the keys as generatedDetailIdentity. An
// empty one is refused, as the Failures test shows.
GeneratedFeaturePack Pack(std::string identity = "pack.json\n{}\n123") {
    GeneratedFeaturePack pack;
    pack.identity = std::move(identity);
    return pack;
}

// One face with its coverage, and a builder that counts how often it is called. The builder
// captures this fixture by pointer, so the fixture must stay alive and in place for as long as a
// returned builder may run.
struct Fixture {
    cv::Mat face = SmoothFace();
    cv::Mat coverage = CoverageAt({{200, 200}, {300, 380}});
    int builds = 0;
    GeneratedFeatureModelBuilder Builder() {
        return [this](GeneratedFeatureModelResult& result) {
            // Counted before the model runs, so an attempt that fails would be counted too.
            ++builds;
            return GenerateFeatureModelResult(
                1, face, coverage, [](const cv::Mat& t, cv::Mat& o) { return CheckerModel(t, o, 0.1f); }, result);
        };
    }
};

// Rebuilds both keys by hand and compares them with the production ones. A change to the field
// numbers, the hashing order or the version text in the content identity makes this test fail,
// which is the signal that existing keys no longer match.
TEST(CachedGeneratedDetail, KeysFollowTheDecodeKeyAndTheContent) {
    Fixture f;
    const Point2d offset{1.25, -3.0};
    DecodedResultCacheKey key;
    ASSERT_TRUE(MakeGeneratedFeatureCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, 1536, offset, key).ok());

    // The fingerprint depends on the order of its input: for each of the 512 rows, the face's 1536
    // floats go in as field 1, then the coverage's 512 floats as field 2. Going row by row through
    // ptr also avoids assuming that a cv::Mat stores its rows without gaps.
    ExactContentFingerprint64 content(0);
    for (int row = 0; row < 512; ++row) {
        content.AddField(1, std::as_bytes(std::span(f.face.ptr<float>(row), 512 * 3)));
        content.AddField(2, std::as_bytes(std::span(f.coverage.ptr<float>(row), 512)));
    }
    // Works on a copy, so the hashed content can be finished a second time below with the offset
    // of the model key.
    ExactContentFingerprint64 atOffset = content;
    // The offset goes in as the raw bits of its doubles, not as rounded numbers: 1.25 is
    // 0x3FF4000000000000 and -3.0 is 0xC008000000000000. Even the smallest change of offset
    // therefore changes the input of the fingerprint.
    atOffset.AddUnsignedField(5, std::bit_cast<uint64_t>(1.25));
    atOffset.AddUnsignedField(6, std::bit_cast<uint64_t>(-3.0));

    // Starts from a default key, so a field that isn't set here is expected to be dropped from the
    // decode key, for example the render time of 17.0 or the detail strength of 0.5.
    DecodedResultCacheKey expected;
    expected.source.cacheEpoch = 41;
    expected.source.contentIdentity = "generated-enhancement-v2";
    expected.source.preparedSourceFingerprint = atOffset.Finish();
    expected.source.renderScaleX = 1.0;
    expected.source.renderScaleY = 1.0;
    expected.source.providerBackend = 1;
    expected.source.pixelAspectRatio = 1.0;
    expected.source.manifestFingerprint = 0xabcdef;
    expected.nativeDimension = 1536;
    expected.tier = 1;
    expected.graphIdentity = 77;
    expected.controls.smile = 0.25;
    expected.completed.generatedFeatureDetail = 1;
    expected.completed.generatedDetailIdentity = Pack().identity;
    expected.completed.isGeneratedEnhancement = true;
    EXPECT_TRUE(key == expected);
    // The comparison of whole keys only says true or false; these two lines show the values when
    // the fingerprint or the size is what differs.
    EXPECT_EQ(key.source.preparedSourceFingerprint, expected.source.preparedSourceFingerprint);
    EXPECT_EQ(key.nativeDimension, 1536);

    DecodedResultCacheKey model;
    // Takes neither a size nor an offset, which is what lets one model result serve every output
    // size and position.
    ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, model).ok());
    ExactContentFingerprint64 atOrigin = content;
    // Zero is the bit pattern of +0.0, so the model key is hashed as if the offset were the
    // origin.
    atOrigin.AddUnsignedField(5, 0);
    atOrigin.AddUnsignedField(6, 0);
    DecodedResultCacheKey expectedModel = expected;
    expectedModel.source.contentIdentity = "generated-model-residual-v3";
    expectedModel.source.preparedSourceFingerprint = atOrigin.Finish();
    // Fixed at 512, the side of the face and coverage hashed above, whatever size is asked for
    // later.
    expectedModel.nativeDimension = 512;
    // The two flags, like the two content identities, keep a residual and a composed delta from
    // ever sharing a key.
    expectedModel.completed.isGeneratedEnhancement = false;
    expectedModel.completed.isGeneratedModel = true;
    EXPECT_TRUE(model == expectedModel);

    // Another offset or size: another detail key, the same model key. Other content, controls or pack:
    // both change.
    DecodedResultCacheKey moved;
    ASSERT_TRUE(
        MakeGeneratedFeatureCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, 1536, {1.5, -3.0}, moved).ok());
    EXPECT_FALSE(moved == key);
    DecodedResultCacheKey bigger;
    ASSERT_TRUE(MakeGeneratedFeatureCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, 2048, offset, bigger).ok());
    EXPECT_FALSE(bigger == key);
    // Each variant changes one input of the call that produced the model key above, so a key that
    // stays equal points straight at the input that was ignored.
    struct Variant {
        const char* name;
        DecodedResultCacheKey decode;
        GeneratedFeaturePack pack;
        cv::Mat coverage;
    };
    DecodedResultCacheKey otherControls = DecodeKey();
    otherControls.controls.smile = 0.5;
    DecodedResultCacheKey otherEpoch = DecodeKey();
    otherEpoch.source.cacheEpoch = 42;
    const Variant variants[] = {
        {"controls", otherControls, Pack(), f.coverage},
        {"epoch", otherEpoch, Pack(), f.coverage},
        {"pack", DecodeKey(), Pack("other pack"), f.coverage},
        {"coverage", DecodeKey(), Pack(), CoverageAt({{200, 200}})},
    };
    for (const Variant& v : variants) {
        DecodedResultCacheKey other;
        ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(v.decode, v.pack, 1, f.face, v.coverage, other).ok()) << v.name;
        EXPECT_FALSE(other == model) << v.name;
    }
}

TEST(CachedGeneratedDetail, SecondOutputSizeReusesTheModelResult) {
    Fixture f;
    DecodedResultCache cache(256ull << 20);
    std::vector<float> first;
    // Starts as true, so the check for false below proves that the call itself wrote it.
    bool hit = true;
    ASSERT_TRUE(RunCachedGeneratedFeatureDetail(cache, DecodeKey(), Pack(), 1, f.face, f.coverage, 1024, {},
                                                f.Builder(), first, {}, &hit)
                    .ok());
    EXPECT_EQ(f.builds, 1);
    EXPECT_FALSE(hit);
    EXPECT_EQ(first.size(), 1024u * 1024u * 3u);

    std::vector<float> second;
    // Both the size and the offset differ from the first run, so the delta key misses and only the
    // model key can match. The hit flag is true all the same: it reports a reused residual as well
    // as a reused delta.
    ASSERT_TRUE(RunCachedGeneratedFeatureDetail(cache, DecodeKey(), Pack(), 1, f.face, f.coverage, 2048, {0.5, 0.0},
                                                f.Builder(), second, {}, &hit)
                    .ok());
    EXPECT_EQ(f.builds, 1) << "the model result came from the cache";
    EXPECT_TRUE(hit);

    // The cached residual composes exactly like a fresh one.
    GeneratedFeatureModelResult fresh;
    // Calling the builder directly raises the count to 2, so this has to come after the checks on
    // builds.
    ASSERT_TRUE(f.Builder()(fresh).ok());
    std::vector<float> direct;
    ASSERT_TRUE(ComposeGeneratedFeatureDelta(fresh, f.face, f.coverage, 2048, {0.5, 0.0}, direct).ok());
    EXPECT_EQ(second, direct);

    // The publication went in under the model key.
    DecodedResultCacheKey modelKey;
    ASSERT_TRUE(MakeGeneratedFeatureModelCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, modelKey).ok());
    ASSERT_NE(cache.LookupGeneratedModel(modelKey), nullptr);
    EXPECT_EQ(cache.LookupGeneratedModel(modelKey)->residual, fresh.residual);
}

// Places a made-up delta in the cache and expects it back unchanged. The run gets an empty
// builder, which would end in the missing-builder error if the lookup went any further, so success
// shows that the delta level is enough by itself.
TEST(CachedGeneratedDetail, ComposedDeltaLevelIsLookedUpFirst) {
    Fixture f;
    DecodedResultCache cache(256ull << 20);
    DecodedResultCacheKey detailKey;
    ASSERT_TRUE(MakeGeneratedFeatureCacheKey(DecodeKey(), Pack(), 1, f.face, f.coverage, 512, {}, detailKey).ok());
    GeneratedDetailResult stored;
    stored.dimension = 512;
    stored.pixels.assign(512 * 512 * 3, 0.0f);
    // One value that isn't zero, the third channel of the second pixel, tells the stored delta
    // apart from a blank one.
    stored.pixels[5] = 0.125f;
    DecodedResultPublicationContext context;
    // The publication rules refuse a result that isn't both eligible and current, so both flags
    // have to be set for the entry to go in.
    context.eligible = true;
    context.current = true;
    ASSERT_NE(cache.PublishGenerated(detailKey, stored, context), nullptr);

    std::vector<float> delta;
    bool hit = false;
    ASSERT_TRUE(
        RunCachedGeneratedFeatureDetail(cache, DecodeKey(), Pack(), 1, f.face, f.coverage, 512, {}, {}, delta, {}, &hit)
            .ok());
    EXPECT_TRUE(hit);
    EXPECT_EQ(f.builds, 0);
    EXPECT_EQ(delta, stored.pixels);
}

// Mode 0 is a success with an empty delta, not an error. The delta and the hit flag start with
// leftover values to show that both are reset, and the unchanged counters show that the cache was
// neither searched nor written.
TEST(CachedGeneratedDetail, OffLeavesTheCacheAlone) {
    Fixture f;
    DecodedResultCache cache(256ull << 20);
    const DecodedResultCacheStats before = cache.GetStats();
    std::vector<float> delta{1.0f};
    bool hit = true;
    ASSERT_TRUE(RunCachedGeneratedFeatureDetail(cache, DecodeKey(), Pack(), 0, f.face, f.coverage, 1024, {},
                                                f.Builder(), delta, {}, &hit)
                    .ok());
    EXPECT_TRUE(delta.empty());
    EXPECT_FALSE(hit);
    EXPECT_EQ(f.builds, 0);
    const DecodedResultCacheStats after = cache.GetStats();
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.misses, before.misses);
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(after.rejections, before.rejections);
}

TEST(CachedGeneratedDetail, Failures) {
    Fixture f;
    cv::Mat nanFace = f.face.clone();
    // Copies of a cv::Mat share their pixels, so without the clone above this write would also
    // spoil f.face and every case that uses it. A single infinite channel is enough to have the
    // whole face refused.
    nanFace.at<cv::Vec3f>(9, 9)[2] = std::numeric_limits<float>::infinity();
    // The code, message and failure class of a builder's error must all reach the caller
    // unchanged.
    const GeneratedFeatureModelBuilder failing = [](GeneratedFeatureModelResult&) {
        return Status(StatusCode::InferenceFailed, "model broke", FailureClass::Other);
    };
    struct Case {
        const char* name;
        int mode;
        GeneratedFeaturePack pack;
        cv::Mat face;
        int size;
        Point2d offset;
        GeneratedFeatureModelBuilder builder;
        Status expected;
    };
    const Status invalid(StatusCode::InvalidArgument, "Invalid enhancement cache inputs");
    // The sizes 511 and 2049 lie just outside the accepted range; 512 and 2048 are used with
    // success in the tests above. The case without a builder has valid inputs and an empty cache,
    // so it gets past validation and fails only when a model result is needed.
    const Case cases[] = {
        {"mode 2", 2, Pack(), f.face, 1024, {}, f.Builder(), invalid},
        {"empty pack identity", 1, Pack(""), f.face, 1024, {}, f.Builder(), invalid},
        {"size 511", 1, Pack(), f.face, 511, {}, f.Builder(), invalid},
        {"size 2049", 1, Pack(), f.face, 2049, {}, f.Builder(), invalid},
        {"infinite face", 1, Pack(), nanFace, 1024, {}, f.Builder(), invalid},
        {"NaN offset", 1, Pack(), f.face, 1024, {std::nan(""), 0.0}, f.Builder(), invalid},
        {"no builder",
         1,
         Pack(),
         f.face,
         1024,
         {},
         {},
         {StatusCode::InvalidArgument, "Missing enhancement model builder"}},
        {"failing builder",
         1,
         Pack(),
         f.face,
         1024,
         {},
         failing,
         {StatusCode::InferenceFailed, "model broke", FailureClass::Other}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache for each case, so the check for zero entries speaks of this case alone, and
        // no earlier result can hide a failure.
        DecodedResultCache cache(256ull << 20);
        std::vector<float> delta{1.0f};
        const Status status = RunCachedGeneratedFeatureDetail(cache, DecodeKey(), c.pack, c.mode, c.face, f.coverage,
                                                              c.size, c.offset, c.builder, delta);
        EXPECT_EQ(status.code, c.expected.code);
        EXPECT_EQ(status.message, c.expected.message);
        EXPECT_EQ(status.failureClass, c.expected.failureClass);
        EXPECT_EQ(cache.GetStats().entries, 0u);
    }

    // Cancellation: at the start, while fingerprinting the content, and after the composition (the
    // last check of a run, found by counting the checks of an uncancelled run).
    int checks = 0;
    {
        DecodedResultCache cache(256ull << 20);
        std::vector<float> delta;
        ASSERT_TRUE(RunCachedGeneratedFeatureDetail(cache, DecodeKey(), Pack(), 1, f.face, f.coverage, 1024, {},
                                                    f.Builder(), delta,
                                                    [&] {
                                                        // Counts the cancellation checks of a full run. The
                                                        // runs below use the same inputs and also start with
                                                        // an empty cache, so they ask the same number of
                                                        // times, and this count marks their last check.
                                                        ++checks;
                                                        return false;
                                                    })
                        .ok());
    }
    // The message tells which stage noticed the request: checks 2 and 300 fall within the
    // fingerprinting of the content, while the first and last belong to the run around it.
    for (const auto& [stopAt, message] :
         {std::pair{1, "Enhancement canceled"}, std::pair{2, "Enhancement cache canceled"},
          std::pair{300, "Enhancement cache canceled"}, std::pair{checks, "Enhancement canceled"}}) {
        SCOPED_TRACE(stopAt);
        DecodedResultCache cache(256ull << 20);
        std::vector<float> delta;
        int asked = 0;
        bool hit = true;
        // The callback keeps answering true from check stopAt on, as a real cancellation would.
        // With stopAt 1 the very first question stops the run.
        const Status status = RunCachedGeneratedFeatureDetail(
            cache, DecodeKey(), Pack(), 1, f.face, f.coverage, 1024, {}, f.Builder(), delta,
            [&] { return ++asked >= stopAt; }, &hit);
        EXPECT_EQ(status.code, StatusCode::Cancelled);
        EXPECT_EQ(status.message, message);
        // Holds for the last check too, when the composition has already finished: a cancelled run
        // hands out no result.
        EXPECT_TRUE(delta.empty());
        EXPECT_FALSE(hit);
    }
}

}  // namespace
}  // namespace velmora::inference
