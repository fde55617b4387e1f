/*
 * Pins the text that the timings formatter and the two eye-outcome functions make from a
 * diagnostics record, down to field order, rounding and separators. A record filled by hand is
 * compared with one whole expected string, then a started, a zero and an out-of-range record are
 * searched for single fields. The last test maps outcome values to names one by one. The
 * reprojection itself is not run, so a changed name, order or precision shows up as a plain string
 * difference.
 */
#include <string>

#include <gtest/gtest.h>

#include "detail/UhdDetailReprojection.h"
#include "detail/UhdDetailReprojectionInternal.h"
#include "detail/internal/SourceOnlyWarp.h"

namespace velmora {
namespace {

TEST(FormatUhdDetailReprojectionTimings, WritesEveryFieldInOrder) {
    UhdDetailReprojectionDiagnostics d;
    d.optical_flow_ms = 1.25;
    d.resize_ms = 2.5;
    d.detail_fusion_ms = 3.0;
    d.output_copy_ms = 0.0004;
    d.total_ms = 12.3456;
    d.parallel_row_stages = 7;
    d.flow_abort_stall_ms = 0.5;
    d.enhanced_detail_coverage = 0.125;
    d.enhanced_fine_coverage = 0.0625;
    d.source_preserving = true;
    d.feature_visibility_ms = 4.0;
    d.active_feature_regions = 2;
    d.fallback_feature_regions = 1;
    d.rejected_feature_pixels = 345;
    d.guided_iris_pixels = 67;
    d.source_only_mouth = 1;
    d.source_only_eyes = 0;
    d.source_only_guided_regions = 3;
    d.source_only_rejected_regions = 4;
    d.head_pose_coverage = false;
    d.motion_blur_ms = 99.0;  // the four blur fields are not written
    d.motion_blur_max_streak_px = 98.0;
    d.motion_blur_gpu_passes = 97;
    d.motion_blur_fallbacks = 96;
    d.automatic_mouth_fallback = 2;
    d.automatic_mouth_distortion = 1.5;
    d.automatic_mouth_generated_cells = 11;
    d.automatic_detail_mean_weight = 0.333333;
    d.source_only_boundary_carried_regions = 5;
    d.unreliable_source_regions = 6;
    d.region_reliability = {0.25f, 1.0f, 0.0f};
    d.region_gates = {UhdShapeGate::Width, UhdShapeGate::InnerLip, UhdShapeGate::Compatibility};
    d.automatic_contact_exclusion = 0.75;
    // The record holds the outcomes as int32_t, hence the casts. They do not appear in the timings
    // line and come out through FormatUhdSourceOnlyEyeOutcomes instead.
    d.source_only_eye_outcome = {static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Carried),
                                 static_cast<int32_t>(UhdSourceOnlyEyeOutcome::Uncarried)};
    // The whole string is compared, so a field added to the formatter or moved within it has to
    // change here too. Floating values print with three decimals: 0.0004 falls to 0.000, 12.3456
    // rises to 12.346, and 0.0625, an exact tie in binary, goes to the even digit as 0.062.
    // Booleans print as 1 or 0.
    EXPECT_EQ(FormatUhdDetailReprojectionTimings(d),
              "optical_flow_ms=1.250 resize_ms=2.500 detail_fusion_ms=3.000 output_copy_ms=0.000 total_ms=12.346 "
              "parallel_row_stages=7 flow_abort_stall_ms=0.500 enhanced_detail_coverage=0.125 "
              "enhanced_fine_coverage=0.062 source_preserving=1 feature_visibility_ms=4.000 "
              "active_feature_regions=2 fallback_feature_regions=1 rejected_feature_pixels=345 "
              "guided_iris_pixels=67 source_only_mouth=1 source_only_eyes=0 source_only_guided_regions=3 "
              "source_only_rejected_regions=4 head_pose_coverage=0 automatic_mouth_fallback=2 "
              "automatic_mouth_distortion=1.500 automatic_mouth_generated_cells=11 "
              "automatic_detail_mean_weight=0.333 source_only_boundary_carried_regions=5 "
              "unreliable_source_regions=6 region_reliability=0.250,1.000,0.000 "
              "region_gates=width,inner-lip,compatibility automatic_contact_exclusion=0.750");
    EXPECT_EQ(FormatUhdSourceOnlyEyeOutcomes(d), "source_only_eye_outcome=carried,uncarried");
    // A default record must read none for both eyes, so that a run without source-only eyes
    // reports no outcome.
    EXPECT_EQ(FormatUhdSourceOnlyEyeOutcomes(UhdDetailReprojectionDiagnostics{}), "source_only_eye_outcome=none,none");
}

TEST(FormatUhdDetailReprojectionTimings, ReliabilitiesAndGatesOfStartedAndZeroRecords) {
    struct Case {
        const char* name;
        UhdDetailReprojectionDiagnostics record;
        const char* reliability;
        const char* gates;
    };
    UhdDetailReprojectionDiagnostics odd;
    // One value above the named gates and one below them: the name lookup has to hold at both
    // ends. The valid Aspect in the middle shows that a bad entry does not spoil its neighbour.
    odd.region_gates = {static_cast<UhdShapeGate>(7), UhdShapeGate::Aspect, static_cast<UhdShapeGate>(-1)};
    // A started record differs from a default one in its reliabilities, 1 in place of 0. The
    // spaces around each expected piece tie the match to a complete field, so a longer list cannot
    // pass.
    const Case cases[] = {
        {"started", uhd_reprojection::StartedReprojectionDiagnostics(), " region_reliability=1.000,1.000,1.000 ",
         " region_gates=none,none,none "},
        {"zero", UhdDetailReprojectionDiagnostics{}, " region_reliability=0.000,0.000,0.000 ",
         " region_gates=none,none,none "},
        {"gates out of range", odd, " region_reliability=0.000,0.000,0.000 ", " region_gates=none,aspect,none "},
    };
    for (const Case& c : cases) {
        const std::string text = FormatUhdDetailReprojectionTimings(c.record);
        EXPECT_NE(text.find(c.reliability), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(c.gates), std::string::npos) << c.name << ": " << text;
        // rfind from position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(text.rfind("optical_flow_ms=0.000 ", 0), 0u) << c.name;
        EXPECT_NE(text.back(), ' ');
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find("motion_blur"), std::string::npos);
        EXPECT_NE(text.find(" source_preserving=0 "), std::string::npos);
    }
}

// Every outcome of a source-only eye by its name, and a value outside them as none.
TEST(UhdSourceOnlyEyeOutcomeName, NamesEveryOutcome) {
    // EXPECT_STREQ compares the characters, so the names need not be the same pointers.
    const std::pair<UhdSourceOnlyEyeOutcome, const char*> names[] = {
        {UhdSourceOnlyEyeOutcome::NotSelected, "none"},
        {UhdSourceOnlyEyeOutcome::Carried, "carried"},
        {UhdSourceOnlyEyeOutcome::BoundaryCarried, "boundary"},
        {UhdSourceOnlyEyeOutcome::NotWeighted, "unreliable"},
        {UhdSourceOnlyEyeOutcome::BesideGenerated, "beside-generated"},
        {UhdSourceOnlyEyeOutcome::NotFitted, "not-fitted"},
        {UhdSourceOnlyEyeOutcome::OutOfBounds, "out-of-bounds"},
        {UhdSourceOnlyEyeOutcome::Withdrawn, "withdrawn"},
        {UhdSourceOnlyEyeOutcome::Uncarried, "uncarried"},
    };
    for (const auto& [outcome, name] : names) {
        EXPECT_STREQ(UhdSourceOnlyEyeOutcomeName(static_cast<int32_t>(outcome)), name);
    }
    // An outcome added with the value 9 needs its own row above and a higher probe here.
    EXPECT_STREQ(UhdSourceOnlyEyeOutcomeName(9), "none");
    EXPECT_STREQ(UhdSourceOnlyEyeOutcomeName(-1), "none");
}

}  // namespace
}  // namespace velmora
