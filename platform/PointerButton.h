#pragma once

// Primary pointer button state. There is no window system session to ask here: the state is what
// the embedding host (or a test) last reported, and the button is up until someone says otherwise.

namespace velmora::platform {

bool PrimaryPointerButtonState() noexcept;
void SetPrimaryPointerButtonState(bool down) noexcept;

}  // namespace velmora::platform
