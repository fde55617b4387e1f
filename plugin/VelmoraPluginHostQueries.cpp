// The host's small questions besides render: identity, frames needed and clip preferences (asked
// on render threads, possibly several at once), the memory purge and the brackets around batches
// of parameter changes (asked on the UI thread). Each consults the rights admission the instance
// published to its renderer: without an approved certification the render passes the source
// through, so identity is never claimed and no neighbouring frame is needed.

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "inference/AdaptivePreviewRepository.h"
#include "plugin/HostQueryDecisionsInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeLifecycle.h"
#include "render/DeclaredFrameWindow.h"

// The GPU devices of dense flow and motion blur are pooled by the motion code; when that code is
// not linked in, there is nothing to release.
namespace velmora {
void ReleaseDenseFlowAccelerator() noexcept __attribute__((weak));
void ClearGpuCreationBackoff() noexcept __attribute__((weak));
}  // namespace velmora

namespace {

velmora::inference::VelmoraParameters ReadParameters(
    const std::array<OFX::DoubleParam*, VelmoraPlugin::kFaceControlCount>& params, double time) {
    velmora::inference::VelmoraParameters controls;
    for (std::size_t i = 0; i < params.size(); ++i) {
        controls.*velmora::inference::kFaceControlMembers[i] = params[i]->getValueAtTime(time);
    }
    return controls;
}

void WriteLine(const std::string& line) { velmora::WriteDiagnosticLogLine(line); }

}  // namespace

bool VelmoraPlugin::isIdentity(const OFX::IsIdentityArguments& args, OFX::Clip*& identityClip, double& identityTime) {
    if (!RightsApproved()) return false;  // the render copies the source and reports the certification
    const double time = args.time;
    velmora::RenderIdentityInputs inputs;
    {
        std::unique_lock<std::mutex> settings = LockSettingsForSampling();
        inputs.mix = params_.mix->getValueAtTime(time);
        inputs.showFaceDetectableRegion = params_.showFaceDetectableRegion->getValue();
        inputs.controls = ReadParameters(faceParams_, time);
        inputs.maskOverlay = maskOverlay_->getValue();
        inputs.maskMode = params_.maskMode->getValue();
        inputs.maskOutput = params_.maskOutput->getValue();
    }
    const velmora::RenderIdentityAnswer answer = velmora::DecideRenderIdentity(inputs);
    if (answer.clearLastVisibleAtTime && lastVisible) lastVisible->ClearAt(time);
    if (answer.identity) {
        identityClip = sourceClip_;
        identityTime = time;
    }
    if (velmora::RecordRenderIdentityDecision(lastIdentityDecision_, answer.decision)) {
        WriteLine(velmora::RenderIdentityDecisionText(answer.decision));
    }
    return answer.identity;
}

void VelmoraPlugin::getFramesNeeded(const OFX::FramesNeededArguments& args, OFX::FramesNeededSetter& setter) {
    const double time = args.time;
    if (!RightsApproved()) {
        setter.setFramesNeeded(*sourceClip_, OfxRangeD{time, time});
        return;
    }
    velmora::DeclaredFrameSettings settings;
    std::vector<int64_t> manualKeyframes;
    {
        std::unique_lock<std::mutex> lock = LockSettingsForSampling();
        settings.temporalConsistency = params_.temporalConsistency->getValue();
        settings.uhdDetailReprojection = params_.uhdDetailReprojection->getValue();
        settings.uhdDetailReprojectionBlend = params_.uhdDetailReprojectionBlend->getValueAtTime(time);
        settings.uhdDetailTemporalDenoise = params_.uhdDetailTemporalDenoise->getValue();
        settings.detailConsistency = params_.detailConsistency->getValue();
        settings.mouthMotionSmoothing = params_.mouthMotionSmoothing->getValueAtTime(time);
        settings.eyeMotionSmoothing = params_.eyeMotionSmoothing->getValueAtTime(time);
        settings.motionBlur = params_.motionBlur->getValue();
        settings.motionBlurShutterAngle = params_.motionBlurShutterAngle->getValueAtTime(time);
        settings.keyframeStabilizer = params_.keyframeStabilizer->getValueAtTime(time);
        settings.keyframePlacement = params_.keyframePlacement->getValue();
        settings.keyframeInterval = params_.keyframeInterval->getValue();
        settings.keyframeOffset = params_.keyframeOffset->getValue();
        if (settings.keyframePlacement == 1 && settings.keyframeStabilizer > 0.0) {
            // A host without keyframe queries has no keys here; its render says what is missing.
            manualKeyframes = ReadManualKeyframesIfOffered().value_or(std::vector<int64_t>{});
        }
        settings.manualKeyframes = manualKeyframes;
        settings.frameEdgeFill = params_.frameEdgeFill->getValue();
        settings.temporalStabilize = params_.temporalStabilize->getValue();
        const bool mask = velmora::MaskOutputRequested(maskOverlay_->getValue(), params_.maskMode->getValue(),
                                                       params_.maskOutput->getValue());
        // The controls are read only when the mask does not decide it already.
        settings.passThrough = !mask && velmora::DeclaredFramesPassThrough(false, params_.mix->getValueAtTime(time),
                                                                           ReadParameters(faceParams_, time));
    }
    const OfxRangeD clip = sourceClip_->getFrameRange();
    velmora::DeclaredFrameRange range;
    const velmora::Status status = velmora::DeclaredFrameWindow(time, settings, clip.min, clip.max, range);
    if (!status.ok()) OFX::throwSuiteStatusException(kOfxStatErrValue);
    setter.setFramesNeeded(*sourceClip_, OfxRangeD{range.first, range.last});
}

void VelmoraPlugin::getClipPreferences(OFX::ClipPreferencesSetter& setter) {
    const int mode = params_.maskMode->getValue();
    const int output = params_.maskOutput->getValue();
    if (mode == 0 || output != 1) return;
    // The mask travels in the output's alpha.
    setter.setClipComponents(*sourceClip_, OFX::ePixelComponentRGBA);
    setter.setClipComponents(*outputClip_, OFX::ePixelComponentRGBA);
    setter.setOutputPremultiplication(OFX::eImagePreMultiplied);
}

void VelmoraPlugin::purgeCaches() {
    namespace runtime = velmora::native::runtime;
    std::lock_guard<std::mutex> pressure(runtime::RuntimePressureOperationMutex());
    runtime::ReleaseNativeAccelerationForMemoryPressure();
    if (&velmora::ReleaseDenseFlowAccelerator != nullptr) velmora::ReleaseDenseFlowAccelerator();
    if (&velmora::ClearGpuCreationBackoff != nullptr) velmora::ClearGpuCreationBackoff();
    // Admission stays closed from the release on; whatever happens below, it opens again.
    struct ReopenAdmission {
        ~ReopenAdmission() { runtime::ReopenRuntimeNativeAdmissionAfterPressure(); }
    };
    {
        ReopenAdmission reopen;
        Purge();
        velmora::inference::GlobalAdaptivePreviewRepository().ReportPressure(
            velmora::inference::RuntimePressureSignal::MemoryPressure);
    }
    WriteLine("memory pressure purge completed prepared=true decoded=true temporal=true warped_mask=true native=true");
}

void VelmoraPlugin::beginChanged(OFX::InstanceChangeReason reason) {
    // Only the user's own edits count; the instance's writes of its own parameters do not.
    if (reason != OFX::eChangeUserEdit || presetUiUpdating_ || RightsUiUpdating()) return;
    editTracker.Begin();
    WriteLine("user edit begin depth=" + std::to_string(editTracker.Depth()));
}

void VelmoraPlugin::endChanged(OFX::InstanceChangeReason reason) {
    if (reason != OFX::eChangeUserEdit || presetUiUpdating_ || RightsUiUpdating()) return;
    editTracker.End();
    FlushUserEditDiagnostic("end-changed");
    WriteLine("user edit end depth=" + std::to_string(editTracker.Depth()));
}
