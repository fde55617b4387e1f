#include "presets/VelmoraPreset.h"

#include <cmath>

#include "presets/PresetFormatInternal.h"

namespace velmora {
namespace {

// Choices, integers and booleans: a negative value fails every range.
bool IntegerInRange(int32_t value, uint32_t lo, uint32_t hi) noexcept {
    const uint32_t v = static_cast<uint32_t>(value);
    return v >= lo && v <= hi;
}

// Finite, not negative (-0 passes as 0) and not above the upper bound.
bool DoubleInRange(double value, double hi) noexcept { return std::isfinite(value) && !(value < 0.0) && value <= hi; }

bool OperationalValuesValid(const VelmoraPreset& p) {
    return IntegerInRange(p.input_encoding, 0, 4) && IntegerInRange(p.inference_backend, 0, 3) &&
           IntegerInRange(p.gpu_device, 0, 31) && IntegerInRange(p.cuda_failure_policy, 0, 1) &&
           DoubleInRange(p.mix, 1) && IntegerInRange(p.no_face_behavior, 0, 1) &&
           IntegerInRange(p.temporal_consistency, 0, 2) && IntegerInRange(p.uhd_detail_reprojection, 0, 2) &&
           IntegerInRange(p.uhd_detail_temporal_denoise, 0, 3) && DoubleInRange(p.uhd_detail_reprojection_blend, 1) &&
           IntegerInRange(p.decoded_pixel_cache_mb, 0, 2048) && IntegerInRange(p.face_selection, 0, 3) &&
           DoubleInRange(p.face_detection_crop_left, 1) && DoubleInRange(p.face_detection_crop_right, 1) &&
           DoubleInRange(p.face_detection_crop_top, 1) && DoubleInRange(p.face_detection_crop_bottom, 1) &&
           IntegerInRange(p.show_face_detectable_region, 0, 1) && IntegerInRange(p.preview_policy, 0, 3) &&
           IntegerInRange(p.manual_preview_tier, 0, 2) && IntegerInRange(p.detail_consistency, 0, 2) &&
           IntegerInRange(p.generated_feature_detail, 0, 1) && IntegerInRange(p.uhd_mouth_pixels, 0, 1) &&
           IntegerInRange(p.automatic_mouth_source, 0, 2) && IntegerInRange(p.uhd_eye_pixels, 0, 1) &&
           DoubleInRange(p.mouth_motion_smoothing, 100) && DoubleInRange(p.eye_motion_smoothing, 100) &&
           ValidFaceRegionMaskSettings(p.mask) && IntegerInRange(p.motion_blur, 0, 2) &&
           DoubleInRange(p.motion_blur_shutter_angle, 360) && DoubleInRange(p.keyframe_stabilizer, 100) &&
           IntegerInRange(p.keyframe_interval, 2, 12) && IntegerInRange(p.keyframe_offset, 0, 11) &&
           IntegerInRange(p.keyframe_small_faces, 0, 1) && IntegerInRange(p.keyframe_placement, 0, 1) &&
           IntegerInRange(p.keyframe_region, 0, 3) && DoubleInRange(p.keyframe_region_expand, 50) &&
           DoubleInRange(p.keyframe_region_softness, 25) && IntegerInRange(p.frame_edge_fill, 0, 1) &&
           DoubleInRange(p.plate_grain_mix, 1) && DoubleInRange(p.automatic_placement_softness, 8);
}

}  // namespace

FaceRegionMaskSettings DefaultPresetMaskSettings() noexcept {
    FaceRegionMaskSettings m{};
    m.mode = 0;
    m.expand = 0.0;
    m.feather = 3.0;
    m.eyeLeft = 0;
    m.eyeRight = 0;
    m.brows = 0;
    m.nose = 0;
    m.mouth = 1;
    m.cheeks = 0;
    m.jaw = 0;
    m.forehead = 0;
    m.output = 0;
    return m;
}

VelmoraPreset DefaultVelmoraPreset(std::string name) {
    VelmoraPreset preset;
    preset.name = std::move(name);
    return preset;
}

std::vector<VelmoraPreset> BuiltInVelmoraPresets() {
    std::vector<VelmoraPreset> presets;
    presets.reserve(2);
    VelmoraPreset quality = DefaultVelmoraPreset(std::string(kMaxQualityPreviewPresetName));
    quality.preview_policy = 1;       // Maximum Quality
    quality.manual_preview_tier = 1;  // Full
    presets.push_back(std::move(quality));
    VelmoraPreset responsive = DefaultVelmoraPreset(std::string(kMaxResponsivenessPreviewPresetName));
    responsive.preview_policy = 2;  // Maximum Responsiveness
    presets.push_back(std::move(responsive));
    return presets;
}

bool IsBuiltInVelmoraPresetName(std::string_view name) noexcept {
    return name == kMaxQualityPreviewPresetName || name == kMaxResponsivenessPreviewPresetName;
}

int VelmoraPresetSelectionIndex(const std::vector<VelmoraPreset>& presets, std::string_view name) noexcept {
    if (name.empty()) return 0;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        if (presets[i].name == name) return static_cast<int>(i) + 1;
    }
    return 0;
}

Status ValidateVelmoraPreset(const VelmoraPreset& preset) {
    Status name = preset_format::ValidateName(preset.name);
    if (!name.ok()) return name;

    inference::VelmoraParameters canonical;
    bool faceValid = inference::CanonicalizeVelmoraParameters(preset.face, canonical).ok();
    for (std::size_t i = 0; faceValid && i < inference::kFaceControlCount; ++i) {
        const auto member = inference::kFaceControlMembers[i];
        faceValid = canonical.*member == preset.face.*member;
    }
    if (!faceValid) {
        return Status::Error(StatusCode::InvalidArgument, "Preset contains an invalid or out-of-range face control");
    }
    if (!OperationalValuesValid(preset)) {
        return Status::Error(StatusCode::InvalidArgument, "Preset contains an invalid operational value");
    }
    return Status::Success();
}

}  // namespace velmora
