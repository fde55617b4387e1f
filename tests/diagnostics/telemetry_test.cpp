/*
 * Checks how one render's timings, classes and generations are collected in a telemetry record and
 * printed as a single summary line. A record starts at a given time point, setters fill it, Finish
 * sets the disposition and the total, and FormatRenderHotPathSummary turns it into text. A stage
 * without a valid timing holds -1.0 and prints as "na", and many cases below turn on that rule.
 * Time points are made by hand, so the expected durations are exact. A separate tracker works out
 * the gap between visible presentations.
 */
#include "diagnostics/RenderHotPathTelemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>

namespace velmora {
namespace {

using std::chrono::nanoseconds;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Time points are given in nanoseconds but stages are stored in milliseconds, so 1'000'000 here is
// 1.0 there.
TelemetryTimePoint At(int64_t ns) { return TelemetryTimePoint(nanoseconds(ns)); }

// Every stage field of the line, "na" unless overridden.
std::string StageFields(const std::string& overrideKey = {}, const std::string& overrideValue = {}) {
    // The keys come from the code under test, so a misspelt key would agree with itself here. The
    // line spelled out in FullyClassifiedRecordMatchesByteForByte is what fixes the names and
    // their order.
    std::string out;
    for (std::size_t i = 0; i < kRenderHotPathStageCount; ++i) {
        const std::string key(RenderHotPathStageKey(static_cast<RenderHotPathStage>(i)));
        out += " " + key + "=" + (key == overrideKey ? overrideValue : std::string("na"));
    }
    return out;
}

TEST(RenderHotPathTelemetryTest, FreshRecordFormatsAsUnclassified) {
    RenderHotPathTelemetry telemetry({}, At(0));
    const std::string expected =
        "render_hot_path_summary schema=3 disposition=partial resolution=unknown transfer=unknown "
        "temporal=unknown selected_tier=unknown prepared_cache=unknown decoded_cache=unknown cold=unknown "
        "visible_presentation=false visible_disposition=na visible_tier=na visible_moving=na "
        "visible_compatible=na requested_generation=na admitted_generation=na visible_generation=na "
        "latest_generation=na" +
        StageFields();
    EXPECT_EQ(FormatRenderHotPathSummary(telemetry), expected);
}

TEST(RenderHotPathTelemetryTest, FullyClassifiedRecordMatchesByteForByte) {
    RenderHotPathWorkload workload;
    workload.resolution = RenderResolutionClass::Lte9Mp;
    workload.transfer = RenderTransferClass::Nonlinear;
    workload.temporal = RenderTemporalClass::Enabled;
    workload.selectedTier = RenderPreviewTierLabel::Preview;
    workload.preparedCache = RenderCacheState::Hit;
    workload.decodedCache = RenderCacheState::NotApplicable;
    workload.cold = RenderColdState::Cold;

    // Built with an empty workload so that the classes in the line can only come from SetWorkload.
    // The start at 1 ms counts for the total: 43.5 - 1 = 42.5 ms.
    RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, At(1'000'000));
    telemetry.SetWorkload(workload);
    // The arguments are requested, admitted and latest. The presentation below brings its own
    // latest generation, 10, which replaces the 9 given here.
    telemetry.SetGenerationContext(7, 6, 9);
    telemetry.RecordVisiblePresentation(RenderTerminalDisposition::Provisional, RenderPreviewTierLabel::Economy, true,
                                        true, 6, 10, 33.3336);
    // Printing rounds to three decimals, 12.3456 to 12.346 and 0.0004 to 0.000. A measured stage
    // that rounds to zero thus still differs from an unmeasured one.
    telemetry.SetStageMilliseconds(RenderHotPathStage::Cadence, 12.3456);
    telemetry.SetStageMilliseconds(RenderHotPathStage::Paste, 0.0004);
    telemetry.Finish(RenderTerminalDisposition::Completed, At(43'500'000));

    const std::string expected =
        "render_hot_path_summary schema=3 disposition=completed resolution=lte-9mp transfer=nonlinear "
        "temporal=enabled selected_tier=preview prepared_cache=hit decoded_cache=na cold=true "
        "visible_presentation=true visible_disposition=provisional visible_tier=economy visible_moving=true "
        "visible_compatible=true requested_generation=7 admitted_generation=6 visible_generation=6 "
        "latest_generation=10 cadence_ms=12.346 identity_ms=na prepared_lookup_ms=na host_conversion_ms=na "
        "temporal_lookup_ms=na temporal_fetch_ms=na temporal_conversion_ms=na localization_preprocessing_ms=na "
        "localization_prediction_ms=na runtime_queue_ms=na runtime_readiness_ms=na neural_prediction_ms=na "
        "tensor_validation_ms=na tensor_copy_ms=na tensor_conversion_ms=na uhd_preparation_ms=na "
        "uhd_application_ms=na decoded_warp_ms=na mask_lookup_ms=na mask_warp_ms=na blend_ms=na "
        "paste_ms=0.000 total_ms=42.500 compatible_change_to_visible_ms=na compatible_visible_gap_ms=33.334 "
        "keyframe_stabilizer_ms=na temporal_detail_ms=na feature_trajectory_ms=na";
    EXPECT_EQ(FormatRenderHotPathSummary(telemetry), expected);
}

// A process locale with digit grouping and a comma decimal point must not leak into the line.
struct GroupingPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '\''; }
    // The string holds group sizes as byte values, not as digits: one byte of value 3 means groups
    // of three.
    std::string do_grouping() const override { return "\3"; }
};

TEST(RenderHotPathTelemetryTest, SummaryIgnoresTheGlobalLocale) {
    // The locale takes ownership of the facet and deletes it, so the bare new needs no matching
    // delete. A stream that picked up this locale would print 1'234'567 and 4'321,500.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    RenderHotPathTelemetry telemetry({}, At(0));
    telemetry.SetGenerationContext(1234567, 1, 2);
    telemetry.SetStageMilliseconds(RenderHotPathStage::Blend, 4321.5);
    const std::string line = FormatRenderHotPathSummary(telemetry);
    // Restored before the checks, so that neither their messages nor later tests run under the odd
    // locale.
    std::locale::global(previous);
    EXPECT_NE(line.find(" requested_generation=1234567 "), std::string::npos) << line;
    EXPECT_NE(line.find(" blend_ms=4321.500 "), std::string::npos) << line;
}

TEST(RenderHotPathTelemetryTest, SetStageMillisecondsKeepsOnlyValidTimings) {
    struct Case {
        double input;
        double stored;
        const char* printed;
    };
    // Zero is a valid timing and anything below it is not, so -0.5 is stored as the -1.0 marker
    // and not as itself.
    const Case cases[] = {
        {5.0, 5.0, "5.000"}, {0.0, 0.0, "0.000"}, {-0.0, 0.0, "0.000"}, {-0.5, -1.0, "na"},
        {-1.0, -1.0, "na"},  {kInf, -1.0, "na"},  {-kInf, -1.0, "na"},  {kNaN, -1.0, "na"},
    };
    for (const Case& c : cases) {
        RenderHotPathTelemetry telemetry({}, At(0));
        telemetry.SetStageMilliseconds(RenderHotPathStage::MaskWarp, c.input);
        EXPECT_EQ(telemetry.StageMilliseconds(RenderHotPathStage::MaskWarp), c.stored) << c.input;
        EXPECT_NE(FormatRenderHotPathSummary(telemetry).find(std::string(" mask_warp_ms=") + c.printed + " "),
                  std::string::npos)
            << c.input;
    }
    // -0.0 equals 0.0 in the comparison above, so the sign needs its own check: the stored value
    // keeps it although the printed text shows none.
    RenderHotPathTelemetry negativeZero({}, At(0));
    negativeZero.SetStageMilliseconds(RenderHotPathStage::MaskWarp, -0.0);
    EXPECT_TRUE(std::signbit(negativeZero.StageMilliseconds(RenderHotPathStage::MaskWarp)));
}

TEST(RenderHotPathTelemetryTest, AddStageMillisecondsAccumulatesValidAmounts) {
    RenderHotPathTelemetry telemetry({}, At(0));
    const auto stage = RenderHotPathStage::NeuralPrediction;
    telemetry.AddStageMilliseconds(stage, 2.0);
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 2.0);
    // -1.0 is also the marker for an unmeasured stage; adding it must not take a millisecond off
    // the sum.
    for (double ignored : {-1.0, -0.25, kInf, kNaN}) {
        telemetry.AddStageMilliseconds(stage, ignored);
        EXPECT_EQ(telemetry.StageMilliseconds(stage), 2.0) << ignored;
    }
    telemetry.AddStageMilliseconds(stage, 0.5);
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 2.5);

    // Adding to an unmeasured stage starts from zero. Plain arithmetic on the marker would give
    // 2.0 instead of 3.0.
    telemetry.SetStageMilliseconds(stage, -1.0);
    telemetry.AddStageMilliseconds(stage, 3.0);
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 3.0);

    // A sum that overflows to infinity is not a timing.
    telemetry.SetStageMilliseconds(stage, std::numeric_limits<double>::max());
    // Both amounts are valid on their own, so the result has to be checked as well, and the stage
    // ends up unmeasured instead of keeping its earlier value.
    telemetry.AddStageMilliseconds(stage, std::numeric_limits<double>::max());
    EXPECT_EQ(telemetry.StageMilliseconds(stage), -1.0);
}

TEST(RenderHotPathTelemetryTest, IntervalsRecordAndAccumulate) {
    RenderHotPathTelemetry telemetry({}, At(0));
    const auto stage = RenderHotPathStage::TemporalFetch;
    // Recording gives 3.5 - 1 = 2.5 ms, and the interval accumulated next adds 11.25 - 10 = 1.25.
    // These values are exact in binary, so plain equality works.
    telemetry.RecordStageInterval(stage, At(1'000'000), At(3'500'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 2.5);
    telemetry.AccumulateStageInterval(stage, At(10'000'000), At(11'250'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 3.75);

    // Backwards intervals: accumulating leaves the stage alone, recording marks it unmeasured.
    telemetry.AccumulateStageInterval(stage, At(5'000'000), At(4'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 3.75);
    telemetry.RecordStageInterval(stage, At(5'000'000), At(4'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), -1.0);

    // Accumulating onto an unmeasured stage starts from zero.
    telemetry.AccumulateStageInterval(stage, At(0), At(1'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 1.0);
}

TEST(RenderHotPathTelemetryTest, FinishKeepsAnEarlierTotal) {
    RenderHotPathTelemetry fresh({}, At(2'000'000));
    fresh.Finish(RenderTerminalDisposition::NoFace, At(9'000'000));
    EXPECT_EQ(fresh.terminal_disposition(), RenderTerminalDisposition::NoFace);
    EXPECT_EQ(fresh.StageMilliseconds(RenderHotPathStage::Total), 7.0);

    RenderHotPathTelemetry preset({}, At(0));
    // A total set earlier wins: without that rule Finish would store 900 ms, measured from the
    // start at 0.
    preset.SetStageMilliseconds(RenderHotPathStage::Total, 5.0);
    preset.Finish(RenderTerminalDisposition::Completed, At(900'000'000));
    EXPECT_EQ(preset.StageMilliseconds(RenderHotPathStage::Total), 5.0);
    EXPECT_NE(FormatRenderHotPathSummary(preset).find(" total_ms=5.000 "), std::string::npos);

    // The end lies 8 ms before the start, so the total stays unmeasured instead of turning
    // negative.
    RenderHotPathTelemetry backwards({}, At(9'000'000));
    backwards.Finish(RenderTerminalDisposition::Failed, At(1'000'000));
    EXPECT_EQ(backwards.StageMilliseconds(RenderHotPathStage::Total), -1.0);
}

TEST(RenderHotPathTelemetryTest, OutOfRangeStageIsIgnored) {
    RenderHotPathTelemetry telemetry({}, At(0));
    const std::string before = FormatRenderHotPathSummary(telemetry);
    // Valid stages run from 0 to 27, so 28 is the first index outside. The setters must ignore it,
    // and reading it gives the unmeasured marker.
    for (int index : {28, 29, 255}) {
        const auto stage = static_cast<RenderHotPathStage>(index);
        telemetry.SetStageMilliseconds(stage, 1.0);
        telemetry.AddStageMilliseconds(stage, 1.0);
        telemetry.RecordStageInterval(stage, At(0), At(1'000'000));
        telemetry.AccumulateStageInterval(stage, At(0), At(1'000'000));
        EXPECT_EQ(telemetry.StageMilliseconds(stage), -1.0);
        EXPECT_EQ(RenderHotPathStageKey(stage), "unknown_ms");
    }
    EXPECT_EQ(FormatRenderHotPathSummary(telemetry), before);
}

TEST(RenderHotPathTelemetryTest, GenerationsNeedTheirContext) {
    RenderHotPathTelemetry telemetry({}, At(0));
    telemetry.SetAdmittedGeneration(4, 5);
    telemetry.SetLatestGeneration(6);
    std::string line = FormatRenderHotPathSummary(telemetry);
    EXPECT_NE(line.find(" requested_generation=na admitted_generation=na visible_generation=na latest_generation=na "),
              std::string::npos)
        << line;

    // The call after this one moves admitted from 2 to 5 and latest from 4 to 8 but leaves
    // requested at 3. The visible generation stays na because no presentation has been recorded.
    telemetry.SetGenerationContext(3, 2, 4);
    telemetry.SetAdmittedGeneration(5, 8);
    line = FormatRenderHotPathSummary(telemetry);
    EXPECT_NE(line.find(" requested_generation=3 admitted_generation=5 visible_generation=na latest_generation=8 "),
              std::string::npos)
        << line;
}

TEST(RenderHotPathTelemetryTest, VisibleGapNeedsACompatibleMovingPresentation) {
    struct Case {
        bool moving;
        bool compatible;
        double gap;
        double stored;
    };
    // The gap is stored only when the presentation is moving and compatible and the value itself
    // is valid; one failing condition is enough for -1.0.
    const Case cases[] = {
        {true, true, 16.5, 16.5}, {false, true, 16.5, -1.0}, {true, false, 16.5, -1.0},
        {true, true, -1.0, -1.0}, {true, true, kNaN, -1.0},
    };
    for (const Case& c : cases) {
        RenderHotPathTelemetry telemetry({}, At(0));
        telemetry.RecordVisiblePresentation(RenderTerminalDisposition::Completed, RenderPreviewTierLabel::Full,
                                            c.moving, c.compatible, 3, 3, c.gap);
        EXPECT_EQ(telemetry.StageMilliseconds(RenderHotPathStage::CompatibleVisibleGap), c.stored)
            << c.moving << c.compatible << c.gap;
        // A refused gap does not refuse the presentation, which is recorded in all five cases.
        EXPECT_TRUE(telemetry.has_visible_presentation());
    }
}

TEST(RenderHotPathTelemetryTest, CompatibleChangeToVisible) {
    RenderHotPathTelemetry telemetry({}, At(0));
    const auto stage = RenderHotPathStage::CompatibleChangeToVisible;
    telemetry.RecordCompatibleChangeToVisible(true, At(1'000'000), At(21'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 20.0);
    // Equal times are a valid interval of zero. An end before the start is refused, and it also
    // wipes the earlier timing.
    telemetry.RecordCompatibleChangeToVisible(true, At(1'000'000), At(1'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), 0.0);
    telemetry.RecordCompatibleChangeToVisible(true, At(2'000'000), At(1'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), -1.0);
    telemetry.RecordCompatibleChangeToVisible(false, At(1'000'000), At(21'000'000));
    EXPECT_EQ(telemetry.StageMilliseconds(stage), -1.0);
}

TEST(RenderHotPathTelemetryTest, EnumerationNames) {
    // Listed by the enumerators' numeric values from 0 to 8, so inserting or reordering one breaks
    // the loop below.
    const char* dispositions[] = {"partial",   "completed", "identity", "no-face", "provisional",
                                  "cancelled", "obsolete",  "fallback", "failed"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(ToString(static_cast<RenderTerminalDisposition>(i)), dispositions[i]);
    }
    EXPECT_EQ(ToString(static_cast<RenderTerminalDisposition>(9)), "unknown");
    EXPECT_EQ(ToString(static_cast<RenderTerminalDisposition>(200)), "unknown");

    EXPECT_EQ(ToString(RenderResolutionClass::Lte2p5Mp), "lte-2p5mp");
    EXPECT_EQ(ToString(RenderResolutionClass::Lte5Mp), "lte-5mp");
    EXPECT_EQ(ToString(RenderResolutionClass::Larger), "larger");
    EXPECT_EQ(ToString(static_cast<RenderResolutionClass>(5)), "unknown");
    EXPECT_EQ(ToString(RenderTransferClass::Identity), "identity");
    EXPECT_EQ(ToString(static_cast<RenderTransferClass>(3)), "unknown");
    EXPECT_EQ(ToString(RenderTemporalClass::Off), "off");
    EXPECT_EQ(ToString(static_cast<RenderTemporalClass>(3)), "unknown");
    EXPECT_EQ(ToString(RenderPreviewTierLabel::Full), "full");
    EXPECT_EQ(ToString(static_cast<RenderPreviewTierLabel>(4)), "unknown");
    EXPECT_EQ(ToString(RenderCacheState::Miss), "miss");
    EXPECT_EQ(ToString(static_cast<RenderCacheState>(4)), "unknown");
    // The field in the line is called cold and holds a yes or no, so Warm prints as false and Cold
    // as true.
    EXPECT_EQ(ToString(RenderColdState::Warm), "false");
    EXPECT_EQ(ToString(static_cast<RenderColdState>(3)), "unknown");
}

TEST(CompatibleVisiblePresentationTrackerTest, MeasuresGapsWithinOneSeries) {
    // Record takes the compatible flag, the series, a number that tells presentations apart, and
    // the time. It returns the milliseconds since the reference presentation, or -1.0 when there
    // is nothing to measure.
    CompatibleVisiblePresentationTracker tracker;
    EXPECT_EQ(tracker.Record(true, 1, 5, At(10'000'000)), -1.0);  // starts the series
    EXPECT_EQ(tracker.Record(true, 1, 5, At(20'000'000)), -1.0);  // repeat does not move the reference
    // 30 - 10 = 20 ms; had the repeat at 20 ms moved the reference, this would be 10.
    EXPECT_EQ(tracker.Record(true, 1, 6, At(30'000'000)), 20.0);  // measured from the first
    EXPECT_EQ(tracker.Record(true, 1, 7, At(25'000'000)), -1.0);  // clock went backwards: ignored
    // The reference is still at 30 ms, hence 1.5. The ignored call must not have marked 7 as seen
    // either, or this one would count as a repeat.
    EXPECT_EQ(tracker.Record(true, 1, 7, At(31'500'000)), 1.5);
}

TEST(CompatibleVisiblePresentationTrackerTest, OtherSeriesOrIncompatibleRestarts) {
    CompatibleVisiblePresentationTracker tracker;
    EXPECT_EQ(tracker.Record(true, 1, 1, At(0)), -1.0);
    // A change of series starts over, so no 5 ms gap is measured against series 1; the next call
    // gives 8 - 5 = 3.
    EXPECT_EQ(tracker.Record(true, 2, 2, At(5'000'000)), -1.0);
    EXPECT_EQ(tracker.Record(true, 2, 3, At(8'000'000)), 3.0);

    EXPECT_EQ(tracker.Record(false, 2, 4, At(9'000'000)), -1.0);
    // The incompatible call made the tracker forget the reference at 8 ms; a remembered one would
    // give 2.0 here.
    EXPECT_EQ(tracker.Record(true, 2, 5, At(10'000'000)), -1.0);
    EXPECT_EQ(tracker.Record(true, 0, 6, At(11'000'000)), -1.0);  // series 0 forgets too
    EXPECT_EQ(tracker.Record(true, 2, 7, At(12'000'000)), -1.0);

    tracker.Reset();
    // Reset drops the reference at 12 ms, so the same series starts again and this is not a gap of
    // 1.0.
    EXPECT_EQ(tracker.Record(true, 2, 8, At(13'000'000)), -1.0);
    EXPECT_EQ(tracker.Record(true, 2, 9, At(14'000'000)), 1.0);
}

}  // namespace
}  // namespace velmora
