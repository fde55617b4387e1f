/*
 * Defines what a valid preset is and supplies the default and built-in ones. ValidateVelmoraPreset
 * checks the name first, then the face controls, then the operational values, and returns the
 * first failure. Nothing is corrected along the way: a value outside its range is refused, not
 * clamped. ValidateName is separate so that a bare name can be checked without a whole preset, as
 * the store does when removing one.
 */
#include "presets/VelmoraPreset.h"

#include <cmath>

#include "presets/PresetFormatInternal.h"

namespace velmora {
namespace {

// Choices, integers and booleans: a negative value fails every range.
bool IntegerInRange(int32_t value, uint32_t lo, uint32_t hi) noexcept {
    // The cast turns -1 into 4294967295, which lies above every upper bound used here, so no
    // separate sign test is needed.
    const uint32_t v = static_cast<uint32_t>(value);
    return v >= lo && v <= hi;
}

// Finite, not negative (-0 passes as 0) and not above the upper bound.
bool DoubleInRange(double value, double hi) noexcept { return std::isfinite(value) && !(value < 0.0) && value <= hi; }

// All bounds are inclusive, and apart from the mask, which has its own validator, each field is
// judged on its own. A field added to the record is not range-checked until it is listed here.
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

namespace preset_format {
namespace {

Status Invalid(std::string message) { return Status::Error(StatusCode::InvalidArgument, std::move(message)); }

// Decodes each sequence and rejects it if it is cut short, longer than necessary, a surrogate or
// above the Unicode maximum. Empty text counts as well formed.
bool WellFormedUtf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        uint32_t codePoint = 0;
        // Lowest code point that needs this sequence length; anything below it should have used
        // fewer bytes.
        uint32_t smallest = 0;
        if (lead >= 0xC0 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4;
            codePoint = lead & 0x07u;
            smallest = 0x10000;
        } else {
            // Reached for a continuation byte (0x80 to 0xBF) in lead position and for 0xF8 and
            // above.
            return false;
        }
        // Compares with the bytes left, which cannot wrap because i is less than size, and keeps
        // the loop below inside the text.
        if (length > size - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = bytes[i + k];
            if (next < 0x80 || next > 0xBF) return false;
            // Each continuation byte adds six bits. For 0xC3 0xA9 the lead gives 3, and (3 << 6) |
            // 0x29 is 0xE9.
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        // Example: 0xC0 0x80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
        if (codePoint < smallest) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        if (codePoint > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

}  // namespace

// The name rules live with the record they check; the presets file and the store use them too.
Status ValidateName(std::string_view name) {
    // The empty case must come first, since front() and back() below need at least one character.
    if (name.empty()) return Invalid("Preset name must not be empty");
    // The limit counts bytes, not characters: 32 two-byte characters already fill it.
    if (name.size() > kMaxPresetNameBytes) return Invalid("Preset name exceeds 64 UTF-8 bytes");
    if (!WellFormedUtf8(name)) return Invalid("Preset name is not valid UTF-8");
    if (name == kNoPresetSelectorLabel) return Invalid("Preset name is reserved by the preset selector");
    if (name.front() == ' ' || name.back() == ' ') return Invalid("Preset name must not begin or end with a space");
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and look like a
        // control character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return Invalid("Preset name contains a control character");
    }
    return Status::Success();
}

}  // namespace preset_format

// Mouth is the only region flag set to 1, and the feather starts at 3 while the expansion starts
// at 0.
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

// Sets the name and leaves every other member as default construction made it. The name is not
// checked here.
VelmoraPreset DefaultVelmoraPreset(std::string name) {
    VelmoraPreset preset;
    preset.name = std::move(name);
    return preset;
}

// Builds a new list on each call, so callers may change theirs freely. Both entries start from the
// defaults and differ from them only in the name and the preview fields set here.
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

// Compares exact bytes, so a different letter case is not a built-in name. ValidateName does not
// make this check, which is why the store calls both.
bool IsBuiltInVelmoraPresetName(std::string_view name) noexcept {
    return name == kMaxQualityPreviewPresetName || name == kMaxResponsivenessPreviewPresetName;
}

// Positions count from 1, and 0 stands for both an empty name and a name not in the list. For the
// presets "A" and "B", the name "B" gives 2.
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
    // The face controls have no range table here. The inference code produces its canonical form,
    // and the preset passes only if that form equals what it already holds.
    bool faceValid = inference::CanonicalizeVelmoraParameters(preset.face, canonical).ok();
    for (std::size_t i = 0; faceValid && i < inference::kFaceControlCount; ++i) {
        const auto member = inference::kFaceControlMembers[i];
        // An exact comparison: any control that canonicalizing would change makes the preset
        // invalid. NaN fails as well, since it is unequal even to itself.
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
