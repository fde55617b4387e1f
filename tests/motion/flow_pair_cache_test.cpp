/*
 * Exercises a byte-budgeted cache of forward and backward flow pairs through Publish, Lookup,
 * Clear, Count and Bytes. Small helpers build keys and flows whose vectors carry a tag, so a test
 * can tell from one element which pair a lookup returned. The early tests fix what is stored, how
 * keys compare and which publications are refused; the later ones cover eviction order, clearing,
 * the process-wide instance and use from several threads. Budgets are chosen from exact pair
 * sizes, where one flow element takes 8 bytes, so changing a flow's dimensions also changes which
 * pairs fit.
 */
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/FlowPairCache.h"

namespace velmora {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Gives a key that Publish accepts: both identities are non-empty and the crop, a row-major 3x3
// matrix, is finite. Tests change one field of it at a time, so the defaults here must stay
// acceptable and differ from the values the tests assign.
DenseFlowPairKey Key(std::string first, std::string second = "frame-b") {
    DenseFlowPairKey key;
    key.firstIdentity = std::move(first);
    key.secondIdentity = std::move(second);
    key.crop = {1.0, 0.0, -10.0, 0.0, 1.0, -20.0, 0.0, 0.0, 1.0};
    key.cropSize = 512;
    key.variant = 0;
    key.revision = 1;
    key.backend = DenseFlowBackend::Cpu;
    key.gpuDevice = 0;
    return key;
}

// A flow whose every vector is (tag, -tag), so that a looked-up pair shows which one it is.
cv::Mat Flow(int rows, int cols, float tag) { return cv::Mat(rows, cols, CV_32FC2, cv::Scalar(tag, -tag)); }

// A pair of exactly `bytes` bytes, split evenly between the two flows (bytes a multiple of 16).
struct Pair {
    cv::Mat forward;
    cv::Mat backward;
};
Pair PairOfBytes(uint64_t bytes, float tag) {
    // An element holds two 4-byte floats and exists in both flows, hence 16 bytes: 1024 bytes give
    // 64 elements per flow. The division drops a remainder, so 1030 would also give a pair of 1024
    // bytes.
    const int elements = static_cast<int>(bytes / 16);
    // The backward flow gets the opposite tag, which lets a test notice swapped directions.
    return {Flow(1, elements, tag), Flow(1, elements, -tag)};
}

// The same without filling the flows, for large pairs whose content no test reads: an untouched
// buffer costs nothing until the cache copies it.
Pair LargePairOfBytes(uint64_t bytes) {
    const int elements = static_cast<int>(bytes / 16);
    return {cv::Mat(1, elements, CV_32FC2), cv::Mat(1, elements, CV_32FC2)};
}

// One element is enough because Flow fills the whole matrix with the same vector. The matrix must
// be non-empty and CV_32FC2, since at() is read without a check here.
float TagOf(const cv::Mat& flow) { return flow.at<cv::Vec2f>(0, 0)[0]; }

TEST(DenseFlowPairCache, PublishedPairIsAPrivateCopySharedByLookups) {
    // The budget equals the size of the single pair, so this also needs a pair that fills the
    // cache completely to be accepted.
    DenseFlowPairCache cache(4 * kMiB);
    cv::Mat forward = Flow(512, 512, 3.0f);
    cv::Mat backward = Flow(512, 512, -3.0f);
    ASSERT_TRUE(cache.Publish(Key("frame-a"), forward, backward));
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.Bytes(), 4 * kMiB);  // a 512 x 512 pair fills 4 MiB

    forward.setTo(cv::Scalar(99.0, 99.0));  // the publisher keeps using its own buffers
    DenseFlowPairValue first, second;
    ASSERT_TRUE(cache.Lookup(Key("frame-a"), first));
    ASSERT_TRUE(cache.Lookup(Key("frame-a"), second));
    // Differing data pointers show that the cache holds its own buffer. The pixel comparison below
    // then shows that the copy was made before setTo overwrote the source.
    EXPECT_NE(first.forward.data, forward.data);
    EXPECT_EQ(first.forward.data, second.forward.data);  // no pixel copy on lookup
    EXPECT_EQ(first.backward.data, second.backward.data);
    EXPECT_EQ(cv::norm(first.forward, Flow(512, 512, 3.0f), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(first.backward, backward, cv::NORM_INF), 0.0);

    // A miss must leave the caller's value as it was, so the tag 8 put in beforehand has to
    // survive.
    DenseFlowPairValue untouched;
    untouched.forward = Flow(2, 2, 8.0f);
    EXPECT_FALSE(cache.Lookup(Key("frame-c"), untouched));
    EXPECT_EQ(TagOf(untouched.forward), 8.0f);
}

TEST(DenseFlowPairCache, EveryKeyFieldSeparatesPairs) {
    DenseFlowPairKey base = Key("frame-a");
    // Entry 0 stays equal to the base and each other entry differs from it in one field. If the
    // key comparison skipped a field, that entry would count as already present and its Publish
    // would fail.
    std::vector<DenseFlowPairKey> keys(10, base);
    keys[1].firstIdentity = "frame-a2";
    keys[2].secondIdentity = "frame-b2";
    // A very small change is used on purpose: crops are told apart by exact value, with no
    // tolerance.
    keys[3].crop[8] = 1.0000001;
    keys[4].crop[0] = 0.5;
    keys[5].cropSize = 256;
    keys[6].variant = 1;
    keys[7].revision = 2;
    keys[8].backend = DenseFlowBackend::Metal;
    keys[9].gpuDevice = 1;
    // Ten pairs of 4 x 4 flows take 10 * 256 = 2560 bytes, far below the budget, so no eviction
    // can hide a missing key.
    DenseFlowPairCache cache(kMiB);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(cache.Publish(keys[i], Flow(4, 4, float(i)), Flow(4, 4, -float(i)))) << i;
    }
    EXPECT_EQ(cache.Count(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        DenseFlowPairValue value;
        ASSERT_TRUE(cache.Lookup(keys[i], value)) << i;
        EXPECT_EQ(TagOf(value.forward), float(i)) << i;
        EXPECT_EQ(TagOf(value.backward), -float(i)) << i;
    }
    // Keys are compared numerically, so a negative zero names the same crop.
    DenseFlowPairKey negativeZero = base;
    // The base has 0.0 here, and 0.0 == -0.0 in floating point. The lookup must therefore find
    // entry 0, whose tag is 0; a comparison of raw bytes would miss it.
    negativeZero.crop[1] = -0.0;
    DenseFlowPairValue value;
    ASSERT_TRUE(cache.Lookup(negativeZero, value));
    EXPECT_EQ(TagOf(value.forward), 0.0f);
}

TEST(DenseFlowPairCache, KeysOrderFieldByFieldWithShorterIdentitiesFirst) {
    const DenseFlowPairKey a = Key("frame");
    // "frame" is a prefix of "frame-", so it sorts first.
    DenseFlowPairKey longer = Key("frame-");
    EXPECT_TRUE(a < longer);
    DenseFlowPairKey laterCrop = Key("frame");
    laterCrop.crop[0] = 2.0;
    // The crop says larger (2.0 against 1.0) while the device says smaller (-5 against 0). The
    // crop is compared earlier and decides.
    laterCrop.gpuDevice = -5;  // a later field never outweighs an earlier one
    EXPECT_TRUE(a < laterCrop);
    EXPECT_FALSE(laterCrop < a);
    EXPECT_TRUE(a == Key("frame"));
    EXPECT_FALSE(a == longer);
}

TEST(DenseFlowPairCache, RefusedPublicationsLeaveTheCacheUnchanged) {
    DenseFlowPairCache cache(64 * 1024);
    ASSERT_TRUE(cache.Publish(Key("kept"), Flow(8, 8, 1.0f), Flow(8, 8, -1.0f)));
    const uint64_t bytes = cache.Bytes();
    DenseFlowPairKey nanCrop = Key("nan");
    // NaN is unequal even to itself, so a key containing it could not be found again by
    // comparison.
    nanCrop.crop[4] = std::numeric_limits<double>::quiet_NaN();
    DenseFlowPairKey infiniteCrop = Key("inf");
    infiniteCrop.crop[2] = std::numeric_limits<double>::infinity();
    // One element more per flow than the budget allows: 65552 bytes against 65536.
    const Pair tooLarge = PairOfBytes(64 * 1024 + 16, 2.0f);
    struct Case {
        const char* name;
        DenseFlowPairKey key;
        cv::Mat forward;
        cv::Mat backward;
    };
    // Apart from the reason it is named for, each case would fit: the 8 x 8 pairs take 1024 bytes
    // of the 64 KiB. The last case uses a fresh tag, 5, so that an overwrite of the kept pair
    // would show in the lookup below.
    const std::vector<Case> cases = {
        {"empty forward", Key("x"), cv::Mat(), Flow(8, 8, 2.0f)},
        {"empty backward", Key("x"), Flow(8, 8, 2.0f), cv::Mat()},
        {"empty first identity", Key(""), Flow(8, 8, 2.0f), Flow(8, 8, 2.0f)},
        {"empty second identity", Key("x", ""), Flow(8, 8, 2.0f), Flow(8, 8, 2.0f)},
        {"NaN in the crop", nanCrop, Flow(8, 8, 2.0f), Flow(8, 8, 2.0f)},
        {"infinite crop", infiniteCrop, Flow(8, 8, 2.0f), Flow(8, 8, 2.0f)},
        {"larger than the budget", Key("x"), tooLarge.forward, tooLarge.backward},
        {"key already present", Key("kept"), Flow(8, 8, 5.0f), Flow(8, 8, 5.0f)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(cache.Publish(c.key, c.forward, c.backward)) << c.name;
        // Checked after every case, so a refusal that first evicted or counted something is
        // reported under the case that caused it.
        EXPECT_EQ(cache.Count(), 1u) << c.name;
        EXPECT_EQ(cache.Bytes(), bytes) << c.name;
    }
    DenseFlowPairValue value;
    ASSERT_TRUE(cache.Lookup(Key("kept"), value));
    EXPECT_EQ(TagOf(value.forward), 1.0f);  // the first pair stays
    EXPECT_FALSE(cache.Lookup(nanCrop, value));

    // A pair of exactly the budget is kept, and pushes out everything else.
    const Pair exact = PairOfBytes(64 * 1024, 4.0f);
    ASSERT_TRUE(cache.Publish(Key("exact"), exact.forward, exact.backward));
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.Bytes(), 64u * 1024u);
    EXPECT_FALSE(cache.Lookup(Key("kept"), value));
}

TEST(DenseFlowPairCache, LeastRecentlyUsedPairsAreEvictedFirst) {
    {
        // Three 40 MiB pairs into 96 MiB: the third pushes out the first.
        DenseFlowPairCache cache(96 * kMiB);
        // The same buffers are published under three names. Since every entry owns a copy, each
        // counts its full 40 MiB and sharing the source saves nothing.
        const Pair pair = LargePairOfBytes(40 * kMiB);
        for (const char* name : {"one", "two", "three"}) {
            ASSERT_TRUE(cache.Publish(Key(name), pair.forward, pair.backward)) << name;
        }
        DenseFlowPairValue value;
        EXPECT_FALSE(cache.Lookup(Key("one"), value));
        EXPECT_TRUE(cache.Lookup(Key("two"), value));
        EXPECT_TRUE(cache.Lookup(Key("three"), value));
        EXPECT_EQ(cache.Count(), 2u);
        EXPECT_EQ(cache.Bytes(), 80 * kMiB);
    }
    {
        // Looking up the older entry makes the newer one the eviction candidate.
        DenseFlowPairCache cache(3 * 1024);
        const Pair older = PairOfBytes(1024, 1.0f);
        const Pair newer = PairOfBytes(1024, 2.0f);
        // Together the three need 1024 + 1024 + 1536 = 3584 bytes of 3072. Dropping one of the
        // small pairs leaves 2560, so exactly one eviction is enough.
        const Pair third = PairOfBytes(1024 + 512, 3.0f);
        ASSERT_TRUE(cache.Publish(Key("older"), older.forward, older.backward));
        ASSERT_TRUE(cache.Publish(Key("newer"), newer.forward, newer.backward));
        DenseFlowPairValue kept;
        // This lookup must come before the third Publish, because it is what refreshes the older
        // entry. The value is also kept for the lifetime check at the end.
        ASSERT_TRUE(cache.Lookup(Key("older"), kept));
        ASSERT_TRUE(cache.Publish(Key("third"), third.forward, third.backward));
        DenseFlowPairValue value;
        EXPECT_FALSE(cache.Lookup(Key("newer"), value));
        EXPECT_TRUE(cache.Lookup(Key("older"), value));
        EXPECT_TRUE(cache.Lookup(Key("third"), value));
        EXPECT_EQ(cache.Bytes(), 2048u + 512u);

        // A pair that was handed out outlives its eviction and its cache's emptying.
        const Pair big = PairOfBytes(3 * 1024, 4.0f);
        // At 3072 bytes this pair needs the whole budget, so both remaining entries have to go.
        ASSERT_TRUE(cache.Publish(Key("big"), big.forward, big.backward));
        EXPECT_FALSE(cache.Lookup(Key("older"), value));
        cache.Clear();
        // The matrices in kept share ownership of their pixels by reference count, so the buffers
        // live until the last holder releases them.
        EXPECT_EQ(TagOf(kept.forward), 1.0f);
        EXPECT_EQ(TagOf(kept.backward), -1.0f);
    }
}

TEST(DenseFlowPairCache, ClearEmptiesTheCacheForNewPublications) {
    DenseFlowPairCache cache(kMiB);
    ASSERT_TRUE(cache.Publish(Key("a"), Flow(16, 16, 1.0f), Flow(16, 16, 1.0f)));
    ASSERT_TRUE(cache.Publish(Key("b"), Flow(16, 16, 2.0f), Flow(16, 16, 2.0f)));
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
    DenseFlowPairValue value;
    EXPECT_FALSE(cache.Lookup(Key("a"), value));
    ASSERT_TRUE(cache.Publish(Key("a"), Flow(16, 16, 3.0f), Flow(16, 16, 3.0f)));
    ASSERT_TRUE(cache.Lookup(Key("a"), value));
    EXPECT_EQ(TagOf(value.forward), 3.0f);
    // Two flows of 16 x 16 elements at 8 bytes make 4096, so nothing of the cleared pairs may
    // still be counted.
    EXPECT_EQ(cache.Bytes(), 2u * 16u * 16u * 8u);
}

TEST(DenseFlowPairCache, ProcessCacheIsOneInstanceWithA96MiBBudget) {
    DenseFlowPairCache& cache = ProcessDenseFlowPairCache();
    EXPECT_EQ(&cache, &ProcessDenseFlowPairCache());
    // The instance outlives this test and may hold pairs from elsewhere in the process, so it is
    // emptied before the checks and again afterwards, which also frees the 96 MiB.
    cache.Clear();
    const Pair over = LargePairOfBytes(96 * kMiB + 16);
    EXPECT_FALSE(cache.Publish(Key("over"), over.forward, over.backward));
    const Pair exact = LargePairOfBytes(96 * kMiB);
    EXPECT_TRUE(cache.Publish(Key("exact"), exact.forward, exact.backward));
    EXPECT_EQ(cache.Bytes(), 96 * kMiB);
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
}

TEST(DenseFlowPairCache, ConcurrentPublishersReadersAndPurgesKeepTheCacheConsistent) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kKeys = 24;
    // Two flows of 8 x 8 elements at 8 bytes, 1024 bytes in all. Every pair published here has
    // this size, which the checks on multiples below rely on.
    constexpr uint64_t kPairBytes = 2 * 8 * 8 * 8;
    DenseFlowPairCache cache(10 * kPairBytes);  // room for 10 of the 24 keys
    // Counts wrong tags and also impossible byte totals. The threads only count; the expectations
    // run on the main thread after the join.
    std::atomic<int> wrongPairs{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // 7 and 24 share no factor, so a thread visits all 24 keys in every 24 rounds. The
                // threads start 5 keys apart, at 0, 5, 10 and 15, and so keep mixing hits, misses
                // and evictions.
                const int id = (round * 7 + t * 5) % kKeys;
                const DenseFlowPairKey key = Key("frame-" + std::to_string(id));
                DenseFlowPairValue value;
                if (cache.Lookup(key, value)) {
                    hits += 1;
                    if (TagOf(value.forward) != float(id) || TagOf(value.backward) != -float(id)) wrongPairs += 1;
                } else {
                    // The result is ignored because another thread may have published the same key
                    // since the lookup, which makes a refusal normal.
                    cache.Publish(key, Flow(8, 8, float(id)), Flow(8, 8, -float(id)));
                }
                // Purges at rounds 96, 193 and 290, from one thread while the others carry on.
                if (t == 0 && round % 97 == 96) cache.Clear();
                const uint64_t bytes = cache.Bytes();
                // Bytes is read in the middle of other threads' work. A total over budget or not a
                // whole number of pairs would mean that a half-finished change was visible.
                if (bytes > 10 * kPairBytes || bytes % kPairBytes != 0) wrongPairs += 1;
            }
            // Every thread also reads back a pair it knows is published. While the others still
            // publish and purge it may be gone again before the read; once they are done nothing
            // removes it, so each thread counts one hit however the threads were scheduled.
            const int id = kKeys + t;
            const DenseFlowPairKey key = Key("frame-" + std::to_string(id));
            for (;;) {
                // The four ids 24 to 27 lie outside the range of the rounds above, so no two
                // threads compete for the same key here. Publishing is repeated on each pass
                // because the pair may have been dropped.
                cache.Publish(key, Flow(8, 8, float(id)), Flow(8, 8, -float(id)));
                DenseFlowPairValue value;
                if (!cache.Lookup(key, value)) continue;
                hits += 1;
                if (TagOf(value.forward) != float(id) || TagOf(value.backward) != -float(id)) wrongPairs += 1;
                break;
            }
        });
    }
    // All threads must be joined before the final counts are read, and before the cache and
    // counters they capture by reference go out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongPairs, 0);
    EXPECT_GE(hits, kThreads);
    EXPECT_LE(cache.Count(), 10u);
    EXPECT_EQ(cache.Bytes(), cache.Count() * kPairBytes);
}

}  // namespace
}  // namespace velmora
