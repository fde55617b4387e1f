/*
 * Tests a time-limited cache of generated feature pack reads and a helper that reads a pack at
 * most once per caller-held flag. The cache takes its reader and its clock as callbacks, so its
 * cases move time by adding to a plain field and need no file. The fake reader writes its call
 * number into the pack, which shows whether a caller got a stored answer or a fresh one. The
 * helper's cases use a path that does not exist, so a read that does happen shows up as a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "render/GeneratedFeaturePackReadsInternal.h"

namespace velmora::native {
namespace {

using std::chrono::nanoseconds;

// A reader that counts its calls and answers a pack named after the call number, so a test can
// tell which read a caller received.
struct CountingReads {
    int calls = 0;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};

    // Both callbacks capture this, so the CountingReads object must outlive the cache and must not
    // move while the cache is in use.
    GeneratedFeaturePackReadCache Make() {
        return GeneratedFeaturePackReadCache(
            [this](const std::filesystem::path& path, int detail, inference::GeneratedFeaturePack& pack) {
                // Failed reads count too, which lets a test see that a failure was not read again.
                ++calls;
                pack.identity = path.string() + "#" + std::to_string(detail) + "#" + std::to_string(calls);
                if (path.string() == "broken") return Status::Error(StatusCode::ModelUnavailable, "no pack");
                return Status::Success();
            },
            [this] { return now; });
    }
};

TEST(GeneratedFeaturePackReads, ReuseWindowTable) {
    struct Case {
        const char* name;
        nanoseconds later;
        const char* secondPath;
        int secondDetail;
        int expectedReads;
    };
    // The window is half-open: an answer 999999999 ns old is reused, one exactly 1000000000 ns old
    // is read again. Path and detail flag together form the key, so changing either one reads at
    // once.
    const Case cases[] = {
        {"same pack at once", nanoseconds(0), "a", 1, 1},
        {"same pack at the window's edge", nanoseconds(999999999), "a", 1, 1},
        {"same pack one nanosecond later", nanoseconds(1000000000), "a", 1, 2},
        {"another path", nanoseconds(10), "b", 1, 2},
        {"another detail flag", nanoseconds(10), "a", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingReads reads;
        auto cache = reads.Make();
        inference::GeneratedFeaturePack first;
        ASSERT_TRUE(cache.Read("a", 1, first).ok());
        reads.now += c.later;
        inference::GeneratedFeaturePack second;
        ASSERT_TRUE(cache.Read(c.secondPath, c.secondDetail, second).ok());
        EXPECT_EQ(reads.calls, c.expectedReads);
        // Reuse within the window gives "a#1#1", a read after it gives "a#1#2".
        const std::string expected =
            std::string(c.secondPath) + "#" + std::to_string(c.secondDetail) + "#" + std::to_string(c.expectedReads);
        EXPECT_EQ(second.identity, expected);
    }
}

TEST(GeneratedFeaturePackReads, FailedReadIsReusedWithItsStatus) {
    CountingReads reads;
    auto cache = reads.Make();
    inference::GeneratedFeaturePack pack;
    EXPECT_EQ(cache.Read("broken", 1, pack).code, StatusCode::ModelUnavailable);
    reads.now += nanoseconds(500000000);
    const Status again = cache.Read("broken", 1, pack);
    EXPECT_EQ(again.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(again.message, "no pack");
    EXPECT_EQ(reads.calls, 1);
}

TEST(GeneratedFeaturePackReads, MissDropsStaleEntriesAndReplacesItsOwn) {
    CountingReads reads;
    auto cache = reads.Make();
    inference::GeneratedFeaturePack pack;
    ASSERT_TRUE(cache.Read("a", 1, pack).ok());
    reads.now += nanoseconds(600000000);
    ASSERT_TRUE(cache.Read("b", 1, pack).ok());
    EXPECT_EQ(cache.EntryCount(), 2u);
    reads.now += nanoseconds(600000000);  // "a" is now 1.2 s old, "b" 0.6 s
    ASSERT_TRUE(cache.Read("c", 1, pack).ok());
    EXPECT_EQ(cache.EntryCount(), 2u) << "the stale entry of a goes at the miss";
    // At this miss c is 1.5 s old and b is 2.1 s old, so neither survives and only the newly read
    // c is left.
    reads.now += nanoseconds(1500000000);
    ASSERT_TRUE(cache.Read("c", 1, pack).ok());
    EXPECT_EQ(cache.EntryCount(), 1u) << "the old c is replaced and b has gone stale";
    EXPECT_EQ(pack.identity, "c#1#4");
}

TEST(GeneratedFeaturePackReads, ReadOnceSkipsWhenOffOrDone) {
    struct Case {
        const char* name;
        bool done;
        bool generatedDetail;
        int reprojection;
    };
    const Case cases[] = {
        {"already done", true, true, 1},
        {"generated detail off", false, false, 1},
        {"reprojection off", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool done = c.done;
        Status status = Status::Error(StatusCode::Internal, "untouched");
        inference::GeneratedFeaturePack pack;
        // A read of the nonexistent path would replace the status, so the kept marker texts show
        // that none took place.
        pack.identity = "untouched";
        ReadGeneratedFeaturePackOnce(done, c.generatedDetail, c.reprojection, status, "/nonexistent/pack.json", pack);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(status.message, "untouched");
        EXPECT_EQ(pack.identity, "untouched");
    }
}

TEST(GeneratedFeaturePackReads, ReadOnceReadsAMissingPackOnceAndStoresTheFailure) {
    bool done = false;
    Status status;
    inference::GeneratedFeaturePack pack;
    ReadGeneratedFeaturePackOnce(done, true, 1, status, "/nonexistent/velmora-pack/pack.json", pack);
    // The flag is set although the read failed, so passing it in again skips the read.
    EXPECT_TRUE(done);
    EXPECT_FALSE(status.ok()) << "a missing pack is reported, not ignored";
    EXPECT_TRUE(pack.identity.empty());
}

}  // namespace
}  // namespace velmora::native
