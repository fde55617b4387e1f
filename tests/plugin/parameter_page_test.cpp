/*
 * Loads the plug-in into the test host and compares the parameters, hints and clips it declares
 * with the tables below. Declarations walks the host's parameters in the order they were defined
 * and flattens each property set into a Declared of plain text, which can be compared with its row
 * of kGolden and printed when it differs. Properties read this way include what the host fills in
 * by default, so a separate test goes through the recorded calls to see what the plug-in set
 * itself. Adding, moving or changing a parameter means editing kGolden, and kHints where its hint
 * changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "install/MachineIdentity.h"
#include "platform/SystemMemory.h"
#include "presets/ParameterSchema.h"
#include "tests/plugin/FixedMemory.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

// One declared parameter as the host holds it after describe-in-context. Flags name what differs
// from the OFX defaults: static (no animation), transient (not saved), quiet (no render on change),
// noundo, disabled, secret, closed (group), scale (double type), and the string type label, multi
// or path (with exists when the file must exist).
struct Declared {
    // The name the plug-in defined the parameter under. It is also the key into kHints and the
    // handle for finding the property set again.
    std::string id;
    // The OFX type without its common prefix: OfxParamTypeDouble is held as Double. Other fields
    // depend on it, since Summarize fills the range, increment and options just for the kinds that
    // have them.
    std::string kind;
    // The group the parameter sits in, empty at the top level. Groups can be nested: group_Masking
    // names group_Advanced here.
    std::string parent;
    // Whether the Controls page lists the parameter. It does not follow from parent:
    // preview_policy is listed without being in a group, and the group rows are not listed
    // themselves although the parameters inside them are.
    bool pageChild = false;
    // Equal to the id for internal parameters such as rights_checkbox and viewer_refresh_epoch,
    // which are secret.
    std::string label;
    // For a choice this is the index into options: input_encoding has 1, which is sRGB, the second
    // entry. An empty text means either a kind without a value, such as a group or a button, or a
    // string that defaults to empty; kind tells the two apart.
    std::string defaultValue;
    // The hard limits as min..max, filled for doubles and integers. For many face controls they
    // reach ten times as far as the wider slider end: smile has a slider of -0.3..1.3 and limits
    // of -13..13.
    std::string range;
    // The ends of the slider, which may lie well inside the hard limits. viewer_refresh_epoch
    // shows 0..1 but can count up to 2147483647.
    std::string display;
    // The slider's step, kept for doubles; an integer leaves this empty even though it has a
    // range.
    std::string increment;
    // The entries of a choice in index order, joined by a bar. The value of a choice is an index,
    // so swapping two entries would give a stored value another meaning; that is why the order is
    // part of the comparison.
    std::string options;
    // Words separated by single spaces, in the order Summarize pushes them. The comparison is
    // plain text, so a row written as secret static would fail where the host gives static secret.
    std::string flags;

    // Compares all eleven fields, and takes in a new field without further work.
    bool operator==(const Declared&) const = default;
};

// Names each field, so that a failed row shows which property differs. Unlike the comparison it
// has to be extended by hand: with a new field left out, two rows could be unequal and still print
// the same.
std::ostream& operator<<(std::ostream& out, const Declared& d) {
    return out << d.id << " kind=" << d.kind << " parent=" << d.parent << " child=" << d.pageChild
               << " label=" << d.label << " default=" << d.defaultValue << " range=" << d.range
               << " display=" << d.display << " increment=" << d.increment << " options=" << d.options
               << " flags=" << d.flags;
}

// "@CACHE" stands for the machine-dependent default of the decoded pixel cache.
const std::vector<Declared> kGolden = {
    {"Controls", "Page", "", false, "Controls", "", "", "", "", "", ""},
    {"preview_policy", "Choice", "", true, "Preview Policy", "0", "", "", "",
     "Adaptive|Maximum Quality|Maximum Responsiveness|Manual", "static"},
    {"temporal_stabilize", "Boolean", "", true, "Temporal Stabilize", "0", "", "", "", "", "static"},
    {"group_RightsCertification", "Group", "", false, "Rights Certification", "", "", "", "", "", ""},
    {"rights_status", "String", "group_RightsCertification", true, "Certification Status",
     "Certification required - Velmora is bypassed.", "", "", "", "", "static transient quiet noundo disabled label"},
    {"rights_open_notice", "PushButton", "group_RightsCertification", true, "Open legal notice", "", "", "", "", "",
     ""},
    {"rights_checkbox", "Boolean", "", false, "rights_checkbox", "0", "", "", "", "",
     "static transient quiet noundo secret"},
    {"rights_yes", "PushButton", "", false, "rights_yes", "", "", "", "", "", "secret"},
    {"rights_no", "PushButton", "", false, "rights_no", "", "", "", "", "", "secret"},
    {"rights_receipt", "String", "", false, "rights_receipt", "", "", "", "", "", "static quiet secret multi"},
    {"rights_release_attachment", "String", "", false, "rights_release_attachment", "", "", "", "", "",
     "static quiet secret multi"},
    {"rights_source_identity", "String", "", false, "rights_source_identity", "", "", "", "", "",
     "static quiet secret multi"},
    {"rights_source_locator", "String", "", false, "rights_source_locator", "", "", "", "", "",
     "static quiet secret multi"},
    {"rights_instance_identity", "String", "", false, "rights_instance_identity", "", "", "", "", "",
     "static quiet secret multi"},
    {"rights_dismissal_binding", "String", "", false, "rights_dismissal_binding", "", "", "", "", "",
     "static quiet secret multi"},
    {"rights_decision", "Integer", "", false, "rights_decision", "0", "0..2", "0..2", "", "", "static quiet secret"},
    {"rights_epoch", "Integer", "", false, "rights_epoch", "0", "0..2147483647", "0..1", "", "",
     "static transient noundo secret"},
    {"rights_auto_trigger", "Integer", "", false, "rights_auto_trigger", "0", "0..2147483647", "0..1", "", "",
     "static transient noundo secret"},
    {"rights_auto_decision_trigger", "Integer", "", false, "rights_auto_decision_trigger", "0", "0..2147483647", "0..1",
     "", "", "static transient noundo secret"},
    {"group_Mouth", "Group", "", false, "Mouth", "", "", "", "", "", ""},
    {"group_Eyes", "Group", "", false, "Eyes", "", "", "", "", "", ""},
    {"group_Pose", "Group", "", false, "Pose", "", "", "", "", "", ""},
    {"group_Expression", "Group", "", false, "Expression", "", "", "", "", "", ""},
    {"group_FineTuning", "Group", "", false, "Fine-Tuning", "", "", "", "", "", "closed"},
    {"group_FaceDetection", "Group", "", false, "Face Detection", "", "", "", "", "", ""},
    {"group_Temporal", "Group", "", false, "Temporal", "", "", "", "", "", "closed"},
    {"group_UhdDetail", "Group", "", false, "UHD Detail", "", "", "", "", "", "closed"},
    {"group_Performance", "Group", "", false, "Performance", "", "", "", "", "", "closed"},
    {"group_Presets", "Group", "", false, "Presets", "", "", "", "", "", "closed"},
    {"aaa", "Double", "group_Mouth", true, "AAA", "0", "-1200..1200", "-30..120", "1", "", ""},
    {"eee", "Double", "group_Mouth", true, "EEE", "0", "-200..200", "-20..15", "0.2", "", ""},
    {"woo", "Double", "group_Mouth", true, "WOO", "0", "-200..200", "-20..15", "0.2", "", ""},
    {"smile", "Double", "group_Mouth", true, "Smile", "0", "-13..13", "-0.3..1.3", "0.01", "", ""},
    {"retargeting_mouth", "Double", "group_Mouth", true, "Retargeting Mouth", "0", "-10..10", "-1..1", "0.01", "", ""},
    {"pupil_x", "Double", "group_Eyes", true, "Pupil X", "0", "-150..150", "-15..15", "0.5", "", ""},
    {"pupil_y", "Double", "group_Eyes", true, "Pupil Y", "0", "-150..150", "-15..15", "0.5", "", ""},
    {"rotate_pitch", "Double", "group_Pose", true, "Rotate Pitch", "0", "-200..200", "-20..20", "0.5", "", ""},
    {"rotate_yaw", "Double", "group_Pose", true, "Rotate Yaw", "0", "-200..200", "-20..20", "0.5", "", ""},
    {"rotate_roll", "Double", "group_Pose", true, "Rotate Roll", "0", "-200..200", "-20..20", "0.5", "", ""},
    {"blink", "Double", "group_Eyes", true, "Blink", "0", "-200..200", "-20..5", "0.5", "", ""},
    {"eyebrow", "Double", "group_Eyes", true, "Eyebrow", "0", "-150..150", "-10..15", "0.5", "", ""},
    {"wink", "Double", "group_Eyes", true, "Wink Screen Left", "0", "-250..250", "0..25", "0.5", "", ""},
    {"wink_right", "Double", "group_Eyes", true, "Wink Screen Right", "0", "-250..250", "0..25", "0.5", "", ""},
    {"retargeting_eyes", "Double", "group_Eyes", true, "Retargeting Eyes", "0", "-10..10", "-1..1", "0.01", "", ""},
    {"source_expression_neutralize", "Double", "group_Expression", true, "Neutralize", "0", "0..1", "0..1", "0.01", "",
     ""},
    {"gaze_left_x", "Double", "group_FineTuning", true, "Gaze Screen Left X", "0", "-150..150", "-15..15", "0.5", "",
     ""},
    {"gaze_left_y", "Double", "group_FineTuning", true, "Gaze Screen Left Y", "0", "-150..150", "-15..15", "0.5", "",
     ""},
    {"gaze_right_x", "Double", "group_FineTuning", true, "Gaze Screen Right X", "0", "-150..150", "-15..15", "0.5", "",
     ""},
    {"gaze_right_y", "Double", "group_FineTuning", true, "Gaze Screen Right Y", "0", "-150..150", "-15..15", "0.5", "",
     ""},
    {"eyebrow_left", "Double", "group_FineTuning", true, "Eyebrow Screen Left", "0", "-150..150", "-10..15", "0.5", "",
     ""},
    {"eyebrow_right", "Double", "group_FineTuning", true, "Eyebrow Screen Right", "0", "-150..150", "-10..15", "0.5",
     "", ""},
    {"pose_mix", "Double", "group_FineTuning", true, "Pose Mix", "1", "0..1", "0..1", "0.01", "", ""},
    {"eyes_mix", "Double", "group_FineTuning", true, "Eyes Mix", "1", "0..1", "0..1", "0.01", "", ""},
    {"mouth_mix", "Double", "group_FineTuning", true, "Mouth Mix", "1", "0..1", "0..1", "0.01", "", ""},
    {"group_Advanced", "Group", "", false, "Advanced", "", "", "", "", "", "closed"},
    {"automatic_mouth_source", "Choice", "group_Advanced", true, "Automatic Mouth Source", "0", "", "", "",
     "Auto|Photographed|Generated (Legacy)", "static"},
    {"frame_edge_fill", "Choice", "group_Advanced", true, "Frame-Edge Fill", "0", "", "", "", "Own Face|Black",
     "static"},
    {"group_Masking", "Group", "group_Advanced", false, "Masking", "", "", "", "", "", "closed"},
    {"mask_mode", "Choice", "group_Masking", true, "Mask", "0", "", "", "", "Off|Whole Face|Custom Regions", "static"},
    {"mask_output", "Choice", "group_Masking", true, "Mask Output", "0", "", "", "", "Full Frame|Masked Region (Alpha)",
     "static secret"},
    {"mask_expand", "Double", "group_Masking", true, "Expand / Contract (%)", "0", "-50..50", "-50..50", "0.5", "",
     "secret"},
    {"mask_feather", "Double", "group_Masking", true, "Feather (%)", "3", "0..25", "0..25", "0.5", "", "secret"},
    {"mask_eye_left", "Choice", "group_Masking", true, "Eye - Screen Left", "0", "", "", "", "Off|Edit|Protect",
     "static secret"},
    {"mask_eye_right", "Choice", "group_Masking", true, "Eye - Screen Right", "0", "", "", "", "Off|Edit|Protect",
     "static secret"},
    {"mask_brows", "Choice", "group_Masking", true, "Eyebrows", "0", "", "", "", "Off|Edit|Protect", "static secret"},
    {"mask_nose", "Choice", "group_Masking", true, "Nose", "0", "", "", "", "Off|Edit|Protect", "static secret"},
    {"mask_mouth", "Choice", "group_Masking", true, "Mouth", "1", "", "", "", "Off|Edit|Protect", "static secret"},
    {"mask_cheeks", "Choice", "group_Masking", true, "Cheeks", "0", "", "", "", "Off|Edit|Protect", "static secret"},
    {"mask_jaw", "Choice", "group_Masking", true, "Jaw / Chin", "0", "", "", "", "Off|Edit|Protect", "static secret"},
    {"mask_forehead", "Choice", "group_Masking", true, "Forehead", "0", "", "", "", "Off|Edit|Protect",
     "static secret"},
    {"mask_overlay", "Boolean", "group_Masking", true, "Show Mask Overlay", "0", "", "", "", "",
     "static transient secret"},
    {"group_Output", "Group", "", false, "Output", "", "", "", "", "", ""},
    {"input_encoding", "Choice", "group_Output", true, "Input Encoding", "1", "", "", "",
     "Auto|sRGB|Rec709 Gamma 2.4|DaVinci Intermediate|ACEScct", "static"},
    {"inference_backend", "Choice", "group_Output", true, "Inference Backend", "0", "", "", "", "Auto|CPU|CUDA|Core ML",
     "static"},
    {"gpu_device", "Integer", "group_Output", true, "GPU Device", "0", "0..31", "0..31", "", "", "static"},
    {"cuda_failure_policy", "Choice", "group_Output", true, "CUDA Failure Policy", "1", "", "", "",
     "Fail Render|Fall Back to CPU", "static"},
    {"uhd_detail_reprojection", "Choice", "group_UhdDetail", true, "UHD Detail Reprojection", "1", "", "", "",
     "Off|Auto|Always", "static"},
    {"uhd_detail_reprojection_blend", "Double", "group_UhdDetail", true, "UHD Detail Reprojection Blend", "1", "0..1",
     "0..1", "0.01", "", ""},
    {"uhd_detail_temporal_denoise", "Choice", "group_UhdDetail", true, "UHD Detail Temporal Denoise", "1", "", "", "",
     "Off|Standard|Strong|Robust", "static"},
    {"generated_feature_detail", "Choice", "group_UhdDetail", true, "Generated Feature Detail", "0", "", "", "",
     "Off|Real-ESRGAN", "static"},
    {"uhd_mouth_pixels", "Choice", "group_UhdDetail", true, "Mouth Pixels", "0", "", "", "",
     "Automatic|Warp Source Only", "static"},
    {"uhd_eye_pixels", "Choice", "group_UhdDetail", true, "Eye Pixels", "0", "", "", "", "Automatic|Warp Source Only",
     "static"},
    {"plate_grain_mix", "Double", "group_UhdDetail", true, "Grain Mix", "0", "0..1", "0..1", "0.01", "", "static"},
    {"automatic_placement_softness", "Double", "group_UhdDetail", true, "Detail Placement Softness", "1.5", "0..8",
     "0..8", "0.1", "", "static"},
    {"generated_detail_model_pack", "String", "group_UhdDetail", true, "Detail Model Pack", "", "", "", "", "",
     "static secret path exists"},
    {"generated_detail_pack_status", "String", "group_UhdDetail", true, "Detail Status",
     "Real-ESRGAN is used automatically when UHD reprojection is active.", "", "", "", "",
     "static transient quiet noundo disabled secret multi"},
    {"detail_consistency", "Choice", "group_Temporal", true, "Detail Consistency", "0", "", "", "",
     "Off|Standard|Strong", "static"},
    {"mix", "Double", "group_Output", true, "Mix", "1", "0..1", "0..1", "0.01", "", ""},
    {"no_face_behavior", "Choice", "group_Output", true, "No Face", "0", "", "", "", "Pass Through|Fail Render",
     "static"},
    {"temporal_consistency", "Choice", "group_Temporal", true, "Temporal Consistency", "0", "", "", "",
     "Off|Standard|Strong", "static"},
    {"mouth_motion_smoothing", "Double", "group_Temporal", true, "Mouth Motion Smoothing", "0", "0..100", "0..100", "1",
     "", ""},
    {"eye_motion_smoothing", "Double", "group_Temporal", true, "Eye Motion Smoothing", "0", "0..100", "0..100", "1", "",
     ""},
    {"motion_blur", "Choice", "group_Temporal", true, "Motion Blur", "0", "", "", "",
     "Off|Invented Detail|Invented Detail and Face", "static"},
    {"motion_blur_shutter_angle", "Double", "group_Temporal", true, "Shutter Angle", "180", "0..360", "0..360", "1", "",
     ""},
    {"keyframe_stabilizer", "Double", "group_Temporal", true, "Keyframe Stabilizer", "100", "0..100", "0..100", "1", "",
     ""},
    {"keyframe_small_faces", "Boolean", "group_Temporal", true, "Stabilize Small Faces", "0", "", "", "", "", "static"},
    {"keyframe_region", "Choice", "group_Temporal", true, "Stabilize Region", "0", "", "", "",
     "Whole Face|Eyes|Mouth|Eyes and Mouth", "static"},
    {"keyframe_region_expand", "Double", "group_Temporal", true, "Region Expand (%)", "10", "0..50", "0..50", "0.5", "",
     ""},
    {"keyframe_region_softness", "Double", "group_Temporal", true, "Region Softness (%)", "5", "0..25", "0..25", "0.5",
     "", ""},
    {"keyframe_placement", "Choice", "group_Temporal", true, "Keyframe Placement", "0", "", "", "",
     "Every N Frames|Manual", "static"},
    {"keyframe_interval", "Integer", "group_Temporal", true, "Keyframe Interval", "4", "2..12", "2..12", "", "",
     "static"},
    {"keyframe_offset", "Integer", "group_Temporal", true, "Keyframe Offset", "0", "0..11", "0..11", "", "", "static"},
    {"keyframe_manual", "Double", "group_Temporal", true, "Manual Keyframes", "0", "0..1", "0..1", "1", "", ""},
    {"keyframe_status", "String", "group_Temporal", true, "Keyframes", "No manual keyframes.", "", "", "", "",
     "static transient quiet noundo disabled secret multi"},
    {"decoded_pixel_cache_mb", "Integer", "group_Performance", true, "Decoded Pixel Cache (MB)", "@CACHE", "0..2048",
     "0..512", "", "", "static quiet"},
    {"manual_preview_tier", "Choice", "group_Performance", true, "Manual Preview Tier", "0", "", "", "",
     "Preview|Full|Economy", "static"},
    {"reset_adaptive_profile", "PushButton", "group_Performance", true, "Reset Performance Profile", "", "", "", "", "",
     ""},
    {"face_selection", "Choice", "group_FaceDetection", true, "Face to Adjust", "0", "", "", "",
     "1st Face|2nd Face|3rd Face|4th Face", "static"},
    {"face_detection_crop_left", "Double", "group_FaceDetection", true, "Detection Crop Left", "0", "0..1", "0..1",
     "0.01", "", "scale"},
    {"face_detection_crop_right", "Double", "group_FaceDetection", true, "Detection Crop Right", "0", "0..1", "0..1",
     "0.01", "", "scale"},
    {"face_detection_crop_top", "Double", "group_FaceDetection", true, "Detection Crop Top", "0", "0..1", "0..1",
     "0.01", "", "scale"},
    {"face_detection_crop_bottom", "Double", "group_FaceDetection", true, "Detection Crop Bottom", "0", "0..1", "0..1",
     "0.01", "", "scale"},
    {"show_face_detectable_region", "Boolean", "group_FaceDetection", true, "Show Face Detectable Region", "0", "", "",
     "", "", "static"},
    {"preset_selection", "Choice", "group_Presets", true, "Preset", "0", "", "", "",
     "(No Preset)|Max Quality Preview|Max Responsiveness Preview", "static transient quiet noundo"},
    {"preset_name", "String", "group_Presets", true, "Preset Name", "", "", "", "", "",
     "static transient quiet noundo"},
    {"preset_save", "PushButton", "group_Presets", true, "Save Preset", "", "", "", "", "", ""},
    {"preset_recall", "PushButton", "group_Presets", true, "Recall Preset", "", "", "", "", "", ""},
    {"preset_delete", "PushButton", "group_Presets", true, "Delete Preset", "", "", "", "", "", ""},
    {"preset_refresh", "PushButton", "group_Presets", true, "Refresh Presets", "", "", "", "", "", ""},
    {"viewer_refresh_epoch", "Integer", "", false, "viewer_refresh_epoch", "0", "0..2147483647", "0..1", "", "",
     "static transient noundo secret"},
};

// Exact hint texts by parameter id; the order of the entries does not matter. Face controls have
// no entry, because LabelsAndHints builds their hint from the face table. A declared parameter
// that is neither here nor a face control must have an empty hint, so taking an entry out does not
// switch its check off: the test then expects no hint at all.
const std::
    map<std::string, std::string>
        kHints =
            {
                {"preview_policy",
                 "Adaptive learns warm decoder latency on this machine. Maximum Quality uses the approved final tier while moving; Maximum Responsiveness uses Preview, never Economy; Manual uses Manual Preview Tier. Automatic policies never select Economy. Inference Backend independently forces CPU, CUDA, or Core ML."},
                {"temporal_stabilize",
                 "Off by default, for fast keyframing: Keyframe Stabilizer, Temporal Consistency, Detail Consistency, UHD Detail Temporal Denoise, Motion Smoothing, Motion Blur and Frame-Edge Fill stop, and each frame renders from itself alone. Their settings are kept. Turn it on before a final render: it applies to exports too."},
                {"automatic_mouth_source",
                 "Used while Mouth Pixels is Automatic, on settled Full renders with UHD detail active. Auto takes the shape and shading of every part the edit changes, including eyes, brows and head turns, from UHD Off's picture, and lines up the photograph's fine detail (pores, stubble, fine lines) with it. A new mouth opening takes no photographed detail, and lids the edit closes take none from the open eye. The Keyframe Stabilizer also steadies that detail. Photographed warps the photographed lips and skin however far the edit stretches them, generating only the new opening and patches the warp cannot follow. Generated (Legacy) is the older blend of photographed and generated pixels."},
                {"frame_edge_fill",
                 "What the face models see past the frame edge when a face crosses it, on settled and final renders. Own Face shows them the same person from the nearest frame where the whole face is visible, which keeps the edit steadier near the edge. Black shows them black, and reads no extra frames: use it if your host slows down because it fetches every frame a render declares. Either way the edited picture only ever holds pixels from inside the frame, faces away from the edge are not affected, and interactive previews use Black."},
                {"mask_mode",
                 "Whole Face limits replacement to a landmark face mask. Custom Regions lets you edit or protect individual areas. Outside the mask, original pixels are preserved."},
                {"mask_output",
                 "Full Frame composites the edit over the source. Masked Region (Alpha) outputs only the mask area as premultiplied RGBA and is transparent elsewhere, for compositing over the original or another layer. Expand / Contract dilates or erodes the matte and Feather softens its edge before premultiplying; Protect regions are transparent. Without a detected face the output is fully transparent."},
                {"mask_expand",
                 "Percent of face width. Positive expands (dilates), negative contracts (erodes). Protect regions always win. Large pose changes may need a wider mask."},
                {"mask_feather",
                 "Softens the boundary inward, in percent of face width. Pixels beyond the mask remain exactly original."},
                {"mask_eye_left",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_eye_right",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_brows",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_nose",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_mouth",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_cheeks",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_jaw",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_forehead",
                 "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding expansion and overlapping edits. Regions follow source landmarks."},
                {"mask_overlay",
                 "Green shows the allowed replacement area over the source. This visualization appears in output: turn it off before final rendering. Not saved in presets or projects."},
                {"inference_backend",
                 "Select Auto, or force CPU/CUDA/Core ML independently of Preview Policy. To force a specific CPU or CUDA quality route, combine this control with Preview Policy = Manual and Manual Preview Tier = Economy, Preview, or Full."},
                {"cuda_failure_policy", "Choose whether explicit CUDA errors fail or retry once on CPU"},
                {"uhd_detail_reprojection",
                 "Auto restores native source detail when the selected face crop exceeds 512 output pixels and full neural quality is requested, fading in by 576 pixels; smaller faces use the standard neural path. Always applies UHD processing at any face size."},
                {"uhd_detail_reprojection_blend",
                 "Scales native source detail: 0 removes the detail residual while preserving source-based edit geometry; 1 preserves full detail. Set UHD Detail Reprojection to Off to disable source-preserving reprojection."},
                {"uhd_detail_temporal_denoise",
                 "Motion-compensates and denoises UHD source detail on settled renders: Standard is subtle, Strong uses two frames on each side, Robust adds median-centered outlier rejection, and Off preserves the single-frame path"},
                {"generated_feature_detail",
                 "Real-ESRGAN enhances generated eye pixels and the mouth opening on settled Full renders while UHD detail is active, never the lips or skin around the mouth. Photographed skin, Warp Source Only features and protected regions stay unchanged. Uses installed models. Off disables enhancement."},
                {"uhd_mouth_pixels",
                 "Applies on settled Full renders while UHD detail is active. Automatic follows Advanced > Automatic Mouth Source; its default, Auto, takes the shape and shading UHD Off shows and adds the photograph's fine detail. Warp Source Only deforms the photographed mouth with no generated appearance, even with Generated Feature Detail Off. When the edit opens the mouth beyond the photograph, the photographed lips are kept and the newly revealed teeth and interior are generated behind a soft transition. Other unreliable areas stay unwarped. Warp Source Only also turns Auto off, so the rest of the face renders as with Generated (Legacy)."},
                {"uhd_eye_pixels",
                 "Applies on settled Full renders while UHD detail is active. With Mouth Pixels on Automatic and Automatic Mouth Source on Auto, eyes take UHD Off's shape and shading plus photographed fine detail, and lids the edit closes take none from the open eye. Otherwise Automatic combines photographed and generated eye pixels. Warp Source Only deforms the photographed eyes with no generated appearance and cannot create eyelid surfaces the source lacks. On head-pose edits the eyes follow the face around them. An eye whose own edit cannot be fitted on a frame moves with the face without that edit where the face around it moves evenly; otherwise it stays unwarped, as other unreliable areas do."},
                {"plate_grain_mix", "Adds grain matched to the footage over areas the edit generates, such as an opened mouth. 0 adds none and measures nothing. The footage's own grain on photographed skin is not affected."},
                {"automatic_placement_softness",
                 "Auto places the photograph's fine detail from the face's real edges, such as the lip line, and fills in smooth skin from them. This softens the edge between the two. Higher blends more gradually."},
                {"generated_detail_model_pack",
                 "Legacy project model path. Installed generated-detail models take precedence."},
                {"generated_detail_pack_status",
                 "Installed model availability. Model integrity and inference are checked during eligible settled UHD renders."},
                {"detail_consistency",
                 "Preserves unedited source regions and stabilizes detail on Full renders. When UHD detail is active, also improves fine-texture placement and stability. Standard uses one neighboring frame on each side; Strong uses two. Generated Feature Detail receives a final pass after Real-ESRGAN using fixed reference grids: every two frames for Standard and every four for Strong. References preserve current shape and lighting and do not depend on playback order. Increases final render time and memory use."},
                {"temporal_consistency",
                 "Steadies the face crop's position, size and angle across same-shot frames. Standard and Strong also keep the edit on the same person for the whole shot and bridge short dropouts, such as a hand passing the face, fading the edit out and back in over longer ones; the first render in each part of a shot waits while it is analysed. Off preserves the pre-temporal path"},
                {"mouth_motion_smoothing",
                 "Smooths motion introduced by the face edit. 0 keeps existing behavior; 100 applies the strongest smoothing. Keyframe to vary the amount over time. Preserves source motion and the current expression controls. Uses up to four frames before and after on settled Full renders, with additional render time. Updates after an interactive drag settles."},
                {"eye_motion_smoothing",
                 "Smooths motion introduced by the face edit. 0 keeps existing behavior; 100 applies the strongest smoothing. Keyframe to vary the amount over time. Preserves source motion and the current expression controls. Uses up to four frames before and after on settled Full renders, with additional render time. Updates after an interactive drag settles."},
                {"motion_blur",
                 "Blurs content Velmora invents along the footage's own motion, so it matches the camera's shutter blur. Invented Detail covers UHD generated appearance and Real-ESRGAN detail on faces larger than 512 pixels; photographed pixels already carry real blur and are never blurred. Invented Detail and Face also blurs LivePortrait's generated face on standard faces. Reads the adjacent frames on settled Full renders, with additional render time."},
                {"motion_blur_shutter_angle",
                 "Virtual shutter for Motion Blur, in degrees: 180 blurs over half of each frame's motion, 360 over all of it. Match the camera's shutter angle."},
                {"keyframe_stabilizer",
                 "Steadies LivePortrait's generation where the face moves slowly but the mouth and eyes hold still. LivePortrait renders only keyframes; the frames between take both neighbouring keyframes' generations, carried along the footage's own motion and cross-faded. Where that motion is uncertain, the per-frame generation is kept. On by default on faces larger than 512 pixels. 0 is off and renders fastest; keyframe the amount to lower it where the mouth and eyes move quickly. Settled renders only."},
                {"keyframe_small_faces",
                 "Off, the Keyframe Stabilizer leaves faces of 512 source pixels or smaller alone and fades in up to 576 pixels, so small faces render as fast as they do with it off. On, it applies to every face, which about doubles a small face's render time."},
                {"keyframe_region",
                 "Where the Keyframe Stabilizer applies. The region follows the source features and where the edit moves them; outside it each frame keeps its own generation. On faces larger than 512 pixels it also steadies how the edit moves the photographed skin."},
                {"keyframe_region_expand",
                 "Grows the stabilized region beyond the selected features, as a percentage of face width. Raise it until the skin around the feature stops wobbling."},
                {"keyframe_region_softness",
                 "Fades the stabilizer out toward the region's edge, as a percentage of face width measured inward from the edge."},
                {"keyframe_placement",
                 "Every N Frames places keyframes by Keyframe Interval and Offset. Manual uses the frames where Manual Keyframes has a keyframe, so keyframes can sit on chosen mouth or eye positions. A frame uses keyframes up to 24 frames away; farther from any keyframe it keeps its own generation."},
                {"keyframe_interval",
                 "Frames between Keyframe Stabilizer keyframes. Longer intervals are steadier but follow changes in expression or lighting more slowly."},
                {"keyframe_offset",
                 "First keyframe frame: keyframes fall on frames where (frame - offset) is a multiple of the interval, for example every 6 frames starting at frame 3."},
                {"keyframe_manual",
                 "With Keyframe Placement set to Manual, every keyframe on this parameter is a stabilizer keyframe. Click its keyframe button at the playhead to add one, click it again on a keyframe to remove it, and use the arrows to step between them. Only the keyframe positions matter; the value is ignored."},
                {"keyframe_status",
                 "The manual keyframes found on Manual Keyframes, how far each reaches, and any gap too long to stabilize."},
                {"decoded_pixel_cache_mb",
                 "Memory for finished faces, so revisiting a frame or switching a control back is instant. Default 512 MB, or 128 MB on computers with 16 GB of memory or less. 0 disables caching."},
                {"manual_preview_tier",
                 "Tier used only when Preview Policy is Manual. Economy is a manual-only G128 override; Preview uses G256 and Full uses G512. Economy and Preview settle to Full after interaction. An unavailable tier falls upward to the next approved quality with a diagnostic."},
                {"reset_adaptive_profile",
                 "Forget machine-local latency samples. The next Adaptive interaction starts conservatively and learns again from warm predictions."},
                {"face_selection",
                 "Select a face after deterministic largest/centered ordering. With Temporal Consistency Standard or Strong the face is chosen once, where the shot starts, and followed through the shot; Off chooses on every frame. If the chosen face is absent, No Face behavior applies."},
                {"face_detection_crop_left",
                 "Normalized fraction cropped from the left edge before face detection. Opposing edges must total less than 1."},
                {"face_detection_crop_right",
                 "Normalized fraction cropped from the right edge before face detection. Opposing edges must total less than 1."},
                {"face_detection_crop_top",
                 "Normalized fraction cropped from the top edge before face detection. Opposing edges must total less than 1."},
                {"face_detection_crop_bottom",
                 "Normalized fraction cropped from the bottom edge before face detection. Opposing edges must total less than 1."},
                {"show_face_detectable_region",
                 "Overlay 50% red on areas excluded from face detection. The guide is suppressed for sequential renders; disable it before any single-frame export where you do not want the diagnostic rendered."},
                {"group_RightsCertification", "Velmora remains an exact pass-through until this source is certified"},
                {"group_Mouth", "Velmora Mouth controls"},
                {"group_Eyes", "Velmora Eyes controls"},
                {"group_Pose", "Velmora Pose controls"},
                {"group_Expression", "Velmora Expression controls"},
                {"group_FineTuning", "Velmora Fine-Tuning controls"},
                {"group_FaceDetection", "Choose the actor and constrain the region searched for faces"},
                {"group_Temporal", "Deterministic timeline temporal consistency controls"},
                {"group_UhdDetail",
                 "Native source detail and generated mouth and eye detail for faces larger than the 512-pixel neural output"},
                {"group_Performance", "Per-instance decoded face-region cache and runtime performance controls"},
                {"group_Presets", "Save and recall complete Velmora creative and hardware configurations"},
                {"group_Masking", "Limit where facial edits replace source pixels."},
                {"rights_open_notice",
                 "Open the complete rights certification notice and attach, export or remove a release form"},
                {"preset_selection",
                 "Select a built-in or per-user preset, then use Recall Preset to apply it. Built-in preview presets cannot be replaced or deleted."},
                {"preset_name", "Enter a name to save a new preset or replace one with the same name"},
                {"preset_save", "Save or replace the named preset"},
                {"preset_recall", "Apply the selected preset at the current timeline time"},
                {"preset_delete", "Delete the selected user preset; built-in presets cannot be deleted"},
                {"preset_refresh", "Reload the per-user preset list from disk"},
};

// The face controls whose hint leaves out the sentence about typing values beyond the slider. In
// kGolden their hard limits equal the slider's ends, 0..1 in both, so there is nothing beyond the
// slider to type.
const std::set<std::string> kHintlessFaceRange = {"source_expression_neutralize", "pose_mix", "eyes_mix", "mouth_mix"};

// The separator goes between elements, so an empty list gives an empty text and a single element
// stands alone. Joining static and secret with a space gives static secret, the form used in the
// flags of kGolden.
std::string Join(const std::vector<std::string>& values, const char* separator) {
    std::string text;
    // The first element has index 0, which selects the empty text instead of the separator.
    for (size_t i = 0; i < values.size(); ++i) text += (i ? separator : "") + values[i];
    return text;
}

// Reads what the host holds after describing, which may be a value the plug-in set or the host's
// default; the two look alike here. The page's children are passed in, because membership is
// stored on the page and not on the parameter.
Declared Summarize(host::Host& host, const std::string& id, const std::set<std::string>& pageChildren) {
    // The id must be one the host knows, since the result is dereferenced at once. Declarations
    // meets this by taking its ids from DeclaredParams.
    host::PropertySet& p = *host.ParamDescriptorProperties(id);
    Declared d;
    d.id = id;
    // Cuts as many characters as the prefix has, 12, so OfxParamTypePushButton becomes PushButton.
    // substr throws when the text is shorter than that, so a parameter with an empty type would
    // stop the test here instead of giving a strange row.
    d.kind = p.GetString(kOfxParamPropType).substr(std::string("OfxParamType").size());
    d.parent = p.GetString(kOfxParamPropParent);
    // A parameter left off the page shows up as false against a true in its row, next to its other
    // properties.
    d.pageChild = pageChildren.count(id) != 0;
    d.label = p.GetString(kOfxPropLabel);
    // Pages, groups and push buttons carry no value. Animation, saving and rendering on change do
    // not apply to them in OFX, and reading those properties anyway could add words to their flags
    // that mean nothing.
    const bool value =
        d.kind == "Double" || d.kind == "Integer" || d.kind == "Boolean" || d.kind == "Choice" || d.kind == "String";
    // ValueText turns each type into text, so the double 1.5 of automatic_placement_softness and
    // the index 1 of mask_mouth fit the same column of the table.
    if (value) d.defaultValue = p.ValueText(kOfxParamPropDefault);
    // Choices are left out although their value is a number, because their bounds follow from the
    // list of options.
    if (d.kind == "Double" || d.kind == "Integer") {
        d.range = p.ValueText(kOfxParamPropMin) + ".." + p.ValueText(kOfxParamPropMax);
        // Kept apart from the hard limits because the two can differ: aaa accepts -1200..1200
        // while its slider covers -30..120.
        d.display = p.ValueText(kOfxParamPropDisplayMin) + ".." + p.ValueText(kOfxParamPropDisplayMax);
    }
    if (d.kind == "Double") d.increment = p.ValueText(kOfxParamPropIncrement);
    if (d.kind == "Choice") d.options = Join(p.GetStrings(kOfxParamPropChoiceOption), "|");
    std::vector<std::string> flags;
    // This and the two checks after it look for 0, because OFX lets a value animate, be saved and
    // cause a render unless the plug-in says otherwise.
    if (value && p.GetInt(kOfxParamPropAnimates) == 0) flags.push_back("static");
    if (value && p.GetInt(kOfxParamPropPersistant) == 0) flags.push_back("transient");
    // decoded_pixel_cache_mb is an example: the size of a cache does not alter the picture, so a
    // change of it asks for no render.
    if (value && p.GetInt(kOfxParamPropEvaluateOnChange) == 0) flags.push_back("quiet");
    // This check and the next two are not tied to value, so they hold for groups and buttons as
    // well: rights_yes is a push button and carries secret.
    if (p.GetInt(kOfxParamPropCanUndo) == 0) flags.push_back("noundo");
    if (p.GetInt(kOfxParamPropEnabled) == 0) flags.push_back("disabled");
    // The check is turned round here, because a parameter is visible by default and a nonzero
    // value hides it.
    if (p.GetInt(kOfxParamPropSecret) != 0) flags.push_back("secret");
    // Groups start open by default, so group_Mouth has no flag while group_FineTuning has closed.
    if (d.kind == "Group" && p.GetInt(kOfxParamPropGroupOpen) == 0) flags.push_back("closed");
    // Other double types leave no word in the flags. The four detection crops are the rows that
    // expect scale.
    if (d.kind == "Double" && p.GetString(kOfxParamPropDoubleType) == kOfxParamDoubleTypeScale)
        flags.push_back("scale");
    if (d.kind == "String") {
        // A string has one mode, so at most one of label, multi and path is added. A plain
        // single-line string such as preset_name gets none of them.
        const std::string mode = p.GetString(kOfxParamPropStringMode);
        if (mode == kOfxParamStringIsLabel) flags.push_back("label");
        if (mode == kOfxParamStringIsMultiLine) flags.push_back("multi");
        if (mode == kOfxParamStringIsFilePath) {
            flags.push_back("path");
            // Looked at just for a file path, since the property has no meaning in the other
            // modes. generated_detail_model_pack is the row that ends in path exists.
            if (p.GetInt(kOfxParamPropStringFilePathExists) != 0) flags.push_back("exists");
        }
    }
    // For rights_status the pushes above add up to static transient quiet noundo disabled label,
    // which is the text in its row.
    d.flags = Join(flags, " ");
    return d;
}

// Loading is left to the single tests, because DecodedCacheDefaultFollowsPhysicalMemory has to
// install a memory source before the plug-in describes itself.
class ParameterPageTest : public VelmoraHostTest {
protected:
    void TearDown() override {
        VelmoraHostTest::TearDown();
        // The memory source is set through a free function and outlives the test's objects.
        // TearDown also runs after a failed ASSERT, so dropping it here keeps a fixed size from
        // reaching the next test.
        platform::SetMemorySource(nullptr);
    }

    // A set is enough for asking whether a parameter is on the page, but it loses the order;
    // PageChildrenFollowTheDeclarationOrder reads the list itself for that.
    std::set<std::string> PageChildren() {
        const std::vector<std::string> children =
            host_->ParamDescriptorProperties("Controls")->GetStrings(kOfxParamPropPageChild);
        return std::set<std::string>(children.begin(), children.end());
    }

    // Gives the declarations in the order the host recorded them, which is the order kGolden is
    // written in. Call it after a successful Load. The result holds copies, so it stays usable
    // when the host is loaded again.
    std::vector<Declared> Declarations() {
        // Read once before the loop, since the page's list is the same for each parameter.
        const std::set<std::string> children = PageChildren();
        std::vector<Declared> declared;
        for (const std::string& id : host_->DeclaredParams()) declared.push_back(Summarize(*host_, id, children));
        return declared;
    }

    // 17179869184 is 16 * 1024 * 1024 * 1024 bytes. The comparison is strict, so a machine with
    // exactly 16 GB still gets 128, as does a size of 0. The size is asked at run time, so the
    // expected text can differ from one test machine to the next.
    std::string CacheDefault() const { return PhysicalMemoryBytes() > 17179869184ull ? "512" : "128"; }
};

// Compares the whole list in sequence, so a parameter that is added, removed or moved fails just
// as one with a changed range does.
TEST_F(ParameterPageTest, DeclaresExactlyTheGoldenSequence) {
    ASSERT_TRUE(Load());
    const std::vector<Declared> declared = Declarations();
    // A copy, because kGolden is constant and shared with the other tests, while the cache default
    // has to be filled in for the current machine.
    std::vector<Declared> expected = kGolden;
    for (Declared& d : expected) {
        // Applies to the row of decoded_pixel_cache_mb, where the text becomes 512 or 128.
        if (d.defaultValue == "@CACHE") d.defaultValue = CacheDefault();
    }
    // Stops the test when the counts differ, because the loop below uses one index for both lists.
    ASSERT_EQ(declared.size(), expected.size());
    for (size_t i = 0; i < declared.size(); ++i) {
        // When a declaration has moved, a run of neighbouring rows fails together; the lowest
        // index reported is where the two lists part.
        EXPECT_EQ(declared[i], expected[i]) << "declaration " << i;
    }
}

// Goes through the declared parameters and not through kHints, so a parameter without an expected
// hint is checked too.
TEST_F(ParameterPageTest, LabelsAndHints) {
    ASSERT_TRUE(Load());
    for (const std::string& id : host_->DeclaredParams()) {
        SCOPED_TRACE(id);
        host::PropertySet& p = *host_->ParamDescriptorProperties(id);
        // The short and long forms must repeat the label, so a host that picks either of them
        // shows the same name.
        EXPECT_EQ(p.GetString(kOfxPropShortLabel), p.GetString(kOfxPropLabel));
        EXPECT_EQ(p.GetString(kOfxPropLongLabel), p.GetString(kOfxPropLabel));
        // Null for a parameter that is not a face control, which sends the search on to kHints.
        const velmora::FaceParameterSpec* face = velmora::FindFaceParameter(id);
        // Stays empty when neither branch below applies, and the comparison then demands that the
        // parameter has no hint.
        std::string expected;
        if (face != nullptr) {
            // Uses the label from the face table, so a renamed control changes the expected hint
            // along with it. The label Smile gives Velmora Smile control.
            expected = std::string("Velmora ") + face->label + " control";
            if (kHintlessFaceRange.count(id) == 0) {
                // The full stop belongs to the added sentence, so the controls in
                // kHintlessFaceRange have a hint that ends without one.
                expected += ". Type a numeric value beyond the slider endpoints for additional creative range.";
            }
        } else if (auto found = kHints.find(id); found != kHints.end()) {
            // Reached only when the face table does not know the id, so an entry for a face
            // control would have no effect.
            expected = found->second;
        }
        EXPECT_EQ(p.GetString(kOfxParamPropHint), expected);
    }
    // Two hints written out in full, one with the added sentence and one without. The loop builds
    // its texts from the face table, so a wrong label there would go unnoticed if these literals
    // did not hold the exact words.
    EXPECT_EQ(host_->ParamDescriptorProperties("smile")->GetString(kOfxParamPropHint),
              "Velmora Smile control. Type a numeric value beyond the slider endpoints for additional creative range.");
    EXPECT_EQ(host_->ParamDescriptorProperties("source_expression_neutralize")->GetString(kOfxParamPropHint),
              "Velmora Neutralize control");
}

// Checks the page's own list, in which the order counts. Taking the expected order from kGolden
// ties the layout of the page to the order of the declarations.
TEST_F(ParameterPageTest, PageChildrenFollowTheDeclarationOrder) {
    ASSERT_TRUE(Load());
    std::vector<std::string> expected;
    for (const Declared& d : kGolden) {
        // Groups and internal parameters drop out here, and the ids that remain keep their
        // relative order.
        if (d.pageChild) expected.push_back(d.id);
    }
    EXPECT_EQ(host_->ParamDescriptorProperties("Controls")->GetStrings(kOfxParamPropPageChild), expected);
}

// Looks at the calls the plug-in made instead of the resulting properties. A property left alone
// and one set to its default value read the same afterwards; the record of calls tells them apart.
TEST_F(ParameterPageTest, RawDeclarationCalls) {
    ASSERT_TRUE(Load());
    // Vectors are used where the order or a repeated call must show, and a map and a set where the
    // last value or the mere presence is enough.
    std::vector<std::string> scriptNames;
    std::vector<std::string> slaves;
    std::map<std::string, std::string> explicitOpen;
    std::set<std::string> explicitlyStatic;
    std::vector<std::string> clips;
    for (const host::DescriptorCall& call : host_->DescriptorCalls()) {
        // In a record, call names the property or the suite function, id the parameter or clip it
        // was made on, and value the text written.
        if (call.call == kOfxParamPropScriptName) scriptNames.push_back(call.id);
        // Collects value and not id, because here the parameter's name is what gets written: the
        // property belongs to the effect and takes one entry for each parameter.
        if (call.call == kOfxImageEffectPropClipPreferencesSlaveParam) slaves.push_back(call.value);
        if (call.call == kOfxParamPropGroupOpen) explicitOpen[call.id] = call.value;
        // An explicit 1 does not count, so an id in this set means that the plug-in switched
        // animation off.
        if (call.call == kOfxParamPropAnimates && call.value == "0") explicitlyStatic.insert(call.id);
        if (call.call == "clipDefine") clips.push_back(call.id);
        // Runs for each recorded call: no parameter may set its number of digits, and the message
        // names the one that did.
        EXPECT_NE(call.call, kOfxParamPropDigits) << call.id;
    }
    // Only the face controls carry a script name, in face-table order.
    std::vector<std::string> faces;
    // The face table gives both the ids and their order, so a control added there is expected here
    // without a change to this test.
    for (const velmora::FaceParameterSpec& row : velmora::FaceParameterSchema()) faces.push_back(row.id);
    EXPECT_EQ(scriptNames, faces);
    // A host asks for the clip preferences again when one of these parameters changes. The
    // comparison holds their order and also refuses a third name.
    EXPECT_EQ(slaves, (std::vector<std::string>{"mask_mode", "mask_output"}));
    // Holds just the groups for which the plug-in sets the property. group_RightsCertification is
    // set to 1 although groups are open by default, while group_Mouth and the other open groups
    // are absent, so setting theirs would fail here.
    EXPECT_EQ(explicitOpen, (std::map<std::string, std::string>{{"group_RightsCertification", "1"},
                                                                {"group_FineTuning", "0"},
                                                                {"group_Temporal", "0"},
                                                                {"group_UhdDetail", "0"},
                                                                {"group_Performance", "0"},
                                                                {"group_Presets", "0"},
                                                                {"group_Advanced", "0"},
                                                                {"group_Masking", "0"}}));
    // Every choice, boolean, integer and string switches animation off itself.
    for (const Declared& d : kGolden) {
        // Doubles are not asked about: many of them can be keyframed, and those that cannot show
        // it in the flags of kGolden.
        if (d.kind == "Choice" || d.kind == "Boolean" || d.kind == "Integer" || d.kind == "String") {
            EXPECT_EQ(explicitlyStatic.count(d.id), 1u) << d.id;
        }
    }
    // Source must be defined before Output, and a third clip would fail the comparison.
    EXPECT_EQ(clips, (std::vector<std::string>{"Source", "Output"}));
}

TEST_F(ParameterPageTest, Clips) {
    ASSERT_TRUE(Load());
    host::PropertySet& source = *host_->ClipDescriptorProperties("Source");
    host::PropertySet& output = *host_->ClipDescriptorProperties("Output");
    // ValueText joins the entries of one property with commas, so this text fixes both formats and
    // their order, RGB before RGBA.
    const std::string components = std::string(kOfxImageComponentRGB) + "," + kOfxImageComponentRGBA;
    EXPECT_EQ(source.ValueText(kOfxImageEffectPropSupportedComponents), components);
    EXPECT_EQ(output.ValueText(kOfxImageEffectPropSupportedComponents), components);
    // Lets the plug-in fetch source frames other than the one being rendered, which the temporal
    // controls need for their neighbouring frames.
    EXPECT_EQ(source.GetInt(kOfxImageEffectPropTemporalClipAccess), 1);
    // With tiles off the host works with whole images on this clip, not with parts of them.
    EXPECT_EQ(source.GetInt(kOfxImageEffectPropSupportsTiles), 0);
    EXPECT_EQ(output.GetInt(kOfxImageEffectPropSupportsTiles), 0);
    EXPECT_EQ(source.GetInt(kOfxImageClipPropIsMask), 0);
    // Gathers the names of the properties set on the Output clip, for the two counts below.
    std::vector<std::string> sourceProperties;
    for (const host::DescriptorCall& call : host_->DescriptorCalls()) {
        if (call.id == "Output") sourceProperties.push_back(call.call);
    }
    // Counting calls is stricter than reading the value, which could give the default whether or
    // not the plug-in had set it.
    EXPECT_EQ(std::count(sourceProperties.begin(), sourceProperties.end(), kOfxImageEffectPropTemporalClipAccess), 0)
        << "the output clip leaves temporal access unset";
    EXPECT_EQ(std::count(sourceProperties.begin(), sourceProperties.end(), kOfxImageClipPropIsMask), 0);
}

// Runs the whole load once for each memory size, because the default is worked out while the
// plug-in describes itself.
TEST_F(ParameterPageTest, DecodedCacheDefaultFollowsPhysicalMemory) {
    struct Case {
        uint64_t bytes;
        std::string expected;
    };
    // The second and third sizes are the two sides of the limit: 17179869184 bytes, exactly 16 GB,
    // gives 128, and one byte more gives 512. 68719476736 is 64 GB, well above it, and zero takes
    // the smaller cache.
    const Case cases[] = {{0, "128"}, {17179869184ull, "128"}, {17179869185ull, "512"}, {68719476736ull, "512"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Has to be in place before Load; a source set afterwards would come too late for the
        // declared default.
        platform::SetMemorySource(std::make_shared<FixedMemory>(c.bytes));
        ASSERT_TRUE(Load());
        host::PropertySet& cache = *host_->ParamDescriptorProperties("decoded_pixel_cache_mb");
        EXPECT_EQ(cache.ValueText(kOfxParamPropDefault), c.expected);
        // The hint names both defaults in one text, so it reads the same whichever of them is
        // declared.
        EXPECT_EQ(cache.GetString(kOfxParamPropHint), kHints.at("decoded_pixel_cache_mb")) << "the hint is fixed";
        // Gives up this host before the next size is installed, so that no case sees a declaration
        // left from the one before.
        host_.reset();
    }
}

// Loads twice within one test, so state the plug-in kept from its first description would show as
// repeated or changed rows.
TEST_F(ParameterPageTest, DescribingAgainGivesTheSameDeclarations) {
    ASSERT_TRUE(Load());
    // Held by value, so it stays valid whatever the second Load does to the host.
    const std::vector<Declared> first = Declarations();
    ASSERT_TRUE(Load());
    // Comparing the vectors covers the number of declarations and their order as well as their
    // contents.
    EXPECT_EQ(Declarations(), first);
}

// Checks the step after the description: a new instance must hold the declared values before
// anything is edited. The samples have defaults other than 0 or an empty text, so a default that
// was lost on the way would show.
TEST_F(ParameterPageTest, InstanceStartsFromTheDeclaredDefaults) {
    ASSERT_TRUE(Load());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->String("rights_status"), "Certification required - Velmora is bypassed.");
    // Index 1 is Edit, so switching to Custom Regions starts with the mouth in the mask; the other
    // regions start at 0, Off.
    EXPECT_EQ(instance->Int("mask_mouth"), 1);
    // Index 1 is sRGB, not Auto.
    EXPECT_EQ(instance->Int("input_encoding"), 1);
    // Index 1 is Fall Back to CPU.
    EXPECT_EQ(instance->Int("cuda_failure_policy"), 1);
    // 100 has an exact form as a double, so it can be compared without a tolerance.
    EXPECT_EQ(instance->Double("keyframe_stabilizer"), 100.0);
    EXPECT_EQ(Options(instance, "preset_selection"),
              (std::vector<std::string>{"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview"}));
    // Only what is persistent goes into the project.
    const host::ProjectState project = instance->CaptureProject();
    // None of these carries transient in kGolden. The rights texts are secret and quiet, which
    // hides them and avoids a render but does not keep them out of the project.
    for (const char* saved : {"rights_receipt", "rights_release_attachment", "generated_detail_model_pack", "smile"}) {
        // Find gives null for a name the project does not hold.
        EXPECT_NE(project.Find(saved), nullptr) << saved;
    }
    // These all carry transient in kGolden. For mask_overlay the hint also promises the user that
    // it is not saved in projects.
    for (const char* unsaved : {"rights_status", "preset_selection", "preset_name", "mask_overlay", "keyframe_status",
                                "generated_detail_pack_status", "viewer_refresh_epoch", "rights_epoch"}) {
        EXPECT_EQ(project.Find(unsaved), nullptr) << unsaved;
    }
}

}  // namespace
}  // namespace velmora::plugintest
