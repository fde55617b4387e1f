// The renderer object's caches and notifications: the analysis cache's byte measure, focused-time
// sparing and fast lookup, the readiness replace rules, shot signatures, reference sources and the
// retry rule of reference rejections, rights contexts, shutdown and parameter changes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "render/caches/ReferenceRejectionInternal.h"

namespace velmora::native {
namespace {

using testing::LogLines;
using Cache = ProductionRenderer::Cache;
using Value = Cache::Value;

constexpr uint64_t kMiB = 1048576ull;

// The identity defaults to a text that is not empty, because the fast lookup refuses a key without
// a content identity.
Cache::Key KeyAt(double time, std::string identity = "frame") {
    Cache::Key key;
    key.time = time;
    key.sourceContentIdentity = std::move(identity);
    return key;
}

// ---- Byte measure ---------------------------------------------------------------------------

TEST(AnalysisCacheMeasure, FixedOverheadIdentityStorageVectorsAndReadiness) {
    // Every vector is made at an exact capacity: feature 10 floats (40 bytes), landmarks 3 points
    // (48 bytes), so the bare value costs 1,543 + 23 + 88 = 1,654 bytes with a short identity.
    const auto bare = [] {
        auto value = std::make_shared<Value>();
        // Assigning a freshly sized temporary takes over its allocation, so the capacity is
        // exactly 10. Growing the vector in place could allocate more and shift every expected
        // sum.
        value->prepared.feature = std::vector<float>(10);
        value->landmarks = std::vector<Point2d>(3);
        return value;
    };

    // The three vectors add up to 400 + 40 + 32 = 472 bytes, the figure used in the rows with
    // neutral readiness.
    Value::NeutralReadiness neutral;
    neutral.decode.rgb = std::vector<float>(100);        // 400 bytes
    neutral.decode.occlusion = std::vector<float>(10);   // 40
    neutral.featureLandmarks = std::vector<Point2d>(2);  // 32
    // The counted vectors add up to 48 + 16 + 48 + 12 = 124 bytes. Counting the grain share would
    // add another 400, so its size makes a mistake easy to see.
    Value::UhdDetailReadiness uhd;
    uhd.source.detail_residual = std::vector<float>(12);  // 48
    uhd.source.face_support = std::vector<float>(4);      // 16
    uhd.source.photograph = std::vector<float>(12);       // 48
    uhd.source.temporal_detail = std::vector<float>(3);   // 12
    uhd.source.grain_share = std::vector<float>(100);     // not counted

    struct Case {
        const char* name;
        std::string identity;
        size_t reserved;  // the identity's allocation, made before the text is assigned
        bool withNeutral;
        bool withUhd;
        uint64_t bytes;
        uint64_t version;
    };
    // The first row reserves 40 bytes but is still charged the flat 23, so the text's length
    // decides which charge applies. At 23 characters the reserved 40 count instead: 1,543 + 40 +
    // 88 = 1,671. With both readiness records the sum is 1,654 + 624 + 468 = 2,746. The version
    // equals the number of records published.
    const Case cases[] = {
        {"22 characters fit the string itself", std::string(22, 'a'), 40, false, false, 1654, 0},
        {"23 characters cost their allocation", std::string(23, 'b'), 40, false, false, 1543 + 40 + 88, 0},
        {"neutral readiness: 152 and its three vectors", std::string(22, 'a'), 0, true, false, 1654 + 152 + 472, 1},
        {"UHD readiness: 344 and five source vectors", std::string(22, 'a'), 0, false, true, 1654 + 344 + 124, 1},
        {"both readiness records", std::string(22, 'a'), 0, true, true, 1654 + 152 + 472 + 344 + 124, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = bare();
        // A copy is published because the rows share one prepared record; moving it would leave
        // later rows with empty vectors.
        if (c.withNeutral) static_cast<void>(value->readiness.PublishFirstIfEmpty(Value::NeutralReadiness(neutral)));
        if (c.withUhd) {
            static_cast<void>(
                value->readiness.PublishSecondIf(Value::UhdDetailReadiness(uhd), Value::UhdDetailReadinessSupersedes));
        }
        // The key starts with an empty identity so that reserve sets the allocation. The later
        // assign of a shorter text keeps it.
        Cache::Key key = KeyAt(1.0, "");
        key.sourceContentIdentity.reserve(c.reserved);
        key.sourceContentIdentity.assign(c.identity);
        // The expected bytes rest on this allocation, so the row stops here if the string did not
        // keep it.
        ASSERT_GE(key.sourceContentIdentity.capacity(), c.reserved);
        const auto [bytes, version] = Cache::MeasureBytes(key, *value);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(version, c.version);
    }
}

// ---- Focused-time sparing -------------------------------------------------------------------------

TEST(AnalysisCacheTrim, SparesTheFocusedNeighbourhoodWhileAnythingElseIsLeft) {
    struct Case {
        const char* name;
        std::optional<double> focused;
        std::vector<double> inserted;  // oldest first
        std::vector<double> kept;
    };
    // Every row has room for two entries, so the third insert forces one out. With the focus at
    // 1.0, the entry at 1.0 is the oldest but is passed over, and 20.0 goes. With the focus at
    // 100.0, 105.0 counts as near and 200.0 does not, so the entry just inserted is the one to go.
    // When all three are near, plain age decides and even the focused 100.0 is dropped.
    const Case cases[] = {
        {"the least recent goes without a focus", std::nullopt, {1.0, 2.0, 3.0}, {2.0, 3.0}},
        {"the focused one is passed over", 1.0, {1.0, 20.0, 30.0}, {1.0, 30.0}},
        {"even the newest goes when only it is far", 100.0, {100.0, 105.0, 200.0}, {100.0, 105.0}},
        {"all inside: the least recent goes anyway", 100.0, {100.0, 101.0, 102.0}, {101.0, 102.0}},
        {"a NaN time is never protected", 5.0, {5.0, std::nan(""), 6.0}, {5.0, 6.0}},
        {"a focus that is not finite is none", std::numeric_limits<double>::infinity(), {1.0, 2.0, 3.0}, {2.0, 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache(RuntimeMemoryBudget{2, 1u << 30});
        // The focus has to be set before the inserts, because each insert trims at once.
        cache.SetFocusedTime(c.focused);
        for (double time : c.inserted) cache.Insert(KeyAt(time), std::make_shared<Value>());
        // The count and the lookups together fix the exact set that is left. The NaN entry could
        // not be looked up in any case, so its removal shows only through the count.
        ASSERT_EQ(cache.EntryCount(), c.kept.size());
        for (double time : c.kept) EXPECT_NE(cache.Lookup(KeyAt(time)), nullptr) << time;
    }
}

TEST(AnalysisCacheTrim, AnIdleTrimmedCacheKeepsNothingEvenInTheFocus) {
    Cache cache(RuntimeMemoryBudget{4, 1u << 30});
    cache.SetFocusedTime(1.0);
    cache.Insert(KeyAt(1.0), std::make_shared<Value>());
    // A new budget trims immediately and reports how many entries went. The protection of the
    // focus only orders the evictions and does not hold an entry against a budget of zero.
    const Cache::TrimResult trimmed = cache.SetBudget(RuntimeMemoryBudget{0, 0});
    EXPECT_EQ(trimmed.evicted, 1u);
    EXPECT_EQ(cache.EntryCount(), 0u);
    cache.Insert(KeyAt(1.0), std::make_shared<Value>());
    EXPECT_EQ(cache.EntryCount(), 0u);
}

// ---- Fast lookup ------------------------------------------------------------------------------------

TEST(AnalysisCacheFastLookup, FindsAFrameWithoutTemporalContextByItsRequestIdentity) {
    // These values, the bounds and the literals in the lookup call mirror the stored key below.
    // They have to change together, or the row for the same frame no longer matches.
    ProductionRenderArguments arguments;
    arguments.time = 3.0;
    arguments.renderScaleX = 0.5;
    arguments.renderScaleY = 0.5;
    const RenderRect bounds{0, 0, 64, 32};
    // Builds the key afresh for each row, so one row's change cannot leak into the next. The
    // provider backend and the manifest fingerprint are set here but not handed to the lookup.
    const auto stored = [&] {
        Cache::Key key = KeyAt(3.0);
        key.renderScaleX = 0.5;
        key.renderScaleY = 0.5;
        key.sourceBounds = bounds;
        key.sourceComponents = 4;
        key.inputEncoding = 1;
        key.runtimeIdentity = 9;
        key.providerBackend = 2;
        key.modelManifestFingerprint = 77;
        return key;
    };
    using Change = void (*)(Cache::Key&);
    struct Case {
        const char* name;
        Change change;
        bool found;
    };
    const Case cases[] = {
        {"the same frame", [](Cache::Key&) {}, true},
        {"provider and manifest are not compared",
         [](Cache::Key& k) {
             k.providerBackend = 1;
             k.modelManifestFingerprint = 1;
         },
         true},
        {"another face", [](Cache::Key& k) { k.faceSelection = 1; }, false},
        {"other insets", [](Cache::Key& k) { k.detectionInsets.left = 0.1; }, false},
        {"temporal context", [](Cache::Key& k) { k.temporalConsistency = 1; }, false},
        {"a localization identity", [](Cache::Key& k) { k.localizationIdentity = 5; }, false},
        {"no content identity", [](Cache::Key& k) { k.sourceContentIdentity.clear(); }, false},
        {"another time", [](Cache::Key& k) { k.time = 4.0; }, false},
        {"another epoch", [](Cache::Key& k) { k.epoch = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache(RuntimeMemoryBudget{4, 1u << 30});
        Cache::Key key = stored();
        c.change(key);
        // Insert drops a key from another epoch, so without this step the row would find an empty
        // cache. Now the entry is stored under epoch 1 and the lookup, asking for epoch 0, has to
        // pass over it.
        if (key.epoch != 0) {
            cache.InvalidateAnd({});  // the stored key must belong to the cache's epoch
        }
        auto value = std::make_shared<Value>();
        cache.Insert(key, value);
        const auto [foundKey, foundValue] =
            cache.LookupFastCandidate(0, arguments, bounds, 4, 1.0, "frame", 1, 9, 0, NormalizedDetectionInsets{});
        EXPECT_EQ(foundValue != nullptr, c.found);
        if (c.found) {
            EXPECT_EQ(foundValue, value);
            // The caller gets the key as it was stored, including the backend and fingerprint that
            // it did not supply.
            EXPECT_TRUE(foundKey == key);
        }
    }
}

// ---- Readiness replace rules --------------------------------------------------------------------------

TEST(AnalysisReadiness, UhdReadinessIsReplacedForAnotherRequestOrByAValidSource) {
    Value::UhdDetailReadiness invalid;
    Value::UhdDetailReadiness valid;
    // The smallest setup here that passes valid(): a dimension with vectors of matching size,
    // 786,432 floats for three channels and 262,144 for one.
    valid.source.dimension = 512;
    valid.source.detail_residual.assign(512 * 512 * 3, 0.0f);
    valid.source.face_support.assign(512 * 512, 1.0f);
    valid.source.photograph.assign(512 * 512 * 3, 0.5f);
    ASSERT_TRUE(valid.source.valid());
    // Taken from the invalid record, so the different radius is the only possible reason for the
    // replacement.
    Value::UhdDetailReadiness otherRadius = invalid;
    otherRadius.denoiseRadius = 2;
    Value::UhdDetailReadiness otherGrain = valid;
    otherGrain.plateGrain = true;
    // The cases hold references to the records above, which therefore must stay unchanged while
    // the table is in use.
    struct Case {
        const char* name;
        const Value::UhdDetailReadiness& present;
        const Value::UhdDetailReadiness& candidate;
        bool replaced;
    };
    // Two rules decide. A record for another request, meaning another radius or grain flag,
    // replaces the present one whatever the sources are. For the same request, only a valid source
    // in place of an invalid one does.
    const Case cases[] = {
        {"a valid source replaces an invalid one", invalid, valid, true},
        {"an invalid source never replaces a valid one", valid, invalid, false},
        {"the same request stays", valid, valid, false},
        {"another radius", invalid, otherRadius, true},
        {"another grain flag, even to a valid source", valid, otherGrain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Value::UhdDetailReadinessSupersedes(c.present, c.candidate), c.replaced);
    }
    Value::NeutralReadiness without;
    Value::NeutralReadiness with;
    with.featureLandmarksValid = true;
    // The arguments are the present record and then the candidate. Only a step from no valid
    // feature landmarks to valid ones replaces; equal records stay.
    EXPECT_TRUE(Value::NeutralReadinessGainsFeatures(without, with));
    EXPECT_FALSE(Value::NeutralReadinessGainsFeatures(with, without));
    EXPECT_FALSE(Value::NeutralReadinessGainsFeatures(with, with));
}

// ---- Shot signatures and NaN keys ------------------------------------------------------------------------

TEST(ShotSignatures, LookupNeverLeavesAReservationBehind) {
    ProductionRenderer::ShotSignatures signatures;
    EXPECT_EQ(signatures.Capacity(), 4096u);
    ProductionRenderer::ShotSignatures::Key key;
    key.frame = 12;
    EXPECT_EQ(signatures.Lookup(key), nullptr);
    // The second lookup would meet a reservation if the first had left one. The pending count
    // below confirms that neither did.
    EXPECT_EQ(signatures.Lookup(key), nullptr);
    EXPECT_EQ(signatures.PendingCount(), 0u);
    ProductionRenderer::ShotSignatures::ValuePointer out;
    ASSERT_EQ(signatures.TryLookupOrReserve(0, key, out), ReservationOutcome::Reserved)
        << "the key is free for a thread that computes it";
    // A plain lookup reports a key in flight as a miss and leaves the reservation alone, so the
    // Publish below still completes it.
    EXPECT_EQ(signatures.Lookup(key), nullptr) << "in flight elsewhere";
    auto value = std::make_shared<ProductionRenderer::ShotSignatures::Value>();
    value->contentIdentity = "frame-12";
    signatures.Publish(0, key, value);
    EXPECT_EQ(signatures.Lookup(key), value);
    signatures.Invalidate();
    EXPECT_EQ(signatures.Lookup(key), nullptr) << "a key of the old generation is stale";
    EXPECT_EQ(signatures.PendingCount(), 0u);
}

TEST(GenerationReservationCache, KeysThatDoNotEqualThemselvesAreNeverRecorded) {
    ProductionRenderer::ShotSignatures signatures;
    ProductionRenderer::ShotSignatures::Key key;
    // One NaN field makes the key unequal to itself. A reservation recorded under it could never
    // be found again by Publish or Abandon and would stay pending.
    key.pixelAspectRatio = std::nan("");
    ProductionRenderer::ShotSignatures::ValuePointer out;
    EXPECT_EQ(signatures.TryLookupOrReserve(0, key, out), ReservationOutcome::Reserved);
    EXPECT_EQ(signatures.TryLookupOrReserve(0, key, out), ReservationOutcome::Reserved) << "each lookup reserves again";
    EXPECT_EQ(signatures.Lookup(key), nullptr);
    EXPECT_EQ(signatures.PendingCount(), 0u);
    // Publish and Abandon accept such a key and do nothing with it, so a caller needs no special
    // case.
    signatures.Publish(0, key, std::make_shared<ProductionRenderer::ShotSignatures::Value>());
    signatures.Abandon(key);
    EXPECT_EQ(signatures.EntryCount(), 0u);

    ProductionRenderer::TemporalCache temporal(4);
    ProductionRenderer::TemporalKey nanTime;
    nanTime.time = std::nan("");
    ProductionRenderer::TemporalCache::ValuePointer value;
    // Three reservations of the same key all succeed and none is left pending, so the rule holds
    // for the temporal cache's key type too.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(temporal.TryLookupOrReserve(0, nanTime, value), ReservationOutcome::Reserved);
    EXPECT_EQ(temporal.PendingCount(), 0u);
}

// ---- Reference sources -------------------------------------------------------------------------------------

inference::DecodedResultCacheKey SourceKey(double time, const std::string& identity = "frame") {
    inference::DecodedResultCacheKey key;
    key.source.renderTime = time;
    key.source.contentIdentity = identity;
    return key;
}

// Takes the list's mutex, so the caller must not hold it. The times come back in list order,
// newest insert first.
std::vector<double> TimesOf(ProductionRenderer::ReferenceSources& sources) {
    std::lock_guard<std::mutex> lock(sources.mutex);
    std::vector<double> times;
    for (const auto& entry : sources.entries) times.push_back(entry.key.source.renderTime);
    return times;
}

TEST(ReferenceSources, InsertKeepsTheNewestAndTrimSparesTheFocusedFrames) {
    struct Case {
        const char* name;
        uint64_t limit;
        bool enabled;
        std::optional<double> focused;
        std::vector<double> inserted;
        std::vector<double> kept;  // newest first
    };
    // The distance of 10 is inclusive: with the focus at 100.0, a frame at 110.0 is still spared.
    // Were it not, 110.0 would go and 101.0 and 100.0 would stay. As all three are spared, age
    // decides and 100.0 goes.
    const Case cases[] = {
        {"the oldest goes without a focus", 2, true, std::nullopt, {1.0, 2.0, 3.0}, {3.0, 2.0}},
        {"the just-inserted far frame goes", 2, true, 100.0, {100.0, 105.0, 200.0}, {105.0, 100.0}},
        {"all within 10: the oldest goes", 2, true, 100.0, {100.0, 101.0, 110.0}, {110.0, 101.0}},
        {"a NaN time is never spared", 2, true, 5.0, {5.0, std::nan(""), 6.0}, {6.0, 5.0}},
        {"a disabled list keeps nothing", 2, false, std::nullopt, {1.0}, {}},
        {"a limit of 0 keeps nothing", 0, true, std::nullopt, {1.0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductionRenderer::ReferenceSources sources;
        sources.limit = c.limit;
        sources.enabled = c.enabled;
        sources.focusedTime = c.focused;
        // Insert trims by itself; no row calls Trim.
        for (double time : c.inserted) sources.Insert(SourceKey(time), std::make_shared<inference::PreparedSource>());
        const std::vector<double> times = TimesOf(sources);
        ASSERT_EQ(times.size(), c.kept.size());
        // Compares position by position, so the order of the list is checked along with its
        // contents.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], c.kept[i]);
    }
}

TEST(ReferenceSources, AKeyInsertedAgainHoldsTheNewSourceFirst) {
    ProductionRenderer::ReferenceSources sources;
    sources.limit = 4;
    auto first = std::make_shared<inference::PreparedSource>();
    auto second = std::make_shared<inference::PreparedSource>();
    sources.Insert(SourceKey(1.0), first);
    sources.Insert(SourceKey(2.0), std::make_shared<inference::PreparedSource>());
    // The same key again replaces the source and moves the entry to the front. The list therefore
    // holds two entries after three inserts.
    sources.Insert(SourceKey(1.0), second);
    // Held to the end of the test. FindLocked and Trim run under it and must not lock the mutex
    // themselves, since std::mutex is not recursive; Insert is called without it.
    std::lock_guard<std::mutex> lock(sources.mutex);
    ASSERT_EQ(sources.entries.size(), 2u);
    EXPECT_EQ(sources.entries.front().source, second);
    EXPECT_EQ(sources.FindLocked(SourceKey(1.0)), second);
    EXPECT_EQ(sources.FindLocked(SourceKey(1.0, "other")), nullptr);
    // Changing the limit removes nothing by itself; the entries go when Trim runs.
    sources.limit = 0;
    sources.Trim();
    EXPECT_TRUE(sources.entries.empty());
}

TEST(ReferenceRejection, FinalReasonsAreExactBeforeTheirDetail) {
    struct Case {
        const char* reason;
        bool retryable;
    };
    // The text before the first parenthesis is compared as a whole, with case and spaces counting.
    // So motion-fit with a detail in parentheses is final, while a longer word, a trailing space
    // or a capital letter makes the reason retryable. The last row has nothing before its
    // parenthesis and counts as unknown. An unknown or empty reason may be retried.
    const Case cases[] = {
        {"appearance", false},
        {"motion-fit", false},
        {"motion-fit(\"the fit diverged\")", false},
        {"source-cut", false},
        {"unavailable", false},
        {"face-bridged", false},
        {"face-unavailable", false},
        {"face-association", false},
        {"controls-or-detection-region", false},
        {"incompatible-without-consumer", false},
        {"Appearance", true},
        {"appearance ", true},
        {"appearance-x", true},
        {"", true},
        {"cancelled", true},
        {"flow", true},
        {"footage-trust", true},
        {"(appearance)", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::IsRetryableReferenceRejection(c.reason), c.retryable) << "'" << c.reason << "'";
    }
}

// ---- Rights context, shutdown, parameter changes ------------------------------------------------------

class ObjectRenderer : public testing::TestRenderer {
public:
    using ProductionRenderer::maskPreviews;
    using ProductionRenderer::referenceSources;
    using ProductionRenderer::runtimeLoadingUi;
    using ProductionRenderer::shotSignatures;
    using ProductionRenderer::temporalCache;
    using ProductionRenderer::visibleProfiles;
};

TEST(RendererRights, ShutdownMakesEveryPublishedAdmissionStale) {
    ObjectRenderer renderer;
    // The caches have to be created first; the epoch read below comes from one of them.
    renderer.InitializeProcessingCaches(8 * kMiB);
    renderer.Certify();
    ASSERT_TRUE(renderer.RightsApproved());
    const uint64_t epoch = renderer.analysisCache->Epoch();
    renderer.Shutdown();
    EXPECT_FALSE(renderer.RightsApproved());
    EXPECT_TRUE(renderer.runtimeLoadingUi->closed);
    EXPECT_EQ(renderer.analysisCache->Epoch(), epoch + 1) << "shutdown purges";
    // Shutdown makes earlier admissions stale but does not bar later ones: a fresh certification
    // is approved again.
    renderer.Certify();  // a snapshot of the new generation
    EXPECT_TRUE(renderer.RightsApproved());
}

TEST(RendererRights, ARightsContextNeverApprovesAndLogsPresenceOnly) {
    ObjectRenderer renderer;
    renderer.InitializeProcessingCaches(8 * kMiB);
    renderer.Certify();
    // Read after Certify, so the differences below count only what the change of context does.
    const uint64_t epoch = renderer.rightsEpoch.load();
    const auto generations = renderer.ReadCacheGenerations();

    LogLines log;
    // The empty third text is what the log line reports as locator=0; the two texts that are set
    // appear as 1.
    renderer.SetRightsContext("receipt-1", "secret-media-id", "");
    EXPECT_FALSE(renderer.RightsApproved());
    EXPECT_EQ(renderer.rightsEpoch.load(), epoch + 1);
    // The snapshot already carries the new generation and the receipt, yet approval is refused: a
    // receipt alone does not grant it.
    const auto snapshot = rights::LoadRightsAdmission(renderer.rightsAdmission);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->source_generation, epoch + 1);
    EXPECT_EQ(snapshot->receipt, "receipt-1");
    const auto after = renderer.ReadCacheGenerations();
    EXPECT_EQ(after.analysisEpoch, generations.analysisEpoch + 1);
    EXPECT_EQ(after.temporalGeneration, generations.temporalGeneration + 1);
    EXPECT_EQ(after.shotSignatureGeneration, generations.shotSignatureGeneration + 1);
    EXPECT_EQ(after.maskPreviewEpoch, generations.maskPreviewEpoch + 1);

    renderer.SetRightsContext("receipt-1", "secret-media-id", "");  // the same texts: nothing
    // Had the repeated call counted as a change, the epoch would stand at two above the start and
    // a second line would be in the log.
    EXPECT_EQ(renderer.rightsEpoch.load(), epoch + 1);
    const std::vector<std::string> lines = log.StartingWith("render rights context changed ");
    ASSERT_EQ(lines.size(), 1u);
    // Comparing the entire line shows that neither the receipt nor the media identity is written
    // out.
    EXPECT_EQ(lines[0], "render rights context changed receipt=1 identity=1 locator=0 generation=" +
                            std::to_string(epoch + 1) + " caches=invalidated");
}

TEST(RendererParameterChange, EachNameInvalidatesWhatDependsOnIt) {
    struct Case {
        const char* name;
        bool faceAnalysis;
        bool hardware;
        bool visibleProfilesKept;
        bool maskPreviewKept;  // only a change of the matte's shape keeps the settled face
    };
    // Names of the detection crop match by prefix: the bare prefix with its underscore counts, and
    // the same text cut two characters shorter does not. The mask names match exactly, so the bare
    // mask_ is treated like any other control and the preview is cleared.
    const Case cases[] = {
        {"smile", false, false, true, false},
        {"gpu_device", false, true, false, false},
        {"inference_backend", false, true, false, false},
        {"preview_policy", false, false, true, false},
        {"face_selection", true, false, true, false},
        {"face_detection_crop_left", true, false, true, false},
        {"face_detection_crop_", true, false, true, false},
        {"face_detection_cro", false, false, true, false},
        {"mask_expand", false, false, true, true},
        {"mask_feather", false, false, true, true},
        {"mask_forehead", false, false, true, true},
        {"mask_mode", false, false, true, false},
        {"mask_overlay", false, false, true, false},
        {"mask_output", false, false, true, false},
        {"mask_", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new renderer for each row, so the count of hardware changes starts from zero.
        ObjectRenderer renderer;
        renderer.InitializeProcessingCaches(8 * kMiB);
        // Two placeholder profiles make the outcome visible: the size stays 2 if they are kept and
        // becomes 0 if they are cleared.
        renderer.visibleProfiles.profiles.resize(2);
        const auto before = renderer.ReadCacheGenerations();
        const uint64_t edits = renderer.EditSnapshot().generation;
        const uint64_t generation = renderer.NotifyParameterChange(c.name, 4.0);
        EXPECT_EQ(generation, edits + 1);
        EXPECT_EQ(renderer.EditSnapshot().generation, edits + 1) << "every change is recorded as an edit";
        const auto after = renderer.ReadCacheGenerations();
        EXPECT_EQ(after.maskPreviewEpoch - before.maskPreviewEpoch, c.maskPreviewKept ? 0u : 1u);
        EXPECT_EQ(after.analysisEpoch - before.analysisEpoch, c.faceAnalysis ? 1u : 0u);
        EXPECT_EQ(after.temporalGeneration - before.temporalGeneration, c.faceAnalysis ? 1u : 0u);
        EXPECT_EQ(after.shotSignatureGeneration - before.shotSignatureGeneration, c.faceAnalysis ? 1u : 0u);
        EXPECT_EQ(renderer.HardwareChangeCount(), c.hardware ? 1u : 0u);
        EXPECT_EQ(renderer.visibleProfiles.profiles.size(), c.visibleProfilesKept ? 2u : 0u);

        // Runs the same invalidation without recording an edit. The analysis epoch is compared
        // with the value after the first call, so a face parameter has to advance it a second
        // time.
        renderer.InvalidateForParameterChange(c.name);
        EXPECT_EQ(renderer.EditSnapshot().generation, edits + 1) << "an invalidation alone is not an edit";
        EXPECT_EQ(renderer.ReadCacheGenerations().analysisEpoch - after.analysisEpoch, c.faceAnalysis ? 1u : 0u);
    }
}

TEST(RendererAccessors, ReferencesPreferTheSeparateAndFrameLocalCaches) {
    ObjectRenderer renderer;
    // A caller has to be ready for null until the caches are initialised.
    EXPECT_EQ(renderer.References(), nullptr) << "no caches before initialisation";
    renderer.InitializeProcessingCaches(8 * kMiB);
    inference::DecodedResultCache* main = renderer.References();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(renderer.ReferencesFor(false), main);
    EXPECT_NE(renderer.ReferencesFor(true), main) << "the frame-local cache exists";
    EXPECT_NE(renderer.ReferencesFor(true), nullptr);

    // A renderer from Create has its caches already, with no separate call to initialise them.
    const std::unique_ptr<ProductionRenderer> made = ProductionRenderer::Create();
    EXPECT_TRUE(made->ReadCacheGenerations().initialized);
}

TEST(RendererExecute, TellsTheCachesTheFrameTheHostIsFocusedOn) {
    struct Case {
        const char* name;
        bool present;
        double time;
        std::optional<double> focused;
    };
    const Case cases[] = {
        {"a focused frame", true, 12.0, 12.0},
        {"none", false, 12.0, std::nullopt},
        {"a time that is not finite", true, std::nan(""), std::nullopt},
    };
    // One renderer serves all rows, so the second row also has to clear the 12.0 that the first
    // left in the reference sources.
    ObjectRenderer renderer;
    renderer.InitializeProcessingCaches(8 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that no row expects. Without it, a render that never touched the focus could
        // pass the rows that expect none.
        renderer.analysisCache->SetFocusedTime(99.0);
        ProductionRenderArguments arguments = testing::FinalRender();
        arguments.renderWindow = RenderRect{0, 0, 8, 8};
        arguments.hasFocusedTime = c.present;
        arguments.focusedTime = c.time;
        testing::HostFrame source(8, 8, 4, 0.5f);
        testing::HostFrame output(8, 8, 4, 0.0f);
        ASSERT_TRUE(testing::Serve(renderer, arguments, source, output, {}).status.ok());  // passed through
        // The third row supplies a NaN as its focused time, and the render has to store no focus
        // at all, the same as when the host names none.
        EXPECT_EQ(renderer.analysisCache->FocusedTime(), c.focused);
        // The list's focus is a plain field guarded by its mutex, so the lock is taken for the
        // read.
        std::lock_guard<std::mutex> lock(renderer.referenceSources->mutex);
        EXPECT_EQ(renderer.referenceSources->focusedTime, c.focused);
    }
}

}  // namespace
}  // namespace velmora::native
