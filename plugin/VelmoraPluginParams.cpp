// Parameter changes. The host reports every change of one parameter here, on its UI thread. The
// first change of any parameter completes the instance's pending host initialisation; rights
// parameters go to the rights hand-off and preset controls to the preset commands; every other
// change invalidates what the renderer keeps for it, re-synchronises the controls that depend on
// it and, for a user's edit, is announced to the interactive edit tracker, the drag release
// tracker, the viewer poll and the user-edit log. Nothing here renders or waits for a render: the
// next render reads what was changed.

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/DecodedResultCache.h"
#include "install/MachineIdentity.h"
#include "plugin/DeferredMainQueueWorkInternal.h"
#include "plugin/HostQualificationInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "presets/ParameterSchema.h"

namespace {

constexpr int32_t kFallbackDecodedMegabytes = 128;

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) noexcept {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The settings that change what a render computes (the face-analysis settings among them).
constexpr std::array<std::string_view, 33> kRenderSettings = {
    "input_encoding",
    "no_face_behavior",
    "temporal_consistency",
    "uhd_detail_reprojection",
    "uhd_detail_temporal_denoise",
    "generated_feature_detail",
    "generated_detail_model_pack",
    "uhd_mouth_pixels",
    "automatic_mouth_source",
    "uhd_eye_pixels",
    "detail_consistency",
    "mouth_motion_smoothing",
    "eye_motion_smoothing",
    "motion_blur",
    "motion_blur_shutter_angle",
    "keyframe_stabilizer",
    "keyframe_interval",
    "keyframe_offset",
    "keyframe_small_faces",
    "frame_edge_fill",
    "temporal_stabilize",
    "plate_grain_mix",
    "automatic_placement_softness",
    "keyframe_placement",
    "keyframe_manual",
    "keyframe_region",
    "keyframe_region_expand",
    "keyframe_region_softness",
    "face_selection",
    "face_detection_crop_left",
    "face_detection_crop_right",
    "face_detection_crop_top",
    "face_detection_crop_bottom",
};

constexpr std::array<std::string_view, 5> kFaceAnalysisSettings = {
    "face_selection",          "face_detection_crop_left",   "face_detection_crop_right",
    "face_detection_crop_top", "face_detection_crop_bottom",
};

constexpr std::array<std::string_view, 3> kHardwareSettings = {"inference_backend", "gpu_device",
                                                               "cuda_failure_policy"};
constexpr std::array<std::string_view, 2> kPreviewSettings = {"preview_policy", "manual_preview_tier"};
constexpr std::array<std::string_view, 4> kPresetCommands = {"preset_save", "preset_recall", "preset_delete",
                                                             "preset_refresh"};

// Index of the face control in face-table order, or -1.
int FaceControlIndex(std::string_view name) noexcept {
    const velmora::FaceParameterTable& faces = velmora::FaceParameterSchema();
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (name == faces[i].id) return static_cast<int>(i);
    }
    return -1;
}

struct ParameterClass {
    int faceIndex = -1;
    bool continuous = false;
    bool hardware = false;
    bool preview = false;
    bool mask = false;
    bool render = false;
    bool faceAnalysis = false;

    bool RelevantEdit() const noexcept { return mask || render || continuous || hardware || preview; }
};

ParameterClass Classify(std::string_view name) noexcept {
    ParameterClass c;
    c.faceIndex = FaceControlIndex(name);
    c.continuous = c.faceIndex >= 0 || name == "mix" || name == "uhd_detail_reprojection_blend";
    c.hardware = OneOf(name, kHardwareSettings);
    c.preview = OneOf(name, kPreviewSettings);
    c.mask = StartsWith(name, "mask_");
    c.render = OneOf(name, kRenderSettings);
    c.faceAnalysis = OneOf(name, kFaceAnalysisSettings);
    return c;
}

bool TemporalFeedbackActive(velmora::TemporalProcessingStatus& status) {
    std::lock_guard<std::mutex> lock(status.mutex);
    return status.enabled;
}

// Clears the instance's persistent host message. Hosts that refuse the call through the support
// layer may still take it through their message suite directly; a host that takes it neither way
// is tolerated and noted once per process.
void ClearPersistentMessageBestEffort(OFX::ImageEffect& effect) {
    try {
        effect.clearPersistentMessage();
        return;
    } catch (const OFX::Exception::Suite&) {
    }
    const OfxMessageSuiteV2* direct = velmora::DirectMessageSuite();
    if (direct != nullptr && direct->clearPersistentMessage != nullptr &&
        direct->clearPersistentMessage(effect.getHandle()) == kOfxStatOK) {
        return;
    }
    static std::once_flag reported;
    std::call_once(reported,
                   [] { velmora::WriteDiagnosticLogLine("host does not support clearing persistent messages"); });
}

}  // namespace

void VelmoraPlugin::changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) {
    ApplyPendingHostInitializationFromInstanceChanged();
    RightsSourceResolutionScope resolution(*this);

    // Status texts and the refresh epoch are the instance's own writes.
    if (paramName == "generated_detail_pack_status" || paramName == "keyframe_status" ||
        paramName == "viewer_refresh_epoch") {
        return;
    }
    if (paramName == "rights_release_attachment") {
        RefreshReleaseAttachmentSnapshot();
        return;
    }

    HandleRightsParameterChange(args, paramName);
    if (StartsWith(paramName, "rights_")) return;

    if (presetUiUpdating_ || RightsUiUpdating()) return;

    const bool userEdit = args.reason == OFX::eChangeUserEdit;
    if (userEdit && paramName == "preset_selection") {
        ApplyPresetSelection();
        return;
    }
    if (userEdit && OneOf(paramName, kPresetCommands)) {
        RunPresetCommand(paramName, args.time);
        return;
    }
    if (userEdit && paramName == "reset_adaptive_profile") {
        const velmora::Status reset = velmora::inference::GlobalAdaptivePreviewRepository().Reset();
        if (!reset.ok()) {
            ReportPresetError("Cannot reset the Velmora performance profile: " + reset.message);
            return;
        }
        ResetAdaptivePreviewFull();
        velmora::WriteDiagnosticLogLine("adaptive preview profile reset");
        return;
    }

    const ParameterClass kind = Classify(paramName);

    if (paramName == "mask_mode" || paramName == "generated_feature_detail" || paramName == "motion_blur" ||
        paramName == "keyframe_placement") {
        SynchronizeMaskUi();
    }
    if (paramName == "keyframe_manual" || paramName == "keyframe_placement") {
        SynchronizeKeyframeStatusUi();
    }
    if (paramName == "generated_feature_detail" || paramName == "generated_detail_model_pack" ||
        paramName == "uhd_detail_reprojection") {
        SynchronizeGeneratedDetailPackUi();
        ClearPersistentMessageBestEffort(*this);
    }

    // The renderer invalidates what depends on the change: a user's edit is recorded as one, any
    // other change of a setting a render depends on only invalidates.
    if (userEdit && kind.RelevantEdit()) {
        AnnounceUserEdit(paramName, args.time, kind.faceIndex, NotifyParameterChange(paramName, args.time));
    } else if (paramName == "mask_overlay" || paramName == "mask_mode" || paramName == "mask_output" || kind.render ||
               kind.continuous || kind.hardware || kind.preview) {
        InvalidateForParameterChange(paramName);
    }

    if (kind.hardware || kind.preview) {
        velmora::WriteDiagnosticLogLine("adaptive preview selection reset name=" + paramName);
    }

    if (kind.faceAnalysis) {
        ClearPersistentMessageBestEffort(*this);
        velmora::WriteDiagnosticLogLine("face analysis caches invalidated name=" + paramName);
    }

    if (paramName == "decoded_pixel_cache_mb") {
        int megabytes = kFallbackDecodedMegabytes;
        params_.decodedPixelCacheMb->getValue(megabytes);
        uint64_t bytes = 0;
        // An out-of-range value (from an older project, say) is left for the first-change repair.
        if (velmora::inference::DecodedResultCacheBytesForMegabytes(megabytes, bytes).ok()) {
            SetDecodedResultBudget(bytes);
            const velmora::inference::DecodedResultCacheStats stats =
                decodedResults ? decodedResults->GetStats() : velmora::inference::DecodedResultCacheStats{};
            velmora::WriteDiagnosticLogLine("decoded result cache resized max_bytes=" + std::to_string(stats.maxBytes) +
                                            " retained_entries=" + std::to_string(stats.entries) +
                                            " retained_bytes=" + std::to_string(stats.bytes) +
                                            " evictions=" + std::to_string(stats.evictions));
        }
    }
}

void VelmoraPlugin::AnnounceUserEdit(const std::string& paramName, double time, int faceIndex, uint64_t generation) {
    const bool faceControl = faceIndex >= 0;

    if (faceControl) {
        const double value = faceParams_[static_cast<std::size_t>(faceIndex)]->getValueAtTime(time);
        const bool wasArmed = dragReleaseTracker.Armed();
        const bool pointerDown = velmora::PrimaryPointerButtonDown();
        dragReleaseTracker.NoteChange(static_cast<uint64_t>(faceIndex), generation, value, time, pointerDown);
        const bool armed = dragReleaseTracker.Armed();
        if (!wasArmed && armed) {
            velmora::WriteDiagnosticLogLine("drag release armed parameter=" + paramName +
                                            " generation=" + std::to_string(generation) +
                                            " poll=" + (TemporalFeedbackActive(temporalStatus) ? "1" : "0"));
        }
        if (armed && velmora::QualifiedRuntimeLoadingHost()) {
            QueueVelmoraTemporalViewerPoll(effectHandle_);
        }
    } else {
        dragReleaseTracker.Clear();
    }

    if (TemporalFeedbackActive(temporalStatus)) {
        ResetViewerIdlePolls();
        QueueVelmoraTemporalViewerPoll(effectHandle_);
    }

    if (EditorOpen() && !rightsCertificationApproved() && !RightsDismissalMatchesCurrentSource()) {
        SetAutomaticPromptNeeded(true);
        QueueVelmoraDeferredRightsAutomaticCreationPulse(effectHandle_);
    }
}
