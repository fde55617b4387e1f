/*
 * These tests drive a cache of machine facts (free memory, power source, low-power mode, thermal
 * state) through injected queries and a clock that is moved by hand. Current either returns the
 * published snapshot or runs the queries again, depending on its age and on memory-pressure
 * invalidations, and Observe judges how fresh a given snapshot is. Capture numbers, epochs and
 * statistics show which of the two happened. The last test uses the shared platform cache, whose
 * counters other callers may already have moved.
 */
#include "inference/MlxOperatingContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/common/Eventually.h"

namespace velmora::inference {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using TimePoint = std::chrono::steady_clock::time_point;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Starts at 5 seconds, so tests can also step back without going below zero. Fn captures this, so
// the clock has to outlive the cache that uses it. The value is atomic because several threads
// read it in one test.
struct FakeClock {
    std::atomic<int64_t> ns{5000000000};
    MlxOperatingContextClock Fn() {
        return [this] { return TimePoint{} + std::chrono::nanoseconds(ns.load()); };
    }
};

// The baseline with all four facts known, which gives a complete snapshot. Tests replace single
// queries to break one fact at a time.
MlxOperatingContextQueries FullQueries(uint64_t memory = 16 * kGiB) {
    return {[memory] { return memory; }, [] { return MlxPowerSource::External; }, [] { return false; },
            [] { return MlxThermalState::Nominal; }};
}

// Computes the expected identity separately from the cache. The bytes go in as memory bucket,
// power source, low-power mode, thermal state and completeness; another order gives another hash.
// A result of 0 becomes 1, which keeps 0 free for a snapshot that was never captured.
uint64_t Fnv(std::initializer_list<uint8_t> bytes) {
    uint64_t s = 0x14650fb0739d0383ull;
    for (uint8_t b : bytes) s = (s ^ b) * 0x100000001b3ull;
    return s == 0 ? 1 : s;
}

// Absent queries are not an error: the facts stay unknown, and a snapshot is still captured,
// numbered and given an identity.
TEST(MlxOperatingContext, EmptyQueriesGiveAnIncompleteSnapshot) {
    FakeClock clock;
    MlxOperatingContextCache cache(MlxOperatingContextQueries{}, clock.Fn());
    const MlxOperatingContextSnapshot s = cache.Current();
    EXPECT_EQ(s.available_memory_bytes, 0u);
    EXPECT_EQ(s.power_source, MlxPowerSource::Unknown);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.identity, Fnv({0, 0, 0, 0, 0}));
    EXPECT_NE(s.identity, 0u);
    EXPECT_EQ(s.capture_sequence, 1u);
    EXPECT_EQ(s.captured_at, TimePoint{} + 5s);
    const MlxOperatingContextStatistics st = cache.Statistics();
    EXPECT_EQ(st.captures, 1u);
    EXPECT_EQ(st.available_memory_queries, 0u);  // counted only when the query exists
    EXPECT_EQ(st.published_snapshots, 1u);
}

// A snapshot is complete when memory is above zero, the power source is known and the other two
// queries have answered. Low-power mode being on is an answer like any other, while a query that
// is absent or throws leaves its fact unknown. The exception does not reach the caller.
TEST(MlxOperatingContext, CompletenessAndIdentity) {
    struct Case {
        MlxOperatingContextQueries queries;
        bool complete;
    };
    std::vector<Case> cases;
    cases.push_back({FullQueries(), true});
    cases.push_back({FullQueries(0), false});
    auto unknownPower = FullQueries();
    unknownPower.power_source = [] { return MlxPowerSource::Unknown; };
    cases.push_back({unknownPower, false});
    auto lowPowerOn = FullQueries();
    lowPowerOn.low_power_mode = [] { return true; };
    cases.push_back({lowPowerOn, true});
    auto noLowPowerQuery = FullQueries();
    noLowPowerQuery.low_power_mode = nullptr;
    cases.push_back({noLowPowerQuery, false});
    auto throwingThermal = FullQueries();
    throwingThermal.thermal_state = []() -> MlxThermalState { throw std::runtime_error("thermal"); };
    cases.push_back({throwingThermal, false});
    for (size_t i = 0; i < cases.size(); ++i) {
        FakeClock clock;
        MlxOperatingContextCache cache(cases[i].queries, clock.Fn());
        const MlxOperatingContextSnapshot s = cache.Current();
        EXPECT_EQ(s.complete, cases[i].complete) << i;
        EXPECT_EQ(s.identity, Fnv({MlxMemoryBucket(s.available_memory_bytes), static_cast<uint8_t>(s.power_source),
                                   static_cast<uint8_t>(s.low_power_mode), static_cast<uint8_t>(s.thermal_state),
                                   static_cast<uint8_t>(s.complete)}))
            << i;
    }
    FakeClock clock;
    MlxOperatingContextCache battery({[] { return 5 * kGiB; }, [] { return MlxPowerSource::Battery; },
                                      [] { return true; }, [] { return MlxThermalState::Serious; }},
                                     clock.Fn());
    const MlxOperatingContextSnapshot s = battery.Current();
    EXPECT_TRUE(s.complete);
    // 5 GiB falls in bucket 2, above 4 and up to 6 GiB. Then come battery 2, low-power mode 1,
    // serious 3 and complete 1.
    EXPECT_EQ(s.identity, Fnv({2, 2, 1, 3, 1}));
    EXPECT_EQ(s.thermal_state, MlxThermalState::Serious);
}

// Upper bounds belong to the lower bucket: exactly 4 GiB is 1 and one byte more is 2. Zero has a
// bucket to itself, and 9 takes what lies above 64 GiB.
TEST(MlxOperatingContext, MemoryBuckets) {
    const std::vector<std::pair<uint64_t, uint8_t>> cases = {
        {0, 0},
        {1, 1},
        {4 * kGiB, 1},
        {4 * kGiB + 1, 2},
        {6 * kGiB, 2},
        {8 * kGiB, 3},
        {12 * kGiB, 4},
        {16 * kGiB, 5},
        {24 * kGiB, 6},
        {32 * kGiB, 7},
        {32 * kGiB + 1, 8},
        {64 * kGiB, 8},
        {64 * kGiB + 1, 9},
        {UINT64_MAX, 9},
    };
    for (const auto& [bytes, bucket] : cases) EXPECT_EQ(MlxMemoryBucket(bytes), bucket) << bytes;
}

// A snapshot is reused while its age is from zero to just under one second.
TEST(MlxOperatingContext, ReuseWindowAndInvalidation) {
    FakeClock clock;
    MlxOperatingContextCache cache(FullQueries(), clock.Fn());
    const auto first = cache.Current();
    clock.ns += 999999999;
    EXPECT_EQ(cache.Current().capture_sequence, first.capture_sequence);
    clock.ns += 1;  // exactly one second after the capture
    const auto second = cache.Current();
    EXPECT_EQ(second.capture_sequence, first.capture_sequence + 1);
    // A negative age counts as expired, so a clock that steps back cannot keep an old snapshot
    // alive.
    clock.ns -= 10;  // a clock earlier than the capture
    const auto third = cache.Current();
    EXPECT_EQ(third.capture_sequence, second.capture_sequence + 1);

    // The clock has not moved since the third capture, so the invalidation alone forces the next
    // one.
    cache.InvalidateForMemoryPressure();
    const auto afterPressure = cache.Current();
    EXPECT_EQ(afterPressure.capture_sequence, third.capture_sequence + 1);
    EXPECT_EQ(afterPressure.pressure_epoch, third.pressure_epoch + 1);
    const auto st = cache.Statistics();
    // The four captures are first, second, third and the one after the pressure event. The reused
    // snapshot ran no queries.
    EXPECT_EQ(st.captures, 4u);
    EXPECT_EQ(st.available_memory_queries, 4u);
    EXPECT_EQ(st.power_source_queries, 4u);
    EXPECT_EQ(st.low_power_queries, 4u);
    EXPECT_EQ(st.thermal_queries, 4u);
    EXPECT_EQ(st.pressure_invalidations, 1u);
    EXPECT_EQ(st.published_snapshots, 4u);
}

TEST(MlxOperatingContext, InvalidationDuringACaptureDiscardsIt) {
    FakeClock clock;
    // The query needs the cache, which is built after it, so the pointer is filled in before the
    // first Current.
    MlxOperatingContextCache* self = nullptr;
    int calls = 0;
    MlxOperatingContextQueries q = FullQueries();
    q.available_memory_bytes = [&] {
        // Runs on the capturing thread in the middle of a capture. The cache therefore must not
        // hold a lock during its queries that the invalidation also takes, or this would deadlock.
        if (++calls == 1) self->InvalidateForMemoryPressure();
        return 16 * kGiB;
    };
    MlxOperatingContextCache cache(std::move(q), clock.Fn());
    self = &cache;
    const auto s = cache.Current();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(s.pressure_epoch, 1u);
    EXPECT_EQ(s.capture_sequence, 1u);  // the discarded capture was never published
    // Statistics count both attempts, while the sequence number counts published snapshots.
    EXPECT_EQ(cache.Statistics().captures, 2u);
}

TEST(MlxOperatingContext, Observe) {
    FakeClock clock;
    MlxOperatingContextCache cache(FullQueries(), clock.Fn());
    MlxOperatingContextSnapshot s = cache.Current();
    struct Case {
        int64_t ageNs;
        bool complete;
        uint64_t ageMs;
        MlxOperatingContextFreshness state;
    };
    using F = MlxOperatingContextFreshness;
    // Age is cut to whole milliseconds before the comparison: 1000999999 ns is 1000 ms and still
    // valid, 1001000000 ns is 1001 ms and stale. Negative ages become 0. An incomplete snapshot is
    // Unknown at any age, though its age is still reported.
    const std::vector<Case> cases = {
        {0, true, 0, F::Valid},
        {-5, true, 0, F::Valid},
        {1999999, true, 1, F::Valid},
        {1000999999, true, 1000, F::Valid},
        {1001000000, true, 1001, F::Stale},
        {500, false, 0, F::Unknown},
        {5000000000, false, 5000, F::Unknown},
        {-5, false, 0, F::Unknown},
    };
    const int64_t base = clock.ns.load();
    for (const Case& c : cases) {
        s.complete = c.complete;
        // Set from the base and not added up, so the cases do not depend on one another.
        clock.ns = base + c.ageNs;
        const MlxOperatingContextObservation o = cache.Observe(s);
        EXPECT_EQ(o.age_ms, c.ageMs) << c.ageNs;
        EXPECT_EQ(o.state, c.state) << c.ageNs;
        EXPECT_EQ(o.snapshot.identity, s.identity);
    }
    EXPECT_STREQ(MlxOperatingContextFreshnessName(F::Stale), "stale");
    EXPECT_STREQ(MlxPowerSourceName(MlxPowerSource::External), "ac");
    EXPECT_STREQ(MlxPowerSourceName(MlxPowerSource::Battery), "battery");
    EXPECT_STREQ(MlxThermalStateName(MlxThermalState::Critical), "critical");
}

TEST(MlxOperatingContext, ConcurrentCallersShareOneCapture) {
    constexpr int kCallers = 8;
    FakeClock clock;
    // Every caller reads the clock as it enters; the capture holds until all have, so each of the
    // others arrives while the capture is in flight.
    std::atomic<int> clockReads{0};
    const MlxOperatingContextClock counted = [&clockReads, fn = clock.Fn()] {
        ++clockReads;
        return fn();
    };
    std::atomic<int> memoryCalls{0};
    std::atomic<bool> allArrived{true};
    MlxOperatingContextQueries q = FullQueries();
    q.available_memory_bytes = [&] {
        ++memoryCalls;
        // The wait can give up, so a caller that fails to arrive shows as a failed assertion and
        // not as a hang.
        if (!Eventually([&] { return clockReads.load() >= kCallers; })) allArrived = false;
        return 16 * kGiB;
    };
    MlxOperatingContextCache cache(std::move(q), counted);
    std::vector<std::thread> threads;
    std::vector<uint64_t> sequences(kCallers, 0);
    for (size_t i = 0; i < sequences.size(); ++i) {
        // The index is captured by value and each thread writes its own element, so the results
        // need no lock.
        threads.emplace_back([&, i] { sequences[i] = cache.Current().capture_sequence; });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(allArrived.load()) << "the capture held until every caller had arrived";
    EXPECT_EQ(memoryCalls.load(), 1);
    for (uint64_t s : sequences) EXPECT_EQ(s, 1u);
}

// A moved-from cache still answers its calls, with an empty snapshot and zero counts.
TEST(MlxOperatingContext, MovedFromCacheAndThrowingClock) {
    FakeClock clock;
    MlxOperatingContextCache cache(FullQueries(), clock.Fn());
    MlxOperatingContextCache moved(std::move(cache));
    EXPECT_TRUE(moved.Current().complete);
    const MlxOperatingContextSnapshot zero = cache.Current();  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(zero.identity, 0u);
    EXPECT_FALSE(zero.complete);
    // The snapshot passed in is complete, so Unknown comes from the moved-from cache.
    EXPECT_EQ(cache.Observe(moved.Current()).state, MlxOperatingContextFreshness::Unknown);
    EXPECT_EQ(cache.Statistics().captures, 0u);
    cache.InvalidateForMemoryPressure();

    MlxOperatingContextCache throwing(FullQueries(), []() -> TimePoint { throw std::runtime_error("clock"); });
    const auto s = throwing.Current();  // falls back to the steady clock
    EXPECT_TRUE(s.complete);
    EXPECT_GT(s.captured_at.time_since_epoch().count(), 0);
}

TEST(MlxOperatingContext, PlatformCacheAnswersUnknownFacts) {
    const MlxOperatingContextSnapshot s = CurrentMlxOperatingContext();
    EXPECT_EQ(s.power_source, MlxPowerSource::Unknown);
    EXPECT_EQ(s.thermal_state, MlxThermalState::Unknown);
    EXPECT_FALSE(s.complete);
    EXPECT_NE(s.identity, 0u);
    // The cache is shared by the whole process and may have captured before, so the sequence and
    // epoch are compared with bounds and not exact values.
    EXPECT_GE(s.capture_sequence, 1u);
    EXPECT_EQ(ObserveMlxOperatingContext(s).state, MlxOperatingContextFreshness::Unknown);
    InvalidateMlxOperatingContextForMemoryPressure();
    EXPECT_GT(CurrentMlxOperatingContext().pressure_epoch, s.pressure_epoch);
}

}  // namespace
}  // namespace velmora::inference
