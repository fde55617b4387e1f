/*
 * Sorts rejection reasons into final and retryable by looking up their leading cause in a fixed
 * list.
 */
#include "render/caches/ReferenceRejections.h"

#include <array>

namespace velmora::native::detail {

bool IsRetryableReferenceRejection(std::string_view reason) noexcept {
    static constexpr std::array<std::string_view, 9> kFinal = {
        "appearance",       "motion-fit",       "source-cut",
        "unavailable",      "face-bridged",     "face-unavailable",
        "face-association", "controls-or-detection-region", "incompatible-without-consumer"};
    // The detail in parentheses is cut off first: "motion-fit(0.4)" is looked up as "motion-fit"
    // and is final, while "Motion-fit" is retryable.
    const size_t open = reason.find('(');
    const std::string_view head = open == std::string_view::npos ? reason : reason.substr(0, open);
    for (std::string_view final : kFinal) {
        if (head == final) return false;
    }
    return true;
}

}  // namespace velmora::native::detail
