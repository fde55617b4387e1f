#pragma once

#include <functional>

namespace velmora {

// A cancellation callback returns true when the work must stop. Empty means never cancelled.
using CancelCallback = std::function<bool()>;

// True when the callback is set and returns true, or when calling it throws (the exception is
// swallowed). False when it is empty or returns false.
bool CancelRequested(const CancelCallback& cancel) noexcept;

}  // namespace velmora
