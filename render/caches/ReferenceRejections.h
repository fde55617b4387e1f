#pragma once

// Which rejections of a keyframe or a neighbour may go away when the frame is rendered again. A
// frame with a retryable rejection is not kept as a completed result.

#include <string_view>

namespace velmora::native::detail {

// Judged by the text before the first "(": the lasting properties of the footage or the settings
// are final, every other reason (the empty one included) is retryable. Exact and case-sensitive.
bool IsRetryableReferenceRejection(std::string_view reason) noexcept;

}  // namespace velmora::native::detail
