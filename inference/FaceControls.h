#pragma once

#include "core/Status.h"
#include "presets/FaceControlValues.h"

namespace velmora::inference {

// The controls with the mouth and eye mixes multiplied into their groups. The pose mix is applied
// by ComfyUiEditedPose; neutralize and the mixes themselves are left as they are.
VelmoraParameters EffectiveVelmoraParameters(const VelmoraParameters& controls) noexcept;

// Fades the whole edit by a factor in [0, 1] through the mixes and the neutralize control.
// A non-finite or non-positive factor fades it out completely; a factor of 1 or more keeps it.
VelmoraParameters ScaleVelmoraEdit(const VelmoraParameters& controls, double factor) noexcept;

// True when the controls make any edit, or when they cannot be canonicalised.
bool HasNonDefaultVelmoraControl(const VelmoraParameters& controls);

// 0 to 1: how strongly the edit turns the head (smoothstep of the mixed pose magnitude in
// degrees). 0 when the controls cannot be canonicalised.
double HeadPoseCoverageStrength(const VelmoraParameters& controls);

}  // namespace velmora::inference
