#pragma once

// What the preparation of the temporal UHD detail source measured: its stage times, the neighbour
// frames it fused or turned away, and how it aligned the photograph with the generated face. The
// render attempt writes FormatUhdDetailTemporalTimings of the record to the diagnostic log and
// reads retryable_failure to decide whether the prepared source may be kept for reuse.

#include <string>

namespace velmora {

struct UhdDetailTemporalDiagnostics {
    bool retryable_failure = false;  // a transient failure made the result worse without stopping it
    int requested_neighbors = 0;
    int accepted_neighbors = 0;
    int rejected_neighbors = 0;  // every rejection, also those the text list no longer holds
    double mean_coverage = 0.0;
    double mean_confidence = 0.0;
    bool phase_reference_averaged = false;
    double support_mask_ms = 0.0;
    double native_residual_ms = 0.0;
    double temporal_neighbors_ms = 0.0;
    double temporal_fusion_ms = 0.0;
    double alignment_ms = 0.0;
    double output_copy_ms = 0.0;
    double total_ms = 0.0;
    int parallel_row_stages = 0;
    double flow_abort_stall_ms = 0.0;
    std::string rejected_neighbor_list;  // "offset:reason" entries joined by "; ", at most 240 characters
    bool face_alignment = false;         // false: phase alignment
    bool alignment_accepted = false;
    double alignment_dx = 0.0;
    double alignment_dy = 0.0;
    double alignment_response = 0.0;
    double alignment_weight = 0.0;
    double mean_acceptance = 0.0;
    bool native_refinement = false;
    double native_refine_ms = 0.0;
    int native_refined = 0;
    int native_refine_fallbacks = 0;
    int native_refine_dimension = 0;
};

// The timing text of one preparation: blank-separated key=value fields, doubles in fixed notation
// with three decimals (classic locale), booleans as 0 or 1, no line end.
std::string FormatUhdDetailTemporalTimings(const UhdDetailTemporalDiagnostics& diagnostics);

}  // namespace velmora
