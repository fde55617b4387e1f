/*
 * Checks a cache of shared images bounded by both an entry count and a byte count, with the least
 * recently used entry leaving first. Images carry their tag in the pixels, so a lookup can be
 * matched to the insert that supplied it. The tests rely on Insert and Lookup both counting as
 * use, on Insert returning the image that is in the cache, and on evicted or cleared images
 * staying alive through the pointers callers hold. The last test repeats this from several
 * threads.
 */
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "motion/EdgeFillReferenceCache.h"

namespace velmora {
namespace {

using Key = EdgeFillReferenceCache::Key;

// 2^40 bytes, far beyond the small images used with it, so the entry budget is what decides.
constexpr size_t kLarge = size_t{1} << 40;

// The default size matches that of Image, so tests that care about the name alone can leave the
// rest out.
Key K(std::string frameKey, int variant = 0, int width = 4, int height = 2) {
    return Key{std::move(frameKey), variant, width, height};
}

// A 4 x 2 three-channel float image (96 bytes) tagged by its first value.
cv::Mat Image(float tag, int width = 4, int height = 2) {
    return cv::Mat(height, width, CV_32FC3, cv::Scalar::all(tag));
}

// The pointer must not be null and the image must hold three-channel floats, since at does not
// convert the type.
float TagOf(const std::shared_ptr<const cv::Mat>& image) { return image->at<cv::Vec3f>(0, 0)[0]; }

TEST(EdgeFillReferenceCache, EvictsTheLeastRecentlyUsed) {
    struct Case {
        const char* name;
        const char* touchBeforeC;  // key looked up before C is inserted, or null
        std::vector<std::string> kept;
        std::vector<std::string> evicted;
    };
    // Looking up B changes nothing, because B was already the newest. Looking up A moves it ahead
    // of B, so B becomes the one to go.
    const Case cases[] = {
        {"no lookup", nullptr, {"C", "B"}, {"A"}},
        {"lookup of B", "B", {"C", "B"}, {"A"}},
        {"lookup of A", "A", {"C", "A"}, {"B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeFillReferenceCache cache(2, kLarge);
        cache.Insert(K("A"), Image(1));
        cache.Insert(K("B"), Image(2));
        if (c.touchBeforeC) {
            EXPECT_NE(cache.Lookup(K(c.touchBeforeC)), nullptr);
        }
        cache.Insert(K("C"), Image(3));
        EXPECT_EQ(cache.Entries(), 2u);
        EXPECT_EQ(cache.Bytes(), 2u * 96u);
        // These lookups also refresh entries, which does no harm because no insert follows them in
        // the round.
        for (const std::string& k : c.kept) EXPECT_NE(cache.Lookup(K(k)), nullptr) << k;
        for (const std::string& k : c.evicted) EXPECT_EQ(cache.Lookup(K(k)), nullptr) << k;
    }
}

TEST(EdgeFillReferenceCache, BudgetsAndAccounting) {
    // An entry budget of 0 keeps one entry.
    EdgeFillReferenceCache single(0, kLarge);
    single.Insert(K("A"), Image(1));
    single.Insert(K("B"), Image(2));
    EXPECT_EQ(single.Entries(), 1u);
    EXPECT_EQ(single.Lookup(K("A")), nullptr);
    EXPECT_FLOAT_EQ(TagOf(single.Lookup(K("B"))), 2.0f);

    // An image above the byte budget is kept while it is alone; the next one evicts it.
    EdgeFillReferenceCache small(4, 50);
    const auto first = small.Insert(K("A"), Image(1));
    EXPECT_EQ(small.Entries(), 1u);
    // One image of 96 bytes already exceeds the budget of 50, yet the newest entry is not evicted
    // for its own sake.
    EXPECT_EQ(small.Bytes(), 96u);
    small.Insert(K("B"), Image(2));
    EXPECT_EQ(small.Entries(), 1u);
    EXPECT_EQ(small.Bytes(), 96u);
    EXPECT_EQ(small.Lookup(K("A")), nullptr);
    EXPECT_FLOAT_EQ(TagOf(first), 1.0f);  // the evicted image lives on with its holder

    // The byte budget binds before the entry budget: three 96-byte images in 200 bytes keep two.
    EdgeFillReferenceCache bytes(4, 200);
    bytes.Insert(K("A"), Image(1));
    bytes.Insert(K("B"), Image(2));
    bytes.Insert(K("C"), Image(3));
    EXPECT_EQ(bytes.Entries(), 2u);
    // Three images would need 288 bytes; after A goes, 2 x 96 = 192 fits in 200.
    EXPECT_EQ(bytes.Bytes(), 192u);
    EXPECT_EQ(bytes.Lookup(K("A")), nullptr);

    // A 1920 x 1080 three-channel float image accounts for 1920 x 1080 x 12 bytes.
    EdgeFillReferenceCache hd(4, size_t{512} << 20);
    // The pixels are left uninitialised because the accounting depends on the dimensions and type
    // alone.
    hd.Insert(K("hd", 0, 1920, 1080), cv::Mat(1080, 1920, CV_32FC3));
    EXPECT_EQ(hd.Bytes(), 24883200u);
}

TEST(EdgeFillReferenceCache, PresentKeyKeepsTheCachedImage) {
    EdgeFillReferenceCache cache(4, kLarge);
    const auto cached = cache.Insert(K("A"), Image(1));
    // The second image is 8 x 8, or 768 bytes. Had it replaced the first, the byte count and the
    // tag would both change.
    const auto again = cache.Insert(K("A"), Image(9, 8, 8));
    EXPECT_EQ(again, cached);
    EXPECT_FLOAT_EQ(TagOf(again), 1.0f);
    EXPECT_EQ(cache.Entries(), 1u);
    EXPECT_EQ(cache.Bytes(), 96u);

    // The re-insert made A the most recently used: B goes first.
    EdgeFillReferenceCache two(2, kLarge);
    two.Insert(K("A"), Image(1));
    two.Insert(K("B"), Image(2));
    // Although its image is dropped, this insert counts as a use of A and leaves B as the oldest
    // when C arrives.
    two.Insert(K("A"), Image(5));
    two.Insert(K("C"), Image(3));
    EXPECT_NE(two.Lookup(K("A")), nullptr);
    EXPECT_EQ(two.Lookup(K("B")), nullptr);
}

TEST(EdgeFillReferenceCache, EveryKeyFieldSeparatesEntries) {
    const Key base = K("frame-92", 1, 4, 2);
    struct Case {
        const char* name;
        Key key;
    };
    // The nine-byte key ends in a zero byte, which a comparison of C strings would not see.
    const Case cases[] = {
        {"frame key", K("frame-93", 1, 4, 2)}, {"frame key byte for byte", K(std::string("frame-92\0", 9), 1, 4, 2)},
        {"variant", K("frame-92", 2, 4, 2)},   {"width", K("frame-92", 1, 5, 2)},
        {"height", K("frame-92", 1, 4, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeFillReferenceCache cache(4, kLarge);
        cache.Insert(base, Image(1));
        // The miss is checked before the second insert; afterwards the lookup would find the new
        // entry and prove nothing.
        EXPECT_EQ(cache.Lookup(c.key), nullptr);
        cache.Insert(c.key, Image(2));
        EXPECT_EQ(cache.Entries(), 2u);
        EXPECT_FLOAT_EQ(TagOf(cache.Lookup(base)), 1.0f);
        EXPECT_FLOAT_EQ(TagOf(cache.Lookup(c.key)), 2.0f);
    }
}

TEST(EdgeFillReferenceCache, ClearReleasesEntriesButNotHeldImages) {
    EdgeFillReferenceCache cache(4, kLarge);
    const auto held = cache.Insert(K("A"), Image(7));
    cache.Insert(K("B"), Image(8));
    cache.Clear();
    EXPECT_EQ(cache.Entries(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(cache.Lookup(K("A")), nullptr);
    EXPECT_FLOAT_EQ(TagOf(held), 7.0f);
    // The count of 1 shows that the cache dropped its own reference and the caller is the sole
    // owner left.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(EdgeFillReferenceCache, ConcurrentInsertsAndLookups) {
    // The byte budget has room for ten images, so the limit of four entries binds first.
    EdgeFillReferenceCache cache(4, 10 * 96);
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    // Counts budget and shape failures as well as wrong tags.
    std::atomic<int> wrongTags{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<const cv::Mat>> held;
            for (int i = 0; i < kRounds; ++i) {
                // Since 7 and 10 share no factor, a thread visits the ten ids once in each ten
                // rounds. Ten ids for four places keep evictions going.
                const int id = (i * 7 + t) % 10;
                const Key key = K("frame-" + std::to_string(id));
                auto image = cache.Lookup(key);
                // Another thread may insert the same key after the failed lookup. Insert then
                // returns that thread's image, whose tag is the same because it depends on the id
                // alone.
                if (!image) image = cache.Insert(key, Image(static_cast<float>(id)));
                if (TagOf(image) != static_cast<float>(id)) ++wrongTags;
                if (i % 50 == 0) held.push_back(image);
                if (t == 0 && i % 97 == 0) cache.Clear();
                // Entries and Bytes are separate calls, and other threads may change the cache
                // between them. Each is therefore held to its own bound; their exact relation is
                // tested after the threads have joined.
                if (cache.Entries() > 4 || cache.Bytes() > 4 * 96) ++wrongTags;
            }
            // Images taken long ago are still whole, whatever was evicted or cleared since.
            for (const auto& image : held) {
                if (image->rows != 2 || image->cols != 4) ++wrongTags;
            }
        });
    }
    // The threads use the cache and the counter by reference, so they must end before the final
    // checks and before those locals are destroyed.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrongTags.load(), 0);
    EXPECT_LE(cache.Entries(), 4u);
    EXPECT_EQ(cache.Bytes(), cache.Entries() * 96u);
}

}  // namespace
}  // namespace velmora
