// The UHD application (stage 18): the generated 512 face re-expressed at the native resolution of
// the photographed face through the prepared UHD detail source, with generated feature detail on
// top when the reprojection asks for it; without a usable source the 512 face is pasted, or the
// source itself when the user asked for photographed eye or mouth pixels.

#include <cstring>

#include "detail/UhdDetailReprojection.h"
#include "diagnostics/DiagnosticLog.h"
#include "inference/FaceControls.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

// Asks the reprojection for a UHD version of the edited face and leaves its planes in members of
// the attempt for the paste-back. It reads movingGate and motionVelocity, so it must run after the
// motion velocity stage. On success uhdApplied and pasteDimension are switched to the UHD result
// and the support mask may be replaced; on failure the planes are cleared and the 512 decode stays
// the face to paste. When source pixels are required and no UHD result exists, the source is
// copied to the output and the attempt ends.
constexpr size_t kCropPlaneFloats = size_t{512} * 512;

}  // namespace

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::UhdApplication() {
    // The stop check and the moving gate were taken by the motion velocity stage just before.
    const double footprint = value->crop.extent;
    // The strength for the mode and face size is scaled by the blend: 0.8 with a blend of 0.5
    // gives 0.4.
    appliedUhdActivation = UhdDetailActivationStrength(uhdMode, footprint, movingGate) * uhdDetailReprojectionBlend;
    uhdAppliedPreservation = UhdSourcePreservationStrength(uhdMode, footprint, movingGate);
    const double preservation = uhdAppliedPreservation;

    const TelemetryTimePoint start = std::chrono::steady_clock::now();
    // The state of a plain 512 paste is set first, so that each path that does not finish the
    // reprojection leaves these two members in agreement.
    uhdApplied = false;
    pasteDimension = decodeSize;
    cv::Mat support = supportMask.clone();
    // The neutral result and the readiness are dereferenced below, so both have to be there before
    // this branch is entered.
    if (!movingGate && uhdActive && neutral && UhdDetailReadinessMatches()) {
        // A false return is handled as a cancellation, not as a reason to fall back to the 512
        // face.
        if (!ResolveUhdFeatureGeometry()) {
            if (preservation > 0.0 && uhdFeaturePixelPolicyActive) CopySourceToOutput();
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        std::vector<float> supportFloats;
        // With a preservation of 1 or more no support is handed over. Copying through one pointer
        // needs continuous rows, and a clone of a Mat has them.
        if (preservation < 1.0 && !support.empty()) {
            const cv::Mat continuous = support.isContinuous() ? support : support.clone();
            supportFloats.assign(continuous.ptr<float>(), continuous.ptr<float>() + continuous.total());
        }
        const UhdFeatureGeometry geometry{featureCropLandmarks, neutral->featureLandmarks, uhdDetailLandmarks,
                                          neighbours.heldReliability};
        // Much of the input is pointers to members and to the locals above, so geometry and
        // supportFloats must stay alive and unchanged until the reprojection returns.
        UhdDetailReprojectionInput input;
        input.neutral = &neutral->decode.rgb;
        input.edited = &edited->rgb;
        input.edited_visibility = &edited->occlusion;
        input.source = &uhdReadiness->source;
        input.reprojection_blend = appliedUhdActivation;
        input.controls_at_defaults = false;
        input.neutral_visibility = &neutral->decode.occlusion;
        input.feature_geometry = &geometry;
        input.current_edited_decode = &edited->rgb;
        input.pixel_policy = UhdFeaturePixelPolicy{uhdMouthPolicy, uhdEyePixels, automaticMouthSource == 0};
        input.head_pose_coverage = inference::HeadPoseCoverageStrength(params);
        input.source_preservation = preservation;
        input.paste_support = supportFloats.empty() ? nullptr : &supportFloats;
        // A missing velocity gives a null pointer together with an amount of 0. The blur mode is
        // not asked here, so mode 1 reaches the UHD detail as well.
        input.motion_velocity = motionVelocity.empty() ? nullptr : &motionVelocity;
        input.motion_blur_amount = motionVelocity.empty() ? 0.0 : shutterFraction;
        input.registration_regularization = automaticPlacementSoftness;

        UhdDetailExecutionOptions options;
        options.cancel = [this] { return AttemptCancelled(); };
        options.serial = false;
        options.refineDetail = detailConsistencyActive;
        options.deferComposition = true;
        options.alignment = nullptr;
        options.sourceAnchored = 0;
        options.refineNativeFlow = false;
        options.estimatePlateNoise = true;

        UhdDetailReprojectionDiagnostics diagnostics;
        const bool generated = generatedFeatureDetail;
        // Null tells the reprojection that neither the weights nor the appearance are wanted.
        std::vector<float>* weights = generated ? &generatedDetailWeights : nullptr;
        std::vector<float>* appearance = generated ? &uhdAppearance : nullptr;
        // A function set on the renderer takes the place of the built-in reprojection. It is not
        // given uhdShutLidLines, so that plane is not filled by such a call.
        const Status reprojected =
            renderer.uhdDetailReprojection
                ? renderer.uhdDetailReprojection(input, uhdFace, &diagnostics, options, &uhdSupportPlane, &uhdPullField,
                                                 &uhdTemporalDetail, weights, appearance)
                : ReprojectUhdDetail(input, uhdFace, &diagnostics, options, &uhdSupportPlane, &uhdPullField,
                                     &uhdTemporalDetail, weights, appearance, &uhdShutLidLines);
        // Tested before the general failure branch, which would otherwise treat a stop as a
        // fallback and go on to paste.
        if (reprojected.code == StatusCode::Cancelled) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        Log(FormatUhdDetailReprojectionTimings(diagnostics));
        Log("render uhd_detail " + FormatUhdSourceOnlyEyeOutcomes(diagnostics));
        if (!reprojected.ok()) {
            Log("render uhd_detail reprojection fallback reason=" + reprojected.message);
            // The planes are members that the paste and the cache publication read later, so
            // nothing from a failed call may remain in them.
            uhdFace.clear();
            uhdSupportPlane.clear();
            uhdPullField.clear();
            uhdTemporalDetail.clear();
            uhdShutLidLines.clear();
            generatedDetailWeights.clear();
            uhdAppearance.clear();
        } else {
            pasteDimension = uhdReadiness->source.dimension;
            bool wantsGenerated = false;
            // One weight above zero is enough to ask for generated detail; an empty or all-zero
            // plane skips that work.
            for (float w : generatedDetailWeights) wantsGenerated = wantsGenerated || w > 0.0f;
            if (wantsGenerated && generated && nonDefaultControls) {
                // A Leave from here returns while uhdApplied is still false.
                if (const Flow flow = GeneratedFeatureDetail(); flow != Flow::Continue) return flow;
            }
            // The shut lids' lines join the detail the paste adds at the destination, and are kept
            // with it for a replay.
            const size_t planeFloats = static_cast<size_t>(pasteDimension) * static_cast<size_t>(pasteDimension) * 3;
            // A size test for three channels at the paste size: dimension 1024 needs 1024 * 1024 *
            // 3 = 3145728 floats. An empty or differently sized plane is skipped, which keeps the
            // sum below within bounds.
            if (uhdShutLidLines.size() == planeFloats) {
                if (generatedDetailPlane.empty()) {
                    generatedDetailPlane = std::move(uhdShutLidLines);
                } else if (generatedDetailPlane.size() == planeFloats) {
                    for (size_t i = 0; i < planeFloats; ++i) generatedDetailPlane[i] += uhdShutLidLines[i];
                }
            }
            // Also brings the vector back to a known empty state after the move above.
            uhdShutLidLines.clear();
            uhdApplied = true;
            // The Mat constructor only wraps the vector's memory, so the clone gives supportMask
            // its own pixels. With any size but 262144 floats the earlier mask is kept.
            if (uhdSupportPlane.size() == kCropPlaneFloats) {
                supportMask = cv::Mat(512, 512, CV_32FC1, uhdSupportPlane.data()).clone();
            }
        }
    } else if (uhdActive) {
        Log("render uhd_detail fallback reason=prepared detail unavailable");
    }
    // A 512 paste in place of the requested UHD face must not be replayed as the finished result.
    if (uhdActive && !uhdApplied) completedCacheFlag = false;
    // Pasting the decode would put generated pixels where photographed ones were asked for, so the
    // whole source is shown and reported as a fallback.
    if (uhdActive && preservation > 0.0 && uhdFeaturePixelPolicyActive && !uhdApplied) {
        CopySourceToOutput();
        Log("render uhd_detail source_only=true fallback=original-source");
        SetDisposition(RenderTerminalDisposition::Fallback);
        return Flow::Leave;
    }
    const FeatureReferenceCounters& references = keyframes.counters;
    if (featureSmoothingWanted || references.Any()) {
        Log("render feature_references raw_cache_hits=" + std::to_string(references.rawCacheHits) + " raw_decodes=" +
            std::to_string(references.rawDecodes) + " live_reuses=" + std::to_string(references.liveReuses) +
            " source_prepares=" + std::to_string(references.sourcePrepares));
    }
    const double ms = MillisecondsSince(start);
    telemetry.AddStageMilliseconds(RenderHotPathStage::UhdApplication, ms);
    Log("render stage=uhd-application elapsed_ms=" + Fixed6(ms) + " activation=" + Fixed6(appliedUhdActivation) +
        " applied=" + Bool(uhdApplied));
    return Flow::Continue;
}

}  // namespace velmora::native
