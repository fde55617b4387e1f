#pragma once

#include <cstdint>

#include "core/Types.h"

namespace velmora {

// An 8-bit coverage mask whose row 0 is the top row; byte v means coverage v / 255.
struct TopDownByteMaskView {
    const uint8_t* data = nullptr;
    int64_t rowBytes = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Notices the renderer can draw over a provisional frame. Any other value draws nothing.
enum class ViewerNotification : int32_t {
    ColdRuntimeLoading = 1,
};

// True for 3 (RGB) and 4 (RGBA) components only.
bool IsSupportedComponentCount(int components) noexcept;

// Component-wise intersection; the result may be empty (x2 <= x1 or y2 <= y1) and is not normalised.
PixelBounds Intersect(const PixelBounds& a, const PixelBounds& b) noexcept;

// Copies the pixels of bounds that both buffers cover. False (nothing copied) when a buffer is
// missing, the component counts differ or are unsupported, or nothing overlaps.
bool CopyFloatPixels(const ConstPixelBufferView& source, const PixelBufferView& destination,
                     const PixelBounds& bounds) noexcept;

// Dims the colour of the destination inside maskBounds (clipped to window and the buffer) to
// (1 - opacity) of its value and draws the mask's coverage on top in white. Alpha is untouched.
bool CompositeTopDownMaskOverFloatPixels(const PixelBufferView& destination, const PixelBounds& window,
                                         const PixelBounds& maskBounds, const TopDownByteMaskView& mask,
                                         float opacity) noexcept;

// Draws the centred two-line notice panel of the given kind over a full-frame render.
bool CompositeViewerNotification(const PixelBufferView& destination, const PixelBounds& renderWindow,
                                 const PixelBounds& imageBounds, const PixelBounds& frameBounds,
                                 ViewerNotification kind) noexcept;

// "AI MODEL INITIALIZING" / "TRY AGAIN IN A MOMENT".
bool CompositeColdRuntimeLoadingNotification(const PixelBufferView& destination, const PixelBounds& renderWindow,
                                             const PixelBounds& imageBounds, const PixelBounds& frameBounds) noexcept;

}  // namespace velmora
