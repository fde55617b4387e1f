#include <chrono>
#include <locale>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "detail/UhdTemporalDiagnostics.h"
#include "detail/UhdTemporalDiagnosticsInternal.h"

namespace velmora {
namespace {

using uhd_diagnostics::RecordRejectedNeighbor;

TEST(UhdTemporalDiagnostics, FreshRecordFormatsEveryKeyAsZero) {
    // The whole text is compared, so a new, renamed or reordered key must be changed here too.
    // With nothing set, the method reads "phase" rather than "face", and flags print as 0.
    EXPECT_EQ(FormatUhdDetailTemporalTimings(UhdDetailTemporalDiagnostics{}),
              "support_mask_ms=0.000 native_residual_ms=0.000 temporal_neighbors_ms=0.000 temporal_fusion_ms=0.000 "
              "alignment_ms=0.000 output_copy_ms=0.000 total_ms=0.000 parallel_row_stages=0 flow_abort_stall_ms=0.000 "
              "retryable_failure=0 alignment_method=phase alignment_accepted=0 alignment_dx=0.000 alignment_dy=0.000 "
              "alignment_response=0.000 alignment_weight=0.000 mean_acceptance=0.000 native_refine_ms=0.000 "
              "native_refinement=0 native_refined=0 native_refine_fallbacks=0 native_refine_dimension=0");
}

// Formats with a decimal comma and digit grouping, to show that the global locale is not used.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds one char of value 3, meaning groups of three digits. A number formatted
    // through this facet would read 1.234.567,891.
    std::string do_grouping() const override { return "\3"; }
};

TEST(UhdTemporalDiagnostics, FilledRecordFormatsEachFieldUnderItsKey) {
    UhdDetailTemporalDiagnostics d;
    d.retryable_failure = true;
    d.requested_neighbors = 4;  // the neighbour counts, means and list stay out of the text
    d.accepted_neighbors = 3;
    d.rejected_neighbors = 1;
    d.mean_coverage = 0.75;
    d.mean_confidence = 0.5;
    d.phase_reference_averaged = true;
    d.rejected_neighbor_list = "-2:flow";
    d.support_mask_ms = 1.5;
    // Values are rounded to three decimals, not cut: 12.3456 gives 12.346 and 0.0009 below gives
    // 0.001, while 250.0004 drops to 250.000.
    d.native_residual_ms = 12.3456;
    d.temporal_neighbors_ms = 250.0004;
    d.temporal_fusion_ms = 3.0;
    d.alignment_ms = 0.0009;
    d.output_copy_ms = 7.25;
    // Seven digits before the point, so that digit grouping would show if the formatter followed
    // the global locale.
    d.total_ms = 1234567.891;
    d.parallel_row_stages = 5;
    d.flow_abort_stall_ms = 42.0;
    d.face_alignment = true;
    d.alignment_accepted = true;
    d.alignment_dx = -1.25;
    d.alignment_dy = 0.3333333;
    d.alignment_response = 0.875;
    d.alignment_weight = 0.6;
    d.mean_acceptance = 0.9;
    d.native_refinement = true;
    d.native_refine_ms = 88.8888;
    d.native_refined = 2;
    d.native_refine_fallbacks = 1;
    d.native_refine_dimension = 1536;

    const std::string expected =
        "support_mask_ms=1.500 native_residual_ms=12.346 temporal_neighbors_ms=250.000 temporal_fusion_ms=3.000 "
        "alignment_ms=0.001 output_copy_ms=7.250 total_ms=1234567.891 parallel_row_stages=5 "
        "flow_abort_stall_ms=42.000 retryable_failure=1 alignment_method=face alignment_accepted=1 "
        "alignment_dx=-1.250 alignment_dy=0.333 alignment_response=0.875 alignment_weight=0.600 "
        "mean_acceptance=0.900 native_refine_ms=88.889 native_refinement=1 native_refined=2 "
        "native_refine_fallbacks=1 native_refine_dimension=1536";
    EXPECT_EQ(FormatUhdDetailTemporalTimings(d), expected);

    // The new locale takes ownership of the facet and deletes it with its last reference, so there
    // is no delete here. The call returns the locale that was in force before.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const std::string underCommaLocale = FormatUhdDetailTemporalTimings(d);
    // Restored ahead of the comparison, so that a failure message and later tests run under the
    // former locale.
    std::locale::global(previous);
    EXPECT_EQ(underCommaLocale, expected);
}

TEST(UhdTemporalDiagnostics, RejectedNeighboursJoinInOrder) {
    UhdDetailTemporalDiagnostics d;
    RecordRejectedNeighbor(d, -2, "flow");
    RecordRejectedNeighbor(d, 1, "low-confidence");
    EXPECT_EQ(d.rejected_neighbor_list, "-2:flow; 1:low-confidence");
    EXPECT_EQ(d.rejected_neighbors, 2);
    // Entries keep the order of the calls, not of the offsets: 0 goes after 1.
    RecordRejectedNeighbor(d, 0, "offset");
    EXPECT_EQ(d.rejected_neighbor_list, "-2:flow; 1:low-confidence; 0:offset");
    EXPECT_EQ(d.rejected_neighbors, 3);
}

TEST(UhdTemporalDiagnostics, RejectedNeighbourListIsCappedButEveryRejectionCounts) {
    UhdDetailTemporalDiagnostics d;
    for (int i = 0; i < 100; ++i) {
        // Yields 0, 1, -2, 3, -4 and so on, so both signs and two-digit offsets occur. Twelve
        // whole entries take 233 characters, and the thirteenth, for -12, is cut after 7 to end at
        // 240.
        RecordRejectedNeighbor(d, i % 2 == 0 ? -i : i, "nonfinite-remap");
        ASSERT_LE(d.rejected_neighbor_list.size(), 240u);
    }
    EXPECT_EQ(d.rejected_neighbors, 100);
    EXPECT_EQ(d.rejected_neighbor_list.size(), 240u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(d.rejected_neighbor_list.rfind("0:nonfinite-remap; 1:nonfinite-remap; -2:nonfinite-remap", 0), 0u);

    // A full list changes only the count.
    const std::string full = d.rejected_neighbor_list;
    RecordRejectedNeighbor(d, 7, "flow");
    EXPECT_EQ(d.rejected_neighbor_list, full);
    EXPECT_EQ(d.rejected_neighbors, 101);

    // A list of 239 characters takes one more entry, cut at 240.
    UhdDetailTemporalDiagnostics nearlyFull;
    // One character is left, which goes to the first half of the "; " separator.
    nearlyFull.rejected_neighbor_list = std::string(239, 'x');
    RecordRejectedNeighbor(nearlyFull, -1, "geometry");
    EXPECT_EQ(nearlyFull.rejected_neighbor_list, std::string(239, 'x') + ";");
    EXPECT_EQ(nearlyFull.rejected_neighbors, 1);

    // An entry that just fits is kept whole.
    UhdDetailTemporalDiagnostics fits;
    // The separator and "-2:remap" take 2 + 8 characters, filling the remaining 10 exactly.
    fits.rejected_neighbor_list = std::string(230, 'x');
    RecordRejectedNeighbor(fits, -2, "remap");
    EXPECT_EQ(fits.rejected_neighbor_list, std::string(230, 'x') + "; -2:remap");
    EXPECT_EQ(fits.rejected_neighbor_list.size(), 240u);
}

// A steady clock that moves only when the test says so.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    // Static because now() must be static for a clock type.
    static inline duration now_ = duration::zero();
    static time_point now() { return time_point(now_); }
};

using Publisher = uhd_diagnostics::ScopedDiagnosticsPublisher<UhdDetailTemporalDiagnostics, ManualClock>;

// Stands in for a preparation: fills its local record, takes `work` nanoseconds, then exits normally,
// early or by an exception. Returns the local record's total_ms through `localTotal`.
enum class Exit { Normal, Early, Throw };
bool Preparation(UhdDetailTemporalDiagnostics* caller, Exit exit, long work, double* localTotal) {
    const ManualClock::time_point start = ManualClock::now();
    UhdDetailTemporalDiagnostics local;
    struct TotalReader {
        const UhdDetailTemporalDiagnostics& record;
        double* out;
        // Runs during unwinding as well, so the total can be read even when the function throws.
        ~TotalReader() { *out = record.total_ms; }
    } reader{local, localTotal};
    // Must be declared after the reader: locals are destroyed in reverse order, so the publisher
    // stamps total_ms first, the reader then copies it, and the record itself goes last.
    Publisher publisher(&local, caller, start);
    local.requested_neighbors = 2;
    local.support_mask_ms = 1.0;
    RecordRejectedNeighbor(local, -1, "geometry");
    ManualClock::now_ += std::chrono::nanoseconds(work);
    // Leaves before accepted_neighbors is set, so an early exit publishes 0 there, while the
    // throwing path publishes 1.
    if (exit == Exit::Early) return false;
    local.accepted_neighbors = 1;
    if (exit == Exit::Throw) throw std::runtime_error("stage failed");
    return true;
}

TEST(UhdTemporalDiagnostics, PublisherStampsAndReplacesTheCallerRecordOnEveryExit) {
    struct Case {
        const char* name;
        Exit exit;
        long work;
        double total;
        int accepted;
    };
    // Totals are the work divided by 1e6: 2500000 ns is 2.5 ms, and a single nanosecond must
    // survive as 0.000001.
    const Case cases[] = {{"normal", Exit::Normal, 2500000, 2.5, 1},
                          {"early", Exit::Early, 1, 0.000001, 0},
                          {"throw", Exit::Throw, 12345678900, 12345.6789, 1}};
    for (const Case& c : cases) {
        UhdDetailTemporalDiagnostics caller;
        // Values the preparation never sets, or sets differently, so that a merge into the old
        // record would show up as a leftover.
        caller.rejected_neighbor_list = "stale";
        caller.mean_coverage = 0.9;
        caller.alignment_accepted = true;
        // No elapsed time is negative, so -1 would reveal that the reader never ran.
        double localTotal = -1.0;
        bool threw = false;
        try {
            Preparation(&caller, c.exit, c.work, &localTotal);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.exit == Exit::Throw) << c.name;
        EXPECT_DOUBLE_EQ(caller.total_ms, c.total) << c.name;
        EXPECT_DOUBLE_EQ(localTotal, c.total) << c.name;
        EXPECT_EQ(caller.accepted_neighbors, c.accepted) << c.name;
        EXPECT_EQ(caller.requested_neighbors, 2) << c.name;
        EXPECT_EQ(caller.support_mask_ms, 1.0) << c.name;
        EXPECT_EQ(caller.rejected_neighbors, 1) << c.name;
        // Everything the caller held before is replaced, the list included.
        EXPECT_EQ(caller.rejected_neighbor_list, "-1:geometry") << c.name;
        // Back to the default, since the local record never touched this field.
        EXPECT_EQ(caller.mean_coverage, 0.0) << c.name;
        EXPECT_FALSE(caller.alignment_accepted) << c.name;
    }
}

TEST(UhdTemporalDiagnostics, PublisherWithoutCallerRecordStillStampsTheLocalOne) {
    double localTotal = -1.0;
    EXPECT_TRUE(Preparation(nullptr, Exit::Normal, 4000000, &localTotal));
    EXPECT_DOUBLE_EQ(localTotal, 4.0);
    EXPECT_THROW(Preparation(nullptr, Exit::Throw, 0, &localTotal), std::runtime_error);
    // The variable still held 4.0 from the call before, so 0.0 must come from the throwing call,
    // during which the clock stood still.
    EXPECT_EQ(localTotal, 0.0);
}

TEST(UhdTemporalDiagnostics, ElapsedMillisecondsFromNanoseconds) {
    using namespace std::chrono;
    // Fractions must be kept: a conversion to whole milliseconds would give 0 here and 1 for the
    // 1500 microseconds below.
    EXPECT_DOUBLE_EQ(uhd_diagnostics::ElapsedMilliseconds(nanoseconds(1)), 0.000001);
    EXPECT_DOUBLE_EQ(uhd_diagnostics::ElapsedMilliseconds(microseconds(1500)), 1.5);
    EXPECT_DOUBLE_EQ(uhd_diagnostics::ElapsedMilliseconds(seconds(3)), 3000.0);
    // The real steady clock works too.
    const auto start = steady_clock::now();
    // Two readings may be equal but never run backwards, so zero is allowed and no upper limit is
    // set.
    EXPECT_GE(uhd_diagnostics::ElapsedMilliseconds(steady_clock::now() - start), 0.0);
}

}  // namespace
}  // namespace velmora
