/*
 * Holds two constant tables that describe the face controls and the operational parameters, and
 * hands them out whole or one row at a time by identifier. Face rows are also matched by position:
 * CanonicalizeVelmoraParameters pairs row i with member i, so moving a row would give its limits
 * to another control. The tables are fixed at compile time and live as long as the module, so
 * returned references and row pointers may be kept, need no release and can be read from several
 * threads without a lock.
 */
#include "presets/ParameterSchema.h"

namespace velmora {
namespace {

using Kind = OperationalParameterKind;

// Row order is the member order of inference::VelmoraParameters. Every row but the four
// strength controls has a symmetric hard range of ten times its larger slider end.
constexpr FaceParameterTable kFaceParameters = {{
    {"aaa", "AAA", "Mouth", -30, 120, 0, 1, -1200, 1200},
    {"eee", "EEE", "Mouth", -20, 15, 0, 0.2, -200, 200},
    {"woo", "WOO", "Mouth", -20, 15, 0, 0.2, -200, 200},
    {"smile", "Smile", "Mouth", -0.3, 1.3, 0, 0.01, -13, 13},
    {"retargeting_mouth", "Retargeting Mouth", "Mouth", -1, 1, 0, 0.01, -10, 10},
    {"pupil_x", "Pupil X", "Eyes", -15, 15, 0, 0.5, -150, 150},
    {"pupil_y", "Pupil Y", "Eyes", -15, 15, 0, 0.5, -150, 150},
    {"rotate_pitch", "Rotate Pitch", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"rotate_yaw", "Rotate Yaw", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"rotate_roll", "Rotate Roll", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"blink", "Blink", "Eyes", -20, 5, 0, 0.5, -200, 200},
    {"eyebrow", "Eyebrow", "Eyes", -10, 15, 0, 0.5, -150, 150},
    {"wink", "Wink Screen Left", "Eyes", 0, 25, 0, 0.5, -250, 250},
    {"wink_right", "Wink Screen Right", "Eyes", 0, 25, 0, 0.5, -250, 250},
    {"retargeting_eyes", "Retargeting Eyes", "Eyes", -1, 1, 0, 0.01, -10, 10},
    {"source_expression_neutralize", "Neutralize", "Expression", 0, 1, 0, 0.01, 0, 1},
    {"gaze_left_x", "Gaze Screen Left X", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_left_y", "Gaze Screen Left Y", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_right_x", "Gaze Screen Right X", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_right_y", "Gaze Screen Right Y", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"eyebrow_left", "Eyebrow Screen Left", "Fine-Tuning", -10, 15, 0, 0.5, -150, 150},
    {"eyebrow_right", "Eyebrow Screen Right", "Fine-Tuning", -10, 15, 0, 0.5, -150, 150},
    {"pose_mix", "Pose Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
    {"eyes_mix", "Eyes Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
    {"mouth_mix", "Mouth Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
}};

// After the kind come the lowest value, the highest value and the default: keyframe_interval runs
// from 2 to 12 and starts at 4. For a Choice these are option indices counted from 0, so
// input_encoding with 0 to 4 has five options. SynchronizeMaskUi compares mask, motion blur and
// placement choices with fixed indices, so a new option belongs at the end, with the highest value
// raised. The closing flag is true on Double rows only, though not on all of them: plate_grain_mix
// and automatic_placement_softness carry false.
constexpr OperationalParameterTable kOperationalParameters = {{
    {"input_encoding", "Input Encoding", Kind::Choice, 0, 4, 1, false},
    {"inference_backend", "Inference Backend", Kind::Choice, 0, 3, 0, false},
    {"gpu_device", "GPU Device", Kind::Integer, 0, 31, 0, false},
    {"cuda_failure_policy", "CUDA Failure Policy", Kind::Choice, 0, 1, 1, false},
    {"mix", "Mix", Kind::Double, 0, 1, 1, true},
    {"no_face_behavior", "No Face", Kind::Choice, 0, 1, 0, false},
    {"temporal_consistency", "Temporal Consistency", Kind::Choice, 0, 2, 0, false},
    {"uhd_detail_reprojection", "UHD Detail Reprojection", Kind::Choice, 0, 2, 1, false},
    {"uhd_detail_temporal_denoise", "UHD Detail Temporal Denoise", Kind::Choice, 0, 3, 1, false},
    {"uhd_detail_reprojection_blend", "UHD Detail Reprojection Blend", Kind::Double, 0, 1, 1, true},
    {"decoded_pixel_cache_mb", "Decoded Pixel Cache (MB)", Kind::Integer, 0, 2048, 128, false},
    {"face_selection", "Face to Adjust", Kind::Choice, 0, 3, 0, false},
    {"face_detection_crop_left", "Detection Crop Left", Kind::Double, 0, 1, 0, true},
    {"face_detection_crop_right", "Detection Crop Right", Kind::Double, 0, 1, 0, true},
    {"face_detection_crop_top", "Detection Crop Top", Kind::Double, 0, 1, 0, true},
    {"face_detection_crop_bottom", "Detection Crop Bottom", Kind::Double, 0, 1, 0, true},
    {"show_face_detectable_region", "Show Face Detectable Region", Kind::Boolean, 0, 1, 0, false},
    {"preview_policy", "Preview Policy", Kind::Choice, 0, 3, 0, false},
    {"manual_preview_tier", "Manual Preview Tier", Kind::Choice, 0, 2, 0, false},
    {"detail_consistency", "Detail Consistency", Kind::Choice, 0, 2, 0, false},
    {"mask_mode", "Mask", Kind::Choice, 0, 2, 0, false},
    {"mask_expand", "Expand / Contract (%)", Kind::Double, -50, 50, 0, true},
    {"mask_feather", "Feather (%)", Kind::Double, 0, 25, 3, true},
    {"mask_eye_left", "Eye - Screen Left", Kind::Choice, 0, 2, 0, false},
    {"mask_eye_right", "Eye - Screen Right", Kind::Choice, 0, 2, 0, false},
    {"mask_brows", "Eyebrows", Kind::Choice, 0, 2, 0, false},
    {"mask_nose", "Nose", Kind::Choice, 0, 2, 0, false},
    {"mask_mouth", "Mouth", Kind::Choice, 0, 2, 1, false},
    {"mask_cheeks", "Cheeks", Kind::Choice, 0, 2, 0, false},
    {"mask_jaw", "Jaw / Chin", Kind::Choice, 0, 2, 0, false},
    {"mask_forehead", "Forehead", Kind::Choice, 0, 2, 0, false},
    {"mask_overlay", "Show Mask Overlay", Kind::Boolean, 0, 1, 0, false},
    {"generated_feature_detail", "Generated Feature Detail", Kind::Choice, 0, 1, 0, false},
    {"uhd_mouth_pixels", "Mouth Pixels", Kind::Choice, 0, 1, 0, false},
    {"uhd_eye_pixels", "Eye Pixels", Kind::Choice, 0, 1, 0, false},
    {"mouth_motion_smoothing", "Mouth Motion Smoothing", Kind::Double, 0, 100, 0, true},
    {"eye_motion_smoothing", "Eye Motion Smoothing", Kind::Double, 0, 100, 0, true},
    {"mask_output", "Mask Output", Kind::Choice, 0, 1, 0, false},
    {"motion_blur", "Motion Blur", Kind::Choice, 0, 2, 0, false},
    {"motion_blur_shutter_angle", "Shutter Angle", Kind::Double, 0, 360, 180, true},
    {"keyframe_stabilizer", "Keyframe Stabilizer", Kind::Double, 0, 100, 100, true},
    {"keyframe_interval", "Keyframe Interval", Kind::Integer, 2, 12, 4, false},
    {"keyframe_offset", "Keyframe Offset", Kind::Integer, 0, 11, 0, false},
    {"keyframe_placement", "Keyframe Placement", Kind::Choice, 0, 1, 0, false},
    {"keyframe_manual", "Manual Keyframes", Kind::Double, 0, 1, 0, true},
    {"keyframe_region", "Stabilize Region", Kind::Choice, 0, 3, 0, false},
    {"keyframe_region_expand", "Region Expand (%)", Kind::Double, 0, 50, 10, true},
    {"keyframe_region_softness", "Region Softness (%)", Kind::Double, 0, 25, 5, true},
    {"automatic_mouth_source", "Automatic Mouth Source", Kind::Choice, 0, 2, 0, false},
    {"keyframe_small_faces", "Stabilize Small Faces", Kind::Boolean, 0, 1, 0, false},
    {"frame_edge_fill", "Frame-Edge Fill", Kind::Choice, 0, 1, 0, false},
    {"plate_grain_mix", "Grain Mix", Kind::Double, 0, 1, 0, false},
    {"automatic_placement_softness", "Detail Placement Softness", Kind::Double, 0, 8, 1.5, false},
    {"temporal_stabilize", "Temporal Stabilize", Kind::Boolean, 0, 1, 0, false},
}};

// std::array value-initialises missing rows, so a dropped row would compile silently; the last
// rows are checked by identifier to catch that.
constexpr bool SameText(const char* a, const char* b) {
    // Has to precede the loop, which dereferences both pointers. Null equals only null, so an
    // empty row whose identifier is null compares unequal to the expected text and stops the
    // build.
    if (a == nullptr || b == nullptr) return a == b;
    // Testing only a for its end is enough: if b ends first, its null character differs from the
    // character in a and the loop stops there.
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // True only when both texts ended together. For "mix" against "mixer" the loop stops at the
    // end of the first, and the null character is compared with 'e', which gives false.
    return *a == *b;
}
// A dropped row moves the later ones up and leaves the last place empty, so looking at the last
// identifier is enough to notice it. Two rows swapped further up would still pass; their order has
// to be kept in step with kFaceControlMembers by hand.
static_assert(SameText(kFaceParameters.back().id, "mouth_mix"));
// Whoever appends a row has to change the table's size and this identifier together.
static_assert(SameText(kOperationalParameters.back().id, "temporal_stabilize"));

}  // namespace

const char* OperationalParameterKindName(OperationalParameterKind kind) noexcept {
    // There is no default case, so a compiler with switch warnings can point at a kind added
    // without a name.
    switch (kind) {
        case OperationalParameterKind::Choice: return "choice";
        case OperationalParameterKind::Double: return "double";
        case OperationalParameterKind::Integer: return "integer";
        case OperationalParameterKind::Boolean: return "boolean";
    }
    // Reached by a value outside the four kinds. The function is noexcept, so it answers with a
    // text instead of throwing; the result is never null.
    return "unknown";
}

// Returns a reference to the constant table and copies nothing.
const FaceParameterTable& FaceParameterSchema() noexcept { return kFaceParameters; }

const OperationalParameterTable& OperationalParameterSchema() noexcept { return kOperationalParameters; }

// Returns null for an unknown identifier, so the result must be tested before use. The comparison
// is exact and case-sensitive and looks at identifiers only: "mouth_mix" finds the last row, while
// its label "Mouth Mix" finds nothing.
const FaceParameterSpec* FindFaceParameter(std::string_view id) noexcept {
    // The loop variable must stay a reference. With a copy, the address returned below would point
    // at a local that is gone once the function returns.
    for (const FaceParameterSpec& row : kFaceParameters) {
        if (id == row.id) return &row;
    }
    return nullptr;
}

// Searches the operational rows alone, so "mix" is found here and not by FindFaceParameter, and
// "blink" the other way round.
const OperationalParameterSpec* FindOperationalParameter(std::string_view id) noexcept {
    for (const OperationalParameterSpec& row : kOperationalParameters) {
        // The first match wins, so a second row with the same identifier could never be reached;
        // identifiers have to be unique within the table.
        if (id == row.id) return &row;
    }
    return nullptr;
}

}  // namespace velmora
