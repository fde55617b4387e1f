#pragma once

// The one contiguous range of source frames a render at a given output time may read: temporal
// neighbours, UHD and enhanced-detail references, feature smoothing, motion blur, keyframes, the
// frames face tracking needs to solve the time's segments, and frame-edge fill's search range.
// OFX hosts fetch only the frames declared in the frames-needed action.

#include "core/Status.h"
#include "tracking/DeclaredFrameRange.h"

namespace velmora {

Status DeclaredFrameWindow(double time, const DeclaredFrameSettings& settings, double clipFirst, double clipLast,
                           DeclaredFrameRange& range);

}  // namespace velmora
