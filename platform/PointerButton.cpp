/*
 * Keeps the last reported button state in one atomic flag, so reporting and asking threads need no
 * lock.
 */
#include "platform/PointerButton.h"

#include <atomic>

namespace velmora::platform {
namespace {

std::atomic<bool> pointerButtonDown{false};

}  // namespace

bool PrimaryPointerButtonState() noexcept { return pointerButtonDown.load(std::memory_order_acquire); }

void SetPrimaryPointerButtonState(bool down) noexcept { pointerButtonDown.store(down, std::memory_order_release); }

}  // namespace velmora::platform
