#pragma once

// Footage whose pixels are not square is processed on square-pixel copies of its host images. Only
// the horizontal axis is resampled: a square-pixel image has the host image's rows and its columns
// scaled by the pixel aspect ratio (square column = host column x ratio). Rows are resampled with
// precomputed column taps, an area filter where the destination is coarser than the source and
// linear interpolation where it is finer, clamped to the edge. When the render ends, the processed
// square output is resampled back onto the host output, and every host column whose square pixels
// the processing left unchanged is copied from the host source verbatim, so unedited areas stay
// bit-identical and resampling blur is confined to the columns the processing changed.
//
// A session belongs to one render worker thread; nothing here is shared or locked. Every size is
// computed in 64 bits: ratios up to 20 widen rows twentyfold.

#include <memory>
#include <optional>

#include "render/RenderExchange.h"
#include "render/RendererCaches.h"

namespace velmora::native {

struct SquarePixelPlan {
    double pixel_aspect_ratio = 1.0;  // host pixel width divided by its height
};

// No plan (host images processed unchanged) for a ratio that is not finite, above 20, below 0.05,
// or within 1e-6 of 1.
std::optional<SquarePixelPlan> PlanSquarePixels(double pixelAspectRatio) noexcept;

// x1 = floor(x1 x ratio + 1e-9), x2 = ceil(x2 x ratio - 1e-9); rows unchanged.
RenderRect SquareRect(const RenderRect& rect, const SquarePixelPlan& plan) noexcept;

// A square-pixel copy of a float RGB or RGBA host image; empty when the image does not qualify or a
// row cannot be addressed. The copy's identity is the host identity followed by ":square-par=" and
// the ratio, or empty when the host image has none.
std::unique_ptr<RenderImage> ResampleToSquarePixels(const RenderImage& host, const SquarePixelPlan& plan);

// Resamples the square output back onto the host output inside the window (host columns). False,
// with nothing written, when an image does not qualify, the components differ or the regions are
// empty.
bool CommitSquarePixelOutput(const RenderImage& squareSource, const RenderImage& squareOutput,
                             const RenderImage& hostSource, RenderImage& hostOutput, const RenderRect& window,
                             const SquarePixelPlan& plan);

// The square-pixel state of one host render request, across retried attempts. It keeps the host
// output and the host source of the render time until it is destroyed, which returns them to the
// host through their exchange.
class SquarePixelSession {
public:
    SquarePixelSession(const SquarePixelPlan& plan, const RenderRect& window)
        : plan(plan), window(window), square_window(SquareRect(window, plan)) {}
    SquarePixelSession(const SquarePixelSession&) = delete;
    SquarePixelSession& operator=(const SquarePixelSession&) = delete;

    // Takes the host image. The output (kind OutputImage) becomes a blank square image while the
    // session keeps the host output; a source is resampled, and kept only when it is the render
    // time's and resampling succeeded (neighbour frames are released at once). Empty when the
    // image is missing or does not qualify.
    std::unique_ptr<RenderImage> Square(std::unique_ptr<RenderImage> image, RenderRequestKind kind, bool atRenderTime);
    // Writes the square output back onto the kept host output; false when the session holds no
    // host images or the commit does not qualify.
    bool Commit(const RenderImage& squareSource, const RenderImage& squareOutput);

    const SquarePixelPlan plan;
    const RenderRect window;         // host render window
    const RenderRect square_window;  // the window in square columns
    std::unique_ptr<RenderImage> host_source;
    std::unique_ptr<RenderImage> host_output;
};

}  // namespace velmora::native
