#pragma once

// Steadies the fine texture of the generated eyes and mouth against the enhanced detail of the
// reference frames: only the high-pass part of the detail moves, shape and lighting stay the
// current frame's.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/EnhancedDetailReferences.h"

namespace velmora {

// Filled by every call (reset at its start).
struct EnhancedDetailDiagnostics {
    int32_t accepted = 0;       // references that changed at least one pixel
    int32_t rejected = 0;       // references refused (failed, invalid, mismatched, or changing no pixel)
    int64_t changedPixels = 0;  // native pixels whose correction is not zero
    // A reference was refused because its callback failed, its frame was unusable or of another
    // size, or its flow could not be measured.
    bool retryableFailure = false;
};

// Builds the enhanced detail frame of the frame at current + offset into the given default frame.
// Status 1 means cancelled, any other failure that the reference is unavailable; success with an
// empty `native` image means the reference has nothing to offer.
using EnhancedDetailReferenceCallback = std::function<Status(int offset, EnhancedDetailFrame& frame)>;

// Computes the correction (3 floats per native pixel, row-major, interleaved, each within -0.12..0.12,
// already weighted by the coverage) that the caller adds to the current frame's detail array; it is
// left empty when nothing changed and on every failure. Mode is the Detail Consistency mode (0 Off,
// 1 Standard, 2 Strong); at most two references with distinct offsets in -4..4 and weights in (0, 1]
// summing to at most 1.
Status StabilizeEnhancedDetailReferences(const EnhancedDetailFrame& current, int mode,
                                         std::span<const EnhancedDetailReference> references,
                                         const EnhancedDetailReferenceCallback& reference,
                                         std::vector<float>& correction, EnhancedDetailDiagnostics& diagnostics,
                                         const CancelCallback& cancel);

// The same against the previous and the next frame, half each.
Status StabilizeEnhancedDetail(const EnhancedDetailFrame& current, int mode,
                               const EnhancedDetailReferenceCallback& reference, std::vector<float>& correction,
                               EnhancedDetailDiagnostics& diagnostics, const CancelCallback& cancel);

}  // namespace velmora
