/*
 * Drives the edit-summary coalescer through a hand-moved clock and checks the exact text and
 * terminal flag of the records it returns. A run opens with an immediate line, repeats within the
 * rate window are only counted, and a change of name or a call to End closes the run with a
 * terminal record. Expected texts mostly come from one helper, so the tests differ in the timing
 * and the numbers they feed it.
 */
#include "diagnostics/UserEditDiagnosticCoalescer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using std::chrono::nanoseconds;

// A clock the test moves by hand, in nanoseconds since the clock's zero.
struct FakeClock {
    // Held through a shared pointer so that the function handed to the coalescer and the test's
    // own clock read one counter; a copied integer would leave the coalescer's time standing
    // still.
    std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000'000);
    UserEditDiagnosticCoalescer::Clock Function() const {
        auto shared = now;
        return [shared] { return std::chrono::steady_clock::time_point(nanoseconds(*shared)); };
    }
    void Advance(int64_t ns) const { *now += ns; }
};

// Field order and spacing must match the coalescer's output exactly, since the tests compare whole
// strings. The first test spells its line out in full, which keeps this helper from being the only
// reference for the format.
std::string Line(const std::string& name, uint64_t generation, bool fullQuality, int64_t elapsedMs, uint64_t suppressed,
                 const std::string& trigger) {
    return "user parameter edit summary name=" + name + " generation=" + std::to_string(generation) +
           " full_quality_preview=" + (fullQuality ? "true" : "false") + " elapsed_ms=" + std::to_string(elapsedMs) +
           " suppressed_ticks=" + std::to_string(suppressed) + " trigger=" + trigger;
}

TEST(UserEditDiagnosticCoalescerTest, FirstChangeWritesARateWindowLine) {
    FakeClock clock;
    UserEditDiagnosticCoalescer coalescer(clock.Function());
    const auto records = coalescer.ObserveChange("smile", 3, false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "user parameter edit summary name=smile generation=3 full_quality_preview=false elapsed_ms=0 "
              "suppressed_ticks=0 trigger=rate-window");
    EXPECT_FALSE(records[0].terminal);
}

TEST(UserEditDiagnosticCoalescerTest, ChangesInsideTheWindowAreCountedNotWritten) {
    FakeClock clock;
    UserEditDiagnosticCoalescer coalescer(clock.Function());
    ASSERT_EQ(coalescer.ObserveChange("smile", 1, false).size(), 1u);
    for (uint64_t generation = 2; generation <= 11; ++generation) {
        clock.Advance(20'000'000);  // ten changes, the last at 200 ms
        EXPECT_TRUE(coalescer.ObserveChange("smile", generation, false).empty()) << generation;
    }
    clock.Advance(50'999'999);  // 250.999999 ms after the line
    EXPECT_TRUE(coalescer.ObserveChange("smile", 12, true).empty());
    clock.Advance(1);  // exactly 251 ms
    auto records = coalescer.ObserveChange("smile", 13, true);
    ASSERT_EQ(records.size(), 1u);
    // Elapsed is 200 + 50.999999 + 0.000001 = 251 ms. The 11 suppressed changes are generations 2
    // to 12; the change that triggers the line is not counted.
    EXPECT_EQ(records[0].text, Line("smile", 13, true, 251, 11, "rate-window"));
    EXPECT_FALSE(records[0].terminal);

    // The count starts again and the window is measured from the new line.
    clock.Advance(250'999'999);
    EXPECT_TRUE(coalescer.ObserveChange("smile", 14, true).empty());
    clock.Advance(1);
    records = coalescer.ObserveChange("smile", 15, false);
    ASSERT_EQ(records.size(), 1u);
    // Elapsed still runs from the first change, so it is 251 + 251 = 502, while the suppressed
    // count covers only generation 14.
    EXPECT_EQ(records[0].text, Line("smile", 15, false, 502, 1, "rate-window"));
}

TEST(UserEditDiagnosticCoalescerTest, SwitchingParameterEndsTheRunFirst) {
    FakeClock clock;
    UserEditDiagnosticCoalescer coalescer(clock.Function());
    coalescer.ObserveChange("smile", 1, false);
    clock.Advance(100'000'000);
    coalescer.ObserveChange("smile", 2, true);
    clock.Advance(30'500'000);
    coalescer.ObserveChange("smile", 3, true);
    clock.Advance(4'000'000);

    // Names are compared byte for byte: a case difference is another parameter.
    const auto records = coalescer.ObserveChange("Smile", 4, false);
    ASSERT_EQ(records.size(), 2u);
    // The closing record carries the generation and quality of the last "smile" change, but its
    // time is taken at the switch: 100 + 30.5 + 4 = 134.5 ms, cut to 134.
    EXPECT_EQ(records[0].text, Line("smile", 3, true, 134, 2, "parameter-switch"));
    EXPECT_TRUE(records[0].terminal);
    EXPECT_EQ(records[1].text, Line("Smile", 4, false, 0, 0, "rate-window"));
    EXPECT_FALSE(records[1].terminal);
}

TEST(UserEditDiagnosticCoalescerTest, EndClosesTheRun) {
    FakeClock clock;
    UserEditDiagnosticCoalescer coalescer(clock.Function());
    EXPECT_FALSE(coalescer.End("end-changed").has_value());

    coalescer.ObserveChange("pupil_x", 8, true);
    clock.Advance(1'999'999);  // elapsed truncates to 1 ms
    coalescer.ObserveChange("pupil_x", 9, true);
    const auto ended = coalescer.End("pointer-up");
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->terminal);
    EXPECT_EQ(ended->text, Line("pupil_x", 9, true, 1, 1, "pointer-up"));
    // Ending a run forgets it, so a second End has nothing to report and cannot write the summary
    // twice.
    EXPECT_FALSE(coalescer.End("teardown").has_value());

    // The next change opens a new run with an immediate line, even inside the old window.
    clock.Advance(1'000'000);
    const auto records = coalescer.ObserveChange("pupil_x", 10, true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, Line("pupil_x", 10, true, 0, 0, "rate-window"));
}

TEST(UserEditDiagnosticCoalescerTest, ElapsedBelowOneMillisecondPrintsZero) {
    FakeClock clock;
    UserEditDiagnosticCoalescer coalescer(clock.Function());
    coalescer.ObserveChange("blink", 1, false);
    clock.Advance(999'999);
    const auto ended = coalescer.End("quiet-800ms");
    ASSERT_TRUE(ended.has_value());
    // The only change was already written, so nothing is suppressed, yet End still returns a
    // closing record.
    EXPECT_EQ(ended->text, Line("blink", 1, false, 0, 0, "quiet-800ms"));
}

TEST(UserEditDiagnosticCoalescerTest, DefaultClockIsTheSteadyClock) {
    UserEditDiagnosticCoalescer coalescer;
    const auto records = coalescer.ObserveChange("mix", 1, false);
    ASSERT_EQ(records.size(), 1u);
    // Elapsed is 0 whatever the real time, because the first change is itself the start of the
    // run.
    EXPECT_EQ(records[0].text, Line("mix", 1, false, 0, 0, "rate-window"));
}

}  // namespace
}  // namespace velmora
