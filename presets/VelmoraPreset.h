#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "image/FaceRegionMask.h"
#include "presets/FaceControlValues.h"

namespace velmora {

// The mask part of the default preset: the mask defaults of the schema tables.
FaceRegionMaskSettings DefaultPresetMaskSettings() noexcept;

// A named snapshot of the 25 face controls and 51 of the 54 operational settings. Every member
// but name, face and mask is stored under the key of the parameter it snapshots. Choices hold the
// option index; booleans hold 0 or 1. The member order is not the schema order: code that walks
// a preset does so by member.
struct VelmoraPreset {
    std::string name;
    inference::VelmoraParameters face;
    int32_t input_encoding = 1;
    int32_t inference_backend = 0;
    int32_t gpu_device = 0;
    int32_t cuda_failure_policy = 1;
    double mix = 1.0;
    int32_t no_face_behavior = 0;
    int32_t temporal_consistency = 0;
    int32_t uhd_detail_reprojection = 1;
    int32_t uhd_detail_temporal_denoise = 1;
    double uhd_detail_reprojection_blend = 1.0;
    int32_t decoded_pixel_cache_mb = 128;
    int32_t face_selection = 0;
    double face_detection_crop_left = 0.0;
    double face_detection_crop_right = 0.0;
    double face_detection_crop_top = 0.0;
    double face_detection_crop_bottom = 0.0;
    int32_t show_face_detectable_region = 0;
    int32_t preview_policy = 0;
    int32_t manual_preview_tier = 0;
    int32_t detail_consistency = 0;
    int32_t generated_feature_detail = 0;
    int32_t uhd_mouth_pixels = 0;
    int32_t automatic_mouth_source = 0;
    int32_t uhd_eye_pixels = 0;
    double mouth_motion_smoothing = 0.0;
    double eye_motion_smoothing = 0.0;
    FaceRegionMaskSettings mask = DefaultPresetMaskSettings();
    int32_t motion_blur = 0;
    double motion_blur_shutter_angle = 180.0;
    double keyframe_stabilizer = 100.0;
    int32_t keyframe_interval = 4;
    int32_t keyframe_offset = 0;
    int32_t keyframe_small_faces = 0;
    int32_t keyframe_placement = 0;
    int32_t keyframe_region = 0;
    double keyframe_region_expand = 10.0;
    double keyframe_region_softness = 5.0;
    int32_t frame_edge_fill = 0;
    double plate_grain_mix = 0.0;
    double automatic_placement_softness = 1.5;
};

inline constexpr std::string_view kMaxQualityPreviewPresetName = "Max Quality Preview";
inline constexpr std::string_view kMaxResponsivenessPreviewPresetName = "Max Responsiveness Preview";
inline constexpr std::string_view kNoPresetSelectorLabel = "(No Preset)";

// The record with every default and the given name. Performs no name check.
VelmoraPreset DefaultVelmoraPreset(std::string name);

// The two presets that exist only in code, in selector order; rebuilt on every call.
std::vector<VelmoraPreset> BuiltInVelmoraPresets();

// Exact, case-sensitive comparison with the two built-in names.
bool IsBuiltInVelmoraPresetName(std::string_view name) noexcept;

// Selector index of the first preset with exactly that name (1-based; 0 is "(No Preset)"), or 0
// when the name is empty or not in the list.
int VelmoraPresetSelectionIndex(const std::vector<VelmoraPreset>& presets, std::string_view name) noexcept;

// Code 0 when the name and every value are acceptable; code 7 with the first rule that fails.
Status ValidateVelmoraPreset(const VelmoraPreset& preset);

}  // namespace velmora
