/*
 * Builds and tears down one effect instance and fetches the host parameters and clips it works
 * with. The constructor runs in stages that depend on each other: parameters first, then the
 * rights state, then the caches sized from a stored parameter, then an optional prewarm and the
 * preset data. Other code reaches the instance through two adapter objects that are created before
 * the constructor body starts. Destruction unregisters the instance, then drops the rights state
 * and the workers while the remaining members still exist. Two free functions open and shut down
 * the runtime, independent of any instance.
 */
#include "plugin/VelmoraPluginInternal.h"

#include <chrono>
#include <cstdint>

#include "diagnostics/DiagnosticLog.h"
#include "inference/DecodedResultCache.h"
#include "install/Sha256.h"
#include "plugin/InstanceRegistryInternal.h"
#include "plugin/VelmoraPluginAdaptersInternal.h"
#include "presets/ParameterSchema.h"
#include "rights/RightsHashManager.h"
#include "runtime/RuntimeLifecycle.h"

namespace {

// "velmora-rights-flow-v1:" + a process-wide counter + ":" + the steady clock in nanoseconds + ":"
// + the handle's address, hashed: the counter keeps two instances of one clock tick apart.
std::string AllocateRightsDiagnosticFlowId(OfxImageEffectHandle handle) {
    // Shared by all calls and initialised once; fetch_add returns the value before the increment,
    // so the first serial is 1 and concurrent callers never get the same one.
    static std::atomic<uint64_t> counter{1};
    const uint64_t serial = counter.fetch_add(1);
    // The steady clock has no defined calendar origin, so this number only helps to tell ids apart
    // and can't be read as a date.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // For example, serial 1, clock 5000 and a handle at 0x1000 give
    // "velmora-rights-flow-v1:1:5000:4096". The colons keep neighbouring numbers from running
    // together.
    const std::string text = "velmora-rights-flow-v1:" + std::to_string(serial) + ":" + std::to_string(now) + ":" +
                             std::to_string(reinterpret_cast<uintptr_t>(handle));
    return velmora::inference::Sha256Hex(text);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list, so
// viewerHost_ must be declared before viewerFeedback_, which dereferences it. Both hosts receive
// *this while no parameter has been fetched yet, so nothing may call through them until
// FetchParameters has run.
VelmoraPlugin::VelmoraPlugin(OfxImageEffectHandle handle)
    : OFX::ImageEffect(handle),
      velmora::native::ProductionRenderer(),
      effectHandle_(handle),
      rightsHost_(std::make_unique<RightsHost>(*this)),
      viewerHost_(std::make_unique<ViewerHost>(*this)),
      viewerFeedback_(*viewerHost_) {
    flowId_ = AllocateRightsDiagnosticFlowId(handle);
    outputClip_ = fetchClip("Output");
    sourceClip_ = fetchClip("Source");
    FetchParameters();
    // The rights state creates the instance's rights hash client. Should construction fail from
    // here on, destroying it releases the fallback identity it claimed.
    rights_ = std::make_unique<velmora::rights::InstanceRights>(
        *rightsHost_, velmora::rights::RightsAdmissionChannel{&rightsAdmission, &rightsEpoch},
        velmora::rights::RightsHashManager::Instance());
    {
        // Stays in force until the closing brace, so it covers the rights restore, the cache
        // setup, the prewarm request and the preset data, and ends before the constructor returns.
        RightsSourceResolutionScope resolution(*this);
        RestoreRightsStateAtConstruction();

        uint64_t decodedBytes = 0;
        const int storedMegabytes = params_.decodedPixelCacheMb->getValue();
        // A stored size that the conversion rejects does not stop construction: the fallback
        // budget is used and the flag records that a correction is due. The parameter itself is
        // not rewritten here.
        if (!velmora::inference::DecodedResultCacheBytesForMegabytes(storedMegabytes, decodedBytes).ok()) {
            decodedBytes = kFallbackDecodedResultBytes;
            decodedCacheCorrectionPending_ = true;
        }
        InitializeProcessingCaches(decodedBytes);
        // Asked only after the restore above, because the answer depends on the restored state; an
        // instance without approval requests no prewarm here.
        if (RightsApproved()) {
            RequestRightsRuntimePrewarm();
        }
        InitializePresetLibraryData();
    }
}

// This body runs before any member or base class is destroyed. That lets rights_ go while the
// rightsHost_ it was given still exists, and lets running jobs finish while the renderer base is
// intact.
VelmoraPlugin::~VelmoraPlugin() {
    UnregisterVelmoraPluginInstance(effectHandle_, this);
    rights_.reset();      // drops the rights hash client, then the fallback identity claim
    workerPool_.reset();  // joins every worker after its current job
}

// The OFX support library throws when a name is unknown to the host or has another type, so each
// string and fetch type must match the parameter's definition; a mismatch aborts construction. The
// returned pointers belong to the effect's parameter set and must not be deleted.
void VelmoraPlugin::FetchParameters() {
    const velmora::FaceParameterTable& faces = velmora::FaceParameterSchema();
    // Schema order fixes the index: faceParams_[i] always belongs to faces[i], so the array must
    // hold at least as many entries as the schema.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        faceParams_[i] = fetchDoubleParam(faces[i].id);
    }

    OperationalParams& p = params_;
    p.inputEncoding = fetchChoiceParam("input_encoding");
    p.inferenceBackend = fetchChoiceParam("inference_backend");
    p.cudaFailurePolicy = fetchChoiceParam("cuda_failure_policy");
    p.uhdDetailReprojection = fetchChoiceParam("uhd_detail_reprojection");
    p.generatedFeatureDetail = fetchChoiceParam("generated_feature_detail");
    p.uhdMouthPixels = fetchChoiceParam("uhd_mouth_pixels");
    p.automaticMouthSource = fetchChoiceParam("automatic_mouth_source");
    p.frameEdgeFill = fetchChoiceParam("frame_edge_fill");
    p.uhdEyePixels = fetchChoiceParam("uhd_eye_pixels");
    p.uhdDetailTemporalDenoise = fetchChoiceParam("uhd_detail_temporal_denoise");
    p.detailConsistency = fetchChoiceParam("detail_consistency");
    p.maskMode = fetchChoiceParam("mask_mode");
    p.maskOutput = fetchChoiceParam("mask_output");
    p.motionBlur = fetchChoiceParam("motion_blur");
    p.keyframePlacement = fetchChoiceParam("keyframe_placement");
    p.keyframeRegion = fetchChoiceParam("keyframe_region");
    p.noFaceBehavior = fetchChoiceParam("no_face_behavior");
    p.temporalConsistency = fetchChoiceParam("temporal_consistency");
    p.faceSelection = fetchChoiceParam("face_selection");
    p.previewPolicy = fetchChoiceParam("preview_policy");
    p.manualPreviewTier = fetchChoiceParam("manual_preview_tier");
    p.gpuDevice = fetchIntParam("gpu_device");
    p.keyframeInterval = fetchIntParam("keyframe_interval");
    p.keyframeOffset = fetchIntParam("keyframe_offset");
    // Read by the constructor to size the decoded result cache, so it must be fetched before that
    // step.
    p.decodedPixelCacheMb = fetchIntParam("decoded_pixel_cache_mb");
    p.plateGrainMix = fetchDoubleParam("plate_grain_mix");
    p.automaticPlacementSoftness = fetchDoubleParam("automatic_placement_softness");
    p.mouthMotionSmoothing = fetchDoubleParam("mouth_motion_smoothing");
    p.eyeMotionSmoothing = fetchDoubleParam("eye_motion_smoothing");
    p.maskExpand = fetchDoubleParam("mask_expand");
    p.maskFeather = fetchDoubleParam("mask_feather");
    p.motionBlurShutterAngle = fetchDoubleParam("motion_blur_shutter_angle");
    p.keyframeStabilizer = fetchDoubleParam("keyframe_stabilizer");
    p.keyframeManual = fetchDoubleParam("keyframe_manual");
    p.keyframeRegionExpand = fetchDoubleParam("keyframe_region_expand");
    p.keyframeRegionSoftness = fetchDoubleParam("keyframe_region_softness");
    p.uhdDetailReprojectionBlend = fetchDoubleParam("uhd_detail_reprojection_blend");
    p.mix = fetchDoubleParam("mix");
    p.faceDetectionCropLeft = fetchDoubleParam("face_detection_crop_left");
    p.faceDetectionCropRight = fetchDoubleParam("face_detection_crop_right");
    p.faceDetectionCropTop = fetchDoubleParam("face_detection_crop_top");
    p.faceDetectionCropBottom = fetchDoubleParam("face_detection_crop_bottom");
    p.keyframeSmallFaces = fetchBooleanParam("keyframe_small_faces");
    p.temporalStabilize = fetchBooleanParam("temporal_stabilize");
    p.showFaceDetectableRegion = fetchBooleanParam("show_face_detectable_region");
    p.generatedDetailModelPack = fetchStringParam("generated_detail_model_pack");

    // Position in this list is the index into maskRegions_, for example 4 for "mask_mouth". A
    // changed kMaskRegionCount needs a matching list: too many names fail to compile, while too
    // few leave null entries that the loop would pass on.
    static constexpr const char* kMaskRegionIds[kMaskRegionCount] = {
        "mask_eye_left", "mask_eye_right", "mask_brows", "mask_nose",
        "mask_mouth",    "mask_cheeks",    "mask_jaw",   "mask_forehead",
    };
    for (std::size_t i = 0; i < kMaskRegionCount; ++i) {
        maskRegions_[i] = fetchChoiceParam(kMaskRegionIds[i]);
    }
    maskOverlay_ = fetchBooleanParam("mask_overlay");

    generatedDetailPackStatus_ = fetchStringParam("generated_detail_pack_status");
    keyframeStatus_ = fetchStringParam("keyframe_status");
    // Visibility follows the stored values from the start, before the preset and rights parameters.
    SynchronizeMaskUi();
    // The members from here down are still unset while SynchronizeMaskUi runs, so that method must
    // not come to depend on them without a change in the fetch order.
    resetAdaptiveProfile_ = fetchPushButtonParam("reset_adaptive_profile");
    presetSelection_ = fetchChoiceParam("preset_selection");
    presetName_ = fetchStringParam("preset_name");
    viewerRefreshEpoch_ = fetchIntParam("viewer_refresh_epoch");

    // These must be in place before the constructor creates rights_, whose host adapter reads and
    // writes rights parameters.
    RightsParams& r = rightsParams_;
    r.openNotice = fetchPushButtonParam("rights_open_notice");
    r.yes = fetchPushButtonParam("rights_yes");
    r.no = fetchPushButtonParam("rights_no");
    r.checkbox = fetchBooleanParam("rights_checkbox");
    r.status = fetchStringParam("rights_status");
    r.receipt = fetchStringParam("rights_receipt");
    r.releaseAttachment = fetchStringParam("rights_release_attachment");
    r.sourceIdentity = fetchStringParam("rights_source_identity");
    r.sourceLocator = fetchStringParam("rights_source_locator");
    r.instanceIdentity = fetchStringParam("rights_instance_identity");
    r.dismissalBinding = fetchStringParam("rights_dismissal_binding");
    r.decision = fetchIntParam("rights_decision");
    r.epoch = fetchIntParam("rights_epoch");
    r.autoTrigger = fetchIntParam("rights_auto_trigger");
    r.autoDecisionTrigger = fetchIntParam("rights_auto_decision_trigger");
}

// Reports the limit the cache holds rather than the stored parameter, so the two can differ after
// a fallback. Without a cache the result is 0.
uint64_t VelmoraPlugin::DecodedResultBudgetBytes() const {
    return decodedResults ? decodedResults->GetStats().maxBytes : 0;
}

// The constructor and destructor above do not call this or the shutdown below directly; the two
// frame the runtime's lifetime, not that of one instance.
void InitializeVelmoraRuntime() { velmora::native::runtime::OpenRuntimeAdmission(); }

void ShutdownVelmoraRuntime() { velmora::native::runtime::ShutdownRuntimeOwnership(); }
