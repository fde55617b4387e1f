/*
 * Checks the lookups and calculations a render attempt relies on: published snapshots, the
 * analysis cache, the planning of source frames, the reading of settings, decoder approval and
 * content fingerprints. A cached value is inserted under a key of time and scale and gains its
 * readiness later through a publication, after which the cache has to be told to measure it again.
 * Frame planning goes from declared settings to a window, from the window to a list of times, and
 * from the times to a digest; the tests cover the steps singly and then together. Missing settings
 * throw, while images that cannot be identified come back as a status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "render/ProductionRenderer.h"
#include "render/RenderAttemptInternal.h"
#include "render/caches/ImmutableSnapshotPairInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/02_SourceFramePlanningInternal.h"
#include "presets/ParameterSchema.h"

namespace velmora::native {
namespace {

using Value = ProductionRenderer::Cache::Value;

// The id shows which publication survived, and features is the property the replacement rule looks
// at.
struct First {
    int id = 0;
    bool features = false;
};

// Each publish call returns what the slot holds afterwards, which is the older value when the
// candidate was refused. Callers must therefore go on with the returned value and not with the one
// they offered.
TEST(ImmutableSnapshotPair, PublicationRulesAndVersions) {
    ImmutableSnapshotPair<First, int> pair;
    EXPECT_EQ(pair.LoadBoth().version, 0u);
    EXPECT_EQ(pair.PublishFirstIfEmpty(First{1, false})->id, 1);
    EXPECT_EQ(pair.PublishFirstIfEmpty(First{2, true})->id, 1) << "the first publication stays";
    EXPECT_EQ(pair.LoadBoth().version, 1u) << "a refused publication does not advance the version";
    // The rule receives the present value first and the candidate second; true replaces. Swapping
    // the two would turn the rule into its opposite.
    const auto gainsFeatures = [](const First& present, const First& candidate) {
        return !present.features && candidate.features;
    };
    EXPECT_EQ(pair.PublishFirstIf(First{3, true}, gainsFeatures)->id, 3);
    EXPECT_EQ(pair.PublishFirstIf(First{4, false}, gainsFeatures)->id, 3) << "losing the features never replaces";
    // The rule refuses everything, but it is not decisive for an empty slot.
    EXPECT_EQ(*pair.PublishSecondIf(7, [](int, int) { return false; }), 7) << "an empty slot always takes the value";
    const auto both = pair.LoadBoth();
    EXPECT_EQ(both.first->id, 3);
    EXPECT_EQ(*both.second, 7);
    // One counter serves both slots: ids 1 and 3 in the first and the 7 in the second make three
    // accepted publications, and the two refusals add nothing.
    EXPECT_EQ(both.version, 3u);
}

// Builds a key that differs only in time and in a scale shared by both axes; the other fields keep
// their defaults and so match between calls.
ProductionRenderer::Cache::Key KeyAt(double time, double scale) {
    ProductionRenderer::Cache::Key key;
    key.time = time;
    key.renderScaleX = scale;
    key.renderScaleY = scale;
    return key;
}

// dy is the negative of dx, so an exchanged or duplicated axis shows up in the result.
std::shared_ptr<Value> WithRegistration(bool accepted, double dx) {
    auto value = std::make_shared<Value>();
    Value::NeutralReadiness readiness;
    readiness.registration.accepted = accepted;
    readiness.registration.dx = dx;
    readiness.registration.dy = -dx;
    static_cast<void>(value->readiness.PublishFirstIfEmpty(std::move(readiness)));  // a fresh pair takes it
    return value;
}

// The stored scale is 1.0. A query at 1.0 finds nothing, while a query at 0.5 finds it and returns
// the offset as stored, (2, -2), not rescaled to the asking scale.
TEST(RendererAnalysisCache, SettledRegistrationComesFromAnotherScaleOnly) {
    ProductionRenderer::Cache cache(RuntimeMemoryBudget{8, 1u << 30});
    cache.Insert(KeyAt(3.0, 1.0), WithRegistration(true, 2.0));
    EXPECT_FALSE(cache.SettledRegistrationAtOtherScale(0, 3.0, 1.0, 1.0, 0, {}))
        << "a registration at the same render scale is not a settled one";
    const auto found = cache.SettledRegistrationAtOtherScale(0, 3.0, 0.5, 0.5, 0, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 2.0);
    EXPECT_EQ(found->second, -2.0);
    EXPECT_FALSE(cache.SettledRegistrationAtOtherScale(0, 4.0, 0.5, 0.5, 0, {})) << "another time";
    EXPECT_FALSE(cache.SettledRegistrationAtOtherScale(0, 3.0, 0.5, 0.5, 1, {})) << "another face";
    // Uses a time of its own, so the accepted registration at 3.0 cannot answer the query and the
    // refusal alone decides.
    cache.Insert(KeyAt(5.0, 1.0), WithRegistration(false, 9.0));
    EXPECT_FALSE(cache.SettledRegistrationAtOtherScale(0, 5.0, 0.5, 0.5, 0, {})) << "a refused registration";
}

// The cache adds up sizes when values are inserted, but a value can grow afterwards through its
// readiness. RefreshSize corrects the total, and it must do so only for the very object the cache
// still holds.
TEST(RendererAnalysisCache, RefreshSizeCountsTheGrownReadinessOfTheStoredValueOnly) {
    ProductionRenderer::Cache cache(RuntimeMemoryBudget{1, 1u << 30});
    auto value = std::make_shared<Value>();
    cache.Insert(KeyAt(1.0, 1.0), value);
    // Measured before the publication below, so the difference is exactly what the readiness adds.
    const uint64_t before = cache.Bytes();
    Value::NeutralReadiness readiness;
    readiness.decode.rgb.assign(1000, 0.5f);
    // The cache shares this object with the test, so the value grows inside the cache while the
    // byte total still shows the old size.
    static_cast<void>(value->readiness.PublishFirstIfEmpty(std::move(readiness)));  // the only publication
    cache.RefreshSize(KeyAt(1.0, 1.0), value, "neutral");
    // The neutral readiness adds its record and the capacity of its pixel vector.
    EXPECT_EQ(cache.Bytes(), before + 152 + value->readiness.LoadBoth().first->decode.rgb.capacity() * sizeof(float));

    const uint64_t grown = cache.Bytes();
    // The key matches but the object does not. Measuring this empty value would wrongly shrink the
    // total of the stored one.
    cache.RefreshSize(KeyAt(1.0, 1.0), std::make_shared<Value>(), "neutral");
    EXPECT_EQ(cache.Bytes(), grown) << "another value object under the same key is not the stored one";
    cache.Insert(KeyAt(2.0, 1.0), std::make_shared<Value>());  // evicts the first with a budget of 1
    const uint64_t afterEviction = cache.Bytes();
    // The test still owns the evicted value, so the pointer is valid and its readiness is still
    // large. Counting it would charge the cache for memory it no longer holds.
    cache.RefreshSize(KeyAt(1.0, 1.0), value, "neutral");
    EXPECT_EQ(cache.Bytes(), afterEviction) << "an evicted value is not measured again";
}

TEST(RendererAnalysisCache, AZeroEntryBudgetKeepsNothing) {
    // The byte budget is ample, so it is the entry limit that drops the value. Insert accepts the
    // call and simply keeps nothing.
    ProductionRenderer::Cache cache(RuntimeMemoryBudget{0, 1u << 30});
    cache.Insert(KeyAt(1.0, 1.0), std::make_shared<Value>());
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
}

// Sets each declared frame setting the planner reads, since a missing one throws. The manual
// keyframes are filled in whatever the placement and stabilizer are, so it is the reader that has
// to drop them.
RenderSettings DeclaredSettings(double placement, double stabilizer) {
    RenderSettings settings;
    for (const char* name : {"temporal_consistency", "uhd_detail_reprojection", "uhd_detail_reprojection_blend",
                             "uhd_detail_temporal_denoise", "detail_consistency", "mouth_motion_smoothing",
                             "eye_motion_smoothing", "motion_blur", "motion_blur_shutter_angle", "keyframe_interval",
                             "keyframe_offset", "frame_edge_fill", "temporal_stabilize"}) {
        settings.values[name] = 1.0;
    }
    // Must follow the loop, which writes 1.0 under the same name.
    settings.values["keyframe_interval"] = 6.7;  // truncated toward zero
    settings.values["keyframe_placement"] = placement;
    settings.values["keyframe_stabilizer"] = stabilizer;
    settings.manualKeyframes = {3, 9};
    return settings;
}

// Manual frames survive only with placement 1 together with a stabilizer above 0, here 50. Turning
// either to 0 leaves the list empty.
TEST(SourceFramePlanning, DeclaredFrameSettingsKeepManualFramesOnlyForAManualStabilizer) {
    struct Case {
        double placement;
        double stabilizer;
        size_t frames;
    };
    for (const Case& c : {Case{1, 50, 2}, Case{1, 0, 0}, Case{0, 50, 0}}) {
        SCOPED_TRACE(std::to_string(c.placement) + "/" + std::to_string(c.stabilizer));
        // Starts with a leftover entry, so a reader that only appended would give 3 or 1 frames
        // instead of 2 or 0.
        std::vector<int64_t> storage = {42};
        // The result does not own its manual keyframes but views the storage, which has to outlive
        // it and stay unchanged while it is in use.
        const DeclaredFrameSettings declared =
            DeclaredFrameSettingsFromRender(DeclaredSettings(c.placement, c.stabilizer), storage);
        EXPECT_EQ(declared.manualKeyframes.size(), c.frames);
        EXPECT_EQ(storage.size(), c.frames) << "the storage is emptied first";
        if (c.frames != 0) {
            EXPECT_EQ(declared.manualKeyframes.data(), storage.data()) << "the span points into the storage";
        }
        EXPECT_EQ(declared.keyframeInterval, 6);
        EXPECT_TRUE(declared.temporalStabilize);
        EXPECT_FALSE(declared.passThrough);
    }
    RenderSettings missing = DeclaredSettings(0, 0);
    // A missing setting is an error even when its feature would be off; no default takes its
    // place.
    missing.values.erase("motion_blur");
    std::vector<int64_t> storage;
    EXPECT_THROW(DeclaredFrameSettingsFromRender(missing, storage), std::invalid_argument);
}

// Differences of 0.0000005 and 0.0000009 match, in either direction, while 0.00001 does not. This
// absorbs rounding in times handed over as doubles without confusing neighbouring frames.
TEST(SourceFramePlanning, PlannedTimesMatchWithinAMicroFrame) {
    const std::vector<double> planned = {1.0, 2.0, 3.0};
    struct Case {
        double time;
        bool contained;
    };
    // NaN and infinity must give false: NaN fails each ordered comparison, so a search that relied
    // on them alone could stop at an arbitrary position.
    for (const Case& c :
         {Case{2.0000005, true}, Case{1.9999995, true}, Case{2.00001, false}, Case{0.5, false}, Case{3.0000009, true},
          Case{std::nan(""), false}, Case{std::numeric_limits<double>::infinity(), false}}) {
        EXPECT_EQ(SourceFramePlanContains(planned, c.time), c.contained) << c.time;
    }
    EXPECT_FALSE(SourceFramePlanContains({}, 1.0));
}

// Truncation goes toward zero, so -2.9 becomes -2 and not -3.
TEST(RenderSettingsReading, IntegersTruncateAndOutOfRangeValuesAreRefusedByEveryCheck) {
    RenderSettings settings;
    settings.values["a"] = -2.9;
    settings.values["b"] = 3e10;
    settings.values["c"] = 7.99;
    EXPECT_EQ(SettingInteger(settings, "a"), -2);
    // 3e10 is beyond the 32-bit maximum of 2147483647. It yields the lowest integer instead of
    // throwing, so callers have to check the range of what they get.
    EXPECT_EQ(SettingInteger(settings, "b"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(SettingInteger(settings, "c"), 7);
    EXPECT_THROW(SettingInteger(settings, "missing"), std::invalid_argument);
}

TEST(RenderSettingsReading, FaceControlsFollowTheSchemaRowByRow) {
    RenderSettings settings;
    const FaceParameterTable& schema = FaceParameterSchema();
    // Each row gets a value of its own, so two exchanged controls are noticed. The half is exact
    // in a double and would be lost if a control passed through an integer.
    for (size_t i = 0; i < schema.size(); ++i) settings.values[schema[i].id] = static_cast<double>(i) + 0.5;
    const inference::VelmoraParameters parameters = ReadParameters(settings);
    for (size_t i = 0; i < schema.size(); ++i) {
        // The table of member pointers runs parallel to the schema by index. Inserting or moving a
        // row in one of them alone would send values to the wrong controls.
        EXPECT_EQ(parameters.*inference::kFaceControlMembers[i], static_cast<double>(i) + 0.5) << schema[i].id;
    }
    settings.values.erase("mouth_mix");
    EXPECT_THROW(ReadParameters(settings), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// The six numbers have the same type, so exchanged arguments compile without complaint; the order
// is tier, native size, output size, kind, precision, abi. Both identities are set to nonzero
// values, and a test clears one when it needs to.
inference::LivePortraitDecoderDescriptor Descriptor(uint32_t tier, uint32_t native, uint32_t output, uint32_t kind,
                                                    uint32_t precision, uint32_t abi) {
    inference::LivePortraitDecoderDescriptor d;
    d.tier = tier;
    d.nativeDimension = native;
    d.outputDimension = output;
    d.kind = kind;
    d.precision = precision;
    d.preprocessingAbi = abi;
    d.graphIdentity = 11;
    d.runtimeSetIdentity = 12;
    return d;
}

// Approval depends on the whole combination and not on single fields. Abi 6 is accepted for the
// mlx preview but refused for the mlx economy tier, which is accepted with abi 3; abi 8 is
// accepted for the onnx preview and refused once only the kind changes to 1.
TEST(MovingDescriptors, ApprovedVariantsOnly) {
    struct Case {
        const char* name;
        inference::LivePortraitDecoderDescriptor descriptor;
        bool approved;
    };
    // Equal to the first approved row except for the graph identity, so that field alone causes
    // the refusal.
    auto noGraph = Descriptor(0, 512, 512, 0, 0, 1);
    noGraph.graphIdentity = 0;
    const Case cases[] = {
        {"full fp32", Descriptor(0, 512, 512, 0, 0, 1), true},
        {"preview fp16", Descriptor(1, 256, 256, 0, 1, 1), true},
        {"abi 1 with a bfloat16 generator", Descriptor(0, 512, 512, 0, 2, 1), false},
        {"abi 7", Descriptor(1, 256, 256, 0, 0, 7), false},
        {"mlx preview abi 6", Descriptor(1, 256, 256, 1, 2, 6), true},
        {"mlx economy abi 6", Descriptor(2, 128, 256, 1, 2, 6), false},
        {"mlx economy abi 3", Descriptor(2, 128, 256, 1, 2, 3), true},
        {"onnx preview abi 8", Descriptor(1, 256, 256, 0, 0, 8), true},
        {"onnx preview abi 8 on mlx", Descriptor(1, 256, 256, 1, 0, 8), false},
        {"onnx economy abi 5", Descriptor(2, 128, 256, 0, 0, 5), true},
        {"an unknown shape", Descriptor(1, 384, 384, 0, 0, 1), false},
        {"no graph identity", noGraph, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsApprovedMovingDescriptor(c.descriptor), c.approved) << c.name;
}

// An image with a host identifier is known by that text; otherwise its pixels are hashed. The two
// forms can be told apart by the prefix of the hashed one.
TEST(ContentIdentity, HostTextOrRowFingerprint) {
    std::vector<float> pixels(4 * 3 * 4, 0.5f);
    RenderImage image;
    image.pixels = pixels.data();
    // Bytes per row: 4 pixels x 4 components x 4 bytes = 64.
    image.rowBytes = 4 * 4 * 4;
    image.bounds = PixelBounds{0, 0, 4, 3};
    image.components = 4;
    std::string identity;
    ASSERT_TRUE(ImageContentIdentity(image, 4, {}, identity).ok());
    ASSERT_EQ(identity.rfind("float-content-xxh64-v2:", 0), 0u) << identity;
    // The prefix is 23 characters long; what follows is the hash in lowercase hex without padding,
    // so its length can vary.
    const std::string hex = identity.substr(23);
    EXPECT_FALSE(hex.empty());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(hex[0], '0') << "no leading zeros";

    pixels[5] = 0.25f;
    std::string changed;
    ASSERT_TRUE(ImageContentIdentity(image, 4, {}, changed).ok());
    EXPECT_NE(changed, identity) << "one changed sample changes the identity";

    // No pixels are set on this image: the host's text is returned as it is, before the pixel
    // layout matters.
    RenderImage named;
    named.contentIdentifier = "host:frame-7";
    named.bounds = PixelBounds{0, 0, 4, 3};
    ASSERT_TRUE(ImageContentIdentity(named, 4, {}, identity).ok());
    EXPECT_EQ(identity, "host:frame-7");

    // x2 lies below x1, a width of -4, which has to be refused before any row is read.
    image.bounds = PixelBounds{4, 0, 0, 3};
    EXPECT_EQ(ImageContentIdentity(image, 4, {}, identity).code, StatusCode::InvalidLayout);
    // The bounds are made valid again so that the next two results come from the zero argument and
    // from the cancellation, not from the layout.
    image.bounds = PixelBounds{0, 0, 4, 3};
    EXPECT_EQ(ImageContentIdentity(image, 0, {}, identity).code, StatusCode::InvalidLayout);
    // The callback is polled during the call and true stops it. The calls above pass an empty one,
    // which means no cancellation.
    EXPECT_EQ(ImageContentIdentity(
                  image, 4, [] { return true; }, identity)
                  .code,
              StatusCode::Cancelled);
}

TEST(AttemptFingerprints, ContextAndDenseFloatFingerprints) {
    const uint64_t base = VisiblePresentationContextFingerprint(1, "frame", 2.0, PixelBounds{0, 0, 8, 8}, 3);
    EXPECT_NE(base, 0u);
    EXPECT_EQ(base, VisiblePresentationContextFingerprint(1, "frame", 2.0, PixelBounds{0, 0, 8, 8}, 3));
    // Each entry changes one argument of the base call, by as little as a letter, a sign or one
    // row, so an argument left out of the hash would make its entry equal the base.
    for (const uint64_t other : {VisiblePresentationContextFingerprint(2, "frame", 2.0, PixelBounds{0, 0, 8, 8}, 3),
                                 VisiblePresentationContextFingerprint(1, "framf", 2.0, PixelBounds{0, 0, 8, 8}, 3),
                                 VisiblePresentationContextFingerprint(1, "frame", -2.0, PixelBounds{0, 0, 8, 8}, 3),
                                 VisiblePresentationContextFingerprint(1, "frame", 2.0, PixelBounds{0, 0, 8, 9}, 3),
                                 VisiblePresentationContextFingerprint(1, "frame", 2.0, PixelBounds{0, 0, 8, 8}, 4)}) {
        EXPECT_NE(other, base);
    }

    cv::Mat a(2, 3, CV_32FC3, cv::Scalar::all(0.5));
    // A deep copy is needed here; a plain assignment would share the pixels, and the change below
    // would alter both matrices.
    cv::Mat b = a.clone();
    EXPECT_EQ(DenseFloatFingerprint(a), DenseFloatFingerprint(b));
    b.at<cv::Vec3f>(1, 2)[1] = 0.25f;
    EXPECT_NE(DenseFloatFingerprint(a), DenseFloatFingerprint(b));
    EXPECT_NE(DenseFloatFingerprint(cv::Mat(0, 3, CV_32FC3)), 0u);
    // Neither matrix has an element, so the difference can only come from the column count: the
    // shape is part of the fingerprint.
    EXPECT_NE(DenseFloatFingerprint(cv::Mat(0, 3, CV_32FC3)), DenseFloatFingerprint(cv::Mat(0, 4, CV_32FC3)));
}

// Divides the distance of the first pair of indices by that of the second plus 0.000001. Points 0
// and 1 are 5 apart (3, 4, 5) and points 0 and 4 are 2 apart; coinciding points give a large
// finite ratio instead of a division by zero.
TEST(AttemptFingerprints, DistanceRatioOfLandmarks) {
    const std::vector<Point2d> points = {{0, 0}, {3, 4}, {1, 1}, {1, 1}, {0, 2}};
    EXPECT_DOUBLE_EQ(DistanceRatio(points, 0, 1, 0, 4), 5.0 / (2.0 + 0.000001));
    EXPECT_DOUBLE_EQ(DistanceRatio(points, 0, 1, 2, 3), 5.0 / 0.000001) << "coinciding points divide by 1e-6";
    EXPECT_EQ(DistanceRatio(points, 2, 3, 0, 1), 0.0);
}

// The result is ascending, includes both ends of the window and always holds the requested time.
// For a fractional time it merges whole frames with whole steps from that time: 10.5 in 9 to 12
// gives 9, 10, 11, 12 and 9.5, 10.5, 11.5. When the limit cuts the list, the nearest times stay.
// The window of 2e12 frames shows that it must be narrowed before it is listed, and at 1e16 adding
// 1 no longer changes a double, so no neighbours can be stepped to.
TEST(SourceFramePlanning, TimesInAWindowTable) {
    struct Case {
        const char* name;
        double time;
        DeclaredFrameRange window;
        size_t limit;
        std::vector<double> times;
        bool truncated;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"whole window", 10.0, {7.0, 13.0}, 100, {7, 8, 9, 10, 11, 12, 13}, false},
        {"limit 1", 10.0, {7.0, 13.0}, 1, {10}, true},
        {"limit 0 acts as 1", 10.0, {7.0, 13.0}, 0, {10}, true},
        // Narrowed to [8, 12]; of the five, 8 beats 12 on the tie for fourth nearest.
        {"limit 4", 10.0, {7.0, 13.0}, 4, {8, 9, 10, 11}, true},
        {"fractional time", 10.5, {9.0, 12.0}, 100, {9, 9.5, 10, 10.5, 11, 11.5, 12}, false},
        {"window widened to the time", 10.0, {12.0, 20.0}, 100, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false},
        {"huge window, small limit", 0.0, {-1e12, 1e12}, 3, {-1, 0, 1}, true},
        {"huge time", 1e16, {0.0, 1.0}, 100, {1e16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected flag, so the function has to write it on each
        // path.
        bool truncated = !c.truncated;
        EXPECT_EQ(SourceFrameTimesInWindow(c.time, c.window, c.limit, truncated), c.times);
        EXPECT_EQ(truncated, c.truncated);
    }
    bool truncated = true;
    // No window can be placed around NaN, so the time comes back alone and not as truncated. It is
    // checked with isnan because comparing vectors would fail on NaN.
    const std::vector<double> alone = SourceFrameTimesInWindow(nan, {0.0, 5.0}, 100, truncated);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(std::isnan(alone[0]));
    EXPECT_FALSE(truncated);
}

TEST(SourceFramePlanning, DigestHashesEveryByteLeastSignificantFirst) {
    // The FNV offset basis: an empty plan folds in nothing, not even a length.
    EXPECT_EQ(SourceFramePlanDigest({}), 0xcbf29ce484222325ull);
    // 1.0 is 0x3FF0000000000000: six zero bytes, then F0 and 3F.
    uint64_t expected = 0xcbf29ce484222325ull;
    for (uint64_t byte : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})
        expected = (expected ^ byte) * 0x100000001b3ull;
    const std::vector<double> one = {1.0};
    EXPECT_EQ(SourceFramePlanDigest(one), expected);
    const std::vector<double> two = {1.0, 1.0};
    // Continues from the digest of one time: a second time just adds its eight bytes, with no
    // separator or count between them.
    for (uint64_t byte : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})
        expected = (expected ^ byte) * 0x100000001b3ull;
    EXPECT_EQ(SourceFramePlanDigest(two), expected);
}

TEST(SourceFramePlanning, PlansFollowTheDeclaredWindow) {
    RenderSettings settings = DeclaredSettings(0, 0);
    settings.values["temporal_stabilize"] = 0.0;  // no temporal work: the frame alone
    // The offered range of 0 to 20 has room for neighbours, yet the window shrinks to 4.0 on both
    // sides because no setting asks for them.
    const SourceFramePlan alone = PlanSourceFrames(4.0, settings, {0.0, 20.0}, false, 100);
    EXPECT_EQ(alone.times, std::vector<double>{4.0});
    EXPECT_EQ(alone.window.first, 4.0);
    EXPECT_EQ(alone.window.last, 4.0);
    EXPECT_EQ(alone.digest, SourceFramePlanDigest(alone.times));

    settings.values["detail_consistency"] = 7.0;  // a mode the window refuses: the frame alone
    // Temporal work is switched on again, so the refused mode is what reduces the plan. It falls
    // back to the single frame and does not throw.
    settings.values["temporal_stabilize"] = 1.0;
    EXPECT_EQ(PlanSourceFrames(4.0, settings, {0.0, 20.0}, false, 100).times, std::vector<double>{4.0});

    // These settings would ask for neighbours, but the true flag limits the plan to the current
    // time, kept at 4.5 without rounding. Leaving neighbours out this way does not count as
    // truncation.
    const SourceFramePlan current = PlanSourceFrames(4.5, DeclaredSettings(0, 0), {0.0, 20.0}, true, 100);
    EXPECT_EQ(current.times, std::vector<double>{4.5});
    EXPECT_FALSE(current.truncated);
}

}  // namespace
}  // namespace velmora::native
