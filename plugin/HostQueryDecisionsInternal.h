#pragma once

// The decision rules of the host's small questions to an instance: whether a frame passes through
// unchanged (identity) and whether the frames-needed window may shrink to the frame itself. Pure
// functions of the values the instance read; the instance does the reading and the logging.

#include <atomic>
#include <cstdint>

#include "inference/FaceControls.h"

namespace velmora {

// The values the identity question reads, all at the frame's time where they animate.
struct RenderIdentityInputs {
    double mix = 1.0;
    bool showFaceDetectableRegion = false;
    inference::VelmoraParameters controls;
    bool maskOverlay = false;
    int32_t maskMode = 0;
    int32_t maskOutput = 0;
};

// What an identity answer is logged as. None is never logged (the mask answers).
enum class RenderIdentityDecision : int32_t {
    None = 0,
    RejectedForFaceDetectableRegion = 1,
    NonDefaultControl = 2,
    Identity = 3,
};

struct RenderIdentityAnswer {
    bool identity = false;
    RenderIdentityDecision decision = RenderIdentityDecision::None;
    // The controls are all at their defaults: results remembered for this time are stale.
    bool clearLastVisibleAtTime = false;
};

// The render must produce the mask (as an overlay or as the output's alpha).
bool MaskOutputRequested(bool maskOverlay, int32_t maskMode, int32_t maskOutput) noexcept;

// For an approved instance: mask output first, then the detectable-region guide, then a zero mix
// or untouched controls.
RenderIdentityAnswer DecideRenderIdentity(const RenderIdentityInputs& inputs);

// Whether the frames-needed window is the frame alone because the render passes the source
// through: never while a mask is produced; otherwise when the mix is 0 or below or no control
// differs from its default.
bool DeclaredFramesPassThrough(bool maskOutputRequested, double mix, const inference::VelmoraParameters& controls);

// The diagnostic text of a decision; empty for None.
const char* RenderIdentityDecisionText(RenderIdentityDecision decision) noexcept;

// Stores the decision as the last one; true when it differs from the previous one (then the
// caller writes its text). None is not recorded and gives false.
bool RecordRenderIdentityDecision(std::atomic<int32_t>& last, RenderIdentityDecision decision) noexcept;

}  // namespace velmora
