/*
 * Exercises the warped mask cache through its public calls: key building, sharing, the byte
 * budget, failing factories and concurrent misses. Key builds lookup keys from one fixed matrix,
 * Filler makes a factory that fills a snapshot of the key's size, and LookupOrCreate either
 * returns the stored snapshot or runs that factory. The tests tell the two paths apart by the hit
 * flag, the fill value, pointer identity and the statistics. Those counters accumulate over a
 * cache's life, so an extra lookup in the middle of a test changes the totals expected further
 * down.
 */
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/WarpedMaskCache.h"

namespace velmora {
namespace {

// Tests copy this and change one element: index 1 is a +0 that gets flipped to -0.0, index 4 a 2
// that gets replaced by NaN.
constexpr std::array<double, 9> kMatrix{2, 0, 10, 0, 2, 20, 0, 0, 1};

// Size 512 and y = 0 are fixed, so keys differ only by x and the mask size. EXPECT is used because
// the fatal ASSERT macros need a function returning void.
WarpedMaskCacheKey Key(int x, int width = 10, int height = 10) {
    WarpedMaskCacheKey key;
    EXPECT_TRUE(MakeWarpedMaskCacheKey(kMatrix, 512, x, 0, width, height, key).ok());
    return key;
}

// A factory that fills the key's size with a value and counts its calls.
WarpedMaskCache::Factory Filler(const WarpedMaskCacheKey& key, float value, std::atomic<int>* calls = nullptr) {
    // Captures by value because callers pass temporaries such as Key(x), which are gone before the
    // factory runs. Only the pointer to the counter is copied, so the counter must outlive the
    // factory.
    return [=](WarpedMaskSnapshot& snapshot) {
        if (calls != nullptr) ++*calls;
        snapshot.width = key.width;
        snapshot.height = key.height;
        snapshot.values.assign(static_cast<size_t>(key.width) * key.height, value);
        return Status::Success();
    };
}

// Cost of a width x height entry.
uint64_t Cost(int width, int height) { return static_cast<uint64_t>(width) * height * 4 + 160; }

TEST(WarpedMaskCacheKey, Building) {
    WarpedMaskCacheKey key;
    // Each row breaks one value: a zero size, a zero width, then a negative height.
    for (auto [size, width, height] : {std::tuple{0, 10, 10}, std::tuple{512, 0, 10}, std::tuple{512, 10, -1}}) {
        const Status status = MakeWarpedMaskCacheKey(kMatrix, size, 0, 0, width, height, key);
        EXPECT_EQ(status.code, StatusCode::InvalidLayout);
        EXPECT_EQ(status.message, "Warped mask cache geometry is invalid.");
    }
    std::array<double, 9> broken = kMatrix;
    broken[4] = std::numeric_limits<double>::quiet_NaN();
    const Status status = MakeWarpedMaskCacheKey(broken, 512, 0, 0, 10, 10, key);
    EXPECT_EQ(status.code, StatusCode::InvalidArgument);
    EXPECT_EQ(status.message, "Warped mask transform must be finite.");
    // Negative origins are fine.
    ASSERT_TRUE(MakeWarpedMaskCacheKey(kMatrix, 512, -5, -7, 10, 10, key).ok());
    // A freshly built key carries tag 0; callers that want separate entries for the same geometry
    // set the tag afterwards.
    EXPECT_EQ(key.tag, 0u);

    // A zero of the other sign is another key.
    std::array<double, 9> negativeZero = kMatrix;
    // -0.0 == 0.0 holds for doubles, so a plain numeric comparison of the matrices would treat
    // these two keys as equal.
    negativeZero[1] = -0.0;
    WarpedMaskCacheKey other;
    ASSERT_TRUE(MakeWarpedMaskCacheKey(negativeZero, 512, -5, -7, 10, 10, other).ok());
    EXPECT_FALSE(key == other);
}

TEST(WarpedMaskCache, HitsShareTheSnapshot) {
    WarpedMaskCache cache(1 << 20);
    const WarpedMaskCacheKey key = Key(0);
    std::atomic<int> calls{0};
    std::shared_ptr<const WarpedMaskSnapshot> first;
    std::shared_ptr<const WarpedMaskSnapshot> second;
    // Starts as true so that the false expected after the first lookup must have been written by
    // the call.
    bool hit = true;
    ASSERT_TRUE(cache.LookupOrCreate(key, Filler(key, 0.5f, &calls), first, &hit).ok());
    EXPECT_FALSE(hit);
    ASSERT_TRUE(cache.LookupOrCreate(key, Filler(key, 0.9f, &calls), second, &hit).ok());
    EXPECT_TRUE(hit);
    EXPECT_EQ(first.get(), second.get());
    // The second factory would have filled 0.9, so 0.5 shows that the stored values came back.
    EXPECT_EQ(second->values[0], 0.5f);
    EXPECT_EQ(calls.load(), 1);

    std::array<double, 9> negativeZero = kMatrix;
    negativeZero[1] = -0.0;
    WarpedMaskCacheKey signedKey;
    ASSERT_TRUE(MakeWarpedMaskCacheKey(negativeZero, 512, 0, 0, 10, 10, signedKey).ok());
    ASSERT_TRUE(cache.LookupOrCreate(signedKey, Filler(signedKey, 0.1f), second, &hit).ok());
    EXPECT_FALSE(hit);
    // Differs from the first key in nothing but the tag, which is enough to miss.
    WarpedMaskCacheKey tagged = key;
    tagged.tag = 7;
    ASSERT_TRUE(cache.LookupOrCreate(tagged, Filler(tagged, 0.2f), second, &hit).ok());
    EXPECT_FALSE(hit);

    const WarpedMaskCacheStatistics statistics = cache.Statistics();
    EXPECT_EQ(statistics.entries, 3u);
    EXPECT_EQ(statistics.hits, 1u);
    EXPECT_EQ(statistics.misses, 3u);
    // One 10 x 10 entry costs 10 * 10 * 4 + 160 = 560 bytes, so three take 1680.
    EXPECT_EQ(statistics.bytes, 3 * Cost(10, 10));
    EXPECT_EQ(statistics.maximumBytes, 1u << 20);
}

TEST(WarpedMaskCache, BudgetEvictsLeastRecentlyUsed) {
    // Room for exactly two 10 x 10 entries.
    WarpedMaskCache cache(2 * Cost(10, 10));
    std::shared_ptr<const WarpedMaskSnapshot> out;
    bool hit = false;
    // The budget is 2 * 560 = 1120 bytes, so both entries fit and nothing is evicted yet.
    for (int x : {0, 1}) ASSERT_TRUE(cache.LookupOrCreate(Key(x), Filler(Key(x), 1.0f), out).ok());
    ASSERT_TRUE(cache.LookupOrCreate(Key(0), Filler(Key(0), 1.0f), out, &hit).ok());  // 0 becomes most recent
    EXPECT_TRUE(hit);
    ASSERT_TRUE(cache.LookupOrCreate(Key(2), Filler(Key(2), 1.0f), out).ok());  // evicts 1
    ASSERT_TRUE(cache.LookupOrCreate(Key(0), Filler(Key(0), 1.0f), out, &hit).ok());
    EXPECT_TRUE(hit);
    // Key 1 was evicted, so it is built again. Key 0 was touched just before, which leaves key 2
    // as the oldest entry and the second one to be evicted.
    ASSERT_TRUE(cache.LookupOrCreate(Key(1), Filler(Key(1), 1.0f), out, &hit).ok());
    EXPECT_FALSE(hit);
    WarpedMaskCacheStatistics statistics = cache.Statistics();
    EXPECT_EQ(statistics.evictions, 2u);
    EXPECT_EQ(statistics.entries, 2u);
    EXPECT_EQ(statistics.bytes, 2 * Cost(10, 10));

    // A result costing exactly the budget is stored; one above it is returned but not kept.
    WarpedMaskCache exact(Cost(10, 10));
    ASSERT_TRUE(exact.LookupOrCreate(Key(0), Filler(Key(0), 1.0f), out).ok());
    EXPECT_EQ(exact.Statistics().entries, 1u);
    WarpedMaskCache tight(Cost(10, 10) - 1);
    // The second pass misses as well, because the 560-byte result did not fit a 559-byte budget
    // and was not kept. Each pass adds one to the oversized count.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tight.LookupOrCreate(Key(0), Filler(Key(0), 1.0f), out, &hit).ok());
        EXPECT_FALSE(hit);
        ASSERT_TRUE(out && out->valid());
    }
    statistics = tight.Statistics();
    EXPECT_EQ(statistics.oversized, 2u);
    EXPECT_EQ(statistics.entries, 0u);

    // Lowering the budget evicts; clearing keeps the counters.
    cache.SetMaximumBytes(Cost(10, 10));
    // Two entries held 1120 bytes; with 560 allowed, one has to go, which is the third eviction.
    EXPECT_EQ(cache.Statistics().entries, 1u);
    cache.Clear();
    statistics = cache.Statistics();
    EXPECT_EQ(statistics.entries, 0u);
    EXPECT_EQ(statistics.bytes, 0u);
    // Two evictions came from lookups and one from the lower budget. The entry dropped by Clear is
    // not counted.
    EXPECT_EQ(statistics.evictions, 3u);
    EXPECT_EQ(statistics.hits, 2u);
    EXPECT_EQ(statistics.maximumBytes, Cost(10, 10));
    // Snapshots outlive their entries.
    EXPECT_EQ(out->values.size(), 100u);
}

TEST(WarpedMaskCache, FailuresLeaveTheCacheUnchanged) {
    WarpedMaskCache cache(1 << 20);
    // Starts non-null, as hit starts true, so the first failing call has to reset both.
    std::shared_ptr<const WarpedMaskSnapshot> out = std::make_shared<const WarpedMaskSnapshot>();
    bool hit = true;
    // The height of 11 makes a 10 x 10 result the wrong size for this key, and 110 the only value
    // count that fits it.
    const WarpedMaskCacheKey key = Key(0, 10, 11);
    struct Case {
        const char* name;
        WarpedMaskCache::Factory factory;
        StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {"empty factory", {}, StatusCode::InvalidArgument, "Warped mask cache request is invalid."},
        {"wrong size", Filler(Key(0, 10, 10), 1.0f), StatusCode::InvalidLayout,
         "Warped mask factory returned an invalid ROI."},
        {"inconsistent",
         [](WarpedMaskSnapshot& s) {
             // The dimensions match the key, but 3 values cannot fill 10 * 11 = 110 pixels, so
             // comparing width and height alone would let this through.
             s.width = 10;
             s.height = 11;
             s.values.resize(3);
             return Status::Success();
         },
         StatusCode::InvalidLayout, "Warped mask factory returned an invalid ROI."},
        {"standard exception", [](WarpedMaskSnapshot&) -> Status { throw std::runtime_error("no memory here"); },
         StatusCode::Internal, "Warped mask factory failed: no memory here"},
        {"other exception", [](WarpedMaskSnapshot&) -> Status { throw 42; }, StatusCode::Internal,
         "Warped mask factory failed."},
        {"factory status", [](WarpedMaskSnapshot&) { return Status::Error(StatusCode::Cancelled, "stopped"); },
         StatusCode::Cancelled, "stopped"},
    };
    // All cases use the same key, so a failure that left an entry behind would turn the following
    // lookup into a hit.
    for (const Case& c : cases) {
        const Status status = cache.LookupOrCreate(key, c.factory, out, &hit);
        EXPECT_EQ(status.code, c.code) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_FALSE(out) << c.name;
        EXPECT_FALSE(hit) << c.name;
    }
    WarpedMaskCacheKey bad = key;
    bad.width = 0;
    // The factory is usable here, so the zero width alone causes the rejection.
    EXPECT_EQ(cache.LookupOrCreate(bad, Filler(key, 1.0f), out).message, "Warped mask cache request is invalid.");
    const WarpedMaskCacheStatistics statistics = cache.Statistics();
    EXPECT_EQ(statistics.entries, 0u);
    // Of the six table cases, the empty factory is rejected before counting, as is the zero-width
    // key, which leaves five.
    EXPECT_EQ(statistics.misses, 5u);  // counted before each factory ran
}

// Forces two overlapping misses on one key. The slow factory blocks until the fast lookup has
// finished, which works only if the cache holds no lock needed by other lookups while a factory
// runs; otherwise this test would hang.
TEST(WarpedMaskCache, ASlowerMissAdoptsTheEntryInsertedMeanwhile) {
    WarpedMaskCache cache(1 << 20);
    const WarpedMaskCacheKey key = Key(0);
    std::promise<void> slowStarted;
    std::promise<void> fastDone;
    std::shared_future<void> fastDoneSignal = fastDone.get_future().share();
    std::shared_ptr<const WarpedMaskSnapshot> slowResult;
    bool slowHit = false;
    std::thread slow([&] {
        const WarpedMaskCache::Factory factory = [&](WarpedMaskSnapshot& snapshot) {
            slowStarted.set_value();
            fastDoneSignal.wait();  // the other lookup inserts the key while this one builds
            return Filler(key, 2.0f)(snapshot);
        };
        EXPECT_TRUE(cache.LookupOrCreate(key, factory, slowResult, &slowHit).ok());
    });
    // Waits until the slow factory is running, so its lookup has already missed. Without this the
    // fast lookup could insert first and the slow one would simply hit, never calling its factory.
    slowStarted.get_future().wait();
    std::shared_ptr<const WarpedMaskSnapshot> fastResult;
    bool fastHit = true;
    ASSERT_TRUE(cache.LookupOrCreate(key, Filler(key, 1.0f), fastResult, &fastHit).ok());
    fastDone.set_value();
    // The thread writes slowResult and slowHit without a lock, so they may be read only after the
    // join.
    slow.join();
    EXPECT_FALSE(fastHit);
    EXPECT_TRUE(slowHit);
    EXPECT_EQ(slowResult.get(), fastResult.get());
    // The slow factory built 2.0, but its result was dropped in favour of the 1.0 inserted first.
    EXPECT_EQ(slowResult->values[0], 1.0f);
    const WarpedMaskCacheStatistics statistics = cache.Statistics();
    EXPECT_EQ(statistics.misses, 2u);
    // The slow lookup counts as both a miss and a hit, so two calls give three counts.
    EXPECT_EQ(statistics.hits, 1u);
    EXPECT_EQ(statistics.entries, 1u);
}

TEST(WarpedMaskCache, ConcurrentLookupsAgreeOnOneSnapshotPerKey) {
    WarpedMaskCache cache(1 << 24);
    constexpr int kThreads = 8;
    constexpr int kKeys = 4;
    std::vector<std::shared_ptr<const WarpedMaskSnapshot>> seen(kThreads * kKeys * 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int k = 0; k < kKeys; ++k) {
                    const WarpedMaskCacheKey key = Key(k, 32, 32);
                    std::shared_ptr<const WarpedMaskSnapshot> out;
                    EXPECT_TRUE(cache.LookupOrCreate(key, Filler(key, static_cast<float>(k)), out).ok());
                    // Every thread, round and key has its own slot, so no lock is needed. For
                    // example, t = 1, round = 2, k = 3 gives (20 + 2) * 4 + 3 = 91, and 91 % 4
                    // gives back k = 3 below.
                    seen[(t * 20 + round) * kKeys + k] = out;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        const int k = static_cast<int>(i % kKeys);
        ASSERT_TRUE(seen[i]);
        EXPECT_EQ(seen[i]->values[0], static_cast<float>(k));
    }
    const WarpedMaskCacheStatistics statistics = cache.Statistics();
    // Four 32 x 32 entries cost 4 * 4256 = 17024 bytes, far below the budget, so none is evicted.
    EXPECT_EQ(statistics.entries, static_cast<uint64_t>(kKeys));
    // A miss that finds its key inserted meanwhile also counts a hit.
    EXPECT_GE(statistics.misses, static_cast<uint64_t>(kKeys));
    EXPECT_GE(statistics.hits + statistics.misses, static_cast<uint64_t>(kThreads * kKeys * 20));
    // Every later lookup returns the stored snapshot.
    for (int k = 0; k < kKeys; ++k) {
        std::shared_ptr<const WarpedMaskSnapshot> out;
        ASSERT_TRUE(cache.LookupOrCreate(Key(k, 32, 32), Filler(Key(k, 32, 32), -1.0f), out).ok());
        // Indexes 636 to 639 hold what the last thread saw in its last round.
        EXPECT_EQ(out.get(), seen[(kThreads * 20 - 1) * kKeys + k].get());
    }
}

}  // namespace
}  // namespace velmora
