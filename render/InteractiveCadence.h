#pragma once

#include <cstdint>

namespace velmora {

// How an interactive render treats edits that are still moving.
//   Settle (0): the render waits for the user's edits to settle.
//   ReportMoving (1): a render that finds the edits still moving is told so at once, and the
//   instance forces one viewer refresh after a moving preview.
enum class InteractiveCadenceMode : int32_t {
    Settle = 0,
    ReportMoving = 1,
};

// Outcome of InteractiveEditTracker::WaitForChangeCadence; ToString gives the log names.
enum class InteractiveChangeCadence : int32_t {
    None = 0,
    Rapid = 1,
    Settled = 2,
    Released = 3,
    Cancelled = 4,
    TimelineTimeChange = 5,
};

}  // namespace velmora
