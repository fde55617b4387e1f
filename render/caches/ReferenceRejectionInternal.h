#pragma once

// Whether a rejected keyframe or neighbour may succeed when the frame is rendered again. A
// rejection caused by a lasting property of the footage or the settings is final; any other one is
// retryable, and a frame holding a retryable rejection must not be stored as a completed result.

#include <string_view>

namespace velmora::native::detail {

// Judged by the part before the first "(": false for the final reasons, true for every other
// reason (the empty one included). Exact and case-sensitive.
bool IsRetryableReferenceRejection(std::string_view reason) noexcept;

}  // namespace velmora::native::detail
