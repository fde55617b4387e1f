#pragma once

// The source-anchored UHD reprojection: the native-resolution face of a large face rebuilt from the
// photograph under the edit. The edited 512 generation is compared with the neutral one to find
// where and how the edit moves the face; the photograph's own fine detail is pulled along that
// motion and the generation adds only the colour change of the edit.
//
// Images are row-major float vectors, top row first, channels interleaved, no row padding. "512 RGB"
// is 512 x 512 x 3 floats (786,432), a "512 map" 262,144 floats, a "64 map" 4,096 floats.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdDetailSource.h"
#include "detail/UhdDetailTransferField.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdModes.h"

namespace velmora {

// Everything one reprojection call reads. The record only points at the caller's buffers, which
// must outlive the call.
struct UhdDetailReprojectionInput {
    const std::vector<float>* neutral = nullptr;            // 512 RGB, the neutral generation; required
    const std::vector<float>* edited = nullptr;             // 512 RGB, the generation to reproject; required
    const std::vector<float>* edited_visibility = nullptr;  // 64 map of the edited decode; required
    const UhdDetailSource* source = nullptr;                // valid() with its photograph; required
    // Share of the photograph's fine detail kept (finite, >= 0, used clamped to [0, 1]); the rest of
    // the photograph is replaced by a blurred copy of it.
    double reprojection_blend = 1.0;
    bool controls_at_defaults = false;                          // no face control asks for an edit
    const UhdDetailTransferField* transfer_field = nullptr;     // optional; valid() when given
    const std::vector<float>* neutral_visibility = nullptr;     // optional 64 map
    const UhdFeatureGeometry* feature_geometry = nullptr;       // optional eye and mouth geometry
    const std::vector<float>* current_edited_decode = nullptr;  // 512 RGB; required with feature_geometry
    UhdFeaturePixelPolicy pixel_policy;
    double head_pose_coverage = 0.0;                      // 0..1: how far uncovered pixels still take the edit motion
    double source_preservation = 1.0;                     // 0..1
    const std::vector<float>* paste_support = nullptr;    // optional 512 map in [0, 1]
    const std::vector<float>* motion_velocity = nullptr;  // optional 512 x 512 x 2 footage motion
    double motion_blur_amount = 0.0;                      // 0..1, blur of invented detail
    const Point2d* alignment_override = nullptr;          // replaces the source's alignment
    const std::vector<float>* stabilized_edit_motion = nullptr;       // optional 512 x 512 x 4
    const std::vector<float>* stabilization_amount = nullptr;         // 512 map in [0, 1]
    const std::vector<float>* carried_registration = nullptr;         // optional 512 x 512 x 2
    const std::vector<float>* carried_registration_amount = nullptr;  // optional 512 map in [0, 1]
    double registration_regularization = 0.0;
};

// What one reprojection measured and decided. Zero when constructed; the entry points start their
// record with every region reliability at 1.
struct UhdDetailReprojectionDiagnostics {
    double optical_flow_ms = 0.0;
    double resize_ms = 0.0;
    double detail_fusion_ms = 0.0;
    double output_copy_ms = 0.0;
    double total_ms = 0.0;
    int32_t parallel_row_stages = 0;
    double flow_abort_stall_ms = 0.0;
    double enhanced_detail_coverage = 0.0;
    double enhanced_fine_coverage = 0.0;
    bool source_preserving = false;
    double feature_visibility_ms = 0.0;
    int32_t active_feature_regions = 0;
    int32_t fallback_feature_regions = 0;
    int32_t rejected_feature_pixels = 0;
    int32_t guided_iris_pixels = 0;
    int32_t source_only_mouth = 0;
    int32_t source_only_eyes = 0;
    int32_t source_only_guided_regions = 0;
    int32_t source_only_rejected_regions = 0;
    bool head_pose_coverage = false;
    double motion_blur_ms = 0.0;
    double motion_blur_max_streak_px = 0.0;
    int32_t motion_blur_gpu_passes = 0;
    int32_t motion_blur_fallbacks = 0;
    int32_t automatic_mouth_fallback = 0;
    double automatic_mouth_distortion = 0.0;
    int32_t automatic_mouth_generated_cells = 0;
    double automatic_detail_mean_weight = 0.0;
    int32_t source_only_boundary_carried_regions = 0;
    int32_t unreliable_source_regions = 0;
    std::array<float, 3> region_reliability{0.0f, 0.0f, 0.0f};  // left eye, right eye, mouth
    std::array<UhdShapeGate, 3> region_gates{UhdShapeGate::None, UhdShapeGate::None, UhdShapeGate::None};
    double automatic_contact_exclusion = 0.0;
    // What became of each source-only eye (the source-only warp's UhdSourceOnlyEyeOutcome), screen
    // order as the features.
    std::array<int32_t, 2> source_only_eye_outcome{0, 0};
};

// The timing text of one reprojection: key=value fields separated by blanks, floating-point values
// in fixed notation with three decimals (classic locale), booleans as 0 or 1, gates by name, no
// line end. The motion-blur fields are not written.
std::string FormatUhdDetailReprojectionTimings(const UhdDetailReprojectionDiagnostics& diagnostics);
// What became of each source-only eye, by outcome name, screen-left first:
// "source_only_eye_outcome=LEFT,RIGHT". The render writes it on a line of its own.
std::string FormatUhdSourceOnlyEyeOutcomes(const UhdDetailReprojectionDiagnostics& diagnostics);

// Rebuilds the native crop of `input.source` (n x n x 3 floats in `out`, the photograph's encoding)
// under the edit. The optional layers receive the detail weight (p1, 512 map), the pull field (p2,
// 6 or 10 floats per 512 pixel), the temporal detail (p3), the generated-detail limit (p4) and the
// edit-only weight (p5). With p2 given and `deferComposition` set, only the layers are returned and
// `out` stays empty. `out` and every layer are cleared first; after a failure they stay empty,
// except p4 and p5 when the pass itself succeeded. The diagnostics (may be null) are written on
// every exit. Code 7 for invalid input, 1 when cancelled, 11 for image-library errors and when
// memory runs out. `shutLidLines`, when given with deferred layers, receives the lid lines of the
// eyes the edit shuts drawn at the native resolution, as n x n x 3 floats to add at the destination
// (the original-source warp's detail correction; empty when no eye is shut); composed here, `out`
// takes them.
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& out,
                          UhdDetailReprojectionDiagnostics* diagnostics, const UhdDetailExecutionOptions& options,
                          std::vector<float>* detailWeight, std::vector<float>* pullField,
                          std::vector<float>* temporalDetail, std::vector<float>* generatedDetailLimit,
                          std::vector<float>* editOnlyWeight, std::vector<float>* shutLidLines = nullptr);
Status ReprojectUhdDetail(const UhdDetailReprojectionInput& input, std::vector<float>& out);

// Composes the native crop from the layers of the reprojection: the photograph pulled through the
// pull field with the temporal detail, and the photograph itself, bit for bit, wherever the detail
// weight is 0 (everywhere when the weight is empty). `out` is cleared first and filled on success;
// the original-source warp's failures are returned unchanged.
Status ComposeSourcePullField(const UhdDetailSource& source, const std::vector<float>& pullField,
                              const std::vector<float>& temporalDetail, const std::vector<float>& detailWeight,
                              std::vector<float>& out);

}  // namespace velmora
