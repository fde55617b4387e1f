/*
 * Writes one diagnostics record as a single run of key=value text through a local string stream.
 * The counts, coverage and confidence of the neighbours, the list of rejected ones and the
 * averaged phase reference are not part of that text.
 */
#include "detail/UhdTemporalDiagnostics.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace velmora {

std::string FormatUhdDetailTemporalTimings(const UhdDetailTemporalDiagnostics& d) {
    std::ostringstream out;
    // A new stream takes the global locale, which may use a decimal comma or group digits. With
    // the classic locale 1234.5 is always written as 1234.500.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(3);
    const auto flag = [](bool value) { return value ? "1" : "0"; };
    // The fixed notation and three decimals set above hold for the whole chain. They affect the
    // doubles but not the integer counts.
    out << "support_mask_ms=" << d.support_mask_ms << " native_residual_ms=" << d.native_residual_ms
        << " temporal_neighbors_ms=" << d.temporal_neighbors_ms << " temporal_fusion_ms=" << d.temporal_fusion_ms
        << " alignment_ms=" << d.alignment_ms << " output_copy_ms=" << d.output_copy_ms << " total_ms=" << d.total_ms
        << " parallel_row_stages=" << d.parallel_row_stages << " flow_abort_stall_ms=" << d.flow_abort_stall_ms
        << " retryable_failure=" << flag(d.retryable_failure)
        << " alignment_method=" << (d.face_alignment ? "face" : "phase")
        << " alignment_accepted=" << flag(d.alignment_accepted) << " alignment_dx=" << d.alignment_dx
        << " alignment_dy=" << d.alignment_dy << " alignment_response=" << d.alignment_response
        << " alignment_weight=" << d.alignment_weight << " mean_acceptance=" << d.mean_acceptance
        << " native_refine_ms=" << d.native_refine_ms << " native_refinement=" << flag(d.native_refinement)
        << " native_refined=" << d.native_refined << " native_refine_fallbacks=" << d.native_refine_fallbacks
        << " native_refine_dimension=" << d.native_refine_dimension;
    return out.str();
}

}  // namespace velmora
