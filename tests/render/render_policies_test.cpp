/*
 * Checks the small decision functions behind a render with literal inputs and expected results,
 * without creating a renderer. They settle when a failed CUDA render is retried on the CPU, which
 * interactive previews may run or be shown, how much memory the caches get, and which generation
 * of an interactive change may still commit. The tests share only the size constants and one gate
 * builder, so they can run in any order. Limits are mostly tested from both sides, so a change
 * from "below" to "at or below" in a policy shows up as a failure.
 */
#include "render/RenderPoliciesInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// The ull suffix keeps every product in 64 bits; 64 * kGiB would not fit in a 32-bit integer.
constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * kMiB;

TEST(RenderPoliciesTest, ValidateCudaFailurePolicy) {
    // The result is compared with the index through a cast, so the enumerators' numeric values are
    // part of the contract and cannot be renumbered freely.
    for (int index : {0, 1}) {
        CudaFailurePolicy out = index == 0 ? CudaFailurePolicy::FallBackToCpu : CudaFailurePolicy::FailRender;
        const Status status = ValidateCudaFailurePolicy(index, out);
        EXPECT_TRUE(status.ok());
        EXPECT_TRUE(status.message.empty());
        EXPECT_EQ(static_cast<int>(out), index);
    }
    // -1 and 2 lie just outside the accepted range, and the smallest int covers its far end.
    for (int index : {-1, 2, std::numeric_limits<int>::min()}) {
        // Seeded with a known value so that the last check can tell a rejected index from one that
        // overwrote the caller's policy.
        CudaFailurePolicy out = CudaFailurePolicy::FallBackToCpu;
        const Status status = ValidateCudaFailurePolicy(index, out);
        EXPECT_EQ(status.code, StatusCode::InvalidArgument) << index;
        EXPECT_EQ(status.message, "CUDA failure policy index must be 0 or 1");
        EXPECT_EQ(status.failureClass, FailureClass::Unclassified);
        EXPECT_EQ(out, CudaFailurePolicy::FallBackToCpu) << "output must stay untouched";
    }
}

TEST(RenderPoliciesTest, CpuFallbackNeedsPolicyCudaFirstAttemptAndEligibleCode) {
    // Status codes are cast from plain numbers, so this pins their numeric values as well as the
    // rule: within 0 to 12 exactly 8, 9 and 10 are eligible. Inserting an enumerator before them
    // shifts the codes and fails here.
    for (int code = 0; code <= 12; ++code) {
        const bool eligible = code == 8 || code == 9 || code == 10;
        EXPECT_EQ(IsHardwareFallbackEligible(static_cast<StatusCode>(code)), eligible) << code;
    }
    const auto fallback = CudaFailurePolicy::FallBackToCpu;
    // The accepted baseline. The next calls each change one argument: a later attempt, a render
    // not on CUDA, the other policy, then two codes that hardware fallback does not cover.
    EXPECT_TRUE(ShouldFallbackToCpu(fallback, StatusCode::GpuOutOfMemory, true, 0));
    EXPECT_FALSE(ShouldFallbackToCpu(fallback, StatusCode::GpuOutOfMemory, true, 1));
    EXPECT_FALSE(ShouldFallbackToCpu(fallback, StatusCode::GpuOutOfMemory, false, 0));
    EXPECT_FALSE(ShouldFallbackToCpu(CudaFailurePolicy::FailRender, StatusCode::GpuOutOfMemory, true, 0));
    EXPECT_FALSE(ShouldFallbackToCpu(fallback, StatusCode::InvalidArgument, true, 0));
    EXPECT_FALSE(ShouldFallbackToCpu(fallback, StatusCode::Internal, true, 0));
    EXPECT_TRUE(ShouldFallbackToCpu(fallback, StatusCode::OptionalUnavailable, true, 0));
    EXPECT_TRUE(ShouldFallbackToCpu(fallback, StatusCode::InferenceFailed, true, 0));
}

TEST(RenderPoliciesTest, InteractiveGateAndNames) {
    // The second flag matters only once the first is true: (false, false) and (false, true) both
    // give "mouse-release", while (true, true) gives the pause label and (true, false) alone
    // allows moving quality.
    const auto released = SelectInteractiveQualityGate(false, false);
    EXPECT_FALSE(released.movingAllowed);
    EXPECT_STREQ(released.label, "mouse-release");
    EXPECT_STREQ(SelectInteractiveQualityGate(false, true).label, "mouse-release");
    const auto paused = SelectInteractiveQualityGate(true, true);
    EXPECT_FALSE(paused.movingAllowed);
    EXPECT_STREQ(paused.label, "800ms-pause");
    const auto moving = SelectInteractiveQualityGate(true, false);
    EXPECT_TRUE(moving.movingAllowed);
    EXPECT_STREQ(moving.label, "moving");

    // The array position is the enumerator's value, so reordering the enum breaks this test even
    // if each name still matches its enumerator.
    const char* names[] = {"none", "rapid", "settled", "released", "cancelled", "timeline-time-change"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ToString(static_cast<InteractiveChangeCadence>(i)), names[i]);
    // 6 and -1 are the values just past each end of the enum; they must give a fallback name and
    // not index beyond a table.
    EXPECT_EQ(ToString(static_cast<InteractiveChangeCadence>(6)), "unknown");
    EXPECT_EQ(ToString(static_cast<InteractiveChangeCadence>(-1)), "unknown");
}

TEST(RenderPoliciesTest, OnlyThePupilControlsNeedFullQuality) {
    EXPECT_TRUE(RequiresFullQualityInteractivePreview("pupil_x"));
    EXPECT_TRUE(RequiresFullQualityInteractivePreview("pupil_y"));
    // Near misses show that the match is exact and case-sensitive: neither the bare prefix nor a
    // longer name such as "pupil_xy" counts.
    for (const char* name : {"pupil", "pupil_", "pupil_xy", "Pupil_x", "pupil_z", "smile", ""}) {
        EXPECT_FALSE(RequiresFullQualityInteractivePreview(name)) << name;
    }
    // Of these pairs only the first flag without the second is refused.
    EXPECT_TRUE(IsMovingPreviewQualityCompatible(false, false));
    EXPECT_TRUE(IsMovingPreviewQualityCompatible(true, true));
    EXPECT_FALSE(IsMovingPreviewQualityCompatible(true, false));
}

// Builds a gate that passes every condition, with each field the tests vary set explicitly so that
// they don't depend on the struct's defaults. The age of 120 ms lies well inside the accepted 0 to
// 2000 ms.
RuntimeLoadingPreviewGate QualifyingGate() {
    RuntimeLoadingPreviewGate gate;
    gate.sequentialRender = false;
    gate.enabled = true;
    gate.backgroundLoadingAvailable = true;
    gate.firstAttempt = true;
    gate.faceControlChange = true;
    gate.currentGenerationWithTime = true;
    gate.sameTime = true;
    gate.millisecondsSinceChange = 120.0;
    gate.cadence = InteractiveChangeCadence::Rapid;
    gate.fullFrameOutput = true;
    return gate;
}

TEST(RenderPoliciesTest, RuntimeLoadingPreviewNeedsEveryCondition) {
    EXPECT_EQ(SelectRuntimeLoadingPreviewPath(QualifyingGate()), 1);
    EXPECT_TRUE(ShouldUseRuntimeLoadingPreview(QualifyingGate()));

    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(RuntimeLoadingPreviewGate&);
    };
    // Each row breaks exactly one condition, so a failure names the condition that is no longer
    // enforced. The NaN row matters because every ordered comparison with NaN is false: a check
    // that only rejects ages below 0 or above 2000 would let it through.
    const Case cases[] = {
        {"sequential", [](RuntimeLoadingPreviewGate& g) { g.sequentialRender = true; }},
        {"disabled", [](RuntimeLoadingPreviewGate& g) { g.enabled = false; }},
        {"no background loading", [](RuntimeLoadingPreviewGate& g) { g.backgroundLoadingAvailable = false; }},
        {"not first attempt", [](RuntimeLoadingPreviewGate& g) { g.firstAttempt = false; }},
        {"not face control", [](RuntimeLoadingPreviewGate& g) { g.faceControlChange = false; }},
        {"stale generation", [](RuntimeLoadingPreviewGate& g) { g.currentGenerationWithTime = false; }},
        {"other time", [](RuntimeLoadingPreviewGate& g) { g.sameTime = false; }},
        {"stale snapshot", [](RuntimeLoadingPreviewGate& g) { g.millisecondsSinceChange = -1.0; }},
        {"too old", [](RuntimeLoadingPreviewGate& g) { g.millisecondsSinceChange = 2000.5; }},
        {"NaN age", [](RuntimeLoadingPreviewGate& g) { g.millisecondsSinceChange = std::nan(""); }},
        {"infinite age",
         [](RuntimeLoadingPreviewGate& g) { g.millisecondsSinceChange = std::numeric_limits<double>::infinity(); }},
        {"settled", [](RuntimeLoadingPreviewGate& g) { g.cadence = InteractiveChangeCadence::Settled; }},
        {"none", [](RuntimeLoadingPreviewGate& g) { g.cadence = InteractiveChangeCadence::None; }},
        {"cancelled", [](RuntimeLoadingPreviewGate& g) { g.cadence = InteractiveChangeCadence::Cancelled; }},
        {"time change", [](RuntimeLoadingPreviewGate& g) { g.cadence = InteractiveChangeCadence::TimelineTimeChange; }},
        {"partial window", [](RuntimeLoadingPreviewGate& g) { g.fullFrameOutput = false; }},
    };
    for (const Case& c : cases) {
        // A fresh gate for each row keeps one row's broken condition from hiding that another row
        // has no effect.
        RuntimeLoadingPreviewGate gate = QualifyingGate();
        c.spoil(gate);
        EXPECT_EQ(SelectRuntimeLoadingPreviewPath(gate), 0) << c.what;
        EXPECT_FALSE(ShouldUseRuntimeLoadingPreview(gate)) << c.what;
    }

    // Both ends of the age window are inclusive; the table above refuses -1 and 2000.5.
    for (double ms : {0.0, 2000.0}) {
        RuntimeLoadingPreviewGate gate = QualifyingGate();
        gate.millisecondsSinceChange = ms;
        EXPECT_EQ(SelectRuntimeLoadingPreviewPath(gate), 1) << ms;
    }
    // Released is accepted like Rapid; the other four cadences are refused in the table.
    RuntimeLoadingPreviewGate released = QualifyingGate();
    released.cadence = InteractiveChangeCadence::Released;
    EXPECT_EQ(SelectRuntimeLoadingPreviewPath(released), 1);
}

TEST(RenderPoliciesTest, CommitRuntimeLoadingFrame) {
    // The fields are filled by position: the first two must be true and the last two false, and
    // each later line flips one. Reordering the struct's members would silently change what these
    // lines test.
    EXPECT_TRUE(ShouldCommitRuntimeLoadingFrame({true, true, false, false}));
    EXPECT_FALSE(ShouldCommitRuntimeLoadingFrame({false, true, false, false}));
    EXPECT_FALSE(ShouldCommitRuntimeLoadingFrame({true, false, false, false}));
    EXPECT_FALSE(ShouldCommitRuntimeLoadingFrame({true, true, true, false}));
    EXPECT_FALSE(ShouldCommitRuntimeLoadingFrame({true, true, false, true}));
}

TEST(RenderPoliciesTest, RuntimeBudgetByPhysicalMemory) {
    struct Case {
        uint64_t physical;
        uint64_t entries;
        uint64_t bytes;
    };
    // Each tier includes its upper limit: exactly 8 GiB still gets 2 entries, and one byte more
    // gives 3. A physical size of 0 gets the smallest budget. Above 64 GiB only the entry count
    // grows, from 8 to 24, while the bytes stay at 2 GiB.
    const Case cases[] = {
        {0, 2, 192 * kMiB},
        {8 * kGiB, 2, 192 * kMiB},
        {8 * kGiB + 1, 3, 384 * kMiB},
        {16 * kGiB, 3, 384 * kMiB},
        {16 * kGiB + 1, 6, 768 * kMiB},
        {32 * kGiB, 6, 768 * kMiB},
        {32 * kGiB + 1, 8, 2 * kGiB},
        {64 * kGiB, 8, 2 * kGiB},
        {64 * kGiB + 1, 24, 2 * kGiB},
        {std::numeric_limits<uint64_t>::max(), 24, 2 * kGiB},
    };
    for (const Case& c : cases) {
        const RuntimeMemoryBudget budget = RuntimeMemoryBudgetForPhysicalMemory(c.physical);
        EXPECT_EQ(budget.maxEntries, c.entries) << c.physical;
        EXPECT_EQ(budget.maxBytes, c.bytes) << c.physical;
    }
    // A default-constructed budget equals the smallest tier: 192 * 1048576 = 201326592 bytes.
    const RuntimeMemoryBudget defaults;
    EXPECT_EQ(defaults.maxEntries, 2u);
    EXPECT_EQ(defaults.maxBytes, 201326592u);
}

TEST(RenderPoliciesTest, CacheExceedsBudgetOnlyAboveTheLimits) {
    // Reaching a limit is still within budget, and passing either one alone is enough to exceed
    // it.
    const RuntimeMemoryBudget budget{3, 1000};
    EXPECT_FALSE(RuntimeCacheExceedsBudget(3, 1000, budget));
    EXPECT_TRUE(RuntimeCacheExceedsBudget(4, 1000, budget));
    EXPECT_TRUE(RuntimeCacheExceedsBudget(3, 1001, budget));
    EXPECT_FALSE(RuntimeCacheExceedsBudget(0, 0, budget));
}

TEST(RenderPoliciesTest, ReferenceCacheBytesForMemory) {
    struct Case {
        uint64_t physical;
        uint64_t available;
        uint64_t bytes;
    };
    // Here the thresholds belong to the higher tier, unlike the runtime budget, and both sizes
    // must reach them. With 48 GiB physical but one byte less than 12 GiB available, the result
    // drops to the 256 MiB tier, not to 0.
    const Case cases[] = {
        {24 * kGiB - 1, 100 * kGiB, 0},
        {24 * kGiB, 6 * kGiB - 1, 0},
        {24 * kGiB, 5 * kGiB, 0},
        {24 * kGiB, 6 * kGiB, 256 * kMiB},
        {32 * kGiB, 10 * kGiB, 256 * kMiB},
        {48 * kGiB - 1, 64 * kGiB, 256 * kMiB},
        {48 * kGiB, 12 * kGiB - 1, 256 * kMiB},
        {48 * kGiB, 12 * kGiB, 512 * kMiB},
        {64 * kGiB, 12 * kGiB, 512 * kMiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReferenceCacheBytesForMemory(c.physical, c.available), c.bytes) << c.physical << " " << c.available;
    }
}

TEST(RenderPoliciesTest, SharedRuntimeBudgetKeepsItsFloors) {
    struct Case {
        RuntimeMemoryBudget budget;
        uint64_t instances;
        uint64_t entries;
        uint64_t bytes;
    };
    // A share is the budget divided by the instances, but not below an eighth of it nor below 1
    // entry and 64 MiB, and never above the budget itself. For 2 GiB over 30 instances the plain
    // share is about 68 MiB, so the eighth, 256 MiB, wins. For 192 MiB over 4 it is 48 MiB, raised
    // to 64 MiB. A 10 MiB budget stays 10 MiB, and zero instances count as one.
    const Case cases[] = {
        {{24, 2 * kGiB}, 30, 3, 256 * kMiB},       {{24, 2 * kGiB}, 2, 12, 1 * kGiB},
        {{24, 2 * kGiB}, 0, 24, 2 * kGiB},         {{24, 2 * kGiB}, 1, 24, 2 * kGiB},
        {{2, 192 * kMiB}, 4, 1, 64 * kMiB},        {{16, 512 * kMiB + 8}, 100, 2, (512 * kMiB + 8) / 8},
        {{15, 512 * kMiB + 7}, 100, 1, 64 * kMiB}, {{0, 0}, 3, 0, 0},
        {{1, 10 * kMiB}, 5, 1, 10 * kMiB},
    };
    for (const Case& c : cases) {
        const RuntimeMemoryBudget share = SharedRuntimeMemoryBudget(c.budget, c.instances);
        EXPECT_EQ(share.maxEntries, c.entries) << c.budget.maxEntries << "/" << c.instances;
        EXPECT_EQ(share.maxBytes, c.bytes) << c.budget.maxBytes << "/" << c.instances;
    }
}

TEST(RenderPoliciesTest, SharedReferenceCacheBytes) {
    // An empty total stays empty for any divisor, including 0, so no floor may turn it into a
    // positive size.
    for (uint64_t n : {0ull, 1ull, 8ull, 1000ull}) EXPECT_EQ(SharedReferenceCacheBytes(0, n), 0u) << n;
    EXPECT_EQ(SharedReferenceCacheBytes(512 * kMiB, 8), 64 * kMiB);
    EXPECT_EQ(SharedReferenceCacheBytes(512 * kMiB, 100), 64 * kMiB);  // R/8 floor
    EXPECT_EQ(SharedReferenceCacheBytes(512 * kMiB, 0), 512 * kMiB);
    // The 8 extra bytes make the eighth 32 MiB + 1, which shows that the floor follows the total
    // and is not a fixed 32 MiB.
    EXPECT_EQ(SharedReferenceCacheBytes(256 * kMiB + 8, 1000), (256 * kMiB + 8) / 8);
    EXPECT_EQ(SharedReferenceCacheBytes(256 * kMiB, 1000), 32 * kMiB);
    // An eighth would be 2 MiB, yet the whole 16 MiB comes back: a small total is not split below
    // a minimum, and the minimum is capped at the total.
    EXPECT_EQ(SharedReferenceCacheBytes(16 * kMiB, 1000), 16 * kMiB);
}

TEST(RenderPoliciesTest, RuntimeCacheUserActiveFor30Seconds) {
    using std::chrono::nanoseconds;
    using TP = std::chrono::steady_clock::time_point;
    const TP last(nanoseconds(100'000'000'000LL));
    // A default time point means no use so far. Without that special case, 5 ns after the clock's
    // epoch would look like recent activity.
    EXPECT_FALSE(RuntimeCacheUserActive(TP{}, TP(nanoseconds(5))));
    EXPECT_TRUE(RuntimeCacheUserActive(last, last));
    // A current time before the last use gives a negative age, which still counts as active. The
    // 30 second limit itself is exclusive, as the last line checks.
    EXPECT_TRUE(RuntimeCacheUserActive(last, last - nanoseconds(1)));
    EXPECT_TRUE(RuntimeCacheUserActive(last, last + nanoseconds(29'900'000'000LL)));
    EXPECT_TRUE(RuntimeCacheUserActive(last, last + nanoseconds(29'999'999'999LL)));
    EXPECT_FALSE(RuntimeCacheUserActive(last, last + nanoseconds(30'000'000'000LL)));
}

TEST(RenderPoliciesTest, GenerationPredicates) {
    // The larger generation is kept, so it cannot move backwards, and advanced is set only when
    // the second argument is strictly greater.
    EXPECT_EQ(RefreshInteractiveGeneration(5, 7).generation, 7u);
    EXPECT_TRUE(RefreshInteractiveGeneration(5, 7).advanced);
    EXPECT_EQ(RefreshInteractiveGeneration(7, 5).generation, 7u);
    EXPECT_FALSE(RefreshInteractiveGeneration(7, 5).advanced);
    EXPECT_FALSE(RefreshInteractiveGeneration(7, 7).advanced);

    // With the flag false, generation 3 commits despite the 9; with it true, the generation must
    // be at least 9.
    EXPECT_TRUE(CanCommitInteractiveGeneration(3, false, 9));
    EXPECT_FALSE(CanCommitInteractiveGeneration(8, true, 9));
    EXPECT_TRUE(CanCommitInteractiveGeneration(9, true, 9));
    EXPECT_TRUE(CanCommitInteractiveGeneration(10, true, 9));

    // The first number must lie strictly between the third and the second: 5 passes between 4 and
    // 6, but 6 against 6 and 5 against 5 are refused. The lines after that flip one flag at a
    // time.
    EXPECT_TRUE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(0, 6, 0, true, true, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(6, 6, 4, true, true, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 5, true, true, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, false, true, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, false, true, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, false, false));
    EXPECT_FALSE(CanPresentCompletedMovingPreview(5, 6, 4, true, true, true, true));

    EXPECT_TRUE(ShouldRetainAdmittedMovingPreview(true, true));
    EXPECT_FALSE(ShouldRetainAdmittedMovingPreview(true, false));
    EXPECT_FALSE(ShouldRetainAdmittedMovingPreview(false, true));

    // current ? (!reduced || moving) : (moving && retained)
    struct Case {
        bool current, reduced, moving, retained, dispatch;
    };
    // The second row shows that retained cannot rescue a current, reduced request that is not
    // moving. The last shows that reduced is ignored once the request is not current, where moving
    // and retained are both needed.
    const Case cases[] = {
        {true, false, false, false, true}, {true, true, false, true, false},   {true, true, true, false, true},
        {false, false, true, true, true},  {false, false, true, false, false}, {false, false, false, true, false},
        {false, true, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShouldDispatchAdmittedInteractiveDecode(c.current, c.reduced, c.moving, c.retained), c.dispatch)
            << c.current << c.reduced << c.moving << c.retained;
    }
}

}  // namespace
}  // namespace velmora
