#pragma once

// Where a viewer overlay draws. The host's viewer stands behind this instead of OpenGL: an overlay
// draws untextured, alpha-blended quads in canonical coordinates, and its text as horizontal spans
// of equal coverage, each of which becomes one quad.

#include <array>
#include <cstdint>
#include <vector>

#include "core/Types.h"

namespace velmora::platform {

struct OverlayColour {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 1.0f;
};

struct OverlayQuad {
    std::array<Point2d, 4> corners{};
    OverlayColour colour;
};

// A horizontal run of one coverage value in a text canvas: x to the right, y upward, one unit high.
struct OverlayTextSpan {
    int32_t x = 0;
    int32_t y = 0;
    int32_t length = 0;
    float alpha = 0.0f;
};

class OverlayDrawingSink {
public:
    virtual ~OverlayDrawingSink() = default;
    // Opens a batch of quads drawn over the image with source-alpha blending; depth test, lighting,
    // texturing, alpha test and face culling are off for the batch.
    virtual void BeginQuads() = 0;
    virtual void Quad(const OverlayQuad& quad) = 0;
    virtual void EndQuads() = 0;
};

// Draws each span as the quad (x, y), (x + length, y), (x + length, y + 1), (x, y + 1) of the
// canvas, placed at origin with scale canonical units per canvas unit, coloured (red, green, blue,
// span alpha). Must be called inside a batch.
void DrawTextSpans(OverlayDrawingSink& sink, const std::vector<OverlayTextSpan>& spans, Point2d origin, Point2d scale,
                   float red, float green, float blue);

// Keeps every batch for inspection.
class RecordingOverlaySink final : public OverlayDrawingSink {
public:
    void BeginQuads() override;
    void Quad(const OverlayQuad& quad) override;
    void EndQuads() override;

    const std::vector<std::vector<OverlayQuad>>& Batches() const noexcept { return batches_; }
    // Quads drawn outside a batch, and batches begun but not ended: drawing faults.
    int UnbatchedQuads() const noexcept { return unbatchedQuads_; }
    bool BatchOpen() const noexcept { return open_; }
    void Clear();

private:
    std::vector<std::vector<OverlayQuad>> batches_;
    bool open_ = false;
    int unbatchedQuads_ = 0;
};

// The sink of the viewer that is drawing right now on this process's UI thread; null outside a draw.
OverlayDrawingSink* CurrentOverlaySink() noexcept;

// Makes the sink current for the life of the object (the host does this around a draw action).
class ScopedOverlaySink {
public:
    explicit ScopedOverlaySink(OverlayDrawingSink& sink);
    ~ScopedOverlaySink();
    ScopedOverlaySink(const ScopedOverlaySink&) = delete;
    ScopedOverlaySink& operator=(const ScopedOverlaySink&) = delete;

private:
    OverlayDrawingSink* previous_;
};

}  // namespace velmora::platform
