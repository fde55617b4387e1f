#pragma once

#include "image/FaceCompositor.h"

namespace velmora {

// The compositor's refinements as this system renders them: masks combine through
// CombinedDetailPasteBackMask and the face layer blurs through MotionBlurAlongVelocity (no
// cancellation, no diagnostics). Stateless and shared by every thread.
const native::FaceCompositeRefinements& DetailCompositeRefinements();

}  // namespace velmora
