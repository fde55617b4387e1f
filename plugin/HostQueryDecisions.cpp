/*
 * Decides from plain values whether a frame's render would simply hand back the source, and gives
 * the decision its log text. A mask request is settled before anything else, since a mask has to
 * be rendered even when the picture is untouched. The functions keep no state; the last recorded
 * decision lives in an atomic that the caller owns.
 */
#include "plugin/HostQueryDecisionsInternal.h"

namespace velmora {

bool MaskOutputRequested(bool maskOverlay, int32_t maskMode, int32_t maskOutput) noexcept {
    // Mode 0 switches off both routes: an overlay with mode 0 gives false, while mode 2 with
    // output 1 gives true without an overlay.
    return (maskOverlay && maskMode != 0) || (maskMode != 0 && maskOutput == 1);
}

RenderIdentityAnswer DecideRenderIdentity(const RenderIdentityInputs& inputs) {
    RenderIdentityAnswer answer;
    if (MaskOutputRequested(inputs.maskOverlay, inputs.maskMode, inputs.maskOutput)) return answer;
    if (inputs.showFaceDetectableRegion) {
        answer.decision = RenderIdentityDecision::RejectedForFaceDetectableRegion;
        return answer;
    }
    const bool edits = inference::HasNonDefaultVelmoraControl(inputs.controls);
    if (inputs.mix == 0.0 || !edits) {
        answer.identity = true;
        answer.decision = RenderIdentityDecision::Identity;
        // A zero mix with edited controls is still identity, but remembered results are kept
        // because the controls are not at their defaults.
        answer.clearLastVisibleAtTime = !edits;
        return answer;
    }
    answer.decision = RenderIdentityDecision::NonDefaultControl;
    return answer;
}

bool DeclaredFramesPassThrough(bool maskOutputRequested, double mix, const inference::VelmoraParameters& controls) {
    if (maskOutputRequested) return false;
    return mix <= 0.0 || !inference::HasNonDefaultVelmoraControl(controls);
}

const char* RenderIdentityDecisionText(RenderIdentityDecision decision) noexcept {
    switch (decision) {
        case RenderIdentityDecision::RejectedForFaceDetectableRegion:
            return "render identity rejected for face detectable region guide";
        case RenderIdentityDecision::NonDefaultControl: return "identity false: non-default control";
        case RenderIdentityDecision::Identity: return "identity true";
        case RenderIdentityDecision::None: break;
    }
    return "";
}

bool RecordRenderIdentityDecision(std::atomic<int32_t>& last, RenderIdentityDecision decision) noexcept {
    if (decision == RenderIdentityDecision::None) return false;
    const int32_t value = static_cast<int32_t>(decision);
    // Storing and comparing in one atomic step means that, of two threads recording the same new
    // decision, only one gets true. With 2 stored, recording 2 gives false and recording 3 gives
    // true.
    return last.exchange(value) != value;
}

}  // namespace velmora
