/*
 * Turns a finished diagnostics record into text for the log: one function writes the measurements
 * and region decisions, the other the two eye outcomes, which the first leaves out. Both only read
 * the record and keep no state between calls, so they can be called in either order. Enumerated
 * values go through name functions declared elsewhere, so the text carries names instead of
 * numbers.
 */
#include <iomanip>
#include <locale>
#include <sstream>

#include "detail/UhdDetailReprojection.h"
#include "detail/internal/SourceOnlyWarp.h"

namespace velmora {

std::string FormatUhdDetailReprojectionTimings(const UhdDetailReprojectionDiagnostics& d) {
    std::ostringstream out;
    // Set before the first number is written: a global locale with a decimal comma or digit
    // grouping would otherwise put commas inside values and make the comma-separated region lists
    // ambiguous.
    out.imbue(std::locale::classic());
    // Both settings stay in force for the whole stream but touch only floating-point values:
    // 12.34567 becomes 12.346, while an int32_t count of 8 stays 8.
    out << std::fixed << std::setprecision(3);
    const auto flag = [](bool value) { return value ? "1" : "0"; };
    // Widened so that the stream writes the floats like the doubles, with three decimals.
    const auto reliability = [&d](int k) { return static_cast<double>(d.region_reliability[k]); };
    // The region lists hold no blanks, so splitting the text at blanks keeps each list whole. A
    // record from StartedReprojectionDiagnostics gives region_reliability=1.000,1.000,1.000, a
    // merely constructed one 0.000,0.000,0.000.
    out << "optical_flow_ms=" << d.optical_flow_ms << " resize_ms=" << d.resize_ms
        << " detail_fusion_ms=" << d.detail_fusion_ms << " output_copy_ms=" << d.output_copy_ms
        << " total_ms=" << d.total_ms << " parallel_row_stages=" << d.parallel_row_stages
        << " flow_abort_stall_ms=" << d.flow_abort_stall_ms
        << " enhanced_detail_coverage=" << d.enhanced_detail_coverage
        << " enhanced_fine_coverage=" << d.enhanced_fine_coverage << " source_preserving=" << flag(d.source_preserving)
        << " feature_visibility_ms=" << d.feature_visibility_ms
        << " active_feature_regions=" << d.active_feature_regions
        << " fallback_feature_regions=" << d.fallback_feature_regions
        << " rejected_feature_pixels=" << d.rejected_feature_pixels << " guided_iris_pixels=" << d.guided_iris_pixels
        << " source_only_mouth=" << d.source_only_mouth << " source_only_eyes=" << d.source_only_eyes
        << " source_only_guided_regions=" << d.source_only_guided_regions
        << " source_only_rejected_regions=" << d.source_only_rejected_regions
        << " head_pose_coverage=" << flag(d.head_pose_coverage)
        << " automatic_mouth_fallback=" << d.automatic_mouth_fallback
        << " automatic_mouth_distortion=" << d.automatic_mouth_distortion
        << " automatic_mouth_generated_cells=" << d.automatic_mouth_generated_cells
        << " automatic_detail_mean_weight=" << d.automatic_detail_mean_weight
        << " source_only_boundary_carried_regions=" << d.source_only_boundary_carried_regions
        << " unreliable_source_regions=" << d.unreliable_source_regions << " region_reliability=" << reliability(0)
        << ',' << reliability(1) << ',' << reliability(2) << " region_gates=" << UhdShapeGateName(d.region_gates[0])
        << ',' << UhdShapeGateName(d.region_gates[1]) << ',' << UhdShapeGateName(d.region_gates[2])
        << " automatic_contact_exclusion=" << d.automatic_contact_exclusion;
    return out.str();
}

// Passes the two stored integers to the name function as they are, without a range check here.
std::string FormatUhdSourceOnlyEyeOutcomes(const UhdDetailReprojectionDiagnostics& d) {
    return std::string("source_only_eye_outcome=") + UhdSourceOnlyEyeOutcomeName(d.source_only_eye_outcome[0]) + ',' +
           UhdSourceOnlyEyeOutcomeName(d.source_only_eye_outcome[1]);
}

}  // namespace velmora
