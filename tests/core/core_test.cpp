/*
 * Checks failure class names, how a cancel callback is read, and how a row loop polls one between
 * blocks. The row tests record what the loop hands its body, a begin row and an exclusive end row.
 * The returned bool tells a full run (true) from a stopped one (false).
 */
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/Cancellation.h"
#include "core/ParallelRows.h"
#include "core/Status.h"

namespace velmora {
namespace {

TEST(FailureClassName, NamesEveryValueAndInvalid) {
    // The value 8 matches none of the enumerators listed above it, so it must get the fallback
    // name.
    const std::vector<std::pair<FailureClass, const char*>> cases = {
        {FailureClass::Unclassified, "unclassified"},
        {FailureClass::Cancelled, "cancelled"},
        {FailureClass::GpuOutOfMemory, "gpu-out-of-memory"},
        {FailureClass::HostOutOfMemory, "host-out-of-memory"},
        {FailureClass::FatalDevice, "fatal-device"},
        {FailureClass::Incompatible, "incompatible"},
        {FailureClass::IntegrityOrConfiguration, "integrity-or-configuration"},
        {FailureClass::Other, "other"},
        {static_cast<FailureClass>(8), "invalid"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(FailureClassName(value), name) << static_cast<int>(value);
    }
    static_assert(sizeof(FailureClass) == 1);
}

TEST(CancelRequested, EmptyFalseThrowingTrue) {
    EXPECT_FALSE(CancelRequested({}));
    EXPECT_FALSE(CancelRequested([] { return false; }));
    EXPECT_TRUE(CancelRequested([] { return true; }));
    // An exception from the callback counts as a request to stop and does not reach the caller.
    EXPECT_TRUE(CancelRequested([]() -> bool { throw std::runtime_error("stop"); }));
}

TEST(ForEachRowBlock, CoversEveryRowOnceInSerialAndParallelForms) {
    for (int width : {10, 4096}) {  // 10 columns stays serial, 4096 goes parallel
        const int rows = 200;
        // Blocks may run on several threads at once, hence atomic counters; 0 would show a gap and
        // 2 an overlap.
        std::vector<std::atomic<int>> hits(rows);
        ASSERT_TRUE(ForEachRowBlock(rows, width, [&](int b, int e) {
            for (int r = b; r < e; ++r) hits[r].fetch_add(1);
        }));
        for (int r = 0; r < rows; ++r) EXPECT_EQ(hits[r].load(), 1) << "row " << r << " width " << width;
    }
}

TEST(ForEachRowBlock, CancellationIsCheckedBeforeEachBlock) {
    int checks = 0;
    std::mutex m;
    std::set<int> started;
    // Checks 1 and 2 let the blocks starting at rows 0 and 64 run; check 3 stops the loop before
    // row 128, and no further check follows.
    const bool done = ForEachRowBlock(
        300, 4,
        [&](int b, int) {
            std::lock_guard<std::mutex> lock(m);
            started.insert(b / 64);
        },
        [&] { return ++checks > 2; });
    EXPECT_FALSE(done);
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(started, (std::set<int>{0, 1}));
}

TEST(ForEachRowBlock, ThrowingCancelStopsBeforeFirstBlock) {
    bool ran = false;
    EXPECT_FALSE(ForEachRowBlock(
        10, 10, [&](int, int) { ran = true; }, []() -> bool { throw std::bad_alloc(); }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora
