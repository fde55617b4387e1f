/*
 * Checks the bookkeeping around dense flow estimates: a scope object carries the chosen options
 * and gathers what the recording calls report while it is open. Those calls take no scope
 * argument, so they go to the innermost scope open on the calling thread; with none open, the
 * options are the CPU and device 0. A scope links to the one it replaces, so scopes must close in
 * the reverse order of opening.
 */
#include <thread>

#include <gtest/gtest.h>

#include "motion/DenseFlowExecution.h"

namespace velmora {
namespace {

TEST(DenseFlowExecution, WithoutScopeOptionsAreCpuAndRecordsAreDropped) {
    const DenseFlowOptions options = CurrentDenseFlowOptions();
    EXPECT_EQ(options.backend, DenseFlowBackend::Cpu);
    EXPECT_EQ(options.gpuDevice, 0);
    RecordDenseFlowResult(DenseFlowBackend::Metal, 100, 5.0, "GPU flow wait timeout");
    RecordGpuSlotWait(3.0);
    RecordGpuTransientFallback();
    // A scope opened afterwards starts from zero: nothing was kept anywhere.
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 1});
    EXPECT_EQ(scope.gpuEstimates + scope.cpuEstimates + scope.fallbacks + scope.waits + scope.transientFallbacks, 0);
    EXPECT_EQ(scope.peakScratchBytes, 0u);
    EXPECT_EQ(scope.elapsedMs, 0.0);
    EXPECT_TRUE(scope.reason.empty());
}

TEST(DenseFlowExecution, RecordsAccumulateInTheCurrentScope) {
    ScopedDenseFlowExecution scope({DenseFlowBackend::Metal, 2});
    RecordDenseFlowResult(DenseFlowBackend::Metal, 4000, 1.5, "");
    EXPECT_EQ(scope.gpuEstimates, 1);
    EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Metal);
    // The record names no device; the 2 comes from the scope's own options.
    EXPECT_EQ(scope.lastDevice, 2);
    EXPECT_EQ(scope.fallbacks, 0);
    EXPECT_TRUE(scope.reason.empty());

    // A CPU result with a reason counts as a fallback as well as an estimate; the result above had
    // an empty reason and counted as none.
    RecordDenseFlowResult(DenseFlowBackend::Cpu, 1000, 2.25, "GPU flow wait timeout");
    EXPECT_EQ(scope.cpuEstimates, 1);
    EXPECT_EQ(scope.gpuEstimates, 1);
    EXPECT_EQ(scope.fallbacks, 1);
    EXPECT_EQ(scope.lastBackend, DenseFlowBackend::Cpu);
    EXPECT_EQ(scope.reason, "GPU flow wait timeout");
    // Scratch is a maximum and time is a sum: max(4000, 1000) stays 4000, while 1.5 + 2.25 gives
    // 3.75.
    EXPECT_EQ(scope.peakScratchBytes, 4000u);
    EXPECT_DOUBLE_EQ(scope.elapsedMs, 3.75);

    // An empty reason keeps the last one.
    RecordDenseFlowResult(DenseFlowBackend::Cpu, 9000, 0.25, "");
    EXPECT_EQ(scope.reason, "GPU flow wait timeout");
    EXPECT_EQ(scope.fallbacks, 1);
    EXPECT_EQ(scope.peakScratchBytes, 9000u);

    RecordGpuSlotWait(4.0);
    RecordGpuSlotWait(6.5);
    RecordGpuTransientFallback();
    EXPECT_EQ(scope.waits, 2);
    EXPECT_DOUBLE_EQ(scope.waitMs, 10.5);
    EXPECT_EQ(scope.transientFallbacks, 1);
}

TEST(DenseFlowExecution, NestedScopesShadowAndRestore) {
    ScopedDenseFlowExecution outer({DenseFlowBackend::Auto, 1});
    RecordDenseFlowResult(DenseFlowBackend::Cpu, 0, 1.0, "");
    {
        ScopedDenseFlowExecution inner({DenseFlowBackend::Cuda, 3});
        EXPECT_EQ(inner.previous, &outer);
        EXPECT_EQ(CurrentDenseFlowOptions().backend, DenseFlowBackend::Cuda);
        EXPECT_EQ(CurrentDenseFlowOptions().gpuDevice, 3);
        RecordDenseFlowResult(DenseFlowBackend::Cuda, 10, 2.0, "x");
        RecordGpuSlotWait(1.0);
        RecordGpuTransientFallback();
        EXPECT_EQ(inner.gpuEstimates, 1);
        EXPECT_EQ(inner.lastDevice, 3);
    }
    // Closing the inner scope makes the outer one current again. Nothing is merged upward: the
    // outer scope keeps its single CPU estimate and 1.0 ms.
    EXPECT_EQ(CurrentDenseFlowOptions().backend, DenseFlowBackend::Auto);
    EXPECT_EQ(CurrentDenseFlowOptions().gpuDevice, 1);
    EXPECT_EQ(outer.cpuEstimates, 1);
    EXPECT_EQ(outer.gpuEstimates, 0);
    EXPECT_EQ(outer.fallbacks, 0);
    EXPECT_EQ(outer.waits, 0);
    EXPECT_EQ(outer.transientFallbacks, 0);
    EXPECT_DOUBLE_EQ(outer.elapsedMs, 1.0);
}

TEST(DenseFlowExecution, ScopeBelongsToItsThread) {
    ScopedDenseFlowExecution scope({DenseFlowBackend::Auto, 5});
    // Starts with values other than the defaults, so Cpu and 0 below prove that the worker
    // overwrote them.
    DenseFlowOptions seen{DenseFlowBackend::Metal, 9};
    std::thread worker([&] {
        seen = CurrentDenseFlowOptions();
        RecordDenseFlowResult(DenseFlowBackend::Metal, 1, 1.0, "lost");
    });
    // The join must come before the checks, since the worker writes seen through a reference.
    worker.join();
    EXPECT_EQ(seen.backend, DenseFlowBackend::Cpu);
    EXPECT_EQ(seen.gpuDevice, 0);
    EXPECT_EQ(scope.gpuEstimates, 0);
    EXPECT_TRUE(scope.reason.empty());
}

TEST(DenseFlowExecution, BackendNames) {
    // Plain integers allow 7 and -1, which lie outside the four named values; both must read as
    // cpu.
    const struct {
        int32_t value;
        const char* name;
    } cases[] = {{0, "cpu"}, {1, "auto"}, {2, "cuda"}, {3, "metal"}, {7, "cpu"}, {-1, "cpu"}};
    for (const auto& c : cases)
        EXPECT_STREQ(DenseFlowBackendName(static_cast<DenseFlowBackend>(c.value)), c.name) << c.value;
}

}  // namespace
}  // namespace velmora
