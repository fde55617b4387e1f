/*
 * Checks the caches behind the renderer: the generation reservation cache, the analysis cache, the
 * decoded-result cache, and the small holders for mask previews, last visible faces and temporal
 * work. A recurring rule is that an entry belongs to a generation or epoch; clearing or
 * invalidating advances it, and results made under the old number are then refused. The tests also
 * pin down which entry goes when a budget is exceeded, and what counters and already handed-out
 * values keep afterwards. Waiting tests use a second thread and poll SleepingWaiters before they
 * wake it, so the wait is really under way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "inference/DecodedResultCache.h"
#include "render/GenerationReservationCacheInternal.h"
#include "render/ProductionRenderer.h"
#include "render/RendererCaches.h"
#include "tests/common/Eventually.h"

namespace velmora {
namespace {

using native::ProductionRenderer;
using test_support::Eventually;
using Reservations = GenerationReservationCache<std::string, int>;

std::shared_ptr<const int> Value(int v) { return std::make_shared<const int>(v); }

// ---- Generation reservation cache ----------------------------------------------------------------

TEST(GenerationReservationCache, SingleFlightPerKey) {
    // A new cache stands at generation 0, so calls naming 0 are current. The first caller for a
    // key gets Reserved and has to end the flight with Publish or Abandon; until then others see
    // InFlight.
    Reservations cache(4);
    Reservations::ValuePointer out;
    EXPECT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Reserved);
    EXPECT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::InFlight);
    EXPECT_EQ(cache.TryLookupOrReserve(0, "b", out), ReservationOutcome::Reserved);
    // The key is in flight, yet the answer is Stale: the generation is judged before the state of
    // the key.
    EXPECT_EQ(cache.TryLookupOrReserve(1, "a", out), ReservationOutcome::Stale);
    cache.Publish(0, "a", Value(7));
    ASSERT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Hit);
    EXPECT_EQ(*out, 7);
    cache.Abandon("b");
    EXPECT_EQ(cache.TryLookupOrReserve(0, "b", out), ReservationOutcome::Reserved) << "abandoning ends the flight";
    // The pointer still held 7 from the hit above, so a lookup without a hit must also clear it.
    EXPECT_EQ(out, nullptr);
}

TEST(GenerationReservationCache, OlderGenerationsStoreNothingAfterAnInvalidation) {
    Reservations cache(4);
    Reservations::ValuePointer out;
    ASSERT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Reserved);
    // Publishing needs no reservation. This gives the invalidation one stored entry and one
    // pending key to remove.
    cache.Publish(0, "b", Value(1));
    cache.Invalidate();
    EXPECT_EQ(cache.CurrentGeneration(), 1u);
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.PendingCount(), 0u);
    cache.Publish(0, "a", Value(2));  // the holder of the old reservation finishes late
    EXPECT_EQ(cache.EntryCount(), 0u);
    // Reserved and not InFlight, because the invalidation dropped the old reservation along with
    // the entries.
    EXPECT_EQ(cache.TryLookupOrReserve(1, "a", out), ReservationOutcome::Reserved);
}

TEST(GenerationReservationCache, EvictsTheLeastRecentlyUsed) {
    Reservations cache(2);
    Reservations::ValuePointer out;
    cache.Publish(0, "a", Value(1));
    cache.Publish(0, "b", Value(2));
    ASSERT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Hit);  // a is now the most recent
    cache.Publish(0, "c", Value(3));
    EXPECT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Hit);
    EXPECT_EQ(cache.TryLookupOrReserve(0, "c", out), ReservationOutcome::Hit);
    // With room for two, the hit on a left b as the oldest, so storing c pushed b out. This lookup
    // only reserves b, which does not count as an entry: the final count of 2 is a and c.
    EXPECT_EQ(cache.TryLookupOrReserve(0, "b", out), ReservationOutcome::Reserved);
    cache.Publish(0, "c", Value(4));  // replacing keeps one entry per key
    EXPECT_EQ(cache.EntryCount(), 2u);
}

TEST(GenerationReservationCache, WaitingForAPublication) {
    Reservations cache(4);
    Reservations::ValuePointer out;
    // Nobody has reserved this key, so there is nothing to wait for and the call returns at once.
    EXPECT_EQ(cache.WaitForPublication(0, "none", {}, out), PublicationWaitOutcome::Released);
    EXPECT_EQ(cache.WaitForPublication(3, "none", {}, out), PublicationWaitOutcome::Stale);

    ASSERT_EQ(cache.TryLookupOrReserve(0, "a", out), ReservationOutcome::Reserved);
    EXPECT_EQ(cache.WaitForPublication(
                  0, "a", [] { return true; }, out),
              PublicationWaitOutcome::Cancelled);
    // A cancellation check that throws counts as a request to cancel. The reservation on a stays
    // open through both cancelled waits, and the waiter below relies on it.
    EXPECT_EQ(cache.WaitForPublication(
                  0, "a", []() -> bool { throw 1; }, out),
              PublicationWaitOutcome::Cancelled);

    // Starts with a value the test does not expect, so an outcome that was never written cannot
    // pass. The thread writes it and the join comes before the read.
    PublicationWaitOutcome published = PublicationWaitOutcome::Cancelled;
    Reservations::ValuePointer seen;
    std::thread waiter([&] { published = cache.WaitForPublication(0, "a", {}, seen); });
    // The publication comes while the waiter sleeps, so only its wake-up can end the wait.
    ASSERT_TRUE(Eventually([&] { return cache.SleepingWaiters() == 1; }));
    cache.Publish(0, "a", Value(9));
    waiter.join();
    EXPECT_EQ(published, PublicationWaitOutcome::Published);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(*seen, 9);

    ASSERT_EQ(cache.TryLookupOrReserve(0, "b", out), ReservationOutcome::Reserved);
    PublicationWaitOutcome invalidated = PublicationWaitOutcome::Published;
    std::thread staleWaiter([&] { invalidated = cache.WaitForPublication(0, "b", {}, seen); });
    ASSERT_TRUE(Eventually([&] { return cache.SleepingWaiters() == 1; }));
    cache.Invalidate();
    staleWaiter.join();
    EXPECT_EQ(invalidated, PublicationWaitOutcome::Stale) << "an invalidation ends every wait without a value";
    // The pointer held 9 from the first wait, so null shows that a stale wait clears its output.
    EXPECT_EQ(seen, nullptr);
}

// ---- Analysis cache ----------------------------------------------------------------------------

ProductionRenderer::Cache::Key KeyAt(uint64_t epoch, double time) {
    ProductionRenderer::Cache::Key key;
    key.epoch = epoch;
    key.time = time;
    return key;
}

// The landmark count is the only thing that varies, and with it the byte cost of the entry.
std::shared_ptr<const ProductionRenderer::Cache::Value> Analysis(size_t landmarks) {
    auto value = std::make_shared<ProductionRenderer::Cache::Value>();
    value->landmarks.resize(landmarks);
    return value;
}

TEST(RendererAnalysisCache, EpochBudgetAndInvalidation) {
    // Two entries or 1 GiB. The entry count is the limit that bites here.
    ProductionRenderer::Cache cache(RuntimeMemoryBudget{2, 1 << 30});
    cache.Insert(KeyAt(0, 1.0), Analysis(203));
    cache.Insert(KeyAt(0, 2.0), Analysis(203));
    ASSERT_NE(cache.Lookup(KeyAt(0, 1.0)), nullptr);  // 1.0 becomes the most recent
    cache.Insert(KeyAt(0, 3.0), Analysis(203));
    EXPECT_EQ(cache.EntryCount(), 2u);
    EXPECT_EQ(cache.Lookup(KeyAt(0, 2.0)), nullptr) << "the least recent entry went";
    EXPECT_NE(cache.Lookup(KeyAt(0, 1.0)), nullptr);
    // The peak is 3 although only two entries may stay: the new entry is counted before the trim
    // removes one.
    EXPECT_EQ(cache.HighWaterEntries(), 3u);
    const uint64_t entryBytes = ProductionRenderer::Cache::MeasureBytes(KeyAt(0, 1.0), *Analysis(203)).first;
    EXPECT_EQ(cache.Bytes(), 2 * entryBytes);

    cache.Insert(KeyAt(7, 4.0), Analysis(1));  // made under another epoch: dropped
    EXPECT_EQ(cache.EntryCount(), 2u);

    bool heldDuringCallback = false;
    cache.InvalidateAnd([&] { heldDuringCallback = !cache.Mutex().try_lock(); });
    EXPECT_TRUE(heldDuringCallback);
    EXPECT_EQ(cache.Epoch(), 1u);
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(cache.HighWaterEntries(), 0u);
    EXPECT_EQ(cache.HighWaterBytes(), 0u);
    cache.Insert(KeyAt(0, 1.0), Analysis(1));
    EXPECT_EQ(cache.EntryCount(), 0u) << "keys of the old epoch are worthless";
}

TEST(RendererAnalysisCache, KeysHoldingNaNNeverMatch) {
    ProductionRenderer::Cache cache(RuntimeMemoryBudget{4, 1 << 30});
    // NaN is not equal to itself, so a key that holds one cannot match even a key built the same
    // way.
    cache.Insert(KeyAt(0, std::nan("")), Analysis(1));
    EXPECT_EQ(cache.Lookup(KeyAt(0, std::nan(""))), nullptr);
}

// ---- Decoded-result cache ----------------------------------------------------------------------

// A decoded 256 x 256 face under a key named by its content identity; `capacity` floats are reserved
// for the RGB so that the entry can be made to cost more than its pixels.
inference::DecodedResultCacheKey DecodeKey(const std::string& name) {
    inference::DecodedResultCacheKey key;
    key.source.contentIdentity = name;
    key.publicDimension = 256;
    key.nativeDimension = 256;
    return key;
}

inference::LivePortraitDecodeResult Decoded(size_t capacity = 0) {
    inference::LivePortraitDecodeResult result;
    // Reserving first matters only for capacities above 196,608 floats (256 * 256 * 3): assign
    // then keeps the larger allocation, and the entry costs more while its pixel count stays the
    // same.
    result.rgb.reserve(capacity);
    result.rgb.assign(256 * 256 * 3, 0.25f);
    result.occlusion.assign(inference::kOcclusionValueCount, 1.0f);
    result.rgbDimension = 256;
    result.nativeDimension = 256;
    return result;
}

// The context under which the tests below expect a face to be kept, provided that it fits the
// budget.
constexpr inference::DecodedResultPublicationContext kAccepting{0, false, true, true};

TEST(DecodedResultCache, MegabyteSetting) {
    struct Case {
        int megabytes;
        bool accepted;
        uint64_t bytes;
    };
    // Both ends of the range are accepted and their neighbours refused. 2048 MiB is 2,147,483,648
    // bytes, one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {0, true, 0}, {1, true, 1048576}, {2048, true, 2147483648ull}, {2049, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        uint64_t bytes = 12345;
        const Status status = inference::DecodedResultCacheBytesForMegabytes(c.megabytes, bytes);
        EXPECT_EQ(status.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(bytes, c.bytes);
        } else {
            EXPECT_EQ(status.code, StatusCode::InvalidArgument);
            EXPECT_EQ(status.message, "Decoded result cache must be between 0 and 2048 MiB");
            EXPECT_EQ(bytes, 12345u) << "the output is left unchanged";
        }
    }
}

TEST(DecodedResultCache, BudgetEvictionsRejectionsAndStatistics) {
    // The keys k0, k1 and k2 have names of equal length and the same payload, so one measured
    // entry stands for each of them and the budget holds exactly two.
    const uint64_t entry = inference::DecodedResultCache::EntryBytes(DecodeKey("k0"), Decoded());
    inference::DecodedResultCache cache(2 * entry);
    cache.Publish(DecodeKey("k0"), Decoded(), kAccepting);
    cache.Publish(DecodeKey("k1"), Decoded(), kAccepting);
    EXPECT_NE(cache.Lookup(DecodeKey("k0")), nullptr);
    cache.Publish(DecodeKey("k2"), Decoded(), kAccepting);  // k1 is the least recent now
    EXPECT_EQ(cache.Lookup(DecodeKey("k1")), nullptr);
    inference::DecodedResultCacheStats stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 2u);
    EXPECT_EQ(stats.bytes, 2 * entry);
    EXPECT_EQ(stats.evictions, 1u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.peakEntries, 2u);

    // A face larger than the whole budget is handed back but not kept.
    auto big = cache.Publish(DecodeKey("big"), Decoded(3 * 256 * 256 * 3), kAccepting);
    ASSERT_NE(big, nullptr);
    // The pixels are those of an ordinary face. Its threefold reserved capacity is what exceeds a
    // budget of two entries, so the cost follows allocated storage and not size.
    EXPECT_EQ(big->rgb.size(), 256u * 256u * 3u);
    EXPECT_EQ(cache.GetStats().rejections, 1u);
    EXPECT_EQ(cache.Lookup(DecodeKey("big")), nullptr);

    auto kept = cache.Lookup(DecodeKey("k2"));
    // Lowering the limit evicts at once and does not wait for the next Publish.
    cache.SetMaxBytes(entry);
    stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 1u);
    EXPECT_EQ(stats.maxBytes, entry);
    cache.Clear();
    stats = cache.GetStats();
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.bytes, 0u);
    // The counters survive a clear: hits of k0 and k2, misses of k1 and of the face never kept.
    EXPECT_EQ(stats.hits, 2u);
    EXPECT_EQ(stats.misses, 2u);
    EXPECT_EQ(stats.rejections, 1u);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->rgb.size(), 256u * 256u * 3u) << "a payload outlives its entry";
}

// ---- Small containers ---------------------------------------------------------------------------

TEST(MaskPreviewCache, ClearAdvancesTheEpochAndStaleStoresAreRefused) {
    MaskPreviewCache cache(1 << 20);
    MaskPreviewKey key;
    // The key has to carry the current epoch, or the store is refused, as the last expectation
    // shows.
    key.cacheEpoch = cache.Epoch();
    key.components = 4;
    key.params.smile = 0.5;  // a face control away from its default, so the decoded face is kept
    std::vector<float> rgb(4 * 4 * 3, 0.5f);
    std::vector<float> pixels(8 * 8 * 4, 0.25f);
    // One row is 8 pixels of 4 floats of 4 bytes, or 128 bytes.
    const PixelBufferView output{pixels.data(), 8 * 4 * 4, {0, 0, 8, 8}, 4};
    MaskPreviewCache::Settled settled;
    settled.decodedRgb = rgb;
    settled.decodedSize = 4;
    EXPECT_TRUE(cache.StoreSettled(key, 5, settled, output, {0, 0, 8, 8}, true));
    EXPECT_EQ(cache.Bytes(), (48u + 256u) * sizeof(float)) << "the face's RGB and the captured frame";
    EXPECT_FALSE(cache.StoreSettled(key, 4, settled, output, {0, 0, 8, 8}, true)) << "an older settings generation";
    // 786,432 floats, which is 512 * 512 * 3, take 3,145,728 bytes: three times the budget of
    // 1,048,576. The store uses generation 6, newer than 5, so age cannot be the reason for its
    // refusal.
    std::vector<float> huge((1 << 20) / 4 * 3, 0.5f);
    settled.decodedRgb = huge;
    settled.decodedSize = 512;
    EXPECT_FALSE(cache.StoreSettled(key, 6, settled, output, {0, 0, 8, 8}, true)) << "over the budget";
    cache.Clear();
    EXPECT_EQ(cache.Epoch(), key.cacheEpoch + 1);
    EXPECT_EQ(cache.Bytes(), 0u);
    // With the generation back at 0, the final store under 7 is not too old, which leaves its
    // epoch as the reason for the refusal.
    EXPECT_EQ(cache.SettledGeneration(), 0u);
    EXPECT_EQ(cache.StoredFace(), nullptr);
    EXPECT_EQ(cache.StoredFrame(), nullptr);
    settled.decodedRgb = rgb;
    settled.decodedSize = 4;
    EXPECT_FALSE(cache.StoreSettled(key, 7, settled, output, {0, 0, 8, 8}, true)) << "a key of the old epoch";
}

TEST(LastVisible, SettledFirstAndClearingByTime) {
    ProductionRenderer::LastVisible lastVisible;
    const auto face = std::make_shared<const inference::LivePortraitDecodeResult>();
    // Fixes the frame and its time, so that stores differ only in settings generation and quality.
    const auto store = [&](uint64_t generation, bool fullQuality) {
        return lastVisible.StoreSettled(0, "frame", 3.0, {}, CropTransform{}, generation, face, {}, 0.0, 0.0,
                                        fullQuality);
    };
    ASSERT_TRUE(store(2, false)) << "a draft result goes to the draft slot";
    ASSERT_TRUE(store(5, true)) << "a full-quality result moves the context to the settled slot";
    auto found = lastVisible.Lookup(0, "frame", 3.0, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settingsGeneration, 5u);
    EXPECT_FALSE(store(4, true)) << "an older generation never replaces a newer one";
    // Generation 9 is newer than the stored 5, so the missing face alone causes the refusal.
    EXPECT_FALSE(lastVisible.StoreSettled(0, "frame", 3.0, {}, CropTransform{}, 9, nullptr, {}, 0.0, 0.0, true))
        << "nothing to remember without a decoded face";
    // Clearing at another time leaves the result for 3.0 in place.
    lastVisible.ClearAt(2.0);
    EXPECT_TRUE(lastVisible.Lookup(0, "frame", 3.0, {}));
    lastVisible.ClearAt(3.0);
    EXPECT_FALSE(lastVisible.Lookup(0, "frame", 3.0, {})) << "the draft slot was emptied by the settled store";
}

TEST(TemporalProcessingStatus, CollectsOnlyWhileEnabled) {
    TemporalProcessingStatus status;
    const double rect[4] = {0, 0, 10, 10};
    const auto now = std::chrono::steady_clock::now();
    // While disabled, Begin returns 0 and uses up no id: the first id after enabling is 1.
    EXPECT_EQ(status.Begin(1, 1, 0.0, rect, now), 0u);
    {
        std::lock_guard<std::mutex> lock(status.mutex);
        status.enabled = true;
    }
    const uint64_t first = status.Begin(1, 1, 0.0, rect, now);
    const uint64_t second = status.Begin(1, 2, 1.0, rect, now);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    status.End(first);
    // Zero is what a disabled Begin returns, so a caller may pass it to End unconditionally. It
    // removes nothing, and the second record stays.
    status.End(0);
    std::lock_guard<std::mutex> lock(status.mutex);
    ASSERT_EQ(status.work.size(), 1u);
    EXPECT_EQ(status.work[0].id, second);
    EXPECT_EQ(status.lastId, second);
}

}  // namespace
}  // namespace velmora
