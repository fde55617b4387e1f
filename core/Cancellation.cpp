/*
 * Asks a stop callback, testing for empty first because calling an empty std::function throws,
 * which would count as cancelled.
 */
#include "core/Cancellation.h"

namespace velmora {

bool CancelRequested(const CancelCallback& cancel) noexcept {
    if (!cancel) return false;
    try {
        return cancel();
    } catch (...) {
        return true;
    }
}

}  // namespace velmora
